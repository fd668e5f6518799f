/*
 * Sorts libcurl result codes into a few kinds and words each kind in French. kind_of() merges
 * codes that mean the same to a user, and text() puts the number in the message only where the
 * kind says too little.
 */
#include "base/transfer.hpp"

#include <curl/curl.h>

namespace veltora::transfer {

Kind kind_of(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_CONNECT:
      return Kind::connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::resolve;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return Kind::broken;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Kind::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return Kind::redirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Kind::protocol;
    // CURLE_OK would land here too, so success has to be ruled out before the call.
    default:
      return Kind::other;
  }
}

std::string text(Kind kind, int curl_code) {
  switch (kind) {
    case Kind::connect: return "connexion impossible";
    case Kind::resolve: return "nom d'hôte introuvable";
    case Kind::timeout: return "délai dépassé";
    case Kind::broken: return "connexion interrompue";
    case Kind::tls: return "échec de la connexion sécurisée";
    case Kind::redirects: return "trop de redirections";
    case Kind::protocol: return "protocole refusé (http ou https seulement)";
    // Leaves the switch for the numbered message: CURLE_OUT_OF_MEMORY, 27, reads "erreur réseau
    // (curl 27)". Without a default, compilers can warn of a kind that has no text.
    case Kind::other: break;
  }
  return "erreur réseau (curl " + std::to_string(curl_code) + ")";
}

}  // namespace veltora::transfer
