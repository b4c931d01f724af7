#include "platform/kestra/quantize.h"

namespace glib {

Quantize::Quantize(unsigned int effort, bool dither, bool two_colour, bool exact,
                   unsigned long) noexcept
    : effort_(effort), dither_(dither), two_colour_(two_colour), exact_(exact) {}

unsigned int Quantize::Execute(const RGB32*, unsigned int, unsigned int, unsigned char** indices,
                               RGB24** palette, unsigned int, ProgressFn) {
  if (indices != nullptr) *indices = nullptr;
  if (palette != nullptr) *palette = nullptr;
  return 0;
}

}  // namespace glib
