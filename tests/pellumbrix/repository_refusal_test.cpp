// Starts the repository mode refuses, on the real task store: a computer without
// bubblewrap (for the agent's sandbox, or for the run's own commands) and a workspace
// that is a repository's main checkout. Each is written into its task at once, ended
// failed with its one line, with nothing of the run's confinement built, so that
// `quorb task view`, the chat side and an issue flow waiting on the task read why.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atif/log.h"
#include "pellumbrix/repository/execute.h"
#include "pellumbrix/repository/mode.h"
#include "pellumbrix/repository/task_host.h"
#include "quorb/runs/runner.h"
#include "quorb/task/adapter/host.h"
#include "quorb/task/command.h"
#include "quorb/task/store.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/wall.h"
#include "repository_support.h"
#include "support/atif_rules.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/task_submit.h"
#include "task_run.h"

namespace repository_refusal_test {
namespace {

namespace fs = std::filesystem;
namespace repo = pellumbrix::repository;
using repository_support::Json;
using task_run::TaskRun;

// Both missing-bubblewrap refusals end with this text after their own prefix. The path inside it
// is the one the tests set as the sandbox program, so changing either means changing the other.
constexpr std::string_view kNoBubblewrap =
    "the sandbox program /nonexistent/bwrap is not installed (the package bubblewrap provides it; it keeps the "
    "agent's processes away from this account's keys and other processes)";

// Submits task "t2" for the repository's main checkout beside the run's worktree, and
// gives its grant.
std::string main_checkout_task(const TaskRun& run) {
  quorb::task::Command command = test_support::submit_command(
      "t2", {.workspace = (fs::canonical(run.dir.path()) / "main").string(),
             .model = "opus",
             .title = "Fix the form",
             .prompt = "Make the button send the form."});
  // The checks in this helper are EXPECT, not ASSERT, because a fatal assertion returns without a
  // value and so needs a void function.
  auto opened = quorb::task::Store::open(run.store);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(opened->apply(*command.compact()));
  // Read back after the apply, because the grant must carry the digest and revision the store
  // holds for this task, not values worked out from the command.
  const auto task = *opened->show("t2");
  auto grant = repository_support::grant(
      repository_support::configuration({repository_support::route("claude", "opus", "https://api.anthropic.com")}));
  grant.task_id = "t2";
  grant.intent_digest = task.intent_digest;
  grant.expected_revision = task.revision;
  // Resolves links first: where /bin is a link to /usr/bin, the grant names /usr/bin/bash.
  grant.program = *quorb::task::PathText::from(fs::canonical("/bin/bash"));
  return grant.compact();
}

// Parses each line as its own JSON value. A malformed or blank line throws and fails the test,
// while a file that cannot be opened gives an empty list, which the callers' size checks then
// catch.
std::vector<Json> trace_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

TEST(RepositoryRefusal, AStartTheRunRefusesIsWrittenIntoItsTaskAtOnce) {
  enum class Lacks { agent_sandbox, command_boundary, main_checkout };
  struct Case {
    const char* name;
    Lacks lacks;
  };
  for (const Case& c : {Case{"no bubblewrap for the agent", Lacks::agent_sandbox},
                        Case{"no bubblewrap for the run's commands", Lacks::command_boundary},
                        Case{"a main checkout", Lacks::main_checkout}}) {
    SCOPED_TRACE(c.name);
    TaskRun run;
    // Both fake agents do nothing but create this file, so its absence after the run proves that
    // neither was started. The path is in single quotes because it goes into a shell script.
    const fs::path started = run.records / "started";
    const fs::path agent = test_support::fake_program(run.dir / "bin", "codex",
                                                      fmt::format(": > '{}'\n", started.string()));
    const fs::path claude = test_support::fake_program(run.dir / "bin", "claude",
                                                       fmt::format(": > '{}'\n", started.string()));
    test_support::EnvGuard env;
    env.set("HOME", (run.dir / "home").string()).set("CLAUDE_BIN", claude.string());
    auto services = repo::repository_services();
    // Captures the path by reference, which holds because agent is declared before services in the
    // same loop pass and so outlives it.
    services.engines.lookup = [&agent](repo::Kind, const repo::Route&) -> pellumbrix::Result<fs::path> {
      return agent;
    };
    quorb::task::adapter::Settings settings;
    settings.services = quorb::task::adapter::system_services();
    settings.agent_places = {{run.records, true}};
    // The run's own task is the default. The main checkout case switches to t2, and the checks
    // after the run look the task up by this name.
    std::string task_id = "t1";
    std::string grant;
    std::string line;
    switch (c.lacks) {
      case Lacks::agent_sandbox: {
        // Starts from the real description of this computer and changes just the program path, so
        // the case gives the same refusal whether or not bubblewrap is installed here.
        quorb_boundary::privacy::System without = quorb_boundary::source::this_computer();
        without.sandbox_program = "/nonexistent/bwrap";
        // Captured by value, since the local goes out of scope at the end of this case while the
        // hook is called later, in execute. The inner dereference relies on the nonexistent path
        // being reported as a lack.
        services.sandbox_lacks = [without] {
          return std::optional(quorb_boundary::wall::reason(*quorb_boundary::wall::sandbox_lacks(without)));
        };
        settings.sandbox_program = without.sandbox_program;
        grant = run.grant_for(
            repository_support::configuration({repository_support::route("codex", "opus", "local:codex-session")}));
        line = fmt::format("cannot start Codex inside the run's sandbox: {}", kNoBubblewrap);
        break;
      }
      case Lacks::command_boundary:
        // Here the sandbox_lacks hook stays as repository_services made it and just the host
        // settings name the missing program, so the refusal comes from the boundary around the
        // run's commands and has a different prefix from the agent's.
        settings.sandbox_program = "/nonexistent/bwrap";
        grant = run.grant();
        line = fmt::format("the repository boundary cannot be enforced: {}", kNoBubblewrap);
        break;
      case Lacks::main_checkout: {
        task_id = "t2";
        grant = main_checkout_task(run);
        const std::string main = (fs::canonical(run.dir.path()) / "main").string();
        // The path fills both places: for /tmp/x/main the advice is to add the worktree
        // /tmp/x/main-t2 on branch quorb/t2. It is canonical to match the workspace the task was
        // submitted with.
        line = fmt::format(
            "the workspace is a repository's main checkout, not a linked worktree: make one for the task with `git "
            "-C {0} worktree add -b quorb/t2 {0}-t2` and name that folder as the task's workspace",
            main);
        break;
      }
    }
    // Both admission hooks are made after the switch, so that they get the sandbox program the
    // case chose, and from the same settings, so that the accepting and the refusing path agree on
    // the host.
    services.admit = repo::admit_task_host(settings);
    services.admit_refused = repo::admit_refused_task_host(settings);

    // The decision is an error text instead of a working service. Comparing the failure with the
    // case's own line shows that the refusal is reported, not this text.
    auto refused = repo::execute(repo::Decision(std::string("no decision service in this test")), run.store, grant,
                                 services);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), repo::Failure::of(line, repo::cause::admission)) << refused.error().message;
    EXPECT_FALSE(fs::exists(started)) << "the agent started";

