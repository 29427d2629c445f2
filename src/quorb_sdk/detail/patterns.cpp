// The pattern languages of the program table's rows, each read as its program
// reads it (quorb_sdk/detail/patterns.h).
#include "quorb_sdk/detail/patterns.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "quorb_sdk/detail/command_reading.h"

namespace quorb_sdk::floors::detail {

// Where the bracket expression opened at `open` closes: its "]", which may
// stand first inside ("[]a]", "[!]a]", after one of `negations`), and which a
// named class, equivalence class or collating element inside it
// ("[[:alpha:]]", "[[=e=]]", "[[.-.]]") does not close. None where it is not
// closed.
std::optional<std::size_t> bracket_end(std::string_view text, std::size_t open, std::string_view negations) {
  std::size_t k = open + 1;
  if (k < text.size() && negations.find(text[k]) != std::string_view::npos) ++k;
  if (k < text.size() && text[k] == ']') ++k;
  for (; k < text.size(); ++k) {
    if (text[k] == ']') return k;
    if (text[k] != '[' || k + 1 == text.size() || std::string_view(":=.").find(text[k + 1]) == std::string_view::npos) {
      continue;
    }
    const std::size_t close = text.find(std::string{text[k + 1], ']'}, k + 2);
    if (close != std::string_view::npos) k = close + 1;
  }
  return std::nullopt;
}

// Whether a class may take ".": it lists it, a range holds it, or a named
// class ("[[:punct:]]") or element ("[[=.=]]") does.
bool class_takes_dot(std::string_view written) {
  const bool negated = written.size() > 1 && (written[1] == '!' || written[1] == '^');
  const std::string_view inside = written.substr(negated ? 2 : 1, written.size() - (negated ? 3 : 2));
  bool dot = false;
  for (std::size_t k = 0; k < inside.size(); ++k) {
    if (inside[k] == '[' && k + 1 < inside.size() &&
        std::string_view(":=.").find(inside[k + 1]) != std::string_view::npos) {
      const std::size_t close = inside.find(std::string{inside[k + 1], ']'}, k + 2);
      if (close != std::string_view::npos) {
        const std::string_view name = inside.substr(k + 2, close - k - 2);
        // A collating element of a longer name may be a name of ".".
        dot = dot || name == "." || name == "punct" || name == "graph" || name == "print" ||
              (inside[k + 1] == '.' && name.size() != 1);
        k = close + 1;
        continue;
      }
    }
    if (inside[k] == '.') dot = true;
    if (k > 0 && k + 1 < inside.size() && inside[k] == '-' && inside[k - 1] <= '.' && inside[k + 1] >= '.') dot = true;
  }
  return negated ? !dot : dot;
}

namespace {

// One piece of a pattern: a character it takes as written, "*", "?", or a
// bracket class as written ("[!a-z]").
struct PatternPiece {
  enum class Kind : std::uint8_t { Literal, Star, One, Class } kind = Kind::Literal;
  char c = 0;
  std::string_view written;  // a class's text
};

// The characters a script's word may hold unescaped where they are literal.
bool plain_pattern_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("._-/+,@%=:").find(c) != std::string_view::npos;
}

// The pieces of a pattern whose escape character is `escape` (fnmatch's "\",
// PowerShell's "`").
std::vector<PatternPiece> pattern_pieces(std::string_view pattern, char escape) {
  std::vector<PatternPiece> pieces;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    const char c = pattern[k];
    if (c == escape && k + 1 < pattern.size()) {
      pieces.push_back({PatternPiece::Kind::Literal, pattern[++k], {}});
    } else if (c == '*') {
      if (pieces.empty() || pieces.back().kind != PatternPiece::Kind::Star)
        pieces.push_back({PatternPiece::Kind::Star, 0, {}});
    } else if (c == '?') {
      pieces.push_back({PatternPiece::Kind::One, 0, {}});
    } else if (c == '[') {
      const std::optional<std::size_t> end = bracket_end(pattern, k, "!^");
      if (!end) {
        pieces.push_back({PatternPiece::Kind::Literal, c, {}});
        continue;
      }
      pieces.push_back({PatternPiece::Kind::Class, 0, pattern.substr(k, *end - k + 1)});
      k = *end;
    } else {
      pieces.push_back({PatternPiece::Kind::Literal, c, {}});
    }
  }
  return pieces;
}

// One piece written as a shell pattern: a class whose text a word cannot hold
// as written, or one of either case, as "?" (it takes any one character).
void write_piece(const PatternPiece& piece, bool nocase, std::string& out) {
  switch (piece.kind) {
    case PatternPiece::Kind::Star: out += '*'; return;
    case PatternPiece::Kind::One: out += '?'; return;
    case PatternPiece::Kind::Class: {
      const bool plain = std::all_of(piece.written.begin(), piece.written.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("[]!^-._").find(c) != std::string_view::npos;
      });
      out += plain && !nocase ? std::string(piece.written) : std::string("?");
      return;
    }
    case PatternPiece::Kind::Literal:
      if (nocase && std::isalpha(static_cast<unsigned char>(piece.c)) != 0) {
        out += '[';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(piece.c)));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(piece.c)));
        out += ']';
        return;
      }
      if (!plain_pattern_char(piece.c)) out += '\\';
      out += piece.c;
      return;
  }
}

