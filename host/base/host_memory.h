// Pixel buffers the tool hands to the module: heap buffers, or file-backed mapped buffers
// above a size, both framed so that glib::ImageDesc can release them; a limit per image and a
// budget for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "pcxfilter/records.h"

namespace pcxtool {

// Why the last request was refused.
enum class Refusal {
  none,
  over_limit,   // the image alone is above max_pixels
  over_budget,  // the images of the run together would pass max_total_pixels
  no_memory,    // the heap or the address space gave no buffer
  no_temp_dir,  // the backing file of a mapped buffer could not be made (errno in refused_errno)
  no_space,     // the backing file could not be given its disk space
};

// Pages of an ordinary document's size: with grant_pages, a buffer of at most this many pixels
// (A4 at 400 dpi) that would pass max_total_pixels raises it by its own size instead, until
// kMaxGrantedPixels have been added so. A document of a few hundred such pages thus converts
// at the default budget, while a small file naming huge pages is refused as before.
inline constexpr uint64_t kPagePixels = uint64_t{1} << 24;
inline constexpr uint64_t kMaxGrantedPixels = uint64_t{1} << 30;

struct HostMemory {
  uint64_t max_pixels = uint64_t{1} << 28;        // larger requests are refused
  uint64_t max_total_pixels = uint64_t{1} << 28;  // all buffers of the run together
  // Buffers are mapped from a file once the heap buffers handed out would pass this.
  uint64_t map_above_bytes = uint64_t{512} << 20;
  bool grant_pages = false;  // see kPagePixels
  uint64_t granted_pixels = 0;

  // Pixels of the buffers handed out and not given back, and of the heap buffers among them.
  uint64_t used_pixels = 0;
  uint64_t heap_pixels = 0;

  // Mapped buffers handed out and not given back, with their pixel counts, and the one handed
  // out last: its pages are let go of memory (the file keeps them) when the next is made.
  std::unordered_map<glib::RGB32*, uint64_t> mapped;
  glib::RGB32* last_mapped = nullptr;
  uint32_t page_starts = 0;  // reports of pages begun since the mapped buffers were let go of

  // A load through the module: whether a page (counted from 0 in the load) is wanted, or with
  // `or_later` any page from it on (unset: every page), and the pages counted so far.
  std::function<bool(uint32_t page, bool or_later)> wanted;
  uint32_t next_page = 0;
  // Per page of the load: whether its data is its own (a DCX table may name a page twice);
  // only such pages, and only those listed, get the page allowance (see kPagePixels).
  std::vector<bool> own_data;
  bool no_allowance = false;          // set while a page without data of its own is allocated
  bool stopped = false;               // refused a page because no later page is wanted
  std::vector<glib::RGB32*> scratch;  // buffers the pages not wanted are decoded into
  uint64_t scratch_pixels = 0;        // the size of the last of them

  // What went wrong with the last refused request, for the message.
  Refusal refused = Refusal::none;
  uint64_t refused_pixels = 0;
  uint64_t refused_total_pixels = 0;  // over_budget: what the run would have held with it
  int refused_errno = 0;

  // Buffers handed out and not yet owned by a record, with their pixel counts.
  std::unordered_map<glib::RGB32*, uint64_t> handed_out;
};

// Makes `memory` the context of alloc_pixels on this thread (the callback has no context
// argument). Null clears it.
void set_host_memory(HostMemory* memory);

// The alloc_pixels callback: a framed buffer of `pixel_count` pixels, or null.
glib::RGB32* alloc_pixels(uint32_t pixel_count) noexcept;
// The same for the tool's own readers, with a 64-bit count.
glib::RGB32* alloc_pixels_wide(uint64_t pixel_count) noexcept;

// True when a request of `pixel_count` pixels would pass the limits; records the refusal as
// alloc_pixels_wide would. Lets a reader refuse before it allocates anything else.
bool over_limits(uint64_t pixel_count) noexcept;

// After a load: the records of data.images from `first` on that hold a buffer the tool handed
// out take ownership of it; buffers handed out but held by no record are released.
void adopt_buffers(glib::ImageData& data, uint32_t first) noexcept;

// Releases the buffer a record owns and gives its pixels back to this thread's budget, so that
// pages dropped during a run (a failed read, a finished file of a batch) make room for others.
void release_image(glib::ImageDesc& image) noexcept;

// Ends a load through the module (see HostMemory::wanted): records from `first` on that hold
// a scratch buffer get no pixels, the scratch buffers are released, and the load's page
// choice and allowances are forgotten.
// True when the load stopped because no later page was wanted.
bool end_page_choice(glib::ImageData& data, uint32_t first) noexcept;

// Lets go of the memory that the mapped buffer of `image` holds (the file keeps its pixels,
// which come back when touched): for steps that go through the pages one at a time.
void let_go_of(const glib::ImageDesc& image) noexcept;
void let_go_of(const glib::RGB32* pixels) noexcept;

// The same for every mapped buffer, every few page starts of a step the module or a writer
// reports (amortised: the cost is a few calls a page however many pages there are).
void page_begun() noexcept;

// Heap buffers of at least this many bytes start on a boundary of this size and are advised
// to the kernel for huge pages.
inline constexpr uint64_t kHugePage = uint64_t{2} << 20;

// A heap buffer whose frame starts on a 2 MiB boundary, released by the usual rule; and a
// mapped one from an unnamed file in `directory`, its disk space reserved up front. Null on
// failure (errno tells why; ENOSPC when the disk space cannot be had).
glib::RGB32* alloc_aligned_heap_pixels(uint64_t pixel_count) noexcept;
glib::RGB32* alloc_reserved_mapped_pixels(uint64_t pixel_count, const char* directory) noexcept;

}  // namespace pcxtool
