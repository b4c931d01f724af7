#include "host/filters.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/paths.h"

FormatFilter::~FormatFilter() {
  if (module != nullptr) dlclose(module);
}

namespace pcxtool {

namespace {

// Path of the module being registered, for the RegisterFormat callback (it has no context).
thread_local const std::string* registering_path = nullptr;

}  // namespace

bool pattern_matches(const char* pattern, uint32_t positions, const uint8_t* head, size_t size) {
  if (pattern == nullptr || size < positions) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(pattern);
  for (uint32_t pos = 0; pos < positions; ++pos) {
    if (*p == '\0') return false;
    if (*p != '{') {
      if (*p++ != head[pos]) return false;
      continue;
    }
    // "{a,b,...}": each alternative is one byte, so an alternative may itself be '{', ',' or '}'.
    ++p;
    bool fits = false;
    while (true) {
      if (*p == '\0') return false;
      fits = fits || *p == head[pos];
      ++p;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      ++p;
    }
    if (!fits) return false;
  }
  return *p == '\0';
}

bool extension_matches(const char* extensions, const std::string& path) {
  if (extensions == nullptr) return false;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = path.substr(dot + 1);
  const char* item = extensions;
  while (*item != '\0') {
    const char* end = std::strchr(item, '\n');
    const size_t n = end == nullptr ? std::strlen(item) : static_cast<size_t>(end - item);
    if (n == ext.size() && n != 0) {
      bool same = true;
      for (size_t i = 0; i < n && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(item[i])) ==
               std::tolower(static_cast<unsigned char>(ext[i]));
      }
      if (same) return true;
    }
    if (end == nullptr) break;
    item = end + 1;
  }
  return false;
}

std::string format_name(const FormatFilter& filter) {
  std::string text = filter.description.c_str();
  if (!text.empty() && text[0] == '|') text.erase(0, 1);
  const size_t bar = text.find('|');
  if (bar != std::string::npos) text.resize(bar);
  const size_t dash = text.find(" - ");
  if (dash != std::string::npos) text.resize(dash);
  return text;
}

FormatFilter* FilterModule::register_format(uint32_t format_id, uint32_t pattern_length,
                                            int32_t /*third*/, const char* pattern,
                                            const char* extensions, const char* description) {
  auto* filter = new (std::nothrow) FormatFilter;
  if (filter == nullptr) return nullptr;
  filter->format_id = format_id;
  filter->pattern_length = pattern_length;
  filter->pattern.assign(pattern);
  filter->extensions.assign(extensions);
  filter->description.assign(description);
  if (registering_path != nullptr) {
    // Another reference to the already loaded module, so each filter can release its own.
    filter->module = dlopen(registering_path->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  }
  return filter;
}

bool FilterModule::open(const std::string& given, std::string* error) {
  // A name without a folder is a file here, not a library for the search path.
  const std::string path = given.find('/') == std::string::npos ? "./" + given : given;
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    *error = "cannot load the filter module " + path + ": " + (why != nullptr ? why : "unknown");
    return false;
  }
  path_ = path;
  auto get_filter_info = reinterpret_cast<GetFilterInfoFn>(dlsym(handle_, "GetFilterInfo"));
  get_file_info = reinterpret_cast<GetFileInfoFn>(dlsym(handle_, "GetFileInfo"));
  load_image_data = reinterpret_cast<LoadImageDataFn>(dlsym(handle_, "LoadImageData"));
  save_image_data = reinterpret_cast<SaveImageDataFn>(dlsym(handle_, "SaveImageData"));
  if (get_filter_info == nullptr || get_file_info == nullptr || load_image_data == nullptr ||
      save_image_data == nullptr) {
    *error = path + " is not a PCX filter module (an entry point is missing)";
    return false;
  }
  list_.growth = 32;
  list_.owns_filters = 1;
  registering_path = &path_;
  get_filter_info(&FilterModule::register_format, &list_);
  registering_path = nullptr;
  return true;
}

FilterModule::~FilterModule() {
  if (list_.owns_filters != 0) {
    for (uint32_t i = 0; i < list_.count; ++i) delete list_.data[i];
  }
  std::free(list_.data);
  if (handle_ != nullptr) dlclose(handle_);
}

const FormatFilter* FilterModule::choose(const uint8_t* head, size_t size,
                                         const std::string& path) const {
  for (uint32_t i = 0; i < list_.count; ++i) {
    const FormatFilter* f = list_.data[i];
    if (f != nullptr && pattern_matches(f->pattern.c_str(), f->pattern_length, head, size)) {
      return f;
    }
  }
  for (uint32_t i = 0; i < list_.count; ++i) {
    const FormatFilter* f = list_.data[i];
    if (f != nullptr && extension_matches(f->extensions.c_str(), path)) return f;
  }
  return nullptr;
}

std::string default_module_path() {
  const std::string dir = executable_dir();
  const std::string beside = dir + "/libpcxfilter.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  const std::string installed = dir + "/" PCXTOOL_PLUGIN_RELDIR "/libpcxfilter.so";
  if (access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

}  // namespace pcxtool
