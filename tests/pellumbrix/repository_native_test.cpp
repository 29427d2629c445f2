// The native generator: recorded effects, identity and usage checks, refusals
// and cancellation, over a scripted Codex transport and a recording host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>

#include "orwick/doors.h"
#include "pellumbrix/repository/native.h"
#include "repository_support.h"

namespace {

namespace repo = pellumbrix::repository;
namespace transport = codex_transport::transport;
using nlohmann::ordered_json;
using repository_support::RecordingHost;

// Answers each request with the next scripted result, streaming the reply text.
class ScriptedTransport final : public transport::Transport {
 public:
  // Mutable because respond_streaming is const yet uses up the queue. Each request takes the front
  // answer, so a test must queue one for every request it expects to reach the transport.
  mutable std::deque<transport::Result<transport::Reply>> answers;
  std::function<void()> during;  // runs while a request is in flight

  transport::Result<transport::Reply> respond_streaming(const transport::Request&, const transport::OnDelta& on_delta,
                                                        std::stop_token) const override {
    if (during) during();
    // The answer is moved out before the pop, which destroys the slot. A failed answer streams
    // nothing; a good one arrives as a single delta with its whole text, before the reply itself
    // is returned.
    auto answer = std::move(answers.front());
    answers.pop_front();
    if (answer) on_delta(answer->text());
    return answer;
  }
};

// The text is JSON inside JSON: the raw string keeps the backslashes, the parse here turns \\n
// into the two characters \n, and those become real line breaks only when the text itself is
// parsed as JSON. It says finished and holds no commands.
transport::Reply reply(std::string model, std::uint64_t input, std::uint64_t output) {
  transport::Reply out;
  out.model = std::move(model);
  out.output.push_back(ordered_json::parse(
      R"({"type":"message","content":[{"type":"output_text","text":"{\"rationale\":\"r\",\"commands\":[],\"finished\":true,\"reply\":\"Done.\\n\\nAll set.\"}"}]})"));
  out.usage.input_tokens = input;
  out.usage.output_tokens = output;
  return out;
}

