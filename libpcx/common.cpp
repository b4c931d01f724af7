// Version, results and limits.
#include <cstring>

#include "libpcx/handles.h"

namespace pcx::lib {

template <typename T>
T read_struct(const T* given, const T& defaults) noexcept {
  // Starting from the defaults means that a null pointer, or a struct that ends early, still
  // yields a complete T.
  T out = defaults;
  if (given == nullptr) return out;
  // The smaller size wins: a shorter struct is not read past its end, and a longer one is cut to
  // the members known here.
  const size_t n = given->struct_size < sizeof(T) ? given->struct_size : sizeof(T);
  std::memcpy(static_cast<void*>(&out), given, n);
  // The copy brought the caller's struct_size along; the result is a full T, so its own size is
  // put back.
  out.struct_size = sizeof(T);
  return out;
}

// The template's body is visible only in this file, so each struct type used elsewhere needs its
// instantiation here or the link fails.
template pcx_limits read_struct(const pcx_limits*, const pcx_limits&) noexcept;
template pcx_writer_options read_struct(const pcx_writer_options*,
                                        const pcx_writer_options&) noexcept;
template pcx_page_options read_struct(const pcx_page_options*, const pcx_page_options&) noexcept;

pcx_limits limits_or_defaults(const pcx_limits* given) noexcept {
  pcx_limits defaults;
  pcx_limits_init(&defaults);
  return read_struct(given, defaults);
}

}  // namespace pcx::lib

extern "C" {

uint32_t pcx_version(void) { return PCX_VERSION; }

const char* pcx_strerror(pcx_result result) {
  switch (result) {
    case PCX_OK:
      return "success";
    case PCX_ERR_INVALID_ARGUMENT:
      return "invalid argument";
    case PCX_ERR_NO_MEMORY:
      return "out of memory";
    case PCX_ERR_IO:
      return "input or output error";
    case PCX_ERR_NOT_PCX:
      return "not a PCX or DCX file";
    case PCX_ERR_BAD_PAGE:
      return "damaged or undecodable page";
    case PCX_ERR_LIMIT:
      return "a limit was exceeded";
    case PCX_ERR_NO_SUCH_PAGE:
      return "no such page";
    case PCX_ERR_CANCELLED:
      return "cancelled";
    case PCX_ERR_UNSUPPORTED:
      return "the page cannot be given in this pixel format";
    case PCX_ERR_TOO_LARGE:
      return "the picture is too large for a PCX or DCX file";
    case PCX_ERR_LOCKED:
      return "the file is held by another append";
    case PCX_ERR_BAD_TARGET:
      return "the target is no PCX or DCX file that can be appended to";
    // Leaves the switch for the text below, as does a value outside the enumeration.
    case PCX_RESULT_MAX_ENUM:
      break;
  }
  return "unknown result";
}

void pcx_limits_init(pcx_limits* limits) {
  if (limits == nullptr) return;
  *limits = pcx_limits{};
  limits->struct_size = sizeof *limits;
  // 268,435,456 pixels, for instance a page of 16384 by 16384.
  limits->max_page_pixels = uint64_t{1} << 28;
  // Zero asks finish_open() to choose the total from the file's size.
  limits->max_total_pixels = 0;
  limits->max_pages = PCX_NO_LIMIT;
  limits->max_stream_bytes = uint64_t{1} << 30;
}

// Returns 0 for an unknown format, which decode() and pcx_count_colours() rely on to reject it.
size_t pcx_format_bytes(pcx_format format) {
  switch (format) {
    case PCX_FORMAT_INDEX8:
    case PCX_FORMAT_GREY8:
      return 1;
    case PCX_FORMAT_RGB24:
      return 3;
    case PCX_FORMAT_RGBA32:
    case PCX_FORMAT_BGRA32:
      return 4;
    case PCX_FORMAT_MAX_ENUM:
      break;
  }
  return 0;
}

}  // extern "C"
