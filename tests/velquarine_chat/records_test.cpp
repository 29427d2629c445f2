// The chat event records: the tagged envelope, every payload's JSON form, the
// records stored beside the events, and the turn-to-event map.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/json_text.h"
#include "route_contract/observation.h"
#include "route_contract/session.h"
#include "test_support.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat_records_test {

namespace qe = velquarine_chat::quorb_events;
using qe::QuorbEvent;
using velquarine_chat_test::json;
using velquarine_chat_test::outcome;

// The tests give JSON text to a record type and compare the whole outcome as one string: "ok: "
// with the record written back, or the reader's exact message. Tables of these cases go through
// check_cases, which calls outcome, and that parses the text, runs from_json and then to_json. The
// written form thus shows member order, dropped members and defaults as well as the values. Later
// tests build events in code, to check pretty text, equality and copying, and the turn-to-event
// map is read and written through its own pair of functions.
struct Case {
  std::string input;
  std::string expected;  // "ok: " and the record written back compactly, or the refusal
};

// The record type can't be deduced from the table, so callers name it. EXPECT_EQ lets the
// remaining rows run after a mismatch, and the input is printed to identify the row. Input that
// isn't valid JSON makes the json helper throw, which ends the test instead of counting as a
// refusal, so rows must hold well-formed JSON even when they expect an error.
template <class Record>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome<Record>(c.input), c.expected) << c.input;
}

// Compared as part of an exact message, so the order of the names matters as much as their
// spelling. A new event tag has to be added here at the place where the reader lists it.
const std::string event_names =
    "one of `observation`, `quorb_started`, `step`, `output`, `provider_switched`, `question`, `approval`, "
    "`progress`, `status`, `result`, `failure`, `stopped`";

// The ten members of a started event besides the tag, session and runner. They stand in written
// order, so the same text serves as input and as expected output, and they come without braces so
// that a test can put other members in front.
const std::string started_members =
    R"("turn":2,"project":"p","checkout":"/c","worktree":"/w","base":"main","provider":"codex","model":"gpt",)"
    R"("reason":"r","fallbacks":[],"via":"local")";

// Builds the record through its own type and writer, so the text is already in the order the
// writer gives. The nesting tests can therefore expect it back unchanged.
std::string observation_text() {
  route_contract::observation::Observation o;
  o.schema = route_contract::observation::schema;
  o.scope = {"local", "t1", 2, 1};
  o.seq = 4;
  o.item = "a";
  o.body.value = route_contract::observation::Body::Text{
      route_contract::observation::Channel::Text, route_contract::observation::TextMode::Snapshot, "Hi", true, false};
  return o.compact();
}

// A payload may come as an object, with the tag at any position, or as an array with the tag first
// and the payload's members in their declared order. Both forms are written back as an object with
// the tag in front.
TEST(QuorbEventEnvelope, ReadsTheTagWhereverItStandsAndRefusesWhatNamesNoAlternative) {
  // Lengths in the array messages leave out the tag: ["status",3,7] is refused as length 2 and
  // ["status",3,7,"t",1] as length 4, against the 3 elements of Status. Unknown object members
  // such as "later" are dropped, while a repeated known member is refused; the reader can see the
  // repeat because the json helper keeps duplicates. The started rows show that the array form
  // needs an explicit null for an absent runner: eleven elements fail where twelve pass, though an
  // object may leave the member out.
  check_cases<QuorbEvent>({
      {R"({"turn":3,"step_id":7,"text":"t","event":"status"})",
       R"(ok: {"event":"status","turn":3,"step_id":7,"text":"t"})"},
      {R"({"event":"status","turn":3,"step_id":7,"text":"t","later":{"x":1}})",
       R"(ok: {"event":"status","turn":3,"step_id":7,"text":"t"})"},
      {R"(["status",3,7,"t"])", R"(ok: {"event":"status","turn":3,"step_id":7,"text":"t"})"},
      {R"({"event":"Status","turn":3,"step_id":7,"text":"t"})", "unknown variant `Status`, expected " + event_names},
      {R"({"event":3,"turn":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"event":"status","turn":3,"step_id":7,"text":"t","event":"status"})", "duplicate field `event`"},
      {R"({"turn":3,"step_id":7,"text":"t"})", "missing field `event`"},
      {R"([])", "missing field `event`"},
      {R"("status")", R"(invalid type: string "status", expected internally tagged enum QuorbEvent)"},
      {R"(["status",3,7])", "invalid length 2, expected struct Status with 3 elements"},
      {R"(["status",3,7,"t",1])", "invalid length 4, expected fewer elements in array"},
      {R"({"event":"status","turn":-1,"step_id":7,"text":"t"})", "invalid value: integer `-1`, expected u64"},
      {R"({"event":"status","turn":3,"step_id":1.5,"text":"t"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"event":"status","turn":3,"turn":4,"step_id":7,"text":"t"})", "duplicate field `turn`"},
      {R"({"event":"status","step_id":7})", "missing field `turn`"},
      {R"(["quorb_started",null,2,"p","/c","/w","main","codex","gpt","r",[],"local"])",
       "invalid length 11, expected struct Started with 12 elements"},
      {R"(["quorb_started",null,2,"p","/c","/w","main","codex","gpt","r",[],"local",null])",
       "ok: {\"event\":\"quorb_started\"," + started_members + "}"},
  });
}

