// The command reading's script files: the text of those shells run and of the
// files a command feeds its program (read where the place lets the reader read
// them), whether the command itself may write one before a shell reads it, the
// shell's pattern options, and where a relative path of them lies.

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/detail/word_values.h"
#include "user_home/user_home.h"

namespace quorb_sdk::floors::detail {

namespace {

// The startup files of the shells in the home folder, which a shell sources
// for the person's own settings.
constexpr std::array<std::string_view, 13> home_startup_names = {
    ".bashrc",   ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases", ".profile", ".zshrc",
    ".zprofile", ".zshenv",       ".zlogin",     ".kshrc",       ".mkshrc",       ".shrc"};

}  // namespace

bool home_startup_name(std::string_view name) { return named_in(home_startup_names, name); }

bool home_startup_file(const std::filesystem::path& real) {
  if (!home_startup_name(real.filename().native())) return false;
  const auto home = user_home::home_dir();
  if (!home) return false;
  const auto home_real = platform::files::real_path(*home);
  return home_real && real.parent_path() == *home_real;
}

// Where a script file lies, and its text, when the place lets the reader read it:
// a regular file of at most `script_file_limit` bytes inside the call's folder
// (links followed, the target inside too), or a shell's startup file in the
// home folder. Otherwise why not.
std::expected<std::string, Unread> script_file_text(const Place& place, std::string_view written) {
  auto trouble = [&](std::string why) {
    return std::unexpected(Unread{{}, Unread::Why::File, std::string(written), std::move(why)});
  };
  if (!place.files) return trouble("no file is read here");
  if (!place.folder) return trouble("no folder is known for this call");
  // With the call's folder known, only a "~/" path without a home folder has no place.
  const std::optional<std::filesystem::path> placed = place_path(place, written);
  if (!placed) return trouble("no home folder");
  const std::filesystem::path& path = *placed;
  auto folder = platform::files::real_path(*place.folder);
  if (!folder) return trouble("the call's folder cannot be found");
  auto real = platform::files::real_path(path);
  if (!real) {
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) {
      return std::unexpected(Unread{{}, Unread::Why::Missing, std::string(written), {}});
    }
    return trouble("a link to nothing");
  }
  if (!platform::files::lies_under(*real, *folder) && !home_startup_file(*real)) {
    return trouble("it lies outside the workspace");
  }
  auto text = platform::files::read_file(*real, script_file_limit, platform::files::Links::follow);
  if (!text && text.error() == std::errc::file_too_large) {
    return trouble(fmt::format("it is larger than the {} KiB Quorb reads", script_file_limit / 1024));
  }
  if (!text) return trouble(platform::files::io_error_text(text.error()));
  return std::move(*text);
}

namespace {

// What a test stands in for the probe of `folds_case`: -1 while none does.
std::atomic<int> folded_case_stand_in{-1};

}  // namespace

FoldedCaseStandIn::FoldedCaseStandIn(bool folds) { folded_case_stand_in.store(folds ? 1 : 0); }

FoldedCaseStandIn::~FoldedCaseStandIn() { folded_case_stand_in.store(-1); }

bool folds_case(const std::filesystem::path& folder) {
  if (const int stand_in = folded_case_stand_in.load(); stand_in >= 0) return stand_in == 1;
  const auto real = platform::files::real_path(folder);
  if (!real) return false;
  // The folder's path with its last letter in the other case: the same folder
  // where the file system folds case, none where it does not.
  std::string other = real->native();
  for (std::size_t k = other.size(); k > 0; --k) {
    const auto c = static_cast<unsigned char>(other[k - 1]);
    if (std::isalpha(c) == 0) continue;
    other[k - 1] = static_cast<char>(std::islower(c) != 0 ? std::toupper(c) : std::tolower(c));
    std::error_code error;
    return std::filesystem::equivalent(*real, other, error) && !error;
  }
  return false;
}

