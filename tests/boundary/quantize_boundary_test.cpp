// The quantizer as a host's module meets it: libkestra.so loaded with dlopen, its two
// operations resolved by their C++ names and called through the platform's calling convention.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "kestra/quantize.h"

namespace {

using glib::RGB24;
using glib::RGB32;

constexpr const char* kLibrary = PCX_BIN_DIR "/libkestra.so";
constexpr const char* kConstructor = "_ZN4glib8QuantizeC1Ejbbbm";
constexpr const char* kExecute = "_ZN4glib8Quantize7ExecuteEPKNS_5RGB32EjjPPhPPNS_5RGB24EjPFbmjjE";

using Constructor = void (*)(void* self, unsigned int, bool, bool, bool, unsigned long);
using Execute = unsigned int (*)(void* self, const RGB32*, unsigned int, unsigned int,
                                 unsigned char**, RGB24**, unsigned int,
                                 bool (*)(unsigned long, unsigned int, unsigned int));

class Library {
 public:
  Library() : handle_(dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void* handle() const { return handle_; }
  void* symbol(const char* name) const { return dlsym(handle_, name); }

 private:
  void* handle_;
};

TEST(QuantizeLibrary, ExportsTheTwoOperationsAndNothingOfItsInnerWorking) {
  Library lib;
  ASSERT_NE(lib.handle(), nullptr) << dlerror();
  EXPECT_NE(lib.symbol(kConstructor), nullptr);
  EXPECT_NE(lib.symbol(kExecute), nullptr);
  // Internal parts stay hidden.
  EXPECT_EQ(lib.symbol("_ZN4glib6kestra7wu_cutsERKSt6vectorINS0_14WeightedColourESaIS2_EEj"),
            nullptr);
  EXPECT_EQ(lib.symbol("_ZN4glib6kestra13PaletteSearch5resetERKSt6vectorINS0_6CentreESaIS3_EE"),
            nullptr);
}

TEST(QuantizeLibrary, QuantizesThroughTheLoadedLibraryIntoTheSharedHeap) {
  Library lib;
  ASSERT_NE(lib.handle(), nullptr) << dlerror();
  auto construct = reinterpret_cast<Constructor>(lib.symbol(kConstructor));
  auto execute = reinterpret_cast<Execute>(lib.symbol(kExecute));
  ASSERT_NE(construct, nullptr);
  ASSERT_NE(execute, nullptr);

  // A 40 x 30 image: a light and a dark half, then many colours.
  std::vector<RGB32> pixels;
  for (unsigned y = 0; y < 30; ++y)
    for (unsigned x = 0; x < 40; ++x)
      pixels.push_back(x < 20 ? RGB32{230, 230, 230, 0} : RGB32{20, 20, 20, 0});

  struct Case {
    unsigned int colours;
    bool two_colour;
  };
  for (const Case c : {Case{2, true}, Case{16, false}, Case{256, false}}) {
    alignas(glib::Quantize) unsigned char object[sizeof(glib::Quantize)];
    construct(object, 8, true, c.two_colour, true, 0);
    unsigned char* indices = nullptr;
    RGB24* palette = nullptr;
    const unsigned used =
        execute(object, pixels.data(), 40, 30, &indices, &palette, c.colours, nullptr);
    ASSERT_NE(indices, nullptr);
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(used, 2u);
    for (size_t i = 0; i < pixels.size(); ++i) {
      ASSERT_LT(indices[i], c.colours);
      ASSERT_EQ(palette[indices[i]].red, pixels[i].red) << i;  // two colours: exact
    }
    if (c.two_colour) {
      EXPECT_EQ(indices[0], 0u);   // the lighter colour
      EXPECT_EQ(indices[39], 1u);  // the darker one
    }
    for (unsigned i = used; i < c.colours; ++i) EXPECT_EQ(palette[i].red + palette[i].blue, 0);
    // The caller releases both buffers with the global operator delete.
    ::operator delete(indices);
    ::operator delete(palette);
  }
}

}  // namespace
