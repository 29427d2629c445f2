// The delegated turn and its driving loop against fake agent programs: files,
// progress lines, the session record, stop rules on the test clock, the host
// deadline, resume, cancellation and the adapters' missing capabilities.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "quorb_delegate/delegate/turn.h"
#include "quorb_delegate/monitor.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/say.h"
#include "quorb_delegate/session/drive.h"
#include "support/fake_program.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace delegate = quorb_delegate::delegate;
namespace session = quorb_delegate::session;
namespace stream = quorb_delegate::stream;
using Json = nlohmann::ordered_json;

// Reads a recorded agent stream from the source tree, not from the test's own folder, so a test
// can feed the recording to a fake agent and then compare the turn's output file with the same
// untouched bytes.
std::string turn_recorded(std::string_view name) {
  return test_support::read_text(std::filesystem::path(test_support::source_dir) / "tests/quorb_delegate/streams" /
                                 name);
}

// Returns the permission bits of the path itself: `lstat` does not follow a symbolic link, so a
// link is not judged by its target. A missing path gives 0, which differs from the 0600 the tests
// expect, so an absent file fails the check as well. The mask drops the file type bits.
unsigned turn_mode(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 0777;
}

// Whether a process with the id written in `file` still runs (a zombie waiting
// for its parent's reaper has ended).
bool turn_alive(const std::filesystem::path& file) {
  // The scripts write the id with `echo`, which adds a newline; the text is cut there before it
  // becomes part of a `/proc` path.
  const std::string pid = test_support::read_text(file);
  std::error_code error;
  const auto status = std::filesystem::path("/proc") / pid.substr(0, pid.find('\n')) / "stat";
  // Once a process has been reaped its `/proc` entry is gone, so a missing `stat` file means that
  // it has ended.
  if (!std::filesystem::exists(status, error)) return false;
  const std::string stat = test_support::read_text(status);
  // The line has the form "123 (sleep) Z ...". The name in brackets may itself hold spaces or
  // brackets, so the search runs from the end for the last ')'. Here that is index 10, and the
  // state letter stands two places on, at 12.
  const auto close = stat.rfind(')');
  // Text without a ')' or too short to hold a state counts as alive. The tests expect `turn_alive`
  // to be false, so an unreadable state makes them fail instead of passing unnoticed.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The fake agents leave their traces as files in `dir` ("args", "stdin", "pid", "child") and the
// tests read them back from there. Google Test builds a new fixture object for each test, so
// neither these files nor the clock carry over from one test to the next.
class QuorbDelegateTurn : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // Tests that want time to pass without waiting hand this clock to `Turns` or `CliSession`. It is
  // shared by pointer, so the fixture and the code under test hold the same clock.
  std::shared_ptr<platform::clock::ManualClock> manual = std::make_shared<platform::clock::ManualClock>();

  // Builds the common starting point; tests change single fields afterwards. `folder` is where
  // files really go, while `folder_text` is the wording for progress lines, which is why the first
  // test expects "scratch/delegate-1.stream.jsonl" there and not the full path. The 600 seconds
  // show up in the same way as "600 s to finish".
  delegate::Cli cli_of(delegate::Agent agent, const std::filesystem::path& program) {
    delegate::Cli cli;
    cli.agent = agent;
    cli.model = "openai/gpt-6-sol";
    cli.workdir = dir.path();
    cli.folder = dir / "scratch";
    cli.folder_text = "scratch";
    cli.requested = std::chrono::seconds(600);
    cli.program = program.string();
    return cli;
  }

  // An agent that appends its arguments to "args" (each launch ended by "--"),
  // keeps its standard input and prints `stream`; then it exits, or falls silent
  // when it `stays`.
  std::filesystem::path agent_printing(std::string_view stream, bool stays = false) {
    // The stream goes through a file and `cat`, so its quotes and backslashes reach standard
    // output without any shell quoting.
    const auto out = dir.write("out.jsonl", stream);
    // `printf` repeats its format for each argument, so a launch with "exec" and "--json" adds the
    // lines "exec", "--json" and "--". The script reads its standard input to the end before it
    // prints, so a host that left that pipe open would get no output. `exec` puts the sleep in
    // place of the shell, under the same process id.
    return test_support::fake_program(dir.path(), "agent",
                                      "printf '%s\\n' \"$@\" -- >> \"" + (dir / "args").string() + "\"\ncat > \"" +
                                          (dir / "stdin").string() + "\"\ncat \"" + out.string() + "\"\n" +
                                          (stays ? "exec /bin/sleep 100000\n" : ""));
  }

  // An agent that appends its arguments to "args", starts a helper in its group
  // (id in "child"), writes its own id to "pid" and falls silent.
  std::filesystem::path agent_silent() {
    // The order of the script matters. The helper's id is in "child" before "pid" appears, and
    // "pid" is written under another name and then moved into place. A test that sees "pid" can
    // therefore read both ids in full. `exec` keeps the shell's id, so "pid" names the process
    // that sleeps on.
    return test_support::fake_program(
        dir.path(), "silent",
        "printf '%s\\n' \"$@\" -- >> \"" + (dir / "args").string() + "\"\n/bin/sleep 100000 &\necho $! > \"" +
            (dir / "child").string() + "\"\necho $$ > \"" + (dir / "pid.tmp").string() + "\"\nmv \"" +
            (dir / "pid.tmp").string() + "\" \"" + (dir / "pid").string() + "\"\nexec /bin/sleep 100000\n");
  }

  // Runs one watched turn and gathers what it says and sees. `lines` receives the progress lines
  // and `kinds` the name of each event; a null pointer drops them. `cli` is passed by reference
  // because the turn leaves its run number, granted time and session record in it for the test to
  // check.
  delegate::Report run(delegate::Cli& cli, delegate::Turns& turns, std::string text,
                       const std::optional<std::string>& resume, std::vector<std::string>* lines = nullptr,
                       std::vector<std::string>* kinds = nullptr, delegate::CancelCheck cancelled = {}) {
    delegate::Briefing briefing;
    briefing.text = std::move(text);
    // The capture is kept in a named local until the turn returns. As an unnamed temporary it
    // would be destroyed at the end of this statement, before the turn starts.
    auto captured = quorb_delegate::say::capture([lines](std::string_view line) {
      if (lines) lines->emplace_back(line);
    });
    // An empty `std::function` throws when it is called, so a missing cancel check is replaced by
    // one that answers false.
    return turns.execute_watched(
        cli, briefing, resume,
        [kinds](const stream::Event& event) {
          if (kinds) kinds->emplace_back(stream::kind_name(event.kind));
        },
        cancelled ? cancelled : [] { return false; });
  }
};

