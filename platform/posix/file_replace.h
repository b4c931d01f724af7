// Replacing a file by a finished copy so that it is never seen half-written.
#pragma once

#include <cstdint>

namespace platform {

// Replaces the content of the file at `target` by the content of the file at `source`.
//
// The copy goes into a new file in the target's own directory (made with mkstemp, named
// ".pcxappend-" and six more characters), takes the target's owner and group where that is
// permitted and its permission bits without the set-id and sticky bits, reaches the disk
// (fsync) and is then renamed over the target, and the directory is synced. Whoever opens the
// target sees the old or the new file, never a mix, also when the process dies on the way. A
// target that is a symbolic link stays one: the file it points to is replaced. Other hard
// links to the old file keep the old content. `source` is only read.
//
// False when the target is not an existing regular file or anything fails before the rename;
// the target is then byte for byte as before and the partial copy is removed.
bool replace_with_copy(const char* source, const char* target) noexcept;

// The same replacement without the copy, for a `source` on the target's file system: the
// source file itself gets the owner, group and permission bits, is synced and renamed over
// the target. Where the rename meets another file system after all, it copies as
// replace_with_copy does. After true the source is gone (or, when it was copied, still
// there); after false the target is byte for byte as before and the source is still there.
bool replace_by_rename(const char* source, const char* target) noexcept;

inline constexpr int64_t kCopyUnsupported = -1;  // the kernel cannot copy between the two
inline constexpr int64_t kCopyFailed = -2;       // a read or write error

// Copies up to `limit` bytes in the kernel from offset `in_off` of `in` to offset `out_off` of
// `out`, advancing both offsets, until `limit` bytes are copied or `in` ends. Returns the bytes
// copied, kCopyUnsupported when the kernel cannot copy between these descriptors (nothing was
// copied; the caller copies through a buffer), or kCopyFailed. With `write_back`, writing the
// copied data to disk starts as the copy goes, so that a following fsync has little left.
int64_t kernel_copy(int in, int64_t& in_off, int out, int64_t& out_off, uint64_t limit,
                    bool write_back) noexcept;

// Copies as kernel_copy does, the faster way for the two offsets: in the kernel when they lie
// alike within a memory page, else through a 1 MiB buffer. The kernel moves 64 KiB at a time
// between files, and where the pages of the two files do not line up, every one of them is
// written in two parts: a copy to an offset 4 bytes further on takes half as long again.
int64_t copy_file_data(int in, int64_t& in_off, int out, int64_t& out_off, uint64_t limit,
                       bool write_back) noexcept;

}  // namespace platform
