// The Devin mirror over real SQLite files made by the tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acp_client/devin.h"
#include "platform/clock.h"
#include "quorb_history/devin.h"
#include "quorb_history/history.h"
#include "store.h"
#include "support/inspect.h"
#include "support/temp_dir.h"

namespace quorb_history_test {
namespace devin_tests {

using Json = nlohmann::ordered_json;
namespace devin = quorb_history::devin;

// No foreign keys are declared, so a test can store a tip or a parent that names no existing node.
// The composite key lets separate sessions reuse the same node ids.
constexpr std::string_view schema = R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, working_directory TEXT NOT NULL, model TEXT NOT NULL, title TEXT,
  created_at INTEGER NOT NULL, last_activity_at INTEGER NOT NULL, main_chain_id INTEGER, hidden INTEGER, metadata TEXT);
CREATE TABLE message_nodes (session_id TEXT NOT NULL, node_id INTEGER NOT NULL, parent_node_id INTEGER,
  metadata TEXT, chat_message TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (session_id, node_id));
)";

// Member order matters: the path is built from the directory and the store from the path.
// Destruction runs the other way, so the store goes before the directory that holds its file.
struct DevinStore {
  test_support::TempDir dir;
  std::filesystem::path path = dir / "sessions.db";
  Store store{path};

  DevinStore() { store.run(schema); }
  void session(std::string id, std::optional<std::int64_t> tip, std::int64_t created = 1'700'000'000,
               std::optional<std::string> metadata = std::nullopt) {
    // Replacing by id lets a test move the tip by calling this again. The whole row is replaced,
    // so metadata given earlier is lost unless it is passed again. Last activity is put 60 seconds
    // after creation.
    store.run(
        "INSERT OR REPLACE INTO sessions VALUES (?1, '/work', 'swe-1', NULL, ?2, ?3, ?4, 0, ?5)",
        {id, created, created + 60, tip ? Value(*tip) : Value(nullptr), metadata ? Value(*metadata) : Value(nullptr)});
  }
  void node(std::int64_t id, std::optional<std::int64_t> parent, const Json& message,
            std::optional<std::string> metadata = std::nullopt, std::string session = "s1") {
    // The creation time is ten seconds per id, so node 23 is stored at 230 seconds and must appear
    // as 230000 milliseconds in the transcript.
    store.run("INSERT INTO message_nodes VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
              {session, id, parent ? Value(*parent) : Value(nullptr), metadata ? Value(*metadata) : Value(nullptr),
               message.dump(), id * 10});
  }
};

// The flag marks text the user typed. A user-role message without it, such as node 22 in the walk
// test, is left out of the transcript.
Json user(std::string text) {
  return Json{{"role", "user"}, {"content", std::move(text)}, {"metadata", {{"is_user_input", true}}}};
}
Json assistant(std::string text) { return Json{{"role", "assistant"}, {"content", std::move(text)}}; }

// A file that is missing gives an empty list, so callers check the size or the result of the sync
// first. A line that is not valid JSON throws and fails the test.
std::vector<Json> lines_of(const std::filesystem::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// The header has no node id and is skipped. A node that gave several lines appears once for each,
// which shows both the order and the split.
std::vector<std::int64_t> node_ids(const std::vector<Json>& lines) {
  std::vector<std::int64_t> ids;
  for (const auto& line : lines) {
    if (line.contains("node_id")) ids.push_back(line["node_id"].get<std::int64_t>());
  }
  return ids;
}

TEST(DevinMirrorTest, RefusesWhatItCannotRead) {
  DevinStore fixture;
  // The session exists but has no tip, which must be told apart from a session that is not stored.
  fixture.session("s1", std::nullopt);
  const auto out = fixture.dir / "out.jsonl";
  test_support::TempDir other;
  // SQLite reads the header on first use and not on opening, so this file opens and then fails
  // when the sessions are listed.
  const auto corrupt = other.write("corrupt.db", std::string(4096, 'x'));
  const auto empty_db = other / "empty.db";
  {
    // The inner scope closes the connection before the database is read by the code under test.
    Store make(empty_db);
    make.run("CREATE TABLE other (x)");
  }
  using Kind = quorb_history::Error::Kind;
  struct Case {
    std::filesystem::path db;
    std::string id;
    std::string error;
    Kind kind;
  };
  // The first row differs from a stored id only in case, and is refused for its form as invalid
  // input, not reported as not found.
  const Case cases[] = {
      {fixture.path, "S1", "not a Devin session ID", Kind::InvalidInput},
      {other / "missing.db", "s1",
       fmt::format("cannot open {}: unable to open database file", (other / "missing.db").string()), Kind::Store},
      {corrupt, "s1", "cannot list Devin sessions: file is not a database", Kind::Store},
      {empty_db, "s1", "cannot list Devin sessions: no such table: sessions", Kind::Store},
      {fixture.path, "s2", "no Devin session s2", Kind::NotFound},
      {fixture.path, "s1", "the Devin session s1 has no messages", Kind::NotFound},
  };
  for (const auto& c : cases) {
    auto got = devin::delegate(c.db, c.id, out);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().kind(), c.kind) << c.error;
  }
  // None of the failures may leave an output file, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(DevinMirrorTest, ALockedStoreIsReportedAfterTheBusyTime) {
  DevinStore fixture;
  fixture.session("s1", 1);
  fixture.node(1, std::nullopt, user("hi"));
  Store writer(fixture.path);
  // A second connection takes the exclusive lock and keeps its transaction open during the read,
  // so each retry meets the same lock.
  writer.run("BEGIN EXCLUSIVE; UPDATE sessions SET title = 'x';");
  platform::clock::ManualClock clock;
  auto got = devin::delegate(fixture.path, "s1", fixture.dir / "out.jsonl", clock);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("database is locked"), std::string::npos) << got.error().message();
  platform::clock::Duration waited{};
  // The total is checked and not the single steps, so the retry intervals may change as long as
  // they add up to five seconds.
  for (auto sleep : clock.sleeps()) waited += sleep;
  EXPECT_EQ(waited, std::chrono::seconds(5)) << "retried on the clock for the busy time";
  writer.run("ROLLBACK");
}

