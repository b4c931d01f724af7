// Windows bitmaps written here byte by byte: every layout the BMP reader takes, made from one
// small picture so that a test knows each pixel, and crafted damaged files with the refusal
// each must get. Used by the format tests and written among the fuzzer's seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace bmp_craft {

// A picture as the file should decode: red, green, blue, alpha per pixel, rows top to bottom.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct Layout {
  const char* name;
  uint32_t info_bytes;  // 40, 52, 56, 108 or 124
  uint16_t bpp;
  uint32_t compression;  // 0 none, 1 RLE8, 2 RLE4, 3 bitfields, 6 bitfields with alpha
  uint32_t masks[4];     // red, green, blue, alpha, for compressions 3 and 6
  bool top_down;
  int tolerance;  // how far a channel may be from the picture (masks of fewer than 8 bits)
};

inline constexpr Layout kLayouts[] = {
    {"1-bit", 40, 1, 0, {}, false, 0},
    {"2-bit", 40, 2, 0, {}, false, 0},
    {"4-bit", 40, 4, 0, {}, false, 0},
    {"4-bit top-down", 40, 4, 0, {}, true, 0},
    {"8-bit", 40, 8, 0, {}, false, 0},
    {"8-bit V5", 124, 8, 0, {}, false, 0},
    {"RLE8", 40, 8, 1, {}, false, 0},
    {"RLE8 top-down", 40, 8, 1, {}, true, 0},
    {"RLE4", 40, 4, 2, {}, false, 0},
    {"16-bit 5-5-5", 40, 16, 0, {}, false, 4},
    {"16-bit 5-6-5 bitfields", 40, 16, 3, {0xf800, 0x07e0, 0x001f, 0}, false, 4},
    {"16-bit 4-4-4-4 V3", 56, 16, 3, {0x0f00, 0x00f0, 0x000f, 0xf000}, false, 17},
    {"24-bit", 40, 24, 0, {}, false, 0},
    {"24-bit top-down V4", 108, 24, 0, {}, true, 0},
    {"32-bit", 40, 32, 0, {}, false, 0},
    {"32-bit bitfields V2", 52, 32, 3, {0xff0000, 0xff00, 0xff, 0}, false, 0},
    {"32-bit alpha bitfields", 40, 32, 6, {0xff0000, 0xff00, 0xff, 0xff000000u}, false, 0},
    {"32-bit alpha V5", 124, 32, 3, {0xff00, 0xff0000, 0xff000000u, 0xff}, true, 0},
};

