// What a search's own pattern may match, as far as its text shows: the runs of
// literal text that every match of each of its alternatives holds. A regular
// expression is read as rg, grep -E and grep -P write one; grep's basic ones
// with their own escapes; a fixed string whole. Where the text cannot be read
// so, every alternative may match anything: the check is cautious, never
// sharper than the search program.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "platform/wipe.h"
#include "quorb_sdk/floors_secret_kinds.h"

namespace quorb_sdk::floors::detail {
namespace {

constexpr std::string_view basic_operators = "(){}|+?";

// grep's basic expression as an extended one: "\(", "\)", "\{", "\}", "\|",
// "\+" and "\?" are its operators, the characters alone literal.
std::string extended_from_basic(std::string_view basic) {
  std::string out;
  for (std::size_t k = 0; k < basic.size(); ++k) {
    const char c = basic[k];
    if (c == '\\' && k + 1 < basic.size()) {
      const char next = basic[++k];
      if (basic_operators.find(next) == std::string_view::npos) out += '\\';
      out += next;
    } else {
      if (basic_operators.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

// Past the bracket expression that opens at `at` ("[...]", "[^]x]", "[[:alpha:]]").
// An escape inside it is taken as rg takes one: at worst the expression reads
// as longer than it is, which only leaves literal text out.
std::size_t past_class(std::string_view re, std::size_t at) {
  std::size_t k = at + 1;
  if (k < re.size() && re[k] == '^') ++k;
  if (k < re.size() && re[k] == ']') ++k;
  while (k < re.size() && re[k] != ']') {
    if (re[k] == '[' && k + 1 < re.size() && std::string_view(":.=").find(re[k + 1]) != std::string_view::npos) {
      const std::size_t close = re.find(std::string{re[k + 1], ']'}, k + 2);
      if (close == std::string_view::npos) return re.size();
      k = close + 2;
      continue;
    }
    k += re[k] == '\\' ? 2 : 1;
  }
  return std::min(k + 1, re.size());
}

// Past the group that opens at `at`, its escapes and classes apart.
std::size_t past_group(std::string_view re, std::size_t at) {
  int depth = 0;
  for (std::size_t k = at; k < re.size();) {
    const char c = re[k];
    if (c == '\\') {
      k += 2;
    } else if (c == '[') {
      k = past_class(re, k);
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return k + 1;
      ++k;
    }
  }
  return re.size();
}

// A repetition "{n}", "{n,}", "{n,m}" at `at`: where it ends and whether it
// allows none; none where the brace opens no repetition (a literal "{").
struct Repetition {
  std::size_t end = 0;
  bool none = false;
};

std::optional<Repetition> repetition_at(std::string_view re, std::size_t at) {
  const std::size_t close = re.find('}', at);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inside = re.substr(at + 1, close - at - 1);
  if (inside.empty() || inside.find_first_not_of("0123456789, ") != std::string_view::npos) return std::nullopt;
  const std::string_view least = platform::text::trim_white_space(inside.substr(0, inside.find(',')));
  return Repetition{close + 1, least.empty() || least.find_first_not_of('0') == std::string_view::npos};
}

// Past an escape with a letter or digit at `at` ("\w", "\b", "\x41", "\x{263a}",
// "\p{Greek}", "\pL", "\1"): a class, an anchor, a reference or a character by
// its number, none of them read as literal text.
std::size_t past_named_escape(std::string_view re, std::size_t at) {
  const char e = re[at + 1];
  std::size_t k = at + 2;
  if (k < re.size() && re[k] == '{' && std::string_view("xupPNkg").find(e) != std::string_view::npos) {
    const std::size_t close = re.find('}', k);
    return close == std::string_view::npos ? re.size() : close + 1;
  }
  if (e == 'x') {
    for (int digits = 0; digits < 2 && k < re.size() && std::isxdigit(static_cast<unsigned char>(re[k])) != 0;
         ++digits) {
      ++k;
    }
  }
  if ((e == 'p' || e == 'P') && k < re.size()) ++k;
  return k;
}

std::vector<std::vector<std::string>> required_runs(std::string_view re);

// What a group ("(...)", its parentheses included) adds to the runs of the
// branch it stands in, `after` the text that follows it: a group of literal
// text alone ("A(P)I") is more of the run; one of a single alternative, the
// runs it holds; one that may match nothing ("(...)?", "(...)*", "(?i)") or has
// alternatives, none (the run before it ends there).
template <typename Flush>
void group_runs(std::string_view group, std::string_view after, std::string& run, bool& last_literal, Flush flush,
                std::vector<std::string>& branch) {
  const std::string_view inside = group.size() >= 2 && group.ends_with(')') ? group.substr(1, group.size() - 2)
                                                                            : std::string_view();
  const bool optional = after.starts_with('*') || after.starts_with('?') ||
                        (after.starts_with('{') && repetition_at(after, 0) && repetition_at(after, 0)->none);
  if (optional || inside.empty() || inside.starts_with('?')) {
    flush();
    return;
  }
  if (inside.find_first_of("\\.[]()|*+?{}^$") == std::string_view::npos) {
    run += inside;
    last_literal = false;  // a repetition after it repeats the group, not its last character
    return;
  }
  flush();
  const std::vector<std::vector<std::string>> inner = required_runs(inside);
  if (inner.size() == 1) branch.insert(branch.end(), inner.front().begin(), inner.front().end());
}

// The runs of literal text every match of each top-level alternative of an
// extended expression holds.
std::vector<std::vector<std::string>> required_runs(std::string_view re) {
  std::vector<std::vector<std::string>> branches(1);
  std::string run;
  bool last_literal = false;  // the last atom is the last character of `run`
  auto flush = [&] {
    if (!run.empty()) branches.back().push_back(std::move(run));
    run.clear();
    last_literal = false;
  };
  // A repetition of the last atom: one that allows none takes it out of its run.
  auto repeat = [&](bool none) {
    if (none && last_literal) run.pop_back();
    flush();
  };
  for (std::size_t k = 0; k < re.size();) {
    const char c = re[k];
    std::size_t next = k + 1;
    if (c == '|') {
      flush();
      branches.emplace_back();
    } else if (c == '*' || c == '?' || c == '+') {
      repeat(c != '+');
      if (next < re.size() && (re[next] == '?' || re[next] == '+')) ++next;  // lazy or possessive
    } else if (c == '{' && repetition_at(re, k)) {
      const Repetition repetition = *repetition_at(re, k);
      repeat(repetition.none);
      next = repetition.end;
      if (next < re.size() && (re[next] == '?' || re[next] == '+')) ++next;
    } else if (c == '.' || c == '^' || c == '$' || c == ')') {
      flush();
    } else if (c == '[') {
      flush();
      next = past_class(re, k);
    } else if (c == '(') {
      next = past_group(re, k);
      group_runs(re.substr(k, next - k), re.substr(next), run, last_literal, flush, branches.back());
    } else if (c == '\\' && k + 1 < re.size()) {
      const char e = re[k + 1];
      if (std::isalnum(static_cast<unsigned char>(e)) != 0) {
        flush();
        next = past_named_escape(re, k);
      } else {
        run += e;
        last_literal = true;
        next = k + 2;
      }
    } else if (c != '\\') {
      run += c;
      last_literal = true;
    }
    k = next;
  }
  flush();
  return branches;
}

// Whether an expression turns off letter case for itself ("(?i)", "(?i:...)",
// "(?si)").
bool inline_nocase(std::string_view re) {
  for (std::size_t at = re.find("(?"); at != std::string_view::npos; at = re.find("(?", at + 2)) {
    const std::size_t end = re.find_first_of(":)", at + 2);
    const std::string_view flags = re.substr(at + 2, end == std::string_view::npos ? 0 : end - at - 2);
    const std::string_view on = flags.substr(0, flags.find('-'));
    if (on.find('i') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

SearchMatch SearchMatch::anything() {
  SearchMatch match;
  match.any_ = true;
  return match;
}

SearchMatch SearchMatch::of(std::span<const std::string> patterns, SearchSyntax syntax, bool nocase) {
  SearchMatch match;
  match.nocase_ = nocase;
  for (const std::string& given : patterns) {
    // Each line of a pattern is one of its own, as grep takes it.
    for (std::string_view line : platform::text::split_lines(given)) {
      if (syntax == SearchSyntax::Fixed) {
        match.alternatives_.push_back(line.empty() ? std::vector<std::string>{} : std::vector{std::string(line)});
        continue;
      }
      const std::string extended = syntax == SearchSyntax::Basic ? extended_from_basic(line) : std::string(line);
      match.nocase_ = match.nocase_ || inline_nocase(extended);
      for (std::vector<std::string>& branch : required_runs(extended)) match.alternatives_.push_back(std::move(branch));
    }
    if (given.empty()) match.alternatives_.emplace_back();
  }
  if (match.nocase_) {
    for (auto& branch : match.alternatives_) {
      for (std::string& run : branch) run = platform::text::ascii_lower(run);
    }
  }
  match.any_ = match.alternatives_.empty() ||
               std::any_of(match.alternatives_.begin(), match.alternatives_.end(),
                           [](const std::vector<std::string>& branch) { return branch.empty(); });
  return match;
}

bool SearchMatch::may_match(std::string_view bytes) const {
  if (any_) return true;
  std::string lowered;
  const platform::WipeAtExit wiped(lowered);
  if (nocase_) lowered = platform::text::ascii_lower(bytes);
  const std::string_view text = nocase_ ? std::string_view(lowered) : bytes;
  return std::any_of(alternatives_.begin(), alternatives_.end(), [&](const std::vector<std::string>& branch) {
    return std::all_of(branch.begin(), branch.end(),
                       [&](const std::string& run) { return text.find(run) != std::string_view::npos; });
  });
}

std::vector<std::string> SearchMatch::runs() const {
  std::vector<std::string> all;
  for (const std::vector<std::string>& branch : alternatives_) {
    for (const std::string& run : branch) {
      if (std::find(all.begin(), all.end(), run) == all.end()) all.push_back(run);
    }
  }
  return all;
}

// The runs are lower-cased already where the search ignores letter case, and
// so is each piece of the text.
SearchMatch::Scan::Scan(const SearchMatch& match)
    : match_(&match), runs_(match.any_ ? std::vector<std::string>() : match.runs()), needles_(runs_, match.nocase_) {}

bool SearchMatch::Scan::may_match() const {
  if (match_->any_) return true;
  return std::any_of(match_->alternatives_.begin(), match_->alternatives_.end(),
                     [&](const std::vector<std::string>& branch) {
                       return std::all_of(branch.begin(), branch.end(), [&](const std::string& run) {
                         const auto at = std::find(runs_.begin(), runs_.end(), run);
                         return at != runs_.end() && needles_.found(static_cast<std::size_t>(at - runs_.begin()));
                       });
                     });
}

}  // namespace quorb_sdk::floors::detail
