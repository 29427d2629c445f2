// The repository mode's body over a recording host: the checks before admission,
// the opening trace steps and what follows the stages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellumbrix/repository/execute.h"
#include "repository_support.h"

namespace {

namespace fs = std::filesystem;
namespace repo = pellumbrix::repository;
using repository_support::RecordingHost;
using repository_support::route;

// Hands the calls on to a host the test keeps.
class Forwarding final : public repo::Host {
 public:
  // Admission hands over ownership of a host, which may be gone once execute returns. This wrapper
  // is what gets given away, while the recording host stays with the fixture for the assertions.
  explicit Forwarding(RecordingHost& to) : to_(to) {}
  const quorb::task::adapter::Configuration& configuration() const override { return to_.configuration(); }
  const fs::path& store_directory() const override { return to_.store_directory(); }
  const fs::path& checkout() const override { return to_.checkout(); }
  std::string execution_workspace() const override { return to_.execution_workspace(); }
  std::string engine_prompt() const override { return to_.engine_prompt(); }
  std::string prompt() const override { return to_.prompt(); }
  repo::Json check_context() const override { return to_.check_context(); }
  bool has_own_checks() const override { return to_.has_own_checks(); }
  std::pair<std::string, std::vector<std::string>> private_argv(
      const std::string& program, const std::vector<std::string>& arguments,
      const quorb_boundary::wall::Reach& reach) const override {
    return to_.private_argv(program, arguments, reach);
  }
  std::vector<std::pair<std::string, std::string>> guard_environment() const override {
    return to_.guard_environment();
  }
  quorb::task::Result<repo::CommandRun> command(std::chrono::seconds limit, std::string_view command) override {
    return to_.command(limit, command);
  }
  quorb::task::Result<std::optional<std::string>> read(std::string_view path, std::size_t limit) override {
    return to_.read(path, limit);
  }
  std::vector<std::string> steering() override { return to_.steering(); }
  quorb::task::Result<std::string> effect(std::string_view kind, const repo::Json& intent) override {
    return to_.effect(kind, intent);
  }
  quorb::task::Result<void> result(std::string_view id, std::string_view kind, const repo::Json& result) override {
    return to_.result(id, kind, result);
  }
  quorb::task::Result<std::vector<repo::AttachedImage>> images() override { return to_.images(); }
  quorb::task::Result<void> append(const atif::document::Step& step) override { return to_.append(step); }
  void fail(std::string_view message) override { to_.fail(message); }
  bool cancelled() override { return to_.cancelled(); }
  quorb::task::owner::Cost cost() const override { return to_.cost(); }
  void set_cost(quorb::task::owner::Cost cost) override { to_.set_cost(cost); }
  void freeze_checks(std::vector<std::string> scripts) override { to_.freeze_checks(std::move(scripts)); }
  quorb::task::Result<quorb::task::Task> finish(std::string_view ending, bool completed, repo::Json summary) override {
    return to_.finish(ending, completed, std::move(summary));
  }

 private:
  // Not owned: the recording host has to outlive the wrapper.
  RecordingHost& to_;
};

// By default the run has one route that works, Devin, and one Codex session route that has no turn
// registered and is reported as unavailable.
struct RepositoryExecute : ::testing::Test {
  std::vector<repo::Route> routes{route("devin", "swe", "local:devin-acp"),
                                  route("codex", "gpt-5", "local:codex-session")};
  // Null until the first admission succeeds, and replaced by each later one, so after two runs it
  // shows only the second.
  std::unique_ptr<RecordingHost> host;
  repo::Services services;
  int admissions = 0;
  std::optional<std::string> refuse_admission;  // "busy" or another
  // One log for both finishing services, so that a test can check their order as well as their
  // number.
  std::vector<std::string> calls;

