// A complete minimal host of the installed filter module: it loads the module, registers its
// formats, probes a file, loads every page, saves them as a new DCX file, probes that, saves
// them again onto a palette of its own (OUTPUT.dcx.grey.dcx), and releases everything it was
// given. Run under LeakSanitizer, it shows that a host written from
// the installed headers alone releases every page.
//
//   consumer INPUT OUTPUT.dcx      (the module from find_package, or $PCXFILTER_MODULE)
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <pcxfilter/filter_api.h>
#include <pcxfilter/kestra_palette.h>
#include <pcxfilter/pixel_frame.h>

// The host's record of a registered format; the module only keeps its address.
struct FormatFilter {
  uint32_t id;
  std::string extensions;
};

namespace {

std::vector<std::unique_ptr<FormatFilter>> filters;  // owned by the host

FormatFilter* on_register(uint32_t id, uint32_t, int32_t, const char*, const char* extensions,
                          const char*) {
  filters.push_back(std::make_unique<FormatFilter>(FormatFilter{id, extensions}));
  return filters.back().get();
}

// Buffers handed to the module during one call. alloc_pixels has no context argument, so the
// list is a global; a host that loads on several threads keeps one per thread.
thread_local std::vector<glib::RGB32*> handed_out;

glib::RGB32* on_alloc_pixels(uint32_t pixel_count) {
  // Framed the way glib::ImageDesc releases buffers, so that records can own them.
  size_t bytes = 0;
  if (!glib::frame_bytes(pixel_count, glib::kHeapFrameSize, &bytes)) return nullptr;
  auto* block = static_cast<uint8_t*>(::operator new(bytes, std::nothrow));
  glib::RGB32* pixels = block != nullptr ? glib::frame_heap_block(block) : nullptr;
  if (pixels != nullptr) handed_out.push_back(pixels);
  return pixels;
}

int reports = 0;
bool on_progress(glib::ProgressInfo* info) {
  ++reports;
  return info != nullptr;  // never cancels
}

// After a load: records appended from `first` on own their buffers; a buffer the module took
// but did not append (a cancelled or damaged page) is released here.
void adopt(glib::ImageData& data, uint32_t first) {
  for (uint32_t i = first; i < data.images.count; ++i) {
    glib::ImageDesc& image = data.images.data[i];
    auto it = std::find(handed_out.begin(), handed_out.end(), image.pixels);
    if (it != handed_out.end()) {
      image.owns_pixels = 1;
      handed_out.erase(it);
    }
  }
  for (glib::RGB32* pixels : handed_out) glib::release_pixel_frame(pixels);
  handed_out.clear();
}

struct Module {
  void* handle = nullptr;
  GetFilterInfoFn get_filter_info = nullptr;
  GetFileInfoFn get_file_info = nullptr;
  LoadImageDataFn load_image_data = nullptr;
  SaveImageDataFn save_image_data = nullptr;
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
};

// Probes a file; the descriptor is the host's to destroy, even when the probe fails.
bool probe(const Module& m, const char* path, uint32_t* pages) {
  glib::BaseFormatDesc* raw = nullptr;
  const bool ok = m.get_file_info(path, 0, &raw);
  std::unique_ptr<glib::BaseFormatDesc> desc(raw);
  if (!ok || desc == nullptr) return false;
  std::printf("%s: %s %ux%u, %u bits, %u page(s)\n", path,
              desc->format_id == glib::kFormatDcx ? "DCX" : "PCX", desc->width, desc->height,
              desc->bits_per_pixel, desc->pages);
  *pages = desc->pages;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer INPUT OUTPUT.dcx\n");
    return 2;
  }
  const char* module_path = std::getenv("PCXFILTER_MODULE");
  if (module_path == nullptr) module_path = PCXFILTER_MODULE;
  Module m;
  m.handle = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  if (m.handle == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  m.get_filter_info = reinterpret_cast<GetFilterInfoFn>(dlsym(m.handle, "GetFilterInfo"));
  m.get_file_info = reinterpret_cast<GetFileInfoFn>(dlsym(m.handle, "GetFileInfo"));
  m.load_image_data = reinterpret_cast<LoadImageDataFn>(dlsym(m.handle, "LoadImageData"));
  m.save_image_data = reinterpret_cast<SaveImageDataFn>(dlsym(m.handle, "SaveImageData"));
  if (!m.get_filter_info || !m.get_file_info || !m.load_image_data || !m.save_image_data) {
    std::fprintf(stderr, "the module lacks an entry point\n");
    return 1;
  }

  // 1. Registration. The module grows list.data with realloc; the host frees it.
  FormatFilterList list;
  const uint32_t count = m.get_filter_info(&on_register, &list);
  for (uint32_t i = 0; i < list.count; ++i) {
    std::printf("format %u: %s\n", filters[i]->id, filters[i]->extensions.c_str());
  }
  std::free(list.data);
  if (count != 2 || filters.size() != 2) return 1;

  // 2. Probe.
  uint32_t pages = 0;
  if (!probe(m, argv[1], &pages)) {
    std::fprintf(stderr, "%s: not a readable PCX or DCX file\n", argv[1]);
    return 1;
  }

  // 3. Load every page. The records come back with owns_pixels 0: adopt() gives them their
  // buffers, so that destroying `data` releases them.
  glib::ImageData data;
  data.alloc_pixels = &on_alloc_pixels;
  data.progress = &on_progress;
  const bool loaded = m.load_image_data(argv[1], &data);
  adopt(data, 0);
  if (!loaded || data.images.count == 0) {
    std::fprintf(stderr, "%s: cannot load\n", argv[1]);
    return 1;
  }
  std::printf("loaded %u page(s), %d progress report(s)\n", data.images.count, reports);

  // 4. Save as a new DCX file at 8 bits: the save options are a glib::PCXSave.
  glib::PCXSave save(glib::kFormatDcx);
  save.bits_per_pixel = 8;
  if (!m.save_image_data(argv[2], &data, &save)) {
    std::fprintf(stderr, "%s: cannot save\n", argv[2]);
    return 1;
  }
  uint32_t saved_pages = 0;
  if (!probe(m, argv[2], &saved_pages) || saved_pages != data.images.count) {
    std::fprintf(stderr, "%s: the saved file does not hold every page\n", argv[2]);
    return 1;
  }
  // 5. Save onto a palette of the host's: 256 grey levels in order, handed to the module's
  // quantizer for every page of the save on this thread, and cleared after.
  auto set_palettes = reinterpret_cast<KestraSetPalettesFn>(dlsym(m.handle, "kestra_set_palettes"));
  auto clear_palettes =
      reinterpret_cast<KestraClearPalettesFn>(dlsym(m.handle, "kestra_clear_palettes"));
  glib::RGB24 greys[256];
  for (int i = 0; i < 256; ++i) greys[i] = glib::RGB24{uint8_t(i), uint8_t(i), uint8_t(i)};
  const KestraPalette grey{greys, 256, kKestraNoTransparency, nullptr, 0, 0};
  const std::string grey_path = std::string(argv[2]) + ".grey.dcx";
  if (set_palettes == nullptr || clear_palettes == nullptr || set_palettes(&grey, 1) == 0) {
    std::fprintf(stderr, "the quantizer takes no palette\n");
    return 1;
  }
  const bool grey_saved = m.save_image_data(grey_path.c_str(), &data, &save);
  clear_palettes();
  // The last page's trailer: the 256 levels in their order.
  std::FILE* f = std::fopen(grey_path.c_str(), "rb");
  unsigned char tail[768] = {};
  const bool read = f != nullptr && std::fseek(f, -768, SEEK_END) == 0 &&
                    std::fread(tail, 1, sizeof tail, f) == sizeof tail;
  if (f != nullptr) std::fclose(f);
  for (int i = 0; grey_saved && read && i < 768; ++i) {
    if (tail[i] != i / 3) {
      std::fprintf(stderr, "%s: not saved onto the palette\n", grey_path.c_str());
      return 1;
    }
  }
  if (!grey_saved || !read) {
    std::fprintf(stderr, "%s: cannot save onto a palette\n", grey_path.c_str());
    return 1;
  }
  std::printf("saved onto the host's palette\n");

  // 6. Release: the records' destructors free the pixels (`data` goes out of scope), and the
  // filters and module go with the globals and `m`.
  return 0;
}
