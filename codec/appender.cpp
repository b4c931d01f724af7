#include "codec/appender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "codec/byte_io.h"
#include "codec/page_writer.h"
#include "codec/pcx_format.h"
#include "gen/array.h"
#include "platform/posix/file_replace.h"
#include "platform/posix/temp_dir.h"

namespace pcx {

bool FileHolder::close() noexcept {
  if (file_ == nullptr) return false;
  const bool clean = std::ferror(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return clean && closed;
}

bool CopyRange(std::FILE* from, std::FILE* to, uint32_t start, uint32_t end) noexcept {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyBufferSize]);
  if (buffer == nullptr) return false;
  // The u32 difference: an end below start wraps to a large total, so such a range runs to
  // the end of the file like kToEndOfFile does.
  const uint64_t total = end == kToEndOfFile ? UINT64_MAX : static_cast<uint32_t>(end - start);

  // Between two files the kernel copies (no pass through user memory); the buffer serves
  // streams it cannot copy between.
  if (std::fflush(to) != 0) return false;
  const int in = fileno(from), out = fileno(to);
  int64_t in_off = start, out_off = ftello(to);
  if (in >= 0 && out >= 0 && out_off >= 0) {
    const int64_t copied = platform::kernel_copy(in, in_off, out, out_off, total, false);
    if (copied == platform::kCopyFailed) return false;
    if (copied != platform::kCopyUnsupported) return fseeko(to, out_off, SEEK_SET) == 0;
  }

  if (fseeko(from, start, SEEK_SET) != 0) return false;
  uint64_t done = 0;
  while (done < total) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(total - done, kCopyBufferSize));
    const size_t got = std::fread(buffer.get(), 1, ask, from);
    if (got == 0) break;
    if (std::fwrite(buffer.get(), 1, got, to) != got) return false;
    done += got;
  }
  return std::ferror(from) == 0 && std::ferror(to) == 0;
}

namespace {

using Table = gen::array<unsigned long>;

// Writes the table as little-endian u32 entries at the stream's position.
bool write_table(std::FILE* out, Table& table) {
  uint8_t chunk[4096];
  size_t used = 0;
  for (uint32_t i = 0; i < table.count; ++i) {
    write_le32(chunk + used, static_cast<uint32_t>(table.at(i)));
    used += 4;
    if (used == sizeof chunk || i + 1 == table.count) {
      if (std::fwrite(chunk, 1, used, out) != used) return false;
      used = 0;
    }
  }
  return true;
}

// The stream position as a page offset; false when it cannot be told or does not fit 32 bits.
bool page_offset(uint64_t position, unsigned long& entry) noexcept {
  if (position > UINT32_MAX) return false;
  entry = static_cast<unsigned long>(position);
  return true;
}

bool position_of(std::FILE* stream, unsigned long& entry) noexcept {
  const off_t at = ftello(stream);
  return at >= 0 && page_offset(static_cast<uint64_t>(at), entry);
}

// How many bytes CopyRange(start, end) carries over from a file of `size` bytes.
uint64_t copied_length(uint32_t start, uint32_t end, uint64_t size) noexcept {
  const uint64_t from = std::min<uint64_t>(start, size);
  const uint64_t rest = size - from;
  return end == kToEndOfFile ? rest : std::min<uint64_t>(static_cast<uint32_t>(end - start), rest);
}

// Old page i runs from its offset to the next page's offset, the last to the end of the file
// (a single PCX image is page 1 from offset 0).
uint32_t page_start(const Table& table, bool dcx, uint32_t i) {
  return dcx ? static_cast<uint32_t>(table.at(i)) : 0;
}
uint32_t page_end(const Table& table, bool dcx, uint32_t i, uint32_t n) {
  return dcx && i < n ? static_cast<uint32_t>(table.at(i + 1)) : kToEndOfFile;
}

// Reads the old table on from offset 4 up to its 0 entry or the end of the file and appends
// its entries to `table`; n becomes their number.
bool read_old_table(std::FILE* existing, Table& table, uint32_t& n) noexcept {
  uint8_t word[4];
  while (std::fread(word, 1, 4, existing) == 4) {
    const uint32_t entry = read_le32(word);
    if (entry == 0) break;
    if (!append_table_entry(table, entry)) return false;
    ++n;
  }
  return std::ferror(existing) == 0;
}

// True when every old page and the first new one will start at an offset that fits 32 bits,
// worked out before anything is written: an old table can make pages overlap or run to the
// end of the file many times over.
bool offsets_fit(const Table& table, bool dcx, uint32_t n, uint32_t m, uint64_t old_size) {
  uint64_t next_page = uint64_t{table.count} * 4;
  for (uint32_t i = 1; i <= n; ++i) {
    if (next_page > UINT32_MAX) return false;
    next_page += copied_length(page_start(table, dcx, i), page_end(table, dcx, i, n), old_size);
  }
  return m == 0 || next_page <= UINT32_MAX;
}

// Copies the n old pages behind the table and sets their entries to their new offsets.
//
// Old pages whose offsets ascend lie back to back, the last running to the end of the file (a
// page whose next offset lies below its own runs there too), so one copy to the end carries a
// whole run of them, with the same bytes as a copy page by page. A file too large for its
// offsets to reach the end is copied page by page.
bool copy_old_pages(std::FILE* existing, std::FILE* temp, Table& table, bool dcx, uint32_t n,
                    uint64_t old_size) {
  const bool merge = dcx && old_size <= UINT32_MAX;
  for (uint32_t i = 1; i <= n;) {
    uint32_t last = i;
    while (merge && last < n && table.at(last + 1) >= table.at(last)) ++last;
    const uint32_t start = page_start(table, dcx, i);
    const uint32_t end = last == i ? page_end(table, dcx, i, n) : kToEndOfFile;
    unsigned long position = 0;
    if (!position_of(temp, position)) return false;
    if (!CopyRange(existing, temp, start, end)) return false;
    // Each page of the run lands where the bytes before it end (offsets beyond the end of the
    // old file give empty pages).
    const uint64_t base = std::min<uint64_t>(start, old_size);
    for (; i <= last; ++i) {
      const uint64_t from = std::min<uint64_t>(page_start(table, dcx, i), old_size);
      if (!page_offset(position + (from - base), table.at(i))) return false;
    }
  }
  return true;
}

}  // namespace

