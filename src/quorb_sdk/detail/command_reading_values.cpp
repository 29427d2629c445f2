// The values the reader works out beyond those a script writes out: the
// output of the few commands that only work on their words' text or name a
// folder ("dirname PATH", "basename PATH", "cd DIR && pwd"), and the values of
// assignments whose words expand to what the reader knows ("f=\"$1\"",
// "ROOT=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"", a "for" list's "$@"), each
// expanded once every variable it names is known.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/reader.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

// How deep substitutions inside a known output are worked out ("$(cd
// \"$(dirname \"$0\")\" && pwd)" is two), so that nesting costs the reader
// little more than reading it.
constexpr int output_depth_limit = 3;
thread_local int output_depth = 0;

// POSIX "dirname" and "basename" of a path.
std::string path_dirname(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  path = path.substr(0, slash);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

std::string path_basename(std::string_view path, std::string_view suffix) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  if (!suffix.empty() && path.size() > suffix.size() && path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return std::string(path);
}

// The folder "cd DIR" moves to, as bash's logical "cd" names it: DIR with its
// "." and "name/.." parts taken out ("scripts/.." is "."), relative where DIR
// is, and from the folder the shell is in. A physical "cd -P" through ".."
// depends on the links on the way, and the home folder, "-" and CDPATH on the
// environment: none.
std::optional<std::string> logical_folder(std::string_view dir, bool physical, bool cdpath) {
  if (dir.empty() || dir.starts_with('~') || dir.starts_with('-')) return std::nullopt;
  const bool absolute = dir.starts_with('/');
  std::vector<std::string_view> parts;
  bool climbs = false;
  for (std::size_t at = 0; at <= dir.size();) {
    const std::size_t end = std::min(dir.find('/', at), dir.size());
    const std::string_view part = dir.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      climbs = true;
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (physical && climbs) return std::nullopt;
  // A relative name that does not begin with "." or ".." is looked up in CDPATH.
  const bool looked_up = !absolute && !dir.starts_with("./") && !dir.starts_with("../") && dir != "." && dir != "..";
  if (cdpath && looked_up) return std::nullopt;
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// The simple commands of a text that are not inside another's substitution.
std::vector<const Command*> outer_commands(const Reading& reading) {
  std::vector<const Command*> outer;
  const auto& commands = reading.commands();
  auto inside = [](std::string_view outer_text, std::string_view inner) {
    const auto base = reinterpret_cast<std::uintptr_t>(outer_text.data());
    const auto at = reinterpret_cast<std::uintptr_t>(inner.data());
    return inner.data() != outer_text.data() && at >= base && at + inner.size() <= base + outer_text.size();
  };
  for (const Command& command : commands) {
    if (command.kind != Command::Kind::Simple) {
      outer.clear();
      outer.push_back(nullptr);  // a compound command: no output the reader works out
      return outer;
    }
    const bool nested = std::any_of(commands.begin(), commands.end(),
                                    [&](const Command& other) { return inside(other.text, command.text); });
    if (!nested) outer.push_back(&command);
  }
  return outer;
}

// Whether a command's redirections leave its standard output where it is, or
// send it to /dev/null: what the substitution gets is then what it prints.
bool quiet_or_plain(const Command& command, bool to_null) {
  for (const Redirection& redirection : command.redirections) {
    if (redirection.kind == Redirection::Kind::Duplicate) continue;
    const bool null = redirection.kind == Redirection::Kind::Output && redirection.target.literal() &&
                      redirection.target.text == "/dev/null";
    if (!to_null || !null) return false;
  }
  return true;
}

// Whether a command prints the folder the shell is in: "pwd" ("-L", "-P"),
// "printf '%s\n' \"$PWD\"", "echo \"$PWD\"".
bool prints_folder(const Command& command, bool& physical) {
  if (!quiet_or_plain(command, false)) return false;
  const std::vector<Word>& words = command.words;
  if (words.empty() || !words[0].literal()) return false;
  auto is_pwd = [](const Word& word) {
    return word.expansions.size() == 1 && word.expansions[0].size == word.text.size() &&
           (word.text == "$PWD" || word.text == "${PWD}");
  };
  if (words[0].text == "pwd") {
    if (words.size() > 2 || (words.size() == 2 && words[1].text != "-P" && words[1].text != "-L")) return false;
    physical = words.size() == 2 && words[1].text == "-P";
    return true;
  }
  if (words[0].text == "printf") {
    return words.size() == 3 && words[1].literal() && (words[1].text == "%s\\n" || words[1].text == "%s") &&
           is_pwd(words[2]);
  }
  return words[0].text == "echo" && words.size() == 2 && is_pwd(words[1]);
}

// "cd [-L|-P] [--] DIR && pwd" and its spellings: the folder DIR names.
std::optional<std::string> folder_output(std::string_view text, const Command& cd, const Command& print,
                                         const Lookups& lookups) {
  // Only "&&" between them: after a "cd" that fails, "pwd" names another folder.
  const auto gap_from = static_cast<std::size_t>(cd.text.data() + cd.text.size() - text.data());
  const auto gap_to = static_cast<std::size_t>(print.text.data() - text.data());
  if (gap_from > gap_to || gap_to > text.size() ||
      platform::text::trim_white_space(text.substr(gap_from, gap_to - gap_from)) != "&&") {
    return std::nullopt;
  }
  bool physical = false;
  if (!prints_folder(print, physical) || !quiet_or_plain(cd, true)) return std::nullopt;
  const std::vector<Expanded> words = expand_words(cd.words, lookups);
  if (words.size() != cd.words.size() || words.empty() || words[0].text != "cd" ||
      !std::all_of(words.begin(), words.end(), [](const Expanded& word) { return certain(word); })) {
    return std::nullopt;
  }
  std::size_t k = 1;
  for (; k < words.size() && words[k].text.starts_with('-') && words[k].text != "-"; ++k) {
    if (words[k].text == "--") {
      ++k;
      break;
    }
    if (words[k].text == "-P") physical = true;
    if (words[k].text != "-P" && words[k].text != "-L") return std::nullopt;
  }
  if (k + 1 != words.size()) return std::nullopt;
  const bool cdpath = lookups.assigned && lookups.assigned("CDPATH");
  return logical_folder(words[k].text, physical, cdpath);
}

// "pwd" ("-L", "-P") where "$PWD" is the folder every reading starts in: the
// same folder, as "$PWD" names it.
std::optional<std::string> own_folder_output(const Command& command, const Lookups& lookups) {
  bool physical = false;
  if (!prints_folder(command, physical) || !lookups.variable) return std::nullopt;
  std::optional<std::string> folder = lookups.variable("PWD");
  if (folder != ".") return std::nullopt;
  return folder;
}

// "dirname [--] PATH" and "basename [--] PATH [SUFFIX]".
std::optional<std::string> text_output(const Command& command, const Lookups& lookups) {
  if (command.words.size() < 2 || command.words.size() > 4 || !command.words[0].literal()) return std::nullopt;
  const ProgramRow* row = program_row(command.words[0].text);
  const Builtin builtin = row != nullptr ? row->builtin : Builtin::None;
  if (builtin != Builtin::Dirname && builtin != Builtin::Basename) return std::nullopt;
  std::vector<Expanded> words = expand_words(command.words, lookups);
  if (words.size() != command.words.size() ||
      !std::all_of(words.begin(), words.end(), [](const Expanded& word) { return certain(word); })) {
    return std::nullopt;
  }
  if (words.size() > 2 && words[1].text == "--") words.erase(words.begin() + 1);
  if (words.size() > 3 || words[0].text != row->name || words[1].text.starts_with('-')) return std::nullopt;
  if (builtin == Builtin::Dirname) {
    if (words.size() != 2) return std::nullopt;
    return path_dirname(words[1].text);
  }
  return path_basename(words[1].text, words.size() == 3 ? std::string_view(words[2].text) : std::string_view());
}

// The name under which a script file's variables keep the real path of the
// path it is run by: no shell name, so no script can set it.
std::string real_script_path_name(std::string_view path) { return "\x01real:" + std::string(path); }

// "readlink -f|-e|-m [--] PATH" and "realpath [-e|-m|-P|-q] [--] PATH" of the
// path a script file is run by: its real path, where the reader noted it.
std::optional<std::string> real_path_output(const Command& command, const Lookups& lookups) {
  constexpr std::array<std::string_view, 6> readlink_options = {
      "-f", "-e", "-m", "--canonicalize", "--canonicalize-existing", "--canonicalize-missing"};
  constexpr std::array<std::string_view, 6> realpath_options = {
      "-e", "-m", "-P", "-q", "--canonicalize-existing", "--canonicalize-missing"};
  if (command.words.size() < 2 || command.words.size() > 4 || !command.words[0].literal()) return std::nullopt;
  const std::vector<Expanded> words = expand_words(command.words, lookups);
  if (words.size() != command.words.size() ||
      !std::all_of(words.begin(), words.end(), [](const Expanded& word) { return certain(word); })) {
    return std::nullopt;
  }
  const bool readlink = words[0].text == "readlink";
  if (!readlink && words[0].text != "realpath") return std::nullopt;
  bool canonical = !readlink;  // readlink without "-f" prints the link's own text
  std::size_t k = 1;
  for (; k + 1 < words.size(); ++k) {
    const std::string& option = words[k].text;
    if (option == "--") {
      ++k;
      break;
    }
    if (!named_in(readlink ? std::span<const std::string_view>(readlink_options) : realpath_options, option)) {
      return std::nullopt;
    }
    canonical = true;
  }
  if (!canonical || k + 1 != words.size() || words[k].text.empty() || !lookups.variable) return std::nullopt;
  return lookups.variable(real_script_path_name(words[k].text));
}

}  // namespace

void note_real_script_path(const Place& place, const ReadScript& script, const ScriptCommand& command,
                           std::string_view file, Variables& variables) {
  const auto source = variables.find("BASH_SOURCE");
  const std::optional<std::filesystem::path> placed = place_path(place, file);
  if (source == variables.end() || !source->second.single() || !placed || !placed->is_absolute()) return;
  const auto real = platform::files::real_path(*placed);
  if (!real) return;
  for (std::filesystem::path at = *real; at.has_relative_path(); at = at.parent_path()) {
    if (secret_path(at.generic_string())) return;  // a private place, or a secret's own folder
  }
  // The call's folder as the file system names it, where the file's path
  // begins there.
  std::optional<std::filesystem::path> folder;
  if (place.folder) {
    if (auto found = platform::files::real_path(*place.folder)) folder = std::move(*found);
  }
  const bool relative = folder && !file.starts_with('/') && !file.starts_with('~');
  const std::filesystem::path written = relative ? (*folder / std::string(file)).lexically_normal()
                                                 : placed->lexically_normal();
  if (*real != written && !nothing_made_before(script, command)) return;  // a link on the way
  // Inside the call's folder, under the folder's own name.
  std::filesystem::path shown = *real;
  if (folder && *folder != *place.folder && platform::files::lies_under(*real, *folder)) {
    shown = (*place.folder / real->lexically_relative(*folder)).lexically_normal();
  }
  const std::string path = *source->second.single();
  add_value(variables, real_script_path_name(path), shown.generic_string());
}

std::optional<std::string> known_output(std::string_view inner, const Lookups& lookups,
                                        const PathFunctions* functions) {
  if (output_depth >= output_depth_limit) return std::nullopt;
  struct Deeper {
    Deeper() { ++output_depth; }
    ~Deeper() { --output_depth; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
  } deeper;
  const std::string_view first = platform::text::trim_white_space(inner);
  const std::string_view program = first.substr(0, first.find_first_of(" \t"));
  const bool path_function = functions != nullptr && first.size() > program.size() &&
                             std::find(functions->begin(), functions->end(), program) != functions->end();
  if (program != "cd" && program != "dirname" && program != "basename" && program != "readlink" &&
      program != "realpath" && program != "pwd" && !path_function) {
    return std::nullopt;
  }
  const Reading reading(inner);
  if (!reading.unread().empty()) return std::nullopt;
  const std::vector<const Command*> outer = outer_commands(reading);
  if (path_function) {
    if (outer.size() != 1 || outer[0] == nullptr || !outer[0]->redirections.empty()) return std::nullopt;
    const std::vector<Expanded> words = expand_words(outer[0]->words, lookups);
    if (words.size() != 2 || !certain(words[1]) || words[0].text != program) return std::nullopt;
    return words[1].text;
  }
  if (outer.size() == 1 && outer[0] != nullptr && outer[0]->redirections.empty()) {
    if (program == "pwd") return own_folder_output(*outer[0], lookups);
    if (program == "readlink" || program == "realpath") return real_path_output(*outer[0], lookups);
    return text_output(*outer[0], lookups);
  }
  if (outer.size() == 2 && outer[0] != nullptr && outer[1] != nullptr) {
    return folder_output(reading.text(), *outer[0], *outer[1], lookups);
  }
  return std::nullopt;
}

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

// The text inside "$(...)" or "`...`".
std::optional<std::string_view> substitution_text(std::string_view value) {
  if (value.starts_with("$(") && value.ends_with(')')) return value.substr(2, value.size() - 3);
  if (value.size() > 1 && value.starts_with('`') && value.ends_with('`')) return value.substr(1, value.size() - 2);
  return std::nullopt;
}

// The program a substitution's text prints the path of: "command -v NAME",
// "which NAME" or "type -P NAME" as its last command, after commands that
// print nothing ("'set' +e", "'unset' -f command 2>/dev/null"); none for any
// other text.
std::optional<std::string> looked_up_name(std::string_view inner) {
  const Reading reading(inner);
  if (!reading.unread().empty() || reading.commands().empty()) return std::nullopt;
  const auto& commands = reading.commands();
  for (std::size_t k = 0; k < commands.size(); ++k) {
    const Command& command = commands[k];
    if (command.kind != Command::Kind::Simple || command.words.empty() || command.input ||
        !std::all_of(command.words.begin(), command.words.end(), [](const Word& word) { return word.literal(); })) {
      return std::nullopt;
    }
    const std::string& program = command.words[0].text;
    if (k + 1 < commands.size()) {
      if (program != "set" && program != "unset" && program != "shopt") return std::nullopt;
      continue;
    }
    const ProgramRow* row = program_row(program);
    if (row == nullptr || !row->looks_up) return std::nullopt;
    const std::size_t size = row->lookup_option.empty() ? 2 : 3;
    if (command.words.size() != size || (size == 3 && command.words[1].text != row->lookup_option) ||
        command.words.back().text.find_first_of("/$`*?[") != std::string::npos) {
      return std::nullopt;
    }
    return command.words.back().text;
  }
  return std::nullopt;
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
  std::vector<Expanded> words;
  if (one.list) {
    words = expand_words(std::span<const Word>(one.word, 1), lookups);
  } else {
    words.push_back(expand_word(*one.word, lookups));
  }
  const bool known = std::all_of(words.begin(), words.end(), [](const Expanded& word) { return certain(word); });
  if (!known && waits) return false;
  open[k] = false;
  if (known) {
    // A list of no words ("for f in \"$@\"" given no arguments) runs the
    // loop's body no time: its variable is as empty there as it is unset.
    if (one.list && words.empty()) add_value(into, one.name, std::string());
    for (const Expanded& word : words) {
      add_value(into, one.name, word.text.substr(std::min(one.from, word.text.size())));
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

namespace {

// Whether a function's body prints the path its first argument names, as it is
// or in another spelling: "printf %s\\n \"$1\"", "printf '%s\\n' \"$1\"", "echo
// \"$1\"", "cygpath [OPTIONS] \"$1\"".
bool prints_first_argument(const Command& command) {
  const std::vector<Word>& words = command.words;
  if (command.kind != Command::Kind::Simple || words.size() < 2 || !command.redirections.empty()) return false;
  const Word& last = words.back();
  const bool first_argument = last.expansions.size() == 1 && last.expansions[0].quoted &&
                              last.expansions[0].size == last.text.size() && last.expansions[0].name == "1";
  if (!first_argument || !words[0].literal()) return false;
  const std::string& program = words[0].text;
  if (program == "printf") {
    return words.size() == 3 && words[1].literal() && (words[1].text == "%s\\n" || words[1].text == "%s");
  }
  if (program == "echo") return words.size() == 2;
  if (program != "cygpath") return false;
  return std::all_of(words.begin() + 1, words.end() - 1,
                     [](const Word& word) { return word.literal() && word.text.starts_with('-'); });
}

}  // namespace

PathFunctions path_functions_of(const Reading& reading, const PathFunctions& inherited) {
  const auto& scopes = reading.scopes();
  const auto& commands = reading.commands();
  // Each definition's body: the commands whose innermost function it is.
  std::vector<std::vector<const Command*>> bodies(scopes.size());
  for (const Command& command : commands) {
    for (std::optional<std::size_t> at = command.scope; at && *at < scopes.size(); at = scopes[*at].parent) {
      if (scopes[*at].kind != Scope::Kind::Function) continue;
      bodies[*at].push_back(&command);
      break;
    }
  }
  PathFunctions defined;
  PathFunctions failed;
  for (std::size_t k = 0; k < scopes.size(); ++k) {
    if (scopes[k].kind != Scope::Kind::Function || scopes[k].function.empty()) continue;
    const std::string& name = scopes[k].function;
    // A brace group around the body is no command of its own.
    std::erase_if(bodies[k], [](const Command* command) {
      return command->kind == Command::Kind::Compound && command->keyword == "{";
    });
    const bool prints = bodies[k].size() == 1 && prints_first_argument(*bodies[k][0]);
    PathFunctions& into = prints ? defined : failed;
    if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
  }
  PathFunctions functions;
  auto keep = [&](const std::string& name) {
    if (std::find(failed.begin(), failed.end(), name) == failed.end() &&
        std::find(functions.begin(), functions.end(), name) == functions.end()) {
      functions.push_back(name);
    }
  };
  for (const std::string& name : defined) keep(name);
  for (const std::string& name : inherited) {
    if (std::find(reading.functions().begin(), reading.functions().end(), name) == reading.functions().end())
      keep(name);
  }
  return functions;
}

bool names_looked_up_program(const Expanded& word) {
  const std::string_view raw = trim_quote_marks(word.raw);
  return raw.starts_with("$(") && raw.ends_with(')') && looked_up_name(raw.substr(2, raw.size() - 3)).has_value();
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

// What "shift" makes of the parameters: "$N" may hold any later one's word,
// or nothing, and "$@" any of its tails. Where the reader does not know each
// word the script is given, one by one, they are unknown.
void shifted_parameters(Variables& variables) {
  const bool shifts = std::any_of(variables.begin(), variables.end(), [](const auto& variable) {
    return positional_name(variable.first) && variable.second.shifted;
  });
  if (!shifts) return;
  auto single_value = [&variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end() || found->second.unknown || found->second.values.size() != 1) return std::nullopt;
    return found->second.values.front();
  };
  std::vector<std::string> words;
  for (int n = 1; n <= 9; ++n) {
    const std::optional<std::string> word = single_value(std::to_string(n));
    if (!word || word->empty()) break;
    words.push_back(*word);
  }
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  const std::optional<std::string> all = single_value("@");
  const bool known = all && *all == joined && words.size() < 9;
  for (auto& [name, values] : variables) {
    if (name == "0" || !positional_name(name)) continue;
    if (!known || name == call_words_key) {
      values.unknown = values.unlisted = values.unwritten = true;
      continue;
    }
    auto add = [&values](const std::string& value) {
      if (std::find(values.values.begin(), values.values.end(), value) == values.values.end())
        values.values.push_back(value);
    };
    add(std::string());
    if (name == "@" || name == "*") {
      std::string tail;
      for (std::size_t from = words.size(); from-- > 0;) {
        tail = words[from] + (tail.empty() ? "" : " ") + tail;
        add(tail);
      }
    } else if (const std::size_t n = static_cast<std::size_t>(name[0] - '0'); name.size() == 1 && n >= 1) {
      for (std::size_t later = n; later < words.size(); ++later) add(words[later]);
    }
  }
}

}  // namespace quorb_sdk::floors::detail
