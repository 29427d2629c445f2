// The store's files as they lie on disk: the marker, the identity log (cut at every
// byte), and task files proven against their journals (cut at every byte, edited,
// mixed up), and the encoder that never writes what the reader refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "quorb/fixtures.h"
#include "quorb/store_support.h"
#include "quorb/task/files.h"
#include "quorb/task/layout.h"
#include "support/temp_dir.h"

namespace quorb_store_layout_test {
namespace {

namespace fs = std::filesystem;
namespace qt = quorb::task;
namespace qo = quorb::task::owner;
namespace fx = quorb::task::fixtures;
namespace ss = quorb::task::store_support;
using qt::Error;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// The refusal as its kind and sentence, or "ok".
template <class T>
std::string outcome(const qt::Result<T>& result) {
  if (result) return "ok";
  return std::string(qt::name(result.error().kind())) + ": " + result.error().message();
}

std::string corrupt(const std::string& sentence) { return "Corrupt: " + sentence; }

// A journal of t1: a submit, a run that finished, its checks, a correction.
ss::JournalBuilder finished_journal() {
  // Each step depends on the state the ones before it left: next_admission() and the revision are
  // read from the journal so far. The tests below index this order, with the submit and the
  // correction as commands 0 and 1, and Admitted, EffectIntent and Result as host_events 0 to 2.
  ss::JournalBuilder journal;
  journal.command(ss::submit_bytes("t1", "submit-1"));
  journal.event(qo::Event{qo::Event::Admitted{journal.next_admission()}}, 1);
  journal.event(qo::Event{qo::Event::EffectIntent{"t1:1:command"}}, 1);
  journal.event(qo::Event{qo::Event::Result{fx::result(0)}}, 1);
  journal.command(ss::correct_bytes("t1", "fix-1", journal.task().revision));
  return journal;
}

TEST(StoreLayout, MarkerReadings) {
  TempDir dir;
  ASSERT_TRUE(qt::initialize(dir.path()));
  EXPECT_EQ(test_support::read_text(dir / "store.json"), R"({"schema":"velquarine.quorb.task-store.v3"})");
  EXPECT_EQ(test_support::read_text(dir / "store.json").size(), 43u);
  EXPECT_EQ(test_support::read_text(dir / "identities.log"), "");
  EXPECT_EQ(outcome(qt::validate_initialized(dir.path())), "ok");

  const std::string mismatch = corrupt("the task store marker does not match its schema");
  struct Case {
    std::string marker;
    std::string expected;
  };
  // migrated_from may be missing, null or a file name, and a final newline is allowed. A repeated
  // member counts as bad JSON, while a wrong type or an extra member counts as a mismatch. The
  // last row is blank text of 65,537 bytes, one over 64 KiB; it is refused for its size, not as
  // bad JSON, so the size is judged first.
  const std::vector<Case> cases = {
      {R"({"schema":"velquarine.quorb.task-store.v3","migrated_from":null})", "ok"},
      {R"({"schema":"velquarine.quorb.task-store.v3","migrated_from":"tasks.v2.json"})", "ok"},
      {"{\"schema\":\"velquarine.quorb.task-store.v3\"}\n", "ok"},
      {R"({"schema":"velquarine.quorb.task-store.v3","extra":1})", mismatch},
      {R"({"schema":3})", mismatch},
      {R"({"schema":"velquarine.quorb.task-store.v3","schema":"velquarine.quorb.task-store.v3"})",
       corrupt("the task store marker is not strict JSON")},
      {R"({"schema":"velquarine.quorb.task-store.v2"})", "UnsupportedSchema: the task schema is not supported"},
      {"not json", corrupt("the task store marker is not strict JSON")},
      {std::string(65'537, ' '), "LimitExceeded: the task inbox capacity is exhausted"},
  };
  for (const Case& c : cases) {
    // Only the marker changes between rows; the log and task directory made by initialize stay, so
    // the marker alone decides the outcome.
    ASSERT_TRUE(qt::replace_file(dir.path(), "store.json", c.marker));
    EXPECT_EQ(outcome(qt::validate_initialized(dir.path())), c.expected) << c.marker.substr(0, 80);
  }

  // Puts a valid marker back, since the last row left an oversized one that would itself be
  // refused. migrated_from adds 32 bytes to the plain marker: 43 + 32 = 75.
  ASSERT_TRUE(qt::write_marker(dir.path(), "tasks.v2.json"));
  EXPECT_EQ(test_support::read_text(dir / "store.json").size(), 75u);
  fs::remove(dir / "identities.log");
  EXPECT_EQ(outcome(qt::validate_initialized(dir.path())),
            corrupt("the command identity log is missing from an initialized store"));
  // The log is restored so that the task directory is the only thing missing. That directory is
  // renamed, not removed, so that the link made afterwards leads to a real directory.
  ASSERT_TRUE(qt::replace_file(dir.path(), "identities.log", ""));
  fs::rename(dir / "task", dir / "elsewhere");
  EXPECT_EQ(outcome(qt::validate_initialized(dir.path())),
            corrupt("the task directory is missing from an initialized store"));
  fs::create_directory_symlink(dir / "elsewhere", dir / "task");
  EXPECT_EQ(qt::validate_initialized(dir.path()).error().kind(), Error::Kind::UnsafePath);
}

TEST(StoreLayout, DiscardPending) {
  TempDir dir;
  // Having nothing to discard is a success, so the call can be repeated freely.
  EXPECT_TRUE(qt::discard_pending(dir.path()));
  dir.write(".tasks.pending", "half");
  EXPECT_TRUE(qt::discard_pending(dir.path()));
  EXPECT_FALSE(fs::exists(dir / ".tasks.pending"));
  fs::create_directory(dir / ".tasks.pending");
  EXPECT_EQ(qt::discard_pending(dir.path()).error().kind(), Error::Kind::UnsafePath);
}

TEST(StoreLayout, IdentityLogLines) {
  const std::string line_a = R"({"command_id":"a","task_id":"t1","submit":true})"
                             "\n";
  const std::string line_b = R"({"command_id":"b","task_id":"t1","submit":false})"
                             "\n";
  const std::string invalid = corrupt("the command identity log has an invalid line");
  struct Case {
    std::string log;
    std::string expected;
    std::size_t lines;
    // Byte length of the whole lines, newlines included. 0 also means not checked, as in the rows
    // that count a line but give 0 here.
    std::uint64_t complete;
  };
  // A line counts only once its newline is there: line_a without it is complete JSON, yet gives no
  // identity and no error. An empty line adds no identity, but its one byte counts in the length.
  // Member order and spacing are free; extra, repeated or mistyped members are not. A digest is
  // sha256: and 64 lowercase hex digits, and a 129-byte task id or a slash in a command id is
  // refused.
  const std::vector<Case> cases = {
      {"", "ok", 0, 0},
      {line_a.substr(0, line_a.size() - 1), "ok", 0, 0},
      {line_a + "\n" + line_b, "ok", 2, line_a.size() + 1 + line_b.size()},
      {line_a + line_b.substr(0, 10), "ok", 1, line_a.size()},
      {" { \"submit\" : true , \"task_id\":\"t1\",\"command_id\":\"a\" }\n", "ok", 1, 0},
      {R"({"command_id":"a","task_id":"t1","submit":true,"extra":1})"
       "\n",
       invalid, 0, 0},
      // The digest of the command's bytes, kept beside its identity.
      {R"({"command_id":"a","task_id":"t1","submit":true,"digest":"sha256:)" + std::string(64, 'e') + "\"}\n", "ok", 1,
       0},
      {R"({"command_id":"a","task_id":"t1","submit":true,"digest":"sha256:)" + std::string(64, 'E') + "\"}\n", invalid,
       0, 0},
      {R"({"command_id":"a","task_id":"t1","submit":true,"digest":"e"})"
       "\n",
       invalid, 0, 0},
      {R"({"command_id":"a","task_id":"t1","submit":true,"digest":7})"
       "\n",
       invalid, 0, 0},
      {R"({"command_id":"a","task_id":"t1","submit":"true"})"
       "\n",
       invalid, 0, 0},
      {R"({"command_id":"a","task_id":"t1","submit":true,"submit":true})"
       "\n",
       invalid, 0, 0},
      {R"({"command_id":"a","task_id":")" + std::string(129, 'x') +
           R"(","submit":true})"
           "\n",
       invalid, 0, 0},
      {R"({"command_id":"a/b","task_id":"t1","submit":true})"
       "\n",
       invalid, 0, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("identities.log", c.log);
    fs::permissions(dir / "identities.log", fs::perms(0600));
    auto read = qt::read_identities(dir.path());
    EXPECT_EQ(outcome(read), c.expected) << c.log;
    // The EXPECT above does not stop the test, so a failed read must leave here before it is
    // dereferenced.
    if (!read || c.expected != "ok") continue;
    EXPECT_EQ(read->identities.size(), c.lines) << c.log;
    if (c.complete != 0) EXPECT_EQ(read->complete_length, c.complete) << c.log;
  }
}

