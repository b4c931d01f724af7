// Helpers for the tests of libpcx: a reader that closes itself, and a decoded page.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "pcx/pcx.h"

namespace pcx_test {

struct Reader {
  pcx_reader* handle = nullptr;
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { pcx_close(handle); }
};

// One page in one format, in rows padded by a few bytes that the decoder must not touch.
struct Decoded {
  static constexpr size_t kPad = 5;
  uint32_t width = 0, height = 0;
  size_t pixel_bytes = 0, stride = 0;
  uint32_t flags = 0;
  uint8_t fill = 0xA5;
  std::vector<uint8_t> rows;
  std::vector<uint8_t> bytes;  // the pixels without the padding

  pcx_result decode(pcx_reader* reader, uint64_t page, pcx_format format) {
    pcx_page_info info;
    pcx_page_info_init(&info);
    const pcx_result facts = pcx_get_page_info(reader, page, &info);
    if (facts != PCX_OK) return facts;
    width = info.width;
    height = info.height;
    pixel_bytes = pcx_format_bytes(format);
    stride = width * pixel_bytes + kPad;
    rows.assign(stride * height + 1, fill);
    const pcx_result result =
        pcx_decode_page(reader, page, format, rows.data(), stride, nullptr, nullptr, &flags);
    bytes.clear();
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = rows.data() + y * stride;
      bytes.insert(bytes.end(), row, row + width * pixel_bytes);
      for (size_t k = width * pixel_bytes; k < stride && result == PCX_OK; ++k) {
        if (row[k] != fill) return PCX_ERR_IO;  // a write past the row
      }
    }
    return result;
  }
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rows[y * stride + x * pixel_bytes]; }
  // BGRA32 pixels as the module's values (blue in the low byte).
  std::vector<uint32_t> values() const {
    std::vector<uint32_t> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
};

}  // namespace pcx_test