  // The services capture this and read the fixture's fields when they are called, not here. A test
  // can therefore change routes, checks or images after construction, as long as it does so before
  // execute.
  RepositoryExecute() {
    // A turn that ends normally at once, without touching the host, so the steps a test sees come
    // from the body of the run.
    services.engines.turns[repo::Kind::devin] = [](const repo::TurnCall&) -> repo::TurnResult {
      repo::Ended ended;
      ended.stop = repo::Ended::Stop::normal;
      return ended;
    };
    // Answers with the same path whatever the kind or route. The turns are replaced by functions
    // here, so nothing has to exist at that path.
    services.engines.lookup = [](repo::Kind, const repo::Route&) -> pellumbrix::Result<fs::path> {
      return fs::path("/bin/devin");
    };
    services.unix_now = [] { return std::uint64_t{1'000}; };
    services.admit = [this](const fs::path&, std::string_view) -> quorb::task::Result<std::unique_ptr<repo::Host>> {
      // Counted before any refusal, so the number covers attempts to admit, not only successful
      // ones.
      ++admissions;
      if (refuse_admission == "busy") return std::unexpected(quorb::task::Error::workspace_busy());
      if (refuse_admission) return std::unexpected(quorb::task::Error::revision_mismatch());
      // Built from the current routes, the same source grant_bytes uses, so the admitted host and
      // the grant agree.
      host = std::make_unique<RecordingHost>(repository_support::configuration(routes));
      host->finished_checks = checks;
      host->attached = images;
      return std::make_unique<Forwarding>(*host);
    };
    // Always reports passed, a state the finishing host is not given in these tests, so a passed
    // result shows that the task came from here.
    services.complete_checks = [this](const fs::path&,
                                      std::string_view id) -> std::expected<quorb::task::Task, std::string> {
      calls.push_back("checks " + std::string(id));
      quorb::task::Task task;
      task.task_id = std::string(id);
      task.checks = quorb::task::Checks::passed;
      return task;
    };
    services.retire = [this](const fs::path&, std::string_view id) { calls.push_back("retire " + std::string(id)); };
  }

  quorb::task::Checks checks = quorb::task::Checks::not_run;
  std::vector<repo::AttachedImage> images;

  // Serialises the grant anew on each call, so a change to routes takes effect in the next run.
  std::string grant_bytes() { return repository_support::grant(repository_support::configuration(routes)).compact(); }
  // The default decision is a plain string, the reason why there is no decision service. The run
  // goes on without one and quotes that reason in its trace.
  std::expected<quorb::task::Task, repo::Failure> execute(repo::Decision decision = std::string("no door here")) {
    return repo::execute(std::move(decision), "/store", grant_bytes(), services);
  }
};

TEST_F(RepositoryExecute, RefusalsBeforeAdmissionCarryTheirCause) {
  auto grant = repository_support::grant(repository_support::configuration(routes));
  grant.adapter_configuration.reset();  // and no wall time either
  auto missing = repo::execute(std::string("r"), "/store", grant.compact(), services);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), repo::Failure::of("missing repository configuration", repo::cause::configuration));
  // Compared as text, so the order of the keys is fixed too: error first, then cause.
  EXPECT_EQ(missing.error().diagnostic().dump(),
            R"({"error":"missing repository configuration","cause":"configuration"})");

  // A grant that does not parse has the same cause as one without a configuration. Only the cause
  // is checked, not the wording.
  auto unreadable = repo::execute(std::string("r"), "/store", "{", services);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().cause, repo::cause::configuration);

  routes.front() = route("devin", "swe", "local:devin-acp");
  // With no turns registered no engine can be started, and the failure speaks of Devin, the first
  // route.
  services.engines.turns.clear();
  auto unusable = execute();
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error(), repo::Failure::of("Devin is not available in this build", repo::cause::devin));
  // Covers all three refusals above: none of them got as far as asking for admission, so no task
  // exists to be finished or retired.
  EXPECT_EQ(admissions, 0);
}

TEST_F(RepositoryExecute, AdmissionRefusalsAreBusyOrAdmission) {
  refuse_admission = "busy";
  auto busy = execute();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().cause, repo::cause::busy);
  EXPECT_EQ(busy.error().message, "another Quorb task is still running in this project");
  // Any value but "busy" makes admit return a different error, which falls under the general
  // admission cause.
  refuse_admission = "other";
  auto other = execute();
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().cause, repo::cause::admission);
}

TEST_F(RepositoryExecute, TheRunRecordsHowItWorksThenRunsAndRetires) {
  auto task = execute();
  ASSERT_TRUE(task.has_value()) << task.error().message;
  // The opening order matters: unusable routes, then the missing decision service, then the
  // recipe. The empty key belongs to the recipe step, which carries no note.
  EXPECT_EQ(host->note_keys(), (std::vector<std::string>{"routes_unavailable", "decision_unavailable", ""}));
  EXPECT_EQ(host->steps[1].message, "Quorb runs without Orwick's judgments: no door here");
  EXPECT_EQ(host->steps[2].message,
            "The delegate recipe is off for this run: the engine starts from the request alone.");
  // Entry 0 is the Codex route although it is second in the configuration, because the note lists
  // only routes that cannot be used. The run still goes on with Devin.
  EXPECT_EQ((*host->note("routes_unavailable"))[0]["unavailable"],
            "Codex lean sessions (\"local:codex-session\") are not available in this build; Codex runs through the "
            "Codex endpoint");
  EXPECT_EQ(host->finishes[0].ending, "model_finished");
  // The checks were not run, so there is nothing to complete and the task is retired directly.
  EXPECT_EQ(calls, std::vector<std::string>{"retire t1"});

  // Now the host finishes with checks still running. They must be completed before the task is
  // retired, and the caller gets the completed task, hence passed and not running.
  checks = quorb::task::Checks::running;
  calls.clear();
  task = execute();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->checks, quorb::task::Checks::passed);
  EXPECT_EQ(calls, (std::vector<std::string>{"checks t1", "retire t1"}));
}