TEST(DevinMirrorTest, WalksTheConversationWithSummariesAndCompaction) {
  DevinStore fixture;
  // The tip is 24, and the walk goes from there through the parents back to the start. The
  // metadata carries the engine marker that the session listing is checked for further down.
  // Doubled braces are literal ones in the format string.
  fixture.session(
      "s1", 24, 1'700'000'000,
      fmt::format(R"({{"client_meta":{{"{}":"velquarine-quorb-engine"}}}})", acp_client::devin::engine_marker_key));
  fixture.node(10, std::nullopt, user("old question"));
  fixture.node(11, 10, assistant("old answer"));
  // This node has no parent, so the link to the older part is its summarized_from value: the walk
  // goes on at 11 and then 10.
  fixture.node(20, std::nullopt, Json{{"role", "assistant"}, {"content", "summary"}}, R"({"summarized_from":11})");
  // Compaction copied node 10 into this one. The metadata names the original, so the copy is left
  // out and the question appears once.
  fixture.node(21, 20, user("old question"), R"({"extensions":{"compact/prior_node_ids":[10]}})");
  fixture.node(22, 21, Json{{"role", "user"}, {"content", "system text"}});
  // The blank content gives no text line. The reasoning and the two tool calls give one line each,
  // so this node fills three lines.
  fixture.node(23, 22,
               Json{{"role", "assistant"},
                    {"content", " "},
                    {"thinking", {{"thinking", "let me see"}}},
                    {"tool_calls", Json::array({Json{{"id", "c1"}, {"name", "Bash"}, {"arguments", {{"cmd", "ls"}}}},
                                                Json{{"id", "c2"}, {"name", "Read"}}})}});
  fixture.node(24, 23, Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "a\nb"}});
  // The node is its own parent but is not on the path from 24, so it must neither appear nor keep
  // the walk from ending.
  fixture.node(25, 25, assistant("a cycle elsewhere"));

  const auto out = fixture.dir / "task.delegate.devin.s1.jsonl";
  auto changed = devin::delegate(fixture.path, "s1", out);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  const auto lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  // Whole lines are compared as text, so the order of the keys counts too; ordered_json keeps it
  // through parsing. The time is the creation time, 1,700,000,000 seconds, in milliseconds.
  EXPECT_EQ(lines[0].dump(),
            R"({"type":"devin.session","session_id":"s1","directory":"/work","model":"swe-1","time":1700000000000})");
  EXPECT_EQ(node_ids(lines), (std::vector<std::int64_t>{10, 11, 20, 23, 23, 23, 24}));
  EXPECT_EQ(
      lines[4].dump(),
      R"({"type":"devin.item","session_id":"s1","node_id":23,"time":230000,"item":"reasoning","text":"let me see"})");
  EXPECT_EQ(
      lines[5].dump(),
      R"({"type":"devin.item","session_id":"s1","node_id":23,"time":230000,"item":"tool_call","name":"Bash","call_id":"c1","arguments":{"cmd":"ls"}})");
  // The second call was stored without arguments, and its line still has the key, with null as its
  // value.
  EXPECT_EQ(lines[6]["arguments"], nullptr);
  EXPECT_EQ(
      lines[7].dump(),
      R"({"type":"devin.item","session_id":"s1","node_id":24,"time":240000,"item":"tool_result","call_id":"c1","text":"a\nb"})");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The file takes its modification time from the session, creation plus 60 seconds, and not from
  // the moment of writing.
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'060) << "the session's last activity";

  auto db = platform::sqlite::Database::open_read_only(fixture.path);
  auto listed = devin::sessions(*db);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->at(0).engine);

  // Nothing new: the kept bytes stay.
  const auto before = test_support::read_text(out);
  // False means unchanged. The result is dereferenced at once, so a failure here would not give a
  // readable message.
  EXPECT_FALSE(*devin::delegate(fixture.path, "s1", out));
  EXPECT_EQ(test_support::read_text(out), before);
  // The conversation grows: only the tail is appended.
  fixture.node(26, 24, assistant("done"));
  // The walk starts at the stored tip, so node 26 is reached only once the session row names it.
  fixture.session("s1", 26);
  EXPECT_TRUE(*devin::delegate(fixture.path, "s1", out));
  const auto after = test_support::read_text(out);
  EXPECT_TRUE(after.starts_with(before));
  EXPECT_EQ(node_ids(lines_of(out)).back(), 26);
}

