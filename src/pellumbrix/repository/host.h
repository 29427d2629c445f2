#pragma once
// The narrow view of an admitted repository run that the repository mode's
// stages use: the trace, the run's fault and cancellation, its ending, its cost
// and the few facts of the task the stages read. The task adapter host
// (`quorb::task::adapter::Host`) implements it; tests use a recording host.
//
// A `Host` is the admitted run: it holds the task's owner lock until it is
// dropped. It belongs to the thread that runs the stages, except `cancelled`,
// which a watcher thread may call at the same time.
//
// `Admit` is how the mode gets one: given the task store folder and the grant's
// bytes it takes the owner lock, checks the grant against the task and records
// the admission, or gives the task store's error.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atif/document.h"
#include "quorb/task/adapter.h"
#include "quorb/task/error.h"
#include "quorb/task/owner/run.h"
#include "quorb/task/record.h"
#include "quorb_boundary/wall.h"

namespace quorb_boundary::boundary {
class Boundary;
}  // namespace quorb_boundary::boundary

namespace route_contract::observation {
struct Observation;
}  // namespace route_contract::observation

namespace quorb_sdk::observation {
struct Claude;
}  // namespace quorb_sdk::observation

namespace pellumbrix::repository::claude_sdk::live {
class PendingBook;
}  // namespace pellumbrix::repository::claude_sdk::live

namespace pellumbrix::repository {

using Json = nlohmann::ordered_json;

// How one admitted command went.
struct CommandRun {
  std::string output;
  std::optional<std::int32_t> exit;
  double seconds = 0;
  bool timed_out = false;
};

// One attached image: its media type and bytes, in the task's order.
struct AttachedImage {
  std::string media_type;
  std::vector<std::uint8_t> bytes;
};

class Host {
 public:
  virtual ~Host() = default;

  // The admitted configuration.
  virtual const quorb::task::adapter::Configuration& configuration() const = 0;
  // The task store folder (also the folder of the capacity book).
  virtual const std::filesystem::path& store_directory() const = 0;
  // The task's source checkout.
  virtual const std::filesystem::path& checkout() const = 0;
  // "/workspace" in a container run, the checkout path otherwise.
  virtual std::string execution_workspace() const = 0;
  // The engine's opening prompt and the task's own prompt text.
  virtual std::string engine_prompt() const = 0;
  virtual std::string prompt() const = 0;
  // The frozen check context as its JSON object.
  virtual Json check_context() const = 0;
  // Whether the task carries check requirements of its own.
  virtual bool has_own_checks() const = 0;

  // The program and arguments that run the same command inside the run's
  // sandbox (`quorb_boundary::wall`: the private places hidden, with the
  // source-checkout guard's rules when the run has one), keeping what `reach` names;
  // an empty program when the sandbox cannot start it here (the run then has its
  // host fault).
  virtual std::pair<std::string, std::vector<std::string>> private_argv(
      const std::string& program, const std::vector<std::string>& arguments,
      const quorb_boundary::wall::Reach& reach) const = 0;
  // The (name, value) pairs a guarded engine process must get; empty without a
  // guard or Git additions.
  virtual std::vector<std::pair<std::string, std::string>> guard_environment() const = 0;

  // Runs one admitted command as a supervised effect recorded in the trace.
  virtual quorb::task::Result<CommandRun> command(std::chrono::seconds limit, std::string_view command) = 0;
  // Runs one check of the agent's work (a recipe's frozen check) the same way, as a
  // step inside the run's sandbox with the worktree read-only. (The default runs it
  // as `command` does, for hosts that have no sandbox of their own.)
  virtual quorb::task::Result<CommandRun> check(std::chrono::seconds limit, std::string_view command);
  // Reads at most `limit` bytes of a file as an admitted effect; none when there
  // is nothing to read.
  virtual quorb::task::Result<std::optional<std::string>> read(std::string_view path, std::size_t limit) = 0;
  // Takes the task's pending steer messages, recording each in the trace.
  virtual std::vector<std::string> steering() = 0;
  // Appends an effect's intent before anything is sent: its id.
  virtual quorb::task::Result<std::string> effect(std::string_view kind, const Json& intent) = 0;
  // Appends the observed result of an effect.
  virtual quorb::task::Result<void> result(std::string_view id, std::string_view kind, const Json& result) = 0;

