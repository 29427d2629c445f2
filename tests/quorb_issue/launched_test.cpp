// The issue run with its turns started for real: the chat side starts the first turn
// through the store's local runner, the run waits through the task store and starts
// its fix turns with the runner's answer, and every turn reaches a scripted launcher
// that edits the worktree, writes the turn's trajectory log and records its
// admission and result as the engine's owner does. The gate is scripted; git runs
// for real against a bare origin and GitHub is a fake `gh`.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "atif/document.h"
#include "atif/log.h"
#include "fixture.h"
#include "nostr/contracts/json.h"
#include "platform/files.h"
#include "quorb/issue/run.h"
#include "quorb/land/claim.h"
#include "quorb/runs/runner.h"
#include "quorb/task/command.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/store.h"
#include "support/chat_side.h"
#include "support/env.h"
#include "support/fake_gh.h"
#include "support/fake_program.h"
#include "support/task_submit.h"

namespace quorb_issue_launched_test {
namespace {

namespace issue_run = quorb::task::issue_run;
namespace local = quorb::task::local;
namespace owner = quorb::task::owner;
using Json = nlohmann::ordered_json;
using Provider = pellumbrix_loop::capacity::Provider;

// What one launched turn does.
struct Turn {
  // Admitted and ended with this ending ("" leaves the turn unadmitted).
  std::string ending{};
  // The agent's last reply in the trajectory log.
  std::string reply{};
  // A file the turn appends a line to.
  std::string edits{};
  // Written as the launch's diagnostic error (with its start cause, where one is
  // given): before it is admitted, as the turn's refusal; after, as the refusal of a
  // start whose process then ended without a result.
  std::string refusal{};
  bool stop_requested = false;
  std::string cause{};
  // Admitted, then its process ended without recording a result.
  bool vanishes = false;
};

// The engine as the runner launches it, played in this process: it reads the grant,
// admits the run through the owner lock, edits the worktree, writes the turn's
// trajectory log and records the result.
class ScriptedLaunch final : public quorb::task::autostart::Launch {
 public:
  ScriptedLaunch(std::filesystem::path worktree, std::deque<Turn>* turns)
      : worktree_(std::move(worktree)), turns_(turns) {}

