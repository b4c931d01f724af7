// The DCX page table: the signature kDcxSignature, then one little-endian u32 offset a page,
// each the start of a complete PCX image, ended by a 0 entry. A table is held as its words in
// order: the signature, the offsets, and the 0 at the end when it is written.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"
#include "codec/pcx_format.h"
#include "pcxfilter/array.h"

namespace pcx {

using PageTable = gen::array<unsigned long>;

// Appends one entry, doubling the storage when full: growing by 32 entries would copy the
// table again every 32 entries, and a few megabytes of entries would take minutes. False when
// the storage cannot be had.
bool append_table_entry(PageTable& table, unsigned long entry) noexcept;

// Reads the entries behind the signature from the source's position and appends them to
// `table`: 4-byte words one after another up to a 0 entry or the end of the data (an entry
// cut short is dropped); there is no limit on their number. False only when the table cannot
// be stored; a read error shows in source.failed().
bool read_page_table(ByteSource& source, PageTable& table) noexcept;

// The number of entries read_page_table would read, without storing them.
uint64_t count_page_table(ByteSource& source) noexcept;

// Where the page at sorted[k] ends, of the `count` distinct offsets of a table in ascending
// order: at the next larger offset, or at the end of the file, never past it.
inline uint64_t page_extent_end(const uint32_t* sorted, uint32_t count, uint32_t k,
                                uint64_t file_size) noexcept {
  return k + 1 < count && sorted[k + 1] < file_size ? sorted[k + 1] : file_size;
}

// Writes the words of `table` at the sink's position; a failed write shows in the sink's
// flush.
void write_page_table(ByteSink& sink, const PageTable& table) noexcept;

}  // namespace pcx