// The patterns of `pieces` from `k` on, each after `written`, added to `out`;
// `at_start` when piece `k` begins a name. Where a name begins with a piece that
// takes a leading ".", that piece is also written as the "." alone, and a "*"
// as taking nothing (what follows then begins the name): as the search tools'
// patterns are judged, a name reached only through more of it than a "*" of
// one character stands for is the project's own ("*.py" of ".env.py"). In a
// whole path, each piece after a "/" begins a name.
void add_shell_patterns(const std::vector<PatternPiece>& pieces, std::size_t k, std::string written, bool at_start,
                        bool nocase, bool whole_path, std::vector<std::string>& out) {
  constexpr std::size_t alternative_limit = 16;
  for (; k < pieces.size(); ++k) {
    const PatternPiece& piece = pieces[k];
    const bool starts = at_start;
    at_start = whole_path && piece.kind == PatternPiece::Kind::Literal && piece.c == '/';
    const bool dot_taker = piece.kind == PatternPiece::Kind::Star || piece.kind == PatternPiece::Kind::One ||
                           (piece.kind == PatternPiece::Kind::Class && class_takes_dot(piece.written));
    if (dot_taker && starts && out.size() < alternative_limit) {
      add_shell_patterns(pieces, k + 1, written + ".", false, nocase, whole_path, out);
      if (piece.kind == PatternPiece::Kind::Star)
        add_shell_patterns(pieces, k + 1, written, true, nocase, whole_path, out);
    }
    write_piece(piece, nocase, written);
  }
  if (!written.empty() && std::find(out.begin(), out.end(), written) == out.end()) out.push_back(std::move(written));
}

// A regular expression of find's "-regex" (emacs's syntax, or POSIX's of
// "-regextype") as a pattern of the whole path that takes at least every path
// it matches, with braces for its alternatives: "." as "?", an atom repeated
// ("a*", ".+", "x?", "[0-9]{2}") as "*", a group's alternatives ("\(a\|b\)",
// "(a|b)") as "{a,b}", an escape of a letter ("\w") as "?", anchors dropped.
// Both syntaxes' groups are read as groups: a literal parenthesis taken for
// one only widens what the pattern takes.
std::string regex_path_pattern(std::string_view regex) {
  std::string out;
  std::size_t atom = 0;             // where the last atom begins in `out`
  std::vector<std::size_t> groups;  // where each open group begins in `out`
  auto literal = [&](char c) {
    atom = out.size();
    if (!plain_pattern_char(c)) out += '\\';
    out += c;
  };
  auto open_group = [&] {
    groups.push_back(out.size());
    out += '{';
  };
  auto close_group = [&] {
    if (groups.empty()) return literal(')');
    atom = groups.back();
    groups.pop_back();
    out += '}';
  };
  auto alternative = [&] {
    if (groups.empty()) {
      out.insert(out.begin(), '{');
      groups.push_back(0);
    }
    out += ',';
  };
  auto repeat = [&] {
    if (atom >= out.size()) return;
    out.erase(atom);
    out += '*';
  };
  auto any_one = [&] {
    atom = out.size();
    out += '?';
  };
  // A group, an alternative or an interval at `k`, which emacs's syntax writes
  // after a "\" and POSIX's without: whether the character at `k` is one.
  auto grouping = [&](std::size_t& k) {
    switch (regex[k]) {
      case '(': open_group(); return true;
      case ')': close_group(); return true;
      case '|': alternative(); return true;
      case '{':
        k = std::min(regex.find('}', k), regex.size() - 1);
        repeat();
        return true;
      default: return false;
    }
  };
  for (std::size_t k = 0; k < regex.size(); ++k) {
    const char c = regex[k];
    if (c == '\\' && k + 1 < regex.size()) {
      const char next = regex[++k];
      // emacs's anchors of the whole text ("\`", "\'") are dropped.
      if (grouping(k) || next == '\'' || next == '`') continue;
      if (std::isalnum(static_cast<unsigned char>(next)) != 0) {
        any_one();
      } else {
        literal(next);
      }
      continue;
    }
    // Anchors are dropped: find matches the whole path.
    if (grouping(k) || c == '^' || c == '$') continue;
    if (c == '*' || c == '+' || c == '?') {
      repeat();
    } else if (c == '.') {
      any_one();
    } else if (c == '[') {
      const std::optional<std::size_t> end = bracket_end(regex, k, "^");
      if (!end) {
        literal(c);
        continue;
      }
      // The set as written, "^" as "!".
      atom = out.size();
      std::string set(regex.substr(k, *end - k + 1));
      if (set.size() > 1 && set[1] == '^') set[1] = '!';
      out += set;
      k = *end;
    } else {
      literal(c);
    }
  }
  while (!groups.empty()) {
    groups.pop_back();
    out += '}';
  }
  return out;
}

}  // namespace