bool AppendPages(const char* path, glib::ImageData& data, const glib::PCXSave& options) {
  FileHolder existing(std::fopen(path, "rbe"));
  if (!existing) return false;

  // "_temp_file_.dcx" in a directory of our own: nobody can plant a link at its path, and two
  // appends at the same time each have their own file.
  platform::PrivateTempDir temp_dir;
  if (!temp_dir.create("pcxappend-")) return false;
  FileHolder temp(temp_dir.create_file(kAppendTempName, "wb"));
  if (!temp) return false;

  uint8_t word[4];
  if (std::fread(word, 1, 4, existing.get()) != 4) return false;
  struct stat old_stat {};
  if (fstat(fileno(existing.get()), &old_stat) != 0) return false;
  const uint64_t old_size = static_cast<uint64_t>(old_stat.st_size);

  // The new table: the signature, the n old and m new page offsets, and 0. Until its page is
  // copied, an old page's entry holds its old offset. A single image, whatever it holds, is
  // one old page.
  const uint32_t m = data.images.count;
  const bool dcx = read_le32(word) == kDcxSignature;
  Table table(64, 32);
  uint32_t n = 0;
  if (!append_table_entry(table, kDcxSignature)) return false;
  if (dcx) {
    if (!read_old_table(existing.get(), table, n)) return false;
  } else {
    if (!append_table_entry(table, 0)) return false;
    n = 1;
  }
  if (uint64_t{n} + m + 2 > UINT32_MAX) return false;
  for (uint32_t j = 0; j <= m; ++j) {
    if (!append_table_entry(table, 0)) return false;
  }
  if (!offsets_fit(table, dcx, n, m, old_size)) return false;

  if (!write_table(temp.get(), table)) return false;
  if (!copy_old_pages(existing.get(), temp.get(), table, dcx, n, old_size)) return false;
  {
    ByteSink sink(temp.get());
    for (uint32_t j = 0; j < m; ++j) {
      if (!page_offset(sink.tell(), table.at(n + 1 + j))) return false;
      if (!WritePcxPage(sink, data, options, j)) return false;
    }
    if (!sink.flush()) return false;
  }
  if (fseeko(temp.get(), 0, SEEK_SET) != 0 || !write_table(temp.get(), table)) return false;

  // Both streams are closed before the copy; a flagged error or a failed close means the
  // temporary file may be incomplete, and it never replaces the target.
  const bool read_clean = existing.close();
  if (!temp.close() || !read_clean) return false;
  return platform::replace_with_copy(temp_dir.file_path().c_str(), path);
}

}  // namespace pcx
