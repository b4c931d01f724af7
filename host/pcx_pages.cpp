#include "host/pcx_pages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codec/pcx_format.h"
#include "pcx/pcx.h"

namespace pcxtool {

namespace {

struct ReaderCloser {
  pcx_reader* reader = nullptr;
  ~ReaderCloser() { pcx_close(reader); }
};

void describe_palette(pcx_palette_kind kind, PcxPageHeader& h) {
  switch (kind) {
    case PCX_PALETTE_NONE:
    case PCX_PALETTE_MAX_ENUM:
      h.palette_key = "none";
      return;
    case PCX_PALETTE_BLACK_WHITE:
      h.palette = "black and white";
      h.palette_key = "black-white";
      return;
    case PCX_PALETTE_COLORMAP:
      h.palette = "header colour map";
      h.palette_key = "colour-map";
      return;
    case PCX_PALETTE_TRAILER:
      h.palette = "256-colour trailer";
      h.palette_key = "trailer";
      return;
  }
}

// Page `page`'s facts; valid false when its header cannot be read.
PcxPageHeader page_header(pcx_reader* reader, uint64_t page) {
  pcx_page_info info;
  pcx_page_info_init(&info);
  PcxPageHeader h;
  const pcx_result read = pcx_get_page_info(reader, page, &info);
  h.offset = info.offset;
  if (read != PCX_OK) return h;
  // The window's extent as a u32 as it is, as the module's probe tells it.
  h.width = static_cast<uint32_t>(int64_t{info.xmax} - info.xmin + 1);
  h.height = static_cast<uint32_t>(int64_t{info.ymax} - info.ymin + 1);
  h.bits_per_plane = info.bits_per_pixel;
  h.planes = info.planes;
  h.version = info.version;
  h.encoding = info.encoding;
  h.bytes_per_line = info.bytes_per_line;
  h.x_dpi = info.hdpi;
  h.y_dpi = info.vdpi;
  h.alpha = info.has_alpha != 0;
  describe_palette(info.palette_kind, h);
  h.valid = true;
  return h;
}

}  // namespace

uint32_t save_bits_of_layout(const PcxPageHeader& h) {
  uint32_t best = 0;
  uint32_t deepest = 0;
  for (const pcx::Layout& layout : pcx::kLayouts) {
    if (layout.bits == 0) continue;
    deepest = std::max(deepest, layout.bits);
    if (layout.bits >= h.depth() && (best == 0 || layout.bits < best)) best = layout.bits;
  }
  return best != 0 ? best : deepest;
}

uint64_t pcx_file_bound(const uint8_t* head, size_t size) {
  if (size < pcx::kHeaderSize || head[0] != pcx::kManufacturer) return UINT64_MAX;
  ReaderCloser r;
  if (pcx_open_memory(head, pcx::kHeaderSize, nullptr, &r.reader) != PCX_OK) return UINT64_MAX;
  const PcxPageHeader h = page_header(r.reader, 0);
  if (!h.valid) return UINT64_MAX;
  // At most 65,535 x 255 bytes a line and fewer than 2^32 lines: the product cannot wrap.
  const uint64_t line = uint64_t{h.bytes_per_line} * h.planes;
  constexpr uint64_t kPadding = uint64_t{64} << 10;
  return pcx::kHeaderSize + 2 * line * h.height + pcx::kTrailerSize + kPadding;
}

bool read_pcx_headers(const std::string& path, std::vector<PcxPageHeader>* pages,
                      std::string* error) {
  pages->clear();
  ReaderCloser r;
  errno = 0;
  const pcx_result opened = pcx_open_path(path.c_str(), nullptr, &r.reader);
  if (opened != PCX_OK) {
    *error = opened == PCX_ERR_IO && errno != 0
                 ? std::string("cannot open: ") + std::strerror(errno)
                 : pcx_strerror(opened);
    return false;
  }
  const uint64_t count = pcx_page_count(r.reader);
  for (uint64_t page = 0; page < count; ++page) pages->push_back(page_header(r.reader, page));
  if (count == 1 && !(*pages)[0].valid && pcx_reader_container(r.reader) == PCX_CONTAINER_PCX) {
    *error = "not a PCX or DCX file";
    return false;
  }
  return true;
}

}  // namespace pcxtool
