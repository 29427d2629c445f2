// The ACP stages' shared pieces: the recorder over a recording host, the session
// record's endings, stop sentences and summary, late limits and transcripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "pellumbrix/repository/devin.h"
#include "quorb_sdk/decide.h"
#include "quorb_sdk/registry.h"
#include "repository_support.h"
#include "support/atif_rules.h"
#include "support/blocking_clock.h"
#include "support/temp_dir.h"

namespace repository_acp_recorder_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pellumbrix::repository::devin::Confined;
using pellumbrix::repository::devin::Ended;
using pellumbrix::repository::devin::Recorder;
using quorb::task::adapter::Access;
using repository_support::RecordingHost;
namespace wire = acp_client::wire;
namespace upd = acp_client::wire::update;

// Feeds hand-made ACP updates to a recorder and compares the steps that reach an in-memory host,
// then checks how a finished turn's record is named, worded and summed up. No agent process runs
// here. A fixture joins host, clock and recorder; a test sends updates, calls close when buffered
// text, open calls or usage must still be written, and only then reads the host's steps. The
// ending tests fill in the record by hand, and the last ones run the transcript and limit helpers
// against a temporary folder.
quorb::task::adapter::Configuration configured(Access access = Access::full) {
  auto configuration = repository_support::configuration({repository_support::route("devin", "default", "")});
  configuration.access = access;
  return configuration;
}

// Hooks that deny searches ("Grep"), ask about fetches ("WebFetch") and allow reads.
quorb_sdk::hooks::Hooks test_hooks() {
  quorb_sdk::registry::Registry registry;
  quorb_sdk::registry::Hook hook;
  hook.name = "judge";
  hook.event = quorb_sdk::events::Event::PreToolUse;
  hook.matcher = "Grep|WebFetch|Read";
  hook.decide = quorb_sdk::decide::make([](const quorb_sdk::events::Call& call) -> quorb_sdk::decide::Decision {
    if (call.tool == "Grep") return quorb_sdk::outcome::HookOutcome::deny("no searching");
    // There is nobody to put this question to, so the permission test expects an ask to end like a
    // deny: a reject option is picked and the question's text is kept as the reason.
    if (call.tool == "WebFetch") return quorb_sdk::outcome::HookOutcome::ask("fetch that?");
    return quorb_sdk::outcome::HookOutcome::allow();
  });
  // If the registry turned the hook down, the allow cases could still pass and only the deny and
  // ask cases would fail, far from the cause. Checking it here names the real problem.
  EXPECT_TRUE(registry.add(std::move(hook)));
  return quorb_sdk::hooks::Hooks::unchecked(std::move(registry), 4000, 32000);
}

// Members are built in the order they are declared, and the recorder is constructed from the host
// and the clock, so both must stay above it. The recorder works on these very objects: a test that
// advances the clock or sets a refusal flag on the host later changes what the recorder does next.
struct Fixture {
  explicit Fixture(Access access = Access::full, Confined confined = Confined::open)
      : host(configured(access)), recorder(host, "Devin", "devin", "m1", access, confined, test_hooks(), clock) {}
  test_support::BlockingClock clock;
  RecordingHost host;
  Recorder recorder;

  // Each step as "source:message|reasoning|call id" with its note key.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& step : host.steps) {
      std::string line;
      // A thought is tested first, then a call, and only what is left prints its message. Anything
      // not from the agent prints as "system:", so a user step could not be told apart here.
      if (step.reasoning) line = "thought:" + *step.reasoning;
      else if (step.call) line = "call:" + step.call->id;
      else line = std::string(step.source == atif::document::Source::Agent ? "agent:" : "system:") + step.message;
      // Only the keys of the notes are added, which keeps the expected lists short: a finished
      // call with one note reads "call:t1 #devin_tool". Tests that care about a note's content
      // look at the host's step itself.
      for (auto it = step.extensions->begin(); it != step.extensions->end(); ++it) line += " #" + it.key();
      out.push_back(line);
    }
    return out;
  }
};

