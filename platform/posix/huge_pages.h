// Advice to the kernel about large buffers the module and its quantizer are about to fill.
#pragma once

#include <cstddef>

namespace platform {

// Asks for huge pages behind the 2 MiB-aligned part of [begin, begin + bytes), which is about
// to be written in full: one fault and one cleared 2 MiB page instead of 512 of 4 KiB. Only
// advice: nothing happens where the buffer holds no aligned 2 MiB, where transparent huge
// pages are off, or where the kernel refuses.
void advise_huge_pages(void* begin, size_t bytes) noexcept;

}  // namespace platform