TEST(StoreLayout, IdentityLogCutAtEveryByteKeepsItsWholeLines) {
  const std::vector<qt::Identity> identities = {
      {"submit-1", "t1", true}, {"fix-1", "t1", false}, {"submit-2", "t2", true}};
  std::string log;
  std::vector<std::size_t> ends;
  for (const auto& identity : identities) {
    log += identity.line();
    ends.push_back(log.size());
  }
  TempDir dir;
  // Made through replace_file for its mode; the stream below truncates the file in place, which
  // keeps that mode from one cut to the next.
  ASSERT_TRUE(qt::replace_file(dir.path(), "identities.log", ""));
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before it is read.
    std::ofstream(dir / "identities.log", std::ios::binary | std::ios::trunc) << log.substr(0, cut);
    auto read = qt::read_identities(dir.path());
    ASSERT_TRUE(read) << cut << ": " << read.error().message();
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    // Stops here on a mismatch: whole is at most 3, which keeps std::equal inside the expected
    // list. A cut one byte short of ends[0] gives 0 lines, and a cut at ends[0] gives 1.
    ASSERT_EQ(read->identities.size(), whole) << cut;
    EXPECT_TRUE(std::equal(read->identities.begin(), read->identities.end(), identities.begin())) << cut;
    EXPECT_EQ(read->complete_length, whole == 0 ? 0 : ends[whole - 1]) << cut;
  }
}

