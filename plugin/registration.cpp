#include "plugin/registration.h"

namespace pcx {

uint32_t RegisterFormats(RegisterFormat, FormatFilterList* list) {
  return list != nullptr ? list->count : 0;
}

}  // namespace pcx
