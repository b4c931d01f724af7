#include "kestra/wu_cuts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace glib {
namespace kestra {
namespace {

constexpr int kSide = 33;  // 32 levels per channel plus a zero plane for the cumulative sums
constexpr int kCells = kSide * kSide * kSide;

inline int cell(int r, int g, int b) { return (r * kSide + g) * kSide + b; }

enum Axis { kRed = 0, kGreen = 1, kBlue = 2 };

// A box of grid cells: lower bounds exclusive, upper bounds inclusive.
struct Box {
  int lo[3];
  int hi[3];
  int volume() const { return (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]); }
};

// The moments of every box, from cumulative tables.
struct Moments {
  double w, r, g, b;
};

class Histogram {
 public:
  explicit Histogram(const std::vector<WeightedColour>& colours)
      : w_(kCells), r_(kCells), g_(kCells), b_(kCells), q_(kCells) {
    for (const WeightedColour& c : colours) {
      const unsigned r = red_of(c.key), g = green_of(c.key), b = blue_of(c.key);
      const int at = cell(int(r >> 3) + 1, int(g >> 3) + 1, int(b >> 3) + 1);
      const int64_t w = c.weight;
      w_[at] += w;
      r_[at] += w * r;
      g_[at] += w * g;
      b_[at] += w * b;
      q_[at] += double(w) * double(r * r + g * g + b * b);
    }
    accumulate();
  }

  Moments moments(const Box& x) const {
    return Moments{double(sum(x, w_)), double(sum(x, r_)), double(sum(x, g_)), double(sum(x, b_))};
  }

  double variance(const Box& x) const {
    const Moments m = moments(x);
    if (m.w <= 0.0) return 0.0;
    return sum(x, q_) - (m.r * m.r + m.g * m.g + m.b * m.b) / m.w;
  }

  // Cuts `a` along the best axis at the best plane; the upper part goes to `b`.
  bool cut(Box& a, Box& b) const {
    const Moments whole = moments(a);
    double best = 0.0;
    int best_axis = -1, best_at = 0;
    for (int axis = 0; axis < 3; ++axis) {
      for (int at = a.lo[axis] + 1; at < a.hi[axis]; ++at) {
        Box lower = a;
        lower.hi[axis] = at;
        const Moments m = moments(lower);
        const double rw = whole.w - m.w;
        if (m.w <= 0.0 || rw <= 0.0) continue;
        const double rr = whole.r - m.r, rg = whole.g - m.g, rb = whole.b - m.b;
        // Maximising the weighted squared means of both parts minimises their variance.
        const double score =
            (m.r * m.r + m.g * m.g + m.b * m.b) / m.w + (rr * rr + rg * rg + rb * rb) / rw;
        if (score > best) {
          best = score;
          best_axis = axis;
          best_at = at;
        }
      }
    }
    if (best_axis < 0) return false;
    b = a;
    a.hi[best_axis] = best_at;
    b.lo[best_axis] = best_at;
    return true;
  }

 private:
  // Turns the cell moments into sums over [1, r] x [1, g] x [1, b].
  void accumulate() {
    for (int r = 1; r < kSide; ++r) {
      int64_t aw[kSide] = {}, ar[kSide] = {}, ag[kSide] = {}, ab[kSide] = {};
      double aq[kSide] = {};
      for (int g = 1; g < kSide; ++g) {
        int64_t lw = 0, lr = 0, lg = 0, lb = 0;
        double lq = 0.0;
        for (int b = 1; b < kSide; ++b) {
          const int at = cell(r, g, b), below = cell(r - 1, g, b);
          lw += w_[at];
          lr += r_[at];
          lg += g_[at];
          lb += b_[at];
          lq += q_[at];
          aw[b] += lw;
          ar[b] += lr;
          ag[b] += lg;
          ab[b] += lb;
          aq[b] += lq;
          w_[at] = w_[below] + aw[b];
          r_[at] = r_[below] + ar[b];
          g_[at] = g_[below] + ag[b];
          b_[at] = b_[below] + ab[b];
          q_[at] = q_[below] + aq[b];
        }
      }
    }
  }

