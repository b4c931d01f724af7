// The run code against the tests' oracle: reading one code, decoding streams into lines of
// every length (in memory and through the file windows), and coding lines, each as one table.
// The fast paths' own equivalence tests live beside them in the perf_* files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/decode.h"
#include "codec/loader.h"
#include "codec/page_writer.h"
#include "support/pcx_oracle.h"

namespace {

using pcx_oracle::Bytes;

TEST(ReadRun, CodesAndLiterals) {
  struct Case {
    Bytes bytes;
    bool ok;
    uint32_t count;
    uint8_t value;
    size_t consumed;
  };
  const Case cases[] = {
      {{0x41, 0x99}, true, 1, 0x41, 1},
      {{0xBF}, true, 1, 0xBF, 1},
      {{0xC5, 0x07}, true, 5, 0x07, 2},
      {{0xC0, 0x55}, true, 0, 0x55, 2},
      {{0xFF, 0x00}, true, 63, 0x00, 2},
      {{0xC1, 0xC5}, true, 1, 0xC5, 2},
      {{}, false, 0, 0, 0},
      {{0xC3}, false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    pcx::ByteSource source(c.bytes.data(), c.bytes.size());
    uint32_t count = 0;
    uint8_t value = 0;
    EXPECT_EQ(pcx::ReadRun(source, count, value), c.ok);
    EXPECT_EQ(source.tell(), c.consumed);
    if (c.ok) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(value, c.value);
    }
  }
}

// A random coded stream of literals, counts 0 to 63 (values from 0xC0 up included) and long
// chains of high bytes.
Bytes random_stream(size_t tokens, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes coded;
  for (size_t t = 0; t < tokens; ++t) {
    const uint32_t kind = random() % 8;
    if (kind < 3) {
      coded.push_back(static_cast<uint8_t>(random() % 0xC0));  // a literal
    } else if (kind < 6) {
      // A code whose value has the top bits set: chains of high bytes.
      const uint32_t count = random() % 4;
      coded.push_back(static_cast<uint8_t>(0xC0 | count));
      coded.push_back(static_cast<uint8_t>(0xC0 + random() % 64));
    } else {
      const uint32_t count = random() % 64;
      coded.push_back(static_cast<uint8_t>(0xC0 | count));
      coded.push_back(static_cast<uint8_t>(random()));
    }
  }
  return coded;
}

// Each line the decoder gives equals the oracle's expansion of the stream, cut into lines, and
// it gives every whole line there is. Through a file, the 32 KiB windows split codes from
// their values.
TEST(RunDecoder, LinesMatchThePlainExpansion) {
  struct Case {
    size_t length, tokens;
    uint32_t seed;
    bool through_file;
  };
  std::vector<Case> cases;
  uint32_t seed = 7;
  for (size_t length : {1, 2, 3, 7, 62, 63, 64, 65, 127, 128, 129, 200, 4095, 40000}) {
    cases.push_back({length, 60000, seed++, false});
  }
  cases.push_back({333, 200000, 99, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.through_file ? " through a file" : ""));
    const Bytes coded = random_stream(c.tokens, c.seed);
    const Bytes plain = pcx_oracle::expand_all(coded);
    std::FILE* file = nullptr;
    if (c.through_file) {
      file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(std::fwrite(coded.data(), 1, coded.size(), file), coded.size());
      std::rewind(file);
    }
    {
      pcx::ByteSource source =
          file != nullptr ? pcx::ByteSource(file) : pcx::ByteSource(coded.data(), coded.size());
      pcx::RunDecoder decoder(source);
      Bytes line(c.length + pcx::kLineSlack);
      size_t lines = 0;
      while (decoder.next_line(line.data(), c.length)) {
        ASSERT_LE((lines + 1) * c.length, plain.size());
        ASSERT_TRUE(std::equal(line.begin(), line.begin() + static_cast<long>(c.length),
                               plain.begin() + static_cast<long>(lines * c.length)))
            << "line " << lines;
        ++lines;
      }
      EXPECT_EQ(lines, plain.size() / c.length);
    }
    if (file != nullptr) std::fclose(file);
  }
}

