// Appending the host's images as new pages to an existing PCX or DCX file.
//
// The new file is built in "_temp_file_.dcx" inside a private directory of its own in the
// directory for temporary files: a table of n + m + 2 entries (signature, the offsets of the
// n old and m new pages, 0), the old pages copied byte for byte (never decoded), then the new
// pages from the page writer, then the table again with the offsets. Only the finished file
// replaces the target (platform/posix/file_replace.h); until then the target is only read.
// Appends to one file queue on an exclusive lock of it (platform/posix/file_lock.h).
//
// Names left behind only when the process is killed: the directory
// "<TMPDIR or /tmp>/pcxappend-XXXXXX" holding "_temp_file_.dcx", and, when TMPDIR lies on
// another file system than the target, a copy "<target's directory>/.pcxappend-XXXXXX" (each
// X a letter or digit, as mkdtemp and mkstemp make them).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "codec/byte_io.h"

#include "pcxfilter/format_desc.h"
#include "pcxfilter/records.h"

namespace pcx {

inline constexpr char kAppendTempName[] = "_temp_file_.dcx";
inline constexpr char kAppendTempDirPrefix[] = "pcxappend-";
// How long an append waits for other appends to the same file before it gives up.
inline constexpr std::chrono::milliseconds kAppendLockWait{30000};
// End value of CopyRange that copies up to the end of the file.
inline constexpr uint32_t kToEndOfFile = 0xFFFFFFFFu;
inline constexpr size_t kCopyBufferSize = 65535;

// Copies the bytes of `from` from offset `start` up to, not including, offset `end` to the
// current position of `to`. An end of kToEndOfFile, or one below start (the u32 difference
// wraps), copies up to the end of `from`; a range is never copied past the end of `from`.
// False when the 65,535-byte copy buffer cannot be had or a read or write error occurs.
bool CopyRange(std::FILE* from, std::FILE* to, uint32_t start, uint32_t end) noexcept;

// Adds every image of data.images as a page behind the pages of the file at `path`, which
// becomes a DCX file (whatever options.format_id says). True once the new file has replaced
// the target. False, with the target byte for byte as before, when the target cannot be read,
// is no regular file or holds fewer than 4 bytes, other appends to it hold it longer than
// kAppendLockWait, the private temporary file cannot be made, the page writer fails or the
// host cancels, the result cannot be described by 32-bit offsets, or any read, write or the
// replacement fails. Exceptions from the page writer pass on; the temporary file is removed on
// every path.
//
// An old page runs from its offset up to the next larger offset in the old table, or to the
// end of the file; entries naming the same offset share one copy of its bytes.
bool AppendPages(const char* path, glib::ImageData& data, const glib::PCXSave& options);
// The same with the wait for the lock given.
bool AppendPages(const char* path, glib::ImageData& data, const glib::PCXSave& options,
                 std::chrono::milliseconds lock_wait);

// The new pages of an append: how many, and each written at the sink's position.
class PageProducer {
 public:
  virtual uint32_t count() const = 0;
  // Writes page j (from 0) as a complete PCX image; false fails the append.
  virtual bool write(ByteSink& sink, uint32_t j) = 0;

 protected:
  ~PageProducer() = default;
};

// AppendPages with the new pages from `pages`, by the same rules.
bool AppendPages(const char* path, PageProducer& pages, std::chrono::milliseconds lock_wait);

}  // namespace pcx
