// pcxtool's own readers (PNG, JPEG, TIFF, GIF, WebP, PNM/PAM, BMP) on arbitrary files: the format
// is sniffed from the content, the header read for `info`, then every page read
// through the tool's own allocator under a small pixel budget. A page the reader hands back
// must own a whole buffer of its size; a failed read must leave the list empty and give every
// pixel back to the budget. Now and then the progress callback cancels. A PNG is also read
// through libpng's own path, which must give what the fast path gave. Replays files
// given on the command line.
#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "host/base/host_memory.h"
#include "host/formats/image_read.h"
#include "host/formats/png_read.h"
#include "pcxfilter/pixel_frame.h"

namespace {

void fix_crcs(std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 |
                            uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (length > png.size() - at - 12) return;
    const uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, &png[at + 4], length + 4));
    uint8_t* out = &png[at + 8 + length];
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + size_t{length};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file;
  const pcxtool::Format format = pcxtool::sniff(data, size);
  const bool png = format == pcxtool::Format::png;
  // Half the PNG inputs get every chunk's CRC made right, so that mutations reach the image
  // data instead of stopping at the first check.
  std::vector<uint8_t> fixed;
  if (png && (fuzz::input_hash(data, size) & 64) != 0) {
    fixed.assign(data, data + size);
    fix_crcs(fixed);
    file.set(fixed.data(), fixed.size());
  } else {
    file.set(data, size);
  }
  if (!pcxtool::format_readable(format)) return 0;

  std::string error;
  pcxtool::ImageInfo info;
  (void)pcxtool::read_image_info(file.path(), format, &info, &error);

  pcxtool::HostMemory memory;
  memory.max_pixels = uint64_t{1} << 22;
  memory.max_total_pixels = uint64_t{1} << 23;
  memory.map_above_bytes = UINT64_MAX;
  pcxtool::set_host_memory(&memory);

  const uint64_t hash = fuzz::input_hash(data, size);
  const uint64_t cancel_at = (hash & 7) == 0 ? (hash >> 8) % 64 : UINT64_MAX;
  uint64_t calls = 0;
  pcxtool::ReadHooks hooks;
  hooks.progress = [&](uint64_t done, uint64_t total) {
    fuzz::require(done <= total, "more rows done than the page has");
    return calls++ != cancel_at;
  };

  glib::ImageData images;
  images.alloc_pixels = &pcxtool::alloc_pixels;
  bool ok = false;
  bool cancelled = false;
  bool too_large = false;  // refused by the allocator's limits, which record the reason
  // Transparency kept in the fourth byte instead of flattened, where a reader keeps it.
  std::vector<uint8_t> alpha;
  if ((hash & 16) != 0) hooks.alpha = &alpha;
  const pcxtool::ReadResult r = pcxtool::read_image(file.path(), format, images, hooks, &error);
  ok = r == pcxtool::ReadResult::ok;
  cancelled = r == pcxtool::ReadResult::cancelled;
  too_large = r == pcxtool::ReadResult::too_large;
  fuzz::require(alpha.size() <= images.images.count, "transparency marked for a page not held");
  if (png) {
    // The reader takes the fast path for the common files; libpng's own path must agree on the
    // result, the message and every byte of the page.
    const uint64_t fast_calls = calls;
    calls = 0;
    glib::ImageData plain;
    plain.alloc_pixels = &pcxtool::alloc_pixels;
    std::string plain_error;
    std::vector<uint8_t> plain_alpha;
    if (hooks.alpha != nullptr) hooks.alpha = &plain_alpha;
    const pcxtool::ReadResult p = pcxtool::read_png_plain(file.path(), plain, hooks, &plain_error);
    fuzz::require(p == r && plain_error == error && plain_alpha == alpha && calls == fast_calls,
                  "the fast and the plain PNG path disagree");
    fuzz::require(plain.images.count == images.images.count, "the PNG paths differ in pages");
    if (plain.images.count == 1) {
      const glib::ImageDesc& a = images.images.data[0];
      const glib::ImageDesc& b = plain.images.data[0];
      fuzz::require(a.width == b.width && a.height == b.height &&
                        a.x_resolution == b.x_resolution && a.y_resolution == b.y_resolution &&
                        std::memcmp(a.pixels, b.pixels, size_t{a.width} * a.height * 4) == 0,
                    "the fast and the plain PNG path give different pages");
      pcxtool::release_image(plain.images.data[0]);
      plain.images.count = 0;
    }
  }
  if (!ok) {
    fuzz::require(images.images.count == 0, "a failed read left pages in the list");
    fuzz::require(
        !error.empty() || cancelled || (too_large && memory.refused != pcxtool::Refusal::none),
        "a failed read gave no message");
  }
  uint64_t held = 0;
  for (uint32_t i = 0; i < images.images.count; ++i) {
    glib::ImageDesc& page = images.images.data[i];
    fuzz::require(page.pixels != nullptr && page.owns_pixels == 1, "a page without its buffer");
    fuzz::require(page.width > 0 && page.height > 0 && page.width <= pcxtool::kMaxSide &&
                      page.height <= pcxtool::kMaxSide,
                  "a page of an impossible size");
    const uint64_t pixels = uint64_t{page.width} * page.height;
    held += pixels;
    // Every pixel of the page is written and readable (ASan checks the bounds).
    uint32_t sum = 0;
    for (uint64_t p = 0; p < pixels; ++p) sum += page.pixels[p].fourth;
    fuzz::require((i < alpha.size() && alpha[i] == 1) || sum == 0,
                  "a reader left a non-zero fourth byte");
  }
  fuzz::require(held == memory.used_pixels, "the budget does not match the pages held");
  for (uint32_t i = 0; i < images.images.count; ++i) pcxtool::release_image(images.images.data[i]);
  images.images.count = 0;
  fuzz::require(memory.used_pixels == 0, "released pages did not give their pixels back");
  pcxtool::set_host_memory(nullptr);
  return 0;
}
