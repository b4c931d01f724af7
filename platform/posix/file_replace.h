// Replacing a file by a finished copy so that it is never seen half-written.
#pragma once

#include <cstdint>

namespace platform {

// Replaces the content of the file at `target` by the content of the file at `source`.
//
// The copy goes into a new file in the target's own directory (made with mkstemp), reaches
// the disk (fsync), takes the target's permission bits and is then renamed over the target,
// and the directory is synced. Whoever opens the target sees the old or the new file, never a
// mix, also when the process dies on the way. A target that is a symbolic link stays one: the
// file it points to is replaced. `source` is only read.
//
// False when the target is not an existing regular file or anything fails before the rename;
// the target is then byte for byte as before and the partial copy is removed.
bool replace_with_copy(const char* source, const char* target) noexcept;

// Copies everything from the current position of `from` to the current position of `to` (two
// open descriptors), in the kernel where it can. Returns the number of bytes copied, or -1 on
// a read or write error.
int64_t copy_to_end(int from, int to) noexcept;

}  // namespace platform