// The title ends up as the call's purpose and the last field as its name, which the first test
// checks as "list files" and "shell". Tests that need another input or no name build the update
// themselves.
upd::ToolCall tool_call(std::string id, std::string status = "pending") {
  return upd::ToolCall{std::move(id), "list files", "execute", std::move(status), Json{{"command", "ls"}}, "shell"};
}

// Status and text are separate optionals because an agent may send one without the other. A
// missing status leaves the call open, as the first update to t1 below shows.
upd::ToolCallUpdate tool_update(std::string id, std::optional<std::string> status, std::optional<std::string> text) {
  upd::ToolCallUpdate out;
  out.id = std::move(id);
  out.status = std::move(status);
  out.text = std::move(text);
  return out;
}

// Chunks of one kind are joined until something else arrives, so "Hel" and "lo" make one step.
// Calls are written when they finish, not when they start, which is why t2 comes before the plan
// and t3 after it although both started earlier.
TEST(AcpRecorder, StreamsBecomeStepsInTheAgentsOrder) {
  Fixture f;
  f.recorder.update(upd::AgentThought{"\n"});
  f.recorder.update(upd::AgentMessage{"Hel"});  // the lone line feed is written: a reply chunk follows
  f.recorder.update(upd::AgentMessage{"lo"});
  f.recorder.update(tool_call("t1"));  // flushes "Hello" first
  // Neither this blank reply nor the blank thought after it becomes a step, and last_reply is
  // still "Hello" at the end. Blank text must not replace the last real reply, since that is what
  // gets reported as the answer.
  f.recorder.update(upd::AgentMessage{"  \n "});
  f.recorder.update(upd::AgentThought{"\n"});
  f.recorder.update(tool_update("t1", std::nullopt, std::string("first")));
  f.recorder.update(tool_update("t1", "completed", std::string("second")));  // white space dropped at this flush
  f.recorder.update(tool_call("t2", "completed"));                           // finished at once
  f.recorder.update(tool_call("t3", "cancelled"));                           // stays pending until close
  // An update for an id that was never opened is dropped: it gives no step and does not raise the
  // count, which stays at the three calls t1, t2 and t3.
  f.recorder.update(tool_update("nobody", "completed", std::string("x")));
  f.recorder.update(upd::Plan{{wire::PlanEntry{"read", "done"}, wire::PlanEntry{"fix", std::nullopt}}});
  f.recorder.close();

  EXPECT_EQ(f.steps(),
            (std::vector<std::string>{"thought:\n", "agent:Hello", "call:t1 #devin_tool", "call:t2 #devin_tool",
                                      "system:Devin's plan. #devin_plan", "call:t3 #devin_tool"}));
  EXPECT_EQ(f.recorder.last_reply(), "Hello");
  EXPECT_EQ(f.recorder.tool_calls(), 3u);
  const auto& first = *f.host.steps[2].call;
  // A later text replaces the earlier one and is not appended to it, so the output is "second" and
  // not "firstsecond".
  EXPECT_EQ(first.output, "second");
  EXPECT_EQ(first.name, "shell");
  EXPECT_EQ(first.purpose, "list files");
  EXPECT_EQ(*first.arguments, (Json{{"command", "ls"}}));
  EXPECT_EQ(f.host.steps[2].model, "m1");
  // The ordered JSON type compares members in sequence, so this fixes the order of kind and status
  // as well as their values. Writing the note's keys in another order would fail the test.
  EXPECT_EQ(*f.host.steps[5].extensions, (Json{{"devin_tool", {{"kind", "execute"}, {"status", "cancelled"}}}}));
  EXPECT_EQ(f.host.steps[5].call->outcome, atif::document::Outcome::Cancelled);
  EXPECT_EQ((*f.host.steps[4].extensions)["devin_plan"],
            Json::parse(R"([{"content":"read","status":"done"},{"content":"fix","status":null}])"));
}