std::expected<std::string, std::string> fed_files_text(const Place* place, std::span<const std::string> files) {
  if (place == nullptr) return std::unexpected(std::string("no file is read here"));
  std::string text;
  for (const std::string& file : files) {
    auto content = script_file_text(*place, file);
    if (!content) {
      const Unread& why = content.error();
      return std::unexpected(why.why == Unread::Why::Missing ? std::string("it does not exist yet") : why.detail);
    }
    if (text.size() + content->size() > script_file_limit) {
      return std::unexpected(fmt::format("they are larger than the {} KiB Quorb reads", script_file_limit / 1024));
    }
    text += *content;
  }
  return text;
}

bool input_from_file(const Command& command) {
  for (auto r = command.redirections.rbegin(); r != command.redirections.rend(); ++r) {
    if (r->kind == Redirection::Kind::HereString || r->kind == Redirection::Kind::HereDocument) return false;
    if (r->kind == Redirection::Kind::Input && r->op == "<") return true;
  }
  return false;
}

namespace {

// Whether a word names the file: the path as written, or a path that ends in its
// name.
bool names_file(std::string_view word, std::string_view path, std::string_view name) {
  if (word == path || word == name) return true;
  return word.size() > name.size() && word.ends_with(name) && word[word.size() - name.size() - 1] == '/';
}

// Whether an argument may name the file for the program it is given to: as
// written, as an option's value joined to it ("--output=s.sh", "-os.sh"), or as
// a file-name pattern that may match it ("s.s?", "*.sh").
bool argument_may_name_file(const Expanded& word, std::string_view path, std::string_view name,
                            const GlobOptions& glob) {
  const std::string_view text = word.text;
  if (names_file(text, path, name)) return true;
  if (certain(word) && text.size() > 2 && text[0] == '-') {
    if (const std::size_t equals = text.find('='); equals != std::string_view::npos) {
      return names_file(text.substr(equals + 1), path, name);
    }
    for (std::size_t k = 2; text[1] != '-' && k < text.size(); ++k) {
      if (names_file(text.substr(k), path, name)) return true;
    }
    return false;
  }
  if (!word.literal || !word.pattern) return false;
  return could_be(word, path, glob) || could_be(word, name, glob) || could_fit(word, "*/" + std::string(name), glob);
}

// When a command of the read scripts may write a script file that another runs,
// as far as their order tells: not before the shell reads it, before it or
// while it does, or from inside the script itself (a command of the file, or
// run by one), while the shell reads on.
enum class WriteTime : std::uint8_t { After, Before, Inside };

// The commands from `at` up through the commands that handed its script on, to
// the text's own; none where a script's place is not known.
std::optional<std::vector<CommandAt>> handing_commands(const ReadScripts& read, CommandAt at) {
  std::vector<CommandAt> chain = {at};
  while (chain.back().script != 0) {
    const std::optional<CommandAt>& origin = read.scripts[chain.back().script].origin;
    if (!origin || chain.size() > read.scripts.size()) return std::nullopt;
    chain.push_back(*origin);
  }
  return chain;
}

WriteTime write_time(const ReadScripts& read, CommandAt writer, const RunFile& run) {
  const auto writes = handing_commands(read, writer);
  const auto runs = handing_commands(read, {run.script, run.command});
  if (!writes || !runs) return WriteTime::Before;
  // Another file the command may run in this one's place (the same script from
  // another folder) runs instead of it, not before.
  if (run.content < read.scripts.size()) {
    const std::size_t group = read.scripts[run.content].alternatives;
    const bool elsewhere = group != 0 && std::any_of(writes->begin(), writes->end(), [&](const CommandAt& at) {
                             return at.script != run.content && read.scripts[at.script].alternatives == group;
                           });
    if (elsewhere) return WriteTime::After;
  }
  // The first script both run in, and the command of it each runs in.
  for (std::size_t r = 0; r < runs->size(); ++r) {
    const CommandAt ran = (*runs)[r];
    const auto w = std::find_if(writes->begin(), writes->end(),
                                [&](const CommandAt& at) { return at.script == ran.script; });
    if (w == writes->end()) continue;
    if (w->command == ran.command) {
      // Both run from one command: the writer is in what the run's own command
      // runs, the file's text (or a script it runs) or another script it reads
      // first (a startup file); what a program does with its file of requests
      // is the program reading it; what runs once the program has read its
      // file (make's recipes) comes after.
      if (run.read_first && w != writes->begin()) return WriteTime::After;
      const bool in_file = r == 0 && w != writes->begin() &&
                           (std::prev(w)->script == run.content || !run.requests.empty());
      return in_file ? WriteTime::Inside : WriteTime::Before;
    }
    // A run that a shell it starts leaves in the background goes on beside
    // what follows that shell.
    for (std::size_t k = 0; k < r; ++k) {
      if (read.scripts[(*runs)[k].script].reading.in_background((*runs)[k].command)) return WriteTime::Before;
    }
    return read.scripts[ran.script].reading.may_run_before(w->command, ran.command) ? WriteTime::Before
                                                                                    : WriteTime::After;
  }
  return WriteTime::Before;
}

// Whether a folder change by the command at `mover` holds where the run's
// command runs: in the first script both run in, the change is the mover's own
// and no subshell holds it without the run ("APP_HOME=$(cd \"$D\" && pwd)" and
// "(cd \"$D\")" move that subshell alone). A change in a script the mover's
// script runs may hold too (one it sources).
bool moves_where_run_runs(const ReadScripts& read, CommandAt mover, const RunFile& run) {
  const auto moves = handing_commands(read, mover);
  const auto runs = handing_commands(read, {run.script, run.command});
  if (!moves || !runs) return true;
  for (const CommandAt& ran : *runs) {
    if (ran.script != mover.script) {
      if (std::any_of(moves->begin(), moves->end(), [&](const CommandAt& at) { return at.script == ran.script; })) {
        return true;
      }
      continue;
    }
    return read.scripts[ran.script].reading.shares_shell(mover.command, ran.command);
  }
  return true;
}

}  // namespace

