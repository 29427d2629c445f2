// The shell reader's expansion: the references a guard knows replaced in a word
// or a text (with the parts of a value "${NAME%PATTERN}" and its kin take
// away), the values of unquoted ones split as bash splits them, and the
// backslash escapes of $'...', echo -e and printf.
#include <fnmatch.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/shell_reader.h"

namespace quorb_sdk::floors::detail {

namespace {

// "${@:OFFSET[:LENGTH]}", "${NAME[@]}" and "${NAME[@]:OFFSET[:LENGTH]}" (or
// "*" for "@") at `at` (the name ends at `end`): the parameters or the
// elements of an array whose elements the lookups know ("NAME[@]", joined by
// blanks as "$@" is), those from OFFSET on where one is given, and where the
// reference ends. An offset of "$@" counts from $0, one of an array from its
// first element; a negative one, or one that is no plain number, the reader
// does not work out.
std::optional<std::pair<std::optional<std::string>, std::size_t>> elements_reference(std::string_view text,
                                                                                     std::size_t at, std::size_t end,
                                                                                     std::size_t limit,
                                                                                     const Lookups& lookups) {
  std::string key;
  std::size_t k = end;
  const bool parameters = end == at + 2 && end < limit && (text[end] == '@' || text[end] == '*');
  if (parameters) {
    key = "@";
    ++k;
  } else if (end > at + 2 && text.substr(end, std::min<std::size_t>(3, limit - end)) == "[@]") {
    key = std::string(text.substr(at + 2, end - at - 2)) + "[@]";
    k += 3;
  } else if (end > at + 2 && text.substr(end, std::min<std::size_t>(3, limit - end)) == "[*]") {
    key = std::string(text.substr(at + 2, end - at - 2)) + "[@]";
    k += 3;
  } else {
    return std::nullopt;
  }
  auto number = [&](std::size_t& from) -> std::optional<std::size_t> {
    const std::size_t first = from;
    std::size_t value = 0;
    while (from < limit && text[from] >= '0' && text[from] <= '9' && from - first < 6) {
      value = value * 10 + static_cast<std::size_t>(text[from++] - '0');
    }
    return from > first ? std::optional<std::size_t>(value) : std::nullopt;
  };
  std::optional<std::size_t> offset;
  std::optional<std::size_t> length;
  if (k < limit && text[k] == ':') {
    ++k;
    offset = number(k);
    if (k < limit && text[k] == ':') {
      ++k;
      length = number(k);
      if (!length) return std::nullopt;
    }
    if (!offset) return std::nullopt;
  }
  if (k >= limit || text[k] != '}') return std::nullopt;
  const std::size_t close = k + 1;
  if (parameters && !offset) {  // "${@}" and "${*}" are $@ and $*
    return std::pair{lookups.variable ? lookups.variable(text.substr(end, 1)) : std::nullopt, close};
  }
  // "${@:0}" begins with $0, which the reader keeps apart.
  if (!lookups.variable || (parameters && offset == 0u)) return std::pair{std::optional<std::string>(), close};
  const std::optional<std::string> all = lookups.variable(key);
  if (!all) return std::pair{std::optional<std::string>(), close};
  std::vector<std::string_view> elements;
  for (std::size_t from = all->find_first_not_of(' '); from != std::string::npos;) {
    const std::size_t stop = std::min(all->find(' ', from), all->size());
    elements.push_back(std::string_view(*all).substr(from, stop - from));
    from = all->find_first_not_of(' ', stop);
  }
  const std::size_t first = std::min(parameters ? offset.value_or(1) - 1 : offset.value_or(0), elements.size());
  const std::size_t last = length ? std::min(elements.size(), first + *length) : elements.size();
  std::string value;
  for (std::size_t e = first; e < last; ++e) value += (e > first ? " " : "") + std::string(elements[e]);
  return std::pair{std::optional<std::string>(std::move(value)), close};
}

// The value of $'...' text: its backslash escapes decoded.
void append_code_point(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x110000) {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

int reader_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t expansion_name_end(std::string_view text, std::size_t from, std::size_t limit) {
  std::size_t end = from;
  while (end < limit && reader_name_char(text[end])) ++end;
  return end;
}

// "${NAME:-WORD}", "${NAME-WORD}", "${NAME:=WORD}" and "${NAME=WORD}" at `at`
// (the name ends at `end`) with a plain WORD, and "${NAME:?MESSAGE}" and
// "${NAME?MESSAGE}": its value and where the reference ends, when the lookups
// tell. A "?" form is NAME's value where the script gives NAME one (the shell
// stops where it has none); its message is never the value.
std::optional<std::pair<std::optional<std::string>, std::size_t>> plain_default(std::string_view text, std::size_t at,
                                                                                std::size_t end, std::size_t limit,
                                                                                const Lookups& lookups) {
  if (!lookups.assigned || end == at + 2 || end >= limit) return std::nullopt;
  const bool colon = text[end] == ':';
  const std::size_t op = colon ? end + 1 : end;
  if (op >= limit || (text[op] != '-' && text[op] != '=' && text[op] != '?')) return std::nullopt;
  const std::size_t close = text.find('}', op);
  if (close == std::string_view::npos || close >= limit) return std::nullopt;
  const std::string_view name = text.substr(at + 2, end - at - 2);
  if (text[op] == '?') {
    if (!lookups.assigned(name)) return std::nullopt;
    return std::pair{lookups.variable ? lookups.variable(name) : std::nullopt, close + 1};
  }
  if (close == op + 1) return std::nullopt;
  const std::string_view word = text.substr(op + 1, close - op - 1);
  const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return reader_name_char(c) || c == '.' || c == '/' || c == '-' || c == '+' || c == ',' || c == '@';
  });
  if (!plain) return std::nullopt;
  if (!lookups.assigned(name)) return std::pair{std::optional<std::string>(word), close + 1};
  std::optional<std::string> value = lookups.variable ? lookups.variable(name) : std::nullopt;
  if (value && colon && value->empty()) value = std::string(word);
  return std::pair{std::move(value), close + 1};
}

// Where the "}" that closes a "${" whose inside begins at `from` stands (quotes
// and nested references passed over); npos when none does before `limit`.
std::size_t reference_close(std::string_view text, std::size_t from, std::size_t limit) {
  int depth = 1;
  char quote = 0;
  for (std::size_t k = from; k < limit; ++k) {
    const char c = text[k];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      ++k;
    } else if (c == '"') {
      quote = quote == '"' ? 0 : '"';
    } else if (c == '\'' && quote == 0) {
      quote = '\'';
    } else if (c == '$' && k + 1 < limit && text[k + 1] == '{') {
      ++depth;
      ++k;
    } else if (c == '}' && --depth == 0) {
      return k;
    }
  }
  return std::string_view::npos;
}

