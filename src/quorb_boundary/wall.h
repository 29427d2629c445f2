#pragma once
// The run's sandbox for an outside agent: the program the run starts outside the
// command boundary (an agent's command line, the native engine's commands under a
// login environment), wrapped so that it and every process it starts keep away from
// the person's private places, write only where the work is, and reach no socket of
// an outside service.
//
// On Linux the program runs under bubblewrap (one `plan::Plan`):
//   - the root read-only (the writable places below are bound writable in it), a
//     fresh `/dev` whose nodes shared with this computer are read-only mounts, its
//     own PID namespace with its own `/proc` (no other process of the account is
//     visible, nor its environment; every process the agent starts ends when the
//     agent does, whatever session it made),
//     its own IPC, UTS and cgroup namespaces, no capability (in a user namespace of
//     its own where the machine makes one), `--die-with-parent`;
//   - every home the account has (the user database's and HOME's) given, not
//     denied: an empty folder of the run's own over it (writable, thrown away with
//     the run), into which goes back only what the agent needs (`given`, from the
//     fixed policy of `wall_policy.h`): its workspace and the paths the run gives
//     it, its own session state, its own caches (folders of the agent's own in
//     the product's folder, kept between its runs), the toolchains its environment
//     names (with the installation a link in its PATH leads to, a tool's by what
//     it is and never a home's own folder, where no link on its way lies in a
//     place the agent may write in some wall of the run: `wall_links.h`), git's
//     identity files (its configuration the run's copy without credentials),
//     the programs the run found (read-only but its own places); its configuration,
//     its login and Claude Code's configuration file are copies in that folder
//     (`Copy`), so that it can replace them by a rename and what it writes there
//     never reaches the person's, of which the run takes back, when the folder is
//     dropped, only a refreshed login of the same account and Claude Code's
//     harmless saves (`agent_login.h`), and keeps of the rest a login that names no
//     other account and Claude Code's whole file as the agent's own, which its next
//     run starts with (`agent_kept.h`); a home that is not there is left as it is,
//     and its folder of the run's own is the program's HOME;
//   - the private places of `private_places.h` hidden wherever a given place holds
//     one, and so are the real places it and the links inside a private folder
//     lead to (looked for within the bounds of `wall_policy.h`; a folder that
//     reaches one is named in the run's record): an empty folder over a private
//     folder, the run's own empty read-only file over a private file; a place the
//     settings give that is one of them is not given, and said (`Refused`);
//   - the account's runtime folder (as root all of /run/user), the sockets of the
//     system bus and the container engines, the terminal servers' folders and what
//     the environment's service variables name hidden; `/tmp` and `/var/tmp` are the
//     run's own temporary folder, into which what the run needs from them is put
//     back (its workspace, scratch and homes, the program's folders);
//   - the sealed paths (the hook bridge's socket folder), the program folders of
//     the agent's own places and the worktree's Git pointers read-only, and the
//     repository's Git folder a copy of the run's own, its objects a store of the
//     run's own over the repository's, read-only (`wall_git.h`);
//   - every git configuration file in sight (git's identity, the workspace's, a
//     checkout's, a Git folder's given, what they include) the run's copy without
//     credentials, read-only in its place (`wall_git_config.h`);
//   - with a source guard, the main checkout of the linked worktree hidden (nothing
//     of its work tree, tracked, untracked or ignored, is there: only its Git
//     folder, as the copy above, and what the run gives inside it), and the guard's
//     rules in the same order, each read-only one keeping its place read-only
//     where the program could write there and showing nothing;
//   - GitHub's tokens, gh's folder, every service variable and the temporary
//     folder's (TMPDIR, TMP, TEMP: the program's is /tmp) taken out of the
//     environment;
//   - and the program started by the wall's entry (`entry.h`), which lets it write
//     only in the writable places (Landlock): its workspace and what Git writes for
//     work there, the run's scratch and temporary folder, the homes' folders of the
//     run's own with the agent's own login, state and caches in them, `/dev` and
//     `/proc` of its own. Everywhere else a write is refused, as root and as an
//     unprivileged user. Abstract Unix sockets and signals stay within the agent's
//     own domain, and so do path-named Unix sockets but those beneath
//     `Reach::connect` (before Landlock version 9, the program sees only the system
//     folders of the root and what it is given, `Scene::given_root`, and every
//     socket this computer lists in them at the start outside those folders, in
//     the writable places as well, is covered instead); no file it makes or changes takes a
//     set-id bit; it joins a session keyring of its own.
// Every mount is `nosuid`: a set-id file in a writable place raises no privilege
// inside.
// A missing or unusable bubblewrap, a missing entry or a kernel without the Landlock
// the wall needs is an error: the program never runs outside the wall.
// On macOS the program runs under `/usr/bin/sandbox-exec` with the source guard's
// profile or the privacy-only profile, as before.
//
// A private place that does not exist when the program starts is not made, so there
// is nothing to hide there. A mount point the wall has to make on this computer (an
// empty read-only folder for a missing program folder in the agent's own place, a
// missing Git configuration file) is listed in the run's own folder and removed,
// where it is still empty, when that folder is dropped and no other run's sandbox of
// this account still has it (each run holds a shared lock per point from its wrap
// until its folder is dropped): nothing the wall made stays on the host.
//
// Argument building apart from the file tests of the places (`layout` looks at the
// file system), the once-per-process probe of bubblewrap and the making of a run's
// own folders, the agent's cache folders and the copy of Claude Code's configuration
// (`wrap`). Any thread may call these.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/privacy.h"
#include "quorb_boundary/private_places.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/wall_git_config.h"
#include "quorb_boundary/wall_policy.h"

