#pragma once
// The local task runner of one task store: this computer's settings, the engine
// program to launch and the replaceable host functions (launcher, connection probe,
// installed test, OpenCode model, clock, login identity). It builds and shapes the
// autostart policy of a workspace, applies task commands, stops tasks, says why a
// launched run was never admitted and waits for a task's checks.
//
// Every failure is one line of text meant for the person, with its kind
// (`quorb::runs::Error`): a caller tells a task that is busy or not running, a
// choice gone stale or a provider that is not there from a refusal. The runner has no
// threads and holds no lock between operations: each opens the task store afresh.
// A runner is used from one thread at a time; its function fields are the seams
// tests replace.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorb/runs/autostart.h"
#include "quorb/runs/error.h"
#include "quorb/runs/record.h"
#include "quorb/runs/settings.h"
#include "quorb/task/command.h"
#include "quorb/task/local_checks.h"
#include "quorb/task/record.h"
#include "route_contract/session/control.h"
#include "velquarine_chat/quorb_events.h"

namespace quorb::task::local {

using Provider = pellumbrix_loop::capacity::Provider;

// Where a shaped policy stands with the asked provider.
enum class Routing { none, applied, unmet };

using velquarine_chat::quorb_events::Runner;

// Who would run a turn, and its routes (the chosen one first) when someone can.
struct Forecast {
  Runner runner;
  std::optional<std::vector<autostart::Route>> routes;
};

struct Chosen {
  std::vector<autostart::Route> routes;
  Runner runner;
};

struct Shaped {
  autostart::Policy policy;
  Routing routing = Routing::none;
  std::optional<Provider> provider;
};

// "Codex", "Claude Code", "the Velquarine cloud", "Devin", "OpenCode", "Grok Build".
std::string_view display_name(Provider provider);

// The cancel reason of a stop the person who started the task asks for.
inline constexpr std::string_view person_stop_reason = "Stopped by the person who started it.";

class Local {
 public:
  using Settings = std::variant<settings::Quorb, quorb::runs::Error>;

  // Opens the runner of a store; never fails (a settings problem is kept as its error).
  static Local here(std::filesystem::path store);
  Local with_settings_result(Settings given) &&;

  std::expected<autostart::Policy, quorb::runs::Error> policy(std::string_view workspace) const;
  std::expected<autostart::Policy, quorb::runs::Error> policy_with(std::string_view workspace,
                                                                   const std::filesystem::path& controller) const;
  std::expected<Shaped, quorb::runs::Error> shaped(autostart::Policy policy, std::optional<Provider> provider,
                                                   bool only, bool read_only) const;
  static std::expected<void, quorb::runs::Error> apply(const std::filesystem::path& store, const Command& command);
  // Stops the task as the person who started it does: an issue flow's stop marker
  // (for a running flow) and a cancel with `reason`.
  std::expected<void, quorb::runs::Error> stop(std::string_view task,
                                               std::string_view reason = person_stop_reason) const;
  // Applies a cancel command with `reason` to a queued or running task, as
  // `quorb task cancel` does; the run's owner sees it and stops. A task that is
  // neither fails with "This task is not running." (`NotRunning`).
  static std::expected<void, quorb::runs::Error> cancel(const std::filesystem::path& store, std::string_view task,
                                                        std::string_view reason);

  // Reads the store's capacity and usage books and asks the policy to choose.
  Forecast forecast(const autostart::Policy& policy, Routing routing, std::optional<Provider> provider) const;
  // The forecast's routes, or the sentence for the person when nobody can run.
  std::expected<Chosen, quorb::runs::Error> choose_asking(const autostart::Policy& policy, Routing routing,
                                                          std::optional<Provider> provider) const;
  // Records the turn in the local record (saved before the engine starts) and
  // launches it: "Your coding login changed. Choose the model again.", the save's
  // text, or "Quorb could not start: {}".
  std::expected<void, quorb::runs::Error> launch(
      const autostart::Policy& policy, const std::vector<autostart::Route>& routes, const Runner& runner, Task task,
      Record& record, const std::optional<route_contract::session::control::Start>& start) const;
  // ---- session offers ----
  // The sessions the task's next turn may use on this computer, sealed.
  std::expected<route_contract::session::control::Offer, quorb::runs::Error> session_options(
      std::string_view task) const;
  std::expected<route_contract::session::control::Offer, quorb::runs::Error> session_offer(
      const autostart::Policy& policy, std::string_view task, std::uint64_t turn, std::uint64_t revision,
      const std::filesystem::path& worktree, const std::string& base,
      const std::optional<route_contract::session::control::Native>& native, bool has_images,
      const std::optional<std::string>& restore) const;
  // The saved native session of the task's latest run, from its trajectory log.
  static std::optional<route_contract::session::control::Native> native_session(const std::filesystem::path& store,
                                                                                std::string_view task_id,
                                                                                const Task& task);

  // ---- answering a session ----
  struct Selected {
    autostart::Policy policy;
    route_contract::session::control::Start start;
  };
  // Starts the task's next coding turn with `message`; the local record after the
  // turn was recorded and launched, or the sentence for the person.
  std::expected<Record, quorb::runs::Error> answer_session(
      std::string_view task_id, std::string_view message,
      const std::optional<route_contract::session::control::Request>& request) const;
  std::expected<Selected, quorb::runs::Error> select_session(
      autostart::Policy policy, const route_contract::session::control::Offer& offer,
      const route_contract::session::control::Request& request) const;

