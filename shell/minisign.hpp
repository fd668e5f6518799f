// Minisign public keys and signatures, checked with Ed25519 from OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltora::shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 is signed, "Ed": the file itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature and trusted comment
};

// Strict Base64 (with padding); throws UpdateError with `what` in its text.
std::string base64_decode(std::string_view text, std::string_view what);

// A public-key file: its comment line, then the key line.
PublicKey parse_public_key(std::string_view file);
// The setting form: the Base64 text of a public-key file.
PublicKey decode_public_key_setting(std::string_view setting);
// A signature file (".minisig"), as text or as the Base64 of that text.
Signature parse_signature(std::string_view text);

// Checks the signature of the whole file open on fd. Throws UpdateError.
void verify_file(const PublicKey& key, const Signature& signature, int fd);

}  // namespace veltora::shell::minisign
