// The fast run decoder (64-byte blocks, 16-byte windows placed with shuffles, token steps)
// against a plain reference: the coded stream expanded token by token and cut into lines,
// runs carried across line ends; and decoded straight into pixels, eight per byte, chunk by
// chunk. Streams of every mix of literals, short and long runs and empty counts, read from
// memory and through the file buffer's edges.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <emmintrin.h>
#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Token mixes: the chance of a code, and the range of its counts.
struct Mix {
  const char* name;
  double codes;
  uint32_t min_count, max_count;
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

// Decodes whole lines of `length` bytes until the data ends; checks each against the expansion.
void check_lines(pcx::ByteSource& source, const Bytes& expected, size_t length,
                 const std::string& what) {
  pcx::RunDecoder decoder(source);
  Bytes line(length + pcx::kLineSlack);
  size_t lines = 0;
  for (; (lines + 1) * length <= expected.size(); ++lines) {
    ASSERT_TRUE(decoder.next_line(line.data(), length)) << what << " line " << lines;
    ASSERT_TRUE(std::equal(line.begin(), line.begin() + static_cast<ptrdiff_t>(length),
                           expected.begin() + static_cast<ptrdiff_t>(lines * length)))
        << what << " line " << lines;
  }
  if (lines * length < expected.size()) {
    // A partial last line: the data ends first.
    EXPECT_FALSE(decoder.next_line(line.data(), length)) << what;
  }
}

// Decodes the stream as groups of eight pixels, `chunk` bytes at a time, each byte's pixels from
// a table; checks each chunk against the expansion, that nothing is stored past the chunk's
// pixels, and that the data's end gives false with the bytes decoded up to it.
void check_groups(pcx::ByteSource& source, const Bytes& expected, size_t chunk, bool stream,
                  const std::string& what) {
  alignas(16) static uint32_t eight[256][8];
  for (uint32_t b = 0; b < 256; ++b)
    for (uint32_t k = 0; k < 8; ++k) eight[b][k] = b * 0x010101u + k * 0x1000000u;
  pcx::RunDecoder decoder(source);
  constexpr uint32_t kGuard = 0xA5A5A5A5u;
  const size_t pixels = 8 * chunk;
  // 16-byte aligned (streaming stores need it), with a guard of 16 pixels behind.
  std::vector<uint32_t> storage(pixels + 16 + 4);
  auto* px = reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 15) &
                                         ~uintptr_t{15});
  for (size_t at = 0;; at += chunk) {
    std::fill(px, px + pixels + 16, kGuard);
    size_t done = 0;
    const bool whole =
        decoder.next_groups(reinterpret_cast<glib::RGB32*>(px), chunk, eight, stream, done);
    _mm_sfence();
    const size_t left = expected.size() - at;
    ASSERT_EQ(whole, left >= chunk) << what << " at " << at;
    const size_t got = whole ? chunk : done;
    if (!whole) {
      ASSERT_EQ(done, left) << what;
    }
    std::vector<uint32_t> want(8 * got);
    for (size_t i = 0; i < want.size(); ++i) want[i] = eight[expected[at + i / 8]][i % 8];
    const auto mismatch = std::mismatch(want.begin(), want.end(), px).first;
    ASSERT_EQ(mismatch, want.end()) << what << " pixel " << 8 * at + (mismatch - want.begin());
    for (size_t i = pixels; i < pixels + 16; ++i) ASSERT_EQ(px[i], kGuard) << what << " past";
    if (!whole || left == chunk) return;
  }
}

const Mix kMixes[] = {
    {"literals", 0.0, 1, 1},    {"photo", 0.5, 1, 4},        {"short runs", 0.9, 0, 15},
    {"around 15", 0.7, 14, 17}, {"long runs", 0.8, 32, 63},  {"fax", 0.95, 50, 63},
    {"any", 0.5, 0, 63},        {"empty counts", 0.6, 0, 1},
};

TEST(PerfRunDecoder, MatchesTheReferenceFromMemory) {
  std::mt19937 rng(17);
  for (const Mix& mix : kMixes) {
    const Bytes stream = random_stream(rng, mix, 40000);
    const Bytes expected = expand(stream);
    for (const size_t length : {1u, 3u, 16u, 63u, 64u, 65u, 100u, 216u, 1000u, 4096u, 12288u}) {
      pcx::ByteSource source(stream.data(), stream.size());
      check_lines(source, expected, length, std::string(mix.name) + " " + std::to_string(length));
    }
  }
}

TEST(PerfRunDecoder, MatchesTheReferenceThroughTheFileBuffer) {
  // Enough data for several 32,768-byte fills, so that blocks, windows and codes meet the
  // buffer's end at every kind of position.
  std::mt19937 rng(19);
  for (const Mix& mix : kMixes) {
    const Bytes stream = random_stream(rng, mix, 150000);
    const Bytes expected = expand(stream);
    for (const size_t length : {7u, 64u, 4096u}) {
      std::FILE* file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), file), stream.size());
      std::rewind(file);
      {
        pcx::ByteSource source(file);
        check_lines(source, expected, length, std::string(mix.name) + " " + std::to_string(length));
      }
      std::fclose(file);
    }
  }
}

TEST(PerfRunDecoder, GroupsMatchTheReferenceFromMemoryAndThroughTheFileBuffer) {
  std::mt19937 rng(29);
  for (const Mix& mix : kMixes) {
    const Bytes stream = random_stream(rng, mix, 3000);
    const Bytes expected = expand(stream);
    for (const size_t chunk : {3u, 64u, 216u, 5000u}) {
      for (const bool streaming : {false, true}) {
        const std::string what = std::string(mix.name) + " chunk " + std::to_string(chunk) +
                                 (streaming ? " streaming" : "");
        pcx::ByteSource memory(stream.data(), stream.size());
        check_groups(memory, expected, chunk, streaming, what);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), file), stream.size());
        std::rewind(file);
        {
          pcx::ByteSource buffered(file);
          check_groups(buffered, expected, chunk, streaming, what + " file");
        }
        std::fclose(file);
      }
    }
  }
}

TEST(PerfRunDecoder, CodesOfEveryCountAtEveryBlockPosition) {
  // Groups of codes behind 0 to 80 literals: a long count in the last byte of a block, windows
  // whose bytes reach 255, empty counts, counts on either side of 15.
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
      const Bytes expected = expand(stream);
      for (const size_t length : {64u, 1000u}) {
        pcx::ByteSource source(stream.data(), stream.size());
        check_lines(source, expected, length, "pad " + std::to_string(pad));
      }
    }
  }
}

}  // namespace