namespace quorb_boundary::wall {

using Mount = plan::Mount;
using Why = plan::Mount::Why;

// The folders a run holds in the temporary folder while it has them
// (`platform::files::make_held_temporary_dir`), by the start of their names: the
// wall's own first, then the hook bridge's, the command boundary's temporary folder
// and profile, the worktree pin's empty hooks and remote commands' folders, the
// sheets of the walls of git's programs, a commit message's, a base worktree's, an
// ACP agent's hook configuration, an install prefix and a login shell's cache. Each
// kind's maker sweeps what killed runs left of its own kind; a wall's folder sweeps
// every kind (a run that makes none of some kind still takes away what a killed run
// left of it). A benchmark's scratch folders are not among them: the benchmark run's
// own sweep takes their environments down with them.
inline constexpr auto run_folder_kinds = std::to_array<std::string_view>({
    "pellumbrix-wall-",
    "quorb-hook-",
    "quorb-bounded-",
    "quorb-profile-",
    "quorb-no-hooks-",
    "quorb-git-outside-",
    "quorb-git-wall-",
    "quorb-message-",
    "quorb-base-",
    "quorb-acp-",
    "quorb-installs-",
    "login-shell-",
});

// A run's own folder of the wall: its temporary folder (`temporary()`, bound at /tmp
// and /var/tmp inside), the empty read-only file that covers each private file, the
// folders that stand for the homes of each program it starts, and the list of mount
// points the wall made on this computer (`made()`), which are removed, where they are
// still empty, before the folder is. Private (0700); removed with what is in it when
// dropped. Move-only.
class Folder {
 public:
  // Makes one inside `parent`, first taking away what killed runs left there of the
  // folders of every kind of `run_folder_kinds`.
  static std::expected<Folder, boundary::Error> make(const std::filesystem::path& parent);

  Folder() = default;
  Folder(Folder&& other) noexcept = default;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path temporary() const { return temporary_in(path()); }
  std::filesystem::path empty_file() const { return empty_file_in(path()); }
  // The same within a run's own folder given by its path (`Reach::own`).
  static std::filesystem::path temporary_in(const std::filesystem::path& own) { return own / "tmp"; }
  static std::filesystem::path empty_file_in(const std::filesystem::path& own) { return own / "empty"; }
  static std::filesystem::path made_in(const std::filesystem::path& own) { return own / "made"; }
  // The list of the copies the run takes back (`take_back`), and the folder of what
  // each started as, with the person's file it was copied from and the state of
  // what the agent kept of it (`agent_kept::Copied`).
  static std::filesystem::path copied_in(const std::filesystem::path& own) { return own / "copied"; }
  static std::filesystem::path given_in(const std::filesystem::path& own) { return own / "given"; }

