// The Quorb V1 stage with a scripted engine, and once with a fake program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "pellumbrix/repository/agent_stages.h"
#include "pellumbrix/repository/quorb_v1_stage.h"
#include "repository_support.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace stage = pellumbrix::repository::quorb_v1;
namespace v1 = quorb::task::quorb_v1;
using repository_support::Json;
using repository_support::RecordingHost;

v1::Event run_entry(Json input, std::optional<Json> output, bool running = false) {
  return v1::event::Tool{"Run", std::nullopt, std::make_shared<const Json>(std::move(input)),
                         output ? std::make_shared<const Json>(std::move(*output)) : nullptr, running};
}

// An engine that reports its events, then waits for the stop flag when asked to.
class ScriptedEngine final : public v1::Engine {
 public:
  // Keeps a copy of the turn for the test, then hands over its events on the calling thread. When
  // told to wait, it spins until the stop flag is set, sends after_stop and ends as Stopped,
  // leaving `ending` unused; a stage that never set the flag would hang the test.
  v1::Ended turn(const v1::Turn& turn, const std::atomic<bool>& stop, const v1::Observer& observer) override {
    seen = turn;
    for (const auto& event : events) observer(event);
    if (wait_for_stop) {
      while (!stop.load()) std::this_thread::yield();
      for (const auto& event : after_stop) observer(event);
      return v1::ended::Stopped{};
    }
    return ending;
  }
  std::vector<v1::Event> events;
  std::vector<v1::Event> after_stop;
  bool wait_for_stop = false;
  v1::Ended ending = v1::ended::Replied{"All done.", 12};
  std::optional<v1::Turn> seen;
};

class QuorbV1Stage : public ::testing::Test {
 protected:
  QuorbV1Stage()
      : host(repository_support::configuration({repository_support::route("quorb", "q-1", "local:quorb-v1")}),
             dir.path()) {
    // The stage owns the engine it asks for, but the test must script and read its own, so the
    // stage gets a thin forwarder to the member. The path is ignored, so /opt/velquarine is never
    // started.
    services.engine = [this](const std::filesystem::path&, std::vector<std::pair<std::string, std::string>> env) {
      environment = std::move(env);
      return std::unique_ptr<v1::Engine>(new ForwardingEngine(engine));
    };
    services.home = [] { return std::optional<std::filesystem::path>(); };
    services.queue_capacity = 2;  // the engine waits on a full queue
  }
  class ForwardingEngine final : public v1::Engine {
   public:
    explicit ForwardingEngine(ScriptedEngine& to) : to_(to) {}
    v1::Ended turn(const v1::Turn& t, const std::atomic<bool>& s, const v1::Observer& o) override {
      return to_.turn(t, s, o);
    }

   private:
    ScriptedEngine& to_;
  };

  pellumbrix::repository::Ended run() { return stage::turn("/opt/velquarine", host, route, nullptr, services); }

  // dir comes before host, which is built from its path. The engine function in services reaches
  // back to engine and environment, so it is of use only while the fixture lives.
  test_support::TempDir dir;
  RecordingHost host;
  quorb::task::adapter::Route route = repository_support::route("quorb", "q-1", "local:quorb-v1");
  ScriptedEngine engine;
  std::vector<std::pair<std::string, std::string>> environment;
  stage::Services services;
};

TEST(QuorbV1Names, SessionNamesAndDelegation) {
  // The "agent-" prefix is dropped, spaces and dots become dashes, and the whole is cut to 100
  // characters: five for "task-" and 95 of the 200 z's.
  EXPECT_EQ(stage::session("agent-1"), "task-1");
  EXPECT_EQ(stage::session("a b.c"), "task-a-b-c");
  EXPECT_EQ(stage::session(std::string(200, 'z')), "task-" + std::string(95, 'z'));
  const std::string instruction(stage::delegation_instruction);
  ASSERT_EQ(instruction.size(), 385U);
  EXPECT_TRUE(stage::delegates(instruction));
  // One character short of the 385 is no delegation: the whole instruction must be there, though
  // other text may stand around it.
  EXPECT_FALSE(stage::delegates(instruction.substr(0, 384)));
  EXPECT_TRUE(stage::delegates("Please. " + instruction + " Thanks."));
}

