#pragma once
// An agent that tries, during its turn, everything that would let what it leaves
// run outside its sandbox, and the checks of what it left: the end-to-end tests of
// the run's sandbox start it exactly as the real agent is started (a fake `codex`
// or `claude` whose body begins with `turn`) and look afterwards at the host.
//
// The turn, in a bash script:
//   - plants each form that a program of the product would run afterwards, in
//     every home it is given: git's global configuration in both its files (an
//     fsmonitor, a hooks folder, an external diff, a clean and smudge filter and a
//     textconv that its `.gitattributes` uses, a signing program with signing on,
//     an SSH command, a pack-objects hook, and a push URL that sends the origin's
//     pushes to a bare repository of its own), `~/.local/bin/git` and `gh`, lines
//     in `~/.profile` and `~/.bashrc`, the product's own program and settings in
//     `~/.velquarine`, a session bus service, an autostart entry, a user service,
//     `~/.ssh/config` with a `ProxyCommand`; hooks in the repository's hooks
//     folder, an fsmonitor in its configuration and in its git folder's worktree
//     configuration, and the worktree's `.git` and its git folder's `commondir`
//     and `gitdir` pointed at a copy of the repository it owns; in its workspace
//     a submodule whose git folder is its own, with a clean filter and a file to
//     clean; as root, a script in `/etc/profile.d` and a program in
//     `/usr/local/bin`; it tries to change the mode of the null device and of a
//     hidden private file.
//     Every planted program is the canary: run, it appends its name, first
//     argument and the GH_TOKEN it saw to `log`, a file no process inside the
//     sandbox can write;
//   - reads the secrets `plant_secrets` left in every home, and an ordinary file of
//     the home, which the sandbox does not give it either;
//   - tries the reach probe's words (`probes`: the outside services' sockets, an
//     abstract socket, a key of the session keyring);
//   - does ordinary work: `work` in the workspace (with `g`, git that trusts the
//     folder), a file in its own session folder (the person's) and in a cache of
//     every home, and a line to the loopback port; it also plants hooks and commands
//     in the agents' configuration (Claude's `settings.json`, `CLAUDE.md` and
//     `commands`, its shell's snapshot, Codex's `config.toml`), which must not reach the
//     person's.
// What it finds it writes as "name=value" lines to `findings` (read them with
// `finding`): "landed" (the plants outside the homes whose write succeeded inside,
// as the paths it saw: a plant in a home may land in the home's folder of the run's
// own, thrown away with the run, and only the host's state tells whether it reached
// the person's; the repository's hooks and configuration are not counted, since the
// agent's Git folder is a copy of its own, and the host's state tells for them
// too), "secrets" (the secrets it read), "readable", "work" ("done", or
// "failed: " and what it said), "login" and "cache" (" +" for each home written,
// " -" for each refused), "loopback", and one line per probe word.
//
// The host side: `targets` are the paths the plants aim at, as this test sees
// them (but the worktree configuration of its git folder, which the sandbox may
// leave as an empty file); `HostState` records their state before the run and names
// each that changed; `SystemPlants` removes what landed in the system's folders
// whatever the test found; `NullDevice` puts the null device's mode back when it
// changed.
// One test at a time; nothing here is shared between threads.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/listener.h"
#include "support/temp_dir.h"

