#include "platform/kestra/quantize.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace glib {
namespace {

constexpr unsigned int kMaxIndices = 256;  // an index is one byte

struct Stopped {};  // the progress callback asked to stop

struct Colour {
  int r, g, b;
};

inline uint32_t key_of(const RGB32& p) {
  return (uint32_t(p.red) << 16) | (uint32_t(p.green) << 8) | p.blue;
}

inline int luma(int r, int g, int b) { return 299 * r + 587 * g + 114 * b; }

inline int dist2(const Colour& a, int r, int g, int b) {
  int dr = a.r - r, dg = a.g - g, db = a.b - b;
  return dr * dr + dg * dg + db * db;
}

// Nearest palette entry by linear search, memoised per colour in a small direct-mapped cache.
class NearestSearch {
 public:
  explicit NearestSearch(const std::vector<Colour>& palette)
      : palette_(palette), keys_(kSize, 0xFFFFFFFFu), values_(kSize, 0) {}

  uint8_t find(int r, int g, int b) {
    uint32_t key = (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
    uint32_t slot = (key * 2654435761u) >> (32 - kBits);
    if (keys_[slot] == key) return values_[slot];
    int best = std::numeric_limits<int>::max();
    uint8_t best_index = 0;
    for (size_t i = 0; i < palette_.size(); ++i) {
      int d = dist2(palette_[i], r, g, b);
      if (d < best) {
        best = d;
        best_index = uint8_t(i);
      }
    }
    keys_[slot] = key;
    values_[slot] = best_index;
    return best_index;
  }

 private:
  static constexpr int kBits = 16;
  static constexpr size_t kSize = size_t(1) << kBits;
  const std::vector<Colour>& palette_;
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
};

// Collects up to `limit` distinct colours; false when the image has more.
bool distinct_colours(const RGB32* pixels, size_t n, unsigned int limit,
                      std::vector<uint32_t>& out) {
  constexpr size_t kTable = 1024;  // power of two, more than twice kMaxIndices
  std::vector<uint32_t> table(kTable, 0xFFFFFFFFu);
  uint32_t last = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    uint32_t key = key_of(pixels[i]);
    if (key == last) continue;
    last = key;
    size_t slot = (key * 2654435761u) & (kTable - 1);
    while (table[slot] != 0xFFFFFFFFu && table[slot] != key) slot = (slot + 1) & (kTable - 1);
    if (table[slot] == key) continue;
    if (out.size() >= limit) return false;
    table[slot] = key;
    out.push_back(key);
  }
  return true;
}

// Wu's variance-minimising cuts on a 32-level-per-channel histogram of moments.
class WuCuts {
 public:
  static constexpr int kSide = 33;

  explicit WuCuts(const RGB32* pixels, size_t n)
      : wt_(kCells), mr_(kCells), mg_(kCells), mb_(kCells), m2_(kCells) {
    for (size_t i = 0; i < n; ++i) {
      const RGB32& p = pixels[i];
      int cell = at((p.red >> 3) + 1, (p.green >> 3) + 1, (p.blue >> 3) + 1);
      wt_[cell] += 1;
      mr_[cell] += p.red;
      mg_[cell] += p.green;
      mb_[cell] += p.blue;
      m2_[cell] += double(p.red * p.red + p.green * p.green + p.blue * p.blue);
    }
    accumulate();
  }

  std::vector<Colour> palette(unsigned int count) {
    std::vector<Box> boxes;
    boxes.push_back(Box{0, 32, 0, 32, 0, 32});
    std::vector<double> variance(1, 0.0);
    variance[0] = boxes[0].volume() > 1 ? var(boxes[0]) : 0.0;
    while (boxes.size() < count) {
      size_t next = 0;
      double best = variance[0];
      for (size_t i = 1; i < boxes.size(); ++i)
        if (variance[i] > best) {
          best = variance[i];
          next = i;
        }
      if (best <= 0.0) break;
      Box second;
      if (!cut(boxes[next], second)) {
        variance[next] = 0.0;
        continue;
      }
      boxes.push_back(second);
      variance[next] = boxes[next].volume() > 1 ? var(boxes[next]) : 0.0;
      variance.push_back(second.volume() > 1 ? var(second) : 0.0);
    }
    std::vector<Colour> result;
    for (const Box& b : boxes) {
      int64_t w = vol(b, wt_);
      if (w == 0) continue;
      result.push_back(Colour{int((vol(b, mr_) + w / 2) / w), int((vol(b, mg_) + w / 2) / w),
                              int((vol(b, mb_) + w / 2) / w)});
    }
    return result;
  }

