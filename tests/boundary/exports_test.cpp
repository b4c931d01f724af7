/*
 * Checks the module's exports from two sides: the dynamic symbols that nm lists must be exactly
 * the expected names, and a host that loads the module must find each entry point.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "support/module_host.h"

namespace {

TEST(ModuleExports, OnlyTheFourEntryPointsAreVisible) {
  const std::string cmd = std::string("nm -D --defined-only '") + PCXFILTER_MODULE_PATH + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[400];
    // The skipped address does not count towards the 2, and 399 leaves room for the terminating
    // null.
    if (sscanf(line, "%*s %c %399s", &type, name) == 2) names.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(names, (std::set<std::string>{"GetFilterInfo", "GetFileInfo", "LoadImageData",
                                          "SaveImageData"}));
}

TEST(ModuleExports, ResolvableWithDlsym) {
  testing_support::ModuleHost host;
  EXPECT_NE(host.get_filter_info, nullptr);
  EXPECT_NE(host.get_file_info, nullptr);
  EXPECT_NE(host.load_image_data, nullptr);
  EXPECT_NE(host.save_image_data, nullptr);
}

}  // namespace
