#pragma once
// The fixed half of the run's sandbox on Linux (`wall.h`): what every agent is given
// of a person's home and of this computer, declared once. The per-run half (the
// workspace, the task store, the run's scratch, the agent and its environment) is
// filled from it by one function, `wall::given`; the private places and the
// sockets of outside services are in `private_places.h`, which the command floors
// read as well.
//
// The agent's view of each home is an empty folder of the run's own, thrown away
// with the run, into which goes back only what it needs:
//   - its workspace and the paths the run gives it (`wall::Reach::allowed`); for a
//     check on the agent's work (`step.h`), its checkout read-only and sealed, its
//     build output writable outside it;
//   - its own session state (the folders in the agent's places of
//     `private_places.h`, and in the folder its variable below names), writable,
//     its sessions themselves and the scripts its shell sources folders of its own
//     (`agent_task_folders`, `agent_script_folders`), copies of its configuration and
//     login beside them (the copies' table, `agent_copies`), and the program folders
//     below read-only inside them;
//   - its own caches: each cache place below (of a tool the home has) is a folder
//     of the agent's own in the product's folder, kept between its runs, and so is
//     each place a cache variable names;
//   - the toolchains: the folders of its PATH under the home (with the
//     installation a link in one leads to, a tool's by what it is and never a
//     home's own folder, where no one inside could have made that link), the
//     toolchain homes (`toolchain_homes.h`, the table the command boundary reads
//     too) where they exist and those the toolchain variables name, read-only;
//   - git's identity: its configuration a copy without credentials, its ignore
//     and attribute files read-only;
//   - the programs the run found before it started, read-only.
// Every other file of the home is simply not there.
//
// Pure data; any thread may read it.
#include <array>
#include <cstddef>
#include <string_view>

#include "quorb_boundary/private_places.h"
#include "quorb_boundary/toolchain_homes.h"

