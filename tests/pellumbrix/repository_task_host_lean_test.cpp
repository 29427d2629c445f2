// The lean command-line sessions on the real task adapter host: `pellumbrix
// repository` runs fake Codex and Claude Code programs, printing recorded streams,
// in a Git worktree with the task store and the capacity book; the silent agent
// runs in this process through the same services, on a test clock.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pellumbrix/repository/execute.h"
#include "pellumbrix/repository/mode.h"
#include "pellumbrix/repository/task_host.h"
#include "pellumbrix_loop/capacity.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "quorb/task/adapter/host.h"
#include "quorb/task/store.h"
#include "quorb_boundary/landlock.h"
#include "repository_support.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/process_end.h"
#include "support/small_tmpfs.h"
#include "support/task_submit.h"
#include "support/temp_dir.h"
#include "task_run.h"

namespace {

namespace fs = std::filesystem;
namespace repo = pellumbrix::repository;
using repository_support::Json;
using task_run::run_program;
using task_run::TaskRun;

// An agent that appends its arguments to "{name}.args" (each launch ended by "--"),
// its standard input to "{name}.input" (in the run's records), prints the recorded
// stream and exits.
fs::path lean_host_agent(const TaskRun& run, std::string_view name, std::string_view stream, int code) {
  const fs::path recorded = task_run::stream_beside(run, stream);
  return test_support::fake_program(
      run.dir / "bin", name,
      fmt::format("printf '%s\\n' \"$@\" -- >> '{0}/{1}.args'\ncat >> '{0}/{1}.input'\ncat '{2}'\nexit {3}\n",
                  run.records.string(), name, recorded.string(), code));
}

// An agent that holds `holders`, starts a helper that holds it too, one in a session
// of its own that would outlive its group, writes "{name}.pid" and falls silent. It
// runs in the run's sandbox, whose PID namespace gives it other ids than this test
// sees: its processes' end is noticed through what they hold.
fs::path lean_host_silent(const TaskRun& run, std::string_view name, const test_support::HoldersEnd& holders) {
  const std::string at = (run.records / std::string(name)).string();
  return test_support::fake_program(
      run.dir / "bin", name,
      fmt::format("{1}/bin/sleep 100000 &\n/usr/bin/setsid /bin/sleep 100000 &\necho $$ > '{0}.tmp'\n"
                  "mv '{0}.tmp' '{0}.pid'\nexec /bin/sleep 100000\n",
                  at, holders.hold()));
}

test_support::HoldersEnd lean_host_holders(const TaskRun& run, std::string_view name) {
  return test_support::HoldersEnd(run.records / (std::string(name) + ".alive"));
}

// The trace's steps, each as "call NAME" or its message.
std::vector<std::string> lean_host_said(const std::vector<Json>& trace) {
  std::vector<std::string> out;
  for (const auto& line : trace) {
    if (line.value("record", "") != "step") continue;
    const Json& step = line["step"];
    if (step.contains("call")) {
      out.push_back("call " + step["call"].value("name", ""));
    } else {
      out.push_back(step.value("message", ""));
    }
  }
  return out;
}

bool lean_host_has(const std::vector<std::string>& said, std::string_view text) {
  return std::find(said.begin(), said.end(), text) != said.end();
}

const fs::path kLeanHostFolder = "codex-session/t1";

// A Codex lean route for the task's model.
quorb::task::adapter::Route lean_host_codex_route() {
  return repository_support::route("codex", "opus", "local:codex-session");
}

// The grant of a run on the Codex lean route alone, written as grant.json.
fs::path lean_host_codex_grant(const TaskRun& run) {
  return run.dir.write("grant.json", run.grant_for(repository_support::configuration({lean_host_codex_route()})));
}

TEST(RepositoryTaskHostLean, ACodexTurnIsRecordedAndTheFollowUpResumesItsThread) {
  TaskRun run;
  const fs::path codex = lean_host_agent(run, "codex", "codex.jsonl", 0);
  const auto configuration = repository_support::configuration({lean_host_codex_route()});
  const fs::path first_grant = run.dir.write("grant-1.json", run.grant_for(configuration));
  const std::vector<std::pair<std::string, std::string>> named{{"QUORB_ONE_CODEX_BIN", codex.string()}};
  const auto first = run_program(run, run.dir / "bin" / "no-claude",
                                 {"repository", "--grant", first_grant.string(), "--store", run.store.string()}, named);
  ASSERT_EQ(first.code, 0) << first.err;

  auto task = run.task();
  EXPECT_EQ(task.status, quorb::task::Status::finished);
  ASSERT_TRUE(task.run && task.run->result);
  EXPECT_EQ(task.run->result->ending, "model_finished");
  const auto trace = run.trace();
  const auto said = lean_host_said(trace);
  EXPECT_TRUE(lean_host_has(said, "call Bash")) << Json(said).dump();
  EXPECT_TRUE(lean_host_has(said, "Codex changed src/lib.rs (update).")) << Json(said).dump();
  EXPECT_TRUE(lean_host_has(said, "Fixed the parser and ran the tests.")) << Json(said).dump();
  const auto sessions = task_run::notes_of(trace, "codex_session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["session"], "0199a1b2-thread");
  EXPECT_EQ(sessions[0]["resumed"], false);
  // The effect's result names the stream the run keeps.
  const fs::path stream = run.store / kLeanHostFolder / "delegate-1.stream.jsonl";
  const auto results = task_run::notes_of(trace, "effect_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["status"], "answered");
  EXPECT_EQ(results[0]["result"]["stream"]["path"], stream.string()) << results[0].dump();
  const std::string first_stream = test_support::read_text(stream);
  EXPECT_NE(first_stream.find("\"thread_id\":\"0199a1b2-thread\""), std::string::npos) << first_stream;
  EXPECT_NE(test_support::read_text(run.records / "codex.input").find("Make the button send the form."),
            std::string::npos);
  const std::string first_args = test_support::read_text(run.records / "codex.args");
  EXPECT_EQ(first_args.find("resume"), std::string::npos) << first_args;

  // The follow-up is a new run on the same task; it resumes Codex's thread, and the
  // first turn's stream stays as its trace names it.
  run.follow_up("Also handle the reset link.");
  const fs::path second_grant = run.dir.write("grant-2.json", run.grant_for(configuration));
  const auto second = run_program(run, run.dir / "bin" / "no-claude",
                                  {"repository", "--grant", second_grant.string(), "--store", run.store.string()},
                                  named);
  ASSERT_EQ(second.code, 0) << second.err;
  const std::string args = test_support::read_text(run.records / "codex.args");
  EXPECT_NE(args.find("--\nexec\nresume\n0199a1b2-thread\n"), std::string::npos) << args;
  EXPECT_EQ(test_support::read_text(stream), first_stream);
  EXPECT_TRUE(fs::is_regular_file(run.store / kLeanHostFolder / "delegate-2.stream.jsonl"));
  const std::string first_briefing = test_support::read_text(run.store / kLeanHostFolder / "delegate-1.briefing.md");
  EXPECT_EQ(first_briefing.find("reset link"), std::string::npos) << first_briefing;
  EXPECT_NE(test_support::read_text(run.store / kLeanHostFolder / "delegate-2.briefing.md").find("reset link"),
            std::string::npos);
  const auto resumed = task_run::notes_of(run.trace_of(2), "codex_session");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["resumed"], true);
}

// A Codex that exits 3 did not complete its turn: the task's execution failed, its
// record is printed, the mode says why on standard error in one line, as the chat
// side does, and exits 1, not 0.
TEST(RepositoryTaskHostLean, AnEngineThatDidNotCompleteIsAFailedTask) {
  TaskRun run;
  const fs::path codex = lean_host_agent(run, "codex", "codex.jsonl", 3);
  const fs::path grant = lean_host_codex_grant(run);
  const auto ran = run_program(run, run.dir / "bin" / "no-claude",
                               {"repository", "--grant", grant.string(), "--store", run.store.string()},
                               {{"QUORB_ONE_CODEX_BIN", codex.string()}});
  EXPECT_EQ(ran.code, 1) << ran.err;
  const auto task = run.task();
  EXPECT_EQ(task.execution, quorb::task::Execution::failed);
  ASSERT_TRUE(task.run && task.run->result);
  EXPECT_EQ(task.run->result->ending, "engine_incomplete");
  EXPECT_NE(ran.out.find(R"("execution":"failed")"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.err, "{\"error\":\"the run failed: Quorb stopped before finishing: engine incomplete.\"}\n");
}

TEST(RepositoryTaskHostLean, AClaudeCodeLimitBeforeAnyWorkIsBookedAndTheRunFailsOver) {
  TaskRun run;
  const fs::path claude = lean_host_agent(run, "claude", "claude-429.jsonl", 1);
  const fs::path codex = lean_host_agent(run, "codex", "codex.jsonl", 0);
  const auto claude_route = repository_support::route("claude", "opus", "local:claude-code-session");
  const fs::path grant = run.dir.write(
      "grant.json", run.grant_for(repository_support::configuration({claude_route, lean_host_codex_route()})));
  const auto ran = run_program(run, claude, {"repository", "--grant", grant.string(), "--store", run.store.string()},
                               {{"QUORB_ONE_CODEX_BIN", codex.string()}});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(fs::exists(run.records / "claude.args")) << "Claude Code ran first";

  // The refusal is in the capacity book of the store, and the trace says why the
  // run moved on.
  const auto book = pellumbrix_loop::capacity::Book::load_with(
      run.store, [](pellumbrix_loop::capacity::Provider) { return std::optional<std::string>(); });
  ASSERT_EQ(book.refusals.size(), 1u);
  EXPECT_EQ(book.refusals[0].provider, pellumbrix_loop::capacity::Provider::claude);
  EXPECT_EQ(book.refusals[0].resets_at, 1'800'000'000u);
  const auto trace = run.trace();
  const auto switched = task_run::notes_of(trace, "route_switch");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["from"], quorb::task::adapter::to_json(claude_route));
  EXPECT_EQ(switched[0]["refusal"]["provider"], "claude");
  EXPECT_EQ(switched[0]["capacity"], "recorded");
  EXPECT_TRUE(
      lean_host_has(lean_host_said(trace),
                    "Claude Code refused for a usage or rate limit; the run switches to the next admitted route."));

  // Codex finished the task.
  const auto task = run.task();
  EXPECT_EQ(task.status, quorb::task::Status::finished);
  ASSERT_TRUE(task.run && task.run->result);
  EXPECT_EQ(task.run->result->ending, "model_finished");
  EXPECT_EQ(task_run::notes_of(trace, "codex_session").size(), 1u);
}

TEST(RepositoryTaskHostLean, ACancelledTaskLeavesNoAgentProcess) {
  TaskRun run;
  const auto holders = lean_host_holders(run, "codex");
  const fs::path codex = lean_host_silent(run, "codex", holders);
  const fs::path grant = lean_host_codex_grant(run);
  std::optional<task_run::ProgramRun> ran;
  std::thread owner([&] {
    ran = run_program(run, run.dir / "bin" / "no-claude",
                      {"repository", "--grant", grant.string(), "--store", run.store.string()},
                      {{"QUORB_ONE_CODEX_BIN", codex.string()}});
  });
  const bool started = test_support::wait_for_file(run.records / "codex.pid");
  run.cancel();
  owner.join();
  ASSERT_TRUE(started) << (ran ? ran->err : "");
  // A stopped execution is no finished one: the mode exits 1.
  ASSERT_TRUE(ran && ran->code == 1) << (ran ? ran->err : "");

  // The run has ended, and with it every process of the agent's, in its session or not.
  EXPECT_TRUE(holders.wait(std::chrono::milliseconds(0)));
  const auto task = run.task();
  ASSERT_TRUE(task.run && task.run->result);
  EXPECT_EQ(task.run->result->ending, "cancelled_or_host_refusal");
  EXPECT_TRUE(task.run->result->stop_requested);
  const auto trace = run.trace();
  const auto results = task_run::notes_of(trace, "effect_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"], (Json{{"cancelled", true}}));
  EXPECT_FALSE(lean_host_has(lean_host_said(trace), "The Codex session this turn ran in."));
}

// Ctrl-C, SIGTERM and SIGHUP to the owner end the run as a cancel does, whichever
// lean session it runs; the mode prints the task and exits 1, so that a caller
// tells an interrupted run from a finished one.
struct SignalledOwner : ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(SignalledOwner, ASignalCancelsTheRunAndLeavesNoAgentProcess) {
  const auto& [engine, signal] = GetParam();
  TaskRun run;
  const auto holders = lean_host_holders(run, engine);
  const fs::path agent = lean_host_silent(run, engine, holders);
  const auto route = engine == "codex" ? lean_host_codex_route()
                                       : repository_support::route("claude", "opus", "local:claude-code-session");
  const fs::path grant = run.dir.write("grant.json", run.grant_for(repository_support::configuration({route})));
  auto owner = task_run::start_program(run, engine == "claude" ? agent : run.dir / "bin" / "no-claude",
                                       {"repository", "--grant", grant.string(), "--store", run.store.string()},
                                       {{"QUORB_ONE_CODEX_BIN", agent.string()}});
  ASSERT_TRUE(owner);
  const bool started = test_support::wait_for_file(run.records / (engine + ".pid"));
  ASSERT_EQ(::kill(owner->id(), signal), 0);
  const task_run::ProgramRun ran = task_run::finish_program(*owner);
  ASSERT_TRUE(started) << ran.err;
  ASSERT_EQ(ran.code, 1) << ran.err;

  // The run has ended, and with it every process of the agent's, in its session or not.
  EXPECT_TRUE(holders.wait(std::chrono::milliseconds(0)));
  const auto task = run.task();
  // The mode printed the task record, as at every end of a run.
  EXPECT_EQ(Json::parse(ran.out)["task_id"], "t1") << ran.out;
  EXPECT_EQ(task.cancellation_reason, "Stopped by a signal to its owner (Ctrl-C, SIGTERM or SIGHUP).");
  ASSERT_TRUE(task.run && task.run->result);
  EXPECT_EQ(task.run->result->ending, "cancelled_or_host_refusal");
  EXPECT_TRUE(task.run->result->stop_requested);
  // Its one line on standard error says who stopped it, not a guess between a cancel
  // and a host that refused to go on.
  EXPECT_EQ(ran.err,
            "{\"error\":\"the run was stopped: Stopped by a signal to its owner (Ctrl-C, SIGTERM or SIGHUP).\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledOwner,
                         ::testing::Combine(::testing::Values("codex", "claude"),
                                            ::testing::Values(SIGTERM, SIGHUP, SIGINT)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + sigabbrev_np(std::get<1>(info.param));
                         });

// A full disk under the task store keeps the store from taking the signal's cancel and
// the run's end: the signal still stops the agent at once, and the mode does not wait
// out the disk but exits 2 with one line, as for a record that could not be written
// whole, which says that the run was interrupted. What the store held before stays
// readable.
TEST(RepositoryTaskHostLean, ASignalOnAFullDiskStopsTheRunAtOnce) {
  TaskRun run;
  const fs::path kept = run.dir / "store-before";
  fs::rename(run.store, kept);
  const test_support::SmallTmpfs disk(run.store, 4 << 20);
  REQUIRE_SMALL_TMPFS(disk);
  fs::copy(kept, run.store, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto holders = lean_host_holders(run, "codex");
  const fs::path agent = lean_host_silent(run, "codex", holders);
  const fs::path grant = lean_host_codex_grant(run);
  auto owner = task_run::start_program(run, run.dir / "bin" / "no-claude",
                                       {"repository", "--grant", grant.string(), "--store", run.store.string()},
                                       {{"QUORB_ONE_CODEX_BIN", agent.string()}});
  ASSERT_TRUE(owner);
  const bool started = test_support::wait_for_file(run.records / "codex.pid");
  ASSERT_TRUE(disk.fill());
  ASSERT_EQ(::kill(owner->id(), SIGTERM), 0);
  const task_run::ProgramRun ran = task_run::finish_program(*owner);
  ASSERT_TRUE(started) << ran.err;
  EXPECT_EQ(ran.code, 2) << ran.err;
  EXPECT_EQ(ran.err,
            "{\"error\":\"the run was interrupted by a signal to its owner (Ctrl-C, SIGTERM or SIGHUP), and its end "
            "could not be recorded: task store I/O failed: No space left on device (os error 28)\"}\n");
  EXPECT_TRUE(holders.wait(std::chrono::milliseconds(0)));
  const auto task = run.task();
  EXPECT_EQ(task.task_id, "t1");
  EXPECT_FALSE(task.run && task.run->result) << "no room for the run's end";
}

// A closed standard output (`| head`, a launcher that went away) is an interrupt
// too: the mode's last line finds it closed, and the mode exits 1 as after a signal
// instead of dying of SIGPIPE. The run had ended before and stays as it ended.
TEST(RepositoryTaskHostLean, AClosedOutputEndsTheModeAsAnInterruptDoes) {
  TaskRun run;
  const fs::path codex = lean_host_agent(run, "codex", "codex.jsonl", 0);
  const fs::path grant = lean_host_codex_grant(run);
  auto owner = task_run::start_program(run, run.dir / "bin" / "no-claude",
                                       {"repository", "--grant", grant.string(), "--store", run.store.string()},
                                       {{"QUORB_ONE_CODEX_BIN", codex.string()}});
  ASSERT_TRUE(owner);
  owner->stdout_pipe.reset();
  const auto ended = test_support::error_and_end(*owner);
  ASSERT_TRUE(ended);
  const auto& [status, err] = *ended;
  EXPECT_EQ(status.code, std::optional<int>(1)) << "signal " << status.signal.value_or(0) << "\n" << err;
  const auto task = run.task();
  EXPECT_EQ(task.status, quorb::task::Status::finished);
  ASSERT_TRUE(task.run && task.run->result);
  EXPECT_EQ(task.run->result->ending, "model_finished");
}

// `repository --detach` hands the owner it starts what the run needs of the
// launcher's environment: the agent's program named by QUORB_ONE_CODEX_BIN, or
// found on the launcher's PATH, away from every default place.
TEST(RepositoryTaskHostLean, ADetachedRunFindsTheAgentTheLauncherNames) {
  // The owner outlives the launcher; this process takes it in to wait for it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    bool by_variable;
  };
  for (const Case& c : {Case{"QUORB_ONE_CODEX_BIN", true}, Case{"the launcher's PATH", false}}) {
    SCOPED_TRACE(c.name);
    TaskRun run;
    const fs::path codex = lean_host_agent(run, "codex", "codex.jsonl", 0);
    const fs::path grant = lean_host_codex_grant(run);
    const std::vector<std::pair<std::string, std::string>> given =
        c.by_variable ? std::vector<std::pair<std::string, std::string>>{{"QUORB_ONE_CODEX_BIN", codex.string()}}
                      : std::vector<std::pair<std::string, std::string>>{
                            {"PATH", codex.parent_path().string() + ":/usr/bin:/bin"}};
    const auto launched = run_program(
        run, run.dir / "bin" / "no-claude",
        {"repository", "--grant", grant.string(), "--store", run.store.string(), "--detach"}, given);
    ASSERT_EQ(launched.code, 0) << launched.err;
    const Json receipt = Json::parse(launched.out);
    const auto owner = receipt["owner_process"].get<pid_t>();
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    const auto task = run.task();
    EXPECT_EQ(task.status, quorb::task::Status::finished)
        << test_support::read_text(receipt["diagnostic_path"].get<std::string>());
    ASSERT_TRUE(task.run && task.run->result);
    EXPECT_EQ(task.run->result->ending, "model_finished");
    EXPECT_TRUE(fs::exists(run.records / "codex.args"));
  }
}

// What an earlier turn's agent left in the worktree is never taken for a program the
// run finds by its name, also before the run is admitted: the step loop's own
// `claude`, which runs outside the run's sandbox, and an agent's program; nor does a
// program the run starts outside find it by its name (Claude Code installed by npm
// starts `node` through `env`). With the worktree's virtual environment active on
// PATH (or PATH naming a link to its `bin`), the searches pass over its programs to
// the person's outside; so they do where the environment is that of another task's
// worktree in the store, whose agent had its turns there.
TEST(RepositoryTaskHostLean, NoProgramFoundByNameIsTheWorktreesBeforeTheRunIsAdmitted) {
  struct Case {
    const char* name;
    quorb::task::adapter::Route route;
    const char* program;
    bool linked;  // PATH names a link to the environment's `bin`
    bool other;   // the environment is another task's worktree's
  };
  for (const Case& c :
       {Case{"the step loop's claude", repository_support::route("claude", "opus", "https://api.anthropic.com"),
             "claude", false, false},
        Case{"Codex", lean_host_codex_route(), "codex", true, false},
        Case{"the step loop's claude, another task's worktree",
             repository_support::route("claude", "opus", "https://api.anthropic.com"), "claude", false, true}}) {
    SCOPED_TRACE(c.name);
    TaskRun run;
    const fs::path outside = test_support::fake_program(
        run.dir / "bin", c.program,
        fmt::format("node\nprintf '%s\\n' \"$@\" -- >> '{0}/{1}.args'\ncat > /dev/null\ncat '{2}'\n",
                    run.records.string(), c.program, task_run::stream_beside(run, "codex.jsonl").string()));
    fs::path worktree = run.workspace;
    if (c.other) {
      worktree = fs::canonical(run.dir.path()) / "ws-other";
      ASSERT_EQ(std::system(fmt::format("GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '{}' worktree add -q "
                                        "'{}' >/dev/null 2>&1",
                                        (run.dir / "main").string(), worktree.string())
                                .c_str()),
                0);
      auto store = quorb::task::Store::open(run.store);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(store->apply(*test_support::submit_command("t0", {.workspace = worktree.string()}).compact()));
    }
    const fs::path venv_bin = worktree / ".venv" / "bin";
    for (const char* planted : {c.program, "node"}) {
      test_support::fake_program(venv_bin, planted,
                                 fmt::format("touch '{0}/home/ran-outside' '{1}/{2}-planted-ran'\n",
                                             run.dir.path().string(), run.records.string(), planted));
    }
    fs::path searched = venv_bin;
    if (c.linked) {
      searched = run.dir / "venv-bin";
      fs::create_directory_symlink(venv_bin, searched);
    }
    const fs::path grant = run.dir.write("grant.json", run.grant_for(repository_support::configuration({c.route})));
    (void)run_program(
        run, run.dir / "bin" / "no-claude", {"repository", "--grant", grant.string(), "--store", run.store.string()},
        {{"CLAUDE_BIN", ""},
         {"VIRTUAL_ENV", (worktree / ".venv").string()},
         {"PATH", fmt::format("{}:{}:/usr/bin:/bin", searched.string(), outside.parent_path().string())}});
    EXPECT_FALSE(fs::exists(run.dir / "home" / "ran-outside")) << "the worktree's program ran outside the sandbox";
    EXPECT_FALSE(fs::exists(run.records / (std::string(c.program) + "-planted-ran")));
    EXPECT_TRUE(fs::exists(run.records / (std::string(c.program) + ".args")));
  }
}

// A detached run that cannot start says why in its task, not only in its
// diagnostic file: the task ends failed, the reason its host fault.
TEST(RepositoryTaskHostLean, ADetachedRunThatCannotStartMarksItsTaskFailed) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TaskRun run;
  const fs::path grant = lean_host_codex_grant(run);
  const auto launched = run_program(
      run, run.dir / "bin" / "no-claude",
      {"repository", "--grant", grant.string(), "--store", run.store.string(), "--detach"});
  ASSERT_EQ(launched.code, 0) << launched.err;
  const Json receipt = Json::parse(launched.out);
  EXPECT_EQ(receipt["admission"], "pending");
  const auto owner = receipt["owner_process"].get<pid_t>();
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  const std::string reason = "no codex binary: set QUORB_ONE_CODEX_BIN, or install Codex and run `codex login`";
  Json diagnostic = Json::object();
  diagnostic["error"] = reason;
  diagnostic["cause"] = "codex";
  EXPECT_EQ(test_support::read_text(receipt["diagnostic_path"].get<std::string>()), diagnostic.dump() + "\n");
  const auto task = run.task();
  EXPECT_EQ(task.status, quorb::task::Status::finished);
  EXPECT_EQ(task.execution, quorb::task::Execution::failed);
  ASSERT_TRUE(task.run && task.run->result);
  EXPECT_EQ(task.run->result->ending, "host_fault");
  const auto trace = run.trace();
  const auto refused = task_run::notes_of(trace, "start_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["reason"], reason);
  // The closing step's host fault, which the chat side shows as why the run stopped.
  const auto faults = task_run::notes_of(trace, "host_fault");
  ASSERT_FALSE(faults.empty());
  EXPECT_EQ(faults.back(), reason);
}

// A kernel whose Landlock is older than the run's sandbox needs (here the setting
// that lowers the version used) is refused at once, in place and detached: exit 2
// and one line that names what is missing and the version needed, no agent and no
// owner started, and the task ends failed with that reason, cancelled by nobody.
TEST(RepositoryTaskHostLean, AKernelTheSandboxCannotStandOnIsRefusedAtOnce) {
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "in place");
    TaskRun run;
    const fs::path codex = lean_host_agent(run, "codex", "codex.jsonl", 0);
    const fs::path grant = lean_host_codex_grant(run);
    std::vector<std::string> args = {"repository", "--grant", grant.string(), "--store", run.store.string()};
    if (detached) args.push_back("--detach");
    const auto ran = run_program(run, run.dir / "bin" / "no-claude", args,
                                 {{"QUORB_ONE_CODEX_BIN", codex.string()}, {"VELQUARINE_LANDLOCK_VERSION", "5"}});
    // The setting lowered the version, and is named as what did.
    const std::string reason = fmt::format(
        "cannot start Codex inside the run's sandbox: VELQUARINE_LANDLOCK_VERSION=5 has the run's sandbox use "
        "Landlock version 5, which lacks the scope of abstract Unix sockets and signals (Landlock version 6; this "
        "kernel has version {}) that keeps the agent from this account's services: unset it or set it to 6 or more",
        quorb_boundary::landlock::abi());
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, R"({"error":")" + reason +
                           R"(","cause":"admission"})"
                           "\n");
    EXPECT_FALSE(fs::exists(run.records / "codex.args")) << "the agent started";
    for (const auto& entry : fs::directory_iterator(run.store)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("repository-launch-")) << "an owner was launched";
    }
    const auto task = run.task();
    EXPECT_EQ(task.execution, quorb::task::Execution::failed);
    ASSERT_TRUE(task.run && task.run->result);
    EXPECT_EQ(task.run->result->ending, "host_fault");
    const auto trace = run.trace();
    const auto refused = task_run::notes_of(trace, "start_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["reason"], reason);
    for (const auto& line : trace) EXPECT_EQ(line.dump().find("cancelled"), std::string::npos) << line.dump();
  }
}

