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

namespace quorb_sdk::floors::detail {
namespace {

// The characters a shell reads as nothing but text, which an escape for it
// may leave as they are.
constexpr std::string_view shell_plain_characters = "-+,./:=@_%";

// Whether a sed script backslash-escapes every character but letters, digits
// and `shell_plain_characters` ("s~[^-[:alnum:]+,./:=@_]~\\&~g"): a line of its
// output is one word a shell reads as written.
bool escapes_for_shell(std::string_view script) {
  script = platform::text::trim_white_space(script);
  while (script.ends_with(';')) script = platform::text::trim_white_space(script.substr(0, script.size() - 1));
  if (script.size() < 8 || script[0] != 's') return false;
  const char delimiter = script[1];
  const std::string_view rest = script.substr(2);
  if (!rest.starts_with("[^")) return false;
  std::size_t k = 2;
  bool first = true;
  for (; k < rest.size() && (rest[k] != ']' || first); first = false) {
    if (rest.substr(k).starts_with("[:alnum:]")) {
      k += 9;
    } else if (shell_plain_characters.find(rest[k]) != std::string_view::npos) {
      ++k;
    } else {
      return false;
    }
  }
  if (k >= rest.size()) return false;
  const std::string expected = std::string(1, delimiter) + "\\\\&" + std::string(1, delimiter) + "g";
  return rest.substr(k + 1) == expected;
}

// The sed script that quotes a line for the shell as one word ("'line'", a
// quote in it written "'\''", a backslash and line break after it).
constexpr std::string_view quoting_sed_script = "s/'/'\\\\''/g;1s/^/'/;$s/$/' \\\\/";

// Whether a function of the script quotes each argument it is given for the
// shell, as generated start scripts do ("save () { for i do printf %s\\n \"$i\"
// | sed \"s/'/'\\\\''/g;1s/^/'/;\$s/\$/' \\\\/\" ; done; echo \" \"; }"): its output
// read as code is those arguments.
bool quotes_its_arguments(const Reading& script, std::string_view function) {
  const auto& scopes = script.scopes();
  bool defined = false;
  for (std::size_t k = 0; k < scopes.size(); ++k) {
    if (scopes[k].kind != Scope::Kind::Function || scopes[k].function != function) continue;
    defined = true;
    bool printf_seen = false, sed_seen = false;
    for (const Command& command : script.commands()) {
      std::optional<std::size_t> at = command.scope;
      while (at && *at < scopes.size() && *at != k) at = scopes[*at].parent;
      if (!at || *at != k || command.kind == Command::Kind::Compound) continue;
      const std::vector<Word>& words = command.words;
      if (command.kind == Command::Kind::Header) {
        if (command.keyword != "for" || words.size() != 2) return false;
        continue;
      }
      if (words.empty() || !words[0].literal()) return false;
      if (words[0].text == "printf" && words.size() == 3 && words[1].text == "%s\\n") {
        printf_seen = true;
      } else if (words[0].text == "sed" && words.size() == 2 && words[1].literal() &&
                 words[1].text == quoting_sed_script) {
        sed_seen = true;
      } else if (!(words[0].text == "echo" && words.size() == 2 && words[1].literal() && words[1].text == " ")) {
        return false;
      }
    }
    if (!printf_seen || !sed_seen) return false;
  }
  return defined;
}

}  // namespace

std::optional<std::string> prints_plain_text(std::string_view inner, const Variables& variables,
                                             const Lookups& lookups) {
  const Reading reading(inner);
  if (!reading.unread().empty() || reading.commands().size() != 1) return std::nullopt;
  const Command& command = reading.commands()[0];
  if (command.kind != Command::Kind::Simple || command.words.size() < 2 || !command.words[0].literal() ||
      !command.redirections.empty()) {
    return std::nullopt;
  }
  // Text and the patterns of file names: what eval reads as words, never as
  // another command.
  auto plain = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
             shell_plain_characters.find(c) != std::string_view::npos ||
             std::string_view("*?[]~").find(c) != std::string_view::npos;
    });
  };
  const std::string& program = command.words[0].text;
  if (program == "cygpath") {
    const bool options = std::all_of(command.words.begin() + 1, command.words.end() - 1,
                                     [](const Word& word) { return word.literal() && word.text.starts_with('-'); });
    if (!options) return std::nullopt;
    const Expanded path = expand_word(command.words.back(), lookups);
    if (certain(path)) return plain(path.text) ? std::optional<std::string>(path.text) : std::nullopt;
    // A variable of a few plain values ("for arg in \"$@\""): it prints one of them.
    const Word& last = command.words.back();
    if (last.expansions.size() != 1 || last.expansions[0].size != last.text.size()) return std::nullopt;
    const auto found = variables.find(last.expansions[0].name);
    if (found == variables.end() || !found->second.enumerable() || !found->second.written.empty() ||
        !std::all_of(found->second.values.begin(), found->second.values.end(), plain)) {
      return std::nullopt;
    }
    return found->second.values.front();
  }
  if (program != "echo") return std::nullopt;
  std::string printed;
  for (std::size_t k = 1; k < command.words.size(); ++k) {
    const Word& word = command.words[k];
    if (k > 1) printed += ' ';
    std::size_t from = 0;
    for (const Expansion& expansion : word.expansions) {
      printed += word.text.substr(from, expansion.at - from);
      from = expansion.at + expansion.size;
      const auto found = variables.find(expansion.name);
      const bool number = expansion.kind == Expansion::Kind::Arithmetic ||
                          (expansion.kind == Expansion::Kind::Parameter && found != variables.end() &&
                           found->second.only_numbers());
      if (!number) return std::nullopt;
      printed += '0';  // a number stands for any
    }
    printed += word.text.substr(from);
  }
  if (!plain(printed)) return std::nullopt;
  return printed;
}

bool prints_quoted_words(std::string_view inner, const Reading& script) {
  const Reading reading(inner);
  const auto& commands = reading.commands();
  if (!reading.unread().empty() || commands.empty()) return false;
  const Command& last = commands.back();
  if (last.kind != Command::Kind::Simple || last.words.empty() || !last.words[0].literal()) return false;
  if (commands.size() == 1 && last.words[0].text != "sed") return quotes_its_arguments(script, last.words[0].text);
  // Lines of words, each escaped, the line breaks made blanks between them.
  const Command* sed = &last;
  if (last.words[0].text == "tr") {
    if (last.words.size() != 3 || last.words[1].text != "\\n" || last.words[2].text != " " || !last.input) return false;
    sed = &commands[*last.input];
  }
  return sed->kind == Command::Kind::Simple && sed->words.size() == 2 && sed->words[0].literal() &&
         sed->words[0].text == "sed" && sed->words[1].literal() && escapes_for_shell(sed->words[1].text);
}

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
