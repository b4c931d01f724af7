// The fast line decoders (codec/simd/: SSE2 block steps, SSSE3 16-byte windows placed with
// shuffles, AVX-512 64-byte blocks, and the one the codec chooses) against the plain
// place-and-carry rule DecodeLine, and the plain rule against an independent reading of the
// code: the coded stream expanded token by token and cut into lines, runs carried across line
// ends. One-bit rows decoded straight into pixels (eight per byte, chunk by chunk) against the
// same lines. Streams of every mix of literals, short and long runs and empty counts, read from
// memory and through the file buffer's edges.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <emmintrin.h>
#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/runs.h"
#include "codec/simd/bits_decode.h"
#include "codec/simd/dispatch.h"
#include "codec/simd/runs_decode.h"
#include "unit/fast_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

using DecodePath = fast_paths::Path<pcx::DecodeLineFn>;
using fast_paths::always;

const DecodePath kDecodePaths[] = {
    {"plain", pcx::DecodeLine, always},
    {"sse2", pcx::decode_line_sse2, always},
    {"ssse3", pcx::decode_line_ssse3, fast_paths::has_ssse3},
    {"avx512", pcx::decode_line_avx512, fast_paths::has_avx512_vbmi2},
    {"chosen", pcx::decode_line_fast, always},
};

// Token mixes: the chance of a code, and the range of its counts.
struct Mix {
  const char* name;
  double codes;
  uint32_t min_count, max_count;
};

const Mix kMixes[] = {
    {"literals", 0.0, 1, 1},    {"photo", 0.5, 1, 4},        {"short runs", 0.9, 0, 15},
    {"around 15", 0.7, 14, 17}, {"long runs", 0.8, 32, 63},  {"fax", 0.95, 50, 63},
    {"any", 0.5, 0, 63},        {"empty counts", 0.6, 0, 1}, {"cap", 0.9, 63, 63},
};

Bytes random_stream(std::mt19937& rng, const Mix& mix, size_t tokens) {
  Bytes stream;
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<uint32_t> count(mix.min_count, mix.max_count);
  for (size_t t = 0; t < tokens; ++t) {
    if (chance(rng) < mix.codes) {
      stream.push_back(static_cast<uint8_t>(0xC0 | count(rng)));
      stream.push_back(static_cast<uint8_t>(rng()));
    } else {
      stream.push_back(static_cast<uint8_t>(rng() % 0xC0));
    }
  }
  return stream;
}

// The independent reading: every run expanded, in order; a count without its value ends it.
Bytes expand(const Bytes& stream) {
  Bytes out;
  for (size_t i = 0; i < stream.size();) {
    const uint8_t b = stream[i++];
    if (b >= 0xC0 && i < stream.size()) {
      out.insert(out.end(), b & 0x3Fu, stream[i++]);
    } else if (b < 0xC0) {
      out.push_back(b);
    }
  }
  return out;
}

// The lines the plain rule gives, up to the first it cannot complete.
std::vector<Bytes> plain_lines(const Bytes& stream, size_t length) {
  pcx::ByteSource source(stream.data(), stream.size());
  pcx::RunCarry carry;
  std::vector<Bytes> lines;
  Bytes line(length);
  while (pcx::DecodeLine(source, carry, line.data(), length)) lines.push_back(line);
  return lines;
}

// A temporary file holding `bytes`, read back through the file buffer.
struct TempFile {
  explicit TempFile(const Bytes& bytes) : file(std::tmpfile()) {
    if (file == nullptr) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      std::fclose(file);
      file = nullptr;
      return;
    }
    std::rewind(file);
  }
  ~TempFile() {
    if (file != nullptr) std::fclose(file);
  }
  std::FILE* file;
};

