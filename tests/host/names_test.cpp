// The tool's own parsing: signature patterns, extensions, page lists and output name patterns.
#include <gtest/gtest.h>

#include <cstring>

#include "host/filters.h"
#include "host/names.h"

namespace {

using pcxtool::NamePattern;
using pcxtool::PageRange;

// The PCX pattern as the module registers it: 10, {2,3,5}, 1, {1,2,4,8}.
const char kPcxPattern[] = "\x0A{\x02,\x03,\x05}\x01{\x01,\x02,\x04,\x08}";

TEST(SignaturePattern, MatchesEachAlternativeAndNothingElse) {
  struct Case {
    uint8_t head[4];
    bool fits;
  };
  const Case cases[] = {
      {{10, 5, 1, 8}, true},  {{10, 2, 1, 1}, true},    {{10, 3, 1, 4}, true},
      {{10, 4, 1, 8}, false}, {{10, 5, 0, 8}, false},   {{10, 5, 1, 3}, false},
      {{11, 5, 1, 8}, false}, {{10, ',', 1, 8}, false}, {{10, '}', 1, 8}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pcxtool::pattern_matches(kPcxPattern, 4, c.head, 4), c.fits)
        << int(c.head[0]) << " " << int(c.head[1]) << " " << int(c.head[2]) << " "
        << int(c.head[3]);
  }
  const uint8_t dcx[4] = {0xB1, 0x68, 0xDE, 0x3A};
  EXPECT_TRUE(pcxtool::pattern_matches("\xB1\x68\xDE\x3A", 4, dcx, 4));
  EXPECT_FALSE(pcxtool::pattern_matches(kPcxPattern, 4, dcx, 4));
}

TEST(SignaturePattern, ShortFilesAndMalformedPatternsFitNothing) {
  const uint8_t head[4] = {10, 5, 1, 8};
  EXPECT_FALSE(pcxtool::pattern_matches(kPcxPattern, 4, head, 3));
  EXPECT_FALSE(pcxtool::pattern_matches("\x0A{\x05", 2, head, 4));         // unclosed set
  EXPECT_FALSE(pcxtool::pattern_matches("\x0A{\x05\x06}", 2, head, 4));    // no separator
  EXPECT_FALSE(pcxtool::pattern_matches("\x0A\x05", 4, head, 4));          // fewer positions
  EXPECT_FALSE(pcxtool::pattern_matches("\x0A\x05\x01\x08", 3, head, 4));  // more positions
  EXPECT_FALSE(pcxtool::pattern_matches(nullptr, 4, head, 4));
  // A set may hold the bytes that write sets: '{', ',' and '}'.
  const uint8_t braces[2] = {'{', '}'};
  EXPECT_TRUE(pcxtool::pattern_matches("{{,,}{},{}", 2, braces, 2));
}

TEST(Extensions, MatchCaseInsensitivelyOnTheLastDot) {
  EXPECT_TRUE(pcxtool::extension_matches("pcx\npcc", "a/b.PCX"));
  EXPECT_TRUE(pcxtool::extension_matches("pcx\npcc", "x.pcc"));
  EXPECT_FALSE(pcxtool::extension_matches("pcx\npcc", "x.pc"));
  EXPECT_FALSE(pcxtool::extension_matches("pcx\npcc", "x.pcx.png"));
  EXPECT_FALSE(pcxtool::extension_matches("pcx", "dir.pcx/file"));
  EXPECT_FALSE(pcxtool::extension_matches("pcx", "pcx"));
}

TEST(PageList, ParsesItemsAndSelectsPages) {
  std::vector<PageRange> ranges;
  std::string error;
  std::vector<uint32_t> pages;
  ASSERT_TRUE(pcxtool::parse_page_list("3,1-2,5-", &ranges, &error));
  ASSERT_TRUE(pcxtool::select_pages(ranges, 6, &pages, &error));
  EXPECT_EQ(pages, (std::vector<uint32_t>{3, 1, 2, 5, 6}));
  ASSERT_TRUE(pcxtool::select_pages({}, 3, &pages, &error));
  EXPECT_EQ(pages, (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_TRUE(pcxtool::parse_page_list("2-4", &ranges, &error));
  EXPECT_FALSE(pcxtool::select_pages(ranges, 3, &pages, &error));
  EXPECT_NE(error.find("page 4"), std::string::npos) << error;
  ASSERT_TRUE(pcxtool::parse_page_list("7-", &ranges, &error));
  EXPECT_FALSE(pcxtool::select_pages(ranges, 3, &pages, &error));
  for (const char* bad : {"", "0", "1,", ",1", "a", "3-2", "1-2-3", "1;2", "-3", "99999999999"}) {
    EXPECT_FALSE(pcxtool::parse_page_list(bad, &ranges, &error)) << bad;
  }
}

TEST(NamePattern, AcceptsOneNumberConversionAndPercentEscapes) {
  struct Case {
    const char* text;
    uint32_t page;
    const char* name;
  };
  const Case cases[] = {
      {"page-%d.png", 3, "page-3.png"}, {"page-%02d.png", 3, "page-03.png"},
      {"p%03d.png", 1234, "p1234.png"}, {"100%%-%d.png", 2, "100%-2.png"},
      {"out.png", 4, "out-4.png"},      {"dir.v2/out", 4, "dir.v2/out-4"},
      {"a%%b.png", 1, "a%b-1.png"},     {".png", 2, ".png-2"},
  };
  for (const Case& c : cases) {
    NamePattern p;
    std::string error;
    ASSERT_TRUE(pcxtool::parse_name_pattern(c.text, &p, &error)) << c.text << ": " << error;
    EXPECT_EQ(pcxtool::page_file_name(p, c.page), c.name) << c.text;
  }
}

TEST(NamePattern, RefusesEveryOtherConversion) {
  for (const char* bad :
       {"%s.png", "%n.png", "%x.png", "%d-%d.png", "%5d.png", "%00d.png", "%010d.png", "%-2d.png",
        "%ld.png", "%", "a%", "%*d.png", "%.2d.png", "%1$d.png"}) {
    NamePattern p;
    std::string error;
    EXPECT_FALSE(pcxtool::parse_name_pattern(bad, &p, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace

namespace {

// The tool's side of registration, against the built module.
TEST(FilterModule, LearnsBothFormatsAndChoosesByPatternThenExtension) {
  pcxtool::FilterModule module;
  std::string error;
  ASSERT_TRUE(module.open(std::string(PCX_BIN_DIR) + "/libpcxfilter.so", &error)) << error;
  const FormatFilterList& list = module.filters();
  ASSERT_EQ(list.count, 2u);
  EXPECT_GE(list.capacity, 2u);
  const FormatFilter& pcx = *list.data[0];
  const FormatFilter& dcx = *list.data[1];
  EXPECT_EQ(pcx.format_id, 7u);
  EXPECT_EQ(dcx.format_id, 8u);
  EXPECT_EQ(pcxtool::format_name(pcx), "PCX");
  EXPECT_EQ(pcxtool::format_name(dcx), "DCX");
  EXPECT_STREQ(pcx.extensions.c_str(), "pcx\npcc");
  EXPECT_NE(pcx.module, nullptr);  // each filter holds its own reference to the module
  EXPECT_NE(dcx.module, nullptr);

  const uint8_t pcx_head[4] = {10, 5, 1, 8};
  const uint8_t dcx_head[4] = {0xB1, 0x68, 0xDE, 0x3A};
  const uint8_t other[4] = {10, 48, 1, 8};               // Manufacturer 10 but an unknown version
  EXPECT_EQ(module.choose(pcx_head, 4, "x.dcx"), &pcx);  // the signature wins over the name
  EXPECT_EQ(module.choose(dcx_head, 4, "x.pcx"), &dcx);
  EXPECT_EQ(module.choose(other, 4, "x.PCC"), &pcx);
  EXPECT_EQ(module.choose(other, 4, "x.dcx"), &dcx);
  EXPECT_EQ(module.choose(other, 4, "x.png"), nullptr);
  EXPECT_EQ(module.choose(pcx_head, 2, "noname"), nullptr);
}

TEST(FilterModule, ReportsAMissingModule) {
  pcxtool::FilterModule module;
  std::string error;
  EXPECT_FALSE(module.open("/nonexistent/libpcxfilter.so", &error));
  EXPECT_NE(error.find("cannot load the filter module /nonexistent/libpcxfilter.so"),
            std::string::npos)
      << error;
}

}  // namespace
