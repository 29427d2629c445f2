#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "shell_job.h"
#include "supervise/group.h"
#include "supervise/job.h"
#include "supervise/supervise.h"
#include "support/blocking_clock.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using supervise::Ending;
using supervise::job::Job;
using supervise_test::shell_job;

// The group id a script printed as its first line (its own $$).
std::int32_t first_line_number(const std::string& text) { return std::stoi(text.substr(0, text.find('\n'))); }

TEST(Ending, DisplayAndDebugTexts) {
  struct Case {
    Ending ending;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Ending::exited(3), "exit 3", "Exited(Some(3))"},
      {Ending::exited(-1), "exit -1", "Exited(Some(-1))"},
      {Ending::exited(std::nullopt), "stopped by a signal", "Exited(None)"},
      {Ending::timed_out(), "timed out", "TimedOut"},
      {Ending::failed("No such file \"x\"\n\\\x1b"), "failed: No such file \"x\"\n\\\x1b",
       "Failed(\"No such file \\\"x\\\"\\n\\\\\\u{1b}\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ending.display(), c.display);
    EXPECT_EQ(c.ending.debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.ending), c.display);
  }
}

TEST(Job, EndingsOfRealPrograms) {
  struct Case {
    std::string script;
    std::chrono::nanoseconds timeout;
    Ending ending;
  };
  const Case cases[] = {
      {"exit 3", 15s, Ending::exited(3)},
      {"echo out; echo err >&2; exit 0", 15s, Ending::exited(0)},
      {"kill -9 $$", 15s, Ending::exited(std::nullopt)},
      {"sleep 0.2", supervise::no_timeout, Ending::exited(0)},
      {"sleep 30", 0ns, Ending::timed_out()},  // a deadline that has passed at the start
  };
  for (const auto& c : cases) {
    // On a clock that only the test moves: no case waits for a deadline or a grace.
    auto clock = std::make_shared<test_support::BlockingClock>();
    const auto ended = shell_job(c.script, c.timeout, clock).run();
    EXPECT_EQ(ended.ending, c.ending) << c.script << " ended " << ended.ending.debug();
    EXPECT_EQ(ended.elapsed, 0ns) << c.script;
    EXPECT_FALSE(ended.memory.has_value());
  }
  const auto both = shell_job("echo out; echo err >&2").run();
  EXPECT_EQ(both.out.text, "out\n");
  EXPECT_EQ(both.err.text, "err\n");
  EXPECT_EQ(both.err.total, 4u);
}

TEST(Job, MissingProgramFailsWithTheSystemsText) {
  Job job("pbx-no-such-program-anywhere");
  const auto ended = job.run();
  EXPECT_EQ(ended.ending, Ending::failed("No such file or directory (os error 2)"));
  EXPECT_EQ(ended.out, supervise::Captured{});
  EXPECT_EQ(ended.err, supervise::Captured{});
  EXPECT_FALSE(ended.memory.has_value());  // even with the default cap armed
}

// A leader that ignores SIGTERM is killed 250 ms later, with the background
// process it left in its group.
TEST(Job, TimeOutKillsAStubbornGroup) {
  test_support::TempDir dir;
  auto clock = std::make_shared<test_support::BlockingClock>();
  const auto ready = dir / "ready";
  const Job job = shell_job("echo $$; trap '' TERM; sleep 30 & : > " + ready.string() + "; sleep 30", 1s, clock);
  const auto start = clock->now();
  std::optional<supervise::Ended> ended;
  std::jthread runner([&] { ended = job.run(); });
  ASSERT_TRUE(test_support::wait_for_file(ready));  // SIGTERM is ignored from here on
  ASSERT_TRUE(clock->await_deadline(start + 1s));
  clock->advance(1s);
  ASSERT_TRUE(clock->await_deadline(start + 1s + 250ms));  // the grace after SIGTERM
  clock->advance(250ms);
  runner.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->ending, Ending::timed_out());
  EXPECT_EQ(ended->elapsed, 1250ms);
  EXPECT_FALSE(supervise::group::running(first_line_number(ended->out.text)));
}

TEST(Job, ExitingLeaderTakesItsGroupAlong) {
  // The background sleep holds standard output open; it dies with the group, so
  // its stream is not waited for (on a clock that only the test moves).
  auto clock = std::make_shared<test_support::BlockingClock>();
  const auto ended = shell_job("echo $$; sleep 30 & exit 4", 15s, clock).run();
  EXPECT_EQ(ended.elapsed, 0ns);
  EXPECT_EQ(ended.ending, Ending::exited(4));
  EXPECT_FALSE(supervise::group::running(first_line_number(ended.out.text)));
}