TEST(StoreLayout, AFileOverItsBoundIsRefusedBeforeReading) {
  TempDir dir;
  const fs::path log = dir.write("identities.log", "");
  fs::permissions(log, fs::perms(0600));
  // Sets the length without writing data. The zero bytes hold no newline and so no complete line,
  // which leaves the size as the only cause for refusal.
  fs::resize_file(log, qt::max_identity_log_bytes + 1);
  EXPECT_EQ(qt::read_identities(dir.path()).error().kind(), Error::Kind::LimitExceeded);
  const fs::path task = dir.write("t1.json", "");
  fs::permissions(task, fs::perms(0600));
  fs::resize_file(task, qt::max_task_file_bytes + 1);
  EXPECT_EQ(qt::read_task_file(task, "t1").error().kind(), Error::Kind::LimitExceeded);
  // A missing file is a success holding no value, kept apart from the errors that a file which
  // cannot be accepted gives.
  auto missing = qt::read_task_file(dir / "missing.json", "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(StoreLayout, ATaskFileProvesAgainstItsJournal) {
  auto journal = finished_journal();
  const std::string bytes = journal.bytes();
  auto read = qt::parse_task_file(bytes, "t1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, journal.file());
  EXPECT_EQ(qt::encode_task_file(*read).value(), bytes) << "what is read writes back the same";
  EXPECT_EQ(bytes, platform::json::compact(read->to_json())) << "the file is its record's compact text";

  // Without owner records the member is left out; given empty it reads the same.
  ss::JournalBuilder submitted;
  submitted.command(ss::submit_bytes("t1", "submit-1"));
  const std::string plain = submitted.bytes();
  // Absent and empty mean the same on reading, though the writer leaves the member out. A null is
  // refused, as the next test shows.
  EXPECT_EQ(plain.find("host_events"), std::string::npos);
  Json with_empty = fx::parse(plain);
  with_empty["host_events"] = Json::array();
  EXPECT_EQ(outcome(qt::parse_task_file(platform::json::compact(with_empty), "t1")), "ok");
}

TEST(StoreLayout, EditedOrMixedUpTaskFilesAreRefused) {
  auto journal = finished_journal();
  const Json file = fx::parse(journal.bytes());
  const std::string closed = corrupt("the task file does not match the closed store schema");
  const std::string invalid_command = corrupt("the task command history contains an invalid transition");
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"status edited", [](Json& f) { f["task"]["status"] = "cancelled"; },
       corrupt("the task state does not match its command history")},
      {"last receipt edited", [](Json& f) { f["commands"].back()["receipt"]["revision"] = 99; },
       corrupt("the task receipt does not match its command and transition")},
      {"another member", [](Json& f) { f["note"] = "hand edit"; }, closed},
      {"a member deep inside", [](Json& f) { f["task"]["intent"]["extra"] = 1; }, closed},
      {"owner records null", [](Json& f) { f["host_events"] = nullptr; }, closed},
      {"another schema", [](Json& f) { f["schema"] = "velquarine.quorb.task-file.v2"; },
       "UnsupportedSchema: the task schema is not supported"},
      {"no journal",
       [](Json& f) {
         // Both lists are emptied so that nothing is left to replay, and the edited file is a task
         // state with no history at all.
         f["commands"] = Json::array();
         f.erase("host_events");
       },
       corrupt("the task state does not match its command history")},
      {"request not a command", [](Json& f) { f["commands"][0]["request"] = "{}"; },
       corrupt("the retained task command is invalid")},
      {"record of another task", [](Json& f) { f["host_events"][0]["task_id"] = "t2"; },
       corrupt("the task journal names another task")},
      {"record in the wrong epoch", [](Json& f) { f["host_events"][1]["epoch"] = 7; },
       corrupt("the task event history contains an invalid transition")},
      {"command and record share a number", [](Json& f) { f["host_events"][0]["sequence"] = 1; },
       corrupt("the task journal is out of order")},
      {"records falling",
       [](Json& f) {
         // The list now starts 3, 2. The descent has to be refused and not sorted away.
         f["host_events"][1]["sequence"] = 2;
         f["host_events"][0]["sequence"] = 3;
       },
       corrupt("the task journal is out of order")},
  };
  for (const Case& c : cases) {
    // Each edit works on its own copy, so one row cannot carry over into the next.
    Json edited = file;
    c.edit(edited);
    EXPECT_EQ(outcome(qt::parse_task_file(platform::json::compact(edited), "t1")), c.expected) << c.what;
  }
  EXPECT_EQ(outcome(qt::parse_task_file(platform::json::compact(file), "t2")),
            corrupt("the task file names another task"));

  // Journal orders: commands 1 and 3 around a record numbered 2 replay in that
  // order; gaps are allowed; a repeat or a descent is refused.
  ss::JournalBuilder ordered;
  ordered.command(ss::submit_bytes("t1", "submit-1"), 1);
  // The 1 is the epoch and the 2 the sequence number, which falls between commands 1 and 3.
  // Commands and records lie in separate lists, so the numbers are what joins them into one order.
  ordered.event(qo::Event{qo::Event::Admitted{ordered.next_admission()}}, 1, 2);
  ordered.command(ss::correct_bytes("t1", "fix-1", ordered.task().revision), 3);
  EXPECT_EQ(outcome(qt::parse_task_file(ordered.bytes(), "t1")), "ok");
  ss::JournalBuilder gaps;
  gaps.command(ss::submit_bytes("t1", "submit-1"), 1);
  gaps.command(ss::correct_bytes("t1", "fix-1", gaps.task().revision), 5);
  gaps.command(ss::correct_bytes("t1", "fix-2", gaps.task().revision), 9);
  EXPECT_EQ(outcome(qt::parse_task_file(gaps.bytes(), "t1")), "ok");
  ss::JournalBuilder descending;
  descending.command(ss::submit_bytes("t1", "submit-1"), 2);
  descending.command(ss::correct_bytes("t1", "fix-1", descending.task().revision), 1);
  EXPECT_EQ(outcome(qt::parse_task_file(descending.bytes(), "t1")), corrupt("the task journal is out of order"));

  // One command identity twice; a command of another task; a refused command.
  ss::JournalBuilder twice;
  twice.command(ss::submit_bytes("t1", "submit-1"));
  // A correction at the current revision, wrong only in its identity, which the submit already
  // used.
  twice.command(ss::correct_bytes("t1", "submit-1", twice.task().revision));
  EXPECT_EQ(outcome(qt::parse_task_file(twice.bytes(), "t1")), corrupt("the task file repeats a command identity"));
  ss::JournalBuilder mixed;
  mixed.command(ss::submit_bytes("t1", "submit-1"));
  mixed.command(ss::submit_bytes("t2", "submit-2"));
  EXPECT_EQ(outcome(qt::parse_task_file(mixed.bytes(), "t1")), corrupt("the task journal names another task"));
  Json refused = fx::parse(finished_journal().bytes());
  Json again = refused["commands"][0];
  // A fresh number and a fresh identity, set in receipt and request alike, take the copy past the
  // order and repetition checks. What remains is a second submit of a task that exists, which the
  // replay refuses.
  again["receipt"]["sequence"] = 99;
  again["receipt"]["command_id"] = "submit-again";
  again["request"] = ss::submit_bytes("t1", "submit-again");
  refused["commands"].push_back(again);
  EXPECT_EQ(outcome(qt::parse_task_file(platform::json::compact(refused), "t1")), invalid_command);
}

