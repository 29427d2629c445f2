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
//   - the private places of `private_places.h` hidden, in every home the account
//     has (the user database's and HOME's): an empty folder over a private folder,
//     the run's own empty read-only file over a private file, and over a holder an
//     empty folder into which its other entries are put back read-only;
//   - the account's runtime folder (as root all of /run/user), the sockets of the
//     system bus and the container engines, the terminal servers' folders and what
//     the environment's service variables name hidden; `/tmp` and `/var/tmp` are the
//     run's own temporary folder, into which what the run needs from them is put
//     back (its workspace, scratch and homes, the program's folders);
//   - the paths the agent uses put back where they lie inside something hidden, then
//     the sealed paths (the hook bridge's socket folder) and the workspace's Git
//     pointers, configuration and hooks read-only (a worktree configuration or
//     hooks folder missing in a Git folder the agent writes is the run's own empty
//     file or folder, which bubblewrap leaves empty there as its mount point), and
//     a linked worktree's shared refs and reflogs the run's own copy (`wall_git.h`);
//   - with a source guard, the guard's rules in the same order;
//   - GitHub's tokens, gh's folder, every service variable and the temporary
//     folder's (TMPDIR, TMP, TEMP: the program's is /tmp) taken out of the
//     environment;
//   - and the program started by the wall's entry (`entry.h`), which lets it write
//     only in the writable places (Landlock): its workspace and what Git writes for
//     work there, the run's scratch and temporary folder, the agent's own login and
//     state, the caches toolchains fill, `/dev` and `/proc` of its own. Everywhere
//     else a write is refused, as root and as an unprivileged user. Abstract Unix
//     sockets and signals stay within the agent's own domain; it joins a session
//     keyring of its own.
// A missing or unusable bubblewrap, a missing entry or a kernel without the Landlock
// the wall needs is an error: the program never runs outside the wall.
// On macOS the program runs under `/usr/bin/sandbox-exec` with the source guard's
// profile or the privacy-only profile, as before.
//
// A private place that does not exist when the program starts is not made, so there
// is nothing to hide there; the agent cannot make it either, outside the writable
// places.
//
// Argument building apart from the file tests of the places (`layout` looks at the
// file system), the once-per-process probe of bubblewrap and the making of a run's
// own folder. Any thread may call these.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_boundary/boundary.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/privacy.h"
#include "quorb_boundary/private_places.h"
#include "quorb_boundary/source.h"

namespace quorb_boundary::wall {

using Mount = plan::Mount;

// A run's own folder of the wall: its temporary folder (`temporary()`, bound at /tmp
// and /var/tmp inside) and the empty read-only file that covers each private file.
// Private (0700); removed with what is in it when dropped. Move-only.
class Folder {
 public:
  // Makes one inside `parent`.
  static std::expected<Folder, boundary::Error> make(const std::filesystem::path& parent);

  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path temporary() const { return temporary_in(path()); }
  std::filesystem::path empty_file() const { return empty_file_in(path()); }
  // The same within a run's own folder given by its path (`Reach::own`).
  static std::filesystem::path temporary_in(const std::filesystem::path& own) { return own / "tmp"; }
  static std::filesystem::path empty_file_in(const std::filesystem::path& own) { return own / "empty"; }

 private:
  boundary::Temporary folder_;
};

// What stays within the agent's reach beside the root as it is.
struct Reach {
  // Paths the agent uses (its workspace, the task store, the run's scratch, its own
  // configuration folder): put back as they are where they lie inside something
  // hidden; those with `write` are writable places.
  std::vector<privacy::Allowed> allowed;
  // Paths bound read-only onto themselves wherever they lie: the agent may use what
  // is in them but can neither change nor replace it.
  std::vector<std::filesystem::path> sealed;
  // More absolute paths to hide (an SSH agent's socket).
  std::vector<std::filesystem::path> hidden;
  // The agent whose own login and configuration stay; every other agent's are hidden.
  privacy::Agent agent = privacy::Agent::none;
  // The workspace, whose Git pointers, configuration and hooks stay read-only.
  std::optional<std::filesystem::path> workspace;
  // Folders the program is started from (its PATH): put back read-only where the
  // run's temporary folder replaced them.
  std::vector<std::filesystem::path> readable;
  // The run's own folder (`Folder::path`).
  std::filesystem::path own;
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
  // The folders of the program's PATH, put back read-only where the run's temporary
  // folder replaced them.
  std::vector<std::filesystem::path> searched;
};

// What the wall makes of a scene for one program: the mounts in order, and the
// writable places of the entry's rules.
struct Layout {
  std::vector<Mount> mounts;
  std::vector<std::filesystem::path> write_beneath;
  std::vector<std::filesystem::path> write_files;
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
// names.
Scene scene_of(const privacy::System& system, const Variable& variable);

// The mounts that hide the private places of the scene's homes, its runtime folder
// and outside services and `reach.hidden`, replace the temporary folders with the
// run's own, put back what `reach` keeps and, with a guard, apply its rules: shallower
// paths first, and at equal depth a hiding before a guard's read-only rule, before
// what is put back, before a sealed path; a mount that changes nothing is left out.
// With them the writable places.
Layout layout(const Scene& scene, const Reach& reach, const source::Guard* guard = nullptr);

// The program and leading arguments that run `program` inside the wall (with the
// guard's rules when one is given). `NotInstalled` without bubblewrap, `Unusable`
// when it cannot make the namespaces here, `Missing` without the entry or the run's
// own folder, `KernelLacks` without Landlock or, before its version 6, without its
// scope of abstract sockets and signals.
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

// Why the wall cannot start a program, for a person: the error's sentence, and where
// the sandbox program is missing or unusable, the package that provides it and what
// it is for.
std::string reason(const boundary::Error& error);

// The one line a run gives when the wall cannot start `what` (an agent's name or a
// program): "cannot start {what} inside the run's sandbox: " and the reason.
std::string refusal(std::string_view what, const boundary::Error& error);

}  // namespace quorb_boundary::wall
