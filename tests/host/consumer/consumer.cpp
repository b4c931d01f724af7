// Loads the installed module found through find_package and registers its formats.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "plugin/filter_api.h"

namespace {
int registered = 0;
FormatFilter* on_register(uint32_t id, uint32_t, int32_t, const char*, const char* ext,
                          const char*) {
  std::printf("format %u: %s\n", id, ext);
  ++registered;
  return nullptr;
}
}  // namespace

int main() {
  void* module = dlopen(PCXFILTER_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto info = reinterpret_cast<GetFilterInfoFn>(dlsym(module, "GetFilterInfo"));
  FormatFilterList list;
  const uint32_t count = info != nullptr ? info(&on_register, &list) : 0;
  std::free(list.data);
  dlclose(module);
  return count == 2 && registered == 2 ? 0 : 1;
}
