// The text of interpreter code as the command reading reads it: its string
// literals, brackets and a call's arguments, and the values its assignments
// give its names as far as the text shows them: strings and lists of strings,
// joined by the language's "+" (or Perl's and PHP's "."), built in steps
// ("cmd += [...]", "cmd.append(...)", "args.push(...)"), any of the values a
// name is given where it is given several. What the code computes otherwise
// is a value the reader cannot know (quorb_sdk/detail/command_reading_parts.h).
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {

std::optional<CodeString> code_string_at(CodeLanguage language, std::string_view code, std::size_t at) {
  std::size_t k = at;
  bool raw = false;
  if (language == CodeLanguage::Python) {
    while (k < code.size() && std::string_view("rRbBuU").find(code[k]) != std::string_view::npos) {
      raw = raw || code[k] == 'r' || code[k] == 'R';
      ++k;
    }
  }
  if (k >= code.size()) return std::nullopt;
  const char quote = code[k];
  const bool backquote = quote == '`' && language == CodeLanguage::Node;
  if (quote != '\'' && quote != '"' && !backquote) return std::nullopt;
  std::string_view close(&code[k], 1);
  if (language == CodeLanguage::Python && code.substr(k, 3) == std::string(3, quote)) close = code.substr(k, 3);
  // Strings whose variables are replaced while the code runs.
  const bool interpolates = (quote == '"' && (language == CodeLanguage::Perl || language == CodeLanguage::Ruby ||
                                              language == CodeLanguage::Php)) ||
                            backquote;
  CodeString out;
  std::size_t i = k + close.size();
  while (i < code.size()) {
    if (code.substr(i, close.size()) == close) {
      out.end = i + close.size();
      return out;
    }
    const char c = code[i];
    if (c == '\\' && i + 1 < code.size() && language != CodeLanguage::Awk && !raw) {
      const char next = code[i + 1];
      out.value += next == 'n' ? '\n' : next == 't' ? '\t' : next;
      i += 2;
      continue;
    }
    if (c == '\\' && i + 1 < code.size()) {
      out.value += c;
      out.value += code[i + 1];
      i += 2;
      continue;
    }
    if (interpolates && (c == '$' || c == '@' || (c == '#' && i + 1 < code.size() && code[i + 1] == '{'))) {
      return std::nullopt;
    }
    out.value += c;
    ++i;
  }
  return std::nullopt;
}

std::string_view code_trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
}

// Past the string at `at` (or one character when there is none), for scans that
// must not look inside strings.
std::size_t code_past_string(std::string_view code, std::size_t at) {
  const char c = code[at];
  if (c != '\'' && c != '"' && c != '`') return at + 1;
  std::size_t i = at + 1;
  while (i < code.size() && code[i] != c) i += code[i] == '\\' ? 2 : 1;
  return std::min(i + 1, code.size());
}

// The text between the bracket at `open` and the one that closes it, and
// where that one ends.
std::pair<std::string_view, std::size_t> code_bracketed(std::string_view code, std::size_t open) {
  const char opening = code[open];
  const char closing = opening == '(' ? ')' : opening == '[' ? ']' : '}';
  int depth = 0;
  std::size_t i = open;
  while (i < code.size()) {
    const char c = code[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = code_past_string(code, i);
      continue;
    }
    if (c == opening) ++depth;
    if (c == closing && --depth == 0) return {code.substr(open + 1, i - open - 1), i + 1};
    ++i;
  }
  return {code.substr(open + 1), code.size()};
}

// The arguments of a call, split at the commas outside brackets and strings.
std::vector<std::string_view> code_arguments(std::string_view inside) {
  std::vector<std::string_view> found;
  int depth = 0;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < inside.size()) {
    const char c = inside[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = code_past_string(inside, i);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      found.push_back(code_trimmed(inside.substr(start, i - start)));
      start = i + 1;
    }
    ++i;
  }
  if (start < inside.size()) found.push_back(code_trimmed(inside.substr(start)));
  return found;
}

std::optional<std::vector<PercentPiece>> percent_pieces(std::string_view format, std::size_t values) {
  std::vector<PercentPiece> pieces;
  std::string text;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      text += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      text += '%';
      ++i;
      continue;
    }
    if (i + 1 >= format.size() || (format[i + 1] != 's' && format[i + 1] != 'd') || taken >= values) {
      return std::nullopt;
    }
    if (!text.empty()) pieces.push_back({std::move(text)});
    text.clear();
    pieces.push_back({{}, true});
    ++taken;
    ++i;
  }
  if (taken != values) return std::nullopt;
  if (!text.empty()) pieces.push_back({std::move(text)});
  return pieces;
}

// The one string a whole argument is, if it is one.
std::optional<std::string> code_whole_string(CodeLanguage language, std::string_view argument) {
  auto string = code_string_at(language, argument, 0);
  if (!string || !code_trimmed(argument.substr(string->end)).empty()) return std::nullopt;
  return std::move(string->value);
}

