// The repository mode on the real task adapter host: a Git worktree, a task store
// with a submitted task and its grant, admitted through `admit_task_host`, and the
// whole `pellumbrix repository` run through the built program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "atif/log.h"
#include "nostr/contracts/json.h"
#include "pellumbrix/repository/claude_sdk/live.h"
#include "pellumbrix/repository/claude_sdk/turn.h"
#include "pellumbrix/repository/task_host.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorb/task/store.h"
#include "quorb_sdk/observation.h"
#include "repository_support.h"
#include "support/atif_rules.h"
#include "support/chat_side.h"
#include "support/env.h"
#include "support/fake_claude.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"
#include "task_run.h"

namespace {

namespace fs = std::filesystem;
namespace repo = pellumbrix::repository;
using repository_support::Json;
using task_run::TaskRun;
using task_run::run_program;
using task_run::steps_noting;

TEST(RepositoryTaskHost, TheAdmittedRunServesTheStagesUntilItFinishes) {
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "jfif body";
  TaskRun run(jpeg);
  test_support::ChatSide chat(run.store, "t1");
  quorb::task::adapter::Settings settings;
  settings.services = quorb::task::adapter::system_services();
  auto admitted = repo::admit_task_host(settings)(run.store, run.grant());
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  repo::Host& host = **admitted;
  EXPECT_EQ(host.task_id(), "t1");
  EXPECT_EQ(host.checkout(), run.workspace);
  EXPECT_EQ(host.prompt(), "Make the button send the form.");
  EXPECT_FALSE(host.has_own_checks());

  // The task's images and steering come from the store the chat side writes.
  auto images = host.images();
  ASSERT_TRUE(images.has_value()) << images.error().message();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].media_type, "image/jpeg");
  EXPECT_EQ(std::string((*images)[0].bytes.begin(), (*images)[0].bytes.end()), jpeg);
  chat.steer("Use the blue button.");
  EXPECT_EQ(host.steering(), (std::vector<std::string>{"Use the blue button."}));
  EXPECT_TRUE(host.steering().empty());
  // A line that does not read costs only itself: it is set aside, the run says so,
  // and the message beside it is taken.
  std::ofstream(run.store / "local" / "t1.steer.jsonl", std::ios::binary) << "\xff\n\"Then the red one.\"\n";
  EXPECT_EQ(host.steering(), (std::vector<std::string>{"Then the red one."}));
  EXPECT_EQ(steps_noting(run.trace(), "steer_set_aside"), 1u);
  EXPECT_EQ(test_support::read_text(run.store / "local" / "t1.steer.unread"), "\xff\n");

  // Effects are numbered by the run and their results found again by that id.
  auto id = host.effect("probe", Json{{"n", 1}});
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(host.result(*id, "probe", Json{{"ok", true}}).has_value());
  EXPECT_FALSE(host.result("first", "probe", Json::object()).has_value());
  auto ran = host.command(std::chrono::seconds(30), "printf sent");
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->output, "sent");
  EXPECT_EQ(ran->exit, 0);
  auto read = host.read("form.html", 100);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::optional<std::string>("<form></form>\n"));

  // A run under the boundary gets the adapter host's own engine boundary, and an
  // environment for processes inside it.
  auto boundary = host.engine_boundary({});
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  auto bounded = host.bounded_environment(*boundary);
  ASSERT_TRUE(bounded.has_value()) << bounded.error().message();
  EXPECT_FALSE(bounded->empty());

  // A recorder is the run's next generation: its observations and its pending
  // book belong to this run, and an earlier generation's do not.
  const auto older = host.observations();
  const auto recorder = host.observations();
  EXPECT_EQ(recorder.recorder.turn, 1u);
  EXPECT_EQ(recorder.recorder.generation, older.recorder.generation + 1);
  auto stale = host.pending(older);
  EXPECT_FALSE(stale.has_value());
  auto book = host.pending(recorder);
  ASSERT_TRUE(book.has_value()) << book.error();
  EXPECT_TRUE((*book)->active());
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto opened = (*book)->open("call-1", std::nullopt, "Bash", Json{{"command", "make deploy"}},
                              route_contract::pending::Prompt{"make deploy", "deploys"}, std::nullopt, now);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  chat.watch_until(now + 10);
  ASSERT_TRUE(chat.answer(opened->id.text(), R"({"kind":"allow_once"})"));
  const auto answer = (*book)->wait(*opened);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind(), route_contract::pending::Answer::Kind::AllowOnce);
  std::optional<std::uint64_t> generation;
  EXPECT_TRUE((*book)->with_active([&](std::uint64_t g) { generation = g; }).has_value());
  EXPECT_EQ(generation, recorder.recorder.generation);
  EXPECT_TRUE((*book)->close().has_value());

  // The stop is seen from a watcher thread.
  EXPECT_FALSE(host.cancelled());
  run.cancel();
  bool seen = false;
  std::thread watcher([&] {
    while (!host.cancelled()) std::this_thread::yield();
    seen = true;
  });
  watcher.join();
  EXPECT_TRUE(seen);

  host.set_cost(quorb::task::owner::Cost{250'000, std::nullopt});
  auto task = host.finish("cancelled_or_host_refusal", false, Json{{"why", "cancelled"}});
  ASSERT_TRUE(task.has_value()) << task.error().message();
  ASSERT_TRUE(task->run.has_value() && task->run->result.has_value());
  EXPECT_EQ(task->run->result->engine_microusd, 250'000u);
  EXPECT_TRUE(task->run->result->stop_requested);
  // A finished run admits nothing more.
  EXPECT_TRUE(host.cancelled());
  EXPECT_FALSE(host.append(atif::document::Step::said(atif::document::Source::System, "late")).has_value());
  EXPECT_FALSE(host.finish("model_finished", true, Json::object()).has_value());
}

TEST(RepositoryTaskHost, AWatcherIsAnsweredWhileACommandRunsAndTheStopReachesTheCommand) {
  TaskRun run;
  auto admitted = repo::admit_task_host({})(run.store, run.grant());
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  repo::Host& host = **admitted;
  const fs::path fifo = run.workspace / "gate";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::optional<quorb::task::Result<repo::CommandRun>> ran;
  std::thread owner([&] { ran = host.command(std::chrono::seconds(600), "read line < gate"); });
  // Opening the gate for writing waits until the command reads from it.
  const int gate = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(gate, 0);
  EXPECT_FALSE(host.cancelled()) << "answered while the command holds the run";
  run.cancel();
  owner.join();
  ::close(gate);
  ASSERT_TRUE(ran.has_value() && ran->has_value());
  EXPECT_TRUE((*ran)->timed_out) << "the host stopped the command";
  EXPECT_TRUE(host.cancelled());
}

TEST(RepositoryTaskHost, TheClaudeCodeStageRunsGuardedAndItsObservationsBelongToTheRun) {
  TaskRun run;
  // The fake learns its steps from variables; the stage gives the child only the
  // run's own, so a wrapper sets them. It records in the test's records, which the
  // run gives every agent to write, as the person's settings would.
  quorb::task::adapter::Settings settings;
  settings.agent_places = {{run.records, true}};
  auto admitted = repo::admit_task_host(settings)(run.store, run.grant());
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  repo::Host& host = **admitted;
  test_support::EnvGuard home("HOME", (run.dir / "home").string());
  test_support::FakeClaude fake(run.records / "fake", R"([
      {"expect": {"type": "control_request", "subtype": "initialize"}, "as": "init"},
      {"answer": {"to": "init", "response": {"commands": []}}},
      {"expect": {"type": "user"}, "as": "prompt"},
      {"expect": {"type": "control_request", "subtype": "get_usage"}, "as": "usage"},
      {"answer": {"to": "usage", "response": {}}},
      {"print": {"type": "system", "subtype": "init", "session_id": "s1", "uuid": "u0", "cwd": "/w", "tools": [],
                 "mcp_servers": [], "model": "opus", "permissionMode": "default", "slash_commands": [],
                 "apiKeySource": "none", "claude_code_version": "2", "output_style": "default", "agents": [],
                 "skills": [], "plugins": []}},
      {"print": {"type": "result", "subtype": "success", "is_error": false, "duration_ms": 1, "duration_api_ms": 1,
                 "num_turns": 1, "session_id": "s1", "total_cost_usd": 0.1,
                 "usage": {"input_tokens": 3, "output_tokens": 4}, "modelUsage": {}, "permission_denials": [],
                 "uuid": "u9", "result": "Done."}},
      {"wait_stdin_end": true}])");
  const fs::path installed = fake.install_as(run.dir / "bin", "claude-fake");
  std::string body;
  for (const auto& [name, value] : fake.env()) body += "export " + name + "='" + value + "'\n";
  body += "exec '" + installed.string() + "' \"$@\"\n";
  const fs::path program = test_support::fake_program(run.dir / "bin", "claude", body);

  const auto route = repository_support::route("claude", "opus", "local:claude-agent-sdk");
  repo::claude_sdk::TurnServices services;
  services.person_grace = std::chrono::milliseconds(0);
  const auto turn = repo::claude_sdk::turn(program, host, route, nullptr, services);
  ASSERT_TRUE(std::holds_alternative<repo::Ended>(turn));
  const auto& ended = std::get<repo::Ended>(turn);
  EXPECT_EQ(ended.ending(false).first, "model_finished") << ended.error.value_or("");
  EXPECT_FALSE(host.cancelled()) << "no observation was refused";

  // Claude Code ran in the worktree with the source guard's variables.
  const auto started = fake.start();
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started["cwd"], run.workspace.string());
  EXPECT_EQ(started["env"]["GIT_CEILING_DIRECTORIES"], run.workspace.parent_path().string()) << started["env"].dump();
  auto finished = host.finish("model_finished", true, Json::object());
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_GE(steps_noting(run.trace(), "quorb_observation"), 2u);
  auto recording = atif::log::read(run.store / "t1.1.atif.jsonl");
  ASSERT_TRUE(recording.has_value()) << recording.error().message();
  const Json document = recording->document();
  EXPECT_EQ(test_support::atif_rules::problems(document), std::vector<std::string>{});
  EXPECT_EQ(document["final_metrics"]["total_prompt_tokens"], 3);
  EXPECT_EQ(document["final_metrics"]["total_completion_tokens"], 4);
}