// Two turns share one `cli` and one `turns`. The first checks the files, the progress lines and
// the record; the second continues its session and shows what carries over: the run number moves
// from 1 to 2, so the second turn writes "delegate-2" files beside the first ones.
TEST_F(QuorbDelegateTurn, CodexTurnRecordsItsWorkAndTheNextOneResumes) {
  auto cli = cli_of(delegate::Agent::Codex, agent_printing(turn_recorded("codex.jsonl")));
  auto recorder = std::make_shared<quorb_delegate::record::Recorder>();
  cli.control.recorder = recorder;
  delegate::Turns turns;
  std::vector<std::string> lines;
  std::vector<std::string> kinds;
  const auto report = run(cli, turns, "do the work", std::nullopt, &lines, &kinds);

  EXPECT_EQ(report.status, delegate::Status::answered()) << report.status.display();
  // The kinds are compared as a whole list, so a missing, extra or reordered event fails.
  // `command_completed` is the third entry, which is the number that the run record's "executor
  // event 3" refers to further down.
  EXPECT_EQ(kinds, (std::vector<std::string>{"session_started", "command_started", "command_completed",
                                             "artifact_changed", "assistant_claim", "usage_update", "session_ended"}));
  // "do the work" has 2 + 1 + 3 + 1 + 4 = 11 characters, the number in the first line.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "  delegate ▸ codex (openai/gpt-6-sol) takes over with a 11-character briefing and 600 s to finish",
                "  delegate ▸ writing its output to scratch/delegate-1.stream.jsonl"}));
  EXPECT_EQ(test_support::read_text(dir / "scratch/delegate-1.briefing.md"), "do the work");
  // Only the owner may read or write the briefing file.
  EXPECT_EQ(turn_mode(dir / "scratch/delegate-1.briefing.md"), 0600u);
  EXPECT_EQ(test_support::read_text(dir / "scratch/delegate-1.stream.jsonl"), turn_recorded("codex.jsonl"));
  EXPECT_EQ(test_support::read_text(dir / "stdin"), "do the work");
  EXPECT_EQ(cli.run, 1u);
  EXPECT_EQ(cli.granted, std::chrono::seconds(600));

  ASSERT_TRUE(cli.control.last_record);
  // The first `*` opens the holder and the second the box inside it. The reference belongs to the
  // first turn's record; the second turn stores its own, so `record` is not used after that and
  // `monitored` is taken anew.
  const Json& record = **cli.control.last_record;
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // `ordered_json` keeps members in the order they were inserted, so this comparison pins the
  // order of the record's keys as well as their names. There is no "monitor" key here, since the
  // first turn ran without one.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "events", "actions", "stops", "transitions", "refusals",
                                            "shadow", "shadow_admissible", "stopped_by", "status", "elapsed_ms"}));
  EXPECT_EQ(record["session_id"], "0199a1b2-thread");
  EXPECT_EQ(record["status"], "answered");
  EXPECT_EQ(record["events"]["command_completed"], 1);
  EXPECT_EQ(record["actions"].dump(),
            R"([{"at_ms":0,"capability":"start","outcome":"done","detail":"started on a 11-character briefing"}])");
  ASSERT_EQ(record["transitions"].size(), 2u);
  EXPECT_EQ(record["transitions"][1]["why"], "the session ended");
  EXPECT_TRUE(record["stopped_by"].is_null());

  // The run record holds the start as an "exec.control" invocation and every
  // observation as a step.
  std::vector<std::string> said;
  // `value` falls back to its second argument where a step has no "message", so steps of other
  // shapes do not throw here.
  for (const auto& step : recorder->steps()) said.push_back(step.to_json().value("message", ""));
  EXPECT_NE(std::find(said.begin(), said.end(), "executor event 3: command_completed"), said.end());

  // A turn with a monitor keeps its summary at the end of the record.
  auto setup = std::make_shared<quorb_delegate::monitor::Setup>();
  setup->task = "Fix the parser.";
  setup->orwick_mode = quorb_delegate::component::orwick::OrwickMode::off();
  cli.control.monitor = setup;
  // The session id comes from the first turn's report, not from a literal, so this also checks
  // that the report picked the id out of the stream.
  const auto resumed = run(cli, turns, "go on", report.summary.session_id);
  EXPECT_EQ(resumed.status, delegate::Status::answered());
  const Json& monitored = **cli.control.last_record;
  EXPECT_EQ(monitored.items().begin().key(), "session_id");
  EXPECT_EQ((--monitored.end()).key(), "monitor");
  EXPECT_TRUE(monitored["monitor"]["judgments"].is_number());
  // The sought text opens with the "--" line that closed the first launch, so a match can only lie
  // in the arguments of the second one.
  EXPECT_NE(test_support::read_text(dir / "args").find("--\nexec\nresume\n0199a1b2-thread\n--json\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "scratch/delegate-2.stream.jsonl"));
  EXPECT_EQ(test_support::read_text(dir / "scratch/delegate-2.briefing.md"), "go on");
}

TEST_F(QuorbDelegateTurn, ASilentAgentMeetsTheQuietRuleOnTheTestClock) {
  auto cli = cli_of(delegate::Agent::Codex, agent_silent());
  // Two hours leave room for the 30 minutes of silence; with the 600 s that `cli_of` sets, the
  // turn's own time would run out first.
  cli.requested = std::chrono::hours(2);
  session::Controls controls;
  // The limit is in milliseconds: 1'800'000 ms are the 1800 s that the stop reason names.
  controls.stop_when = session::Trigger{session::Trigger::Quiet{1'800'000}};
  cli.control.controls = controls;
  delegate::Turns turns({}, manual);
  // Each iteration asks; the agent gets going before the clock moves far.
  bool started = false;
  // The cancel check serves as a hook into the loop. It holds the drive until the agent has
  // written "pid" and then answers false, so it cancels nothing. Without the wait, the test clock
  // could pass 30 minutes before the script had started its helper, and the process checks at the
  // end would have no ids to read.
  const auto report = run(cli, turns, "work", std::nullopt, nullptr, nullptr, [this, &started] {
    while (!started) {
      started = std::filesystem::exists(dir / "pid");
      if (!started) std::this_thread::yield();
    }
    return false;
  });

  const Json& record = **cli.control.last_record;
  EXPECT_EQ(record["stopped_by"], "stop rule");
  ASSERT_EQ(record["stops"].size(), 1u);
  EXPECT_EQ(record["stops"][0]["reason"], "the session was silent for 1800 s");
  // The silence is counted from the start, since this agent prints nothing, and the stop falls
  // exactly on the limit. `elapsed_ms` has the same value, so the cleanup adds no session time.
  EXPECT_EQ(record["stops"][0]["at_ms"], 1'800'000);
  EXPECT_NE(record["stops"][0]["cleanup"].get<std::string>().find("the group was empty after cleanup"),
            std::string::npos);
  EXPECT_EQ(record["elapsed_ms"], 1'800'000);
  EXPECT_EQ(report.status, delegate::Status::harness("stopped by the host: the session was silent for 1800 s"));
  // Both the agent and the helper it started must be gone, which shows that the stop reached the
  // process group and not just its leader.
  EXPECT_FALSE(turn_alive(dir / "pid"));
  EXPECT_FALSE(turn_alive(dir / "child"));
}

TEST_F(QuorbDelegateTurn, ACancelledTurnLeavesNoAgentProcess) {
  auto cli = cli_of(delegate::Agent::Claude, agent_silent());
  delegate::Turns turns;
  // The check turns true when "pid" exists. The cancellation therefore meets an agent whose helper
  // is already running, which is the case where a process could be left behind.
  const auto report = run(cli, turns, "work", std::nullopt, nullptr, nullptr,
                          [this] { return std::filesystem::exists(dir / "pid"); });
  EXPECT_FALSE(turn_alive(dir / "pid"));
  EXPECT_FALSE(turn_alive(dir / "child"));
  EXPECT_EQ(report.status.kind, delegate::Status::Kind::harness);
  // A cancelled turn still leaves a session record.
  ASSERT_TRUE(cli.control.last_record);
}

TEST_F(QuorbDelegateTurn, TheIterationCapCoversTheHostDeadline) {
  auto cli = cli_of(delegate::Agent::Codex, agent_silent());
  quorb_delegate::adapter::CliSession agent(cli, *cli.program, {}, "delegate-1", manual);
  // One hour is far beyond the 1000 ms deadline, so the session's own time-out cannot be what ends
  // this run.
  agent.timeout = std::chrono::hours(1);
  session::Controls controls;
  controls.deadline_ms = 1'000;
  controls.tick_ms = 50;
  delegate::Briefing briefing;
  briefing.text = "work";
  session::DriveOptions options;
  // At 50 ms a tick the deadline needs 1000 / 50 = 20 iterations, twice the base given here. The
  // drive has to raise its cap for the deadline to be reached at all.
  options.base_iterations = 10;  // 500 ms of session clock, half the deadline
  // This test drives the session directly, without `Turns` and with no watcher. `virtual_time`
  // paces the loop, so the second of session time is not waited for.
  const auto driven = session::drive_watched(nullptr, session::virtual_time(), agent, briefing, controls,
                                             quorb_delegate::record::Recorder(), options);
  EXPECT_EQ(driven.stopped_by, "host deadline");
  ASSERT_EQ(driven.stops.size(), 1u);
  EXPECT_EQ(driven.stops[0].reason, "the host deadline of 1000 ms passed");
  EXPECT_EQ(driven.elapsed_ms, 1'000u);
  // A stop by the host deadline is reported as a time-out, whereas the quiet rule above gave a
  // harness status.
  EXPECT_EQ(driven.report.status, delegate::Status::timed_out());
  // The ticks are added on top of the default base: 1'000'000 + 1000 / 50 = 1'000'020.
  EXPECT_EQ(session::iteration_cap(controls), 1'000'020u);
  // Thirty days are 2'592'000'000 ms, too many for a 32-bit `int`, hence the `ull`. At 50 ms that
  // makes 51'840'000 ticks, far above the default base, so a fixed cap would end such a session
  // early.
  controls.deadline_ms = 30ull * 86'400'000;  // a 30-day grant at the 50 ms tick
  EXPECT_GT(session::iteration_cap(controls), 30ull * 86'400'000 / 50);
}

TEST_F(QuorbDelegateTurn, AStopRuleThenResumeThenTheDeadline) {
  auto cli = cli_of(delegate::Agent::Claude, agent_silent());
  quorb_delegate::adapter::CliSession agent(cli, *cli.program, {}, "delegate-1", manual);
  agent.timeout = std::chrono::hours(1);
  session::Controls controls;
  // The rule is due at 100 ms and the deadline at 300 ms, which leaves time in between for the
  // resumed session to run before it is stopped in its turn.
  controls.stop_when = session::Trigger{session::Trigger::After{100}};
  controls.resume = "go on";
  controls.deadline_ms = 300;
  controls.tick_ms = 50;
  delegate::Briefing briefing;
  briefing.text = "work";
  // The clock moves on once each launched agent has written its arguments.
  const auto launched = [this, &agent](std::uint64_t) {
    while (true) {
      std::error_code error;
      // Before the first launch has written anything the file does not exist; that counts as no
      // finished launch.
      const std::string args = std::filesystem::exists(dir / "args", error) ? test_support::read_text(dir / "args")
                                                                            : "";
      std::size_t ends = 0;
      // The pattern needs a line that is just "--", so an option such as "--resume" is not
      // counted. In "a\n--\nb\n--\n" the matches are at 1 and 6, giving 2. The step of one after a
      // match keeps `find` from returning the same place again.
      for (std::size_t at = 0; (at = args.find("\n--\n", at)) != std::string::npos; ++at) ++ends;
      if (ends >= agent.processes.size()) return;
      std::this_thread::yield();
    }
  };
  const auto driven = session::drive_watched(nullptr, launched, agent, briefing, controls,
                                             quorb_delegate::record::Recorder());
  // Later lines index into the list, so a wrong length must end the test here.
  ASSERT_EQ(driven.transitions.size(), 4u);
  const std::pair<session::Phase, std::string> moves[] = {
      {session::Phase::Running, "started"},
      {session::Phase::Stopped, "a stop rule fired"},
      {session::Phase::Running, "resumed"},
      {session::Phase::Stopped, "the host deadline of 300 ms passed"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(driven.transitions[i].to, moves[i].first) << i;
    EXPECT_EQ(driven.transitions[i].why, moves[i].second) << i;
  }
  // The resumed run is the second generation of the same session.
  EXPECT_EQ(driven.transitions[2].generation, 2u);
  EXPECT_EQ(driven.stopped_by, "host deadline");
  ASSERT_TRUE(driven.session_id);
  const std::string args = test_support::read_text(dir / "args");
  // The silent agent prints nothing, so the id cannot have come from its output. It is handed to
  // the first launch with `--session-id` and the same value comes back with `--resume`.
  EXPECT_NE(args.find("--session-id\n" + *driven.session_id + "\n"), std::string::npos);
  EXPECT_NE(args.find("--resume\n" + *driven.session_id + "\n"), std::string::npos);
  // Index 2 follows the start and the stop.
  EXPECT_EQ(driven.actions[2].detail, "resumed session " + *driven.session_id);
}

TEST_F(QuorbDelegateTurn, AdaptersWithoutACapabilityRecordARefusal) {
  // Codex cannot be steered: the steer rule is refused, and the stop rule that
  // fires on the same claim stops it.
  {
    // The agent stays after printing its stream, so there is still a running process for the stop
    // rule to end.
    auto cli = cli_of(delegate::Agent::Codex, agent_printing(turn_recorded("codex.jsonl"), true));
    quorb_delegate::adapter::CliSession agent(cli, *cli.program, {}, "delegate-1");
    agent.timeout = std::chrono::seconds(600);
    session::Controls controls;
    controls.steer = session::Steer{session::Trigger{session::Trigger::Claim{""}}, "look again"};
    controls.stop_when = session::Trigger{session::Trigger::Claim{"Fixed"}};
    delegate::Briefing briefing;
    briefing.text = "work";
    const auto driven = session::drive_watched(nullptr, session::virtual_time(), agent, briefing, controls,
                                               quorb_delegate::record::Recorder());
    // The start, the refused steer and the stop, in that order: the refusal does not keep the stop
    // rule from acting.
    ASSERT_EQ(driven.actions.size(), 3u);
    EXPECT_EQ(driven.actions[1].outcome, "refused");
    EXPECT_EQ(driven.actions[1].detail, "the codex adapter has not demonstrated steer");
    EXPECT_EQ(driven.actions[2].outcome, "done");
    // Just the first 49 characters are compared, up to the "t" after SIGTERM; how the rest of the
    // cleanup went is left open.
    EXPECT_EQ(driven.actions[2].detail.substr(0, 49), "a stop rule fired; 1 pending cancelled; SIGTERM t");
    EXPECT_EQ(driven.stopped_by, "stop rule");
    EXPECT_EQ(test_support::read_text(dir / "stdin"), "work");
  }
  // dravenhal neither shows its events nor stops: one refusal of each, and its
  // job's own time-out ends it.
  {
    auto cli = cli_of(delegate::Agent::Dravenhal, agent_silent());
    quorb_delegate::adapter::CliSession agent(cli, *cli.program, {}, "delegate-1", manual);
    // The deadline comes at 500 ms and this time-out at 2000 ms. As the stop is refused, the
    // session runs on through the gap, which is why the elapsed time must reach at least 2000.
    agent.timeout = std::chrono::seconds(2);
    session::Controls controls;
    controls.deadline_ms = 500;
    controls.tick_ms = 50;
    delegate::Briefing briefing;
    briefing.text = "work";
    const auto driven = session::drive_watched(nullptr, session::virtual_time(), agent, briefing, controls,
                                               quorb_delegate::record::Recorder());
    // The loop goes on for many ticks, yet there is one refusal for observing and one for
    // stopping: a refused capability is not recorded again on later ticks.
    ASSERT_EQ(driven.actions.size(), 3u);
    EXPECT_EQ(driven.actions[1].to_json().dump(), R"({"at_ms":50,"capability":"observe","outcome":"refused",)"
                                                  R"("detail":"the dravenhal adapter has not demonstrated observe"})");
    EXPECT_EQ(driven.actions[2].detail, "the dravenhal adapter has not demonstrated stop");
    EXPECT_EQ(driven.actions[2].at_ms, 500u);
    EXPECT_TRUE(driven.events.empty());
    EXPECT_EQ(driven.record()["events"].dump(), "{}");
    EXPECT_GE(driven.elapsed_ms, 2'000u);
    EXPECT_EQ(driven.report.status, delegate::Status::timed_out());
  }
}

// A watcher that proposes two stops and a shadow certify in its first look, and
// one steer when it finishes.
class TurnProposer final : public session::Watch {
 public:
  std::vector<session::Submission> look(std::uint64_t, std::span<const session::Observation>,
                                        const session::Controller& controller,
                                        const quorb_delegate::record::Recorder&) override {
    // The proposals are made in the first look alone; later looks return an empty list, so the
    // number of notes does not depend on how long the session runs.
    ++looks;
    if (looks > 1) return {};
    // Each proposal names the controller version it was based on. The three share one, since they
    // are built from the same state.
    const auto basis = controller.version();
    // The order counts: the first stop is the one the drive acts on, and the one by "second" ends
    // up among the notes.
    return {{{session::Intent::Stop, basis, by}, std::nullopt, false},
            {{session::Intent::Certify, basis, "control.monitor"}, std::nullopt, true},
            {{session::Intent::Stop, basis, "second"}, std::nullopt, false}};
  }
  std::vector<session::Submission> finish(std::uint64_t, const session::Controller& controller,
                                          const quorb_delegate::record::Recorder&) override {
    // By the time this is called the session has stopped, so the steer can be noted but not
    // carried out.
    return {{{session::Intent::Steer, controller.version(), "control.monitor"}, "late", false}};
  }
  int looks = 0;
  std::string by = "control.monitor";  // the proposer of the first stop
};

TEST_F(QuorbDelegateTurn, WatcherProposalsAndTheHostDeadline) {
  // With 50 ms the deadline falls on the first tick, together with the watcher's first look. With
  // 600'000 ms it is far off, so the watcher's stop stands.
  for (const std::uint64_t deadline : {50u, 600'000u}) {
    auto cli = cli_of(delegate::Agent::Codex, agent_silent());
    quorb_delegate::adapter::CliSession agent(cli, *cli.program, {}, "delegate-1", manual);
    agent.timeout = std::chrono::hours(1);
    session::Controls controls;
    controls.deadline_ms = deadline;
    controls.tick_ms = 50;
    delegate::Briefing briefing;
    briefing.text = "work";
    // A new proposer is needed for each pass, because one that has already looked proposes nothing
    // more.
    TurnProposer proposer;
    std::size_t heard = 0;
    // The tee passes events to the counting function and also has the proposer as its watcher, so
    // `heard` shows what reached the watching side.
    delegate::Tee tee([&heard](const stream::Event&) { ++heard; }, &proposer);
    const auto driven = session::drive_watched(&tee, session::virtual_time(), agent, briefing, controls,
                                               quorb_delegate::record::Recorder());
    // The deadline's stop replaces the watcher's in the same iteration.
    EXPECT_EQ(driven.stopped_by, deadline == 50 ? "host deadline" : "control.monitor");
    ASSERT_EQ(driven.stops.size(), 1u);
    EXPECT_EQ(driven.stops[0].reason,
              deadline == 50 ? "the host deadline of 50 ms passed" : "control.monitor proposed a stop");
    // Either way the session ends on the first tick.
    EXPECT_EQ(driven.elapsed_ms, 50u);
    // Noted: the shadow certify (admissible), the second stop, and the steer of
    // `finish` after the session stopped.
    ASSERT_EQ(driven.notes.size(), 3u);
    EXPECT_TRUE(driven.notes[0].admitted);
    EXPECT_EQ(driven.notes[1].proposal.by, "second");
    EXPECT_EQ(driven.notes[2].why, "the session is stopped, not running");
    const Json record = driven.record();
    EXPECT_EQ(record["shadow"], 3);
    // Two of the three notes were admissible: the certify and the second stop. The steer made
    // after the stop was not.
    EXPECT_EQ(record["shadow_admissible"], 2);
    // The watcher saw every event but the end that the stop adds, which the
    // drive drains after the watcher's last look.
    EXPECT_EQ(heard + 1, driven.events.size());
  }
}

// What made a stop decides whether the session timed out, not the stop's wording:
// a watcher whose name holds "deadline" stops the session without timing it out.
TEST_F(QuorbDelegateTurn, AWatchersStopIsNoTimeOutWhateverItsName) {
  auto cli = cli_of(delegate::Agent::Codex, agent_silent());
  quorb_delegate::adapter::CliSession agent(cli, *cli.program, {}, "delegate-1", manual);
  agent.timeout = std::chrono::hours(1);
  session::Controls controls;
  // Far beyond the first tick, on which the proposer's stop ends the session, so the real deadline
  // plays no part.
  controls.deadline_ms = 600'000;
  controls.tick_ms = 50;
  delegate::Briefing briefing;
  briefing.text = "work";
  TurnProposer proposer;
  proposer.by = "deadline keeper";
  // The proposer is passed as the watcher itself; no tee is needed, since events are not counted
  // here.
  const auto driven = session::drive_watched(&proposer, session::virtual_time(), agent, briefing, controls,
                                             quorb_delegate::record::Recorder());
  EXPECT_EQ(driven.stopped_by, "deadline keeper");
  ASSERT_EQ(driven.stops.size(), 1u);
  EXPECT_EQ(driven.stops[0].reason, "deadline keeper proposed a stop");
  EXPECT_EQ(driven.report.status, delegate::Status::harness("stopped by the host: deadline keeper proposed a stop"));
}

// Each case breaks one thing that a turn needs before it can launch its agent. The checks after
// the run are shared: the run number is used up, an earlier record stays in place and no time has
// elapsed.
TEST_F(QuorbDelegateTurn, TurnsThatFailBeforeTheSession) {
  const auto program = agent_printing("");
  struct Case {
    const char* name;
    std::function<void(delegate::Cli&)> setup;
    std::string status;
    bool granted;
  };
  const Case cases[] = {
      {"no program", [](delegate::Cli& cli) { cli.program.reset(); },
       "harness: no codex binary: set QUORB_ONE_CODEX_BIN or put it on PATH", false},
      {"observer refuses",
       [](delegate::Cli& cli) {
         // The observer's error text becomes the reason of the status as it is, behind "harness:
         // ".
         cli.observer = []() -> std::expected<void, std::string> { return std::unexpected("not now"); };
       },
       "harness: not now", false},
      {"no time left",
       [this](delegate::Cli& cli) {
         // Zero seconds on the manual clock make a deadline that has already passed.
         cli.deadline = quorb_delegate::deadline::Deadline::bounded(std::chrono::seconds(0), {}, manual);
       },
       "harness: the episode deadline left no time to dispatch", false},
      {"briefing unwritable",
       [this](delegate::Cli& cli) {
         // A regular file stands where the output folder should be, so the briefing cannot be
         // written. `granted` is expected in this case alone, which shows that the time is settled
         // before the files are.
         dir.write("blocked", "a file where the folder should be");
         cli.folder = dir / "blocked";
       },
       "", true},
  };
  for (const Case& c : cases) {
    auto cli = cli_of(delegate::Agent::Codex, program);
    // A marker from an "earlier" turn. A turn that fails before its session must leave it
    // unchanged, so callers have to look at the status to know whose record they hold.
    cli.control.last_record = platform::json::Box(Json{{"earlier", true}});
    // Starting from 4 shows that a failed turn still moves the number on, to 5.
    cli.run = 4;
    c.setup(cli);
    delegate::Turns turns;
    const auto report = run(cli, turns, "work", std::nullopt);
    // A case without a full status text is checked by its parts, since the system's own error
    // wording may follow the path.
    if (c.status.empty()) {
      EXPECT_EQ(report.status.kind, delegate::Status::Kind::harness) << c.name;
      // `rfind` with position 0 can match only at the very start, so this is a test for the prefix
      // "cannot ".
      EXPECT_EQ(report.status.reason.rfind("cannot ", 0), 0u) << report.status.reason;
      EXPECT_NE(report.status.reason.find("blocked"), std::string::npos) << report.status.reason;
    } else {
      EXPECT_EQ(report.status.display(), c.status) << c.name;
    }
    EXPECT_EQ(cli.run, 5u) << c.name;
    EXPECT_EQ(cli.granted.has_value(), c.granted) << c.name;
    EXPECT_EQ((*cli.control.last_record)->dump(), R"({"earlier":true})") << c.name;
    EXPECT_EQ(report.elapsed_ms, 0u);
  }
}

TEST_F(QuorbDelegateTurn, SystemPromptFilesAndArguments) {
  quorb_delegate::system::Variant variant;
  variant.sections = {"role"};
  struct Case {
    delegate::Agent agent;
    quorb_delegate::system::Mode mode;
    const char* argument;  // the system-prompt words of `live_args`, joined by spaces
    bool file;
  };
  const std::string path = (dir / "scratch/delegate-1.system.md").string();
  // The instructions travel as a JSON string, with quotes and escapes, inside one argument;
  // dumping the text gives the exact form to look for.
  const std::string text_json = Json(variant.text()).dump();
  const Case cases[] = {
      {delegate::Agent::Claude, quorb_delegate::system::Mode::replace, "--system-prompt-file PATH", true},
      {delegate::Agent::Claude, quorb_delegate::system::Mode::append, "--append-system-prompt-file PATH", true},
      {delegate::Agent::Codex, quorb_delegate::system::Mode::replace, "-c model_instructions_file=\"PATH\"", true},
      {delegate::Agent::Codex, quorb_delegate::system::Mode::append, "-c developer_instructions=TEXT", false},
      {delegate::Agent::Dravenhal, quorb_delegate::system::Mode::append, "-c developer_instructions=TEXT", true},
      {delegate::Agent::OpenCode, quorb_delegate::system::Mode::replace, "", false},
  };
  for (const Case& c : cases) {
    // A file left by the case before would make the `exists` check pass for an agent that wrote
    // none.
    std::filesystem::remove_all(dir / "scratch");
    // The program is not launched in this test; it just has to be set.
    auto cli = cli_of(c.agent, "/bin/true");
    // `prepare` is called without a turn around it, so the run number that names
    // "delegate-1.system.md" is set by hand.
    cli.run = 1;
    variant.mode = c.mode;
    cli.system = variant;
    ASSERT_TRUE(cli.prepare());
    EXPECT_EQ(std::filesystem::exists(path), c.file) << c.argument;
    if (c.file) EXPECT_EQ(turn_mode(path), 0600u);
    std::string expected = c.argument;
    // The 4 is the length of the placeholder word, here and in the next line.
    if (auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
    if (auto at = expected.find("TEXT"); at != std::string::npos) expected.replace(at, 4, text_json);
    std::string joined;
    // Words are joined with a space after each one, so the search below, with a space on both
    // sides, matches whole arguments and not the tail of a longer option.
    for (const auto& word : cli.live_args(delegate::SessionArg::fresh(), false)) joined += word + " ";
    if (!expected.empty()) {
      EXPECT_NE(joined.find(" " + expected + " "), std::string::npos) << joined;
    } else {
      EXPECT_EQ(joined.find("system"), std::string::npos) << joined;
    }
  }
  // A link at the file's path is refused, and what it points to stays as it was.
  auto cli = cli_of(delegate::Agent::Claude, "/bin/true");
  cli.run = 1;
  // `variant` still has the mode of the last case, `replace`, in which the Claude adapter writes a
  // file; otherwise the link would not be touched at all.
  cli.system = variant;
  // The last case cleared the folder and wrote no prompt file, so the folder may be missing here.
  std::filesystem::create_directories(dir / "scratch");
  const auto outside = dir.write("outside.txt", "keep");
  // `create_symlink` fails if the path exists, so it is cleared first; removing a missing path is
  // no error.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(outside, path);
  auto prepared = cli.prepare();
  EXPECT_EQ(test_support::read_text(outside), "keep");
  // `prepare` may fail or may put a real file in place of the link. Both are accepted, as long as
  // the file outside keeps its text and a success does not leave the link behind.
  if (prepared) EXPECT_FALSE(std::filesystem::is_symlink(path));
}

}  // namespace
