// The fast run coders (codec/simd/: 16-byte SSSE3 windows, 64-byte AVX-512 windows, and the one
// the codec chooses) against the plain WriteRuns, and every coder against the greedy rule
// written out byte by byte: the coded bytes must be identical for every kind of line (random,
// run-heavy, high singles, runs of the cap and its multiples at every offset, lines shorter than
// a vector, long lines). And 24-bit pages written whole against the same rule.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/page_writer.h"
#include "codec/runs.h"
#include "codec/simd/dispatch.h"
#include "codec/simd/runs_encode.h"
#include "support/test_support.h"
#include "unit/fast_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

using CodePath = fast_paths::Path<pcx::WriteRunsFn>;
using fast_paths::always;

const CodePath kCodePaths[] = {
    {"plain", pcx::WriteRuns, always},
    {"ssse3", pcx::write_runs_ssse3, fast_paths::has_ssse3},
    {"avx512", pcx::write_runs_avx512, fast_paths::has_avx512_coder},
    {"chosen", pcx::write_runs_fast, always},
};

// The greedy rule byte by byte: a run of 2 to 63 equal bytes is a count and a value; a single
// byte below 0xC0 is itself, one of 0xC0 or above a count of 1 and the byte.
Bytes reference_runs(const Bytes& line) {
  Bytes out;
  size_t i = 0;
  while (i < line.size()) {
    const uint8_t v = line[i];
    size_t count = 1;
    while (i + count < line.size() && count < 63 && line[i + count] == v) ++count;
    if (count > 1 || v >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | count));
    out.push_back(v);
    i += count;
  }
  return out;
}

Bytes runs_of(pcx::WriteRunsFn* write, const Bytes& line) {
  Bytes out;
  {
    pcx::ByteSink sink(&out);
    write(sink, line.data(), static_cast<uint32_t>(line.size()));
  }
  return out;
}

// A line of runs whose lengths are drawn from 1..max_run, values from `alphabet`.
Bytes random_runs(std::mt19937& rng, size_t length, uint32_t max_run, const Bytes& alphabet) {
  Bytes line;
  std::uniform_int_distribution<uint32_t> run(1, max_run);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  while (line.size() < length) line.insert(line.end(), run(rng), alphabet[pick(rng)]);
  line.resize(length);
  return line;
}

Bytes range(uint32_t first, uint32_t last) {
  Bytes values;
  for (uint32_t v = first; v <= last; ++v) values.push_back(static_cast<uint8_t>(v));
  return values;
}

class WriteRunsPath : public testing::TestWithParam<CodePath> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not on this processor";
  }
  // The path's codes for `line`: those of the plain rule, which are those of the greedy rule.
  void check(const Bytes& line, const std::string& what) {
    const Bytes expected = reference_runs(line);
    ASSERT_EQ(runs_of(pcx::WriteRuns, line), expected) << what << ": the plain rule";
    ASSERT_EQ(runs_of(GetParam().run, line), expected) << what;
  }
};

TEST_P(WriteRunsPath, RandomLinesMatchTheGreedyRule) {
  std::mt19937 rng(7);
  struct Kind {
    uint32_t max_run;
    Bytes alphabet;
  };
  const Kind kinds[] = {
      {1, range(0, 255)},              // photographic noise: few runs, a quarter high bytes
      {3, range(0, 255)},              // short runs, as in photographs
      {5, range(0xBE, 0xC1)},          // values around the count threshold
      {1, range(0xC0, 0xFF)},          // only high singles (and the pairs chance makes)
      {2, {0, 1}},                     // two values: runs of every short length
      {70, {0x00, 0xFF, 0xC0, 0x3F}},  // runs around the cap
      {200, {0x10, 0xE0}},             // runs of several caps
  };
  for (const Kind& kind : kinds) {
    for (size_t length = 0; length <= 80; ++length) {
      for (int trial = 0; trial < 20; ++trial) {
        check(random_runs(rng, length, kind.max_run, kind.alphabet),
              "max run " + std::to_string(kind.max_run) + " length " + std::to_string(length));
      }
    }
    for (const size_t length : {2047u, 2048u, 2049u, 4095u, 4097u, 12288u, 65535u}) {
      check(random_runs(rng, length, kind.max_run, kind.alphabet),
            "max run " + std::to_string(kind.max_run) + " length " + std::to_string(length));
    }
  }
}

