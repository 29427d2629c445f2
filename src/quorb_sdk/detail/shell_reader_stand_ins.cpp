// The shell reader's stand-ins: the programs that may stand behind a program word
// the reader cannot read, and those standing as words of a text it cannot read.
#include <fnmatch.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/shell_reader.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {

namespace {

// Besides blanks and shell operators, "=" and ":" split too, so "X=gh" yields "X" and "gh"; "/",
// "-" and "." do not, so a path or an option stays one token.
bool stand_in_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
         std::string_view("'\"`$(){};|&<>,!*?[]#:=").find(c) != std::string_view::npos;
}

// The program name a token stands for: a leading "-", "+" or "?" (of "${X:-gh}")
// is not part of it.
std::string stand_in_name(std::string_view token) {
  // For a token made of these characters alone the search gives npos; the clamp turns that into an
  // empty rest instead of an out-of-range removal.
  token.remove_prefix(std::min(token.find_first_not_of("-+?"), token.size()));
  return program_name(token);
}

}  // namespace

// The tokens are views into `text`, so it must outlive them.
std::vector<std::string_view> stand_in_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && stand_in_separator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !stand_in_separator(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

namespace {

bool stand_in_listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<StandIn> stand_ins(std::span<const Expanded> words, std::size_t program,
                               std::span<const std::string_view> names) {
  std::vector<StandIn> found;
  if (program >= words.size()) return found;
  auto later_words = [&](std::size_t from, StandIn& stand_in) {
    for (std::size_t k = from; k < words.size(); ++k) {
      stand_in.arguments.push_back(words[k].text);
      stand_in.opaque = stand_in.opaque || !words[k].literal;
    }
  };
  const Expanded& word = words[program];
  if (word.pattern) {
    const std::string pattern = program_name(word.text);
    for (std::string_view name : names) {
      if (::fnmatch(pattern.c_str(), std::string(name).c_str(), 0) != 0) continue;
      StandIn stand_in{std::string(name), {}, false};
      later_words(program + 1, stand_in);
      found.push_back(std::move(stand_in));
    }
  }
  if (word.literal) return found;
  // The scan covers the words after the program too: an unreadable word may expand to nothing, and
  // then a later one is what runs.
  for (std::size_t k = program; k < words.size(); ++k) {
    const std::vector<std::string_view> tokens = stand_in_tokens(words[k].text);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      std::string name = stand_in_name(tokens[t]);
      if (!stand_in_listed(names, name)) continue;
      StandIn stand_in{std::move(name), {}, false};
      // In "${X:-gh pr}" the tokens are "X", "-gh" and "pr", so "gh" gets "pr" as its first
      // argument, ahead of the later words. A literal word hands over no such rest.
      if (!words[k].literal) {
        for (std::size_t u = t + 1; u < tokens.size(); ++u) stand_in.arguments.emplace_back(tokens[u]);
      }
      later_words(k + 1, stand_in);
      found.push_back(std::move(stand_in));
    }
  }
  return found;
}

// Each listed token gives an entry of its own, repeats included, with the tokens behind it as
// arguments; the entries are opaque from the start since the text itself was not readable.
std::vector<StandIn> stand_ins_in_text(std::string_view text, std::span<const std::string_view> names) {
  std::vector<StandIn> found;
  const std::vector<std::string_view> tokens = stand_in_tokens(text);
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    std::string name = stand_in_name(tokens[t]);
    if (!stand_in_listed(names, name)) continue;
    StandIn stand_in{std::move(name), {}, true};
    for (std::size_t u = t + 1; u < tokens.size(); ++u) stand_in.arguments.emplace_back(tokens[u]);
    found.push_back(std::move(stand_in));
  }
  return found;
}

}  // namespace quorb_sdk::floors::detail