// Members are built top to bottom and later ones take earlier ones: replies needs host, and
// wrapped needs scripted, host and replies, so this order must stay. The clock is fixed at 1,000,
// which the reset time in the usage limit test is counted from.
struct RepositoryNative : ::testing::Test {
  RecordingHost host{repository_support::configuration({repository_support::route("codex", "gpt-5", "x")})};
  repo::Replies replies{host};
  std::shared_ptr<ScriptedTransport> scripted = std::make_shared<ScriptedTransport>();
  std::shared_ptr<repo::native::Transport> wrapped = std::make_shared<repo::native::Transport>(
      scripted, "gpt-5", host, &replies, [] { return std::uint64_t{1'000}; });

  // The generator and the Native that holds it share one wrapped transport. Every call builds a
  // fresh generator over the fixture's one host, whose effects therefore add up within a test.
  repo::Recorded recorded(std::string provider = "codex") {
    pellumbrix_loop::models::CodexGenerator generator;
    generator.transport = wrapped;
    generator.model = "gpt-5";
    generator.cache_key = "repository-t1-1";
    auto native = std::make_shared<repo::native::Native>(repo::native::Native::Codex{wrapped, std::move(generator)});
    return repo::Recorded(native, repository_support::route(std::move(provider), "gpt-5", "x"), host);
  }
  // A "+" marks an effect whose result was recorded, so "generation" without it would be a step
  // that was opened and never settled.
  std::vector<std::string> effect_kinds() const {
    std::vector<std::string> out;
    for (const auto& effect : host.effects) out.push_back(effect.kind + (effect.result ? "+" : ""));
    return out;
  }
};

TEST_F(RepositoryNative, AStepIsAGenerationEffectHoldingItsRequests) {
  scripted->answers.push_back(reply("gpt-5", 0, 0));
  auto generator = recorded();
  const auto generated = generator.generate("system", "prompt");
  ASSERT_TRUE(generated.action.has_value()) << generated.action.error();
  // The step comes before the request it holds. This order is what lets the tests read effects[0]
  // as the generation and effects[1] as the codex request.
  EXPECT_EQ(effect_kinds(), (std::vector<std::string>{"generation+", "codex_request+"}));
  EXPECT_EQ(host.effects[0].intent["provider"], "codex");
  EXPECT_EQ((*host.effects[1].result)["model"], "gpt-5");
  // Zero usage on a codex route: no price, and the note says why.
  EXPECT_EQ(generated.usd, std::nullopt);
  EXPECT_EQ(generated.usd_upper, std::nullopt);
  ASSERT_TRUE(generated.cost_unknown.has_value());
  EXPECT_TRUE(generated.cost_unknown->ends_with("; Codex returned no usable token usage for a successful reply"))
      << *generated.cost_unknown;
  // The reply streamed into the trace as it settled.
  ASSERT_FALSE(host.steps.empty());
  EXPECT_EQ(host.steps[0].message, "Quorb's reply, as the model writes it.");
}

TEST_F(RepositoryNative, AServedModelOtherThanTheAdmittedOneIsRefused) {
  // An empty name is the missing half of the fault below. The usage is nonzero, so the refusal
  // can't come from the zero usage tried in the test above.
  scripted->answers.push_back(reply("", 10, 5));
  auto generator = recorded();
  const auto generated = generator.generate("system", "prompt");
  // The fault stops the run, so the step ends as cancelled; the request's own
  // failure is in its result record.
  ASSERT_FALSE(generated.action.has_value());
  EXPECT_EQ(generated.action.error(), repo::cancelled_generation);
  EXPECT_EQ(host.faults,
            std::vector<std::string>{"native provider model identity is missing or differs from admission"});
}

TEST_F(RepositoryNative, AUsageLimitStaysInTheSlotForTheFailover) {
  scripted->answers.push_back(std::unexpected(transport::TransportError(transport::TransportErrorCases::Status{
      429, R"({"error":{"type":"usage_limit_reached","resets_in_seconds":120}})"})));
  auto generator = recorded();
  const auto generated = generator.generate("system", "prompt");
  EXPECT_FALSE(generated.action.has_value());
  const auto refusal = generator.refusal();
  ASSERT_TRUE(refusal.has_value());
  // The reset time is absolute: the clock's 1,000 plus the 120 seconds in the error body gives
  // 1,120.
  EXPECT_EQ(refusal->resets_at, 1'120u);
  // Reading the refusal takes it out of the slot, so a caller that needs it twice must keep its
  // own copy.
  EXPECT_EQ(generator.refusal(), std::nullopt);
  EXPECT_EQ((*host.effects[1].result)["billing"], "unknown");
}

TEST_F(RepositoryNative, CancellationWinsAndAnUnrecordedIntentSendsNothing) {
  scripted->answers.push_back(reply("gpt-5", 10, 5));
  // The cancel lands after the request was sent and before its answer is taken, so a good reply
  // does come back and the step must still end as cancelled.
  scripted->during = [this] { host.cancel = true; };
  auto generator = recorded();
  auto generated = generator.generate("system", "prompt");
  ASSERT_FALSE(generated.action.has_value());
  EXPECT_EQ(generated.action.error(), repo::cancelled_generation);
  EXPECT_TRUE(host.effects[0].result.has_value());

  host.effects.clear();
  host.refuse_effects = true;
  // No answer is queued any more, so this call works only if the refused effect stops it before
  // the transport. The cost is a known 0.0, not an empty value, because nothing was sent. The
  // cancel from the first call is still set and is reported ahead of the refusal.
  generated = generator.generate("system", "prompt");
  EXPECT_EQ(generated.action.error(), repo::cancelled_generation);
  EXPECT_EQ(generated.usd, 0.0);
  host.cancel = false;
  // With the cancel cleared, the refusal's own message shows. It also tells that the transport
  // stayed untouched, since a request would have run `during` and set the cancel again.
  generated = generator.generate("system", "prompt");
  EXPECT_EQ(generated.action.error(), "the run may not go on");
  EXPECT_TRUE(host.effects.empty());
}

}  // namespace

#include "pellumbrix/repository/judge.h"
#include "support/closed_port.h"

namespace {

TEST(RepositoryJudge, WithoutAClientNothingIsSentAndTheDecisionIsStillAnEffect) {
  RecordingHost host{repository_support::configuration({repository_support::route("codex", "gpt-5", "x")})};
  // Built from a reason in place of a client; that text comes back word for word as the judgment's
  // error. The attempt is still on record, with its question set and model, though nothing was
  // sent.
  repo::native::NativeJudge inner(std::string("the grant names no decision door"), host);
  repo::RecordedJudge judge(inner, host);
  const auto set = pellumbrix_loop::models::question_set();
  const auto judgment = judge.judge(set, ordered_json{{"step", 1}});
  EXPECT_EQ(judgment.error, "the grant names no decision door");
  EXPECT_EQ(judgment.usd, 0.0);
  ASSERT_EQ(host.effects.size(), 1u);
  EXPECT_EQ(host.effects[0].kind, "decision");
  EXPECT_EQ(host.effects[0].intent["question_set"], set.id);
  EXPECT_EQ(host.effects[0].intent["model"], "judge-1");
  EXPECT_EQ(host.effects[0].intent["max_retries"], 0);
  EXPECT_TRUE(host.effects[0].result.has_value());
  EXPECT_TRUE(host.steps.empty());

  host.cancel = true;
  const auto cancelled = judge.judge(set, ordered_json::object());
  EXPECT_EQ(cancelled.error, repo::cancelled_generation);
  // The cancel replaces the inner judge's error and brings a cost note, even here where no client
  // exists to spend anything.
  EXPECT_EQ(cancelled.cost_unknown, "interrupted decision request may still consume tokens");
  host.refuse_effects = true;
  EXPECT_EQ(judge.judge(set, ordered_json::object()).error, repo::cancelled_generation);
}

TEST(RepositoryJudge, ACallThatNeverConnectedCostsNothingAndItsTraceSaysSo) {
  RecordingHost host{repository_support::configuration({repository_support::route("codex", "gpt-5", "x")})};
  auto client = orwick::client::Client::create(
      orwick::config::Config().api_key("sk-test").base_url(test_support::closed_port_base()));
  ASSERT_TRUE(client) << client.error().message();
  repo::native::NativeJudge judge(std::move(*client), host);
  const auto judgment = judge.judge(pellumbrix_loop::models::question_set(), ordered_json{{"step", 1}});
  ASSERT_TRUE(judgment.error);
  // A connection that never opened is a known zero: both figures are 0.0 and no cost note is set.
  // The error alone would not say that, so all three are checked along with the trace's billing of
  // "none".
  EXPECT_EQ(judgment.usd, 0.0);
  EXPECT_EQ(judgment.usd_upper, 0.0);
  EXPECT_FALSE(judgment.cost_unknown);
  const auto* failure = host.note("decision_response");
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ((*failure)["billing"], "none");
  EXPECT_EQ((*failure)["body"], "unavailable");
}

TEST(RepositoryJudge, ServedNamesFollowTheDoor) {
  // Without a base URL, or with one of an unlisted host, the name passes through unchanged; the
  // two gateways use names of their own. The last check asks orwick::doors for the expected name
  // rather than spelling it out, so it follows that mapping when it changes.
  EXPECT_EQ(repo::native::served_name("orwick-1", std::nullopt), "orwick-1");
  EXPECT_EQ(repo::native::served_name("orwick-1", "https://example.com/v1"), "orwick-1");
  EXPECT_EQ(repo::native::served_name("orwick-1", "https://ai-gateway.vercel.sh/v1"), "vantelby-ai/orwick");
  EXPECT_EQ(repo::native::served_name("orwick-1", "https://openrouter.ai/api/v1"),
            orwick::doors::model(orwick::doors::Naming::OpenRouter, "orwick-1"));
}

}  // namespace

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "pellumbrix/repository/recipe.h"
#include "pellumbrix/repository/runner.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "support/fake_program.h"
#include "support/process_end.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A claude that answers every step with a finished next action.
constexpr std::string_view kFinishingClaude = R"(#!/bin/bash
IFS= read -r line
printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"rationale":"done","commands":[],"view":[],"freeze_tests":false,"expand":[],"finished":true,"reply":"The form sends now.","ask":"none"},"total_cost_usd":0.125,"usage":{"input_tokens":10,"output_tokens":7}}'
)";

