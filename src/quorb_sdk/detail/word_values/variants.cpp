// The variants of a command whose words take one of a few values the script
// gives a variable: where such a word decides the program, or may split or
// vanish, or where the program cannot be read otherwise, the command runs as
// one of them, each read as a script of its own.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/detail/word_values/parts.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

// How many variants of one command are read at most.
constexpr std::size_t command_variant_limit = 16;

// "${NAME:+\"$NAME\"}" and "${NAME:+$NAME}": the variable, and whether its value
// stays one word.
std::optional<std::pair<std::string_view, bool>> alternate_reference(const Word& word) {
  if (word.expansions.size() != 1 || word.expansions[0].at != 0 || word.expansions[0].size != word.text.size() ||
      word.expansions[0].quoted) {
    return std::nullopt;
  }
  const std::string_view text = word.text;
  if (!text.starts_with("${") || !text.ends_with('}')) return std::nullopt;
  const std::size_t op = text.find(":+");
  if (op == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(2, op - 2);
  const std::string_view value = text.substr(op + 2, text.size() - op - 3);
  if (name.empty() || !std::all_of(name.begin(), name.end(), reader_name_char)) return std::nullopt;
  for (const bool quoted : {true, false}) {
    for (const bool braces : {false, true}) {
      std::string form = braces ? "${" + std::string(name) + "}" : "$" + std::string(name);
      if (quoted) form = "\"" + form + "\"";
      if (value == form) return std::pair{name, quoted};
    }
  }
  return std::nullopt;
}

// "\"$(F \"$NAME\")\"" of a path function F: the variable, whose value it names.
std::optional<std::string_view> path_function_reference(const Word& word, const PathFunctions& functions) {
  if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Command ||
      !word.expansions[0].quoted || word.expansions[0].size != word.text.size()) {
    return std::nullopt;
  }
  const std::string_view text = word.text;
  if (!text.starts_with("$(") || !text.ends_with(')')) return std::nullopt;
  const std::string_view inner = platform::text::trim_white_space(text.substr(2, text.size() - 3));
  const std::size_t space = inner.find(' ');
  if (space == std::string_view::npos ||
      std::find(functions.begin(), functions.end(), inner.substr(0, space)) == functions.end()) {
    return std::nullopt;
  }
  std::string_view argument = platform::text::trim_white_space(inner.substr(space + 1));
  if (!argument.starts_with("\"$") || !argument.ends_with('"')) return std::nullopt;
  argument = argument.substr(2, argument.size() - 3);
  if (argument.starts_with('{') && argument.ends_with('}')) argument = argument.substr(1, argument.size() - 2);
  if (argument.empty() || !std::all_of(argument.begin(), argument.end(), reader_name_char)) return std::nullopt;
  return argument;
}

// Whether a word is "$@" alone, quoted: each positional parameter a word of its own.
bool whole_parameters(const Word& word) {
  return word.expansions.size() == 1 && word.expansions[0].kind == Expansion::Kind::Parameter &&
         word.expansions[0].name == "@" && word.expansions[0].quoted && word.expansions[0].size == word.text.size();
}

// The values a variable holds as the command sees it.
const VariableValues* values_seen(const ReadScript& script, const ScriptCommand& command, std::string_view name) {
  const Variables* parameters = script.parameters_of(command);
  if (parameters != nullptr && name != "0") {
    const auto own = parameters->find(name);
    if (own != parameters->end()) return &own->second;
    if (positional_name(name)) return nullptr;
  }
  const auto found = script.variables.find(name);
  return found == script.variables.end() ? nullptr : &found->second;
}

// Whether the reader knows every value a variable holds, or sees it written,
// and it holds more than one: a word of it may be read with each.
bool enumerated(const VariableValues* values) {
  return values != nullptr && values->enumerable() && !values->single() && !values->globbed && !values->from_listings &&
         values->values.size() + values->written.size() > 1;
}

