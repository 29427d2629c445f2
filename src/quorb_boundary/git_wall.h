#pragma once
// The programs git starts from the person's configuration on an agent's worktree (a
// filter, a text conversion, a diff or merge driver: `git_programs::Product::walled`)
// run inside the run's sandbox. Git runs them with the worktree's top as their
// working folder, and ordinary tools load code from there (`python -m`, `npx`, a
// formatter's project configuration), so no reading of their words can tell what
// they run; inside the wall, what they load of the agent's sees no more than the
// agent did.
//
// The product writes, once per worktree, a sheet private to this account in a
// folder of its own, outside any wall: the words of the wall made for that worktree
// as a step (`step.h`: the worktree read-only, no network, no service, no token,
// the programs' own folders readable), the variables to take out of their
// environment and the person's commands. Each of its git calls on the worktree then
// gives every such setting the value `value` makes: the small front with the hidden
// first word `word`, the sheet's path, the program's index and the placeholders git
// fills in. The front (`main`):
//   - refuses a sheet that is a link, no regular file, another account's, or one
//     another may read or write, and a working folder that is not the sheet's worktree
//     or a folder in it;
//   - rebuilds the person's command with the values git gave it, quoted as git quotes
//     them, and runs it with /bin/sh inside the wall, standard input, output and
//     error passed through (a long-running filter's protocol works), in the working
//     folder git gave it;
//   - copies each file argument (a merge driver's %O %A %B, the file a text
//     conversion or a diff command is given) into a folder of its own in the wall's
//     temporary folder, which the program may write, and after a merge driver copies
//     %A back, read through that folder's descriptor without following a link;
//   - when the program fails, or the wall cannot start it, says so on standard error
//     in one line (where it ran, where the person configured it, the files it could
//     not read that this computer has, and the setting that gives them) and ends
//     with a failure,
//     so that git names the setting (the product marks every walled filter
//     `required`, so that a failed one fails the git call, never leaves a file
//     unfiltered).
// A sheet made where the wall could not be made holds why (`Sheet::refused`): each of
// its programs then fails with that sentence and runs nothing. A program without a
// command (a filter's missing half) passes its input through unchanged, as git does
// where there is none.
//
// The front links this with the platform layer alone. `main` is single-threaded;
// the rest is pure.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_boundary/git_programs.h"

namespace quorb_boundary::git_wall {

inline constexpr std::string_view word = "--git-wall";

struct Program {
  std::string key;  // as git lists it: "filter.strip.clean"
  git_programs::Use use = git_programs::Use::filter;
  std::string command;  // the person's; empty: the input passes unchanged
  // Where the person configured it, as its failure names it ("~/.gitconfig", "the
  // system's /etc/gitconfig", "the repository's .git/config"); empty: not known.
  std::string origin;

  bool operator==(const Program&) const = default;
};

struct Sheet {
  // The worktree the programs start in (absolute, its real path).
  std::filesystem::path folder;
  // Why the wall could not be made; empty where it was.
  std::string refused;
  // The sandbox program and its words up to the shell (`/bin/sh`) they run.
  std::filesystem::path sandbox;
  std::vector<std::string> leading;
  // The descriptor on which the wall tells that it is set up; none: it tells nothing.
  std::optional<int> notice;
  // The wall's temporary folder as this computer sees it, and inside the wall.
  std::filesystem::path outside;
  std::filesystem::path inside;
  // Variables taken out of the program's environment, and those set in it (the Git
  // folder of the wall's own that the programs see of the repository).
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<Program> programs;

  bool operator==(const Sheet&) const = default;
};

// The sheet's bytes, and the sheet they hold (why not: "it is not a sheet this program
// wrote", "it is cut short").
std::string to_text(const Sheet& sheet);
std::expected<Sheet, std::string> from_text(std::string_view text);

// The value that runs program `index` of the sheet at `sheet` through `front`, for a
// setting git uses as `use`, with the placeholders of `command` that git fills in.
std::string value(const std::filesystem::path& front, const std::filesystem::path& sheet, std::size_t index,
                  git_programs::Use use, std::string_view command);

// The sentence a program that failed inside the wall ends with: where it ran, what
// it could not read of what this computer has (the absolute paths its words on
// standard error name that are there here, `there` telling), the setting that gives
// such a place, and where the person configured it. A program its shell could not
// find is looked for in `search_path`, this computer's PATH: named where it lies
// there, said not to be installed where it does not. Where git-lfs could not download
// an LFS file's object for a checkout, it says instead which file's object the
// repository's LFS store lacks, and to fetch it first.
std::string failed_inside(const Program& program, std::string_view ending, std::string_view said,
                          const std::function<bool(const std::filesystem::path&)>& there, std::string_view search_path);

// `text` quoted for the shell as git quotes a path it puts in a command:
// single-quoted, a "'" or "!" closed out and escaped.
std::string git_quoted(std::string_view text);

// The person's command with git's placeholders filled in from `values` (a letter
// and its text, put in as it is), "%%" as "%", and any other "%" left as it is.
std::string expand(std::string_view command, const std::vector<std::pair<char, std::string>>& values);

// The front's part: the words after `word`. The program's exit status, or a
// failure said on standard error.
int main(int argc, char** argv);

}  // namespace quorb_boundary::git_wall
