#include "kestra/refine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <emmintrin.h>
#include <immintrin.h>

#include "kestra/colour_table.h"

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

// Whether NeighbourSearch makes a list again from the centres of its old one (the default) or
// from every centre (the same lists).
bool g_lists_from_old = true;

// Orchard's search: per centre, the other centres sorted by their distance to it. A point
// whose centre a is at distance u can only be nearer to centres within 2u of a, so a scan of
// a's list stops at the first centre farther than that. A centre's list is made when its
// points first need it after the centres moved: a list costs a pass over every centre and a
// selection, worth it only for a centre that many points may leave.
class NeighbourSearch {
 public:
  // Takes `centres` (which must stay in place) after they moved by `moved` (per centre, not
  // squared), or afresh when `moved` is null. A list made before is kept: the distances of its
  // listed centres are taken again and put back in order, and its last entry, a bound for
  // every centre left out, shrinks by the most those can have come nearer (a search that
  // reaches past it tests every centre); once it no longer covers the nearer half of the list,
  // the list is made again when needed.
  void reset(const std::vector<Centre>& centres, const std::vector<float>* moved) {
    centres_ = &centres;
    if (moved == nullptr || centres.size() != k_ || listed_ == k_) {
      k_ = centres.size();
      // The nearest kListed others in order, then one entry no nearer than any left out.
      listed_ = std::min<size_t>(k_, kListed);
      width_ = listed_ + (listed_ < k_ ? 1 : 0);
      list_.resize(k_ * width_);
      keys_.resize(k_);
      made_.assign(k_, 0);
      had_.assign(k_, 0);
      left_out_.assign(k_, 0.0f);
      return;
    }
    float most = 0.0f;
    for (float m : *moved) most = std::max(most, m);
    for (size_t a = 0; a < k_; ++a) {
      if (!made_[a]) continue;
      Neighbour* row = &list_[a * width_];
      const bool self_moved = (*moved)[a] > 0.0f;
      bool changed = self_moved;
      for (size_t j = 1; j < listed_ && !changed; ++j) changed = (*moved)[row[j].index] > 0.0f;
      if (changed) {
        for (size_t j = 1; j < listed_; ++j)
          row[j].distance = squared(centres[a], centres[row[j].index]);
        for (size_t j = 2; j < listed_; ++j) {  // nearly in order: insertion
          const Neighbour v = row[j];
          size_t hole = j;
          for (; hole > 1 && row[hole - 1].distance > v.distance; --hole) row[hole] = row[hole - 1];
          row[hole] = v;
        }
      }
      left_out_[a] -= (*moved)[a] + most;
      const float bound = std::max(0.0f, left_out_[a]);
      row[listed_].distance = bound * bound;
      // Made again once the bound no longer covers the nearer half of the list.
      if (row[listed_].distance < row[listed_ / 2].distance) made_[a] = 0;
    }
  }

  bool made(unsigned a) const { return made_[a] != 0; }

  // Half the distance from centre a to its nearest other centre (more than one centre); makes
  // a's list.
  float half_gap(unsigned a) {
    make(a);
    const Neighbour* row = &list_[a * width_];
    return 0.5f *
           std::sqrt(std::min(row[1].distance, listed_ < k_ ? row[listed_].distance : 3.0e38f));
  }

