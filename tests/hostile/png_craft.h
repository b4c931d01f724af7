// PNG files whose image data is a deflate stream written here bit by bit, for the kinds zlib
// refuses while a more lenient inflater reads them: the reserved distance codes 30 and 31 in a
// fixed-code block, and a dynamic block that declares 32 distance codes or 287 length codes.
// Each kind has a valid twin built the same way, so that a test sees the builder is right.
// Every file is an all-black 200 x 100 RGB image with correct CRCs and check value; used by the
// PNG reader's tests and written among the fuzzer's seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace png_craft {

enum class Block { fixed, dynamic };

struct Kind {
  const char* name;
  Block block;
  unsigned distance_code;   // fixed: the code of the one far match
  unsigned length_codes;    // dynamic: HLIT + 257
  unsigned distance_codes;  // dynamic: HDIST + 1
  bool zlib_reads;
};

inline constexpr Kind kKinds[] = {
    {"fixed block with distance code 29", Block::fixed, 29, 0, 0, true},
    {"fixed block with reserved distance code 30", Block::fixed, 30, 0, 0, false},
    {"fixed block with reserved distance code 31", Block::fixed, 31, 0, 0, false},
    {"dynamic block of 30 distance codes", Block::dynamic, 0, 286, 30, true},
    {"dynamic block of 32 distance codes", Block::dynamic, 0, 286, 32, false},
    {"dynamic block of 287 length codes", Block::dynamic, 0, 287, 30, false},
};

inline constexpr uint32_t kWidth = 200;
inline constexpr uint32_t kHeight = 100;
// The inflated image: each row's filter byte (0) and its samples, all zero.
inline constexpr uint32_t kRawBytes = kHeight * (kWidth * 3 + 1);

// Bits in deflate's order: values from their lowest bit, Huffman codes from their highest.
class Bits {
 public:
  void put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      acc_ |= ((value >> i) & 1u) << fill_;
      if (++fill_ == 8) flush();
    }
  }
  void code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1u, 1);
  }
  std::vector<uint8_t> bytes() {
    if (fill_ > 0) flush();
    return out_;
  }

 private:
  void flush() {
    out_.push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    fill_ = 0;
  }
  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  int fill_ = 0;
};

// The canonical Huffman codes of these code lengths (0: no code).
inline std::vector<uint32_t> canonical(const std::vector<int>& lengths) {
  int count[16] = {};
  for (int l : lengths) ++count[l];
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + static_cast<uint32_t>(count[bits - 1])) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
  }
  return codes;
}

inline void fixed_block(Bits& b, unsigned far_code) {
  b.put(1, 1);  // the last block
  b.put(1, 2);  // fixed codes
  auto literal_zero = [&] { b.code(0x30, 8); };
  auto run_of_258 = [&](unsigned distance_code, int extra_bits) {
    b.code(0xC5, 8);  // length code 285: 258 bytes
    b.code(distance_code, 5);
    b.put(0, extra_bits);
  };
  // 1 + 231 x 258 + 243 bytes, then 258 from far back, then the end of the block.
  literal_zero();
  for (int i = 0; i < 231; ++i) run_of_258(0, 0);
  for (int i = 0; i < 243; ++i) literal_zero();
  // Code 29 has 13 extra bits; the reserved codes are given 14 (as an inflater that extends
  // the table reads them).
  run_of_258(far_code, far_code == 29 ? 13 : 14);
  b.code(0, 7);
}

inline void dynamic_block(Bits& b, unsigned length_codes, unsigned distance_codes) {
  std::vector<int> lit(length_codes, 0);
  lit[0] = 1;
  lit[256] = 2;
  if (length_codes > 286) {
    lit[285] = 3;
    lit[286] = 3;
  } else {
    lit[285] = 2;
  }
  std::vector<int> dist(distance_codes, 0);
  dist[0] = 1;
  dist[1] = 1;
  // The code-length code: 18 (a run of zeros) in 1 bit, the lengths 1, 2 and 3 in 2, 3, 3.
  std::vector<int> cl(19, 0);
  cl[18] = 1;
  cl[1] = 2;
  cl[2] = 3;
  cl[3] = 3;
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  b.put(1, 1);  // the last block
  b.put(2, 2);  // dynamic codes
  b.put(length_codes - 257, 5);
  b.put(distance_codes - 1, 5);
  b.put(18 - 4, 4);
  for (int i = 0; i < 18; ++i) b.put(static_cast<uint32_t>(cl[kOrder[i]]), 3);
  const std::vector<uint32_t> cl_codes = canonical(cl);
  std::vector<int> all = lit;
  all.insert(all.end(), dist.begin(), dist.end());
  for (size_t i = 0; i < all.size();) {
    if (all[i] != 0) {
      b.code(cl_codes[all[i]], cl[all[i]]);
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < all.size() && all[i + run] == 0 && run < 138) ++run;
    // Every run of zeros here is 11 or more long.
    b.code(cl_codes[18], cl[18]);
    b.put(static_cast<uint32_t>(run - 11), 7);
    i += run;
  }
  const std::vector<uint32_t> lit_codes = canonical(lit);
  const std::vector<uint32_t> dist_codes = canonical(dist);
  auto literal_zero = [&] { b.code(lit_codes[0], lit[0]); };
  // 1 + 232 x 258 + 243 bytes.
  literal_zero();
  for (int i = 0; i < 232; ++i) {
    b.code(lit_codes[285], lit[285]);
    b.code(dist_codes[0], dist[0]);  // distance 1
  }
  for (int i = 0; i < 243; ++i) literal_zero();
  b.code(lit_codes[256], lit[256]);
}

inline uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(out.data() + start, out.size() - start));
}

// The zlib stream of the kind: header, the block, the Adler-32 of kRawBytes zeros.
inline std::vector<uint8_t> zlib_stream(const Kind& k) {
  Bits b;
  if (k.block == Block::fixed) {
    fixed_block(b, k.distance_code);
  } else {
    dynamic_block(b, k.length_codes, k.distance_codes);
  }
  std::vector<uint8_t> out{0x78, 0x01};
  const std::vector<uint8_t> body = b.bytes();
  out.insert(out.end(), body.begin(), body.end());
  put32(out, (kRawBytes % 65521u) << 16 | 1u);
  return out;
}

inline std::vector<uint8_t> png_file(const Kind& k) {
  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  put32(header, kWidth);
  put32(header, kHeight);
  header.insert(header.end(), {8, 2, 0, 0, 0});
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", zlib_stream(k));
  chunk(out, "IEND", {});
  return out;
}

}  // namespace png_craft