namespace {

// The most values a name or an expression may have before it is one the reader
// cannot know, and the most parts of an expression.
constexpr std::size_t code_value_limit = 8;
constexpr std::size_t code_part_limit = 32;

// The operator that joins strings in the language.
char joining_operator(CodeLanguage language) {
  return language == CodeLanguage::Perl || language == CodeLanguage::Php ? '.' : '+';
}

// The parts of an expression joined by `op` outside strings and brackets.
std::vector<std::string_view> joined_parts(CodeLanguage language, std::string_view expression, char op) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < expression.size();) {
    const char c = expression[i];
    if (c == '\'' || c == '"' || c == '`') {
      const auto string = code_string_at(language, expression, i);
      i = string ? string->end : code_past_string(expression, i);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    // "+=" and a number's point are no joins.
    if (c == op && depth == 0 && !(i + 1 < expression.size() && expression[i + 1] == '=') &&
        !(op == '.' && i + 1 < expression.size() && std::isdigit(static_cast<unsigned char>(expression[i + 1])) != 0)) {
      parts.push_back(code_trimmed(expression.substr(start, i - start)));
      start = i + 1;
    }
    ++i;
  }
  parts.push_back(code_trimmed(expression.substr(start)));
  return parts;
}

// A name as the language writes one in an expression ("cmd", "$cmd", "@cmd").
bool code_name(std::string_view text) {
  if (text.starts_with('$') || text.starts_with('@')) text.remove_prefix(1);
  return !text.empty() && reader_name_start(text[0]) &&
         std::all_of(text.begin(), text.end(), [](char c) { return reader_name_char(c); });
}

// The values the code's formats and calls make of values the reader knows
// (below).
std::optional<std::vector<CodeValue>> interpolated_value(CodeLanguage language, std::string_view part,
                                                         const CodeNames& names);
std::optional<std::vector<CodeValue>> percent_value(CodeLanguage language, std::string_view part,
                                                    const CodeNames& names);
std::optional<std::vector<CodeValue>> called_value(CodeLanguage language, std::string_view part,
                                                   const CodeNames& names);

// The values of one part of an expression: a string, a list of strings, a name.
std::optional<std::vector<CodeValue>> part_value(CodeLanguage language, std::string_view part, const CodeNames& names) {
  if (part.size() >= 2 && part.front() == '(' && code_bracketed(part, 0).second == part.size()) {
    const std::string_view inside = code_trimmed(part.substr(1, part.size() - 2));
    // A tuple of strings is a list of them; a parenthesised expression its value.
    if (code_arguments(inside).size() < 2 && !inside.ends_with(',')) return code_value(language, inside, names);
  }
  if (auto text = code_whole_string(language, part)) return std::vector{CodeValue{{std::move(*text)}, false}};
  if (!part.empty() && (part.front() == '[' || part.front() == '(')) {
    const auto [inside, end] = code_bracketed(part, 0);
    if (end != part.size()) return std::nullopt;
    std::vector<CodeValue> lists(1, CodeValue{{}, true});
    for (std::string_view item : code_arguments(inside)) {
      if (item.empty()) continue;
      const auto values = code_value(language, item, names);
      if (!values) return std::nullopt;
      std::vector<CodeValue> grown;
      for (const CodeValue& list : lists) {
        for (const CodeValue& value : *values) {
          if (value.list) return std::nullopt;
          CodeValue one = list;
          one.items.push_back(value.items.front());
          grown.push_back(std::move(one));
        }
      }
      if (grown.size() > code_value_limit) return std::nullopt;
      lists = std::move(grown);
    }
    return lists;
  }
  if (code_name(part)) {
    if (const std::vector<CodeValue>* known = names.values(part)) return *known;
    return std::nullopt;
  }
  // A value of a module's the interpreter knows ("sys.executable").
  if (const std::vector<CodeValue>* known = part.find('.') != std::string_view::npos ? names.values(part) : nullptr) {
    return *known;
  }
  // A whole number, as the text a format gives it.
  if (!part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::vector{CodeValue{{std::string(part)}, false}};
  }
  if (auto value = interpolated_value(language, part, names)) return value;
  if (auto value = percent_value(language, part, names)) return value;
  return called_value(language, part, names);
}

// The strings among values, or none where one is a list.
std::optional<std::vector<std::string>> string_values(const std::optional<std::vector<CodeValue>>& values) {
  if (!values) return std::nullopt;
  std::vector<std::string> strings;
  for (const CodeValue& value : *values) {
    if (value.list) return std::nullopt;
    strings.push_back(value.items.front());
  }
  return strings;
}

