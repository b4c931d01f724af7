#include "kestra/given_palette.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kestra/colour_table.h"
#include "kestra/dither.h"
#include "kestra/palette_search.h"
#include "pcxfilter/kestra_palette.h"

namespace glib {
namespace kestra {
namespace {

// The host's palettes for the saves that follow on this thread, and the next one's place.
struct ThreadPalettes {
  std::vector<GivenPage> pages;
  size_t next = 0;
};
thread_local ThreadPalettes given;

// Maps an image of palette colours only (a page kept on its own palette): each pixel gets the
// entry of its colour, or the host's index where that names an entry of the same colour, one
// look-up a run of equal pixels. The same result as the mapping below, without a table of the
// image's colours. False at the first pixel of any other colour.
bool map_exactly(const RGB32* pixels, unsigned width, unsigned height, const ExactColours& exact,
                 const uint8_t* kept, const RGB24* palette, unsigned n, uint8_t* out,
                 const std::function<void()>& after_row) {
  uint32_t last_key = 0xFFFFFFFFu;
  int last = -1;
  for (unsigned y = 0; y < height; ++y) {
    const size_t row = size_t(y) * width;
    for (size_t p = row; p < row + width; ++p) {
      const uint32_t key = key_of(pixels[p]);
      if (key != last_key) {
        last = exact.find(key);
        last_key = key;
        if (last < 0) return false;
      }
      uint8_t e = uint8_t(last);
      if (kept != nullptr && kept[p] != e && kept[p] < n && key_of(palette[kept[p]]) == key) {
        e = kept[p];
      }
      out[p] = e;
    }
    if (after_row) after_row();
  }
  return true;
}

}  // namespace

const GivenPage* next_given_page() {
  if (given.pages.empty()) return nullptr;
  const GivenPage* page = &given.pages[std::min(given.next, given.pages.size() - 1)];
  ++given.next;
  return page->entries.empty() ? nullptr : page;  // a page left to the quantizer's own choice
}

void ExactColours::add(uint32_t key, uint8_t index) {
  if (find(key) < 0) set(key, index);
}

void ExactColours::set(uint32_t key, uint8_t index) {
  uint32_t s = slot_of(key);
  while (keys_[s] != 0 && keys_[s] != key + 1) s = (s + 1) & (kSlots - 1);
  keys_[s] = key + 1;
  values_[s] = index;
}

unsigned map_onto_given(const GivenPage& page, const RGB32* pixels, unsigned width, unsigned height,
                        unsigned colours, bool dither, uint8_t* out, RGB24* palette,
                        const std::function<void()>& after_row) {
  const unsigned n = unsigned(std::min<size_t>(page.entries.size(), colours));
  std::memset(palette, 0, size_t(colours) * sizeof(RGB24));
  std::copy_n(page.entries.begin(), n, palette);
  const int transparent =
      page.transparent >= 0 && unsigned(page.transparent) < n ? page.transparent : -1;

  // Each colour of the palette goes to its lowest entry, the transparent entry's colour to it.
  ExactColours exact;
  for (unsigned i = 0; i < n; ++i)
    if (int(i) != transparent) exact.add(key_of(palette[i]), uint8_t(i));
  if (transparent >= 0) exact.set(key_of(palette[transparent]), uint8_t(transparent));

  // Other colours go to the nearest of the entries that their colour maps to.
  std::vector<Centre> centres;
  std::vector<uint8_t> entry_of;
  for (unsigned i = 0; i < n; ++i) {
    if (exact.find(key_of(palette[i])) != int(i) || int(i) == transparent) continue;
    centres.push_back(
        Centre{float(palette[i].red), float(palette[i].green), float(palette[i].blue)});
    entry_of.push_back(uint8_t(i));
  }
  const uint8_t only = uint8_t(transparent >= 0 ? transparent : 0);
  PaletteSearch search;
  search.reset(centres);
  auto nearest = [&](uint32_t key) -> uint8_t {
    const int e = exact.find(key);
    if (e >= 0) return uint8_t(e);
    if (centres.empty()) return only;
    return entry_of[search.nearest(int(red_of(key)), int(green_of(key)), int(blue_of(key)))];
  };

  const uint8_t* kept = page.indices != nullptr && page.width == width && page.height == height
                            ? page.indices
                            : nullptr;
  if (map_exactly(pixels, width, height, exact, kept, palette, n, out, after_row)) return n;
  if (dither && !centres.empty()) {
    diffuse_onto(pixels, width, height, centres, search, entry_of.data(), exact, kept, palette, n,
                 out, after_row);
    return n;
  }
  ColourTable table(uint64_t(width) * height);
  for (unsigned y = 0; y < height; ++y) table.add(pixels + size_t(y) * width, width);
  table.set_indices(table.colours(), nearest);
  for (unsigned y = 0; y < height; ++y) {
    const size_t row = size_t(y) * width;
    table.map(pixels + row, width, out + row);
    if (kept != nullptr) {
      // The host's own index, wherever it names an entry of the pixel's colour.
      for (size_t x = row; x < row + width; ++x) {
        const uint8_t k = kept[x];
        if (k < n && key_of(palette[k]) == key_of(pixels[x])) out[x] = k;
      }
    }
    if (after_row) after_row();
  }
  return n;
}

}  // namespace kestra
}  // namespace glib

extern "C" int kestra_set_palettes(const KestraPalette* pages, unsigned int page_count) noexcept {
  if (pages == nullptr || page_count == 0) return 0;
  try {
    std::vector<glib::kestra::GivenPage> list(page_count);
    for (unsigned i = 0; i < page_count; ++i) {
      const KestraPalette& p = pages[i];
      if (p.entries == nullptr && p.count == 0) continue;  // the quantizer's own palette
      if (p.entries == nullptr || p.count == 0 || p.count > 256) return 0;
      if (p.transparent_index != kKestraNoTransparency &&
          (p.transparent_index < 0 || unsigned(p.transparent_index) >= p.count))
        return 0;
      list[i].entries.assign(p.entries, p.entries + p.count);
      list[i].transparent = p.transparent_index;
      list[i].indices = p.indices;
      list[i].width = p.width;
      list[i].height = p.height;
    }
    glib::kestra::given.pages = std::move(list);
    glib::kestra::given.next = 0;
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" void kestra_clear_palettes() noexcept {
  glib::kestra::given.pages.clear();
  glib::kestra::given.pages.shrink_to_fit();
  glib::kestra::given.next = 0;
}
