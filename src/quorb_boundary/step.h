#pragma once
// A step that runs the agent's work after or between its turns, or prepares the
// agent's worktree: a check's cargo, npm, make, test runner or shell on the agent's
// checkout, the programs git starts on its files, the repository's worktree hooks.
// It runs inside the same wall as the agent (`wall.h`: the private places, the
// outside services' sockets and the runtime folder hidden, a temporary folder of its
// own at /tmp, the entry's Landlock write rules and scopes, no service variable and no
// GitHub token in its environment), or not at all:
//   - a check's checkout is read-only, its Git pointers and folder with it, so that
//     nothing a step writes there is in the change the product commits afterwards; a
//     copy of the tree made for the checks is writable, and a worktree the step
//     prepares is given as the agent's workspace is (writable, its Git pointers
//     read-only, its Git folder the run's own copy), with a source guard's rules
//     where the step takes one;
//   - its own build output (cargo's target folder and the like), named by the caller
//     and lying outside the checkout, is writable, with the caches toolchains fill
//     (the wall's own for a step's commands, decided with the agent's: Cargo's
//     registry and Git checkouts among them, wherever CARGO_HOME puts them), which
//     are its repository's, kept for that repository's runs alone (`caches_of`);
//   - it is given what the person's settings give every agent, read-only where the
//     agent's is;
//   - the network stays as the agent has it, or is off (its loopback only);
//   - a pinned program runs as the bytes it was pinned with.
// `reach` is the one place where a run's facts become what the wall is given, for a
// step and for the run's own programs alike (the run's host adds its agent's); `command`
// wraps a program in it, setting the plan's network and pinned program (only
// `plan::arguments` writes bubblewrap's words), and adds its plan as a line to the
// run's record of its sandboxes (`Record`), which every step names, or says it keeps
// none. A wall that cannot be made here is the error, and the program never runs
// outside it; a start whose sandbox set-up failed after the wall was made is told
// apart by `unstarted`.
//
// Argument building apart from the wall's file tests, its once-per-process probe of
// bubblewrap, the making of the step's own folder and the line added to its record.
// Any thread may call these, and share a `Record`.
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

// Where the plans of a run's walls go: its record of its sandboxes
// (`{task}.{run}.wall.jsonl` beside its trace, the issue flow's, the worktree hooks'),
// one line each (`wall::plan_record`, added by `wall::add_to_record`), or nowhere, for
// a caller that keeps no record and says so (`none`). A record may lead with lines of
// its owner's (the host's note on settings it could not read), written before the
// first plan it adds; its copies share them, so that they are written once. Copies may
// be used from any thread: their plans are added one at a time.
class Record {
 public:
  static Record none();
  // The record in `file`, led by `lead` (whole lines, each with its line end).
  static Record in(std::filesystem::path file, std::string lead = {});
  // The record a caller may keep: in `file`, none where it keeps none.
  static Record of(const std::optional<std::filesystem::path>& file);

  // Where it is; none for `none`.
  std::optional<std::filesystem::path> file() const;
  // Adds the plan line `plan` (one JSON object, without its line end), the lead first
  // where it was not written yet. Nothing for `none` or an empty plan; `Io` when it
  // cannot be written.
  std::expected<void, boundary::Error> add(std::string_view plan) const;

 private:
  struct Kept;
  explicit Record(std::shared_ptr<Kept> kept) : kept_(std::move(kept)) {}
  std::shared_ptr<Kept> kept_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// What a step's checkout is to it.
enum class Checkout {
  // The agent's checkout, which a check runs on: read-only and sealed.
  checked,
  // The run's own copy of the tree the checks are on, not the agent's: writable, so
  // that what a check must write in it (a package's lock file) stays in the copy,
  // which nothing commits.
  copy,
  // The agent's worktree, which the step prepares or cleans up (the worktree hooks):
  // the workspace of the wall, writable.
  work,
};

struct Step {
  // The record its plan goes to, the places the person's settings give every agent
  // (`quorb.agent_reads`, read-only, and `quorb.agent_writes`: a check is given what
  // the agent was), and its environment as far as the wall reads it
  // (`wall::environment_of`: its PATH's folders under a home, its toolchains and
  // where its tools keep their caches, Cargo's under CARGO_HOME among them: the wall
  // decides which of them are the step's own). Every step names all three.
  Step(Record record, std::vector<privacy::Allowed> settings, Environment environment)
      : record(std::move(record)), settings(std::move(settings)), environment(std::move(environment)) {}

