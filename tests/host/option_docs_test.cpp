// The documents of pcxtool's options against the option table: the README's option list, the
// man page's OPTIONS section and the bash completion each hold exactly the table's options, so
// that a new row fails here until each of them has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/options.h"

namespace pcxtool {
namespace {

using Names = std::set<std::string>;

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(PCX_SOURCE_DIR) + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fails with what `document` lacks and what it has that no row has.
void expect_same(const std::string& document, const Names& rows, const Names& found) {
  for (const std::string& n : rows) {
    if (found.count(n) == 0) ADD_FAILURE() << document << " has no entry for '" << n << "'";
  }
  for (const std::string& n : found) {
    if (rows.count(n) == 0) ADD_FAILURE() << document << " names '" << n << "', no option's row";
  }
}

// The synopsis of every option ("-o, --output FILE"), its other spellings folded in.
Names table_synopses() {
  Names names;
  for (const OptionRule& r : option_rules()) {
    if (r.same_as == nullptr) names.insert(option_synopsis(r));
  }
  return names;
}

// The README's option table: the first cell of each row, without its backticks.
Names readme_synopses() {
  Names names;
  bool in_section = false;
  for (const std::string& line : lines_of(read_source("README.md"))) {
    if (line.rfind("### ", 0) == 0) in_section = line == "### Options";
    if (!in_section || line.rfind("| `", 0) != 0) continue;
    std::string cell = line.substr(2, line.find(" |", 2) - 2);
    std::erase(cell, '`');
    names.insert(cell);
  }
  return names;
}

// One line of troff as it prints, for the few requests the OPTIONS section uses: .B and .I
// join their words with spaces, .BR, .BI and the like alternate fonts with nothing between.
std::string troff_text(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool in_word = false;
  const size_t space = line.find(' ');
  const std::string request = line.substr(0, space);
  for (size_t i = space == std::string::npos ? line.size() : space + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty() && request.size() == 2) text += ' ';
    text += w;
  }
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\-") == 0) {
      plain += '-';
      ++i;
    } else if (text.compare(i, 2, "\\f") == 0) {
      i += 2;  // a font change: \fI, \fR, \fP, \fB
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// The tag of each entry (the line after .TP) of the man page's OPTIONS section.
Names man_synopses() {
  Names names;
  bool in_section = false;
  bool tag_next = false;
  for (const std::string& line : lines_of(read_source("docs/pcxtool.1"))) {
    if (line.rfind(".SH", 0) == 0) in_section = line == ".SH OPTIONS";
    if (!in_section) continue;
    if (tag_next) names.insert(troff_text(line));
    tag_next = line == ".TP";
  }
  return names;
}

// What the completion offers after `words`, as bash-completion would call it.
Names completions(const std::vector<std::string>& words) {
  std::string command =
      "bash -c 'source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _pcxtool; "
      "printf \"%s\\n\" \"${COMPREPLY[@]}\"' " +
      std::string(PCX_SOURCE_DIR) + "/completion/pcxtool.bash";
  for (const std::string& w : words) command += " '" + w + "'";
  Names names;
  std::FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return names;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty()) names.insert(s);
  }
  pclose(out);
  return names;
}

// Every spelling of the options `command_bits` take: "--output", "-o", "--gray"...
Names spellings(uint8_t command_bits, bool every) {
  Names names;
  for (const OptionRule& r : option_rules()) {
    if (every ? r.commands != kEveryCommand : (r.commands & command_bits) == 0) continue;
    names.insert(std::string("--") + r.name);
    if (r.letter != 0) names.insert(std::string("-") + r.letter);
  }
  return names;
}

TEST(OptionDocs, ReadmeListsEveryOption) {
  expect_same("README.md (### Options)", table_synopses(), readme_synopses());
}

TEST(OptionDocs, ManPageListsEveryOption) {
  expect_same("docs/pcxtool.1 (.SH OPTIONS)", table_synopses(), man_synopses());
}

TEST(OptionDocs, CompletionOffersEachCommandItsOptions) {
  const struct {
    const char* command;
    uint8_t bit;
  } kCommands[] = {
      {"info", kInfo}, {"convert", kConvert}, {"append", kAppend}, {"extract", kExtract}};
  for (const auto& c : kCommands) {
    expect_same(std::string("completion/pcxtool.bash after '") + c.command + "'",
                spellings(c.bit, false), completions({"pcxtool", c.command, "-"}));
  }
  // Before the command, the options that every command takes.
  expect_same("completion/pcxtool.bash before the command", spellings(kEveryCommand, true),
              completions({"pcxtool", "-"}));
}

TEST(OptionDocs, CompletionSkipsTheValueOfEveryOptionThatTakesOne) {
  // A value that reads as a command ("convert") must not be taken for it.
  const Names info = spellings(kInfo, false);
  for (const OptionRule& r : option_rules()) {
    if (r.value == nullptr) continue;
    std::vector<std::string> forms = {std::string("--") + r.name};
    if (r.letter != 0) forms.push_back(std::string("-") + r.letter);
    for (const std::string& form : forms) {
      EXPECT_EQ(completions({"pcxtool", form, "convert", "info", "-"}), info)
          << "completion/pcxtool.bash takes the value of " << form << " for the command";
    }
  }
}

TEST(OptionDocs, UsageTextHasEveryOptionOnItsOwnLine) {
  const std::vector<std::string> lines = lines_of(usage_text());
  for (const std::string& synopsis : table_synopses()) {
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      const size_t start = line.find_first_not_of(' ');
      return start != std::string::npos && line.compare(start, synopsis.size(), synopsis) == 0 &&
             (line.size() == start + synopsis.size() || line[start + synopsis.size()] == ' ');
    });
    EXPECT_TRUE(found) << synopsis;
  }
  for (const std::string& line : lines) EXPECT_LT(line.size(), 96u) << line;
}

}  // namespace
}  // namespace pcxtool
