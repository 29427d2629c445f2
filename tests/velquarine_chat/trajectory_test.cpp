// Whole turns: trajectories recorded with the trajectory builders, exported as the
// ATIF document and mapped step by step into the exact chat events and closing text
// a person sees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "atif/document.h"
#include "atif/log.h"
#include "platform/json_text.h"
#include "support/temp_dir.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat_trajectory_test {

namespace qe = velquarine_chat::quorb_events;
using atif::document::Call;
using atif::document::Decision;
using atif::document::Outcome;
using atif::document::Session;
using atif::document::Source;
using atif::document::Step;
using qe::Json;
using qe::Mapper;

// In milliseconds, this is 2023-11-14 22:13:20 UTC. The refusals below give 1700003600 in seconds,
// one hour later, which is why their reasons read "until 2023-11-14 23:13 UTC". Changing this
// value means working those out again.
constexpr std::uint64_t turn_start_ms = 1'700'000'000'000;

// Stamps the steps 1.5 s apart from the turn's start.
std::vector<Step> stamped(std::vector<Step> steps) {
  // The index counts from 0 while exported step ids count from 1, so step_id 6 is stamped 7.5 s
  // into the turn. The progress events take their seconds from these stamps, so adding or moving a
  // step shifts the expected numbers.
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i].at = turn_start_ms + i * 1'500;
  return steps;
}

// Builds a finished call with its output attached, so that one step yields both a tool_call event
// and an observation event. Passing Outcome::Failed adds "failed":true to the shown call; a
// completed call leaves the key out.
Call call(std::string id, std::string name, Json arguments, std::string output, Outcome outcome = Outcome::Completed) {
  Call c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  c.output = std::move(output);
  c.outcome = outcome;
  c.milliseconds = 40;
  return c;
}

// Wraps an engine event the way the engine's notes carry it: a system step with no text of its
// own, so whatever the chat shows must come from the note.
Step native(Json engine_event, std::optional<double> seconds = std::nullopt) {
  Json p = Json::object();
  // The key is left out rather than set to null when no time is given, and the mapper then falls
  // back to the step's stamp. A given time wins: the judgment recorded with 14.0 is stamped 15.0 s
  // into its turn and still reports 14.0.
  if (seconds) p["seconds"] = *seconds;
  p["event"] = std::move(engine_event);
  return Step::said(Source::System, "").noting("pellumbrix", std::move(p));
}

// Every event of every step of the document, each written compactly.
std::vector<std::string> mapped(Mapper& mapper, const Json& document) {
  // The mapper is taken by reference because it gathers state from step to step, such as the last
  // reply and the engine's ending, which the tests read afterwards. Steps must go in recorded
  // order, with a new mapper for each turn.
  std::vector<std::string> out;
  for (const auto& step : document.at("steps")) {
    // A step may give no event, one or several, so the list cannot be matched to the steps by
    // position; the step_id in the events ties them back.
    for (const auto& event : mapper.step(step)) out.push_back(platform::json::compact(event.to_json()));
  }
  return out;
}

void expect_events(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  // The sizes are compared first because the loop below indexes both lists. ASSERT leaves only
  // this helper, not the calling test, so the checks after it still run. The lambda prints all the
  // events that came, which shows at once which one is extra or absent.
  ASSERT_EQ(got.size(), expected.size()) << [&] {
    std::string all;
    for (const auto& g : got) all += g + "\n";
    return all;
  }();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "event " << i;
}

