// The tool's pixel allocator: aligned heap frames and reserved mapped frames release by the
// usual rule, and the per-image limit and the budget of a run hold.
#include "host/base/host_memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_support.h"

namespace {

using pcxtool::HostMemory;
using pcxtool::Refusal;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(HostMemory, AlignedAndMappedFramesReleaseThroughTheRecord) {
  testing_support::TempDir tmp;
  struct Case {
    const char* name;
    uint64_t pixels;
    bool mapped;
    uint64_t frame;      // bytes in front of the pixels
    bool aligned_start;  // the frame starts on a 2 MiB boundary
  };
  const Case cases[] = {
      {"small heap", 1000, false, 4, false},
      {"heap of 2 MiB and more", (uint64_t{3} << 20) + 17, false, 4, true},
      {"mapped", 70000, true, 272, true},
      {"mapped, large", (uint64_t{5} << 20) + 3, true, 272, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glib::RGB32* pixels = c.mapped
                              ? pcxtool::alloc_reserved_mapped_pixels(c.pixels, tmp.path().c_str())
                              : pcxtool::alloc_aligned_heap_pixels(c.pixels);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(glib::is_mapped_frame(pixels), c.mapped);
    if (c.aligned_start) {
      EXPECT_EQ((address(pixels) - c.frame) % pcxtool::kHugePage, 0u);
    }
    // Every pixel can be written (a mapped buffer has its space already).
    std::memset(static_cast<void*>(pixels), 0x5A, c.pixels * 4);
    glib::ImageDesc record;
    record.pixels = pixels;
    record.owns_pixels = 1;
    record.width = 1;
    record.height = static_cast<uint32_t>(c.pixels);
    record.release();
    EXPECT_EQ(record.pixels, nullptr);
  }
  // The mapped buffers' files never had a name in the folder.
  EXPECT_EQ(testing_support::file_exists(tmp.file("x")), false);
}

TEST(HostMemory, LimitPerImageAndBudgetPerRun) {
  HostMemory memory;
  memory.max_pixels = 1000;
  memory.max_total_pixels = 1500;
  pcxtool::set_host_memory(&memory);
  glib::ImageData data;
  struct Step {
    uint32_t pixels;
    Refusal expected;  // none: the buffer is handed out
  };
  const Step steps[] = {{1001, Refusal::over_limit},
                        {800, Refusal::none},
                        {701, Refusal::over_budget},
                        {700, Refusal::none},
                        {1, Refusal::over_budget}};
  for (const Step& s : steps) {
    memory.refused = Refusal::none;
    glib::RGB32* p = pcxtool::alloc_pixels(s.pixels);
    EXPECT_EQ(p == nullptr, s.expected != Refusal::none) << s.pixels;
    EXPECT_EQ(memory.refused, s.expected) << s.pixels;
    if (p != nullptr) {
      glib::ImageDesc image;
      image.pixels = p;
      image.width = s.pixels;
      image.height = 1;
      ASSERT_TRUE(data.images.append(image));
    }
  }
  EXPECT_EQ(memory.used_pixels, 1500u);
  // Buffers held by no record go back, and their pixels with them.
  glib::RGB32* loose = nullptr;
  memory.max_total_pixels = 2000;
  loose = pcxtool::alloc_pixels(400);
  ASSERT_NE(loose, nullptr);
  pcxtool::adopt_buffers(data, 0);
  EXPECT_EQ(memory.used_pixels, 1500u);
  EXPECT_EQ(data.images.data[0].owns_pixels, 1);
  EXPECT_EQ(data.images.data[1].owns_pixels, 1);
  pcxtool::set_host_memory(nullptr);
}

}  // namespace