std::vector<std::string> shell_patterns(PatternLanguage language, std::string_view pattern, bool nocase) {
  if (language == PatternLanguage::Shell) return {std::string(pattern)};
  if (language == PatternLanguage::FindRegex) {
    constexpr std::size_t alternative_limit = 16;
    std::vector<std::string> alternatives;
    if (!brace_alternatives(regex_path_pattern(pattern), alternatives, alternative_limit)) alternatives = {"*"};
    std::vector<std::string> out;
    for (const std::string& one : alternatives) {
      for (std::string& written : shell_patterns(PatternLanguage::FnmatchPath, one, nocase)) {
        if (std::find(out.begin(), out.end(), written) == out.end()) out.push_back(std::move(written));
      }
    }
    return out;
  }
  const bool powershell = language == PatternLanguage::Wildcard;
  const std::vector<PatternPiece> pieces = pattern_pieces(pattern, powershell ? '`' : '\\');
  std::vector<std::string> out;
  add_shell_patterns(pieces, 0, {}, true, nocase || powershell, language == PatternLanguage::FnmatchPath, out);
  return out;
}

bool brace_alternatives(std::string_view pattern, std::vector<std::string>& out, std::size_t limit) {
  std::size_t open = std::string_view::npos;
  std::size_t close = std::string_view::npos;
  std::vector<std::size_t> commas;
  int depth = 0;
  for (std::size_t k = 0; k < pattern.size() && close == std::string_view::npos; ++k) {
    const char c = pattern[k];
    if (c == '\\') {
      ++k;
    } else if (c == '{') {
      if (depth++ == 0) open = k;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) close = k;
    } else if (c == ',' && depth == 1) {
      commas.push_back(k);
    }
  }
  if (close == std::string_view::npos) {
    if (out.size() >= limit) return false;
    out.emplace_back(pattern);
    return true;
  }
  const std::string_view before = pattern.substr(0, open);
  const std::string_view after = pattern.substr(close + 1);
  std::size_t from = open + 1;
  commas.push_back(close);
  for (std::size_t end : commas) {
    const std::string one = std::string(before) + std::string(pattern.substr(from, end - from)) + std::string(after);
    if (!brace_alternatives(one, out, limit)) return false;
    from = end + 1;
  }
  return true;
}

std::optional<GivenPattern> given_pattern(std::span<const PatternOption> options, std::string_view word) {
  for (const PatternOption& option : options) {
    if (option.powershell) {
      if (!powershell_parameter(word, option.name.substr(1), option.shortest)) continue;
      const std::optional<JoinedParameter> joined = joined_parameter(word);
      if (joined && !joined->value.empty()) return GivenPattern{&option, joined->value};
      return GivenPattern{&option, {}, true};
    }
    if (word == option.name) return GivenPattern{&option, {}, true};
    if (!word.starts_with(option.name) || word.size() == option.name.size()) continue;
    const std::string_view rest = word.substr(option.name.size());
    // "--glob=GLOB", or a short option's value joined to it ("-gGLOB").
    if (rest.starts_with('=')) return GivenPattern{&option, rest.substr(1)};
    if (option.name.size() == 2) return GivenPattern{&option, rest};
  }
  return std::nullopt;
}

namespace {

using Kind = ShapeToken::Kind;

// A URL without sets as a shape: its ranges as classes or any text.
Shape url_shape(std::string_view url) {
  Shape shape;
  for (std::size_t k = 0; k < url.size(); ++k) {
    const char c = url[k];
    if (c == '\\' && k + 1 < url.size()) {
      shape.push_back(ShapeToken{Kind::Literal, url[++k], {}});
      continue;
    }
    const std::size_t close = c == '[' ? url.find(']', k) : std::string_view::npos;
    if (close == std::string_view::npos) {
      shape.push_back(ShapeToken{Kind::Literal, c, {}});
      continue;
    }
    std::string_view range = url.substr(k + 1, close - k - 1);
    range = range.substr(0, range.find(':'));  // the step
    const std::size_t dash = range.find('-');
    if (dash == 1 && range.size() == 3) {
      ShapeToken token{Kind::Class, 0, {}};
      for (unsigned ch = static_cast<unsigned char>(range[0]); ch <= static_cast<unsigned char>(range[2]); ++ch) {
        token.set.set(ch);
      }
      shape.push_back(token);
    } else {
      shape.push_back(ShapeToken{Kind::Name, 0, {}});
    }
    k = close;
  }
  return shape;
}

}  // namespace

std::vector<Shape> url_glob_shapes(std::string_view url, std::size_t limit) {
  std::vector<std::string> alternatives;
  if (!brace_alternatives(url, alternatives, limit)) return {template_shape("*")};
  std::vector<Shape> shapes;
  shapes.reserve(alternatives.size());
  for (const std::string& one : alternatives) shapes.push_back(url_shape(one));
  return shapes;
}

}  // namespace quorb_sdk::floors::detail
