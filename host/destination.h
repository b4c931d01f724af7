// The formats pcxtool writes, and the output a command line names: its format from --to, a
// prefix as in "pcx:-" or "tiff:scan.dat", or the name's extension.
#pragma once

#include <string>

#include "host/options.h"

namespace pcxtool {

enum class OutKind { none, pcx, dcx, png, tiff };

// The format a word names ("pcx", "PCC", "tiff", ...); none when it names no output format.
OutKind kind_named(std::string name);

// For --to naming a format that is read but not written ("jpg"), the usage error that says
// so and lists those that are; else empty.
std::string unwritten_to_message(const std::string& to);

// The extension batch mode gives outputs of a kind: ".pcx", ".dcx", ".png" or ".tif".
const char* extension_of(OutKind kind);

// Splits a known format prefix ("png:") off a name; none when there is none.
OutKind split_prefix(std::string* name);

// The format of a file name from its extension; none when it names no output format.
OutKind kind_of_name(const std::string& name);

// The file an input names: a format prefix as in "png:-" is dropped unless a file has the
// whole name (the format is told by content all the same).
std::string input_path(const std::string& name);

// The output as the command line names it: "-" (standard output), or a name, either with a
// format prefix or without.
struct Destination {
  OutKind kind = OutKind::none;
  std::string name;  // as given, without the prefix
  bool to_stdout = false;
  // The file AtomicOutput writes.
  std::string target() const { return to_stdout ? "/dev/stdout" : name; }
  std::string shown() const { return to_stdout ? "standard output" : name; }
};

// The destination of o.output, its format from --to, a prefix, its name or --dcx. Returns
// kGoOn, or the status of the usage error it printed.
int choose_destination(const Options& o, Destination* dest);

}  // namespace pcxtool
