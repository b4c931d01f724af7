#include "kestra/dither.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace glib {
namespace kestra {
namespace {

// The share of each pixel's error that is passed on. With many entries, passing on all of it
// lets errors pile up where the palette cannot reach the wanted colour, which shows as coarse
// noise; 0.9 keeps the local average (measured as PSNR after a slight blur) closest on photos
// at 16 and 256 colours. Two colours need all of it to render the tones between them.
inline float carried_share(size_t entries) { return entries > 2 ? 0.9f : 1.0f; }

}  // namespace

namespace {

// No pixel keeps an entry of its own.
struct NoneFixed {
  int operator()(size_t, const RGB32&) const { return -1; }
};

// Serpentine Floyd-Steinberg over the image; chose(x, y, index, want) is told each pixel's
// entry and the colour wanted there. A pixel for which fixed(x, y, pixel) gives an entry
// (not -1) is left to the caller: it takes no part in the diffusion, and the error it
// received is dropped.
template <typename Chose, typename Fixed = NoneFixed>
void diffuse_rows(const RGB32* pixels, size_t width, size_t height,
                  const std::vector<Centre>& palette, PaletteSearch& search, Chose chose,
                  const std::function<void()>& after_row, Fixed fixed = {}) {
  // Errors for this row and the next, with one spare pixel on each side: (width + 2) x 3.
  std::vector<float> here((width + 2) * 3, 0.0f), below((width + 2) * 3, 0.0f);
  const float carried = carried_share(palette.size());
  for (size_t y = 0; y < height; ++y) {
    const bool forward = y % 2 == 0;
    const ptrdiff_t step = forward ? 1 : -1;
    const RGB32* row = pixels + y * width;
    std::fill(below.begin(), below.end(), 0.0f);
    for (size_t k = 0; k < width; ++k) {
      const size_t x = forward ? k : width - 1 - k;
      float* e = &here[(x + 1) * 3];
      if (fixed(y * width + x, row[x]) >= 0) continue;
      const float want[3] = {std::clamp(row[x].red + e[0], 0.0f, 255.0f),
                             std::clamp(row[x].green + e[1], 0.0f, 255.0f),
                             std::clamp(row[x].blue + e[2], 0.0f, 255.0f)};
      const unsigned index = search.nearest(int(std::lround(want[0])), int(std::lround(want[1])),
                                            int(std::lround(want[2])));
      chose(x, y, index, want);
      const Centre& got = palette[index];
      const float err[3] = {(want[0] - got.r) * carried, (want[1] - got.g) * carried,
                            (want[2] - got.b) * carried};
      float* ahead = e + step * 3;
      float* under = &below[(x + 1) * 3];
      for (int c = 0; c < 3; ++c) {
        ahead[c] += err[c] * (7.0f / 16.0f);
        under[c - step * 3] += err[c] * (3.0f / 16.0f);
        under[c] += err[c] * (5.0f / 16.0f);
        under[c + step * 3] += err[c] * (1.0f / 16.0f);
      }
    }
    std::swap(here, below);
    if (after_row) after_row();
  }
}

}  // namespace

void diffuse(const RGB32* pixels, size_t width, size_t height, const std::vector<Centre>& palette,
             PaletteSearch& search, uint8_t* out, const std::function<void()>& after_row) {
  diffuse_rows(
      pixels, width, height, palette, search,
      [&](size_t x, size_t y, unsigned index, const float*) {
        out[y * width + x] = uint8_t(index);
      },
      after_row);
}

void diffuse_onto(const RGB32* pixels, size_t width, size_t height,
                  const std::vector<Centre>& palette, PaletteSearch& search,
                  const uint8_t* entry_of, const ExactColours& exact, const uint8_t* kept,
                  const RGB24* entries, unsigned count, uint8_t* out,
                  const std::function<void()>& after_row) {
  // A pixel of a palette colour takes its entry (the host's own where it names one of that
  // colour) and is written here, outside the diffusion.
  auto fixed = [&](size_t p, const RGB32& pixel) {
    const uint32_t key = key_of(pixel);
    int e = exact.find(key);
    if (e < 0) return -1;
    if (kept != nullptr && kept[p] < count && key_of(entries[kept[p]]) == key) e = kept[p];
    out[p] = uint8_t(e);
    return e;
  };
  diffuse_rows(
      pixels, width, height, palette, search,
      [&](size_t x, size_t y, unsigned index, const float*) {
        out[y * width + x] = entry_of[index];
      },
      after_row, fixed);
}

std::vector<Centre> diffused_means(const RGB32* pixels, size_t width, size_t height,
                                   const std::vector<Centre>& palette, PaletteSearch& search) {
  struct Wanted {
    double r = 0, g = 0, b = 0, count = 0;
  };
  std::vector<Wanted> wanted(palette.size());
  diffuse_rows(pixels, width, height, palette, search,
               [&](size_t, size_t, unsigned index, const float* want) {
                 Wanted& w = wanted[index];
                 w.r += want[0];
                 w.g += want[1];
                 w.b += want[2];
                 w.count += 1.0;
               },
               {});
  std::vector<Centre> out = palette;
  for (size_t i = 0; i < out.size(); ++i) {
    const Wanted& w = wanted[i];
    if (w.count > 0.0)
      out[i] = Centre{float(std::nearbyint(w.r / w.count)), float(std::nearbyint(w.g / w.count)),
                      float(std::nearbyint(w.b / w.count))};
  }
  return out;
}

}  // namespace kestra
}  // namespace glib