  // The centre nearest to p, starting from centre a; *distance gets its distance and *second a
  // lower bound of the distance to every other centre (both not squared).
  unsigned nearest(const Point& p, unsigned a, float* distance, float* second) {
    make(a);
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
    const float left_out = listed_ < k_ ? row[listed_].distance : 3.0e38f;
    if (left_out < limit) {
      // A centre left out of the list may be within reach: every centre is tested.
      best = u2;
      next = 3.0e38f;
      best_index = a;
      for (unsigned i = 0; i < k_; ++i)
        if (i != a) consider(i);
    } else if (j < width_) {
      rest = std::sqrt(std::min(j < listed_ ? row[j].distance : 3.0e38f, left_out)) - std::sqrt(u2);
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

  void make(unsigned a) {
    if (made_[a]) return;
    made_[a] = 1;
    const std::vector<Centre>& centres = *centres_;
    // Ordered as 64-bit keys: a squared distance (never negative) orders as its bits, and
    // the index below it breaks ties.
    Neighbour* row = &list_[a * width_];
    // A list made again: the width_ centres of the old one, at their present distances, are
    // no farther than the farthest of them, so no centre farther than that is among the
    // nearest width_, and the selection below need not see it.
    float reach = 3.0e38f;
    if (g_lists_from_old && had_[a] && listed_ < k_) {
      reach = 0.0f;
      for (size_t j = 0; j < width_; ++j)
        reach = std::max(reach, squared(centres[a], centres[row[j].index]));
    }
    had_[a] = 1;
    size_t count = 0;
    for (size_t j = 0; j < k_; ++j) {
      uint32_t bits;
      const float d = squared(centres[a], centres[j]);
      std::memcpy(&bits, &d, sizeof bits);
      keys_[count] = uint64_t(bits) << 32 | j;
      count += d <= reach ? 1 : 0;
    }
    const auto end = keys_.begin() + ptrdiff_t(count);
    if (listed_ < k_) std::nth_element(keys_.begin(), keys_.begin() + ptrdiff_t(listed_), end);
    std::sort(keys_.begin(), keys_.begin() + ptrdiff_t(listed_));
    for (size_t j = 0; j < width_; ++j) {
      const uint32_t bits = uint32_t(keys_[j] >> 32);
      std::memcpy(&row[j].distance, &bits, sizeof bits);
      row[j].index = unsigned(keys_[j] & 0xFFFFFFFFu);
    }
    // The centre itself first, also among others at its very place: the scans pass over it.
    for (size_t j = 1; j < width_ && row[0].index != a; ++j)
      if (row[j].index == a) std::swap(row[0], row[j]);
    if (listed_ < k_) left_out_[a] = std::sqrt(row[listed_].distance);
  }

  const std::vector<Centre>* centres_ = nullptr;
  size_t k_ = 0;
  size_t listed_ = 0;
  size_t width_ = 0;
  std::vector<Neighbour> list_;
  std::vector<uint64_t> keys_;
  std::vector<uint8_t> made_;
  std::vector<uint8_t> had_;     // per list: made since the centres were taken afresh
  std::vector<float> left_out_;  // per list: no centre left out is nearer (not squared)
};

// Every centre tested at once, four at a time: the nearest and the next nearest.
// Whether BruteSearch tests eight centres at a time (where the processor can).
bool can_by_eight() {
  __builtin_cpu_init();  // this may run before the processor model is filled in
  return __builtin_cpu_supports("avx2");
}
bool g_by_eight = can_by_eight();

// Joins the lanes of a search: per lane the nearest distance, the next nearest and the
// index of the nearest. The nearest overall (the first of equals) and the next nearest.
template <int N>
unsigned nearest_of_lanes(const float* best, const float* next, const int32_t* index,
                          float* distance, float* second) {
  int lane = 0;
  for (int l = 1; l < N; ++l)
    if (best[l] < best[lane] || (best[l] == best[lane] && index[l] < index[lane])) lane = l;
  float rest = next[lane];
  for (int l = 0; l < N; ++l)
    if (l != lane) rest = std::min(rest, best[l]);
  *distance = best[lane];
  *second = rest;
  return unsigned(index[lane]);
}

// The least of eight lanes, in every lane of the result.
__attribute__((target("avx2"))) inline __m128 least_ps(__m256 v) {
  __m128 x = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_min_ps(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_min_ps(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)));
}
__attribute__((target("avx2"))) inline __m128i least_epi32(__m256i v) {
  __m128i x = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_min_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_min_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
}

// The nearest and the next nearest of `count` points (a multiple of eight) given by channel, eight
// at a time; the same result as BruteSearch::nearest's four at a time.
__attribute__((target("avx2"))) unsigned nearest_by_eight(const float* cr, const float* cg,
                                                          const float* cb, size_t count, float r,
                                                          float g, float b, float* distance,
                                                          float* second) {
  const __m256 qr = _mm256_set1_ps(r), qg = _mm256_set1_ps(g), qb = _mm256_set1_ps(b);
  __m256 best = _mm256_set1_ps(3.0e38f), next = best;
  __m256i best_index = _mm256_setzero_si256();
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  for (size_t i = 0; i < count; i += 8) {
    const __m256 dr = _mm256_sub_ps(_mm256_loadu_ps(cr + i), qr);
    const __m256 dg = _mm256_sub_ps(_mm256_loadu_ps(cg + i), qg);
    const __m256 db = _mm256_sub_ps(_mm256_loadu_ps(cb + i), qb);
    const __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(dg, dg)),
                                   _mm256_mul_ps(db, db));
    const __m256i take = _mm256_castps_si256(_mm256_cmp_ps(d, best, _CMP_LT_OQ));
    next = _mm256_min_ps(next, _mm256_max_ps(d, best));
    best = _mm256_min_ps(best, d);
    best_index = _mm256_blendv_epi8(best_index, index, take);
    index = _mm256_add_epi32(index, eight);
  }
  // The lanes joined as nearest_of_lanes joins them, without leaving the registers: the least
  // distance, the least index among the lanes that have it (each index is in one lane only),
  // and the least of the other lanes' nearest and that lane's next nearest.
  const __m128 nearest = least_ps(best);
  const __m256 at_least = _mm256_cmp_ps(best, _mm256_broadcastss_ps(nearest), _CMP_EQ_OQ);
  const __m256i candidates =
      _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MAX), best_index, _mm256_castps_si256(at_least));
  const __m128i chosen = least_epi32(candidates);
  const __m256i lane = _mm256_cmpeq_epi32(best_index, _mm256_broadcastd_epi32(chosen));
  const __m256 others = _mm256_blendv_ps(best, next, _mm256_castsi256_ps(lane));
  *distance = _mm_cvtss_f32(nearest);
  *second = _mm_cvtss_f32(least_ps(others));
  return unsigned(_mm_cvtsi128_si32(chosen));
}