// Strings of each choice of `choices`' values, each joined in order: every
// string an expression built of parts may be, within the bound.
std::optional<std::vector<CodeValue>> each_joined(const std::vector<std::vector<std::string>>& choices) {
  std::vector<std::string> texts = {std::string()};
  for (const std::vector<std::string>& part : choices) {
    std::vector<std::string> grown;
    for (const std::string& text : texts) {
      for (const std::string& value : part) grown.push_back(text + value);
    }
    if (grown.size() > code_value_limit) return std::nullopt;
    texts = std::move(grown);
  }
  std::vector<CodeValue> values;
  for (std::string& text : texts) values.push_back(CodeValue{{std::move(text)}, false});
  return values;
}

// A string whose expressions the code puts in while it runs, where the reader
// knows their values: Python's f-strings ("f\"gh pr merge {n}\"") and Node's
// template strings ("`gh pr merge ${n}`"). None for any other text.
std::optional<std::vector<CodeValue>> interpolated_value(CodeLanguage language, std::string_view part,
                                                         const CodeNames& names) {
  std::size_t k = 0;
  bool raw = false;
  std::string_view open;
  if (language == CodeLanguage::Python) {
    bool formatted = false;
    while (k < part.size() && std::string_view("fFrR").find(part[k]) != std::string_view::npos) {
      formatted = formatted || part[k] == 'f' || part[k] == 'F';
      raw = raw || part[k] == 'r' || part[k] == 'R';
      ++k;
    }
    if (!formatted || k >= part.size() || (part[k] != '\'' && part[k] != '"')) return std::nullopt;
    open = part.substr(k, part.substr(k, 3) == std::string(3, part[k]) ? 3 : 1);
  } else if (language == CodeLanguage::Node && part.starts_with('`')) {
    open = part.substr(0, 1);
  } else {
    return std::nullopt;
  }
  const bool python = language == CodeLanguage::Python;
  std::vector<std::vector<std::string>> choices;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) choices.push_back({std::move(literal)});
    literal.clear();
  };
  for (std::size_t i = k + open.size(); i < part.size();) {
    if (part.substr(i, open.size()) == open) {
      if (i + open.size() != part.size()) return std::nullopt;
      flush();
      return each_joined(choices);
    }
    const char c = part[i];
    if (c == '\\' && i + 1 < part.size() && !raw) {
      const char next = part[i + 1];
      literal += next == 'n' ? '\n' : next == 't' ? '\t' : next;
      i += 2;
      continue;
    }
    if (python && (c == '{' || c == '}') && i + 1 < part.size() && part[i + 1] == c) {
      literal += c;
      i += 2;
      continue;
    }
    const bool starts = python ? c == '{' : c == '$' && i + 1 < part.size() && part[i + 1] == '{';
    if (!starts) {
      literal += c;
      ++i;
      continue;
    }
    const std::size_t brace = python ? i : i + 1;
    const auto [inside, after] = code_bracketed(part, brace);
    // A conversion or a format of its own ("{n!r}", "{n:>4}") the reader does not work out.
    if (python && inside.find_first_of("!:") != std::string_view::npos) return std::nullopt;
    std::optional<std::vector<std::string>> values = string_values(code_value(language, inside, names));
    if (!values) return std::nullopt;
    flush();
    choices.push_back(std::move(*values));
    i = after;
  }
  return std::nullopt;
}

// "FORMAT % VALUES" of Python (and Ruby): each "%s" and "%d" of the format
// given the next value; none where the format holds another conversion.
std::optional<std::vector<CodeValue>> percent_value(CodeLanguage language, std::string_view part,
                                                    const CodeNames& names) {
  if (language != CodeLanguage::Python && language != CodeLanguage::Ruby) return std::nullopt;
  const auto format = code_string_at(language, part, 0);
  if (!format) return std::nullopt;
  const std::string_view rest = code_trimmed(part.substr(format->end));
  if (!rest.starts_with('%')) return std::nullopt;
  std::string_view operand = code_trimmed(rest.substr(1));
  std::vector<std::string_view> items;
  if ((operand.starts_with('(') || operand.starts_with('[')) && code_bracketed(operand, 0).second == operand.size()) {
    items = code_arguments(code_bracketed(operand, 0).first);
  } else {
    items.push_back(operand);
  }
  const std::optional<std::vector<PercentPiece>> pieces = percent_pieces(format->value, items.size());
  if (!pieces) return std::nullopt;
  std::vector<std::vector<std::string>> choices;
  std::size_t next = 0;
  for (const PercentPiece& piece : *pieces) {
    if (!piece.value) {
      choices.push_back({piece.text});
      continue;
    }
    std::optional<std::vector<std::string>> values = string_values(code_value(language, items[next++], names));
    if (!values) return std::nullopt;
    choices.push_back(std::move(*values));
  }
  return each_joined(choices);
}

// A path's folder, as dirname gives it ("t/x.py" is "t", "x.py" is ".").
std::string path_folder(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// Paths joined as os.path.join and path.join do: an absolute one starts anew.
std::string joined_path(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) {
    if (part.starts_with('/') || path.empty()) {
      path = part;
    } else {
      path += (path.ends_with('/') ? "" : "/") + part;
    }
  }
  return path;
}