class DecodeLinePath : public testing::TestWithParam<DecodePath> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not on this processor";
  }

  // Decodes whole lines of `length` bytes until the data ends; each must equal the expansion
  // cut into lines and the plain rule's line, the partial last line must give false, and
  // nothing may be stored beyond the line's slack.
  void check_lines(pcx::ByteSource& source, const Bytes& stream, size_t length,
                   const std::string& what) {
    const Bytes expected = expand(stream);
    const std::vector<Bytes> plain = plain_lines(stream, length);
    ASSERT_EQ(plain.size(), expected.size() / length) << what << ": the plain rule";
    constexpr uint8_t kGuard = 0xA5;
    Bytes line(length + pcx::kLineSlack + 16, kGuard);
    pcx::RunCarry carry;
    for (size_t n = 0; n < plain.size(); ++n) {
      ASSERT_TRUE(GetParam().run(source, carry, line.data(), length)) << what << " line " << n;
      ASSERT_TRUE(std::equal(plain[n].begin(), plain[n].end(), line.begin()))
          << what << " line " << n;
      ASSERT_TRUE(std::equal(plain[n].begin(), plain[n].end(),
                             expected.begin() + static_cast<ptrdiff_t>(n * length)))
          << what << " line " << n << ": the plain rule";
      for (size_t i = length + pcx::kLineSlack; i < line.size(); ++i) {
        ASSERT_EQ(line[i], kGuard) << what << ": stored beyond the slack";
      }
    }
    // A partial last line, or none at all: the data ends first.
    EXPECT_FALSE(GetParam().run(source, carry, line.data(), length)) << what;
  }
};

TEST_P(DecodeLinePath, MatchesThePlainRuleFromMemory) {
  std::mt19937 rng(17);
  for (const Mix& mix : kMixes) {
    const Bytes stream = random_stream(rng, mix, 40000);
    for (const size_t length : {1u, 3u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 216u,
                                1000u, 4096u, 12288u}) {
      pcx::ByteSource source(stream.data(), stream.size());
      check_lines(source, stream, length, std::string(mix.name) + " " + std::to_string(length));
    }
  }
}

TEST_P(DecodeLinePath, MatchesThePlainRuleThroughTheFileBuffer) {
  // Enough data for several 32,768-byte fills, so that blocks, windows and codes meet the
  // buffer's end at every kind of position.
  std::mt19937 rng(19);
  for (const Mix& mix : kMixes) {
    const Bytes stream = random_stream(rng, mix, 150000);
    for (const size_t length : {7u, 64u, 4096u}) {
      TempFile file(stream);
      ASSERT_NE(file.file, nullptr);
      pcx::ByteSource source(file.file);
      check_lines(source, stream, length, std::string(mix.name) + " " + std::to_string(length));
    }
  }
}

TEST_P(DecodeLinePath, CodesOfEveryCountAtEveryBlockPosition) {
  // Groups of codes behind 0 to 80 literals: a long count in the last byte of a block, windows
  // whose bytes reach 255, empty counts, counts on either side of 15, values of 0xC0 and up.
  const std::vector<std::vector<uint8_t>> groups = {{63, 63, 63, 31, 31, 31},
                                                    {63, 63, 63, 31, 30, 30},
                                                    {40},
                                                    {63},
                                                    {0},
                                                    {15, 16},
                                                    {0, 0, 63},
                                                    {31, 31, 31, 31, 31, 31, 31, 31},
                                                    {1, 2, 3, 63, 2, 1}};
  std::mt19937 rng(23);
  for (const auto& group : groups) {
    for (size_t pad = 0; pad <= 80; ++pad) {
      Bytes stream;
      for (size_t i = 0; i < pad; ++i) stream.push_back(static_cast<uint8_t>(i % 0xC0));
      for (const uint8_t count : group) {
        stream.push_back(static_cast<uint8_t>(0xC0 | count));
        stream.push_back(static_cast<uint8_t>(rng()));
      }
      const Bytes tail = random_stream(rng, {"photo", 0.5, 1, 4}, 1500);
      stream.insert(stream.end(), tail.begin(), tail.end());
      for (const size_t length : {15u, 17u, 64u, 65u, 1000u}) {
        pcx::ByteSource source(stream.data(), stream.size());
        check_lines(source, stream, length, "pad " + std::to_string(pad));
      }
    }
  }
}

