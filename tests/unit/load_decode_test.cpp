// The run decoder against a plain reading of the same bytes: random streams of literals,
// counts (0 to 63, values from 0xC0 up included) and long chains of high bytes, cut into
// lines of many lengths, across several reader windows.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A coded stream and its plain expansion (every run expanded, in order).
struct Stream {
  Bytes coded, plain;
};

Stream random_stream(size_t tokens, uint32_t seed) {
  std::mt19937 random(seed);
  Stream s;
  for (size_t t = 0; t < tokens; ++t) {
    const uint32_t kind = random() % 8;
    if (kind < 3) {
      const auto v = static_cast<uint8_t>(random() % 0xC0);  // a literal
      s.coded.push_back(v);
      s.plain.push_back(v);
    } else if (kind < 6) {
      // A code whose value has the top bits set: chains of high bytes.
      const uint32_t count = random() % 4;
      const auto v = static_cast<uint8_t>(0xC0 + random() % 64);
      s.coded.push_back(static_cast<uint8_t>(0xC0 | count));
      s.coded.push_back(v);
      s.plain.insert(s.plain.end(), count, v);
    } else {
      const uint32_t count = random() % 64;
      const auto v = static_cast<uint8_t>(random());
      s.coded.push_back(static_cast<uint8_t>(0xC0 | count));
      s.coded.push_back(v);
      s.plain.insert(s.plain.end(), count, v);
    }
  }
  return s;
}

TEST(RunDecoder, MatchesAPlainReadingForEveryLineLength) {
  const size_t lengths[] = {1, 2, 3, 7, 62, 63, 64, 65, 127, 128, 129, 200, 4095, 40000};
  uint32_t seed = 7;
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const Stream s = random_stream(60000, seed++);
    pcx::ByteSource source(s.coded.data(), s.coded.size());
    pcx::RunDecoder decoder(source);
    Bytes line(length + pcx::kLineSlack);
    size_t lines = 0;
    while (decoder.next_line(line.data(), length)) {
      ASSERT_LE((lines + 1) * length, s.plain.size());
      ASSERT_TRUE(std::equal(line.begin(), line.begin() + static_cast<long>(length),
                             s.plain.begin() + static_cast<long>(lines * length)))
          << "line " << lines;
      ++lines;
    }
    EXPECT_EQ(lines, s.plain.size() / length);
  }
}

TEST(RunDecoder, AcrossFileWindows) {
  // The same through a file, whose 32 KiB windows split codes from their values.
  const Stream s = random_stream(200000, 99);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(s.coded.data(), 1, s.coded.size(), file), s.coded.size());
  std::rewind(file);
  {
    pcx::ByteSource source(file);
    pcx::RunDecoder decoder(source);
    const size_t length = 333;
    Bytes line(length + pcx::kLineSlack);
    size_t lines = 0;
    while (decoder.next_line(line.data(), length)) {
      ASSERT_TRUE(std::equal(line.begin(), line.begin() + static_cast<long>(length),
                             s.plain.begin() + static_cast<long>(lines * length)))
          << "line " << lines;
      ++lines;
    }
    EXPECT_EQ(lines, s.plain.size() / length);
  }
  std::fclose(file);
}

}  // namespace
