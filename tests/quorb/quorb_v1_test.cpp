/*
 * Drives the quorb_v1 code with fake velquarine programs, which are short shell scripts, so that
 * process starts, pipes, exit codes and signals are real. The first two tests check plain
 * functions: names, argument lists and the program lookup. The others build a Cli on a script and
 * a Turn with folders, session and prompt, then call turn, which hands stream lines to a callback
 * as events and returns one ended value: Replied, Failed or Stopped. The callback's bool answers
 * an approval and goes back to the script's standard input. The describe helper flattens gathered
 * events so that a whole stream compares at once.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "platform/files.h"
#include "quorb/task/local.h"
#include "quorb/task/quorb_v1.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace quorb_v1_test {

namespace v1 = quorb::task::quorb_v1;

TEST(QuorbV1Test, NamesAndArguments) {
  EXPECT_EQ(v1::session_for("T.42/x"), "agent-T-42-x");
  // The cut applies to the id alone: 100 characters stay after "agent-", so the whole name is 106
  // long.
  EXPECT_EQ(v1::session_for(std::string(150, 'a')), "agent-" + std::string(100, 'a'));
  // The two UTF-8 bytes of "é" give a single dash, so replacement goes by character and not by
  // byte; the underscore is kept.
  EXPECT_EQ(v1::session_for("é_1"), "agent--_1");
  EXPECT_EQ(v1::tail("  abc  ", 10), "abc");
  // The limit counts bytes, and a character cut in half is dropped. The last 3 bytes are A9, y and
  // z; A9 is the second half of "é", so only 2 bytes remain.
  EXPECT_EQ(v1::tail("xx\xC3\xA9yz", 3), "yz");

  // Instructions made of blanks count as none, so no --instructions pair appears. With the three
  // flags set, tool_free wins: approvals become "tool-free" and --codex-writes is held back.
  v1::Turn turn{"/w", "/s", "agent-1", "go", "  ", true, true, true};
  EXPECT_EQ(v1::Cli::arguments(turn),
            (std::vector<std::string>{"quorb", "chat", "--json", "--session", "agent-1", "--state", "/s", "--in", "/w",
                                      "-p", "go", "--approvals", "tool-free"}));
  // Clearing this one flag switches approvals to "stdin" and lets --codex-writes through, with the
  // other two flags unchanged.
  turn.tool_free = false;
  turn.instructions = "be brief";
  EXPECT_EQ(
      v1::Cli::arguments(turn),
      (std::vector<std::string>{"quorb", "chat", "--json", "--session", "agent-1", "--state", "/s", "--in", "/w", "-p",
                                "go", "--instructions", "be brief", "--approvals", "stdin", "--codex-writes"}));
}

TEST(QuorbV1Test, FindsTheProgram) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  // The variable names a folder, which is reported as Invalid with its path, not as a missing
  // install.
  env.set("VELQUARINE_QUORB_CLI", dir.path().string()).set("PATH", "");
  EXPECT_EQ(v1::cli_binary().error().kind(), quorb::task::FailureKind::Invalid);
  EXPECT_EQ(v1::cli_binary().error().message(),
            "VELQUARINE_QUORB_CLI names " + dir.path().string() + ", which isn't a program");
  // With no program named, the lookup ends as Unavailable, so a caller can tell a wrong setting
  // from a missing install.
  env.set("VELQUARINE_QUORB_CLI", "");
  EXPECT_EQ(v1::cli_binary().error().kind(), quorb::task::FailureKind::Unavailable);
  EXPECT_EQ(v1::cli_binary().error().message(),
            "Quorb V1 is not installed: no velquarine program beside this one or on PATH; install Quorb with "
            "`curl -fsSL https://velquarine.com/install | bash` (Windows PowerShell: "
            "`irm https://velquarine.com/install | iex`) or set VELQUARINE_QUORB_CLI");
  // The address passed in must land in both the shell and the PowerShell command.
  EXPECT_EQ(v1::not_installed("https://mirror.test/i"),
            "Quorb V1 is not installed: no velquarine program beside this one or on PATH; install Quorb with "
            "`curl -fsSL https://mirror.test/i | bash` (Windows PowerShell: `irm https://mirror.test/i | iex`) "
            "or set VELQUARINE_QUORB_CLI");
  // The first PATH entry does not exist and is passed over; the result is the full path found in
  // the second.
  const auto program = test_support::fake_program(dir.path(), "velquarine", "exit 0\n");
  env.set("PATH", "/nonexistent:" + dir.path().string());
  EXPECT_EQ(v1::cli_binary().value(), program);
  // A relative or empty entry of PATH names a folder by the working folder, a
  // workspace's maybe: none is searched, for this program or the product's others.
  const std::filesystem::path was = std::filesystem::current_path();
  // Moving into the folder that holds the program gives the check its force: ":.:" splits into an
  // empty entry, "." and another empty entry, and searching any of them would find velquarine
  // here.
  std::filesystem::current_path(dir.path());
  env.set("PATH", ":.:");
  EXPECT_EQ(v1::on_path("velquarine"), std::nullopt);
  EXPECT_EQ(quorb::task::local::Programs::find_one("velquarine"), std::nullopt);
  // The working folder belongs to the whole process, so later tests would otherwise inherit a
  // temporary one. The checks above are EXPECT, which do not return early on failure, so this line
  // is still reached.
  std::filesystem::current_path(was);
}

// An event holds one alternative, so at most one branch below adds a line for it, and the output
// keeps the order of arrival.
std::vector<std::string> describe(const std::vector<v1::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* d = std::get_if<v1::event::Delta>(&e)) out.push_back("delta " + d->text);
    if (auto* t = std::get_if<v1::event::Tool>(&e)) {
      // Absent members get visible marks, "-" for no delegation and "none" for no input, so a
      // missing value cannot pass for an empty one.
      out.push_back("tool " + t->name + " " + t->delegation.value_or("-") + " " +
                    (t->input ? t->input->dump() : "none") + (t->running ? " running" : ""));
    }
    if (auto* m = std::get_if<v1::event::Model>(&e)) out.push_back("model " + m->model);
    if (auto* a = std::get_if<v1::event::Approval>(&e))
      out.push_back("approval " + std::to_string(a->id) + " " + a->command);
    if (auto* a = std::get_if<v1::event::ApprovalAnswered>(&e)) {
      out.push_back("answered " + std::to_string(a->id) + (a->confirmed ? " yes" : " no"));
    }
    if (auto* g = std::get_if<v1::event::Delegation>(&e)) out.push_back("delegation " + g->id + " " + g->name);
  }
  return out;
}

TEST(QuorbV1Test, TurnStreamsEventsAnswersApprovalsAndTakesTheLastReply) {
  test_support::TempDir dir;
  const auto work = dir.path() / "work";
  std::filesystem::create_directory(work);
  const auto record = dir.path() / "record";
  // The script first records its arguments and environment, then mixes good lines with ones that
  // must give no event: plain text, bytes that are not UTF-8, a 20,000,000-byte line, an unknown
  // source and an approval whose id is text. Good lines after them prove that reading goes on.
  // Each "read answer" blocks until the turn writes a line to standard input, so answers have to
  // be sent while the stream is still open.
  const auto program = test_support::fake_program(dir.path(), "velquarine",
                                                  R"(
printf '%s\n' "$@" > )" + record.string() + R"(
printf 'cwd=%s pager=%s git=%s extra=%s\n' "$PWD" "$PAGER" "$GIT_PAGER" "$EXTRA" >> )" +
                                                      record.string() + R"(
echo 'not json'
/usr/bin/printf '\377\376\n'
echo '{"event":"delta","text":"hi"}'
echo '{"event":"model","model":"m-2"}'
/usr/bin/head -c 20000000 /dev/zero | /usr/bin/tr '\0' 'x'
echo
echo '{"event":"entry","entry":{"source":"tool","name":"bash","input":{"cmd":"ls"},"running":true}}'
echo '{"event":"entry","entry":{"source":"other"}}'
echo '{"event":"delegation_entry","delegation":"d1","name":"edit"}'
echo '{"event":"entry","entry":{"source":"delegation","id":"7","name":"sub"}}'
echo '{"event":"approval","id":"1","command":"skipped: id is text"}'
echo '{"event":"approval","id":4,"command":"rm -rf x"}'
read answer; echo "$answer" >> )" + record.string() + R"(
echo '{"event":"approval","id":5,"command":"ls"}'
read answer; echo "$answer" >> )" + record.string() + R"(
echo '{"event":"approval_answered","id":5,"decision":"confirm"}'
echo '{"reply":"first"}'
echo '{"reply":"second","tokens":42}' >&1
echo 'some noise' >&2
exit 3
)");
  v1::Cli cli(program, {{"EXTRA", "yes"}});
  v1::Turn turn{work, dir.path() / "state" / "deep", "agent-1", "go", std::nullopt, true, false, false};
  std::vector<v1::Event> events;
  std::atomic<bool> stop{false};
  // Only approval 5 is granted. Other events also get false, and the turn still runs on, so the
  // result matters for approvals alone.
  auto ended = cli.turn(turn, stop, [&](const v1::Event& e) {
    events.push_back(e);
    if (auto* a = std::get_if<v1::event::Approval>(&e)) return a->id == 5;
    return false;
  });
  // The script exits with 3 and writes to standard error, yet a reply was read, so the turn counts
  // as Replied. Of the two replies the later one wins.
  ASSERT_TRUE(std::holds_alternative<v1::ended::Replied>(ended));
  EXPECT_EQ(std::get<v1::ended::Replied>(ended).reply, "second");
  EXPECT_EQ(std::get<v1::ended::Replied>(ended).tokens, 42u);
  // An "entry" from a delegation becomes a Delegation event, while a "delegation_entry" becomes a
  // Tool event that carries the delegation's id, here "d1".
  EXPECT_EQ(describe(events), (std::vector<std::string>{"delta hi", "model m-2", R"(tool bash - {"cmd":"ls"} running)",
                                                        "tool edit d1 none", "delegation 7 sub", "approval 4 rm -rf x",
                                                        "approval 5 ls", "answered 5 yes"}));
  const auto text = platform::files::read_file(record).value();
  // The record holds one argument per line, so this match also proves their order and that none
  // was split or joined.
  EXPECT_NE(text.find("quorb\nchat\n--json\n--session\nagent-1\n--state\n" + (dir.path() / "state" / "deep").string() +
                      "\n--in\n" + work.string() + "\n-p\ngo\n--approvals\nstdin\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("cwd=" + work.string() + " pager=cat git=cat extra=yes"), std::string::npos) << text;
  // Answers arrive as a word and the approval's id, in the order asked: the callback's false
  // became "reject 4" and its true "confirm 5".
  EXPECT_NE(text.find("reject 4\nconfirm 5\n"), std::string::npos) << text;
}

// The stream's delta lines, read at their plainest and in every other form: each
// reads as the general JSON reader reads it.
TEST(QuorbV1Test, DeltaLinesReadAsJson) {
  test_support::TempDir dir;
  // Eight lines go in and five deltas come out. The raw tab inside a string and the byte FF make
  // two lines invalid JSON, so they are dropped, and the last line carries a reply, so it ends up
  // as the result instead of a delta.
  const auto lines = dir.write(
      "lines", std::string(R"({"event":"delta","text":"plain"})") + "\n" + R"({"event":"delta","text":""})" + "\n" +
                   R"({"event":"delta","text":"a\"b\n\u00e9"})" + "\n" + R"({"event":"delta", "text":"spaced"})" +
                   "\n" +
                   "  "
                   R"({"event":"delta","text":"trimmed"})"
                   "  \r\n" +
                   "{\"event\":\"delta\",\"text\":\"tab\there\"}\n" + "{\"event\":\"delta\",\"text\":\"bad \xff\"}\n" +
                   R"({"event":"delta","text":"x","tokens":3,"reply":"r"})" + "\n");
  // Replaying a file with cat keeps the bytes exact; the shell's own echo could alter the
  // backslashes.
  const auto program = test_support::fake_program(dir.path(), "velquarine", "exec /bin/cat " + lines.string() + "\n");
  v1::Cli cli(program);
  v1::Turn turn{dir.path(), dir.path() / "state", "s", "p", std::nullopt, false, false, false};
  std::atomic<bool> stop{false};
  std::vector<v1::Event> events;
  auto ended = cli.turn(turn, stop, [&](const v1::Event& e) {
    events.push_back(e);
    return true;
  });
  EXPECT_EQ(describe(events), (std::vector<std::string>{"delta plain", "delta ", "delta a\"b\n\xC3\xA9", "delta spaced",
                                                        "delta trimmed"}));
  ASSERT_TRUE(std::holds_alternative<v1::ended::Replied>(ended));
  EXPECT_EQ(std::get<v1::ended::Replied>(ended).reply, "r") << "a delta line with a reply is the final record";
  EXPECT_EQ(std::get<v1::ended::Replied>(ended).tokens, 3u);
}

TEST(QuorbV1Test, ResultsWithoutAReply) {
  test_support::TempDir dir;
  struct Case {
    std::string body;
    std::string error;
  };
  // An error that is not text falls back to a general message, and an error after a reply
  // overrides it. With no result line, the message gives the exit status or signal, followed by
  // the trimmed standard error if there is some. Even exit status 0 is a failure without a result.
  const std::vector<Case> cases = {
      {"echo '{\"error\":7}'\n", "Quorb stopped"},
      {"echo '{\"reply\":\"x\"}'\necho '{\"error\":\"broke\"}'\n", "broke"},
      {"exit 0\n", "Quorb V1 exited (exit status: 0) without a result"},
      {"echo '  boom  ' >&2\nexit 3\n", "Quorb V1 exited (exit status: 3): boom"},
      {"kill -9 $$\n", "Quorb V1 exited (signal: 9) without a result"},
  };
  for (const auto& c : cases) {
    const auto program = test_support::fake_program(dir.path(), "velquarine", c.body);
    v1::Cli cli(program);
    v1::Turn turn{dir.path(), dir.path() / "state", "s", "p", std::nullopt, false, false, false};
    std::atomic<bool> stop{false};
    auto ended = cli.turn(turn, stop, [](const v1::Event&) { return true; });
    ASSERT_TRUE(std::holds_alternative<v1::ended::Failed>(ended)) << c.body;
    EXPECT_EQ(std::get<v1::ended::Failed>(ended).error, c.error);
  }
  v1::Cli missing(dir.path() / "absent");
  std::atomic<bool> stop{false};
  auto ended = missing.turn({dir.path(), dir.path() / "state", "s", "p", std::nullopt, false, false, false}, stop,
                            [](const v1::Event&) { return true; });
  // A program that cannot start is also returned as Failed. Only the beginning is compared,
  // because the reason after the colon comes from the system.
  EXPECT_TRUE(std::get<v1::ended::Failed>(ended).error.starts_with("Quorb V1 did not start (" +
                                                                   (dir.path() / "absent").string() + "): "));
}

TEST(QuorbV1Test, StopReachesTheWholeGroupAfterTheGrace) {
  test_support::TempDir dir;
  // Ignores SIGINT, leaves a grandchild holding its output, then closes its own
  // output and keeps running.
  const auto program = test_support::fake_program(dir.path(), "velquarine", R"(trap '' INT
echo '{"event":"delta","text":"started"}'
(exec /usr/bin/sleep 1000) &
echo '{"event":"approval","id":1,"command":"late"}'
exec /usr/bin/sleep 1000 >/dev/null
)");
  auto clock = std::make_shared<test_support::BlockingClock>();
  v1::Cli cli(program, {}, clock);
  v1::Turn turn{dir.path(), dir.path() / "state", "s", "p", std::nullopt, true, false, false};
  std::atomic<bool> stop{false};
  // Fulfilled by the approval, which the script prints after setting the trap and starting the
  // background sleep; a stop sent earlier could miss either. A promise can be set only once, so
  // the script must ask just once.
  std::promise<void> asked;
  std::vector<v1::Event> events;
  auto running = std::async(std::launch::async, [&] {
    return cli.turn(turn, stop, [&](const v1::Event& e) {
      events.push_back(e);
      if (std::holds_alternative<v1::event::Approval>(e)) asked.set_value();
      return true;
    });
  });
  asked.get_future().wait();
  // Set before the clock moves, so that the turn finds it when its first 100 ms wait ends.
  stop = true;
  const auto start = clock->now();
  // Advancing only once the turn is waiting on this deadline keeps the two threads in step without
  // real sleeps.
  ASSERT_TRUE(clock->await_deadline(start + std::chrono::milliseconds(100)));
  clock->advance(std::chrono::milliseconds(100));  // the stop begins: SIGINT, which both ignore
  ASSERT_TRUE(clock->await_deadline(start + std::chrono::milliseconds(200)));
  // The clock now stands at start + 10,200 ms, which is 10,100 ms after the stop began.
  clock->advance(std::chrono::milliseconds(10'100));  // past the grace: the group is killed
  // Joining the thread first makes it sound to read events below, since the callback fills that
  // vector on the other thread.
  auto ended = running.get();
  EXPECT_TRUE(std::holds_alternative<v1::ended::Stopped>(ended));
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace quorb_v1_test
