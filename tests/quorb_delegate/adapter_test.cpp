// The command-line session adapter against fake agent programs: launch, pump,
// steer, close and report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "quorb_delegate/adapter.h"
#include "support/fake_program.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace adapter = quorb_delegate::adapter;
namespace delegate = quorb_delegate::delegate;
namespace kind = quorb_delegate::stream::kind;

std::string recorded_stream(std::string_view name) {
  const auto path = std::filesystem::path(test_support::source_dir) / "tests/quorb_delegate/streams" / name;
  return test_support::read_text(path);
}

class QuorbDelegateAdapter : public ::testing::Test {
 protected:
  test_support::TempDir dir;

  delegate::Cli cli_of(delegate::Agent agent) {
    delegate::Cli cli;
    cli.agent = agent;
    cli.model = "openai/gpt-6-sol";
    cli.workdir = dir.path();
    cli.folder = dir.path();
    cli.folder_text = "scratch";
    cli.requested = std::chrono::seconds(600);
    return cli;
  }

  // An agent that keeps its arguments and standard input, then prints `stream`
  // and exits with `code`.
  std::filesystem::path agent_printing(std::string_view stream, int code) {
    const auto out = dir.write("out.jsonl", stream);
    return test_support::fake_program(dir.path(), "agent",
                                      "printf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\ncat > \"" +
                                          (dir / "stdin").string() + "\"\ncat \"" + out.string() +
                                          "\"\necho 'agent trouble' >&2\nexit " + std::to_string(code) + "\n");
  }

  // Drives the current process to its end as the turn driver does.
  static void run_to_end(adapter::CliSession& session) {
    auto& process = session.processes.back();
    std::uint64_t at = 0;
    while (!process.live->finished()) {
      process.live->await_output();
      session.pump(process.live->take(), at += 50);
    }
    auto live = std::move(*process.live);
    process.live.reset();
    session.close(std::move(live).wait(), at);
  }
};

TEST_F(QuorbDelegateAdapter, CodexTurnEndToEnd) {
  auto cli = cli_of(delegate::Agent::Codex);
  const auto program = agent_printing(recorded_stream("codex.jsonl"), 0);
  adapter::CliSession session(cli, program.string(), {}, "delegate-3");
  ASSERT_TRUE(session.launch(delegate::SessionArg::fresh(), "do the work"));
  EXPECT_FALSE(session.steer("more"));
  EXPECT_EQ(session.steer("more").error(), "this session was not launched to accept messages while it runs");
  run_to_end(session);

  EXPECT_EQ(test_support::read_text(dir / "stdin"), "do the work");
  EXPECT_EQ(test_support::read_text(dir / "args").substr(0, 5), "exec\n");
  EXPECT_EQ(session.session_id(), "0199a1b2-thread");
  std::vector<std::string> kinds;
  for (const auto& event : session.events) kinds.emplace_back(quorb_delegate::stream::kind_name(event.kind));
  EXPECT_EQ(kinds, (std::vector<std::string>{"session_started", "command_started", "command_completed",
                                             "artifact_changed", "assistant_claim", "usage_update", "session_ended"}));
  EXPECT_EQ(session.events.back().kind, quorb_delegate::stream::Kind(kind::SessionEnded{false, std::nullopt}));
  EXPECT_FALSE(session.events.back().offset);

  const auto report = session.report();
  EXPECT_EQ(report.status, delegate::Status::answered());
  EXPECT_EQ(report.summary.text,
            "Reconnecting... 1/5 (stream disconnected before completion)\n\nFixed the parser and ran the tests.");
  EXPECT_NEAR(report.summary.cost_usd.value_or(0), 0.00228, 1e-12);
  EXPECT_EQ(report.notes_tail, "agent trouble\n");
  ASSERT_TRUE(report.stream);
  EXPECT_EQ((*report.stream)->at("path"), "scratch/delegate-3.stream.jsonl");
  EXPECT_EQ((*report.stream)->at("truncated"), false);
  EXPECT_EQ(test_support::read_text(dir / "delegate-3.stream.jsonl"), recorded_stream("codex.jsonl"));
  EXPECT_FALSE(session.report().stream);  // the retainers are gone
}