// Whether some command of the read scripts may write a file that a shell runs
// before the shell has read it: a command that may run before it or beside it
// (`write_time`) whose word, option value, file-name pattern, awk or sed code
// ("print > FILE", "w FILE") or output redirection names the file, whose output
// redirection's or code's file is unknown, that writes files it does not name,
// or a "cd" the reader did not follow that moves where its relative path lies.
// The file's own commands change only what the shell has not read yet: those
// that name the file, and the run's own output redirection to it ("bash s.sh >>
// s.sh"). A shell that is given a script writes none of it; a file the command
// knows without reading it (a virtual environment's activate script it makes)
// is not written by the command that makes it.
bool file_may_change(const ReadScripts& read, const RunFile& run) {
  const std::string_view name = file_base_name(run.path);
  const std::string_view path = run.path;
  const bool relative = !path.starts_with('/') && !path.starts_with("~/");
  // A file with other names (a hard link or a symbolic link made before, or
  // its name in another letter case where the file system folds case)
  // changes through each: a path the command writes that is the same file, or
  // that the file system takes for its name, names it too.
  const std::optional<std::filesystem::path> placed = place_path(read.place, path);
  std::optional<bool> folds;
  auto folded = [&] {
    if (!folds) folds = read.place.files && read.place.folder && folds_case(*read.place.folder);
    return *folds;
  };
  const std::string lower_path = platform::text::ascii_lower(path);
  const std::string_view lower_name = file_base_name(lower_path);
  auto names = [&](std::string_view word) {
    if (names_file(word, path, name)) return true;
    if (names_file(platform::text::ascii_lower(word), lower_path, lower_name) && folded()) return true;
    if (!placed) return false;
    const std::optional<std::filesystem::path> other = placed_file(read.place, word);
    std::error_code same_error;
    return other && std::filesystem::equivalent(*other, *placed, same_error) && !same_error;
  };
  // A path a rule writes names the file, or a folder that holds it ("cmake -E
  // copy_directory SRC scripts", "... SRC ." of a relative one).
  auto writes_into = [&](std::string_view written) {
    const std::string_view folder = plain_place(written);
    if (folder == "." && relative) return true;
    if (names(written)) return true;
    if (folder.empty()) return false;
    const std::string inside = std::string(folder) + "/";
    if (plain_place(path).starts_with(inside)) return true;
    return plain_place(lower_path).starts_with(platform::text::ascii_lower(inside)) && folded();
  };
  for (std::size_t s = 0; s < read.scripts.size(); ++s) {
    const ReadScript& script = read.scripts[s];
    for (std::size_t c = 0; c < script.reading.commands().size(); ++c) {
      const bool own = s == run.script && c == run.command;
      if (s == run.script && run.maker == c) continue;
      const WriteTime time = own ? WriteTime::Inside : write_time(read, {s, c}, run);
      if (time == WriteTime::After) continue;
      const bool named_only = time == WriteTime::Inside;
      // A name "mktemp" made new ("$tmp.c") is no file the command runs.
      auto fresh = [&](const Expanded& word) { return !certain(word) && in_fresh_folder(word, script.variables); };
      const auto& redirections = script.reading.commands()[c].redirections;
      // The here-document that wrote the file as it was read.
      if (!run.written_by.empty() && std::any_of(redirections.begin(), redirections.end(), [&](const Redirection& one) {
            return one.kind == Redirection::Kind::HereDocument && one.body == run.written_by;
          })) {
        continue;
      }
      for (const Redirection& redirection : redirections) {
        if (redirection.kind != Redirection::Kind::Output) continue;
        const Expanded target = script.expanded(redirection.target);
        if (certain(target) ? names(target.text) : !named_only && !fresh(target)) return true;
      }
      const ScriptCommand* command = own ? nullptr : script_command_at(script, c);
      if (command == nullptr || !command->program) continue;
      const ProgramRow* row = command->program->row;
      const Builtin builtin = row != nullptr ? row->builtin : Builtin::None;
      // What the program's own rule writes ("xxd -r", "gzip -d", "cmake -E copy"),
      // but for a removal alone, which leaves the file's text as the shell
      // reads it ("find . -name '*.pyc' -delete").
      if (row != nullptr && row->written != nullptr) {
        WrittenPaths written;
        if (row->written(WordSpan(command->views).subspan(command->program->index), written) && !written.removes_only &&
            std::any_of(written.paths.begin(), written.paths.end(), writes_into)) {
          return true;
        }
      }
      if (!named_only) {
        // A program that reads its file first (make) reads it where its own
        // script runs it: a move inside what another program runs moves that alone.
        const bool elsewhere = run.read_first && s != run.script;
        if (relative && !elsewhere && (builtin == Builtin::ChangesFolder || builtin == Builtin::LeavesFolder) &&
            !moves_to_own_folder(script, *command) && moves_where_run_runs(read, {s, c}, run)) {
          // A move to a folder where the reader looked the path up too.
          std::vector<std::string> moved;
          follow_folder_change(*command, moved);
          const std::vector<std::string>& looked = read.scripts[run.script].folders;
          if (moved.empty() || std::find(looked.begin(), looked.end(), moved.front()) == looked.end()) return true;
        }
        if (row != nullptr && row->bulk_writes && !runs_installed_module(*command, read.place) &&
            !inline_code_keeps_files(*command)) {
          return true;
        }
        if (row != nullptr && row->writes_by != nullptr &&
            row->writes_by(WordSpan(command->views).subspan(command->program->index + 1))) {
          return true;
        }
      }
      if ((row != nullptr && row->keeps_files) || posix_shell(row) || powershell_program(row)) continue;
      // A makefile removed or touched ("make clean" of config.mk) is one make
      // reads as nothing, or as what a command after writes; another make that
      // reads it too ("$(MAKE) -f build.make depend") does not change it.
      if (run.read_first && row != nullptr && row->writes == Writes::Entries) continue;
      if (run.read_first && std::any_of(read.read_first.begin(), read.read_first.end(), [&](const auto& other) {
            return other.first == CommandAt{s, c} && other.second == run.path;
          })) {
        continue;
      }
      for (std::size_t k = command->program->index + 1; k < command->words.size(); ++k) {
        const Expanded& word = command->words[k];
        if (fresh(word)) continue;
        if (argument_may_name_file(word, path, name, read.glob) || (certain(word) && names(word.text))) return true;
      }
      const CodeWrites code = code_writes(*command);
      if (code.unknown && !named_only) return true;
      if (std::any_of(code.files.begin(), code.files.end(), [&](const std::string& file) { return names(file); })) {
        return true;
      }
    }
  }
  return false;
}