inline void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
inline void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The headers of a file whose raster follows at once: file header, info header (the masks in
// it from 52 bytes on, after it for a 40-byte header with compression 3 or 6), palette.
inline std::vector<uint8_t> headers(uint32_t info_bytes, int32_t width, int32_t height,
                                    uint16_t bpp, uint32_t compression, const uint32_t masks[4],
                                    const std::vector<uint32_t>& palette) {
  std::vector<uint8_t> b = {'B', 'M'};
  put32(b, 0);  // the file's size, filled in by finish()
  put32(b, 0);
  put32(b, 0);  // the raster's offset, filled in below
  put32(b, info_bytes);
  put32(b, static_cast<uint32_t>(width));
  put32(b, static_cast<uint32_t>(height));
  put16(b, 1);
  put16(b, bpp);
  put32(b, compression);
  put32(b, 0);     // image size
  put32(b, 2835);  // 72 dpi
  put32(b, 2835);
  put32(b, static_cast<uint32_t>(palette.size()));
  put32(b, 0);
  const bool fields = compression == 3 || compression == 6;
  if (info_bytes > 40) {
    // From V2 on the masks are in the header: red, green, blue, and from V3 on alpha.
    for (int i = 0; i < (info_bytes >= 56 ? 4 : 3); ++i) put32(b, fields ? masks[i] : 0);
    b.resize(14 + size_t{info_bytes}, 0);
  } else if (fields) {
    for (int i = 0; i < (compression == 6 ? 4 : 3); ++i) put32(b, masks[i]);
  }
  for (const uint32_t c : palette) put32(b, c & 0xffffff);  // blue, green, red, 0
  set32(b, 10, static_cast<uint32_t>(b.size()));
  return b;
}

inline std::vector<uint8_t> finish(std::vector<uint8_t> b) {
  set32(b, 2, static_cast<uint32_t>(b.size()));
  return b;
}

// The picture's palette index at (x, y) for a layout of `bpp` bits, and the palette: as many
// distinct colours as the depth holds (at most 23, so that RLE rows have runs and changes).
inline uint32_t index_at(uint32_t x, uint32_t y, unsigned bpp) {
  const uint32_t colours = bpp >= 8 ? 23 : 1u << bpp;
  return (x / 3 + y * 2 + (x * y) % 2) % colours;
}
inline uint32_t palette_colour(uint32_t i) {
  return (i * 0x3b % 256) << 16 | (255 - i * 11) << 8 | (i * 97 % 256);
}

// Runs of one index and stored stretches of changing ones, a row at a time, ending each row
// and the image.
inline void put_rle(std::vector<uint8_t>& b, const std::vector<uint32_t>& row, bool four) {
  size_t x = 0;
  while (x < row.size()) {
    size_t run = 1;
    while (x + run < row.size() && row[x + run] == row[x] && run < 255) ++run;
    size_t changing = 1;
    while (x + changing < row.size() && changing < 255 &&
           row[x + changing] != row[x + changing - 1]) {
      ++changing;
    }
    if (run >= 2 || changing < 4) {  // a stored stretch holds at least 3
      b.push_back(static_cast<uint8_t>(run));
      b.push_back(static_cast<uint8_t>(four ? row[x] << 4 | row[x] : row[x]));
      x += run;
      continue;
    }
    const size_t n = changing - 1;  // leave the last for the run that may start there
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(n));
    std::vector<uint8_t> stored;
    for (size_t i = 0; i < n; ++i) {
      if (!four) {
        stored.push_back(static_cast<uint8_t>(row[x + i]));
      } else if (i % 2 == 0) {
        stored.push_back(static_cast<uint8_t>(row[x + i] << 4));
      } else {
        stored.back() |= static_cast<uint8_t>(row[x + i]);
      }
    }
    if (stored.size() % 2 != 0) stored.push_back(0);
    b.insert(b.end(), stored.begin(), stored.end());
    x += n;
  }
  b.push_back(0);
  b.push_back(0);
}

// The channel `value` (0 to 255) in a mask.
inline uint32_t in_mask(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = __builtin_ctz(mask);
  const uint32_t top = mask >> shift;
  return ((value * top + 127) / 255) << shift;
}