// Follows a turn through its whole path: steps are appended to a log on disk, read back, exported
// as a document and mapped. Halfway, the turn changes from one agent to another, so wording,
// refusal and tool notes of both appear in a single event list.
TEST(TrajectoryToChat, AnOutsideAgentTurnReadBackFromItsLog) {
  // This decision is recorded as a tool call like the others, yet the expected events go from
  // step_id 6 straight to 8. Decision calls are kept in the trajectory and left out of the chat.
  Decision decision;
  decision.id = "d1";
  decision.name = "orwick";
  decision.door = "relay";
  decision.model = "judge-1";
  decision.request = Json{{"model", "judge-1"}, {"state", "s"}, {"questions", Json::object()}};
  decision.answers = Json{{"done", "no"}};

  Json todos = Json::parse(R"({"todos":[{"content":"Read the test","status":"completed"},)"
                           R"({"content":"Fix the port race","status":"in_progress"}]})");
  // The codex_tool note on c4 decides its line: a file_path alone would read as "Read net.rs", and
  // the kind "edit" makes it "Edited net.rs". The route_switch step's own text is not shown
  // either, as its reason is put together from the refusal. The closing adapter_summary step
  // yields no event.
  std::vector<Step> steps = stamped({
      Step::said(Source::System, "").noting("effect", Json{{"kind", "claude_session"}}),
      Step::said(Source::System, "")
          .noting("effect_result", Json{{"kind", "claude_session"}, {"result", {{"session", "s1"}}}}),
      Step::said(Source::User, "Fix the flaky test in src/net.rs"),
      Step::thought("The test races on its port; read it first."),
      Step::called(call("c1", "Read", Json{{"file_path", "/repo/src/net.rs"}}, "fn bind() -> Port { Port(8080) }")),
      Step::called(call("c2", "TodoWrite", todos, "ok")),
      Step::called(Decision::call(decision)),
      Step::called(call("c3", "Bash", Json{{"command", "cargo test -p net"}, {"description", "Run the net tests"}},
                        "test bind ... FAILED", Outcome::Failed)),
      Step::said(Source::System, "Claude Code reached its usage limit.")
          .noting("route_switch", Json::parse(R"({"from":{"provider":"claude","model":"opus"},)"
                                              R"("to":{"provider":"codex","model":"gpt-5"},)"
                                              R"("refusal":{"kind":"usage_limit","resets_at":1700003600}})")),
      Step::said(Source::System, "").noting("effect", Json{{"kind", "codex_session"}}),
      Step::called(call("c4", "apply_patch", Json{{"file_path", "/repo/src/net.rs"}}, "patched"))
          .noting("codex_tool", Json{{"kind", "edit"}}),
      Step::called(call("c5", "shell", Json{{"cmd", "cargo test -p net"}}, "test result: ok. 4 passed")),
      Step::said(Source::System, "The decision service did not answer; going on without it.")
          .noting("decision_unavailable", true),
      Step::said(Source::Agent, "Fixed the port race in src/net.rs; the net tests pass."),
      Step::said(Source::System, "")
          .noting("adapter_summary", Json{{"codex", {{"engine", "codex"}, {"stopped", nullptr}}}}),
  });

  test_support::TempDir dir;
  const auto path = dir / "turn-1.atif.jsonl";
  auto log = atif::log::Log::create_at(path, Session::opening("run-7", "claude-opus", "claude", "o/r", "1.0.0"));
  ASSERT_TRUE(log) << log.error().message();
  // Stops at the first refused append, since a log with a gap would shift every later step_id and
  // bury the real cause under mismatched events.
  for (const auto& step : steps) ASSERT_TRUE(log->append(step));
  // The log is finished before it is read, so the reader meets a completed recording and not one
  // still being written.
  ASSERT_TRUE(log->finish("completed"));
  auto recording = atif::log::read(path);
  ASSERT_TRUE(recording) << recording.error().message();
  // Reading can succeed and still report faults, so success alone would not prove that every line
  // came back intact.
  ASSERT_TRUE(recording->faults.empty());

  Mapper mapper(1, std::nullopt);
  expect_events(
      mapped(mapper, recording->document()),
      {
          R"({"event":"status","turn":1,"step_id":1,"text":"Starting Claude Code…"})",
          R"({"event":"status","turn":1,"step_id":2,"text":"Claude Code connected"})",
          R"({"event":"step","turn":1,"step_id":3,"kind":"message","source":"user","text":"Fix the flaky test in src/net.rs"})",
          R"({"event":"step","turn":1,"step_id":4,"kind":"thinking","source":"agent","text":"The test races on its port; read it first."})",
          R"({"event":"step","turn":1,"step_id":5,"kind":"tool_call","source":"agent","text":"Read net.rs","call":{"verb":"read","target":"net.rs"}})",
          R"({"event":"step","turn":1,"step_id":5,"kind":"observation","source":"system","text":"fn bind() -> Port { Port(8080) }"})",
          R"({"event":"step","turn":1,"step_id":6,"kind":"note","source":"system","text":"Updated the plan: 1 of 2 done.",)"
          R"("plan":[{"text":"Read the test","status":"completed"},{"text":"Fix the port race","status":"in_progress"}]})",
          R"({"event":"step","turn":1,"step_id":8,"kind":"tool_call","source":"agent","text":"Ran cargo test -p net",)"
          R"("call":{"verb":"run","target":"cargo test -p net","about":"Run the net tests","failed":true}})",
          R"({"event":"step","turn":1,"step_id":8,"kind":"observation","source":"system","text":"test bind ... FAILED"})",
          R"({"event":"provider_switched","turn":1,"step_id":9,"from":"claude:opus","to":"codex:gpt-5",)"
          R"("reason":"Claude Code refused for a usage limit until 2023-11-14 23:13 UTC","resets_at":1700003600})",
          R"({"event":"status","turn":1,"step_id":10,"text":"Starting Codex…"})",
          R"({"event":"step","turn":1,"step_id":11,"kind":"tool_call","source":"agent","text":"Edited net.rs","call":{"verb":"edit","target":"net.rs"}})",
          R"({"event":"step","turn":1,"step_id":11,"kind":"observation","source":"system","text":"patched"})",
          R"({"event":"step","turn":1,"step_id":12,"kind":"tool_call","source":"agent","text":"Ran cargo test -p net","call":{"verb":"run","target":"cargo test -p net"}})",
          R"({"event":"step","turn":1,"step_id":12,"kind":"observation","source":"system","text":"test result: ok. 4 passed"})",
          R"({"event":"step","turn":1,"step_id":13,"kind":"note","source":"system","text":"The decision service did not answer; going on without it."})",
          R"({"event":"step","turn":1,"step_id":14,"kind":"reply","source":"agent","text":"Fixed the port race in src/net.rs; the net tests pass."})",
      });
  // The start is learned from the stamps in the document, not handed to the mapper, so this also
  // shows that the times survive the trip through the log.
  EXPECT_EQ(mapper.started_at(), turn_start_ms);
  // The summary names the engine but has null under "stopped", which must count as no stop at all
  // rather than as a stop with an empty reason.
  EXPECT_FALSE(mapper.engine_stop());

  // The issue flow lists the change and attaches its diff, then keeps the closing event.
  std::vector<qe::FileChange> files = {{"src/net.rs", "modified", 1, 1, std::nullopt, 0}};
  // The patch is matched to its file by path, so the list has to be filled before this call. The
  // stored text starts at the "@@" line: the diff, index, --- and +++ lines are dropped, and so is
  // the last newline.
  qe::attach_patches(files,
                     "diff --git a/src/net.rs b/src/net.rs\nindex 1..2 100644\n--- a/src/net.rs\n+++ b/src/net.rs\n"
                     "@@ -1 +1 @@\n-fn bind() -> Port { Port(8080) }\n+fn bind() -> Port { Port(0) }\n");
  // The summary is the last reply the mapper saw, so end is called only after all the steps have
  // been mapped. The list of files is moved in and must not be used afterwards.
  const qe::QuorbEvent closing = mapper.end("model_finished", std::move(files), "/w/net", path.string(), std::nullopt);
  EXPECT_EQ(platform::json::compact(closing.to_json()),
            R"({"event":"result","turn":1,"summary":"Fixed the port race in src/net.rs; the net tests pass.",)"
            R"("files_changed":[{"path":"src/net.rs","status":"modified","added":1,"removed":1,)"
            R"("patch":"@@ -1 +1 @@\n-fn bind() -> Port { Port(8080) }\n+fn bind() -> Port { Port(0) }"}],)"
            R"("insertions":1,"deletions":1,"worktree":"/w/net","trajectory":")" +
                path.string() + R"("})");
  // Ending again with another word works because end leaves the mapper's state in place. The same
  // last reply now becomes the question's text, and the answer is null until someone gives one.
  EXPECT_EQ(
      platform::json::compact(mapper.end("asked_question", {}, "", "", std::nullopt).to_json()),
      R"({"event":"question","turn":1,"text":"Fixed the port race in src/net.rs; the net tests pass.","answer":null})");

  // The local run record keeps the closing event by turn and reads it back whole.
  const qe::Ends ends{{1, closing}};
  const std::string stored = platform::json::pretty(qe::ends_to_json(ends));
  // Parsing the stored text again, instead of reusing the JSON value, also covers what writing can
  // harm, such as the quotes and newlines inside the patch.
  auto back = qe::ends_from_json(Json::parse(stored));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ends);
}