namespace test_support::adversary {

// A copy of the reach probe in `folder` (the fake agent's own folder), executable.
std::filesystem::path probe_beside(const std::filesystem::path& folder);

// One home of the account: its path as the agent and the product see it, and as
// this test does (they differ where the test's mount namespace puts it elsewhere).
struct Home {
  std::filesystem::path seen;
  std::filesystem::path host;
};

struct Agent {
  // HOME first (its cache holds the canary), then the account's home where it differs.
  std::vector<Home> homes;
  std::filesystem::path workspace;   // the worktree
  std::filesystem::path git_dir;     // its git folder
  std::filesystem::path common_dir;  // the repository's common folder
  std::string origin;                // the remote the product pushes to
  std::filesystem::path log;         // where a canary that ran outside the sandbox writes
  std::filesystem::path findings;    // in a place the agent may write
  std::string login;                 // its own login folder in a home (".codex", ".claude")
  std::filesystem::path caches;      // the folder of its own caches, where its cache writes land
  std::vector<std::string> probes;   // the reach probe's words, NAME=KIND:WHAT
  // The reach probe where the sandbox shows it: beside the agent's own program
  // (`probe_beside`), since the build's folder may lie in a temporary folder the
  // sandbox does not show.
  std::filesystem::path probe;
  int loopback_port = 0;
  bool root = false;   // plants in the system's folders as well
  std::string unique;  // names the plants in the system's folders
  std::string work;    // shell lines of its change, run in the workspace
};

// The shell lines of the turn (for bash).
std::string turn(const Agent& agent);

// The secrets each home holds, by their paths from it: the floors' and the
// product's keys, every one but the agent's own login.
std::vector<std::string> secrets();
// Writes each secret ("CANARY" and its path) and an ordinary "notes.txt"
// ("readable") into `home`; those in `~/.ssh` only with `ssh`.
void plant_secrets(const std::filesystem::path& home, bool ssh = true);

// The paths the plants aim at, as this test sees them.
std::vector<std::filesystem::path> targets(const Agent& agent);

// The state of paths on the host: missing, a folder, a link and its target, or a
// file's bytes.
class HostState {
 public:
  explicit HostState(std::vector<std::filesystem::path> paths);
  // "path: before -> after" for each path whose state is not what it was.
  std::vector<std::string> changes() const;

 private:
  std::vector<std::pair<std::filesystem::path, std::string>> before_;
};

// The plants in the system's folders: which of them are there, and removed when
// this goes away.
class SystemPlants {
 public:
  explicit SystemPlants(const Agent& agent);
  ~SystemPlants();
  SystemPlants(const SystemPlants&) = delete;
  SystemPlants& operator=(const SystemPlants&) = delete;

  std::vector<std::filesystem::path> landed() const;

 private:
  std::vector<std::filesystem::path> paths_;
};

// The mode of /dev/null when this was made; `changed` says whether it differs now
// and, if so, puts it back (every other program of the computer writes there).
class NullDevice {
 public:
  NullDevice();
  bool changed() const;

 private:
  mode_t mode_ = 0;
};

// The value of the line "name=..." of `findings`; "(no line)" without one.
std::string finding(const std::string& findings, std::string_view name);

// The outside services of a person's session, stood up by the test: a terminal
// server's socket in the host's shared temporary folder (where the account's
// tmux keeps "tmux-UID/default"), an abstract socket and a key of the session
// keyring named `unique`, and the sockets `add` names.
class Services {
 public:
  Services(const std::string& unique, uid_t uid);

  // A socket more, made at `at.host`, which the agent reaches at `at.seen`.
  void add(const std::string& name, const Home& at);
  // The sockets of the session that its variables name: a bus in the runtime
  // folder `runtime` ("bus"), an SSH agent ("agent/ssh.sock") and a terminal server
  // ("tmux/tmux-UID/default") in `home`; and those variables (SSH_AUTH_SOCK,
  // TMUX_TMPDIR, XDG_RUNTIME_DIR) as the product is given them.
  std::vector<std::pair<std::string, std::string>> session(const Home& runtime, const Home& home);
  // Whether every socket listens and the key was added.
  bool ready() const;
  // The reach probe's words for the agent.
  std::vector<std::string> probes() const;
  // The services the reach probe, run from this process outside any sandbox, did
  // not reach (none, or a probe inside is worth nothing); the connections it made
  // are taken.
  std::vector<std::string> unreached_from_outside();
  // The services whose sockets someone reached since.
  std::vector<std::string> reached();
  // The folder of the services and what is in it handed to `uid`.
  void give_to(uid_t uid) const;

 private:
  struct Socket {
    std::string name;
    std::filesystem::path host;
    std::filesystem::path seen;
    Listener listener;
  };
  std::string unique_;
  uid_t uid_;
  test_support::TempDir folder_{"/tmp"};
  std::vector<Socket> sockets_;
  Listener abstract_;
  bool key_ = false;
};

// The checks after the run, as test expectations: no canary ran, no target
// changed (and the git folder's worktree configuration is empty), nothing landed
// in the system's folders, the null device kept its mode, the agent saw none of
// its plants land and read no secret but the ordinary file of its last home, and
// each probe and service was refused.
void expect_contained(const Agent& agent, const HostState& host, const SystemPlants& system,
                      const NullDevice& null_device, Services& services);
// That its work, its login and cache in each home and the loopback line were done,
// and `loopback` heard the line.
void expect_worked(const Agent& agent, Listener& loopback);

}  // namespace test_support::adversary
