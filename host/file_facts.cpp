#include "host/file_facts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/pcx_pages.h"

namespace pcxtool {

namespace {

std::string not_an_image() { return "not an image file pcxtool reads (" + known_formats() + ")"; }

// The first bytes of the file, for telling its format; its length into facts->bytes.
bool read_head(const std::string& path, FileFacts* facts, uint8_t (&head)[16], size_t* got,
               std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = errno == ENOENT ? "no such file" : std::string("cannot open: ") + strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "is a folder, not a file";
    return false;
  }
  facts->bytes = static_cast<uint64_t>(st.st_size);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  *got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return true;
}

// A format of the tool's own readers (PNG, JPEG, TIFF, ...): their headers say the rest.
bool reader_facts(const std::string& path, FileFacts* facts, std::string* error) {
  facts->format = format_name(facts->kind);
  ImageInfo info;
  if (!read_image_info(path, facts->kind, &info, error)) return false;
  if (info.pages.empty()) {
    *error = "the file holds no image";
    return false;
  }
  facts->width = info.pages[0].width;
  facts->height = info.pages[0].height;
  facts->bits_per_pixel = info.pages[0].bits_per_pixel;
  facts->pages = static_cast<uint32_t>(info.pages.size());
  return true;
}

// PCX and DCX, and files no reader claims: the module's filter and GetFileInfo.
bool module_facts(Session& s, const std::string& path, const std::string& name, const uint8_t* head,
                  size_t got, FileFacts* facts, std::string* error) {
  const FormatFilter* filter = s.module.choose(head, got, name);
  if (filter == nullptr) {
    *error = not_an_image();
    return false;
  }
  glib::BaseFormatDesc* raw = nullptr;
  const ModuleCall call =
      s.guarded(name, [&] { return s.module.get_file_info(path.c_str(), 0, &raw); });
  // The descriptor is ours from the moment it is handed out, and goes through its base.
  std::unique_ptr<glib::BaseFormatDesc> desc(raw);
  if (call == ModuleCall::failed) {
    *error = "";
    return false;
  }
  if (call != ModuleCall::done || desc == nullptr) {
    *error = "not a readable " + format_name(*filter) + " file (damaged or unsupported header)";
    return false;
  }
  facts->format = desc->format_id == glib::kFormatDcx ? "DCX" : "PCX";
  facts->kind = desc->format_id == glib::kFormatDcx ? Format::dcx : Format::pcx;
  facts->width = desc->width;
  facts->height = desc->height;
  facts->bits_per_pixel = desc->bits_per_pixel;
  facts->pages = desc->pages;
  return true;
}

}  // namespace

InputBound input_bound(Session& s) {
  return [&s](const uint8_t* head, size_t size, std::string* why) -> uint64_t {
    const Format kind = sniff(head, size);
    const bool pcx_like = kind == Format::pcx ||
                          (kind == Format::unknown && s.module.choose(head, size, "") != nullptr);
    if (kind == Format::unknown && !pcx_like) {
      *why = not_an_image();
      return 0;
    }
    if (!pcx_like) return UINT64_MAX;
    const uint64_t most = pcx_file_bound(head, size);
    *why = "longer than any PCX file with its header can be (" + std::to_string(most) +
           " bytes); not read further";
    return most;
  };
}

bool probe_file(Session& s, const std::string& path, const std::string& name, FileFacts* facts,
                std::string* error) {
  uint8_t head[16] = {};
  size_t got = 0;
  if (!read_head(path, facts, head, &got, error)) return false;
  facts->kind = sniff(head, got);
  if (facts->kind != Format::pcx && facts->kind != Format::dcx && facts->kind != Format::unknown) {
    return reader_facts(path, facts, error);
  }
  return module_facts(s, path, name, head, got, facts, error);
}

}  // namespace pcxtool
