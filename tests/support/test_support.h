// Shared helpers for the tests: temporary folders, files, and a host-side pixel allocator.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pcxfilter/records.h"

namespace testing_support {

// A private temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);

// Folder of the shared corpus of real PCX/DCX files: PCX_CORPUS_DIR from the environment,
// else the folder the build was configured with (default ../shared/corpus beside the tree).
std::string corpus_dir();
// True when corpus_dir() holds a corpus (its MANIFEST.tsv is readable).
bool corpus_available();
// The one line a test that needs the corpus prints when it skips.
std::string corpus_missing_message();
// The rows of the corpus's MANIFEST.tsv, each by column name ("file", "kind", "width", ...);
// empty when there is no corpus.
using ManifestRow = std::map<std::string, std::string>;
std::vector<ManifestRow> corpus_manifest();

// A host allocator for tests: heap-framed buffers (marker 0) followed by guard bytes that
// check_guards() verifies. Counts calls; can be told to refuse.
struct TestAllocator {
  static glib::RGB32* alloc(uint32_t pixel_count);
  // True when every buffer handed out still has intact guard bytes behind it.
  static bool check_guards();
  // Releases every buffer handed out (for records that do not own their pixels).
  static void release_all();
  static void reset();
  static inline uint32_t calls = 0;
  static inline bool refuse = false;
  static inline uint64_t max_pixels = uint64_t{1} << 28;
  static inline uint8_t fill_byte = 0xA5;  // what a fresh buffer holds
};

// Fills data with the test allocator and no progress callback.
void init_image_data(glib::ImageData& data);

// Appends an image with a buffer from the test allocator to data.images.
glib::ImageDesc& add_image(glib::ImageData& data, uint32_t width, uint32_t height,
                           double x_dpi = 72.0, double y_dpi = 72.0);

inline uint32_t pixel_value(const glib::RGB32& p) {
  return p.blue | (p.green << 8) | (p.red << 16) | (static_cast<uint32_t>(p.fourth) << 24);
}
inline glib::RGB32 rgb(uint8_t r, uint8_t g, uint8_t b) { return glib::RGB32{b, g, r, 0}; }

}  // namespace testing_support

// Skips the calling test when there is no corpus. Use at the top of a TEST body.
#define PCX_SKIP_WITHOUT_CORPUS()           \
  if (!testing_support::corpus_available()) \
  GTEST_SKIP() << testing_support::corpus_missing_message()