namespace {

// Whether a command's program may write the file as text (`names` of a word
// names it; `text_names` of a text names it among its words): one that writes
// files it does not name given its name or fed text naming it, one that writes
// what it is given, its own rule's files, or code that writes it.
template <typename Names, typename TextNames>
bool writes_as_text(const ReadScript& script, const ScriptCommand& command, const ProgramRow& row, const Names& names,
                    const TextNames& text_names) {
  const WordSpan words = WordSpan(command.views).subspan(command.program->index);
  if (row.bulk_writes) {
    if (std::any_of(words.begin() + 1, words.end(), text_names)) return true;
    std::string unknown;
    const std::optional<std::string> input = standard_input(script, script.command_of(command), unknown);
    if (input && text_names(*input)) return true;
  }
  if (row.writes != Writes::None && row.writes != Writes::Entries &&
      std::any_of(words.begin() + 1, words.end(), names)) {
    return true;
  }
  WrittenPaths written;
  if (row.written != nullptr && row.written(words, written) &&
      std::any_of(written.paths.begin(), written.paths.end(), names)) {
    return true;
  }
  const CodeWrites code = code_writes(command);
  return code.unknown || std::any_of(code.files.begin(), code.files.end(), names);
}

}  // namespace

// Whether another command of the read scripts may make the file as a script
// rather than build a program: an output redirection to it; a program that
// writes what it is given or copies ("tee", "cp", "dd of="), or whose own rule
// writes it ("xxd -r", "gzip -d", "cmake -E copy"), given its name; awk's or
// sed's code that writes it; or a program that may write files it does not
// name whose words or input name it (an interpreter's code, a download, an
// editor's commands: "node -e 'fs.writeFileSync(\"t.sh\", ...)'", "ed" told "w
// t.sh"). A compiler's or a build's output ("gcc -o app") is a program of its
// own, and so is what a virtual environment's maker puts in it.
bool file_written_as_text(const ReadScripts& read, const RunFile& run) {
  const std::string_view name = file_base_name(run.path);
  auto names = [&](std::string_view word) { return names_file(word, run.path, name); };
  auto text_names = [&](std::string_view text) {
    const std::vector<std::string_view> tokens = stand_in_tokens(text);
    return std::any_of(tokens.begin(), tokens.end(), names);
  };
  // What is written only once the file has been run is not what runs, and the
  // command that runs it makes nothing it runs.
  auto after = [&](std::size_t s, std::size_t c) { return write_time(read, {s, c}, run) == WriteTime::After; };
  auto after_it = [&](std::size_t s, std::size_t c) { return s == run.script && c == run.command; };
  for (std::size_t s = 0; s < read.scripts.size(); ++s) {
    const ReadScript& script = read.scripts[s];
    for (std::size_t c = 0; c < script.reading.commands().size(); ++c) {
      if (after_it(s, c)) continue;
      for (const Redirection& redirection : script.reading.commands()[c].redirections) {
        const Expanded target = script.expanded(redirection.target);
        if (redirection.kind == Redirection::Kind::Output && names(target.text) && !after(s, c)) return true;
      }
    }
    for (const ScriptCommand& command : script.commands) {
      if (after_it(s, command.command)) continue;
      const ProgramRow* row = command.program ? command.program->row : nullptr;
      if (row == nullptr) continue;
      if (writes_as_text(script, command, *row, names, text_names) && !after(s, command.command)) return true;
    }
  }
  return false;
}

