#pragma once
// A step that runs the agent's work after or between its turns: a check's cargo,
// npm, make, test runner or shell on the agent's checkout. It runs inside the same
// wall as the agent (`wall.h`: the private places, the outside services' sockets and
// the runtime folder hidden, a temporary folder of its own at /tmp, the entry's
// Landlock write rules and scopes, no service variable and no GitHub token in its
// environment), or not at all:
//   - the checkout is read-only, its Git pointers and folder with it, so that nothing
//     a step writes there is in the change the product commits afterwards;
//   - its own build output (cargo's target folder and the like), named by the caller
//     and lying outside the checkout, is writable, with the caches toolchains fill
//     (the wall's own for a step's commands, decided with the agent's: Cargo's
//     registry and Git checkouts among them, wherever CARGO_HOME puts them);
//   - it is given what the person's settings give every agent, read-only where the
//     agent's is;
//   - the network stays as the agent has it, or is off (its loopback only);
//   - a pinned program runs as the bytes it was pinned with.
// `check_reach` is the reach of such a step on a checkout, in one place; `command`
// wraps a program in it, setting the plan's network and pinned program (only
// `plan::arguments` writes bubblewrap's words), and gives its plan as the run's
// record writes it, which the caller adds to its record. A wall that cannot be made here is the error, and the
// program never runs outside it; a start whose sandbox set-up failed after the wall
// was made is told apart by `unstarted`.
//
// Argument building apart from the wall's file tests, its once-per-process probe of
// bubblewrap and the making of the step's own folder. Any thread may call these.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/privacy.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/wall.h"
#include "supervise/supervise.h"

namespace quorb_boundary::step {

struct Step {
  // The agent's checkout: the step's working folder, read-only.
  std::filesystem::path checkout;
  // The checkout is the run's own copy of the tree the checks are on, not the
  // agent's: writable, so that what a check must write in it (a package's lock file)
  // stays in the copy, which nothing commits.
  bool own_checkout = false;
  // The agent's checkout where `checkout` is a copy of its tree: not given, but
  // what the agent wrote there is the agent's, so that no link in it is followed
  // (a virtual environment of the workspace on the step's PATH). A checkout that is
  // the agent's own is that already.
  std::optional<std::filesystem::path> workspace;
  // The step's own writable places (folders or files), outside the checkout.
  std::vector<std::filesystem::path> output;
  // Folders the step reads (its programs', a seal's), put back read-only where
  // something hidden holds them.
  std::vector<std::filesystem::path> readable;
  // The places the person's settings give every agent (`quorb.agent_reads`,
  // read-only, and `quorb.agent_writes`): a check is given what the agent was.
  std::vector<privacy::Allowed> settings;
  // The step's environment as far as the wall reads it (`wall::environment_of`):
  // its PATH's folders under a home, its toolchains and where its tools keep their
  // caches (Cargo's under CARGO_HOME among them: the wall decides which of them are
  // the step's own).
  std::vector<std::pair<std::string, std::string>> environment;
  // Off: a network namespace of its own, loopback only.
  bool network = true;
  // The program's bytes as they were pinned, laid over its path inside.
  std::optional<boundary::Pinned> pinned;
  // Where the step's own folder is made; empty: this process's temporary folder.
  std::filesystem::path own_parent;
};

// The reach of a check on a checkout, in the run's own folder `own`: the step's
// facts as the wall takes them (`wall::given` decides what they give).
wall::Reach check_reach(const Step& step, const std::filesystem::path& own);

// A step ready to start: its command (the sandbox program with the wall's words and
// the program's own arguments, a session of its own, the wall's start notice; the
// caller sets its environment and working folder), the places it may write as the
// entry's rules name them, its own folder, which must stay until it has ended, and
// its plan as the run's record writes it.
struct Walled {
  platform::process::Command command;
  std::vector<std::filesystem::path> writes;
  std::shared_ptr<const wall::Folder> folder;
  // The step's plan as a line of the run's record of its sandboxes
  // (`wall::plan_record`), for the caller to add to its record (`wall::record`).
  std::string record;
};

// The step `program` (absolute) with `arguments` inside the wall, its own folder made
// in `Step::own_parent`. The error is the wall's (`wall::wrap`), or why
// the folder or the pinned program's descriptor could not be made.
std::expected<Walled, boundary::Error> command(const Step& step, const std::filesystem::path& program,
                                               std::span<const std::string> arguments,
                                               const privacy::System& system = source::this_computer());

// Why a step that ended never ran: its sandbox's set-up failed after the wall was
// made (bubblewrap stopped working, a place went away), in one sentence naming
// `what` and what bubblewrap said; none for a step that started.
std::optional<std::string> unstarted(std::string_view what, const supervise::Ended& ended);

}  // namespace quorb_boundary::step
