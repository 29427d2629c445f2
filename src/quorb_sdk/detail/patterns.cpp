// The pattern languages of the program table's rows, each read as its program
// reads it (quorb_sdk/detail/patterns.h).
#include "quorb_sdk/detail/patterns.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

namespace quorb_sdk::floors::detail {

namespace {

// The characters POSIX names for collating elements ("[[.period.]]"), as bash
// knows them.
struct CollatingName {
  std::string_view name;
  char c;
};
constexpr std::array<CollatingName, 62> collating_names = {{
    {"NUL", '\0'},
    {"alert", '\a'},
    {"backspace", '\b'},
    {"tab", '\t'},
    {"newline", '\n'},
    {"vertical-tab", '\v'},
    {"form-feed", '\f'},
    {"carriage-return", '\r'},
    {"space", ' '},
    {"exclamation-mark", '!'},
    {"quotation-mark", '"'},
    {"number-sign", '#'},
    {"dollar-sign", '$'},
    {"percent-sign", '%'},
    {"ampersand", '&'},
    {"apostrophe", '\''},
    {"left-parenthesis", '('},
    {"right-parenthesis", ')'},
    {"asterisk", '*'},
    {"plus-sign", '+'},
    {"comma", ','},
    {"hyphen", '-'},
    {"hyphen-minus", '-'},
    {"period", '.'},
    {"full-stop", '.'},
    {"slash", '/'},
    {"solidus", '/'},
    {"zero", '0'},
    {"one", '1'},
    {"two", '2'},
    {"three", '3'},
    {"four", '4'},
    {"five", '5'},
    {"six", '6'},
    {"seven", '7'},
    {"eight", '8'},
    {"nine", '9'},
    {"colon", ':'},
    {"semicolon", ';'},
    {"less-than-sign", '<'},
    {"equals-sign", '='},
    {"greater-than-sign", '>'},
    {"question-mark", '?'},
    {"commercial-at", '@'},
    {"left-square-bracket", '['},
    {"backslash", '\\'},
    {"reverse-solidus", '\\'},
    {"right-square-bracket", ']'},
    {"circumflex", '^'},
    {"circumflex-accent", '^'},
    {"underscore", '_'},
    {"low-line", '_'},
    {"grave-accent", '`'},
    {"left-brace", '{'},
    {"left-curly-bracket", '{'},
    {"vertical-line", '|'},
    {"right-brace", '}'},
    {"right-curly-bracket", '}'},
    {"tilde", '~'},
    {"DEL", '\x7f'},
    {"ESC", '\x1b'},
    {"escape", '\x1b'},
}};

// The bytes of a named class ("alpha" of "[[:alpha:]]"): a byte of a
// multi-byte character may be meant, and a class the reader does not know may
// hold anything.
void add_bracket_named_class(std::bitset<256>& set, std::string_view name) {
  for (unsigned c = 0; c < 256; ++c) {
    const int ch = static_cast<int>(c);
    bool in = true;
    if (c < 128) {
      if (name == "alpha") {
        in = std::isalpha(ch) != 0;
      } else if (name == "digit") {
        in = std::isdigit(ch) != 0;
      } else if (name == "alnum") {
        in = std::isalnum(ch) != 0;
      } else if (name == "word") {
        in = std::isalnum(ch) != 0 || c == '_';
      } else if (name == "upper") {
        in = std::isupper(ch) != 0;
      } else if (name == "lower") {
        in = std::islower(ch) != 0;
      } else if (name == "space") {
        in = std::isspace(ch) != 0;
      } else if (name == "blank") {
        in = c == ' ' || c == '\t';
      } else if (name == "punct") {
        in = std::ispunct(ch) != 0;
      } else if (name == "graph") {
        in = std::isgraph(ch) != 0;
      } else if (name == "print") {
        in = std::isprint(ch) != 0;
      } else if (name == "cntrl") {
        in = std::iscntrl(ch) != 0;
      } else if (name == "xdigit") {
        in = std::isxdigit(ch) != 0;
      }
    }
    if (in) set.set(c);
  }
}

// The one character an element names: itself, or its POSIX name; none for a
// name the reader does not know, which may be any.
std::optional<char> collating_element(std::string_view name) {
  if (name.size() == 1) return name[0];
  for (const CollatingName& known : collating_names) {
    if (known.name == name) return known.c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<BracketClass> bracket_class(std::string_view text, std::size_t open, std::string_view negations,
                                          std::string_view mask) {
  auto quoted = [&](std::size_t k) { return k < mask.size() && mask[k] != 'u'; };
  auto unknown = [&](std::size_t k) { return k < mask.size() && mask[k] == 'x'; };
  BracketClass out;
  std::size_t k = open + 1;
  const bool negated = k < text.size() && !quoted(k) && negations.find(text[k]) != std::string_view::npos;
  if (negated) ++k;
  // One member at `k`: the character it stands for where it is one (a range may
  // start or end there), the bytes it adds otherwise, and where it ends.
  struct Member {
    std::optional<char> c;
    std::size_t next = 0;
  };
  auto member = [&](std::size_t at) -> Member {
    if (text[at] == '[' && !quoted(at) && at + 1 < text.size() && !quoted(at + 1) &&
        std::string_view(":=.").find(text[at + 1]) != std::string_view::npos) {
      const char kind = text[at + 1];
      const std::size_t close = text.find(std::string{kind, ']'}, at + 2);
      if (close != std::string_view::npos) {
        const std::string_view name = text.substr(at + 2, close - at - 2);
        const std::size_t next = close + 2;
        if (kind == ':') {
          add_bracket_named_class(out.set, name);
          return {std::nullopt, next};
        }
        const std::optional<char> c = collating_element(name);
        if (!c) {
          out.set.set();
          return {std::nullopt, next};
        }
        // An equivalence class holds what collates alike: in another locale,
        // characters of more than one byte.
        if (kind == '=') {
          for (unsigned b = 128; b < 256; ++b) out.set.set(b);
        }
        return {c, next};
      }
    }
    if (unknown(at)) {
      out.set.set();
      return {std::nullopt, at + 1};
    }
    return {text[at], at + 1};
  };
  bool first = true;
  while (k < text.size()) {
    if (text[k] == ']' && !first && !quoted(k)) {
      if (negated) out.set.flip();
      out.end = k;
      return out;
    }
    first = false;
    const Member low = member(k);
    k = low.next;
    if (!low.c) continue;
    if (k + 1 < text.size() && text[k] == '-' && !quoted(k) && (text[k + 1] != ']' || quoted(k + 1))) {
      const Member high = member(k + 1);
      k = high.next;
      if (!high.c) {
        out.set.set(static_cast<unsigned char>(*low.c));
        continue;
      }
      for (unsigned c = static_cast<unsigned char>(*low.c); c <= static_cast<unsigned char>(*high.c); ++c) {
        out.set.set(c);
      }
      continue;
    }
    out.set.set(static_cast<unsigned char>(*low.c));
  }
  return std::nullopt;
}

namespace {

// One piece of a pattern: a character it takes as written, "*", "?", or a
// bracket class as written ("[!a-z]").
struct PatternPiece {
  enum class Kind : std::uint8_t { Literal, Star, One, Class } kind = Kind::Literal;
  char c = 0;
  std::string_view written;  // a class's text
  bool takes_dot = false;    // a class's: it may match "."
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
      const std::optional<BracketClass> bracket = bracket_class(pattern, k, "!^");
      if (!bracket) {
        pieces.push_back({PatternPiece::Kind::Literal, c, {}});
        continue;
      }
      pieces.push_back({PatternPiece::Kind::Class, 0, pattern.substr(k, bracket->end - k + 1), bracket->set.test('.')});
      k = bracket->end;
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
                           (piece.kind == PatternPiece::Kind::Class && piece.takes_dot);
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
      const std::optional<BracketClass> bracket = bracket_class(regex, k, "^");
      if (!bracket) {
        literal(c);
        continue;
      }
      // The set as written, "^" as "!".
      atom = out.size();
      std::string set(regex.substr(k, bracket->end - k + 1));
      if (set.size() > 1 && set[1] == '^') set[1] = '!';
      out += set;
      k = bracket->end;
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
