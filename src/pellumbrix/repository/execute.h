#pragma once
// The repository mode's body: one admitted Quorb task run through its engine
// stages as the task's execution owner. `execute` checks the grant and its
// adapter configuration, orders the stages, refuses (recorded in the task) a run
// this computer cannot hold in the run's sandbox (`sandbox_refusal`) before anything
// of it is built, admits the run through the host, refuses (recorded as well) a start
// the admission refused (`Host::start_refusal`) and images no stage takes, writes the
// run's opening trace steps, runs the stages,
// completes the task's independent checks when they are due, retires the worktree
// and gives the final task record, or a `Failure` with its start cause.
//
// Runs on the caller's thread, once per process, and blocks it until the run ends.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pellumbrix/repository/decision.h"
#include "pellumbrix/repository/failure.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix/repository/recipe.h"
#include "pellumbrix/repository/stages.h"
#include "quorb/task/record.h"

namespace pellumbrix::repository {

// What `execute` reaches of the rest of the system.
struct Services {
  Admit admit;
  // Admits a run only to record its refused start; none: `admit` does.
  AdmitRefused admit_refused;
  Engines engines;
  recipe::Lookup environment;               // VELQUARINE_DELEGATE_RECIPE
  std::function<std::uint64_t()> unix_now;  // Unix seconds
  // Completes the independent checks of a task whose checks are running (store,
  // task id); empty: not in this build.
  std::function<std::expected<quorb::task::Task, std::string>(const std::filesystem::path&, std::string_view)>
      complete_checks;
  // Retires the task's worktree (store, task id); its outcome is ignored.
  std::function<void(const std::filesystem::path&, std::string_view)> retire;
  // Prepares the delegate's turn; none: the recipe stays off.
  std::shared_ptr<const quorb_delegate::recipe::Preparer> preparer;
  // The clock of the recipe's ahead wait.
  const platform::clock::Clock* clock = &platform::clock::real();
  // Why this computer cannot hold the run's sandbox: no bubblewrap, or a kernel
  // without the Landlock it needs (the reason of `quorb_boundary::wall::sandbox_lacks`),
  // or none; unset: this computer's.
  std::function<std::optional<std::string>()> sandbox_lacks;
  // The run was started detached, and nobody but its diagnostic file sees what it
  // prints: a start that fails after the grant was read (a route it cannot use, a
  // decision client that differs) is also recorded in the task through
  // `record_refusal`, so the task does not stay queued.
  bool record_refusals = false;
};

std::expected<quorb::task::Task, Failure> execute(Decision decision, const std::filesystem::path& store,
                                                  std::string_view grant, const Services& services);

// Records in the task that its run could not start: admits the run through
// `services.admit_refused` (else `services.admit`), which builds nothing of its
// confinement, and ends it at once, refused, with the failure's message as its host
// fault (the task ends failed, as `quorb task view` and the scheduler show).
// Nothing is recorded when the run cannot be admitted (another task runs in the
// project, the grant no longer fits the task): the task then stays as it was.
void record_refusal(const std::filesystem::path& store, std::string_view grant, const Failure& failure,
                    const Services& services);

// The refusal of a run whose stages start a program inside the run's sandbox on a
// computer that cannot hold it ("cannot start {engine} inside the run's sandbox: the
// sandbox program ... is not installed ...", "...: this kernel lacks ..."), with the
// admission cause; none when the run may start. A
// detached launch asks it before it starts the run's owner: the refusal is then
// recorded in the task (`record_refusal`) and the launch refused with it.
std::optional<Failure> sandbox_refusal(const std::vector<Stage>& stages, Access access, const Services& services);
std::optional<Failure> launch_refusal(const std::filesystem::path& store, std::string_view grant,
                                      const Services& services);

// "repository-{task id}-1".
std::string session_label(std::string_view task_id);

// Why the task's run did not finish, as the one line the mode prints on standard
// error for it ("the run failed: Quorb stopped before finishing: ...", as the chat
// side says it, from the run's trace); none for an execution that finished.
std::optional<std::string> unfinished_execution(const std::filesystem::path& store, const quorb::task::Task& task);

// Whether the finished task's run could not keep its record whole because the disk
// was full (its result ends "disk_full"): the sentence that says so and names the
// run's trace file under `store`; none for every other task. The mode prints it on
// standard error and does not end in success.
std::optional<std::string> incomplete_record(const std::filesystem::path& store, const quorb::task::Task& task);

}  // namespace pellumbrix::repository
