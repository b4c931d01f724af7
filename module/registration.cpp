#include "module/registration.h"

#include <cstdint>
#include <cstdlib>

namespace pcx {
namespace {

// Each position of a pattern is one byte, or alternatives written as "{a,b,...}".
// PCX: Manufacturer 10; Version 2, 3 or 5; Encoding 1; BitsPerPixel 1, 2, 4 or 8.
constexpr char kPcxPattern[] = "\x0A{\x02,\x03,\x05}\x01{\x01,\x02,\x04,\x08}";
// DCX: the four bytes of the signature 987654321.
constexpr char kDcxPattern[] = "\xB1\x68\xDE\x3A";
static_assert(sizeof kPcxPattern == 18 + 1);
static_assert(sizeof kDcxPattern == 4 + 1);

}  // namespace

const FormatRegistration kRegisteredFormats[2] = {
    {glib::kFormatPcx, kPcxPattern, "pcx\npcc", "|PCX - ZSoft Paintbrush|*.pcx"},
    {glib::kFormatDcx, kDcxPattern, "dcx", "|DCX - ZSoft Paintbrush|*.dcx"},
};

bool AppendFilter(FormatFilterList& list, FormatFilter* filter,
                  void* (*reallocate)(void*, size_t)) noexcept {
  // A list claiming more entries than it stores, or storage it does not have, is not written.
  if (list.count > list.capacity || (list.capacity != 0 && list.data == nullptr)) return false;
  if (list.count == list.capacity) {
    const uint64_t capacity = uint64_t{list.capacity} + list.growth;
    if (list.growth == 0 || capacity > UINT32_MAX || capacity > SIZE_MAX / sizeof(FormatFilter*)) {
      return false;
    }
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(FormatFilter*);
    void* grown =
        reallocate != nullptr ? reallocate(list.data, bytes) : std::realloc(list.data, bytes);
    if (grown == nullptr) return false;  // the old storage stays the list's
    list.data = static_cast<FormatFilter**>(grown);
    list.capacity = static_cast<uint32_t>(capacity);
  }
  list.data[list.count] = filter;
  ++list.count;
  return true;
}

uint32_t RegisterFormats(RegisterFormat reg, FormatFilterList* list) {
  if (list == nullptr) return 0;
  if (reg == nullptr) return list->count;
  for (const FormatRegistration& format : kRegisteredFormats) {
    FormatFilter* filter = reg(format.format_id, kPatternLength, kRegisterThird, format.pattern,
                               format.extensions, format.description);
    // A list that cannot take the filter keeps its storage; the filter stays the host's.
    AppendFilter(*list, filter);
  }
  return list->count;
}

}  // namespace pcx