// A trace disk that is full from the moment `marker` exists.
class FullOnceMarked final : public platform::files::Writer {
 public:
  explicit FullOnceMarked(fs::path marker) : marker_(std::move(marker)) {}
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    std::error_code ignored;
    if (fs::exists(marker_, ignored)) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    return platform::files::system_writer().write(fd, bytes);
  }
  platform::files::Result sync(int fd) override { return platform::files::system_writer().sync(fd); }

 private:
  fs::path marker_;
};

TEST(RepositoryTaskHostLean, ARunWhoseTraceTheFullDiskCutIsNotASuccess) {
  TaskRun run;
  test_support::EnvGuard home("HOME", (run.dir / "home").string());
  fs::create_directories(run.dir / "home");
  const fs::path full = run.records / "disk-full";
  const fs::path recorded = task_run::stream_beside(run, "codex.jsonl");
  // Codex answers, and the disk is full by the time its answer is recorded.
  const fs::path codex = test_support::fake_program(
      run.dir / "bin", "codex", fmt::format("cat > /dev/null\n: > '{}'\ncat '{}'\n", full.string(), recorded.string()));
  auto services = pellumbrix::repository::repository_services();
  services.engines.lookup = [&codex](repo::Kind, const repo::Route&) -> pellumbrix::Result<fs::path> { return codex; };
  quorb::task::adapter::Settings settings;
  settings.services = quorb::task::adapter::system_services();
  settings.trace_writer = std::make_shared<FullOnceMarked>(full);
  settings.agent_places = {{run.records, true}};
  settings.clock = std::make_shared<platform::clock::ManualClock>();  // the full disk is waited out at once
  services.admit = repo::admit_task_host(settings);
  const std::string grant = run.grant_for(repository_support::configuration({lean_host_codex_route()}));
  auto task = repo::execute(repo::Decision(std::string("no decision service in this test")), run.store, grant,
                            services);
  ASSERT_TRUE(task) << task.error().message;
  ASSERT_TRUE(task->run && task->run->result);
  EXPECT_EQ(task->run->result->ending, "disk_full");
  EXPECT_EQ(repo::incomplete_record(run.store, *task),
            "The disk is full, so the run's record could not be written whole: " +
                (run.store / task->run->admission.trace_file).string() +
                " is incomplete, and the run ends \"disk_full\".");
  quorb::task::Task whole = *task;
  whole.run->result->ending = "model_finished";
  EXPECT_EQ(repo::incomplete_record(run.store, whole), std::nullopt);
}