// A cursor is what one sync returns and the next one takes: it tells how many nodes are already
// written and holds a digest to check them by. It is used when it still fits the conversation;
// otherwise the sync starts again from the header and says so in its reset flag.
TEST(DevinMirrorTest, CursorsAppendOrReset) {
  DevinStore fixture;
  fixture.session("s1", 2);
  fixture.node(1, std::nullopt, user("q"));
  fixture.node(2, 1, assistant("a"));
  auto db = platform::sqlite::Database::open_read_only(fixture.path);
  auto session = devin::sessions(*db)->at(0);
  const auto out = fixture.dir / "t.jsonl";
  // With an empty cursor the header and two nodes make three lines. A first write does not count
  // as a reset.
  auto first = devin::sync(*db, session, 2, out, {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->nodes, 2u);
  EXPECT_EQ(first->lines, 3u);
  EXPECT_FALSE(first->reset);

  fixture.node(3, 2, user("more"));
  // The tip is passed separately, so the session object read earlier, whose tip is 2, can still be
  // used here.
  auto grown = devin::sync(*db, session, 3, out, *first);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->lines, 1u) << "appended, no header";
  EXPECT_EQ(lines_of(out).size(), 4u);

  auto same = devin::sync(*db, session, 3, out, *grown);
  EXPECT_EQ(same->lines, 0u);

  devin::Cursor wrong = *grown;
  // The count still fits, but the digest does not match the stored nodes, so nothing already
  // written can be relied on. The header and all three nodes are written again, four lines in all.
  wrong.digest = std::string(64, '0');
  auto reset = devin::sync(*db, session, 3, out, wrong);
  EXPECT_TRUE(reset->reset);
  EXPECT_EQ(reset->lines, 4u);
  devin::Cursor beyond = *grown;
  // A count beyond the three nodes of the conversation also forces a reset.
  beyond.nodes = 9;
  EXPECT_TRUE(devin::sync(*db, session, 3, out, beyond)->reset);

  auto missing_tip = devin::sync(*db, session, 99, fixture.dir / "tip.jsonl", {});
  EXPECT_EQ(missing_tip->lines, 1u) << "a tip that is not stored gives the header alone";
}

