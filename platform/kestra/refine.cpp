#include "platform/kestra/refine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/kestra/colour_table.h"

namespace glib {
namespace kestra {
namespace {

struct Sums {
  double w = 0, r = 0, g = 0, b = 0;
};

// Moves empty centres onto the colours with the largest weighted error, one colour each.
void reseed(const std::vector<Point>& points, const std::vector<float>& error,
            const std::vector<size_t>& empty, std::vector<Centre>& centres) {
  std::vector<size_t> order(points.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t k = std::min(empty.size(), order.size());
  std::partial_sort(order.begin(), order.begin() + ptrdiff_t(k), order.end(),
                    [&](size_t a, size_t b) { return error[a] > error[b]; });
  for (size_t i = 0; i < k; ++i) {
    const Point& p = points[order[i]];
    centres[empty[i]] = Centre{p.r, p.g, p.b};
  }
}

inline float squared(const Centre& a, const Centre& b) {
  const float dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// Orchard's search: per centre, the other centres sorted by their distance to it. A point
// whose centre a is at distance u can only be nearer to centres within 2u of a, so a scan of
// a's list stops at the first centre farther than that.
class NeighbourSearch {
 public:
  void reset(const std::vector<Centre>& centres) {
    centres_ = &centres;
    k_ = centres.size();
    // The nearest kListed others in order, then one entry no nearer than any left out.
    listed_ = std::min<size_t>(k_, kListed);
    width_ = listed_ + (listed_ < k_ ? 1 : 0);
    list_.resize(k_ * width_);
    keys_.resize(k_);
    for (size_t a = 0; a < k_; ++a) {
      // Ordered as 64-bit keys: a squared distance (never negative) orders as its bits, and
      // the index below it breaks ties.
      for (size_t j = 0; j < k_; ++j) {
        uint32_t bits;
        const float d = squared(centres[a], centres[j]);
        std::memcpy(&bits, &d, sizeof bits);
        keys_[j] = uint64_t(bits) << 32 | j;
      }
      if (listed_ < k_)
        std::nth_element(keys_.begin(), keys_.begin() + ptrdiff_t(listed_), keys_.end());
      std::sort(keys_.begin(), keys_.begin() + ptrdiff_t(listed_));
      Neighbour* row = &list_[a * width_];
      for (size_t j = 0; j < width_; ++j) {
        const uint32_t bits = uint32_t(keys_[j] >> 32);
        std::memcpy(&row[j].distance, &bits, sizeof bits);
        row[j].index = unsigned(keys_[j] & 0xFFFFFFFFu);
      }
    }
  }

  // Half the distance from centre a to its nearest other centre.
  float half_gap(unsigned a) const {
    return k_ > 1 ? 0.5f * std::sqrt(list_[a * width_ + 1].distance) : 3.0e38f;
  }

  // The centre nearest to p, starting from centre a; *distance gets its distance and *second a
  // lower bound of the distance to every other centre (both not squared).
  unsigned nearest(const Point& p, unsigned a, float* distance, float* second) const {
    const Centre q{p.r, p.g, p.b};
    const std::vector<Centre>& c = *centres_;
    const float u2 = squared(c[a], q);
    const float limit = 4.0f * u2;  // d(a, j)^2 >= (2u)^2: j cannot be nearer than a
    float best = u2, next = 3.0e38f;
    unsigned best_index = a;
    auto consider = [&](unsigned index) {
      const float d = squared(c[index], q);
      if (d < best) {
        next = best;
        best = d;
        best_index = index;
      } else if (d < next) {
        next = d;
      }
    };
    const Neighbour* row = &list_[a * width_];
    size_t j = 1;
    for (; j < listed_ && row[j].distance < limit; ++j) consider(row[j].index);
    float rest = 3.0e38f;  // d(p, j) >= d(a, j) - u for every centre not scanned
    if (j < width_) {
      if (j == listed_ && row[j].distance < limit) {
        // The list ran out before the bound: every centre is tested.
        best = u2;
        next = 3.0e38f;
        best_index = a;
        for (unsigned i = 0; i < k_; ++i)
          if (i != a) consider(i);
      } else {
        rest = std::sqrt(row[j].distance) - std::sqrt(u2);
      }
    }
    *distance = std::sqrt(best);
    *second = std::min(std::sqrt(next), rest);
    return best_index;
  }

 private:
  static constexpr size_t kListed = 32;
  struct Neighbour {
    float distance;  // squared
    unsigned index;
  };
  const std::vector<Centre>* centres_ = nullptr;
  size_t k_ = 0;
  size_t listed_ = 0;
  size_t width_ = 0;
  std::vector<Neighbour> list_;
  std::vector<uint64_t> keys_;
};

}  // namespace

void kmeans(const std::vector<Point>& points, std::vector<Centre>& centres, unsigned count,
            unsigned passes, PaletteSearch& search, const std::function<void()>& after_pass) {
  // Hamerly's bounds keep most points from being searched again: per point an upper bound of
  // the distance to its centre and a lower bound of the distance to every other centre. When
  // the centres move, the bounds widen by how far they moved; a point whose upper bound stays
  // below the lower one, or below half the distance from its centre to the next centre, keeps
  // its centre. The result is that of plain k-means.
  const size_t n = points.size();
  count = unsigned(std::min<size_t>(count, n));
  std::vector<uint16_t> owner(n);
  std::vector<float> upper(n), lower(n);
  std::vector<Sums> sums;

  auto assign_all = [&] {
    search.reset(centres);
    sums.assign(centres.size(), Sums{});
    for (size_t i = 0; i < n; ++i) {
      const Point& p = points[i];
      float d = 0.0f, d2 = 0.0f;
      owner[i] = uint16_t(search.nearest_two(p.r, p.g, p.b, &d, &d2));
      upper[i] = std::sqrt(d);
      lower[i] = std::sqrt(d2);
      Sums& s = sums[owner[i]];
      s.w += p.weight;
      s.r += p.weight * p.r;
      s.g += p.weight * p.g;
      s.b += p.weight * p.b;
    }
  };
  auto errors = [&] {
    std::vector<float> e(n);
    for (size_t i = 0; i < n; ++i) e[i] = float(points[i].weight) * upper[i] * upper[i];
    return e;
  };

  if (centres.empty()) centres.push_back(Centre{points[0].r, points[0].g, points[0].b});
  if (passes == 0 && centres.size() >= count) return;
  assign_all();
  if (centres.size() < count) {
    std::vector<size_t> missing;
    for (size_t c = centres.size(); c < count; ++c) missing.push_back(c);
    centres.resize(count);
    reseed(points, errors(), missing, centres);
    assign_all();
  }

  const size_t k = centres.size();
  std::vector<float> moved(k), half(k);
  NeighbourSearch neighbours;
  for (unsigned pass = 0; pass < passes; ++pass) {
    // Move each centre to the mean of its points; reseed the empty ones.
    const std::vector<Centre> before = centres;
    std::vector<size_t> empty;
    for (size_t c = 0; c < k; ++c) {
      const Sums& s = sums[c];
      if (s.w > 0.0)
        centres[c] = Centre{float(s.r / s.w), float(s.g / s.w), float(s.b / s.w)};
      else
        empty.push_back(c);
    }
    if (!empty.empty()) reseed(points, errors(), empty, centres);
    if (after_pass) after_pass();
    if (pass + 1 == passes) break;

    // Widen the bounds by the moves.
    size_t far = 0;
    for (size_t c = 0; c < k; ++c) {
      moved[c] = std::sqrt(squared(centres[c], before[c]));
      if (moved[c] > moved[far]) far = c;
    }
    float second_far = 0.0f;
    for (size_t c = 0; c < k; ++c)
      if (c != far) second_far = std::max(second_far, moved[c]);
    neighbours.reset(centres);
    for (size_t c = 0; c < k; ++c) half[c] = neighbours.half_gap(unsigned(c));

    // Search again only the points whose bounds no longer prove their centre.
    size_t changed = 0;
    for (size_t i = 0; i < n; ++i) {
      const unsigned a = owner[i];
      upper[i] += moved[a];
      lower[i] -= a == far ? second_far : moved[far];
      const float bound = std::max(half[a], lower[i]);
      if (upper[i] <= bound) continue;
      const Point& p = points[i];
      upper[i] = std::sqrt(squared(centres[a], Centre{p.r, p.g, p.b}));
      if (upper[i] <= bound) continue;
      const unsigned b = neighbours.nearest(p, a, &upper[i], &lower[i]);
      if (b == a) continue;
      owner[i] = uint16_t(b);
      ++changed;
      Sums& from = sums[a];
      Sums& to = sums[b];
      from.w -= p.weight;
      from.r -= p.weight * p.r;
      from.g -= p.weight * p.g;
      from.b -= p.weight * p.b;
      to.w += p.weight;
      to.r += p.weight * p.r;
      to.g += p.weight * p.g;
      to.b += p.weight * p.b;
    }
    if (changed == 0) break;  // the centres would not move again
  }
}

std::vector<Point> points_of(const std::vector<WeightedColour>& colours) {
  std::vector<Point> out;
  out.reserve(colours.size());
  for (const WeightedColour& c : colours)
    out.push_back(Point{float(red_of(c.key)), float(green_of(c.key)), float(blue_of(c.key)),
                        double(c.weight)});
  return out;
}

std::vector<Point> points_within(const std::vector<WeightedColour>& colours, size_t budget) {
  if (colours.size() <= budget || budget == 0) return points_of(colours);
  struct Coded {
    uint32_t code;
    uint32_t index;
  };
  std::vector<Coded> order(colours.size());
  for (size_t i = 0; i < colours.size(); ++i)
    order[i] = Coded{ColourTable::morton(colours[i].key), uint32_t(i)};
  auto by_code = [](const Coded& a, const Coded& b) { return a.code < b.code; };
  if (!std::is_sorted(order.begin(), order.end(), by_code))
    std::sort(order.begin(), order.end(), by_code);

  // Two neighbours in Morton order fall into different boxes at drop d exactly when their
  // highest differing bit is d or above: one pass counts the boxes for every d.
  size_t at_bit[32] = {};
  for (size_t i = 1; i < order.size(); ++i) {
    const uint32_t diff = order[i].code ^ order[i - 1].code;
    if (diff != 0) ++at_bit[31 - __builtin_clz(diff)];
  }
  size_t boxes = 1;  // at drop 32 all colours are one box
  for (unsigned bit = 0; bit < 32; ++bit) boxes += at_bit[bit];
  unsigned drop = 0;
  while (drop < 24 && boxes > budget) boxes -= at_bit[drop++];  // codes have 24 bits

  std::vector<Point> out;
  out.reserve(boxes);
  Sums s;
  for (size_t i = 0; i < order.size(); ++i) {
    const WeightedColour& c = colours[order[i].index];
    const double w = c.weight;
    s.w += w;
    s.r += w * red_of(c.key);
    s.g += w * green_of(c.key);
    s.b += w * blue_of(c.key);
    const bool last =
        i + 1 == order.size() || (order[i + 1].code >> drop) != (order[i].code >> drop);
    if (!last) continue;
    out.push_back(Point{float(s.r / s.w), float(s.g / s.w), float(s.b / s.w), s.w});
    s = Sums{};
  }
  return out;
}

std::vector<Centre> otsu_split(const std::vector<WeightedColour>& colours) {
  // Lightness on 0 to 255, with the weights of the colours.
  std::vector<double> count(256, 0.0);
  std::vector<uint8_t> level(colours.size());
  for (size_t i = 0; i < colours.size(); ++i) {
    const uint32_t key = colours[i].key;
    level[i] =
        uint8_t((luma(int(red_of(key)), int(green_of(key)), int(blue_of(key))) + 500) / 1000);
    count[level[i]] += colours[i].weight;
  }
  double total = 0.0, moment = 0.0;
  for (int v = 0; v < 256; ++v) {
    total += count[v];
    moment += v * count[v];
  }
  double w0 = 0.0, m0 = 0.0, best = -1.0;
  int threshold = 255;
  for (int t = 0; t < 255; ++t) {
    w0 += count[t];
    m0 += t * count[t];
    const double w1 = total - w0;
    if (w0 <= 0.0 || w1 <= 0.0) continue;
    const double d = m0 / w0 - (moment - m0) / w1;
    const double between = w0 * w1 * d * d;
    if (between > best) {
      best = between;
      threshold = t;
    }
  }
  Sums side[2];  // 0: lighter than the threshold, 1: the rest
  for (size_t i = 0; i < colours.size(); ++i) {
    const uint32_t key = colours[i].key;
    Sums& s = side[level[i] > threshold ? 0 : 1];
    const double w = colours[i].weight;
    s.w += w;
    s.r += w * red_of(key);
    s.g += w * green_of(key);
    s.b += w * blue_of(key);
  }
  std::vector<Centre> out;
  for (const Sums& s : side)
    if (s.w > 0.0) out.push_back(Centre{float(s.r / s.w), float(s.g / s.w), float(s.b / s.w)});
  return out;
}

std::vector<Centre> rounded(const std::vector<Centre>& centres) {
  std::vector<Centre> out;
  out.reserve(centres.size());
  auto round = [](float v) { return std::clamp(std::nearbyint(v), 0.0f, 255.0f); };
  for (const Centre& c : centres) out.push_back(Centre{round(c.r), round(c.g), round(c.b)});
  return out;
}

}  // namespace kestra
}  // namespace glib
