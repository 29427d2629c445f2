// The observation projection: which observations a turn accepts, the updates they
// give, and where losses set the gap flag.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "route_contract/observation.h"
#include "velquarine_chat/observations.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat_observations_test {

namespace contract = route_contract::observation;
namespace qe = velquarine_chat::quorb_events;
using contract::Body;
using contract::Observation;
using velquarine_chat::observations::Projection;
using velquarine_chat::observations::Update;

// Builds an observation whose scope matches the projections these tests construct ("local", "t1",
// turn 3), so generation, sequence number, body and item id are what a test varies. The child and
// native session fields keep their defaults; tests that need them set them on the returned value.
Observation make(std::uint64_t generation, std::uint64_t seq, Body body,
                 std::optional<std::string> item = std::nullopt) {
  Observation o;
  o.schema = contract::schema;
  o.scope = {"local", "t1", 3, generation};
  o.seq = seq;
  o.item = std::move(item);
  o.body = std::move(body);
  return o;
}

Body started(std::string provider = "claude") { return Body{Body::Started{std::move(provider), "opus"}}; }
Body snapshot(std::string text, contract::Channel channel = contract::Channel::Text) {
  return Body{Body::Text{channel, contract::TextMode::Snapshot, std::move(text), false, false}};
}
// Takes no channel, so a delta built here is on the Text channel, matching the default of
// snapshot().
Body delta(std::string text) {
  return Body{Body::Text{contract::Channel::Text, contract::TextMode::Delta, std::move(text), false, false}};
}

// "key | event" of an update, "refused" for none; "-" stands for a missing part.
std::string shown(const std::optional<Update>& update) {
  // An empty optional and an empty update are different outcomes: "refused" means the projection
  // did not take the observation, while "- | -" means it took it but has nothing to publish.
  if (!update) return "refused";
  return (update->key ? *update->key : "-") + " | " +
         (update->event ? platform::json::compact(update->event->to_json()) : "-");
}

// A projection that has accepted the turn's first "started".
Projection opened() {
  // These arguments must agree with the scope in make(), or even the first "started" would be
  // refused.
  Projection p("local", "t1", 3);
  // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
  // returns a value. This step uses up sequence 1, so tests starting from opened() continue at 2.
  EXPECT_EQ(shown(p.apply(make(1, 1, started()))), "- | -");
  return p;
}

