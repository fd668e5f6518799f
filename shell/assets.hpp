// The front-end assets compiled into the shell, stored Brotli-compressed.
#pragma once

#include "embedded_asset.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::shell {

using Asset = embedded_asset::Asset;

extern const Asset EMBEDDED_ASSETS[];
extern const std::size_t EMBEDDED_ASSET_COUNT;

// The origin of the hosted web-font service the loading page takes its
// wordmark's face from.
inline constexpr std::string_view FONTS_ORIGIN = "https://cdn.jsdelivr.net";

const Asset* find_asset(std::string_view key);

// The asset's bytes, or nothing when they do not decompress to the stored size.
std::optional<std::string> decompress_asset(const Asset& asset);

// What the window is served for a key: the decompressed asset, with the font
// service's origin replaced by fonts_url when one is given.
std::optional<std::string> serve_asset(std::string_view key, const std::optional<std::string>& fonts_url);

}  // namespace veltora::shell