// Every choice of the arguments' strings, each given to `make`.
template <class Make>
std::optional<std::vector<CodeValue>> each_call(CodeLanguage language, std::span<const std::string_view> arguments,
                                                const CodeNames& names, Make make) {
  std::vector<std::vector<std::string>> chosen = {{}};
  for (std::string_view argument : arguments) {
    const std::optional<std::vector<std::string>> values = string_values(code_value(language, argument, names));
    if (!values) return std::nullopt;
    std::vector<std::vector<std::string>> grown;
    for (const std::vector<std::string>& one : chosen) {
      for (const std::string& value : *values) {
        grown.push_back(one);
        grown.back().push_back(value);
      }
    }
    if (grown.size() > code_value_limit) return std::nullopt;
    chosen = std::move(grown);
  }
  std::vector<CodeValue> out;
  for (const std::vector<std::string>& one : chosen) out.push_back(CodeValue{{make(one)}, false});
  return out;
}

// A list's items joined by `separator`, each quoted for the shell where `quoted`.
std::optional<std::vector<CodeValue>> joined_items(const std::optional<std::vector<CodeValue>>& lists,
                                                   std::string_view separator, bool quoted) {
  if (!lists) return std::nullopt;
  std::vector<CodeValue> out;
  for (const CodeValue& list : *lists) {
    if (!list.list) return std::nullopt;
    std::string text;
    for (std::size_t k = 0; k < list.items.size(); ++k) {
      text += (k > 0 ? std::string(separator) : std::string()) + (quoted ? quote_word(list.items[k]) : list.items[k]);
    }
    out.push_back(CodeValue{{std::move(text)}, false});
  }
  return out;
}

// The text of `part` from `at` as ".NAME(ARGS)" or ".NAME" at its end: the
// method's name and its arguments (none for an attribute).
struct MethodCall {
  std::string_view receiver;
  std::string_view name;
  std::optional<std::string_view> arguments;
};

std::optional<MethodCall> last_method(std::string_view part) {
  // The receiver ends at the last "." outside strings and brackets.
  std::optional<std::size_t> dot;
  int depth = 0;
  for (std::size_t i = 0; i < part.size();) {
    const char c = part[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = code_past_string(part, i);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == '.' && depth == 0 && i > 0) dot = i;
    ++i;
  }
  if (!dot) return std::nullopt;
  std::size_t end = *dot + 1;
  while (end < part.size() && reader_name_char(part[end])) ++end;
  MethodCall call{code_trimmed(part.substr(0, *dot)), part.substr(*dot + 1, end - *dot - 1), std::nullopt};
  if (call.name.empty()) return std::nullopt;
  if (end == part.size()) return call;
  if (part[end] != '(') return std::nullopt;
  const auto [inside, after] = code_bracketed(part, end);
  if (after != part.size()) return std::nullopt;
  call.arguments = inside;
  return call;
}