// The file of `layout` for a picture of width x height pixels, and the picture it holds.
inline std::vector<uint8_t> file(const Layout& layout, uint32_t width, uint32_t height,
                                 Picture* picture) {
  picture->width = width;
  picture->height = height;
  picture->rgba.assign(size_t{width} * height * 4, 0);
  const bool paletted = layout.bpp <= 8;
  const bool alpha = (layout.compression == 3 || layout.compression == 6) && layout.masks[3] != 0;
  std::vector<uint32_t> palette;
  if (paletted) {
    for (uint32_t i = 0; i < (layout.bpp >= 8 ? 23u : 1u << layout.bpp); ++i) {
      palette.push_back(palette_colour(i));
    }
  }
  // Direct colours: gradients, and alpha from 64 to 255 across the rows.
  auto colour = [&](uint32_t x, uint32_t y, uint8_t* px) {
    if (paletted) {
      const uint32_t c = palette[index_at(x, y, layout.bpp)];
      px[0] = static_cast<uint8_t>(c >> 16);
      px[1] = static_cast<uint8_t>(c >> 8);
      px[2] = static_cast<uint8_t>(c);
      px[3] = 255;
      return;
    }
    px[0] = static_cast<uint8_t>(x * 255 / std::max(1u, width - 1));
    px[1] = static_cast<uint8_t>(y * 255 / std::max(1u, height - 1));
    px[2] = static_cast<uint8_t>((x * 31 + y * 17) % 256);
    px[3] = alpha ? static_cast<uint8_t>(64 + (x + y * width) * 191 / (width * height)) : 255;
  };
  std::vector<uint8_t> b =
      headers(layout.info_bytes, static_cast<int32_t>(width),
              layout.top_down ? -static_cast<int32_t>(height) : static_cast<int32_t>(height),
              layout.bpp, layout.compression, layout.masks, palette);
  for (uint32_t stored = 0; stored < height; ++stored) {
    const uint32_t y = layout.top_down ? stored : height - 1 - stored;
    std::vector<uint32_t> indexes;
    std::vector<uint8_t> row;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &picture->rgba[(size_t{y} * width + x) * 4];
      colour(x, y, px);
      if (paletted) {
        indexes.push_back(index_at(x, y, layout.bpp));
      } else if (layout.bpp == 24) {
        row.insert(row.end(), {px[2], px[1], px[0]});
      } else {
        const bool fields = layout.compression == 3 || layout.compression == 6;
        const uint32_t def[4] = {layout.bpp == 16 ? 0x7c00u : 0xff0000u,
                                 layout.bpp == 16 ? 0x03e0u : 0xff00u,
                                 layout.bpp == 16 ? 0x001fu : 0xffu, 0};
        const uint32_t* m = fields ? layout.masks : def;
        // The unused bits of a 32-bit pixel without alpha hold noise, which must be ignored.
        uint32_t v =
            in_mask(px[0], m[0]) | in_mask(px[1], m[1]) | in_mask(px[2], m[2]) |
            (alpha ? in_mask(px[3], m[3]) : (layout.bpp == 32 && !fields ? 0x5a000000u : 0));
        if (layout.bpp == 16) {
          put16(row, v);
        } else {
          put32(row, v);
        }
      }
    }
    if (layout.compression == 1 || layout.compression == 2) {
      put_rle(b, indexes, layout.compression == 2);
      continue;
    }
    if (paletted) {
      const unsigned per_byte = 8 / layout.bpp;
      row.assign((width + per_byte - 1) / per_byte, 0);
      for (uint32_t x = 0; x < width; ++x) {
        row[x / per_byte] |=
            static_cast<uint8_t>(indexes[x] << (8 - layout.bpp * (1 + x % per_byte)));
      }
    }
    row.resize((row.size() + 3) / 4 * 4, 0);
    b.insert(b.end(), row.begin(), row.end());
  }
  if (layout.compression == 1 || layout.compression == 2) {
    b.push_back(0);
    b.push_back(1);
  }
  return finish(b);
}

// A damaged or hostile file and what reading it must give.
enum class Outcome { read, refused, too_large };
struct Hostile {
  std::string name;
  std::vector<uint8_t> bytes;
  Outcome outcome;
  std::string message;  // part of the message, when refused
};