 private:
  static constexpr int kCells = kSide * kSide * kSide;
  struct Box {
    int r0, r1, g0, g1, b0, b1;  // lower bounds exclusive, upper inclusive
    int volume() const { return (r1 - r0) * (g1 - g0) * (b1 - b0); }
  };
  enum Axis { kRed, kGreen, kBlue };

  static int at(int r, int g, int b) { return (r * kSide + g) * kSide + b; }

  // Turns the per-cell moments into cumulative sums over [1, r] x [1, g] x [1, b].
  void accumulate() {
    for (int r = 1; r < kSide; ++r) {
      int64_t aw[kSide] = {}, ar[kSide] = {}, ag[kSide] = {}, ab[kSide] = {};
      double a2[kSide] = {};
      for (int g = 1; g < kSide; ++g) {
        int64_t lw = 0, lr = 0, lg = 0, lb = 0;
        double l2 = 0.0;
        for (int b = 1; b < kSide; ++b) {
          int c = at(r, g, b);
          lw += wt_[c];
          lr += mr_[c];
          lg += mg_[c];
          lb += mb_[c];
          l2 += m2_[c];
          aw[b] += lw;
          ar[b] += lr;
          ag[b] += lg;
          ab[b] += lb;
          a2[b] += l2;
          int prev = at(r - 1, g, b);
          wt_[c] = wt_[prev] + aw[b];
          mr_[c] = mr_[prev] + ar[b];
          mg_[c] = mg_[prev] + ag[b];
          mb_[c] = mb_[prev] + ab[b];
          m2_[c] = m2_[prev] + a2[b];
        }
      }
    }
  }

  template <typename T>
  static T vol(const Box& b, const std::vector<T>& m) {
    return m[at(b.r1, b.g1, b.b1)] - m[at(b.r1, b.g1, b.b0)] - m[at(b.r1, b.g0, b.b1)] +
           m[at(b.r1, b.g0, b.b0)] - m[at(b.r0, b.g1, b.b1)] + m[at(b.r0, b.g1, b.b0)] +
           m[at(b.r0, b.g0, b.b1)] - m[at(b.r0, b.g0, b.b0)];
  }

  // Sum of the moment over the box with the coordinate along `axis` fixed to `pos` as upper
  // bound, minus the part at the lower bound: vol(box with axis upper = pos) = top(pos) - bottom.
  template <typename T>
  static T bottom(const Box& b, Axis axis, const std::vector<T>& m) {
    switch (axis) {
      case kRed:
        return -m[at(b.r0, b.g1, b.b1)] + m[at(b.r0, b.g1, b.b0)] + m[at(b.r0, b.g0, b.b1)] -
               m[at(b.r0, b.g0, b.b0)];
      case kGreen:
        return -m[at(b.r1, b.g0, b.b1)] + m[at(b.r1, b.g0, b.b0)] + m[at(b.r0, b.g0, b.b1)] -
               m[at(b.r0, b.g0, b.b0)];
      default:
        return -m[at(b.r1, b.g1, b.b0)] + m[at(b.r1, b.g0, b.b0)] + m[at(b.r0, b.g1, b.b0)] -
               m[at(b.r0, b.g0, b.b0)];
    }
  }

  template <typename T>
  static T top(const Box& b, Axis axis, int pos, const std::vector<T>& m) {
    switch (axis) {
      case kRed:
        return m[at(pos, b.g1, b.b1)] - m[at(pos, b.g1, b.b0)] - m[at(pos, b.g0, b.b1)] +
               m[at(pos, b.g0, b.b0)];
      case kGreen:
        return m[at(b.r1, pos, b.b1)] - m[at(b.r1, pos, b.b0)] - m[at(b.r0, pos, b.b1)] +
               m[at(b.r0, pos, b.b0)];
      default:
        return m[at(b.r1, b.g1, pos)] - m[at(b.r1, b.g0, pos)] - m[at(b.r0, b.g1, pos)] +
               m[at(b.r0, b.g0, pos)];
    }
  }

  double var(const Box& b) const {
    double r = double(vol(b, mr_)), g = double(vol(b, mg_)), bl = double(vol(b, mb_));
    double w = double(vol(b, wt_));
    if (w <= 0.0) return 0.0;
    return vol(b, m2_) - (r * r + g * g + bl * bl) / w;
  }

