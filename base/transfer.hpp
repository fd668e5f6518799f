#pragma once
// Why a transfer brought no answer, and what the user is told of it, in French: one table for
// the engine's HTTP client and the shell's updater.
#include <string>

namespace veltora::transfer {

enum class Kind {
  connect,    // "connexion impossible"
  resolve,    // "nom d'hôte introuvable"
  timeout,    // "délai dépassé"
  broken,     // "connexion interrompue": no answer, or one cut or garbled
  tls,        // "échec de la connexion sécurisée"
  redirects,  // "trop de redirections"
  protocol,   // "protocole refusé (http ou https seulement)"
  other,      // "erreur réseau (curl N)"
};

// The kind of a libcurl result code (CURLcode) other than CURLE_OK.
Kind kind_of(int curl_code);
// The text of the kind; `curl_code` is named for Kind::other only.
std::string text(Kind kind, int curl_code = 0);
// Both at once: the text of a libcurl result code.
inline std::string text_of(int curl_code) { return text(kind_of(curl_code), curl_code); }

}  // namespace veltora::transfer
