#include "host/formats/page_sink.h"

#include <algorithm>

#include "host/base/host_memory.h"

namespace pcxtool::formats {

PageSink::PageSink(glib::ImageData& data, const ReadHooks& hooks, std::string* error)
    : data_(data), hooks_(hooks), error_(error), first_(data.images.count) {}

PageSink::~PageSink() {
  if (kept_) return;
  for (uint32_t i = first_; i < data_.images.count; ++i) release_image(data_.images.data[i]);
  data_.images.count = first_;
  if (hooks_.alpha != nullptr && hooks_.alpha->size() > first_) hooks_.alpha->resize(first_);
}

glib::RGB32* PageSink::begin_page(uint64_t width, uint64_t height, double x_dpi, double y_dpi) {
  if (width == 0 || height == 0) {
    fail(ReadResult::failed, "the image has no pixels");
    return nullptr;
  }
  if (width > kMaxSide || height > kMaxSide) {
    fail(ReadResult::too_large, "an image of " + std::to_string(width) + "x" +
                                    std::to_string(height) + " is larger than " +
                                    std::to_string(kMaxSide) + " pixels a side");
    return nullptr;
  }
  uint64_t count = 0;
  checked_mul(width, height, &count);  // both at most 65535: cannot overflow
  glib::RGB32* pixels = alloc_pixels_wide(count);
  if (pixels == nullptr) {
    // The allocator's HostMemory records whether the limit or memory refused it.
    fail(ReadResult::too_large,
         "an image of " + std::to_string(count) + " pixels could not be allocated");
    return nullptr;
  }
  glib::ImageDesc record;
  record.pixels = pixels;
  record.width = static_cast<uint32_t>(width);
  record.height = static_cast<uint32_t>(height);
  if (x_dpi > 0 && y_dpi > 0 && x_dpi < 1e6 && y_dpi < 1e6) {
    record.x_resolution = x_dpi;
    record.y_resolution = y_dpi;
  }
  const bool appended = make_room() && data_.images.append(record);
  // The new record takes ownership; when it could not be appended the buffer is released.
  adopt_buffers(data_, appended ? data_.images.count - 1 : data_.images.count);
  if (!appended) {
    fail(ReadResult::no_memory, "out of memory");
    return nullptr;
  }
  return pixels;
}

bool PageSink::make_room() {
  // The list grows by half its size at a time, so a file of many pages is read in linear time
  // (the list's own growth is a fixed step).
  auto& images = data_.images;
  if (images.count < images.capacity) return true;
  const uint32_t more = std::max<uint32_t>(images.capacity / 2, 64);
  return images.capacity <= UINT32_MAX - more && images.set_capacity(images.capacity + more);
}

bool PageSink::wanted(uint32_t page, bool or_later) const {
  return !hooks_.wanted || hooks_.wanted(page, or_later);
}

bool PageSink::skip_page(uint64_t width, uint64_t height) {
  glib::ImageDesc record;
  record.width = static_cast<uint32_t>(std::min<uint64_t>(width, UINT32_MAX));
  record.height = static_cast<uint32_t>(std::min<uint64_t>(height, UINT32_MAX));
  if (!make_room() || !data_.images.append(record)) {
    return fail(ReadResult::no_memory, "out of memory");
  }
  return true;
}

glib::ImageDesc& PageSink::page() { return data_.images.data[data_.images.count - 1]; }

bool PageSink::progress(uint64_t rows_done, uint64_t rows_total) {
  if (!hooks_.progress || hooks_.progress(rows_done, rows_total)) return true;
  return fail(ReadResult::cancelled, "cancelled");
}

bool PageSink::fail(ReadResult r, const std::string& message) {
  if (result_ == ReadResult::ok) {
    result_ = r;
    if (error_ != nullptr) *error_ = message;
  }
  return false;
}

ReadResult PageSink::finish() {
  if (result_ == ReadResult::ok && data_.images.count == first_) {
    fail(ReadResult::failed, "the file holds no image");
  }
  kept_ = result_ == ReadResult::ok;
  return result_;
}

uint32_t PageSink::pages() const { return data_.images.count - first_; }

}  // namespace pcxtool::formats