  template <typename T>
  static T sum(const Box& x, const std::vector<T>& m) {
    const int r0 = x.lo[0], r1 = x.hi[0], g0 = x.lo[1], g1 = x.hi[1], b0 = x.lo[2], b1 = x.hi[2];
    return m[cell(r1, g1, b1)] - m[cell(r1, g1, b0)] - m[cell(r1, g0, b1)] + m[cell(r1, g0, b0)] -
           m[cell(r0, g1, b1)] + m[cell(r0, g1, b0)] + m[cell(r0, g0, b1)] - m[cell(r0, g0, b0)];
  }

  std::vector<int64_t> w_, r_, g_, b_;
  std::vector<double> q_;
};

}  // namespace

std::vector<Centre> wu_cuts(const std::vector<WeightedColour>& colours, unsigned count) {
  const Histogram h(colours);
  std::vector<Box> boxes{Box{{0, 0, 0}, {32, 32, 32}}};
  std::vector<double> variance{h.variance(boxes[0])};
  while (boxes.size() < count) {
    size_t next = 0;
    for (size_t i = 1; i < boxes.size(); ++i)
      if (variance[i] > variance[next]) next = i;
    if (variance[next] <= 0.0) break;
    Box upper;
    if (!h.cut(boxes[next], upper)) {
      variance[next] = 0.0;  // a single cell: cannot be cut further
      continue;
    }
    boxes.push_back(upper);
    variance[next] = boxes[next].volume() > 1 ? h.variance(boxes[next]) : 0.0;
    variance.push_back(upper.volume() > 1 ? h.variance(upper) : 0.0);
  }
  std::vector<Centre> centres;
  for (const Box& x : boxes) {
    const Moments m = h.moments(x);
    if (m.w > 0.0) centres.push_back(Centre{float(m.r / m.w), float(m.g / m.w), float(m.b / m.w)});
  }
  return centres;
}

}  // namespace kestra
}  // namespace glib

