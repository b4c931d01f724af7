// GIF through giflib: every frame, composed as a viewer shows it. Each frame is drawn over
// what the previous frame left after its disposal (kept, cleared to the background, or put
// back as it was before it), with its transparent colour showing what lies beneath; the
// empty canvas is the background colour.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/base/host_memory.h"
#include "host/formats/readers.h"

namespace pcxtool::formats {

namespace {

class GifFile {
 public:
  explicit GifFile(const std::string& path) { gif_ = DGifOpenFileName(path.c_str(), &error_); }
  ~GifFile() {
    int ignored = 0;
    if (gif_ != nullptr) DGifCloseFile(gif_, &ignored);
  }
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;
  GifFileType* get() const { return gif_; }
  std::string damaged() const {
    const int code = gif_ != nullptr ? gif_->Error : error_;
    const char* text = GifErrorString(code);
    return text != nullptr ? std::string("damaged GIF file (") + text + ")" : "damaged GIF file";
  }

 private:
  GifFileType* gif_ = nullptr;
  int error_ = 0;
};

struct Rect {
  uint32_t left = 0, top = 0, width = 0, height = 0;
};

// The frame's rectangle cut to the canvas.
Rect clip(const GifImageDesc& d, uint32_t canvas_w, uint32_t canvas_h) {
  Rect r;
  const uint64_t left = static_cast<uint32_t>(std::max(d.Left, 0));
  const uint64_t top = static_cast<uint32_t>(std::max(d.Top, 0));
  const uint64_t right =
      std::min<uint64_t>(left + static_cast<uint32_t>(std::max(d.Width, 0)), canvas_w);
  const uint64_t bottom =
      std::min<uint64_t>(top + static_cast<uint32_t>(std::max(d.Height, 0)), canvas_h);
  if (left >= right || top >= bottom) return r;
  r.left = static_cast<uint32_t>(left);
  r.top = static_cast<uint32_t>(top);
  r.width = static_cast<uint32_t>(right - left);
  r.height = static_cast<uint32_t>(bottom - top);
  return r;
}

void fill(glib::RGB32* canvas, uint32_t canvas_w, const Rect& r, glib::RGB32 colour) {
  for (uint32_t y = 0; y < r.height; ++y) {
    glib::RGB32* row = canvas + static_cast<size_t>(r.top + y) * canvas_w + r.left;
    std::fill(row, row + r.width, colour);
  }
}

// The file row of the n-th line stored, for interlaced frames (rows 0, 8, 16, ...; 4, 12, ...;
// 2, 6, ...; 1, 3, ...).
uint32_t interlaced_row(uint32_t n, uint32_t height) {
  const uint32_t pass1 = (height + 7) / 8;
  const uint32_t pass2 = (height + 3) / 8;
  const uint32_t pass3 = (height + 1) / 4;
  if (n < pass1) return n * 8;
  n -= pass1;
  if (n < pass2) return 4 + n * 8;
  n -= pass2;
  if (n < pass3) return 2 + n * 4;
  n -= pass3;
  return 1 + n * 2;
}

// giflib keeps a record of every frame read, growing its array by one each time (a copy of
// all of them, in time quadratic in the frames); none is needed once a frame is done.
// (GifFreeSavedImages leaves the count, which says where the next record goes.)
void forget_frames(GifFileType* gif) {
  GifFreeSavedImages(gif);
  gif->ImageCount = 0;
}

// Steps over the pixel data of the frame whose descriptor was read last.
bool skip_pixel_data(GifFileType* gif) {
  int code_size = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return false;
  while (block != nullptr) {
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

class Composer {
 public:
  Composer(GifFile& file, PageSink& sink) : file_(file), sink_(sink) {}

  // Reads the whole file; false when it stopped on an error or a cancel.
  bool run() {
    GifFileType* gif = file_.get();
    canvas_w_ = static_cast<uint32_t>(std::max(gif->SWidth, 0));
    canvas_h_ = static_cast<uint32_t>(std::max(gif->SHeight, 0));
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
        // Many files end without their trailer byte; what was read in full is kept.
        if (sink_.pages() > 0 && gif->Error == D_GIF_ERR_READ_FAILED) return true;
        return sink_.fail(ReadResult::failed, file_.damaged());
      }
      if (type == TERMINATE_RECORD_TYPE) return true;
      if (type == EXTENSION_RECORD_TYPE) {
        if (!read_extension()) return false;
      } else if (type == IMAGE_DESC_RECORD_TYPE) {
        if (!read_frame()) return false;
        forget_frames(gif);
      } else {
        return sink_.fail(ReadResult::failed, file_.damaged());
      }
    }
  }

 private:
  bool read_extension() {
    GifFileType* gif = file_.get();
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
      return sink_.fail(ReadResult::failed, file_.damaged());
    }
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
      DGifExtensionToGCB(block[0], block + 1, &gcb_);
      have_gcb_ = true;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
        return sink_.fail(ReadResult::failed, file_.damaged());
      }
    }
    return true;
  }

  bool read_frame() {
    GifFileType* gif = file_.get();
    if (DGifGetImageDesc(gif) == GIF_ERROR) return sink_.fail(ReadResult::failed, file_.damaged());
    const GifImageDesc desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) {
      return sink_.fail(ReadResult::failed, "damaged GIF file (a frame without pixels)");
    }
    if (sink_.pages() == 0 && (canvas_w_ == 0 || canvas_h_ == 0)) {
      // No usable screen size: the first frame's extent is the canvas.
      canvas_w_ = static_cast<uint32_t>(std::max(desc.Left, 0) + desc.Width);
      canvas_h_ = static_cast<uint32_t>(std::max(desc.Top, 0) + desc.Height);
    }
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0) {
      return sink_.fail(ReadResult::failed, "damaged GIF file (a frame without colours)");
    }
    const int transparent = have_gcb_ ? gcb_.TransparentColor : NO_TRANSPARENT_COLOR;
    const int disposal = have_gcb_ ? gcb_.DisposalMode : DISPOSAL_UNSPECIFIED;
    have_gcb_ = false;

    // Each frame is drawn over the ones before it: frames are decoded up to the last one asked
    // for, and the rest only counted.
    if (!sink_.wanted(sink_.pages(), true)) return skip_frame();
    glib::RGB32* canvas = sink_.begin_page(canvas_w_, canvas_h_, 0, 0);
    if (canvas == nullptr) return false;
    const glib::RGB32 bg = sink_.hooks().background;
    const size_t area = static_cast<size_t>(canvas_w_) * canvas_h_;
    if (previous_ == nullptr) {
      std::fill(canvas, canvas + area, bg);
    } else {
      std::memcpy(canvas, previous_, area * sizeof(glib::RGB32));
      if (previous_disposal_ == DISPOSE_BACKGROUND) fill(canvas, canvas_w_, previous_rect_, bg);
      if (previous_disposal_ == DISPOSE_PREVIOUS) restore(canvas);
    }
    const Rect rect = clip(desc, canvas_w_, canvas_h_);
    if (disposal == DISPOSE_PREVIOUS && !save(canvas, rect)) return false;

    // One line of colour indexes as the file stores it, whatever part of it the canvas shows.
    std::vector<GifPixelType> line;
    try {
      line.resize(static_cast<size_t>(desc.Width));
    } catch (const std::bad_alloc&) {
      return sink_.fail(ReadResult::no_memory, "out of memory");
    }
    const auto height = static_cast<uint32_t>(desc.Height);
    const uint32_t left = static_cast<uint32_t>(std::max(desc.Left, 0));
    const uint32_t skip = left - static_cast<uint32_t>(desc.Left);  // columns left of the canvas
    for (uint32_t n = 0; n < height; ++n) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) {
        return sink_.fail(ReadResult::failed, file_.damaged());
      }
      const uint32_t file_row = desc.Interlace ? interlaced_row(n, height) : n;
      const int64_t y = int64_t{desc.Top} + file_row;
      if (y >= rect.top && y < int64_t{rect.top} + rect.height && rect.width > 0) {
        glib::RGB32* out = canvas + static_cast<size_t>(y) * canvas_w_ + rect.left;
        const GifPixelType* in = line.data() + skip;
        for (uint32_t x = 0; x < rect.width; ++x) {
          const int index = in[x];
          if (index == transparent) continue;
          if (index < map->ColorCount) {
            const GifColorType& c = map->Colors[index];
            out[x] = {c.Blue, c.Green, c.Red, 0};
          } else {
            out[x] = {0, 0, 0, 0};
          }
        }
      }
      if (!sink_.progress(n + 1, height)) return false;
    }
    // The frame before was read again to start this one: it may leave memory now.
    let_go_of(previous_);
    previous_ = canvas;
    previous_rect_ = rect;
    previous_disposal_ = disposal;
    return true;
  }

  // Steps over a frame's pixel data, recording the frame without pixels.
  bool skip_frame() {
    if (!skip_pixel_data(file_.get())) return sink_.fail(ReadResult::failed, file_.damaged());
    return sink_.skip_page(canvas_w_, canvas_h_);
  }

  // Keeps what lies under a frame that is to be put back after it.
  bool save(const glib::RGB32* canvas, const Rect& r) {
    try {
      saved_.resize(static_cast<size_t>(r.width) * r.height);
    } catch (const std::bad_alloc&) {
      return sink_.fail(ReadResult::no_memory, "out of memory");
    }
    for (uint32_t y = 0; y < r.height; ++y) {
      std::memcpy(saved_.data() + static_cast<size_t>(y) * r.width,
                  canvas + static_cast<size_t>(r.top + y) * canvas_w_ + r.left,
                  r.width * sizeof(glib::RGB32));
    }
    saved_rect_ = r;
    return true;
  }

  void restore(glib::RGB32* canvas) const {
    const Rect& r = saved_rect_;
    for (uint32_t y = 0; y < r.height; ++y) {
      std::memcpy(canvas + static_cast<size_t>(r.top + y) * canvas_w_ + r.left,
                  saved_.data() + static_cast<size_t>(y) * r.width, r.width * sizeof(glib::RGB32));
    }
  }

  GifFile& file_;
  PageSink& sink_;
  uint32_t canvas_w_ = 0;
  uint32_t canvas_h_ = 0;
  GraphicsControlBlock gcb_{};
  bool have_gcb_ = false;
  const glib::RGB32* previous_ = nullptr;  // the last frame's pixels, owned by its record
  Rect previous_rect_;
  int previous_disposal_ = DISPOSAL_UNSPECIFIED;
  std::vector<glib::RGB32> saved_;
  Rect saved_rect_;
};

}  // namespace

