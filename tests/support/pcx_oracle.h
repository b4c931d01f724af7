// The PCX and DCX formats written down plainly for the tests: a header builder, a reference
// run coder, a plain run expander and a DCX builder.
//
// It shares no code with codec/ on purpose, so that a mistake in the codec's own header layout
// or run code cannot hide in the fixtures that check it. Obviously correct beats fast here.
//
//   PCX header, 128 bytes, little-endian:
//     0 Manufacturer (10)   1 Version   2 Encoding (1: runs, 0: raw)   3 BitsPerPixel
//     4 Xmin  6 Ymin  8 Xmax  10 Ymax (the window is inclusive)   12 HDpi  14 VDpi
//     16 Colormap (16 x RGB)   64 Reserved   65 NPlanes   66 BytesPerLine   68 PaletteInfo
//     70..127 screen sizes and filler
//   Scan lines: each line holds NPlanes planes of BytesPerLine bytes. A byte with both top bits
//   set (0xC0 and up) is a count (its low 6 bits, 0 to 63) and the next byte the value to
//   repeat; any other byte stands for itself.
//   Trailer: at 8 bits in one plane, marker 12 and 256 RGB entries end the page.
//   DCX: the word 987654321, the offsets of the pages, a 0 word, then the pages.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pcx_oracle {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kHeaderSize = 128;
inline constexpr uint8_t kManufacturer = 10;
inline constexpr uint8_t kRunFlags = 0xC0;   // both top bits: a count byte
inline constexpr uint8_t kCountMask = 0x3F;  // the count in a count byte
inline constexpr size_t kMaxRun = 63;
inline constexpr uint8_t kTrailerMarker = 12;
inline constexpr size_t kTrailerSize = 1 + 256 * 3;
inline constexpr uint32_t kDcxSignature = 987654321u;  // bytes B1 68 DE 3A

// --- bytes ------------------------------------------------------------------------------