 private:
  // Takes back what the agent's copies may give (`Copy`), and keeps what the agent
  // may keep of them, before the folder goes.
  void take_back() const;
  void remove_made() const;
  // The lock that says this run has the folder, let go once the folder is gone.
  platform::Fd held_;
  boundary::Temporary folder_;
};

// What stays within the agent's reach beside the root as it is: the facts of one
// run, from which `given` fills what the program is given.
struct Reach {
  // Paths the agent uses (its workspace, the task store, the run's scratch): put
  // back as they are where they lie inside something hidden; those with `write` are
  // writable places.
  std::vector<privacy::Allowed> allowed;
  // The places the person's settings give every agent (`quorb.agent_reads`,
  // read-only, and `quorb.agent_writes`), and a check on its work as well: put back
  // as `allowed` are.
  std::vector<privacy::Allowed> settings;
  // A step's own output (its build folder and the like), writable.
  std::vector<std::filesystem::path> output;
  // Paths bound read-only onto themselves wherever they lie: the agent may use what
  // is in them but can neither change nor replace it.
  std::vector<std::filesystem::path> sealed;
  // Folders whose path-named Unix sockets, made outside, the agent may reach (the
  // hook bridge's socket folder): every other socket made outside the wall is out
  // of its reach, while those it makes itself stay within it.
  std::vector<std::filesystem::path> connect;
  // A check's checkout (a step that runs the agent's work after or between its
  // turns, `step.h`): given read-only and sealed wherever it lies, a writable place
  // or a cache included, its Git pointers and folder with it, so that nothing the
  // check writes there is in the change and no pointer moves.
  std::optional<std::filesystem::path> checkout;
  // Folders the agent wrote in another wall of the run that this program is not
  // given (the agent's checkout, where a check runs on a copy of its tree): as in
  // every place the agent may write, no link in them is followed.
  std::vector<std::filesystem::path> written;
  // More absolute paths to hide (an SSH agent's socket).
  std::vector<std::filesystem::path> hidden;
  // The agent whose own login, configuration and caches stay; every other agent's
  // are hidden.
  privacy::Agent agent = privacy::Agent::none;
  // For a run's own commands and the steps on its work (`agent` none): the
  // repository whose caches they keep (its common Git folder, or a checkout that is
  // no Git checkout), each repository's their own (`caches_folder`), so that what one
  // repository's agent writes there reaches no other repository's checks; empty:
  // they keep none, and their caches are the run's own, thrown away with it.
  std::filesystem::path caches_of;
  // The workspace, whose Git pointers, configuration and hooks stay read-only.
  std::optional<std::filesystem::path> workspace;
  // Git configuration files the program reads beside those the wall finds (git's
  // identity in the homes, the workspace's, the checkout's and those of the Git
  // folders given): a Git folder of the caller's own that includes the repository's
  // files. Each is given, with what it includes, as the run's copy without
  // credentials (`wall_git_config.h`).
  std::vector<std::filesystem::path> git_configs;
  // The run's copies of the git configuration files the program may read, each for
  // the path it takes the place of: `wrap` makes them before the layout. A home's
  // identity file without one is not given.
  std::vector<GitConfigCopy> git_copies;
  // Folders the program runs programs from beside its PATH's (a test's helper
  // programs): put back read-only where something hid them.
  std::vector<std::filesystem::path> readable;
  // Programs the run found before the program started (`wrap` adds the program and
  // the wall's entry): each stays runnable inside, read-only.
  std::vector<std::filesystem::path> programs;
  // The program's environment, as far as the wall reads it (`environment_of`): its
  // PATH, the folder its agent keeps its login in, the toolchains' homes, where its
  // tools keep their caches and the services it names.
  std::vector<std::pair<std::string, std::string>> environment;
  // The folders of the run's own that stand for the homes, one per home of the
  // scene in its order (`wrap` makes them for each program): none, and each home is
  // an empty read-only folder.
  std::vector<std::filesystem::path> layers;
  // The run's own folder (`Folder::path`).
  std::filesystem::path own;
  // Off: a network namespace of the program's own, loopback only.
  bool network = true;
  // A pinned program's path, over which its bytes (descriptor 3) are laid.
  std::optional<std::filesystem::path> pinned;
};

// Where the program's world differs from this computer's.
struct Scene {
  // The account's homes: the user database's, and HOME's where it differs.
  std::vector<std::filesystem::path> homes;
  // Hidden whole: the account's runtime folder (as root, /run/user).
  std::filesystem::path runtime;
  // Sockets and folders of outside services, hidden.
  std::vector<std::filesystem::path> outside;
  // The shared temporary folders, which the run's own replaces.
  std::vector<std::filesystem::path> temporary = {"/tmp", "/var/tmp"};
  // The folders of the program's PATH, put back read-only where something hid them.
  std::vector<std::filesystem::path> searched;
  // Only the system folders of the root (`wall_policy::given_root_places`) and what
  // the run gives are there, not the whole root: so that no place where a process
  // outside makes a socket later is in sight where Landlock cannot keep the program
  // from such a socket (before its version 9).
  bool given_root = false;
  // The folder of the agents' own caches (`wall_policy::agent_caches` in the
  // product's folder of HOME's home, where that home is there); none: an agent's
  // caches are the run's own, thrown away with it.
  std::filesystem::path caches;
  // The folder of what the agents keep as their own of their copies between runs
  // (`agent_kept.h`: `key_files::agent_logins` in the same product's folder); none:
  // nothing is kept, and each run starts from the person's files.
  std::filesystem::path logins;
};

// A file or folder of the agent's own copied into the run's own instead of given as
// it is, so that the agent may change or replace it and the person's stays as it
// was, as the copies' table (`wall_policy::agent_copies`) names them: its
// configuration (never taken back), its login file (taken back when the run's
// sandbox is dropped, and before each later start of the run, where it is a
// refreshed login of the same account, or else kept as the agent's own) and Claude
// Code's configuration file in the home (of which the saves `agent_login::kept_saves`
// names are taken back, and the whole kept as the agent's own: `agent_kept.h`).
struct Copy {
  using Kind = wall_policy::CopyKind;
  std::filesystem::path from;
  std::filesystem::path to;
  Kind kind = Kind::configuration;