namespace quorb_boundary::wall_policy {

// The shared temporary folders, each replaced by the run's own, and the variables
// that name a temporary folder, which the agent's environment never carries (its
// temporary folder is /tmp).
inline constexpr auto temporary_folders = std::to_array<std::string_view>({"/tmp", "/var/tmp"});
inline constexpr auto temporary_variables = std::to_array<std::string_view>({"TMPDIR", "TMP", "TEMP"});

// Of this computer's root, where it is not given whole (before Landlock's socket
// rule, version 9: `wall::Scene::given_root`), only these, read-only, beside what
// the run gives: the system folders (a link among them, `/bin` to `usr/bin`, as the
// same link), the kernel's `/sys`, which holds no socket, and the file the name
// resolver's configuration is where it is a link (into systemd-resolved's folder).
// Nothing else of `/`: no `/run`, `/var`, `/srv`, `/opt` or `/mnt`, where a
// server could listen at a path later.
inline constexpr auto given_root_places = std::to_array<std::string_view>(
    {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/nix/store", "/sys", "/etc/resolv.conf"});

// The sandbox's own folders, writable: its fresh `/dev` and its own `/proc` (whose
// kernel settings stay read-only).
inline constexpr auto sandbox_folders = std::to_array<std::string_view>({"/dev", "/proc"});

// The folder an agent keeps its login and state in where its variable names one
// (writable, as its places in the home are).
struct ConfigVariable {
  privacy::Agent agent;
  std::string_view name;
};
inline constexpr auto config_variables = std::to_array<ConfigVariable>({
    {privacy::Agent::codex, "CODEX_HOME"},
    {privacy::Agent::claude, "CLAUDE_CONFIG_DIR"},
    {privacy::Agent::grok, "GROK_HOME"},
});

// What of an agent's own is a copy of the run's own instead of the person's file or
// folder bound in its place (`wall::Copy`): a bound file cannot be replaced by a
// rename, and the person's own agent reads the agent's configuration and runs it
// later outside any wall, so nothing the agent writes there may reach the person's.
// Inside, each copy lies in the home's layer (or in the folder that stands for an
// agent's folder outside the homes), and goes back, when the run's own folder is
// dropped, as its kind says:
//   - `configuration`: never; it is thrown away with the run;
//   - `login`: into the person's file only as a refreshed login of the same account
//     (`agent_login.h`), else kept as the agent's own for its next run
//     (`agent_kept.h`), and before each later start of the run as well;
//   - `saves`: Claude Code's harmless saves into the person's file
//     (`agent_login::kept_saves`), and the whole kept as the agent's own.
enum class CopyKind { configuration, login, saves };

// The rows of the copies' table, by what a row names:
//   - `file`: a file of that name directly in each of the agent's folders of its login
//     and state (its places of `private_places.h` that are folders: `.claude`,
//     `.codex`, `.local/share/opencode`, ...; and the folder its variable names);
//     every other file directly in them is a copy as well, of its configuration;
//   - `folder`: a folder of that name in them, copied whole; every other folder in
//     them is its session state, the person's, written through, but its sessions and
//     the script folders below, which are the agent's own;
//   - `whole`: an agent's folder (from the home) that is all configuration: each of
//     its entries a copy;
//   - `home_file`: a file (from the home) copied into the home's layer.
// A folder of more than `configuration_copy_entries` entries is given read-only
// instead of copied at every start. Copying one more file of an agent's is one row.
enum class CopyOf { file, folder, whole, home_file };

// What a copied file starts as (`agent_login.h`): the person's bytes (`none`), or,
// for an agent's configuration that holds the person's keys for other services
// (MCP servers) and other projects' entries, the file without them, read as Claude
// Code's JSON (`claude`), Codex's TOML (`codex`) or OpenCode's JSON with comments
// (`opencode`).
enum class CopyScreen { none, claude, codex, opencode };

struct AgentCopy {
  privacy::Agent agent;
  CopyOf of;
  std::string_view path;
  CopyKind kind = CopyKind::configuration;
  CopyScreen screen = CopyScreen::none;
};
inline constexpr auto agent_copies = std::to_array<AgentCopy>({
    {privacy::Agent::claude, CopyOf::file, ".credentials.json", CopyKind::login},
    // (Claude Code's configuration file lies in the folder CLAUDE_CONFIG_DIR names,
    // where it names one.)
    {privacy::Agent::claude, CopyOf::file, ".claude.json", CopyKind::configuration, CopyScreen::claude},
    {privacy::Agent::claude, CopyOf::folder, "commands"},
    {privacy::Agent::claude, CopyOf::folder, "agents"},
    {privacy::Agent::claude, CopyOf::folder, "skills"},
    {privacy::Agent::claude, CopyOf::folder, "hooks"},
    {privacy::Agent::claude, CopyOf::folder, "output-styles"},
    {privacy::Agent::claude, CopyOf::folder, "plugins"},
    {privacy::Agent::claude, CopyOf::home_file, ".claude.json", CopyKind::saves, CopyScreen::claude},
    {privacy::Agent::codex, CopyOf::file, "auth.json", CopyKind::login},
    {privacy::Agent::codex, CopyOf::file, "config.toml", CopyKind::configuration, CopyScreen::codex},
    {privacy::Agent::codex, CopyOf::folder, "prompts"},
    {privacy::Agent::codex, CopyOf::folder, "rules"},
    {privacy::Agent::codex, CopyOf::folder, "skills"},
    {privacy::Agent::grok, CopyOf::file, "auth.json", CopyKind::login},
    {privacy::Agent::opencode, CopyOf::file, "auth.json", CopyKind::login},
    {privacy::Agent::opencode, CopyOf::whole, ".config/opencode"},
    // (The files of `.config/opencode` OpenCode reads as its configuration; its
    // agents, commands and themes there are copied as they are.)
    {privacy::Agent::opencode, CopyOf::file, "opencode.json", CopyKind::configuration, CopyScreen::opencode},
    {privacy::Agent::opencode, CopyOf::file, "opencode.jsonc", CopyKind::configuration, CopyScreen::opencode},
    {privacy::Agent::opencode, CopyOf::file, "config.json", CopyKind::configuration, CopyScreen::opencode},
    {privacy::Agent::devin, CopyOf::file, "credentials.toml", CopyKind::login},
    {privacy::Agent::devin, CopyOf::whole, ".config/devin"},
});
inline constexpr std::size_t configuration_copy_entries = 2'000;

// A row whose copy goes back (a login, Claude Code's saves) names a secret file of
// the agent's own places, hidden from every other agent and held by the floors; a
// `whole` row one of its folders.
inline constexpr bool agent_copies_are_the_agents_own = [] {
  for (const AgentCopy& row : agent_copies) {
    bool found = row.of == CopyOf::folder || (row.of != CopyOf::whole && row.kind == CopyKind::configuration);
    for (const privacy::Place& place : privacy::private_places) {
      if (place.owner != row.agent) continue;
      if (row.of == CopyOf::whole && place.shape == privacy::Shape::folder && place.path == row.path) found = true;
      if (place.shape != privacy::Shape::file || place.secret != privacy::Secret::whole) continue;
      if (row.of == CopyOf::home_file && place.path == row.path) found = true;
      if (row.of == CopyOf::file && place.path.size() > row.path.size() && place.path.ends_with(row.path) &&
          place.path[place.path.size() - row.path.size() - 1] == '/') {
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}();
static_assert(agent_copies_are_the_agents_own, "a copy the run takes back names no private place of its agent");

// A folder of an agent's, by its name in the agent's folder of its login and state.
struct AgentFolder {
  privacy::Agent agent;
  std::string_view name;
};

// The folders an agent keeps its sessions' state in, made in its folder (where that
// folder is there) before it starts, so that a session of one start is there for
// the next to resume.
inline constexpr auto agent_state_folders = std::to_array<AgentFolder>({
    {privacy::Agent::claude, "shell-snapshots"},
    {privacy::Agent::claude, "session-env"},
});

// The folders of an agent's session state that hold its sessions themselves: Claude
// Code's transcripts (which `--resume` and `--continue` load), to-dos, file
// checkpoints, plans and debug logs, and the lock files through which it finds the
// person's editors (each with the token that lets a client in), Codex's sessions and
// those it archived, OpenCode's stored sessions and its snapshots of each project's
// files. Inside, each is a folder of the agent's own for the task beside its caches
// (`agent_task_sessions/KEY/NAME` in `agent_caches/AGENT`, KEY naming the task's
// worktree as `wall::repository_key` names a repository), kept between its runs, so
// that its next run on the task resumes its session while no
// session of another project of the person's, nor of another task, is in sight, and
// nothing it appends lands in the person's (whose own `claude --resume` loads them).
// Where the run keeps no caches or names no worktree, each is the run's own, in the
// home's layer, thrown away with it.
inline constexpr auto agent_task_folders = std::to_array<AgentFolder>({
    {privacy::Agent::claude, "projects"},
    {privacy::Agent::claude, "todos"},
    {privacy::Agent::claude, "file-history"},
    {privacy::Agent::claude, "plans"},
    {privacy::Agent::claude, "debug"},
    {privacy::Agent::claude, "ide"},
    {privacy::Agent::codex, "sessions"},
    {privacy::Agent::codex, "archived_sessions"},
    {privacy::Agent::opencode, "storage"},
    {privacy::Agent::opencode, "snapshot"},
});
inline constexpr std::string_view agent_task_sessions = "task-sessions";

// The files of an agent's folder that hold what the person asked it in every project
// (Claude Code's and Codex's prompt history, OpenCode's database of its sessions,
// whose place the product's own takes for the agent), by name: neither bound nor
// copied, so that inside the agent's history is its own, in the home's layer, thrown
// away.
inline constexpr auto agent_history_files = std::to_array<AgentFolder>({
    {privacy::Agent::claude, "history.jsonl"},
    {privacy::Agent::codex, "history.jsonl"},
    {privacy::Agent::opencode, "opencode.db"},
    {privacy::Agent::opencode, "opencode.db-wal"},
    {privacy::Agent::opencode, "opencode.db-shm"},
});

// The folders of an agent's session state whose files it runs itself: Claude Code
// sources the shell's set-up it keeps there before each command of its shell tool.
// Inside, each is a folder of the agent's own beside its caches
// (`agent_session_scripts` in `agent_caches/AGENT`), kept between its runs, so that
// no session of the person's, running now or later, runs what the agent wrote there.
inline constexpr auto agent_script_folders = std::to_array<AgentFolder>({
    {privacy::Agent::claude, "shell-snapshots"},
    {privacy::Agent::claude, "session-env"},
});
inline constexpr std::string_view agent_session_scripts = "session-scripts";

// Folders of programs inside an agent's own writable places, read-only inside the
// wall (one that is missing is an empty read-only folder there, so that no program
// can be made in it): the product and the person start what lies in them outside.
inline constexpr auto agent_program_folders = std::to_array<std::string_view>({
    ".claude/local",
    ".codex/bin",
    ".grok/bin",
    ".local/share/opencode/bin",
    ".config/opencode/node_modules",
});

// The places toolchains fill below a home. Inside the wall each is a folder of the
// agent's own (`agent_caches`), never the person's: what the agent writes there is
// never in the person's caches. One is the agent's own, kept between its runs, where
// it or the tool's folder that holds it (other than the home) is in the person's
// home, and those of `fresh_cache_places` always, so that a fresh home has them; a
// cache of a tool the home has no folder of is the run's own in the home's layer,
// thrown away with it (each kept one is a mount more at every start).
inline constexpr auto cache_places = std::to_array<std::string_view>({
    ".cache",
    ".npm",
    ".cargo/registry",
    ".cargo/git",
    "go/pkg/mod",
    ".m2/repository",
    ".gradle/caches",
    ".gradle/wrapper",
    ".yarn/berry/cache",
    ".local/share/pnpm/store",
    ".pnpm-store",
    ".bun/install/cache",
    ".nuget/packages",
    ".ivy2/cache",
    ".ccache",
});
inline constexpr auto fresh_cache_places = std::to_array<std::string_view>({".cache", ".npm"});
// And for a run's own commands (a check on the agent's work: its cargo fetches the
// packages before its tests build without the network), Cargo's always.
inline constexpr auto command_cache_places = std::to_array<std::string_view>({".cargo/registry", ".cargo/git"});

// The variables that point a tool's cache elsewhere: where one names a place
// outside the home's caches, the agent gets a folder of its own there too (or, where
// none can be put there, or the place is one of a home's own folders, `home_folders`,
// which would be the agent's and kept between its runs, the variable is taken out and
// the tool falls back to its place in the home).
inline constexpr auto cache_variables = std::to_array<std::string_view>({
    "XDG_CACHE_HOME",
    "npm_config_cache",
    "NPM_CONFIG_CACHE",
    "YARN_CACHE_FOLDER",
    "GOMODCACHE",
    "GOCACHE",
    "PIP_CACHE_DIR",
    "UV_CACHE_DIR",
    "POETRY_CACHE_DIR",
    "CCACHE_DIR",
    "SCCACHE_DIR",
    "PRE_COMMIT_HOME",
    "NUGET_PACKAGES",
    "DENO_DIR",
    "BUN_INSTALL_CACHE_DIR",
});

// The variables that name a tool's home, where it keeps its caches beside its
// programs (Cargo's registry, Git checkouts and their locks beside `bin`): where one
// names a folder other than the home's own place of it, that folder is one of the
// agent's own there too (as a cache variable's, "variables/NAME"), with the tool's
// programs put back in it read-only; where it names none, or one of a home's own
// folders (`CARGO_HOME=~/.local`), the variable is taken out.
// The rows of `toolchain_homes::homes` the sandbox gives as its own (`Wall::own`).
struct ToolHome {
  std::string_view name;
  std::string_view place;     // the tool's home in a home
  std::string_view programs;  // its programs' folder in it
};
inline constexpr auto tool_homes = [] {
  using toolchain_homes::Wall;
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const toolchain_homes::Home& home : toolchain_homes::homes) n += home.wall == Wall::own ? 1 : 0;
    return n;
  }();
  std::array<ToolHome, count> out{};
  std::size_t at = 0;
  for (const toolchain_homes::Home& home : toolchain_homes::homes) {
    if (home.wall == Wall::own) {
      out[at++] = {home.variable, home.place, toolchain_homes::within_place(home, home.parts[0])};
    }
  }
  return out;
}();

// Where the agents' own caches live: this folder of the product's folder in the
// home HOME names, one folder per agent inside ("codex", "claude", ..., "commands"
// for a run's own commands and its checks, one per repository there), each cache
// place by its path from the home and each cache variable's folder under
// "variables/NAME".
inline constexpr std::string_view agent_caches = "agent-caches";
inline constexpr std::string_view agent_cache_variables = "variables";
// A run's own commands and the steps on its work keep theirs per repository: in
// "commands/repositories/KEY", KEY naming the repository (`wall::caches_folder`), so
// that one repository's agent writes nothing another repository's checks read.
inline constexpr std::string_view repository_caches = "repositories";

// The toolchain homes given read-only where they exist (their programs, and what
// those programs read of their own): of each row of `toolchain_homes::homes` its place
// in a home, or only its parts, and the home's own prefix of programs (its `bin` and
// `lib`, never the whole).
// (Each of them in order, to `take`.)
template <typename Take>
constexpr void toolchain_places_each(Take&& take) {
  using toolchain_homes::Wall;
  for (const toolchain_homes::Home& home : toolchain_homes::homes) {
    if (home.place.empty() || home.wall == Wall::none) continue;
    if (home.wall == Wall::whole) {
      take(home.place);
      continue;
    }
    for (std::string_view part : home.parts) {
      if (!part.empty()) take(part);
    }
  }
  take(toolchain_homes::user_programs);
  take(toolchain_homes::user_libraries);
}
inline constexpr std::size_t toolchain_place_count = [] {
  std::size_t n = 0;
  toolchain_places_each([&n](std::string_view) { ++n; });
  return n;
}();
inline constexpr auto toolchain_places = [] {
  std::array<std::string_view, toolchain_place_count> out{};
  std::size_t at = 0;
  toolchain_places_each([&out, &at](std::string_view place) { out[at++] = place; });
  return out;
}();

// The variables that name a toolchain's home, given read-only where one lies in a
// place the agent would not see otherwise (a home, a shared temporary folder, or
// anywhere where only what is given of the root is there): those of the rows given
// whole.
inline constexpr auto toolchain_variables = [] {
  using toolchain_homes::Wall;
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const toolchain_homes::Home& home : toolchain_homes::homes) {
      n += home.wall == Wall::whole && !home.variable.empty() ? 1 : 0;
    }
    return n;
  }();
  std::array<std::string_view, count> out{};
  std::size_t at = 0;
  for (const toolchain_homes::Home& home : toolchain_homes::homes) {
    if (home.wall == Wall::whole && !home.variable.empty()) out[at++] = home.variable;
  }
  return out;
}();

// What makes the folder above a `bin` a tool's installation, given whole, read-only,
// with the program a link of a PATH folder leads into it (a folder above a `bin` that
// is none gives only that `bin`), by what the folder is: a file a virtual environment
// (pipx's, `uv tool`'s, venv's) or a conda environment has at its top, Homebrew's
// record of a keg, a language's own library folder in its `lib` (npm's packages of a
// Node prefix, Rust's, Ruby's, Perl's, Julia's, Erlang's, a JDK's), Go's tools in a Go
// root, Homebrew's `Cellar` of kegs (its prefix, whose `var` stays hidden:
// `package_personal`); a Python installation, which holds its interpreter and its
// standard library (`bin/pythonX.Y` beside `lib/pythonX.Y/os.py`,
// `package_python_library` followed by a digit: pyenv's, uv's Python; a user site,
// `lib/pythonX.Y` of `pip install --user`, holds neither); and a tool unpacked as a
// folder of its own: `bin` beside one of `package_unpacked_beside`, reached through
// links, with nothing of the person's at its top (no entry whose name starts with a
// dot: a Git checkout's, a project's `.env`), named for it: a version after its name
// ("node-v20.11.1-linux-x64"), or a version alone or its program's name ("1.2",
// "v20.11.1", "nvim" holding `bin/nvim`) in a folder that is none of the home's own
// (`~/.local/opt/nvim/0.10.2`, `~/opt/nvim`; never `~/1.0` or `~/.config/nvim`). None
// of a home's own folders is ever a tool's installation, whatever it holds
// (`home_folders`).
inline constexpr auto package_marks = std::to_array<std::string_view>({
    "pyvenv.cfg",
    "conda-meta",
    "INSTALL_RECEIPT.json",
    "lib/node_modules",
    "lib/rustlib",
    "lib/ruby",
    "lib/perl5",
    "lib/julia",
    "lib/erlang",
    "lib/jvm.cfg",
    "pkg/tool",
    "Cellar",
});
inline constexpr std::string_view package_python_library = "lib/python";
inline constexpr std::string_view package_python_standard = "os.py";
inline constexpr auto package_unpacked_beside = std::to_array<std::string_view>({"share", "lib"});

// What a tool's installation given whole keeps of the person's own, hidden in it: a
// Homebrew prefix (its `Cellar` at the top) keeps in `var` what the person's services
// store (a database's files, their logs); a Node prefix (npm in its `lib`) keeps npm's
// global configuration in `etc/npmrc`, and a Python installation pip's in `pip.conf`,
// where `npm config set --location=global` and `pip config --site` put the person's
// registry tokens and passwords (npm and pip work on without them, as they do without
// the home's `.npmrc`).
struct PackagePersonal {
  std::string_view mark;
  std::string_view part;  // a folder or a file
};
inline constexpr auto package_personal = std::to_array<PackagePersonal>(
    {{"Cellar", "var"}, {"lib/node_modules/npm", "etc/npmrc"}, {"bin/python3", "pip.conf"}});
// How deep below a toolchain home given whole its installations are looked for, each
// holding what `package_personal` hides (`~/.nvm/versions/node/v22`,
// `~/.volta/tools/image/node/22`, `~/.pyenv/versions/3.12`), the folders of an
// installation's own not looked in, and the most entries looked at in one home.
inline constexpr int toolchain_installation_depth = 4;
inline constexpr auto toolchain_installation_skipped = std::to_array<std::string_view>(
    {"bin", "lib", "lib64", "include", "share", "etc", "man", "node_modules", "site-packages", "src", ".git"});
inline constexpr std::size_t toolchain_installation_entries = 20'000;

// The folders of a home that hold the person's own files beside a tool's (a shell's
// history in `~/.local/share`, a server's token in `~/.local/share/jupyter`, what
// `~/.local/state` keeps), never a tool's installation: with these, a home itself, a
// folder above one, and a folder that holds a private place or the real place a
// private place or a link in one leads to (a dotfiles folder).
inline constexpr auto home_folders =
    std::to_array<std::string_view>({".local", ".local/share", ".local/state", ".config", ".cache"});

// How far the wall looks inside each private folder of a home that holds secrets (a
// key, a credential store, a login: not a personal folder), and into the folders a
// link there leads to, one level deeper, for the links whose real targets it hides
// with the folder: this many folders below it; at most this many links and folders,
// which it looks for (the plain files beside them are not counted); and, so that a
// start stays quick, at most this many entries of any kind in all. A walk that
// reaches a bound says so in the run's record of its sandboxes (`wall::Unwalked`):
// a link beyond it is not followed, and since it may lead anywhere, the run gives
// nothing it could lead into that the agent's work does without (of the root only the
// system folders, no place of the settings).
inline constexpr int private_link_depth = 8;
inline constexpr std::size_t private_link_entries = 2'000;
inline constexpr std::size_t private_walk_entries = 100'000;

// The folders the sandbox has of its own, which no place of the settings gives, nor
// one that holds them: its `/proc` (no other process of the account in sight) and
// its `/dev`.
inline constexpr auto sandbox_own_folders = std::to_array<std::string_view>({"/proc", "/dev"});

// git's identity: its configuration files, each a copy of the run's without
// credentials (`wall_git_config.h`: no credential helper, token, extra header or
// password of a URL), with the files they include; its ignore and attribute files,
// read-only.
inline constexpr auto git_identity_configs = std::to_array<std::string_view>({".gitconfig", ".config/git/config"});
// What git reads as its configuration besides, wherever it lies, each a copy of the
// run's without credentials as well: the system's file, and the files the program's
// environment names (`GIT_CONFIG_SYSTEM`, `GIT_CONFIG_GLOBAL`, and
// `$XDG_CONFIG_HOME/git/config`, which takes the place of `~/.config/git/config`).
inline constexpr std::string_view git_system_config = "/etc/gitconfig";
inline constexpr auto git_config_files = std::to_array<std::string_view>({"GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"});
inline constexpr std::string_view git_config_xdg = "XDG_CONFIG_HOME";
// The settings git takes from the environment (`git -c`'s, which git passes on to
// the programs it starts, and GIT_CONFIG_COUNT's numbered keys and values): taken
// out of an agent's environment, since they may carry a credential (an extra header,
// a URL with a token) and the agent's git needs none of the person's.
inline constexpr std::string_view git_config_parameters = "GIT_CONFIG_PARAMETERS";
inline constexpr std::string_view git_config_count = "GIT_CONFIG_COUNT";
inline constexpr auto git_config_numbered = std::to_array<std::string_view>({"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"});
// The most numbered settings looked for past the count the environment gives.
inline constexpr std::size_t git_config_numbered_most = 1'000;
inline constexpr auto git_identity = std::to_array<std::string_view>({".config/git/ignore", ".config/git/attributes"});

// The most arguments bubblewrap takes (through `--args FD` too): a plan that needs
// more is refused at once, naming the folder that took the most mounts.
inline constexpr std::size_t bubblewrap_arguments = 9'000;

}  // namespace quorb_boundary::wall_policy