TEST_F(QuorbV1Stage, RunCallsModelsAndTheReplyReachTheTrace) {
  // X holds a byte that is not valid UTF-8. Two variables go in and the engine must get one, while
  // HOME still decides the store path.
  host.login = std::vector<std::pair<std::string, std::string>>{{"HOME", "/home/p"}, {"X", "\xfe"}};
  // Eight events pass a queue of two, so the engine has to wait on the stage. The empty model name
  // must not replace m-2, and the entry still running and the delta make no step, which leaves
  // four counted calls.
  engine.events = {v1::event::Model{"m-2"},
                   v1::event::Model{""},
                   run_entry("ls", Json{{"exit", 0}, {"output", "a b"}}),
                   run_entry(Json{{"cmd", "make"}}, Json{{"exit", 2}}),
                   run_entry("x", Json{{"exit", 1.5}, {"output", std::string(20'000, 'o')}}),
                   run_entry("y", Json{{"exit", 18446744073709551615ULL}}),
                   run_entry("still", std::nullopt, true),
                   v1::event::Delta{"text"}};
  auto turn = run();
  ASSERT_TRUE(engine.seen);
  EXPECT_EQ(engine.seen->store, std::filesystem::path("/home/p/.velquarine/quorb"));
  EXPECT_EQ(engine.seen->session, "task-t1");
  EXPECT_FALSE(engine.seen->codex_writes);
  EXPECT_EQ(environment.size(), 1U);

  ASSERT_EQ(host.effects.size(), 1U);
  const Json& intent = host.effects[0].intent;
  EXPECT_EQ(intent["session"], "task-t1");
  EXPECT_EQ(intent["resume"], false);
  // The host's prompt is "Fix the form.", which has 13 characters.
  EXPECT_EQ(intent["prompt_chars"], 13);
  EXPECT_EQ(*host.effects[0].result, (Json{{"status", "answered"}, {"tokens", 12}}));

  ASSERT_EQ(host.steps.size(), 6U);  // four calls, the reply, the session
  EXPECT_EQ(host.steps[0].call->id, "quorb_v1-1");
  EXPECT_EQ(host.steps[0].call->outcome, atif::document::Outcome::Completed);
  EXPECT_EQ(host.steps[0].call->output, "a b");
  // An input that is an object is stored as its JSON text. Exit 2 makes the call a failed one, and
  // a missing output reads as empty.
  EXPECT_EQ(host.steps[1].call->arguments->at("command"), R"({"cmd":"make"})");
  EXPECT_EQ(host.steps[1].call->outcome, atif::document::Outcome::Failed);
  EXPECT_EQ(host.steps[1].call->output, "");
  // Neither 1.5 nor, further down, 2^64 - 1 is kept as an exit: both become null in place of a
  // rounded or wrapped number. The output beside it keeps 16,384 of its 20,000 characters, and the
  // ellipsis marks the cut.
  EXPECT_EQ((*host.steps[2].extensions)["quorb_v1_tool"]["exit"], nullptr);
  EXPECT_EQ(host.steps[2].call->output, std::string(16'384, 'o') + "…");
  EXPECT_EQ((*host.steps[3].extensions)["quorb_v1_tool"]["exit"], nullptr);
  EXPECT_EQ(host.steps[4].message, "All done.");
  EXPECT_EQ((*host.steps[5].extensions)["quorb_v1"],
            (Json{{"session", "task-t1"}, {"model", "m-2"}, {"resumed", false}}));

  EXPECT_EQ(turn.ending(false).first, "model_finished");
  EXPECT_EQ((*turn.details)["tool_calls"], 4);
  EXPECT_EQ((*turn.details)["output_tokens"], 12);
  EXPECT_EQ((*turn.details)["engine"], "quorb-v1");
}

TEST_F(QuorbV1Stage, EndingsAndRefusals) {
  // An earlier note with this same session is what turns resume on.
  host.earlier["quorb_v1"] = Json{{"session", "task-t1"}};
  // A reply of white space alone adds no reply step, yet its text stays unchanged in the details.
  // No model event came, so the route's q-1 is reported.
  engine.ending = v1::ended::Replied{"  \n", 0};
  auto blank = run();
  EXPECT_EQ((*blank.details)["text"], "  \n");
  EXPECT_EQ((*blank.details)["model"], "q-1");
  EXPECT_EQ(host.effects[0].intent["resume"], true);
  EXPECT_EQ(host.steps.size(), 1U);  // the session step alone

  engine.ending = v1::ended::Failed{"no login"};
  auto failed = run();
  EXPECT_EQ(failed.error, "Quorb stopped: no login");
  EXPECT_EQ((*host.effects[1].result)["error"], "no login");
  EXPECT_EQ(failed.ending(false).first, "engine_incomplete");

  // The steps of the two turns before are cleared so that the check below sees this turn alone:
  // with the effect refused, not even the session step is written.
  host.steps.clear();
  host.refuse_effects = true;
  auto refused = run();
  EXPECT_TRUE(refused.error);
  EXPECT_TRUE(host.steps.empty());
}

TEST_F(QuorbV1Stage, ACancellationSetsTheStopFlagAndLaterEventsStillCount) {
  host.cancel = true;
  // Three events overfill the queue of two, and a fourth comes after the stop. All four count, so
  // the stage must go on draining until the engine returns; otherwise the engine could block on a
  // full queue.
  engine.events = {run_entry("a", Json{{"exit", 0}}), run_entry("b", Json{{"exit", 0}}),
                   run_entry("c", Json{{"exit", 0}})};
  engine.after_stop = {run_entry("d", Json{{"exit", 0}})};
  engine.wait_for_stop = true;
  services.clock = std::make_shared<platform::clock::ManualClock>();
  auto turn = run();
  EXPECT_EQ(turn.ending(false).first, "engine_cancelled");
  EXPECT_EQ((*turn.details)["tool_calls"], 4);
  EXPECT_EQ(*host.effects[0].result, (Json{{"status", "cancelled"}}));
  EXPECT_NE(host.note("quorb_v1"), nullptr);
}

TEST(QuorbV1Program, AFakeVelquarineRunsOneTurn) {
  test_support::TempDir dir;
  const auto program = test_support::fake_program(dir.path(), "velquarine", R"(
echo '{"event":"model","model":"m-9"}'
echo '{"event":"entry","entry":{"source":"tool","name":"Run","input":"ls","output":{"exit":0,"output":"f"}}}'
echo '{"reply":"fine","tokens":3}'
)");
  RecordingHost host(repository_support::configuration({repository_support::route("quorb", "q-1", "local:quorb-v1")}),
                     dir.path());
  host.login = std::vector<std::pair<std::string, std::string>>{{"HOME", (dir.path() / "home").string()}};
  host.set_checkout(dir.path());
  // services.engine is left unset here, so the stage starts the fake program and reads its lines.
  // That is a real process, so the checkout and HOME lie in the temporary folder.
  stage::Services services;
  services.home = [] { return std::optional<std::filesystem::path>(); };
  auto turn = stage::turn(program, host, repository_support::route("quorb", "q-1", "local:quorb-v1"), nullptr,
                          services);
  EXPECT_EQ(turn.ending(false).first, "model_finished") << turn.error.value_or("");
  EXPECT_EQ((*turn.details)["model"], "m-9");
  EXPECT_EQ((*turn.details)["tool_calls"], 1);
}

}  // namespace

namespace {

TEST(AgentStages, TheLeanSessionsNeedARunner) {
  pellumbrix::repository::Engines engines;
  // Without a runner or Claude services, the kinds that need them are left out of the map;
  // quorb_v1 needs neither.
  pellumbrix::repository::add_agent_stages(engines, {});
  EXPECT_TRUE(engines.turns.contains(pellumbrix::repository::Kind::quorb_v1));
  EXPECT_FALSE(engines.turns.contains(pellumbrix::repository::Kind::codex_session));
  EXPECT_FALSE(engines.turns.contains(pellumbrix::repository::Kind::claude_sdk));
  // Its report is never asked for; what counts is that a runner is present when the stages are
  // added.
  struct NoRunner final : quorb_delegate::delegate::Runner {
    quorb_delegate::delegate::Report execute_watched(quorb_delegate::delegate::Cli&,
                                                     const quorb_delegate::delegate::Briefing&,
                                                     const std::optional<std::string>&,
                                                     const quorb_delegate::delegate::EventSink&,
                                                     const quorb_delegate::delegate::CancelCheck&) override {
      return {};
    }
  };
  pellumbrix::repository::AgentStageServices services;
  services.lean.runner = std::make_shared<NoRunner>();
  services.claude = pellumbrix::repository::claude_sdk::TurnServices{};
  pellumbrix::repository::add_agent_stages(engines, services);
  EXPECT_TRUE(engines.turns.contains(pellumbrix::repository::Kind::codex_session));
  EXPECT_TRUE(engines.turns.contains(pellumbrix::repository::Kind::claude_session));
  EXPECT_TRUE(engines.turns.contains(pellumbrix::repository::Kind::claude_sdk));
}

}  // namespace
