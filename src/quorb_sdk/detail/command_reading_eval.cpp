// What eval reads as code: the words it is given joined, where what the shell
// put in them is known or can only be words (lines sed escaped for the shell,
// the arguments a start script's function quotes, plain text, numbers, the
// environment's own values); a value the reader cannot know may be any
// command ("eval \"echo $(cat notes)\"").
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/shell_shapes.h"
#include "quorb_sdk/detail/word_values.h"

namespace quorb_sdk::floors::detail {
namespace {

// The characters that make text code where eval reads it: a substitution, an
// escape, an operator, a line break.
constexpr std::string_view eval_code_characters = "$`\\;&|<>()\n";

bool plain_for_eval(std::string_view name, const Variables& seen, int depth);

// Whether text as a script writes it reads as plain words where eval reads it
// as code: no character of code of its own, each variable it names plain.
bool written_plain_for_eval(std::string_view text, const Variables& seen, int depth) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '$') {
      if (eval_code_characters.find(text[k]) != std::string_view::npos) return false;
      continue;
    }
    const bool braces = k + 1 < text.size() && text[k + 1] == '{';
    std::size_t end = k + (braces ? 2 : 1);
    const std::size_t from = end;
    while (end < text.size() && reader_name_char(text[end])) ++end;
    if (end == from || (braces && (end >= text.size() || text[end] != '}'))) return false;
    if (!plain_for_eval(text.substr(from, end - from), seen, depth + 1)) return false;
    k = braces ? end : end - 1;
  }
  return true;
}

// Whether every value a variable may hold reads as plain words where eval
// reads it as code: the environment's own (a variable the script never sets,
// which the person's environment gives), whole numbers, words quoted for the
// shell, a folder "mktemp -d" makes, and values written out or appended to
// the environment's of plain text and such variables.
bool plain_for_eval(std::string_view name, const Variables& seen, int depth) {
  constexpr int depth_limit = 4;
  const auto folders = known_folder_variables();
  if (std::find(folders.begin(), folders.end(), name) != folders.end()) return true;
  const auto found = seen.find(name);
  if (found == seen.end()) return !positional_name(name);
  const VariableValues& values = found->second;
  if (values.unwritten || values.names || depth > depth_limit) return false;
  for (const std::string& value : values.values) {
    if (value.find_first_of(eval_code_characters) != std::string::npos) return false;
  }
  auto plain = [&](const std::string& text) { return written_plain_for_eval(text, seen, depth); };
  return std::all_of(values.written.begin(), values.written.end(), plain) &&
         std::all_of(values.appended.begin(), values.appended.end(), plain);
}

// The text eval gets from a word of its arguments, where the reader can read
// it as code: the word with each substitution whose plain output the reader
// works out put in its place ("`echo args$i`" is "args0": the number may be
// any); what else the reader cannot know but can only be words stays as
// written, for eval's own reading to take as unknown words.
std::optional<std::string> eval_word_text(const ReadScript& script, const ScriptCommand& command, const Expanded& word);

// Whether what the shell puts in a word of eval's arguments from the
// references it expands is known, or words quoted for the shell: eval reads
// it as code, so a value the reader cannot know may be any command ("eval
// \"echo $(cat notes)\"").
std::optional<std::string> eval_word_text(const ReadScript& script, const ScriptCommand& command,
                                          const Expanded& word) {
  if (word.literal) return word.text;
  const Command& written = script.command_of(command);
  const auto raw = std::find_if(written.words.begin(), written.words.end(),
                                [&](const Word& one) { return one.raw.data() == word.raw.data(); });
  if (raw == written.words.end()) return std::nullopt;
  std::string text = word.text;
  const Lookups lookups = variable_lookups(script.variables, script.parameters_of(command), &script.path_functions);
  const Variables seen = script.variables_at(command);
  for (const Expansion& expansion : raw->expansions) {
    const std::string_view reference = std::string_view(raw->text).substr(expansion.at, expansion.size);
    if (expansion.kind == Expansion::Kind::Command) {
      const std::string_view inner = reference.starts_with("$(") ? reference.substr(2, reference.size() - 3)
                                                                 : reference.substr(1, reference.size() - 2);
      if ((lookups.output && lookups.output(inner)) || prints_quoted_words(inner, script.reading)) continue;
      if (const std::optional<std::string> printed = prints_plain_text(inner, seen, lookups)) {
        if (const std::size_t at = text.find(reference); at != std::string::npos) {
          text.replace(at, reference.size(), *printed);
        }
        continue;
      }
      return std::nullopt;
    }
    if (expansion.kind == Expansion::Kind::Arithmetic) continue;
    if (expansion.kind != Expansion::Kind::Parameter) return std::nullopt;
    std::vector<Replaced> replaced;
    expand_text(reference, lookups, {}, &replaced);
    if (!replaced.empty()) continue;
    if (expansion.name.empty() || !plain_for_eval(expansion.name, seen, 0)) return std::nullopt;
  }
  return text;
}

}  // namespace

// "eval ARGS": its arguments joined, as eval runs them; a word whose value
// the reader cannot read as code is left unread (the floor of a program its
// text names still holds it).
void eval_scripts(const Handing& at, Handed& handed) {
  std::string script;
  bool unread = false;
  for (std::size_t k = at.program + 1; k < at.command.words.size(); ++k) {
    const Expanded& word = at.command.words[k];
    if (k == at.program + 1 && word.literal && word.text == "--") continue;
    std::optional<std::string> text = eval_word_text(at.script, at.command, word);
    if (!text && !unread) {
      handed.unread.push_back(Unread::word(given_word(at.script, at.command, word).value_or(word.shown())));
      unread = true;
    }
    if (!script.empty()) script += ' ';
    script += text ? *text : with_given_words(at.script, at.command, word);
  }
  handed.scripts.push_back(std::move(script));
}

}  // namespace quorb_sdk::floors::detail
