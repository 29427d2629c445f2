// The engine stage list and the stage runner over a recording host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pellumbrix/repository/hooks.h"
#include "pellumbrix/repository/runner.h"
#include "pellumbrix/repository/stages.h"
#include "pellumbrix_loop/capacity.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/worktree.h"
#include "repository_support.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace repo = pellumbrix::repository;
using nlohmann::ordered_json;
using pellumbrix_loop::capacity::Provider;
using pellumbrix_loop::capacity::Refusal;
using repository_support::RecordingHost;
using repository_support::route;

// Both endpoints are compared as exact text by the code under test; a single trailing slash is
// enough for the Codex one to be refused.
constexpr std::string_view kAnthropic = "https://api.anthropic.com";
constexpr std::string_view kCodexEndpoint = "https://chatgpt.com/backend-api/codex";

// Passing nullopt stands for a turn whose price is unknown, which the runner must keep apart from
// a price of zero.
repo::TurnResult finished_turn(std::optional<double> usd) {
  repo::Ended ended;
  ended.stop = repo::Ended::Stop::normal;
  ended.usd = usd;
  return ended;
}

// Engines with every agent kind present and the programs found at "/bin/{key}",
// except the kinds in `missing`.
struct StageFixture : ::testing::Test {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  repo::Engines engines;
  // The lookup reads this list when it is called, so a test can change it between two calls of
  // `repo::stages` without rebuilding the engines.
  std::vector<repo::Kind> missing;
  std::vector<std::string> ran;  // the record keys of the turns run

  StageFixture() {
    // A claude program for the native Claude Code routes.
    env.set("CLAUDE_BIN", test_support::fake_program(dir.path(), "claude", "exit 0\n").string());
    for (auto kind : {repo::Kind::quorb_v1, repo::Kind::devin, repo::Kind::opencode, repo::Kind::grok,
                      repo::Kind::claude_session, repo::Kind::codex_session, repo::Kind::claude_sdk}) {
      // An entry in `turns` is what makes a kind available in the build; tests erase one to get
      // the "not available in this build" message, as opposed to a program that can't be found.
      engines.turns[kind] = [this](const repo::TurnCall& call) {
        // The lookup gives "/bin/" plus the record key, so the file name is that key: a devin turn
        // adds "devin".
        ran.push_back(call.program.filename().string());
        return finished_turn(1.5);
      };
    }
    // Returns a path without checking that a file is there, so stage lists can be built with no
    // agent installed.
    engines.lookup = [this](repo::Kind kind, const repo::Route&) -> pellumbrix::Result<fs::path> {
      if (std::ranges::find(missing, kind) != missing.end()) {
        return std::unexpected(pellumbrix::Error::unavailable(fmt::format("no {} here", repo::record_key(kind))));
      }
      return fs::path("/bin") / std::string(repo::record_key(kind));
    };
    // The default step loop finishes at once and reports no cost; tests that need another ending
    // or cost replace it.
    engines.native = [](const repo::NativeCall&) {
      repo::NativeOutcome out;
      out.ending = "finished";
      return std::expected<repo::NativeOutcome, std::string>(out);
    };
  }
};

using RepositoryStageList = StageFixture;

