#include "codec/page_table.h"

#include <cstring>

namespace pcx {

namespace {

// The entries behind the signature, each handed to `take(uint32_t entry)`, which may stop
// the reading by returning false (the result). Whole words are taken straight from the
// source's buffered window; only a word split across two fills goes through read().
template <typename Take>
bool read_entries(ByteSource& source, Take&& take) {
  for (;;) {
    uint8_t word[4];
    const uint8_t* const p = source.cursor();
    if (source.limit() - p >= 4) {
      std::memcpy(word, p, 4);
      source.advance_to(p + 4);
    } else if (source.read(word, 4) != 4) {
      return true;
    }
    const uint32_t entry = read_le32(word);
    if (entry == 0) return true;
    if (!take(entry)) return false;
  }
}

}  // namespace

bool append_table_entry(PageTable& table, unsigned long entry) noexcept {
  if (table.count == table.capacity) {
    const uint64_t wanted = uint64_t{table.capacity} * 2 > 64 ? uint64_t{table.capacity} * 2 : 64;
    if (wanted > UINT32_MAX || !table.set_capacity(static_cast<uint32_t>(wanted))) return false;
  }
  return table.append(entry);
}

bool read_page_table(ByteSource& source, PageTable& table) noexcept {
  return read_entries(
      source, [&table](uint32_t entry) noexcept { return append_table_entry(table, entry); });
}

uint64_t count_page_table(ByteSource& source) noexcept {
  uint64_t count = 0;
  read_entries(source, [&count](uint32_t) noexcept {
    ++count;
    return true;
  });
  return count;
}

void write_page_table(ByteSink& sink, const PageTable& table) noexcept {
  uint8_t word[4];
  for (uint32_t i = 0; i < table.count; ++i) {
    write_le32(word, static_cast<uint32_t>(table.data[i]));
    sink.write(word, sizeof word);
  }
}

}  // namespace pcx