  std::expected<quorb::task::autostart::Detached, quorb::runs::Error> launch(
      const quorb::task::autostart::Policy&, const std::filesystem::path& grant_file,
      const std::filesystem::path& store) const override {
    if (turns_->empty()) return std::unexpected(quorb::runs::Error::refused("no turn was scripted"));
    const Turn turn = turns_->front();
    turns_->pop_front();
    auto bytes = platform::files::read_file(grant_file, 1 << 20);
    EXPECT_TRUE(bytes);
    auto grant = owner::Grant::parse(*bytes);
    EXPECT_TRUE(grant) << grant.error().message();
    const auto diagnose = [&] {
      if (turn.refusal.empty()) return;
      Json line{{"error", turn.refusal}};
      if (!turn.cause.empty()) line["cause"] = turn.cause;
      EXPECT_TRUE(platform::files::write_atomic(store / fmt::format("repository-launch-{}-1-1.jsonl", grant->task_id),
                                                line.dump() + "\n"));
    };
    if (turn.ending.empty()) {
      diagnose();
      return quorb::task::autostart::Detached{};
    }
    auto opened = quorb::task::Store::open(store);
    EXPECT_TRUE(opened);
    auto task = opened->show(grant->task_id);
    EXPECT_TRUE(task);
    auto held = owner::Owner::acquire(*opened, grant->task_id);
    EXPECT_TRUE(held) << held.error().message();

    owner::Admission admission;
    admission.grant = *grant;
    admission.grant_request = *bytes;
    admission.grant_digest = nostr::contracts::json::digest_bytes(*bytes);
    admission.workspace = *quorb::task::PathText::from(std::filesystem::canonical(worktree_));
    admission.source_revision = std::string(40, '1');
    admission.source_snapshot = std::string(64, 'd');
    admission.program_digest = "sha256:" + std::string(64, 'e');
    admission.adapter = "pellumbrix-repository";
    // The boundary the engine reports for the access the grant asks.
    using Access = quorb::task::adapter::Access;
    const Access access = grant->adapter_configuration ? grant->adapter_configuration->access : Access::boundary;
    admission.network = access == Access::boundary ? "external_ip_denied_localhost_allowed" : "host_network";
    admission.read_scope = access == Access::boundary ? "workspace_and_system"
                           : access == Access::full   ? "host_user"
                                                      : "workspace_system_and_toolchains";
    admission.authority = "local_os_user";
    admission.trace_file = task->trace_file(task->earlier.size() + 1);
    auto context = quorb::task::checks::Context::capture(*task, worktree_, nullptr);
    EXPECT_TRUE(context) << context.error().message();
    admission.context = *context;
    auto admitted = held->record(owner::Event{owner::Event::Admitted{admission}});
    EXPECT_TRUE(admitted) << admitted.error().message();

    if (!turn.edits.empty()) std::ofstream(worktree_ / turn.edits, std::ios::app) << "a line\n";
    if (turn.vanishes) return quorb::task::autostart::Detached{.grant_digest = admission.grant_digest};
    const std::filesystem::path trace = store / admission.trace_file;
    auto log = atif::log::Log::create_at(
        trace, atif::document::Session::opening("run-1", "claude-opus", "claude", "o/r", "1.0.0"));
    EXPECT_TRUE(log) << log.error().message();
    if (!turn.reply.empty()) {
      EXPECT_TRUE(log->append(atif::document::Step::said(atif::document::Source::Agent, turn.reply)));
    }
    EXPECT_TRUE(log->finish("completed"));

    owner::ResultRecord result;
    result.ending = turn.ending;
    result.exit_code = turn.ending == "model_finished" ? 0 : 1;
    result.stop_requested = turn.stop_requested;
    result.group_clear = true;
    result.elapsed_ms = 1200;
    result.trace_digest = nostr::contracts::json::digest_bytes(*platform::files::read_file(trace, 1 << 20));
    result.cost_status = "unknown";
    auto ended = held->record(owner::Event{owner::Event::Result{result}});
    EXPECT_TRUE(ended) << ended.error().message();
    // What the process said as it ended, after its result was settled.
    diagnose();
    return quorb::task::autostart::Detached{.grant_digest = admission.grant_digest, .owner_process = 0};
  }

 private:
  std::filesystem::path worktree_;
  std::deque<Turn>* turns_;
};

// Passes the scripted answers in order and remembers the bases it was given.
class ScriptedChecks final : public issue_run::Checks {
 public:
  std::deque<issue_run::Checked> answers;

  issue_run::Checked check(const std::filesystem::path& w, const issue_run::Policy& p) override {
    return check_against(w, p, {}, "origin/main");
  }
  issue_run::Checked check_also(const std::filesystem::path& w, const issue_run::Policy& p,
                                const std::vector<std::string>& also) override {
    return check_against(w, p, also, "origin/main");
  }
  issue_run::Checked check_against(const std::filesystem::path&, const issue_run::Policy&,
                                   const std::vector<std::string>&, const std::string&) override {
    if (answers.empty()) return {.problems = {}, .ran = {"The diff checks ran."}};
    issue_run::Checked next = answers.front();
    answers.pop_front();
    return next;
  }
};

// Claude Code on the decision loop is this computer's one agent.
constexpr std::string_view kSettings =
    R"({"schema":"velquarine.settings.v1","quorb":{"providers":["claude:opus"],"claude":"loop"}})";

struct LaunchedFixture : ::testing::Test {
  quorb_land_tests::Repositories repos;
  std::filesystem::path store = repos.dir / "store";
  test_support::FakeGh gh{repos.dir / "gh"};
  test_support::EnvGuard env;
  std::deque<Turn> turns;
  std::shared_ptr<ScriptedChecks> checks = std::make_shared<ScriptedChecks>();