TEST(ObservationProjection, AcceptsOnlyItsScopeGenerationAndRisingSequence) {
  Projection p("local", "t1", 3);
  // The refusal leaves no trace: sequence 1 is still accepted on the next line, although 2 was
  // offered first.
  EXPECT_EQ(shown(p.apply(make(1, 2, delta("x"), "a"))), "refused");  // nothing before "started"
  EXPECT_EQ(shown(p.apply(make(1, 1, started()))), "- | -");
  EXPECT_EQ(p.generation(), 1u);
  EXPECT_EQ(p.provider(), "claude");
  EXPECT_EQ(shown(p.apply(make(1, 1, started()))), "refused");

  // The unmodified copy would be next in order (generation 1, sequence 2), so each refusal below
  // can only come from the one field that is changed.
  std::vector<Observation> foreign(6, make(1, 2, Body{Body::Ended{}}));
  foreign[0].schema = "velquarine.quorb.observation.v2";
  foreign[1].scope.host = "remote";
  foreign[2].scope.task = "";
  foreign[3].scope.turn = 4;
  // A higher generation is refused here because its body is not "started"; the retry at the end of
  // this test opens generation 2 with one.
  foreign[4].scope.generation = 2;
  foreign[5].seq = 0;
  for (const auto& o : foreign) EXPECT_EQ(shown(p.apply(o)), "refused") << o.compact();
  EXPECT_FALSE(p.has_gap());

  // Sequence 2 is still free and follows 1 without a gap, which shows that the six refusals did
  // not advance the numbering.
  EXPECT_EQ(shown(p.apply(make(1, 2, Body{Body::Session{"opus-4", "2.1"}}))), "- | -");
  EXPECT_EQ(p.version(), "2.1");
  EXPECT_FALSE(p.has_gap());
  // Jumps from 2 to 4. The missing 3 sets the gap flag, but the observation itself is still
  // applied.
  EXPECT_EQ(shown(p.apply(make(1, 4, Body{Body::Policy{"Bash", "allowed"}}))), "- | -");
  EXPECT_TRUE(p.has_gap());
  EXPECT_EQ(p.policy(), "Bash: allowed");
  // Arriving late does not fill the hole: 2 is below the last accepted 4, so it is refused.
  EXPECT_EQ(shown(p.apply(make(1, 2, Body{Body::Policy{"Bash", "denied"}}))), "refused");

  // The first native session id seen is adopted. After that a different id is refused, even with
  // the right next sequence number.
  Observation session = make(1, 5, Body{Body::Usage{{1, 2, 3, std::nullopt}}});
  session.native_session = "s-1";
  EXPECT_EQ(shown(p.apply(session)), "- | -");
  EXPECT_EQ(p.native_session(), "s-1");
  session.seq = 6;
  session.native_session = "s-2";
  EXPECT_EQ(shown(p.apply(session)), "refused");

  // A child agent's observation only advances the numbering.
  Observation child = make(1, 8, snapshot("from a sub-agent"), "c");
  // With the child id set, the snapshot that would otherwise open item "c" leaves the item list
  // empty, while last_seq still moves to 8.
  child.child = "tool-9";
  EXPECT_EQ(shown(p.apply(child)), "- | -");
  EXPECT_EQ(p.last_seq(), 8u);
  EXPECT_TRUE(p.items().empty());

  EXPECT_EQ(shown(p.apply(make(1, 9, Body{Body::Ended{contract::Ending::Completed, std::nullopt}}))), "- | -");
  // Once the generation has ended, even a correctly numbered observation is refused.
  EXPECT_EQ(shown(p.apply(make(1, 10, Body{Body::Gap{}}))), "refused");

  // A retry starts over with a note.
  EXPECT_EQ(
      shown(p.apply(make(2, 1, started("codex")))),
      R"(3/2/attempt | {"event":"step","turn":3,"step_id":1,"kind":"note","source":"agent","text":"Starting Codex…"})");
  // The new generation clears the gap flag, the ended state and the policy, and its numbering
  // restarts at 1.
  EXPECT_FALSE(p.has_gap());
  EXPECT_FALSE(p.ended());
  EXPECT_FALSE(p.policy());
  EXPECT_EQ(p.last_seq(), 1u);
}

TEST(ObservationProjection, TextItemsGrowBySnapshotsAndDeltasUnderOneKey) {
  Projection p = opened();
  EXPECT_EQ(shown(p.apply(make(1, 2, snapshot("He"), "a"))),
            R"(3/1/text/Text/a | {"event":"step","turn":3,"step_id":2,"kind":"reply","source":"agent","text":"He"})");
  // The step id stays at 2, the sequence that opened item "a", although this snapshot is number 3.
  // Key and step id together let the later event replace the earlier one.
  EXPECT_EQ(
      shown(p.apply(make(1, 3, snapshot("Hello"), "a"))),
      R"(3/1/text/Text/a | {"event":"step","turn":3,"step_id":2,"kind":"reply","source":"agent","text":"Hello"})");
  // An empty snapshot still opens the item, which gives the following deltas something to append
  // to: "" + "He" + "llo" = "Hello".
  EXPECT_EQ(shown(p.apply(make(1, 4, snapshot(""), "b"))),
            R"(3/1/text/Text/b | {"event":"step","turn":3,"step_id":4,"kind":"reply","source":"agent","text":""})");
  EXPECT_EQ(shown(p.apply(make(1, 5, delta("He"), "b"))),
            R"(3/1/text/Text/b | {"event":"step","turn":3,"step_id":4,"kind":"reply","source":"agent","text":"He"})");
  EXPECT_EQ(
      shown(p.apply(make(1, 6, delta("llo"), "b"))),
      R"(3/1/text/Text/b | {"event":"step","turn":3,"step_id":4,"kind":"reply","source":"agent","text":"Hello"})");
  EXPECT_EQ(
      shown(p.apply(make(1, 7, snapshot("why", contract::Channel::Reasoning), "r"))),
      R"(3/1/text/Reasoning/r | {"event":"step","turn":3,"step_id":7,"kind":"thinking","source":"agent","text":"why"})");
  EXPECT_FALSE(p.has_gap());

  // Losses: a delta for an unknown item, a channel switch of a non-empty item, an
  // item id that is missing or too long.
  EXPECT_EQ(shown(p.apply(make(1, 8, delta("x"), "zz"))), "- | -");
  EXPECT_TRUE(p.has_gap());
  // After the gap, items take no deltas until a snapshot revives them.
  EXPECT_EQ(shown(p.apply(make(1, 9, delta("!"), "b"))), "- | -");
  // Items keep the order in which they were opened (a, b, r), so index 1 is "b". Its text shows
  // the "!" was dropped, not appended.
  EXPECT_EQ(p.items()[1].text, "Hello");
  EXPECT_EQ(
      shown(p.apply(make(1, 10, snapshot("Hello!"), "b"))),
      R"(3/1/text/Text/b | {"event":"step","turn":3,"step_id":4,"kind":"reply","source":"agent","text":"Hello!"})");
  EXPECT_EQ(shown(p.apply(make(1, 11, snapshot("x", contract::Channel::Reasoning), "b"))), "- | -");
  EXPECT_EQ(shown(p.apply(make(1, 12, snapshot("x")))), "- | -");
  EXPECT_EQ(shown(p.apply(make(1, 13, snapshot("x"), std::string(257, 'i')))), "- | -");
  // Still just a, b and r: none of the lossy observations opened an item.
  EXPECT_EQ(p.items().size(), 3u);
}