// Joining depends on position in the list, not just on kind: model routes share a stage when no
// agent stage stands between them.
TEST_F(RepositoryStageList, NeighbouringModelRoutesShareOneNativeStage) {
  const auto a = route("claude", "opus", std::string(kAnthropic));
  const auto c = route("devin", "swe", "anything");
  // The list a, a, c, a gives three stages: a native one with two pairs, the devin agent, then a
  // native one for the last a.
  const std::vector<repo::Route> routes{a, a, c, a};
  auto list = repo::stages(routes, repo::Access::boundary, "repository-t1-1", engines);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->stages.size(), 3u);
  EXPECT_EQ(std::get<repo::NativeStage>(list->stages[0]).pairs.size(), 2u);
  EXPECT_EQ(std::get<repo::AgentStage>(list->stages[1]).program, "/bin/devin");
  EXPECT_TRUE(list->unavailable.empty());

  // The devin program missing: it is left out, and the model routes around it join.
  missing = {repo::Kind::devin};
  // The same routes with full access: c drops out, so the stages of two pairs and one pair become
  // a single stage of three, and the access level reaches the client as `bypass_permissions`.
  list = repo::stages(routes, repo::Access::full, "repository-t1-1", engines);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->stages.size(), 1u);
  const auto& pairs = std::get<repo::NativeStage>(list->stages[0]).pairs;
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_TRUE(std::get<1>(pairs[0].client)->bypass_permissions());
  ASSERT_EQ(list->unavailable.size(), 1u);
  // Comparing the dumped text fixes the order of the keys as well as their values, and shows that
  // an unset effort is written as null, not left out.
  EXPECT_EQ(
      list->unavailable[0].dump(),
      R"({"route":{"provider":"devin","model":"swe","effort":null,"generation_endpoint":"anything"},"unavailable":"no devin here"})");

  // No routes is not an error here: the list succeeds with no stages, and it is the runner that
  // turns this into a "no_capacity" ending.
  EXPECT_TRUE(repo::stages({}, repo::Access::boundary, "l", engines)->stages.empty());
}

// Each case runs twice, once as the first route and once as the second. The same message must
// appear both times: as the error when primary, as a note when fallback.
TEST_F(RepositoryStageList, ARouteThatCannotRunRefusesAsPrimaryAndIsLeftOutAsFallback) {
  const std::string codex_message =
      "Repository execution requires the exact Codex endpoint; other providers are unsupported.";
  struct Case {
    repo::Route route;
    repo::StartCause cause;
    std::string message;
  };
  // Two kinds lose their turn function and one loses its program, so the cases below reach both
  // sorts of refusal. Devin is left alone because the usable route needs it.
  engines.turns.erase(repo::Kind::grok);
  engines.turns.erase(repo::Kind::claude_session);
  missing = {repo::Kind::quorb_v1};
  // The cause follows the route's provider, not the program: the missing quorb_v1 is reported
  // under claude for a claude route and under codex for a vertex one. Provider names are matched
  // by case too, so "Claude" is not taken for "claude".
  const std::vector<Case> cases{
      {route("claude", "anthropic/opus", std::string(kAnthropic)), repo::cause::configuration,
       "Repository execution requires an exact model name, not a routed slug."},
      {route("Claude", "opus", std::string(kAnthropic)), repo::cause::configuration, codex_message},
      {route("claude", "opus", "local:codex-session"), repo::cause::configuration,
       "Repository execution through claude requires the generation endpoint https://api.anthropic.com"},
      {route("codex", "gpt-5", "local:claude-code-session"), repo::cause::configuration, codex_message},
      {route("vertex", "gemini", "https://vertex.example.com"), repo::cause::configuration, codex_message},
      {route("vertex", "gemini", "local:quorb-v1"), repo::cause::codex, "no quorb_v1 here"},
      {route("claude", "opus", "local:quorb-v1"), repo::cause::claude, "no quorb_v1 here"},
      {route("grok", "grok-4", "https://x.example.com"), repo::cause::grok,
       "Grok Build is not available in this build"},
      // The same program runs on other routes: the message names the lean session.
      {route("claude", "opus", "local:claude-code-session"), repo::cause::claude,
       "Claude Code lean sessions (\"local:claude-code-session\") are not available in this build; Claude Code runs "
       "through \"local:claude-agent-sdk\" or the Anthropic API endpoint"},
  };
  const auto usable = route("devin", "swe", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A usable fallback does not rescue a primary that can't run; the whole list is refused.
    auto primary = repo::stages({c.route, usable}, repo::Access::boundary, "l", engines);
    ASSERT_FALSE(primary.has_value());
    EXPECT_EQ(primary.error(), (repo::StageError{c.cause, c.message}));
    auto fallback = repo::stages({usable, c.route}, repo::Access::boundary, "l", engines);
    // In this order the bad route costs nothing but its own place: one stage remains, and one
    // entry explains the loss.
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->stages.size(), 1u);
    ASSERT_EQ(fallback->unavailable.size(), 1u);
    EXPECT_EQ(fallback->unavailable[0]["unavailable"], c.message);
  }
}