// A value put in a word's place where it stands unquoted: split and matched
// as bash splits and matches a value, never read as quotes, expansions or
// operators.
std::string unquoted_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\n') {
      out += ' ';
      continue;
    }
    if (std::string_view("\"'\\$`;&|<>(){}#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A value put in a word's place inside its double quotes.
std::string double_quoted_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The texts one reference of a word may be replaced with, each value the
// reader knows or sees written; none where it cannot tell them all.
std::optional<std::vector<std::string>> reference_choices(const ReadScript& script, const ScriptCommand& command,
                                                          std::string_view raw, const Expansion& expansion) {
  std::vector<std::string> choices;
  if (!expansion.name.empty() && expansion.name != "@" && expansion.name != "*") {
    const VariableValues* values = values_seen(script, command, expansion.name);
    if (values == nullptr || !values->enumerable() || values->globbed || values->from_listings) return std::nullopt;
    for (const std::string& value : values->values) {
      choices.push_back(expansion.quoted ? double_quoted_value(value) : unquoted_value(value));
    }
    for (const std::string& text : values->written) choices.push_back(text);
    return choices;
  }
  Word alone;
  alone.text = std::string(raw);
  alone.expansions.push_back(Expansion{expansion.kind, false, 0, 0, expansion.size, {}});
  const auto alternate = expansion.quoted ? std::nullopt : alternate_reference(alone);
  if (!alternate) return std::nullopt;
  const VariableValues* values = values_seen(script, command, alternate->first);
  if (values == nullptr || !values->enumerable() || !values->written.empty() || values->globbed) return std::nullopt;
  for (const std::string& value : values->values) {
    choices.push_back(value.empty() ? std::string() : alternate->second ? quote_word(value) : unquoted_value(value));
  }
  return choices;
}

// The texts a word may be written as with its references replaced by each
// choice of their values: a word that decides the program, or whose value may
// split or vanish (a reference unquoted, "${x:+\"$x\"}"), and whose every
// reference the reader can tell all values of. None for any other word.
std::optional<std::vector<std::string>> word_choices(const ReadScript& script, const ScriptCommand& command,
                                                     const Word& word, bool program) {
  if (word.expansions.empty()) return std::nullopt;
  bool matters = program;
  std::vector<std::vector<std::string>> choices;
  for (const Expansion& expansion : word.expansions) {
    if (expansion.kind != Expansion::Kind::Parameter || expansion.raw_at + expansion.size > word.raw.size()) {
      return std::nullopt;
    }
    const std::string_view raw = word.raw.substr(expansion.raw_at, expansion.size);
    auto one = reference_choices(script, command, raw, expansion);
    if (!one || one->empty()) return std::nullopt;
    matters = matters || !expansion.quoted;
    choices.push_back(std::move(*one));
  }
  // A word of one reference with one value the reader knows is read as it is.
  if (!matters || (choices.size() == 1 && choices[0].size() == 1 && word.expansions[0].name.size() > 0 &&
                   values_seen(script, command, word.expansions[0].name)->written.empty())) {
    return std::nullopt;
  }
  std::vector<std::string> texts = {std::string()};
  std::size_t from = 0;
  for (std::size_t n = 0; n < choices.size(); ++n) {
    const Expansion& expansion = word.expansions[n];
    const std::string_view between = word.raw.substr(from, expansion.raw_at - from);
    std::vector<std::string> grown;
    for (const std::string& text : texts) {
      for (const std::string& choice : choices[n]) {
        if (grown.size() >= command_variant_limit) return std::nullopt;
        grown.push_back(text + std::string(between) + choice);
      }
    }
    texts = std::move(grown);
    from = expansion.raw_at + expansion.size;
  }
  for (std::string& text : texts) text += word.raw.substr(from);
  return texts;
}

}  // namespace

std::vector<VariantWord> variant_words(const ReadScript& script, const ScriptCommand& command, bool every_reference) {
  std::vector<VariantWord> found;
  const Command& written = script.command_of(command);
  // The words must be those the reader expanded, one for one, to find the program's.
  if (!command.program || written.words.size() != command.words.size()) return found;
  std::size_t combinations = 1;
  for (std::size_t k = 0; k < written.words.size(); ++k) {
    const Word& word = written.words[k];
    const bool program = k == command.program->index;
    VariantWord variant{k, {}};
    if (auto named = program ? path_function_reference(word, script.path_functions) : std::nullopt) {
      // What a path function prints of a variable's value names what the value names.
      const VariableValues* values = values_seen(script, command, *named);
      if (!enumerated(values)) continue;
      for (const std::string& value : values->values) variant.texts.push_back(quote_word(value));
      for (const std::string& text : values->written) variant.texts.push_back("\"" + text + "\"");
    } else if (program && whole_parameters(word)) {
      // "$@" as the program of a function its calls give several commands
      // ("run make", "run make test"): each call's words, as the call writes them.
      const VariableValues* words = values_seen(script, command, call_words_key);
      if (words == nullptr || words->unknown || words->values.size() < 2) continue;
      variant.texts = words->values;
    } else if (auto texts = word_choices(script, command, word, program || every_reference)) {
      variant.texts = std::move(*texts);
    } else {
      continue;
    }
    combinations *= variant.texts.size();
    if (combinations > command_variant_limit) return {};
    found.push_back(std::move(variant));
  }
  return found;
}

void command_variants(const ReadScript& script, const ScriptCommand& command, std::vector<std::string>& scripts,
                      bool every_reference) {
  const std::vector<VariantWord> words = variant_words(script, command, every_reference);
  if (words.empty()) return;
  const Command& written = script.command_of(command);
  const std::string_view text = written.text;
  const auto base = reinterpret_cast<std::uintptr_t>(text.data());
  std::vector<std::size_t> starts;
  for (const VariantWord& variant : words) {
    const Word& word = written.words[variant.word];
    const auto start = reinterpret_cast<std::uintptr_t>(word.raw.data());
    if (start < base || start + word.raw.size() > base + text.size()) return;
    starts.push_back(static_cast<std::size_t>(start - base));
  }
  std::vector<std::size_t> choice(words.size(), 0);
  for (;;) {
    std::string variant;
    std::size_t from = 0;
    for (std::size_t n = 0; n < words.size(); ++n) {
      variant.append(text.substr(from, starts[n] - from));
      variant += words[n].texts[choice[n]];
      from = starts[n] + written.words[words[n].word].raw.size();
    }
    variant.append(text.substr(from));
    scripts.push_back(std::move(variant));
    std::size_t n = 0;
    while (n < words.size() && ++choice[n] == words[n].texts.size()) choice[n++] = 0;
    if (n == words.size()) break;
  }
}

// A command whose program cannot be read, with a word that is one variable of
// several literal values (a "for" list, two assignments, "set --", "read"): the
// command once with each value in its place, as scripts of their own.
void variable_variants(const ReadScript& script, const ScriptCommand& at_command, std::vector<std::string>& scripts) {
  constexpr std::size_t variant_limit = 16;
  const Command& command = script.command_of(at_command);
  const Variables* parameters = script.parameters_of(at_command);
  std::size_t made = 0;
  for (const Word& word : command.words) {
    if (word.expansions.size() != 1 || word.expansions[0].kind != Expansion::Kind::Parameter) continue;
    const Expansion& expansion = word.expansions[0];
    if (expansion.name.empty() || expansion.size != word.text.size()) continue;
    const VariableValues* own = nullptr;
    if (parameters != nullptr && expansion.name != "0") {
      const auto in_own = parameters->find(expansion.name);
      if (in_own != parameters->end()) own = &in_own->second;
    }
    const Variables& from = own != nullptr ||
                                    (parameters != nullptr && expansion.name != "0" && positional_name(expansion.name))
                                ? *parameters
                                : script.variables;
    auto found = from.find(expansion.name);
    if (found == from.end() || found->second.single() || found->second.values.empty()) continue;
    const auto base = reinterpret_cast<std::uintptr_t>(command.text.data());
    const auto start = reinterpret_cast<std::uintptr_t>(word.raw.data());
    if (start < base || start + word.raw.size() > base + command.text.size()) continue;
    const std::size_t at = static_cast<std::size_t>(start - base);
    for (const std::string& value : found->second.values) {
      if (made++ == variant_limit) return;
      scripts.push_back(std::string(command.text.substr(0, at)) + value +
                        std::string(command.text.substr(at + word.raw.size())));
    }
  }
}

}  // namespace quorb_sdk::floors::detail