// A claude whose first step changes the form with a command and whose next one
// finishes.
constexpr std::string_view kEditingClaude = R"(#!/bin/bash
IFS= read -r line
state="$(/usr/bin/dirname "$0")/stepped"
if [ ! -e "$state" ]; then
  : > "$state"
  printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"rationale":"edit","commands":["printf \"<form method=post></form>\" > form.html"],"view":[],"freeze_tests":false,"expand":[],"finished":false,"reply":"","ask":"none"},"total_cost_usd":0.125,"usage":{"input_tokens":10,"output_tokens":7}}'
else
  printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"rationale":"done","commands":[],"view":[],"freeze_tests":false,"expand":[],"finished":true,"reply":"The form sends now.","ask":"none"},"total_cost_usd":0.125,"usage":{"input_tokens":10,"output_tokens":7}}'
fi
)";

// What a finished run left: the store's record, the trace it names, the worktree.
void expect_finished_with_the_edit(const TaskRun& run) {
  const auto stored = run.task();
  EXPECT_EQ(stored.status, quorb::task::Status::finished);
  ASSERT_TRUE(stored.run.has_value() && stored.run->result.has_value());
  const auto& result = *stored.run->result;
  EXPECT_EQ(result.ending, "model_finished");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.engine_microusd, 250'000u);
  EXPECT_EQ(test_support::read_text(run.workspace / "form.html"), "<form method=post></form>");

  const auto bytes = platform::files::read_file(run.store / "t1.1.atif.jsonl", SIZE_MAX);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(result.trace_digest, nostr::contracts::json::digest_bytes(*bytes));
  const auto trace = run.trace();
  EXPECT_EQ(steps_noting(trace, "admission"), 1u);
  EXPECT_EQ(steps_noting(trace, "decision_unavailable"), 1u);
  EXPECT_GE(steps_noting(trace, "effect"), 2u);
  EXPECT_EQ(steps_noting(trace, "adapter_summary"), 1u);

  // Its ATIF document keeps the format's rules and counts the model's tokens.
  auto recording = atif::log::read(run.store / "t1.1.atif.jsonl");
  ASSERT_TRUE(recording.has_value()) << recording.error().message();
  const Json document = recording->document();
  EXPECT_EQ(test_support::atif_rules::problems(document), std::vector<std::string>{});
  EXPECT_EQ(document["steps"][0]["source"], "user");
  EXPECT_EQ(document["final_metrics"]["total_completion_tokens"], 14) << document["final_metrics"].dump();
}