// The pattern of "${NAME%PATTERN}" as fnmatch reads it: quoted parts and the
// values of quoted references literal, unquoted references' values patterns;
// none where it holds a reference the lookups do not know or a substitution.
std::optional<std::string> removal_pattern(std::string_view pattern, const Lookups& lookups) {
  std::string out;
  auto literal = [&out](std::string_view part) {
    for (char c : part) {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
      out += c;
    }
  };
  bool quoted = false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    const char c = pattern[k];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\'' && !quoted) {
      const std::size_t end = pattern.find('\'', k + 1);
      if (end == std::string_view::npos) return std::nullopt;
      literal(pattern.substr(k + 1, end - k - 1));
      k = end;
    } else if (c == '\\' && k + 1 < pattern.size()) {
      literal(pattern.substr(++k, 1));
    } else if (c == '`') {
      return std::nullopt;
    } else if (c == '$') {
      std::size_t end = k + 1;
      if (end < pattern.size() && pattern[end] == '{') {
        end = reference_close(pattern, k + 2, pattern.size());
        if (end == std::string_view::npos) return std::nullopt;
        ++end;
      } else {
        while (end < pattern.size() && reader_name_char(pattern[end])) ++end;
      }
      const std::string_view reference = pattern.substr(k, end - k);
      if (reference.size() < 2 || reference.starts_with("$(")) return std::nullopt;
      std::vector<Replaced> replaced;
      const std::string value = expand_text(reference, lookups, {}, &replaced);
      if (replaced.size() != 1 || replaced[0].from != 0 || replaced[0].length != reference.size()) return std::nullopt;
      if (quoted) {
        literal(value);
      } else {
        out += value;
      }
      k = end - 1;
    } else if (quoted) {
      literal(std::string_view(&pattern[k], 1));
    } else {
      out += c;
    }
  }
  if (quoted) return std::nullopt;
  return out;
}

