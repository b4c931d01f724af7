#include "platform/kestra/refine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace glib {
namespace kestra {
namespace {

struct Sums {
  double w = 0, r = 0, g = 0, b = 0;
};

// Moves empty centres onto the colours with the largest weighted error, one colour each.
void reseed(const std::vector<WeightedColour>& colours, const std::vector<float>& error,
            const std::vector<size_t>& empty, std::vector<Centre>& centres) {
  std::vector<size_t> order(colours.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t k = std::min(empty.size(), order.size());
  std::partial_sort(order.begin(), order.begin() + ptrdiff_t(k), order.end(),
                    [&](size_t a, size_t b) { return error[a] > error[b]; });
  for (size_t i = 0; i < k; ++i) {
    const uint32_t key = colours[order[i]].key;
    centres[empty[i]] = Centre{float(red_of(key)), float(green_of(key)), float(blue_of(key))};
  }
}

}  // namespace

void kmeans(const std::vector<WeightedColour>& colours, std::vector<Centre>& centres,
            unsigned count, unsigned passes, PaletteSearch& search,
            const std::function<void()>& after_pass) {
  count = unsigned(std::min<size_t>(count, colours.size()));
  std::vector<float> error(colours.size());
  std::vector<Sums> sums;

  // Assigns every colour to its nearest centre; returns the total squared error.
  auto assign = [&]() {
    search.reset(centres);
    sums.assign(centres.size(), Sums{});
    double total = 0.0;
    for (size_t i = 0; i < colours.size(); ++i) {
      const uint32_t key = colours[i].key;
      const int r = int(red_of(key)), g = int(green_of(key)), b = int(blue_of(key));
      float d = 0.0f;
      Sums& s = sums[search.nearest(r, g, b, &d)];
      const double w = colours[i].weight;
      s.w += w;
      s.r += w * r;
      s.g += w * g;
      s.b += w * b;
      error[i] = float(w * d);
      total += w * d;
    }
    return total;
  };

  if (centres.size() < count) {
    std::vector<size_t> missing;
    if (centres.empty()) {
      centres.push_back(Centre{0, 0, 0});  // replaced below by the worst-served colour
      missing.push_back(0);
    }
    assign();
    for (size_t c = centres.size(); c < count; ++c) missing.push_back(c);
    centres.resize(count);
    reseed(colours, error, missing, centres);
  }

  double previous = -1.0;
  for (unsigned pass = 0; pass < passes; ++pass) {
    const double total = assign();
    std::vector<size_t> empty;
    for (size_t c = 0; c < centres.size(); ++c) {
      const Sums& s = sums[c];
      if (s.w > 0.0)
        centres[c] = Centre{float(s.r / s.w), float(s.g / s.w), float(s.b / s.w)};
      else
        empty.push_back(c);
    }
    if (!empty.empty()) reseed(colours, error, empty, centres);
    if (after_pass) after_pass();
    if (empty.empty() && previous >= 0.0 && previous - total <= previous * 1e-5) break;
    previous = total;
  }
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
