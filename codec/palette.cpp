#include "codec/palette.h"

#include <cstring>
#include <utility>

namespace pcx {

void set_byte_planes(Palette& palette) noexcept {
  for (uint32_t i = 0; i < 256; ++i) {
    for (uint32_t c = 0; c < 3; ++c) palette.planes[c][i] = (palette.entry[i] >> (8 * c)) & 0xFF;
  }
}

void set_black_white(Palette& palette) noexcept {
  palette.entry[0] = pack_pixel(0, 0, 0);
  palette.entry[1] = pack_pixel(255, 255, 255);
  set_byte_planes(palette);
  for (uint32_t b = 0; b < 256; ++b) {
    for (uint32_t k = 0; k < 8; ++k) palette.eight[b][k] = palette.entry[(b >> (7 - k)) & 1u];
  }
}

void set_colormap(Palette& palette, const uint8_t (&colormap)[48]) noexcept {
  for (uint32_t i = 0; i < 16; ++i) {
    palette.entry[i] = pack_pixel(colormap[3 * i], colormap[3 * i + 1], colormap[3 * i + 2]);
  }
  set_byte_planes(palette);
}

void set_trailer(Palette& palette, const uint8_t* trailer, size_t available) noexcept {
  uint8_t rgb[kTrailerSize - 1] = {};
  const size_t entries_bytes = available > 1 ? available - 1 : 0;
  if (entries_bytes != 0) std::memcpy(rgb, trailer + 1, entries_bytes);
  const bool scaled = available == 0 || trailer[0] != kPaletteMarker;
  for (size_t i = 0; i < entries_bytes; ++i) {
    if (scaled) rgb[i] = static_cast<uint8_t>(rgb[i] * 4u);
  }
  for (uint32_t i = 0; i < 256; ++i) {
    palette.entry[i] = pack_pixel(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  }
  set_byte_planes(palette);
}

namespace {

void read_trailer(ByteSource& source, int64_t page_end, Palette& palette) noexcept {
  const uint64_t back = source.tell();
  const int64_t end = page_end < 0 ? static_cast<int64_t>(source.size()) : page_end;
  uint8_t trailer[kTrailerSize] = {};
  size_t got = 0;
  if (end >= static_cast<int64_t>(kTrailerSize) &&
      source.seek(static_cast<uint64_t>(end) - kTrailerSize)) {
    got = source.read(trailer, kTrailerSize);
  }
  set_trailer(palette, trailer, got);
  source.seek(back);
}

}  // namespace

void read_palette(PaletteSource from, const PcxHeader& header, ByteSource& source, int64_t page_end,
                  Palette& palette) noexcept {
  switch (from) {
    case PaletteSource::kNone:
      break;
    case PaletteSource::kBlackWhite:
      set_black_white(palette);
      break;
    case PaletteSource::kColormap:
      set_colormap(palette, header.colormap);
      break;
    case PaletteSource::kTrailer:
      read_trailer(source, page_end, palette);
      break;
  }
}

void to_file_order(glib::RGB24* entries, uint32_t count, bool greyscale) noexcept {
  for (uint32_t i = 0; i < count; ++i) {
    glib::RGB24& e = entries[i];
    // In memory the entry is blue, green, red; exchanging the outer bytes makes it RGB.
    std::swap(e.blue, e.red);
    if (greyscale) {
      const uint8_t q = grey_level(e.red, e.green, e.blue);
      e.blue = e.green = e.red = q;
    }
  }
}

void store_colormap(const glib::RGB24* entries, uint8_t (&colormap)[48]) noexcept {
  std::memcpy(colormap, entries, sizeof colormap);
}

void write_trailer(ByteSink& sink, const glib::RGB24* entries) noexcept {
  sink.put(kPaletteMarker);
  sink.write(entries, 256 * sizeof(glib::RGB24));
}

}  // namespace pcx