TEST_F(QuorbDelegateAdapter, ClaudeLimitIsARefusal) {
  auto cli = cli_of(delegate::Agent::Claude);
  const auto program = agent_printing(recorded_stream("claude-429.jsonl"), 1);
  adapter::CliSession session(cli, program.string(), {}, "delegate-1");
  ASSERT_TRUE(session.launch(delegate::SessionArg::fresh(), "hi"));
  run_to_end(session);
  ASSERT_TRUE(std::holds_alternative<kind::SessionEnded>(session.events.back().kind));
  EXPECT_TRUE(std::get<kind::SessionEnded>(session.events.back().kind).error);  // no synthesised end for Claude Code
  const auto report = session.report();
  EXPECT_EQ(report.status, delegate::Status::refused("usage_limit"));
  ASSERT_TRUE(report.summary.limit);
  EXPECT_EQ(report.summary.limit->resets_at, 1'800'000'000u);
  EXPECT_EQ(report.summary.limit->agent, "anthropic");
}

TEST_F(QuorbDelegateAdapter, OpenCodeSynthesisedEndAndResumedRecords) {
  auto cli = cli_of(delegate::Agent::OpenCode);
  const auto program = agent_printing(recorded_stream("opencode-429.jsonl"), 3);
  adapter::CliSession session(cli, program.string(), {}, "delegate-2");
  ASSERT_TRUE(session.launch(delegate::SessionArg::fresh(), ""));
  EXPECT_EQ(test_support::read_text(dir / "stdin"), "");
  run_to_end(session);
  ASSERT_TRUE(session.launch(delegate::SessionArg::resume("ses_open1"), "go on"));
  run_to_end(session);
  EXPECT_NE(test_support::read_text(dir / "args").find("--session\nses_open1\n"), std::string::npos);
  const auto report = session.report();
  EXPECT_EQ(report.status, delegate::Status::refused("usage_limit"));
  ASSERT_TRUE(report.stream);
  EXPECT_EQ((*report.stream)->at("path"), "scratch/delegate-2.stream.jsonl");
  EXPECT_EQ((*report.stream)->at("resumed").at(0).at("path"), "scratch/delegate-2.resume-1.stream.jsonl");
}

TEST_F(QuorbDelegateAdapter, SynthesisedEndFollowsTheExit) {
  for (const int code : {0, 2}) {
    auto cli = cli_of(delegate::Agent::Codex);
    const auto program = agent_printing("{\"type\":\"thread.started\",\"thread_id\":\"t\"}\nno newline", code);
    adapter::CliSession session(cli, program.string(), {}, "delegate-1");
    ASSERT_TRUE(session.launch(delegate::SessionArg::fresh(), "x"));
    run_to_end(session);
    ASSERT_EQ(session.events.size(), 2u);
    EXPECT_EQ(session.events[1],
              (quorb_delegate::stream::Event{2, 1, std::nullopt, kind::SessionEnded{code != 0, std::nullopt}}));
  }
}

TEST_F(QuorbDelegateAdapter, SteeringAClaudeProcess) {
  auto cli = cli_of(delegate::Agent::Claude);
  // Echoes every message line it reads as a result, until its input closes.
  const auto program = test_support::fake_program(
      dir.path(), "claude",
      "while IFS= read -r line; do printf '%s\\n' \"$line\" >> \"" + (dir / "stdin").string() +
          "\"; echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"ok\"}'; done\n");
  adapter::CliSession session(cli, program.string(), {}, "delegate-1");
  session.steerable = true;
  EXPECT_EQ(session.steer("x").error(), "no process is running");
  ASSERT_TRUE(session.launch(delegate::SessionArg::fresh(), "first"));
  auto& process = session.processes.back();
  while (!process.ended && !process.live->finished()) {
    process.live->await_output();
    session.pump(process.live->take(), 10);
  }
  ASSERT_TRUE(session.steer("second \"quoted\""));
  EXPECT_FALSE(process.ended);
  process.live->close_input();
  EXPECT_EQ(session.steer("late").error(), "the running process no longer reads input");
  run_to_end(session);
  EXPECT_EQ(test_support::read_text(dir / "stdin"),
            adapter::user_message("first") + adapter::user_message("second \"quoted\""));
  EXPECT_EQ(session.report().status, delegate::Status::answered());
}

TEST_F(QuorbDelegateAdapter, LaunchFailuresAndTheEmptyReport) {
  auto cli = cli_of(delegate::Agent::Codex);
  adapter::CliSession refused(
      cli, "/bin/true",
      [](platform::process::Command) {
        return std::expected<platform::process::Command, std::string>(std::unexpected("not here"));
      },
      "delegate-1");
  EXPECT_EQ(refused.launch(delegate::SessionArg::fresh(), "x").error(), "not here");
  EXPECT_FALSE(std::filesystem::exists(dir / "delegate-1.stream.jsonl"));

  adapter::CliSession missing(cli, (dir / "no-such-agent").string(), {}, "delegate-1");
  EXPECT_FALSE(missing.launch(delegate::SessionArg::fresh(), "x"));
  EXPECT_TRUE(std::filesystem::exists(dir / "delegate-1.stream.jsonl"));
  EXPECT_TRUE(missing.processes.empty());

  const auto report = missing.report();
  EXPECT_EQ(report.status.display(), "harness: the session was still running");
  EXPECT_FALSE(report.stream);
  EXPECT_EQ(report.summary, delegate::Summary{});
  EXPECT_EQ(missing.stream_name(3), "delegate-1.resume-2.stream.jsonl");
}

}  // namespace
