// Palette and grey PNG output through libpng. libpng reports errors by jumping back to the
// setjmp in encode(), whose frame holds nothing that needs destroying.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/formats/image_write.h"
#include "host/formats/png_writer.h"

namespace pcxtool {

namespace {

using png_writer::kMetresPerInch;
using png_writer::Writer;

// How the page's samples are stored.
struct Layout {
  bool grey = false;
  int depth = 8;
  uint8_t sample[256] = {};  // the stored sample of each palette entry
};

int index_depth(size_t colours) {
  return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
}

Layout choose_layout(const Palette& palette) {
  Layout layout;
  layout.depth = index_depth(palette.size());
  for (size_t i = 0; i < palette.size(); ++i) layout.sample[i] = static_cast<uint8_t>(i);
  const bool grey = std::all_of(palette.begin(), palette.end(), [](const glib::RGB32& c) {
    return c.red == c.green && c.green == c.blue;
  });
  if (!grey) return layout;
  // The shallowest grey depth whose levels include every entry: 1 bit holds 0 and 255, 2 bits
  // multiples of 85, 4 bits multiples of 17.
  for (int depth : {1, 2, 4, 8}) {
    const unsigned step = 255 / ((1u << depth) - 1);
    const bool fits = std::all_of(palette.begin(), palette.end(),
                                  [&](const glib::RGB32& c) { return c.red % step == 0; });
    if (!fits) continue;
    if (depth > layout.depth) return layout;  // the palette is shallower
    layout.grey = true;
    layout.depth = depth;
    for (size_t i = 0; i < palette.size(); ++i) {
      layout.sample[i] = static_cast<uint8_t>(palette[i].red / step);
    }
    return layout;
  }
  return layout;
}

bool start(Writer* w, std::FILE* f, const glib::ImageDesc& page, const Palette& palette,
           const Layout& layout, int level) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  png_init_io(w->png, f);
  png_set_compression_level(w->png, level < 0 ? 9 : std::min(level, 9));
  png_set_IHDR(w->png, w->info, page.width, page.height, layout.depth,
               layout.grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.grey) {
    png_color colours[256];
    for (size_t i = 0; i < palette.size(); ++i) {
      colours[i] = {palette[i].red, palette[i].green, palette[i].blue};
    }
    png_set_PLTE(w->png, w->info, colours, static_cast<int>(palette.size()));
  }
  // 72 dpi is the record's default, what a page gets when its file gave no resolution;
  // readers assume it when pHYs is absent, so it is not stored.
  const bool unknown = page.x_resolution == 72.0 && page.y_resolution == 72.0;
  const double x = page.x_resolution / kMetresPerInch;
  const double y = page.y_resolution / kMetresPerInch;
  if (!unknown && x >= 1 && y >= 1 && x < 4e9 && y < 4e9) {
    png_set_pHYs(w->png, w->info, static_cast<png_uint_32>(std::lround(x)),
                 static_cast<png_uint_32>(std::lround(y)), PNG_RESOLUTION_METER);
  }
  png_write_info(w->png, w->info);
  return true;
}

bool put_row(Writer* w, const uint8_t* row) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  png_write_row(w->png, row);
  return true;
}

bool end(Writer* w) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  png_write_end(w->png, nullptr);
  return true;
}

}  // namespace

WriteResult write_png_indexed(const std::string& path, const glib::ImageDesc& page,
                              const Palette& palette, std::string* error,
                              const WriteProgress& progress, int level) {
  if (page.pixels == nullptr || page.width == 0 || page.height == 0) {
    *error = "the image is empty";
    return WriteResult::failed;
  }
  if (palette.empty() || palette.size() > 256) {
    *error = "a palette PNG needs 1 to 256 colours";
    return WriteResult::failed;
  }
  const Layout layout = choose_layout(palette);
  const PaletteIndex index(palette);
  std::vector<uint8_t> row;
  try {
    row.resize((static_cast<size_t>(page.width) * layout.depth + 7) / 8);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return WriteResult::failed;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    return WriteResult::failed;
  }
  Writer w;
  if (w.png == nullptr || w.info == nullptr) {
    *error = "out of memory";
    return WriteResult::failed;
  }
  auto failed = [&] {
    *error = "cannot write" + (w.message.empty() ? std::string() : ": " + w.message);
    return WriteResult::failed;
  };
  if (!start(&w, f.get(), page, palette, layout, level)) return failed();
  const int per_byte = 8 / layout.depth;
  for (uint32_t y = 0; y < page.height; ++y) {
    const glib::RGB32* in = page.pixels + static_cast<size_t>(y) * page.width;
    std::fill(row.begin(), row.end(), 0);
    int last = -1;
    uint32_t last_key = UINT32_MAX;
    for (uint32_t x = 0; x < page.width; ++x) {
      const uint32_t key = uint32_t{in[x].red} << 16 | uint32_t{in[x].green} << 8 | in[x].blue;
      if (key != last_key) {
        last = index.find(in[x]);
        last_key = key;
        if (last < 0) {
          *error = "a pixel's colour is not in the palette";
          return WriteResult::failed;
        }
      }
      const unsigned s = layout.sample[last];
      const unsigned shift = 8 - layout.depth * (x % per_byte + 1);
      row[x / per_byte] = static_cast<uint8_t>(row[x / per_byte] | s << shift);
    }
    if (!put_row(&w, row.data())) return failed();
    if (progress && !progress(y + 1, page.height)) {
      *error = "cancelled";
      return WriteResult::cancelled;
    }
  }
  if (!end(&w)) return failed();
  if (std::fclose(f.release()) != 0) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    return WriteResult::failed;
  }
  return WriteResult::ok;
}

}  // namespace pcxtool
