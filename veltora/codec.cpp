/*
 * Encodes bytes as base64 and produces digests and random bytes through a table of libcrypto
 * function pointers, filled once by the first call that needs one. Decoding goes to the base
 * library instead and does not touch that table. The URL-safe encoder is the standard one with two
 * characters swapped and the padding cut.
 */
#include "veltora/codec.hpp"

#include "base/base64.hpp"
#include "veltora/dynlib.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace veltora::codec {
namespace {

// libcrypto is opened at its first use: most commands and the server's start use none of it,
// and its relocation alone is a third of what the loader did before main. The HTTP client
// brings the same library, so both share one.
struct Crypto {
// One list drives both the members and their loading, so a function added here gets its pointer
// and its lookup together. decltype takes the pointer's type from the OpenSSL headers without
// calling the symbol.
#define VELTORA_CRYPTO_FUNCTIONS(X) X(RAND_bytes) X(EVP_EncodeBlock) X(EVP_Digest) X(EVP_sha1) X(EVP_sha256)
#define VELTORA_CRYPTO_MEMBER(name) decltype(&::name) name;
  VELTORA_CRYPTO_FUNCTIONS(VELTORA_CRYPTO_MEMBER)
#undef VELTORA_CRYPTO_MEMBER

  explicit Crypto(const dynlib::Library& lib) {
#define VELTORA_CRYPTO_LOAD(name) name = lib.function<decltype(&::name)>(#name);
    VELTORA_CRYPTO_FUNCTIONS(VELTORA_CRYPTO_LOAD)
#undef VELTORA_CRYPTO_LOAD
  }
#undef VELTORA_CRYPTO_FUNCTIONS
};

const Crypto& crypto() {
  static const dynlib::Library lib({"libcrypto.so.3"});
  // Built after lib, so it is destroyed before the library its pointers lead into.
  static const Crypto api(lib);
  return api;
}

std::string digest(std::string_view bytes, const EVP_MD* (*kind)(), const char* name) {
  const Crypto& c = crypto();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (c.EVP_Digest(bytes.data(), bytes.size(), out, &len, kind(), nullptr) != 1) throw std::runtime_error(name);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Three bytes give four characters, rounded up: 4 bytes make 4 * ((4 + 2) / 3) = 8. The NUL that
  // EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = crypto().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  return base64::decode(text, base64::Alphabet::standard);
}

std::string base64url_encode(std::string_view bytes, bool pad) {
  std::string s = base64_encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  if (!pad)
    while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return base64::decode(text, base64::Alphabet::url_safe, {.padding_optional = true});
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Testing n first lets a request for zero bytes return empty without opening libcrypto.
  if (n && crypto().RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("source aléatoire indisponible");
  return out;
}

std::string sha256(std::string_view bytes) { return digest(bytes, crypto().EVP_sha256, "sha256"); }

std::string sha1(std::string_view bytes) { return digest(bytes, crypto().EVP_sha1, "SHA-1 indisponible"); }

}  // namespace veltora::codec