  Record record;
  std::vector<privacy::Allowed> settings;
  Environment environment;
  // The step's working folder, and what it is to the step.
  std::filesystem::path checkout;
  Checkout kind = Checkout::checked;
  // The agent's checkout where `checkout` is a copy of its tree: not given, but
  // what the agent wrote there is the agent's, so that no link in it is followed
  // (a virtual environment of the workspace on the step's PATH). A checkout that is
  // the agent's own is that already.
  std::optional<std::filesystem::path> workspace;
  // The step's own writable places (folders or files), outside the checkout.
  std::vector<std::filesystem::path> output;
  // Places given as they are, read-only or writable (the run's task store, scratch
  // and install prefix; a worktree's source checkout), put back where something
  // hidden holds them.
  std::vector<privacy::Allowed> given;
  // Folders the step reads (its programs', a seal's), put back read-only where
  // something hidden holds them.
  std::vector<std::filesystem::path> readable;
  // Paths bound read-only onto themselves (a repository's origin on this computer),
  // and more to hide (an SSH agent's socket).
  std::vector<std::filesystem::path> sealed;
  std::vector<std::filesystem::path> hidden;
  // Git configuration files of the step's own it reads (a Git folder the caller made
  // with the repository's configuration), whose includes the wall gives as the run's
  // copies without credentials, as it gives those it finds (`wall::Reach::git_configs`).
  std::vector<std::filesystem::path> git_configs;
  // The source guard whose rules the wall applies in the same order (a worktree's);
  // none: no guard. Not owned: it outlives `command`.
  const source::Guard* guard = nullptr;
  // Off: a network namespace of its own, loopback only.
  bool network = true;
  // The program's bytes as they were pinned, laid over its path inside.
  std::optional<boundary::Pinned> pinned;
  // Where the step's own folder is made; empty: this process's temporary folder.
  std::filesystem::path own_parent;
};

// The repository a run's commands and steps keep their caches for
// (`wall::Reach::caches_of`): the common Git folder of the checkout's repository (its
// `.git` folder, or the folder its `.git` file names, through that folder's
// `commondir`), canonical; the checkout itself, canonical, where it is no Git
// checkout.
std::filesystem::path caches_of(const std::filesystem::path& checkout);

// What the wall gives of the step's facts, in the run's own folder `own`, beside what
// `base` holds (an agent's own: who it is, the sockets it may reach, its environment,
// which the step's stands in for where it names none): the one place where a run's
// facts become a `wall::Reach` (`wall::given` decides what they give). A run's own
// commands and its steps (no agent) keep the caches of the checkout's repository
// (`caches_of`, of the agent's checkout where the step's is a copy of it).
wall::Reach reach(const Step& step, const std::filesystem::path& own, wall::Reach base = {});

// A step ready to start: its command (the sandbox program with the wall's words and
// the program's own arguments, a session of its own, the wall's start notice; the
// caller sets its environment and working folder), the places it may write as the
// entry's rules name them, its own folder, which must stay until it has ended, and
// its plan as the run's record holds it.
struct Walled {
  platform::process::Command command;
  std::vector<std::filesystem::path> writes;
  std::shared_ptr<const wall::Folder> folder;
  // The step's plan, a line of the run's record of its sandboxes (`wall::plan_record`),
  // added to the step's record.
  std::string record;
  // Why that line could not be added to the record (the caller's evidence lacks it);
  // none where it was, or where the step keeps no record.
  std::optional<boundary::Error> unrecorded = std::nullopt;
};

// The step `program` (absolute) with `arguments` inside the wall, its own folder made
// in `Step::own_parent`, its plan added to `Step::record`. The error is the wall's
// (`wall::wrap`), or why the folder or the pinned program's descriptor could not be
// made; a plan that could not be recorded is no error (`Walled::unrecorded`).
std::expected<Walled, boundary::Error> command(const Step& step, const std::filesystem::path& program,
                                               std::span<const std::string> arguments,
                                               const privacy::System& system = source::this_computer());

// Why a step that ended never ran: its sandbox's set-up failed after the wall was
// made (bubblewrap stopped working, a place went away), in one sentence naming
// `what` and what bubblewrap said; none for a step that started.
std::optional<std::string> unstarted(std::string_view what, const supervise::Ended& ended);

}  // namespace quorb_boundary::step
