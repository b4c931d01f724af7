// Palette files of every kind --palette reads, well-formed and damaged: the tests' table and
// the fuzzer's seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace palette_cases {

using Bytes = std::vector<uint8_t>;

inline Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// 256 entries of red, green, blue, entry i = (i, 255 - i, i / 2); with the Adobe trailer when
// `count` is given.
inline Bytes table(int count = -1, int transparent = 0xFFFF) {
  Bytes b;
  for (int i = 0; i < 256; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  // The trailer is two big-endian 16-bit numbers, count then transparent index, and takes the file
  // from 768 to 772 bytes: table(16, 3) ends in 00 10 00 03. A count of 0 still writes it; only a
  // negative one leaves it out.
  if (count >= 0) {
    b.insert(b.end(), {uint8_t(count >> 8), uint8_t(count), uint8_t(transparent >> 8),
                       uint8_t(transparent)});
  }
  return b;
}

// A RIFF palette of `count` entries claiming `claimed` in its data chunk, the chunk `length`
// long (0: as the entries need).
inline Bytes riff(unsigned count, unsigned claimed, uint32_t length = 0) {
  // The data starts with the version bytes 00 03 and the claimed count in little-endian order, so
  // 300 is stored as 2C 01. Each entry then takes four bytes.
  Bytes data = {0x00, 0x03, uint8_t(claimed), uint8_t(claimed >> 8)};
  for (unsigned i = 0; i < count; ++i) data.insert(data.end(), {uint8_t(i), 10, 20, 0});
  if (length == 0) length = uint32_t(data.size());
  Bytes b = text("RIFF");
  // Counts the form type (4), the chunk header (8) and the real data, so it stays true even when
  // `length` lies: 20 entries give 84 data bytes and a size of 96.
  const uint32_t riff_size = uint32_t(4 + 8 + data.size());
  for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(riff_size >> s));
  b.insert(b.end(), {'P', 'A', 'L', ' ', 'd', 'a', 't', 'a'});
  for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(length >> s));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline std::string gpl_lines(unsigned count) {
  std::string s;
  for (unsigned i = 0; i < count; ++i) {
    // The remainder keeps every channel within 0 to 255, so the 257-line palette can be refused
    // only for its number of entries.
    s += std::to_string(i % 256) + " " + std::to_string(255 - i % 256) + " 7\tname " +
         std::to_string(i) + "\n";
  }
  return s;
}

// `kind` is compared only for accepted files, so refused ones leave it empty. A transparent value
// of -1 expects no transparent entry.
struct Case {
  const char* name;
  Bytes bytes;
  int entries;  // -1: refused
  const char* kind;
  int transparent = -1;
};

// Many damaged files sit just past a limit: 257 entries, the value 256, 767 raw bytes. A
// transparent index outside the table is not an error: index 40 with 16 entries is accepted and
// reported as none.
inline std::vector<Case> cases() {
  std::string jasc16 = "JASC-PAL\r\n0100\r\n16\r\n";
  for (int i = 0; i < 16; ++i) jasc16 += std::to_string(i * 16) + " 0 255\r\n";
  return {
      {"gimp", text("GIMP Palette\nName: test\nColumns: 4\n#\n" + gpl_lines(16)), 16,
       "GIMP palette"},
      {"gimp-256", text("GIMP Palette\n" + gpl_lines(256)), 256, "GIMP palette"},
      {"gimp-257", text("GIMP Palette\n" + gpl_lines(257)), -1, ""},
      {"gimp-value-256", text("GIMP Palette\n256 0 0 x\n"), -1, ""},
      {"gimp-long-number", text("GIMP Palette\n0000000001 0 0\n"), -1, ""},
      {"gimp-two-numbers", text("GIMP Palette\n1 2\n"), -1, ""},
      {"gimp-empty", text("GIMP Palette\nName: none\n"), -1, ""},
      {"jasc", text(jasc16), 16, "JASC palette"},
      {"jasc-short", text("JASC-PAL\n0100\n16\n1 2 3\n"), -1, ""},
      {"jasc-count-999", text("JASC-PAL\n0100\n999\n"), -1, ""},
      {"jasc-count-huge", text("JASC-PAL\n0100\n99999999999999999999\n"), -1, ""},
      {"jasc-version", text("JASC-PAL\n0200\n1\n1 2 3\n"), -1, ""},
      {"riff", riff(20, 20), 20, "RIFF palette"},
      {"riff-claims-more", riff(20, 200), -1, ""},
      {"riff-claims-300", riff(2, 300), -1, ""},
      {"riff-chunk-past-end", riff(4, 4, 0xFFFFFFF0u), -1, ""},
      {"act-count", table(16, 3), 16, "Adobe colour table", 3},
      {"act-count-0", table(0), -1, ""},
      {"act-count-300", table(300), -1, ""},
      {"act-transparent-outside", table(16, 40), 16, "Adobe colour table"},
      {"raw-768", table(), 256, "raw palette"},
      {"raw-767", Bytes(767, 1), -1, ""},
      {"empty", Bytes{}, -1, ""},
  };
}

}  // namespace palette_cases