TEST(RepositoryTaskHost, TheProgramRunsAGrantedTaskToItsFinish) {
  TaskRun run;
  const fs::path claude = test_support::fake_program(run.dir / "bin", "claude", kEditingClaude);
  const fs::path grant = run.dir.write("grant.json", run.grant());
  const auto ran = run_program(run, claude, {"repository", "--grant", grant.string(), "--store", run.store.string()});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // The task record on standard output is the store's, finished by the run.
  ASSERT_TRUE(ran.out.ends_with("}\n"));
  const Json printed = Json::parse(ran.out);
  EXPECT_EQ(printed["status"], "finished");
  EXPECT_EQ(printed["execution"], "finished");
  expect_finished_with_the_edit(run);
}

TEST(RepositoryTaskHost, AGrantTheHostRefusesIsAnAdmissionFailure) {
  TaskRun run;
  const fs::path claude = test_support::fake_program(run.dir / "bin", "claude", kEditingClaude);
  const fs::path grant = run.dir.write("grant.json", run.grant(1));
  const auto ran = run_program(run, claude, {"repository", "--grant", grant.string(), "--store", run.store.string()});
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.out, "");
  const Json expected{{"error", quorb::task::Error::revision_mismatch().message()}, {"cause", "admission"}};
  EXPECT_EQ(ran.err, expected.dump() + "\n");
  EXPECT_EQ(run.task().status, quorb::task::Status::queued);
  EXPECT_FALSE(fs::exists(run.dir / "bin" / "stepped")) << "no engine ran";
}

