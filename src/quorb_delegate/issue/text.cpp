// Text readers of the mechanical checks: code with comments and strings cut, the
// string literals of a line, heading slugs, the name a line defines and literal
// offsets in an excerpt.
#include "quorb_delegate/issue.h"

#include <algorithm>
#include <optional>

#include "platform/text.h"
#include "platform/unicode.h"

namespace quorb_delegate::issue {

// Splits the line at backticks and keeps the even pieces, which lie outside code spans; after an
// unclosed backtick the rest counts as code and is dropped. The space added after each kept piece
// stops neighbours from fusing, so "a`b`c" gives "a c". Words holding "://" or "](" go too, and
// runs of white space shrink to one space.
std::string strip_code(std::string_view line) {
  std::string prose;
  std::size_t piece = 0;
  for (std::size_t from = 0;; ++piece) {
    const auto tick = line.find('`', from);
    if (piece % 2 == 0) {
      prose.append(line.substr(from, tick == std::string_view::npos ? std::string_view::npos : tick - from));
      prose.push_back(' ');
    }
    if (tick == std::string_view::npos) break;
    from = tick + 1;
  }
  std::string out;
  for (std::string_view word : platform::text::split_words(prose)) {
    if (word.find("://") != std::string_view::npos || word.find("](") != std::string_view::npos) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Collects closed double-quoted literals only; text after an unclosed quote is dropped. An escape
// loses its backslash and keeps the next character as it stands, so \" gives a quote and \n gives
// the letter n.
std::vector<std::string> string_literals(std::string_view line) {
  std::vector<std::string> out;
  std::optional<std::string> open;
  bool escaped = false;
  for (const char c : line) {
    if (!open) {
      if (c == '"') open.emplace();
    } else if (escaped) {
      open->push_back(c);
      escaped = false;
    } else if (c == '"') {
      out.push_back(std::move(*open));
      // Moving the string out leaves the optional engaged, so it must be reset for the next quote
      // to open a new literal.
      open.reset();
    } else if (c == '\\') {
      escaped = true;
    } else {
      open->push_back(c);
    }
  }
  return out;
}

// Letter case is kept and hyphens are not merged: "A & B" becomes "A--B", one hyphen for each
// space around the dropped "&".
std::string slug(std::string_view heading) {
  std::string out;
  out.reserve(heading.size());
  for (std::size_t at = 0; at < heading.size();) {
    const auto [code, size] = platform::text::decode(heading.substr(at));
    if (code == U' ') {
      out.push_back('-');
    } else if (code == U'-' || is_identifier_char(code)) {
      out.append(heading.substr(at, size));
    }
    at += size;
  }
  return out;
}

std::optional<std::string> defined_name(std::string_view line) {
  if (platform::text::trim_white_space(line).starts_with("//")) return std::nullopt;
  // Words: runs of identifier characters.
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  // Runs one step past the end, where `inside` stays false, so that a word touching the end of the
  // line is still stored.
  for (std::size_t at = 0; at <= line.size();) {
    bool inside = false;
    std::size_t size = 1;
    if (at < line.size()) {
      const auto decoded = platform::text::decode(line.substr(at));
      inside = is_identifier_char(decoded.first);
      size = decoded.second;
    }
    if (inside && word_start == std::string_view::npos) word_start = at;
    if (!inside && word_start != std::string_view::npos) {
      words.push_back(line.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    }
    at += size;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "fn" && words[i] != "const" && words[i] != "static") continue;
    std::size_t name = i + 1;
    // In "pub const fn len" the first keyword is "const", so the "fn" after it is skipped and
    // "len" is the name.
    if (name < words.size() && words[name] == "fn") ++name;
    if (name >= words.size()) return std::nullopt;
    return std::string(words[name]);
  }
  return std::nullopt;
}

namespace {

// "(2", "[10" or "3" before a lone "+": a literal offset.
bool issue_literal_offset_word(std::string_view word) {
  // The digits must run to the end of the word: "(2" passes, "2)" and "0" do not. A leading letter
  // or underscore marks a name, so "x2" fails as well.
  const auto digit = word.find_first_of("0123456789");
  if (digit == std::string_view::npos) return false;
  const std::string_view run = word.substr(digit);
  if (run.find_first_not_of("0123456789") != std::string_view::npos || run == "0") return false;
  const char32_t first = platform::text::decode(word).first;
  return first != U'_' && !platform::unicode::is_alphabetic(first);
}

// ".skip(N)" or ".nth(N)" with N digits other than "0", anywhere on the line.
bool issue_call_offset(std::string_view line, std::string_view call) {
  for (auto at = line.find(call); at != std::string_view::npos; at = line.find(call, at + 1)) {
    const std::string_view after = line.substr(at + call.size());
    const auto digits = after.find_first_not_of("0123456789");
    // No digits, as in ".skip(n)", or digits that reach the end of the line are no match here, but
    // a later call on the same line may still be one.
    if (digits == 0 || digits == std::string_view::npos) continue;
    if (after[digits] == ')' && after.substr(0, digits) != "0") return true;
  }
  return false;
}

}  // namespace

bool fixed_offset(std::string_view excerpt) {
  for (std::string_view line : platform::text::split_lines(excerpt)) {
    // Six leading bytes are dropped only where that does not split a character; other lines are
    // searched whole.
    if (line.size() >= 6 && platform::text::prefix_within(line, 6).size() == 6) line.remove_prefix(6);
    const std::vector<std::string_view> words = platform::text::split_words(line);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      // The plus must stand alone as a word: "(2 + i" matches, "2+i" does not.
      if (words[i + 1] == "+" && issue_literal_offset_word(words[i])) return true;
    }
    if (issue_call_offset(line, ".skip(") || issue_call_offset(line, ".nth(")) return true;
  }
  return false;
}

bool is_identifier_char(char32_t code_point) {
  return code_point == U'_' || platform::unicode::is_alphanumeric(code_point);
}

}  // namespace quorb_delegate::issue