class BruteSearch {
 public:
  void reset(const std::vector<Centre>& centres) {
    k_ = centres.size();
    stride_ = (k_ + 7) & ~size_t(7);  // whole vectors of eight (and of four)
    // Padding far away: never nearest, and its squares stay finite.
    channels_.assign(3 * stride_, 1.0e15f);
    for (size_t i = 0; i < k_; ++i) {
      channels_[i] = centres[i].r;
      channels_[stride_ + i] = centres[i].g;
      channels_[2 * stride_ + i] = centres[i].b;
    }
  }

  // The nearest centre (the first of equals); *distance gets its squared distance and *second
  // the squared distance of the next nearest.
  unsigned nearest(float r, float g, float b, float* distance, float* second) const {
    if (g_by_eight)
      return nearest_by_eight(channels_.data(), channels_.data() + stride_,
                              channels_.data() + 2 * stride_, stride_, r, g, b, distance, second);
    return nearest_by_four(r, g, b, distance, second);
  }

  // The same, four at a time.
  unsigned nearest_by_four(float r, float g, float b, float* distance, float* second) const {
    const __m128 qr = _mm_set1_ps(r), qg = _mm_set1_ps(g), qb = _mm_set1_ps(b);
    __m128 best = _mm_set1_ps(3.0e38f), next = best;
    __m128i best_index = _mm_setzero_si128();
    __m128i index = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i four = _mm_set1_epi32(4);
    const float* cr = channels_.data();
    const float* cg = cr + stride_;
    const float* cb = cg + stride_;
    for (size_t i = 0; i < stride_; i += 4) {
      const __m128 dr = _mm_sub_ps(_mm_loadu_ps(cr + i), qr);
      const __m128 dg = _mm_sub_ps(_mm_loadu_ps(cg + i), qg);
      const __m128 db = _mm_sub_ps(_mm_loadu_ps(cb + i), qb);
      const __m128 d =
          _mm_add_ps(_mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(dg, dg)), _mm_mul_ps(db, db));
      const __m128i take = _mm_castps_si128(_mm_cmplt_ps(d, best));
      next = _mm_min_ps(next, _mm_max_ps(d, best));
      best = _mm_min_ps(best, d);
      best_index = _mm_or_si128(_mm_and_si128(take, index), _mm_andnot_si128(take, best_index));
      index = _mm_add_epi32(index, four);
    }
    alignas(16) float b4[4], n4[4];
    alignas(16) int32_t i4[4];
    _mm_store_ps(b4, best);
    _mm_store_ps(n4, next);
    _mm_store_si128(reinterpret_cast<__m128i*>(i4), best_index);
    return nearest_of_lanes<4>(b4, n4, i4, distance, second);
  }

  // The squared distance from centre a to its nearest other centre.
  float gap2(unsigned a) const {
    float self = 0.0f, other = 0.0f;
    nearest(channels_[a], channels_[stride_ + a], channels_[2 * stride_ + a], &self, &other);
    return other;
  }

 private:
  size_t k_ = 0, stride_ = 0;
  std::vector<float> channels_;
};

