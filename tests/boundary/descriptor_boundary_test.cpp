// Descriptors across the boundary: the module keeps the type information of the descriptor
// records to itself (types compare by name, so a host's and the module's copies agree), and a
// descriptor the module hands out is a glib::PCXInfo to the host, not save options.
#include <dlfcn.h>

#include <typeinfo>

#include <gtest/gtest.h>

#include "support/module_host.h"
#include "support/test_support.h"

namespace {

TEST(ModuleDescriptor, TypeInformationIsNotExported) {
  void* module = dlopen(PCXFILTER_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const char* type : {"N4glib7PCXSaveE", "N4glib7PCXInfoE", "N4glib14BaseFormatDescE"}) {
    for (const char* kind : {"_ZTI", "_ZTS", "_ZTV"}) {
      const std::string symbol = std::string(kind) + type;
      EXPECT_EQ(dlsym(module, symbol.c_str()), nullptr) << symbol;
    }
  }
  dlclose(module);
}

TEST(ModuleDescriptor, HandedOutDescriptorIsAPcxInfoToTheHost) {
  testing_support::ModuleHost host;
  testing_support::TempDir dir;
  glib::BaseFormatDesc* desc = nullptr;
  host.get_file_info(dir.file("missing.pcx").c_str(), 0, &desc);
  ASSERT_NE(desc, nullptr);
  EXPECT_TRUE(typeid(*desc) == typeid(glib::PCXInfo));
  EXPECT_NE(dynamic_cast<glib::PCXInfo*>(desc), nullptr);
  EXPECT_EQ(dynamic_cast<glib::PCXSave*>(desc), nullptr);
  delete desc;
}

}  // namespace
