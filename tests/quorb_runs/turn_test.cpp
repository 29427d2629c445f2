/*
 * Checks how the local runner picks a coding agent for a turn, explains the choice, and starts the
 * engine. A policy lists routes in order of preference; the runner passes over providers that are
 * signed out or refused and reports why, and launch then saves the turn and calls the controller
 * program. The fixture replaces the clock, the identity lookup and the sign-in probe, so the
 * outcome depends on the policy, the signed_out list and the refusals stored in the temporary
 * store.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "quorb/runs/runner.h"
#include "support/chat_side.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace quorb_turn_test {

namespace local = quorb::task::local;
namespace autostart = quorb::task::autostart;
namespace events = velquarine_chat::quorb_events;
using Provider = pellumbrix_loop::capacity::Provider;
using pellumbrix_loop::capacity::Connected;
using pellumbrix_loop::capacity::Connection;
using pellumbrix_loop::capacity::Missing;

constexpr std::uint64_t kNow = 1'800'000'000;

// The runner's initialiser uses env, dir and store, and its probe reads signed_out, so runner must
// stay the last member.
struct TurnFixture : ::testing::Test {
  test_support::TempDir dir;
  std::filesystem::path store = dir / "store";
  test_support::EnvGuard env{"HOME", dir.path().c_str()};
  // The probe looks here at each call, so a test may change the list after the runner is built.
  std::vector<Provider> signed_out;
  local::Local runner = [this] {
    env.set("VELQUARINE_SETTINGS", (dir / "none.json").c_str());
    auto r = local::Local::here(store);
    r.clock = [] { return kNow; };
    r.identify = [](Provider) { return std::optional<std::string>{}; };
    r.probe = [this](Provider p) -> Connection {
      if (std::ranges::find(signed_out, p) != signed_out.end()) return Missing{"log in"};
      return Connected{};
    };
    r.codex_api_key_only = [] { return false; };
    return r;
  }();

  // Needs at least one text, and texts that parse: the result of parse_route is dereferenced
  // unchecked and the first route supplies the engine's model.
  autostart::Policy policy_of(std::vector<std::string> texts) {
    autostart::Policy p;
    p.workspaces = {"/w"};
    p.engine.controller = "/opt/p/pellumbrix";
    p.engine.decision_endpoint = "https://decide.example";
    p.engine.decision_model = "judge";
    p.engine.write_workspace = false;
    for (const auto& t : texts) p.engine.routes.push_back(*autostart::parse_route(t));
    p.engine.model = p.engine.routes.front().model;
    return p;
  }
  // Stores a usage limit seen 10 seconds before kNow that lasts until 600 seconds after it, so it
  // is in force at the fixed clock. It is recorded with the runner's own identify, so that writing
  // and looking up agree on the account.
  void refuse(Provider provider) {
    pellumbrix_loop::capacity::Refusal refusal(provider, pellumbrix_loop::capacity::Kind::usage_limit, kNow - 10,
                                               kNow + 600);
    ASSERT_TRUE(pellumbrix_loop::capacity::record_with(store, refusal, runner.identify));
  }
};

TEST_F(TurnFixture, NobodySignedInGivesTheSentences) {
  signed_out = {Provider::codex, Provider::claude};
  // With a single route the sentence names the agent, its login command and the settings file; the
  // two-route policy below gets the shared not_signed_in wording.
  auto one = runner.choose_asking(policy_of({"codex:gpt-6.1-sol"}), local::Routing::none, std::nullopt);
  EXPECT_EQ(one.error().message(),
            "Codex is not logged in on this computer, and every other coding agent is turned off in your settings. "
            "Log in (run `codex login`) or turn another agent back on (take it out of `quorb.disabled` in " +
                (dir / "none.json").string() + ").");
  auto two = runner.choose_asking(policy_of({"codex:a", "claude:b"}), local::Routing::none, std::nullopt);
  const std::vector<std::string> both = {"codex", "claude"};
  EXPECT_EQ(two.error().message(), events::not_signed_in(both));
}

TEST_F(TurnFixture, PassedOverProvidersAndShownFallbacks) {
  refuse(Provider::codex);
  signed_out = {Provider::grok};
  // Grok is signed out and both codex routes fall under one refusal, which leaves claude. Devin is
  // asked for but is in no route.
  auto policy = policy_of({"grok:default", "codex:a", "codex:b", "claude:c"});
  auto forecast = runner.forecast(policy, local::Routing::unmet, Provider::devin);
  ASSERT_TRUE(forecast.routes);
  const auto& runs = std::get<events::Runner::Runs>(forecast.runner.value);
  EXPECT_EQ(runs.provider, "claude");
  EXPECT_EQ(runs.requested, "devin");
  // Entries are per provider, not per route: devin, grok and codex make three, although codex has
  // two routes.
  ASSERT_EQ(runs.passed.size(), 3u);
  EXPECT_EQ(runs.passed[0].provider, "devin");
  EXPECT_EQ(runs.passed[0].why.kind(), events::PassedOver::Kind::NotAllowed);
  EXPECT_EQ(runs.passed[1].why.kind(), events::PassedOver::Kind::NotSignedIn);
  EXPECT_EQ(runs.passed[2].why, (events::PassedOver{events::PassedOver::Refused{"usage_limit", kNow + 600}}));
  // Nothing is left to show, because the other routes belong to providers that were passed over.
  EXPECT_EQ(local::shown_fallbacks(*forecast.routes, forecast.runner), std::vector<std::string>{});

  // A provider passed over for being near its limit can still run, so unlike a refused one it
  // stays among the shown fallbacks.
  events::Runner near{
      events::Runner::Runs{"claude", "c", {events::Passed{"codex", {events::PassedOver::NearLimit{97}}}}, {}}};
  EXPECT_EQ(local::shown_fallbacks({*autostart::parse_route("claude:c"), *autostart::parse_route("codex:a")}, near),
            std::vector<std::string>{"codex:a"});

  // The only route is refused, so the forecast waits until that refusal ends, and choose_asking
  // reports the same time as an error.
  auto waiting = runner.forecast(policy_of({"codex:a"}), local::Routing::none, std::nullopt);
  EXPECT_EQ(std::get<events::Runner::NoCapacity>(waiting.runner.value).until, kNow + 600);
  EXPECT_EQ(runner.choose_asking(policy_of({"codex:a"}), local::Routing::none, std::nullopt).error().message(),
            events::unavailable(kNow + 600));
}

TEST_F(TurnFixture, LaunchRecordsTheTurnThenStartsTheEngine) {
  test_support::ChatSide(store, "t1").create_record("/work/app");
  auto record = *local::record(store, "t1");
  // Set on the record but not passed to choose_asking: codex still runs, and the session notes
  // claude as requested.
  record.requested = "claude";
  auto policy = policy_of({"codex:a", "claude:b"});
  // Stands in for the controller: a script that prints the JSON answer launch expects from a
  // successful start.
  policy.engine.controller = test_support::fake_program(dir.path(), "pellumbrix",
                                                        "echo '{\"grant_digest\":\"g\",\"owner_process\":7}'\n");
  quorb::task::Task task;
  task.task_id = "t1";
  task.revision = 3;
  task.intent_digest = std::string(64, 'a');
  auto chosen = runner.choose_asking(policy, local::Routing::none, std::nullopt);
  ASSERT_TRUE(chosen) << chosen.error().message();
  auto launched = runner.launch(policy, chosen->routes, chosen->runner, task, record, std::nullopt);
  ASSERT_TRUE(launched) << launched.error().message();
  auto saved = *local::record(store, "t1");
  ASSERT_EQ(saved.turns.size(), 1u);
  const auto& turn = saved.turns[0];
  EXPECT_EQ(turn.turn, 1u);
  EXPECT_EQ(turn.revision, 3u);
  EXPECT_EQ(turn.provider, "codex");
  // Holds the route after the one that runs, while the session's alternatives below count both
  // routes.
  EXPECT_EQ(turn.fallbacks, std::vector<std::string>{"claude:b"});
  EXPECT_EQ(turn.at, kNow);
  ASSERT_TRUE(turn.session);
  EXPECT_EQ(turn.session->checkout, "/work/app");
  EXPECT_EQ(turn.session->requested->provider, "claude");
  EXPECT_EQ(turn.session->alternatives.size(), 2u);
  EXPECT_EQ(turn.session->resolved.adapter, "quorb-loop");
  // The grant file is named from the task id and its revision, here t1 and 3.
  EXPECT_TRUE(std::filesystem::exists(store / "local/grants/t1-3.grant.json"));

  // This controller writes to stderr and exits with 2; its text ends up at the end of the error
  // message.
  policy.engine.controller = test_support::fake_program(dir.path(), "refusing", "echo 'no store' >&2\nexit 2\n");
  auto refused = runner.launch(policy, chosen->routes, chosen->runner, task, record, std::nullopt);
  EXPECT_EQ(refused.error().message(), "Quorb could not start: the controller refused the launch: no store");
  // The refused launch is counted as well, since the turn is saved before the controller is
  // started.
  EXPECT_EQ(local::record(store, "t1")->turns.size(), 2u);
}

}  // namespace quorb_turn_test