// Neighbour lists: made for a centre after kListAfter searches of its points in one step, or
// at its first when there are kListAtOnce points or more per centre.
constexpr unsigned kListAfter = 8;
constexpr size_t kListAtOnce = 64;

// Up to this many point-centre pairs, the first assignment tests every centre: eight at a time
// that beats making the search's cell lists up to about 32,000 points against 256 centres.
constexpr size_t kBruteStart = size_t(1) << 23;

}  // namespace

struct KMeans::State {
  std::vector<uint16_t> owner;
  std::vector<float> upper, lower;
  std::vector<float> half;      // per centre
  std::vector<Centre> basis;    // the centres the bounds and owners refer to
  std::vector<Sums> sums;       // per centre, of its points
  std::vector<uint16_t> fails;  // per centre: its points searched in this step
  std::vector<uint32_t> todo;   // the points whose bounds do not settle them, in order
  NeighbourSearch neighbours;
  BruteSearch brute;
};

KMeans::KMeans(const std::vector<Point>& points) : points_(points), s_(new State) {}
KMeans::~KMeans() = default;

const std::vector<uint16_t>& KMeans::owners() const { return s_->owner; }

bool search_by_eight(bool on) {
  const bool can = can_by_eight();
  g_by_eight = on && can;
  return can || !on;
}

void lists_from_old(bool on) { g_lists_from_old = on; }

double KMeans::error() const {
  // The points' weighted squares less the clusters' weighted squared means.
  double squares = 0.0;
  for (const Point& p : points_)
    squares += p.weight * (double(p.r) * p.r + double(p.g) * p.g + double(p.b) * p.b);
  double between = 0.0;
  for (const Sums& t : s_->sums)
    if (t.w > 0.0) between += (t.r * t.r + t.g * t.g + t.b * t.b) / t.w;
  return squares - between;
}

void improve_by_moves(const std::vector<Point>& points, std::vector<Centre>& centres, double error,
                      unsigned passes, unsigned tries, PaletteSearch& search) {
  const size_t n = points.size();
  const size_t k = centres.size();
  if (k < 2 || n <= k) return;
  double best_error = error;
  BruteSearch brute;
  std::vector<double> cost(k);
  std::vector<uint8_t> tried(k);
  for (unsigned attempt = 0; attempt < tries; ++attempt) {
    // What leaving out each centre would cost (its points going to their next nearest), and
    // the point served worst.
    brute.reset(centres);
    std::fill(cost.begin(), cost.end(), 0.0);
    size_t worst = 0;
    double worst_error = -1.0;
    for (size_t i = 0; i < n; ++i) {
      const Point& p = points[i];
      float d = 0.0f, d2 = 0.0f;
      const unsigned c = brute.nearest(p.r, p.g, p.b, &d, &d2);
      cost[c] += p.weight * (double(d2) - double(d));
      if (p.weight * double(d) > worst_error) {
        worst_error = p.weight * double(d);
        worst = i;
      }
    }
    size_t cheapest = k;
    for (size_t c = 0; c < k; ++c)
      if (!tried[c] && (cheapest == k || cost[c] < cost[cheapest])) cheapest = c;
    if (cheapest == k) break;
    std::vector<Centre> trial = centres;
    trial[cheapest] = Centre{points[worst].r, points[worst].g, points[worst].b};
    KMeans kmeans(points);
    kmeans.run(trial, unsigned(k), passes, search, {});
    const double e = kmeans.error();
    if (e < best_error) {
      best_error = e;
      centres = trial;
      std::fill(tried.begin(), tried.end(), 0);
    } else {
      tried[cheapest] = 1;
    }
  }
}