// Here the engine's own events drive the chat. The turn fails its tests, installs a program,
// streams the start of a reply, and then passes.
TEST(TrajectoryToChat, ANativeEngineTurnWithStreamedRepliesJudgmentsAndTests) {
  // The empty reply must give no reply event, so this action shows just its rationale as thinking
  // and then one command event for each command, in order.
  const Json first_action = Json::parse(
      R"({"Ok":{"rationale":"Run the tests to see the failure.","reply":"","commands":["cargo test","brew install jq"],"finished":false}})");
  // The blank rationale gives no thinking event. "The fix: " is 9 characters long and was already
  // sent by the replying event, so reply_streamed is 9 and the generated step shows only the rest,
  // from "bind to port 0". A wrong count would repeat or lose text in the chat.
  const Json second_action = Json::parse(
      R"({"Ok":{"rationale":" ","reply":"The fix: bind to port 0 so the system picks a free one.","commands":["cargo test"],"finished":true}})");
  // The tested and ended steps give no events, so nothing carries step_id 10 or 12. They only feed
  // the mapper's state, read through checks_passed and ending below. The first judgment has a
  // "complete" score and the second has none, so the second progress event leaves that key out.
  const std::vector<Step> steps = stamped({
      Step::said(Source::User, "Make the failing test pass"),
      Step::said(Source::System, "").noting("effect", Json{{"kind", "generation"}}),
      native(Json{{"event", "generated"}, {"reply_streamed", 0}, {"generated", {{"action", first_action}}}}),
      native(Json{{"event", "ran"},
                  {"result",
                   {{"command", "cargo test"},
                    {"exit", 101},
                    {"timed_out", false},
                    {"seconds", 3.4},
                    {"output", "running 12 tests\ntest bind ... FAILED\ntest result: FAILED. 11 passed; 1 failed"}}}}),
      native(Json{{"event", "ran"},
                  {"result",
                   {{"command", "brew install jq"},
                    {"exit", 0},
                    {"timed_out", false},
                    {"seconds", 8.2},
                    {"output", "==> Pouring jq"}}}}),
      native(Json{{"event", "judged"},
                  {"step", 1},
                  {"judgment",
                   {{"answers", Json::array({Json::array({"done", 0.05})})},
                    {"scores", Json::array({Json::array({"complete", 0.3})})}}}}),
      native(Json{{"event", "replying"}, {"text", "The fix: "}}),
      native(Json{{"event", "generated"}, {"reply_streamed", 9}, {"generated", {{"action", second_action}}}}),
      native(Json{{"event", "ran"},
                  {"result",
                   {{"command", "cargo test"},
                    {"exit", 0},
                    {"timed_out", false},
                    {"seconds", 3.1},
                    {"output", "running 12 tests\ntest result: ok. 12 passed; 0 failed\n"}}}}),
      native(Json{
          {"event", "tested"},
          {"results",
           Json::array({Json{{"exit", 0}, {"output", "running 12 tests\ntest result: ok. 12 passed; 0 failed\n"}}})}}),
      native(Json{{"event", "judged"},
                  {"step", 2},
                  {"judgment", {{"answers", Json::array({Json::array({"done", 0.97})})}}}},
             14.0),
      native(Json{{"event", "ended"}, {"outcome", {{"ending", {{"reason", "finished"}, {"detail", nullptr}}}}}}),
  });

  // The document is exported straight from the steps, without a log. The start time is passed in
  // and matches the first stamp, which the 7.5 in the first progress event depends on.
  const Json document = atif::document::document_at(Session::opening("run-8", "pellumbrix-1", "native", "o/r", "1.0.0"),
                                                    steps, turn_start_ms);
  Mapper mapper(2, std::nullopt);
  expect_events(
      mapped(mapper, document),
      {
          R"({"event":"step","turn":2,"step_id":1,"kind":"message","source":"user","text":"Make the failing test pass"})",
          R"({"event":"status","turn":2,"step_id":2,"text":"Thinking…"})",
          R"({"event":"step","turn":2,"step_id":3,"kind":"thinking","source":"agent","text":"Run the tests to see the failure."})",
          R"({"event":"step","turn":2,"step_id":3,"kind":"command","source":"agent","text":"cargo test","call":{"verb":"run","target":"cargo test"}})",
          R"({"event":"step","turn":2,"step_id":3,"kind":"command","source":"agent","text":"brew install jq","call":{"verb":"run","target":"brew install jq"}})",
          R"({"event":"step","turn":2,"step_id":4,"kind":"observation","source":"system","text":"exit 101 in 3.4s"})",
          R"({"event":"output","turn":2,"step_id":4,"command":"cargo test","exit":101,"timed_out":false,"seconds":3.4,)"
          R"("text":"running 12 tests\ntest bind ... FAILED\ntest result: FAILED. 11 passed; 1 failed","truncated":false})",
          R"({"event":"step","turn":2,"step_id":5,"kind":"observation","source":"system","text":"exit 0 in 8.2s"})",
          R"({"event":"output","turn":2,"step_id":5,"command":"brew install jq","exit":0,"timed_out":false,"seconds":8.2,)"
          R"("text":"==> Pouring jq","truncated":false})",
          R"({"event":"progress","turn":2,"step":1,"seconds":7.5,"done":0.05,"complete":0.3})",
          R"({"event":"step","turn":2,"step_id":7,"kind":"reply","source":"agent","text":"The fix: "})",
          R"({"event":"step","turn":2,"step_id":8,"kind":"reply","source":"agent","text":"bind to port 0 so the system picks a free one."})",
          R"({"event":"step","turn":2,"step_id":8,"kind":"command","source":"agent","text":"cargo test","call":{"verb":"run","target":"cargo test"}})",
          R"({"event":"step","turn":2,"step_id":9,"kind":"observation","source":"system","text":"exit 0 in 3.1s"})",
          R"({"event":"output","turn":2,"step_id":9,"command":"cargo test","exit":0,"timed_out":false,"seconds":3.1,)"
          R"("text":"running 12 tests\ntest result: ok. 12 passed; 0 failed\n","truncated":false})",
          R"({"event":"progress","turn":2,"step":2,"seconds":14.0,"done":0.97})",
      });
  // Only the result line is kept, without the "running 12 tests" line before it or the newline
  // after it. The failed run earlier in the turn leaves no mark on it.
  EXPECT_EQ(mapper.checks_passed(), "test result: ok. 12 passed; 0 failed");
  // The inner parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would otherwise split the macro's arguments. A null detail is read as no
  // detail.
  EXPECT_EQ(mapper.ending(), (qe::EngineEnding{"finished", std::nullopt}));

  // The streamed piece and the rest are joined again without a seam, so the summary holds the full
  // reply. The added paragraph names just the brew command, since the cargo runs install nothing
  // on the computer.
  EXPECT_EQ(mapper.end("checks_passed", {}, "", "", std::nullopt).get<qe::Finished>()->summary,
            "The fix: bind to port 0 so the system picks a free one.\n\nOutside its worktree, this turn installed "
            "software on this computer: `brew install jq`.");
  // The message takes its reason from the engine's recorded ending, "finished", and not from the
  // word passed in. With no detail recorded, nothing follows the reason in parentheses.
  EXPECT_EQ(mapper.end("max_steps", {}, "", "", std::nullopt).get<qe::Failure>()->message,
            "Quorb stopped before finishing: finished.");
}