inline void put_le16(Bytes& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void append_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t le16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline uint32_t le32(const Bytes& b, size_t at) {
  return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
         (static_cast<uint32_t>(b.at(at + 3)) << 24);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// --- the header -------------------------------------------------------------------------

// Every field of the header at its offset; `filler` goes into bytes 70 to 127.
struct Header {
  uint8_t manufacturer = kManufacturer;
  uint8_t version = 5;
  uint8_t encoding = 1;
  uint8_t bits_per_pixel = 8;
  uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  uint16_t hdpi = 72, vdpi = 72;
  std::array<uint8_t, 48> colormap = {};
  uint8_t reserved = 0;
  uint8_t planes = 1;
  uint16_t bytes_per_line = 1;
  uint16_t palette_info = 1;
  uint8_t filler = 0;

  // A window of width x height from the origin (both at least 1 and at most 65,536).
  Header& size(uint32_t width, uint32_t height) {
    xmin = ymin = 0;
    xmax = static_cast<uint16_t>(width - 1);
    ymax = static_cast<uint16_t>(height - 1);
    return *this;
  }
  Header& layout(uint8_t bits, uint8_t nplanes, uint16_t bpl) {
    bits_per_pixel = bits;
    planes = nplanes;
    bytes_per_line = bpl;
    return *this;
  }
  // Every byte a reader of the window and layout should not look at set to `v`, so that a
  // reader taking a field from the wrong place notices.
  Header& fill_unread(uint8_t v) {
    hdpi = vdpi = static_cast<uint16_t>(v | (v << 8));
    colormap.fill(v);
    reserved = v;
    bytes_per_line = palette_info = static_cast<uint16_t>(v | (v << 8));
    filler = v;
    return *this;
  }
};

inline Bytes header_bytes(const Header& h) {
  Bytes b(kHeaderSize, h.filler);
  b[0] = h.manufacturer;
  b[1] = h.version;
  b[2] = h.encoding;
  b[3] = h.bits_per_pixel;
  put_le16(b, 4, h.xmin);
  put_le16(b, 6, h.ymin);
  put_le16(b, 8, h.xmax);
  put_le16(b, 10, h.ymax);
  put_le16(b, 12, h.hdpi);
  put_le16(b, 14, h.vdpi);
  std::copy(h.colormap.begin(), h.colormap.end(), b.begin() + 16);
  b[64] = h.reserved;
  b[65] = h.planes;
  put_le16(b, 66, h.bytes_per_line);
  put_le16(b, 68, h.palette_info);
  return b;
}

// The smallest BytesPerLine that holds `width` pixels of `bits` bits in one plane.
inline uint16_t min_bytes_per_line(uint32_t width, uint32_t bits) {
  return static_cast<uint16_t>((width * bits + 7) / 8);
}

// --- runs -------------------------------------------------------------------------------

// A run of `count` (0 to 63) bytes of `value`.
inline Bytes run(uint8_t count, uint8_t value) {
  return {static_cast<uint8_t>(kRunFlags | count), value};
}

// `total` bytes of `value` as runs of at most 63.
inline Bytes runs(uint64_t total, uint8_t value) {
  Bytes b;
  for (; total > 0; total -= std::min<uint64_t>(total, kMaxRun)) {
    const Bytes r = run(static_cast<uint8_t>(std::min<uint64_t>(total, kMaxRun)), value);
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

// The reference coder of one line: greedy runs of at most 63 equal bytes; a single byte below
// 0xC0 stands alone, a single byte from 0xC0 up takes a run of one.
inline Bytes encode_line(const Bytes& line) {
  Bytes out;
  for (size_t i = 0; i < line.size();) {
    size_t n = 1;
    while (i + n < line.size() && line[i + n] == line[i] && n < kMaxRun) ++n;
    if (n > 1 || line[i] >= kRunFlags) out.push_back(static_cast<uint8_t>(kRunFlags | n));
    out.push_back(line[i]);
    i += n;
  }
  return out;
}

// The plain expander: reads codes from `at` until at least `length` bytes are out or the data
// ends, and moves `at` behind the last code read. A run is expanded whole, so a result longer
// than `length` shows a run that crosses the end of the line; a count byte without its value
// ends the data.
inline Bytes expand(const Bytes& coded, size_t& at, size_t length) {
  Bytes out;
  while (out.size() < length && at < coded.size()) {
    const uint8_t code = coded[at];
    if ((code & kRunFlags) != kRunFlags) {
      out.push_back(code);
      ++at;
      continue;
    }
    if (at + 1 >= coded.size()) {
      at = coded.size();
      break;
    }
    out.insert(out.end(), code & kCountMask, coded[at + 1]);
    at += 2;
  }
  return out;
}

// Every code of `coded`, expanded.
inline Bytes expand_all(const Bytes& coded) {
  size_t at = 0;
  return expand(coded, at, SIZE_MAX);
}

// --- pages ------------------------------------------------------------------------------

// A trailer: the marker and 256 entries, byte k of the entries taken from palette[k mod size].
inline Bytes trailer(uint8_t marker, const Bytes& palette) {
  Bytes b{marker};
  for (size_t k = 0; k < 3 * 256; ++k) b.push_back(palette[k % palette.size()]);
  return b;
}

// A page: the header, the scan lines (each coded unless Encoding is 0) and a trailer if given.
inline Bytes page(const Header& h, const std::vector<Bytes>& lines, const Bytes& tail = {}) {
  Bytes out = header_bytes(h);
  for (const Bytes& line : lines) {
    const Bytes coded = h.encoding == 0 ? line : encode_line(line);
    out.insert(out.end(), coded.begin(), coded.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// --- DCX --------------------------------------------------------------------------------

// The signature, `words` as they stand (no 0 is added), then `body`.
inline Bytes dcx_raw(const std::vector<uint32_t>& words, const Bytes& body = {}) {
  Bytes b;
  append_le32(b, kDcxSignature);
  for (uint32_t w : words) append_le32(b, w);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A well-formed DCX file: the table of the pages' offsets ended by 0, the pages back to back.
inline Bytes dcx(const std::vector<Bytes>& pages) {
  std::vector<uint32_t> words;
  uint32_t at = static_cast<uint32_t>(4 * (pages.size() + 2));
  for (const Bytes& p : pages) {
    words.push_back(at);
    at += static_cast<uint32_t>(p.size());
  }
  words.push_back(0);
  Bytes body;
  for (const Bytes& p : pages) body.insert(body.end(), p.begin(), p.end());
  return dcx_raw(words, body);
}

// The pages of a DCX file as its table names them, each up to the next offset (or the end).
inline std::vector<Bytes> dcx_pages(const Bytes& file) {
  std::vector<uint32_t> offsets;
  for (size_t at = 4; at + 4 <= file.size(); at += 4) {
    const uint32_t offset = le32(file, at);
    if (offset == 0) break;
    offsets.push_back(offset);
  }
  std::vector<Bytes> pages;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const size_t end = i + 1 < offsets.size() ? offsets[i + 1] : file.size();
    pages.emplace_back(file.begin() + offsets[i], file.begin() + static_cast<long>(end));
  }
  return pages;
}

}  // namespace pcx_oracle
