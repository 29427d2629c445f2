/*
 * Checks the append-only trajectory log from both ends: writing through `log::Log` and reading
 * back through `log::read` and `log::read_bytes`. A log is a file with one JSON object per line, a
 * session line first, then steps, then an end line. The writing tests swap in `FaultyDisk` to run
 * out of space or fail a flush, and compare the file before and after to show that a failed write
 * leaves no partial line. The reading tests feed hand-built bytes through `session_line` and
 * `step_line` and expect damaged lines to be reported by number while the good ones are kept.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "atif/content.h"
#include "atif/log.h"
#include "support/inspect.h"
#include "support/temp_dir.h"

namespace {

using namespace atif;
using document::Session;
using document::Source;
using document::Step;
using log::FaultKind;
using Json = nlohmann::ordered_json;
using test_support::keys;
using test_support::mode_of;
using test_support::TempDir;

// Gives equal sessions on repeated calls, so a test can compare what was written with a freshly
// made one.
Session session() { return Session::opening("task-1", "m1", "pellumbrix-repository", "/repo", "1.0.0"); }

// A disk that takes `room` more bytes (writing them for real) and then is full, or
// whose flush fails.
class FaultyDisk : public platform::files::Writer {
 public:
  // The default is more than a test can use up, so a disk left alone behaves like a real one.
  std::size_t room = SIZE_MAX;
  bool sync_fails = false;

  // Takes what fits and returns that count, so the caller has to come back for the rest. With room
  // for 10 bytes and a line of 100, the first call writes 10 and the second fails with ENOSPC,
  // which leaves a real half line in the file for the log to remove.
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (room == 0) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    const std::size_t n = std::min(room, bytes.size());
    const ssize_t written = ::write(fd, bytes.data(), n);
    if (written < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // Reduced by what the system took, not by `n`, because a real write may also stop short.
    room -= static_cast<std::size_t>(written);
    return static_cast<std::size_t>(written);
  }
  platform::files::Result sync(int fd) override {
    if (sync_fails) return std::unexpected(std::error_code(EIO, std::system_category()));
    return platform::files::full_sync(fd);
  }
};

TEST(TrajectoryLog, NewLogHoldsTheSessionLinePrivately) {
  TempDir dir;
  const auto path = dir / "runs" / "deep" / "task-1-1.atif.jsonl";
  // Taken before creation, as a lower limit for the `at` of the session line.
  const std::uint64_t before = document::now_ms();
  auto log = log::Log::create_at(path, session());
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "runs"), 0700u);
  EXPECT_EQ(mode_of(dir / "runs" / "deep"), 0700u);

  const std::string text = test_support::read_text(path);
  ASSERT_EQ(text.back(), '\n');
  // The first newline is also the last byte, so the file holds exactly one line.
  ASSERT_EQ(text.find('\n'), text.size() - 1);
  const Json line = Json::parse(text);
  EXPECT_EQ(keys(line), (std::vector<std::string>{"record", "schema_version", "at", "session"}));
  EXPECT_EQ(line["record"], "session");
  EXPECT_EQ(line["schema_version"], "ATIF-v1.8");
  EXPECT_GE(line["at"].get<std::uint64_t>(), before);
  EXPECT_EQ(document::compact(line["session"]), document::compact(session().to_json()));
}

// A log opened with its first step holds both lines from the first write on, or,
// when that write fails, nothing: no reader meets a session without a step.
TEST(TrajectoryLog, TheOpeningStepLandsWithTheSessionLine) {
  TempDir dir;
  const Step prompt = Step::said(Source::User, "Fix the form.");
  auto log = log::Log::create_at(dir / "run.atif.jsonl", session(), prompt);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_TRUE(log->append(Step::said(Source::Agent, "done")));
  auto read = log::read(dir / "run.atif.jsonl");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->steps.size(), 2u);
  EXPECT_EQ(read->steps[0].message, "Fix the form.");
  EXPECT_TRUE(read->faults.empty());

  // The disk takes the session line and a little more, then is full.
  auto disk = std::make_shared<FaultyDisk>();
  {
    auto probe = log::Log::create_at(dir / "probe.atif.jsonl", session());
    ASSERT_TRUE(probe);
    // The probe's file gives the length of a session line, and five bytes more reach just into the
    // step line. If the session line were written on its own, it would fit and stay behind, and
    // the empty file expected below would show the difference.
    disk->room = test_support::read_text(dir / "probe.atif.jsonl").size() + 5;
  }
  const auto path = dir / "full.atif.jsonl";
  auto full = log::Log::create_at(path, session(), prompt, disk);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().out_of_space());
  EXPECT_EQ(test_support::read_text(path), "") << "the file stays, empty";
  // Being empty, the file has no session line, so reading it is an error rather than a recording
  // without steps.
  auto empty = log::read(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), log::Error::Kind::InvalidData);
}

TEST(TrajectoryLog, ExistingEntriesAreNeverReplaced) {
  TempDir dir;
  // The content is no log at all, which shows that the refusal depends on the name being taken and
  // not on what the file holds.
  const auto existing = dir.write("run.atif.jsonl", "keep me");
  auto again = log::Log::create_at(existing, session());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), log::Error::Kind::Os);
  EXPECT_EQ(again.error().code(), std::errc::file_exists);
  EXPECT_EQ(test_support::read_text(existing), "keep me");

  // Nor is a file written through a symbolic link, dangling or not.
  const auto link = dir / "link.atif.jsonl";
  std::filesystem::create_symlink(dir / "elsewhere", link);
  // Opening a dangling link for creation could make its target appear, so the test checks both
  // that the call fails and that nothing was created at the other end.
  EXPECT_FALSE(log::Log::create_at(link, session()));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  // A file where a folder should be stops creation.
  auto blocked = log::Log::create_at(existing / "x.atif.jsonl", session());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), std::errc::not_a_directory);
}

TEST(TrajectoryLog, StepsThenEndReadBack) {
  TempDir dir;
  const auto path = dir / "run.atif.jsonl";
  auto log = log::Log::create_at(path, session());
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append(Step::said(Source::User, "fix the bug")));
  // The keys z and a are out of alphabetical order, so the check after reading shows that the
  // order survives the file.
  ASSERT_TRUE(log->append(Step::said(Source::Agent, "on it").by("m2").noting("k", Json{{"z", 1}, {"a", 2}})));
  ASSERT_TRUE(log->finish("ended"));
  EXPECT_TRUE(log->finished());

  // Compared again after a refused step and a second finish: neither may change a byte. The second
  // finish reports success but does nothing, so the state stays "ended" and does not become
  // "other".
  const std::string written = test_support::read_text(path);
  auto refused = log->append(Step::said(Source::Agent, "late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), log::Error::Kind::InvalidInput);
  EXPECT_EQ(refused.error().message(), path.string() + " is finished; a step cannot follow the end");
  ASSERT_TRUE(log->finish("other"));
  EXPECT_EQ(test_support::read_text(path), written);

  auto rec = log::read(path);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->schema_version, "ATIF-v1.8");
  EXPECT_TRUE(rec->faults.empty());
  ASSERT_EQ(rec->steps.size(), 2u);
  EXPECT_EQ(rec->steps[1].model, "m2");
  EXPECT_EQ(document::compact(*rec->steps[1].extensions), R"({"k":{"z":1,"a":2}})");
  EXPECT_EQ(rec->session.state, "ended");
  // The session was opened without a directive; the reader takes it from the message of the user
  // step.
  EXPECT_EQ(rec->session.directive, "fix the bug");
  EXPECT_LT(rec->session.seconds, 60u);
  // The end line is the last line.
  EXPECT_NE(written.rfind(R"({"record":"end","at":)"), std::string::npos);
  // The expected tail is 17 characters and a newline, 18 bytes in total.
  EXPECT_EQ(written.substr(written.size() - 18), R"(,"state":"ended"})"
                                                 "\n");
}

TEST(TrajectoryLog, FullDiskLeavesTheFileAsItWasAndAllowsARetry) {
  TempDir dir;
  const auto path = dir / "run.atif.jsonl";
  // The log and the test share this writer, so the test can change the free space while the log is
  // open.
  auto disk = std::make_shared<FaultyDisk>();
  auto log = log::Log::create_at(path, session(), disk);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append(Step::said(Source::User, "one")));
  const std::string before = test_support::read_text(path);

  // The ten bytes do reach the file before the error, so matching the earlier content means that
  // the log cut them off again. Otherwise the retried step would be glued to a half line and both
  // would be unreadable.
  disk->room = 10;  // part of the line goes out, then the disk is full
  auto full = log->append(Step::said(Source::Agent, "two"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().out_of_space());
  EXPECT_EQ(full.error().message(), "No space left on device (os error 28)");
  EXPECT_EQ(test_support::read_text(path), before);

  // Now not even one byte goes out. A failed finish must not mark the log as finished, or the
  // later append and finish could not go through.
  disk->room = 0;
  auto end = log->finish("ended");
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().out_of_space());
  EXPECT_FALSE(log->finished());
  EXPECT_EQ(test_support::read_text(path), before);

  disk->room = SIZE_MAX;  // space is free again: the same calls go through
  ASSERT_TRUE(log->append(Step::said(Source::Agent, "two")));
  ASSERT_TRUE(log->finish("stopped"));
  auto rec = log::read(path);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->faults.empty());
  // Two and not three: the failed attempt at the second step left nothing behind.
  EXPECT_EQ(rec->steps.size(), 2u);
  EXPECT_EQ(rec->session.state, "stopped");
}

TEST(TrajectoryLog, FailedFlushCutsTheLineBack) {
  TempDir dir;
  const auto path = dir / "run.atif.jsonl";
  auto disk = std::make_shared<FaultyDisk>();
  // Set before creation, so it is the session line that fails. Its bytes are written and only the
  // flush reports an error, which is why the log has to cut the file back to length 0 itself.
  disk->sync_fails = true;
  auto log = log::Log::create_at(path, session(), disk);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().code(), std::errc::io_error);
  EXPECT_FALSE(log.error().out_of_space());
  // The file stays, empty, so a new run cannot take its name by accident.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(TrajectoryLog, WriteLineWritesOneCompactLine) {
  TempDir dir;
  auto file = platform::append::create_new(dir / "f.jsonl");
  ASSERT_TRUE(file);
  // The newline inside the string is written as an escape, so the value still takes one line. The
  // keys stay in the order b, a, and the number keeps its exponent form.
  ASSERT_TRUE(log::write_line(*file, Json{{"b", 1e16}, {"a", "x\ny"}}));
  EXPECT_EQ(test_support::read_text(dir / "f.jsonl"), "{\"b\":1e+16,\"a\":\"x\\ny\"}\n");
  FaultyDisk disk;
  disk.room = 0;
  EXPECT_TRUE(log::write_line(*file, Json::object(), disk).error().out_of_space());
}

// `depth` arrays around a number.
Json nested(std::size_t depth) {
  // Depth 0 is the bare number and depth 2 is `[[1]]`. `Json::array` makes sure that a single
  // element is wrapped, which plain braces do not guarantee.
  Json v = 1;
  for (std::size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

// What the log writes, its reader reads back: a step whose line would nest deeper
// than the reader's 512 levels is refused before anything is written. The line
// itself is two levels (the line and the step) and a call one more.
TEST(TrajectoryLog, StepsTooDeepToReadBackAreRefused) {
  TempDir dir;
  const auto path = dir / "run.atif.jsonl";
  auto log = log::Log::create_at(path, session());
  ASSERT_TRUE(log);
  // `extra` is the full depth of the call's extra, including the object that holds `deep`, which
  // is why one less is passed on; 0 leaves the extra unset.
  auto with_call = [](std::size_t arguments, std::size_t extra) {
    document::Call call;
    call.id = "c";
    call.name = "shell";
    call.arguments = nested(arguments);
    if (extra > 0) call.extra = Json{{"deep", nested(extra - 1)}};
    return Step::called(std::move(call));
  };
  // `depth` counts the extensions object itself, so the value under `deep` is one level less.
  auto with_extensions = [](std::size_t depth) {
    return Step::said(Source::Agent, "x").noting("deep", nested(depth - 1));
  };
  // The deepest steps that still fit. Line, step and call take 3 levels, and 3 + 509 = 512 for
  // arguments as well as for the call's extra. Extensions sit directly in the step, so 2 + 510 =
  // 512.
  ASSERT_TRUE(log->append(with_call(509, 0)));
  ASSERT_TRUE(log->append(with_call(1, 509)));
  ASSERT_TRUE(log->append(with_extensions(510)));
  const std::string accepted = test_support::read_text(path);

  struct Case {
    const char* name;
    Step step;
  };
  // The first three are one level past the limit, at 513. The array is not const because the loop
  // moves the steps out of it.
  Case refused[] = {
      {"arguments", with_call(510, 0)},
      {"call extra", with_call(1, 510)},
      {"extensions", with_extensions(511)},
      {"extensions far deeper", with_extensions(1000)},
  };
  for (auto& c : refused) {
    auto r = log->append(std::move(c.step));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), log::Error::Kind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().message(), path.string() + " cannot take this step: its line would nest deeper than 512 levels")
        << c.name;
  }
  EXPECT_EQ(test_support::read_text(path), accepted);

  // A refused step does not damage the log: it can still be finished, and the three accepted steps
  // read back in full.
  ASSERT_TRUE(log->finish("ended"));
  auto rec = log::read(path);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_TRUE(rec->faults.empty());
  ASSERT_EQ(rec->steps.size(), 3u);
  EXPECT_EQ(document::compact(*rec->steps[0].call->arguments), document::compact(nested(509)));
  EXPECT_EQ(document::compact(*rec->steps[1].call->extra), document::compact(Json{{"deep", nested(508)}}));
  EXPECT_EQ(document::compact(*rec->steps[2].extensions), document::compact(Json{{"deep", nested(509)}}));

  // A line written as it is has the reader's bound to itself.
  auto file = platform::append::create_new(dir / "f.jsonl");
  ASSERT_TRUE(file);
  // Here no line or step object is wrapped around the value, so it may use the full 512 levels
  // itself.
  ASSERT_TRUE(log::write_line(*file, nested(512)));
  auto deep = log::write_line(*file, nested(513));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "the value cannot be written: its line would nest deeper than 512 levels");
  EXPECT_EQ(test_support::read_text(dir / "f.jsonl"), document::compact(nested(512)) + "\n");
}

// `version` goes into the line as raw JSON, so a string must bring its own quotes; passing `8`
// makes the schema version a number.
std::string session_line(std::uint64_t at = 1000, const std::string& version = R"("ATIF-v1.8")",
                         const std::string& extra = "") {
  return R"({"record":"session","schema_version":)" + version + R"(,"at":)" + std::to_string(at) +
         R"(,"session":{"id":"s","model":"m","door":"d","repository":"/r","version":"1"})" + extra + "}\n";
}

// Source and message are inserted without escaping, so they must not contain quotes, backslashes
// or control characters. The source is case-sensitive: "agent" in lower case makes a bad step.
std::string step_line(std::uint64_t at, const std::string& source = "Agent", const std::string& message = "x") {
  return R"({"record":"step","step":{"at":)" + std::to_string(at) + R"(,"source":")" + source + R"(","message":")" +
         message + "\"}}\n";
}

TEST(TrajectoryLog, ReadingReportsEveryFaultAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    // Line numbers start at 1, and the faults are expected in file order.
    std::vector<log::Fault> faults;
    // The number of steps that must survive the damage.
    std::size_t steps;
  };
  const std::string s = session_line();
  const std::string good = step_line(2000);
  const Case cases[] = {
      {"torn last line, though it holds a whole step",
       s + good + step_line(3000).substr(0, step_line(3000).size() - 1),
       {{3, FaultKind::Torn}},
       1},
      {"cut in the middle of a line", s + good + good.substr(0, 20), {{3, FaultKind::Torn}}, 1},
      {"blank lines", s + good + "\n   \r\n\t\u3000\n" + good, {}, 2},
      {"not UTF-8", s + "{\"record\":\"step\xff\"}\n" + good, {{2, FaultKind::NotUtf8}}, 1},
      {"not JSON",
       s + "[1,2]\n{\"record\":\n" + good + "{} {}\n",
       {{2, FaultKind::NotJson}, {3, FaultKind::NotJson}, {5, FaultKind::NotJson}},
       1},
      {"unknown records",
       s +
           R"({"record":"Step"})"
           "\n"
           R"({"record":"steps"})"
           "\n"
           R"({"step":{}})"
           "\n" +
           R"({"record":1})"
           "\n" +
           good,
       {{2, FaultKind::UnknownRecord},
        {3, FaultKind::UnknownRecord},
        {4, FaultKind::UnknownRecord},
        {5, FaultKind::UnknownRecord}},
       1},
      {"step before the session", good + s + good, {{1, FaultKind::BeforeSession}}, 1},
      {"end before the session",
       R"({"record":"end"})"
       "\n" +
           s,
       {{1, FaultKind::BeforeSession}},
       0},
      {"second session", s + good + session_line(5), {{3, FaultKind::RepeatedSession}}, 1},
      {"after the end",
       s +
           R"({"record":"end","at":2000})"
           "\n" +
           good +
           R"({"record":"end"})"
           "\n" +
           s,
       {{3, FaultKind::AfterEnd}, {4, FaultKind::RepeatedEnd}, {5, FaultKind::AfterEnd}},
       0},
      {"bad steps",
       s +
           R"({"record":"step"})"
           "\n" +
           step_line(1, "agent") + good,
       {{2, FaultKind::BadStep}, {3, FaultKind::BadStep}},
       1},
      {"bad session then a good one",
       R"({"record":"session"})"
       "\n" +
           session_line(1, R"("ATIF-v1.9")") + good + s + good,
       {{1, FaultKind::BadSession}, {2, FaultKind::UnsupportedVersion}, {3, FaultKind::BeforeSession}},
       1},
      {"later keys win",
       s + R"({"record":"end","step":1,"record":"step","step":{"at":1,"source":"User","message":""}})"
           "\n",
       {},
       1},
      {"lines end in CR LF", session_line().insert(session_line().size() - 1, "\r") + good, {}, 1},
      {"NUL after a whole step",
       s + step_line(2000).insert(step_line(2000).size() - 1, std::string("\0junk]]}", 8)) + good,
       {{2, FaultKind::NotJson}},
       1},
      {"nesting past the reader's bound",
       s + R"({"record":"step","step":{"at":1,"source":"User","message":"",)" + R"("extensions":{"deep":)" +
           std::string(600, '[') + std::string(600, ']') + "}}}\n" + good,
       {{2, FaultKind::NotJson}},
       1},
  };
  for (const auto& c : cases) {
    auto rec = log::read_bytes("run.atif.jsonl", c.bytes);
    ASSERT_TRUE(rec) << c.name << ": " << rec.error().message();
    EXPECT_EQ(rec->faults, c.faults) << c.name;
    // Blank lines are skipped without a fault and must not be counted here either.
    EXPECT_EQ(rec->unreadable_lines, c.faults.size()) << c.name;
    EXPECT_EQ(rec->steps.size(), c.steps) << c.name;
  }
}

TEST(TrajectoryLog, SchemaVersions) {
  // The lowest and highest accepted minor versions; the refused list shows that the text has to
  // match exactly, down to case and trailing spaces.
  for (const char* v : {"ATIF-v1.0", "ATIF-v1.8"}) EXPECT_TRUE(content::supported(v)) << v;
  for (const char* v : {"ATIF-v1.9", "ATIF-v1.10", "ATIF-v2.0", "atif-v1.8", "ATIF-v1.8 ", "", "ATIF-v1."}) {
    EXPECT_FALSE(content::supported(v)) << v;
  }
  // An unsupported version makes the session line unusable, and as the file has no other, the
  // whole read fails.
  auto unsupported = log::read_bytes("v.atif.jsonl", session_line(1, R"("ATIF-v1.9")"));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind(), log::Error::Kind::InvalidData);
  EXPECT_EQ(unsupported.error().message(), "v.atif.jsonl holds no session record");
  // A version that is not a string is treated differently from an unknown one: the session is
  // accepted, the version reads as empty and no fault is recorded.
  auto number = log::read_bytes("v.atif.jsonl", session_line(1, "8"));
  ASSERT_TRUE(number);
  EXPECT_EQ(number->schema_version, "");
  EXPECT_TRUE(number->faults.empty());
}

TEST(TrajectoryLog, FilesWithoutASessionAreErrors) {
  // Five ways to lack a session: no bytes, a blank line, a session line cut off after 30 bytes, a
  // step alone, and a session object without its required fields. They all lead to the same error.
  for (std::string bytes : {std::string(), std::string("\n"), session_line().substr(0, 30), step_line(1),
                            std::string(R"({"record":"session","session":{"id":"s"}})") + "\n"}) {
    auto rec = log::read_bytes("r.atif.jsonl", bytes);
    ASSERT_FALSE(rec) << bytes;
    EXPECT_EQ(rec.error().message(), "r.atif.jsonl holds no session record");
  }
}

TEST(TrajectoryLog, SessionIsSettledFromTheRestOfTheFile) {
  struct Case {
    std::string bytes;
    std::string state;
    std::uint64_t seconds;
    std::string directive;
  };
  const std::string user = step_line(9000, "User", "the task");
  // Seconds are whole and rounded down: 62999 - 1000 = 61999 ms gives 61. Without an end line the
  // last step in the file counts, not the latest time: the steps at 5000, 9000 and 3500 give 2500
  // ms, so 2 and not 8. A time before the session's start gives 0. An end without a usable state
  // reads as "ended", and no end at all as "interrupted". The final row inserts a directive into
  // the session object, and that one wins over the user's message.
  const Case cases[] = {
      {session_line(1000) + R"({"record":"end","at":62999,"state":"done"})"
                            "\n",
       "done", 61, ""},
      {session_line(1000) + R"({"record":"end","at":500})"
                            "\n",
       "ended", 0, ""},
      {session_line(1000) + R"({"record":"end","at":62999,"state":7})"
                            "\n",
       "ended", 61, ""},
      {session_line(1000) + step_line(5000) + user + step_line(3500), "interrupted", 2, "the task"},
      {session_line(1000) + step_line(500), "interrupted", 0, ""},
      {session_line(1000), "interrupted", 0, ""},
      {session_line(1000, R"("ATIF-v1.8")")
               .replace(session_line(1000).find(R"("version")"), 0, R"("directive":"own",)") +
           user,
       "interrupted", 8, "own"},
  };
  for (const auto& c : cases) {
    auto rec = log::read_bytes("r", c.bytes);
    ASSERT_TRUE(rec) << c.bytes;
    EXPECT_EQ(rec->session.state, c.state) << c.bytes;
    EXPECT_EQ(rec->session.seconds, c.seconds) << c.bytes;
    EXPECT_EQ(rec->session.directive, c.directive) << c.bytes;
  }
}

// Whatever length a crash leaves the file at, what was written whole reads back.
TEST(TrajectoryLog, EveryCutKeepsTheWholeLinesBeforeIt) {
  TempDir dir;
  const auto path = dir / "run.atif.jsonl";
  auto log = log::Log::create_at(path, session());
  ASSERT_TRUE(log);
  for (int i = 0; i < 4; ++i) {
    document::Call call;
    call.id = "c" + std::to_string(i);
    call.name = "shell";
    call.arguments = Json{{"command", "printf 'é\\n'"}};
    // The é takes two bytes, so some cuts fall inside a character; those must still be reported as
    // a torn line and not as bad UTF-8.
    call.output = "é\n";
    ASSERT_TRUE(log->append(Step::called(std::move(call))));
  }
  ASSERT_TRUE(log->finish("ended"));
  const std::string bytes = test_support::read_text(path);
  // One past the first newline: a shorter prefix holds no complete session line and must be an
  // error.
  const std::size_t session_end = bytes.find('\n') + 1;

  // Includes the full length, so the undamaged file is tested as well.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    const std::string_view prefix(bytes.data(), cut);
    auto rec = log::read_bytes(path, prefix);
    if (cut < session_end) {
      ASSERT_FALSE(rec) << cut;
      continue;
    }
    ASSERT_TRUE(rec) << cut;
    const std::size_t whole_lines = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
    // The prefix holds at least the session line here, so `back` has a character to look at.
    const bool torn = prefix.back() != '\n';
    ASSERT_EQ(rec->faults.size(), torn ? 1u : 0u) << cut;
    if (torn) {
      EXPECT_EQ(rec->faults[0], (log::Fault{whole_lines + 1, FaultKind::Torn}));
    }
    // One whole line is the session, and the cap of 4 leaves out the end line: the full file has 6
    // lines, and 6 - 1 = 5 is limited to 4 steps.
    ASSERT_EQ(rec->steps.size(), std::min<std::size_t>(whole_lines - 1, 4)) << cut;
    for (std::size_t i = 0; i < rec->steps.size(); ++i) EXPECT_EQ(rec->steps[i].call->id, "c" + std::to_string(i));
    // One missing byte is enough to tear the end line, so only the full file counts as ended.
    EXPECT_EQ(rec->session.state, cut == bytes.size() ? "ended" : "interrupted");
  }
}

TEST(TrajectoryLog, OnlyRegularFilesAreRead) {
  TempDir dir;
  const auto real = dir.write("real.atif.jsonl", session_line());
  ASSERT_TRUE(log::read(real));

  auto folder = log::read(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code(), std::errc::is_a_directory);

  const auto link = dir / "link.atif.jsonl";
  std::filesystem::create_symlink(real, link);
  // The target is the same file that was read without trouble above, so it is the link itself that
  // is refused.
  auto linked = log::read(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), std::errc::too_many_symbolic_link_levels);

  // A FIFO without a writer would block a plain open; it is refused at once.
  const auto fifo = dir / "fifo.atif.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = log::read(fifo);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().code(), platform::files::Errc::not_regular_file);
  EXPECT_EQ(piped.error().message(), "not a regular file");

  auto missing = log::read(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(TrajectoryLog, DocumentOfARecordingCarriesItsFaults) {
  const std::string bytes = session_line(1000) + "oops\n" + step_line(2000, "User", "hi") + "[]\n" + step_line(3000);
  // `read_bytes` parses the bytes it is given and uses the path as a name. The 0xFF byte is legal
  // in a file name but not in UTF-8, so the document has to show U+FFFD in its place to stay valid
  // JSON.
  auto rec = log::read_bytes(std::string("logs/r\xff.atif.jsonl"), bytes);
  ASSERT_TRUE(rec);
  const Json doc = rec->document_at(0);
  EXPECT_EQ(doc["steps"].size(), 2u);
  EXPECT_EQ(doc["extra"]["directive"], "hi");
  EXPECT_EQ(doc["extra"]["state"], "interrupted");
  EXPECT_EQ(keys(doc["extra"]), (std::vector<std::string>{"exporter", "exported_at", "repository", "directive", "state",
                                                          "source_path", "unreadable_lines", "faults"}));
  EXPECT_EQ(doc["extra"]["source_path"], "logs/r\uFFFD.atif.jsonl");
  EXPECT_EQ(doc["extra"]["unreadable_lines"], 2);
  EXPECT_EQ(document::compact(doc["extra"]["faults"]),
            R"([{"line":2,"fault":"not_json"},{"line":4,"fault":"not_json"}])");
  // From the session at 1000 to the last step at 3000.
  EXPECT_EQ(doc["final_metrics"]["extra"]["wall_seconds"], 2);
}

}  // namespace
