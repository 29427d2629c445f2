// The values of the forms people's scripts give their variables beyond the
// words they write out: a script's own default for what the environment may
// give ("CC=${CC:-cc}", ": \"${CC:=cc}\""), a name with the shell's numbers in
// it ("out=/tmp/build.$$.log"), an array of words or patterns ("files=(README.md
// src/*.c)"), the positional parameters "set --" takes from Git's list of the
// files it tracks, the words as each call writes them that a function's "$@"
// stands for, a move to the folder the shell is in ("cd \"$(pwd)\""), and the
// names in a folder "mktemp" makes.
#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/detail/word_values/parts.h"
#include "quorb_sdk/reader.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

// The characters that make a default's text more than plain text: quotes,
// escapes, expansions and nested braces.
constexpr std::string_view unplain_default = "$`\"'\\{}";

// "${NAME:-WORD}" (or "-", ":=", "=") as written, of `name`: WORD, where it is
// plain text; none for any other text.
std::optional<std::string_view> default_text(std::string_view written, std::string_view name, bool assigning) {
  if (!written.starts_with("${") || !written.ends_with('}') || written.substr(2).substr(0, name.size()) != name) {
    return std::nullopt;
  }
  std::string_view rest = written.substr(2 + name.size(), written.size() - 3 - name.size());
  if (rest.starts_with(':')) rest.remove_prefix(1);
  if (!rest.starts_with('=') && (assigning || !rest.starts_with('-'))) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.find_first_of(unplain_default) != std::string_view::npos) return std::nullopt;
  return rest;
}

// The words of an array assignment's elements ("(README.md src/*.c)"), where
// each is one word the reader knows or a file-name pattern, with no blank in
// it; whether some is a pattern.
struct ArrayWords {
  std::string joined;
  std::string first;
  bool globbed = false;
};

// The one value a variable holds, as a word of an array's elements ("args+=(\"$verbose\")"
// of "verbose=--verbose"): from the script's own values, else the handing script's.
using ElementValue = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<ArrayWords> array_words(std::string_view elements, const ElementValue& value_of = nullptr) {
  if (!elements.starts_with('(') || !elements.ends_with(')')) return std::nullopt;
  // Read as the arguments of a command, so that no element is taken for an
  // assignment or a reserved word.
  const Reading reading(": " + std::string(elements.substr(1, elements.size() - 2)));
  if (!reading.unread().empty() || reading.commands().size() != 1) return std::nullopt;
  const Command& command = reading.commands()[0];
  if (command.kind != Command::Kind::Simple || !command.redirections.empty()) return std::nullopt;
  ArrayWords words;
  for (std::size_t k = 1; k < command.words.size(); ++k) {
    const Word& word = command.words[k];
    std::optional<std::string> text = word.literal() ? std::optional(word.text) : std::nullopt;
    // A quoted reference to a variable of one known value is that value.
    if (!text && value_of && word.expansions.size() == 1 && word.expansions[0].quoted &&
        word.expansions[0].kind == Expansion::Kind::Parameter && !word.expansions[0].name.empty() &&
        !positional_name(word.expansions[0].name) && word.expansions[0].size == word.text.size()) {
      text = value_of(word.expansions[0].name);
      if (text && text->find_first_of("*?[") != std::string::npos) text.reset();
    }
    if (!text || text->empty() || text->starts_with('[') || text->find_first_of(" \t\n") != std::string::npos) {
      return std::nullopt;
    }
    words.globbed = words.globbed || word.pattern;
    if (k == 1) words.first = *text;
    words.joined += (k > 1 ? " " : "") + *text;
  }
  return words;
}

// Whether the word names the folder the shell is in as it runs the command:
// "$(pwd)" (or "pwd -P", "pwd -L", backquoted), "$PWD" where the script does
// not set it, or a variable whose every value is one of them as written.
bool own_folder_text(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  std::string_view inner;
  if (raw.starts_with("$(") && raw.ends_with(')')) {
    inner = raw.substr(2, raw.size() - 3);
  } else if (raw.size() > 1 && raw.starts_with('`') && raw.ends_with('`')) {
    inner = raw.substr(1, raw.size() - 2);
  } else {
    return raw == "$PWD" || raw == "${PWD}";
  }
  while (!inner.empty() && (inner.front() == ' ' || inner.front() == '\t')) inner.remove_prefix(1);
  while (!inner.empty() && (inner.back() == ' ' || inner.back() == '\t')) inner.remove_suffix(1);
  return inner == "pwd" || inner == "pwd -P" || inner == "pwd -L";
}