void KMeans::start(const std::vector<Centre>& centres, PaletteSearch& search) {
  State& s = *s_;
  const size_t n = points_.size();
  s.owner.resize(n);
  s.upper.resize(n);
  s.lower.resize(n);
  // Few points are found faster by testing every centre than by making the search's cell
  // lists, which cost a pass over the centres for each cell a point falls in.
  const bool brute = n * centres.size() <= kBruteStart;
  if (brute)
    s.brute.reset(centres);
  else
    search.reset(centres);
  for (size_t i = 0; i < n; ++i) {
    const Point& p = points_[i];
    float d = 0.0f, d2 = 0.0f;
    s.owner[i] = uint16_t(brute ? s.brute.nearest(p.r, p.g, p.b, &d, &d2)
                                : search.nearest_two(p.r, p.g, p.b, &d, &d2));
    s.upper[i] = std::sqrt(d);
    s.lower[i] = std::sqrt(d2);
  }
  s.sums.assign(centres.size(), Sums{});
  for (size_t i = 0; i < n; ++i) {
    const Point& p = points_[i];
    Sums& t = s.sums[s.owner[i]];
    t.w += p.weight;
    t.r += p.weight * p.r;
    t.g += p.weight * p.g;
    t.b += p.weight * p.b;
  }
  s.half.assign(centres.size(), 0.0f);
  s.basis = centres;
}

size_t KMeans::assign(const std::vector<Centre>& centres) {
  State& s = *s_;
  const size_t n = points_.size();
  const size_t k = centres.size();
  std::vector<float> moved(k);
  size_t far = 0;
  for (size_t c = 0; c < k; ++c) {
    moved[c] = std::sqrt(squared(centres[c], s.basis[c]));
    if (moved[c] > moved[far]) far = c;
  }
  float second_far = 0.0f;
  for (size_t c = 0; c < k; ++c)
    if (c != far) second_far = std::max(second_far, moved[c]);
  // d(a, j) shrinks by at most moved(a) + moved(j): half of that comes off each half gap.
  for (size_t c = 0; c < k; ++c)
    s.half[c] =
        std::max(0.0f, s.half[c] - 0.5f * (moved[c] + (c == far ? second_far : moved[far])));
  s.basis = centres;
  s.neighbours.reset(s.basis, &moved);
  s.brute.reset(s.basis);
  s.fails.assign(k, 0);
  std::vector<uint8_t> exact_half(k, 0);

  // A centre whose points are searched this often in one step gets its neighbour list; until
  // then each search tests every centre. Centres of many points get theirs at once.
  const unsigned list_after = n >= kListAtOnce * k ? 0 : kListAfter;
  const bool all_listed = list_after == 0 && k > 1;
  if (all_listed) {
    // Nearly every list will be needed: make them all, with every half gap exact.
    for (size_t c = 0; c < k; ++c) {
      s.half[c] = s.neighbours.half_gap(unsigned(c));
      exact_half[c] = 1;
    }
  }
  // In three sweeps, each over the points the one before could not settle, in point order:
  // the bounds moved with the centres, then the exact distance to the own centre, then the
  // half gaps and searches. The first two have no branch that depends on the data, which on
  // images where half the bounds fail costs less than guessing wrong at every other point.
  const uint16_t* owner = s.owner.data();
  float* upper = s.upper.data();
  float* lower = s.lower.data();
  const float* move = moved.data();
  const float far_move = moved[far];
  s.todo.resize(n);
  uint32_t* todo = s.todo.data();
  size_t open = 0;
  {
    const float* half = s.half.data();
    for (size_t i = 0; i < n; ++i) {
      const unsigned a = owner[i];
      const float u = upper[i] + move[a];
      const float l = lower[i] - (a == far ? second_far : far_move);
      upper[i] = u;
      lower[i] = l;
      todo[open] = uint32_t(i);
      open += u <= std::max(half[a], l) ? 0 : 1;
    }
    const Point* points = points_.data();
    const Centre* at = centres.data();
    size_t still = 0;
    for (size_t t = 0; t < open; ++t) {
      const uint32_t i = todo[t];
      const unsigned a = owner[i];
      const Point& p = points[i];
      const float u = std::sqrt(squared(at[a], Centre{p.r, p.g, p.b}));
      upper[i] = u;
      todo[still] = i;
      still += u <= std::max(half[a], lower[i]) ? 0 : 1;
    }
    open = still;
  }
  size_t changed = 0;
  for (size_t t = 0; t < open; ++t) {
    const size_t i = todo[t];
    const unsigned a = s.owner[i];
    // A half gap made exact by an earlier point may settle this one.
    if (s.upper[i] <= std::max(s.half[a], s.lower[i])) continue;
    const Point& p = points_[i];
    if (!all_listed && !exact_half[a]) {
      exact_half[a] = 1;
      const bool listed = s.neighbours.made(a) || list_after == 0;
      s.half[a] = k < 2    ? 3.0e38f
                  : listed ? s.neighbours.half_gap(a)
                           : 0.5f * std::sqrt(s.brute.gap2(a));
      if (s.upper[i] <= s.half[a]) continue;
    }
    unsigned b;
    if (all_listed || s.neighbours.made(a) || ++s.fails[a] > list_after) {
      b = s.neighbours.nearest(p, a, &s.upper[i], &s.lower[i]);
    } else {
      float d = 0.0f, d2 = 0.0f;
      b = s.brute.nearest(p.r, p.g, p.b, &d, &d2);
      s.upper[i] = std::sqrt(d);
      s.lower[i] = std::sqrt(d2);
    }
    if (b == a) continue;
    s.owner[i] = uint16_t(b);
    ++changed;
    Sums& from = s.sums[a];
    Sums& to = s.sums[b];
    from.w -= p.weight;
    from.r -= p.weight * p.r;
    from.g -= p.weight * p.g;
    from.b -= p.weight * p.b;
    to.w += p.weight;
    to.r += p.weight * p.r;
    to.g += p.weight * p.g;
    to.b += p.weight * p.b;
  }
  return changed;
}

