// Probing: the header facts, the DCX table walk, every failure and what the descriptor holds
// afterwards, hostile tables and offsets, and files of more than 2 GiB.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/probe.h"
#include "support/pcx_oracle.h"
#include "support/probe_fixtures.h"
#include "support/test_support.h"

namespace {

using pcx_oracle::Bytes;
using testing_support::desc_fields;
using testing_support::expected_fields;
using testing_support::Figures;
using testing_support::HeaderFields;
using testing_support::pcx_header;
using testing_support::pcx_image;

uint32_t size32(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- ReadPcxInfo on single headers ----

struct HeaderCase {
  const char* name;
  Bytes bytes;
  bool ok;
  uint32_t width, height, bits_per_pixel;
};

std::vector<HeaderCase> header_cases() {
  Bytes one_byte_short = pcx_header({});
  one_byte_short.pop_back();
  return {
      {"vga_8bit", pcx_header({.bits = 8, .xmax = 639, .ymax = 479, .planes = 1}), true, 640, 480,
       8},
      {"window_10_to_19", pcx_header({.xmin = 10, .ymin = 3, .xmax = 19, .ymax = 3}), true, 10, 1,
       8},
      {"right_edge_left_of_left_edge_wraps", pcx_header({.xmin = 5, .xmax = 3}), true, 4294967295u,
       1, 8},
      {"empty_window_gives_zero", pcx_header({.ymin = 1, .ymax = 0}), true, 1, 0, 8},
      {"full_16_bit_window_does_not_wrap", pcx_header({.xmax = 65535, .ymax = 65535}), true, 65536,
       65536, 8},
      {"rgb_8_bits_3_planes", pcx_header({.bits = 8, .planes = 3}), true, 1, 1, 24},
      {"ega_1_bit_4_planes", pcx_header({.bits = 1, .planes = 4}), true, 1, 1, 4},
      {"depth_bytes_are_unsigned", pcx_header({.bits = 255, .planes = 255}), true, 1, 1, 65025},
      {"version_and_encoding_0_are_not_examined", pcx_header({.version = 0, .encoding = 0}), true,
       1, 1, 8},
      {"manufacturer_0", pcx_header({.manufacturer = 0}), false, 0, 0, 0},
      {"manufacturer_11", pcx_header({.manufacturer = 11}), false, 0, 0, 0},
      {"header_one_byte_short", one_byte_short, false, 0, 0, 0},
      {"nothing", Bytes{}, false, 0, 0, 0},
  };
}

class ReadPcxInfoTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(ReadPcxInfoTest, TakesOnlyTheHeaderFacts) {
  const HeaderCase& c = GetParam();
  pcx::ByteSource source(c.bytes.data(), c.bytes.size());
  glib::PCXInfo desc(glib::kFormatPcx);
  desc.pages = 9;  // ReadPcxInfo sets 1 on success and leaves everything on failure
  desc.file_size = 1234;
  const bool ok = pcx::ReadPcxInfo(source, desc);
  EXPECT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(desc_fields(desc), expected_fields({.width = c.width,
                                                  .height = c.height,
                                                  .bits_per_pixel = c.bits_per_pixel,
                                                  .pages = 1,
                                                  .file_size = 1234}));
  } else {
    EXPECT_EQ(desc_fields(desc), expected_fields({.pages = 9, .file_size = 1234}));
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, ReadPcxInfoTest, testing::ValuesIn(header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadPcxInfo, ReadsAtTheSourcePosition) {
  const Bytes file = concat(Bytes(100, 0), pcx_header({.xmax = 6, .ymax = 2}));
  pcx::ByteSource source(file.data(), file.size());
  ASSERT_TRUE(source.seek(100));
  glib::PCXInfo desc(glib::kFormatPcx);
  ASSERT_TRUE(pcx::ReadPcxInfo(source, desc));
  EXPECT_EQ(desc.width, 7u);
  EXPECT_EQ(desc.height, 3u);
}

// ---- ProbeSource over whole files: the failure table and the table walk ----

// A page table with no terminating 0 that ends right behind its 33rd entry. The first entry
// points at the second, and entries 2 to 33 spell a PCX header: Manufacturer 10, Version 5,
// Encoding 1, BitsPerPixel 8, window (1,1)-(10,20), NPlanes 1 (byte 65 of the header).
Bytes unterminated_table() {
  std::vector<uint32_t> words = {8, 0x0801050A, 0x00010001, 0x0014000A};
  while (words.size() < 33) words.push_back(0x01010101);
  return pcx_oracle::dcx_raw(words);
}

struct FileCase {
  const char* name;
  Bytes bytes;
  bool ok;
  Figures figures;  // file_size is filled in from the bytes
};

std::vector<FileCase> file_cases() {
  const Bytes good = pcx_image(640, 480);
  Bytes damaged = pcx_image(5, 5);
  damaged[0] = 0;
  const Bytes three_pages = pcx_oracle::dcx({pcx_image(30, 20, 1, 4), damaged, pcx_image(9, 9)});
  const Bytes bad_first = pcx_oracle::dcx({damaged, pcx_image(9, 9)});
  const Bytes table_3 = pcx_oracle::dcx_raw({20, 100, 200, 0});
  return {
      {"pcx_640x480", good, true, {7, 640, 480, 8, 1}},
      {"empty_file", {}, false, {7, 0, 0, 0, 1}},
      {"shorter_than_4_bytes_is_a_pcx_file", {10, 5, 1}, false, {7, 0, 0, 0, 1}},
      {"pcx_header_short", Bytes(good.begin(), good.begin() + 127), false, {7, 0, 0, 0, 1}},
      {"not_a_pcx_header", damaged, false, {7, 0, 0, 0, 1}},
      {"signature_only", pcx_oracle::dcx_raw({}), true, {8, 0, 0, 0, 0}},
      {"first_entry_0", pcx_oracle::dcx_raw({0, 40, 0}), true, {8, 0, 0, 0, 0}},
      {"first_entry_cut_short", Bytes(table_3.begin(), table_3.begin() + 7), true, {8, 0, 0, 0, 0}},
      {"dcx_three_pages_second_damaged", three_pages, true, {8, 30, 20, 4, 3}},
      {"dcx_first_page_damaged", bad_first, false, {8, 0, 0, 0, 1}},
      {"dcx_first_page_cut_short",
       Bytes(three_pages.begin(), three_pages.begin() + 20 + 127),
       false,
       {8, 0, 0, 0, 1}},
      {"first_offset_at_end_of_file", pcx_oracle::dcx_raw({12, 0}), false, {8, 0, 0, 0, 1}},
      {"first_offset_beyond_end", pcx_oracle::dcx_raw({5000, 0}), false, {8, 0, 0, 0, 1}},
      {"first_offset_2_pow_31", pcx_oracle::dcx_raw({0x80000000u, 0}), false, {8, 0, 0, 0, 1}},
      {"first_offset_max", pcx_oracle::dcx_raw({0xFFFFFFFFu, 0}), false, {8, 0, 0, 0, 1}},
      {"table_without_0_counts_its_entries", unterminated_table(), true, {8, 10, 20, 8, 33}},
      {"last_entry_cut_short_is_not_counted",
       concat(unterminated_table(), {1, 1, 1}),
       true,
       {8, 10, 20, 8, 33}},
      {"later_entries_are_only_counted",
       concat(pcx_oracle::dcx_raw({20, 0xFFFFFFFFu, 0x80000000u, 0}), pcx_image(4, 4)),
       true,
       {8, 4, 4, 8, 3}},
  };
}

class ProbeSourceTest : public testing::TestWithParam<FileCase> {};

TEST_P(ProbeSourceTest, FiguresAndResult) {
  const FileCase& c = GetParam();
  pcx::ByteSource source(c.bytes.data(), c.bytes.size());
  glib::PCXInfo desc(glib::kFormatPcx);
  EXPECT_EQ(pcx::ProbeSource(source, desc), c.ok);
  Figures expected = c.figures;
  expected.file_size = size32(c.bytes);
  EXPECT_EQ(desc_fields(desc), expected_fields(expected));
}

INSTANTIATE_TEST_SUITE_P(Files, ProbeSourceTest, testing::ValuesIn(file_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a two-page DCX file gives the documented result, and no byte outside the
// data is read (the sanitizer build checks the latter).
TEST(ProbeSource, EveryTruncationOfADcxFile) {
  const Bytes file = pcx_oracle::dcx({pcx_image(3, 2), pcx_image(5, 5)});
  const size_t header_end = 16 + 128;
  for (size_t n = 0; n <= file.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(n));
    pcx::ByteSource source(cut.data(), cut.size());
    glib::PCXInfo desc(glib::kFormatPcx);
    const bool ok = pcx::ProbeSource(source, desc);
    Figures expected{.file_size = static_cast<uint32_t>(n)};
    if (n >= 4) expected.format_id = 8;
    if (n >= 4 && n < 8) expected.pages = 0;
    if (n >= header_end) expected = {8, 3, 2, 8, 2, static_cast<uint32_t>(n)};
    EXPECT_EQ(ok, n < 4 ? false : n < 8 || n >= header_end);
    EXPECT_EQ(desc_fields(desc), expected_fields(expected));
  }
}

// Each byte of a small DCX file set to 0, 0xFF and its complement: never a crash or a read
// outside the data, file_size always the length, and a failed probe adds no image facts.
TEST(ProbeSource, MutatedBytesNeverReadOutside) {
  const Bytes file = pcx_oracle::dcx({pcx_image(3, 2), pcx_image(5, 5)});
  for (size_t i = 0; i < file.size(); ++i) {
    for (const uint8_t value : {uint8_t{0}, uint8_t{0xFF}, static_cast<uint8_t>(~file[i])}) {
      Bytes mutated = file;
      mutated[i] = value;
      pcx::ByteSource source(mutated.data(), mutated.size());
      glib::PCXInfo desc(glib::kFormatPcx);
      const bool ok = pcx::ProbeSource(source, desc);
      ASSERT_EQ(desc.file_size, mutated.size()) << i;
      if (!ok) {
        ASSERT_EQ(desc.width, 0u) << i;
        ASSERT_EQ(desc.bits_per_pixel, 0u) << i;
        ASSERT_EQ(desc.pages, 1u) << i;
      }
    }
  }
}

// ---- ProbeFile on real files ----

class ProbeFileTest : public testing::Test {
 protected:
  bool probe(const std::string& path) {
    delete desc_;
    desc_ = nullptr;
    return pcx::ProbeFile(path.c_str(), &desc_);
  }
  void TearDown() override { delete desc_; }
  testing_support::TempDir dir_;
  glib::BaseFormatDesc* desc_ = nullptr;
};

TEST_F(ProbeFileTest, HandsOutAPcxInfoAndFillsItFromTheFile) {
  const Bytes file = pcx_image(640, 480);
  testing_support::write_file(dir_.file("a.pcx"), file);
  ASSERT_TRUE(probe(dir_.file("a.pcx")));
  ASSERT_NE(desc_, nullptr);
  EXPECT_NE(dynamic_cast<glib::PCXInfo*>(desc_), nullptr);
  EXPECT_EQ(desc_fields(*desc_), expected_fields({7, 640, 480, 8, 1, size32(file)}));
}

TEST_F(ProbeFileTest, FileThatCannotBeOpenedStillGetsAFreshDescriptor) {
  EXPECT_FALSE(probe(dir_.file("missing.pcx")));
  ASSERT_NE(desc_, nullptr);
  EXPECT_EQ(desc_fields(*desc_), expected_fields({}));
}

TEST_F(ProbeFileTest, NullArguments) {
  EXPECT_FALSE(pcx::ProbeFile(dir_.file("missing.pcx").c_str(), nullptr));
  EXPECT_FALSE(probe(std::string()));  // "" cannot be opened
  glib::BaseFormatDesc* desc = nullptr;
  EXPECT_FALSE(pcx::ProbeFile(nullptr, &desc));
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc_fields(*desc), expected_fields({}));
  delete desc;
}

// A table long enough to need several refills of the 32 KiB buffer, with the first page
// behind it.
TEST_F(ProbeFileTest, LongTableIsCountedThroughTheBuffer) {
  constexpr uint32_t kPages = 20000;
  std::vector<uint32_t> words(kPages, 4 * (kPages + 2));
  words.push_back(0);
  const Bytes file = concat(pcx_oracle::dcx_raw(words), pcx_image(12, 7, 8, 3));
  testing_support::write_file(dir_.file("long.dcx"), file);
  ASSERT_TRUE(probe(dir_.file("long.dcx")));
  EXPECT_EQ(desc_fields(*desc_), expected_fields({8, 12, 7, 24, kPages, size32(file)}));
}

// The stream seeks with 64-bit offsets, so a first page that lies 2 GiB or more into a file
// that long is found; file_size saturates for files of 4 GiB and more.
TEST_F(ProbeFileTest, FilesBeyond2GiB) {
  const uint64_t first = (uint64_t{1} << 31) + 16;
  const std::string dcx = dir_.file("big.dcx");
  if (!testing_support::write_sparse_file(
          dcx, first + 200,
          {{0, pcx_oracle::dcx_raw({static_cast<uint32_t>(first), 0})},
           {first, pcx_image(33, 44)}})) {
    GTEST_SKIP() << "no sparse files here";
  }
  ASSERT_TRUE(probe(dcx));
  EXPECT_EQ(desc_fields(*desc_),
            expected_fields({8, 33, 44, 8, 1, static_cast<uint32_t>(first + 200)}));
  ::unlink(dcx.c_str());

  const std::string pcx = dir_.file("huge.pcx");
  ASSERT_TRUE(
      testing_support::write_sparse_file(pcx, (uint64_t{1} << 32) + 5, {{0, pcx_image(2, 3)}}));
  ASSERT_TRUE(probe(pcx));
  EXPECT_EQ(desc_fields(*desc_), expected_fields({7, 2, 3, 8, 1, UINT32_MAX}));
}

}  // namespace
