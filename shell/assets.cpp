/*
 * Looks up embedded assets by key and hands out their decompressed bytes. Serving goes through a
 * linear lookup, then decompression, then, given a non-empty fonts address, a textual swap of the
 * font origin. An unknown key or a failed decompression yields nothing.
 */
#include "assets.hpp"

#include "embedded_asset.hpp"

namespace veltora::shell {
namespace {

// The address goes into a quoted CSS string inside the page's style block:
// anything that could end the string or the block is escaped.
std::string css_string_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b >= 0x80 ||
                 std::string_view(":/._~-%?=&+,;@!$*[]").find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      static const char* digits = "0123456789abcdef";
      out += '\\';
      // A CSS escape is a backslash, hex digits and one closing space: a double quote (0x22)
      // becomes \22 and a newline \a, each followed by that space, which keeps a following "b"
      // from being read as another digit.
      if (b >= 16) out += digits[b >> 4];
      out += digits[b & 15];
      out += ' ';
    }
  }
  return out;
}

}  // namespace

const Asset* find_asset(std::string_view key) {
  for (std::size_t i = 0; i < EMBEDDED_ASSET_COUNT; ++i)
    if (EMBEDDED_ASSETS[i].key == key) return &EMBEDDED_ASSETS[i];
  return nullptr;
}

std::optional<std::string> decompress_asset(const Asset& asset) {
  return embedded_asset::decompress(asset.data, asset.size, asset.decoded_size);
}

std::optional<std::string> serve_asset(std::string_view key, const std::optional<std::string>& fonts_url) {
  const Asset* asset = find_asset(key);
  if (asset == nullptr) return std::nullopt;
  auto body = decompress_asset(*asset);
  if (!body || !fonts_url || fonts_url->empty()) return body;
  std::string_view base = *fonts_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string replacement = css_string_escape(base);
  std::string& text = *body;
  // The search resumes after the inserted text, so a replacement that itself contains the origin
  // is not replaced again.
  for (std::size_t at = 0; (at = text.find(FONTS_ORIGIN, at)) != std::string::npos; at += replacement.size())
    text.replace(at, FONTS_ORIGIN.size(), replacement);
  return body;
}

}  // namespace veltora::shell
