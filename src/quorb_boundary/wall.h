#pragma once
// The run's sandbox for an outside agent: the program the run starts outside the
// command boundary (an agent's command line, the native engine's commands under a
// login environment), wrapped so that it and every process it starts keep away from
// the person's private places.
//
// On Linux the program runs under bubblewrap with the root as it is (read and write as
// before), a fresh `/dev`, its own PID namespace with its own `/proc` (no other
// process of the account is visible, nor its environment; every process the agent
// starts ends when the agent does, whatever session it made), its own IPC, UTS and
// cgroup namespaces, no capability (in a user namespace of its own where the machine
// makes one), `--die-with-parent`, and the private places of `private_places.h`
// hidden: an empty folder over a private folder, an empty file (the null device) over
// a private file, and over a holder an empty folder into which its other entries are
// put back; then the paths the agent uses that lie inside a private place put back
// as they are, and the sealed paths (the hook bridge's socket folder) read-only. With
// a source guard, the one bubblewrap also carries the guard's rules. GitHub's tokens,
// gh's folder and the SSH agent are taken out of the environment. A missing or
// unusable bubblewrap is an error: the program never runs outside the wall.
// On macOS the program runs under `/usr/bin/sandbox-exec` with the source guard's
// profile or the privacy-only profile, as before.
//
// A private place that does not exist when the program starts is not made, so there
// is nothing to hide there; the wall hides what the home holds.
//
// Pure argument building apart from the file tests of the places (`hiding` looks at
// the file system) and the once-per-process probe of bubblewrap. Any thread may call
// these.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorb_boundary/boundary.h"
#include "quorb_boundary/privacy.h"
#include "quorb_boundary/private_places.h"
#include "quorb_boundary/source.h"

namespace quorb_boundary::wall {

// What stays within the agent's reach beside the root as it is.
struct Reach {
  // Paths the agent uses (its workspace, the task store, the run's scratch, its own
  // configuration folder): put back as they are where they lie inside a private place.
  std::vector<privacy::Allowed> allowed;
  // Paths bound read-only onto themselves wherever they lie: the agent may use what
  // is in them but can neither change nor replace it.
  std::vector<std::filesystem::path> sealed;
  // More absolute paths to hide (an SSH agent's socket).
  std::vector<std::filesystem::path> hidden;
  // The agent whose own login and configuration stay; every other agent's are hidden.
  privacy::Agent agent = privacy::Agent::none;
};

// One mount, in bubblewrap's terms.
struct Mount {
  enum class How { empty_folder, empty_file, keep, keep_read_only, link };
  How how;
  std::filesystem::path path;
  std::filesystem::path target;  // `link`: what the link names

  friend bool operator==(const Mount&, const Mount&) = default;
};

// The account's runtime folder ("/run/user/UID").
std::filesystem::path runtime_folder();

// The socket folders of the terminal servers this account may run outside the run
// (tmux's "tmux-UID" in TMUX_TMPDIR or /tmp, screen's SCREENDIR or
// "/run/screen/S-NAME"): a program that reaches one has the server run commands
// outside the wall, so the wall hides them as it hides the private places.
std::vector<std::filesystem::path> terminal_server_folders();

// The mounts that hide the private places of `home` (none: only the runtime places
// and `reach.hidden`) and of `runtime`, put back what `reach` keeps and, with a guard,
// apply its rules: shallower paths first, and at equal depth a hiding before a
// guard's read-only rule, before what is put back, before a sealed path.
std::vector<Mount> hiding(const std::optional<std::filesystem::path>& home, const std::filesystem::path& runtime,
                          const Reach& reach, const source::Guard* guard = nullptr);

// bubblewrap's options for the mounts, in order.
std::vector<std::string> mount_arguments(std::span<const Mount> mounts);

// The program and leading arguments that run `program` inside the wall (with the
// guard's rules when one is given). `NotInstalled` without bubblewrap, `Unusable`
// when it cannot make the namespaces here.
std::expected<source::Wrapped, boundary::Error> wrap(const std::filesystem::path& program, const Reach& reach,
                                                     const source::Guard* guard,
                                                     const privacy::System& system = source::this_computer());

// `boundary::start_notice_descriptor` when `arguments` (the sandbox program's) are
// ones `wrap` made, whose program tells that the wall is set up; none otherwise.
std::optional<int> notice_of(std::span<const std::string> arguments);

// The one line a run gives when the wall cannot start `what` (an agent's name or a
// program): what failed, the package that provides bubblewrap, and what it is for.
std::string refusal(std::string_view what, const boundary::Error& error);

}  // namespace quorb_boundary::wall