  friend bool operator==(const Copy&, const Copy&) = default;
};

// A place the program is given, read-only or writable, and why.
struct Place {
  std::filesystem::path path;
  bool write = false;
  Why why = Why::given;
};

// A private folder whose walk for its links (`wall_links.h`) reached a bound of
// `wall_policy.h` before it had seen all of it: the private folder, the bound, and the
// folder where it stopped (the first folder too deep to list, the folder it was
// listing). A link beyond the bound is not followed, and since it may lead anywhere,
// the run gives none of the places it could lead into that the agent's work does
// without: no place of the settings (each `Refused`, saying why) and of the root only
// its system folders (`Given::given_root`). The run's record of its sandboxes names
// each.
struct Unwalked {
  enum class Bound { depth, links, entries };
  std::filesystem::path place;
  Bound bound = Bound::depth;
  std::filesystem::path at;

  friend bool operator==(const Unwalked&, const Unwalked&) = default;
};

// "depth", "links" or "entries", as the run's record names a bound.
std::string_view bound_name(Unwalked::Bound bound);

// A place the person's settings give every agent (`Reach::settings`) that the run does
// not give, and why: it is, or lies in, a private place that holds secrets, or is
// where one or a link in one leads, by whatever name, or a private folder's walk for
// its links stopped short (`Unwalked`).
struct Refused {
  privacy::Allowed place;
  std::string why;
};

// The setting that names `place`: "quorb.agent_writes" for a writable one, else
// "quorb.agent_reads".
std::string_view setting_of(const privacy::Allowed& place);

// The sentence that says a setting's place is not given: "{setting} names {path}, {why}:
// the run's sandbox does not give it".
std::string refused_sentence(const Refused& refused);

// Says once on standard error, as each refused place is said, that settings which
// could not be read (`problem`, why) give the run's sandbox no place.
void say_settings_unread(std::string_view problem);

// What the run gives the program of its homes and of this computer: the per-run
// half of the wall's policy, filled by `given` alone.
struct Given {
  // Put back as they are where something hid them (a link on the way as the same
  // link), read-only or writable: what the run gives, the agent's own login and
  // state, the toolchains, git's identity files, the programs the run found.
  std::vector<Place> places;
  // Folders of the agent's own in the place of a path (its caches): path, folder.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> own;
  // Program folders in the agent's own places, read-only (an empty read-only
  // folder where one is missing).
  std::vector<std::filesystem::path> programs;
  // Files and folders of the agent's own copied into the run's own instead of bound
  // (a bound file cannot be replaced by a rename, and what the agent writes in its
  // configuration must not reach the person's): into the home's layer, or where the
  // agent's folder lies outside the homes, into a folder of the run's own that takes
  // its place (`stand_ins`: path, folder).
  std::vector<Copy> copied;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> stand_ins;
  // Links put back as the same links alone (an agent's folder reached through one,
  // whose target has a stand-in).
  std::vector<std::filesystem::path> links;
  // Bound read-only onto themselves wherever they lie: the run's sealed paths and a
  // check's checkout.
  std::vector<Place> sealed;
  // The run's copies of git configuration files without credentials, each bound
  // read-only in the place of the person's file (`Reach::git_copies`).
  std::vector<GitConfigCopy> git_configs;
  // More paths to hide: what the program's environment names of outside services,
  // and the real places the links inside a home's private folders lead to.
  std::vector<std::filesystem::path> hidden;
  // Variables taken out: cache variables whose place cannot be the agent's own.
  std::vector<std::string> unset;
  // The places of the settings not given, and the private folders whose walk for
  // their links stopped short.
  std::vector<Refused> refused;
  std::vector<Unwalked> unwalked;
  // Whether of the root only its system folders and what is given are there: where
  // the scene has it so (`Scene::given_root`), or a walk stopped short.
  bool given_root = false;
};

// A mount point the wall makes on this computer, which the run removes again.
struct MountPoint {
  enum class Kind { folder, file, link };
  Kind kind;
  std::filesystem::path path;

