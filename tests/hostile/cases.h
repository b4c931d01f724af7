// The hostile-input table: crafted PCX and DCX files, one per class of header or table that
// has overflowed readers before, each with the outcome the loader must give.
//
// Shared by the unit and boundary tests and written out as fuzz seeds. Where the outcome was
// open, an undecodable page fails with false before the host is asked for pixels (allocs 0);
// a decodable one loads, never writing more than width x height pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostile/craft.h"

namespace hostile {

struct LoadExpect {
  bool result;
  uint32_t images;                 // records appended
  uint32_t allocs;                 // alloc_pixels calls
  uint32_t width = 0, height = 0;  // of the first image, when one is appended
  // The first image's pixels as 0xRRGGBB, row by row, when they are settled.
  std::vector<uint32_t> pixels = {};
};

struct Case {
  std::string name;
  Bytes bytes;
  LoadExpect load;
};

inline Header with_size(uint32_t width, uint32_t height, uint8_t bits, uint8_t planes,
                        uint16_t bpl) {
  Header h;
  h.size(width, height).layout(bits, planes, bpl);
  return h;
}

// The 1-bit layout's colours.
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;

// Trailer entry i of craft.h's trailer(): (i, 255 - i, i / 2).
constexpr uint32_t trailer_colour(uint32_t i) { return (i << 16) | ((255 - i) << 8) | (i / 2); }

inline std::vector<Case> load_cases() {
  std::vector<Case> cases;
  auto add = [&](std::string name, Bytes bytes, LoadExpect expect) {
    cases.push_back({std::move(name), std::move(bytes), std::move(expect)});
  };
  const LoadExpect refused{false, 0, 0};

  // Windows: a right or bottom edge left of or above its left or top edge wraps the 32-bit
  // difference to about 4 billion; 65,536 x 65,536 wraps the 32-bit pixel count to 0.
  {
    Header h = with_size(8, 2, 8, 1, 8);
    h.xmin = 10;
    h.xmax = 5;
    add("window-wraps-horizontally", pcx(h, runs(64, 1)), refused);
    h = with_size(8, 2, 8, 1, 8);
    h.ymin = 3;
    h.ymax = 1;
    add("window-wraps-vertically", pcx(h, runs(64, 1)), refused);
    h = with_size(8, 2, 8, 1, 8);
    h.xmin = 6;
    h.xmax = 5;
    add("window-of-width-0", pcx(h, runs(64, 1)), refused);
    add("window-65536-squared-wraps-to-0", pcx(with_size(65536, 65536, 1, 1, 8192), runs(64, 0)),
        refused);
    add("window-65536-squared-8-bit", pcx(with_size(65536, 65536, 8, 1, 65535), runs(64, 0)),
        refused);
  }

  // Planes and BytesPerLine that cannot hold the width.
  add("bpl-too-small-8-bit", pcx(with_size(100, 2, 8, 1, 99), runs(400, 7)), refused);
  add("bpl-too-small-24-bit", pcx(with_size(100, 2, 8, 3, 99), runs(800, 7)), refused);
  add("bpl-too-small-1-bit", pcx(with_size(100, 2, 1, 1, 12), runs(64, 0xFF)), refused);
  add("bpl-too-small-4-planes", pcx(with_size(20, 2, 1, 4, 2), runs(64, 0xFF)), refused);
  add("bpl-too-small-4-packed", pcx(with_size(20, 2, 4, 1, 9), runs(64, 0x11)), refused);
  add("24-bits-in-one-plane", pcx(with_size(10, 2, 24, 1, 30), runs(60, 9)), refused);
  add("2-bits-in-2-planes", pcx(with_size(8, 2, 2, 2, 2), runs(16, 0)), refused);
  add("8-bits-in-2-planes", pcx(with_size(8, 2, 8, 2, 8), runs(64, 0)), refused);
  add("1-bit-in-5-planes", pcx(with_size(8, 2, 1, 5, 1), runs(16, 0)), refused);
  add("planes-0", pcx(with_size(8, 2, 8, 0, 8), runs(64, 0)), refused);

  add("bpl-too-small-2-planes", pcx(with_size(256, 1, 1, 2, 2), runs(4, 0xFF)), refused);
  add("1-bit-in-48-planes", pcx(with_size(8, 2, 1, 48, 1), runs(96, 0)), refused);
  // A trailer marker where the layout has no trailer changes nothing.
  add("bpl-too-small-32-bit-with-marker",
      cat({pcx(with_size(2, 2, 8, 4, 1), runs(8, 3)), trailer()}), refused);

  // Fields a reader does not need: an unknown Version and PaletteInfo are ignored, and any
  // Encoding but 0 means runs.
  {
    Header h = with_size(9, 1, 2, 1, 6);  // padded by 3 bytes
    h.version = 48;
    h.palette_info = 0x3030;
    h.colormap.fill(48);
    add("unknown-version-and-palette-info", pcx(h, runs(6, 0x1B)),
        {true, 1, 1, 9, 1, std::vector<uint32_t>(9, 0x303030)});
    h = with_size(4, 1, 8, 1, 4);
    h.encoding = 48;
    add("unknown-encoding-read-as-runs", cat({pcx(h, run(4, 7)), trailer()}),
        {true, 1, 1, 4, 1, std::vector<uint32_t>(4, trailer_colour(7))});
  }

  // A line length of 0 would make every run a remainder that cannot fit.
  add("line-length-0", pcx(with_size(8, 2, 8, 1, 0), runs(64, 0)), refused);

  // Runs: a run across the end of a line continues on the next; a remainder longer than a
  // short line continues over several lines; a run past the last line is cut off there.
  {
    Header h = with_size(10, 2, 8, 1, 10);
    std::vector<uint32_t> px;
    for (int i = 0; i < 8; ++i) px.push_back(trailer_colour(0xA));
    for (int i = 0; i < 5; ++i) px.push_back(trailer_colour(0xB));
    for (int i = 0; i < 7; ++i) px.push_back(trailer_colour(0x3));
    add("run-crosses-line-end",
        cat({pcx(h, cat({run(8, 0xA), run(5, 0xB), run(7, 0x3)})), trailer()}),
        {true, 1, 1, 10, 2, px});
    h = with_size(2, 40, 8, 1, 2);
    add("run-remainder-longer-than-line",
        cat({pcx(h, cat({run(63, 0x21), run(17, 0x22)})), trailer()}),
        {true, 1, 1, 2, 40, [] {
           std::vector<uint32_t> v(63, trailer_colour(0x21));
           v.insert(v.end(), 17, trailer_colour(0x22));
           return v;
         }()});
    h = with_size(3, 1, 8, 1, 3);
    add("run-past-last-line", cat({pcx(h, run(63, 5)), trailer()}),
        {true, 1, 1, 3, 1, std::vector<uint32_t>(3, trailer_colour(5))});
    h = with_size(1, 1, 8, 1, 1);
    add("line-of-one-byte-and-long-runs", cat({pcx(h, runs(63 * 5, 4)), trailer()}),
        {true, 1, 1, 1, 1, {trailer_colour(4)}});
  }

  // Data that ends early: undecoded rows and the incomplete last row are black.
  {
    Header h = with_size(4, 3, 1, 1, 1);
    add("header-only", pcx(h), {true, 1, 1, 4, 3, std::vector<uint32_t>(12, kBlack)});
    std::vector<uint32_t> px(12, kBlack);
    for (int i = 0; i < 4; ++i) px[i] = kWhite;
    add("count-byte-without-value", pcx(h, {0xC1, 0xFF, 0xC5}), {true, 1, 1, 4, 3, px});
    add("empty-runs-only", pcx(h, Bytes(40, 0xC0)),
        {true, 1, 1, 4, 3, std::vector<uint32_t>(12, kBlack)});
  }

  // A claim far beyond the data: a padded line longer than all the data, and 12,337 lines with
  // data for one, whose runs cross into the second.
  add("padded-line-longer-than-the-data", pcx(with_size(257, 1, 8, 1, 12336), runs(300, 5)),
      {true, 1, 1, 257, 1, std::vector<uint32_t>(257, kBlack)});
  {
    Header h = with_size(28, 12337, 1, 4, 4);
    h.colormap[45] = h.colormap[46] = h.colormap[47] = 0xFF;  // entry 15 white
    std::vector<uint32_t> px(28 * 12337, kBlack);
    for (int i = 0; i < 28; ++i) px[i] = kWhite;
    add("tall-claim-with-data-for-one-line", pcx(h, runs(20, 0xFF)), {true, 1, 1, 28, 12337, px});
  }

  // Palettes: a file too short for the 769-byte trailer reads no trailer (its entries stay
  // black); a page of a DCX file whose next page starts before it takes the 769 bytes before
  // that offset, which lie inside the file.
  {
    Header h = with_size(4, 1, 8, 1, 4);
    add("palette-past-start-of-file", pcx(h, {0xC4, 0x30}),
        {true, 1, 1, 4, 1, std::vector<uint32_t>(4, kBlack)});
    const Bytes page = cat({pcx(h, {0xC4, 0x30}), trailer()});
    // Page 1 behind page 2 in the file: its "end" is page 2's offset, 16.
    const uint32_t second = 16;
    const uint32_t first = second + static_cast<uint32_t>(page.size());
    add("palette-page-end-before-page", dcx_raw({first, second, 0}, cat({page, page})),
        {true, 2, 2, 4, 1, std::vector<uint32_t>(4, kBlack)});
  }

  // Page tables: entries pointing beyond the end, at 2^31 and above, into the table itself,
  // tables with no terminating 0, and many entries for one page.
  add("dcx-entry-beyond-end", dcx_raw({100000, 0}, small_8bit()), refused);
  add("dcx-entry-2-pow-31", dcx_raw({0x80000000u, 0}, small_8bit()), refused);
  add("dcx-entry-all-ones", dcx_raw({0xFFFFFFFFu, 0}, small_8bit()), refused);
  add("dcx-entry-points-into-table", dcx_raw({4, 0}, small_8bit()), refused);
  add("dcx-second-entry-beyond-end", dcx_raw({12, 0xFFFFFF00u}, small_8bit()), {false, 1, 1, 5, 3});
  {
    // No 0 entry: the page right behind the single entry has no zero word, so its own bytes
    // are read as further entries, the first of which points far beyond the end.
    Header h = with_size(5, 2, 1, 1, 1);
    h.xmin = h.ymin = 1;
    h.xmax = h.ymax = 5;
    for (uint8_t& c : h.colormap) c = 0x11;
    Bytes page = pcx(h, runs(2, 0xFF));
    for (size_t i = 70; i < 128; ++i) page[i] = 0x55;  // screen sizes and filler, not read
    add("dcx-table-without-0", dcx_raw({8}, page), {false, 1, 1, 5, 5});
    add("dcx-table-cut-short", cat({dcx_raw({8, 12}), {0x01, 0x02}}), refused);
  }
  {
    std::vector<uint32_t> entries(3000, 4 * 3001 + 4);
    entries.push_back(0);
    add("dcx-3000-entries-one-page", dcx_raw(entries, small_8bit(2, 2)), {true, 3000, 3000, 2, 2});
  }
  add("dcx-first-entry-0", dcx_raw({0}, small_8bit()), {true, 0, 0});
  add("dcx-signature-only", dcx_raw({}), {true, 0, 0});
  add("dcx-second-page-not-pcx", dcx({small_8bit(), Bytes(200, 9), small_8bit()}),
      {false, 1, 1, 5, 3});

  // Not PCX at all.
  add("empty-file", {}, refused);
  add("three-bytes", {10, 5, 1}, refused);
  {
    Bytes cut = header_bytes(with_size(4, 4, 8, 1, 4));
    cut.pop_back();
    add("header-cut-short", cut, refused);
  }
  {
    Header h = with_size(4, 4, 8, 1, 4);
    h.manufacturer = 9;
    add("manufacturer-9", pcx(h, runs(16, 1)), refused);
  }
  return cases;
}

}  // namespace hostile
