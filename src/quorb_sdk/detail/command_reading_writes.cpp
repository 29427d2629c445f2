// What a command writes by a rule of its program's own (`WrittenPaths`,
// quorb_sdk/detail/programs.h), the `written` handlers of the table's rows:
// which of its words name files it writes, and whether it writes into a folder
// as a whole. The shared-checkout fence judges them; the rows whose writes their
// columns say (`writes`, `renames`) need no rule.
#include <algorithm>
#include <array>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/git_words.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {
namespace {

using Words = std::span<const std::string_view>;

// The arguments that do not begin with "-" (an empty one included), in order.
std::vector<std::string_view> written_operands(Words arguments) {
  std::vector<std::string_view> operands;
  for (std::string_view arg : arguments) {
    if (!arg.starts_with('-')) operands.push_back(arg);
  }
  return operands;
}

bool some_argument(Words arguments, std::initializer_list<std::string_view> names) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [&](std::string_view arg) { return std::find(names.begin(), names.end(), arg) != names.end(); });
}

// The folder it runs in, written into as a whole by `what`.
bool writes_folder(WrittenPaths& written, std::string what) {
  written.folder = true;
  written.what = std::move(what);
  return true;
}

// The values of PowerShell's path parameters (the separate word after one that
// binds one of `names`, as PowerShell binds the parameters of the command of
// `row`), else the fallback operands.
void powershell_paths(const ProgramRow* row, Words arguments, std::initializer_list<std::string_view> names,
                      std::vector<std::string_view> fallback, WrittenPaths& written) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i].find(':') != std::string_view::npos) continue;
    const std::optional<std::string> bound = bound_parameter(row, arguments[i]);
    if (bound && std::find(names.begin(), names.end(), *bound) != names.end())
      written.paths.push_back(arguments[i + 1]);
  }
  if (written.paths.empty()) written.paths = std::move(fallback);
}

// The row of the PowerShell command a command's first word names.
const ProgramRow* powershell_command_row(Words words) {
  return words.empty() ? nullptr : powershell_row(program_name(words[0]));
}

// gh's subcommands that write into the folder they run in: a checkout of a
// pull request's branch, a clone, a repository synced, what a run or a release
// downloads.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> gh_writing_subcommands = {
    {{"pr", "checkout"},
     {"repo", "clone"},
     {"repo", "sync"},
     {"release", "download"},
     {"run", "download"},
     {"gist", "clone"}}};

}  // namespace

bool first_operand_written(Words words, WrittenPaths& written) {
  const auto operands = written_operands(words.subspan(1));
  if (!operands.empty()) written.paths.push_back(operands.front());
  return true;
}

bool robocopy_written(Words words, WrittenPaths& written) {
  const auto operands = written_operands(words.subspan(1));
  if (operands.size() >= 2) written.paths.push_back(operands[1]);
  return true;
}

bool rsync_written(Words words, WrittenPaths& written) {
  const Words arguments = words.subspan(1);
  auto operands = written_operands(arguments);
  // Its sources go with "--remove-source-files", as a move's do.
  if (some_argument(arguments, {"--remove-source-files"})) {
    written.paths = std::move(operands);
  } else if (!operands.empty()) {
    written.paths.push_back(operands.back());
  }
  return true;
}

bool in_place_written(Words words, WrittenPaths& written) {
  if (!std::any_of(words.begin(), words.end(),
                   [](std::string_view w) { return w.starts_with("-i") && w.size() > 1; })) {
    return false;
  }
  const auto operands = written_operands(words.subspan(1));
  if (!operands.empty()) written.paths.push_back(operands.back());
  return true;
}

bool sed_written(Words words, WrittenPaths& written) {
  // Beside its "-i" file it writes nothing where it runs that the fence can see.
  written.keeps = true;
  in_place_written(words, written);
  return true;
}

// The folder a word after `option` (or joined to `joined`) names, where a
// program unpacks what it holds.
void unpacked_folder(Words arguments, std::string_view option, std::string_view joined, WrittenPaths& written) {
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    if (arguments[k] == option && k + 1 < arguments.size()) written.folder_words.emplace_back(arguments[k + 1]);
    if (!joined.empty() && arguments[k].starts_with(joined) && arguments[k].size() > joined.size()) {
      written.folder_words.emplace_back(arguments[k].substr(joined.size()));
    }
  }
}