  LaunchedFixture() {
    env.set("HOME", repos.dir.path().string())
        .set("PATH", gh.bin().string() + ":/usr/bin:/bin")
        .set("VELQUARINE_SETTINGS", repos.dir.write("settings.json", kSettings).string())
        .set("VELQUARINE_LEASE_ROOT", (repos.dir / "leases").string())
        .unset("VELQUARINE_QUORB_PLACEMENT")
        .unset("VELQUARINE_LAND_QUEUE");
    repos.git(repos.work, {"config", "user.name", "Quorb Test"});
    gh.on_prefix({"issue", "comment"}, {})
        .on_prefix({"issue", "close"}, {})
        .on_prefix({"pr", "create"}, {"https://github.com/o/r/pull/9\n"})
        .on_prefix({"api"}, {"", "the board is out of reach", 1});
  }

  local::Local runner() const {
    auto r = local::Local::here(store);
    r.identify = [](Provider) { return std::optional<std::string>{}; };
    r.probe = [](Provider) -> pellumbrix_loop::capacity::Connection { return pellumbrix_loop::capacity::Connected{}; };
    r.opencode_model = [] { return std::optional<std::string>{}; };
    r.codex_api_key_only = [] { return false; };
    r.controller = test_support::fake_program(repos.dir.path(), "pellumbrix", "exit 3\n");
    r.launcher = std::make_shared<ScriptedLaunch>(repos.work, const_cast<std::deque<Turn>*>(&turns));
    return r;
  }

  // What the chat side does before it hands the issue over: submits the task, keeps
  // its local record, starts the first turn through the runner, and writes the
  // flow record and the job.
  void chat_starts(const Json& policy = Json::object()) {
    quorb::task::Command submit = test_support::submit_command(
        "t1",
        {.workspace = repos.work.string(), .model = "opus", .title = "Fix it", .prompt = "Fix issue #7: It breaks."});
    ASSERT_TRUE(local::Local::apply(store, submit));
    test_support::ChatSide(store, "t1").create_record(repos.work.string());
    auto record = *local::record(store, "t1");
    // The scripted engine admits runs that do not carry the host's own checks.
    record.shape.read_only = true;
    ASSERT_TRUE(local::save(store, record));

    const local::Local r = runner();
    auto policy_now = r.policy(record.project);
    ASSERT_TRUE(policy_now) << policy_now.error().message();
    auto shaped = r.shaped(*policy_now, std::nullopt, false, true);
    ASSERT_TRUE(shaped) << shaped.error().message();
    auto chosen = r.choose_asking(shaped->policy, shaped->routing, shaped->provider);
    ASSERT_TRUE(chosen) << chosen.error().message();
    auto task = quorb::task::Store::open(store)->show("t1");
    ASSERT_TRUE(task);
    auto launched = r.launch(shaped->policy, chosen->routes, chosen->runner, *task, record, std::nullopt);
    ASSERT_TRUE(launched) << launched.error().message();

    issue_run::Flow flow;
    flow.task = "t1";
    flow.link.repository = "o/r";
    flow.link.number = 7;
    flow.link.url = "https://github.com/o/r/issues/7";
    flow.link.title = "Fix it";
    flow.link.outcome = "working";
    flow.stage = issue_run::Stage{issue_run::Stage::FindingFiles{}};
    ASSERT_TRUE(issue_run::save(store, flow));
    Json job = Json::parse(R"({"schema":"velquarine.quorb.issue-job.v1","task":"t1","repository":"o/r",
      "issue":{"number":7,"title":"Fix it","body":"It breaks.","url":"https://github.com/o/r/issues/7","open":true,
               "comments":[]},"branch":"main","top":"/"})");
    job["policy"] = policy;
    ASSERT_TRUE(platform::files::write_atomic(issue_run::job_path(store, "t1"), job.dump()));
  }

  std::expected<issue_run::Flow, std::string> drive(std::shared_ptr<platform::files::Writer> store_writer = {},
                                                    std::stop_token interrupt = {}) {
    issue_run::Runner r;
    r.store_writer = std::move(store_writer);
    r.interrupt = std::move(interrupt);
    r.tracker = std::make_shared<quorb::claim::Gh>();
    r.checks = checks;
    r.local = std::make_shared<local::Local>(runner());
    r.now = &quorb::task::autostart::unix_now;
    return issue_run::drive(store, "t1", std::move(r));
  }

