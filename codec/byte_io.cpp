#include "codec/byte_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace pcx {

bool FileHolder::close() noexcept {
  if (file_ == nullptr) return false;
  const bool clean = std::ferror(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return clean && closed;
}

ByteSource::ByteSource(std::FILE* file, size_t window) noexcept : file_(file) {
  std::setvbuf(file_, nullptr, _IONBF, 0);
  struct stat st {};
  if (fstat(fileno(file_), &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
  const off_t at = ftello(file_);
  buffer_start_ = at > 0 ? static_cast<uint64_t>(at) : 0;
  // A file shorter than the window needs no more than its length, and no less than the usual
  // buffer; a file of unknown length gets the full window.
  if (size_ != 0 && size_ < window)
    window = std::max(static_cast<size_t>(size_), std::min(window, kStreamBufferSize));
  try {
    buffer_.resize(std::max<size_t>(window, 1));
  } catch (...) {
    failed_ = true;
  }
  base_ = cursor_ = limit_ = buffer_.data();
}

ByteSource::ByteSource(const uint8_t* data, size_t size) noexcept
    : base_(data), cursor_(data), limit_(data + size), size_(size), memory_(data) {}

bool ByteSource::fill() noexcept {
  if (cursor_ < limit_) return true;
  if (file_ == nullptr || failed_) return false;
  buffer_start_ += static_cast<uint64_t>(limit_ - base_);
  base_ = cursor_ = limit_ = buffer_.data();
  const size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  if (got == 0 && std::ferror(file_)) failed_ = true;
  limit_ = base_ + got;
  return got != 0;
}

size_t ByteSource::read(void* dst, size_t n) noexcept {
  auto* out = static_cast<uint8_t*>(dst);
  size_t done = 0;
  while (done < n) {
    if (cursor_ == limit_ && !fill()) break;
    const size_t take = std::min(n - done, static_cast<size_t>(limit_ - cursor_));
    std::memcpy(out + done, cursor_, take);
    cursor_ += take;
    done += take;
  }
  return done;
}

bool ByteSource::seek(uint64_t offset) noexcept {
  if (memory_ != nullptr) {
    const uint64_t clamped = std::min<uint64_t>(offset, size_);
    base_ = memory_;
    cursor_ = memory_ + clamped;
    limit_ = memory_ + size_;
    buffer_start_ = 0;
    return true;
  }
  if (file_ == nullptr || buffer_.empty()) return false;
  // A target inside the current window needs no stream seek.
  if (offset >= buffer_start_ && offset <= buffer_start_ + static_cast<uint64_t>(limit_ - base_)) {
    cursor_ = base_ + (offset - buffer_start_);
    return true;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  buffer_start_ = offset;
  base_ = cursor_ = limit_ = buffer_.data();
  return true;
}

ByteSink::ByteSink(std::FILE* file, size_t buffer_size) noexcept : file_(file) {
  const off_t at = ftello(file_);
  flushed_ = at > 0 ? static_cast<uint64_t>(at) : 0;
  allocate(buffer_size);
}

ByteSink::ByteSink(std::vector<uint8_t>* memory, size_t buffer_size) noexcept
    : memory_(memory), flushed_(memory->size()) {
  allocate(buffer_size);
}

void ByteSink::allocate(size_t buffer_size) noexcept {
  if (buffer_size == 0) return;
  buffer_.reset(new (std::nothrow) uint8_t[buffer_size]);
  if (buffer_ != nullptr) capacity_ = buffer_size;
}

ByteSink::~ByteSink() { flush(); }

void ByteSink::emit(const uint8_t* bytes, size_t n) noexcept {
  if (n == 0) return;
  if (file_ != nullptr) {
    if (std::fwrite(bytes, 1, n, file_) != n) failed_ = true;
  } else {
    try {
      // The block may have been rewound: overwrite from flushed_, then extend.
      if (memory_->size() < flushed_ + n) memory_->resize(flushed_ + n);
      std::memcpy(memory_->data() + flushed_, bytes, n);
    } catch (...) {
      failed_ = true;
    }
  }
  flushed_ += n;
}

void ByteSink::spill() noexcept {
  emit(buffer_.get(), used_);
  used_ = 0;
}

void ByteSink::write(const void* data, size_t n) noexcept {
  const auto* in = static_cast<const uint8_t*>(data);
  if (capacity_ == 0) return emit(in, n);
  while (n != 0) {
    if (used_ == capacity_) spill();
    const size_t take = std::min(n, capacity_ - used_);
    std::memcpy(buffer_.get() + used_, in, take);
    used_ += take;
    in += take;
    n -= take;
  }
}

bool ByteSink::flush() noexcept {
  spill();
  // An unbuffered stream may take bytes whose write failed, and show it only in its flag.
  if (file_ != nullptr && (std::fflush(file_) != 0 || std::ferror(file_) != 0)) failed_ = true;
  return !failed_;
}

bool ByteSink::rewind() noexcept {
  flush();
  if (file_ != nullptr && fseeko(file_, 0, SEEK_SET) != 0) failed_ = true;
  flushed_ = 0;
  return !failed_;
}

}  // namespace pcx