// pathlib's "Path(P)", "Path.cwd()" and "Path.home()", or a name that holds a
// path, and what its attributes and "/" make of it: ".parent", ".resolve()",
// ".absolute()", ".expanduser()", ".joinpath(NAME, ...)" and "/ NAME". None for
// any other part.
std::optional<std::vector<CodeValue>> pathlib_value(CodeLanguage language, std::string_view part,
                                                    const CodeNames& names) {
  if (language != CodeLanguage::Python) return std::nullopt;
  std::optional<std::vector<std::string>> paths;
  std::size_t after = 0;
  for (std::string_view path_call : {"Path(", "pathlib.Path(", "PurePath("}) {
    if (!part.starts_with(path_call)) continue;
    const auto [inside, end] = code_bracketed(part, path_call.size() - 1);
    paths = string_values(code_value(language, inside, names));
    if (!paths) return std::nullopt;
    after = end;
    break;
  }
  // The folders pathlib names: the current one, and the home folder.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> folders = {
      {{"Path.cwd()", "."}, {"pathlib.Path.cwd()", "."}, {"Path.home()", "~"}, {"pathlib.Path.home()", "~"}}};
  for (const auto& [call, folder] : folders) {
    if (paths || !part.starts_with(call)) continue;
    paths = std::vector<std::string>{std::string(folder)};
    after = call.size();
  }
  // A name given a path, where what follows it makes another ("ROOT / '.env'").
  if (!paths) {
    std::size_t end = 0;
    while (end < part.size() && reader_name_char(part[end])) ++end;
    const std::string_view rest = code_trimmed(part.substr(end));
    if (end == 0 || !(rest.starts_with('/') || rest.starts_with(".parent") || rest.starts_with(".joinpath("))) {
      return std::nullopt;
    }
    paths = string_values(code_value(language, part.substr(0, end), names));
    if (!paths) return std::nullopt;
    after = end;
  }
  for (std::size_t k = after; k < part.size();) {
    const std::string_view rest = part.substr(k);
    const std::size_t blank = rest.find_first_not_of(" \t");
    if (blank == std::string_view::npos) break;
    if (rest[blank] == '/') {
      // "/ NAME": to the next "/" outside strings and brackets.
      std::size_t stop = k + blank + 1;
      int depth = 0;
      while (stop < part.size() && !(depth == 0 && part[stop] == '/')) {
        if (part[stop] == '\'' || part[stop] == '"') {
          stop = code_past_string(part, stop);
          continue;
        }
        if (part[stop] == '(' || part[stop] == '[') ++depth;
        if (part[stop] == ')' || part[stop] == ']') --depth;
        ++stop;
      }
      const std::optional<std::vector<std::string>> names_added =
          string_values(code_value(language, part.substr(k + blank + 1, stop - k - blank - 1), names));
      if (!names_added || names_added->size() != 1) return std::nullopt;
      for (std::string& path : *paths) path = joined_path({path, names_added->front()});
      k = stop;
      continue;
    }
    if (rest.substr(blank).starts_with(".joinpath(")) {
      const auto [inside, end] = code_bracketed(part, k + blank + 9);
      for (std::string_view argument : code_arguments(inside)) {
        const std::optional<std::vector<std::string>> added = string_values(code_value(language, argument, names));
        if (!added || added->size() != 1) return std::nullopt;
        for (std::string& path : *paths) path = joined_path({path, added->front()});
      }
      k = end;
      continue;
    }
    bool known = false;
    for (std::string_view same : {".resolve()", ".absolute()", ".expanduser()"}) {
      if (rest.substr(blank).starts_with(same)) {
        k += blank + same.size();
        known = true;
      }
    }
    if (!known && rest.substr(blank).starts_with(".parent") &&
        (blank + 7 >= rest.size() || !reader_name_char(rest[blank + 7]))) {
      for (std::string& path : *paths) path = path_folder(path);
      k += blank + 7;
      known = true;
    }
    if (!known) return std::nullopt;
  }
  std::vector<CodeValue> out;
  for (std::string& path : *paths) {
    if (path.starts_with("./")) path.erase(0, 2);
    out.push_back(CodeValue{{std::move(path)}, false});
  }
  return out;
}

// The values of a call of the language's path functions and string methods
// on values the reader knows: "SEP.join(LIST)" (Node's and Ruby's
// "LIST.join(SEP)"), "shlex.join(LIST)", "TEXT.split()", "os.path.join(...)"
// and "path.join(...)", "os.path.dirname(P)" and its kin, a dictionary's
// entry ("cmds[\"merge\"]", "cmds.get(\"merge\")"), and pathlib's "Path(P)"
// with ".parent", ".resolve()" and "/ NAME". None for any other part.
std::optional<std::vector<CodeValue>> called_value(CodeLanguage language, std::string_view part,
                                                   const CodeNames& names) {
  // A dictionary's entry, by a string key.
  if (const std::size_t open = part.find('['); open != std::string_view::npos && open > 0 && part.ends_with(']') &&
                                               code_name(part.substr(0, open)) &&
                                               code_bracketed(part, open).second == part.size()) {
    const std::optional<std::string> key = code_whole_string(language, code_bracketed(part, open).first);
    const std::vector<CodeValue>* entry = key ? names.values(std::string(part.substr(0, open)) + "[" + *key + "]")
                                              : nullptr;
    return entry != nullptr ? std::optional(*entry) : std::nullopt;
  }
  if (auto path = pathlib_value(language, part, names)) return path;
  const std::optional<MethodCall> call = last_method(part);
  if (!call) return std::nullopt;
  const std::vector<std::string_view> arguments = call->arguments ? code_arguments(*call->arguments)
                                                                  : std::vector<std::string_view>();
  const std::string_view receiver = call->receiver;
  if (call->name == "join" && call->arguments) {
    if (receiver == "shlex" && arguments.size() == 1)
      return joined_items(code_value(language, arguments[0], names), " ", true);
    if (receiver == "os.path" || receiver == "path" || receiver == "posixpath") {
      return each_call(language, arguments, names, joined_path);
    }
    // Python's "SEP.join(LIST)"; Node's and Ruby's "LIST.join(SEP)".
    if (const auto separator = code_whole_string(language, receiver); separator && arguments.size() == 1) {
      return joined_items(code_value(language, arguments[0], names), *separator, false);
    }
    if (language == CodeLanguage::Node || language == CodeLanguage::Ruby) {
      std::optional<std::string> separator = language == CodeLanguage::Node ? "," : "";
      if (arguments.size() == 1) separator = code_whole_string(language, arguments[0]);
      if (!separator || arguments.size() > 1) return std::nullopt;
      return joined_items(code_value(language, receiver, names), *separator, false);
    }
    return std::nullopt;
  }
  if (call->name == "split" && call->arguments) {
    // Split at blanks: with no separator, or one blank.
    if (!arguments.empty() && code_whole_string(language, arguments[0]) != std::optional<std::string>(" ")) {
      return std::nullopt;
    }
    const std::optional<std::vector<std::string>> texts = string_values(code_value(language, receiver, names));
    if (!texts) return std::nullopt;
    std::vector<CodeValue> out;
    for (const std::string& text : *texts) {
      CodeValue words{{}, true};
      for (std::size_t at = text.find_first_not_of(" \t\n"); at != std::string::npos;) {
        const std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
        words.items.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(" \t\n", end);
      }
      out.push_back(std::move(words));
    }
    return out;
  }
  if (call->name == "get" && call->arguments && code_name(receiver) && arguments.size() == 1) {
    const std::optional<std::string> key = code_whole_string(language, arguments[0]);
    const std::vector<CodeValue>* entry = key ? names.values(std::string(receiver) + "[" + *key + "]") : nullptr;
    return entry != nullptr ? std::optional(*entry) : std::nullopt;
  }
  if (receiver == "os.path" || receiver == "path") {
    if (call->name == "dirname" && arguments.size() == 1) {
      return each_call(language, arguments, names,
                       [](const std::vector<std::string>& one) { return path_folder(one.front()); });
    }
    if ((call->name == "abspath" || call->name == "realpath" || call->name == "normpath" || call->name == "resolve" ||
         call->name == "expanduser") &&
        !arguments.empty()) {
      return each_call(language, arguments, names, joined_path);
    }
  }
  // A dictionary's entry as an attribute ("cmds.merge" in Node).
  if (!call->arguments && language == CodeLanguage::Node && code_name(receiver)) {
    const std::vector<CodeValue>* entry = names.values(std::string(receiver) + "[" + std::string(call->name) + "]");
    return entry != nullptr ? std::optional(*entry) : std::nullopt;
  }
  return std::nullopt;
}

