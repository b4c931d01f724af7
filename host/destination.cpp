#include "host/destination.h"

#include <sys/stat.h>

#include <cctype>

#include "host/messages.h"

namespace pcxtool {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension of a file name without its dot, or empty.
std::string extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot + 1);
}

// The image format an extension or prefix names when pcxtool does not write it, else null.
const char* unwritten_format(const std::string& name) {
  static const struct {
    const char* name;
    const char* format;
  } kUnwritten[] = {{"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"jpe", "JPEG"}, {"jfif", "JPEG"},
                    {"gif", "GIF"},  {"webp", "WebP"}, {"bmp", "BMP"},  {"pnm", "PNM"},
                    {"ppm", "PNM"},  {"pgm", "PNM"},   {"pbm", "PNM"},  {"pam", "PAM"}};
  const std::string n = lower(name);
  for (const auto& u : kUnwritten) {
    if (n == u.name) return u.format;
  }
  return nullptr;
}

// The format the output's name asks for, by its prefix or extension, when it is one of those.
const char* unwritten_format_of_output(const std::string& output) {
  const size_t colon = output.find(':');
  if (colon != std::string::npos && colon >= 3 && colon <= 4) {
    if (const char* f = unwritten_format(output.substr(0, colon))) return f;
  }
  return unwritten_format(extension(output));
}

constexpr char kWrittenFormats[] = "pcxtool writes PCX, DCX, PNG and TIFF";

}  // namespace

OutKind kind_named(std::string name) {
  name = lower(std::move(name));
  if (name == "pcx" || name == "pcc") return OutKind::pcx;
  if (name == "dcx") return OutKind::dcx;
  if (name == "png") return OutKind::png;
  if (name == "tif" || name == "tiff") return OutKind::tiff;
  return OutKind::none;
}

const char* extension_of(OutKind kind) {
  return kind == OutKind::pcx   ? ".pcx"
         : kind == OutKind::dcx ? ".dcx"
         : kind == OutKind::png ? ".png"
                                : ".tif";
}

OutKind split_prefix(std::string* name) {
  const size_t colon = name->find(':');
  if (colon == std::string::npos || colon < 3 || colon > 4) return OutKind::none;
  const OutKind k = kind_named(name->substr(0, colon));
  if (k != OutKind::none) name->erase(0, colon + 1);
  return k;
}

OutKind kind_of_name(const std::string& name) { return kind_named(extension(name)); }

std::string input_path(const std::string& name) {
  std::string rest = name;
  struct stat st {};
  if (split_prefix(&rest) == OutKind::none || stat(name.c_str(), &st) == 0) return name;
  return rest;
}

std::string unwritten_to_message(const std::string& to) {
  const char* format = unwritten_format(to);
  if (format == nullptr) return "";
  return std::string(format) + " output is not written (--to " + to + "): " + kWrittenFormats +
         "; --to must be pcx, dcx, png or tiff";
}

int choose_destination(const Options& o, Destination* dest) {
  dest->name = o.output;
  const OutKind prefix = split_prefix(&dest->name);
  dest->to_stdout = dest->name == "-";
  dest->kind = !o.to.empty() ? kind_named(o.to) : prefix;
  if (dest->kind == OutKind::none && !dest->to_stdout) dest->kind = kind_of_name(dest->name);
  if (dest->kind == OutKind::none && o.dcx) dest->kind = OutKind::dcx;
  if (dest->kind == OutKind::none) {
    if (dest->to_stdout) {
      return usage_error(
          "writing to standard output needs its format: --to pcx|dcx|png|tiff, or a prefix "
          "as in pcx:-");
    }
    if (const char* format = unwritten_format_of_output(o.output)) {
      return usage_error(std::string(format) + " output is not written ('" + o.output + "'): " +
                         kWrittenFormats + "; name it .pcx, .dcx, .png or .tif, or " + "give --to");
    }
    return usage_error("cannot tell the output format from '" + o.output +
                       "': name it .pcx, .dcx, .png or .tif, or give --to");
  }
  if (o.dcx && dest->kind == OutKind::png) {
    return usage_error("--dcx does not go with a PNG output");
  }
  if (o.dcx && dest->kind == OutKind::pcx) dest->kind = OutKind::dcx;
  return kGoOn;
}

}  // namespace pcxtool
