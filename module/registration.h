// Registering the PCX and DCX formats with the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcxfilter/filter_api.h"

namespace pcx {

// One format as handed to the host's RegisterFormat.
struct FormatRegistration {
  uint32_t format_id;
  const char* pattern;  // signature of the first four bytes, NUL-terminated
  const char* extensions;
  const char* description;
};

// PCX first, then DCX: the order in which they are registered.
extern const FormatRegistration kRegisteredFormats[2];

inline constexpr uint32_t kPatternLength = 4;  // positions of each signature pattern
inline constexpr int32_t kRegisterThird = -1;

// Appends `filter` to the host's list, growing a full list by its `growth` with realloc.
// False, leaving the list exactly as it was, when there is no room and the list cannot grow
// (growth 0, a capacity that would wrap, a failed realloc, or a list already inconsistent).
// `reallocate` stands in for std::realloc when given (tests use it to make growth fail).
bool AppendFilter(FormatFilterList& list, FormatFilter* filter,
                  void* (*reallocate)(void*, size_t) = nullptr) noexcept;

// The body of GetFilterInfo: registers PCX and then DCX through `reg` and appends each
// returned address (null included) to `list`. Returns the list's count afterwards; 0, and no
// registration, for a null list. Exceptions thrown by `reg` pass to the caller.
uint32_t RegisterFormats(RegisterFormat reg, FormatFilterList* list);

}  // namespace pcx
