// The event mapper: each rule over single trajectory steps, the native engine's
// event lines, the closing event and the patches attached to changed files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json_text.h"
#include "route_contract/observation.h"
#include "test_support.h"
#include "velquarine_chat/observations.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat_mapper_test {

namespace qe = velquarine_chat::quorb_events;
using qe::Mapper;
using qe::QuorbEvent;
using velquarine_chat_test::json;

// Writes each event as compact JSON, one to a line with no newline at the end, so no events give
// an empty text. The tests compare this text exactly, which makes the order of members and the
// form of numbers (12.0, not 12) part of what they check.
std::string events_text(const std::vector<QuorbEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += '\n';
    out += platform::json::compact(e.to_json());
  }
  return out;
}

// The step's text is parsed first, so a case with malformed JSON would fail in the parser and not
// in the mapper.
std::string map_step(Mapper& mapper, const std::string& step) { return events_text(mapper.step(json(step))); }

// One step event of turn 1 as the mapper writes it, without call and plan.
std::string step_event(std::uint64_t step_id, std::string_view kind, std::string_view source, std::string_view text) {
  return fmt::format(R"({{"event":"step","turn":1,"step_id":{},"kind":"{}","source":"{}","text":{}}})", step_id, kind,
                     source, platform::json::compact(qe::Json(std::string(text))));
}

// Goes through the rules in the order they compete: a step may carry a message, an effect and a
// service notice at once, and the expected text shows which of them wins.
TEST(MapperRules, SourcesAndExtensionMaps) {
  struct Case {
    std::string step;
    std::string expected;
  };
  // Sources are compared without regard to case, and a missing one counts as system. A null
  // `tool_calls` is like none, but an empty list is enough to hold back the reply. A `step_id`
  // that is a string reads as 0. Effect kinds ending in "_prompt" give a status while the bare
  // "prompt" does not, and a session result needs a `result` whose error is null. An unavailable
  // service turns an agent's message into a note from system, and gives nothing without a message.
  const std::vector<Case> cases = {
      {R"({"step_id":4,"source":"AGENT","message":"Hi"})", step_event(4, "reply", "agent", "Hi")},
      {R"({"step_id":4,"source":"Agent","message":"Hi","tool_calls":null})", step_event(4, "reply", "agent", "Hi")},
      {R"({"step_id":5,"source":"User","message":"Go on"})", step_event(5, "message", "user", "Go on")},
      {R"({"step_id":5,"source":"user","message":7})", ""},
      {R"({"message":"no source: a system step"})", ""},
      {R"({"source":"agent","message":"  \n\t"})", ""},
      {R"({"source":"agent","message":"Calling","tool_calls":[]})", ""},
      {R"({"step_id":"3","source":"agent","message":"x"})", step_event(0, "reply", "agent", "x")},
      // "extra" that is not an object gives way to "extensions".
      {R"({"step_id":2,"extra":"x","extensions":{"effect":{"kind":"codex_request"}}})",
       R"({"event":"status","turn":1,"step_id":2,"text":"Thinking…"})"},
      {R"({"step_id":2,"extra":{"effect":{"kind":"claude_session"}}})",
       R"({"event":"status","turn":1,"step_id":2,"text":"Starting Claude Code…"})"},
      {R"({"step_id":2,"extra":{"effect":{"kind":"ask_prompt"}}})",
       R"({"event":"status","turn":1,"step_id":2,"text":"Thinking…"})"},
      {R"({"step_id":2,"extra":{"effect":{"kind":"generation"}}})",
       R"({"event":"status","turn":1,"step_id":2,"text":"Thinking…"})"},
      {R"({"step_id":2,"extra":{"effect":{"kind":"_prompt"}}})",
       R"({"event":"status","turn":1,"step_id":2,"text":"Thinking…"})"},
      {R"({"step_id":2,"extra":{"effect":{"kind":"prompt"},"effect_result":{"kind":"codex_session"}}})", ""},
      {R"({"step_id":2,"extra":{"effect_result":{"kind":"devin_session","result":{"error":null}}}})",
       R"({"event":"status","turn":1,"step_id":2,"text":"Devin connected"})"},
      // A failed session start gives no status, and the later rules are tried.
      {R"({"step_id":2,"source":"agent","message":"Hello","extra":{"effect_result":{"kind":"codex_session","result":{"error":"denied"}}}})",
       step_event(2, "reply", "agent", "Hello")},
      {R"({"step_id":6,"source":"system","message":"The decision service is down.","extra":{"decision_unavailable":true}})",
       step_event(6, "note", "system", "The decision service is down.")},
      {R"({"step_id":6,"source":"agent","message":"Routes are down.","extra":{"routes_unavailable":{}}})",
       step_event(6, "note", "system", "Routes are down.")},
      {R"({"step_id":6,"source":"agent","extra":{"routes_unavailable":{}}})", ""},
      {R"({"step_id":7,"source":"agent","message":"ignored","extra":{"admission":{"grant":{"adapter_configuration":{}}}}})",
       ""},
  };
  for (const auto& c : cases) {
    // A new mapper for each case keeps the last reply, the start time and the like from passing
    // from one case to the next.
    Mapper mapper(1, std::nullopt);
    EXPECT_EQ(map_step(mapper, c.step), c.expected) << c.step;
  }
}