TEST(StoreLayout, ATaskFileCutAtEveryByteIsNeverAnotherTask) {
  ss::JournalBuilder journal;
  journal.command(ss::submit_bytes("t1", "submit-1"));
  journal.command(ss::cancel_bytes("t1", "cancel-1", 1));
  const std::string bytes = journal.bytes();
  // The full length is left out. A shorter prefix lacks the closing brace of the outer object, so
  // it cannot be strict JSON and cannot pass for an earlier state of the task.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto read = qt::parse_task_file(std::string_view(bytes).substr(0, cut), "t1");
    ASSERT_FALSE(read) << cut;
    ASSERT_EQ(read.error().message(), "the task file is not strict JSON") << cut;
  }
  ASSERT_TRUE(qt::parse_task_file(bytes, "t1"));
  TempDir dir;
  const std::string longer = finished_journal().bytes();
  const fs::path path = dir / "t1.json";
  // The same refusal has to come through the path that reads from disk. Half the text is enough to
  // leave the object open.
  ASSERT_TRUE(qt::write_new(path, longer.substr(0, longer.size() / 2)));
  EXPECT_EQ(qt::read_task_file(path, "t1").error().message(), "the task file is not strict JSON");
}

TEST(StoreLayout, JournalCountsAreBounded) {
  ss::JournalBuilder journal;
  journal.command(ss::submit_bytes("t1", "submit-1"));
  // Starts at 1 because the submit is the first command: 1 + 2,047 corrections = 2,048. Each one
  // names the current revision, since the one before it may have changed it.
  for (std::size_t i = 1; i < qt::max_task_commands; ++i) {
    journal.command(ss::correct_bytes("t1", "fix-" + std::to_string(i), journal.task().revision));
  }
  EXPECT_EQ(outcome(qt::parse_task_file(journal.bytes(), "t1")), "ok") << "2,048 commands are replayed";
  journal.command(ss::correct_bytes("t1", "fix-last", journal.task().revision));
  EXPECT_EQ(outcome(qt::parse_task_file(journal.bytes(), "t1")), "LimitExceeded: the task inbox capacity is exhausted");
}

