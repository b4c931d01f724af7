// The readers of palette files: each kind well-formed, and damaged or lying about its counts.
#include <gtest/gtest.h>

#include "format_fixtures.h"
#include "host/formats/palette_file.h"
#include "palette_cases.h"

namespace format_tests {
namespace {

TEST(PaletteFile, EveryKindAndEveryDamage) {
  for (const palette_cases::Case& c : palette_cases::cases()) {
    SCOPED_TRACE(c.name);
    pcxtool::PaletteFile got;
    std::string error;
    const bool ok = pcxtool::parse_palette_bytes(c.bytes.data(), c.bytes.size(), &got, &error);
    // Refused cases stop here, since they have no kind or entries to compare and -1 must not reach
    // the size_t conversion below. A refusal must also leave a message.
    if (c.entries < 0) {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_STREQ(got.kind, c.kind);
    EXPECT_EQ(got.entries.size(), size_t(c.entries));
    EXPECT_EQ(got.transparent, c.transparent);
  }
}

TEST(PaletteFile, EntriesInTheFilesOrder) {
  const palette_cases::Bytes act = palette_cases::table();
  pcxtool::PaletteFile got;
  std::string error;
  ASSERT_TRUE(pcxtool::parse_palette_bytes(act.data(), act.size(), &got, &error));
  // The three channels run differently, entry 10 being 10, 245, 5, so swapped channels or shifted
  // entries are noticed.
  for (unsigned i = 0; i < 256; ++i) {
    EXPECT_EQ(got.entries[i].red, i);
    EXPECT_EQ(got.entries[i].green, 255 - i);
    EXPECT_EQ(got.entries[i].blue, i / 2);
  }
  // `got` still holds the 256 raw entries, so finding exactly one afterwards shows that parsing
  // replaces them. The line also has leading blanks, a name with a space and CRLF endings.
  const palette_cases::Bytes gpl = palette_cases::text("GIMP Palette\r\n  12 34 56  sky blue\r\n");
  ASSERT_TRUE(pcxtool::parse_palette_bytes(gpl.data(), gpl.size(), &got, &error));
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].red, 12);
  EXPECT_EQ(got.entries[0].green, 34);
  EXPECT_EQ(got.entries[0].blue, 56);
}

}  // namespace
}  // namespace format_tests
