#pragma once
// The reading side of embed_asset: the table's entries and their bytes, decompressed.
#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::embedded_asset {

// One entry of a table that embed_asset writes.
struct Asset {
  std::string_view key;  // the file's path below its folder ("app.js", "/index.html")
  const unsigned char* data;
  std::size_t size;
  std::size_t decoded_size;
  std::string_view mime;
};

// The bytes, or none when they do not decompress to exactly decoded_size.
inline std::optional<std::string> decompress(const unsigned char* data, std::size_t size, std::size_t decoded_size) {
  std::string out(decoded_size, '\0');
  std::size_t got = out.size();
  if (BrotliDecoderDecompress(size, data, &got, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      got != decoded_size)
    return std::nullopt;
  return out;
}

}  // namespace veltora::embedded_asset
