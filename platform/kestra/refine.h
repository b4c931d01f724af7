// Palette refinement and seeding over the weighted colours of an image.
#pragma once

#include <functional>
#include <vector>

#include "platform/kestra/internal.h"
#include "platform/kestra/palette_search.h"

namespace glib {
namespace kestra {

// Lloyd's k-means (Voronoi iteration) at full precision: each pass assigns every colour to
// its nearest centre and moves each centre to the weighted mean of its colours. Up to
// `passes` passes, fewer once no colour changes its centre. Centres left without colours
// (and missing ones, up to `count`) are moved onto the colours worst served, which lowers the
// error the most. `after_pass` is called after each pass. Never more centres than colours.
void kmeans(const std::vector<Point>& points, std::vector<Centre>& centres, unsigned count,
            unsigned passes, PaletteSearch& search, const std::function<void()>& after_pass);

// The distinct colours as points.
std::vector<Point> points_of(const std::vector<WeightedColour>& colours);

// The distinct colours as at most `budget` points: all of them when they are few enough,
// otherwise merged into the smallest boxes of Morton order (each halving one channel) that
// leave no more than `budget`, each box a point at the weighted mean of its colours with
// their summed weight. This keeps the work of k-means bounded on images of millions of
// colours while the centres stay the exact means of the colours they gather.
std::vector<Point> points_within(const std::vector<WeightedColour>& colours, size_t budget);

// Otsu's threshold on lightness: the split that maximises the variance between the two
// classes. Returns the mean colour of each non-empty class, lighter first.
std::vector<Centre> otsu_split(const std::vector<WeightedColour>& colours);

// Rounds centres to palette colours (0 to 255 per channel).
std::vector<Centre> rounded(const std::vector<Centre>& centres);

}  // namespace kestra
}  // namespace glib