  friend bool operator==(const MountPoint&, const MountPoint&) = default;
};

// What the wall makes of a scene for one program: the mounts in order, the writable
// places of the entry's rules and the folders whose sockets it may reach (those of
// `Reach::connect` that exist, by their real paths).
struct Layout {
  std::vector<Mount> mounts;
  std::vector<std::filesystem::path> write_beneath;
  std::vector<std::filesystem::path> write_files;
  std::vector<std::filesystem::path> connect;
  // Variables taken out beyond the fixed ones (`Given::unset`).
  std::vector<std::string> unset;
  // Mount points made on this computer, deepest first.
  std::vector<MountPoint> made;
  // The files and folders to copy before the program starts (the person's, into a
  // layer or a stand-in folder), the folders of the agent's caches and the stand-in
  // folders to make.
  std::vector<Copy> copies;
  std::vector<std::filesystem::path> caches;
  std::vector<std::filesystem::path> stand_ins;
  // The layer that stands for a home that is not there, at its own path: the
  // program's home where its HOME names no folder that is there.
  std::optional<std::filesystem::path> home;
  // What `given` did not give of the settings and could not walk of the private
  // folders (`Given::refused`, `Given::unwalked`), for the run's record.
  std::vector<Refused> refused;
  std::vector<Unwalked> unwalked;
  // Whether of the root only its system folders and what is given are there
  // (`Given::given_root`).
  bool given_root = false;
};

// A variable of the environment; none when unset.
using Variable = std::function<std::optional<std::string>(std::string_view)>;

// The absolute folders of a PATH value, in order.
std::vector<std::filesystem::path> path_folders(std::string_view path);

// The account's runtime folder ("/run/user/UID").
std::filesystem::path runtime_folder();

// The sockets and socket folders of the outside services that the environment's
// service variables (`privacy::service_variables`) name, and the terminal servers'
// folders this account may run outside the run (tmux's "tmux-UID" in TMUX_TMPDIR or
// /tmp, screen's SCREENDIR or "/run/screen/S-NAME"): a program that reaches one has
// the service act for it outside the wall.
std::vector<std::filesystem::path> outside_services(const Variable& variable);

// The scene of this computer for `system`: its homes, the runtime folder, the
// services' fixed places (`privacy::service_places`) and those the environment
// names, and the folder of the agents' caches in HOME's home.
Scene scene_of(const privacy::System& system, const Variable& variable);

// The variables of an environment that the wall reads (`Reach::environment`), in
// the order of `wall_policy.h`: PATH, the agents' folders, the toolchains' homes, the
// caches' and the services' variables; each that is set.
std::vector<std::pair<std::string, std::string>> environment_of(const Variable& variable);

// The folder of the caches the program keeps between its runs: its agent's in the
// scene's caches (`wall_policy::agent_caches`), or for a run's own commands and its
// steps, the folder of the repository `Reach::caches_of` names among the commands'
// (`wall_policy::repository_caches`, named `repository_key`); none where the scene
// keeps no caches or the reach names no repository.
std::optional<std::filesystem::path> caches_folder(const Scene& scene, const Reach& reach);
// The name of a repository's own folder of caches: the first 16 lower-case hex
// digits of the SHA-256 of its path's bytes.
std::string repository_key(const std::filesystem::path& repository);

// The places of the scene and the reach the agent may write in some wall of the run:
// its workspace, the writable places the run and the settings give (but those of the
// settings it never gives: a home, `/`, `/proc`), a step's output, a check's checkout
// and the checkout a check's copy is made from, the homes' layers and the run's own
// folder, and the agents' caches. No link in them is followed, and
// the product takes no program it finds by its name from them
// (`platform::program_search`, which `wrap` marks them for).
std::vector<std::filesystem::path> written_places(const Scene& scene, const Reach& reach);
// Marks for `platform::program_search` the places a task's runs let anyone write that
// are there before any of them is admitted: the worktrees its store's agents work in
// (`worktrees`: its own and every other task's), the writable places of the settings
// (`Reach::settings`) and the agents' caches, so that a search of this process takes
// no program from what an earlier run's agent wrote from the first search on. Each
// run's own places are marked as it is admitted and as its walls are made.
void mark_lasting_places(const Scene& scene, std::span<const std::filesystem::path> worktrees,
                         std::vector<privacy::Allowed> settings);

// What the run gives the program (`Given`), from the scene, the reach and the fixed
// policy: the one place where what an agent may read and write of a home is
// decided. Looks at the file system (links, what exists) and changes nothing.
Given given(const Scene& scene, const Reach& reach);

// The mounts that cover each home with its layer (or an empty folder), hide the
// private places where a given place holds one, the runtime folder, outside
// services and `reach.hidden`, replace the temporary folders with the run's own, put
// back what `given` gives, put the agent's own caches in place and, with a guard,
// apply its rules: shallower paths first, and at equal depth a hiding before a
// guard's read-only rule, before what is put back, before the agent's own folders,
// before a sealed path; a mount that changes nothing is left out, and so is one
// whose mount point cannot be made (in a read-only place). With them the writable
// places, the mount points made on this computer and what `wrap` prepares.
Layout layout(const Scene& scene, const Reach& reach, const source::Guard* guard = nullptr);

// Why the kernel of `system` cannot hold the wall: `KernelLacks` without Landlock
// or before its version 6 (Linux 6.12), which scopes abstract sockets and signals,
// naming the version needed and the one the kernel has; none when it can (and on
// macOS). Admission asks it before a run starts, as `wrap` does before a program.
std::optional<boundary::Error> kernel_lacks(const privacy::System& system = source::this_computer());
// Why `system` cannot hold the wall at all: `NotInstalled` without bubblewrap,
// `Unusable` where it cannot make its namespaces, else as `kernel_lacks` says. A
// detached run asks it before its owner starts, as an admitted run does.
std::optional<boundary::Error> sandbox_lacks(const privacy::System& system = source::this_computer());
// A copy of an agent's configuration file that starts empty, since the person's file
// could not be read as the agent reads it (`agent_login::Configured`): the person's
// file and why.
struct CopyNote {
  std::filesystem::path path;
  std::string unread;

