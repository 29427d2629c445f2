// The text of interpreter code as the command reading reads it: its string
// literals, brackets and a call's arguments, and the values its assignments
// give its names as far as the text shows them: strings and lists of strings,
// joined by the language's "+" (or Perl's and PHP's "."), built in steps
// ("cmd += [...]", "cmd.append(...)", "args.push(...)"), any of the values a
// name is given where it is given several. What the code computes otherwise
// is a value the reader cannot know (quorb_sdk/detail/command_reading_parts.h).
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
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
    names.assign(name, code_value(language, code.substr(k + 1, end - k - 1), names));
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