// The values of two joined values: strings joined, lists joined; none for a
// string joined to a list.
std::optional<CodeValue> joined(const CodeValue& first, const CodeValue& second) {
  if (first.list != second.list) return std::nullopt;
  CodeValue out = first;
  if (first.list) {
    out.items.insert(out.items.end(), second.items.begin(), second.items.end());
  } else {
    out.items.front() += second.items.front();
  }
  return out;
}

// The end of the statement that begins at `at`: a line break or ";" outside
// brackets and strings (a line that a backslash continues goes on).
std::size_t statement_end(CodeLanguage language, std::string_view code, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < code.size();) {
    const char c = code[i];
    if (c == '\'' || c == '"' || c == '`') {
      const auto string = code_string_at(language, code, i);
      i = string ? string->end : code_past_string(code, i);
      continue;
    }
    if (c == '\\' && i + 1 < code.size() && code[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return i;
      --depth;
    }
    if ((c == '\n' || c == ';') && depth == 0) return i;
    ++i;
  }
  return code.size();
}

}  // namespace

std::string CodeValue::command() const {
  if (!list) return items.front();
  std::string words;
  for (const std::string& item : items) {
    if (!words.empty()) words += ' ';
    words += quote_word(item);
  }
  return words;
}

void CodeNames::assign(std::string_view name, std::optional<std::vector<CodeValue>> values) {
  auto found = names_.find(name);
  if (found == names_.end()) {
    names_.emplace(std::string(name), std::move(values));
    return;
  }
  // A name given several values may hold any of them where the call runs.
  if (!found->second || !values || found->second->size() + values->size() > code_value_limit) {
    found->second.reset();
    return;
  }
  for (CodeValue& value : *values) {
    if (std::find(found->second->begin(), found->second->end(), value) == found->second->end()) {
      found->second->push_back(std::move(value));
    }
  }
}

void CodeNames::extend(std::string_view name, const std::optional<std::vector<CodeValue>>& values) {
  auto found = names_.find(name);
  if (found == names_.end() || !found->second) {
    // What the code adds to a value it got elsewhere is no value it knows.
    names_[std::string(name)].reset();
    return;
  }
  if (!values) {
    found->second.reset();
    return;
  }
  std::vector<CodeValue> grown;
  for (const CodeValue& value : *found->second) {
    for (const CodeValue& added : *values) {
      std::optional<CodeValue> one = joined(value, added);
      if (!one) {
        found->second.reset();
        return;
      }
      grown.push_back(std::move(*one));
    }
  }
  if (grown.size() > code_value_limit) {
    found->second.reset();
    return;
  }
  *found->second = std::move(grown);
}

void CodeNames::may_change(std::string_view name) {
  const std::string entries = std::string(name) + "[";
  for (auto entry = names_.lower_bound(entries); entry != names_.end() && entry->first.starts_with(entries); ++entry) {
    entry->second.reset();
  }
  auto found = names_.find(name);
  if (found == names_.end() || !found->second) return;
  if (std::any_of(found->second->begin(), found->second->end(), [](const CodeValue& value) { return value.list; })) {
    found->second.reset();
  }
}