TEST(AcpRecorder, CutsLongTextsAndTimesToolsOnTheClock) {
  Fixture f;
  // The 16,383 letters fill bytes 0 to 16,382 and the first accented letter takes bytes 16,383 and
  // 16,384. Cutting at 16,384 bytes would keep half of it and leave invalid UTF-8, so the cut
  // steps back to 16,383 bytes and then adds the ellipsis.
  std::string output(16'383, 'a');
  output += "\u00e9\u00e9";  // a two-byte character straddles the cap
  f.recorder.update(tool_call("t1"));
  // The time of a call runs from its opening update to the one that finishes it, read from the
  // injected clock. Moving that clock by 1.5 seconds gives exactly 1,500 milliseconds without any
  // waiting.
  f.clock.advance(1'500ms);
  f.recorder.update(tool_update("t1", "failed", output));
  const auto& call = *f.host.steps.at(0).call;
  EXPECT_EQ(call.output, std::string(16'383, 'a') + "\u2026");
  EXPECT_EQ(call.milliseconds, 1'500u);
  EXPECT_EQ(call.outcome, atif::document::Outcome::Failed);

  // A reply past the cap is written as its first 262,144 bytes, the memory kept bounded.
  pellumbrix::repository::devin::Gathered gathered(pellumbrix::repository::devin::text_cap);
  // The uncut text is kept beside the gatherer as the yardstick: 5,000 chunks of 64 bytes are
  // 320,000 bytes, well past the cap of 262,144. Gathering with bounded memory must give the same
  // result as cutting the whole text once.
  std::string whole;
  const std::string chunk = "\u00e9" + std::string(61, 'x') + " ";  // 64 bytes
  for (int i = 0; i < 5'000; ++i) {
    gathered.add(chunk);
    whole += chunk;
  }
  gathered.add("\u20ac");
  whole += "\u20ac";
  EXPECT_TRUE(gathered.has_content());
  EXPECT_EQ(gathered.take(), pellumbrix::repository::devin::cut(whole, pellumbrix::repository::devin::text_cap));
  // Taking the text also resets the gatherer, and the lines below rely on that by filling the same
  // object again.
  EXPECT_TRUE(gathered.empty());
  // Whether any text is not white space is remembered past the cap too.
  gathered.add(std::string(300'000, ' '));
  // The letter comes after 300,000 spaces and so lies beyond the part that is kept. A turn with
  // such a reply still counts as having said something.
  gathered.add("z");
  EXPECT_TRUE(gathered.has_content());
}

TEST(AcpRecorder, UsageStatisticsAndOtherCalls) {
  Fixture f;
  f.recorder.update(upd::Usage{std::nullopt, std::nullopt, 10, 1, 0.1, false});
  f.recorder.update(upd::Usage{std::nullopt, std::nullopt, 5, std::nullopt, 0.3, false});
  f.recorder.update(upd::Usage{std::nullopt, std::nullopt, 1'000, 1'000, 9.0, true});  // a subagent's
  // The counts add up but stop at the largest value: 10 + 5 + UINT64_MAX would wrap round to 14,
  // and the expected total is UINT64_MAX. The subagent's 1,000 is left out. Cost is not summed:
  // 0.1 followed by 0.3 gives 0.3, and this update without a cost leaves it alone.
  f.recorder.update(upd::Usage{std::nullopt, std::nullopt, UINT64_MAX, std::nullopt, std::nullopt, false});
  EXPECT_EQ(f.recorder.input_tokens(), UINT64_MAX);
  EXPECT_EQ(f.recorder.output_tokens(), 1u);
  EXPECT_EQ(f.recorder.cost(), 0.3);

  const auto stats = [](double value) {
    return Json{{"sessionId", "s"},
                {"responseDimensions", {{{"uid", "acu"}, {"kind", {{"type", "number"}, {"value", value}}}}}}};
  };
  f.recorder.notification(pellumbrix::repository::devin::turn_stats_method, stats(2));
  // A body of the wrong shape is ignored without wiping what came before, and so is the same body
  // under another method name. The figure from the first notification, 2, is therefore still there
  // and 9 never shows up.
  f.recorder.notification(pellumbrix::repository::devin::turn_stats_method, Json{{"responseDimensions", 5}});
  f.recorder.notification("other/stats", stats(9));
  EXPECT_EQ(f.recorder.turn_stats(), (std::map<std::string, double>{{"acu", 2}}));

  auto answer = f.recorder.reverse("fs/read_text_file", Json::object());
  ASSERT_TRUE(std::holds_alternative<wire::RpcError>(answer));
  // This is JSON-RPC's "method not found". The recorder serves no file reading to the agent, and
  // an error reply lets the agent go on where silence would leave it waiting.
  EXPECT_EQ(std::get<wire::RpcError>(answer).code, -32601);
  EXPECT_FALSE(f.recorder.permission_later({}).has_value());
}

// The agent's usage is the turn's, not a step's: close writes it on a step of its
// own, with the token pair only when both counts came; without usage, no step.
TEST(AcpRecorder, TheTurnsReportedUsageIsItsOwnStep) {
  struct Case {
    std::vector<upd::Usage> updates;
    std::optional<atif::document::Tokens> tokens;  // none: no usage step at all
    Json note;
  };
  // The first case sums to 10 + 5 = 15 and 1 + 2 = 3 with the subagent's update left out. The
  // second has an input count only, so the note holds nulls and the step carries no token pair.
  // The third brings a cost but no counts, and that alone is not enough for a usage step.
  const Case cases[] = {
      {{upd::Usage{std::nullopt, std::nullopt, 10, 1, 0.1, false},
        upd::Usage{std::nullopt, std::nullopt, 5, 2, 0.3, false},
        upd::Usage{std::nullopt, std::nullopt, 1'000, 1'000, 9.0, true}},
       atif::document::Tokens{15, 3},
       Json{{"input_tokens", 15}, {"output_tokens", 3}, {"cost_usd", 0.3}}},
      {{upd::Usage{std::nullopt, std::nullopt, 10, std::nullopt, std::nullopt, false}},
       std::nullopt,
       Json{{"input_tokens", 10}, {"output_tokens", nullptr}, {"cost_usd", nullptr}}},
      {{upd::Usage{7, 100, std::nullopt, std::nullopt, 0.2, false}}, std::nullopt, Json()},
      {{}, std::nullopt, Json()},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& update : c.updates) f.recorder.update(update);
    f.recorder.update(upd::AgentMessage{"done"});
    f.recorder.close();
    f.recorder.close();  // a second close writes nothing more
    // A null note marks the cases without a usage step. The reply must then be the only step, and
    // the checks further down, which read the last step as the usage step, are skipped.
    if (c.note.is_null()) {
      EXPECT_EQ(f.steps(), (std::vector<std::string>{"agent:done"}));
      continue;
    }
    EXPECT_EQ(f.steps(),
              (std::vector<std::string>{"agent:done", "system:Devin's token usage for the turn. #devin_usage"}));
    const auto& usage = f.host.steps.back();
    EXPECT_EQ((*usage.extensions)["devin_usage"], c.note);
    EXPECT_EQ(usage.tokens, c.tokens);
    EXPECT_FALSE(f.host.steps.front().tokens) << "the reply's own tokens are not known";
  }
}

TEST(AcpRecorder, AStepTheHostRefusesBecomesItsFaultAndTheTurnGoesOn) {
  Fixture f;
  // With every append refused, the reply flushed by the tool call and the call itself each leave
  // one fault, hence two. The count and the last reply are kept by the recorder and not read back
  // from the host, so they still move on.
  f.host.refuse_appends = true;
  f.recorder.update(upd::AgentMessage{"hi"});
  f.recorder.update(tool_call("t1", "completed"));
  EXPECT_EQ(f.host.faults.size(), 2u);
  EXPECT_EQ(f.recorder.tool_calls(), 1u);
  EXPECT_EQ(f.recorder.last_reply(), "hi");
}

// Kind and title are optional because the recorder has to cope with requests that name neither.
// Options keep the order they are given in, which lets a case put allow_always ahead of allow_once
// and show that the choice goes by kind, not by position.
wire::PermissionRequest request(std::optional<std::string> kind, std::optional<std::string> title,
                                std::vector<std::pair<std::string, std::string>> options) {
  wire::PermissionRequest out;
  out.tool_call.kind = std::move(kind);
  out.tool_call.title = std::move(title);
  out.tool_call.tool_call_id = "c1";
  for (auto& [id, option_kind] : options) out.options.push_back({id, option_kind});
  return out;
}

// A turn of every kind of step the recorder writes, logged behind the person's prompt
// as the host logs it, gives a document that keeps the ATIF rules, with calls whose
// agent gave no input, a text or an array.
TEST(AcpRecorder, ItsDocumentsKeepTheAtifRules) {
  Fixture f;
  f.recorder.update(upd::AgentThought{"plan it"});
  f.recorder.update(upd::AgentMessage{"Looking."});
  // A null input becomes an empty arguments object with nothing extra. The text and the array sent
  // further down are not objects, so they are kept under the call's extra member and the arguments
  // member still fits the format.
  f.recorder.update(upd::ToolCall{"bare", "", "read", "completed", Json(), std::nullopt});
  f.recorder.update(upd::ToolCall{"text", "run it", "execute", "pending", Json("ls -la"), "shell"});
  f.recorder.update(tool_update("text", "failed", std::string("no such file")));
  f.recorder.update(upd::ToolCall{"list", "edit", "edit", "pending", Json::array({"a", "b"}), std::nullopt});
  f.recorder.update(upd::Plan{{wire::PlanEntry{"read", "done"}}});
  (void)f.recorder.permission(request("execute", std::string("Grep"), {{"ao", "allow_once"}, {"ro", "reject_once"}}));
  f.recorder.update(upd::Usage{std::nullopt, std::nullopt, 40, 9, std::nullopt, false});
  f.recorder.close();  // "list" is cancelled

  // The recorder does not write the person's prompt, so it is put in front by hand to give the
  // document the start a logged task has.
  std::vector<atif::document::Step> steps{atif::document::Step::said(atif::document::Source::User, "Fix the form.")};
  steps.insert(steps.end(), f.host.steps.begin(), f.host.steps.end());
  test_support::TempDir dir;
  const Json doc = test_support::atif_rules::logged_document(dir.path(), test_support::atif_rules::test_session(),
                                                             steps);
  EXPECT_EQ(test_support::atif_rules::problems(doc), std::vector<std::string>{}) << doc.dump(2);
  std::vector<Json> arguments;
  // The calls come out in the order they ended: "bare" at once, "text" on its failure and "list"
  // when close cancels it. The three checks by index depend on that order.
  for (const auto& step : doc["steps"]) {
    if (step.contains("tool_calls")) arguments.push_back(step["tool_calls"][0]);
  }
  ASSERT_EQ(arguments.size(), 3u);
  EXPECT_EQ(arguments[0]["arguments"], Json::object());
  EXPECT_FALSE(arguments[0].contains("extra"));
  EXPECT_EQ(arguments[1]["extra"]["arguments"], "ls -la");
  EXPECT_EQ(arguments[2]["extra"]["arguments"], Json::array({"a", "b"}));
  EXPECT_EQ(doc["final_metrics"]["total_prompt_tokens"], 40);
  EXPECT_EQ(doc["final_metrics"]["total_completion_tokens"], 9);
}

TEST(AcpRecorder, PermissionAnswersFollowTheHooksAndTheAccess) {
  const std::vector<std::pair<std::string, std::string>> all = {
      {"ao", "allow_once"}, {"aa", "allow_always"}, {"ro", "reject_once"}, {"ra", "reject_always"}};
  const std::vector<std::pair<std::string, std::string>> always_only = {{"aa", "allow_always"},
                                                                        {"ra", "reject_always"}};
  const std::string access_reason(pellumbrix::repository::devin::access_refusal);
  struct Case {
    Access access;
    Confined confined;
    std::string kind;  // "read": the hooks allow, "search": deny, "fetch": ask, "execute": no hook
    std::vector<std::pair<std::string, std::string>> options;
    std::optional<std::string> answer;
    std::optional<std::string> reason;
  };
  // A once option wins over an always one, and the always one is used only when nothing narrower
  // is offered. Refusing confinement turns down even a read the hooks allow. In the last case the
  // call is allowed but only a reject option exists, so no option is selected and no reason is
  // recorded.
  const std::vector<Case> cases = {
      {Access::full, Confined::open, "execute", all, "ao", std::nullopt},
      {Access::full, Confined::open, "execute", always_only, "aa", std::nullopt},
      {Access::full, Confined::open, "read", all, "ao", std::nullopt},
      {Access::full, Confined::open, "search", all, "ro", "no searching"},
      {Access::full, Confined::open, "search", always_only, "ra", "no searching"},
      {Access::full, Confined::open, "fetch", all, "ro", "fetch that?"},
      {Access::boundary, Confined::refusing, "read", all, "ro", access_reason},
      {Access::toolchains, Confined::refusing, "execute", always_only, "ra", access_reason},
      {Access::toolchains,
       Confined::allow_once,
       "execute",
       {{"aa", "allow_always"}, {"ao", "allow_once"}},
       "ao",
       std::nullopt},
      {Access::toolchains, Confined::allow_once, "execute", always_only, "aa", std::nullopt},
      {Access::full, Confined::open, "execute", {{"ro", "reject_once"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::string(quorb::task::adapter::to_string(c.access)));
    // Each case needs a fresh fixture, because a recorder keeps its first refusal and would carry
    // it into the cases after it.
    Fixture f(c.access, c.confined);
    const auto answer = f.recorder.permission(request(c.kind, "Run it", c.options));
    EXPECT_EQ(answer.selected, c.answer);
    ASSERT_EQ(f.host.steps.size(), 1u);
    EXPECT_EQ(f.host.steps[0].message, "Devin asked for a permission.");
    const Json& note = (*f.host.steps[0].extensions)["devin_permission"];
    EXPECT_EQ(note, (Json{{"kind", c.kind},
                          {"title", "Run it"},
                          {"answer", c.answer ? Json(*c.answer) : Json()},
                          {"access", quorb::task::adapter::to_string(c.access)},
                          {"refused", c.reason ? Json(*c.reason) : Json()}}));
    if (c.reason) {
      EXPECT_EQ(f.recorder.refused(), "Run it: " + *c.reason);
    } else if (!c.answer) {
      // A call that was allowed but had no fitting option still did not run, so it counts as
      // refused. Only its title is given, as there is no reason to add.
      EXPECT_EQ(f.recorder.refused(), "Run it");
    } else {
      EXPECT_FALSE(f.recorder.refused().has_value());
    }
  }
}

TEST(AcpRecorder, OnlyTheFirstRefusalIsKeptAndLongNamesAreCut) {
  Fixture f(Access::boundary, Confined::refusing);
  (void)f.recorder.permission(request(std::string("execute"), std::string(300, 'n'), {{"r", "reject_once"}}));
  (void)f.recorder.permission(request(std::nullopt, std::nullopt, {{"r", "reject_once"}}));
  // The 300-letter title is cut to 200 letters plus an ellipsis before the reason is joined on,
  // and the second, unnamed request does not replace it.
  EXPECT_EQ(f.recorder.refused(),
            std::string(200, 'n') + "\u2026: " + std::string(pellumbrix::repository::devin::access_refusal));
  // A second recorder is needed to see the wording for a request without kind or title. Its empty
  // option list also shows that a refusal is noted when there is nothing to select.
  Fixture g(Access::boundary, Confined::refusing);
  (void)g.recorder.permission(request(std::nullopt, std::nullopt, {}));
  EXPECT_EQ(g.recorder.refused(), "a tool: " + std::string(pellumbrix::repository::devin::access_refusal));
}

// ---- endings ----

TEST(AcpEnded, FinishReasonsAndStopMessages) {
  using wire::StopReason;
  struct Case {
    std::optional<StopReason> stop;
    std::optional<std::string> error;
    std::optional<std::string> refused;
    bool checks;
    bool stopping;
    std::string label;
    std::string ending;
    bool finished;
    std::optional<std::string> message;
  };
  // The rows fix which fact wins. A stopping host beats everything, even passed checks. Passed
  // checks beat an error, and a normal end of turn beats an earlier refused tool. Cancelled beats
  // both error and refusal, and an error beats a refusal. The refused tool is named as the cause
  // only when there is neither a stop reason nor an error.
  const std::vector<Case> cases = {
      {StopReason::EndTurn, std::nullopt, "ls: no", false, false, "Devin", "model_finished", true, std::nullopt},
      {std::nullopt, std::nullopt, "ls: no", false, false, "Devin", "engine_stopped_after_refusal", false,
       "Devin stopped after the host refused a tool it asked to run (ls: no)."},
      {StopReason::Cancelled, "boom", std::nullopt, false, false, "OpenCode", "engine_cancelled", false,
       "OpenCode ended the turn as cancelled on its own; nobody stopped the task."},
      {StopReason::Cancelled, "boom", "x", false, false, "OpenCode", "engine_cancelled", false,
       "OpenCode ended the turn as cancelled on its own; nobody stopped the task."},
      {StopReason::MaxTokens, std::nullopt, std::nullopt, false, false, "Grok Build", "engine_incomplete", false,
       "Grok Build stopped before finishing (max_tokens)."},
      {std::nullopt, "the agent exited", std::nullopt, false, false, "Devin", "engine_incomplete", false,
       "Devin could not finish the turn: the agent exited"},
      {std::nullopt, std::nullopt, std::nullopt, false, false, "", "engine_incomplete", false,
       "The coding agent stopped before finishing (no stop reason)."},
      {StopReason::Refusal, "e", "x", false, false, "Devin", "engine_incomplete", false,
       "Devin could not finish the turn: e"},
      {std::nullopt, "e", std::nullopt, true, false, "Devin", "checks_passed", true, std::nullopt},
      {StopReason::EndTurn, std::nullopt, std::nullopt, true, true, "Devin", "cancelled_or_host_refusal", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Ended ended = Ended::acp("devin-acp", c.label);
    ended.stop_reason = c.stop;
    ended.error = c.error;
    ended.refused = c.refused;
    ended.ended_turn = c.checks;
    SCOPED_TRACE(c.ending);
    EXPECT_EQ(ended.ending(c.stopping), std::make_pair(c.ending, c.finished));
    EXPECT_EQ(ended.stop_message(c.stopping), c.message);
  }
  // Asking for approval counts as a finished turn although no stop reason is set, and it gives no
  // stop message, because the turn ended as meant.
  Ended asked = Ended::acp("devin-acp", "Devin");
  asked.asked = Ended::Asked::approval;
  EXPECT_EQ(asked.ending(false), std::make_pair(std::string("asked_approval"), true));
  EXPECT_EQ(asked.stop_message(false), std::nullopt);
}

TEST(AcpEnded, Summaries) {
  Ended devin = Ended::acp("devin-acp", "Devin");
  devin.session = "s1";
  devin.stop_reason = wire::StopReason::EndTurn;
  devin.tool_calls = 2;
  devin.input_tokens = 7;
  // The stats sit in a sorted map of doubles, so "b" given first still prints after "a", and 2
  // prints as 2.0. The expected text relies on both, as it is compared character by character.
  devin.turn_stats = {{"b", 1.5}, {"a", 2}};
  EXPECT_EQ(
      devin.summary().dump(),
      R"({"engine":"devin-acp","session":"s1","resumed":false,"model":null,"stop_reason":"end_turn","error":null,)"
      R"("refused":null,"tool_calls":2,"usage":{"input_tokens":7,"output_tokens":0,"turn_stats":{"a":2.0,"b":1.5}},)"
      R"("cost_usd":null,"asked":null,"cost_unknown":"Devin bills in its own credits and reports no dollar price over ACP"})");
  Ended opencode = Ended::acp("opencode-acp", "OpenCode");
  opencode.usd = 0.25;
  const Json summary = opencode.summary();
  EXPECT_EQ(summary["cost_usd"], 0.25);
  EXPECT_TRUE(summary["cost_unknown"].is_null());
  EXPECT_EQ(Ended::acp("grok-acp", "Grok Build").summary()["cost_unknown"], "the agent reported no dollar price");
}

// ---- the end of a turn ----

TEST(AcpEnded, DevinsDatabaseFollowsTheFirstHome) {
  using pellumbrix::repository::devin::devin_database;
  EXPECT_EQ(devin_database({}), std::nullopt);
  // A data folder without a home gives no path at all. With both present, the data folder takes
  // the place of the home's .local/share, and the first of two equal names counts.
  EXPECT_EQ(devin_database({{"XDG_DATA_HOME", "/d"}}), std::nullopt);
  EXPECT_EQ(devin_database({{"HOME", "/h1"}, {"HOME", "/h2"}}),
            std::filesystem::path("/h1/.local/share/devin/cli/sessions.db"));
  EXPECT_EQ(devin_database({{"HOME", "/h1"}, {"XDG_DATA_HOME", "/d"}, {"XDG_DATA_HOME", "/e"}}),
            std::filesystem::path("/d/devin/cli/sessions.db"));
}

TEST(AcpEnded, TranscriptsAreKeptOrTheReasonSaid) {
  test_support::TempDir dir;
  RecordingHost host(configured(), dir.path());
  host.id = std::string(64, 'a');
  using pellumbrix::repository::devin::keep_delegate;
  std::filesystem::path written;
  // With no database and no export function there is nothing to copy from. The call still writes a
  // step that says why, so a lost transcript shows in the task's record.
  keep_delegate(host, quorb_history::Harness::Devin, "s1", std::nullopt, {});
  keep_delegate(host, quorb_history::Harness::Opencode, "ses_1", std::filesystem::path("/db"),
                [&](const std::filesystem::path&, std::string_view, const std::filesystem::path& destination) {
                  written = destination;
                  return quorb_history::Result<bool>(true);
                });
  keep_delegate(host, quorb_history::Harness::Opencode, "ses_2", std::filesystem::path("/db"),
                [](const std::filesystem::path&, std::string_view, const std::filesystem::path&) {
                  return quorb_history::Result<bool>(std::unexpected(quorb_history::Error::store("locked")));
                });
  ASSERT_EQ(host.steps.size(), 3u);
  EXPECT_EQ(host.steps[0].message, "The Devin session's transcript could not be kept.");
  EXPECT_EQ((*host.steps[0].extensions)["delegate_transcript"],
            (Json{{"agent", "devin"}, {"session", "s1"}, {"error", "no session store for this agent"}}));
  const std::string file = std::string(64, 'a') + ".delegate.opencode.ses_1.jsonl";
  EXPECT_EQ(host.steps[1].message, "The OpenCode session's transcript is kept beside this task.");
  EXPECT_EQ((*host.steps[1].extensions)["delegate_transcript"]["file"], file);
  // The export function is handed the full path in the task folder, while the note holds the bare
  // file name, made from the task's id, the agent and the session.
  EXPECT_EQ(written, dir.path() / file);
  EXPECT_EQ((*host.steps[2].extensions)["delegate_transcript"]["error"], "locked");
}

TEST(AcpEnded, OnlyLimitRepliesAreBooked) {
  test_support::TempDir dir;
  RecordingHost host(configured(), dir.path());
  using acp_client::client::ClientError;
  using pellumbrix_loop::capacity::Provider;
  // The book is read from disk again on each call, so the counts show what was really saved. A
  // server error and an exited agent leave it empty; only the 429 reply adds an entry.
  const auto booked = [&] {
    return pellumbrix_loop::capacity::Book::load_with(dir.path(), [](Provider) { return std::nullopt; })
        .refusals.size();
  };
  pellumbrix::repository::devin::book_limit(host, Provider::grok, ClientError::refused("session/prompt", {500, "boom"}),
                                            1'000);
  pellumbrix::repository::devin::book_limit(host, Provider::grok, ClientError::exited(), 1'000);
  EXPECT_EQ(booked(), 0u);
  pellumbrix::repository::devin::book_limit(host, Provider::grok,
                                            ClientError::refused("session/prompt", {429, "Too many requests"}), 1'000);
  EXPECT_EQ(booked(), 1u);
}

}  // namespace repository_acp_recorder_test