// Unlike the other payloads, whose members stand beside the tag, an observation keeps its record
// whole under one member.
TEST(QuorbEventEnvelope, ObservationNestsTheWholeRecordUnderItsOwnMember) {
  // Kept in a variable because the rows insert the same text into both input and expectation, once
  // in the object form and once in the array form.
  const std::string observed = observation_text();
  // The array form takes exactly one element after the tag, so the tag alone gives length 0 and
  // two records give length 2. The unknown "note" beside the record is dropped. In the last row
  // the member is present, so the message about `scope` comes from reading the nested record and
  // is passed on as it is.
  check_cases<QuorbEvent>({
      {R"({"observation":)" + observed + R"(,"event":"observation","note":1})",
       R"(ok: {"event":"observation","observation":)" + observed + "}"},
      {R"(["observation",)" + observed + "]", R"(ok: {"event":"observation","observation":)" + observed + "}"},
      {R"({"event":"observation"})", "missing field `observation`"},
      {R"(["observation"])", "invalid length 0, expected struct variant QuorbEvent::Observation with 1 element"},
      {R"(["observation",)" + observed + "," + observed + "]", "invalid length 2, expected fewer elements in array"},
      {R"({"event":"observation","observation":)" + observed + R"(,"observation":)" + observed + "}",
       "duplicate field `observation`"},
      // The observation's own reader decides about its content.
      {R"({"event":"observation","observation":{"schema":"s"}})", "missing field `scope`"},
  });
}

// Covers session and runner, which are left out of the written event when empty, first from text
// and then from a value built in code.
TEST(QuorbEventEnvelope, StartedWritesItsOptionalMembersOnlyWhenPresent) {
  // A null session or runner reads as none and isn't written back. The fallbacks member gets no
  // such treatment: the list may be empty, but leaving it out is an error. The last row shows that
  // a bad runner state is reported with the runner's own list of names.
  check_cases<QuorbEvent>({
      {R"({"event":"quorb_started","session":null,"runner":null,)" + started_members + "}",
       "ok: {\"event\":\"quorb_started\"," + started_members + "}"},
      {R"({"event":"quorb_started","turn":2,"project":"p","checkout":"/c","worktree":"/w","base":"main",)"
       R"("provider":"codex","model":"gpt","reason":"r","via":"local"})",
       "missing field `fallbacks`"},
      {R"({"event":"quorb_started","runner":{"state":"busy"},)" + started_members + "}",
       "unknown variant `busy`, expected one of `runs`, `not_signed_in`, `no_capacity`"},
  });

  qe::Started started;
  started.turn = 2;
  started.fallbacks = {"claude", "devin"};
  // Eleven is the tag plus the ten members that are written even when their values are empty.
  // Setting session and runner below raises the count to thirteen.
  EXPECT_EQ(QuorbEvent::quorb_started(started).to_json().size(), 11u);
  started.session = route_contract::session::Descriptor{};
  started.session->schema = route_contract::session::descriptor_schema;
  started.session->task = "t1";
  started.runner = qe::Runner{qe::Runner::Runs{"claude", "opus", {}, std::nullopt}};
  const QuorbEvent event = QuorbEvent::quorb_started(started);
  const qe::Json written = event.to_json();
  // An assertion that stops the test, because the key checks below index into the list by
  // position.
  ASSERT_EQ(written.size(), 13u);
  std::vector<std::string> keys;
  // Collects the keys in the order the JSON object holds them. Sorted keys would start with
  // "base", so finding "event", "session" and "turn" in front shows that the order of writing is
  // kept. The session goes before the turn and the runner goes last, which matches the positions
  // in the array form.
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "event");
  EXPECT_EQ(keys[1], "session");
  EXPECT_EQ(keys[2], "turn");
  EXPECT_EQ(keys.back(), "runner");
  // Pins the layout of the pretty text: two spaces for each level, and a space after the colon.
  // Only the start is compared, since the rest of the session depends on its own writer.
  EXPECT_TRUE(event.pretty().starts_with("{\n  \"event\": \"quorb_started\",\n  \"session\": {\n    \"schema\": "))
      << event.pretty();
  // Array elements get a line of their own, one level deeper than the member that holds them.
  EXPECT_NE(event.pretty().find("\n  \"fallbacks\": [\n    \"claude\",\n    \"devin\"\n  ],\n"), std::string::npos);

  // The round trip starts from text, so it covers parsing as well as reading the record. Equality
  // compares the event as a whole, and the task check below confirms that the nested session
  // really came through.
  auto back = QuorbEvent::parse(event.pretty());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, event);
  EXPECT_EQ(back->get<qe::Started>()->session->task, "t1");
}

