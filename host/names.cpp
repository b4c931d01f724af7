#include "host/names.h"

#include <cstdlib>

namespace pcxtool {

namespace {

// Reads a positive decimal number from text[*pos...]; false when there is none or it is too big.
bool read_number(const std::string& text, size_t* pos, uint32_t* out) {
  uint64_t value = 0;
  const size_t start = *pos;
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[*pos] - '0');
    if (value > UINT32_MAX - 1) return false;
    ++*pos;
  }
  if (*pos == start || value == 0) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool parse_page_list(const std::string& text, std::vector<PageRange>* out, std::string* error) {
  out->clear();
  size_t pos = 0;
  while (true) {
    PageRange range{};
    if (!read_number(text, &pos, &range.first)) {
      *error = "bad page list '" + text + "' (expected pages like 1,3-5,7-)";
      return false;
    }
    range.last = range.first;
    if (pos < text.size() && text[pos] == '-') {
      ++pos;
      if (pos == text.size() || text[pos] == ',') {
        range.last = UINT32_MAX;
      } else if (!read_number(text, &pos, &range.last) || range.last < range.first) {
        *error = "bad page range in '" + text + "'";
        return false;
      }
    }
    out->push_back(range);
    if (pos == text.size()) return true;
    if (text[pos] != ',') {
      *error = "bad page list '" + text + "' (expected pages like 1,3-5,7-)";
      return false;
    }
    ++pos;
  }
}

bool select_pages(const std::vector<PageRange>& ranges, uint32_t count,
                  std::vector<uint32_t>* pages, std::string* error) {
  pages->clear();
  if (ranges.empty()) {
    for (uint32_t p = 1; p <= count; ++p) pages->push_back(p);
    return true;
  }
  for (const PageRange& r : ranges) {
    if (r.first > count) {
      *error = "page " + std::to_string(r.first) + " asked for, but there " +
               (count == 1 ? "is 1 page" : "are " + std::to_string(count) + " pages");
      return false;
    }
    const uint32_t last = r.last == UINT32_MAX ? count : r.last;
    if (last > count) {
      *error = "page " + std::to_string(last) + " asked for, but there " +
               (count == 1 ? "is 1 page" : "are " + std::to_string(count) + " pages");
      return false;
    }
    for (uint32_t p = r.first; p <= last; ++p) pages->push_back(p);
  }
  return true;
}

bool names_page(const std::vector<PageRange>& ranges, uint32_t number, bool or_later) {
  if (ranges.empty()) return true;
  for (const PageRange& r : ranges) {
    if (r.last >= number && (or_later || r.first <= number)) return true;
  }
  return false;
}

bool parse_name_pattern(const std::string& text, NamePattern* out, std::string* error) {
  *out = NamePattern{};
  std::string* part = &out->prefix;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      part->push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      part->push_back('%');
      ++i;
      continue;
    }
    size_t j = i + 1;
    int width = 0;
    if (j < text.size() && text[j] == '0') {
      ++j;
      if (j < text.size() && text[j] >= '1' && text[j] <= '9')
        width = text[j++] - '0';
      else
        j = text.size();  // "%0" must be followed by one digit from 1 to 9
    }
    if (j >= text.size() || text[j] != 'd') {
      *error = "bad output name '" + text +
               "': only one %d or %0Nd (N from 1 to 9) is allowed, and %% for a percent sign";
      return false;
    }
    if (out->numbered) {
      *error = "bad output name '" + text + "': more than one page-number conversion";
      return false;
    }
    out->numbered = true;
    out->width = width;
    part = &out->suffix;
    i = j;
  }
  return true;
}

std::string page_file_name(const NamePattern& pattern, uint32_t number) {
  std::string digits = std::to_string(number);
  if (static_cast<int>(digits.size()) < pattern.width) {
    digits.insert(0, static_cast<size_t>(pattern.width) - digits.size(), '0');
  }
  if (pattern.numbered) return pattern.prefix + digits + pattern.suffix;
  const std::string& name = pattern.prefix;
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1)) {
    return name + "-" + digits;
  }
  return name.substr(0, dot) + "-" + digits + name.substr(dot);
}

std::string plain_file_name(const NamePattern& pattern) { return pattern.prefix; }

}  // namespace pcxtool