// "${NAME%PATTERN}", "${NAME%%PATTERN}", "${NAME#PATTERN}" and
// "${NAME##PATTERN}" of a known value: the shortest or longest end or
// beginning the pattern matches taken away.
std::optional<std::string> removed_value(std::string_view value, std::string_view op, std::string_view pattern,
                                         const Lookups& lookups) {
  const std::optional<std::string> glob = removal_pattern(pattern, lookups);
  if (!glob) return std::nullopt;
  const bool longest = op.size() == 2;
  auto matches = [&glob](std::string_view part) { return ::fnmatch(glob->c_str(), std::string(part).c_str(), 0) == 0; };
  const std::size_t size = value.size();
  for (std::size_t n = 0; n <= size; ++n) {
    const std::size_t length = longest ? size - n : n;  // of the part taken away
    if (op[0] == '#' && matches(value.substr(0, length))) return std::string(value.substr(length));
    if (op[0] == '%' && matches(value.substr(size - length))) return std::string(value.substr(0, size - length));
  }
  return std::string(value);
}

// A reference "${NAME%PATTERN}" (and its kin) at `at`, the name ending at `end`:
// its value and where the reference ends, when the lookups know the value and
// every reference in the pattern.
std::optional<std::pair<std::string, std::size_t>> removal_reference(std::string_view text, std::size_t at,
                                                                     std::size_t end, std::size_t limit,
                                                                     const Lookups& lookups) {
  if (end == at + 2 || end >= limit || (text[end] != '%' && text[end] != '#') || !lookups.variable) return std::nullopt;
  const std::size_t op_end = end + 1 < limit && text[end + 1] == text[end] ? end + 2 : end + 1;
  const std::size_t close = reference_close(text, op_end, limit);
  if (close == std::string_view::npos) return std::nullopt;
  const std::optional<std::string> value = lookups.variable(text.substr(at + 2, end - at - 2));
  if (!value) return std::nullopt;
  auto removed = removed_value(*value, text.substr(end, op_end - end), text.substr(op_end, close - op_end), lookups);
  if (!removed) return std::nullopt;
  return std::pair{std::move(*removed), close + 1};
}

}  // namespace

// Decodes one backslash escape of $'...' (and of echo -e, printf) at `text[i]`,
// the character after the backslash; returns the characters it took.
std::size_t decode_escape(std::string_view text, std::size_t i, std::string& out) {
  if (i >= text.size()) {
    out += '\\';
    return 0;
  }
  const char c = text[i];
  switch (c) {
    case 'a': out += '\a'; return 1;
    case 'b': out += '\b'; return 1;
    case 'e':
    case 'E': out += '\x1b'; return 1;
    case 'f': out += '\f'; return 1;
    case 'n': out += '\n'; return 1;
    case 'r': out += '\r'; return 1;
    case 't': out += '\t'; return 1;
    case 'v': out += '\v'; return 1;
    case '\\':
    case '\'':
    case '"':
    case '?': out += c; return 1;
    case 'c':
      if (i + 1 < text.size()) {
        out += static_cast<char>(text[i + 1] & 0x1F);
        return 2;
      }
      break;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t most = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      std::uint32_t code = 0;
      std::size_t k = 0;
      while (k < most && i + 1 + k < text.size() && reader_hex(text[i + 1 + k]) >= 0) {
        code = code * 16 + static_cast<std::uint32_t>(reader_hex(text[i + 1 + k]));
        ++k;
      }
      if (k == 0) break;
      if (c == 'x') {
        out += static_cast<char>(code);
      } else {
        append_code_point(out, code);
      }
      return 1 + k;
    }
    default:
      if (c >= '0' && c <= '7') {
        std::uint32_t code = 0;
        std::size_t k = 0;
        while (k < 3 && i + k < text.size() && text[i + k] >= '0' && text[i + k] <= '7') {
          code = code * 8 + static_cast<std::uint32_t>(text[i + k] - '0');
          ++k;
        }
        out += static_cast<char>(code & 0xFF);
        return k;
      }
  }
  out += '\\';
  out += c;
  return 1;
}

