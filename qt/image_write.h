// One QImage as a page of a PCX or DCX file written through libpcx.
#pragma once

#include <QImage>

#include "pcx/pcx.h"

namespace pcx_qt {

// Indexed8 and Mono images keep their palette and every index. Others are written at the
// smallest depth that keeps every pixel (pcxtool's rule), transparency flattened onto white;
// with more than 256 colours at 24 bits, or at 8 bits through the colour quantizer when
// `quality` is 0 to 99 (mapped onto its effort, 1 to 10). The resolution goes with the page.
pcx_result add_page(pcx_writer* writer, const QImage& image, int quality);

}  // namespace pcx_qt