    // Opens the store again to check what was written to disk, not what execute returned.
    auto opened = quorb::task::Store::open(run.store);
    ASSERT_TRUE(opened);
    const auto task = opened->show(task_id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, quorb::task::Status::finished);
    EXPECT_EQ(task->execution, quorb::task::Execution::failed);
    // Fatal, because the lines below go through both optionals.
    ASSERT_TRUE(task->run && task->run->result);
    EXPECT_EQ(task->run->result->ending, "host_fault");
    // This is the exit code recorded in the task. The program's own exit status for a start that
    // failed is 2, checked in the last test.
    EXPECT_EQ(task->run->result->exit_code, 1);
    const auto trace = trace_lines(run.store / task->run->admission.trace_file);
    const auto said = task_run::notes_of(trace, "start_refused");
    // Exactly one note: a refusal recorded twice fails here, and none would leave the index below
    // without an element.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]["reason"], line);
    // Nothing of the run's confinement was built: its commands have no environment.
    EXPECT_EQ(task_run::notes_of(trace, "command_environment"), std::vector<Json>{nullptr});
    // The same trace is read a second time through the log reader, since lines that each parse as
    // JSON can still break the rules for a whole recording.
    auto recording = atif::log::read(run.store / task->run->admission.trace_file);
    ASSERT_TRUE(recording) << recording.error().message();
    EXPECT_EQ(test_support::atif_rules::problems(recording->document()), std::vector<std::string>{});
    // The chat side and a flow waiting on the task read the refusal as a turn that
    // could not start.
    const auto ended = quorb::task::local::run_ending(run.store, *task->run, 1, task->run->admission.workspace.path());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->refused, line);
    // Fatal, because the next check takes the event as a Failure and dereferences it.
    ASSERT_EQ(ended->event.kind(), velquarine_chat::quorb_events::QuorbEvent::Kind::Failure);
    // Compares the prefix and the first 60 characters of the line, leaving the rest of the message
    // open. For the main checkout that part ends at "not a linked ".
    EXPECT_TRUE(ended->event.get<velquarine_chat::quorb_events::Failure>()->message.starts_with(
        "Quorb could not start: " + line.substr(0, 60)));
  }
}