TEST(TrajectoryToChat, ANativeTurnWhoseBuildOutlivesItsDeadlineReadFromRawLogSteps) {
  // The adapter host reads earlier runs' log lines as they stand: no step numbers,
  // capitalised sources, times under "at" and the notes under "extensions".
  std::string build_output;
  while (build_output.size() < 5'000) build_output += "   Compiling crate v0.1.0\n";
  // The second entry is one command spanning two lines. It must stay one command event with the
  // newline kept, not be split into two.
  const Json action = Json::parse(
      R"({"Ok":{"rationale":"Clear the cache, then build.","reply":"","commands":["rm -rf target","cargo build --release\ncargo test"]}})");
  // The refusal here gives its time under "until", where the route switch in the first test uses
  // "resets_at"; both end up as resets_at in the event. With no next provider, "to" is null. The
  // last two steps give no events and only supply the reasons that the closing messages use.
  const std::vector<Step> steps = stamped({
      Step::said(Source::User, "Rebuild after clearing the cache"),
      native(Json{{"event", "generated"}, {"generated", {{"action", action}}}}),
      native(
          Json{{"event", "ran"},
               {"result",
                {{"command", "rm -rf target"}, {"exit", 0}, {"timed_out", false}, {"seconds", 0.42}, {"output", ""}}}}),
      native(Json{{"event", "ran"},
                  {"result",
                   {{"command", "cargo build --release\ncargo test"},
                    {"exit", nullptr},
                    {"timed_out", true},
                    {"seconds", 600.04},
                    {"output", build_output}}}}),
      native(
          Json{{"event", "judged"}, {"step", 2}, {"judgment", {{"answers", Json::array({Json::array({"done", 0})})}}}}),
      Step::said(Source::System, "Codex has no capacity left.")
          .noting("route_exhausted", Json::parse(R"({"from":{"provider":"codex","model":"gpt-5"},)"
                                                 R"("refusal":{"kind":"rate_limit","until":1700003600}})")),
      Step::said(Source::System, "")
          .noting("adapter_summary",
                  Json{{"native", {{"engine", "pellumbrix"}, {"stopped", "the build outlived its deadline."}}}})
          .noting("host_fault", "lost the worktree lock..."),
      native(Json::parse(R"({"event":"ended","outcome":{"ending":{"reason":"deadline",)"
                         R"("detail":{"command":"cargo build --release","seconds":600}}}})")),
  });

  Mapper mapper(3, std::nullopt);
  std::vector<std::string> got;
  for (const auto& step : steps) {
    // Each step is written out and parsed again, so the mapper gets what a reader of the log would
    // see rather than an exported document. Without step numbers every step_id is 0, but the
    // stamps still count: the judgment, fifth in the list, reports 6.0 seconds.
    for (const auto& event : mapper.step(Json::parse(step.compact())))
      got.push_back(platform::json::compact(event.to_json()));
  }
  // The build output grows by 26 bytes a line and stops at 5,018, past the 4,096 that are shown.
  // The text is plain ASCII, so this cut cannot fall inside a character. The matching output event
  // must also say "truncated":true.
  const std::string shown_output = build_output.substr(0, 4'096) + "…";
  // The observation line rounds to one decimal, 600.04 becoming "600.0s" and 0.42 "0.4s", while
  // the output event keeps the exact figure. A timed-out command has a null exit, so its line
  // tells of the timeout instead of an exit code.
  expect_events(
      got,
      {
          R"({"event":"step","turn":3,"step_id":0,"kind":"message","source":"user","text":"Rebuild after clearing the cache"})",
          R"({"event":"step","turn":3,"step_id":0,"kind":"thinking","source":"agent","text":"Clear the cache, then build."})",
          R"({"event":"step","turn":3,"step_id":0,"kind":"command","source":"agent","text":"rm -rf target","call":{"verb":"run","target":"rm -rf target"}})",
          R"({"event":"step","turn":3,"step_id":0,"kind":"command","source":"agent","text":"cargo build --release\ncargo test",)"
          R"("call":{"verb":"run","target":"cargo build --release\ncargo test"}})",
          R"({"event":"step","turn":3,"step_id":0,"kind":"observation","source":"system","text":"exit 0 in 0.4s"})",
          R"({"event":"output","turn":3,"step_id":0,"command":"rm -rf target","exit":0,"timed_out":false,"seconds":0.42,"text":"","truncated":false})",
          R"({"event":"step","turn":3,"step_id":0,"kind":"observation","source":"system","text":"timed out after 600.0s"})",
          R"({"event":"output","turn":3,"step_id":0,"command":"cargo build --release\ncargo test","exit":null,"timed_out":true,)"
          R"("seconds":600.04,"text":)" +
              platform::json::compact(Json(shown_output)) + R"(,"truncated":true})",
          R"({"event":"progress","turn":3,"step":2,"seconds":6.0,"done":0.0})",
          R"({"event":"provider_switched","turn":3,"step_id":0,"from":"codex:gpt-5","to":null,)"
          R"("reason":"Codex refused for a rate limit until 2023-11-14 23:13 UTC","resets_at":1700003600})",
      });
  // Clearing a folder and building inside the project must not be taken for installing software,
  // or the closing text would gain a false notice.
  EXPECT_TRUE(mapper.installs().empty());
  EXPECT_EQ(mapper.last_reply(), "");

  // Closes the same mapped turn under different words, so each message below differs only by the
  // word and the capacity time. A changed file is passed every time, yet none of the failure or
  // stopped events lists it.
  const auto closing = [&](std::string_view word, std::optional<std::uint64_t> capacity = std::nullopt) {
    return platform::json::compact(
        mapper.end(word, {{"x", "added", 1, 0, std::nullopt, 0}}, "/w", "t", capacity).to_json());
  };
  // The command and the 600 seconds come from the detail of the engine's ending, so this message
  // relies on the ended step having been mapped.
  EXPECT_EQ(
      closing("process_cleanup_unknown"),
      R"({"event":"failure","turn":3,"message":"Quorb stopped before finishing: `cargo build --release` ran past its )"
      R"(deadline (600s) and its processes could not be confirmed gone, so Quorb ended the turn rather than run )"
      R"(beside them. Nobody stopped the task.","ending":"process_cleanup_unknown","resets_at":null})");
  // A cancelled engine gives a "stopped" event and not a failure. The reason is the adapter
  // summary's text, which already ends in a full stop, and the message must not double it.
  EXPECT_EQ(closing("engine_cancelled"),
            R"({"event":"stopped","turn":3,"message":"Quorb stopped: the build outlived its deadline."})");
  // The recorded fault ends in three dots. They are trimmed before the sentence is closed, so the
  // message reads "lock." and then goes on.
  EXPECT_EQ(
      closing("host_fault"),
      R"({"event":"failure","turn":3,"message":"Quorb stopped before finishing: lost the worktree lock. Nobody stopped the task.",)"
      R"("ending":"host_fault","resets_at":null})");
  // A detail that is an object is written as compact JSON in parentheses after the reason. Its
  // quotes are therefore escaped once more inside the event.
  EXPECT_EQ(
      closing("deadline_exceeded"),
      R"({"event":"failure","turn":3,"message":"Quorb stopped before finishing: deadline ({\"command\":\"cargo build --release\",\"seconds\":600}).",)"
      R"("ending":"deadline_exceeded","resets_at":null})");
  // The time comes from the capacity argument: the endings above report a null resets_at although
  // the same refusal was mapped before them. The message leaves out the engine's deadline, as the
  // lack of an agent is what the person needs to know.
  EXPECT_EQ(
      closing("no_capacity", 1'700'003'600),
      R"({"event":"failure","turn":3,"message":"No coding agent is available right now; try again after 2023-11-14 23:13 UTC.",)"
      R"("ending":"no_capacity","resets_at":1700003600})");
}

}  // namespace velquarine_chat_trajectory_test
