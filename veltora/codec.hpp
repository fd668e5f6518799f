#pragma once
// Byte codecs and the few cryptographic primitives the engine needs, over libcrypto (opened
// at the first use). Failures of libcrypto, or its absence, are std::runtime_error.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::codec {

// Standard base64 (RFC 4648 section 4), with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, length a multiple of 4, correct padding; none else.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe base64 (RFC 4648 section 5); without padding unless asked.
std::string base64url_encode(std::string_view bytes, bool pad = false);
// URL-safe alphabet; missing "=" at the end tolerated; none for any other fault.
std::optional<std::string> base64url_decode(std::string_view text);

// Bytes from the system's cryptographic random source; std::runtime_error when it fails.
std::string random_bytes(std::size_t n);
// The 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);
// The 20-byte SHA-1 digest.
std::string sha1(std::string_view bytes);

}  // namespace veltora::codec
