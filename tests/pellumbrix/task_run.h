#pragma once
// A repository task on the real task store: a linked worktree of a one-commit
// repository, a store holding task "t1" for it, its grants, and the built program
// run on it. Shared by the task-host tests of every stage.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "quorb/task/adapter.h"
#include "quorb/task/store.h"
#include "support/temp_dir.h"

namespace task_run {

using Json = nlohmann::ordered_json;

struct TaskRun {
  test_support::TempDir dir;
  std::filesystem::path workspace = std::filesystem::canonical(dir.path()) / "ws";
  std::filesystem::path store = std::filesystem::canonical(dir.path()) / "store";
  // Where a fake agent records what it was given and leaves its marks: a folder the
  // person's settings in the run's HOME ("home/.velquarine/settings.json") give
  // every agent to write.
  std::filesystem::path records = std::filesystem::canonical(dir.path()) / "records";

  // The chat side's image bytes attached to the task, if any. The worktree holds
  // "form.html" and "tests/test_x.py" (a failing test).
  explicit TaskRun(std::optional<std::string> image = std::nullopt,
                   std::string prompt = "Make the button send the form.");

  quorb::task::Task task() const;
  // The grant of the task's first run on one native Claude route.
  std::string grant(std::uint64_t revision_offset = 0) const;
  std::string grant_for(quorb::task::adapter::Configuration configuration, std::uint64_t revision_offset = 0) const;
  void cancel() const;
  // A follow-up message, which the task's next run works on.
  void follow_up(std::string prompt) const;
  // The first run's trace, one value per line.
  std::vector<Json> trace() const;
  // Run number `k`'s trace.
  std::vector<Json> trace_of(std::uint64_t k) const;
};

// A copy of the recorded agent stream `name` (in tests/quorb_delegate/streams) in
// "bin" of the run's folder, beside the fake agents: the run's sandbox shows a fake
// agent its own folder, where the source tree may lie in a temporary folder it hides.
std::filesystem::path stream_beside(const TaskRun& run, std::string_view name);

// Gives the task's worktree a Cargo workspace, committed: "Cargo.toml" naming the
// member "crates/x", whose own "Cargo.toml" and integration test
// "crates/x/tests/flow.rs" it holds.
void add_crate(const TaskRun& run);

// How many trace steps carry `key` among their extensions.
std::size_t steps_noting(const std::vector<Json>& trace, std::string_view key);
// The first trace step carrying `key` among its extensions, if any.
std::optional<Json> step_noting(const std::vector<Json>& trace, std::string_view key);
// What the steps noting `key` note under it, in trace order.
std::vector<Json> notes_of(const std::vector<Json>& trace, std::string_view key);

struct ProgramRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Runs the built program with only the test's variables (and `more`) and a fake
// `claude`. The maker's decision API and relay point at a closed loopback port.
ProgramRun run_program(const TaskRun& run, const std::filesystem::path& claude, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& more = {});
// The same, started and left running: `finish_program` reads it out to its end.
std::optional<platform::process::Child> start_program(
    const TaskRun& run, const std::filesystem::path& claude, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& more = {});
ProgramRun finish_program(platform::process::Child& child);

// A manual clock that runs `at_first_sleep` (once, whichever thread sleeps first)
// before the first wait on it: a test holds the code's first wait until what it
// waits for is in place, then the time moves only as the code sleeps.
class FirstSleepClock final : public platform::clock::Clock {
 public:
  explicit FirstSleepClock(std::function<void()> at_first_sleep = {}) : at_first_sleep_(std::move(at_first_sleep)) {}
  platform::clock::Time now() const override { return manual_.now(); }
  platform::clock::System::time_point wall() const override { return manual_.wall(); }
  bool sleep_until(platform::clock::Time deadline, std::stop_token stop = {}) const override {
    std::call_once(first_, [this] {
      if (at_first_sleep_) at_first_sleep_();
    });
    return manual_.sleep_until(deadline, std::move(stop));
  }
  std::unique_ptr<platform::clock::Timer> timer(std::optional<platform::clock::Time> deadline) const override {
    return manual_.timer(deadline);
  }
  std::size_t sleeps() const { return manual_.sleeps().size(); }

 private:
  platform::clock::ManualClock manual_;
  std::function<void()> at_first_sleep_;
  mutable std::once_flag first_;
};

}  // namespace task_run