bool tar_written(Words words, WrittenPaths& written) {
  const Words arguments = words.subspan(1);
  const bool extracts = std::any_of(arguments.begin(), arguments.end(), [](std::string_view arg) {
    return arg.starts_with('x') || arg.starts_with("-x") || arg == "--extract";
  });
  if (!extracts) return false;
  // Into the folder "-C DIR" names, each from the one before.
  unpacked_folder(arguments, "-C", "--directory=", written);
  unpacked_folder(arguments, "--directory", "", written);
  return writes_folder(written, program_name(words[0]));
}

bool unzip_written(Words words, WrittenPaths& written) {
  if (some_argument(words.subspan(1), {"-l", "-t", "-v"})) return false;
  unpacked_folder(words.subspan(1), "-d", "", written);
  return writes_folder(written, program_name(words[0]));
}

bool unrar_written(Words words, WrittenPaths& written) {
  return some_argument(words.subspan(1), {"extract", "e", "x"}) && writes_folder(written, program_name(words[0]));
}

bool powershell_path_written(Words words, WrittenPaths& written) {
  const Words arguments = words.subspan(1);
  powershell_paths(powershell_command_row(words), arguments, {"path", "literalpath", "filepath"},
                   written_operands(arguments), written);
  return true;
}

bool powershell_moving_written(Words words, WrittenPaths& written) {
  // A move writes its destination and removes its sources.
  const Words arguments = words.subspan(1);
  powershell_paths(powershell_command_row(words), arguments, {"path", "literalpath", "destination", "destinationpath"},
                   written_operands(arguments), written);
  return true;
}

bool powershell_destination_written(Words words, WrittenPaths& written) {
  const Words arguments = words.subspan(1);
  auto rest = written_operands(arguments);
  if (!rest.empty()) rest.erase(rest.begin());
  powershell_paths(powershell_command_row(words), arguments, {"destination", "destinationpath"}, std::move(rest),
                   written);
  return true;
}

bool cargo_written(Words words, WrittenPaths& written) {
  written.keeps = true;
  const auto operands = written_operands(words.subspan(1));
  if (operands.empty()) return true;
  const std::string_view sub = operands[0];
  if (sub != "remove" && sub != "clean" && sub != "fmt" && sub != "fix" && sub != "add") return true;
  // The package's folder: the one its "--manifest-path" names, else where it runs.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "--manifest-path") continue;
    const std::string parent = std::filesystem::path(words[i + 1]).parent_path().string();
    if (!parent.empty()) written.folder_words.push_back(parent);
    break;
  }
  return writes_folder(written, "cargo " + std::string(sub));
}

bool git_written(Words words, WrittenPaths& written) {
  std::size_t i = 0;
  while (i < words.size() && !git_word(words[i])) ++i;
  if (i == words.size()) return false;
  written.keeps = true;
  const GitCommand git = git_command(words, i + 1, program_row(program_name(words[i])));
  if (git.query || git.subcommand >= words.size()) return true;
  const std::string_view subcommand = git_subcommand_name(words[git.subcommand]);
  if (!git_changes_checkout(subcommand, words.subspan(git.subcommand + 1))) return true;
  // The folder it works in: each "-C DIR" and "--work-tree DIR" from the one before.
  for (std::size_t at : git.folders) {
    written.folder_words.emplace_back(git_folder_word(words[at]));
  }
  return writes_folder(written, "git " + std::string(subcommand));
}

bool find_written(Words words, WrittenPaths& written) {
  constexpr std::array<std::string_view, 4> running = {"-exec", "-execdir", "-ok", "-okdir"};
  constexpr std::array<std::string_view, 4> printing = {"-fls", "-fprint", "-fprint0", "-fprintf"};
  const bool deletes = std::find(words.begin(), words.end(), "-delete") != words.end();
  // "find PATHS ... -delete" removes what it finds below the paths it starts from.
  for (std::size_t i = 1; deletes && i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "-H" || word == "-L" || word == "-P" || word.starts_with("-O")) continue;
    if (word.starts_with('-') || word == "(" || word == "!" || word == ")" || word == ",") break;
    written.paths.push_back(word);
  }
  written.keeps = true;
  written.removes_only = deletes;
  for (std::size_t i = 1; i < words.size(); ++i) {
    // What it runs for the files it finds may write anything.
    if (named_in(running, words[i])) written.keeps = written.removes_only = false;
    if (named_in(printing, words[i]) && i + 1 < words.size()) {
      written.paths.push_back(words[i + 1]);
      written.removes_only = false;
    }
  }
  return true;
}

