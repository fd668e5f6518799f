/*
 * Parses minisign keys and signatures and checks an open file against them with OpenSSL. The
 * parsers split the text into lines, decode the Base64 ones and copy fixed byte ranges into
 * PublicKey and Signature. Verification takes both: it compares key ids, checks the signature over
 * the file or its BLAKE2b-512 digest, then checks the global signature that covers the trusted
 * comment. Rejected input and failed checks are thrown as UpdateError, so a normal return from
 * verify_file means both signatures matched.
 */
#include "minisign.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace veltora::shell::minisign {
namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

// The views point into the caller's text, which must outlive them. A final line break adds no
// empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// False means the signature did not verify; an exception means OpenSSL could not set up the check.
// sig must point to 64 bytes.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const void* data, size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) throw UpdateError("vérification de signature impossible (OpenSSL)");
  // No digest is named because Ed25519 does its own hashing, which also means the message has to
  // be passed in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    throw UpdateError("vérification de signature impossible (OpenSSL)");
  return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const unsigned char*>(data), size) == 1;
}

std::array<std::uint8_t, 64> blake2b_of_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    throw UpdateError("vérification de signature impossible (OpenSSL)");
  std::vector<char> buffer(1 << 16);
  off_t offset = 0;
  while (true) {
    // Reading at an explicit offset starts from byte 0 wherever the descriptor stands and leaves
    // its position unchanged. An interrupted read is retried at the same offset.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UpdateError("lecture de la mise à jour impossible : " + errno_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  std::array<std::uint8_t, 64> digest{};
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size())
    throw UpdateError("vérification de signature impossible (OpenSSL)");
  return digest;
}

}  // namespace

std::string base64_decode(std::string_view text, std::string_view what) {
  // Empty text is refused here, before decoding, so a blank key or signature line is reported as
  // invalid Base64.
  auto decoded = text.empty() ? std::nullopt : base64::decode(text, base64::Alphabet::standard);
  if (!decoded) throw UpdateError(std::string(what) + " : Base64 invalide");
  return *decoded;
}

PublicKey parse_public_key(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED))
    throw UpdateError("clé publique de mise à jour invalide : fichier de clé minisign attendu");
  std::string raw = base64_decode(lines[1], "clé publique de mise à jour invalide");
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the copies
  // from offsets 2 and 10.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    throw UpdateError("clé publique de mise à jour invalide : clé Ed25519 minisign attendue");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

PublicKey decode_public_key_setting(std::string_view setting) {
  return parse_public_key(base64_decode(setting, "clé publique de mise à jour invalide"));
}

Signature parse_signature(std::string_view text) {
  // Declared outside the branch because text, and then the lines, may be views into it until the
  // function returns.
  std::string decoded;
  if (!text.starts_with(UNTRUSTED)) {
    decoded = base64_decode(text, "signature de la mise à jour illisible");
    text = decoded;
  }
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED))
    throw UpdateError("signature de la mise à jour illisible : fichier de signature minisign attendu");
  std::string raw = base64_decode(lines[1], "signature de la mise à jour illisible");
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (raw.size() != 74 || raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D'))
    throw UpdateError("signature de la mise à jour illisible : algorithme de signature inconnu");
  Signature signature;
  signature.prehashed = raw[1] == 'D';
  std::memcpy(signature.key_id.data(), raw.data() + 2, 8);
  std::memcpy(signature.signature.data(), raw.data() + 10, 64);
  // Kept without its prefix, since the global signature covers only the comment's own text.
  signature.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::string global = base64_decode(lines[3], "signature de la mise à jour illisible");
  if (global.size() != 64) throw UpdateError("signature de la mise à jour illisible : signature globale incorrecte");
  std::memcpy(signature.global_signature.data(), global.data(), 64);
  return signature;
}

void verify_file(const PublicKey& key, const Signature& signature, int fd) {
  // Comparing ids first gives a wrong key its own message; acceptance still rests on the two
  // Ed25519 checks below.
  if (signature.key_id != key.key_id) throw UpdateError("la mise à jour est signée par une autre clé");
  bool good;
  if (signature.prehashed) {
    auto digest = blake2b_of_fd(fd);
    good = ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size());
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw UpdateError("lecture de la mise à jour impossible : " + errno_text(errno));
    size_t size = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is verified as an empty message instead.
    if (size == 0) {
      good = ed25519_verify(key.key, signature.signature.data(), "", 0);
    } else {
      // The unhashed form needs the whole file as one contiguous message; mapping it avoids
      // copying it into a buffer.
      void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED)
        throw UpdateError("lecture de la mise à jour impossible : " + errno_text(errno));
      good = ed25519_verify(key.key, signature.signature.data(), data, size);
      ::munmap(data, size);
    }
  }
  if (!good) throw UpdateError("signature de la mise à jour invalide");
  // The message is the 64 raw signature bytes followed by the comment, so a 20-byte comment gives
  // 84 bytes. This ties the comment to this signature: one taken from another signature file
  // fails.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(), signed_comment.data(), signed_comment.size()))
    throw UpdateError("commentaire de confiance de la mise à jour altéré");
}

}  // namespace veltora::shell::minisign
