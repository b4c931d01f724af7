// Page lists ("1,3-5,7-") and output name patterns ("page-%02d.png") of the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcxtool {

// One range of a page list, 1-based and inclusive; `last` is UINT32_MAX for an open end.
struct PageRange {
  uint32_t first;
  uint32_t last;
};

// Parses "N", "A-B" and "A-" items separated by commas. False with a message when malformed.
bool parse_page_list(const std::string& text, std::vector<PageRange>* out, std::string* error);

// The 1-based page numbers a list selects out of `count` pages, in list order. An empty list
// selects every page. False with a message when a page beyond `count` is asked for.
bool select_pages(const std::vector<PageRange>& ranges, uint32_t count,
                  std::vector<uint32_t>* pages, std::string* error);

// Whether a list names page `number` (1-based), or with `or_later` any page from it on. An
// empty list names every page.
bool names_page(const std::vector<PageRange>& ranges, uint32_t number, bool or_later);

// An output name with at most one page-number conversion. The user's text never reaches a
// printf-style formatter: it is split into literal parts around the one conversion.
struct NamePattern {
  std::string prefix;     // text before the number (with "%%" already turned into "%")
  std::string suffix;     // text after the number
  int width = 0;          // minimum digits, zero-padded (from "%0Nd")
  bool numbered = false;  // the pattern holds a conversion
};

// Accepts exactly one "%d" or "%0Nd" (N from 1 to 9) and "%%" escapes; any other '%' is refused.
bool parse_name_pattern(const std::string& text, NamePattern* out, std::string* error);

// The name for page `number`: the pattern's conversion filled in, or, for a pattern without
// one, "-<number>" inserted in front of the extension ("out.png" -> "out-3.png").
std::string page_file_name(const NamePattern& pattern, uint32_t number);

// The name itself when the pattern holds no conversion.
std::string plain_file_name(const NamePattern& pattern);

}  // namespace pcxtool
