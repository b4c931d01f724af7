// libpcx's reading half on arbitrary memory: open, every page's facts and every decode format
// (within a small pixel limit), checked against one another: the five formats tell the same
// picture, indices through the page's palette included, and a stream read in chunks gives
// what memory gives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pcx/pcx.h"

namespace {

constexpr uint64_t kMaxPagePixels = uint64_t{1} << 17;
constexpr uint64_t kMaxPages = 16;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Chunks {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};

ptrdiff_t read_chunks(void* user, void* buffer, size_t size) {
  auto* c = static_cast<Chunks*>(user);
  const size_t n = std::min({size, size_t{7}, c->size - c->at});
  std::memcpy(buffer, c->data + c->at, n);
  c->at += n;
  return static_cast<ptrdiff_t>(n);
}

std::vector<uint8_t> decode(pcx_reader* reader, uint64_t page, const pcx_page_info& info,
                            pcx_format format, pcx_result& result, uint32_t& flags) {
  const size_t stride = info.width * pcx_format_bytes(format);
  std::vector<uint8_t> pixels(stride * info.height);
  result = pcx_decode_page(reader, page, format, pixels.data(), stride, nullptr, nullptr, &flags);
  return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pcx_limits limits;
  pcx_limits_init(&limits);
  limits.max_page_pixels = kMaxPagePixels;
  limits.max_total_pixels = kMaxPagePixels * 8;
  pcx_reader* reader = nullptr;
  const pcx_result opened = pcx_open_memory(data, size, &limits, &reader);
  Chunks chunks{data, size};
  pcx_reader* streamed = nullptr;
  check(pcx_open_callback(read_chunks, &chunks, &limits, &streamed) == opened);
  if (opened != PCX_OK) {
    check(reader == nullptr && streamed == nullptr);
    return 0;
  }
  check(pcx_page_count(streamed) == pcx_page_count(reader));
  const uint64_t pages = std::min(pcx_page_count(reader), kMaxPages);
  for (uint64_t page = 0; page < pages; ++page) {
    pcx_page_info info;
    pcx_page_info_init(&info);
    const pcx_result facts = pcx_get_page_info(reader, page, &info);
    pcx_page_info again;
    pcx_page_info_init(&again);
    check(pcx_get_page_info(streamed, page, &again) == facts);
    if (facts != PCX_OK) continue;
    check(std::memcmp(&info, &again, sizeof info) == 0);
    check(info.palette_size <= 256);
    if (info.decodable != PCX_OK) continue;
    pcx_result r;
    uint32_t flags = 0;
    const std::vector<uint8_t> bgra = decode(reader, page, info, PCX_FORMAT_BGRA32, r, flags);
    if (r == PCX_ERR_LIMIT) break;
    check(r == PCX_OK);
    uint32_t other_flags = 0;
    check(decode(streamed, page, info, PCX_FORMAT_BGRA32, r, other_flags) == bgra);
    check(other_flags == flags);
    const std::vector<uint8_t> rgba = decode(reader, page, info, PCX_FORMAT_RGBA32, r, flags);
    check(r == PCX_OK);
    const std::vector<uint8_t> grey = decode(reader, page, info, PCX_FORMAT_GREY8, r, flags);
    check(r == PCX_OK);
    const std::vector<uint8_t> rgb = decode(reader, page, info, PCX_FORMAT_RGB24, r, flags);
    check(r == PCX_OK);
    pcx_result indexed;
    const std::vector<uint8_t> index =
        decode(reader, page, info, PCX_FORMAT_INDEX8, indexed, flags);
    check(indexed == (info.palette_kind == PCX_PALETTE_NONE ? PCX_ERR_UNSUPPORTED : PCX_OK));
    const size_t n = size_t{info.width} * info.height;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = bgra[4 * i], g = bgra[4 * i + 1], red = bgra[4 * i + 2];
      check(rgba[4 * i] == red && rgba[4 * i + 1] == g && rgba[4 * i + 2] == b);
      check(rgba[4 * i + 3] == (info.has_alpha ? bgra[4 * i + 3] : 255));
      check(rgb[3 * i] == red && rgb[3 * i + 1] == g && rgb[3 * i + 2] == b);
      check(grey[i] == (red + g + b) / 3);
      if (indexed != PCX_OK) continue;
      const uint8_t* entry = info.palette[index[i]];
      const bool missing =
          (flags & PCX_DECODE_TRUNCATED) != 0 && index[i] == 0 && (red | g | b) == 0;
      check(missing ||
            (index[i] < info.palette_size && entry[0] == red && entry[1] == g && entry[2] == b));
    }
  }
  pcx_close(reader);
  pcx_close(streamed);
  return 0;
}
