#include "kestra/quantize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "kestra/colour_table.h"
#include "kestra/dither.h"
#include "kestra/few_colours.h"
#include "kestra/given_palette.h"
#include "kestra/internal.h"
#include "kestra/palette_search.h"
#include "kestra/refine.h"
#include "kestra/wu_cuts.h"

namespace glib {
namespace {

using kestra::Centre;

constexpr unsigned int kMaxEntries = 256;  // an index is one byte

// k-means passes by effort (1 to 10) for up to 256 entries; they stop early once no colour
// changes its entry.
constexpr unsigned kPasses[11] = {0, 0, 1, 2, 3, 5, 8, 12, 30, 60, 200};

// k-means works on at most this many points; images of more distinct colours (large photos)
// are refined on boxes of similar colours (see points_within), then mapped at full precision.
constexpr size_t kPointBudget = size_t(1) << 16;

// An image with fewer than this many pixels per distinct colour gets proportionally fewer
// k-means passes than its effort sets.
constexpr unsigned kPixelsPerColour = 4;

// Palettes of 3 to kMovesUpTo entries try up to kMoves moves of one entry out of its local
// minimum (see improve_by_moves), as long as their k-means runs visit no more than
// kMoveVisits points in all, nor kMoveVisitsPerPixel per pixel of the image.
constexpr unsigned kMovesUpTo = 16;
constexpr unsigned kMoves = 16;
constexpr uint64_t kMoveVisits = uint64_t(1) << 23;
constexpr uint64_t kMoveVisitsPerPixel = 64;
constexpr uint64_t kSmallRun = uint64_t(1) << 16;  // a k-means run this short is always tried

// A buffer from the global operator new, released unless handed over.
template <typename T>
class Owned {
 public:
  explicit Owned(size_t count)
      : p_(static_cast<T*>(::operator new(std::max<size_t>(count, 1) * sizeof(T), std::nothrow))) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { ::operator delete(p_); }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_;
};

// Calls the progress callback with (0, done, total) at the start, after every 1/64 of the work
// and at the end, the work being the rows counted, the refinement passes and the rows mapped;
// throws kestra::Stopped when it answers false.
class Reporter {
 public:
  Reporter(Quantize::ProgressFn fn, uint64_t total)
      : fn_(fn), total_(std::max<uint64_t>(total, 1)), step_(std::max<uint64_t>(total_ / 64, 1)) {
    call();
  }
  void advance(uint64_t amount = 1) {
    done_ = std::min(total_, done_ + amount);
    if (done_ - reported_ >= step_ || done_ == total_) call();
  }
  void finish() {
    if (reported_ != total_) {
      done_ = total_;
      call();
    }
  }

 private:
  void call() {
    reported_ = done_;
    if (fn_ == nullptr) return;
    // The units are rows and passes; scaled down only when they do not fit the callback.
    const uint64_t scale = total_ / std::numeric_limits<unsigned>::max() + 1;
    if (!fn_(0, unsigned(done_ / scale), unsigned(total_ / scale))) throw kestra::Stopped{};
  }