// Whether each expansion of `text` from `from` that the reader cannot know (a run
// of 'x' in its mask) is a number or a name the shell puts in ("$$", "$(date
// +%s)"), as written.
bool unknown_runs_are_numbers(std::string_view text, std::string_view mask, std::size_t from) {
  for (std::size_t k = mask.find('x', from); k < text.size(); k = mask.find('x', k)) {
    std::size_t end = k;
    while (end < text.size() && mask[end] == 'x') ++end;
    const std::string_view run = text.substr(k, end - k);
    if (!number_reference(run) && !named_output_reference(run)) return false;
    k = end;
  }
  return true;
}

}  // namespace

namespace {

// The values NAME takes by its own default WORD: those the script that handed
// this one on gives it (the empty one WORD where "colon" says an empty value
// takes the default), else WORD.
void add_default_values(Variables& own, const Variables& inherited, std::string_view name, std::string_view word,
                        bool colon) {
  const auto given = inherited.find(name);
  if (given == inherited.end()) {
    add_value(own, name, std::string(word));
    return;
  }
  if (given->second.unknown) add_value(own, name, std::nullopt);
  for (const std::string& value : given->second.values)
    add_value(own, name, colon && value.empty() ? std::string(word) : value);
}

}  // namespace

bool add_own_default(Variables& own, const Variables& inherited, std::string_view name, const Word& word,
                     std::size_t from) {
  if (word.expansions.size() != 1) return false;
  const Expansion& expansion = word.expansions[0];
  if (expansion.kind != Expansion::Kind::Parameter || expansion.at != from ||
      expansion.at + expansion.size != word.text.size()) {
    return false;
  }
  const std::string_view written = std::string_view(word.text).substr(from);
  const auto text = default_text(written, name, false);
  if (!text) return false;
  add_default_values(own, inherited, name, *text, written[2 + name.size()] == ':');
  return true;
}

void add_assigned_defaults(const Command& command, const Variables& inherited, Variables& own) {
  for (const Word& word : command.words) {
    for (const Expansion& expansion : word.expansions) {
      if (expansion.kind != Expansion::Kind::Parameter || expansion.at + expansion.size > word.text.size()) continue;
      const std::string_view written = std::string_view(word.text).substr(expansion.at, expansion.size);
      std::size_t end = 2;
      while (end < written.size() && reader_name_char(written[end])) ++end;
      const std::string_view name = written.substr(std::min<std::size_t>(2, written.size()), end - 2);
      if (name.empty() || !reader_name_start(name[0])) continue;
      if (const auto text = default_text(written, name, true)) {
        add_default_values(own, inherited, name, *text, written[end] == ':');
      }
    }
  }
}

std::optional<std::string> with_numbers(const Expanded& word, std::size_t from) {
  if (word.mask.size() != word.text.size() || from > word.text.size()) return std::nullopt;
  if (!unknown_runs_are_numbers(word.text, word.mask, from)) return std::nullopt;
  const std::string_view mask = std::string_view(word.mask).substr(from);
  const bool numbered = mask.find('x') != std::string_view::npos;
  const bool named = mask.find_first_not_of('x') != std::string_view::npos;
  // A whole number is a number's kind of value, not a name; a secret's name
  // with a number in it is judged by its shape, as the number is unknown
  // ("/tmp/key.$$.pem" may name a key the reader cannot look at).
  std::string value = word.text.substr(from);
  if (!numbered || !named || secret_path(value)) return std::nullopt;
  return value;
}

namespace {

// The text an argument of printf gives a "%s": its own where the reader knows
// it, or as written where its only expansions are numbers or names the shell
// puts in ("$(date +%s)"); none for another.
std::optional<std::string> printed_argument(const Word& word) {
  if (word.literal()) return word.text;
  if (word.mask.size() != word.text.size() || !unknown_runs_are_numbers(word.text, word.mask, 0)) return std::nullopt;
  return word.text;
}

// What "printf FORMAT ARGS" prints where its format is plain text with "%s"
// and "%d" alone, each given an argument it reads (`printed_argument`); none
// for any other format or arguments.
std::optional<std::string> printed_text(std::string_view format, std::span<const Word> args) {
  // (An escape is printf's to read; with more arguments than conversions printf
  // would use its format again.)
  if (format.find('\\') != std::string_view::npos) return std::nullopt;
  const std::optional<std::vector<PercentPiece>> pieces = percent_pieces(format, args.size());
  if (!pieces) return std::nullopt;
  std::string out;
  std::size_t next = 0;
  for (const PercentPiece& piece : *pieces) {
    if (!piece.value) {
      out += piece.text;
      continue;
    }
    const std::optional<std::string> value = printed_argument(args[next++]);
    if (!value) return std::nullopt;
    out += *value;
  }
  return out;
}

}  // namespace

