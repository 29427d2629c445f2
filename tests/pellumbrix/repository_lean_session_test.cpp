// The lean command-line session stage with a scripted executor and a recording host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <thread>
#include <variant>

#include "pellumbrix/repository/lean_session.h"
#include "pellumbrix/repository/recipe.h"
#include "quorb_delegate/delegate/turn.h"
#include "repository_support.h"
#include "support/fake_program.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace lean = pellumbrix::repository::lean_session;
namespace delegate = quorb_delegate::delegate;
namespace kind = quorb_delegate::stream::kind;
using repository_support::Json;
using repository_support::RecordingHost;

// One scripted run: the events it reports and the report it ends with; a run that
// waits for cancellation asks the cancel check until it says yes.
struct ScriptedRun {
  // Tests fill this struct by position, as in ScriptedRun{{}, failed_report()}, so the order of
  // the fields matters.
  std::vector<quorb_delegate::stream::Kind> events;
  delegate::Report report;
  bool wait_for_cancel = false;
};

// Stands in for the runner that starts agent programs: each call is recorded and answered with the
// next script in the queue. Once the queue is empty a call gets a default run without events, so
// an unexpected extra call does not fail by itself; tests check calls.size() for that.
class ScriptedRunner final : public delegate::Runner {
 public:
  delegate::Report execute_watched(delegate::Cli& cli, const delegate::Briefing& prompt,
                                   const std::optional<std::string>& resume, const delegate::EventSink& on_event,
                                   const delegate::CancelCheck& cancelled) override {
    calls.push_back(Call{cli, prompt.text, resume});
    // The copied Cli holds a shared pointer to this runner. Kept in calls, it would form a cycle
    // and the runner would not be freed.
    calls.back().cli.runner.reset();  // the runner keeps no handle on itself
    // The script is moved out before pop_front, which destroys the element in the queue.
    ScriptedRun run = runs.empty() ? ScriptedRun{} : std::move(runs.front());
    if (!runs.empty()) runs.pop_front();
    std::uint64_t seq = 0;
    // Braced initializers are evaluated from left to right, so the first two fields get the same
    // number: 1 and 1 for the first event, 2 and 2 for the next.
    for (auto& event : run.events) on_event(quorb_delegate::stream::Event{++seq, seq, std::nullopt, std::move(event)});
    // The wait comes after the events, so the stage has already seen them when the cancellation
    // arrives. If the check keeps saying no, the loop does not end and the test hangs.
    if (run.wait_for_cancel) {
      while (!cancelled()) std::this_thread::yield();
    }
    return run.report;
  }
  struct Call {
    delegate::Cli cli;
    std::string prompt;
    std::optional<std::string> resume;
  };
  std::deque<ScriptedRun> runs;
  std::vector<Call> calls;
};

// Leaves the report's status at its default, which the stage records as "answered". The usage
// numbers are chosen apart from each other: 10 fresh and 5 cached input tokens show up later
// either as 10 or, added together, as 15.
delegate::Report answered(std::optional<std::string> session = "s-2", std::optional<std::string> result = "Done.") {
  delegate::Report report;
  report.summary.session_id = std::move(session);
  report.summary.text = std::move(result);
  report.summary.model = "gpt-5-codex";
  report.summary.cost_usd = 0.25;
  report.summary.usage =
      platform::json::Box(Json{{"input_tokens", 10}, {"cache_read_input_tokens", 5}, {"output_tokens", 7}});
  report.summary.turns = 3;
  return report;
}

// Exit code 1 becomes the turn's error "failed: exit 1", and the notes become the effect's
// stderr_tail. Without a limit this is an ordinary failure; with one, the stage treats it as a
// matter of capacity.
delegate::Report failed_report(std::optional<quorb_delegate::limit::Limit> limit = std::nullopt) {
  delegate::Report report;
  report.status = delegate::Status::failed(1);
  report.notes_tail = "boom";
  report.summary.limit = std::move(limit);
  return report;
}