std::string expand_text(std::string_view text, const Lookups& lookups,
                        std::span<const std::pair<std::size_t, std::size_t>> kept, std::vector<Replaced>* replaced,
                        std::span<const std::optional<std::string>> kept_values) {
  std::string out;
  out.reserve(text.size());
  std::size_t next_kept = 0;
  std::size_t i = 0;
  auto replace = [&](std::size_t from, std::optional<std::string> value, std::size_t to) {
    if (!value) {
      out.append(text.substr(from, to - from));
    } else {
      if (replaced != nullptr) replaced->push_back(Replaced{from, to - from, out.size(), value->size()});
      out += *value;
    }
    i = to;
  };
  while (i < text.size()) {
    const std::size_t limit = next_kept < kept.size() ? kept[next_kept].first : text.size();
    if (i == limit && next_kept < kept.size()) {
      const std::size_t length = kept[next_kept].second;
      if (next_kept < kept_values.size() && kept_values[next_kept]) {
        const std::string& value = *kept_values[next_kept];
        if (replaced != nullptr) replaced->push_back(Replaced{i, length, out.size(), value.size()});
        out += value;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      ++next_kept;
      continue;
    }
    const char c = text[i];
    if (c == '$') {
      if (lookups.windows &&
          platform::text::ascii_iequals(text.substr(i + 1, std::min<std::size_t>(4, limit - i - 1)), "env:")) {
        const std::size_t end = expansion_name_end(text, i + 5, limit);
        if (auto value = lookups.windows(text.substr(i + 5, end - i - 5))) {
          replace(i, std::move(value), end);
          continue;
        }
      } else if (i + 1 < limit && text[i + 1] == '{') {
        const std::size_t end = expansion_name_end(text, i + 2, limit);
        if (end > i + 2 && end < limit && text[end] == '}') {
          replace(i, lookups.variable ? lookups.variable(text.substr(i + 2, end - i - 2)) : std::nullopt, end + 1);
          continue;
        }
        if (auto defaulted = plain_default(text, i, end, limit, lookups)) {
          replace(i, std::move(defaulted->first), defaulted->second);
          continue;
        }
        if (auto removed = removal_reference(text, i, end, limit, lookups)) {
          replace(i, std::move(removed->first), removed->second);
          continue;
        }
        if (auto elements = elements_reference(text, i, end, limit, lookups)) {
          replace(i, std::move(elements->first), elements->second);
          continue;
        }
        // "${NAME[0]}" is $NAME.
        if (end > i + 2 && end + 3 < limit && text.substr(end, 4) == "[0]}") {
          replace(i, lookups.variable ? lookups.variable(text.substr(i + 2, end - i - 2)) : std::nullopt, end + 4);
          continue;
        }
      } else {
        std::size_t end = expansion_name_end(text, i + 1, limit);
        if (end == i + 1 && i + 1 < limit && (text[i + 1] == '@' || text[i + 1] == '*')) end = i + 2;
        if (end > i + 1) {
          replace(i, lookups.variable ? lookups.variable(text.substr(i + 1, end - i - 1)) : std::nullopt, end);
          continue;
        }
      }
    } else if (c == '%' && lookups.windows) {
      const std::size_t end = expansion_name_end(text, i + 1, limit);
      if (end < limit && text[end] == '%') {
        if (auto value = lookups.windows(text.substr(i + 1, end - i - 1))) {
          replace(i, std::move(value), end + 1);
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

namespace {

// The text inside a command substitution as written ("$(...)" or "`...`"); none
// for a process substitution.
std::optional<std::string_view> substitution_inner(std::string_view written) {
  if (written.starts_with("$(") && written.ends_with(')')) return written.substr(2, written.size() - 3);
  if (written.size() >= 2 && written.starts_with('`') && written.ends_with('`')) {
    return written.substr(1, written.size() - 2);
  }
  return std::nullopt;
}

// The outputs `lookups` knows of a word's substitutions, one for each
// expansion that is no parameter, in order.
std::vector<std::optional<std::string>> substitution_outputs(const Word& word, const Lookups& lookups) {
  std::vector<std::optional<std::string>> outputs;
  for (const Expansion& expansion : word.expansions) {
    if (expansion.kind == Expansion::Kind::Parameter) continue;
    std::optional<std::string> output;
    if (expansion.kind == Expansion::Kind::Command && lookups.output) {
      if (auto inner = substitution_inner(std::string_view(word.text).substr(expansion.at, expansion.size))) {
        output = lookups.output(*inner);
      }
    }
    outputs.push_back(std::move(output));
  }
  return outputs;
}

// The parts of a word that expansion does not look into, in order, for
// `expand_text`: each substitution, replaced by its output where `outputs`
// knows it, and everything else but the parameter expansions, copied as it is so
// that a "$" bash does not expand (quoted with single quotes or a backslash)
// stays as written. The Windows forms, which are no expansions of bash's, are
// looked for everywhere outside the substitutions.
struct KeptParts {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::vector<std::optional<std::string>> values;  // one for each range
};

KeptParts kept_parts(const Word& word, bool raw, const Lookups& lookups,
                     std::span<const std::optional<std::string>> outputs) {
  KeptParts kept;
  auto keep = [&kept](std::size_t at, std::size_t length, std::optional<std::string> value) {
    kept.ranges.emplace_back(at, length);
    kept.values.push_back(std::move(value));
  };
  const std::size_t size = raw ? word.raw.size() : word.text.size();
  std::size_t from = 0;  // where the text not yet kept begins
  std::size_t next_output = 0;
  for (const Expansion& expansion : word.expansions) {
    const std::size_t at = raw ? expansion.raw_at : expansion.at;
    const bool parameter = expansion.kind == Expansion::Kind::Parameter;
    std::optional<std::string> output;
    if (!parameter && next_output < outputs.size()) output = outputs[next_output++];
    if (at < from || at + expansion.size > size || (parameter && lookups.windows)) continue;
    if (at > from && !lookups.windows) keep(from, at - from, std::nullopt);
    if (!parameter) keep(at, expansion.size, std::move(output));
    from = at + expansion.size;
  }
  if (from < size && !lookups.windows) keep(from, size - from, std::nullopt);
  return kept;
}

bool word_needs_expansion(const Word& word, const Lookups& lookups) {
  return word.text.find('$') != std::string::npos || word.text.find('`') != std::string::npos ||
         (lookups.windows && word.text.find('%') != std::string::npos);
}

// Whether every expansion of the word was replaced by a known value (a
// parameter's, a substitution's output): a "$" quoted or brought by a value is
// text.
bool expanded_literal(const Word& word, const std::vector<Replaced>& replaced) {
  return std::all_of(word.expansions.begin(), word.expansions.end(), [&](const Expansion& expansion) {
    return std::any_of(replaced.begin(), replaced.end(), [&](const Replaced& one) { return one.from == expansion.at; });
  });
}

}  // namespace

std::string Expanded::shown() const {
  std::string out = replaced.empty() ? std::string(raw) : replaced;
  for (std::size_t at = out.find("\\\n"); at != std::string::npos; at = out.find("\\\n", at)) out.erase(at, 2);
  return out;
}

namespace {

// The word's mask; one made from its expansions when it has none (a word made
// by hand: its other bytes count as unquoted).
std::string word_mask(const Word& word) {
  if (word.mask.size() == word.text.size()) return word.mask;
  std::string mask(word.text.size(), 'u');
  for (const Expansion& expansion : word.expansions) {
    if (expansion.at < mask.size()) {
      std::fill_n(mask.begin() + expansion.at, std::min<std::size_t>(expansion.size, mask.size() - expansion.at), 'x');
    }
  }
  return mask;
}

// The expansion of `word` that stands at `at` in its text, if one does.
const Expansion* expansion_at(const Word& word, std::size_t at) {
  for (const Expansion& expansion : word.expansions) {
    if (expansion.at == at) return &expansion;
  }
  return nullptr;
}

// Whether an expansion gives the parameters or the elements of an array each
// as a word of its own, inside double quotes too: "$@", "${@:2}", "${a[@]}",
// "${a[@]:1}".
bool all_elements_expansion(const Expansion& expansion, std::string_view text) {
  if (expansion.kind != Expansion::Kind::Parameter) return false;
  if (expansion.name == "@") return true;
  const std::string_view written = text.substr(expansion.at, expansion.size);
  if (!written.starts_with("${") || !written.ends_with('}')) return false;
  if (written.starts_with("${@:")) return true;
  const std::size_t bracket = written.find('[');
  return bracket != std::string_view::npos && written.substr(bracket).starts_with("[@]") &&
         (bracket + 4 == written.size() || written[bracket + 3] == ':') &&
         written.find_first_of("#!") == std::string_view::npos;
}

// Whether bash may split the value of an expansion it leaves unknown into
// several words (or drop it): it stands unquoted, or it is "$@" or "${a[@]}".
bool splitting_expansion(const Expansion& expansion, std::string_view text) {
  if (!expansion.quoted) return true;
  return all_elements_expansion(expansion, text);
}

// Whether the value of a reference the lookups replaced is a file-name pattern
// that stands for the names it matches: a variable's ("$f" of "for f in *.c"),
// or an array's elements ("${srcs[@]}" of "srcs=(src/*.c)").
bool globbed_reference(const Word& word, const Expansion* expansion, const Lookups& lookups) {
  if (expansion == nullptr || !lookups.globbed) return false;
  if (!expansion->name.empty()) return lookups.globbed(expansion->name);
  if (expansion->at + expansion->size > word.text.size()) return false;
  const std::string_view written = std::string_view(word.text).substr(expansion->at, expansion->size);
  if (!written.starts_with("${")) return false;
  const std::size_t end = expansion_name_end(written, 2, written.size());
  if (end == 2) return false;
  const std::string_view rest = written.substr(end);
  const std::string name(written.substr(2, end - 2));
  if (rest.starts_with("[@]") || rest.starts_with("[*]")) return lookups.globbed(name + "[@]");
  return rest == "[0]}" && lookups.globbed(name);
}

// The mask of a word's expanded text: the word's own letters where its text was
// copied, and for each replaced reference 'u' when it stood unquoted or its value
// is a file-name pattern (the value is then matched against file names), 'q'
// otherwise.
std::string expanded_mask(const Word& word, const std::vector<Replaced>& replaced, const Lookups& lookups) {
  const std::string written = word_mask(word);
  std::string mask;
  std::size_t from = 0;
  for (const Replaced& one : replaced) {
    if (one.from >= from) mask.append(written.substr(from, one.from - from));
    const Expansion* expansion = expansion_at(word, one.from);
    const bool active = expansion == nullptr || !expansion->quoted || globbed_reference(word, expansion, lookups);
    mask.append(one.size, active ? 'u' : 'q');
    from = one.from + one.length;
  }
  if (from < written.size()) mask.append(written.substr(from));
  return mask;
}

// Whether an expansion that stays unknown in the expanded word may split it.
bool unknown_splits(const Word& word, const std::vector<Replaced>& replaced) {
  for (const Expansion& expansion : word.expansions) {
    const bool known = std::any_of(replaced.begin(), replaced.end(),
                                   [&](const Replaced& one) { return one.from == expansion.at; });
    if (!known && splitting_expansion(expansion, word.text)) return true;
  }
  return false;
}

// Whether a replaced value is a file-name pattern the word now holds.
bool globbed_value(const Word& word, const std::vector<Replaced>& replaced, const Lookups& lookups) {
  return std::any_of(replaced.begin(), replaced.end(), [&](const Replaced& one) {
    return globbed_reference(word, expansion_at(word, one.from), lookups);
  });
}

Expanded expanded_whole(const Word& word, const Lookups& lookups, std::vector<Replaced>& replaced) {
  Expanded out;
  out.raw = word.raw;
  out.pattern = word.pattern;
  if (!word_needs_expansion(word, lookups)) {
    out.text = word.text;
    out.mask = word_mask(word);
    out.literal = word.literal();
    out.splits = unknown_splits(word, replaced);
    return out;
  }
  const std::vector<std::optional<std::string>> outputs = substitution_outputs(word, lookups);
  const KeptParts in_text = kept_parts(word, false, lookups, outputs);
  const KeptParts in_raw = kept_parts(word, true, lookups, outputs);
  out.text = expand_text(word.text, lookups, in_text.ranges, &replaced, in_text.values);
  out.replaced = expand_text(word.raw, lookups, in_raw.ranges, nullptr, in_raw.values);
  if (out.replaced == word.raw) out.replaced.clear();
  out.literal = expanded_literal(word, replaced);
  out.mask = expanded_mask(word, replaced, lookups);
  out.mask.resize(out.text.size(), 'x');
  out.splits = unknown_splits(word, replaced);
  out.pattern = out.pattern || globbed_value(word, replaced, lookups);
  if (!out.pattern) {
    // A value that stood unquoted is matched against file names as written.
    for (std::size_t k = 0; k < out.text.size(); ++k) {
      const char c = out.text[k];
      if (out.mask[k] == 'u' && (c == '*' || c == '?' || c == '[')) out.pattern = true;
    }
  }
  return out;
}

// Whether a word is made of "$@" alone ("$@", "${@}$@"): without positional
// parameters bash gives no word for it, quoted or not.
bool only_all_parameters(const Word& word) {
  std::size_t covered = 0;
  for (const Expansion& expansion : word.expansions) {
    if (expansion.kind != Expansion::Kind::Parameter || expansion.name != "@") return false;
    covered += expansion.size;
  }
  return !word.expansions.empty() && covered == word.text.size();
}

}  // namespace

Expanded expand_word(const Word& word, const Lookups& lookups) {
  std::vector<Replaced> replaced;
  return expanded_whole(word, lookups, replaced);
}

std::vector<Expanded> expand_words(std::span<const Word> words, const Lookups& lookups) {
  std::vector<Expanded> out;
  out.reserve(words.size());
  std::optional<std::string> ifs;
  for (const Word& word : words) {
    std::vector<Replaced> replaced;
    Expanded whole = expanded_whole(word, lookups, replaced);
    // The values of unquoted references split the word at blanks, as bash splits
    // them; a word left with nothing by them is dropped.
    std::vector<bool> splits(whole.text.size(), false);
    bool split = false;
    for (const Replaced& one : replaced) {
      for (const Expansion& expansion : word.expansions) {
        // "$@" is split into its parameters even inside double quotes.
        if (expansion.at != one.from || (expansion.quoted && !all_elements_expansion(expansion, word.text)) ||
            expansion.kind == Expansion::Kind::Arithmetic || expansion.kind == Expansion::Kind::Array) {
          continue;
        }
        std::fill(splits.begin() + static_cast<std::ptrdiff_t>(one.at),
                  splits.begin() + static_cast<std::ptrdiff_t>(one.at + one.size), true);
        split = true;
      }
    }
    if (!split) {
      out.push_back(std::move(whole));
      continue;
    }
    if (!ifs) ifs = (lookups.variable ? lookups.variable("IFS") : std::nullopt).value_or(" \t\n");
    std::string field;
    std::string field_mask;
    bool pushed = false;
    auto push_field = [&] {
      if (field.empty()) return;
      Expanded piece = whole;
      piece.text = std::move(field);
      piece.mask = std::move(field_mask);
      out.push_back(std::move(piece));
      field.clear();
      field_mask.clear();
      pushed = true;
    };
    for (std::size_t k = 0; k < whole.text.size(); ++k) {
      const char c = whole.text[k];
      if (splits[k] && ifs->find(c) != std::string::npos) {
        push_field();
      } else {
        field += c;
        field_mask += whole.mask[k];
      }
    }
    push_field();
    // A quoted word left with nothing stays as one empty word, except that
    // "$@" without parameters is no word at all.
    if (!pushed && word.quoted && !only_all_parameters(word)) {
      whole.text.clear();
      whole.mask.clear();
      out.push_back(std::move(whole));
    }
  }
  return out;
}

}  // namespace quorb_sdk::floors::detail
