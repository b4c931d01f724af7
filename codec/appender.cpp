#include "codec/appender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "codec/byte_io.h"
#include "codec/page_table.h"
#include "codec/page_writer.h"
#include "codec/pcx_format.h"
#include "platform/posix/file_lock.h"
#include "platform/posix/file_replace.h"
#include "platform/posix/temp_dir.h"

namespace pcx {

namespace {

// CopyRange; with `write_back`, the copied data start on their way to the disk as the copy
// goes, for a file that is synced next.
bool copy_range(std::FILE* from, std::FILE* to, uint32_t start, uint32_t end,
                bool write_back) noexcept {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyBufferSize]);
  if (buffer == nullptr) return false;
  // The u32 difference: an end below start wraps to a large total, so such a range runs to
  // the end of the file like kToEndOfFile does.
  const uint64_t total = end == kToEndOfFile ? UINT64_MAX : static_cast<uint32_t>(end - start);

  // Between two files the copy goes by descriptor (in the kernel, or through a large buffer
  // where the pages do not line up); the 65,535-byte buffer serves streams without one.
  if (std::fflush(to) != 0) return false;
  const int in = fileno(from), out = fileno(to);
  int64_t in_off = start, out_off = ftello(to);
  if (in >= 0 && out >= 0 && out_off >= 0) {
    const int64_t copied = platform::copy_file_data(in, in_off, out, out_off, total, write_back);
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

}  // namespace

bool CopyRange(std::FILE* from, std::FILE* to, uint32_t start, uint32_t end) noexcept {
  return copy_range(from, to, start, end, false);
}

namespace {

// The stream position as a page offset; false when it cannot be told or does not fit 32 bits.
bool page_offset(uint64_t position, unsigned long& entry) noexcept {
  if (position > UINT32_MAX) return false;
  entry = static_cast<unsigned long>(position);
  return true;
}

// Where the old pages go. Page i of the old file runs from its offset up to the next larger
// offset that the table names, or to the end of the file (a single PCX image is one page
// from offset 0). Each distinct offset's bytes are copied once, in the order the table first
// names them, and every entry naming that offset points to the copy. So no byte of the old
// file is copied twice, whatever order the table lists its offsets in; for offsets that
// ascend this is the old layout byte for byte: the pages back to back, the last running to
// the end of the file.
class OldPages {
 public:
  // Collects the distinct offsets of entries 1 to n. False when memory runs out.
  bool collect(const PageTable& table, uint32_t n, uint64_t old_size) noexcept {
    old_size_ = old_size;
    offsets_.reset(new (std::nothrow) uint32_t[n]);
    if (n != 0 && offsets_ == nullptr) return false;
    for (uint32_t i = 0; i < n; ++i) offsets_[i] = static_cast<uint32_t>(table.at(i + 1));
    std::sort(offsets_.get(), offsets_.get() + n);
    count_ =
        static_cast<uint32_t>(std::unique(offsets_.get(), offsets_.get() + n) - offsets_.get());
    positions_.reset(new (std::nothrow) uint64_t[count_]);
    if (count_ != 0 && positions_ == nullptr) return false;
    std::fill(positions_.get(), positions_.get() + count_, kUnplaced);
    return true;
  }

  // Works out every old page's place behind a table of `table_bytes`, before anything is
  // copied. False when a place, or the first new page's (when `more` follow), would not fit
  // 32 bits, or a page of a file beyond 4 GiB ends at 0xFFFFFFFF, which CopyRange cannot
  // tell from the end of the file.
  bool place(const PageTable& table, uint32_t n, uint64_t table_bytes, bool more) noexcept {
    begin_ = table_bytes;
    uint64_t next = table_bytes;
    for (uint32_t i = 1; i <= n; ++i) {
      const uint32_t k = index_of(table.at(i));
      if (positions_[k] != kUnplaced) continue;
      if (next > UINT32_MAX) return false;
      if (end(k) == kToEndOfFile && end(k) != old_size_) return false;
      positions_[k] = next;
      next += end(k) - start(k);
    }
    end_ = next;
    return !more || next <= UINT32_MAX;
  }

  // Copies the pages where place() put them and sets entries 1 to n to their new offsets.
  // Pages that lie back to back in the old file and follow each other in the table are
  // copied in one range. `write_back` as for copy_range.
  bool copy(std::FILE* existing, std::FILE* temp, PageTable& table, uint32_t n, bool write_back) {
    uint64_t written = begin_;
    for (uint32_t i = 1; i <= n;) {
      uint32_t k = index_of(table.at(i));
      if (positions_[k] != written || end(k) == start(k)) {
        table.at(i) = static_cast<unsigned long>(positions_[k]);
        ++i;
        continue;
      }
      const uint64_t run_start = start(k);
      uint32_t last = i;
      for (; last < n; ++last) {
        const uint32_t next = index_of(table.at(last + 1));
        if (next != k + 1 || start(next) != end(k) ||
            positions_[next] != written + (end(k) - run_start) || end(next) == start(next)) {
          break;
        }
        k = next;
      }
      const uint64_t run_end = end(k);
      if (!copy_range(existing, temp, static_cast<uint32_t>(run_start),
                      run_end == old_size_ ? kToEndOfFile : static_cast<uint32_t>(run_end),
                      write_back)) {
        return false;
      }
      written += run_end - run_start;
      // The file may have been cut short behind our back: the table would not match.
      const off_t at = ftello(temp);
      if (at < 0 || static_cast<uint64_t>(at) != written) return false;
      for (; i <= last; ++i) {
        table.at(i) = static_cast<unsigned long>(positions_[index_of(table.at(i))]);
      }
    }
    return written == end_;
  }

