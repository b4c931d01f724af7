/*
 * Checks the growable array, the string built on the same count and capacity rules, and the image
 * record that may own its pixel buffer. The array tests pin how count and capacity move apart and
 * how failures are reported; the string tests add the terminating NUL to that count. The image
 * tests then store owning records in such an array, where growth must not disturb the buffers, and
 * follow release for unowned, heap and file-backed pixels.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/base/pixel_alloc.h"
#include "pcxfilter/array.h"
#include "pcxfilter/records.h"

namespace {

TEST(GenArray, GrowsByGrowthAndKeepsOrder) {
  gen::array<unsigned long> a(64, 32);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.capacity, 64u);
  for (unsigned long i = 0; i < 65; ++i) ASSERT_TRUE(a.append(i * 3));
  // The 65th append finds all 64 slots taken and adds one growth step: 64 + 32 = 96.
  EXPECT_EQ(a.capacity, 96u);
  EXPECT_EQ(a.count, 65u);
  for (uint32_t i = 0; i < 65; ++i) EXPECT_EQ(a.at(i), i * 3ul);
}

TEST(GenArray, SetCapacityBelowCountCutsCount) {
  gen::array<int> a(4, 4);
  for (int i = 0; i < 4; ++i) a.append(i);
  EXPECT_TRUE(a.set_capacity(2));
  EXPECT_EQ(a.count, 2u);
  // Cutting the count to 2 drops the last elements but keeps the storage of 4.
  EXPECT_EQ(a.capacity, 4u);
}

TEST(GenArray, AtThrowsWithIndexAndSize) {
  gen::array<int> a(64, 32);
  try {
    a.at(0);
    FAIL();
  } catch (const gen::genlib_out_of_range& e) {
    // The bound is the count, not the capacity: index 0 already fails although 64 slots exist.
    EXPECT_EQ(e.index, 0u);
    EXPECT_EQ(e.size, 0u);
  }
  a.append(7);
  try {
    a.at(1);
    FAIL();
  } catch (const gen::genlib_error&) {
  }
}

TEST(GenArray, FullArrayWithoutGrowthRefusesAppend) {
  gen::array<int> a(1, 0);
  EXPECT_TRUE(a.append(1));
  EXPECT_FALSE(a.append(2));
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(a.capacity, 1u);
}

TEST(GenArray, FindOnEmptyArrayNeverCompares) {
  gen::array<int> a(64, 32);
  static int calls = 0;
  // Returns 0, a match, so a stray call would also change the result from UINT32_MAX.
  auto cmp = [](const int*, const void*) {
    ++calls;
    return 0;
  };
  EXPECT_EQ(a.find(nullptr, cmp), UINT32_MAX);
  EXPECT_EQ(calls, 0);
  a.append(5);
  a.append(9);
  const int key = 9;
  EXPECT_EQ(a.find(&key, [](const int* e,
                            const void* k) { return *e == *static_cast<const int*>(k) ? 0 : 1; }),
            1u);
}

TEST(GenString, CountsTheTerminatingNul) {
  gen::string s("loading...");
  EXPECT_EQ(s.count, 11u);
  EXPECT_EQ(s.capacity, 64u);
  EXPECT_EQ(s.data[10], '\0');
  EXPECT_STREQ(s.c_str(), "loading...");
  // Null and empty text store nothing, so not even the NUL is counted.
  EXPECT_EQ(gen::string(nullptr).count, 0u);
  EXPECT_EQ(gen::string("").count, 0u);
}

TEST(GenString, ConcatenationMakesANewString) {
  gen::string a("abc");
  gen::string b = a + "defg";
  EXPECT_EQ(b.count, 3u + 4u + 1u);
  EXPECT_STREQ(b.c_str(), "abcdefg");
  EXPECT_STREQ(a.c_str(), "abc");
  EXPECT_STREQ((a + nullptr).c_str(), "abc");
}

TEST(GenString, AssignGrowsAndTakesItsOwnText) {
  gen::string s("x");
  std::string longer(200, 'q');
  ASSERT_TRUE(s.assign(longer.c_str()));
  EXPECT_EQ(s.count, 201u);
  EXPECT_GE(s.capacity, 201u);
  // The source lies inside the string's own buffer, so assign must not lose it while replacing the
  // text; 50 characters and the NUL give 51.
  ASSERT_TRUE(s.assign(s.data + 100, 50));
  EXPECT_EQ(s.count, 51u);
  EXPECT_EQ(std::string(s.c_str()), std::string(50, 'q'));
  gen::string empty;
  empty.assign(gen::string());
  EXPECT_EQ(empty.count, 0u);
}

TEST(ImageDesc, GrowingAListKeepsOwnedBuffersValid) {
  // With room for one record and growth of one, each append after the first must enlarge the
  // storage.
  gen::array<glib::ImageDesc> list(1, 1);
  std::vector<glib::RGB32*> buffers;
  for (int i = 0; i < 5; ++i) {
    glib::ImageDesc d;
    d.width = 2;
    d.height = 1;
    d.pixels = pcxhost::alloc_heap_pixels(2);
    d.pixels[0] = glib::RGB32{uint8_t(i), 0, 0, 0};
    d.owns_pixels = 1;
    ASSERT_TRUE(list.append(d));
    d.owns_pixels = 0;  // the list holds the owning copy
    buffers.push_back(d.pixels);
  }
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(list.at(i).pixels, buffers[i]);
    EXPECT_EQ(list.at(i).pixels[0].blue, i);
  }
}  // the list's destruction releases every owned buffer once (checked by ASan)

TEST(ImageDesc, ReleaseFollowsTheMarker) {
  glib::ImageDesc unowned;
  unowned.pixels = pcxhost::alloc_heap_pixels(1);
  unowned.release();
  EXPECT_NE(unowned.pixels, nullptr);
  // Release left the buffer alone because the marker is unset, so the test has to free it itself.
  glib::release_pixel_frame(unowned.pixels);
  unowned.pixels = nullptr;

  glib::ImageDesc heap;
  heap.pixels = pcxhost::alloc_heap_pixels(4);
  heap.owns_pixels = 1;
  EXPECT_FALSE(glib::is_mapped_frame(heap.pixels));
  heap.release();
  EXPECT_EQ(heap.pixels, nullptr);
  // Release clears the pointer but not the marker.
  EXPECT_EQ(heap.owns_pixels, 1);

  glib::ImageDesc mapped;
  mapped.pixels = pcxhost::alloc_mapped_pixels(1000, nullptr);
  ASSERT_NE(mapped.pixels, nullptr);
  mapped.owns_pixels = 1;
  ASSERT_TRUE(glib::is_mapped_frame(mapped.pixels));
  // The backing file's path sits in the frame just before the pixels; it is copied now because
  // release takes that memory away.
  const std::string backing(reinterpret_cast<const char*>(mapped.pixels) - glib::kMappedFrameSize);
  EXPECT_EQ(access(backing.c_str(), F_OK), 0);
  mapped.pixels[999] = glib::RGB32{1, 2, 3, 0};
  mapped.release();
  EXPECT_EQ(mapped.pixels, nullptr);
  EXPECT_NE(access(backing.c_str(), F_OK), 0);
}

}  // namespace