TEST(RepositoryTaskHost, ADetachedOwnerRunsTheTaskToItsFinish) {
  // The owner outlives the launcher; this process takes it in to reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TaskRun run;
  const fs::path claude = test_support::fake_program(run.dir / "bin", "claude", kEditingClaude);
  const fs::path grant = run.dir.write("grant.json", run.grant());
  const auto ran = run_program(run, claude,
                               {"repository", "--grant", grant.string(), "--store", run.store.string(), "--detach"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const Json receipt = Json::parse(ran.out);
  ::waitpid(receipt["owner_process"].get<pid_t>(), nullptr, 0);
  // The owner prints the finished task record into its diagnostic file.
  const auto diagnostic = test_support::read_text(receipt["diagnostic_path"].get<std::string>());
  EXPECT_NE(diagnostic.find("\"status\":\"finished\""), std::string::npos) << diagnostic;
  expect_finished_with_the_edit(run);
}

// The delegate recipe end to end through the program: the request names a check,
// no decision service is reachable (decision doors take HTTPS only, and the built
// program trusts no test root), so the run is unjudged, freezes nothing, and the V1
// engine is still briefed with the request.
TEST(RepositoryTaskHost, WithoutADecisionServiceTheRecipeStillBriefsTheEngine) {
  const std::string check = "python3 -m pytest -q tests/test_x.py";
  TaskRun run(std::nullopt, "Make `" + check + "` pass.");
  const fs::path engine = test_support::fake_program(run.dir / "bin", "velquarine",
                                                     fmt::format(R"(
for word in "$@"; do printf '%s\n' "$word"; done > {}
echo '{{"event":"model","model":"m-9"}}'
echo '{{"reply":"done","tokens":3}}'
)",
                                                                 (run.dir / "args").string()));
  const fs::path grant = run.dir.write("grant.json",
                                       run.grant_for(repository_support::configuration(
                                           {repository_support::route("vertex", "opus", "local:quorb-v1")})));
  const auto ran = run_program(run, engine, {"repository", "--grant", grant.string(), "--store", run.store.string()},
                               {{"VELQUARINE_QUORB_CLI", engine.string()}, {"VELQUARINE_CALIBRATION", "off"}});
  ASSERT_TRUE(fs::exists(run.dir / "args")) << ran.err;
  const std::string prompt = test_support::read_text(run.dir / "args");
  const auto step = task_run::step_noting(run.trace(), "delegate_recipe");
  ASSERT_TRUE(step.has_value()) << ran.err;
  const std::string summary = step->value("message", "");
  EXPECT_NE(summary.find("unjudged"), std::string::npos) << summary;
  EXPECT_EQ(prompt.find("## Frozen checks"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(check), std::string::npos) << prompt;
}

}  // namespace
