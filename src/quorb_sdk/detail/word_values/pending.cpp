// The values of assignments a first reading of a script cannot know, worked
// out once every variable they name is known ("f=\"$1\"",
// "ROOT=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"", a "for" list's "$@"): each
// expanded with the values the others are given, as written where only the
// references it holds stand for what the reader cannot know
// ("$JAVA_HOME/bin/java"), or of the kind its form tells (a folder "mktemp -d"
// makes, one name, words quoted for the shell, a number); one that waits on
// itself takes its own value's end off or appends to it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/detail/word_values/parts.h"

namespace quorb_sdk::floors::detail {
namespace {

// The lookups a pending value is expanded with: the variables whose every
// value is known, the positional parameters of its command's place; a variable
// still pending is unknown, and noted in `waits`.
Lookups pending_lookups(const Variables& merged, const Variables* parameters, const PathFunctions* functions,
                        const std::vector<PendingValue>& pending, const std::vector<bool>& open, bool& waits) {
  auto still_open = [&pending, &open](std::string_view name) {
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (open[k] && pending[k].name == name) return true;
    }
    return false;
  };
  Lookups lookups = variable_lookups(merged, parameters, functions);
  auto variable = lookups.variable;
  lookups.variable = [variable, still_open, &waits](std::string_view name) -> std::optional<std::string> {
    if (still_open(name)) {
      waits = true;
      return std::nullopt;
    }
    return variable(name);
  };
  auto assigned = lookups.assigned;
  lookups.assigned = [assigned, still_open](std::string_view name) { return still_open(name) || assigned(name); };
  lookups.output = [&merged, parameters, functions, &pending, &open, &waits](std::string_view inner) {
    return known_output(inner, pending_lookups(merged, parameters, functions, pending, open, waits), functions);
  };
  return lookups;
}

// The value of an assignment the reader cannot know, as it is written: its
// text with the references the reader cannot resolve as they stand
// ("$JAVA_HOME/bin/java"), where nothing else in it stands for anything (every
// expansion is a parameter's, no quote, escape or "$" of its own is left).
std::optional<std::string> written_value(const PendingValue& one, const Expanded& word) {
  // The path of a program the value looks up, written as the lookup; the
  // folder the shell is in, as "$PWD".
  if (!one.list && one.word->expansions.size() == 1 && one.word->expansions[0].kind == Expansion::Kind::Command &&
      one.word->expansions[0].at == one.from &&
      one.word->expansions[0].at + one.word->expansions[0].size == one.word->text.size()) {
    const std::string_view value = std::string_view(one.word->text).substr(one.from);
    if (const std::optional<std::string_view> inner = substitution_text(value)) {
      const std::string_view command = platform::text::trim_white_space(*inner);
      if (command == "pwd" || command == "pwd -P" || command == "pwd -L") return "$PWD";
      if (auto name = looked_up_name(*inner)) return "$(command -v " + *name + ")";
    }
    return std::nullopt;
  }
  if (one.list || one.word->expansions.empty() ||
      !std::all_of(one.word->expansions.begin(), one.word->expansions.end(),
                   [](const Expansion& expansion) { return expansion.kind == Expansion::Kind::Parameter; })) {
    return std::nullopt;
  }
  if (word.mask.size() != word.text.size() || one.from > word.text.size()) return std::nullopt;
  for (std::size_t k = one.from; k < word.text.size(); ++k) {
    const char c = word.text[k];
    const bool special = c == '"' || c == '\'' || c == '\\' || c == '`' || c == '$';
    if (special && word.mask[k] != 'x') return std::nullopt;
  }
  return word.text.substr(one.from);
}

// The kind of an assignment's value the reader cannot know, where its form
// tells: a folder "mktemp -d" makes, or one name ("${url##*/}", and what a
// pattern takes away from the end or beginning of a name).
enum class ValueKind : std::uint8_t { Unknown, Fresh, Name, Quoted, Number };

ValueKind value_kind(const PendingValue& one, const Variables& merged, const Reading& script) {
  if (one.list || one.word->expansions.size() != 1) return ValueKind::Unknown;
  const Expansion& expansion = one.word->expansions[0];
  if (expansion.at != one.from || expansion.at + expansion.size != one.word->text.size()) return ValueKind::Unknown;
  const std::string_view value = std::string_view(one.word->text).substr(one.from);
  if (expansion.kind == Expansion::Kind::Command) {
    const std::optional<std::string_view> inner = substitution_text(value);
    if (!inner) return ValueKind::Unknown;
    if (prints_quoted_words(*inner, script)) return ValueKind::Quoted;
    if (platform::text::trim_white_space(*inner).starts_with("expr ")) return ValueKind::Number;
    const Reading reading(*inner);
    if (reading.commands().size() != 1 || reading.commands()[0].kind != Command::Kind::Simple)
      return ValueKind::Unknown;
    // A folder or a file "mktemp" makes new and empty ("-p DIR" and
    // "--tmpdir=DIR" only say where); with "-u" it only prints a name.
    const std::vector<Word>& words = reading.commands()[0].words;
    const bool dry_run = std::any_of(words.begin(), words.end(), [](const Word& word) {
      return word.literal() &&
             (word.text == "--dry-run" ||
              (word.text.starts_with('-') && !word.text.starts_with("--") && word.text.find('u') != std::string::npos));
    });
    return !words.empty() && words[0].literal() && words[0].text == "mktemp" && !dry_run ? ValueKind::Fresh
                                                                                         : ValueKind::Unknown;
  }
  if (expansion.kind == Expansion::Kind::Arithmetic || (value.starts_with("${#") && value.ends_with('}'))) {
    return ValueKind::Number;
  }
  if (expansion.kind != Expansion::Kind::Parameter || !value.starts_with("${") || !value.ends_with('}')) {
    return ValueKind::Unknown;
  }
  std::size_t end = 2;
  while (end < value.size() && reader_name_char(value[end])) ++end;
  const std::string_view name = value.substr(2, end - 2);
  const std::string_view rest = value.substr(end, value.size() - end - 1);
  if (name.empty()) return ValueKind::Unknown;
  if (rest.starts_with("##") && rest.ends_with("*/")) return ValueKind::Name;
  const auto found = merged.find(name);
  const bool of_name = found != merged.end() && found->second.only_names() &&
                       (found->second.names || !found->second.values.empty());
  if (of_name && (rest.starts_with('%') || rest.starts_with('#'))) return ValueKind::Name;
  return ValueKind::Unknown;
}

void note_kind(VariableValues& values, ValueKind kind) {
  values.unknown = true;
  values.unlisted = true;
  switch (kind) {
    case ValueKind::Fresh: values.fresh = true; break;
    case ValueKind::Name: values.names = true; break;
    case ValueKind::Quoted: values.quoted_words = true; break;
    case ValueKind::Number: values.numbers = true; break;
    case ValueKind::Unknown: values.unwritten = true; break;
  }
}

void add_written(Variables& variables, std::string_view name, std::string text) {
  VariableValues& values = variables[std::string(name)];
  values.unknown = true;
  values.unlisted = true;
  if (std::find(values.written.begin(), values.written.end(), text) == values.written.end()) {
    values.written.push_back(std::move(text));
  }
}

// "NAME=${NAME%PATTERN}" (or "#", "%%", "##"): each value the variable has,
// that end or beginning taken away, as often as the value changes (a loop may
// take it away again); false where the variable may hold a value the reader
// cannot tell the end of.
bool trim_own_value(const PendingValue& one, Variables& merged) {
  constexpr int rounds = 4;
  if (one.list || one.word->expansions.size() != 1) return false;
  const std::string_view value = std::string_view(one.word->text).substr(one.from);
  const std::string prefix = "${" + one.name;
  if (!value.starts_with(prefix) || value.size() <= prefix.size() || !value.ends_with('}') ||
      (value[prefix.size()] != '%' && value[prefix.size()] != '#') || one.word->expansions[0].at != one.from ||
      one.word->expansions[0].size != value.size()) {
    return false;
  }
  VariableValues& own = merged[one.name];
  if (own.unwritten || own.fresh || !own.written.empty()) return false;
  for (int round = 0; round < rounds; ++round) {
    bool grew = false;
    const std::vector<std::string> before = own.values;
    for (const std::string& each : before) {
      Variables alone;
      add_value(alone, one.name, each);
      const Expanded trimmed = expand_word(*one.word, variable_lookups(alone));
      if (!certain(trimmed)) return false;
      const std::string result = trimmed.text.substr(std::min(one.from, trimmed.text.size()));
      if (std::find(own.values.begin(), own.values.end(), result) == own.values.end()) {
        add_value(merged, one.name, result);
        grew = true;
      }
    }
    if (!grew) return true;
  }
  return false;
}

// "NAME=\"$NAME TAIL\"": the text it appends to the variable's own value, as
// written; none for another value.
std::optional<std::string> appended_to_own(const PendingValue& one) {
  if (one.list || one.word->expansions.empty()) return std::nullopt;
  const Expansion& first = one.word->expansions[0];
  if (first.at != one.from || first.name != one.name || first.kind != Expansion::Kind::Parameter) return std::nullopt;
  // The rest names other variables only.
  for (std::size_t k = 1; k < one.word->expansions.size(); ++k) {
    const Expansion& expansion = one.word->expansions[k];
    if (expansion.kind != Expansion::Kind::Parameter || expansion.name.empty() || expansion.name == one.name) {
      return std::nullopt;
    }
  }
  return one.word->text.substr(first.at + first.size);
}

// "NAME=$OTHER" (or "${OTHER}", quoted or not) of a variable that is no
// positional parameter, whose every value the reader knows and which waits on
// nothing: NAME takes each of them (an assignment neither splits nor matches
// its value).
const VariableValues* copied_values(const PendingValue& one, const Variables& merged,
                                    const std::vector<PendingValue>& pending, const std::vector<bool>& open) {
  if (one.list || one.word->expansions.size() != 1) return nullptr;
  const Expansion& expansion = one.word->expansions[0];
  if (expansion.kind != Expansion::Kind::Parameter || expansion.name.empty() || expansion.at != one.from ||
      expansion.at + expansion.size != one.word->text.size() || positional_name(expansion.name)) {
    return nullptr;
  }
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (open[k] && pending[k].name == expansion.name) return nullptr;
  }
  const auto found = merged.find(expansion.name);
  if (found == merged.end() || found->second.unknown || found->second.values.size() < 2) return nullptr;
  return &found->second;
}

