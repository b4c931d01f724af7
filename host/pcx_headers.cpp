#include "host/pcx_headers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codec/pcx_format.h"

namespace pcxtool {

namespace {

constexpr uint32_t kDcxMagic = 987654321;
constexpr uint32_t kMaxPages = 1023;
constexpr size_t kHeaderSize = 128;

uint32_t le16(const uint8_t* b) { return b[0] | uint32_t{b[1]} << 8; }
uint32_t le32(const uint8_t* b) { return le16(b) | le16(b + 2) << 16; }

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The header in `b` (kHeaderSize bytes); valid false unless its manufacturer byte is 10.
PcxPageHeader parse_header(const uint8_t* b) {
  PcxPageHeader h;
  if (b[0] != 10) return h;
  h.version = b[1];
  h.encoding = b[2];
  h.bits_per_plane = b[3];
  // The window on the 16-bit values, as the module takes it.
  h.width = (le16(b + 8) - le16(b + 4) + 1) & 0xFFFFFFFFu;
  h.height = (le16(b + 10) - le16(b + 6) + 1) & 0xFFFFFFFFu;
  h.x_dpi = le16(b + 12);
  h.y_dpi = le16(b + 14);
  h.planes = b[65];
  h.bytes_per_line = le16(b + 66);
  h.valid = true;
  return h;
}

PcxPageHeader read_header(FILE* f, uint64_t offset, uint64_t file_size) {
  uint8_t b[kHeaderSize];
  if (offset > file_size || file_size - offset < kHeaderSize ||
      fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0 ||
      std::fread(b, 1, kHeaderSize, f) != kHeaderSize) {
    PcxPageHeader h;
    h.offset = offset;
    return h;
  }
  PcxPageHeader h = parse_header(b);
  h.offset = offset;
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
  if (size < kHeaderSize) return UINT64_MAX;
  const PcxPageHeader h = parse_header(head);
  if (!h.valid) return UINT64_MAX;
  // At most 65,535 x 255 bytes a line and fewer than 2^32 lines: the product cannot wrap.
  const uint64_t line = uint64_t{h.bytes_per_line} * h.planes;
  constexpr uint64_t kTrailer = 769;
  constexpr uint64_t kPadding = uint64_t{64} << 10;
  return kHeaderSize + 2 * line * h.height + kTrailer + kPadding;
}

bool read_pcx_headers(const std::string& path, std::vector<PcxPageHeader>* pages,
                      std::string* error) {
  pages->clear();
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  if (fseeko(f.get(), 0, SEEK_END) != 0) {
    *error = "cannot read the file";
    return false;
  }
  const off_t end = ftello(f.get());
  const uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
  uint8_t first[4] = {};
  if (fseeko(f.get(), 0, SEEK_SET) != 0 || std::fread(first, 1, 4, f.get()) != 4) {
    *error = "the file is too short";
    return false;
  }
  if (le32(first) != kDcxMagic) {
    const PcxPageHeader h = read_header(f.get(), 0, size);
    if (!h.valid) {
      *error = "not a PCX or DCX file";
      return false;
    }
    pages->push_back(h);
    return true;
  }
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < kMaxPages; ++i) {
    uint8_t entry[4];
    if (std::fread(entry, 1, 4, f.get()) != 4) break;
    const uint32_t at = le32(entry);
    if (at == 0) break;
    offsets.push_back(at);
  }
  for (const uint32_t at : offsets) pages->push_back(read_header(f.get(), at, size));
  return true;
}

}  // namespace pcxtool