  // The task's attached images, in order.
  virtual quorb::task::Result<std::vector<AttachedImage>> images() = 0;
  // Appends one step to the run's trace.
  virtual quorb::task::Result<void> append(const atif::document::Step& step) = 0;
  // Records the run's host fault; only the first one stays.
  virtual void fail(std::string_view message) = 0;
  // Whether the run must stop. Any thread may call it.
  virtual bool cancelled() = 0;

  // The task's id. (Added for the agent stages; the default is empty.)
  virtual std::string task_id() const;
  // Why the run may not start, for a host admitted only to record that (a main
  // checkout, a computer that cannot hold its sandbox); none for a run that may
  // start. (The default: none.)
  virtual std::optional<std::string> start_refusal() const;
  // Why the run's sandbox cannot give the agent the repository's origin, what to do
  // included, for a run that starts an agent in it; none when it can. (The default:
  // none.)
  virtual std::optional<std::string> origin_refusal();
  // The JSON value the newest earlier run of the task noted under `key` in its
  // trace, or none. (The default finds none.)
  virtual std::optional<Json> earlier_note(std::string_view key) const;
  // The task owner's login-shell environment as (name, value) pairs, read once
  // per run; none when it could not be read. (The default has none.)
  virtual std::optional<std::vector<std::pair<std::string, std::string>>> login_environment();
  // The identity of the run's workspace folder, "{device}:{inode}", or the task
  // error. (The default gives the checkout's.)
  virtual quorb::task::Result<std::string> workspace_identity() const;

  // The XAI_API_KEY value the owner's login shell had, apart from its variables.
  // (The default: the value among `login_environment`'s pairs, if any.)
  virtual std::optional<std::string> login_xai_key();
  // The engine boundary of a run whose access is not full, with `extra` as more
  // readable paths; the host's error otherwise. (The default refuses.)
  virtual quorb::task::Result<quorb_boundary::boundary::Boundary> engine_boundary(
      std::span<const std::filesystem::path> extra) const;
  // The environment of an engine process inside `boundary`. (The default refuses.)
  virtual quorb::task::Result<std::vector<std::pair<std::string, std::string>>> bounded_environment(
      const quorb_boundary::boundary::Boundary& boundary) const;

  // Checks that a route-contract observation belongs to the run and writes it as
  // a system step with an empty message and the observation under
  // "quorb_observation"; the refusal's text otherwise. (The default writes it.)
  virtual std::expected<void, std::string> observe(const route_contract::observation::Observation& observation);
  // A fresh observation recorder for Claude Code with the run's scope. (The
  // default: host "local", the task id, turn and generation 0.)
  virtual quorb_sdk::observation::Claude observations() const;

  // Opens the run's pending-request book for Claude Code's approvals and
  // questions, scoped as the recorder names the run; the task error's sentence
  // when the host refuses. (The default refuses: the book is the task store's.)
  virtual std::expected<std::shared_ptr<claude_sdk::live::PendingBook>, std::string> pending(
      const quorb_sdk::observation::Claude& recorder);
  // The folder of the usage book. (The default: the task store folder.)
  virtual std::filesystem::path usage_folder() const;
  // Keeps the run's frozen check scripts, in order, for the independent checks.
  // (The default keeps none: a host with independent checks overrides it.)
  virtual void freeze_checks(std::vector<std::string> scripts);

  // The cost amounts `finish` records.
  virtual quorb::task::owner::Cost cost() const = 0;
  virtual void set_cost(quorb::task::owner::Cost cost) = 0;
  // Closes the run with its ending, completion flag and summary record.
  virtual quorb::task::Result<quorb::task::Task> finish(std::string_view ending, bool completed, Json summary) = 0;
};

using Admit = std::function<quorb::task::Result<std::unique_ptr<Host>>(const std::filesystem::path& store,
                                                                       std::string_view grant)>;
// The same, for a run whose start is refused for `why`: it takes the owner lock and
// records the admission without building anything of the run's confinement, so that
// the run can be ended at once with the refusal.
using AdmitRefused = std::function<quorb::task::Result<std::unique_ptr<Host>>(
    const std::filesystem::path& store, std::string_view grant, std::string_view why)>;

// Adds two costs: an amount is known only when both sides know it, and the sum
// stops at the largest 64-bit unsigned value.
quorb::task::owner::Cost add(const quorb::task::owner::Cost& left, const quorb::task::owner::Cost& right);

// Appends a system step saying `message` (with `value` under `key`); the outcome
// of the append is ignored.
void note(Host& host, std::string_view message);
void note(Host& host, std::string_view message, std::string_view key, const Json& value);

}  // namespace pellumbrix::repository
