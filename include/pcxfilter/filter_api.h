// The filter module's host boundary: the format registration records and the four entry points.
//
// A host loads libpcxfilter.so with dlopen and looks up these functions by their plain names.
// The entry points are not noexcept: an exception thrown by a host callback, and a
// gen::genlib_out_of_range from an element access, pass through them to the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcxfilter/format_desc.h"
#include "pcxfilter/records.h"

#if defined(__GNUC__)
#define PCXFILTER_EXPORT __attribute__((visibility("default")))
#else
#define PCXFILTER_EXPORT
#endif

// The host's record for one registered format. Opaque to the module: it only stores the
// address that RegisterFormat returns.
struct FormatFilter;

// Host callback that registers one format and returns its new FormatFilter.
//   format_id      7 (PCX) or 8 (DCX)
//   pattern_length number of positions of the signature pattern (4)
//   third          -1
//   pattern        the signature pattern: one byte per position, or "{a,b,...}" alternatives
//   extensions     extensions without dot, separated by '\n'
//   description    "|NAME|*.ext"
using RegisterFormat = FormatFilter* (*)(uint32_t format_id, uint32_t pattern_length, int32_t third,
                                         const char* pattern, const char* extensions,
                                         const char* description);

// The host's list of registered filters. `data` is grown by the module with realloc, so the
// host must allocate it with malloc/realloc (or leave it null).
struct FormatFilterList {
  void* leading = nullptr;   // not used by the module
  uint32_t count = 0;        // entries in use
  uint32_t capacity = 0;     // entries the storage holds
  uint32_t reserved = 0;     // not used by the module
  uint32_t growth = 32;      // entries added when the list is full
  uint8_t owns_filters = 0;  // the host's; never changed by the module
  FormatFilter** data = nullptr;
};

static_assert(offsetof(FormatFilterList, count) == 8);
static_assert(offsetof(FormatFilterList, capacity) == 12);
static_assert(offsetof(FormatFilterList, growth) == 20);
static_assert(offsetof(FormatFilterList, owns_filters) == 24);
static_assert(offsetof(FormatFilterList, data) == 32);
static_assert(sizeof(FormatFilterList) == 40);

extern "C" {

// Registers PCX and then DCX through `reg` and appends both filters to `list`.
// Returns the list's count afterwards.
PCXFILTER_EXPORT uint32_t GetFilterInfo(RegisterFormat reg, FormatFilterList* list);

// Probes a file. `*out` always receives a new glib::PCXInfo (the caller destroys it), before
// the file is opened. `reserved` is not read.
PCXFILTER_EXPORT bool GetFileInfo(const char* path, uint32_t reserved, glib::BaseFormatDesc** out);

// Appends every image of a PCX or DCX file to data->images.
PCXFILTER_EXPORT bool LoadImageData(const char* path, glib::ImageData* data);

// Saves data->images as a PCX or DCX file, or appends them to an existing file. `options`
// must be a glib::PCXSave.
PCXFILTER_EXPORT bool SaveImageData(const char* path, glib::ImageData* data,
                                    glib::BaseFormatDesc* options);

}  // extern "C"

// Function types of the entry points, for hosts that look them up with dlsym.
using GetFilterInfoFn = uint32_t (*)(RegisterFormat, FormatFilterList*);
using GetFileInfoFn = bool (*)(const char*, uint32_t, glib::BaseFormatDesc**);
using LoadImageDataFn = bool (*)(const char*, glib::ImageData*);
using SaveImageDataFn = bool (*)(const char*, glib::ImageData*, glib::BaseFormatDesc*);