TEST(DevinMirrorTest, LimitsLinesAndTimes) {
  DevinStore fixture;
  // Times are stored in seconds and written in milliseconds. This value times 1000 exceeds the
  // signed 64-bit range, while the 60 seconds added for the last activity still fit.
  fixture.session("s1", 5, INT64_MAX / 100);
  const std::string accent = "\xc3\xa9";
  // Exactly the limit for message text, so it is kept whole and has no clipped mark.
  fixture.node(1, std::nullopt, user(std::string(65'536, 'u')));
  // 65,535 bytes and a two-byte character make 65,537. A cut at 65,536 would split the character,
  // so the text ends one byte earlier.
  fixture.node(2, 1, assistant(std::string(65'535, 'a') + accent));
  fixture.node(3, 2, Json{{"role", "tool"}, {"tool_call_id", "c"}, {"content", std::string(20'000, 't')}});
  fixture.node(
      4, 3,
      Json{{"role", "assistant"},
           {"tool_calls",
            Json::array({Json{
                {"id", "c"},
                {"name", "W"},
                {"arguments", {{"big", std::string(20'000, 'x')}, {"n", {{"deep", std::string(20'000, 'y')}}}}}}})}});
  Json huge = Json::array();
  // Together these calls hold 300,000 bytes, more than one line may have. Each gets a line of its
  // own, so none has to be clipped.
  for (int i = 0; i < 20; ++i)
    huge.push_back(Json{{"id", i}, {"name", "W"}, {"arguments", {{"a", std::string(15'000, 'z')}}}});
  Json many = Json{{"role", "assistant"}, {"content", "x"}, {"tool_calls", huge}};
  fixture.node(5, 4, many);
  const auto out = fixture.dir / "out.jsonl";
  ASSERT_TRUE(devin::delegate(fixture.path, "s1", out));
  const auto lines = lines_of(out);
  EXPECT_EQ(lines[0]["time"], INT64_MAX) << "a time beyond the range stops at its end";
  EXPECT_EQ(lines[1]["text"].get<std::string>().size(), 65'536u);
  EXPECT_FALSE(lines[1].contains("velquarine_clipped"));
  EXPECT_EQ(lines[2]["text"].get<std::string>(), std::string(65'535, 'a')) << "cut before the split character";
  EXPECT_EQ(lines[2]["velquarine_clipped"], true);
  // Tool results have a smaller limit than message text: 20,000 bytes come out as 16,384.
  EXPECT_EQ(lines[3]["text"].get<std::string>().size(), 16'384u);
  EXPECT_EQ(lines[4]["arguments"]["big"].get<std::string>().size(), 16'384u);
  // The string limit applies to direct values of the arguments. This one lies a level deeper and
  // keeps its full length.
  EXPECT_EQ(lines[4]["arguments"]["n"]["deep"].get<std::string>().size(), 20'000u);
  // Each tool call of node 5 fits; a line of one item never exceeds the limit.
  for (const auto& line : lines) EXPECT_LE(line.dump().size(), 204'800u + 30);
}

TEST(DevinMirrorTest, AnOversizedLineKeepsItsFrame) {
  DevinStore fixture;
  fixture.session("s1", 1);
  Json arguments = Json::object();
  // Each value is below the 16,384 limit for one string, so none is cut by itself. Together they
  // are 320,000 bytes, which the limit for the whole line catches.
  for (int i = 0; i < 20; ++i) arguments[fmt::format("k{}", i)] = std::string(16'000, 'q');
  fixture.node(1, std::nullopt,
               Json{{"role", "assistant"},
                    {"tool_calls", Json::array({Json{{"id", "c"}, {"name", "W"}, {"arguments", arguments}}})}});
  const auto out = fixture.dir / "out.jsonl";
  ASSERT_TRUE(devin::delegate(fixture.path, "s1", out));
  // Once the line as a whole is too long, the name, call id and arguments all go. What stays is
  // enough to place the item: session, node, time and kind, with the clipped mark.
  EXPECT_EQ(
      lines_of(out).at(1).dump(),
      R"({"type":"devin.item","session_id":"s1","node_id":1,"time":10000,"item":"tool_call","velquarine_clipped":true})");
}

TEST(TranscriptFilesTest, NamesAndSettling) {
  using quorb_history::Harness;
  using quorb_history::delegate::file_name;
  const std::string task(64, 'a');
  EXPECT_EQ(file_name(task, Harness::Devin, "x"), task + ".delegate.devin.x.jsonl");
  EXPECT_EQ(file_name(std::string(64, 'F'), Harness::Opencode, "ses_"),
            std::string(64, 'F') + ".delegate.opencode.ses_.jsonl");
  // A task is exactly 64 hex digits in either case. Session ids may have at most 64 characters, so
  // "ses_" with 61 more is one too long, and the rules for their characters depend on the harness.
  // The last three harnesses have no such transcript, so even a well-formed id gives no name.
  for (const auto& [t, h, id] : std::vector<std::tuple<std::string, Harness, std::string>>{
           {std::string(63, 'a'), Harness::Devin, "x"},
           {std::string(65, 'a'), Harness::Devin, "x"},
           {std::string(63, 'a') + "g", Harness::Devin, "x"},
           {task, Harness::Devin, "-x"},
           {task, Harness::Devin, "X"},
           {task, Harness::Devin, "a_b"},
           {task, Harness::Devin, std::string(65, 'a')},
           {task, Harness::Opencode, "ses_-"},
           {task, Harness::Opencode, "SES_a"},
           {task, Harness::Opencode, "ses_" + std::string(61, 'a')},
           {task, Harness::Codex, "x"},
           {task, Harness::Claude, "x"},
           {task, Harness::Quorb, "x"},
       }) {
    EXPECT_EQ(file_name(t, h, id), std::nullopt) << t << " " << id;
  }

  // Staging files replace the extension with the stage and the process id.
  using quorb_history::delegate::staging;
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(staging("d/t.jsonl", "fresh"), std::filesystem::path("d/t.fresh-" + pid));
  // A staging name can itself be staged: ".fresh-4242" counts as the extension and is replaced, so
  // suffixes do not pile up.
  EXPECT_EQ(staging("d/t.fresh-4242", "tmp"), std::filesystem::path("d/t.tmp-" + pid));

  using quorb_history::delegate::settle;
  test_support::TempDir dir;
  struct Case {
    std::optional<std::string> kept;
    std::string fresh;
    bool changed;
  };
  // Only identical bytes count as unchanged. Growth, a shorter transcript and different content
  // are all changes, and in each row the kept file must end up with exactly the fresh bytes.
  const Case cases[] = {
      {std::nullopt, "a\n", true}, {"", "a\n", true},          {"a\n", "a\n", false},
      {"a\n", "a\nb\n", true},     {"a\nb\nc\n", "a\n", true}, {"x\n", "a\nb\n", true},
  };
  for (const auto& c : cases) {
    const auto fresh = dir.write("t.fresh-1", c.fresh);
    const auto kept = dir / "t.jsonl";
    // The rows share their file names, so what the row before left must go, or the case without a
    // kept file would not be tested.
    std::filesystem::remove(kept);
    if (c.kept) dir.write("t.jsonl", *c.kept);
    auto settled = settle(fresh, kept);
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(*settled, c.changed);
    EXPECT_EQ(test_support::read_text(kept), c.fresh);
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
  EXPECT_EQ(settle(dir / "none", dir / "t.jsonl").error().message(),
            fmt::format("cannot read {}: No such file or directory (os error 2)", (dir / "none").string()));

  // A failed atomic write leaves nothing behind and the path as it was.
  std::filesystem::create_directories(dir / "ro");
  const auto target = dir.write("ro/t.jsonl", "old");
  ::chmod((dir / "ro").c_str(), 0500);
  // The directory is read-only at this point, so no staging file can be created beside the target.
  // The mode is restored before the checks, so that the directory can be cleaned up even if one
  // fails.
  auto written = quorb_history::delegate::write_atomic(target, "new");
  ::chmod((dir / "ro").c_str(), 0700);
  // Root ignores directory permissions, so the write may succeed there and the failure cannot be
  // checked.
  if (::geteuid() != 0) {
    EXPECT_FALSE(written);
    EXPECT_EQ(test_support::read_text(target), "old");
  }
  // Transcripts are private, and the staging name is never written through.
  const auto kept_private = dir / "p.jsonl";
  const auto victim = dir.write("victim", "keep");
  // A link already sits at the name the write will stage under. Opening it as it is would put the
  // new text into the file it points to.
  std::filesystem::create_symlink(victim, staging(kept_private, "tmp"));
  auto stored = quorb_history::delegate::write_atomic(kept_private, "a\n");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(test_support::mode_of(kept_private), 0600u);
  EXPECT_EQ(test_support::read_text(victim), "keep");
  // symlink_status looks at the link itself, so one left behind would be seen whatever it points
  // to.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staging(kept_private, "tmp"))));
  // One kept readable by others, as older versions did, becomes private as it grows.
  ::chmod(kept_private.c_str(), 0644);
  // The fresh text starts with the kept "a\n", so this is the growing case. Appending to a file
  // leaves its mode alone, so the mode has to be tightened as a separate step.
  auto grown = settle(dir.write("p.fresh-1", "a\nb\n"), kept_private);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_TRUE(*grown);
  EXPECT_EQ(test_support::read_text(kept_private), "a\nb\n");
  EXPECT_EQ(test_support::mode_of(kept_private), 0600u);

  // Setting the time of a file that does not exist must not create it.
  quorb_history::delegate::touch(dir / "absent", 1000);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  // A relative data directory is ignored in favour of the default under the home directory; an
  // absolute one is used as given.
  EXPECT_EQ(devin::database("/h", std::string("rel")), "/h/.local/share/devin/cli/sessions.db");
  EXPECT_EQ(devin::database("/h", std::string("/d")), "/d/devin/cli/sessions.db");
  EXPECT_EQ(quorb_history::engine::opencode_database("/o"), "/o/velquarine-quorb-engine.db");
}

}  // namespace devin_tests
}  // namespace quorb_history_test