// A process that left the group holds both streams: each is abandoned after its
// 250 ms.
TEST(Job, OutputHeldByAnEscapedProcessIsAbandoned) {
  test_support::TempDir dir;
  auto clock = std::make_shared<test_support::BlockingClock>();
  const auto pid_file = dir / "escaped.pid";
  const Job job = shell_job("setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 30' & while [ ! -s " +
                                pid_file.string() + " ]; do sleep 0.01; done; echo done",
                            supervise::no_timeout, clock);
  const auto start = clock->now();
  std::optional<supervise::Ended> ended;
  std::jthread runner([&] { ended = job.run(); });
  ASSERT_TRUE(clock->await_deadline(start + 250ms));  // standard output
  clock->advance(250ms);
  ASSERT_TRUE(clock->await_deadline(start + 500ms));  // standard error
  clock->advance(250ms);
  runner.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->ending, Ending::exited(0));
  EXPECT_EQ(ended->out.text, "done\n");
  EXPECT_EQ(ended->elapsed, 500ms);
  const std::string escaped = test_support::read_text(pid_file);
  ASSERT_FALSE(escaped.empty());
  ::kill(std::stoi(escaped), SIGKILL);
}

TEST(Job, OutputCap) {
  struct Case {
    std::size_t limit;
    std::size_t produced;
    bool truncated;
  };
  const Case cases[] = {{65'536, 65'536, false}, {65'536, 65'537, true}, {0, 10, true}, {16, 0, false}};
  for (const auto& c : cases) {
    Job job = shell_job("head -c " + std::to_string(c.produced) + " /dev/zero | tr '\\0' a");
    job.limits.output = c.limit;
    const auto ended = job.run();
    EXPECT_EQ(ended.out.total, c.produced);
    EXPECT_EQ(ended.out.truncated, c.truncated);
    EXPECT_EQ(ended.out.text, std::string(std::min(c.limit, c.produced), 'a'));
    const std::string marked = ended.out.marked();
    if (c.truncated) {
      EXPECT_EQ(marked, ended.out.text + "\n\u2026truncated, " + std::to_string(c.produced) + " bytes in all");
    } else {
      EXPECT_EQ(marked, ended.out.text);
    }
  }
}

TEST(Sink, KeepsTheHeadAsText) {
  struct Case {
    std::string chunk;
    std::size_t limit;
    std::string text;
    bool truncated;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h", true},              // "é" cut in half: dropped
      {"\xE2\x82\xAC", 3, "\xE2\x82\xAC", false},  // exactly a whole character
      {"\xE2\x82", 8, "", true},                   // the stream itself ended mid-character
      {"a\xFF"
       "b",
       8, "a" + replacement + "b", false},  // an invalid byte in the middle
      // A cut character is dropped after earlier invalid bytes too.
      {"a\xFF"
       "b\xE2\x82\xAC",
       5, "a" + replacement + "b", true},
      {"\xC0x\xF0\x9F\x98\x80", 5, replacement + "x", true},
      {"a\xFF\xE2\x82", 8, "a" + replacement, true},
      // Bytes at the end that no character starts with are invalid, not cut.
      {"ab\xE0\x80", 8, "ab" + replacement + replacement, false},
      {"ab\xE2\x82\xAC\x82", 8, "ab\xE2\x82\xAC" + replacement, false},
      {"ab\xF5\x80", 8, "ab" + replacement + replacement, false},
  };
  for (const auto& c : cases) {
    supervise::Sink sink{{}, 0, c.limit, 0, {}};
    sink.sank(c.chunk);
    const auto captured = sink.captured();
    EXPECT_EQ(captured.text, c.text) << testing::PrintToString(c.chunk);
    EXPECT_EQ(captured.total, c.chunk.size());
    EXPECT_EQ(captured.truncated, c.truncated) << testing::PrintToString(c.chunk);
  }
}

// With a tail kept, the end of a long stream survives beside its head, fed whole or
// in small pieces alike.
TEST(Sink, KeepsTheTailWhenAsked) {
  struct Case {
    std::string stream;
    std::size_t limit, tail_limit;
    std::string text, tail;
    bool truncated;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abcdefghij", 3, 4, "abc", "ghij", true},
      {"abcdefg", 3, 4, "abcdefg", "", false},              // head and tail meet: whole
      {"ab\xE2\x82", 8, 4, "ab" + replacement, "", false},  // a whole stream cut off mid-character
      {"ab\xC3\xA9"
       "cdefg\xC3\xA9",
       3, 4, "ab", "fg\xC3\xA9", true},
      {"abcdefgh\xE2\x82\xAC"
       "xy",
       2, 4, "ab", "xy", true},  // the tail starts past a cut character
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {c.stream.size(), std::size_t{1}}) {
      supervise::Sink sink{{}, 0, c.limit, c.tail_limit, {}};
      for (std::size_t at = 0; at < c.stream.size(); at += piece)
        sink.sank(std::string_view(c.stream).substr(at, piece));
      const auto captured = sink.captured();
      EXPECT_EQ(captured.text, c.text) << testing::PrintToString(c.stream) << " in pieces of " << piece;
      EXPECT_EQ(captured.tail, c.tail) << testing::PrintToString(c.stream) << " in pieces of " << piece;
      EXPECT_EQ(captured.truncated, c.truncated) << testing::PrintToString(c.stream);
      EXPECT_EQ(captured.total, c.stream.size());
    }
  }
  supervise::Captured cut{"ab", 10, true, "ij"};
  EXPECT_EQ(cut.marked(), "ab\n\u2026truncated, 10 bytes in all\nij");
}