void add_printed_value(const Command& command, std::size_t program, Variables& own) {
  const std::span<const Word> args = std::span<const Word>(command.words).subspan(program + 1);
  std::size_t k = 0;
  std::string_view name;
  if (k < args.size() && args[k].literal() && args[k].text == "-v" && k + 1 < args.size()) {
    name = args[k + 1].text;
    k += 2;
  } else if (k < args.size() && args[k].literal() && args[k].text.starts_with("-v") && args[k].text.size() > 2) {
    name = std::string_view(args[k].text).substr(2);
    k += 1;
  } else {
    return;
  }
  if (k < args.size() && args[k].literal() && args[k].text == "--") ++k;
  if (name.empty() || !reader_name_start(name[0]) ||
      !std::all_of(name.begin(), name.end(), [](char c) { return reader_name_char(c); })) {
    return;
  }
  std::optional<std::string> value;
  if (k < args.size() && args[k].literal()) value = printed_text(args[k].text, args.subspan(k + 1));
  // A secret's name with a number in it is judged by its shape alone.
  if (value && secret_path(*value)) value.reset();
  add_value(own, name, std::move(value));
}

bool add_array_append(Variables& own, const Variables& inherited, std::string_view name, const Word& word,
                      std::size_t equals) {
  if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Array ||
      word.expansions[0].at != equals + 1 || word.expansions[0].at + word.expansions[0].size != word.text.size()) {
    return false;
  }
  const std::string elements = std::string(name) + "[@]";
  const VariableValues* before = nullptr;
  if (auto found = own.find(elements); found != own.end()) {
    before = &found->second;
  } else if (auto handed = inherited.find(elements); handed != inherited.end()) {
    before = &handed->second;
  }
  const ElementValue value_of = [&own, &inherited](std::string_view variable) -> std::optional<std::string> {
    if (const auto found = own.find(variable); found != own.end()) return found->second.single();
    if (const auto found = inherited.find(variable); found != inherited.end()) return found->second.single();
    return std::nullopt;
  };
  const std::optional<ArrayWords> words = array_words(std::string_view(word.text).substr(equals + 1), value_of);
  if (!words || (before != nullptr && before->unknown)) {
    add_value(own, elements, std::nullopt);
    add_value(own, name, std::nullopt);
    return true;
  }
  // Each value the array may hold before, with the words after it; its first
  // element is that of the array before, or the first word of an empty one.
  std::vector<std::string> made;
  if (before == nullptr || before->values.empty()) {
    made.push_back(words->joined);
    add_value(own, name, words->first, words->globbed);
  } else {
    for (const std::string& value : before->values)
      made.push_back(value.empty() ? words->joined : value + " " + words->joined);
  }
  for (std::string& value : made) add_value(own, elements, std::move(value), words->globbed);
  return true;
}

bool add_array_words(Variables& own, std::string_view name, const Word& word, std::size_t equals) {
  if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Array ||
      word.expansions[0].at != equals + 1 || word.expansions[0].at + word.expansions[0].size != word.text.size()) {
    return false;
  }
  const std::optional<ArrayWords> words = array_words(std::string_view(word.text).substr(equals + 1));
  if (!words) return false;
  add_value(own, std::string(name) + "[@]", words->joined, words->globbed);
  add_value(own, name, words->first, words->globbed);
  return true;
}

std::optional<std::vector<std::string>> listing_word(const Word& word) {
  if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Command) return std::nullopt;
  const Expansion& expansion = word.expansions[0];
  if (expansion.at != 0 || expansion.size != word.text.size()) return std::nullopt;
  const std::string_view written = word.text;
  if (!written.starts_with("$(") || !written.ends_with(')')) return std::nullopt;
  return listing_pathspecs(written.substr(2, written.size() - 3), place_of_reading());
}

