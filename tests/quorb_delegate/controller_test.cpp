// The session controller: phases, counters, the admission of proposals, its
// records, and the trigger rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_delegate/session/controller.h"

namespace {

namespace session = quorb_delegate::session;
namespace stream = quorb_delegate::stream;
using Json = nlohmann::ordered_json;

// The two numbers and the optional field stay at zero and empty, so a test can rest only on the
// kind and on the time it hands to observe() itself.
stream::Event control_event(stream::Kind kind) { return stream::Event{0, 0, std::nullopt, std::move(kind)}; }
stream::Event control_changed(std::string path) {
  return control_event(stream::kind::ArtifactChanged{std::move(path), "write"});
}
// The id is optional because a start event may come without one, and the controller has to cope
// with both forms.
stream::Event control_started(std::optional<std::string> id) {
  return control_event(stream::kind::SessionStarted{std::move(id)});
}

// The basis is the version the proposal was made from. The fixed "control.monitor" comes back as
// "by" in the refusal record that a test below compares in full.
session::Proposal control_proposal(session::Intent intent, session::Version basis) {
  return {intent, std::move(basis), "control.monitor"};
}

TEST(SessionController, PhasesMoveOnlyFromRunning) {
  session::Controller controller;
  EXPECT_EQ(controller.version().to_json().dump(), R"({"session_id":null,"generation":0,"seq":0,"revision":0})");
  // From idle, neither call may leave a transition or move the phase.
  controller.stopped(1, "x");
  controller.ended(2, "y");
  EXPECT_TRUE(controller.transitions().empty());
  EXPECT_EQ(controller.phase(), session::Phase::Idle);

  controller.begin(0, "started");
  controller.begin(5, "again");  // Running to Running, with the new generation
  controller.stopped(10, "the host deadline of 600000 ms passed");
  controller.ended(11, "ignored");  // already stopped
  controller.begin(12, "resumed");
  controller.ended(13, "the session ended");
  controller.stopped(14, "ignored");
  // Five of the seven calls count: begin at 0, 5 and 12, stopped at 10 and ended at 13. The calls
  // at 11 and 14 find the controller no longer running and leave no record.
  ASSERT_EQ(controller.transitions().size(), 5u);
  EXPECT_EQ(controller.transitions()[1].to_json().dump(),
            R"({"at_ms":5,"from":"running","to":"running","generation":2,"why":"again"})");
  // Index 3 is the resume at 12 ms. It is the third begin, so it has generation 3; stopping and
  // ending don't raise the number.
  EXPECT_EQ(controller.transitions()[3].generation, 3u);
  EXPECT_EQ(controller.transitions()[4].to, session::Phase::Ended);
  EXPECT_EQ(controller.generation(), 3u);
}

TEST(SessionController, ObservationsCountEventsAndRevisions) {
  session::Controller controller;
  controller.begin(0, "started");
  // A start without an id still counts as an event, but leaves the session id unset.
  controller.observe(50, control_started(std::nullopt));
  EXPECT_FALSE(controller.session_id());
  controller.observe(50, control_started("s-1"));
  controller.observe(100, control_changed("a.txt"));
  controller.observe(100, control_event(stream::kind::UsageUpdate{}));
  auto last = controller.observe(150, control_changed("b.txt"));
  // Each of the five observe() calls raises seq, including the two starts and the usage update.
  // Only the two artifact changes raise the revision.
  EXPECT_EQ(controller.seq(), 5u);
  EXPECT_EQ(controller.revision(), 2u);
  // The returned observation holds the version after its own event was counted: seq 5 and revision
  // 2 already include b.txt.
  EXPECT_EQ(last.version(), (session::Version{"s-1", 1, 5, 2}));
  const Json record = last.record("codex");
  // Only the head is compared as text, which pins the order of the keys. The event object is
  // checked by one key, so it may hold others.
  const std::string head = R"({"schema":"velquarine.quorb-one.executor-event.v1","adapter":"codex","session_id":"s-1",)"
                           R"("generation":1,"seq":5,"revision":2,"at_ms":150,"event":)";
  EXPECT_EQ(record.dump().substr(0, head.size()), head);
  EXPECT_EQ(record["event"]["path"], "b.txt");

  // An absent id never erases a known one, while a start event with another id replaces it.
  controller.identify(std::nullopt);
  EXPECT_EQ(controller.session_id(), "s-1");
  controller.observe(200, control_started("s-2"));
  EXPECT_EQ(controller.session_id(), "s-2");
}

TEST(SessionController, ProposalsAreCheckedInOrder) {
  session::Controller controller;
  controller.begin(0, "started");
  controller.identify("s-1");
  controller.observe(10, control_changed("a"));
  const session::Version now = controller.version();  // s-1, generation 1, revision 1

  struct Case {
    const char* name;
    session::Intent intent;
    session::Version basis;
    std::optional<std::string> refusal;
  };
  // The rules are tried in the order generation, session, revision. The fourth case breaks the
  // first two and must report the generation only. The revision counts only for certify, and seq
  // not at all: a basis with seq 0 passes although the controller is at 1. A basis without a
  // session id also passes.
  const Case cases[] = {
      {"current steer", session::Intent::Steer, now, std::nullopt},
      {"older seq is fine", session::Intent::Stop, {"s-1", 1, 0, 1}, std::nullopt},
      {"no session id in the basis", session::Intent::Stop, {std::nullopt, 1, 0, 1}, std::nullopt},
      {"old generation and another session",
       session::Intent::Stop,
       {"s-0", 0, 0, 1},
       "it was made from generation 0 and the session is at generation 1"},
      {"another session", session::Intent::Steer, {"s-0", 1, 1, 1}, "it was made from another session"},
      {"certify at the revision", session::Intent::Certify, now, std::nullopt},
      {"certify behind",
       session::Intent::Certify,
       {"s-1", 1, 0, 0},
       "it saw workspace revision 0 and the workspace is at revision 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controller.check(control_proposal(c.intent, c.basis)), c.refusal) << c.name;
  }

  controller.ended(20, "the session ended");
  EXPECT_EQ(controller.check(control_proposal(session::Intent::Steer, now)), "the session is ended, not running");
  // Certify isn't tied to the running phase, so it still passes after the end with the same basis
  // that steer is refused for.
  EXPECT_EQ(controller.check(control_proposal(session::Intent::Certify, now)), std::nullopt);

  // A resume makes every proposal of the old generation stale.
  controller.begin(30, "resumed");
  // Session id and revision still match here and the phase is running again, so the generation
  // alone refuses.
  EXPECT_EQ(controller.check(control_proposal(session::Intent::Certify, now)),
            "it was made from generation 1 and the session is at generation 2");
  // A controller without an id never fails the session rule.
  session::Controller fresh;
  fresh.begin(0, "started");
  // The begin above brings the generation to 1, to match the basis. Without it the earlier rules
  // would refuse and the id would never be looked at.
  EXPECT_EQ(fresh.check(control_proposal(session::Intent::Stop, {"s-9", 1, 0, 0})), std::nullopt);
}

TEST(SessionController, AdmitKeepsRefusalsAndNoteKeepsNotes) {
  session::Controller controller;
  // The basis is the idle controller's own version, so nothing in it is stale and the phase is the
  // only ground for refusal.
  const auto idle = control_proposal(session::Intent::Stop, controller.version());
  auto refused = controller.admit(idle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the session is idle, not running");
  ASSERT_EQ(controller.refusals().size(), 1u);
  EXPECT_EQ(controller.refusals()[0].to_json().dump(),
            R"({"proposal":{"intent":"stop","basis":{"session_id":null,"generation":0,"seq":0,"revision":0},)"
            R"("by":"control.monitor"},"why":"the session is idle, not running"})");

  // A note reaches the same verdict and reason as admit() but goes to its own list, which is why
  // the refusals must still count one.
  const auto note = controller.note(40, idle);
  EXPECT_FALSE(note.admitted);
  EXPECT_EQ(note.why, "the session is idle, not running");
  EXPECT_EQ(controller.refusals().size(), 1u);
  ASSERT_EQ(controller.notes().size(), 1u);
  EXPECT_EQ(controller.notes()[0], note);

  controller.begin(50, "started");
  EXPECT_TRUE(controller.admit(control_proposal(session::Intent::Steer, controller.version())));
  EXPECT_TRUE(controller.note(60, control_proposal(session::Intent::Steer, controller.version())).admitted);
  EXPECT_EQ(controller.refusals().size(), 1u);
  // Admitting a steer is a verdict only: it adds no refusal and leaves the phase as it was.
  EXPECT_EQ(controller.phase(), session::Phase::Running);
}

TEST(SessionController, RecordsWriteTheirKeysInOrder) {
  EXPECT_EQ((session::Action{7, session::Capability::Resume, "failed", "no id"}).to_json().dump(),
            R"({"at_ms":7,"capability":"resume","outcome":"failed","detail":"no id"})");
  EXPECT_EQ((session::StopAck{9, "a stop rule fired", 1, "SIGTERM"}).to_json().dump(),
            R"({"at_ms":9,"reason":"a stop rule fired","pending":1,"cleanup":"SIGTERM"})");
  // An absent intent is written as JSON null, a present one as a quoted string.
  EXPECT_EQ(session::to_json(std::optional<session::Intent>{}).dump(), "null");
  EXPECT_EQ(session::to_json(std::optional<session::Intent>{session::Intent::Certify}).dump(), R"("certify")");
}

TEST(SessionTrigger, FiresOnEventsOrTicks) {
  using T = session::Trigger;
  // The cases below hold pointers to these events, so they are named locals that outlive the loop.
  const auto claim = control_event(stream::kind::AssistantClaim{"All tests pass."});
  const auto failed = control_event(stream::kind::CommandCompleted{"make", 2, ""});
  const auto passed = control_event(stream::kind::CommandCompleted{"make", 0, ""});
  const auto unknown = control_event(stream::kind::CommandCompleted{"make", std::nullopt, ""});
  const auto deep = control_changed("a/src/lib");
  const auto shallow = control_changed("lib");
  struct Case {
    const char* name;
    T rule;
    // A null event stands for a tick of the clock.
    const stream::Event* event;
    std::uint64_t now, last;
    bool fires;
  };
  // Claim, command and artifact rules look at an event and never fire on a tick; after and quiet
  // rules do the reverse, even with a bound of 0. Quiet compares now - last: 30,050 - 50 = 30,000
  // fires, 30,049 - 50 = 29,999 doesn't. In the last case now is 5 and last is 10; a plain
  // unsigned subtraction would wrap to a huge number and fire.
  const Case cases[] = {
      {"claim text", T{T::Claim{"tests pass"}}, &claim, 0, 0, true},
      {"claim is case-sensitive", T{T::Claim{"Tests pass"}}, &claim, 0, 0, false},
      {"empty claim fires on every claim", T{T::Claim{""}}, &claim, 0, 0, true},
      {"claim needs a claim", T{T::Claim{""}}, &failed, 0, 0, false},
      {"command failed", T{T::CommandFailed{}}, &failed, 0, 0, true},
      {"exit 0", T{T::CommandFailed{}}, &passed, 0, 0, false},
      {"no exit code", T{T::CommandFailed{}}, &unknown, 0, 0, false},
      {"artifact suffix", T{T::Artifact{"src/lib"}}, &deep, 0, 0, true},
      {"artifact path shorter", T{T::Artifact{"src/lib"}}, &shallow, 0, 0, false},
      {"after on an event", T{T::After{0}}, &claim, 100, 0, false},
      {"quiet on an event", T{T::Quiet{0}}, &claim, 100, 0, false},
      {"event rule on a tick", T{T::CommandFailed{}}, nullptr, 100, 0, false},
      {"after reached", T{T::After{100}}, nullptr, 100, 0, true},
      {"after not yet", T{T::After{100}}, nullptr, 99, 0, false},
      {"quiet long enough", T{T::Quiet{30'000}}, nullptr, 30'050, 50, true},
      {"quiet too short", T{T::Quiet{30'000}}, nullptr, 30'049, 50, false},
      {"quiet 0 fires on every tick", T{T::Quiet{0}}, nullptr, 10, 10, true},
      {"clock behind the last events", T{T::Quiet{1}}, nullptr, 5, 10, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rule.fires(c.event, c.now, c.last), c.fires) << c.name;
}

TEST(SessionTrigger, ReadingIgnoresOtherKeys) {
  struct Case {
    const char* json;
    const char* refusal;  // null: read
  };
  const Case cases[] = {
      {R"({"on":"command_failed","extra":1})", nullptr},
      {R"({"on":"claim","contains":"x","note":"y"})", nullptr},
      {R"({"on":"after"})", "missing field `ms`"},
  };
  for (const Case& c : cases) {
    auto read = session::Trigger::from_json(Json::parse(c.json));
    if (!c.refusal) {
      // The streamed error() is evaluated only when the expectation fails, so it isn't called on a
      // result that holds a value.
      EXPECT_TRUE(read) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.refusal) << c.json;
    }
  }
  // The unknown key "x" beside the nested trigger is ignored too, as the extra keys inside a
  // trigger are.
  auto steer = session::Steer::from_json(Json::parse(R"({"when":{"on":"quiet","ms":5},"message":"go","x":0})"));
  ASSERT_TRUE(steer) << steer.error();
  EXPECT_EQ(steer->when, (session::Trigger{session::Trigger::Quiet{5}}));
}

}  // namespace