namespace glib {
namespace kestra {
namespace {

// Weighted sums of a set of colours; q is the weighted sum of their squared values.
struct Sums5 {
  double w = 0, r = 0, g = 0, b = 0, q = 0;
  double error() const { return w > 0.0 ? q - (r * r + g * g + b * b) / w : 0.0; }
};

// A colour as the cuts move it around: its channels and weight.
struct Item {
  uint8_t c[3];
  uint32_t weight;
};

// A box: a stretch [begin, end) of the items, its sums and its range per channel.
struct PointBox {
  size_t begin, end;
  Sums5 sums;
  uint8_t lo[3], hi[3];
};

PointBox describe(const std::vector<Item>& items, size_t begin, size_t end) {
  PointBox x{begin, end, {}, {255, 255, 255}, {0, 0, 0}};
  for (size_t i = begin; i < end; ++i) {
    const Item& it = items[i];
    const double w = it.weight, r = it.c[0], g = it.c[1], b = it.c[2];
    x.sums.w += w;
    x.sums.r += w * r;
    x.sums.g += w * g;
    x.sums.b += w * b;
    x.sums.q += w * (r * r + g * g + b * b);
    for (int a = 0; a < 3; ++a) {
      x.lo[a] = std::min(x.lo[a], it.c[a]);
      x.hi[a] = std::max(x.hi[a], it.c[a]);
    }
  }
  return x;
}

}  // namespace

std::vector<Centre> variance_cuts(const std::vector<WeightedColour>& colours, unsigned count) {
  const size_t n = colours.size();
  std::vector<Item> items(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = colours[i].key;
    items[i] = Item{{uint8_t(red_of(key)), uint8_t(green_of(key)), uint8_t(blue_of(key))},
                    colours[i].weight};
  }
  std::vector<PointBox> boxes;
  std::vector<double> error;
  if (n > 0) {
    boxes.push_back(describe(items, 0, n));
    error.push_back(boxes[0].sums.error());
  }
  // Per level of one channel: the weight and weighted colour of the box's colours there.
  struct Bin {
    double w, r, g, b;
  };
  std::vector<Bin> bins[3] = {std::vector<Bin>(256), std::vector<Bin>(256), std::vector<Bin>(256)};
  while (boxes.size() < count) {
    size_t next = 0;
    for (size_t i = 1; i < boxes.size(); ++i)
      if (error[i] > error[next]) next = i;
    if (boxes.empty() || error[next] <= 0.0) break;
    const PointBox x = boxes[next];
    // The best plane over the three channels: the cut that maximises the summed squared
    // means, weighted, of both sides, which minimises their summed error.
    double best = -1.0;
    int best_axis = -1;
    unsigned best_at = 0;  // the lower side holds the levels up to best_at
    // One pass over the box fills the levels of all three channels.
    for (int a = 0; a < 3; ++a)
      std::fill(bins[a].begin() + x.lo[a], bins[a].begin() + x.hi[a] + 1, Bin{0, 0, 0, 0});
    for (size_t i = x.begin; i < x.end; ++i) {
      const Item& it = items[i];
      const double w = it.weight, r = w * it.c[0], g = w * it.c[1], b = w * it.c[2];
      for (int a = 0; a < 3; ++a) {
        Bin& bin = bins[a][it.c[a]];
        bin.w += w;
        bin.r += r;
        bin.g += g;
        bin.b += b;
      }
    }
    for (int a = 0; a < 3; ++a) {
      double lw = 0, lr = 0, lg = 0, lb = 0;
      for (unsigned at = x.lo[a]; at < x.hi[a]; ++at) {
        const Bin& bin = bins[a][at];
        if (bin.w <= 0.0) continue;
        lw += bin.w;
        lr += bin.r;
        lg += bin.g;
        lb += bin.b;
        const double hw = x.sums.w - lw;
        if (hw <= 0.0) break;
        const double hr = x.sums.r - lr, hg = x.sums.g - lg, hb = x.sums.b - lb;
        // (low^2 / lw + high^2 / hw), over one division.
        const double score =
            ((lr * lr + lg * lg + lb * lb) * hw + (hr * hr + hg * hg + hb * hb) * lw) / (lw * hw);
        if (score > best) {
          best = score;
          best_axis = a;
          best_at = at;
        }
      }
    }
    if (best_axis < 0) {
      error[next] = 0.0;
      continue;
    }
    const auto middle =
        std::partition(items.begin() + ptrdiff_t(x.begin), items.begin() + ptrdiff_t(x.end),
                       [&](const Item& it) { return it.c[best_axis] <= best_at; });
    const size_t split = size_t(middle - items.begin());
    // The smaller side is summed, the larger one is the rest; its ranges stay those of the
    // whole box (only the cut channel's shrinks), which bounds its levels all the same.
    const bool low_smaller = split - x.begin <= x.end - split;
    PointBox small = low_smaller ? describe(items, x.begin, split) : describe(items, split, x.end);
    PointBox large = x;
    large.sums.w -= small.sums.w;
    large.sums.r -= small.sums.r;
    large.sums.g -= small.sums.g;
    large.sums.b -= small.sums.b;
    large.sums.q -= small.sums.q;
    if (low_smaller) {
      large.begin = split;
      large.lo[best_axis] = uint8_t(best_at + 1);
    } else {
      large.end = split;
      large.hi[best_axis] = uint8_t(best_at);
    }
    PointBox& low = low_smaller ? small : large;
    PointBox& high = low_smaller ? large : small;
    boxes[next] = low;
    error[next] = low.sums.error();
    boxes.push_back(high);
    error.push_back(high.sums.error());
  }
  std::vector<Centre> centres;
  centres.reserve(boxes.size());
  for (size_t k = 0; k < boxes.size(); ++k) {
    const PointBox& x = boxes[k];
    const double w = x.sums.w;
    centres.push_back(Centre{float(x.sums.r / w), float(x.sums.g / w), float(x.sums.b / w)});
  }
  return centres;
}

}  // namespace kestra
}  // namespace glib
