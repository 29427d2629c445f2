#pragma once
// The git settings whose value is a program git starts, and the git commands that
// talk to a remote: one table of each, read by the product's own git calls (which
// wall, set aside or move away from the agent's tree what a setting starts) and by
// the floors (which read what a command's settings run).
//
// A row names a key as git lists it: its section and last part in lower case, and
// whether a subsection stands between them ("filter.{name}.clean"). With it, how
// git uses the value and what the product's own git calls on an agent's worktree do
// with it:
//   - `walled`: every such setting, whatever its words, is replaced by the small
//     front, which runs the person's command inside the run's sandbox
//     (`git_wall.h`), since git starts it in the worktree on the agent's files;
//   - `outside`: started only by the commands that talk to a remote (a login's or a
//     transport's program), which the product runs from a folder that is not the
//     worktree; set aside (`aside`) where its words name a file of the worktree;
//   - `sieved`: runs outside the wall, since it needs what the wall keeps from it
//     (a signing program the person's keys) or the product never lets it start (an
//     editor, a pager, an external diff); set aside where its words name a file of
//     the worktree;
//   - `off`: set aside in every product call (the file-system monitor);
//   - `none`: no product git call on a worktree starts it (a browser, a merge tool,
//     a server's hook): known to the floors alone.
// `aside` is the value that sets a sieved one aside through "-c" (none where none
// can: git keeps the first of a remote's programs it reads).
//
// Pure data; any thread may read it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorb_boundary::git_programs {

// How git starts the value.
enum class Use : std::uint8_t {
  filter,          // a clean or smudge filter: one file's content on standard input and output, "%f" its path
  filter_process,  // a long-running filter that speaks git's packet protocol on its standard streams
  textconv,        // a text conversion: the file to convert appended
  diff_command,    // a diff driver's command: the seven arguments of an external diff appended
  merge_driver,    // a merge driver: "%O %A %B %L %P" (and "%S %X %Y"), its result written to %A
  network,         // a login's or a transport's program, started for a remote
  signing,         // a signing program, with the person's keys
  interactive,     // an editor, a pager, an external diff, a diff filter
  browser,         // a web browser or a manual viewer, by its name or command
  program_path,    // a program's path, run as it is ("browser.{name}.path")
  server,          // a program a server side of a transfer starts
  monitor,         // the file-system monitor
};

enum class Product : std::uint8_t { walled, outside, sieved, off, none };

struct Key {
  std::string_view section;
  std::string_view name;
  bool subsection;
  Use use;
  Product product;
  std::optional<std::string_view> aside;
};

inline constexpr Key keys[] = {
    {"filter", "clean", true, Use::filter, Product::walled, ""},
    {"filter", "smudge", true, Use::filter, Product::walled, ""},
    {"filter", "process", true, Use::filter_process, Product::walled, ""},
    {"diff", "textconv", true, Use::textconv, Product::walled, "false"},
    {"diff", "command", true, Use::diff_command, Product::walled, "false"},
    {"merge", "driver", true, Use::merge_driver, Product::walled, "false"},
    {"credential", "helper", false, Use::network, Product::outside, ""},
    {"credential", "helper", true, Use::network, Product::outside, ""},
    {"core", "sshcommand", false, Use::network, Product::outside, "false"},
    {"core", "askpass", false, Use::network, Product::outside, "false"},
    {"core", "gitproxy", false, Use::network, Product::outside, "false"},
    {"remote", "receivepack", true, Use::network, Product::outside, std::nullopt},
    {"remote", "uploadpack", true, Use::network, Product::outside, std::nullopt},
    {"gpg", "program", false, Use::signing, Product::sieved, "false"},
    {"gpg", "program", true, Use::signing, Product::sieved, "false"},
    {"gpg", "defaultkeycommand", true, Use::signing, Product::sieved, "false"},
    {"diff", "external", false, Use::interactive, Product::sieved, "false"},
    {"core", "editor", false, Use::interactive, Product::sieved, "false"},
    {"sequence", "editor", false, Use::interactive, Product::sieved, "false"},
    {"core", "pager", false, Use::interactive, Product::sieved, "false"},
    {"core", "fsmonitor", false, Use::monitor, Product::off, "false"},
    {"interactive", "difffilter", false, Use::interactive, Product::none, std::nullopt},
    {"web", "browser", false, Use::browser, Product::none, std::nullopt},
    {"browser", "cmd", true, Use::browser, Product::none, std::nullopt},
    {"browser", "path", true, Use::program_path, Product::none, std::nullopt},
    {"man", "cmd", true, Use::browser, Product::none, std::nullopt},
    {"man", "path", true, Use::program_path, Product::none, std::nullopt},
    {"mergetool", "cmd", true, Use::interactive, Product::none, std::nullopt},
    {"difftool", "cmd", true, Use::interactive, Product::none, std::nullopt},
    {"uploadpack", "packobjectshook", false, Use::server, Product::none, std::nullopt},
    {"core", "alternaterefscommand", false, Use::server, Product::none, std::nullopt},
};

// The row of a key ("filter.strip.clean", "Core.SshCommand"): its section and last
// part compared in any case, its subsection as it is; none for a key no row names.
const Key* find(std::string_view key);

// Whether `name` (a key's last part, lower case) is one a row gives to a command
// line git runs, in whatever section: the floors take such a key's value for one.
bool names_a_command(std::string_view name);

// The commands that talk to a remote: whether they take the remote URL overrides
// (`quorb::task::local::remote_overrides`), and whether they work in the worktree
// (a pull merges there), which the others never need.
struct NetworkCommand {
  std::string_view name;
  bool overrides;
  bool worktree;
};

inline constexpr NetworkCommand network_commands[] = {
    {"clone", false, false},
    {"fetch", true, false},
    {"ls-remote", true, false},
    {"pull", true, true},
    {"push", true, false},
    {"remote", true, false},
    // git-lfs's own transfers (the product's `git lfs push`).
    {"lfs", true, false},
};

// The row of a command word; none for a command that talks to no remote.
const NetworkCommand* network_command(std::string_view word);

}  // namespace quorb_boundary::git_programs
