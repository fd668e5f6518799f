// The minisign readers of the update task: signature files (as text or as their Base64),
// public-key files and the key setting. Any bytes give a record or UpdateError. Beside
// that, the input is signed for real with a key made at start, in both minisign modes: the
// signature must verify, and fail once the file or its trusted comment changes. The strict
// Base64 reader must agree with the engine's.
#include "minisign.hpp"
#include "platform.hpp"
#include "support.hpp"
#include "veltora/codec.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <array>
#include <memory>

namespace minisign = veltora::shell::minisign;
using veltora::shell::UpdateError;

namespace {

struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string key_id = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  std::string public_file;

  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    FUZZ_CHECK(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &made) == 1);
    key.reset(made);
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) == 1);
    public_file = "untrusted comment: minisign public key\n" + veltora::codec::base64_encode("Ed" + key_id + raw) + "\n";
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    FUZZ_CHECK(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1);
    FUZZ_CHECK(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                              reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
    return sig;
  }

  std::string signature_file(std::string_view file, bool prehashed, const std::string& comment) const {
    std::string signed_part(file);
    if (prehashed) {
      unsigned char digest[64];
      unsigned int n = 0;
      FUZZ_CHECK(EVP_Digest(file.data(), file.size(), digest, &n, EVP_blake2b512(), nullptr) == 1 && n == 64);
      signed_part.assign(reinterpret_cast<const char*>(digest), 64);
    }
    const std::string sig = sign(signed_part);
    return "untrusted comment: signature from minisign secret key\n" +
           veltora::codec::base64_encode(std::string(prehashed ? "ED" : "Ed") + key_id + sig) +
           "\ntrusted comment: " + comment + "\n" + veltora::codec::base64_encode(sign(sig + comment)) + "\n";
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

int memory_file(std::string_view content) {
  const int fd = ::memfd_create("veltora-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    FUZZ_CHECK(n > 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd;
}

bool verifies(const minisign::PublicKey& key, std::string_view signature_text, std::string_view content) {
  const int fd = memory_file(content);
  bool good = true;
  try {
    minisign::verify_file(key, minisign::parse_signature(signature_text), fd);
  } catch (const UpdateError&) {
    good = false;
  }
  ::close(fd);
  return good;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = veltora::fuzz::as_text(data, size);
  const Signer& s = signer();
  const minisign::PublicKey key = minisign::parse_public_key(s.public_file);

  // The readers on the bytes themselves.
  try {
    const auto sig = minisign::parse_signature(input);
    FUZZ_CHECK(sig.trusted_comment.find('\n') == std::string::npos);
    FUZZ_CHECK(!verifies(key, input, "contenu quelconque"));
  } catch (const UpdateError&) {
  }
  try {
    (void)minisign::parse_public_key(input);
  } catch (const UpdateError&) {
  }
  try {
    (void)minisign::decode_public_key_setting(input);
  } catch (const UpdateError&) {
  }
  std::optional<std::string> strict;
  try {
    strict = minisign::base64_decode(input, "essai");
  } catch (const UpdateError&) {
  }
  const auto engine = veltora::codec::base64_decode(input);
  FUZZ_CHECK(strict == (input.empty() ? std::nullopt : engine));

  // A real signature of the input, with a trusted comment taken from it. Ed25519 is the
  // cost of this target: one mode and one alteration per input, both chosen by its size.
  std::string comment(input.substr(0, std::min<std::size_t>(input.size(), 64)));
  std::erase_if(comment, [](char c) { return c == '\n' || c == '\r'; });
  const bool prehashed = size % 2 == 0;
  const std::string file = s.signature_file(input, prehashed, comment);
  FUZZ_CHECK(verifies(key, size % 3 == 0 ? veltora::codec::base64_encode(file) : file, input));
  if (size % 4 < 2) {
    std::string changed(input);
    if (changed.empty()) changed = "x";
    else changed[size / 2] = static_cast<char>(changed[size / 2] ^ 0x20);
    FUZZ_CHECK(!verifies(key, file, changed));
  } else {
    std::string other = file;
    other.replace(other.find("\ntrusted comment: ") + 18, 0, "!");
    FUZZ_CHECK(!verifies(key, other, input));
  }
  return 0;
}
