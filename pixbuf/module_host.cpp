#include "pixbuf/module_host.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "host/base/pixel_alloc.h"

// The host's record of one registered format: all the loader keeps of a registration.
struct FormatFilter {
  uint32_t format_id = 0;
};

namespace pcxpixbuf {

class Module {
 public:
  GetFileInfoFn get_file_info = nullptr;
  LoadImageDataFn load_image_data = nullptr;
  SaveImageDataFn save_image_data = nullptr;
  bool open(std::string* why);

 private:
  static FormatFilter* register_format(uint32_t format_id, uint32_t, int32_t, const char*,
                                       const char*, const char*);
  FormatFilterList list_{};
};

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The folder this loader was loaded from.
std::string own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) {
    return ".";
  }
  const std::string self = info.dli_fname;
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

// Beside the loader (the build tree), then the plug-in folder of the tree the loader was
// installed into (found relative to the loader, so a tree installed under another prefix or
// moved keeps its own module), then the plug-in folder of the configured prefix.
std::string find_module(std::string* tried) {
  const std::string here = own_folder();
  const std::string candidates[] = {here + "/libpcxfilter.so",
                                    here + "/" PCX_PIXBUF_MODULE_RELDIR "/libpcxfilter.so",
                                    PCX_PIXBUF_MODULE_PATH};
  for (const std::string& c : candidates) {
    if (exists(c)) return c;
  }
  *tried = candidates[0] + ", " + candidates[1] + " or " + candidates[2];
  return {};
}

// The alloc_pixels callback has no context argument: the load in progress on this thread.
struct AllocContext {
  uint64_t expected = 0;  // pixels of the first image, from the probe
  glib::RGB32* buffer = nullptr;
  bool refused = false;
  bool no_memory = false;
};
thread_local AllocContext* current_load = nullptr;

// Hands out one buffer, for the first image; later pages of a DCX file are not wanted, and a
// refused buffer ends the module's load there.
glib::RGB32* alloc_for_load(uint32_t count) noexcept {
  AllocContext* c = current_load;
  if (c == nullptr || c->buffer != nullptr) return nullptr;
  if (count != c->expected || count > kMaxPixels) {
    c->refused = true;
    return nullptr;
  }
  c->buffer = alloc_pixels(count);
  if (c->buffer == nullptr) c->no_memory = true;
  return c->buffer;
}

struct DescDeleter {
  void operator()(glib::BaseFormatDesc* d) const noexcept { delete d; }
};

}  // namespace

FormatFilter* Module::register_format(uint32_t format_id, uint32_t, int32_t, const char*,
                                      const char*, const char*) {
  auto* filter = new (std::nothrow) FormatFilter;
  if (filter != nullptr) filter->format_id = format_id;
  return filter;
}

bool Module::open(std::string* why) {
  std::string tried;
  const std::string path = find_module(&tried);
  if (path.empty()) {
    *why = "The PCX filter module was not found (looked for " + tried + ")";
    return false;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    *why = "Cannot load the PCX filter module " + path + ": " + (e != nullptr ? e : "unknown");
    return false;
  }
  auto get_filter_info = reinterpret_cast<GetFilterInfoFn>(dlsym(handle, "GetFilterInfo"));
  get_file_info = reinterpret_cast<GetFileInfoFn>(dlsym(handle, "GetFileInfo"));
  load_image_data = reinterpret_cast<LoadImageDataFn>(dlsym(handle, "LoadImageData"));
  save_image_data = reinterpret_cast<SaveImageDataFn>(dlsym(handle, "SaveImageData"));
  if (get_filter_info == nullptr || get_file_info == nullptr || load_image_data == nullptr ||
      save_image_data == nullptr) {
    *why = path + " is not a PCX filter module (an entry point is missing)";
    dlclose(handle);
    return false;
  }
  // The formats it registers must be PCX and DCX.
  list_.growth = 32;
  bool pcx = false;
  bool dcx = false;
  try {
    get_filter_info(&Module::register_format, &list_);
  } catch (...) {
    list_.count = 0;
  }
  for (uint32_t i = 0; i < list_.count; ++i) {
    const FormatFilter* f = list_.data[i];
    if (f == nullptr) continue;
    pcx = pcx || f->format_id == glib::kFormatPcx;
    dcx = dcx || f->format_id == glib::kFormatDcx;
  }
  for (uint32_t i = 0; i < list_.count; ++i) delete list_.data[i];
  std::free(list_.data);
  list_ = {};
  if (!pcx || !dcx) {
    *why = path + " does not register the PCX and DCX formats";
    dlclose(handle);
    return false;
  }
  // The module stays loaded for the life of the process, as gdk-pixbuf keeps its loaders.
  return true;
}

const Module* module(std::string* why) {
  struct Once {
    Module m;
    std::string error;
    bool ok = false;
    Once() { ok = m.open(&error); }
  };
  static Once once;
  if (!once.ok) {
    *why = once.error;
    return nullptr;
  }
  return &once.m;
}

LoadedImage::~LoadedImage() { release_pixels(pixels); }