const std::vector<CodeValue>* CodeNames::values(std::string_view name) const {
  const auto found = names_.find(name);
  return found == names_.end() || !found->second ? nullptr : &*found->second;
}

std::optional<std::vector<CodeValue>> code_value(CodeLanguage language, std::string_view expression,
                                                 const CodeNames& names) {
  expression = code_trimmed(expression);
  if (expression.empty()) return std::nullopt;
  const std::vector<std::string_view> parts = joined_parts(language, expression, joining_operator(language));
  if (parts.size() > code_part_limit) return std::nullopt;
  std::optional<std::vector<CodeValue>> values;
  for (std::string_view part : parts) {
    auto one = part_value(language, part, names);
    if (!one) return std::nullopt;
    if (!values) {
      values = std::move(one);
      continue;
    }
    std::vector<CodeValue> grown;
    for (const CodeValue& value : *values) {
      for (const CodeValue& next : *one) {
        std::optional<CodeValue> both = joined(value, next);
        if (!both) return std::nullopt;
        grown.push_back(std::move(*both));
      }
    }
    if (grown.size() > code_value_limit) return std::nullopt;
    values = std::move(grown);
  }
  return values;
}

void code_assignment(CodeLanguage language, std::string_view code, std::size_t at, CodeNames& names) {
  std::size_t k = at;
  auto skip_blanks = [&] {
    while (k < code.size() && (code[k] == ' ' || code[k] == '\t')) ++k;
  };
  for (std::string_view declares : {"const ", "let ", "var ", "my ", "local "}) {
    if (code.substr(k, declares.size()) == declares) {
      k += declares.size();
      skip_blanks();
      break;
    }
  }
  const std::size_t name_at = k;
  if (k < code.size() && (code[k] == '$' || code[k] == '@')) ++k;
  if (k >= code.size() || !reader_name_start(code[k])) return;
  while (k < code.size() && reader_name_char(code[k])) ++k;
  const std::string_view name = code.substr(name_at, k - name_at);
  skip_blanks();
  const std::size_t end = statement_end(language, code, k);
  // Perl's "push @cmd, ITEMS" adds its items; "unshift" and "splice" change the list.
  if (language == CodeLanguage::Perl && (name == "push" || name == "unshift" || name == "splice")) {
    const std::size_t list_at = k;
    if (k < code.size() && (code[k] == '@' || code[k] == '$')) ++k;
    while (k < code.size() && reader_name_char(code[k])) ++k;
    const std::string_view list = code.substr(list_at, k - list_at);
    const std::size_t comma = code.find(',', k);
    const bool items = name == "push" && comma != std::string_view::npos && comma < end;
    names.extend(list,
                 items ? code_value(language, "[" + std::string(code.substr(comma + 1, end - comma - 1)) + "]", names)
                       : std::nullopt);
    return;
  }
  if (code.substr(k, 2) == "+=" || (language == CodeLanguage::Ruby && code.substr(k, 2) == "<<")) {
    std::optional<std::vector<CodeValue>> added = code_value(language, code.substr(k + 2, end - k - 2), names);
    if (added && language == CodeLanguage::Ruby && code[k] == '<') {
      for (CodeValue& value : *added) value.list = true;  // "cmd << ITEM" adds one item
    }
    names.extend(name, added);
  } else if (k < code.size() && code[k] == '=' && code.substr(k, 2) != "==" && code.substr(k, 2) != "=>") {
    const std::string_view value = code_trimmed(code.substr(k + 1, end - k - 1));
    // A dictionary of strings: each entry by its key ("NAME[KEY]").
    if (value.starts_with('{') && code_bracketed(value, 0).second == value.size()) {
      names.may_change(name);
      for (std::string_view entry : code_arguments(code_bracketed(value, 0).first)) {
        std::size_t colon = 0;
        const auto key_string = code_string_at(language, entry, 0);
        std::optional<std::string> key;
        if (key_string) {
          key = key_string->value;
          colon = key_string->end;
        } else {
          while (colon < entry.size() && reader_name_char(entry[colon])) ++colon;
          if (colon > 0 && language == CodeLanguage::Node) key = std::string(entry.substr(0, colon));
        }
        const std::string_view rest = code_trimmed(entry.substr(std::min(colon, entry.size())));
        if (!key || !rest.starts_with(':')) continue;
        names.assign(std::string(name) + "[" + *key + "]", code_value(language, rest.substr(1), names));
      }
    }
    names.assign(name, code_value(language, value, names));
  } else if (k < code.size() && code[k] == '[') {
    names.may_change(name);  // "cmd[0] = ..." changes an item
  } else if (k < code.size() && code[k] == '.') {
    std::size_t method_end = k + 1;
    while (method_end < code.size() && reader_name_char(code[method_end])) ++method_end;
    const std::string_view method = code.substr(k + 1, method_end - k - 1);
    if (method_end >= code.size() || code[method_end] != '(') return;
    const std::string_view inside = code_bracketed(code, method_end).first;
    if (method == "append" || method == "push") {
      // Each item it is given, added at the end.
      std::optional<std::vector<CodeValue>> items = code_value(language, "[" + std::string(inside) + "]", names);
      names.extend(name, items);
    } else if (method == "extend") {
      names.extend(name, code_value(language, inside, names));
    } else if (method != "concat" && method != "copy" && method != "count" && method != "index") {
      // Any other method of a list may change it ("insert", "pop", "sort", ...);
      // a string's give new strings.
      names.may_change(name);
    }
  }
}

