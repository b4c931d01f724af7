// Registration through the real boundary: a host loads the module, registers both formats into
// its own list with its own RegisterFormat, and releases what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_host.h"

namespace {

// The host's own filter record, behind the opaque FormatFilter the module stores.
struct HostFilter {
  uint32_t format_id, pattern_length;
  int32_t third;
  std::string pattern, extensions, description;
};

std::vector<HostFilter*>& made() {
  static std::vector<HostFilter*> filters;
  return filters;
}

FormatFilter* host_register(uint32_t id, uint32_t length, int32_t third, const char* pattern,
                            const char* extensions, const char* description) {
  made().push_back(new HostFilter{id, length, third, pattern, extensions, description});
  return reinterpret_cast<FormatFilter*>(made().back());
}

const HostFilter& at(const FormatFilterList& list, uint32_t i) {
  return *reinterpret_cast<const HostFilter*>(list.data[i]);
}

class ModuleRegistration : public testing::Test {
 protected:
  void TearDown() override {
    for (HostFilter* f : made()) delete f;
    made().clear();
    std::free(list_.data);
  }
  testing_support::ModuleHost host_;
  FormatFilterList list_;
};

TEST_F(ModuleRegistration, RegistersPcxThenDcxWithTheExactBytes) {
  list_.growth = 32;
  EXPECT_EQ(host_.get_filter_info(&host_register, &list_), 2u);
  ASSERT_EQ(list_.count, 2u);
  EXPECT_EQ(list_.capacity, 32u);

  const HostFilter& pcx = at(list_, 0);
  EXPECT_EQ(pcx.format_id, 7u);
  EXPECT_EQ(pcx.pattern_length, 4u);
  EXPECT_EQ(pcx.third, -1);
  const uint8_t pcx_pattern[] = {0x0A, 0x7B, 0x02, 0x2C, 0x03, 0x2C, 0x05, 0x7D, 0x01,
                                 0x7B, 0x01, 0x2C, 0x02, 0x2C, 0x04, 0x2C, 0x08, 0x7D};
  EXPECT_EQ(pcx.pattern, std::string(reinterpret_cast<const char*>(pcx_pattern), 18));
  EXPECT_EQ(pcx.extensions, "pcx\npcc");
  EXPECT_EQ(pcx.description, "|PCX - ZSoft Paintbrush|*.pcx");

  const HostFilter& dcx = at(list_, 1);
  EXPECT_EQ(dcx.format_id, 8u);
  EXPECT_EQ(dcx.pattern_length, 4u);
  EXPECT_EQ(dcx.third, -1);
  const uint8_t dcx_pattern[] = {0xB1, 0x68, 0xDE, 0x3A};
  EXPECT_EQ(dcx.pattern, std::string(reinterpret_cast<const char*>(dcx_pattern), 4));
  EXPECT_EQ(dcx.extensions, "dcx");
  EXPECT_EQ(dcx.description, "|DCX - ZSoft Paintbrush|*.dcx");
}

// The host's malloc storage is grown by the module's realloc and handed back to the host's
// free; entries already in the list stay in front.
TEST_F(ModuleRegistration, GrowsTheHostsStorageAndKeepsItsEntries) {
  list_.growth = 1;
  list_.capacity = 1;
  list_.count = 1;
  list_.data = static_cast<FormatFilter**>(std::malloc(sizeof(FormatFilter*)));
  list_.data[0] = nullptr;  // an entry of the host's own
  list_.owns_filters = 1;
  EXPECT_EQ(host_.get_filter_info(&host_register, &list_), 3u);
  EXPECT_EQ(host_.get_filter_info(&host_register, &list_), 5u);
  EXPECT_EQ(list_.capacity, 5u);
  EXPECT_EQ(list_.owns_filters, 1);
  EXPECT_EQ(list_.data[0], nullptr);
  const uint32_t ids[] = {7, 8, 7, 8};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list_.data[i + 1], reinterpret_cast<FormatFilter*>(made()[i]));
    EXPECT_EQ(at(list_, i + 1).format_id, ids[i]);
  }
}

TEST_F(ModuleRegistration, ListThatCannotGrowIsLeftAlone) {
  list_.growth = 0;
  EXPECT_EQ(host_.get_filter_info(&host_register, &list_), 0u);
  EXPECT_EQ(list_.capacity, 0u);
  EXPECT_EQ(list_.data, nullptr);
  EXPECT_EQ(host_.get_filter_info(&host_register, nullptr), 0u);
}

}  // namespace