TEST(MapperRules, RouteSwitchesNameRoutesAndRefusals) {
  struct Case {
    std::string extra;
    std::string expected;  // from, to, reason, resets_at
  };
  // In the first case `resets_at` wins over `until`; in the fourth `until` stands in for it, and 0
  // is a real time, not a missing one. Times are cut to the minute: 1700000000 is 22:13:20 and
  // shows as 22:13. A switch with no readable target says "unknown", while an exhausted route has
  // a null `to`. A null `route_exhausted` leaves the `route_switch` beside it to be read. Known
  // providers get a display name in the reason, others stay as written, and underscores in an odd
  // kind become spaces.
  const std::vector<Case> cases = {
      {R"({"route_switch":{"from":{"provider":"claude","model":"opus"},"to":{"provider":"codex"},)"
       R"("refusal":{"kind":"rate_limit","resets_at":1700000000,"until":5}}})",
       R"("from":"claude:opus","to":"codex","reason":"Claude Code refused for a rate limit until 2023-11-14 22:13 UTC","resets_at":1700000000)"},
      {R"({"route_exhausted":{"from":{"provider":"codex","model":"gpt"},"refusal":{"kind":"usage_limit"}}})",
       R"("from":"codex:gpt","to":null,"reason":"Codex refused for a usage limit","resets_at":null)"},
      {R"({"route_switch":{"from":"door","to":7,"resets_at":1700000000}})",
       R"("from":"door","to":"unknown","reason":"The provider refused for a limit until 2023-11-14 22:13 UTC","resets_at":1700000000)"},
      {R"({"route_switch":{"from":{"provider":"x_y"},"refusal":{"kind":"odd_kind_here","until":0}}})",
       R"("from":"x_y","to":"unknown","reason":"x_y refused for a odd kind here until 1970-01-01 00:00 UTC","resets_at":0)"},
      {R"({"route_exhausted":null,"route_switch":{"from":{}}})",
       R"("from":"unknown","to":"unknown","reason":"The provider refused for a limit","resets_at":null)"},
  };
  for (const auto& c : cases) {
    Mapper mapper(1, std::nullopt);
    // What is before and after the expected members is the same for switches and exhausted routes,
    // so the cases give just the four that differ.
    EXPECT_EQ(map_step(mapper, R"({"step_id":3,"source":"system","extra":)" + c.extra + "}"),
              R"({"event":"provider_switched","turn":1,"step_id":3,)" + c.expected + "}")
        << c.extra;
  }
}

TEST(MapperRules, PlansFromExtensionsAndToolCalls) {
  Mapper mapper(1, std::nullopt);
  // Plan items may be objects or plain strings, and one without a status is pending: of "Read",
  // "Fix" and "Test" one is completed, which gives "1 of 3 done". The note comes from system
  // although the agent sent the step.
  EXPECT_EQ(
      map_step(mapper, R"({"step_id":2,"source":"agent","extra":{"agent_plan":[)"
                       R"({"content":"Read","status":"completed"},{"content":"Fix"},"Test"]}})"),
      R"({"event":"step","turn":1,"step_id":2,"kind":"note","source":"system","text":"Updated the plan: 1 of 3 done.",)"
      R"("plan":[{"text":"Read","status":"completed"},{"text":"Fix","status":"pending"},{"text":"Test","status":"pending"}]})");
  // The member is called `x_plan` here and `agent_plan` above, and both are read as plans. An
  // empty list is a change of its own, not a missing plan.
  EXPECT_EQ(
      map_step(mapper, R"({"step_id":3,"source":"Planner","extra":{"x_plan":[]}})"),
      R"({"event":"step","turn":1,"step_id":3,"kind":"note","source":"planner","text":"Cleared the plan.","plan":[]})");
  // A person's message comes first: the plan of a user step is not looked at.
  EXPECT_EQ(map_step(mapper, R"({"step_id":3,"source":"user","extra":{"x_plan":[]}})"), "");
  // A plan call is a note; its result is not shown, other results are.
  EXPECT_EQ(
      map_step(
          mapper,
          R"({"step_id":4,"source":"agent","tool_calls":[)"
          R"({"tool_call_id":"p","function_name":"update_plan","arguments":{"plan":[{"step":"A","status":"done"}]}},)"
          R"({"tool_call_id":"d","function_name":"orwick","arguments":{},"extra":{"schema":"velquarine.decision-call.v1"}}],)"
          R"("observation":{"results":[{"source_call_id":"p","content":"ok"},{"source_call_id":"d","content":"yes"},)"
          R"({"content":"loose result"},{"source_call_id":"x","content":{"n":1}},{"source_call_id":"y","content":null}]}})"),
      R"({"event":"step","turn":1,"step_id":4,"kind":"note","source":"system","text":"Updated the plan: 1 of 1 done.","plan":[{"text":"A","status":"completed"}]})"
      "\n" +
          step_event(4, "observation", "system", "loose result") + "\n" +
          step_event(4, "observation", "system", R"({"n":1})"));
}

