// A careful host for the fuzz targets: guarded pixel buffers with a size cap, a scripted
// progress callback, and in-memory files to hand the module a path.
//
// Everything that breaks a rule of the boundary (a damaged guard, a buffer the host never
// handed out, progress reports out of order) aborts through fail(), which libFuzzer reports as a
// crash together with the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pcxfilter/records.h"
#include "support/test_support.h"

namespace fuzz {

[[noreturn]] void fail(const char* what);
inline void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

// FNV-1a of the input: picks the host's behaviour (cancel, throw, refuse) deterministically, so
// that replaying a file does exactly what the fuzzing run did.
uint64_t input_hash(const uint8_t* data, size_t size) noexcept;

// What the host does during one call.
struct HostScript {
  int32_t cancel_at_report = -1;  // the n-th in-between report (from 1) answers false
  int32_t throw_at_report = -1;   // the n-th in-between report throws HostAbort
  int32_t refuse_alloc = -1;      // the n-th alloc_pixels call (from 1) returns null
  bool no_progress = false;       // the host passes no progress callback
  bool fixed_list = false;        // the image list cannot grow beyond its first storage

  // The script a hash picks: most inputs run a plain host, a few cancel, throw or refuse.
  static HostScript from_hash(uint64_t hash) noexcept;
};

// Thrown by the scripted progress callback; the target catches it after the call.
struct HostAbort {};

// The host: alloc_pixels and progress for glib::ImageData, with state kept in statics since the
// callbacks carry no context. One call at a time.
class GuardedHost {
 public:
  static constexpr uint64_t kMaxBufferBytes = uint64_t{64} << 20;  // one buffer: 64 MiB
  static constexpr uint64_t kMaxTotalBytes = uint64_t{256} << 20;  // all buffers of one call
  static constexpr size_t kGuardBytes = 64;

  explicit GuardedHost(const HostScript& script = {});
  ~GuardedHost();  // releases every buffer handed out
  GuardedHost(const GuardedHost&) = delete;
  GuardedHost& operator=(const GuardedHost&) = delete;

  // Sets alloc_pixels, progress and progress_param of `data`, and the list's growth.
  void attach(glib::ImageData& data) const;

  // After the call: every guard intact, every record in the list points at a buffer handed out
  // here and holds exactly the pixels asked for, and (for a load) every pixel of every record
  // was written: the fourth byte, which the loader always clears, is never the fill pattern.
  // Records marked in `fourth_plane` (pages of 8 bits in 4 planes, whose fourth byte carries
  // the fourth plane) skip that last check.
  void check_after_load(const glib::ImageData& data, size_t first_record,
                        const std::vector<bool>& fourth_plane = {}) const;
  void check_guards() const;
  // Progress reports seen so far form one or more well-ordered sequences: -1 first, then
  // ascending rows up to `total`, then -2, with the given message.
  void check_progress(const char* message) const;

  uint32_t alloc_calls() const;
  uint32_t reports() const;

 private:
  static glib::RGB32* alloc(uint32_t pixel_count);
  static bool progress(glib::ProgressInfo* info);
};

// A file of the given bytes that lives in memory (memfd) and is reached through a path. Reused
// across inputs: set() replaces its content.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  void set(const uint8_t* data, size_t size);
  const char* path() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// A private directory for the files a target writes, inside TMPDIR (scripts/fuzz points that
// at a memory file system and removes it after the run, also what killed workers left). The
// appender's temporary files go below it: TMPDIR is pointed at its "tmp" folder.
class ScratchDir {
 public:
  ScratchDir();
  std::string file(const char* name) const { return dir_.file(name); }
  // Names of the entries of the directory TMPDIR names; it must be empty between calls.
  std::vector<std::string> temp_entries() const;

 private:
  testing_support::TempDir dir_;
  std::string temp_;
};

// Frees the pixel buffers of the records of `data` from `first` on that own their pixels.
void release_owned(glib::ImageData& data, size_t first);

}  // namespace fuzz