bool sort_written(Words words, WrittenPaths& written) {
  written.keeps = true;
  const Words arguments = words.subspan(1);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    if ((arg == "-o" || arg == "--output") && i + 1 < arguments.size()) written.paths.push_back(arguments[i + 1]);
    if (arg.starts_with("--output=")) written.paths.push_back(arg.substr(9));
    if (arg.starts_with("-o") && arg.size() > 2) written.paths.push_back(arg.substr(2));
  }
  return true;
}

bool uniq_written(Words words, WrittenPaths& written) {
  // "uniq INPUT OUTPUT".
  written.keeps = true;
  const auto operands = written_operands(words.subspan(1));
  if (operands.size() >= 2) written.paths.push_back(operands[1]);
  return true;
}

bool xxd_written(Words words, WrittenPaths& written) {
  // "xxd -r INFILE OUTFILE" writes the bytes it turns its dump back into; "-"
  // is its input or output, and its options' values are no files.
  constexpr std::array<std::string_view, 12> valued = {"-c", "-cols", "-g", "-groupsize", "-l", "-len",
                                                       "-s", "-seek", "-o", "-offset",    "-n", "-name"};
  written.keeps = true;
  bool revert = false;
  std::vector<std::string_view> operands;
  for (std::size_t k = 1; k < words.size(); ++k) {
    const std::string_view arg = words[k];
    if (arg == "-" || !arg.starts_with('-')) {
      operands.push_back(arg);
    } else if (arg.starts_with("-r")) {
      revert = true;  // "-r", "-revert"
    } else if (named_in(valued, arg)) {
      ++k;
    }
  }
  if (revert && operands.size() >= 2 && operands[1] != "-") written.paths.push_back(operands[1]);
  return true;
}

namespace {

// The endings a compressor gives the files it makes, and those it takes off.
constexpr std::array<std::string_view, 14> compressed_endings = {
    ".gz", "-gz", ".z", "_z", ".tgz", ".taz", ".bz2", ".tbz2", ".tbz", ".xz", ".txz", ".lzma", ".zst", ".lz4"};

}  // namespace

bool compressor_written(Words words, WrittenPaths& written) {
  // Each file it is given becomes another (compressed, or with its ending taken
  // off), the one it was given removed; to its output, or only tested or
  // listed, it writes none.
  written.keeps = true;
  const Words arguments = words.subspan(1);
  const bool stdout_only = std::any_of(arguments.begin(), arguments.end(), [](std::string_view arg) {
    return arg == "--stdout" || arg == "--to-stdout" || arg == "--test" || arg == "--list" ||
           (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find_first_of("ctl", 1) != std::string_view::npos);
  });
  if (stdout_only) return true;
  for (std::string_view operand : written_operands(arguments)) {
    written.paths.push_back(operand);
    for (std::string_view ending : compressed_endings) {
      if (operand.size() > ending.size() && operand.ends_with(ending)) {
        written.paths.push_back(operand.substr(0, operand.size() - ending.size()));
        break;
      }
    }
  }
  return true;
}

bool cmake_written(Words words, WrittenPaths& written) {
  // "cmake -E COMMAND ARGS": the files and folders its commands write; a build
  // writes where it is told ("-B DIR") or where it runs.
  const auto operands = written_operands(words.subspan(1));
  const auto e = std::find(words.begin(), words.end(), "-E");
  if (e == words.end() || e + 1 == words.end()) return false;
  const std::string_view command = *(e + 1);
  const std::vector<std::string_view> rest(e + 2, words.end());
  const auto files = written_operands(rest);
  written.keeps = true;
  if (command.starts_with("copy") || command == "create_symlink" || command == "create_hardlink") {
    if (!files.empty()) written.paths.push_back(files.back());
  } else if (command == "rename") {
    written.paths = files;
  } else if (command == "touch" || command == "touch_nocreate" || command == "make_directory" ||
             command.starts_with("remove") || command == "rm") {
    written.paths = files;
  } else if (command == "tar") {
    const bool extracts = !rest.empty() && rest[0].find('x') != std::string_view::npos;
    return !extracts || writes_folder(written, "cmake -E tar");
  } else if (command == "chdir" || command == "env" || command == "time") {
    written.keeps = false;  // it runs a command of its own
  }
  return true;
}

bool gh_written(Words words, WrittenPaths& written) {
  written.keeps = true;
  const auto operands = written_operands(words.subspan(1));
  for (const auto& [first, second] : gh_writing_subcommands) {
    if (operands.size() >= 2 && operands[0] == first && operands[1] == second) {
      return writes_folder(written, "gh " + std::string(first) + " " + std::string(second));
    }
  }
  return true;
}

}  // namespace quorb_sdk::floors::detail