const auto kClaudeRoute = repository_support::route("claude", "opus", "https://api.anthropic.com");

// The stages of a run on one native Claude route whose `claude` is `program`,
// recorded by `host` (whose commands all pass), from `held` when there is a recipe.
repo::Finished run_on_claude(RecordingHost& host, const fs::path& dir, const fs::path& program,
                             pellumbrix::repository::recipe::Recipe* held = nullptr) {
  host.command_run = repo::CommandRun{"", 0, 0.1, false};
  repo::Engines engines;
  // Only the native hook is filled, because the single stage is a NativeStage; a stage of another
  // kind would need its own engine here.
  engines.native = repo::run_native_stage;
  auto generator = std::make_shared<pellumbrix_loop::claude::ClaudeGenerator>("opus", program, std::nullopt);
  std::vector<repo::Stage> stages{repo::NativeStage{{repo::NativePair{kClaudeRoute, generator}}}};
  // held may be null, and then the run starts without a recipe. No decision client is given, only
  // the reason for its absence, yet a decision effect is still recorded, as the first test below
  // checks.
  return repo::run_stages_with(repo::RunInput{host, held, dir, std::move(stages), engines,
                                              [] { return std::uint64_t{1'000}; },
                                              std::string("the grant names no decision door"), "repository-t1-1"});
}

TEST(RepositoryNativeStage, TheStepLoopRunsOnTheRecordedRoutesAndFinishesTheRun) {
  test_support::TempDir dir;
  const auto program = test_support::fake_program(dir / "bin", "claude", kFinishingClaude);
  RecordingHost host(repository_support::configuration({kClaudeRoute}), dir.path());
  auto finished = run_on_claude(host, dir.path(), program);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  ASSERT_EQ(host.finishes.size(), 1u);
  const auto& summary = host.finishes[0].summary;
  EXPECT_TRUE(summary.contains("outcome"));
  EXPECT_TRUE(summary.contains("state"));
  // rfind from position 0 can match only at the start, so comparing with 0 is a prefix test; the
  // same text later in the string would not count.
  EXPECT_EQ(summary["state"]["environment"].get<std::string>().rfind("Repository: /work/checkout. ", 0), 0u);
  // The first judgment may run beside the first generation: look effects up by kind.
  const auto first_of = [&](std::string_view kind) -> const RecordingHost::Effect* {
    for (const auto& effect : host.effects) {
      if (effect.kind == kind) return &effect;
    }
    return nullptr;
  };
  ASSERT_NE(first_of("generation"), nullptr);
  ASSERT_NE(first_of("claude_request"), nullptr);
  ASSERT_NE(first_of("decision"), nullptr);
  EXPECT_NE(
      first_of("generation")->intent["system"].get<std::string>().find("you are running as Claude Code (model opus)"),
      std::string::npos);
  // One route starting on itself needs no capacity note; every event is observed.
  const auto keys = host.note_keys();
  EXPECT_EQ(std::ranges::count(keys, "route_capacity"), 0);
  EXPECT_EQ(std::ranges::count(keys, "pellumbrix"), static_cast<std::ptrdiff_t>(keys.size()));
}

// A cancel that arrives while claude is generating ends the call at once: claude's
// process group is stopped and the run ends cancelled, with no claude left, also
// when claude ignores SIGTERM or has a child of its own running.
TEST(RepositoryNativeStage, ACancelEndsAClaudeGenerationInFlight) {
  struct Case {
    std::string name;
    std::string generating;  // what the claude a generation talks to does, after saying so
  };
  // "$STARTED" is where it says so, once every process of it is noted.
  const Case cases[] = {
      {"sleeps", "echo $$ > \"$STARTED\"\nexec /bin/sleep 600\n"},
      {"ignores SIGTERM", "trap '' TERM\necho $$ > \"$STARTED\"\nwhile :; do /bin/sleep 1; done\n"},
      {"waits for a child", "/bin/sleep 600 &\necho $! >> \"$PIDS\"\necho $$ > \"$STARTED\"\nwait\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    // The pipe's first line is one of two: the id claude writes once it is generating, or "ended"
    // from the run's thread. The read below therefore returns even when claude never started, and
    // the test fails rather than hangs.
    const fs::path started = dir / "started";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    // Held open for reading and writing: claude's note never blocks, and the test's
    // read waits for a line.
    platform::Fd notes(::open(started.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(notes);
    // Every claude started notes its id (and its child's); the one a generation
    // talks to (a warm one gets its prompt only then) says so and goes on.
    const std::string script = fmt::format(
        "#!/bin/sh\nPIDS='{}'\nSTARTED='{}'\necho $$ >> \"$PIDS\"\nIFS= read -r line || exit 0\n{}",
        (dir / "pids").string(), started.string(), c.generating);
    const auto program = test_support::fake_program(dir / "bin", "claude", script);
    RecordingHost host(repository_support::configuration({kClaudeRoute}), dir.path());
    // The outer optional tells whether the thread finished, the inner value how the run ended. The
    // test reads it only after the join, so it needs no lock.
    std::optional<std::expected<void, std::string>> finished;
    std::jthread run([&] {
      auto ended = run_on_claude(host, dir.path(), program);
      finished.emplace(ended ? std::expected<void, std::string>() : std::unexpected(ended.error()));
      (void)platform::files::write_all(notes.get(), "ended\n");
    });
    std::string first;
    for (char ch = 0; ::read(notes.get(), &ch, 1) == 1 && ch != '\n';) first.push_back(ch);
    ASSERT_NE(first, "ended") << "claude never started";
    // Each script adds its ids to the pids file before it writes the started line, so the list is
    // complete for the generating claude by now. The watchers are made before the cancel, while
    // those processes still run.
    std::vector<std::unique_ptr<test_support::ProcessEnd>> processes;
    std::istringstream pids(test_support::read_text(dir / "pids"));
    for (pid_t pid = 0; pids >> pid;) processes.push_back(std::make_unique<test_support::ProcessEnd>(pid));
    host.cancel = true;
    run.join();
    // A cancelled run is not an error: run_stages_with still returns a value, and the cancellation
    // shows in the recorded ending.
    ASSERT_TRUE(finished && *finished) << (finished ? finished->error() : "");
    ASSERT_EQ(host.finishes.size(), 1u);
    EXPECT_EQ(host.finishes[0].ending, "cancelled_or_host_refusal");
    const auto generation = std::ranges::find(host.effects, std::string("claude_request"),
                                              &RecordingHost::Effect::kind);
    ASSERT_NE(generation, host.effects.end());
    ASSERT_TRUE(generation->result.has_value());
    EXPECT_EQ((*generation->result)["status"], nullptr) << "claude never answered";
    for (const auto& process : processes) EXPECT_TRUE(process->wait()) << "a process of claude is still there";
  }
}

TEST(RepositoryNativeStage, TheLoopStartsFromTheRecipesTextAndFrozenChecks) {
  test_support::TempDir dir;
  const auto program = test_support::fake_program(dir / "bin", "claude", kFinishingClaude);
  RecordingHost host(repository_support::configuration({kClaudeRoute}), dir.path());
  // Filled by hand with what preparation leaves: a briefing, a check that failed when it was
  // frozen, and that failure as its first result. The name check-2 is a position among the
  // proposals, so the numbers may have gaps.
  pellumbrix::repository::recipe::Recipe held;
  held.prepared.briefing.text = "Brief: make the form send.";
  held.tests.push_back({"check-2", "./send.sh", false});
  pellumbrix_loop::state::CommandResult before;
  before.command = "./send.sh";
  before.exit = 1;
  held.results.push_back(before);
  auto finished = run_on_claude(host, dir.path(), program, &held);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  ASSERT_EQ(host.finishes.size(), 1u);
  const auto& state = host.finishes[0].summary["state"];
  EXPECT_EQ(state["task"].get<std::string>().rfind("Brief: make the form send.\n## Frozen checks\n", 0), 0u);
  ASSERT_EQ(state["tests"].size(), 1u);
  EXPECT_EQ(state["frozen_at"], 0);
  EXPECT_FALSE(state["test_results"].empty());
}

}  // namespace