TEST(ObservationProjection, TextsAreBoundedAndCutsSetTheGapFlag) {
  Projection p = opened();
  // One byte below the 32,768-byte limit. The two-byte character appended next would reach 32,769,
  // so it is dropped whole instead of being split into invalid UTF-8.
  const std::string big(32'768 - 1, 'x');
  EXPECT_NE(shown(p.apply(make(1, 2, snapshot(big), "a"))), "- | -");
  EXPECT_FALSE(p.has_gap());
  p.apply(make(1, 3, delta("\xC3\xA9"), "a"));  // one byte of room: the character does not fit
  EXPECT_TRUE(p.has_gap());
  EXPECT_EQ(p.items()[0].text, big);

  // Needs a fresh projection, since the gap flag of p is already set. Here the text is short and
  // the numbering complete, so only the truncated mark can raise the flag.
  Projection q = opened();
  Body truncated = snapshot("part");
  std::get<Body::Text>(truncated.value).truncated = true;
  q.apply(make(1, 2, truncated, "a"));
  EXPECT_TRUE(q.has_gap());
}

TEST(ObservationProjection, ToolCallsGiveAStartAndAResult) {
  Projection p = opened();
  EXPECT_EQ(shown(p.apply(make(1, 2, Body{Body::ToolStarted{"Edit", R"({"file_path":"/repo/src/main.rs"})"}}, "t1"))),
            R"(3/1/tool/t1/start | {"event":"step","turn":3,"step_id":2,"kind":"tool_call","source":"agent",)"
            R"("text":"Edited main.rs","call":{"verb":"edit","target":"main.rs"}})");
  EXPECT_EQ(shown(p.apply(make(1, 3, Body{Body::ToolStarted{"Bash", R"({"command":"ls"})"}}, "t2"))),
            R"(3/1/tool/t2/start | {"event":"step","turn":3,"step_id":3,"kind":"command","source":"agent",)"
            R"("text":"ls","call":{"verb":"run","target":"ls"}})");
  // The result carries the tool name and step id of its start (3, not its own sequence 4). The
  // first flag decides the exit value: true gives 1, false gives 0, as for t1 below.
  EXPECT_EQ(shown(p.apply(make(1, 4, Body{Body::ToolResult{"a.txt\n", true, false}}, "t2"))),
            R"(3/1/tool/t2/result | {"event":"output","turn":3,"step_id":3,"command":"Bash","exit":1,)"
            R"("timed_out":false,"seconds":0.0,"text":"a.txt\n","truncated":false})");
  // Arguments that don't parse as JSON are shown as raw text after the tool name, and this does
  // not count as a loss.
  EXPECT_EQ(shown(p.apply(make(1, 5, Body{Body::ToolStarted{"Lookup", "not json"}}, "t3"))),
            R"(3/1/tool/t3/start | {"event":"step","turn":3,"step_id":5,"kind":"tool_call","source":"agent",)"
            R"("text":"Lookup not json","call":{"verb":"other","target":"Lookup not json"}})");
  EXPECT_FALSE(p.has_gap());

  // A result before its start: no tool to close, a gap; the start that follows
  // still finds no complete item and opens it.
  EXPECT_EQ(shown(p.apply(make(1, 6, Body{Body::ToolResult{"x", false, false}}, "t4"))), "- | -");
  EXPECT_TRUE(p.has_gap());
  // Results may arrive out of order: t1 closes after t2 and t3 have started. Unlike text deltas, a
  // tool result is still applied after a gap.
  EXPECT_EQ(shown(p.apply(make(1, 7, Body{Body::ToolResult{"x", false, false}}, "t1"))),
            R"(3/1/tool/t1/result | {"event":"output","turn":3,"step_id":2,"command":"Edit","exit":0,)"
            R"("timed_out":false,"seconds":0.0,"text":"x","truncated":false})");
  // A start after its own result gives nothing.
  EXPECT_EQ(shown(p.apply(make(1, 8, Body{Body::ToolStarted{"Edit", "{}"}}, "t1"))), "- | -");
  // A text item is no tool: its result is a loss.
  p.apply(make(1, 9, snapshot("hi"), "txt"));
  EXPECT_EQ(shown(p.apply(make(1, 10, Body{Body::ToolResult{"x", false, false}}, "txt"))), "- | -");
}

TEST(ObservationProjection, NotesPlansRequestsArtifactsAndKeepsAtMost256Items) {
  Projection p = opened();
  // Six entries over the 64 that are kept. Unlike a cut text, the shortened plan leaves the gap
  // flag unset, as checked further down.
  std::vector<contract::PlanItem> plan(70, contract::PlanItem{"step", contract::PlanStatus::InProgress});
  auto update = p.apply(make(1, 2, Body{Body::Plan{plan}}));
  // Fatal on purpose, because the lines below dereference the update and its event.
  ASSERT_TRUE(update && update->event);
  EXPECT_EQ(update->key, "3/1/state/plan");
  EXPECT_EQ(update->event->get<qe::Step>()->plan->size(), 64u);
  EXPECT_EQ(update->event->get<qe::Step>()->text, "");
  EXPECT_EQ(p.plan()->size(), 64u);

  // Requests and artifacts need no item id; their keys come from the body, here the request id and
  // below the path.
  EXPECT_EQ(
      shown(p.apply(make(1, 3, Body{Body::Request{"q1", contract::RequestKind::Question, "Which branch?", {}}}))),
      R"(3/1/request/q1 | {"event":"step","turn":3,"step_id":3,"kind":"note","source":"agent","text":"Quorb asks: Which branch?"})");
  EXPECT_EQ(
      shown(p.apply(make(1, 4, Body{Body::Artifact{"src/a.rs", "modified"}}))),
      R"(3/1/artifact/src/a.rs | {"event":"step","turn":3,"step_id":4,"kind":"note","source":"agent","text":"src/a.rs: modified"})");
  p.apply(make(1, 5, Body{Body::RateLimit{"rejected", 1'700'000'000}}));
  p.apply(make(1, 6, Body{Body::Context{10, 200}}));
  EXPECT_EQ(p.rate_limit()->resets_at, 1'700'000'000u);
  EXPECT_EQ(p.context()->capacity, 200u);
  EXPECT_FALSE(p.has_gap());

  std::uint64_t seq = 7;
  // Sequences 7 to 262 open items i0 to i255. All 256 fit without a gap, so the plan, request and
  // artifact above took no item slots.
  for (int i = 0; i < 256; ++i) p.apply(make(1, seq++, snapshot("t"), "i" + std::to_string(i)));
  EXPECT_EQ(p.items().size(), 256u);
  EXPECT_FALSE(p.has_gap());
  p.apply(make(1, seq++, snapshot("t"), "i256"));
  EXPECT_EQ(p.items().size(), 256u);
  // The 257th item pushes out the oldest, i0, and that loss sets the gap flag although no sequence
  // number was skipped.
  EXPECT_EQ(p.items().front().id, "i1");
  EXPECT_TRUE(p.has_gap());
}

}  // namespace velquarine_chat_observations_test