// A "for" list's word that is one quoted reference to the positional
// parameters or an array ("$@", "${files[@]}") whose every value the reader
// cannot know comes from Git's lists of the files it tracks: those values,
// which the loop's variable takes one at a time.
const VariableValues* listed_list_word(const Word& word, const Variables& merged, const Variables* positional) {
  if (word.expansions.size() != 1 || !word.expansions[0].quoted || word.expansions[0].size != word.text.size()) {
    return nullptr;
  }
  std::string_view name = word.text;
  if (name == "$@" || name == "${@}") {
    name = "@";
  } else if (name.starts_with("${") && name.ends_with("[@]}")) {
    name = name.substr(2, name.size() - 3);
  } else {
    return nullptr;
  }
  const Variables& from = positional_name(name) && positional != nullptr ? *positional : merged;
  const auto found = from.find(name);
  return found != from.end() && found->second.only_listed() ? &found->second : nullptr;
}

// Expands one pending value where every variable it names is known: true
// when it is settled (known, of a kind the reader knows, written or unknown),
// false while it waits.
bool expand_pending(const Reading& reading, const std::vector<PendingValue>& pending, std::size_t k,
                    Parameters& parameters, const Variables* given, const PathFunctions* functions,
                    std::vector<bool>& open, Variables& merged) {
  const PendingValue& one = pending[k];
  // A value of a function's own variable is among the function's.
  Variables& into = one.function.empty() ? merged : parameters.functions[one.function];
  const std::optional<std::string> function = enclosing_function(reading, reading.commands()[one.command]);
  const Variables* positional = given != nullptr ? given : &parameters.script;
  if (function) {
    const auto found = parameters.functions.find(*function);
    positional = found != parameters.functions.end() ? &found->second : nullptr;
  }
  bool waits = false;
  const Lookups lookups = pending_lookups(merged, positional, functions, pending, open, waits);
  if (const VariableValues* other = copied_values(one, merged, pending, open)) {
    open[k] = false;
    for (const std::string& value : other->values) add_value(into, one.name, value, other->globbed);
    return true;
  }
  if (const VariableValues* listed = one.list ? listed_list_word(*one.word, merged, positional) : nullptr) {
    // "for f in \"$@\"" (or "for f do") of "set -- $(git ls-files '*.py')":
    // each name Git lists.
    open[k] = false;
    add_listed_values(into, one.name, listed->listed);
    for (const std::string& value : listed->values) add_value(into, one.name, value);
    return true;
  }
  std::vector<Expanded> words;
  if (one.list) {
    words = expand_words(std::span<const Word>(one.word, 1), lookups);
  } else {
    words.push_back(expand_word(*one.word, lookups));
  }
  // A list's word may be a file-name pattern ("for f in \"$dir\"/*.pem"): it
  // stands for the names it matches, as a literal one does.
  const bool known = std::all_of(words.begin(), words.end(),
                                 [&](const Expanded& word) { return one.list ? word.literal : certain(word); });
  if (!known && waits) return false;
  open[k] = false;
  if (known) {
    // A list of no words ("for f in \"$@\"" given no arguments) runs the
    // loop's body no time: its variable is as empty there as it is unset.
    if (one.list && words.empty()) add_value(into, one.name, std::string());
    for (const Expanded& word : words) {
      add_value(into, one.name, word.text.substr(std::min(one.from, word.text.size())), one.list && word.pattern);
    }
    return true;
  }
  // A name with the shell's numbers in it ("/tmp/build.$$.log"), as written: no
  // number makes a name a secret's (one that is a secret's name whatever the
  // number is stays unknown).
  if (std::optional<std::string> numbered = one.list ? std::nullopt : with_numbers(words.front(), one.from)) {
    add_value(into, one.name, std::move(*numbered));
    return true;
  }
  const ValueKind kind = value_kind(one, into, reading);
  if (kind != ValueKind::Unknown) {
    VariableValues& values = into[one.name];
    values.unknown = true;
    values.unlisted = true;
    note_kind(values, kind);
  } else if (auto written = written_value(one, words.front())) {
    add_written(into, one.name, std::move(*written));
  } else {
    add_value(into, one.name, std::nullopt);
  }
  // A value set from one of the caller's words alone ("cmd=\"$1\"", "args=(\"$@\")",
  // "c=$OPTARG") stands for that word.
  if (one.word->expansions.size() == 1 && one.word->expansions[0].kind == Expansion::Kind::Parameter &&
      one.word->expansions[0].at <= one.from + 1 &&
      one.word->expansions[0].at + one.word->expansions[0].size + 1 >= one.word->text.size()) {
    const std::string_view from = one.word->expansions[0].name;
    const Variables* source = positional_name(from) ? positional : &merged;
    if (source != nullptr) {
      const auto found = source->find(from);
      if (found != source->end() && found->second.unknown && !found->second.given.empty()) {
        into[one.name].given = found->second.given;
        into[one.name].given_shown = found->second.given_shown;
      }
    }
  }
  return true;
}

}  // namespace