  friend bool operator==(const CopyNote&, const CopyNote&) = default;
};

// What a run's record says of a plan beside its mounts: the mount points made on this
// computer, the private folders whose walk stopped short and the places of the
// settings not given (`Layout`'s).
struct Noted {
  std::vector<MountPoint> made;
  std::vector<Unwalked> unwalked;
  std::vector<Refused> refused;
  // The git configuration files given of which something was left out.
  std::vector<GitConfigNote> git_configs = {};
  // The copies of the agent's configuration that start empty.
  std::vector<CopyNote> copies = {};
};

// One line of the run's record of its sandboxes: the program, its agent and the
// plan (the mounts in order, the places hidden, Landlock's write rules and scopes,
// the variables taken out and the mount points made), with the places of the
// settings not given, the private folders whose walk stopped short, the git
// configuration files of which something was left out ("git_config": each file's
// path with the keys left out, those whose URLs lost their user and password, and
// why it was given empty) and the agent's configuration files whose copies start
// empty ("agent_config": each file's path and why) where there are any, as one JSON
// object.
std::string plan_record(const plan::Plan& plan, const std::filesystem::path& program, privacy::Agent agent,
                        const Noted& noted = {});

// Adds `lines` (each one JSON object and a line end) to a run's record of its
// sandboxes (`{task}.{run}.wall.jsonl` beside its trace), made when missing, written
// durably; `Io` when it cannot be. Each start's plan goes there (`plan_record`), a
// check's as well as an agent's.
std::expected<void, boundary::Error> add_to_record(const std::filesystem::path& file, std::string_view lines);

// The program and leading arguments that run `program` inside the wall (with the
// guard's rules when one is given). `NotInstalled` without bubblewrap, `Unusable`
// when it cannot make the namespaces here, `Missing` without the entry or the run's
// own folder, `KernelLacks` as `kernel_lacks` says; `Io` when a folder of its own
// cannot be made or the plan needs more words than bubblewrap takes. Before Landlock
// version 9, which keeps the agent from sockets made outside, the entry hides the
// host's sockets by mounts. The plan is in the result (`source::Wrapped::plan`).
std::expected<source::Wrapped, boundary::Error> wrap(const std::filesystem::path& program, const Reach& reach,
                                                     const source::Guard* guard,
                                                     const privacy::System& system = source::this_computer());
// The same in the scene given, not this computer's (`scene_of`).
std::expected<source::Wrapped, boundary::Error> wrap_in(const Scene& scene, const std::filesystem::path& program,
                                                        const Reach& reach, const source::Guard* guard,
                                                        const privacy::System& system);

// `boundary::start_notice_descriptor` when `arguments` (the sandbox program's) are
// ones `wrap` made, whose entry tells that the wall is set up; none otherwise.
std::optional<int> notice_of(std::span<const std::string> arguments);

// The name of the folders of an agent's own that the run keeps (its caches, its
// kept login and configuration) and of the agent in the run's record: "claude",
// "codex", "devin", "opencode", "grok", and "commands" for a run's own commands.
std::string_view agent_name(privacy::Agent agent);

// Why the wall cannot start a program, for a person: the error's sentence, and where
// the sandbox program is missing or unusable, the package that provides it and what
// it is for.
std::string reason(const boundary::Error& error);

// The one line a run gives when the wall cannot start `what` (an agent's name or a
// program): "cannot start {what} inside the run's sandbox: " and the reason.
std::string refusal(std::string_view what, const boundary::Error& error);

}  // namespace quorb_boundary::wall
