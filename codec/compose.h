// Turning scan lines into rows of pixels, as planned by plan_page() (codec/page_plan.h).
//
// compose_row() only reads inside the line buffer and writes exactly `width` pixels.
#pragma once

#include <cstdint>

#include "codec/page_plan.h"
#include "codec/palette.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// Orders the streaming stores of a page before what follows.
void finish_streaming() noexcept;

// Composes one finished scan line into `width` pixels at `row`.
void compose_row(const PagePlan& plan, const uint8_t* line, const Palette& palette,
                 glib::RGB32* row) noexcept;

}  // namespace pcx
