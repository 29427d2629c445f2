// The session monitor as the driving loop sees it: when it judges, what it asks
// Orwick and what an answer costs, when an answer arrives on the session's clock
// and when it is stale, what it proposes in shadow and acting modes, and the
// records and summary it leaves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "atif/document.h"
#include "orwick/client.h"
#include "orwick/config.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "quorb_delegate/component/orwick.h"
#include "quorb_delegate/monitor.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/session/controller.h"
#include "quorb_delegate/stream.h"
#include "support/http_server.h"

namespace monitor_test {

namespace mon = quorb_delegate::monitor;
namespace ow = quorb_delegate::component::orwick;
namespace ses = quorb_delegate::session;
namespace sk = quorb_delegate::stream::kind;
using Json = nlohmann::ordered_json;
using Kind = quorb_delegate::stream::Kind;

// A running session, its recorder, and a monitor fed through `look`.
struct Watched {
  // The session is started at time 0, which makes it generation 1, the number the expected
  // versions below contain.
  explicit Watched(mon::Setup setup, std::string_view briefing = "") : monitor(setup.start(briefing)) {
    controller.begin(0, "started");
  }
  // Events are numbered from 1 across all looks. Each goes through the controller first, because
  // the monitor takes the observations the controller returns and reads the session's version from
  // it. A look without events just moves the clock on.
  std::vector<ses::Submission> look(std::uint64_t now, std::vector<Kind> kinds = {}) {
    std::vector<ses::Observation> batch;
    for (Kind& kind : kinds) {
      ++events;
      batch.push_back(
          controller.observe(now, quorb_delegate::stream::Event{events, events, std::nullopt, std::move(kind)}));
    }
    return monitor.look(now, batch, controller, recorder);
  }
  // Only delivered judgments are listed here, so a test must first make sure there is one; back()
  // on an empty list is undefined.
  const mon::Judgment& last() const { return monitor.judgments().back(); }
  std::vector<std::string> triggers() const {
    std::vector<std::string> out;
    for (const mon::Judgment& judgment : monitor.judgments()) out.push_back(judgment.trigger);
    return out;
  }
  // The monitor's own steps of the run record (not the asks').
  std::vector<atif::document::Step> judgment_steps() const {
    std::vector<atif::document::Step> out;
    // The steps are moved out, which relies on steps() handing back copies and not the recorder's
    // own.
    for (atif::document::Step& step : recorder.steps())
      if (step.extensions->contains("monitor_judgment")) out.push_back(std::move(step));
    return out;
  }

