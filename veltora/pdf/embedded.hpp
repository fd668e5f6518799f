#pragma once
// The PDF reader module, built into the engine (the table is written by
// tools/embed_asset.cpp): an engine copied anywhere reads CVs with nothing beside it.
#include <cstddef>
#include <string_view>

namespace veltora::pdf::embedded {

struct Asset {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
  std::size_t decoded_size;
  std::string_view mime;
};

extern const Asset EMBEDDED_ASSETS[];
extern const std::size_t EMBEDDED_ASSET_COUNT;

}  // namespace veltora::pdf::embedded