// A detached launch asks the same before its owner starts, and records the refusal
// in the task the same way.
TEST(RepositoryRefusal, ADetachedLaunchWithoutBubblewrapIsRecordedBeforeItsOwnerStarts) {
  TaskRun run;
  test_support::EnvGuard home("HOME", (run.dir / "home").string());
  quorb_boundary::privacy::System without = quorb_boundary::source::this_computer();
  without.sandbox_program = "/nonexistent/bwrap";
  auto services = repo::repository_services();
  // Held by value, like the hook in the test above, so it carries its own copy of the altered
  // description.
  services.sandbox_lacks = [without] {
    return std::optional(quorb_boundary::wall::reason(*quorb_boundary::wall::sandbox_lacks(without)));
  };
  const fs::path devin = test_support::fake_program(run.dir / "bin", "devin", "exit 0\n");
  services.engines.lookup = [&devin](repo::Kind, const repo::Route&) -> pellumbrix::Result<fs::path> { return devin; };
  const std::string grant =
      run.grant_for(repository_support::configuration({repository_support::route("devin", "opus", "local:devin-acp")}));
  const std::string line = fmt::format("cannot start Devin inside the run's sandbox: {}", kNoBubblewrap);
  // Calls the check directly, without execute and without replacing the admission hooks. The
  // refusal has to be returned to the caller and also written to the store, which the lines below
  // read.
  EXPECT_EQ(repo::launch_refusal(run.store, grant, services), repo::Failure::of(line, repo::cause::admission));
  const auto task = run.task();
  EXPECT_EQ(task.execution, quorb::task::Execution::failed);
  ASSERT_TRUE(task.run && task.run->result);
  EXPECT_EQ(task.run->result->ending, "host_fault");
  const auto said = task_run::notes_of(run.trace(), "start_refused");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["reason"], line);
  // One entry holding null is expected, which is not the same as an empty list: the note must be
  // present and say that there is no environment.
  EXPECT_EQ(task_run::notes_of(run.trace(), "command_environment"), std::vector<Json>{nullptr});
}

