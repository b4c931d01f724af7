// LoadImageData on arbitrary files, through a host that guards every pixel buffer, refuses
// absurd sizes, and now and then cancels, throws from its progress callback or refuses a
// buffer. Replays files given on the command line.
#include <cstdint>
#include <vector>

#include "codec/pcx_format.h"
#include "fuzz/fuzz_host.h"
#include "pcxfilter/filter_api.h"

namespace {

// Pages of the file as the loader should find them: 1 for a single image; for a DCX file the
// table's entries up to a 0 entry or the end of the file.
uint64_t expected_pages(const uint8_t* data, size_t size, bool& dcx) {
  dcx = size >= 4 && pcx::read_le32(data) == pcx::kDcxSignature;
  if (!dcx) return 1;
  uint64_t pages = 0;
  for (size_t at = 4; at + 4 <= size && pcx::read_le32(data + at) != 0; at += 4) ++pages;
  return pages;
}

// For each page in table order: whether its header says 8 bits in 4 planes, the layout whose
// fourth plane the loader puts into each pixel's fourth byte.
std::vector<bool> fourth_plane_pages(const uint8_t* data, size_t size, bool dcx) {
  auto at = [&](uint64_t offset) {
    return offset + 66 <= size && data[offset + 3] == 8 && data[offset + 65] == 4;
  };
  if (!dcx) return {at(0)};
  std::vector<bool> pages;
  for (size_t k = 4; k + 4 <= size && pcx::read_le32(data + k) != 0; k += 4)
    pages.push_back(at(pcx::read_le32(data + k)));
  return pages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file;
  file.set(data, size);

  const fuzz::HostScript script = fuzz::HostScript::from_hash(fuzz::input_hash(data, size));
  fuzz::GuardedHost host(script);
  glib::ImageData images;
  host.attach(images);
  const uint32_t first_capacity = images.images.capacity;
  bool ok = false;
  bool threw = false;
  try {
    ok = LoadImageData(file.path(), &images);
  } catch (const fuzz::HostAbort&) {
    threw = true;
  }

  bool dcx = false;
  const uint64_t pages = expected_pages(data, size, dcx);
  host.check_after_load(images, 0, fourth_plane_pages(data, size, dcx));
  if (!threw) host.check_progress("loading...");
  const uint64_t loaded = images.images.count;
  fuzz::require(loaded <= pages, "more images than pages");
  fuzz::require(loaded <= host.alloc_calls(), "an image without a pixel buffer");
  if (ok) fuzz::require(loaded == pages, "true without every page");
  if (script.fixed_list) {
    fuzz::require(images.images.capacity == first_capacity, "a list that may not grow grew");
    // A full list fails the next page before the host is asked for its pixels.
    if (loaded == first_capacity && loaded < pages) {
      fuzz::require(host.alloc_calls() == loaded, "pixels asked for a page the list cannot take");
    }
  }
  if (script.no_progress) fuzz::require(host.reports() == 0, "reports without a callback");
  if (!ok && !threw) fuzz::require(loaded < pages, "false with every page loaded");
  return 0;
}