// Both events carry the same payload type, so the tag alone tells them apart when they are
// written, read or compared.
TEST(QuorbEventEnvelope, QuestionAndApprovalDifferOnlyInTheirTag) {
  // The missing answer must appear as null in the written text; it isn't left out the way a step's
  // call and plan are.
  const qe::Asked asked{4, "Push to main?", std::nullopt};
  const std::string question = platform::json::compact(QuorbEvent::question(asked).to_json());
  const std::string approval = platform::json::compact(QuorbEvent::approval(asked).to_json());
  EXPECT_EQ(question, R"({"event":"question","turn":4,"text":"Push to main?","answer":null})");
  EXPECT_EQ(approval, R"({"event":"approval","turn":4,"text":"Push to main?","answer":null})");
  auto read = QuorbEvent::parse(approval);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind(), QuorbEvent::Kind::Approval);
  // The payloads are equal here, so this fails if equality looks at the payload and forgets the
  // kind.
  EXPECT_NE(*read, QuorbEvent::question(asked));
  EXPECT_EQ(*read, QuorbEvent::approval(asked));
}

// Reading accepts members in any order, and writing puts them back in a fixed one. The rows also
// show which empty members are written as null and which disappear, a choice that differs from
// payload to payload.
TEST(StepPayloads, WriteTheirMembersInOrderAndReadThemBack) {
  // A plan status may be given by name or by index: 1 is written back as in_progress, 3 is past
  // the last of three names and gives an invalid value, and true is an invalid type. Names are
  // matched by case, so `Thinking` is refused. Unknown members inside a plan entry are dropped
  // too. Whole seconds are written with a fraction, so 2 becomes 2.0. The exit code is a signed
  // 32-bit number: -2 passes, while 2147483648 is one above the largest value and is refused.
  check_cases<QuorbEvent>({
      // A step without call and plan: five members after the tag; null reads as none.
      {R"({"event":"step","turn":1,"step_id":2,"kind":"reply","source":"agent","text":"Done.","call":null,"plan":null})",
       R"(ok: {"event":"step","turn":1,"step_id":2,"kind":"reply","source":"agent","text":"Done."})"},
      {R"({"event":"step","turn":1,"step_id":2,"kind":"tool_call","source":"agent","text":"Ran ls",)"
       R"("call":{"target":"ls","verb":"run"},"plan":[{"status":1,"text":"a","x":0},{"text":"b","status":"completed"}]})",
       R"(ok: {"event":"step","turn":1,"step_id":2,"kind":"tool_call","source":"agent","text":"Ran ls",)"
       R"("call":{"verb":"run","target":"ls"},"plan":[{"text":"a","status":"in_progress"},{"text":"b","status":"completed"}]})"},
      {R"({"event":"step","turn":1,"step_id":2,"kind":"note","source":"system","text":"",)"
       R"("call":{"verb":"edit","target":"x","about":"why","failed":true}})",
       R"(ok: {"event":"step","turn":1,"step_id":2,"kind":"note","source":"system","text":"",)"
       R"("call":{"verb":"edit","target":"x","about":"why","failed":true}})"},
      {R"({"event":"step","turn":1,"step_id":2,"kind":"Thinking","source":"agent","text":""})",
       "unknown variant `Thinking`, expected one of `message`, `thinking`, `command`, `tool_call`, `observation`, "
       "`reply`, `note`"},
      {R"({"event":"step","turn":1,"step_id":2,"kind":"note","source":"s","text":"","call":{"verb":"write","target":"x"}})",
       "unknown variant `write`, expected one of `read`, `search`, `list`, `fetch`, `edit`, `delete`, `move`, "
       "`run`, `other`"},
      {R"({"event":"step","turn":1,"step_id":2,"kind":"note","source":"s","text":"","plan":[{"text":"a","status":"done"}]})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"event":"step","turn":1,"step_id":2,"kind":"note","source":"s","text":"","plan":[{"text":"a","status":3}]})",
       "invalid value: integer `3`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"event":"step","turn":1,"step_id":2,"kind":"note","source":"s","text":"","plan":[{"text":"a","status":true}]})",
       "invalid type: boolean `true`, expected one of `pending`, `in_progress`, `completed`"},
      // Output: "exit" may be missing or null, the other members may not.
      {R"({"event":"output","turn":1,"step_id":3,"command":"make","timed_out":false,"seconds":2,"text":"ok","truncated":false})",
       R"(ok: {"event":"output","turn":1,"step_id":3,"command":"make","exit":null,"timed_out":false,"seconds":2.0,"text":"ok","truncated":false})"},
      {R"({"event":"output","turn":1,"step_id":3,"command":"make","exit":-2,"timed_out":true,"seconds":0.25,"text":"","truncated":true})",
       R"(ok: {"event":"output","turn":1,"step_id":3,"command":"make","exit":-2,"timed_out":true,"seconds":0.25,"text":"","truncated":true})"},
      {R"({"event":"output","turn":1,"step_id":3,"command":"make","exit":0,"seconds":2,"text":"ok","truncated":false})",
       "missing field `timed_out`"},
      {R"({"event":"output","turn":1,"step_id":3,"command":"make","exit":2147483648,"timed_out":false,"seconds":2,"text":"","truncated":false})",
       "invalid value: integer `2147483648`, expected i32"},
      // Switched: "to" and "resets_at" are null when none.
      {R"({"event":"provider_switched","turn":1,"step_id":4,"from":"codex:gpt","reason":"Codex refused for a usage limit"})",
       R"(ok: {"event":"provider_switched","turn":1,"step_id":4,"from":"codex:gpt","to":null,"reason":"Codex refused for a usage limit","resets_at":null})"},
      // Progress: "done" is written null, "complete" left out.
      {R"({"event":"progress","turn":1,"step":9,"seconds":12.5})",
       R"(ok: {"event":"progress","turn":1,"step":9,"seconds":12.5,"done":null})"},
      {R"({"event":"progress","turn":1,"step":9,"seconds":1,"done":1,"complete":0.75})",
       R"(ok: {"event":"progress","turn":1,"step":9,"seconds":1.0,"done":1.0,"complete":0.75})"},
      {R"({"event":"question","turn":1,"text":"Which?","answer":"A","extra":[1]})",
       R"(ok: {"event":"question","turn":1,"text":"Which?","answer":"A"})"},
  });
}