Bytes runs_of(const Bytes& line) {
  Bytes out;
  {
    pcx::ByteSink sink(&out);
    pcx::WriteRuns(sink, line.data(), static_cast<uint32_t>(line.size()));
  }
  return out;
}

Bytes repeat(size_t n, uint8_t v) { return Bytes(n, v); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every line, given and random, is coded as the oracle's reference coder codes it (where a
// row says the codes, as it says), the codes expand back to exactly the line, no run exceeds
// 63, and the coder is greedy: two neighbouring codes hold the same value only behind a full
// run.
TEST(WriteRuns, CodesEveryLineLikeTheReferenceCoder) {
  struct Case {
    std::string name;
    Bytes line;
    Bytes codes;  // empty: whatever the reference coder gives
  };
  std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"100 zeros: 63 then 37", repeat(100, 0x00), {0xFF, 0x00, 0xE5, 0x00}},
      {"64 equal bytes: the 64th starts a run of one", repeat(64, 0x20), {0xFF, 0x20, 0x20}},
      {"126 equal bytes", repeat(126, 0x20), {0xFF, 0x20, 0xFF, 0x20}},
      {"exactly 63", repeat(63, 0x07), {0xFF, 0x07}},
      {"single C5", {0xC5}, {0xC1, 0xC5}},
      {"single C0", {0xC0}, {0xC1, 0xC0}},
      {"single BF stays literal", {0xBF}, {0xBF}},
      {"05 05", {0x05, 0x05}, {0xC2, 0x05}},
      {"41 42", {0x41, 0x42}, {0x41, 0x42}},
      {"64 x C0", repeat(64, 0xC0), {0xFF, 0xC0, 0xC1, 0xC0}},
      {"run ending inside an 8-byte word",
       concat(repeat(11, 0x33), {0x34, 0x34}),
       {0xCB, 0x33, 0xC2, 0x34}},
      {"run ending on a word edge", concat(repeat(9, 0x33), {0x00}), {0xC9, 0x33, 0x00}},
      {"run up to the end of a short line", concat({0x01}, repeat(5, 0xFF)), {0x01, 0xC5, 0xFF}},
  };
  std::mt19937 gen(5);
  for (int trial = 0; trial < 200; ++trial) {
    Bytes line;
    const size_t length = gen() % 700;
    while (line.size() < length) {
      // Mostly runs of all lengths, some noise; values from a small set to make runs join.
      const size_t run = gen() % 4 == 0 ? 1 : gen() % 150;
      const uint8_t v = static_cast<uint8_t>(0xBE + gen() % 4);
      for (size_t k = 0; k < run && line.size() < length; ++k) line.push_back(v);
    }
    cases.push_back({"random line " + std::to_string(trial), line, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes codes = runs_of(c.line);
    EXPECT_EQ(codes,
              c.codes.empty() && !c.line.empty() ? pcx_oracle::encode_line(c.line) : c.codes);
    size_t at = 0;
    EXPECT_EQ(pcx_oracle::expand(codes, at, c.line.size()), c.line);
    EXPECT_EQ(at, codes.size());
    for (size_t i = 0; i + 1 < codes.size();) {
      const bool run = (codes[i] & pcx_oracle::kRunFlags) == pcx_oracle::kRunFlags;
      const uint8_t v = run ? codes[i + 1] : codes[i];
      const size_t next = i + (run ? 2 : 1);
      if (next < codes.size()) {
        const bool next_run = (codes[next] & pcx_oracle::kRunFlags) == pcx_oracle::kRunFlags;
        const uint8_t nv = next_run ? codes.at(next + 1) : codes[next];
        if (nv == v) {
          EXPECT_EQ(codes[i], 0xFF) << "at " << i;
        }
      }
      i = next;
    }
  }
}

}  // namespace