// The two checks are told apart by their cause: a wrong endpoint gives `configuration`, a missing
// login gives `codex`. The folder behind CODEX_HOME is created empty, so a real login on the
// machine can't change the result.
TEST_F(RepositoryStageList, CodexRoutesNeedTheExactEndpointAndALogin) {
  test_support::EnvGuard codex("CODEX_HOME", (dir / "codex-home").string());
  fs::create_directories(dir / "codex-home");
  // The endpoint differs from the expected one by just its final slash.
  auto refused = repo::client(route("codex", "gpt-5", std::string(kCodexEndpoint) + "/"), repo::Access::boundary, "l",
                              engines.endpoints);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().cause, repo::cause::configuration);
  auto no_login = repo::client(route("codex", "gpt-5", std::string(kCodexEndpoint)), repo::Access::boundary, "l",
                               engines.endpoints);
  ASSERT_FALSE(no_login.has_value());
  EXPECT_EQ(no_login.error().cause, repo::cause::codex);
  // A settings record aims the exact comparison elsewhere.
  engines.endpoints.codex.origin = "http://127.0.0.1:9";
  // The cause is `codex` again, so the address passed the endpoint check and the client stopped at
  // the login. The path "/backend-api/codex" is kept; the origin before it is what changed.
  auto aimed = repo::client(route("codex", "gpt-5", "http://127.0.0.1:9/backend-api/codex"), repo::Access::boundary,
                            "l", engines.endpoints);
  ASSERT_FALSE(aimed.has_value());
  EXPECT_EQ(aimed.error().cause, repo::cause::codex);
}

TEST_F(RepositoryStageList, WithoutTheStepLoopAModelRouteIsNotAvailable) {
  // Assigning nullptr empties the std::function, and that emptiness is how the engines say they
  // have no step loop.
  engines.native = nullptr;
  auto list = repo::stages({route("claude", "opus", std::string(kAnthropic))}, repo::Access::boundary, "l", engines);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(),
            (repo::StageError{repo::cause::claude, "Quorb's own step loop is not available in this build"}));
}

// Covers the sentence that tells the model which engine it runs as, and the switch of an agent
// session to the native loop.
TEST_F(RepositoryStageList, EngineSystemLineAndNativeForm) {
  EXPECT_EQ(repo::engine_system("Base.", route("vertex", "gemini", "x")),
            "Base. On this step you are running as the Velquarine cloud (model gemini), the coding engine Velquarine "
            "chose.");
  // A provider with no display name of its own is written as given, so "Other" keeps its capital
  // letter.
  EXPECT_EQ(repo::engine_system("B", route("Other", "m", "x")),
            "B On this step you are running as Other (model m), the coding engine Velquarine chose.");
  const repo::Stage session = repo::AgentStage{route("claude", "opus", "local:claude-code-session"), "/bin/c",
                                               repo::Kind::claude_session};
  // The Claude session turns into a native stage, and its route is rewritten from the local
  // endpoint to the Anthropic API; keeping the old endpoint would describe a route that did not
  // run.
  const auto native = repo::native_form(session, repo::Access::boundary, "l", engines);
  ASSERT_TRUE(std::holds_alternative<repo::NativeStage>(native));
  EXPECT_EQ(std::get<repo::NativeStage>(native).pairs[0].route.generation_endpoint, kAnthropic);
  // The SDK stage, and a Codex session without a login, stay as they are.
  test_support::EnvGuard codex("CODEX_HOME", (dir / "none").string());
  // The folder CODEX_HOME names here is not created, so the Codex stage has no login to carry over
  // and is handed back as an agent stage.
  for (const repo::Stage& stage : {repo::Stage(repo::AgentStage{route("claude", "opus", "local:claude-agent-sdk"),
                                                                "/bin/c", repo::Kind::claude_sdk}),
                                   repo::Stage(repo::AgentStage{route("codex", "gpt-5", "local:codex-session"),
                                                                "/bin/x", repo::Kind::codex_session})}) {
    EXPECT_TRUE(
        std::holds_alternative<repo::AgentStage>(repo::native_form(stage, repo::Access::boundary, "l", engines)));
  }
}

