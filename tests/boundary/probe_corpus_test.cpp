// The module's probe of every PCX and DCX file of the shared corpus agrees with the header
// facts recorded in the corpus manifest.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_host.h"
#include "support/test_support.h"

namespace {

using Row = testing_support::ManifestRow;

// A window difference as the manifest writes it (may be 0 or negative), as the u32 it wraps to.
uint32_t as_u32(const std::string& text) { return static_cast<uint32_t>(std::stoll(text)); }

TEST(CorpusProbe, FiguresAgreeWithTheManifest) {
  PCX_SKIP_WITHOUT_CORPUS();
  const std::vector<Row> rows = testing_support::corpus_manifest();
  ASSERT_FALSE(rows.empty()) << "no manifest in " << testing_support::corpus_dir();
  testing_support::ModuleHost host;
  int probed = 0;
  for (const Row& row : rows) {
    const std::string& kind = row.at("kind");
    if (kind != "pcx" && kind != "dcx") continue;
    SCOPED_TRACE(row.at("file"));
    ++probed;
    const std::string path = testing_support::corpus_dir() + "/" + row.at("file");
    glib::BaseFormatDesc* raw = nullptr;
    const bool ok = host.get_file_info(path.c_str(), 0, &raw);
    const std::unique_ptr<glib::BaseFormatDesc> desc(raw);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->file_size, std::stoull(row.at("bytes")));
    EXPECT_EQ(desc->format_id, kind == "pcx" ? 7u : 8u);
    // The manifest leaves the fields empty that lie beyond the end of a cut-short header.
    bool header_whole = kind != "pcx" || std::stoull(row.at("bytes")) >= 128;
    for (const char* field :
         {"version", "encoding", "bits_per_pixel", "planes", "width", "height", "bytes_per_line"}) {
      header_whole = header_whole && !row.at(field).empty();
    }
    if (!header_whole) {
      EXPECT_FALSE(ok);
      continue;
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(desc->pages, std::stoul(row.at("pages")));
    EXPECT_EQ(desc->bits_per_pixel,
              std::stoul(row.at("bits_per_pixel")) * std::stoul(row.at("planes")));
    EXPECT_EQ(desc->width, as_u32(row.at("width")));
    EXPECT_EQ(desc->height, as_u32(row.at("height")));
  }
  EXPECT_GT(probed, 0);
}

}  // namespace
