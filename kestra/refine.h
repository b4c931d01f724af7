// Palette refinement and seeding over the weighted colours of an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kestra/internal.h"
#include "kestra/palette_search.h"

namespace glib {
namespace kestra {

// Lloyd's k-means (Voronoi iteration) at full precision: each pass assigns every point to
// its nearest centre and moves each centre to the weighted mean of its points. Hamerly's
// bounds keep most points from being searched again, so a pass costs little more than a look
// at each point once the centres settle. Works on `points`, which must outlive it.
class KMeans {
 public:
  explicit KMeans(const std::vector<Point>& points);
  ~KMeans();
  KMeans(const KMeans&) = delete;
  KMeans& operator=(const KMeans&) = delete;

  // Up to `passes` passes, fewer once no point changes its centre. Centres left without
  // points (and missing ones, up to `count`) are moved onto the points worst served, which
  // lowers the error the most. `after_pass` is called after each pass. Never more centres
  // than points.
  void run(std::vector<Centre>& centres, unsigned count, unsigned passes, PaletteSearch& search,
           const std::function<void()>& after_pass);

  // Gives every point its nearest of `centres` (the last centres moved, for instance to
  // rounded values) and returns how many points changed their centre; owners() then holds
  // each point's centre.
  size_t assign(const std::vector<Centre>& centres);
  const std::vector<uint16_t>& owners() const;

  // The error of the last assignment with each centre at the mean of its points: the summed
  // weighted squared distances.
  double error() const;

 private:
  struct State;
  void start(const std::vector<Centre>& centres, PaletteSearch& search);

  const std::vector<Point>& points_;
  std::unique_ptr<State> s_;
};

// k-means' searches test eight centres at a time where the processor can (AVX2), four
// otherwise, with the same results. Sets the way for the whole process (for comparing the
// two); returns false when eight at a time is asked for but cannot be done.
bool search_by_eight(bool on);

// k-means' neighbour lists are made again from the centres of the old list where there is
// one (on, the default), or from every centre, with the same lists. For the whole process.
void lists_from_old(bool on);

// k-means settles in the nearest local minimum; flat graphics have many, a centre shared by
// two flat colours while another splits a cluster of edge shades. This moves the centre whose
// loss costs least onto the colour served worst and settles again, keeping the move when the
// error falls, up to `tries` times, each settling in up to `passes` passes. `centres` are
// settled by k-means already, with `error` (KMeans::error()).
void improve_by_moves(const std::vector<Point>& points, std::vector<Centre>& centres, double error,
                      unsigned passes, unsigned tries, PaletteSearch& search);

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

// Two entries for error diffusion: each moved to the mean of the colours on its side of the
// midway plane that lie beyond it, away from the other entry. Diffusion can only render tones
// between its entries; the means of the two halves leave the darkest and lightest parts of
// the image outside.
void spread_apart(const std::vector<WeightedColour>& colours, std::vector<Centre>& centres);

// Rounds centres to palette colours (0 to 255 per channel).
std::vector<Centre> rounded(const std::vector<Centre>& centres);

}  // namespace kestra
}  // namespace glib