// Follows one mapper over several steps, since the last reply and the noted installs build up from
// step to step.
TEST(MapperRules, AgentStepsShowCallsResultsReasoningAndReplies) {
  Mapper mapper(2, std::nullopt);
  // The first call and result are joined by the id "a"; the second pair has no ids on either side
  // and is joined by that. The command holds the same install twice, on two lines.
  const std::string step =
      R"({"step_id":9,"source":"agent","message":"ignored with calls","reasoning_content":"Check first.",)"
      R"("extra":{"purpose":"p","edit_tool":{"kind":"edit"}},)"
      R"("tool_calls":[{"tool_call_id":"a","function_name":"Bash","arguments":{"command":"brew install jq\nbrew install jq"}},)"
      R"({"function_name":"Edit","arguments":{"file_path":"/r/src/x.rs"}}],)"
      R"("observation":{"results":[{"source_call_id":"a","content":"done","extra":{"status":"failed"}},)"
      R"({"content":"edited","extra":{"status":"completed"}}]}})";
  // Calls come first, then results, then the reasoning, and the message is dropped because the
  // step has calls. The shown text takes the first line of the command while `target` keeps both.
  // `failed` is written for the call whose result says so and left out for the other.
  EXPECT_EQ(map_step(mapper, step),
            R"({"event":"step","turn":2,"step_id":9,"kind":"tool_call","source":"agent","text":"Ran brew install jq",)"
            R"("call":{"verb":"run","target":"brew install jq\nbrew install jq","failed":true}})"
            "\n"
            R"({"event":"step","turn":2,"step_id":9,"kind":"tool_call","source":"agent","text":"Edited x.rs",)"
            R"("call":{"verb":"edit","target":"x.rs"}})"
            "\n"
            R"({"event":"step","turn":2,"step_id":9,"kind":"observation","source":"system","text":"done"})"
            "\n"
            R"({"event":"step","turn":2,"step_id":9,"kind":"observation","source":"system","text":"edited"})"
            "\n"
            R"({"event":"step","turn":2,"step_id":9,"kind":"thinking","source":"agent","text":"Check first."})");
  // A message dropped in favour of calls is not kept as the last reply either.
  EXPECT_EQ(mapper.last_reply(), "");
  // Both lines of the command name the same install, which is noted once.
  ASSERT_EQ(mapper.installs().size(), 1u);
  EXPECT_EQ(mapper.installs()[0], (qe::InstallNote{"brew install jq", qe::InstallReach::Computer}));

  // Texts are cut at 2,048 bytes on a character boundary.
  const std::string long_reply = std::string(2'047, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character starts at byte 2,047, so a cut at 2,048 would split it; the text stops
  // before it, at 2,047 bytes plus the ellipsis.
  auto events = mapper.step(json(R"({"source":"agent","message":")" + long_reply + R"("})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get<qe::Step>()->text, std::string(2'047, 'a') + "\u2026");
  // The cut is for showing: the last reply keeps the whole text, which later closes the turn.
  EXPECT_EQ(mapper.last_reply(), long_reply);
  events = mapper.step(json(R"({"source":"agent","message":")" + std::string(3'000, 'b') + R"("})"));
  // With one-byte characters the full 2,048 bytes stay, and the ellipsis comes on top of the
  // limit.
  EXPECT_EQ(events[0].get<qe::Step>()->text, std::string(2'048, 'b') + "\u2026");
}

TEST(MapperRules, ACallFailsWhenAResultWithItsIdSaysSo) {
  struct Case {
    std::string call_id;    // members put into the call
    std::string result_id;  // members put into the failed result
    bool failed;
  };
  // Ids are compared as JSON values, so the number 7 matches 7. A missing id and a null one are
  // different: each matches its own sort and not the other.
  const std::vector<Case> cases = {
      {R"("tool_call_id":"a",)", R"("source_call_id":"a",)", true},
      {R"("tool_call_id":"a",)", R"("source_call_id":"b",)", false},
      {R"("tool_call_id":7,)", R"("source_call_id":7,)", true},
      {"", "", true},  // two missing ids are equal
      {R"("tool_call_id":null,)", "", false},
      {"", R"("source_call_id":null,)", false},
      {R"("tool_call_id":null,)", R"("source_call_id":null,)", true},
  };
  for (const auto& c : cases) {
    Mapper mapper(1, std::nullopt);
    // Each id text ends with its own comma, so an empty one leaves valid JSON.
    auto events = mapper.step(json(R"({"source":"agent","tool_calls":[{)" + c.call_id +
                                   R"("arguments":{"cmd":"make"}}],"observation":{"results":[{)" + c.result_id +
                                   R"("extra":{"status":"failed"}}]}})"));
    // The failed result has no content, so it gives no observation and the call's event stands
    // alone.
    ASSERT_EQ(events.size(), 1u) << c.call_id << c.result_id;
    EXPECT_EQ(events[0].get<qe::Step>()->call->failed, c.failed) << c.call_id << c.result_id;
  }
}

TEST(MapperRules, TimesAndAdapterSummaries) {
  struct IsoCase {
    std::string text;
    std::optional<std::uint64_t> ms;
  };
  // The zone's offset does not move the time: the first case gives the same second as the one with
  // "Z". A fraction counts when it has three digits, so ".6" and ".abc" add nothing. A day of one
  // digit, a missing seconds field and a non-ASCII byte are refused, and so is a time before 1970,
  // which an unsigned count cannot hold. The last case lies just after 29 February 2000, a leap
  // day.
  const std::vector<IsoCase> iso = {
      {"2025-01-02T03:04:05.678+02:00", 1'735'787'045'678},
      {"2025-01-02T03:04:05Z", 1'735'787'045'000},
      {"2025-01-02 03:04:05", 1'735'787'045'000},
      {"2025-01-02T03:04:05.6Z", 1'735'787'045'000},
      {"2025-01-02T03:04:05.abc", 1'735'787'045'000},
      {"1970-01-01T00:00:00.000Z", 0},
      {"2025-01-2T03:04:05Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2025-01-02T03:04:0\xC3\xA9", std::nullopt},
      {"2025-01-02T03:04", std::nullopt},
      {"2000-03-01T00:00:00Z", 951'868'800'000},
  };
  for (const auto& c : iso) EXPECT_EQ(qe::parse_iso(c.text), c.ms) << c.text;

  Mapper mapper(1, std::nullopt);
  // A step without a time leaves the start unset rather than 0.
  mapper.step(json(R"({"source":"system","message":"no time"})"));
  EXPECT_FALSE(mapper.started_at());
  // The timestamp does not parse, so `at` is used in its place.
  mapper.step(json(R"({"source":"system","timestamp":"2025-01-2T03:04:05Z","at":42})"));
  EXPECT_EQ(mapper.started_at(), 42u);
  // The first time found stays the start; later steps do not move it.
  mapper.step(json(R"({"source":"system","at":99})"));
  EXPECT_EQ(mapper.started_at(), 42u);

  // Entry "a" has no engine and "b" has a null `stopped`, so "c" is the first to give both, and
  // "d" comes too late. The dots at the end are kept here; the closing message deals with them.
  EXPECT_EQ(
      map_step(
          mapper,
          R"({"source":"system","extra":{"adapter_summary":{"a":{"stopped":"x"},"b":{"engine":1,"stopped":null},)"
          R"("c":{"engine":"claude","stopped":"the agent stopped."},"d":{"engine":2,"stopped":"later"}},"host_fault":"disk full..."}})"),
      "");
  EXPECT_EQ(mapper.engine_stop(), "the agent stopped.");
  EXPECT_EQ(mapper.host_fault(), "disk full...");
  // A later summary replaces the earlier one as a whole: both values are cleared, and a
  // `host_fault` that is a number counts as none.
  mapper.step(json(R"({"source":"system","extra":{"adapter_summary":{},"host_fault":3}})"));
  EXPECT_FALSE(mapper.engine_stop());
  EXPECT_FALSE(mapper.host_fault());
}

// Wraps an engine event into step 5 as the native engine sends it. `more` lands beside `event` in
// the inner object, so it has to start with a comma.
std::string native(const std::string& event, const std::string& more = "") {
  return R"({"step_id":5,"source":"system","extra":{"pellumbrix":{"event":)" + event + more + "}}}";
}

TEST(NativeEngineLines, CommandResultsShowStatusAndBoundedOutput) {
  Mapper mapper(1, std::nullopt);
  // One command result gives two events, a short status and the output. The time-out decides the
  // wording although there is an exit code, and the whole seconds are written as 12.0.
  EXPECT_EQ(
      map_step(
          mapper,
          native(
              R"({"event":"ran","result":{"command":"sleep 999\necho done","exit":137,"timed_out":true,"seconds":12,"output":"partial"}})")),
      step_event(5, "observation", "system", "timed out after 12.0s") + "\n" +
          R"({"event":"output","turn":1,"step_id":5,"command":"sleep 999\necho done","exit":137,"timed_out":true,"seconds":12.0,"text":"partial","truncated":false})");
  EXPECT_EQ(mapper.timed_out(), (qe::TimedOut{"sleep 999\necho done", 12}));
  // 4294967296 is 2^32, too large for a 32-bit exit code, so the exit is null and the status says
  // "stopped". An output that is not text becomes empty.
  EXPECT_EQ(
      map_step(mapper,
               native(R"({"event":"ran","result":{"command":"make","exit":4294967296,"seconds":2,"output":7}})")),
      step_event(5, "observation", "system", "stopped after 2.0s") + "\n" +
          R"({"event":"output","turn":1,"step_id":5,"command":"make","exit":null,"timed_out":false,"seconds":2.0,"text":"","truncated":false})");
  // The status rounds 0.06 to one decimal, while the output event keeps the value as given. A
  // missing command is an empty text.
  EXPECT_EQ(
      map_step(mapper, native(R"({"event":"ran","result":{"exit":-1,"seconds":0.06}})")),
      step_event(5, "observation", "system", "exit -1 in 0.1s") + "\n" +
          R"({"event":"output","turn":1,"step_id":5,"command":"","exit":-1,"timed_out":false,"seconds":0.06,"text":"","truncated":false})");
  // Later commands that ended in time do not clear the time-out noted earlier; the closing message
  // may still need it.
  EXPECT_EQ(mapper.timed_out()->command, "sleep 999\necho done");

  // Output has a limit of its own, 4,096 bytes, twice that of a step's text. `truncated` tells a
  // cut output from one that happens to end in an ellipsis.
  auto big =
      mapper.step(json(native(R"({"event":"ran","result":{"exit":0,"output":")" + std::string(5'000, 'o') + R"("}})")));
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[1].get<qe::Output>()->text, std::string(4'096, 'o') + "\u2026");
  EXPECT_TRUE(big[1].get<qe::Output>()->truncated);
  // An output of exactly the limit is not cut and gets no ellipsis.
  auto exact =
      mapper.step(json(native(R"({"event":"ran","result":{"exit":0,"output":")" + std::string(4'096, 'o') + R"("}})")));
  EXPECT_EQ(exact[1].get<qe::Output>()->text, std::string(4'096, 'o'));
  EXPECT_FALSE(exact[1].get<qe::Output>()->truncated);

  // Steps the engine does not describe give nothing.
  EXPECT_EQ(map_step(mapper, native(R"({"event":"paused"})")), "");
  // The event's name is read from `event`; the same word under `kind` is not taken for it.
  EXPECT_EQ(map_step(mapper, native(R"({"kind":"ran"})")), "");
  // The engine's member claims the step even when it is not an object, so the agent's message is
  // not shown as a reply.
  EXPECT_EQ(map_step(mapper, R"({"source":"agent","message":"x","extra":{"pellumbrix":7}})"), "");
}

TEST(NativeEngineLines, JudgmentsTestsAndEndings) {
  Mapper mapper(1, std::nullopt);
  // This step sets the start at 1000 ms, from which the seconds of the next ones are counted.
  EXPECT_EQ(
      map_step(
          mapper,
          R"({"step_id":1,"source":"system","at":1000,"extra":{"pellumbrix":{"event":{"event":"judged","step":3,"judgment":{"answers":[["done",1]]}}}}})"),
      R"({"event":"progress","turn":1,"step":3,"seconds":0.0,"done":1.0})");
  // 3500 less 1000 ms gives 2.5 seconds. A missing step number reads as 0. `done` stays null
  // although the last pair offers 0.5, because malformed entries come before it, and of the scores
  // just `complete` is passed on.
  EXPECT_EQ(
      map_step(mapper,
               R"({"step_id":2,"source":"system","at":3500,"extra":{"pellumbrix":{"event":{"event":"judged",)"
               R"("judgment":{"answers":[7,["done"],["done",0.5]],"scores":[["progress",0.1],["complete",0.25]]}}}}})"),
      R"({"event":"progress","turn":1,"step":0,"seconds":2.5,"done":null,"complete":0.25})");
  // A `seconds` given by the engine wins over the difference of the times.
  EXPECT_EQ(
      map_step(
          mapper,
          R"({"step_id":3,"source":"system","at":500,"extra":{"pellumbrix":{"seconds":9,"event":{"event":"judged","step":4}}}})"),
      R"({"event":"progress","turn":1,"step":4,"seconds":9.0,"done":null})");
  // The step's time is before the start, and the difference stops at 0.0 instead of turning
  // negative.
  EXPECT_EQ(
      map_step(
          mapper,
          R"({"step_id":3,"source":"system","at":500,"extra":{"pellumbrix":{"event":{"event":"judged","step":4}}}})"),
      R"({"event":"progress","turn":1,"step":4,"seconds":0.0,"done":null})");

  struct TestedCase {
    std::string results;
    std::optional<std::string> summary;
  };
  // The summary is the last line that is not blank, trimmed, and a blank output falls back to the
  // result before it. Passing without any text is an empty summary, which differs from no summary
  // at all. An empty list, a single failure, an exit of 0.0 in place of the integer 0, or
  // something that is not a list all mean not passed.
  const std::vector<TestedCase> tested = {
      {R"([{"exit":0,"output":"ok\n\n"},{"exit":0,"output":"  \n"}])", "ok"},
      {R"([{"exit":0,"output":"a\n 12 passed \r\n"}])", "12 passed"},
      {R"([{"exit":0}])", ""},
      {R"([])", std::nullopt},
      {R"([{"exit":0,"output":"ok"},{"exit":1,"output":"bad"}])", std::nullopt},
      {R"([{"exit":0.0,"output":"ok"}])", std::nullopt},
      {R"({"exit":0})", std::nullopt},
  };
  for (const auto& c : tested) {
    // A pass is recorded first, so a case that expects no summary proves that the later result
    // took the earlier one away.
    mapper.step(json(native(R"({"event":"tested","results":[{"exit":0,"output":"earlier"}]})")));
    EXPECT_EQ(map_step(mapper, native(R"({"event":"tested","results":)" + c.results + "}")), "");
    EXPECT_EQ(mapper.checks_passed(), c.summary) << c.results;
  }

  struct EndedCase {
    std::string outcome;
    qe::EngineEnding ending;
  };
  // A detail that is not text is kept as compact JSON, and a null one is dropped. The ending may
  // also be a bare word; when it cannot be read, the reason is "ended".
  const std::vector<EndedCase> ended = {
      {R"({"ending":{"reason":"budget_exhausted","detail":"spent 5 USD"}})", {"budget_exhausted", "spent 5 USD"}},
      {R"({"ending":{"reason":"stuck","detail":{"repeats":3}}})", {"stuck", R"({"repeats":3})"}},
      {R"({"ending":{"reason":"stuck","detail":null}})", {"stuck", std::nullopt}},
      {R"({"ending":"max_steps"})", {"max_steps", std::nullopt}},
      {R"({"ending":5})", {"ended", std::nullopt}},
      {R"(null)", {"ended", std::nullopt}},
  };
  for (const auto& c : ended) {
    // An ending gives no event of its own; it is kept for the closing message.
    EXPECT_EQ(map_step(mapper, native(R"({"event":"ended","outcome":)" + c.outcome + "}")), "");
    EXPECT_EQ(mapper.ending(), c.ending) << c.outcome;
  }
}

TEST(NativeEngineLines, GeneratedActionsAndStreamedReplies) {
  Mapper mapper(1, std::nullopt);
  EXPECT_EQ(map_step(mapper, native(R"({"event":"replying","text":"Hello "})")),
            step_event(5, "reply", "agent", "Hello "));
  // "Hello " is six bytes and was shown by the event before, so just "world" follows. The number
  // among the commands is skipped, and the order is rationale, reply, commands.
  EXPECT_EQ(
      map_step(
          mapper,
          native(
              R"({"event":"generated","reply_streamed":6,"generated":{"action":{"Ok":)"
              R"({"rationale":"Reply, then list.","reply":"Hello world","commands":["ls",7,"npm install -g tsx"]}}}})")),
      step_event(5, "thinking", "agent", "Reply, then list.") + "\n" + step_event(5, "reply", "agent", "world") + "\n" +
          R"({"event":"step","turn":1,"step_id":5,"kind":"command","source":"agent","text":"ls","call":{"verb":"run","target":"ls"}})" +
          "\n" +
          R"({"event":"step","turn":1,"step_id":5,"kind":"command","source":"agent","text":"npm install -g tsx","call":{"verb":"run","target":"npm install -g tsx"}})");
  // The last reply is the whole text, not the part that was still to be shown.
  EXPECT_EQ(mapper.last_reply(), "Hello world");
  EXPECT_EQ(mapper.installs().size(), 1u);

  // "Hello again" is eleven bytes, all of them streamed, so nothing is shown but the last reply
  // still changes. The action's members may stand directly in `action`, without an "Ok" around
  // them.
  EXPECT_EQ(
      map_step(mapper,
               native(R"({"event":"generated","reply_streamed":11,"generated":{"action":{"reply":"Hello again"}}})")),
      "");
  EXPECT_EQ(mapper.last_reply(), "Hello again");
  // A count past the end or inside a character starts from the beginning.
  EXPECT_EQ(
      map_step(mapper, native(R"({"event":"generated","reply_streamed":12,"generated":{"action":{"reply":"Hi"}}})")),
      step_event(5, "reply", "agent", "Hi"));
  // The first character takes two bytes, so a count of 1 falls between them.
  EXPECT_EQ(
      map_step(mapper,
               native(R"({"event":"generated","reply_streamed":1,"generated":{"action":{"reply":"\u00e9t\u00e9"}}})")),
      step_event(5, "reply", "agent", "\xC3\xA9t\xC3\xA9"));
  // Errors and blank texts give nothing and change nothing.
  EXPECT_EQ(map_step(mapper, native(R"({"event":"generated","generated":{"action":{"Err":"timeout"}}})")), "");
  // An `Err` inside the "Ok" object counts as an error too, even with a reply beside it.
  EXPECT_EQ(map_step(mapper, native(R"({"event":"generated","generated":{"action":{"Ok":{"Err":1,"reply":"x"}}}})")),
            "");
  EXPECT_EQ(map_step(mapper, native(R"({"event":"generated","generated":{"action":{"rationale":" ","reply":"  "}}})")),
            "");
  EXPECT_EQ(mapper.last_reply(), "\xC3\xA9t\xC3\xA9");
}

TEST(MapperObservations, AttachedProjectionPassesObservationsOn) {
  using route_contract::observation::Body;
  // The scope has to agree with the projection attached below: the same first two names and turn
  // 3.
  route_contract::observation::Observation o;
  o.schema = route_contract::observation::schema;
  o.scope = {"local", "t1", 3, 1};
  o.seq = 1;
  o.body = Body{Body::Started{"claude", "opus"}};
  // The step carries a time of 5, so the test can show that observation steps do not set the
  // start.
  const auto step_of = [](const route_contract::observation::Observation& ob) {
    return R"({"source":"agent","at":5,"extra":{"quorb_observation":)" + ob.compact() + "}}";
  };

  // Without a projection the observation is dropped, and its time with it.
  Mapper unattached(3, std::nullopt);
  EXPECT_EQ(map_step(unattached, step_of(o)), "");
  EXPECT_FALSE(unattached.started_at());

  Mapper mapper(3, std::nullopt);
  mapper.attach(velquarine_chat::observations::Projection("local", "t1", 3));
  // Leaves a reply behind, so that the check below can see it go.
  mapper.step(json(R"({"source":"agent","message":"earlier reply"})"));
  EXPECT_EQ(map_step(mapper, step_of(o)), R"({"event":"observation","observation":)" + o.compact() + "}");
  // The Started observation begins anew and clears the reply gathered before it.
  EXPECT_EQ(mapper.last_reply(), "");
  EXPECT_FALSE(mapper.started_at());

  // The number has to go up for the projection to accept the next observation.
  o.seq = 2;
  o.item = "a";
  o.body = Body{Body::Text{route_contract::observation::Channel::Text, route_contract::observation::TextMode::Snapshot,
                           "Partial answer", false, false}};
  EXPECT_EQ(map_step(mapper, step_of(o)), R"({"event":"observation","observation":)" + o.compact() + "}");
  // A text snapshot becomes the last reply, as an agent's message would.
  EXPECT_EQ(mapper.last_reply(), "Partial answer");
  // Refused (repeated number) or undecodable observations give nothing.
  EXPECT_EQ(map_step(mapper, step_of(o)), "");
  // An undecodable observation is dropped without an exception.
  EXPECT_EQ(map_step(mapper, R"({"extra":{"quorb_observation":{"schema":1}}})"), "");
}

// Checks the wording first with a mapper that has gathered nothing, which shows the default
// sentences, and then with one that knows more and puts its own details in their place.
TEST(MapperEnd, ClosingEventsByEndingWord) {
  const auto closing = [](const Mapper& m, std::string_view word,
                          std::optional<std::uint64_t> capacity = std::nullopt) {
    return platform::json::compact(m.end(word, {}, "", "", capacity).to_json());
  };
  Mapper empty(4, std::nullopt);
  EXPECT_EQ(
      closing(empty, "cancelled"),
      R"({"event":"stopped","turn":4,"message":"Quorb stopped: the task was stopped, or its host refused to go on."})");
  // Both words stand for the same ending and give the same event.
  EXPECT_EQ(closing(empty, "cancelled_or_host_refusal"), closing(empty, "cancelled"));
  // Ending words are matched with their case: "Cancelled" is an unknown word, and so a failure
  // instead of a stop.
  EXPECT_EQ(
      closing(empty, "Cancelled"),
      R"({"event":"failure","turn":4,"message":"Quorb stopped before finishing: Cancelled.","ending":"Cancelled","resets_at":null})");
  // For a word without a sentence of its own, the message turns underscores into spaces, while
  // `ending` keeps the raw word.
  EXPECT_EQ(
      closing(empty, "max_turns"),
      R"({"event":"failure","turn":4,"message":"Quorb stopped before finishing: max turns.","ending":"max_turns","resets_at":null})");
  EXPECT_EQ(
      closing(empty, "engine_cancelled"),
      R"({"event":"stopped","turn":4,"message":"Quorb stopped: the coding agent ended the turn as cancelled on its own; nobody stopped the task."})");
  EXPECT_EQ(
      closing(empty, "engine_stopped_after_refusal"),
      R"({"event":"stopped","turn":4,"message":"Quorb stopped: the coding agent stopped after the host refused a tool it asked to run."})");
  EXPECT_EQ(
      closing(empty, "host_fault"),
      R"({"event":"failure","turn":4,"message":"Quorb stopped before finishing: something on its host failed. Nobody stopped the task.","ending":"host_fault","resets_at":null})");
  EXPECT_EQ(
      closing(empty, "no_capacity"),
      R"({"event":"failure","turn":4,"message":"No coding agent is available right now.","ending":"no_capacity","resets_at":null})");
  // The time given by the caller appears both in the message, to the minute, and as the raw number
  // in `resets_at`.
  EXPECT_EQ(
      closing(empty, "no_capacity", 1'700'000'000),
      R"({"event":"failure","turn":4,"message":"No coding agent is available right now; try again after 2023-11-14 22:13 UTC.","ending":"no_capacity","resets_at":1700000000})");
  EXPECT_EQ(
      closing(empty, "owner_process_ended"),
      R"({"event":"failure","turn":4,"message":"Quorb's process ended unexpectedly.","ending":"owner_process_ended","resets_at":null})");
  EXPECT_EQ(
      closing(empty, "process_cleanup_unknown"),
      R"({"event":"failure","turn":4,"message":"Quorb stopped before finishing: a command's processes could not be confirmed gone, so Quorb ended the turn rather than run beside them. Nobody stopped the task.","ending":"process_cleanup_unknown","resets_at":null})");
  // The question's text is the last reply, empty here, and the answer is the mapper's second
  // argument, none here.
  EXPECT_EQ(closing(empty, "asked_question"), R"({"event":"question","turn":4,"text":"","answer":null})");
  EXPECT_EQ(
      closing(empty, "checks_passed"),
      R"({"event":"result","turn":4,"summary":"","files_changed":[],"insertions":0,"deletions":0,"worktree":"","trajectory":""})");

  // Gathers an engine stop, a host fault, a time-out and a reply in one mapper, so each ending
  // word below has to pick the detail that belongs to it.
  Mapper gathered(4, "yes");
  gathered.step(json(
      R"({"source":"system","extra":{"adapter_summary":{"c":{"engine":"x","stopped":"the agent gave up..."}},"host_fault":")" +
      std::string(400, 'h') + R"(."}})"));
  // The command has two lines with a carriage return between them; the message is to show the
  // first line without it.
  gathered.step(
      json(native(R"({"event":"ran","result":{"command":"sleep 999\r\necho done","timed_out":true,"seconds":30.4}})")));
  gathered.step(json(R"({"source":"agent","message":"May I push?"})"));
  // The engine's own words replace the default sentence, with their dots left as they are.
  EXPECT_EQ(closing(gathered, "engine_cancelled"),
            R"({"event":"stopped","turn":4,"message":"Quorb stopped: the agent gave up..."})");
  // The fault has 400 letters and is cut to 300 before the ellipsis; the full stop after it
  // belongs to the sentence.
  EXPECT_EQ(closing(gathered, "host_fault"),
            R"({"event":"failure","turn":4,"message":"Quorb stopped before finishing: )" + std::string(300, 'h') +
                R"(…. Nobody stopped the task.","ending":"host_fault","resets_at":null})");
  // The 30.4 seconds are shown as whole seconds.
  EXPECT_EQ(
      closing(gathered, "process_cleanup_unknown"),
      R"({"event":"failure","turn":4,"message":"Quorb stopped before finishing: `sleep 999` ran past its deadline (30s) and its processes could not be confirmed gone, so Quorb ended the turn rather than run beside them. Nobody stopped the task.","ending":"process_cleanup_unknown","resets_at":null})");
  // An unknown word takes the engine's stop as its reason, and here the three dots shrink to the
  // sentence's one full stop.
  EXPECT_EQ(
      closing(gathered, "odd_word"),
      R"({"event":"failure","turn":4,"message":"Quorb stopped before finishing: the agent gave up.","ending":"odd_word","resets_at":null})");
  EXPECT_EQ(closing(gathered, "asked_approval"),
            R"({"event":"approval","turn":4,"text":"May I push?","answer":"yes"})");
  // The native engine's ending outranks the stop of the adapter summary, and its detail goes into
  // brackets.
  gathered.step(
      json(native(R"({"event":"ended","outcome":{"ending":{"reason":"budget_exhausted","detail":"spent 5 USD"}}})")));
  EXPECT_EQ(
      closing(gathered, "odd_word"),
      R"({"event":"failure","turn":4,"message":"Quorb stopped before finishing: budget exhausted (spent 5 USD).","ending":"odd_word","resets_at":null})");
  // The later ending replaces the earlier one entirely; without a detail there are no brackets.
  gathered.step(json(native(R"({"event":"ended","outcome":{"ending":{"reason":"stuck"}}})")));
  EXPECT_EQ(
      closing(gathered, "odd_word"),
      R"({"event":"failure","turn":4,"message":"Quorb stopped before finishing: stuck.","ending":"odd_word","resets_at":null})");

  Mapper fault(1, std::nullopt);
  fault.step(json(R"({"extra":{"adapter_summary":{},"host_fault":"disk full..."}})"));
  EXPECT_EQ(fault.end("host_fault", {}, "", "", std::nullopt).get<qe::Failure>()->message,
            "Quorb stopped before finishing: disk full. Nobody stopped the task.");
  // A run its host refused to start: nothing ran, so nothing was stopped.
  Mapper refused(1, std::nullopt);
  refused.step(json(
      R"({"extra":{"adapter_summary":{"refusal":"cannot start Codex inside the run's sandbox: this kernel lacks Landlock."},"host_fault":"cannot start Codex inside the run's sandbox: this kernel lacks Landlock."}})"));
  EXPECT_EQ(refused.end("host_fault", {}, "", "", std::nullopt).get<qe::Failure>()->message,
            "Quorb could not start: cannot start Codex inside the run's sandbox: this kernel lacks Landlock.");
}

// Each mapper here starts with a different source for the summary (a reply, passed checks, or
// neither), and the install notes are added to whichever there is.
TEST(MapperEnd, ResultSummariesCountsAndInstallNotes) {
  const auto summary = [](const Mapper& m, std::string_view word) {
    return m.end(word, {}, "", "", std::nullopt).get<qe::Finished>()->summary;
  };
  Mapper replied(1, std::nullopt);
  replied.step(json(R"({"source":"agent","message":"Done.\n"})"));
  // Without notes to add, the reply is passed on as it is, final newline included.
  EXPECT_EQ(summary(replied, "model_finished"), "Done.\n");
  // Each line is looked at on its own and trimmed, so the carriage return and the indent do not
  // matter; the repeated brew line is noted once and "ls" is no install.
  replied.note_installs("brew install jq\nnpm install -g typescript\r\n  brew install jq  \nls");
  // The reply's final newline is trimmed before the blank line and the notes. Installs on the
  // computer are told apart from those that last just for the run, each kind in its own sentence.
  EXPECT_EQ(
      summary(replied, "model_finished"),
      "Done.\n\nOutside its worktree, this turn installed software on this computer: `brew install jq`. This turn "
      "installed software just for this run, gone when it ends: `npm install -g typescript`.");

  Mapper checks(1, std::nullopt);
  // Nothing is known about the checks yet, so the summary is empty, unlike the next case, where
  // they passed without saying anything.
  EXPECT_EQ(summary(checks, "checks_passed"), "");
  checks.step(json(native(R"({"event":"tested","results":[{"exit":0,"output":""}]})")));
  EXPECT_EQ(summary(checks, "checks_passed"), "The task's checks pass.");
  checks.step(json(native(R"({"event":"tested","results":[{"exit":0,"output":"12 passed"}]})")));
  EXPECT_EQ(summary(checks, "checks_passed"), "The task's checks pass: 12 passed");
  checks.note_installs("cargo install just");
  // A line that joins two installs with "&&" is one note with the whole line.
  checks.note_installs("gem install x && go install y");
  // "model_finished" without a reply falls back to the result of the checks.
  EXPECT_EQ(summary(checks, "model_finished"),
            "The task's checks pass: 12 passed\n\nThis turn installed software just for this run, gone when it ends: "
            "`cargo install just`, `gem install x && go install y`.");

  Mapper installs_only(1, std::nullopt);
  // A blank message is no reply, so the summary begins with the notes and has no empty lines
  // before them.
  installs_only.step(json(R"({"source":"agent","message":" "})"));
  installs_only.note_installs("sudo apt-get install -y curl");
  EXPECT_EQ(summary(installs_only, "model_finished"),
            "Outside its worktree, this turn installed software on this computer: `sudo apt-get install -y curl`.");

  // The third and fourth values are the lines added and removed. Missing counts add nothing, so
  // the sums are 3 + 5 = 8 and 2.
  std::vector<qe::FileChange> files = {{"a.rs", "modified", 3, std::nullopt, std::nullopt, 0},
                                       {"b.rs", "added", 5, 2, std::nullopt, 0},
                                       {"logo.png", "modified", std::nullopt, std::nullopt, std::nullopt, 0}};
  // The capacity time of 9 has no place in a result and leaves it unchanged.
  const QuorbEvent result = installs_only.end("checks_passed", files, "/w", "t.atif.jsonl", 9);
  const qe::Finished& finished = *result.get<qe::Finished>();
  EXPECT_EQ(finished.insertions, 8u);
  EXPECT_EQ(finished.deletions, 2u);
  EXPECT_EQ(finished.files_changed, files);
  EXPECT_EQ(finished.worktree, "/w");
  EXPECT_EQ(finished.trajectory, "t.atif.jsonl");
  // The mapper leaves these fields unset in the event it makes.
  EXPECT_FALSE(finished.pushed_to || finished.issue || finished.cost_microusd);
}

// Makes a hunk of `n` lines with its header counted, so the numbered ones run from 1 to n - 1.
std::string hunk_lines(std::size_t n, char mark) {
  std::string out = "@@ -1 +1 @@\n";
  for (std::size_t i = 1; i < n; ++i) out += std::string(1, mark) + std::to_string(i) + "\n";
  return out;
}

TEST(AttachPatches, CutsTheDiffPerFileWithinTheBudget) {
  // Holds a section with mixed line ends, a binary file without hunks, a quoted name and a path
  // that comes twice, so one call to attach_patches meets them all.
  const std::string diff = "preamble dropped\n"
                           "diff --git a/src/x.rs b/src/x.rs\r\n"
                           "index 1..2 100644\n"
                           "--- a/src/x.rs\n"
                           "+++ b/src/x.rs\n"
                           "@@ -1,2 +1,2 @@\r\n"
                           "-old\n"
                           "+new\n"
                           "diff --git a/logo.png b/logo.png\n"
                           "Binary files a/logo.png and b/logo.png differ\n"
                           "diff --git \"a/sp ace.txt\" \"b/sp ace.txt\"\n"
                           "@@ -0,0 +1 @@\n"
                           "+x\n"
                           "diff --git a/src/x.rs b/src/x.rs\n"
                           "@@ second section of the same path is never used @@";
  // Some entries already have a patch and a cut count, which shows whether a file without a hunk
  // keeps them.
  std::vector<qe::FileChange> files = {
      {"src/x.rs", "modified", 1, 1, std::nullopt, 0},
      {"logo.png", "modified", std::nullopt, std::nullopt, "kept", 3},
      {"sp ace.txt", "added", 1, 0, std::nullopt, 0},
      {"a/sp ace.txt\" \"b/sp ace.txt", "added", 1, 0, std::nullopt, 0},
      {"absent.rs", "deleted", 0, 4, "earlier", 2},
  };
  qe::attach_patches(files, diff);
  // The patch starts at the first "@@" line: the index and the two file lines are left out, as are
  // carriage returns and the last newline.
  EXPECT_EQ(files[0].patch, "@@ -1,2 +1,2 @@\n-old\n+new");
  EXPECT_EQ(files[0].patch_cut, 0u);
  // A section without a hunk leaves the patch and the count as they were.
  EXPECT_EQ(files[1].patch, "kept");
  EXPECT_EQ(files[1].patch_cut, 3u);
  EXPECT_FALSE(files[2].patch);
  // A quoted header is matched by its text between the outer quotes, so the entry spelled that way
  // gets the hunk and the plain name before it does not.
  EXPECT_EQ(files[3].patch, "@@ -0,0 +1 @@\n+x");
  // A file the diff does not mention also keeps what it had.
  EXPECT_EQ(files[4].patch, "earlier");
  EXPECT_EQ(files[4].patch_cut, 2u);

  std::string big;
  std::vector<qe::FileChange> six;
  for (int i = 0; i < 6; ++i) {
    const std::string path = "f" + std::to_string(i);
    // Each file's hunk has 500 lines: the header and 499 added ones.
    big += "diff --git a/" + path + " b/" + path + "\n" + hunk_lines(500, '+');
    six.push_back({path, "modified", 499, 0, "old", 0});
  }
  qe::attach_patches(six, big);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(six[i].patch);
    // 400 lines are kept, the header and +1 to +399, joined by 399 newlines; the 100 left out are
    // the cut count.
    EXPECT_EQ(std::count(six[i].patch->begin(), six[i].patch->end(), '\n'), 399);
    EXPECT_TRUE(six[i].patch->starts_with("@@ -1 +1 @@\n+1\n"));
    EXPECT_TRUE(six[i].patch->ends_with("\n+399"));
    EXPECT_EQ(six[i].patch_cut, 100u);
  }
  // The five files before it have used 2,000 lines and nothing is left for the sixth. Its old
  // patch is removed rather than kept, and its 500 lines are all counted as cut.
  EXPECT_FALSE(six[5].patch);
  EXPECT_EQ(six[5].patch_cut, 500u);
}

}  // namespace velquarine_chat_mapper_test
