#pragma once
// The PDF reader module, built into the engine (the table is written by
// tools/embed_asset.cpp): an engine copied anywhere reads CVs with nothing beside it.
#include "embedded_asset.hpp"

#include <cstddef>
#include <string_view>

namespace veltora::pdf::embedded {

using Asset = embedded_asset::Asset;

extern const Asset EMBEDDED_ASSETS[];
extern const std::size_t EMBEDDED_ASSET_COUNT;

}  // namespace veltora::pdf::embedded