// A stop request is treated as abandoning the job: the stop sequence, then
// `TimedOut`.
TEST(Job, CancelStopsTheGroup) {
  test_support::TempDir dir;
  auto clock = std::make_shared<test_support::BlockingClock>();
  const auto ready = dir / "ready";
  const Job job = shell_job("echo $$; trap '' TERM; : > " + ready.string() + "; sleep 30", 15s, clock);
  const auto start = clock->now();
  std::stop_source source;
  std::optional<supervise::Ended> ended;
  std::jthread runner([&] { ended = job.run(source.get_token()); });
  ASSERT_TRUE(test_support::wait_for_file(ready));
  source.request_stop();
  ASSERT_TRUE(clock->await_deadline(start + 250ms));  // the grace after SIGTERM
  clock->advance(250ms);
  runner.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->ending, Ending::timed_out());
  EXPECT_EQ(ended->elapsed, 250ms);
  EXPECT_FALSE(supervise::group::running(first_line_number(ended->out.text)));
}

// An interrupt lets the program clean up and end by itself: SIGINT to the group,
// then the wait goes on; a program that ignores it is ended by `force`.
TEST(Job, InterruptLetsTheProgramEndByItselfUntilForced) {
  for (const bool ignores : {false, true}) {
    SCOPED_TRACE(ignores ? "ignores SIGINT" : "cleans up on SIGINT");
    test_support::TempDir dir;
    const auto ready = dir / "ready";
    const std::string trap = ignores ? "trap '' INT" : "trap 'echo cleaned up; exit 5' INT";
    // `wait` takes a trapped signal at once, also one that came before it began.
    const Job job = shell_job("echo $$; " + trap + "; : > " + ready.string() + "; sleep 30 & wait", 15s);
    std::stop_source interrupt;
    std::stop_source force;
    std::optional<supervise::Ended> ended;
    std::jthread runner([&] { ended = job.run_interrupting(interrupt.get_token(), force.get_token()); });
    ASSERT_TRUE(test_support::wait_for_file(ready));
    interrupt.request_stop();
    if (ignores) force.request_stop();
    runner.join();
    ASSERT_TRUE(ended.has_value());
    if (ignores) {
      EXPECT_EQ(ended->ending, Ending::timed_out());
    } else {
      EXPECT_EQ(ended->ending, Ending::exited(5));
      EXPECT_NE(ended->out.text.find("cleaned up\n"), std::string::npos) << ended->out.text;
    }
    EXPECT_FALSE(supervise::group::running(first_line_number(ended->out.text)));
  }
}

TEST(Job, HeldValueOutlivesTheSupervision) {
  test_support::TempDir dir;
  const auto marker = dir / "done";
  struct Held {
    std::filesystem::path marker;
    std::shared_ptr<std::string> seen;
    Held(std::filesystem::path m, std::shared_ptr<std::string> s) : marker(std::move(m)), seen(std::move(s)) {}
    Held(Held&& other) noexcept = default;
    ~Held() {
      if (seen) *seen = test_support::read_text(marker);
    }
  };
  auto seen = std::make_shared<std::string>("never dropped");
  const auto ended = shell_job("sleep 0.2; echo ok > " + marker.string()).run_holding(Held(marker, seen));
  EXPECT_EQ(*seen, "ok\n");  // dropped after the child ended, before the result came back
  EXPECT_EQ(ended.ending, Ending::exited(0));
}

TEST(Job, RunsInItsFolder) {
  test_support::TempDir dir;
  Job job = Job(platform::process::Command("/bin/pwd")).in_directory(dir.path());
  EXPECT_EQ(job.run().out.text, dir.path().string() + "\n");
}

TEST(Deadline, LargestTimeOutNeverRunsOut) {
  EXPECT_FALSE(supervise::deadline(supervise::no_timeout).has_value());
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(supervise::deadline(2s, now), now + 2s);
}

}  // namespace
