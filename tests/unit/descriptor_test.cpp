// Format descriptors: the values after construction, destruction through the base, and the
// dynamic types by which save options are told apart from probe results.
#include <cstdint>
#include <type_traits>

#include <gtest/gtest.h>

#include "pcxfilter/format_desc.h"
#include "support/probe_fixtures.h"

namespace {

using testing_support::desc_fields;

TEST(Descriptor, ValuesAfterConstruction) {
  for (const uint32_t id : {glib::kFormatPcx, glib::kFormatDcx}) {
    const glib::PCXInfo d(id);
    EXPECT_EQ(d.format_id, id);
    EXPECT_EQ(d.width, 0u);
    EXPECT_EQ(d.height, 0u);
    EXPECT_EQ(d.bits_per_pixel, 0u);
    EXPECT_EQ(d.pages, 1u);
    for (const uint32_t v : d.host_values) EXPECT_EQ(v, 0u);
    EXPECT_EQ(d.host_number, -1);
    EXPECT_EQ(d.host_flag, 0);
    EXPECT_EQ(d.quantizer_switch, 1);
    EXPECT_EQ(d.greyscale, 0);
    EXPECT_EQ(d.append_mode, 0);
    EXPECT_EQ(d.quantizer_param, 8u);
  }
  EXPECT_EQ(glib::kFormatPcx, 7u);
  EXPECT_EQ(glib::kFormatDcx, 8u);
  // Save options start from the same base values.
  EXPECT_EQ(desc_fields(glib::PCXSave(8)), desc_fields(glib::PCXInfo(8)));
}

TEST(Descriptor, DestroyingThroughTheBaseRunsTheDerivedDestructor) {
  static_assert(std::has_virtual_destructor_v<glib::BaseFormatDesc>);
  struct Watched : glib::PCXInfo {
    explicit Watched(bool* gone) : glib::PCXInfo(7), gone(gone) {}
    ~Watched() override { *gone = true; }
    bool* gone;
  };
  bool gone = false;
  glib::BaseFormatDesc* d = new Watched(&gone);
  delete d;  // the sanitizer build also checks that the whole object is freed
  EXPECT_TRUE(gone);
}

TEST(Descriptor, SaveOptionsAreToldApartByDynamicType) {
  glib::PCXInfo info(7);
  glib::PCXSave save(7);
  glib::BaseFormatDesc base(7);
  glib::BaseFormatDesc* as_base[] = {&info, &save, &base};
  EXPECT_EQ(dynamic_cast<glib::PCXSave*>(as_base[0]), nullptr);
  EXPECT_EQ(dynamic_cast<glib::PCXSave*>(as_base[1]), &save);
  EXPECT_EQ(dynamic_cast<glib::PCXSave*>(as_base[2]), nullptr);
  EXPECT_EQ(dynamic_cast<glib::PCXInfo*>(as_base[0]), &info);
}

}  // namespace