 private:
  static constexpr uint64_t kUnplaced = UINT64_MAX;

  uint32_t index_of(unsigned long offset) const noexcept {
    return static_cast<uint32_t>(
        std::lower_bound(offsets_.get(), offsets_.get() + count_, static_cast<uint32_t>(offset)) -
        offsets_.get());
  }
  uint64_t start(uint32_t k) const noexcept { return std::min<uint64_t>(offsets_[k], old_size_); }
  uint64_t end(uint32_t k) const noexcept {
    return page_extent_end(offsets_.get(), count_, k, old_size_);
  }

  std::unique_ptr<uint32_t[]> offsets_;
  std::unique_ptr<uint64_t[]> positions_;
  uint32_t count_ = 0;
  uint64_t old_size_ = 0;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
};

}  // namespace

bool AppendPages(const char* path, glib::ImageData& data, const glib::PCXSave& options) {
  return AppendPages(path, data, options, kAppendLockWait);
}

namespace {

// The host's images, through the page writer.
class ImagePages final : public PageProducer {
 public:
  ImagePages(glib::ImageData& data, const glib::PCXSave& options) noexcept
      : data_(data), options_(options) {}
  uint32_t count() const override { return data_.images.count; }
  bool write(ByteSink& sink, uint32_t j) override { return WritePcxPage(sink, data_, options_, j); }

 private:
  glib::ImageData& data_;
  const glib::PCXSave& options_;
};

}  // namespace

bool AppendPages(const char* path, glib::ImageData& data, const glib::PCXSave& options,
                 std::chrono::milliseconds lock_wait) {
  ImagePages pages(data, options);
  return AppendPages(path, pages, lock_wait);
}

bool AppendPages(const char* path, PageProducer& pages, std::chrono::milliseconds lock_wait) {
  // Appends to one file queue on its lock, held from the first read until the new file has
  // replaced the old one; otherwise the last of two overlapping appends would drop the
  // other's pages.
  platform::ReplaceLock lock;
  if (!lock.acquire(path, lock_wait)) return false;
  FileHolder existing(lock.open_stream());
  if (!existing) return false;

  // "_temp_file_.dcx" in a directory of our own: nobody can plant a link at its path, and two
  // appends at the same time each have their own file.
  platform::PrivateTempDir temp_dir;
  if (!temp_dir.create(kAppendTempDirPrefix)) return false;
  FileHolder temp(temp_dir.create_file(kAppendTempName, "wb"));
  if (!temp) return false;

  // The old file is read through a source, the new one written through a sink; only the
  // copy of the old pages goes between the two streams directly.
  ByteSource source(existing.get());
  uint8_t word[4];
  if (source.read(word, sizeof word) != sizeof word) return false;
  struct stat old_stat {
  }, temp_stat{};
  if (fstat(fileno(existing.get()), &old_stat) != 0) return false;
  if (fstat(fileno(temp.get()), &temp_stat) != 0) return false;
  const uint64_t old_size = static_cast<uint64_t>(old_stat.st_size);
  // On the target's file system the finished file itself is renamed into place, so it is
  // written to the disk as it is built; elsewhere it is copied beside the target at the end.
  const bool same_file_system = temp_stat.st_dev == old_stat.st_dev;

  // The new table: the signature, the n old and m new page offsets, and 0. Until its page is
  // copied, an old page's entry holds its old offset. A single image, whatever it holds, is
  // one old page at offset 0.
  const uint32_t m = pages.count();
  const bool dcx = read_le32(word) == kDcxSignature;
  PageTable table(64, 32);
  if (!append_table_entry(table, kDcxSignature)) return false;
  if (dcx) {
    if (!read_page_table(source, table) || source.failed()) return false;
  } else {
    if (!append_table_entry(table, 0)) return false;
  }
  const uint32_t n = table.count - 1;
  if (uint64_t{n} + m + 2 > UINT32_MAX) return false;
  for (uint32_t j = 0; j <= m; ++j) {
    if (!append_table_entry(table, 0)) return false;
  }
  OldPages old_pages;
  if (!old_pages.collect(table, n, old_size)) return false;
  if (!old_pages.place(table, n, uint64_t{table.count} * 4, m != 0)) return false;

  {
    ByteSink sink(temp.get());
    write_page_table(sink, table);
    const bool copied = sink.write_direct([&](std::FILE* out) {
      return old_pages.copy(existing.get(), out, table, n, same_file_system);
    });
    if (!copied) return false;
    for (uint32_t j = 0; j < m; ++j) {
      if (!page_offset(sink.tell(), table.at(n + 1 + j))) return false;
      if (!pages.write(sink, j)) return false;
    }
    if (!sink.rewind()) return false;
    write_page_table(sink, table);
    if (!sink.flush()) return false;
  }

  // Both streams are closed before the replacement; a flagged error or a failed close means
  // the temporary file may be incomplete, and it never replaces the target.
  const bool read_clean = existing.close();
  if (!temp.close() || !read_clean) return false;
  const char* finished = temp_dir.file_path().c_str();
  return same_file_system ? platform::replace_by_rename(finished, path)
                          : platform::replace_with_copy(finished, path);
}

}  // namespace pcx