// Checks the records that end a turn, starting with the nested ones, so that a failure in the
// result rows can be told apart from one in its parts.
TEST(EndPayloads, FileChangesIssueLinksAndEndingsKeepTheirMemberRules) {
  // The added and removed counts are written as null when unknown, but patch is left out when
  // there is none, and patch_cut when it is 0. So an input with patch_cut 0 loses that member and
  // one with 7 keeps it. A missing patch_cut is accepted and an explicit null isn't, because it is
  // a plain number and not an optional one.
  check_cases<qe::FileChange>({
      {R"({"path":"logo.png","status":"modified","added":null,"removed":null})",
       R"(ok: {"path":"logo.png","status":"modified","added":null,"removed":null})"},
      {R"({"status":"added","path":"a.rs"})", R"(ok: {"path":"a.rs","status":"added","added":null,"removed":null})"},
      {R"({"path":"a.rs","status":"added","added":3,"removed":0,"patch":"@@ -0,0 +1 @@\n+x","patch_cut":0})",
       R"(ok: {"path":"a.rs","status":"added","added":3,"removed":0,"patch":"@@ -0,0 +1 @@\n+x"})"},
      {R"({"path":"a.rs","status":"added","patch":"@@","patch_cut":7})",
       R"(ok: {"path":"a.rs","status":"added","added":null,"removed":null,"patch":"@@","patch_cut":7})"},
      {R"({"path":"a.rs","status":"added","patch_cut":null})", "invalid type: null, expected u64"},
      {R"({"path":"a.rs","status":"added","added":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["a.rs","renamed",1,2,null,0])", R"(ok: {"path":"a.rs","status":"renamed","added":1,"removed":2})"},
      {R"("a.rs")", R"(invalid type: string "a.rs", expected struct FileChange)"},
  });
  // Commits, pull_request and not_landed are written only when they hold something, while closed
  // is written even when false. Missing commits read as an empty list, but null is refused as not
  // being a sequence. When several members are missing, the message names the first in declared
  // order, here `repository`.
  check_cases<qe::IssueLink>({
      {R"({"repository":"o/r","number":12,"url":"https://x/12","title":"T","outcome":"working","closed":false})",
       R"(ok: {"repository":"o/r","number":12,"url":"https://x/12","title":"T","outcome":"working","closed":false})"},
      {R"({"repository":"o/r","number":12,"url":"u","title":"T","outcome":"landed","commits":["abc"],)"
       R"("pull_request":"o/r#13","closed":true,"not_landed":"conflict","seen":1})",
       R"(ok: {"repository":"o/r","number":12,"url":"u","title":"T","outcome":"landed","commits":["abc"],)"
       R"("pull_request":"o/r#13","closed":true,"not_landed":"conflict"})"},
      {R"({"repository":"o/r","number":12,"url":"u","title":"T","outcome":"x","commits":null,"closed":false})",
       "invalid type: null, expected a sequence"},
      {R"({"url":"u"})", "missing field `repository`"},
  });
  // A result needs files_changed as a list, and neither leaving it out nor giving null will do.
  // Its pushed_to, issue and cost_microusd disappear when absent. A failure mixes both habits:
  // ending and resets_at are written as null, while an absent issue is left out.
  check_cases<QuorbEvent>({
      {R"({"event":"result","turn":1,"summary":"s","files_changed":[],"insertions":0,"deletions":0,"worktree":"","trajectory":""})",
       R"(ok: {"event":"result","turn":1,"summary":"s","files_changed":[],"insertions":0,"deletions":0,"worktree":"","trajectory":""})"},
      {R"({"event":"result","turn":1,"summary":"s","insertions":0,"deletions":0,"worktree":"","trajectory":""})",
       "missing field `files_changed`"},
      {R"({"event":"result","turn":1,"summary":"s","files_changed":null,"insertions":0,"deletions":0,"worktree":"","trajectory":""})",
       "invalid type: null, expected a sequence"},
      {R"({"event":"result","turn":1,"summary":"s","files_changed":[{"path":"a","status":"added","added":1,"removed":0}],)"
       R"("insertions":1,"deletions":0,"worktree":"/w","pushed_to":"main","trajectory":"t.atif.jsonl",)"
       R"("issue":{"repository":"o/r","number":1,"url":"u","title":"T","outcome":"landed","closed":true},"cost_microusd":1500})",
       R"(ok: {"event":"result","turn":1,"summary":"s","files_changed":[{"path":"a","status":"added","added":1,"removed":0}],)"
       R"("insertions":1,"deletions":0,"worktree":"/w","pushed_to":"main","trajectory":"t.atif.jsonl",)"
       R"("issue":{"repository":"o/r","number":1,"url":"u","title":"T","outcome":"landed","closed":true},"cost_microusd":1500})"},
      {R"({"event":"failure","turn":2,"message":"m"})",
       R"(ok: {"event":"failure","turn":2,"message":"m","ending":null,"resets_at":null})"},
      {R"({"event":"failure","turn":2,"message":"m","ending":"no_capacity","resets_at":1700000000,"issue":null})",
       R"(ok: {"event":"failure","turn":2,"message":"m","ending":"no_capacity","resets_at":1700000000})"},
      {R"({"event":"stopped","message":"Quorb stopped.","turn":5,"why":"x"})",
       R"(ok: {"event":"stopped","turn":5,"message":"Quorb stopped."})"},
  });
}

// Passed puts the provider and the members of its reason side by side in one object, with `why`
// choosing the reason. Runner is tagged by `state` in the same manner.
TEST(PassedAndRunner, ReadFlattenedAndTaggedFormsAndWriteOnlyWhatTheyHold) {
  // The value of `why` decides which other members count: "kind" is required for refused and
  // ignored for not_allowed. Order in the input is free, and the provider is written first. The
  // percentage is an unsigned 8-bit number, so 300 can't be held and is refused instead of being
  // wrapped to 44.
  check_cases<qe::Passed>({
      {R"({"why":"refused","provider":"codex","kind":"rate_limit","until":5,"x":1})",
       R"(ok: {"provider":"codex","why":"refused","kind":"rate_limit","until":5})"},
      {R"({"provider":"devin","why":"not_allowed","kind":"ignored"})",
       R"(ok: {"provider":"devin","why":"not_allowed"})"},
      {R"({"provider":"grok","why":"near_limit","used_percent":97})",
       R"(ok: {"provider":"grok","why":"near_limit","used_percent":97})"},
      {R"({"provider":"grok","why":"near_limit","used_percent":300})", "invalid value: integer `300`, expected u8"},
      {R"({"provider":"codex","why":"refused","kind":"rate_limit"})", "missing field `until`"},
      {R"({"provider":"codex"})", "missing field `why`"},
      {R"({"why":"not_allowed"})", "missing field `provider`"},
      {R"({"provider":"a","provider":"b","why":"not_allowed"})", "duplicate field `provider`"},
      {R"({"provider":"a","why":"busy"})",
       "unknown variant `busy`, expected one of `not_signed_in`, `refused`, `near_limit`, `not_allowed`"},
  });
  // An empty passed list, a null request and an empty providers list are all left out on writing,
  // whereas no_capacity writes an unknown time as null. Array input works here as well, with the
  // state first: ["no_capacity",17] sets until to 17.
  check_cases<qe::Runner>({
      {R"({"model":"m","provider":"claude","state":"runs","x":1})",
       R"(ok: {"state":"runs","provider":"claude","model":"m"})"},
      {R"({"state":"runs","provider":"codex","model":"m","passed":[{"provider":"claude","why":"not_signed_in"}],"requested":"claude"})",
       R"(ok: {"state":"runs","provider":"codex","model":"m","passed":[{"provider":"claude","why":"not_signed_in"}],"requested":"claude"})"},
      {R"({"state":"runs","provider":"codex","model":"m","passed":[],"requested":null})",
       R"(ok: {"state":"runs","provider":"codex","model":"m"})"},
      {R"({"state":"runs","provider":"codex"})", "missing field `model`"},
      {R"({"state":"runs","model":"m"})", "missing field `provider`"},
      {R"({"state":"busy"})", "unknown variant `busy`, expected one of `runs`, `not_signed_in`, `no_capacity`"},
      {R"({"provider":"codex"})", "missing field `state`"},
      {R"({"state":"not_signed_in"})", R"(ok: {"state":"not_signed_in"})"},
      {R"({"state":"not_signed_in","providers":["claude","codex"]})",
       R"(ok: {"state":"not_signed_in","providers":["claude","codex"]})"},
      {R"({"state":"no_capacity"})", R"(ok: {"state":"no_capacity","until":null})"},
      {R"(["no_capacity",17])", R"(ok: {"state":"no_capacity","until":17})"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Runner"},
  });
}

// JSON object keys are strings, so the map has to turn them into turn numbers on reading and back
// into text on writing.
TEST(TurnToEventMap, WritesKeysInNumericOrderAndRefusesNamesThatAreNotTurnNumbers) {
  const std::string stop9 = R"({"event":"stopped","turn":9,"message":"nine"})";
  const std::string stop10 = R"({"event":"stopped","turn":10,"message":"ten"})";
  // The input puts "10" first, and sorting the keys as text would keep it there. Getting 9 before
  // 10 proves that the map orders by number.
  auto ends = qe::ends_from_json(json(R"({"10":)" + stop10 + R"(,"9":)" + stop9 + "}"));
  ASSERT_TRUE(ends) << ends.error();
  EXPECT_EQ(platform::json::compact(qe::ends_to_json(*ends)), R"({"9":)" + stop9 + R"(,"10":)" + stop10 + "}");
  EXPECT_EQ(platform::json::pretty(qe::ends_to_json({})), "{}");
  auto empty = qe::ends_from_json(json("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A repeated turn number is no error, unlike a repeated member of a record: the later event
  // replaces the earlier one, so "nine" remains and "ten" is gone.
  auto repeated = qe::ends_from_json(json(R"({"9":)" + stop10 + R"(,"9":)" + stop9 + "}"));
  ASSERT_TRUE(repeated) << repeated.error();
  ASSERT_EQ(repeated->size(), 1u);
  EXPECT_EQ(repeated->at(9).get<qe::Stopped>()->message, "nine");

  // A key must be the plain decimal form of an unsigned 64-bit number. Leading zeros, signs,
  // fractions, spaces and exponents are refused, and so is 18446744073709551616, which is one
  // above the largest value.
  for (std::string key : {"007", "-1", "1.5", " 1", "1e2", "x", "", "18446744073709551616"}) {
    // The event under the key is valid, so the key alone can be the reason for the refusal.
    auto bad = qe::ends_from_json(json(R"({")" + key + R"(":)" + stop9 + "}"));
    ASSERT_FALSE(bad) << key;
    EXPECT_TRUE(bad.error().starts_with("invalid turn number")) << bad.error();
  }
  // Both ends of the range are accepted. Zero is second in the input and still comes first in the
  // map. The events stored here carry turn 9, which shows that the key isn't compared with the
  // event's own turn.
  auto max = qe::ends_from_json(json(R"({"18446744073709551615":)" + stop9 + R"(,"0":)" + stop9 + "}"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->begin()->first, 0u);
  // One bad event fails the whole map.
  EXPECT_FALSE(qe::ends_from_json(json(R"({"1":)" + stop9 + R"(,"2":{"event":"stopped"}})")));
  EXPECT_FALSE(qe::ends_from_json(json("[]")));
}

// Guards the value semantics of events: changing a copied map must leave the original as it was,
// down to the lists inside optional members.
TEST(TurnToEventMap, CopiesShareNothing) {
  qe::Finished finished;
  finished.turn = 1;
  finished.files_changed.push_back({"a.rs", "modified", 1, 2, std::nullopt, 0});
  finished.issue = qe::IssueLink{"o/r", 3, "u", "T", "working", {}, std::nullopt, false, std::nullopt};
  qe::Ends original{{1, QuorbEvent::result(finished)}};
  qe::Ends copy = original;
  // The changes go through the access that get gives into the stored payload, one to a list
  // element and one to a list inside the optional issue. If the copy shared either with the
  // original, the checks below would see "b.rs" or a commit there.
  copy.at(1).get<qe::Finished>()->files_changed[0].path = "b.rs";
  copy.at(1).get<qe::Finished>()->issue->commits.push_back("abc");
  EXPECT_EQ(original.at(1).get<qe::Finished>()->files_changed[0].path, "a.rs");
  EXPECT_TRUE(original.at(1).get<qe::Finished>()->issue->commits.empty());
  // Also shows that equality reaches into the payload, as turn and tag are still the same in both
  // maps.
  EXPECT_NE(copy, original);
}

TEST(PrettyForm, EscapesOnlyWhatJsonRequires) {
  // The message mixes characters that JSON must escape (quote, backslash, tab and the control byte
  // 0x01) with some that it needn't: UTF-8 letters, the ellipsis and the slash. In C++ a hex
  // escape takes in all hex digits that follow, so text added right after \x01 could change the
  // byte.
  const QuorbEvent event =
      QuorbEvent::stopped({1, "Quorb stopped: \"q\" \\ tab\there, caf\xC3\xA9 \xE2\x80\xA6 /x\x01"});
  EXPECT_EQ(event.pretty(),
            "{\n  \"event\": \"stopped\",\n  \"turn\": 1,\n"
            "  \"message\": \"Quorb stopped: \\\"q\\\" \\\\ tab\\there, caf\xC3\xA9 \xE2\x80\xA6 /x\\u0001\"\n}");
  // Reading the text back must undo the escapes exactly, which a comparison of the written form
  // alone wouldn't show.
  auto back = QuorbEvent::parse(event.pretty());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, event);
}

}  // namespace velquarine_chat_records_test
