// The module's exported entry points: thin wrappers over the codec. Nothing is caught here, so
// exceptions from host callbacks and element accesses reach the host.
#include "codec/loader.h"
#include "codec/probe.h"
#include "codec/saver.h"
#include "module/registration.h"
#include "pcxfilter/filter_api.h"

// Module entry: none. Linux sends no thread notifications, and the module's static state needs
// no setting up: the processor features of codec/cpu.h are asked on first use (thread-safe
// local statics), and its switches that make fast paths step aside start off and are set only
// by tests.

extern "C" {

uint32_t GetFilterInfo(RegisterFormat reg, FormatFilterList* list) {
  return pcx::RegisterFormats(reg, list);
}

bool GetFileInfo(const char* path, uint32_t /*reserved*/, glib::BaseFormatDesc** out) {
  return pcx::ProbeFile(path, out);
}

bool LoadImageData(const char* path, glib::ImageData* data) {
  if (path == nullptr || data == nullptr) return false;
  return pcx::LoadImageFile(path, *data);
}

bool SaveImageData(const char* path, glib::ImageData* data, glib::BaseFormatDesc* options) {
  if (path == nullptr || data == nullptr) return false;
  return pcx::SaveImage(path, *data, options);
}

}  // extern "C"
