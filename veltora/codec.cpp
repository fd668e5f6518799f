#include "veltora/codec.hpp"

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
#define VELTORA_CRYPTO_FUNCTIONS(X) X(RAND_bytes) X(EVP_EncodeBlock) X(EVP_DecodeBlock) X(EVP_Digest) X(EVP_sha1) X(EVP_sha256)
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

bool standard_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Decodes checked standard base64 (length a multiple of 4, padding only at the end).
std::string decode_checked(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  int n = crypto().EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("base64");
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Checks the form: the alphabet, then at most two "=" closing the last quantum.
bool well_formed(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i + pad < text.size(); ++i)
    if (!standard_char(text[i])) return false;
  return true;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = crypto().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode_block(std::string_view quanta) {
  std::string out(quanta.size() / 4 * 3, '\0');
  if (quanta.empty()) return out;
  const int n = crypto().EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                         reinterpret_cast<const unsigned char*>(quanta.data()),
                                         static_cast<int>(quanta.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (!well_formed(text)) return std::nullopt;
  return decode_checked(text);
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
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return std::nullopt;
  }
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s.push_back('=');
  if (!well_formed(s)) return std::nullopt;
  return decode_checked(s);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && crypto().RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("source aléatoire indisponible");
  return out;
}

std::string sha256(std::string_view bytes) { return digest(bytes, crypto().EVP_sha256, "sha256"); }

std::string sha1(std::string_view bytes) { return digest(bytes, crypto().EVP_sha1, "SHA-1 indisponible"); }

}  // namespace veltora::codec