void read_gif(const std::string& path, PageSink& sink) {
  GifFile file(path);
  if (file.get() == nullptr) {
    sink.fail(ReadResult::failed, file.damaged());
    return;
  }
  Composer(file, sink).run();
}

bool gif_info(const std::string& path, ImageInfo* info, std::string* error) {
  GifFile file(path);
  GifFileType* gif = file.get();
  if (gif == nullptr) {
    *error = file.damaged();
    return false;
  }
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      if (!info->pages.empty() && gif->Error == D_GIF_ERR_READ_FAILED) break;
      *error = file.damaged();
      return false;
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    GifByteType* block = nullptr;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
        *error = file.damaged();
        return false;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
          *error = file.damaged();
          return false;
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) == GIF_ERROR) {
      *error = file.damaged();
      return false;
    }
    const ColorMapObject* map =
        gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
    PageInfo page;
    page.width = static_cast<uint32_t>(std::max(gif->SWidth, 0));
    page.height = static_cast<uint32_t>(std::max(gif->SHeight, 0));
    if (page.width == 0 || page.height == 0) {
      // No usable screen size: the canvas is the first frame's extent, as the reader takes it.
      if (info->pages.empty()) {
        page.width =
            static_cast<uint32_t>(std::max(gif->Image.Left, 0) + std::max(gif->Image.Width, 0));
        page.height =
            static_cast<uint32_t>(std::max(gif->Image.Top, 0) + std::max(gif->Image.Height, 0));
      } else {
        page.width = info->pages.front().width;
        page.height = info->pages.front().height;
      }
    }
    page.bits_per_pixel = map != nullptr ? static_cast<uint32_t>(map->BitsPerPixel) : 8;
    page.colour = "palette";
    page.compression = "LZW";
    info->pages.push_back(page);
    if (!skip_pixel_data(gif)) {
      *error = file.damaged();
      return false;
    }
    forget_frames(gif);
  }
  if (info->pages.empty()) {
    *error = "the GIF file holds no image";
    return false;
  }
  return true;
}

}  // namespace pcxtool::formats