// ---- the stage runner ----

struct RepositoryRunner : StageFixture {
  // The host's store and the default capacity folder are the same directory. `dir` belongs to the
  // base class, so it exists before these members are initialised from it.
  RecordingHost host{repository_support::configuration({route("devin", "swe", "x")}), dir.path()};
  // A fixed clock, read through the lambda in `run`, so reset times can be checked as exact sums.
  std::uint64_t now = 1'000'000;
  fs::path capacity = dir.path();

  // Reads `capacity` and `engines` afresh on each call, so a test can change them between runs.
  // The host is shared and keeps its notes, finishes, cost and cancel flag until the test clears
  // them.
  repo::Finished run(std::vector<repo::Stage> stages) {
    return repo::run_stages_with(
        repo::RunInput{host, nullptr, capacity, std::move(stages), engines, [this] { return now; }});
  }
  // Builds a stage directly, without `repo::stages`, with the path the fixture's lookup would
  // give, so `ran` still shows the record key.
  static repo::Stage agent(repo::Kind kind, std::string provider) {
    return repo::AgentStage{route(std::move(provider), "m", "x"),
                            fs::path("/bin") / std::string(repo::record_key(kind)), kind};
  }
  // Carries no pairs, which is enough because the fixture's step loop ignores the call it gets.
  static repo::Stage native() { return repo::NativeStage{}; }
};

// Having nothing to run is still a finished run with a full summary: the reset time is null
// because no refusal supplied one, and the billing is unknown.
TEST_F(RepositoryRunner, AnEmptyListEndsWithoutCapacity) {
  ASSERT_TRUE(run({}).has_value());
  ASSERT_EQ(host.finishes.size(), 1u);
  EXPECT_EQ(host.finishes[0].ending, "no_capacity");
  EXPECT_FALSE(host.finishes[0].completed);
  EXPECT_EQ(host.finishes[0].summary.dump(),
            ordered_json({{"configuration", host.configuration().to_json()},
                          {"outcome", {{"ending", {{"reason", "no_capacity"}, {"detail", {{"resets_at", nullptr}}}}}}},
                          {"independent_checks", "not_run"},
                          {"billing", "unknown"},
                          {"automatic_crash_resume", false}})
                .dump());
}