  // The bodies of the issue comments made after the first `since` calls.
  std::vector<std::string> comments(std::size_t since = 0) {
    std::vector<std::string> out;
    const auto calls = gh.calls();
    for (std::size_t at = since; at < calls.size(); ++at) {
      const auto& call = calls[at];
      if (call.args.size() < 2 || call.args[0] != "issue" || call.args[1] != "comment") continue;
      for (std::size_t i = 0; i + 1 < call.args.size(); ++i) {
        if (call.args[i] == "--body") out.push_back(call.args[i + 1]);
      }
    }
    return out;
  }
};

TEST_F(LaunchedFixture, EachWayATurnEndsEndsTheRunItsOwnWay) {
  struct Case {
    std::string name;
    Turn turn;
    bool cancel_first = false;
    std::string outcome;
    std::string closing;
    std::string comment_starts;
  };
  const std::string kept = " The change is kept on `quorb/stranded-t1`; #7 stays open with a comment.";
  const std::vector<Case> cases = {
      {"finished",
       {.ending = "model_finished", .reply = "Added the notes.", .edits = "notes.md"},
       false,
       "pull_request",
       "Opened pull request https://github.com/o/r/pull/9.",
       "Quorb opened https://github.com/o/r/pull/9 for this issue; the checks pass on it."},
      {"asked",
       {.ending = "asked_question", .reply = "Which file holds the notes?", .edits = "notes.md"},
       false,
       "failed",
       "Quorb asked a question instead of finishing: Which file holds the notes?" + kept,
       "Quorb tried this issue and did not land a change. Quorb asked a question instead of finishing: Which file "
       "holds the notes?\n\n"},
      {"failed",
       {.ending = "owner_process_ended", .edits = ""},
       false,
       "failed",
       "Quorb's process ended unexpectedly. Nothing was pushed; #7 stays open with a comment.",
       "Quorb tried this issue and did not land a change. Quorb's process ended unexpectedly.\n\n"},
      {"stopped",
       {.ending = "cancelled", .edits = "notes.md", .stop_requested = true},
       false,
       "stopped",
       "Nothing landed; #7 stays open with a comment.",
       "Quorb stopped working on this before it landed anything: Quorb stopped: the task was stopped, or its host "
       "refused to go on. The issue stays open. The unfinished change is kept on the branch "
       "[`quorb/stranded-t1`](https://github.com/o/r/tree/quorb/stranded-t1).\n\n**How far it got**"},
      {"never admitted",
       {.refusal = "the grant names another program"},
       false,
       "failed",
       // A reason without its full stop gets one: the next sentence does not run on from it.
       "Quorb did not start: the grant names another program. Nothing was pushed; #7 stays open with a comment.",
       "Quorb tried this issue and did not land a change. Quorb did not start: the grant names another program\n\n"},
      // Refused at its detached start after its admission (the worktree changed
      // under it): the refusal is told with its cause, and what the worktree holds
      // is not the turn's, which never ran.
      {"refused after its admission",
       {.ending = "owner_process_ended",
        .edits = "notes.md",
        .refusal = "source changed after repository admission",
        .cause = "admission"},
       false,
       "failed",
       "Quorb did not start: source changed after repository admission (cause: admission). Nothing was pushed; #7 "
       "stays open with a comment.",
       "Quorb tried this issue and did not land a change. Quorb did not start: source changed after repository "
       "admission (cause: admission).\n\n"},
      {"cancelled first",
       {},
       true,
       "stopped",
       "Nothing landed; #7 stays open with a comment.",
       "Quorb stopped working on this before it landed anything: Quorb stopped before the turn started. The stop "
       "request said: Not needed. The issue stays open.\n\n**Run**: task `t1`, 0 turns (0 fix turns), from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove_all(store, ignored);
    const std::size_t since = gh.calls().size();
    repos.git(repos.work, {"reset", "-q", "--hard", "origin/main"});
    repos.git(repos.work, {"clean", "-qfd"});
    turns = {c.turn};
    chat_starts();
    if (c.cancel_first) {
      quorb::task::Command cancel;
      cancel.command_id = "cancel-t1";
      cancel.task_id = "t1";
      cancel.expected_revision = quorb::task::Store::open(store)->show("t1")->revision;
      cancel.action.value = quorb::task::Action::Cancel{"  Not needed.  "};
      ASSERT_TRUE(local::Local::apply(store, cancel));
    }
    auto flow = drive();
    ASSERT_TRUE(flow) << flow.error();
    EXPECT_TRUE(flow->finished);
    EXPECT_EQ(flow->link.outcome, c.outcome);
    EXPECT_EQ(flow->closing, c.closing);
    const auto said = comments(since);
    ASSERT_FALSE(said.empty());
    EXPECT_TRUE(said[0].starts_with(c.comment_starts)) << said[0];
    EXPECT_TRUE(turns.empty()) << "every scripted turn was launched";
  }
}

// A disk that takes no byte.
class LaunchedFullDisk final : public platform::files::Writer {
 public:
  std::expected<std::size_t, std::error_code> write(int, std::string_view) override {
    return std::unexpected(std::error_code(ENOSPC, std::system_category()));
  }
  platform::files::Result sync(int) override {
    return std::unexpected(std::error_code(ENOSPC, std::system_category()));
  }
};

// A turn whose process ended without its result (it waited out a full disk and
// gave up) while the store's disk is still full: its end can never be recorded, so
// the flow says so and ends, its change kept in the worktree, rather than wait on
// the task for ever.
TEST_F(LaunchedFixture, ATurnWhoseEndTheFullStoreCannotTakeEndsTheFlowSayingSo) {
  turns = {Turn{.ending = "owner_process_ended", .edits = "notes.md", .vanishes = true}};
  chat_starts();
  // Past the deadline the flow is interrupted, so that a wait without end fails here.
  std::stop_source deadline;
  auto driven = std::async(std::launch::async,
                           [&] { return drive(std::make_shared<LaunchedFullDisk>(), deadline.get_token()); });
  const bool ended = driven.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  deadline.request_stop();
  EXPECT_TRUE(ended) << "the flow waits on the task for ever";
  auto flow = driven.get();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "failed");
  EXPECT_TRUE(flow->closing.starts_with("Quorb could not record in its task store how the turn ended: "))
      << flow->closing;
  EXPECT_NE(flow->closing.find("No space left on device"), std::string::npos) << flow->closing;
  // The turn's change is kept: on its stranded branch, or in the worktree.
  const bool stranded = !repos.git(repos.origin, {"branch", "--list", "quorb/stranded-t1"}).empty();
  EXPECT_TRUE(stranded || test_support::read_text(repos.work / "notes.md").find("a line") != std::string::npos)
      << flow->closing;
  const auto said = comments();
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said[0].find("Quorb could not record in its task store how the turn ended"), std::string::npos) << said[0];
}