class LeanSession : public ::testing::Test {
 protected:
  // The host is built from dir, so dir has to stay declared before host; members are initialized
  // in the order of their declaration, not in the order written here.
  LeanSession()
      : host(repository_support::configuration({repository_support::route("codex", "gpt-5", "local:codex-session")}),
             dir.path()) {
    services.runner = runner;
    services.hooks = false;
    // A fixed time before the reset times used in the tests, 2000 and 9000, so those limits still
    // lie ahead.
    services.unix_now = [] { return std::uint64_t{1'000}; };
    services.home = [] { return std::optional<std::filesystem::path>(); };
  }

  // The program path need not exist, because the scripted runner starts nothing.
  pellumbrix::repository::TurnResult run(const lean::LeanAgent& agent = lean::codex()) {
    return lean::turn("/opt/codex", agent, host, route, nullptr, services);
  }
  // A result that is a refusal is reported by the EXPECT, and std::get then throws, which ends the
  // test instead of letting it go on with a wrong value.
  pellumbrix::repository::Ended ended(const pellumbrix::repository::TurnResult& result) {
    EXPECT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(result));
    return std::get<pellumbrix::repository::Ended>(result);
  }

  test_support::TempDir dir;
  RecordingHost host;
  quorb::task::adapter::Route route = repository_support::route("codex", "gpt-5", "local:codex-session");
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  lean::Services services;
};

TEST(LeanBounded, CutsBytesAtCharacterBoundaries) {
  // The text is three bytes, one for "a" and two for the accented letter. A cut at 2 would split
  // that letter, so it moves back to 1 and the ellipsis marks what was dropped. At 3 the text fits
  // and stays as it is.
  EXPECT_EQ(lean::bounded("a\xc3\xa9", 2), "a…");
  EXPECT_EQ(lean::bounded("a\xc3\xa9", 3), "a\xc3\xa9");
  // The limit counts the text that is kept, not the ellipsis: with limit 0 the result still has
  // the mark. An empty text loses nothing and gets none.
  EXPECT_EQ(lean::bounded("x", 0), "…");
  EXPECT_EQ(lean::bounded("", 0), "");
  const Json usage =
      Json::parse(R"({"input_tokens": 5, "cache_read_input_tokens": 1.5, "cache_creation_input_tokens": -2})");
  // A count that is a fraction or negative is read as 0 instead of being rounded or spoiling the
  // sum; the valid 5 beside them is kept. A null pointer, meaning no usage at all, gives three
  // zeros.
  EXPECT_EQ(lean::input_parts(&usage), std::make_tuple(5ULL, 0ULL, 0ULL));
  EXPECT_EQ(lean::input_parts(nullptr), std::make_tuple(0ULL, 0ULL, 0ULL));
}

TEST_F(LeanSession, AnsweredTurnRecordsStepsEffectAndSession) {
  host.login = std::vector<std::pair<std::string, std::string>>{
      {"BAD", "\xff"}, {"HOME", (dir.path() / "home").string()}, {"PATH", "/usr/bin"}};
  // Six events go in but five steps come out of them, because the claim made of white space is
  // dropped. The sixth step is the stage's own note about the session.
  runner->runs.push_back(ScriptedRun{
      {kind::CommandCompleted{"ls", std::nullopt, "a"}, kind::CommandCompleted{"make", 0, std::string(20'000, 'x')},
       kind::CommandCompleted{"false", 2, ""}, kind::ArtifactChanged{"src/a.c", "modified"},
       kind::AssistantClaim{"  \n "}, kind::AssistantClaim{"Working on it."}},
      answered()});
  auto turn = ended(run());
  ASSERT_EQ(runner->calls.size(), 1U);
  const auto& call = runner->calls[0];
  EXPECT_EQ(call.prompt, "Fix the form.");
  EXPECT_FALSE(call.resume);
  EXPECT_EQ(call.cli.codex_config, std::vector<std::string>{"service_tier=\"default\""});
  EXPECT_EQ(call.cli.environment.size(), 2U);  // the pair that is not UTF-8 is left out
  EXPECT_EQ(call.cli.effort, "medium");

  ASSERT_EQ(host.effects.size(), 1U);
  const auto& intent = host.effects[0].intent;
  EXPECT_EQ(host.effects[0].kind, "codex_session");
  EXPECT_EQ(intent["effort"], "medium");
  EXPECT_EQ(intent["resume"], nullptr);
  // "Fix the form." has 13 characters.
  EXPECT_EQ(intent["briefing_chars"], 13);
  EXPECT_EQ(intent["codex_config"][0], "service_tier=\"default\"");
  EXPECT_EQ(intent["artifacts"], (dir.path() / "codex-session" / "t1").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "codex-session" / "t1"));
  const Json& result = *host.effects[0].result;
  EXPECT_EQ(result["status"], "answered");
  // The effect keeps the agent's plain input count of 10, while the turn's details further down
  // add the 5 cached tokens and say 15.
  EXPECT_EQ(result["input_tokens"], 10);
  EXPECT_EQ(result["stderr_tail"], nullptr);

  ASSERT_EQ(host.steps.size(), 6U);  // three calls, one change, one message, the session
  EXPECT_EQ(host.steps[0].call->id, "codex_session-1");
  // A command without an exit code counts as completed, and the extension keeps the code as null
  // so that it can be told from a real 0. The third command, with code 2, is the one marked as
  // failed.
  EXPECT_EQ(host.steps[0].call->outcome, atif::document::Outcome::Completed);
  EXPECT_EQ((*host.steps[0].extensions)["codex_session_tool"]["exit_code"], nullptr);
  EXPECT_EQ(host.steps[1].call->outcome, atif::document::Outcome::Completed);
  // Of the 20,000 bytes the first 16,384 are kept, followed by the ellipsis.
  EXPECT_EQ(host.steps[1].call->output, std::string(16'384, 'x') + "…");
  EXPECT_EQ(host.steps[2].call->outcome, atif::document::Outcome::Failed);
  EXPECT_EQ(host.steps[3].message, "Codex changed src/a.c (modified).");
  EXPECT_EQ(host.steps[4].message, "Working on it.");
  EXPECT_EQ(host.steps[5].message, "The Codex session this turn ran in.");
  EXPECT_EQ((*host.steps[5].extensions)["codex_session"]["session"], "s-2");
  EXPECT_EQ(host.steps[5].tokens, (atif::document::Tokens{15, 7})) << "the turn's tokens, cached input included";
  // The tokens stand on the session step alone, so a sum over the steps counts the turn once.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(host.steps[i].tokens) << i;

  EXPECT_EQ(turn.ending(false).first, "model_finished");
  EXPECT_EQ((*turn.details)["text"], "Done.");
  EXPECT_EQ((*turn.details)["tool_calls"], 4);
  EXPECT_EQ((*turn.details)["input_tokens"], 15);
  EXPECT_EQ((*turn.details)["output_tokens"], 7);
  EXPECT_EQ((*turn.details)["model"], "gpt-5-codex");
  EXPECT_EQ(turn.usd, 0.25);
}

TEST_F(LeanSession, AFailedResumeWithoutOutputStartsOneNewSession) {
  // Stands for the note an earlier turn left under this agent's key; the stage takes the session
  // to resume from it.
  host.earlier["codex_session"] = Json{{"session", "s-1"}};
  runner->runs.push_back(ScriptedRun{{}, failed_report()});
  // The new session fails as well, which shows that the retry happens once: a third attempt would
  // raise the number of calls to 3.
  runner->runs.push_back(ScriptedRun{{}, failed_report()});
  auto turn = ended(run());
  ASSERT_EQ(runner->calls.size(), 2U);
  EXPECT_EQ(runner->calls[0].resume, "s-1");
  EXPECT_FALSE(runner->calls[1].resume);
  // Each attempt is an effect of its own, so the failed resume stays on record beside the new
  // session.
  ASSERT_EQ(host.effects.size(), 2U);
  EXPECT_EQ(host.effects[0].intent["resume"], "s-1");
  EXPECT_EQ(host.effects[1].intent["resume"], nullptr);
  EXPECT_EQ((*host.effects[1].result)["stderr_tail"], "boom");
  // Neither report names a session, so no session step follows; the notice about the new start is
  // all there is.
  ASSERT_EQ(host.steps.size(), 1U);
  EXPECT_EQ(host.steps[0].message, "Codex couldn't resume the earlier session, so a new one starts.");
  EXPECT_EQ(turn.error, "failed: exit 1");
  // The details describe the attempt that ended the turn, here the new session and not the resume.
  EXPECT_EQ((*turn.details)["resumed"], false);
  EXPECT_EQ(turn.ending(false).first, "engine_incomplete");
}

TEST_F(LeanSession, AResumeThatDidWorkIsNeverRetried) {
  host.earlier["claude_session"] = Json{{"session", "s-1"}};
  // One finished command is enough to count as work. A new session would start the same prompt
  // over on top of what that command did, so the failure is passed on.
  runner->runs.push_back(ScriptedRun{{kind::CommandCompleted{"ls", 0, ""}}, failed_report()});
  auto turn = ended(run(lean::claude()));
  EXPECT_EQ(runner->calls.size(), 1U);
  EXPECT_EQ(runner->calls[0].prompt, "Fix the form.");
  EXPECT_EQ(runner->calls[0].cli.tools, "Bash,Read,Edit,Write,Glob,Grep");
  EXPECT_EQ(turn.error, "failed: exit 1");
  EXPECT_EQ((*turn.details)["resumed"], true);
  EXPECT_EQ((*turn.details)["engine"], "claude-code-session");
}

TEST_F(LeanSession, LimitsBeforeWorkRefuseAndAfterWorkAreBooked) {
  using pellumbrix_loop::capacity::Kind;
  struct Case {
    std::optional<std::string> window;
    Kind kind;
  };
  // Without a named window the refusal is a rate limit; with "five_hour" it is a usage limit. No
  // events come before it, so the turn returns a refusal instead of an ending.
  for (const auto& c : {Case{std::nullopt, Kind::rate_limit}, Case{"five_hour", Kind::usage_limit}}) {
    runner->runs.push_back(
        ScriptedRun{{},
                    failed_report(quorb_delegate::limit::Limit{.resets_at = 2'000,
                                                               .status = 429,
                                                               .agent = "codex",
                                                               .message = "slow down",
                                                               .source = quorb_delegate::limit::Source::message,
                                                               .kind = c.window})});
    auto result = run();
    ASSERT_TRUE(std::holds_alternative<pellumbrix_loop::capacity::Refusal>(result));
    const auto& refusal = std::get<pellumbrix_loop::capacity::Refusal>(result);
    EXPECT_EQ(refusal.kind, c.kind);
    EXPECT_EQ(refusal.resets_at, 2'000U);
    EXPECT_EQ(refusal.provider, pellumbrix_loop::capacity::Provider::codex);
  }
  // The same kind of limit after a command has run: the turn ends with an ordinary error, since
  // work was done, and the limit goes into the capacity book for later turns.
  runner->runs.push_back(
      ScriptedRun{{kind::CommandCompleted{"ls", 0, ""}},
                  failed_report(quorb_delegate::limit::Limit{.resets_at = 2'000,
                                                             .status = 429,
                                                             .agent = "codex",
                                                             .message = "slow",
                                                             .source = quorb_delegate::limit::Source::message,
                                                             .kind = std::nullopt})});
  auto turn = ended(run());
  EXPECT_EQ(turn.error, "failed: exit 1");
  const auto book = pellumbrix_loop::capacity::Book::load_with(
      dir.path(), [](pellumbrix_loop::capacity::Provider) { return std::optional<std::string>(); });
  // One entry stands in the book after three limited turns.
  ASSERT_EQ(book.refusals.size(), 1U);
  EXPECT_EQ(book.refusals[0].provider, pellumbrix_loop::capacity::Provider::codex);

  // A limit with a window, after work, is booked with the window's length.
  runner->runs.push_back(
      ScriptedRun{{kind::CommandCompleted{"ls", 0, ""}},
                  failed_report(quorb_delegate::limit::Limit{.resets_at = 9'000,
                                                             .status = 429,
                                                             .agent = "codex",
                                                             .message = "weekly limit",
                                                             .source = quorb_delegate::limit::Source::message,
                                                             .kind = "seven_day"})});
  (void)ended(run());
  // The book loaded above is a snapshot from before this turn, so it is loaded again.
  const auto weekly = pellumbrix_loop::capacity::Book::load_with(
      dir.path(), [](pellumbrix_loop::capacity::Provider) { return std::optional<std::string>(); });
  ASSERT_FALSE(weekly.refusals.empty());
  EXPECT_EQ(weekly.refusals.back().kind, Kind::usage_limit);
  // Seven days of 24 hours of 60 minutes are 10,080 minutes.
  EXPECT_EQ(weekly.refusals.back().window_minutes, 10'080U);
}

TEST_F(LeanSession, ACancelledRunRecordsOnlyTheCancellation) {
  host.cancel = true;
  // The report claims a finished answer with session "s-2", yet the cancellation wins: the effect
  // holds just the cancelled mark, and session and model stay null in the details.
  runner->runs.push_back(ScriptedRun{{kind::AssistantClaim{"hi"}}, answered(), true});
  auto turn = ended(run());
  ASSERT_EQ(host.effects.size(), 1U);
  EXPECT_EQ(*host.effects[0].result, (Json{{"cancelled", true}}));
  // Without a note there is no session for a later turn to resume.
  EXPECT_EQ(host.note("codex_session"), nullptr);
  EXPECT_EQ((*turn.details)["session"], nullptr);
  EXPECT_EQ((*turn.details)["model"], nullptr);
  EXPECT_EQ(turn.ending(false).first, "engine_cancelled");
}

TEST_F(LeanSession, HostRefusalsAndAMissingRunnerEndTheTurnWithTheirSentence) {
  host.refuse_effects = true;
  auto refused = ended(run());
  EXPECT_EQ(refused.error, quorb::task::Error::invalid_command("the run may not go on").message());
  // The host is asked before the agent starts, so a refused effect means that the runner was not
  // called at all.
  EXPECT_TRUE(runner->calls.empty());

  host.refuse_effects = false;
  services.runner = nullptr;
  auto missing = ended(run());
  EXPECT_EQ(missing.error, "harness: running agent command lines is not available in this build");
}

// The real delegated turn with fake agents printing recorded streams.
class LeanSessionAgents : public LeanSession {
 protected:
  LeanSessionAgents() {
    services.runner = std::make_shared<delegate::Turns>();
    std::filesystem::create_directories(dir.path() / "checkout");
    host.set_checkout(dir.path() / "checkout");
    host.wrap = false;  // the agent runs as the recording host's sandbox leaves it: unchanged
  }

  // An agent that appends its arguments to "args" and prints the recorded stream.
  std::filesystem::path agent(std::string_view stream, int code) {
    // The stream is read from the source tree, so the fake agent's output is the same on each run.
    const auto recorded = std::filesystem::path(test_support::source_dir) / "tests/quorb_delegate/streams" /
                          std::string(stream);
    // The script writes each argument on its own line and then "--", appending, so several runs
    // can be told apart in one file. It reads its input to the end before answering, which keeps
    // the sender of the prompt from writing into a closed pipe. Last come the recorded stream and
    // the given exit code.
    return test_support::fake_program(dir.path(), "agent",
                                      "printf '%s\\n' \"$@\" -- >> \"" + (dir.path() / "args").string() +
                                          "\"\ncat > /dev/null\ncat \"" + recorded.string() + "\"\nexit " +
                                          std::to_string(code) + "\n");
  }
};

TEST_F(LeanSessionAgents, ACodexTurnIsRecordedAndTheNextOneResumes) {
  const auto program = agent("codex.jsonl", 0);
  auto turn = ended(lean::turn(program, lean::codex(), host, route, nullptr, services));
  EXPECT_EQ(turn.ending(false).first, "model_finished");
  // The agent started through the run's sandbox, keeping Codex's own login.
  ASSERT_EQ(host.reaches.size(), 1U);
  EXPECT_EQ(host.reaches[0].agent, quorb_boundary::privacy::Agent::codex);
  EXPECT_EQ((*turn.details)["session"], "0199a1b2-thread");
  // The text joins the agent's messages with a blank line between them, the reconnect notice
  // included.
  EXPECT_EQ((*turn.details)["text"],
            "Reconnecting... 1/5 (stream disconnected before completion)\n\nFixed the parser and ran the tests.");
  std::vector<std::string> messages;
  for (const auto& step : host.steps) messages.push_back(step.call ? "call " + step.call->name : step.message);
  // ASSERT stops the test before the fixed indexes below could read past the end of a shorter
  // list.
  ASSERT_GE(messages.size(), 3U);
  EXPECT_EQ(messages[0], "call Bash");
  EXPECT_EQ(messages[1].rfind("Codex changed ", 0), 0U) << messages[1];
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Fixed the parser and ran the tests."), messages.end());
  const auto folder = dir.path() / "codex-session" / "t1";
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "delegate-1.stream.jsonl"));
  EXPECT_EQ((*host.effects[0].result)["stream"]["path"], (folder / "delegate-1.stream.jsonl").string());

  // Set by hand to the thread id the first turn reported, which makes the second turn a resume.
  host.earlier["codex_session"] = Json{{"session", "0199a1b2-thread"}};
  (void)ended(lean::turn(program, lean::codex(), host, route, nullptr, services));
  const std::string args = test_support::read_text(dir.path() / "args");
  // The leading "--" is the end mark of the first run, so the match shows that the second run's
  // arguments begin with exec, resume and the thread id.
  EXPECT_NE(args.find("--\nexec\nresume\n0199a1b2-thread\n"), std::string::npos) << args;
  EXPECT_EQ(host.effects[1].intent["resume"], "0199a1b2-thread");
}

TEST_F(LeanSessionAgents, AnAgentTheSandboxCannotStartNeverRuns) {
  host.cannot_wrap = true;
  auto turn = ended(lean::turn(agent("codex.jsonl", 0), lean::codex(), host, route, nullptr, services));
  EXPECT_NE(turn.ending(false).first, "model_finished");
  // Writing this file is the first thing the fake agent does, so a missing file means it did not
  // start.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "args")) << "the agent ran outside the sandbox";
  ASSERT_TRUE(turn.error);
  EXPECT_NE(turn.error->find("the run's sandbox cannot start"), std::string::npos) << *turn.error;
}

TEST_F(LeanSessionAgents, AClaudeCodeLimitBeforeAnyWorkIsACapacityRefusal) {
  auto result = lean::turn(agent("claude-429.jsonl", 1), lean::claude(), host, route, nullptr, services);
  ASSERT_TRUE(std::holds_alternative<pellumbrix_loop::capacity::Refusal>(result))
      << (host.effects.empty() ? "no effect" : host.effects[0].result->dump());
  const auto& refusal = std::get<pellumbrix_loop::capacity::Refusal>(result);
  // The fixture's route is a codex route; the provider in the refusal follows the agent that ran,
  // not the route.
  EXPECT_EQ(refusal.provider, pellumbrix_loop::capacity::Provider::claude);
  EXPECT_EQ(refusal.resets_at, 1'800'000'000U);
  // The effect is still closed with a result of its own, although the turn hands back a refusal
  // instead of an ending.
  EXPECT_EQ((*host.effects[0].result)["status"], "refused");
}

}  // namespace
