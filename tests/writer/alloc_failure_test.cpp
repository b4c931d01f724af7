// The page writer when memory runs out: a quantizer that returns no buffers and a line buffer
// that cannot be had. This program replaces the nothrow forms of operator new (the quantizer
// allocates its output with the scalar form, the writer its line buffer with the array form)
// so that a test can make them fail.
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/page_writer.h"
#include "support/test_support.h"

namespace {
bool fail_scalar = false;
bool fail_array = false;
}  // namespace

// Every replacement stays out of line, as the library's own forms are: inlined into a caller,
// a new expression would seem to get memory from malloc, or a delete to free memory of the
// wrong kind.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (fail_scalar) return nullptr;
  return std::malloc(n != 0 ? n : 1);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (fail_array) return nullptr;
  return std::malloc(n != 0 ? n : 1);
}
// Blocks from the forms above are released through the ordinary forms.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }

namespace {

std::vector<int32_t> reports;
bool record(glib::ProgressInfo* info) {
  reports.push_back(info->current);
  return true;
}

struct Page {
  glib::ImageData data;
  glib::PCXSave options;
  std::vector<uint8_t> out;
  Page() {
    testing_support::init_image_data(data);
    data.progress = &record;
    glib::ImageDesc& image = testing_support::add_image(data, 640, 480);
    for (size_t p = 0; p < 640 * 480; ++p) image.pixels[p] = testing_support::rgb(9, 9, 9);
    reports.clear();
  }
  bool write(uint32_t bits) {
    options.bits_per_pixel = bits;
    pcx::ByteSink sink(&out);
    return pcx::WritePcxPage(sink, data, options, 0);
  }
};

TEST(WritePcxPageOutOfMemory, QuantizerWithoutBuffersFailsThePage) {
  for (const uint32_t bits : {1u, 4u, 8u}) {
    Page page;
    fail_scalar = true;
    const bool ok = page.write(bits);
    fail_scalar = false;
    EXPECT_FALSE(ok) << bits;
    EXPECT_TRUE(page.out.empty()) << bits;
    EXPECT_EQ(reports, (std::vector<int32_t>{-1, -2})) << bits;
  }
}

TEST(WritePcxPageOutOfMemory, NoLineBufferFailsThePage) {
  for (const uint32_t bits : {1u, 4u, 24u}) {
    Page page;
    fail_array = true;
    const bool ok = page.write(bits);
    fail_array = false;
    EXPECT_FALSE(ok) << bits;
    EXPECT_TRUE(page.out.empty()) << bits;
    EXPECT_EQ(reports, (std::vector<int32_t>{-1, -2})) << bits;
  }
  Page page;
  fail_array = true;
  const bool ok = page.write(8);  // codes straight from the index buffer: no line buffer
  fail_array = false;
  EXPECT_TRUE(ok);
}

}  // namespace