  // The task's retire lock, held while the returned value lives, and the restore
  // of a retired worktree: worktree retirement's own (`here` plugs them in); when
  // unset, nothing is held and a retired worktree is refused.
  using RetireHold = std::shared_ptr<void>;
  std::function<std::expected<RetireHold, quorb::runs::Error>(const std::filesystem::path& store,
                                                              std::string_view task)>
      retire_lock;
  std::function<std::expected<void, quorb::runs::Error>(const std::filesystem::path& store, Record& record)>
      retire_restore;

  // The local checks that build a local run's requirements: the suite script and
  // manifest written beside the grant (none: a policy that writes the workspace
  // then cannot launch).
  autostart::LocalRequirements local_requirements = &quorb::task::local_checks::requirements;

  Settings settings;
  std::filesystem::path store;
  std::filesystem::path worktrees;
  std::optional<std::filesystem::path> controller;
  std::shared_ptr<const autostart::Launch> launcher;
  std::function<pellumbrix_loop::capacity::Connection(Provider)> probe;
  std::function<bool(Provider)> installed;
  std::function<std::optional<std::string>()> opencode_model;
  std::function<std::uint64_t()> clock;
  std::function<std::optional<std::string>(Provider)> identify;
  // Whether the Codex login is an API key only (Codex routes then run as sessions).
  std::function<bool()> codex_api_key_only;
  // The decision service and generation addresses policies are built with.
  autostart::Endpoints endpoints = autostart::Endpoints::defaults();
};

namespace sessions {
// The policy's routes, then (under full access only) each claude route again on the
// Agent SDK unless already listed.
std::vector<autostart::Route> session_routes(const autostart::Policy& policy);
// Both paths made canonical and equal.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// The digest of the policy with its time, engine model and route order left out.
route_contract::digest::Digest policy_digest(const autostart::Policy& policy);
// "{device}:{inode}" of a real folder (not through a link), or none.
std::optional<std::string> folder_identity(const std::filesystem::path& folder);
}  // namespace sessions

// "Original task:\n{}\n\nLatest message:\n{}\n\nLatest result:\n{}", each part cut at
// a character boundary (4,096, 4,096 and 5,888 bytes).
std::string context_transfer_text(const Task& task, const Record& record, std::uint64_t turn);

// The display texts of the routes after the first, leaving out the providers the
// runner passed over for any reason but being near their limit.
std::vector<std::string> shown_fallbacks(const std::vector<autostart::Route>& routes, const Runner& runner);
// The session descriptor of a turn run on `configuration`.
route_contract::session::Descriptor session_descriptor(
    const Record& record, std::uint64_t turn, const adapter::Configuration& configuration,
    const std::optional<route_contract::session::control::Start>& start);
// The login hint of a provider ("run `codex login`", ...).
std::string_view login_hint(Provider provider);

// The engine program: VELQUARINE_QUORB_CONTROLLER made canonical, else the default.
// Found once per process for one setting, home folder and running program (so
// before this process launches any agent) and kept by its canonical path and its
// file's identity (device, inode, size, modification and change times): a later
// call gives that path while the file is the one found, and "The engine program
// {path} changed since Quorb found it; restart Velquarine to use the new one."
// (`Unavailable`) once it was replaced or rewritten, so that a program an agent
// put in its place is never launched. A search that found nothing is made again.
std::expected<std::filesystem::path, quorb::runs::Error> controller();
// What the detached start of a task's run (`repository --detach`) wrote of its
// refusal to the launch diagnostic it names (`repository-launch-{task}-….jsonl` in
// `folder`): the `error` of the last line that holds one, and its start `cause` where
// it names one (a run refused before its agent started), of the first such file
// changed since `since` (seconds). Read once the run's process has ended, it is all
// the process wrote. None where no file holds one.
struct LaunchRefusal {
  std::string error;
  std::optional<std::string> cause;
};
std::optional<LaunchRefusal> launch_refusal(const std::filesystem::path& folder, std::string_view task,
                                            std::uint64_t since);
// How a run's refused start is told: "Quorb did not start: {error}", and " (cause:
// {cause})" where it names one.
std::string refused_start(const LaunchRefusal& refusal);
// Why the task's launched run did not start, from the launch files of `folder`.
std::optional<std::string> unadmitted(const std::filesystem::path& folder, std::string_view task, std::uint64_t since,
                                      std::uint64_t now);
// How a run of a task ended, as the chat side tells it: its closing event (the run's
// trace, `store` joined with its trace file, read through the event mapper and ended
// with its result's ending word, the changes in `worktree`), and why its host refused
// to start it where it did (nothing of it ran). None for a run without a result.
struct RunEnding {
  velquarine_chat::quorb_events::QuorbEvent event;
  std::optional<std::string> refused;
};
std::optional<RunEnding> run_ending(const std::filesystem::path& store, const owner::Run& run, std::uint64_t turn,
                                    const std::filesystem::path& worktree);
// True once the task's checks are not running; false when `stopped` says so. A stop
// request on `wake` cuts the pause between polls short.
std::expected<bool, quorb::runs::Error> await_checks(const std::filesystem::path& store, std::string_view task,
                                                     const std::function<bool()>& stopped,
                                                     std::chrono::milliseconds poll = std::chrono::seconds(1),
                                                     const platform::clock::Clock& clock = platform::clock::real(),
                                                     std::stop_token wake = {});
// Each provider of the policy's routes once, in order of first appearance.
std::vector<Provider> names(const autostart::Policy& policy);
// 32 lower-case hex digits of fresh random bytes.
std::string nonce();
// 64 lower-case hex digits of the bytes' SHA-256.
std::string identity(std::string_view bytes);
std::filesystem::path hooks_log(const std::filesystem::path& store, std::string_view task, std::string_view phase);
// The text without control characters, cut after 200 characters.
std::string one_line(std::string_view text);

}  // namespace quorb::task::local