TEST_P(DecodeLinePath, RunsCarriedAcrossShortLines) {
  // A run of 63 into lines shorter than it: it fills several lines and begins the next; a
  // count byte at the very end of the data has no value and ends it.
  const Bytes cases[] = {
      {0xFF, 0x07, 0x41, 0xC2, 0xC9},
      {0xFF, 0xC0, 0xFF, 0xC1, 0xFF, 0x00, 0x42},
      {0xC0, 0x55, 0xC0, 0x55, 0xC5, 0x01},
      {0x41, 0x42, 0xFF},
  };
  for (const Bytes& stream : cases) {
    for (const size_t length : {1u, 2u, 5u, 10u, 62u, 63u, 64u}) {
      pcx::ByteSource source(stream.data(), stream.size());
      check_lines(source, stream, length, "length " + std::to_string(length));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DecodeLinePath, testing::ValuesIn(kDecodePaths),
                         fast_paths::PathName());

// Decodes the stream as groups of eight pixels, `chunk` bytes at a time, each byte's pixels from
// a table; checks each chunk against the plain rule's lines (chunks of the same length), that
// nothing is stored past the chunk's pixels, and that the data's end gives false with the bytes
// decoded up to it.
void check_groups(pcx::ByteSource& source, const Bytes& stream, size_t chunk, bool streaming,
                  const std::string& what) {
  alignas(16) static uint32_t eight[256][8];
  for (uint32_t b = 0; b < 256; ++b)
    for (uint32_t k = 0; k < 8; ++k) eight[b][k] = b * 0x010101u + k * 0x1000000u;
  const std::vector<Bytes> plain = plain_lines(stream, chunk);
  const Bytes expected = expand(stream);
  pcx::RunCarry carry;
  constexpr uint32_t kGuard = 0xA5A5A5A5u;
  const size_t pixels = 8 * chunk;
  // 16-byte aligned (streaming stores need it), with a guard of 16 pixels behind.
  std::vector<uint32_t> storage(pixels + 16 + 4);
  auto* px = reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 15) &
                                         ~uintptr_t{15});
  for (size_t n = 0;; ++n) {
    const size_t at = n * chunk;
    std::fill(px, px + pixels + 16, kGuard);
    size_t done = 0;
    const bool whole = pcx::decode_bit_groups(source, carry, reinterpret_cast<glib::RGB32*>(px),
                                              chunk, eight, streaming, done);
    _mm_sfence();
    ASSERT_EQ(whole, n < plain.size()) << what << " at " << at;
    const size_t got = whole ? chunk : done;
    if (!whole) {
      ASSERT_EQ(done, expected.size() - at) << what;
    }
    std::vector<uint32_t> want(8 * got);
    for (size_t i = 0; i < want.size(); ++i) {
      const uint8_t byte = whole ? plain[n][i / 8] : expected[at + i / 8];
      want[i] = eight[byte][i % 8];
    }
    const auto mismatch = std::mismatch(want.begin(), want.end(), px).first;
    ASSERT_EQ(mismatch, want.end()) << what << " pixel " << 8 * at + (mismatch - want.begin());
    for (size_t i = pixels; i < pixels + 16; ++i) ASSERT_EQ(px[i], kGuard) << what << " past";
    if (!whole || at + chunk == expected.size()) return;
  }
}

TEST(DecodeBitGroups, MatchesThePlainRuleFromMemoryAndThroughTheFileBuffer) {
  std::mt19937 rng(29);
  for (const Mix& mix : kMixes) {
    const Bytes stream = random_stream(rng, mix, 3000);
    for (const size_t chunk : {3u, 15u, 16u, 17u, 64u, 216u, 5000u}) {
      for (const bool streaming : {false, true}) {
        const std::string what = std::string(mix.name) + " chunk " + std::to_string(chunk) +
                                 (streaming ? " streaming" : "");
        pcx::ByteSource memory(stream.data(), stream.size());
        check_groups(memory, stream, chunk, streaming, what);
        TempFile file(stream);
        ASSERT_NE(file.file, nullptr);
        pcx::ByteSource buffered(file.file);
        check_groups(buffered, stream, chunk, streaming, what + " file");
      }
    }
  }
}

}  // namespace
