// The byte sink over a file and over memory, with the buffer of its own and without one (the
// sink writes straight on when its buffer cannot be had): the same bytes, positions and
// rewinds either way, and a direct write to the stream in between picks up where it stands.
#include <cstdint>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

// Writes a header of 12 zero bytes, bytes by put() and write(), one write larger than any
// buffer, then rewinds and fills in the header; returns what tell() said along the way.
std::vector<uint64_t> write_sequence(pcx::ByteSink& sink) {
  std::vector<uint64_t> tells;
  const Bytes header(12, 0), big = pattern(70000, 3), small = pattern(5, 9);
  sink.write(header.data(), header.size());
  tells.push_back(sink.tell());
  for (int i = 0; i < 3; ++i) sink.put(static_cast<uint8_t>(0xC0 + i));
  sink.write(small.data(), small.size());
  tells.push_back(sink.tell());
  sink.write(big.data(), big.size());
  tells.push_back(sink.tell());
  EXPECT_TRUE(sink.rewind());
  tells.push_back(sink.tell());
  const Bytes filled = pattern(12, 77);
  sink.write(filled.data(), filled.size());
  tells.push_back(sink.tell());
  EXPECT_TRUE(sink.flush());
  return tells;
}

Bytes expected_bytes() {
  Bytes out = pattern(12, 77);
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>(0xC0 + i));
  const Bytes small = pattern(5, 9), big = pattern(70000, 3);
  out.insert(out.end(), small.begin(), small.end());
  out.insert(out.end(), big.begin(), big.end());
  return out;
}

Bytes file_bytes(std::FILE* f) {
  std::fflush(f);
  std::fseek(f, 0, SEEK_END);
  Bytes out(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  return out;
}

TEST(ByteSink, SameBytesWithAnyBufferOrNone) {
  const std::vector<uint64_t> tells = {12, 20, 70020, 0, 12};
  for (const size_t buffer : {size_t{0}, size_t{1}, size_t{7}, pcx::kStreamBufferSize}) {
    SCOPED_TRACE(testing::Message() << "buffer " << buffer);
    Bytes memory;
    {
      pcx::ByteSink sink(&memory, buffer);
      EXPECT_EQ(write_sequence(sink), tells);
      EXPECT_FALSE(sink.failed());
    }
    EXPECT_EQ(memory, expected_bytes());

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
      pcx::ByteSink sink(f, buffer);
      EXPECT_EQ(write_sequence(sink), tells);
    }
    EXPECT_EQ(file_bytes(f), expected_bytes());
    std::fclose(f);
  }
}

TEST(ByteSink, DirectWriteInBetween) {
  for (const size_t buffer : {size_t{0}, pcx::kStreamBufferSize}) {
    SCOPED_TRACE(testing::Message() << "buffer " << buffer);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const Bytes a = pattern(10, 1), b = pattern(40000, 2), c = pattern(3, 5);
    {
      pcx::ByteSink sink(f, buffer);
      sink.write(a.data(), a.size());
      EXPECT_TRUE(sink.write_direct(
          [&](std::FILE* out) { return std::fwrite(b.data(), 1, b.size(), out) == b.size(); }));
      EXPECT_EQ(sink.tell(), a.size() + b.size());
      sink.write(c.data(), c.size());
      EXPECT_FALSE(sink.write_direct([](std::FILE*) { return false; }));
      EXPECT_TRUE(sink.flush());
    }
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(file_bytes(f), expected);
    std::fclose(f);
  }
  Bytes memory;
  pcx::ByteSink sink(&memory);
  EXPECT_FALSE(sink.write_direct([](std::FILE*) { return true; }));  // no stream to write to
}

}  // namespace
