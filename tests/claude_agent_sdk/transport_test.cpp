/*
 * Checks how the Claude Code program is found, how its command line and environment are put
 * together, and how a running child is read, written to and stopped. The lookup tests build small
 * folder trees and compare the chosen command, without starting anything. The process tests start
 * a scripted fake through `FakeChild`, whose steps say what the child prints, expects or does, and
 * then read the transport's channel until it ends. Log captures are opened before the action whose
 * records they count, and tests that involve waiting use a clock they control instead of real
 * time.
 */
#include "claude_agent_sdk/transport/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/program_search.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/fake_claude.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace process = claude_agent_sdk::transport::process;
using process::ExecutableConfig;
using process::ProcessTransport;
using process::ProgramCommand;
using process::ProgramSearch;
using Json = nlohmann::ordered_json;

// One folder tree serves all cases: a folder with runnable programs, one whose `claude` is not
// executable, a home that links to a real program, a home whose link leads nowhere, and a system
// candidate.
TEST(ProgramLookup, WhereTheProgramComesFrom) {
  test_support::TempDir dir;
  const auto with_bun = dir / "with-bun";
  test_support::fake_program(with_bun, "bun", "exit 0");
  test_support::fake_program(with_bun, "claude", "exit 0");
  const auto plain_file = dir / "not-executable";
  std::filesystem::create_directories(plain_file);
  dir.write("not-executable/claude", "#!/bin/sh\n");
  const auto home = dir / "home";
  std::filesystem::create_directories(home / ".claude/local");
  std::filesystem::create_symlink(with_bun / "claude", home / ".claude/local/claude");
  const auto dangling_home = dir / "dangling";
  std::filesystem::create_directories(dangling_home / ".claude/local");
  // The target is never created, so the link itself is there but following it finds nothing. The
  // lookup has to go on to the system candidate.
  std::filesystem::create_symlink(dir / "gone", dangling_home / ".claude/local/claude");
  const auto system_dir = dir / "usr-local-bin-claude";
  std::filesystem::create_directories(system_dir);  // a folder counts: only existence is asked

  struct Case {
    std::string name;
    ExecutableConfig executable;
    ProgramSearch search;
    // No value means the lookup must fail with the "not found" error.
    std::optional<ProgramCommand> expected;
  };
  // Each case gives the configuration as path, runtime and arguments, then the search as PATH,
  // home and system candidates. With "/opt/cli/cli.js", no runtime and bun on PATH, the result is
  // `bun --x /opt/cli/cli.js`: the arguments go before the script. A named runtime wins over bun,
  // node is the fallback even without a PATH, and a path not ending in ".js" is run directly.
  // Without a path, PATH is tried first, then home, then the system candidates.
  const std::vector<Case> cases = {
      {"script with bun on PATH",
       {"/opt/cli/cli.js", std::nullopt, {"--x"}},
       {with_bun.string(), "", {}},
       ProgramCommand{"bun", {"--x", "/opt/cli/cli.js"}}},
      {"script without bun or node",
       {"/opt/cli/cli.js", std::nullopt, {}},
       {std::nullopt, "", {}},
       ProgramCommand{"node", {"/opt/cli/cli.js"}}},
      {"script with a runtime",
       {"/opt/cli/cli.js", "deno", {"run"}},
       {with_bun.string(), "", {}},
       ProgramCommand{"deno", {"run", "/opt/cli/cli.js"}}},
      {"native program",
       {"/opt/cli/claude", std::nullopt, {"--x"}},
       {with_bun.string(), "", {}},
       ProgramCommand{"/opt/cli/claude", {"--x"}}},
      {"claude on PATH, first executable wins",
       {},
       {plain_file.string() + ":" + with_bun.string(), "", {}},
       ProgramCommand{(with_bun / "claude").string(), {}}},
      {"home candidate through a link",
       {},
       {plain_file.string(), home.string(), {system_dir.string()}},
       ProgramCommand{(home / ".claude/local/claude").string(), {}}},
      {"a dangling link does not count",
       {},
       {std::nullopt, dangling_home.string(), {system_dir.string()}},
       ProgramCommand{system_dir.string(), {}}},
      {"nothing anywhere", {}, {std::nullopt, "", {(dir / "none").string()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = ProcessTransport::build_command(c.executable, c.search);
    if (c.expected) {
      // The result is dereferenced on the next line, so a failed lookup must end the test here;
      // the case name tells which row it was.
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().message();
      EXPECT_EQ(*found, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(found.has_value()) << c.name;
      EXPECT_EQ(found.error().message(),
                "claude executable not found: Could not find 'claude' executable. Install Claude Code CLI or provide "
                "explicit path.");
    }
  }
}

TEST(ProgramLookup, TheHomeCandidateWithoutAHomeIsAtTheRoot) {
  // With no PATH and no system candidates, only the home candidate is left. An empty home puts it
  // at "/.claude/local/claude", not at a path relative to the working directory.
  const ProgramSearch search{std::nullopt, "", {}};
  auto found = ProcessTransport::build_command({}, search);
  // Nothing else is looked at, so the result says whether "/.claude/local/claude" exists.
  EXPECT_EQ(found.has_value(), std::filesystem::exists("/.claude/local/claude"));
}

// The home and system candidates are the search's like the PATH's: none a wall of
// the run lets anyone write is taken.
TEST(ProgramLookup, TheFixedCandidatesAreHeldToTheSearchRule) {
  test_support::TempDir dir;
  // The root is resolved first, so the marked folder and the candidates are built from the same
  // link-free path even if the temporary folder is reached through a link.
  const auto root = std::filesystem::canonical(dir.path());
  test_support::fake_program(root / "home/.claude/local", "claude", "exit 0");
  const auto system = test_support::fake_program(root / "system", "claude", "exit 0");
  // The mark is on ".claude", two levels above the program, so the refusal below also shows that a
  // mark covers what lies beneath the folder.
  const std::filesystem::path marked[] = {root / "home/.claude"};
  // The mark is not part of the `ProgramSearch` passed below. It is state kept by the program
  // search itself, so it must be set before `build_command` is called.
  platform::program_search::mark_written(marked);
  auto found = ProcessTransport::build_command({}, ProgramSearch{std::nullopt, (root / "home").string(), {}});
  EXPECT_FALSE(found.has_value());
  // The same marked home with a system candidate added: the refused entry is skipped and does not
  // end the search.
  found = ProcessTransport::build_command({}, ProgramSearch{std::nullopt, (root / "home").string(), {system.string()}});
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->program, system.string());
}

TEST(ChildCommand, EnvironmentChangesInOrder) {
  test_support::EnvGuard env;
  // These are the parent's variables, which the child would inherit: one that must not get through
  // by itself, one that must, and one that is replaced by default.
  env.set("I40_TEST_API_KEY", "secret").set("ANTHROPIC_API_KEY", "kept").set("BROWSER", "firefox");
  const ProgramCommand found{"/bin/true", {"lead"}};
  // NO_OPEN_BROWSER is both in the list to remove and in the pairs to set, and ends as "0", so
  // removals are applied before the given pairs. BROWSER is only removed, which takes away the
  // default value as well.
  const auto command = ProcessTransport::command_for(
      found, {"--a"}, std::string("/tmp"), {"BROWSER", "NO_OPEN_BROWSER", "HOME"},
      ProcessTransport::EnvPairs{{"NO_OPEN_BROWSER", "0"}, {"I40_TEST_API_KEY", "given"}});
  // The arguments found with the program come before those of the caller.
  EXPECT_EQ(command.arguments(), (std::vector<std::string>{"lead", "--a"}));
  EXPECT_EQ(command.directory(), std::filesystem::path("/tmp"));
  struct Case {
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"BROWSER", std::nullopt},     {"NO_OPEN_BROWSER", "0"},      {"HOME", std::nullopt},
      {"ANTHROPIC_API_KEY", "kept"}, {"I40_TEST_API_KEY", "given"},
  };
  for (const auto& c : cases) EXPECT_EQ(command.env_value(c.name), c.value) << c.name;
  // With nothing removed or given, the defaults show: "firefox" is replaced by "true",
  // NO_OPEN_BROWSER is "1", and I40_TEST_API_KEY is withheld although the parent has it. Above it
  // reached the child only because it was passed explicitly.
  const auto plain = ProcessTransport::command_for(found, {}, std::nullopt, {}, std::nullopt);
  EXPECT_EQ(plain.env_value("BROWSER"), "true");
  EXPECT_EQ(plain.env_value("NO_OPEN_BROWSER"), "1");
  EXPECT_EQ(plain.env_value("I40_TEST_API_KEY"), std::nullopt);
}

// A transport over the fake, started as a JavaScript entry file with Node.
struct FakeChild {
  // The order of these members matters. The fake is built inside the folder, so the folder comes
  // first; destruction runs in reverse, so the transport goes before the fake and the folder it
  // was started in.
  test_support::TempDir dir;
  test_support::FakeClaude fake;
  std::unique_ptr<ProcessTransport> transport;

  explicit FakeChild(std::string_view steps, ProcessTransport::Settings settings = {}) : fake(dir.path(), steps) {
    ExecutableConfig executable{test_support::FakeClaude::script(), test_support::node_program(), {}};
    const auto variables = fake.env();
    ProcessTransport::EnvPairs env(variables.begin(), variables.end());
    auto spawned = ProcessTransport::spawn_with(executable, {"--verbose"}, dir.path().string(), {}, env,
                                                std::move(settings));
    // A constructor cannot use the ASSERT macros, which return from the function. A failed start
    // is recorded here and leaves `transport` null, so each test asserts on it before use.
    EXPECT_TRUE(spawned.has_value()) << spawned.error().message();
    if (spawned) transport = std::move(*spawned);
  }

  // Every item of the channel until it ends: a message's type, or an error's display.
  std::vector<std::string> items() {
    std::vector<std::string> out;
    auto rx = transport->take_stdout_rx();
    // `item` is an optional around an expected: an empty optional is the end of the channel, while
    // an item without a value is an error that was delivered as an item.
    while (auto item = rx->pop()) {
      if (!item->has_value()) {
        out.push_back(item->error().message());
      } else if (const auto* sdk = (*item)->sdk()) {
        out.push_back(std::string(sdk->type()));
      } else {
        out.push_back("control");
      }
    }
    return out;
  }
};

TEST(ProcessTransport, ReadsLinesUntilTheOutputEnds) {
  // The capture has to exist before the child is started, because the "Spawning" record checked
  // below is written during the start.
  platform::log::Capture capture("claude_agent_sdk");
  // The two empty lines produce no item, and the 1048576-byte padding passes under the default
  // line limit. The line that is not JSON gives an error item, yet "last" still arrives, so such a
  // line does not stop the reading.
  FakeChild child(R"([
    {"print": "{\"type\":\"keep_alive\"}"},
    {"print": ""}, {"print": ""},
    {"print_hex": "7b2274797065223a2263726c66227d0d0a"},
    {"print_padded": {"bytes": 1048576}},
    {"print": "plain words"},
    {"print": {"type": "last"}},
    {"exit": 0}
  ])");
  ASSERT_TRUE(child.transport);
  EXPECT_EQ(child.items(), (std::vector<std::string>{"control", "crlf", "padded_test",
                                                     "unrecognized protocol message type=None: plain words", "last"}));
  EXPECT_FALSE(child.transport->take_stdout_rx()->pop().has_value());  // a later receiver is over at once
  EXPECT_EQ(capture.with_message("CLI stdout closed").size(), 1U);
  const auto unrecognized = capture.with_message("Unrecognized JSONL message");
  ASSERT_EQ(unrecognized.size(), 1U);
  EXPECT_EQ(unrecognized[0].text("line"), "plain words");
  const auto spawning = capture.with_message("Spawning Claude Code CLI");
  ASSERT_EQ(spawning.size(), 1U);
  EXPECT_EQ(spawning[0].text("extra_args"), R"(["--verbose"])");
  const Json start = child.fake.start();
  // The fake sees only the caller's argument; the script path that Node was given is not in its
  // list.
  EXPECT_EQ(start["argv"], Json::parse(R"(["--verbose"])"));
  EXPECT_EQ(start["cwd"], child.dir.path().string());
  EXPECT_EQ(start["env"]["BROWSER"], "true");
}

TEST(ProcessTransport, ReadingStopsAtABadLine) {
  struct Case {
    std::string steps;
    std::string error;
  };
  // Every script tries to get past the bad line, and "after" must never show up. Unlike a line
  // that is merely not JSON, an overlong line or invalid UTF-8 ends the channel. In the last case
  // 10000 hex digits make 5000 bytes, over the limit of 4096 without any line feed.
  const std::vector<Case> cases = {
      {R"([{"print": {"type": "first"}}, {"print_padded": {"bytes": 5000}}, {"print": {"type": "after"}}])",
       "failed to read from stdout: a line of Claude Code's output exceeds 4096 bytes"},
      {R"([{"print": {"type": "first"}}, {"print_hex": "7b2278223a22ff227d0a"}, {"print": {"type": "after"}}])",
       "failed to read from stdout: stream did not contain valid UTF-8"},
      // No line feed at all: the unfinished line alone passes the limit.
      {R"([{"print": {"type": "first"}}, {"print_hex": ")" + std::string(10000, 'a') + R"("}])",
       "failed to read from stdout: a line of Claude Code's output exceeds 4096 bytes"},
  };
  for (const auto& c : cases) {
    platform::log::Capture capture("claude_agent_sdk");
    // The small limit of 4096 bytes lets short scripts exceed it.
    FakeChild child(c.steps, ProcessTransport::Settings{platform::clock::system(), 4096});
    ASSERT_TRUE(child.transport);
    EXPECT_EQ(child.items(), (std::vector<std::string>{"first", c.error})) << c.steps;
    EXPECT_EQ(capture.with_message("Error reading from CLI stdout").size(), 1U);
  }
}

TEST(ProcessTransport, ClosedOutputEndsTheChannelWithoutAnError) {
  // The script closes its output without an exit step, so the end of the channel comes from the
  // closed pipe and not from an exit status.
  FakeChild child(R"([{"print": {"type": "only"}}, {"close_stdout": true}])");
  ASSERT_TRUE(child.transport);
  EXPECT_EQ(child.items(), std::vector<std::string>{"only"});
}

TEST(ProcessTransport, TheChildsEndKeepsItsStatusAndTheLastLinesOfItsStandardError) {
  std::string lines;
  // The doubled backslash leaves a backslash and an "n" in the script, which its JSON reader turns
  // into the line feed. A real line feed would not be allowed inside a JSON string.
  for (int i = 1; i <= 10; ++i) lines += "line " + std::to_string(i) + "\\n";
  FakeChild child(
      R"([{"print": {"type": "only"}}, {"stderr": ")" + lines + std::string(500, 'x') + R"("}, {"exit": 3}])",
      ProcessTransport::Settings{std::make_shared<test_support::BlockingClock>(), ProcessTransport::kDefaultLineLimit});
  ASSERT_TRUE(child.transport);
  EXPECT_EQ(child.items(), std::vector<std::string>{"only"});
  // The hour is only an upper bound, measured on a clock this test never advances, so the call
  // must return because the child has ended.
  const auto end = child.transport->child_end(std::chrono::hours(1));
  ASSERT_TRUE(end.status);
  EXPECT_EQ(end.status->code, 3);
  std::vector<std::string> expected;
  for (int i = 4; i <= 10; ++i) expected.push_back("line " + std::to_string(i));
  expected.push_back(std::string(ProcessTransport::kTailLineBytes, 'x'));
  EXPECT_EQ(end.stderr_tail, expected) << "the last 8 lines, each cut to 400 bytes, the unfinished last one too";
  // Asked again after `child_end`, the transport still reports 3: the status is stored and not
  // used up by the first call.
  EXPECT_EQ(child.transport->exit_error(std::chrono::hours(1)).exit_code(), 3);
}

TEST(ProcessTransport, SendWritesOneLineAndReportsAGoneReader) {
  FakeChild child(R"([{"expect": {"type": "keep_alive"}}, {"print": {"type": "got"}}, {"exit": 0}])");
  ASSERT_TRUE(child.transport);
  // Opened after the start, so the capture holds what is logged from the send onwards.
  platform::log::Capture capture("claude_agent_sdk");
  ASSERT_TRUE(
      child.transport->send(claude_agent_sdk::protocol::StdinMessage{claude_agent_sdk::protocol::KeepAliveMessage{}}));
  EXPECT_EQ(child.items(), std::vector<std::string>{"got"});  // the child read the line, answered and exited
  EXPECT_EQ(capture.with_message("Sending message to CLI")[0].text("json"), R"({"type":"keep_alive"})");
  EXPECT_EQ(child.fake.received(), std::vector<Json>{Json::parse(R"({"type":"keep_alive"})")});
  // The reader reaped the child once it ended; its pipe has no reader any more.
  child.transport->kill_group();
  auto refused =
      child.transport->send(claude_agent_sdk::protocol::StdinMessage{claude_agent_sdk::protocol::KeepAliveMessage{}});
  ASSERT_FALSE(refused.has_value());
  // The write to a pipe without a reader must come back as an ordinary error. If SIGPIPE kept its
  // default action, the test process would end before this line.
  EXPECT_EQ(refused.error().message(), "failed to write to stdin: Broken pipe (os error 32)");
}

// A zombie still has its entry under /proc, so a missing entry means that the child has been
// reaped as well as ended.
bool process_exists(std::int32_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

TEST(ProcessTransport, KillEndsTheWholeGroupAndReapsTheChild) {
  auto clock = std::make_shared<test_support::BlockingClock>();
  // The child ignores SIGTERM and starts a child of its own, so neither the polite signal nor
  // killing just one process would empty the group. "ready" is printed last, so receiving it means
  // both are in place.
  FakeChild child(R"([{"ignore_term": true}, {"child": true}, {"print": {"type": "ready"}}])",
                  ProcessTransport::Settings{clock, ProcessTransport::kDefaultLineLimit});
  ASSERT_TRUE(child.transport);
  auto rx = child.transport->take_stdout_rx();
  ASSERT_TRUE(rx->pop().has_value());  // the child and its own child are running
  const auto group = child.transport->process_group();
  ASSERT_TRUE(group.has_value());
  EXPECT_TRUE(platform::process::group_alive(*group));
  // Computed before the killer thread starts. The clock stands still until it is advanced, so this
  // is exactly the deadline `kill_group` will wait for.
  const auto grace_ends = clock->now() + ProcessTransport::kStopGrace;
  // `kill_group` blocks until the grace has passed on the clock, so it needs its own thread while
  // this one moves the clock.
  std::jthread killer([&] { child.transport->kill_group(); });
  // The child ignores SIGTERM, so the stop waits out its grace on the clock.
  ASSERT_TRUE(clock->await_deadline(grace_ends));
  clock->advance(ProcessTransport::kStopGrace);
  // The join comes before the checks, since the group is only sure to be gone once `kill_group`
  // has returned.
  killer.join();
  EXPECT_FALSE(platform::process::group_alive(*group));
  // The group's id is also the process id of its leader, the child, so it can be looked up as a
  // process.
  EXPECT_FALSE(process_exists(*group));  // reaped: no zombie left
  EXPECT_FALSE(rx->pop().has_value());
  child.transport->kill_group();  // again: nothing left to do
}

}  // namespace