inline std::vector<Hostile> hostile_files() {
  std::vector<Hostile> out;
  const uint32_t none[4] = {};
  const std::vector<uint32_t> two = {0x000000, 0xffffff};
  auto bare = [&](uint32_t info, int32_t w, int32_t h, uint16_t bpp, uint32_t compression,
                  const std::vector<uint8_t>& raster, const uint32_t* masks = nullptr) {
    std::vector<uint8_t> b = headers(info, w, h, bpp, compression, masks != nullptr ? masks : none,
                                     bpp <= 8 ? two : std::vector<uint32_t>{});
    b.insert(b.end(), raster.begin(), raster.end());
    return finish(b);
  };
  const std::vector<uint8_t> row4 = {1, 2, 3, 4};
  out.push_back({"file header only",
                 {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 14, 0, 0, 0},
                 Outcome::refused,
                 "too short"});
  std::vector<uint8_t> core = bare(40, 1, 1, 24, 0, row4);
  set32(core, 14, 12);
  out.push_back({"OS/2 core header", core, Outcome::refused, "header of 12 bytes"});
  std::vector<uint8_t> huge_header = bare(40, 1, 1, 24, 0, row4);
  set32(huge_header, 14, 0xffffffffu);
  out.push_back({"header of 4 GiB", huge_header, Outcome::refused, "header of 4294967295"});
  out.push_back({"width 0", bare(40, 0, 1, 24, 0, row4), Outcome::refused, "no pixels"});
  out.push_back({"negative width", bare(40, -5, 1, 24, 0, row4), Outcome::refused, "no pixels"});
  out.push_back({"height 0", bare(40, 1, 0, 24, 0, row4), Outcome::refused, "no pixels"});
  out.push_back(
      {"height -2^31", bare(40, 1, INT32_MIN, 24, 0, row4), Outcome::refused, "no pixels"});
  out.push_back({"3 bits", bare(40, 1, 1, 3, 0, row4), Outcome::refused, "compression 0 at 3"});
  out.push_back({"embedded JPEG", bare(40, 1, 1, 24, 4, row4), Outcome::refused, "compression 4"});
  out.push_back(
      {"RLE8 at 4 bits", bare(40, 1, 1, 4, 1, row4), Outcome::refused, "compression 1 at 4"});
  const uint32_t gaps[4] = {0xf00f, 0x00f0, 0x0f00, 0};
  out.push_back(
      {"mask with a gap", bare(40, 2, 1, 16, 3, row4, gaps), Outcome::refused, "colour masks"});
  const uint32_t wide_mask[4] = {0x1f0000, 0x07e0, 0x001f, 0};
  out.push_back({"16-bit mask past 16 bits", bare(40, 2, 1, 16, 3, row4, wide_mask),
                 Outcome::refused, "colour masks"});
  std::vector<uint8_t> far = bare(40, 1, 1, 24, 0, row4);
  set32(far, 10, 0x7fffffff);
  out.push_back({"raster past the end", far, Outcome::refused, "raster offset"});
  std::vector<uint8_t> inside = bare(40, 1, 1, 24, 0, row4);
  set32(inside, 10, 20);
  out.push_back({"raster inside the header", inside, Outcome::refused, "raster offset"});
  out.push_back({"65535 x 65535 in a few bytes", bare(40, 65535, 65535, 24, 0, row4),
                 Outcome::refused, "truncated"});
  out.push_back({"2^31 x 2^31 at 32 bits", bare(40, INT32_MAX, INT32_MAX, 32, 0, row4),
                 Outcome::refused, "truncated"});
  out.push_back({"last row short", bare(40, 2, 2, 24, 0, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9}),
                 Outcome::refused, "truncated"});
  out.push_back({"last row without padding",
                 bare(40, 2, 2, 24, 0, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12}),
                 Outcome::read, ""});
  // RLE claims cost a few bytes each; the pixel limits refuse them.
  out.push_back(
      {"RLE8 wider than 65535", bare(40, 70000, 1, 8, 1, {0, 1}), Outcome::too_large, "65535"});
  out.push_back({"RLE8 of 400 million pixels", bare(40, 20000, 20000, 8, 1, {0, 1}),
                 Outcome::too_large, "could not be allocated"});
  out.push_back(
      {"RLE8 run cut short", bare(40, 4, 2, 8, 1, {4, 1, 0, 0, 3}), Outcome::refused, "truncated"});
  out.push_back({"RLE8 stored stretch cut short", bare(40, 8, 1, 8, 1, {0, 6, 1, 1, 0, 1}),
                 Outcome::refused, "truncated"});
  out.push_back(
      {"RLE8 move cut short", bare(40, 4, 4, 8, 1, {0, 2, 1}), Outcome::refused, "truncated"});
  out.push_back(
      {"RLE8 without its end", bare(40, 4, 2, 8, 1, {4, 1, 0, 0}), Outcome::refused, "truncated"});
  // Runs and moves past the row or the image are cut at its edges.
  out.push_back({"RLE8 runs past the edges",
                 bare(40, 3, 2, 8, 1, {255, 1, 0, 2,   200, 0, 0, 0, 4, 1, 0, 3,
                                       0,   0, 2, 255, 255, 9, 0, 2, 0, 9, 0, 1}),
                 Outcome::read, ""});
  out.push_back({"RLE4 runs past the edges",
                 bare(40, 3, 2, 4, 2, {255, 0x10, 0, 5, 0x11, 0x11, 0x10, 0, 0, 0, 0, 1}),
                 Outcome::read, ""});
  std::vector<uint8_t> colours = bare(40, 2, 1, 8, 0, {0, 200, 0, 0});
  set32(colours, 46, 0xffffffffu);  // biClrUsed
  out.push_back({"palette of 4 billion colours", colours, Outcome::read, ""});
  return out;
}

}  // namespace bmp_craft
