// A test host that loads the built filter module with dlopen, as an application would.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "pcxfilter/filter_api.h"

namespace testing_support {

class ModuleHost {
 public:
  explicit ModuleHost(const char* path = PCXFILTER_MODULE_PATH) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    get_filter_info = resolve<GetFilterInfoFn>("GetFilterInfo");
    get_file_info = resolve<GetFileInfoFn>("GetFileInfo");
    load_image_data = resolve<LoadImageDataFn>("LoadImageData");
    save_image_data = resolve<SaveImageDataFn>("SaveImageData");
  }
  ~ModuleHost() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Any symbol of the module or of the libraries it loaded (libkestra.so's too), or null.
  template <typename Fn>
  Fn find(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }

  GetFilterInfoFn get_filter_info = nullptr;
  GetFileInfoFn get_file_info = nullptr;
  LoadImageDataFn load_image_data = nullptr;
  SaveImageDataFn save_image_data = nullptr;

 private:
  template <typename Fn>
  Fn resolve(const char* name) {
    void* sym = dlsym(handle_, name);
    if (sym == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<Fn>(sym);
  }
  void* handle_ = nullptr;
};

}  // namespace testing_support
