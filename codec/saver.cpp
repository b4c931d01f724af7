#include "codec/saver.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "codec/appender.h"
#include "codec/byte_io.h"
#include "codec/page_table.h"
#include "codec/page_writer.h"
#include "codec/pcx_format.h"

namespace pcx {

namespace {

// Writes the list as a DCX file: the table with zero offsets, the pages back to back, then the
// table again with the offsets. False when the table cannot be had, a page fails or its
// offset does not fit the table's 32-bit words.
bool write_dcx(ByteSink& sink, glib::ImageData& data, const glib::PCXSave& options) {
  const uint32_t count = data.images.count;
  if (uint64_t{count} + 2 > UINT32_MAX) return false;
  PageTable table(64, 32);
  // The whole table at once: growing it 32 entries at a time is quadratic in the page count.
  if (!table.set_capacity(count + 2)) return false;
  if (!table.append(kDcxSignature)) return false;
  for (uint64_t i = 0; i <= count; ++i) {
    if (!table.append(0)) return false;
  }
  write_page_table(sink, table);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t offset = sink.tell();
    if (offset > UINT32_MAX) return false;
    table.at(i + 1) = static_cast<unsigned long>(offset);
    if (!WritePcxPage(sink, data, options, i)) return false;
  }
  if (!sink.rewind()) return false;
  write_page_table(sink, table);
  return true;
}

}  // namespace

bool SaveImage(const char* path, glib::ImageData& data, glib::BaseFormatDesc* options) {
  auto* save = dynamic_cast<glib::PCXSave*>(options);
  if (save == nullptr) return false;
  if (::access(path, F_OK) != 0) save->append_mode = 0;
  if (save->append_mode != 0) return AppendPages(path, data, *save);

  // An image that cannot be written fails the save before the target is opened, so an
  // existing file is not cut to nothing by a save that could not write a page.
  const uint32_t count = data.images.count;
  for (uint32_t i = 0; i < count; ++i) {
    if (!CanWritePage(data, *save, i)) return false;
  }

  FileHolder file(std::fopen(path, "wb"));
  if (!file) return false;
  std::setvbuf(file.get(), nullptr, _IOFBF, kStreamBufferSize);
  bool written;
  {
    ByteSink sink(file.get());
    if (count < 2 && save->format_id != glib::kFormatDcx) {
      written = WritePcxPage(sink, data, *save, 0);
    } else {
      written = write_dcx(sink, data, *save);
    }
    // Success needs every byte on its way to the file and a clean close.
    if (!sink.flush()) written = false;
  }
  if (!file.close()) written = false;
  return written;
}

}  // namespace pcx