TEST_F(RepositoryExecute, APreparerOpensTheRunWithItsRecipe) {
  auto preparer = std::make_shared<repository_support::ScriptedPreparer>();
  preparer->prepared.checks = {"./t.sh"};
  preparer->prepared.orwick_usd = 0.25;
  services.preparer = preparer;
  // The Claude session kind needs a turn of its own or the route would be unusable; the Devin
  // function serves, as it ignores its call.
  services.engines.turns[repo::Kind::claude_session] = services.engines.turns[repo::Kind::devin];
  routes = {route("claude", "opus", "local:claude-code-session")};
  auto task = execute();
  ASSERT_TRUE(task.has_value()) << task.error().message;
  ASSERT_EQ(preparer->inputs.size(), 1u);
  EXPECT_FALSE(preparer->inputs[0].survey);  // a lean Claude Code session opens the run
  // The decision is a string here, so there is no service to pass on to the preparer.
  EXPECT_FALSE(preparer->inputs[0].orwick.has_value());
  // This step is at index 1, not 2 as in the run above, because the only route is usable and no
  // unavailable routes are noted. The briefing and knowledge counts are 0 since the scripted
  // result leaves them unset.
  EXPECT_EQ(
      host->steps[1].message,
      "Delegate recipe delegate-recipe-v1: a unjudged task; a 0-character briefing with 0 knowledge entries; 1 of "
      "1 checks frozen.");
  EXPECT_EQ(host->frozen, std::vector<std::string>{"./t.sh"});
  // The recipe's decision-service spend opens the run's cost.
  EXPECT_EQ(host->finishes[0].cost.orwick_microusd, 250'000u);

  // Switched off, the preparer is not asked.
  services.environment = [](std::string_view) { return std::optional<std::string>("off"); };
  routes = {route("devin", "swe", "local:devin-acp")};
  ASSERT_TRUE(execute().has_value());
  // Still the one input from the first run, although the preparer is still registered in services.
  EXPECT_EQ(preparer->inputs.size(), 1u);
  EXPECT_EQ(host->steps[1].message,
            "The delegate recipe is off for this run: the engine starts from the request alone.");
}

// A run whose images no stage takes could not start: the task ends with why, and the
// mode is given the refusal, as for any other start it refuses.
TEST_F(RepositoryExecute, ImagesThatNoStageTakesRefuseTheRun) {
  // The image reaches the run through admit, which copies it to the host, so the refusal can only
  // come after admission. Neither default route can take it: Devin does not accept images and the
  // Codex session is unavailable.
  images.push_back(repo::AttachedImage{"image/png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}});
  const std::string why =
      "This computer's Quorb routes can't take images. Use Codex or Claude Code for a task with images.";
  auto task = execute();
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error(), repo::Failure::of(why, repo::cause::configuration));
  EXPECT_EQ(host->faults, std::vector<std::string>{why});
  // The admitted task must not be left open: it is finished exactly once, with the ending for
  // refusals, before the failure is returned.
  ASSERT_EQ(host->finishes.size(), 1u);
  EXPECT_EQ(host->finishes[0].ending, "cancelled_or_host_refusal");
  // No note may say that images were handed over, since no stage received them.
  EXPECT_EQ(host->note("images"), nullptr);
}

}  // namespace

namespace {

// A run whose agent would start inside the run's sandbox, on a kernel that cannot
// hold it, starts nothing: it is refused with the reason, which its task keeps, and
// a detached launch is refused and recorded so before its owner starts.
TEST_F(RepositoryExecute, AKernelThatCannotHoldTheSandboxStartsNothing) {
  // Captured by reference in a service the fixture keeps, so the function may be called only while
  // this test body runs.
  int turns = 0;
  services.engines.turns[repo::Kind::devin] = [&turns](const repo::TurnCall&) -> repo::TurnResult {
    ++turns;
    return repo::Ended{};
  };
  // A value is the reason the sandbox cannot be held, and an empty optional means that it can. The
  // reason is appended to the refusal message after the colon.
  services.sandbox_lacks = [] { return std::optional<std::string>("this kernel lacks Landlock (version 6)"); };
  const repo::Failure expected = repo::Failure::of(
      "cannot start Devin inside the run's sandbox: this kernel lacks Landlock (version 6)", repo::cause::admission);
  auto refused = execute();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), expected);
  EXPECT_EQ(turns, 0);
  EXPECT_EQ(host->faults, std::vector<std::string>{expected.message});
  ASSERT_EQ(host->finishes.size(), 1u);
  // The summary keeps the full message, so the finished task explains itself without the returned
  // failure.
  EXPECT_EQ(host->finishes[0].summary["refusal"], expected.message);

  // Counts afresh, so that the next number belongs to launch_refusal alone.
  admissions = 0;
  EXPECT_EQ(repo::launch_refusal("/store", grant_bytes(), services), expected);
  // The refusal needs a task to be recorded in, so one admission is made. It creates a new host,
  // and the single fault checked next is therefore this call's own.
  EXPECT_EQ(admissions, 1);
  EXPECT_EQ(host->faults, std::vector<std::string>{expected.message});
  // A kernel that can hold it lets the launch go on, untouched.
  services.sandbox_lacks = [] { return std::optional<std::string>(); };
  EXPECT_EQ(repo::launch_refusal("/store", grant_bytes(), services), std::nullopt);
  // Unchanged: when nothing stands in the way no task is admitted, which leaves admission to the
  // launch itself.
  EXPECT_EQ(admissions, 1);
  EXPECT_EQ(turns, 0);
}

}  // namespace
