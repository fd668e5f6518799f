#include "veltora/web/embedded.hpp"

#include "embedded_asset.hpp"

#include <vector>

namespace veltora::web::embedded {

namespace {

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

const Asset* exact(std::string_view key) {
  for (std::size_t i = 0; i < EMBEDDED_ASSET_COUNT; ++i)
    if (EMBEDDED_ASSETS[i].key == key) return &EMBEDDED_ASSETS[i];
  return nullptr;
}

// A folder of the table: the top, or the beginning of some file's path.
bool is_folder(const std::string& path) {
  if (path.empty()) return true;
  for (std::size_t i = 0; i < EMBEDDED_ASSET_COUNT; ++i) {
    std::string_view key = EMBEDDED_ASSETS[i].key;
    if (key.size() > path.size() && key.starts_with(path) && key[path.size()] == '/') return true;
  }
  return false;
}

}  // namespace

const Asset* find(std::string_view relative) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string_view segment = relative.substr(0, slash);
    if (segment == "..") {
      if (parts.empty()) return nullptr;
      parts.pop_back();
    } else if (!segment.empty() && segment != ".") {
      parts.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    // More follows: what stands so far must be a folder, as a path on disk would need.
    if (!is_folder(joined(parts))) return nullptr;
    relative.remove_prefix(slash + 1);
  }
  const std::string key = joined(parts);
  return key.empty() ? nullptr : exact(key);
}

std::optional<std::string> read(const Asset& asset) {
  return embedded_asset::decompress(asset.data, asset.size, asset.decoded_size);
}

}  // namespace veltora::web::embedded
