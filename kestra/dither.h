// Error diffusion onto a fixed palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kestra/given_palette.h"
#include "kestra/internal.h"
#include "kestra/palette_search.h"
#include "pcxfilter/pixel.h"

namespace glib {
namespace kestra {

// Serpentine Floyd-Steinberg: rows alternate direction, and each pixel's error (its colour
// plus the error it received, minus the chosen entry; nine tenths of it
// with more than two entries) goes 7/16 ahead, and
// 3/16, 5/16 and 1/16 to the row below. `search` must hold `palette`. `after_row` is called
// after each row.
void diffuse(const RGB32* pixels, size_t width, size_t height, const std::vector<Centre>& palette,
             PaletteSearch& search, uint8_t* out, const std::function<void()>& after_row);

// The same onto a palette of the host's (see map_onto_given): `palette` and `search` hold the
// entries that other colours may be mapped to, entry_of[i] the index of palette[i] among the
// `count` entries. A pixel whose colour `exact` lists keeps its entry (kept[p] instead when not
// null and that entry has the pixel's colour) and passes no error on.
void diffuse_onto(const RGB32* pixels, size_t width, size_t height,
                  const std::vector<Centre>& palette, PaletteSearch& search,
                  const uint8_t* entry_of, const ExactColours& exact, const uint8_t* kept,
                  const RGB24* entries, unsigned count, uint8_t* out,
                  const std::function<void()>& after_row);

// Diffuses once without output and moves each entry to the mean of the colours wanted where it
// was chosen (a pixel's colour plus the error it received): the palette that serves the
// diffusion, which reaches further out than the means of the pixels themselves. Entries never
// chosen stay. The result is rounded to palette colours; `search` must hold `palette`.
std::vector<Centre> diffused_means(const RGB32* pixels, size_t width, size_t height,
                                   const std::vector<Centre>& palette, PaletteSearch& search);

}  // namespace kestra
}  // namespace glib