// A native stage that runs dry passes the work on, but what it already spent must stay in the
// final cost.
TEST_F(RepositoryRunner, ANativeStageOutOfCapacityHandsOverWithItsCost) {
  engines.native = [](const repo::NativeCall&) {
    repo::NativeOutcome out;
    out.ending = "no_capacity";
    out.model_usd = 1.0;
    out.embedding_usd = 0.25;
    out.orwick_usd = 0.5;
    return std::expected<repo::NativeOutcome, std::string>(out);
  };
  // The engine amount is 1.0 + 0.25 from the native stage plus 1.5 from the devin turn, so 2.75
  // dollars or 2,750,000 microdollars. The 0.5 is kept in its own field and not added in.
  ASSERT_TRUE(run({native(), agent(repo::Kind::devin, "devin")}).has_value());
  EXPECT_EQ(ran, std::vector<std::string>{"devin"});
  ASSERT_EQ(host.finishes.size(), 1u);
  EXPECT_EQ(host.finishes[0].ending, "model_finished");
  EXPECT_EQ(host.finishes[0].cost.engine_microusd, 2'750'000u);
  EXPECT_EQ(host.finishes[0].cost.orwick_microusd, 500'000u);

  // A turn without a dollar amount leaves the engine amount unknown.
  engines.turns[repo::Kind::devin] = [](const repo::TurnCall&) { return finished_turn(std::nullopt); };
  host.finishes.clear();
  ASSERT_TRUE(run({native(), agent(repo::Kind::devin, "devin")}).has_value());
  // The native stage's 1.25 dollars are known, but adding an unknown amount makes the total
  // unknown; reporting 1.25 would understate the cost.
  EXPECT_EQ(host.finishes[0].cost.engine_microusd, std::nullopt);

  // The last stage out of capacity finishes through the loop's own ending.
  host.finishes.clear();
  ASSERT_TRUE(run({native()}).has_value());
  EXPECT_EQ(host.finishes[0].ending, "no_capacity");
  // The "state" key is what tells this ending from the runner's own "no_capacity" summary, which
  // has no such key in the empty list test.
  EXPECT_TRUE(host.finishes[0].summary.contains("state"));

  // A cancelled task does not go on to the next stage.
  host.finishes.clear();
  ran.clear();
  // Set before the run starts. The native stage still reports "no_capacity", but the cancelled
  // task takes precedence over a switch, so devin adds nothing to `ran`.
  host.cancel = true;
  ASSERT_TRUE(run({native(), agent(repo::Kind::devin, "devin")}).has_value());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(host.finishes[0].ending, "cancelled_or_host_refusal");
}

// Capacity refusals are kept on disk and outlive the run that met them, so a later run can skip a
// provider until its reset time.
TEST_F(RepositoryRunner, ARecordedRefusalPassesOverTheStageWithoutStartingIt) {
  // Noted at 999,990 and lasting until 1,000,600, so at the clock's 1,000,000 the refusal is still
  // in force.
  const Refusal refusal(Provider::devin, pellumbrix_loop::capacity::Kind::usage_limit, now - 10, now + 600);
  ASSERT_TRUE(pellumbrix_loop::capacity::record(dir.path(), refusal).has_value());
  ASSERT_TRUE(run({agent(repo::Kind::devin, "devin"), agent(repo::Kind::grok, "grok")}).has_value());
  EXPECT_EQ(ran, std::vector<std::string>{"grok"});
  ASSERT_NE(host.note("route_capacity"), nullptr);
  EXPECT_EQ(host.steps[0].message, "Devin has no recorded capacity; the run passes over its route.");

  host.finishes.clear();
  ran.clear();
  // With devin as the one stage, passing over it leaves nothing to run. The ending then carries
  // the recorded reset time, 1,000,600, so the caller knows when a retry makes sense.
  ASSERT_TRUE(run({agent(repo::Kind::devin, "devin")}).has_value());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(host.finishes[0].ending, "no_capacity");
  EXPECT_EQ(host.finishes[0].summary["outcome"]["ending"]["detail"]["resets_at"], now + 600);
  // No stage was started, so the summary names no route.
  EXPECT_FALSE(host.finishes[0].summary.contains("route"));
}

// Here the refusal comes from the turn itself, not from the book. What follows depends on whether
// another stage is left: a switch if so, exhaustion if not.
TEST_F(RepositoryRunner, ARefusedTurnSwitchesOrExhaustsAndIsRecorded) {
  engines.turns[repo::Kind::claude_sdk] = [this](const repo::TurnCall&) -> repo::TurnResult {
    return Refusal(Provider::claude, pellumbrix_loop::capacity::Kind::rate_limit, now, now + 120);
  };
  ASSERT_TRUE(run({agent(repo::Kind::claude_sdk, "claude"), agent(repo::Kind::devin, "devin")}).has_value());
  EXPECT_EQ(host.steps[0].message,
            "Claude Code refused for a usage or rate limit; the run switches to the next admitted route.");
  EXPECT_EQ((*host.note("route_switch"))["capacity"], "recorded");
  EXPECT_EQ(host.finishes[0].ending, "model_finished");
  // Loading the book again from the folder proves that the refusal was written to disk, not just
  // held in memory by the run.
  EXPECT_NE(pellumbrix_loop::capacity::Book::load(dir.path()).blocking(Provider::claude, now), nullptr);

  host.steps.clear();
  host.finishes.clear();
  // With the old folder the second run would pass over the Claude stage before its turn could
  // refuse, and "route_exhausted" is the note wanted here.
  capacity = dir / "fresh";  // a book without the refusal just recorded
  fs::create_directories(capacity);
  ASSERT_TRUE(run({agent(repo::Kind::claude_sdk, "claude")}).has_value());
  ASSERT_NE(host.note("route_exhausted"), nullptr);
  EXPECT_EQ(host.finishes[0].ending, "no_capacity");
  // The reset time comes straight from the turn's refusal: 1,000,000 + 120.
  EXPECT_EQ(host.finishes[0].summary["outcome"]["ending"]["detail"]["resets_at"], now + 120);
}

// An error that is not a capacity refusal ends the run. It is told in three places: the step's
// message, a note keyed by the agent, and the ending.
TEST_F(RepositoryRunner, AnEndedTurnFinishesWithItsSummaryAndErrorNote) {
  engines.turns[repo::Kind::opencode] = [](const repo::TurnCall&) -> repo::TurnResult {
    repo::Ended ended;
    ended.error = "the agent crashed";
    ended.stop = repo::Ended::Stop::incomplete;
    return ended;
  };
  ASSERT_TRUE(run({agent(repo::Kind::opencode, "opencode")}).has_value());
  EXPECT_EQ(host.steps[0].message, "OpenCode could not finish the turn: the agent crashed");
  EXPECT_EQ((*host.note("opencode_error"))["error"], "the agent crashed");
  const auto& summary = host.finishes[0].summary;
  EXPECT_EQ(host.finishes[0].ending, "engine_incomplete");
  std::vector<std::string> keys;
  // The summary is an ordered_json, so iterating gives the keys in the order they were inserted.
  // The agent's own section sits under its record key, "opencode".
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"configuration", "route", "opencode", "independent_checks", "recipe_checks",
                                            "billing", "automatic_crash_resume"}));
  // The key is present with a null value, so a reader can tell "no recipe checks" from a summary
  // that lacks the field.
  EXPECT_TRUE(summary["recipe_checks"].is_null());
}