void KMeans::run(std::vector<Centre>& centres, unsigned count, unsigned passes,
                 PaletteSearch& search, const std::function<void()>& after_pass) {
  State& s = *s_;
  const size_t n = points_.size();
  count = unsigned(std::min<size_t>(count, n));
  auto errors = [&] {
    std::vector<float> e(n);
    for (size_t i = 0; i < n; ++i) e[i] = float(points_[i].weight) * s.upper[i] * s.upper[i];
    return e;
  };

  if (centres.empty()) centres.push_back(Centre{points_[0].r, points_[0].g, points_[0].b});
  start(centres, search);
  if (centres.size() < count) {
    std::vector<size_t> missing;
    for (size_t c = centres.size(); c < count; ++c) missing.push_back(c);
    centres.resize(count);
    reseed(points_, errors(), missing, centres);
    start(centres, search);
  }

  const size_t k = centres.size();
  for (unsigned pass = 0; pass < passes; ++pass) {
    // Move each centre to the mean of its points; reseed the empty ones.
    std::vector<size_t> empty;
    for (size_t c = 0; c < k; ++c) {
      const Sums& t = s.sums[c];
      if (t.w > 0.0)
        centres[c] = Centre{float(t.r / t.w), float(t.g / t.w), float(t.b / t.w)};
      else
        empty.push_back(c);
    }
    if (!empty.empty()) reseed(points_, errors(), empty, centres);
    if (after_pass) after_pass();
    if (pass + 1 == passes) break;
    if (assign(centres) == 0)
      break;  // the centres would not move again  // the centres would not move again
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

void spread_apart(const std::vector<WeightedColour>& colours, std::vector<Centre>& centres) {
  if (centres.size() != 2) return;
  const Centre a = centres[0], b = centres[1];
  // Positions along the axis from a to b.
  const double ax = double(b.r) - a.r, ay = double(b.g) - a.g, az = double(b.b) - a.b;
  auto along = [&](double r, double g, double bl) { return r * ax + g * ay + bl * az; };
  const double at_a = along(a.r, a.g, a.b), at_b = along(b.r, b.g, b.b);
  const double middle = 0.5 * (at_a + at_b);
  Sums side[2];
  for (const WeightedColour& c : colours) {
    const double r = red_of(c.key), g = green_of(c.key), bl = blue_of(c.key);
    const double t = along(r, g, bl);
    const int k = t < middle ? 0 : 1;
    if (k == 0 ? t > at_a : t < at_b) continue;  // between its entry and the middle
    Sums& s = side[k];
    s.w += c.weight;
    s.r += c.weight * r;
    s.g += c.weight * g;
    s.b += c.weight * bl;
  }
  for (int k = 0; k < 2; ++k)
    if (side[k].w > 0.0)
      centres[size_t(k)] = Centre{float(side[k].r / side[k].w), float(side[k].g / side[k].w),
                                  float(side[k].b / side[k].w)};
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