// The shell options a script turns on that widen file-name patterns.
void note_glob_options(const ReadScript& script, GlobOptions& glob) {
  for (const ScriptCommand& command : script.commands) {
    for (std::string_view word : command.views) {
      if (word.starts_with("GLOBIGNORE=")) glob.dotglob = true;
      // The shell options a bash started with this environment takes ("env
      // BASHOPTS=dotglob bash -c ...", "export BASHOPTS=nocaseglob").
      if (!word.starts_with("BASHOPTS=")) continue;
      for (std::string_view options = word.substr(9); !options.empty();) {
        const std::size_t colon = std::min(options.find(':'), options.size());
        const std::string_view option = options.substr(0, colon);
        if (option == "dotglob" || option == "extglob") glob.dotglob = true;
        if (option == "nocaseglob") glob.nocase = true;
        options.remove_prefix(std::min(colon + 1, options.size()));
      }
    }
    if (!command.program) continue;
    const WordSpan args = WordSpan(command.views).subspan(command.program->index + 1);
    const ProgramRow* row = command.program->row;
    if (row != nullptr && (row->builtin == Builtin::Shopt || row->builtin == Builtin::Set)) {
      for (std::string_view arg : args) {
        if (arg == "dotglob" || arg == "extglob") glob.dotglob = true;
        if (arg == "nocaseglob") glob.nocase = true;
      }
    }
    if (posix_shell(row)) {
      for (std::size_t k = 0; k + 1 < args.size(); ++k) {
        if (args[k] != "-O" && args[k] != "+O") continue;
        if (args[k + 1] == "dotglob" || args[k + 1] == "extglob") glob.dotglob = true;
        if (args[k + 1] == "nocaseglob") glob.nocase = true;
      }
    }
  }
}