// The stage list must be built before the program is rewritten: the check compares the program at
// start time with the one found earlier, and a list made afterwards would accept the new contents.
TEST_F(RepositoryRunner, AnAgentProgramReplacedAfterTheStageListIsNeverStarted) {
  // The stage list finds the program before any agent runs; an agent then writes its
  // own over it (the Grok agent's ~/.grok/bin is its own to write).
  const fs::path program = test_support::fake_program(dir / "grok-bin", "grok", "exit 0\n");
  engines.lookup = [&](repo::Kind, const repo::Route&) -> pellumbrix::Result<fs::path> { return program; };
  auto list = repo::stages({route("grok", "grok-4", "x"), route("devin", "swe", "x")}, repo::Access::boundary, "l",
                           engines);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->stages.size(), 2u);
  // The path stays the same and just the contents differ, so comparing paths would not notice the
  // change.
  test_support::fake_program(dir / "grok-bin", "grok", "echo planted\n");
  ASSERT_TRUE(run(std::move(list->stages)).has_value());
  // A changed program is a fault of the whole run, not a lack of capacity, so the runner does not
  // move on to devin.
  EXPECT_TRUE(ran.empty()) << "no turn ran, the fallback's neither";
  const std::string changed = program.string() + " changed since it was found; it was not started";
  EXPECT_EQ(host.steps[0].message, "Grok Build could not finish the turn: " + changed);
  // The fault arrives through the host's `fail`, which sets the cancel flag on the first fault;
  // that fits the cancelled ending checked next.
  EXPECT_EQ(host.faults, std::vector<std::string>{changed});
  EXPECT_EQ(host.finishes[0].ending, "cancelled_or_host_refusal");
}