TEST_P(WriteRunsPath, RunsOfTheCapAtEveryOffset) {
  for (const size_t run : {15u, 16u, 17u, 18u, 62u, 63u, 64u, 65u, 126u, 127u, 189u}) {
    for (size_t offset = 0; offset < 40; ++offset) {
      for (const uint8_t v : {0x00, 0x7F, 0xC0, 0xFF}) {
        Bytes line(offset, 0);
        for (size_t i = 0; i < offset; ++i) line[i] = static_cast<uint8_t>(0x41 + (i % 3) * 0x40);
        line.insert(line.end(), run, v);
        for (size_t tail = 0; tail < 20; ++tail) {
          line.push_back(static_cast<uint8_t>(0xC1 + tail));
          check(line, "run " + std::to_string(run) + " offset " + std::to_string(offset) +
                          " value " + std::to_string(v) + " tail " + std::to_string(tail));
        }
      }
    }
  }
}

TEST_P(WriteRunsPath, RunsAtEveryPositionOfTheWideWindowsMatch) {
  // The widest coder takes 64 bytes at a time and keeps the tokens that end inside them: a run
  // that ends at the window's last byte, one byte beyond it or fills it, from every start.
  for (const size_t run : {1u, 2u, 3u, 62u, 63u, 64u, 65u, 66u, 127u, 128u, 129u}) {
    for (size_t offset = 0; offset < 140; ++offset) {
      for (const uint8_t v : {0x00, 0xC0, 0xFF}) {
        Bytes line(offset);
        for (size_t i = 0; i < offset; ++i) line[i] = static_cast<uint8_t>(0xC3 + (i % 2) * 0x31);
        line.insert(line.end(), run, v);
        for (size_t i = 0; i < 150; ++i) line.push_back(static_cast<uint8_t>(i % 5 == 0 ? v : i));
        check(line, "run " + std::to_string(run) + " offset " + std::to_string(offset) + " value " +
                        std::to_string(v));
      }
    }
  }
}

TEST_P(WriteRunsPath, RunsAcrossTheCodersChunksMatch) {
  // A run across every position near the 2048-byte steps the coder takes the line in.
  for (size_t start = 2030; start < 2060; ++start) {
    Bytes line(6200);
    for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(i * 7 + (i >> 3));
    std::fill(line.begin() + static_cast<ptrdiff_t>(start),
              line.begin() + static_cast<ptrdiff_t>(start + 40), 0xD5);
    std::fill(line.begin() + static_cast<ptrdiff_t>(2 * start),
              line.begin() + static_cast<ptrdiff_t>(2 * start + 70), 0x05);
    check(line, "start " + std::to_string(start));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, WriteRunsPath, testing::ValuesIn(kCodePaths),
                         fast_paths::PathName());

// A 24-bit row as the writer must code it: the red, green and blue planes one after the other,
// coded as one line.
Bytes reference_rgb_row(const glib::RGB32* row, uint32_t width) {
  Bytes line(3 * size_t{width});
  for (uint32_t x = 0; x < width; ++x) {
    line[x] = row[x].red;
    line[width + x] = row[x].green;
    line[2 * size_t{width} + x] = row[x].blue;
  }
  return reference_runs(line);
}

TEST(WritePageFastPaths, TwentyFourBitRowsMatchTheReference) {
  std::mt19937 rng(11);
  for (const uint32_t width : {1u, 2u, 7u, 8u, 15u, 16u, 17u, 23u, 31u, 32u, 33u, 100u, 1000u}) {
    for (const uint32_t max_run : {1u, 4u, 40u}) {
      glib::ImageData data;
      testing_support::init_image_data(data);
      const uint32_t height = 5;
      glib::ImageDesc& image = testing_support::add_image(data, width, height);
      // Pixels in runs, with the fourth byte set: it must not leak into the planes.
      const Bytes values = random_runs(rng, 4 * size_t{width} * height, max_run, range(0, 255));
      std::memcpy(image.pixels, values.data(), values.size());
      glib::PCXSave options;
      options.bits_per_pixel = 24;
      Bytes out;
      {
        pcx::ByteSink sink(&out);
        ASSERT_TRUE(pcx::WritePcxPage(sink, data, options, 0));
      }
      Bytes expected;
      for (uint32_t r = 0; r < height; ++r) {
        const Bytes row = reference_rgb_row(image.pixels + size_t{r} * width, width);
        expected.insert(expected.end(), row.begin(), row.end());
      }
      ASSERT_GE(out.size(), 128u);
      EXPECT_EQ(Bytes(out.begin() + 128, out.end()), expected) << width << " " << max_run;
      data.images.data[0].release();
    }
  }
}

}  // namespace