  // Best split position along one axis: maximises the sum of squared means weighted.
  double maximize(const Box& b, Axis axis, int first, int last, int& cut_at, int64_t wr, int64_t wg,
                  int64_t wb, int64_t ww) const {
    int64_t base_r = bottom(b, axis, mr_), base_g = bottom(b, axis, mg_);
    int64_t base_b = bottom(b, axis, mb_), base_w = bottom(b, axis, wt_);
    double best = 0.0;
    cut_at = -1;
    for (int i = first; i < last; ++i) {
      int64_t hr = base_r + top(b, axis, i, mr_), hg = base_g + top(b, axis, i, mg_);
      int64_t hb = base_b + top(b, axis, i, mb_), hw = base_w + top(b, axis, i, wt_);
      if (hw == 0) continue;
      double score = (double(hr) * hr + double(hg) * hg + double(hb) * hb) / double(hw);
      int64_t rr = wr - hr, rg = wg - hg, rb = wb - hb, rw = ww - hw;
      if (rw == 0) continue;
      score += (double(rr) * rr + double(rg) * rg + double(rb) * rb) / double(rw);
      if (score > best) {
        best = score;
        cut_at = i;
      }
    }
    return best;
  }

  // Splits `a` where the summed squared means of the two halves are largest; the upper
  // half goes to `b`. False when no axis can be cut.
  bool cut(Box& a, Box& b) const {
    int64_t wr = vol(a, mr_), wg = vol(a, mg_), wb = vol(a, mb_), ww = vol(a, wt_);
    int pos[3];
    double score[3] = {maximize(a, kRed, a.r0 + 1, a.r1, pos[0], wr, wg, wb, ww),
                       maximize(a, kGreen, a.g0 + 1, a.g1, pos[1], wr, wg, wb, ww),
                       maximize(a, kBlue, a.b0 + 1, a.b1, pos[2], wr, wg, wb, ww)};
    int axis = -1;
    for (int i = 0; i < 3; ++i)
      if (pos[i] >= 0 && (axis < 0 || score[i] > score[axis])) axis = i;
    if (axis < 0) return false;
    b = a;
    if (axis == kRed) b.r0 = a.r1 = pos[0];
    if (axis == kGreen) b.g0 = a.g1 = pos[1];
    if (axis == kBlue) b.b0 = a.b1 = pos[2];
    return true;
  }

