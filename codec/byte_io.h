// The codec's streams: the one holder of a FILE*, and buffered byte sources and sinks.
//
// The codec reads and writes through these instead of calling stdio per byte: a source or
// sink over a FILE* keeps its own 32,768-byte buffer, and one over memory lets tests and
// fuzzers run the codec without touching the disk. The hot accessors are inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace pcx {

inline constexpr size_t kStreamBufferSize = 32768;
// The loader's read window: large reads cost fewer calls and copies, and still fit the
// second-level cache beside the line buffers.
inline constexpr size_t kLoadWindowSize = 262144;

// Owns one stream and closes it when it goes, unless it was closed before through close().
class FileHolder {
 public:
  explicit FileHolder(std::FILE* file = nullptr) noexcept : file_(file) {}
  ~FileHolder() { close(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  std::FILE* get() const noexcept { return file_; }
  explicit operator bool() const noexcept { return file_ != nullptr; }
  // Closes the stream; afterwards the holder holds none. True when there was a stream, no
  // error had been flagged on it and fclose succeeded (so that buffered data reached the file).
  bool close() noexcept;

 private:
  std::FILE* file_;
};

class ByteSource {
 public:
  // Reads `file` from its current position through a buffer of its own of `window` bytes; a
  // shorter file gets one of its own length, or of kStreamBufferSize if that is more (and
  // still less than `window`). The stream's own buffering is switched off; the caller keeps
  // ownership of the stream.
  explicit ByteSource(std::FILE* file, size_t window = kStreamBufferSize) noexcept;
  // Reads `size` bytes of memory that outlive the source.
  ByteSource(const uint8_t* data, size_t size) noexcept;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // The next byte, or -1 at the end of the data (or after a read error).
  int get() noexcept {
    if (cursor_ == limit_ && !fill()) return -1;
    return *cursor_++;
  }
  // Copies up to n bytes to dst; returns how many were copied.
  size_t read(void* dst, size_t n) noexcept;
  // Moves to an absolute offset. Offsets beyond the end are allowed: reads there find the end.
  // False only when the underlying stream cannot seek.
  bool seek(uint64_t offset) noexcept;
  uint64_t tell() const noexcept { return buffer_start_ + static_cast<uint64_t>(cursor_ - base_); }
  // Length of the data behind the source (the file's length for a file).
  uint64_t size() const noexcept { return size_; }
  // True once a read from the underlying stream failed (not merely reached the end).
  bool failed() const noexcept { return failed_; }

  // Direct access to buffered bytes for decode loops: [cursor(), limit()) are valid; consume
  // them with advance_to(); fill() loads more when the window is empty (false at the end).
  const uint8_t* cursor() const noexcept { return cursor_; }
  const uint8_t* limit() const noexcept { return limit_; }
  void advance_to(const uint8_t* p) noexcept { cursor_ = p; }
  bool fill() noexcept;

 private:
  std::FILE* file_ = nullptr;
  const uint8_t* base_ = nullptr;    // start of the current window
  const uint8_t* cursor_ = nullptr;  // next byte
  const uint8_t* limit_ = nullptr;   // end of the current window
  uint64_t buffer_start_ = 0;        // offset of base_ in the data
  uint64_t size_ = 0;
  bool failed_ = false;
  const uint8_t* memory_ = nullptr;
  std::vector<uint8_t> buffer_;
};

class ByteSink {
 public:
  // Writes to `file` at its current position through a buffer of `buffer_size` bytes of its
  // own, on the heap (a sink lives on the host's thread stack); when the buffer cannot be had,
  // or its size is 0, every write goes straight on. The caller keeps ownership of the stream;
  // the destructor flushes what is buffered.
  explicit ByteSink(std::FILE* file, size_t buffer_size = kStreamBufferSize) noexcept;
  // Appends to `memory`, buffered in the same way.
  explicit ByteSink(std::vector<uint8_t>* memory, size_t buffer_size = kStreamBufferSize) noexcept;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ~ByteSink();

  void put(uint8_t byte) noexcept {
    if (used_ == capacity_) {
      spill();
      if (capacity_ == 0) return emit(&byte, 1);
    }
    buffer_[used_++] = byte;
  }
  void write(const void* data, size_t n) noexcept;
  // Offset of the next byte from the start of the file (or of the memory block).
  uint64_t tell() const noexcept { return flushed_ + used_; }
  // Writes out what is buffered; false when any write so far failed.
  bool flush() noexcept;
  // Flushes, then moves to offset 0 so the next bytes overwrite the start.
  bool rewind() noexcept;
  // True once any write failed.
  bool failed() const noexcept { return failed_; }
  // Writes out what is buffered, then lets `direct(std::FILE*)` write to the stream itself
  // (a copy between descriptors); the sink goes on where the stream then stands. False for a
  // sink over memory, when `direct` fails, or when any write so far failed.
  template <typename Direct>
  bool write_direct(Direct&& direct) {
    if (file_ == nullptr || !flush()) return false;
    const bool done = direct(file_);
    const off_t at = ftello(file_);
    if (at < 0) failed_ = true;
    flushed_ = at > 0 ? static_cast<uint64_t>(at) : 0;
    return done && !failed_;
  }

 private:
  void allocate(size_t buffer_size) noexcept;
  // Writes n bytes at flushed_ and moves it on.
  void emit(const uint8_t* bytes, size_t n) noexcept;
  void spill() noexcept;

  std::FILE* file_ = nullptr;
  std::vector<uint8_t>* memory_ = nullptr;
  uint64_t flushed_ = 0;  // offset of buffer_[0]
  size_t used_ = 0;
  bool failed_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;  // the buffer's size, 0 without one
};

}  // namespace pcx
