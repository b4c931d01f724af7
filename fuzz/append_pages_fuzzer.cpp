// SaveImageData with append_mode on a fuzzed existing file and a small fixed image list.
//
// On false the target must be byte for byte as before. On true the target must be a DCX file
// whose table lists the old pages, copied byte for byte as the old table cut them, followed by
// the new pages, which decode to the listed images. No temporary file may stay behind.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "codec/byte_io.h"
#include "codec/loader.h"
#include "codec/pcx_format.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/image_list.h"
#include "pcxfilter/filter_api.h"

namespace {

// Black and white pictures, so that every depth stores them exactly.
void add_fixed_images(glib::ImageData& list, uint32_t how_many) {
  const uint32_t sizes[][2] = {{13, 5}, {1, 1}, {70, 3}};
  for (uint32_t i = 0; i < how_many; ++i) {
    const uint32_t w = sizes[i][0];
    const uint32_t h = sizes[i][1];
    glib::RGB32* px = fuzz::add_owned_image(list, w, h, 150.0, 75.0);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t v = ((x * 7 + y * 3 + i) % 5) < 2 ? 255 : 0;
        px[y * w + x] = glib::RGB32{v, v, v, 0};
      }
    }
  }
}

// The old file's pages as the appender cuts them: [start, end) byte ranges. A page runs up to
// the next larger offset of the table, or to the end of the file.
struct Range {
  uint32_t offset;  // as the old table names it
  uint64_t start;
  uint64_t end;
};

std::vector<Range> old_pages(const std::vector<uint8_t>& old) {
  const uint64_t size = old.size();
  if (pcx::read_le32(old.data()) != pcx::kDcxSignature) return {{0, 0, size}};
  std::vector<uint32_t> entries;
  for (size_t at = 4; at + 4 <= old.size() && pcx::read_le32(old.data() + at) != 0; at += 4) {
    entries.push_back(pcx::read_le32(old.data() + at));
  }
  const std::set<uint32_t> offsets(entries.begin(), entries.end());
  std::vector<Range> pages;
  for (const uint32_t entry : entries) {
    const auto next = offsets.upper_bound(entry);
    const uint64_t end = next == offsets.end() ? size : std::min<uint64_t>(*next, size);
    pages.push_back({entry, std::min<uint64_t>(entry, size), end});
  }
  return pages;
}

void check_appended(const std::vector<uint8_t>& old, const std::vector<uint8_t>& now,
                    glib::ImageData& list) {
  const std::vector<Range> pages = old_pages(old);
  const uint64_t n = pages.size();
  const uint64_t m = list.images.count;
  const uint64_t entries = n + m + 2;
  fuzz::require(now.size() >= entries * 4, "the new file is shorter than its table");
  fuzz::require(pcx::read_le32(now.data()) == pcx::kDcxSignature, "the new file is no DCX file");
  fuzz::require(pcx::read_le32(now.data() + 4 * (entries - 1)) == 0, "the table does not end");
  std::vector<uint64_t> offsets(n + m);
  for (uint64_t i = 0; i < n + m; ++i) offsets[i] = pcx::read_le32(now.data() + 4 * (i + 1));

  // Each distinct old offset's bytes are copied once, where the table first names it; later
  // entries of the same offset point to that copy.
  std::map<uint32_t, uint64_t> placed;
  uint64_t at = entries * 4;
  for (uint64_t i = 0; i < n; ++i) {
    const auto [where, first] = placed.emplace(pages[i].offset, at);
    fuzz::require(offsets[i] == where->second, "an old page is not where the table says");
    if (!first) continue;
    const uint64_t length = pages[i].end - pages[i].start;
    fuzz::require(at + length <= now.size(), "an old page is cut short");
    fuzz::require(std::memcmp(now.data() + at, old.data() + pages[i].start, length) == 0,
                  "an old page was not copied byte for byte");
    at += length;
  }
  fuzz::require(at <= old.size() + entries * 4, "old bytes were copied more than once");
  fuzz::require(m == 0 ? at == now.size() : offsets[n] == at, "the new pages do not follow");

  fuzz::GuardedHost host;
  glib::ImageData loaded;
  host.attach(loaded);
  for (uint64_t j = 0; j < m; ++j) {
    pcx::ByteSource source(now.data(), now.size());
    fuzz::require(source.seek(offsets[n + j]), "seek");
    const int64_t end = j + 1 < m ? static_cast<int64_t>(offsets[n + j + 1]) : -1;
    fuzz::require(pcx::ReadPcxPage(source, loaded, end), "a new page does not load");
  }
  host.check_after_load(loaded, 0);
  for (uint64_t j = 0; j < m; ++j) {
    fuzz::require_same_image(loaded.images.data[j], list.images.data[j], false, "appended page");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchDir scratch;
  static const std::string target = scratch.file("target.dcx");
  const std::vector<uint8_t> old(data, data + size);
  testing_support::write_file(target, old);

  const uint64_t hash = fuzz::input_hash(data, size);
  constexpr uint32_t kDepths[] = {1, 4, 8, 24, 1, 4, 8, 24, 2};
  glib::PCXSave options((hash & 1) != 0 ? glib::kFormatDcx : glib::kFormatPcx);
  options.bits_per_pixel = kDepths[(hash >> 1) % 9];
  options.append_mode = 1;
  glib::ImageData list;
  add_fixed_images(list, static_cast<uint32_t>((hash >> 5) % 4));

  const bool ok = SaveImageData(target.c_str(), &list, &options);
  const std::vector<uint8_t> now = testing_support::read_file(target);
  fuzz::require(scratch.temp_entries().empty(), "a temporary file stayed behind");
  const bool writable = options.bits_per_pixel != 2 || list.images.count == 0;
  if (size < 4 || !writable) fuzz::require(!ok, "true for a target or depth it cannot take");
  if (!ok) {
    fuzz::require(now == old, "a failed append changed the target");
    return 0;
  }
  check_appended(old, now, list);
  return 0;
}
