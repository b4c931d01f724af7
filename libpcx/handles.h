// The library's handles and what the reading and writing halves share.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "codec/byte_io.h"
#include "codec/page_table.h"
#include "pcx/pcx.h"

namespace pcx::lib {

// Copies the first struct_size bytes a caller's struct says it has over `defaults`, so that
// members an older caller lacks keep their defaults.
template <typename T>
T read_struct(const T* given, const T& defaults) noexcept;

// The caller's limits, or the defaults.
pcx_limits limits_or_defaults(const pcx_limits* given) noexcept;

// Runs an entry point's body: no exception crosses the C interface; a failed allocation is
// PCX_ERR_NO_MEMORY.
template <typename Body>
pcx_result guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PCX_ERR_NO_MEMORY;
  } catch (...) {
    return PCX_ERR_IO;
  }
}

}  // namespace pcx::lib

struct pcx_reader {
  pcx_limits limits{};
  std::unique_ptr<pcx::FileHolder> file;  // a file by path or descriptor
  std::vector<uint8_t> gathered;          // a stream, gathered
  std::unique_ptr<pcx::ByteSource> source;
  pcx_container container = PCX_CONTAINER_PCX;
  pcx::PageTable table{64, 32};  // DCX: the offsets in table order
  std::vector<uint32_t> sorted;  // DCX: the distinct offsets, ascending
  uint64_t file_size = 0;
  uint64_t pixels_decoded = 0;  // counted against limits.max_total_pixels
};