  Quantize::ProgressFn fn_;
  uint64_t total_;
  uint64_t step_;
  uint64_t done_ = 0;
  uint64_t reported_ = 0;
};

Centre centre_of(uint32_t key) {
  return Centre{float(kestra::red_of(key)), float(kestra::green_of(key)),
                float(kestra::blue_of(key))};
}

bool lighter(const Centre& a, const Centre& b) {
  return kestra::luma(int(a.r), int(a.g), int(a.b)) > kestra::luma(int(b.r), int(b.g), int(b.b));
}

// Orders the final entries as bilevel output needs them, writes them to `palette` and returns
// how many there are.
unsigned store_palette(std::vector<Centre>& centres, bool two_colour, unsigned entries,
                       RGB24* palette) {
  if (centres.empty()) centres.push_back(Centre{0, 0, 0});
  if (two_colour && centres.size() == 2 && lighter(centres[1], centres[0]))
    std::swap(centres[0], centres[1]);
  // A single dark colour goes to index 1 behind white: a 1-bit page shows index 0 as white.
  if (two_colour && entries == 2 && centres.size() == 1 &&
      !lighter(centres[0], Centre{127.5f, 127.5f, 127.5f}))
    centres.insert(centres.begin(), Centre{255, 255, 255});
  const unsigned used = unsigned(centres.size());
  for (unsigned i = 0; i < used; ++i)
    palette[i] = RGB24{uint8_t(centres[i].b), uint8_t(centres[i].g), uint8_t(centres[i].r)};
  return used;
}

unsigned nearest_of(kestra::PaletteSearch& search, uint32_t key) {
  return search.nearest(int(kestra::red_of(key)), int(kestra::green_of(key)),
                        int(kestra::blue_of(key)));
}

// The cheap first pass for images of no more than `entries` colours (fax pages, drawings,
// palette images): numbers the colours while writing those numbers as indices, then gives the
// palette exactly the image's colours, in the order the colour table lists them, and renumbers
// the indices to it. Returns false as soon as a colour too many appears, with the rows passed
// (and reported) by then in `rows`.
bool exact_few_colours(const RGB32* pixels, unsigned width, unsigned height, unsigned entries,
                       bool two_colour, unsigned char* indices, RGB24* palette, Reporter& report,
                       unsigned& rows, unsigned& used) {
  kestra::FewColours few(entries);
  for (; rows < height; ++rows) {
    if (!few.add(pixels + size_t(rows) * width, width, indices + size_t(rows) * width))
      return false;
    report.advance();
  }
  std::vector<uint32_t> keys(few.keys(), few.keys() + few.size());
  kestra::ColourTable::sort_as_listed(keys, uint64_t(width) * height);
  std::vector<Centre> centres;
  for (uint32_t key : keys) centres.push_back(centre_of(key));
  used = store_palette(centres, two_colour, entries, palette);

  kestra::PaletteSearch search;
  search.reset(centres);
  std::array<uint8_t, kestra::FewColours::kMaxColours> renumber{};
  bool same = true;
  for (unsigned i = 0; i < few.size(); ++i) {
    renumber[i] = uint8_t(nearest_of(search, few.keys()[i]));
    same = same && renumber[i] == i;
  }
  if (same) {
    report.advance(height);
    return true;
  }
  for (unsigned y = 0; y < height; ++y) {
    uint8_t* row = indices + size_t(y) * width;
    for (unsigned x = 0; x < width; ++x) row[x] = renumber[row[x]];
    report.advance();
  }
  return true;
}

}  // namespace

Quantize::Quantize(unsigned int effort, bool dither, bool two_colour, bool, unsigned long) noexcept
    : effort_(std::clamp(effort, 1u, 10u)), dither_(dither), two_colour_(two_colour) {}

bool Quantize::SearchByEight(bool on) { return kestra::search_by_eight(on); }

void Quantize::ListsFromOld(bool on) { kestra::lists_from_old(on); }

unsigned int Quantize::Execute(const RGB32* pixels, unsigned int width, unsigned int height,
                               unsigned char** indices, RGB24** palette, unsigned int colours,
                               ProgressFn progress) {
  return Execute(pixels, width, height, indices, palette, colours, progress, true);
}

unsigned int Quantize::Execute(const RGB32* pixels, unsigned int width, unsigned int height,
                               unsigned char** indices, RGB24** palette, unsigned int colours,
                               ProgressFn progress, bool few_colours_first) {
  if (indices != nullptr) *indices = nullptr;
  if (palette != nullptr) *palette = nullptr;
  if (indices == nullptr || palette == nullptr || colours == 0) return 0;
  const uint64_t count = uint64_t(width) * uint64_t(height);
  if (count > std::numeric_limits<size_t>::max() / sizeof(RGB32)) return 0;
  if (count > 0 && pixels == nullptr) return 0;
  const size_t n = size_t(count);
  const unsigned entries = std::min(colours, two_colour_ ? 2u : kMaxEntries);

  Owned<unsigned char> index_buf(n);
  Owned<RGB24> palette_buf(colours);
  if (index_buf.get() == nullptr || palette_buf.get() == nullptr) return 0;
  std::memset(palette_buf.get(), 0, size_t(colours) * sizeof(RGB24));
  index_buf.get()[0] = 0;  // every other index is written below

  // Few entries make cheap passes but big clusters that settle slowly: three times as many.
  const unsigned passes = kPasses[effort_] * (entries <= 16 ? 3 : 1);
  unsigned used = 1;
  try {
    // A palette the host set for this thread: that palette, and the image mapped onto it.
    if (const kestra::GivenPage* page = kestra::next_given_page()) {
      Reporter report(progress, height);
      used = kestra::map_onto_given(*page, pixels, width, height, colours, dither_, index_buf.get(),
                                    palette_buf.get(), [&] { report.advance(); });
      report.finish();
      *indices = index_buf.release();
      *palette = palette_buf.release();
      return used;
    }
    Reporter report(progress, uint64_t(height) * 2 + passes);

    unsigned rows_scanned = 0;
    if (!few_colours_first ||
        !exact_few_colours(pixels, width, height, entries, two_colour_, index_buf.get(),
                           palette_buf.get(), report, rows_scanned, used)) {
      kestra::ColourTable table(count);
      for (unsigned y = 0; y < height; ++y) {
        table.add(pixels + size_t(y) * width, width);
        if (y >= rows_scanned) report.advance();  // rows the first pass has not reported
      }
      const std::vector<kestra::WeightedColour> distinct = table.colours();

      // Few enough colours: the palette is exactly the image's colours, and no dithering.
      const bool exact = distinct.size() <= entries;
      std::vector<Centre> centres;
      // Every colour is a point of its own (not a box of them): each colour's entry comes
      // from k-means' own bounds, with no search of the palette.
      const bool every_colour = distinct.size() <= kPointBudget;
      std::vector<uint16_t> owners;
      if (exact) {
        for (const kestra::WeightedColour& c : distinct) centres.push_back(centre_of(c.key));
      } else {
        kestra::PaletteSearch search;
        const std::vector<kestra::Point> points = kestra::points_within(distinct, kPointBudget);
        const bool bilevel = two_colour_ && entries == 2;
        if (bilevel)
          centres = kestra::otsu_split(distinct);
        else if (every_colour)
          centres = kestra::variance_cuts(distinct, entries);
        else
          centres = kestra::wu_cuts(distinct, entries);
        // The passes follow the pixels: a small image of many colours (each pixel nearly a
        // colour of its own) settles in a few passes, and more would cost many times what
        // finding its colours did.
        const uint64_t scaled =
            uint64_t(passes) * count / (uint64_t(kPixelsPerColour) * points.size());
        const unsigned image_passes =
            passes == 0 ? 0 : unsigned(std::clamp<uint64_t>(scaled, 1, passes));
        kestra::KMeans kmeans(points);
        kmeans.run(centres, entries, image_passes, search, [&] { report.advance(); });
        // Moves pay where colours are few beside the pixels (graphics: flat areas, edges of a
        // few shades); on a photograph most colours have a pixel or two, and each move costs a
        // whole run of k-means.
        const uint64_t visits = uint64_t(points.size()) * image_passes;
        if (every_colour && !bilevel && visits > 0 && entries <= kMovesUpTo &&
            centres.size() == entries &&
            (count >= 8 * uint64_t(distinct.size()) || visits <= kSmallRun)) {
          const uint64_t budget = std::min(kMoveVisits, kMoveVisitsPerPixel * count);
          const unsigned tries = unsigned(std::min<uint64_t>(kMoves, budget / visits));
          kestra::improve_by_moves(points, centres, kmeans.error(), image_passes, tries, search);
        }
        if (bilevel && dither_) kestra::spread_apart(distinct, centres);
        centres = kestra::rounded(centres);
        if (bilevel && centres.size() == 2 && lighter(centres[1], centres[0]))
          std::swap(centres[0], centres[1]);
        if (every_colour && !dither_) {
          kmeans.assign(centres);
          owners = kmeans.owners();
        }
      }
      used = store_palette(centres, two_colour_, entries, palette_buf.get());

      kestra::PaletteSearch search;
      if (owners.empty()) search.reset(centres);
      if (dither_ && !exact) {
        if (entries > 2) {
          // The palette that serves the diffusion; two entries are spread apart instead.
          centres = kestra::diffused_means(pixels, width, height, centres, search);
          used = store_palette(centres, two_colour_, entries, palette_buf.get());
          search.reset(centres);
        }
        kestra::diffuse(pixels, width, height, centres, search, index_buf.get(),
                        [&] { report.advance(); });
      } else {
        if (!owners.empty())
          table.set_listed_indices(distinct, owners.data());
        else
          table.set_indices(distinct, [&](uint32_t key) { return nearest_of(search, key); });
        for (unsigned y = 0; y < height; ++y) {
          table.map(pixels + size_t(y) * width, width, index_buf.get() + size_t(y) * width);
          report.advance();
        }
      }
    }
    report.finish();
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const kestra::Stopped&) {
    return 0;
  }
  *indices = index_buf.release();
  *palette = palette_buf.release();
  return used;
}

}  // namespace glib