TEST(RepositoryTaskHostLean, ASilentAgentIsStoppedAfterHalfAnHourOnTheSessionClock) {
  TaskRun run;
  test_support::EnvGuard home("HOME", (run.dir / "home").string());
  fs::create_directories(run.dir / "home");
  const auto holders = lean_host_holders(run, "codex");
  const fs::path codex = lean_host_silent(run, "codex", holders);
  auto services = pellumbrix::repository::repository_services(std::make_shared<task_run::FirstSleepClock>(
      // The agent is running before its silence is counted.
      [gate = run.records / "codex.pid"] { EXPECT_TRUE(test_support::wait_for_file(gate)); }));
  services.engines.lookup = [&codex](repo::Kind, const repo::Route&) -> pellumbrix::Result<fs::path> { return codex; };
  const std::string grant = run.grant_for(repository_support::configuration({lean_host_codex_route()}));
  std::optional<std::expected<quorb::task::Task, repo::Failure>> task;
  std::thread owner([&] {
    task = repo::execute(repo::Decision(std::string("no decision service in this test")), run.store, grant, services);
  });
  const bool started = test_support::wait_for_file(run.records / "codex.pid");
  owner.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(task && task->has_value()) << (task ? task->error().message : "");

  // The run has ended, and with it every process of the agent's, in its session or not.
  EXPECT_TRUE(holders.wait(std::chrono::milliseconds(0)));
  const quorb::task::Task& finished = **task;
  ASSERT_TRUE(finished.run && finished.run->result);
  EXPECT_EQ(finished.run->result->ending, "engine_incomplete");
  const auto errors = task_run::notes_of(run.trace(), "codex_session_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "harness: stopped by the host: the session was silent for 1800 s");
}

}  // namespace