TEST_F(LaunchedFixture, AFixTurnIsLaunchedThroughTheRunnerAndItsSummaryCounts) {
  checks->answers = {issue_run::Checked{.problems = {"the a tests fail"}, .ran = {}}};
  turns = {Turn{.ending = "model_finished", .reply = "First try.", .edits = "notes.md"},
           Turn{.ending = "model_finished", .reply = "Fixed the a tests.", .edits = "notes.md"}};
  chat_starts(Json{{"fix_rounds", 1}});
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_TRUE(turns.empty());
  EXPECT_EQ(flow->link.outcome, "pull_request");
  // The fix turn is the task's second run, started with the fix request.
  auto task = quorb::task::Store::open(store)->show("t1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->earlier.size(), 1u);
  EXPECT_TRUE(std::string(task->effective_prompt()).find("the a tests fail") != std::string::npos)
      << task->effective_prompt();
  EXPECT_EQ(local::record(store, "t1")->turns.size(), 2u);
  EXPECT_EQ(repos.git(repos.work, {"log", "-1", "--format=%b"}),
            "First try.\n\nFixed the a tests.\n\nWorked by Quorb from a Velquarine chat (claude opus) for issue #7.\n"
            "Issue: https://github.com/o/r/issues/7");
  std::vector<std::string> notes;
  for (const auto& note : flow->notes) notes.push_back(note.text);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Running the repository's checks on the change.",
                       "The checks find 1 problem: the a tests fail. Quorb fixes them (fix turn 1 of 1).",
                       "Running the repository's checks on the change.", "The checks pass.",
                       "Opened pull request https://github.com/o/r/pull/9."}));
}

}  // namespace
}  // namespace quorb_issue_launched_test