glib::RGB32* LoadedImage::take_pixels() noexcept {
  glib::RGB32* p = pixels;
  pixels = nullptr;
  return p;
}

glib::RGB32* alloc_pixels(uint64_t count) noexcept {
  if (count > kMaxPixels) return nullptr;
  glib::RGB32* pixels = pcxhost::alloc_heap_pixels(count);
  // Large buffers are backed by huge pages where the system allows it on request: the module
  // then writes them with a few hundred page faults instead of thousands.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const size_t bytes = static_cast<size_t>(count) * sizeof(glib::RGB32);
  if (pixels != nullptr && bytes >= 4 * kHuge) {
    const uintptr_t start = (reinterpret_cast<uintptr_t>(pixels) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(pixels) + bytes) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
  return pixels;
}

void release_pixels(glib::RGB32* pixels) noexcept { glib::release_pixel_frame(pixels); }

ProbeResult probe(const Module& m, const char* path) noexcept {
  ProbeResult r;
  glib::BaseFormatDesc* raw = nullptr;
  bool ok = false;
  try {
    ok = m.get_file_info(path, 0, &raw);
  } catch (...) {
    ok = false;
  }
  std::unique_ptr<glib::BaseFormatDesc, DescDeleter> desc(raw);
  if (!ok || !desc) return r;
  r.ok = true;
  r.width = desc->width;
  r.height = desc->height;
  r.depth = desc->bits_per_pixel;
  r.pages = desc->pages;
  r.dcx = desc->format_id == glib::kFormatDcx;
  return r;
}

Failure load_first_image(const Module& m, const char* path, LoadedImage& out,
                         std::string* why) noexcept {
  const ProbeResult p = probe(m, path);
  if (!p.ok) {
    *why = "Not a PCX or DCX image (no valid header)";
    return Failure::not_pcx;
  }
  if (p.dcx && p.pages == 0) {
    *why = "The DCX file holds no pages";
    return Failure::no_pages;
  }
  // The probe's window arithmetic wraps: a right or bottom edge before the left or top one
  // gives about 4 billion.
  if (p.width == 0 || p.height == 0 || p.width > kMaxSide || p.height > kMaxSide) {
    *why = "The image header gives an invalid size";
    return Failure::bad_size;
  }
  const uint64_t count = uint64_t{p.width} * p.height;
  if (count > kMaxPixels) {
    *why = "The image is too large (" + std::to_string(p.width) + " x " + std::to_string(p.height) +
           " pixels; at most " + std::to_string(kMaxPixels) + " are loaded)";
    return Failure::too_large;
  }

  AllocContext ctx;
  ctx.expected = count;
  glib::ImageData data;
  data.alloc_pixels = &alloc_for_load;
  data.progress = nullptr;
  bool threw = false;
  current_load = &ctx;
  try {
    m.load_image_data(path, &data);
  } catch (...) {
    threw = true;
  }
  current_load = nullptr;

  // Only the first image counts: a DCX load ends with a refused buffer for the second page.
  const bool have = !threw && ctx.buffer != nullptr && data.images.count >= 1 &&
                    data.images.data[0].pixels == ctx.buffer;
  if (!have) {
    release_pixels(ctx.buffer);
    if (ctx.no_memory) {
      *why = "Not enough memory for an image of " + std::to_string(p.width) + " x " +
             std::to_string(p.height) + " pixels";
      return Failure::no_memory;
    }
    *why = "The image data is damaged or of an unsupported layout";
    return Failure::corrupt;
  }
  const glib::ImageDesc& image = data.images.data[0];
  out.pixels = ctx.buffer;
  out.width = image.width;
  out.height = image.height;
  out.depth = p.depth;
  out.pages = p.pages;
  out.dcx = p.dcx;
  out.x_dpi = image.x_resolution;
  out.y_dpi = image.y_resolution;
  if (uint64_t{out.width} * out.height != count) {
    // The image the module loaded is not the one the probe saw.
    release_pixels(out.take_pixels());
    *why = "The image data is damaged";
    return Failure::corrupt;
  }
  return Failure::none;
}

bool save_image(const Module& m, const char* path, const SaveRequest& request,
                std::string* why) noexcept {
  glib::ImageData data;
  glib::ImageDesc image;
  image.pixels = const_cast<glib::RGB32*>(request.pixels);
  image.owns_pixels = 0;
  image.width = request.width;
  image.height = request.height;
  image.x_resolution = request.x_dpi;
  image.y_resolution = request.y_dpi;
  if (!data.images.append(image)) {
    *why = "not enough memory";
    return false;
  }
  glib::PCXSave options(glib::kFormatPcx);
  options.bits_per_pixel = request.bits;
  options.greyscale = request.grey ? 1 : 0;
  options.quantizer_switch = request.dither ? 1 : 0;
  options.append_mode = 0;
  bool ok = false;
  try {
    ok = m.save_image_data(path, &data, &options);
  } catch (...) {
    ok = false;
  }
  if (!ok) *why = "the PCX writer failed";
  return ok;
}

}  // namespace pcxpixbuf