void resolve_pending(const Reading& reading, const std::vector<PendingValue>& pending, Parameters& parameters,
                     const PathFunctions* functions, Variables& merged,
                     const std::vector<std::optional<Variables>>& positional) {
  std::vector<bool> open(pending.size(), true);
  for (;;) {
    bool progress = false;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      const Variables* given = k < positional.size() && positional[k] ? &*positional[k] : nullptr;
      if (open[k] && expand_pending(reading, pending, k, parameters, given, functions, open, merged)) progress = true;
    }
    if (progress) continue;
    // Values that wait on each other: the first variable's are settled (one
    // that takes an end off its own value, "x=\"${x%-bin}\"", gives each value
    // it has that end taken off and keeps a name a name; any other is
    // unknown), and those that wait on it read on.
    const auto first = std::find(open.begin(), open.end(), true);
    if (first == open.end()) break;
    const PendingValue& settled = pending[static_cast<std::size_t>(first - open.begin())];
    const std::string name = settled.name;
    const std::string function = settled.function;
    Variables& into = function.empty() ? merged : parameters.functions[function];
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (!open[k] || pending[k].name != name || pending[k].function != function) continue;
      open[k] = false;
      if (trim_own_value(pending[k], into)) continue;
      if (auto tail = appended_to_own(pending[k])) {
        VariableValues& values = into[name];
        values.unknown = true;
        values.unlisted = true;
        if (std::find(values.appended.begin(), values.appended.end(), *tail) == values.appended.end()) {
          values.appended.push_back(std::move(*tail));
        }
        continue;
      }
      // A kind the value's form tells whatever it is made from ("`expr $i + 1`").
      const ValueKind kind = value_kind(pending[k], into, reading);
      if (kind == ValueKind::Number || kind == ValueKind::Fresh || kind == ValueKind::Quoted) {
        note_kind(into[name], kind);
      } else {
        add_value(into, name, std::nullopt);
      }
    }
  }
}

}  // namespace quorb_sdk::floors::detail