namespace {

// The text a string-valued part begins with, where the reader knows it: its
// whole value (`whole`), or the literal text before a formatted string's first
// expression.
std::optional<std::string> leading_text(CodeLanguage language, std::string_view part, const CodeNames& names,
                                        bool& whole) {
  whole = false;
  if (auto values = string_values(part_value(language, part, names)); values && values->size() == 1) {
    whole = true;
    return values->front();
  }
  std::size_t k = 0;
  while (k < part.size() && std::string_view("fFrR").find(part[k]) != std::string_view::npos) ++k;
  if (k >= part.size() || (part[k] != '"' && part[k] != '\'' && part[k] != '`')) return std::nullopt;
  const std::string_view inner = part.substr(k + 1);
  const std::size_t stop = inner.find_first_of(part[k] == '`' ? "$" : "{");
  if (stop == std::string_view::npos) return std::nullopt;
  return std::string(inner.substr(0, stop));
}

}  // namespace

std::vector<std::string> code_leading_words(CodeLanguage language, std::string_view expression,
                                            const CodeNames& names) {
  constexpr std::size_t words_limit = 3;
  std::vector<std::string> words;
  expression = code_trimmed(expression);
  std::string_view first = expression;
  // "SEP.join([...])" and "shlex.join([...])" run the list's items.
  if (const std::size_t join = first.find(".join("); join != std::string_view::npos && first.ends_with(')')) {
    first = code_trimmed(first.substr(join + 6, first.size() - join - 7));
  }
  if (first.starts_with('[')) {
    for (std::string_view item : code_arguments(code_bracketed(first, 0).first)) {
      const auto values = string_values(code_value(language, item, names));
      if (!values || values->size() != 1 || words.size() == words_limit) break;
      words.push_back(values->front());
    }
    return words;
  }
  // A command line as a string: its words before the first the code builds.
  std::string text;
  for (std::string_view part : joined_parts(language, first, joining_operator(language))) {
    bool whole = false;
    const std::optional<std::string> lead = leading_text(language, part, names, whole);
    if (!lead) break;
    text += *lead;
    if (!whole) break;
  }
  for (std::size_t at = text.find_first_not_of(" \t"); at != std::string::npos && words.size() < words_limit;) {
    const std::size_t blank = text.find_first_of(" \t", at);
    if (blank == std::string::npos) break;  // a word the code goes on building
    words.push_back(text.substr(at, blank - at));
    at = text.find_first_not_of(" \t", blank);
  }
  return words;
}

void code_call_arguments(std::string_view function, std::string_view inside, CodeNames& names) {
  for (std::string_view pure : {"print", "len", "str", "repr", "list", "tuple", "sorted", "isinstance", "join", "log",
                                "format", "quote", "shlex"}) {
    if (function == pure) return;
  }
  for (std::string_view argument : code_arguments(inside)) {
    if (code_name(argument)) names.may_change(argument);
  }
}

std::vector<std::string> code_joined_strings(std::string_view program, std::string_view code) {
  std::vector<std::string> found;
  const Code* runs = program_code(program);
  const CodeLanguage language = runs != nullptr ? runs->language : CodeLanguage::None;
  if (language == CodeLanguage::None || language == CodeLanguage::Sed || language == CodeLanguage::Awk) return found;
  const char op = joining_operator(language);
  for (std::size_t i = 0; i < code.size();) {
    const auto first = (code[i] == '\'' || code[i] == '"' || code[i] == '`') ? code_string_at(language, code, i)
                                                                             : std::nullopt;
    if (!first) {
      i = (code[i] == '\'' || code[i] == '"' || code[i] == '`') ? code_past_string(code, i) : i + 1;
      continue;
    }
    // The strings joined to it, each after the operator.
    std::string value = first->value;
    std::size_t end = first->end;
    bool joins = false;
    for (;;) {
      std::size_t k = end;
      while (k < code.size() && (code[k] == ' ' || code[k] == '\t')) ++k;
      if (k >= code.size() || code[k] != op) break;
      ++k;
      while (k < code.size() && (code[k] == ' ' || code[k] == '\t')) ++k;
      const auto next = code_string_at(language, code, k);
      if (!next) break;
      value += next->value;
      end = next->end;
      joins = true;
    }
    if (joins) found.push_back(std::move(value));
    i = end;
  }
  return found;
}

}  // namespace quorb_sdk::floors::detail
