// What the GIF reader and the reader of GIF frames' own palettes share.
#pragma once

#include <gif_lib.h>

#include <cstdint>

namespace pcxtool::formats {

// The file row of the n-th line stored of an interlaced frame `height` rows high.
uint32_t gif_interlaced_row(uint32_t n, uint32_t height);

// Releases giflib's records of the frames read so far (none is needed once a frame is done).
void gif_forget_frames(GifFileType* gif);

// Steps over the pixel data of the frame whose descriptor was read last; false on an error.
bool gif_skip_pixel_data(GifFileType* gif);

}  // namespace pcxtool::formats