// The mode's exit status agrees with README's table: 2 for a run that could not start
// (the reason as one JSON line on standard error, nothing on standard output), its
// task ended failed all the same.
TEST(RepositoryRefusal, ARunThatCouldNotStartExitsTwo) {
  // The cases below run the program itself, where the hooks cannot be replaced. On a computer
  // without a working sandbox that lack could be reported in place of the refusals expected here.
  if (auto lacks = quorb_boundary::wall::sandbox_lacks()) {
    GTEST_SKIP() << "this computer cannot hold the run's sandbox: " << quorb_boundary::wall::reason(*lacks);
  }
  struct Case {
    const char* name;
    bool image;
    bool main_checkout;
    // The JSON line expected on standard error. The main checkout case leaves it empty and the
    // loop builds it, as its path is not known until the run's folder exists. For the same reason
    // {plain} stands for a path filled in later.
    std::string error;
    bool plain_origin = false;  // the repository's origin is a folder that is no repository
  };
  // The last error uses the raw string delimiter j because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::vector<Case> cases = {
      {"images no stage takes", true, false,
       R"({"error":"This computer's Quorb routes can't take images. Use Codex or Claude Code for a task with )"
       R"(images.","cause":"configuration"})"},
      {"a main checkout", false, true, ""},
      // Refused at admission, saying why and what to do, never an agent started to
      // fail as the host's fault.
      {"an origin the run's sandbox cannot give", false, false,
       R"j({"error":"cannot start Devin inside the run's sandbox: the repository's origin {plain} is not a Git )j"
       R"j(repository, so the run's sandbox cannot give it to the agent: point the remote at one (`git remote )j"
       R"j(set-url origin PATH`) or remove it (`git remote remove origin`)","cause":"admission"})j",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The space after the last escape matters: a hex escape takes every hex digit that follows, so
    // the "a" would otherwise become part of it.
    TaskRun run(c.image ? std::optional<std::string>("\xff\xd8\xff\xe0 a photo") : std::nullopt);
    const fs::path plain = fs::canonical(run.dir.path()) / "plain";
    if (c.plain_origin) {
      // The folder exists but no repository is made in it, so the origin is refused for what it
      // is, not for being absent.
      fs::create_directories(plain);
      const std::string main = (fs::canonical(run.dir.path()) / "main").string();
      // Git does not check the address when adding a remote, so this succeeds. Setting it on the
      // main checkout is enough, since linked worktrees share that repository's configuration. The
      // two variables keep the user's and the system's Git settings out.
      ASSERT_EQ(std::system(("GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C " + main +
                             " remote add origin " + plain.string())
                                .c_str()),
                0);
    }
    const fs::path devin = test_support::fake_program(run.dir / "bin", "devin", "exit 0\n");
    const fs::path claude = test_support::fake_program(run.dir / "bin", "claude", "exit 0\n");
    const std::string task_id = c.main_checkout ? "t2" : "t1";
    // The helper also submits t2 to the store, so this choice decides which task exists for the
    // check at the end, not just which grant is passed.
    const std::string grant_bytes = c.main_checkout
                                        ? main_checkout_task(run)
                                        : run.grant_for(repository_support::configuration(
                                              {repository_support::route("devin", "opus", "local:devin-acp")}));
    const std::string main = (fs::canonical(run.dir.path()) / "main").string();
    // The doubled braces come out as single ones after formatting. The texts in the table are not
    // formatted, so they have single braces.
    const std::string error =
        c.main_checkout
            ? fmt::format(R"({{"error":"the workspace is a repository's main checkout, not a linked worktree: make )"
                          R"(one for the task with `git -C {0} worktree add -b quorb/t2 {0}-t2` and name that )"
                          R"(folder as the task's workspace","cause":"admission"}})",
                          main)
            : c.error;
    std::string expected = error;
    // 7 is the length of "{plain}". The first occurrence is replaced, and texts without it stay as
    // they are.
    if (const auto at = expected.find("{plain}"); at != std::string::npos) expected.replace(at, 7, plain.string());
    const fs::path grant = run.dir.write("grant.json", grant_bytes);
    const auto ran = task_run::run_program(run, claude,
                                           {"repository", "--grant", grant.string(), "--store", run.store.string()},
                                           {{"DEVIN_BIN", devin.string()}});
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    // Compares the whole of standard error, so an extra warning or a second line fails the case as
    // well as a wrong reason.
    EXPECT_EQ(ran.err, expected + "\n");
    auto opened = quorb::task::Store::open(run.store);
    ASSERT_TRUE(opened);
    const auto task = opened->show(task_id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->execution, quorb::task::Execution::failed);
  }
}

}  // namespace
}  // namespace repository_refusal_test