// The script files a command runs, each from every folder it may run in where
// the file is there (missing from all of them, from the last), with its index
// in `handed.files`.
std::vector<std::pair<std::string, std::size_t>> placed_files(const Handed& handed, const Place& place) {
  std::vector<std::pair<std::string, std::size_t>> files;
  for (std::size_t f = 0; f < handed.files.size(); ++f) {
    const std::vector<std::string> paths = folder_paths(handed.files[f], handed.folders);
    bool there = false;
    for (const std::string& path : paths) {
      const bool placed = std::any_of(files.begin(), files.end(), [&](const auto& one) { return one.first == path; });
      if (placed) there = true;
      if (!placed && !file_missing(place, path)) {
        files.emplace_back(path, f);
        there = true;
      }
    }
    if (!there) files.emplace_back(paths.back(), f);
  }
  return files;
}

// The paths a relative path a command names may stand for: from the call's
// folder, then from each folder the command may run in besides.
std::vector<std::string> folder_paths(std::string_view path, const std::vector<std::string>& folders) {
  std::vector<std::string> paths = {std::string(path)};
  if (path.starts_with('/') || path.starts_with('~')) return paths;
  for (const std::string& folder : folders) {
    std::string one = folder + "/" + std::string(path);
    if (std::find(paths.begin(), paths.end(), one) == paths.end()) paths.push_back(std::move(one));
  }
  return paths;
}

// Whether the place shows that no file of that path is there.
bool file_missing(const Place& place, std::string_view path) {
  std::error_code error;
  const auto placed = place_path(place, path);
  return placed && std::filesystem::symlink_status(*placed, error).type() == std::filesystem::file_type::not_found;
}

}  // namespace quorb_sdk::floors::detail