// The strict reader refuses integers beyond 2^53 - 1, so such a file is never
// written: every later read would refuse it.
TEST(StoreLayout, WhatTheReaderRefusesIsNeverEncoded) {
  // The edits reach into task.run and its result, so the journal needs a finished run. They change
  // the typed record, because the values have to get as far as the encoder.
  auto journal = finished_journal();
  const qt::TaskFile file = journal.file();
  struct Case {
    const char* what;
    std::function<void(qt::TaskFile&)> edit;
  };
  // The first value is exactly 2^53 and the second is 2^64 - 1, the largest a 64-bit field holds.
  // The bytes ff and fe do not occur in UTF-8.
  const std::vector<Case> cases = {
      {"elapsed beyond 2^53 - 1", [](qt::TaskFile& f) { f.task.run->result->elapsed_ms = 9'007'199'254'740'992ULL; }},
      {"revision beyond 2^53 - 1", [](qt::TaskFile& f) { f.task.revision = ~0ULL; }},
      {"text not UTF-8", [](qt::TaskFile& f) { f.task.cancellation_reason = std::string("\xff\xfe"); }},
  };
  for (const Case& c : cases) {
    qt::TaskFile edited = file;
    c.edit(edited);
    EXPECT_EQ(outcome(qt::encode_task_file(edited)), corrupt("the task file could not be encoded")) << c.what;
  }
  qt::TaskFile largest = file;
  // 2^53 - 1, the last value accepted; one more is the first row above.
  largest.task.run->result->elapsed_ms = 9'007'199'254'740'991ULL;
  EXPECT_EQ(outcome(qt::encode_task_file(largest)), "ok");
}

}  // namespace
}  // namespace quorb_store_layout_test
