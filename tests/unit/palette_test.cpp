// The palettes as written and read back: the quantizer's entries (blue, green, red in memory)
// go to the file as red, green, blue, and the loader makes the same colours of them.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/palette.h"

namespace {

std::vector<glib::RGB24> ramp(uint32_t count) {
  std::vector<glib::RGB24> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    entries[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                  static_cast<uint8_t>(i * 7)};
  }
  return entries;
}

uint32_t pixel_of(const glib::RGB24& e) { return pcx::pack_pixel(e.red, e.green, e.blue); }

TEST(Palette, TrailerAndColormapReadBackAsWritten) {
  for (const bool greyscale : {false, true}) {
    SCOPED_TRACE(greyscale ? "grey" : "colour");
    const std::vector<glib::RGB24> original = ramp(256);
    std::vector<glib::RGB24> entries = original;
    pcx::to_file_order(entries.data(), 256, greyscale);

    // The trailer behind a page: the marker, then the 256 entries, and the page ends there.
    std::vector<uint8_t> file(pcx::kHeaderSize, 0);
    {
      pcx::ByteSink sink(&file);
      pcx::write_trailer(sink, entries.data());
    }
    ASSERT_EQ(file.size(), pcx::kHeaderSize + pcx::kTrailerSize);
    EXPECT_EQ(file[pcx::kHeaderSize], pcx::kPaletteMarker);
    // Entry 5 as red, green, blue (grey: the mean three times).
    const glib::RGB24& five = original[5];
    const uint8_t mean = static_cast<uint8_t>((five.red + five.green + five.blue) / 3u);
    EXPECT_EQ(file[pcx::kHeaderSize + 16], greyscale ? mean : five.red);
    EXPECT_EQ(file[pcx::kHeaderSize + 17], greyscale ? mean : five.green);
    EXPECT_EQ(file[pcx::kHeaderSize + 18], greyscale ? mean : five.blue);

    pcx::PcxHeader header;
    pcx::store_colormap(entries.data(), header.colormap);
    pcx::ByteSource source(file.data(), file.size());
    ASSERT_TRUE(source.seek(pcx::kHeaderSize / 2));
    pcx::Palette trailer, colormap;
    pcx::read_palette(pcx::PaletteSource::kTrailer, header, source, -1, trailer);
    EXPECT_EQ(source.tell(), pcx::kHeaderSize / 2);  // back where it stood
    pcx::read_palette(pcx::PaletteSource::kColormap, header, source, -1, colormap);
    for (uint32_t i = 0; i < 256; ++i) {
      const glib::RGB24& e = original[i];
      const uint8_t q = static_cast<uint8_t>((e.red + e.green + e.blue) / 3u);
      const uint32_t expected = greyscale ? pcx::pack_pixel(q, q, q) : pixel_of(e);
      EXPECT_EQ(trailer.entry[i], expected) << i;
      EXPECT_EQ(colormap.entry[i], i < 16 ? expected : 0u) << i;
    }
  }
}

TEST(Palette, BlackWhiteAndDirectColour) {
  pcx::PcxHeader header;
  header.colormap[0] = 9;  // ignored by both
  std::vector<uint8_t> none;
  pcx::ByteSource source(none.data(), 0);
  pcx::Palette bw, direct;
  pcx::read_palette(pcx::PaletteSource::kBlackWhite, header, source, -1, bw);
  pcx::read_palette(pcx::PaletteSource::kNone, header, source, -1, direct);
  EXPECT_EQ(bw.entry[0], 0u);
  EXPECT_EQ(bw.entry[1], 0xFFFFFFu);
  EXPECT_EQ(bw.eight[0x80][0], 0xFFFFFFu);
  EXPECT_EQ(bw.eight[0x80][1], 0u);
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(direct.entry[i], 0u) << i;
}

// A trailer that cannot be read whole: what was read is used, the rest stays black, and a
// marker other than 12 means 6-bit components.
TEST(Palette, ShortOrUnmarkedTrailer) {
  std::vector<uint8_t> file(pcx::kTrailerSize, 0);
  file[0] = 0;  // no marker
  file[1] = 63;
  file[2] = 64;
  file[3] = 1;
  pcx::PcxHeader header;
  pcx::ByteSource source(file.data(), file.size());
  pcx::Palette scaled;
  pcx::read_palette(pcx::PaletteSource::kTrailer, header, source, -1, scaled);
  EXPECT_EQ(scaled.entry[0], pcx::pack_pixel(252, 0, 4));
  pcx::Palette cut;
  pcx::ByteSource short_source(file.data(), 100);  // the page is shorter than a trailer
  pcx::read_palette(pcx::PaletteSource::kTrailer, header, short_source, -1, cut);
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(cut.entry[i], 0u) << i;
}

}  // namespace