bool add_listed_parameters(Variables& variables, std::span<const Word> words) {
  std::vector<std::string> pathspecs;
  for (const Word& word : words) {
    auto listed = listing_word(word);
    if (!listed || word.expansions[0].quoted) return false;
    pathspecs.insert(pathspecs.end(), listed->begin(), listed->end());
  }
  if (words.empty()) return false;
  for (const char* name : {"@", "*", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    VariableValues& values = variables[name];
    values.unknown = true;
    values.unwritten = true;
    values.from_listings = true;
    values.listed.insert(values.listed.end(), pathspecs.begin(), pathspecs.end());
  }
  add_value(variables, call_words_key, std::nullopt);
  return true;
}

namespace {

// Whether "$PWD" is still the folder the shell is in: the script sets no other value
// for it than the one every reading starts with (".").
bool pwd_is_own_folder(const Variables& variables) {
  const auto found = variables.find("PWD");
  if (found == variables.end()) return true;
  const VariableValues& values = found->second;
  return values.values.size() == 1 && values.values.front() == "." && !values.unknown && values.written.empty() &&
         values.appended.empty();
}

}  // namespace

bool moves_to_own_folder(const ReadScript& script, const ScriptCommand& command) {
  const ProgramRow* row = command.program ? command.program->row : nullptr;
  if (row == nullptr || row->builtin != Builtin::ChangesFolder) return false;
  const std::size_t target = command.program->index + 1;
  if (target + 1 != command.words.size()) return false;
  const Expanded& word = command.words[target];
  if (own_folder_text(word.raw)) return pwd_is_own_folder(script.variables);
  // "." itself, as "$PWD" and "$(pwd)" read where they name the folder the
  // shell is in, and a variable set from them ("olddir=`pwd`").
  if (certain(word) && (word.text == "." || word.text == "./")) return true;
  // A variable whose every value is the folder the shell was in as written.
  std::string_view name = trim_quote_marks(word.raw);
  if (!name.starts_with('$')) return false;
  name.remove_prefix(1);
  if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
  const auto found = script.variables.find(name);
  if (found == script.variables.end() || name.empty() || !reader_name_start(name[0])) return false;
  const VariableValues& values = found->second;
  return values.values.empty() && !values.written.empty() && !values.unwritten && !values.fresh && !values.names &&
         !values.quoted_words && !values.numbers && values.appended.empty() &&
         std::all_of(values.written.begin(), values.written.end(),
                     [](const std::string& text) { return text == "$PWD"; }) &&
         pwd_is_own_folder(script.variables);
}

bool in_fresh_folder(const Expanded& word, const Variables& variables) {
  std::string raw;
  for (char c : word.raw) {
    if (c == '\'' || c == '\\' || c == '`') return false;
    if (c != '"') raw += c;
  }
  // "$NAME" or "${NAME}" at `at`: the variable's values, and where it ends.
  auto reference = [&](std::size_t at) -> std::pair<const VariableValues*, std::size_t> {
    if (at >= raw.size() || raw[at] != '$') return {nullptr, at};
    const bool braces = at + 1 < raw.size() && raw[at + 1] == '{';
    std::size_t end = at + (braces ? 2 : 1);
    const std::size_t from = end;
    while (end < raw.size() && reader_name_char(raw[end])) ++end;
    if (end == from || (braces && (end >= raw.size() || raw[end] != '}'))) return {nullptr, at};
    const auto found = variables.find(std::string_view(raw).substr(from, end - from));
    return {found == variables.end() ? nullptr : &found->second, braces ? end + 1 : end};
  };
  const auto [folder, end] = reference(0);
  if (folder == nullptr || !folder->only_fresh()) return false;
  if (end == raw.size()) return true;
  // A name of its own with a suffix ("$tmp.c", "$tmp.log"), beside it and as new.
  if (raw[end] != '/') return raw.find_first_of("/$", end) == std::string::npos;
  // One name inside it ("x.zip", "$name", "app-$version/", "$1.tar.gz"): its
  // text and references to names, none of them alone ".." (or "." beside a
  // dot); a reference alone is a name of its own.
  const std::size_t last = raw.ends_with('/') ? raw.size() - 1 : raw.size();
  bool named = false;
  bool dotted = false;
  std::vector<const VariableValues*> names;
  for (std::size_t k = end + 1; k < last;) {
    if (raw[k] == '/') return false;
    if (raw[k] != '$') {
      named = named || raw[k] != '.';
      dotted = dotted || raw[k] == '.';
      ++k;
      continue;
    }
    const auto [name, name_end] = reference(k);
    if (name == nullptr || name_end > last || !name->only_names_or_empty()) return false;
    names.push_back(name);
    k = name_end;
  }
  if (names.empty()) return std::string_view(raw).substr(end + 1, last - end - 1) != "..";
  if (named) return true;
  return names.size() == 1 && !dotted && names[0]->only_names() &&
         std::none_of(names[0]->values.begin(), names[0]->values.end(),
                      [](const std::string& value) { return value == "." || value == ".."; });
}

}  // namespace quorb_sdk::floors::detail