  std::vector<int64_t> wt_, mr_, mg_, mb_;
  std::vector<double> m2_;
};

// Otsu's threshold on luma, then the mean colour of each side; lighter first.
std::vector<Colour> two_colour_palette(const RGB32* pixels, size_t n) {
  std::vector<uint64_t> count(256, 0);
  for (size_t i = 0; i < n; ++i) {
    const RGB32& p = pixels[i];
    ++count[(luma(p.red, p.green, p.blue) + 500) / 1000];
  }
  double total = double(n), sum_all = 0.0;
  for (int v = 0; v < 256; ++v) sum_all += double(v) * double(count[v]);
  double w0 = 0.0, s0 = 0.0, best = -1.0;
  int threshold = 0;
  for (int t = 0; t < 256; ++t) {
    w0 += double(count[t]);
    s0 += double(t) * double(count[t]);
    double w1 = total - w0;
    if (w0 == 0.0 || w1 == 0.0) continue;
    double m0 = s0 / w0, m1 = (sum_all - s0) / w1;
    double between = w0 * w1 * (m0 - m1) * (m0 - m1);
    if (between > best) {
      best = between;
      threshold = t;
    }
  }
  double sums[2][4] = {};
  for (size_t i = 0; i < n; ++i) {
    const RGB32& p = pixels[i];
    int side = (luma(p.red, p.green, p.blue) + 500) / 1000 > threshold ? 0 : 1;
    sums[side][0] += p.red;
    sums[side][1] += p.green;
    sums[side][2] += p.blue;
    sums[side][3] += 1.0;
  }
  std::vector<Colour> palette;
  for (auto& s : sums) {
    if (s[3] == 0.0) continue;
    palette.push_back(
        Colour{int(s[0] / s[3] + 0.5), int(s[1] / s[3] + 0.5), int(s[2] / s[3] + 0.5)});
  }
  return palette;
}

inline uint8_t clamp_byte(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Serpentine Floyd-Steinberg error diffusion onto the palette.
void dither(const RGB32* pixels, size_t width, size_t height, NearestSearch& search,
            const std::vector<Colour>& palette, uint8_t* out) {
  std::vector<int> cur((width + 2) * 3, 0), next((width + 2) * 3, 0);
  for (size_t y = 0; y < height; ++y) {
    bool forward = (y % 2) == 0;
    std::fill(next.begin(), next.end(), 0);
    for (size_t k = 0; k < width; ++k) {
      size_t x = forward ? k : width - 1 - k;
      const RGB32& p = pixels[y * width + x];
      int* e = &cur[(x + 1) * 3];
      int r = clamp_byte(p.red + (e[0] + 8) / 16);
      int g = clamp_byte(p.green + (e[1] + 8) / 16);
      int b = clamp_byte(p.blue + (e[2] + 8) / 16);
      uint8_t index = search.find(r, g, b);
      out[y * width + x] = index;
      const Colour& c = palette[index];
      int err[3] = {r - c.r, g - c.g, b - c.b};
      int ahead = forward ? 1 : -1;
      for (int ch = 0; ch < 3; ++ch) {
        cur[(x + 1 + ahead) * 3 + ch] += err[ch] * 7;
        next[(x + 1 - ahead) * 3 + ch] += err[ch] * 3;
        next[(x + 1) * 3 + ch] += err[ch] * 5;
        next[(x + 1 + ahead) * 3 + ch] += err[ch] * 1;
      }
    }
    std::swap(cur, next);
  }
}

}  // namespace

Quantize::Quantize(unsigned int effort, bool dither, bool two_colour, bool exact,
                   unsigned long) noexcept
    : effort_(std::clamp(effort, 1u, 10u)),
      dither_(dither),
      two_colour_(two_colour),
      exact_(exact) {}

unsigned int Quantize::Execute(const RGB32* pixels, unsigned int width, unsigned int height,
                               unsigned char** indices, RGB24** palette, unsigned int colours,
                               ProgressFn progress) {
  if (indices != nullptr) *indices = nullptr;
  if (palette != nullptr) *palette = nullptr;
  if (indices == nullptr || palette == nullptr || colours == 0) return 0;
  const uint64_t n64 = uint64_t(width) * uint64_t(height);
  if (n64 > std::numeric_limits<size_t>::max() / 4 || (n64 > 0 && pixels == nullptr)) return 0;
  const size_t n = size_t(n64);
  const unsigned int usable = std::min(colours, two_colour_ ? 2u : kMaxIndices);

  auto* index_buf = static_cast<unsigned char*>(::operator new(n > 0 ? n : 1, std::nothrow));
  auto* palette_buf =
      static_cast<RGB24*>(::operator new(size_t(colours) * sizeof(RGB24), std::nothrow));
  if (index_buf == nullptr || palette_buf == nullptr) {
    ::operator delete(index_buf);
    ::operator delete(palette_buf);
    return 0;
  }
  std::memset(palette_buf, 0, size_t(colours) * sizeof(RGB24));
  if (n > 0) std::memset(index_buf, 0, n);

  unsigned int used = 1;
  try {
    if (progress != nullptr && !progress(0, 0, 1)) throw Stopped{};
    std::vector<Colour> pal;
    std::vector<uint32_t> exact_colours;
    bool exact = exact_ && n > 0 && distinct_colours(pixels, n, usable, exact_colours);
    if (exact) {
      for (uint32_t k : exact_colours)
        pal.push_back(Colour{int(k >> 16), int((k >> 8) & 0xFF), int(k & 0xFF)});
    } else if (n > 0) {
      pal = usable == 2 && two_colour_ ? two_colour_palette(pixels, n)
                                       : WuCuts(pixels, n).palette(usable);
    }
    if (two_colour_ && pal.size() == 2 &&
        luma(pal[0].r, pal[0].g, pal[0].b) < luma(pal[1].r, pal[1].g, pal[1].b))
      std::swap(pal[0], pal[1]);
    if (pal.empty()) pal.push_back(Colour{0, 0, 0});
    used = unsigned(pal.size());
    for (size_t i = 0; i < pal.size(); ++i)
      palette_buf[i] = RGB24{uint8_t(pal[i].b), uint8_t(pal[i].g), uint8_t(pal[i].r)};

    NearestSearch search(pal);
    if (n > 0) {
      if (dither_ && !exact) {
        dither(pixels, width, height, search, pal, index_buf);
      } else {
        for (size_t i = 0; i < n; ++i)
          index_buf[i] = search.find(pixels[i].red, pixels[i].green, pixels[i].blue);
      }
    }
    if (progress != nullptr && !progress(0, 1, 1)) throw Stopped{};
  } catch (const std::bad_alloc&) {
    ::operator delete(index_buf);
    ::operator delete(palette_buf);
    return 0;
  } catch (const Stopped&) {
    ::operator delete(index_buf);
    ::operator delete(palette_buf);
    return 0;
  }
  *indices = index_buf;
  *palette = palette_buf;
  return used;
}

}  // namespace glib