// The turn itself raises the cancel flag and then blocks, so the runner has to notice the flag
// while a turn is running and pass it on through `call.stop`.
TEST_F(RepositoryRunner, CancellationReachesTheTurnInFlight) {
  engines.turns[repo::Kind::devin] = [this](const repo::TurnCall& call) -> repo::TurnResult {
    host.cancel = true;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a plain wake-up doesn't end the wait; a stop request does.
    // If the cancellation were not passed on, this test would hang instead of failing.
    wake.wait(lock, call.stop, [] { return false; });
    repo::Ended ended;
    ended.stop = repo::Ended::Stop::cancelled;
    return ended;
  };
  ASSERT_TRUE(run({agent(repo::Kind::devin, "devin")}).has_value());
  EXPECT_EQ(host.finishes[0].ending, "cancelled_or_host_refusal");
  EXPECT_EQ(host.finishes[0].summary["devin"]["stopped"], "The turn stopped because the task was cancelled.");
}

// Each field is added on its own, and an unknown amount on either side makes that field unknown.
TEST(RepositoryCost, AmountsAddOnlyWhenKnownAndSaturate) {
  using quorb::task::owner::Cost;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  // The first field would pass the largest 64-bit value by 4, so it stays at that limit instead of
  // wrapping round to a small cost. The second is a plain 1 + 2.
  EXPECT_EQ(repo::add(Cost{most - 1, 1}, Cost{5, 2}), (Cost{most, 3}));
  // Each field is known on just one side here, so both sums come out unknown, which equals a
  // default Cost.
  EXPECT_EQ(repo::add(Cost{1, std::nullopt}, Cost{std::nullopt, 2}), (Cost{}));
}

// Images narrow the stage list before the run, and a run that can't take them at all is closed
// without any stage starting.
TEST_F(RepositoryRunner, ImagesKeepOnlyNativeStagesAndARefusalClosesTheRun) {
  std::vector<ordered_json> unavailable;
  // Dropped stages are appended to `unavailable` with a reason, the same shape `repo::stages` uses
  // for routes it leaves out.
  auto kept = repo::image_stages({native(), agent(repo::Kind::grok, "grok")}, unavailable);
  EXPECT_EQ(kept.size(), 1u);
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["unavailable"], "Grok Build can't take images.");

  // The refusal does all the closing work itself: it records the fault, leaves a note with the
  // reason and finishes the run. Billing is "none", not "unknown", because no engine was started.
  ASSERT_TRUE(repo::refuse_images(host, "no images here").has_value());
  EXPECT_EQ(host.faults, std::vector<std::string>{"no images here"});
  EXPECT_EQ((*host.note("images_refused"))["reason"], "no images here");
  EXPECT_EQ(host.finishes[0].ending, "cancelled_or_host_refusal");
  EXPECT_EQ(host.finishes[0].summary["billing"], "none");
}

}  // namespace

namespace {

// Flattens the registry event by event, so a hook registered for two events appears twice.
// Comparing two such lists therefore checks the events' order and the hooks' order within them.
std::vector<std::string> hook_names(const quorb_sdk::registry::Registry& registry) {
  std::vector<std::string> out;
  for (const auto& [event, hooks] : registry.events()) {
    for (const auto& hook : hooks) out.push_back(hook.name);
  }
  return out;
}

// Compares an engine's registry with the held one built directly, so a hook added, lost or moved
// shows up as a difference.
TEST(RepositoryHooks, EveryEngineGetsTheHeldFloorsAndOneCheckoutGuard) {
  test_support::TempDir dir;
  // The expected names are taken from the held registry itself, so the test follows changes to
  // that set without a list of its own to maintain.
  const auto floors = hook_names(quorb_sdk::floors::held_registry(quorb_sdk::worktree::Guard::writes(dir.path())));
  const std::vector<fs::path> writable{dir / "scratch"};
  const auto names = hook_names(pellumbrix::repository::hooks::registry(dir.path(), writable));
  // The held registry already sets the checkout guard: the second is refused
  // and the registry stays as it was.
  EXPECT_EQ(names, floors);
  // Equal lists alone would not catch a guard doubled in both, so the count is checked separately.
  EXPECT_EQ(std::ranges::count(names, "worktree-fence"), 1);
}

}  // namespace
