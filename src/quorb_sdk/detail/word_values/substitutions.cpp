// What a command substitution prints, where the reader works it out without
// running it: the few commands that only work on their words' text or name a
// folder ("dirname PATH", "basename PATH", "cd DIR && pwd", "pwd", "readlink
// -f \"$0\""), the script's functions that print the path they are given,
// the program a lookup prints the path of ("$(command -v java)"), and what a
// shell that reads the output as code reads in it: words quoted for the shell
// (lines sed escapes, a start script's function that quotes its arguments) or
// plain text.
#include <algorithm>
#include <array>
#include <cctype>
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
#include "quorb_sdk/detail/word_values.h"
#include "quorb_sdk/detail/word_values/parts.h"
#include "quorb_sdk/reader.h"
#include "quorb_sdk/secret_paths.h"

namespace quorb_sdk::floors::detail {
namespace {

// How deep substitutions inside a known output are worked out ("$(cd
// \"$(dirname \"$0\")\" && pwd)" is two), so that nesting costs the reader
// little more than reading it.
constexpr int output_depth_limit = 3;
thread_local int output_depth = 0;

// The place the reading of this thread reads in (`ReadingPlace`).
thread_local const Place* reading_place = nullptr;

// How many folders up from the call's folder Git looks for its work tree's top.
constexpr int toplevel_depth_limit = 8;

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

// "git rev-parse --show-toplevel" where "$PWD" is the folder every reading
// starts in: the nearest folder from it up that holds Git's folder (or the file
// of a linked work tree), relative to it.
std::optional<std::string> toplevel_output(const Command& command, const Lookups& lookups) {
  const std::vector<Word>& words = command.words;
  if (words.size() != 3 || !std::all_of(words.begin(), words.end(), [](const Word& word) { return word.literal(); }) ||
      words[0].text != "git" || words[1].text != "rev-parse" || words[2].text != "--show-toplevel") {
    return std::nullopt;
  }
  if (reading_place == nullptr || !reading_place->files || !reading_place->folder || !lookups.variable ||
      lookups.variable("PWD") != ".") {
    return std::nullopt;
  }
  std::filesystem::path folder = *reading_place->folder;
  std::string up = ".";
  for (int level = 0; level < toplevel_depth_limit; ++level) {
    if (!file_missing(*reading_place, (folder / ".git").string())) return up;
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
    up = level == 0 ? std::string("..") : up + "/..";
  }
  return std::nullopt;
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

const Place* place_of_reading() { return reading_place; }

ReadingPlace::ReadingPlace(const Place& place) : outer_(reading_place) { reading_place = &place; }
ReadingPlace::~ReadingPlace() { reading_place = outer_; }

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
      program != "realpath" && program != "pwd" && program != "git" && !path_function) {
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
    if (program == "git") return toplevel_output(*outer[0], lookups);
    if (program == "readlink" || program == "realpath") return real_path_output(*outer[0], lookups);
    return text_output(*outer[0], lookups);
  }
  if (outer.size() == 2 && outer[0] != nullptr && outer[1] != nullptr) {
    return folder_output(reading.text(), *outer[0], *outer[1], lookups);
  }
  return std::nullopt;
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

}  // namespace quorb_sdk::floors::detail
