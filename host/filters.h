// The filter module as the host sees it: loaded with dlopen, its formats learnt through
// GetFilterInfo into the host's own FormatFilterList and FormatFilter records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pcxfilter/array.h"
#include "pcxfilter/filter_api.h"

// The host's record of one registered format. Each record holds its own reference to the
// module (a dlopen handle), released when the record goes.
struct FormatFilter {
  FormatFilter() noexcept = default;
  FormatFilter(const FormatFilter&) = delete;
  FormatFilter& operator=(const FormatFilter&) = delete;
  ~FormatFilter();

  uint32_t format_id = 0;
  uint32_t pattern_length = 0;  // positions of the signature pattern
  gen::string pattern;          // "{a,b}" alternatives or single bytes, one per position
  gen::string extensions;       // without dot, separated by '\n'
  gen::string description;      // "|NAME|*.ext"
  void* module = nullptr;       // dlopen handle, or null
};

namespace pcxtool {

// True when the first bytes of a file fit a signature pattern of `positions` positions. A
// malformed pattern, or a file shorter than the pattern, fits nothing.
bool pattern_matches(const char* pattern, uint32_t positions, const uint8_t* head, size_t size);

// True when `path` ends in ".<ext>" (case-insensitive) for one of the '\n'-separated extensions.
bool extension_matches(const char* extensions, const std::string& path);

// The format name of a description "|NAME - text|*.ext": "NAME".
std::string format_name(const FormatFilter& filter);

class FilterModule {
 public:
  FilterModule() = default;
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;
  ~FilterModule();

  // Loads the module and registers its formats. False with a message on failure.
  bool open(const std::string& path, std::string* error);

  // The filter for a file: the first whose signature pattern fits the file's first bytes, else
  // the first whose extensions name the file; null when neither.
  const FormatFilter* choose(const uint8_t* head, size_t size, const std::string& path) const;

  const FormatFilterList& filters() const { return list_; }

  GetFileInfoFn get_file_info = nullptr;
  LoadImageDataFn load_image_data = nullptr;
  SaveImageDataFn save_image_data = nullptr;

 private:
  static FormatFilter* register_format(uint32_t format_id, uint32_t pattern_length, int32_t third,
                                       const char* pattern, const char* extensions,
                                       const char* description);

  void* handle_ = nullptr;
  std::string path_;
  FormatFilterList list_{};
};

// Where the module is looked for without --module: next to the executable, then in the
// installed plug-in folder relative to it.
std::string default_module_path();

}  // namespace pcxtool
