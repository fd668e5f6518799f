#pragma once
// The interface files of veltora/web/static/, compressed into the engine when it is built
// (the table is written by tools/embed_asset.cpp), so that the program needs no folder
// beside it to serve its interface.
#include "embedded_asset.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::web::embedded {

using Asset = embedded_asset::Asset;

extern const Asset EMBEDDED_ASSETS[];
extern const std::size_t EMBEDDED_ASSET_COUNT;

// The file at that relative path, resolved as the folder would resolve it: empty and "."
// segments skipped, ".." one folder up (never above the top), every segment but the last
// a folder. None for a folder or a missing file.
const Asset* find(std::string_view relative);

// The file's bytes; none when they do not decompress to the stored size.
std::optional<std::string> read(const Asset& asset);

}  // namespace veltora::web::embedded