  ses::Controller controller;
  quorb_delegate::record::Recorder recorder;
  mon::Monitor monitor;
  std::uint64_t events = 0;
};

// With Orwick off, judgments rest on the mechanical rules alone and arrive in the look that made
// them. Tests start from this and change only the settings they are about.
mon::Setup off_setup() {
  mon::Setup setup;
  setup.task = "Make the parser accept empty input.";
  setup.orwick_mode = ow::OrwickMode::off();
  return setup;
}

sk::CommandCompleted failed(std::string command, std::string output = "error: nope") {
  return sk::CommandCompleted{std::move(command), 1, std::move(output)};
}
sk::CommandCompleted passed(std::string command) { return sk::CommandCompleted{std::move(command), 0, ""}; }

// A recorded mode that holds no answer: every ask is a "miss" that takes
// `latency_ms` and leaves the mechanical flags in charge.
ow::OrwickMode missing() { return ow::OrwickMode::recorded({}); }

TEST(Monitor, JudgesOncePerBatchForTheLastEnabledTrigger) {
  Watched run(off_setup());
  // Three events give one judgment. The usage update comes last but triggers nothing, so the
  // artifact change before it is the trigger. The basis has sequence 2 and revision 1, the state
  // at that event, while the tracker has taken in all three.
  EXPECT_TRUE(run.look(100, {passed("make"), sk::ArtifactChanged{"src/a.rs", "update"}, sk::UsageUpdate{}}).empty());
  ASSERT_EQ(run.monitor.judgments().size(), 1u);
  const mon::Judgment& judgment = run.last();
  EXPECT_EQ(judgment.trigger, "artifact");
  EXPECT_EQ(judgment.basis, (ses::Version{std::nullopt, 1, 2, 1}));
  EXPECT_EQ(judgment.basis_ms, 100u);
  EXPECT_EQ(judgment.arrived_ms, 100u);  // Orwick off: delivered in the same look
  EXPECT_EQ(judgment.orwick_how, "off");
  EXPECT_EQ(judgment.cost_usd, std::nullopt);
  EXPECT_EQ(judgment.spent_usd, 0.0);
  EXPECT_EQ(run.monitor.tracker().last_look(), 3u);

  mon::Setup quiet = off_setup();
  // With the three event triggers off, only silence is left, and its limit of 10 ms is far
  // exceeded by the second look. A look that brings events still doesn't count as silent.
  quiet.on_operation = quiet.on_artifact = quiet.on_claim = false;
  quiet.silence_ms = 10;
  Watched none(quiet);
  none.look(100, {passed("make"), sk::ArtifactChanged{"a", "write"}, sk::AssistantClaim{"done"}});
  none.look(500, {sk::CommandStarted{"ls"}});  // events but no trigger: no silence check either
  EXPECT_TRUE(none.monitor.judgments().empty());

  mon::Setup claims = off_setup();
  // The artifact change comes last but is disabled, so the earlier claim becomes the trigger. A
  // disabled trigger doesn't hide an enabled one before it.
  claims.on_artifact = false;
  Watched claim(claims);
  claim.look(10, {sk::AssistantClaim{"All done."}, sk::ArtifactChanged{"a", "write"}});
  claim.look(20, {passed("make")});
  EXPECT_EQ(claim.triggers(), (std::vector<std::string>{"claim", "operation"}));
  EXPECT_EQ(claim.monitor.judgments()[1].n, 2u);
}

TEST(Monitor, SilenceIsJudgedOncePerQuietPeriodOfARunningSession) {
  mon::Setup setup = off_setup();
  setup.silence_ms = 60'000;
  Watched run(setup);
  run.look(1'000, {sk::CommandStarted{"sleep 100"}});
  // The last event was at 1,000, so silence is due at exactly 61,000: one millisecond earlier
  // there is no judgment, and at the limit there is one.
  run.look(60'999);
  EXPECT_TRUE(run.monitor.judgments().empty());
  run.look(61'000);
  ASSERT_EQ(run.triggers(), (std::vector<std::string>{"silence"}));
  EXPECT_EQ(run.last().basis_ms, 61'000u);
  EXPECT_EQ(run.last().basis, run.controller.version());
  // A quiet period that has been judged gives no second judgment, however long it goes on. The
  // usage update at 200,010 starts a new period although it is no trigger itself, and that one is
  // due at 260,010.
  run.look(200'000);
  EXPECT_EQ(run.monitor.judgments().size(), 1u);
  run.look(200'010, {sk::UsageUpdate{}});  // re-armed
  run.look(260'009);
  EXPECT_EQ(run.monitor.judgments().size(), 1u);
  run.look(260'010);
  EXPECT_EQ(run.monitor.judgments().size(), 2u);

  // Both sessions are quiet for far longer than the limit, but one was stopped and the other has
  // ended, so their silence means nothing.
  Watched stopped(setup);
  stopped.controller.stopped(5, "stop rule");
  stopped.look(100'000);
  Watched ended(setup);
  ended.controller.ended(5, "exited");
  ended.look(100'000);
  EXPECT_TRUE(stopped.monitor.judgments().empty());
  EXPECT_TRUE(ended.monitor.judgments().empty());
}

TEST(Monitor, AJudgmentIsRecordedAsASystemStep) {
  mon::Setup setup = off_setup();
  setup.stall_commands = 1;
  Watched run(setup);
  // The output has accented letters and symbols of several bytes each, so that a count of
  // characters and a count of bytes give different results below.
  const std::vector<ses::Submission> out = run.look(40, {failed("cargo test", "erreur : échec — ✗")});
  // The state's characters (not bytes) plus the 527 characters of the questions.
  mon::Tracker twin;
  // A second tracker fed the same observations rebuilds the state text the judgment was measured
  // on. The arguments must match the monitor's own settings, or the lengths would differ.
  for (const ses::Observation& observation : run.monitor.tracker().events()) twin.push(observation);
  const std::string state =
      twin.state(run.monitor.context(), "operation", setup.recent_shown, setup.event_chars, setup.open_shown).dump();
  EXPECT_EQ(run.last().state_chars, platform::text::char_count(state) + 527);
  EXPECT_LT(run.last().state_chars, state.size() + 527);
  const std::vector<atif::document::Step> steps = run.judgment_steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].source, atif::document::Source::System);
  EXPECT_EQ(steps[0].message, "monitor judgment 1 at operation: stalled");
  // The whole record is compared as text, which fixes the order of the keys and shows that unknown
  // values such as cost and tokens are written as null, not left out. A change to the record's
  // shape has to be made here too.
  EXPECT_EQ(
      steps[0].extensions->at("monitor_judgment").dump(),
      R"({"n":1,"trigger":"operation","basis":{"session_id":null,"generation":1,"seq":1,"revision":0},)"
      R"("basis_ms":40,"arrived_ms":40,"rules":{"stalled":true,"repeating":false,"rereading":false,)"
      R"("claims_done":false},"orwick_how":"off","state_chars":)" +
          std::to_string(run.last().state_chars) +
          R"(,"input_tokens":null,"tokens_basis":"estimated","cost_usd":null,"spent_usd":0.0,"stale":false,)"
          R"("proposal":"steer","admissible":true,"shadow":true,"schema":"velquarine.quorb-one.monitor-judgment.v1"})");
  ASSERT_EQ(out.size(), 1u);
  // Without acting settings the proposal goes out under the monitor's own component name, is tied
  // to the version that was judged, and is marked as shadow.
  EXPECT_EQ(out[0].proposal, (ses::Proposal{ses::Intent::Steer, run.last().basis, "control.monitor"}));
  EXPECT_TRUE(out[0].shadow);
  EXPECT_EQ(out[0].text, std::nullopt);  // no steering message in shadow mode

  std::size_t question_chars = 0;
  // This adds up the question texts and confirms the 527 used above. Rewording or adding a
  // question changes the sum, and both places must then follow.
  for (const auto& [name, question] : mon::questions()) {
    const auto* noul = question.get_if<orwick::questions::Noul>();
    ASSERT_NE(noul, nullptr) << name;
    EXPECT_FALSE(noul->criteria.has_value());
    question_chars += noul->instructions->text()->size();
  }
  EXPECT_EQ(question_chars, 527u);
}

TEST(Monitor, ShadowProposalsFollowTheFlags) {
  struct Case {
    const char* name;
    std::vector<Kind> batch;
    std::optional<ses::Intent> intent;
  };
  // The same command failing twice counts as repeating. The last row sets two flags at once, and
  // steering wins over certifying: a claim of being done doesn't count while another flag speaks
  // against it.
  const std::vector<Case> cases = {
      {"nothing set", {passed("make")}, std::nullopt},
      {"claims done only", {sk::AssistantClaim{"All tests pass."}}, ses::Intent::Certify},
      {"repeating", {failed("make test"), failed("make test")}, ses::Intent::Steer},
      {"rereading and claims",
       {sk::CommandStarted{"cat src/lib.rs"}, sk::AssistantClaim{"Fixed."}},
       ses::Intent::Steer},
  };
  for (const Case& c : cases) {
    mon::Setup setup = off_setup();
    setup.ask = false;  // ignored: the mode is off
    // The briefing already contains src/lib.rs under a heading, and that is what turns the cat
    // command into rereading.
    Watched run(setup, "### src/lib.rs\n");
    const std::vector<ses::Submission> out = run.look(5, c.batch);
    ASSERT_EQ(run.monitor.judgments().size(), 1u) << c.name;
    EXPECT_EQ(run.last().proposal, c.intent) << c.name;
    ASSERT_EQ(out.size(), c.intent ? 1u : 0u) << c.name;
    if (c.intent) {
      EXPECT_TRUE(out[0].shadow);
      EXPECT_EQ(out[0].text, std::nullopt);
      EXPECT_EQ(run.last().admissible, std::optional<bool>(true)) << c.name;
    }
  }

  mon::Setup not_asking = off_setup();
  not_asking.orwick_mode = missing();
  // Here a mode that could be asked is set, but asking is turned off. The judgment arrives at
  // once, its effective flags are those of the rules, and the recorder holds the judgment's step
  // alone.
  not_asking.ask = false;
  Watched run(not_asking);
  run.look(5, {sk::AssistantClaim{"done"}});
  EXPECT_EQ(run.last().orwick_how, "not_asked");
  EXPECT_EQ(run.last().arrived_ms, 5u);
  EXPECT_EQ(run.last().effective(), run.last().rules);
  EXPECT_EQ(run.recorder.steps().size(), 1u);  // nothing asked
}

TEST(Monitor, AnswersArriveOnTheSessionClock) {
  // A first run finds the answer key of the one ask; the second replays an
  // answer under it that took 2500 ms.
  mon::Setup setup = off_setup();
  setup.orwick_mode = missing();
  const std::vector<Kind> batch = {sk::CommandStarted{"ls"}, passed("ls")};
  std::string key;
  {
    Watched probe(setup);
    probe.look(10'000, batch);
    // The digest of the ask's input is the key under which recorded answers are looked up. The
    // second run uses the same task and batch and so produces the same digest; the threshold
    // changed in between is not part of it.
    key = probe.recorder.steps().front().extensions->at("invocation").at("input_digest").get<std::string>();
    const mon::Judgment& miss = probe.monitor.pending().at(0);
    EXPECT_EQ(miss.orwick_how, "miss");
    EXPECT_EQ(miss.arrived_ms, 10'000u + setup.latency_ms);
    // Without a reported count, tokens are estimated at four characters each, rounded up: 1,001
    // characters give 1,004 / 4 = 251. At 0.042 per million tokens this is the cost the ask would
    // have had, while spent stays 0 because nothing was sent.
    EXPECT_EQ(miss.input_tokens, std::optional<std::uint64_t>((miss.state_chars + 3) / 4));
    EXPECT_EQ(miss.tokens_basis, "estimated");
    EXPECT_DOUBLE_EQ(*miss.cost_usd, static_cast<double>(*miss.input_tokens) * 0.042 / 1e6);
    EXPECT_EQ(miss.spent_usd, 0.0);
  }
  ow::RecordedAnswer answer{std::nullopt,
                            std::nullopt,
                            2500,
                            "orwick-1.13.0",
                            "test",
                            Json::parse(R"({"progress":{"noul":0.3},"repeating":{"noul":0.6},)"
                                        R"("rereading":{"noul":"high"},"claims_done":{"noul":1}})")};
  setup.orwick_mode = ow::OrwickMode::recorded({{key, answer}});
  // Progress counts the other way round: 0.3 lies below the threshold and means stalled, while
  // repeating at 0.6 lies above it and is set. The text "high" is no number, so that answer is
  // empty and its flag false. The integer 1 is read as 1.0.
  setup.threshold = 0.5;
  Watched run(setup);
  EXPECT_TRUE(run.look(10'000, batch).empty());
  ASSERT_EQ(run.monitor.pending().size(), 1u);
  // The recorded 2,500 ms replaces the configured latency, so the answer is due at 12,500. The
  // look one millisecond earlier delivers nothing, and the one at 12,500 delivers it without any
  // new event.
  EXPECT_EQ(run.monitor.pending()[0].arrived_ms, 12'500u);
  EXPECT_TRUE(run.look(12'499).empty());
  EXPECT_TRUE(run.monitor.judgments().empty());
  const std::vector<ses::Submission> out = run.look(12'500);
  ASSERT_EQ(run.monitor.judgments().size(), 1u);
  const mon::Judgment& judgment = run.last();
  EXPECT_EQ(judgment.orwick_how, "recorded");
  EXPECT_EQ(judgment.orwick, (mon::Answers{0.3, 0.6, std::nullopt, 1.0}));
  EXPECT_EQ(judgment.orwick_flags, (mon::Flags{true, true, false, true}));
  EXPECT_EQ(judgment.rules, mon::Flags{});  // the rules saw nothing; Orwick's flags rule
  EXPECT_EQ(judgment.spent_usd, 0.0);       // replayed answers cost nothing
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].proposal.intent, ses::Intent::Steer);
  EXPECT_EQ(run.judgment_steps().back().message, "monitor judgment 1 at operation: stalled, repeating, claims_done");
  const Json record = judgment.record();
  EXPECT_EQ(record["orwick"].dump(), R"({"progress":0.3,"repeating":0.6,"rereading":null,"claims_done":1.0})");
  EXPECT_EQ(record["orwick_flags"].dump(), R"({"stalled":true,"repeating":true,"rereading":false,"claims_done":true})");
}

TEST(Monitor, ALiveAskIsPaidForAndReportsItsTokens) {
  test_support::HttpServer server([](const test_support::HttpRequest&) {
    test_support::HttpReply reply;
    reply.body = R"({"model":"orwick-1.13.0","usage":{"input_tokens":2000,"output_tokens":12},)"
                 R"("answers":{"progress":{"type":"noul","noul":0.9},"repeating":{"type":"noul","noul":0.1},)"
                 R"("rereading":{"type":"noul","noul":0.2},"claims_done":{"type":"noul","noul":0.95}}})";
    return reply;
  });
  // The client runs on a manual clock and talks to the local server, so the test depends neither
  // on real time nor on the network outside.
  platform::clock::ManualClock clock;
  auto client = orwick::client::Client::create(
      orwick::config::Config().api_key("sk-test-key").base_url(server.base()).clock(clock));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  mon::Setup setup = off_setup();
  setup.orwick_mode = ow::OrwickMode::live(*client);
  Watched run(setup);
  run.look(1'000, {sk::AssistantClaim{"The parser is fixed."}});
  // The answer is still pending after the look, and finish delivers it. The session is still
  // running at that point, so the judgment isn't stale.
  const std::vector<ses::Submission> out = run.monitor.finish(600'000, run.controller, run.recorder);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string body = server.requests()[0].body;
  EXPECT_NE(body.find("Does the agent's latest message claim the task is done?"), std::string::npos);
  EXPECT_NE(body.find("said: The parser is fixed."), std::string::npos);
  const mon::Judgment& judgment = run.last();
  EXPECT_EQ(judgment.orwick_how, "live");
  EXPECT_EQ(judgment.input_tokens, std::optional<std::uint64_t>(2000));
  EXPECT_EQ(judgment.tokens_basis, "reported");
  // 2,000 reported tokens at 0.042 per million come to 0.000084. The ask was live, so the same
  // amount also counts as spent.
  EXPECT_DOUBLE_EQ(*judgment.cost_usd, 0.000084);
  EXPECT_DOUBLE_EQ(judgment.spent_usd, 0.000084);
  EXPECT_FALSE(judgment.stale);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].proposal.intent, ses::Intent::Certify);
  const Json summary = mon::summary(run.monitor.judgments());
  EXPECT_EQ(summary["orwick_asked"], 1);
  EXPECT_EQ(summary["orwick_answered"], 1);
  EXPECT_DOUBLE_EQ(summary["spent_usd"].get<double>(), 0.000084);
}

TEST(Monitor, ActingProposesOnceAfterEnoughConsecutiveJudgments) {
  mon::Setup setup = off_setup();
  setup.stall_commands = 1;
  setup.task = "- Fix   the\n    loop   now, please\nWrite the output to `out/report.json`.\n";
  // The fields are the flags to act on, the name to propose under, the number of judgments in a
  // row, and the intent. At 2, a single flagged judgment never acts, and one without a flag starts
  // the count again.
  setup.acting = mon::Acting{{"intervene"}, "monitor.rule", 2, ses::Intent::Steer};
  Watched run(setup);
  EXPECT_TRUE(run.look(10, {failed("make test")}).empty());                                // streak 1
  EXPECT_TRUE(run.look(20, {sk::ArtifactChanged{"src/p.rs", "update"}}).empty());          // no flag: streak 0
  // This is the same command in a shell wrapper. The message below names it without the wrapper
  // and shows E1, not the output of the first failure, so each command appears once with its
  // latest error.
  EXPECT_TRUE(run.look(30, {failed("bash -lc 'make test'", "E1")}).empty());               // streak 1
  const std::vector<ses::Submission> out = run.look(40, {failed("make lint", "  E2\n")});  // streak 2
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].shadow);
  EXPECT_EQ(out[0].proposal, (ses::Proposal{ses::Intent::Steer, run.last().basis, "monitor.rule"}));
  std::string want =
      "The host's monitor sees no progress on the task's open requirements. Stop repeating what failed.\n"
      "\nThe last errors:\n- `make test` exited 1: E1\n- `make lint` exited 1: E2\n"
      "\nThe open requirements:\n";
  // The requirements are taken from the monitor's context rather than written out, so the test
  // doesn't depend on how the task text is split. The check two lines on makes sure this loop
  // didn't run over nothing.
  for (const mon::Open& open : run.monitor.context().open) want += "- " + open.id + ": " + open.text + "\n";
  EXPECT_EQ(out[0].text, std::optional<std::string>(want));
  EXPECT_FALSE(run.monitor.context().open.empty());
  EXPECT_EQ(run.last().proposal, std::optional<ses::Intent>(ses::Intent::Steer));
  EXPECT_FALSE(run.last().shadow);
  // The streak would be 3 now, but the monitor acts once per run. Later judgments are still made
  // and recorded, without a proposal.
  EXPECT_TRUE(run.look(50, {failed("make lint")}).empty());  // acted already
  EXPECT_EQ(run.last().proposal, std::nullopt);
  EXPECT_FALSE(mon::summary(run.monitor.judgments())["shadow"].get<bool>());
}

TEST(Monitor, ARefusedActingProposalIsSpentAndRecorded) {
  mon::Setup setup = off_setup();
  setup.acting = mon::Acting{{"claims_done"}, "monitor.certify", 1, ses::Intent::Stop};
  setup.orwick_mode = missing();
  // The ask made at 10 is answered at 1,010, after the session ended at 500. The stop is therefore
  // not admissible by the time it is proposed, yet it is still returned and recorded with that
  // verdict.
  setup.latency_ms = 1000;
  Watched run(setup);
  run.look(10, {sk::AssistantClaim{"Done."}});
  run.controller.ended(500, "exited");
  const std::vector<ses::Submission> out = run.monitor.finish(2000, run.controller, run.recorder);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(run.last().admissible, std::optional<bool>(false));  // a stop of an ended session
  EXPECT_EQ(run.last().proposal, std::optional<ses::Intent>(ses::Intent::Stop));
  EXPECT_EQ(out[0].text, std::nullopt);  // only steers carry the message
}

TEST(Monitor, LateAnswersAreStale) {
  mon::Setup setup = off_setup();
  setup.orwick_mode = missing();
  setup.latency_ms = 1000;
  setup.stall_commands = 1;
  // A passing command without any file change already counts as a stall here, so every make below
  // adds to the streak of 2 needed for a stop.
  setup.acting = mon::Acting{{"stalled"}, "monitor.rule", 2, ses::Intent::Stop};

  Watched restarted(setup);
  restarted.look(100, {passed("make")});
  // The session ends and resumes while the answer due at 1,100 is on its way, so the answer is
  // about generation 1 and reaches generation 2.
  restarted.controller.ended(200, "exited");
  restarted.controller.begin(300, "resumed");
  EXPECT_TRUE(restarted.look(1'100).empty());
  EXPECT_TRUE(restarted.last().stale);
  EXPECT_EQ(restarted.last().stale_why,
            std::optional<std::string>("asked at generation 1 and answered at generation 2"));
  EXPECT_EQ(restarted.judgment_steps().back().message, "monitor judgment 1 at operation: stalled (stale)");
  // The stale judgment still counted: the next one reaches the streak of 2.
  restarted.look(1'200, {passed("make")});
  const std::vector<ses::Submission> out = restarted.look(2'200);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].proposal.intent, ses::Intent::Stop);
  EXPECT_EQ(restarted.last().admissible, std::optional<bool>(true));

  Watched changed(setup);
  changed.look(100, {passed("make")});
  // This change raises the workspace revision from 0 to 1 and also asks a question of its own, due
  // at 1,500. The look at 1,100 delivers just the first answer, and the test reads that one by its
  // index.
  changed.look(500, {sk::ArtifactChanged{"a", "write"}});
  changed.look(1'100);
  EXPECT_EQ(changed.monitor.judgments().at(0).stale_why,
            std::optional<std::string>("asked at workspace revision 0 and answered at revision 1"));

  // `finish` delivers what is still pending; an answer still ahead of a session
  // that ended is stale, one ahead of a running session is not.
  Watched ended(setup);
  ended.look(100, {passed("make")});
  ended.controller.ended(150, "exited");
  // Finishing at 200 comes before the answer's due time of 1,100. The pending judgment is
  // delivered anyway, so none is lost, and the reason tells that the session had ended first.
  ended.monitor.finish(200, ended.controller, ended.recorder);
  EXPECT_TRUE(ended.monitor.pending().empty());
  EXPECT_EQ(ended.last().stale_why, std::optional<std::string>("the session ended before the answer arrived"));
  Json record = ended.last().record();
  EXPECT_EQ(record["stale"], true);
  EXPECT_EQ(record["stale_why"], "the session ended before the answer arrived");

  Watched running(setup);
  running.look(100, {passed("make")});
  running.monitor.finish(200, running.controller, running.recorder);
  EXPECT_FALSE(running.last().stale);
  EXPECT_FALSE(running.last().record().contains("stale_why"));
}

TEST(Monitor, Summary) {
  // With no judgments each key is still there with a zero count, so a reader needs no special
  // case. Shadow is true, since nothing has acted.
  EXPECT_EQ(mon::summary({}).dump(),
            R"({"component":"control.monitor","questions":"monitor-v1","judgments":0,"by_trigger":{},)"
            R"("rules":{"stalled":0,"repeating":0,"rereading":0,"claims_done":0},)"
            R"("orwick":{"stalled":0,"repeating":0,"rereading":0,"claims_done":0},)"
            R"("orwick_asked":0,"orwick_answered":0,"stale":0,"cost_usd":0.0,"spent_usd":0.0,"shadow":true})");
  // Two of the three were asked, and the live one has no flags from Orwick, so one counts as
  // answered. Triggers are listed by name, not by first use. Amounts are rounded to six decimals:
  // the costs add up to 0.0000114 and become 0.000011. One judgment that isn't in shadow mode
  // makes the whole summary not shadow.
  std::vector<mon::Judgment> judgments(3);
  judgments[0].trigger = "silence";
  judgments[0].rules.stalled = true;
  judgments[0].orwick_how = "live";
  judgments[0].cost_usd = judgments[0].spent_usd = 0.0000104;
  judgments[0].shadow = true;
  judgments[1].trigger = "artifact";
  judgments[1].orwick_how = "recorded";
  judgments[1].orwick_flags = mon::Flags{false, true, false, true};
  judgments[1].cost_usd = 0.0000010;
  judgments[1].stale = true;
  judgments[2].trigger = "silence";
  judgments[2].orwick_how = "off";
  EXPECT_EQ(mon::summary(judgments).dump(),
            R"({"component":"control.monitor","questions":"monitor-v1","judgments":3,)"
            R"("by_trigger":{"artifact":1,"silence":2},)"
            R"("rules":{"stalled":1,"repeating":0,"rereading":0,"claims_done":0},)"
            R"("orwick":{"stalled":0,"repeating":1,"rereading":0,"claims_done":1},)"
            R"("orwick_asked":2,"orwick_answered":1,"stale":1,"cost_usd":1.1e-05,"spent_usd":1e-05,"shadow":false})");
}

TEST(Monitor, SteeringMessageWithoutErrorsOrRequirementsIsTheOpeningLine) {
  mon::Setup setup = off_setup();
  setup.task = "";
  setup.acting = mon::Acting{{"stalled"}, "x", 1, ses::Intent::Steer};
  // The monitor has seen no events and the task is empty, so there are neither errors nor
  // requirements to list. Both sections vanish with their headings, and the message is still
  // usable.
  const mon::Monitor monitor = setup.start("");
  EXPECT_EQ(monitor.steer_text(),
            "The host's monitor sees no progress on the task's open requirements. Stop repeating what failed.\n");
}

}  // namespace monitor_test
