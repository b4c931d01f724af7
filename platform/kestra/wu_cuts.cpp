#include "platform/kestra/wu_cuts.h"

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
