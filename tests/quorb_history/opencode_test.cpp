// The OpenCode mirror over real SQLite files made by the tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorb_history/opencode.h"
#include "store.h"
#include "support/inspect.h"
#include "support/temp_dir.h"

namespace quorb_history_test {
namespace opencode_tests {

using Json = nlohmann::ordered_json;
namespace opencode = quorb_history::opencode;

// Parts carry no time of their own here, so their order within a message has to come from their
// ids. The primary keys on message and part are what let the fixture's INSERT OR REPLACE overwrite
// a row.
constexpr std::string_view schema = R"(
CREATE TABLE session (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, title TEXT NOT NULL,
  version TEXT NOT NULL, time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, time_archived INTEGER);
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, data TEXT NOT NULL);
)";

// Holds a writable database with one session, ses_1, to which the tests add messages and parts.
// Member order matters: path is built from dir and store from path, and destruction runs in
// reverse, so the connection closes before the directory goes.
struct OpenCodeStore {
  test_support::TempDir dir;
  std::filesystem::path path = dir / "velquarine-quorb-engine.db";
  Store store{path};

  OpenCodeStore() {
    store.run(schema);
    // The update time, 5000, is the value settled_at takes once the whole session has been
    // mirrored.
    store.run("INSERT INTO session VALUES ('ses_1', NULL, '/w', 'T', '1.0', 1000, 5000, NULL)");
  }
  void message(std::string id, std::int64_t time, const Json& data) {
    // Writing an id again replaces its row, which is how a test moves a message on between two
    // syncs.
    store.run("INSERT OR REPLACE INTO message VALUES (?1, 'ses_1', ?2, ?3)", {id, time, data.dump()});
  }
  void part(std::string id, std::string message, const Json& data) {
    store.run("INSERT OR REPLACE INTO part VALUES (?1, ?2, ?3)", {id, message, data.dump()});
  }
  // Reads the row back through a separate read-only connection, as the mirror does, and returns it
  // by value, so the result outlives that connection.
  opencode::Session session() {
    auto db = platform::sqlite::Database::open_read_only(path);
    return opencode::sessions(*db)->at(0);
  }
};

std::vector<Json> lines_of(const std::filesystem::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Without ended the part has no time member at all, as text that is still being written would
// look.
Json text_part(std::string text, bool ended = true) {
  Json part{{"type", "text"}, {"text", std::move(text)}};
  if (ended) part["time"] = {{"start", 1}, {"end", 2}};
  return part;
}

// Drives one transcript through successive syncs, handing each the cursor of the one before, so
// every line count below builds on the earlier ones.
TEST(OpenCodeMirrorTest, WritesFinishedWorkAndGoesOnFromItsPlace) {
  OpenCodeStore fixture;
  fixture.message("msg_a", 2000, Json{{"role", "user"}, {"model", {{"providerID", "p"}, {"modelID", "m"}}}});
  fixture.part("prt_a1", "msg_a", text_part("hello", false));
  fixture.message("msg_b", 3000, Json{{"role", "assistant"}, {"providerID", "p"}, {"modelID", "m"}});
  fixture.part("prt_b1", "msg_b", text_part("thinking done"));
  // The running tool holds back prt_b3 too, although that text has ended: parts go out in order
  // and none may overtake an unfinished one.
  fixture.part("prt_b2", "msg_b", Json{{"type", "tool"}, {"state", {{"status", "running"}}}});
  fixture.part("prt_b3", "msg_b", text_part("later"));
  fixture.message("msg_c", 4000, Json{{"role", "assistant"}});

  auto db = platform::sqlite::Database::open_read_only(fixture.path);
  const auto session = fixture.session();
  const auto out = fixture.dir / "t.jsonl";
  auto first = opencode::sync(*db, session, out, {});
  ASSERT_TRUE(first) << first.error().message();
  // Work is still open, so the session does not count as settled at any update time.
  EXPECT_EQ(first->cursor.settled_at, -1);
  ASSERT_TRUE(first->cursor.place);
  // The place is the last part written, with its message's time; false says that msg_b is not
  // done.
  EXPECT_EQ(*first->cursor.place, (opencode::Place{"msg_b", "prt_b1", 3000, false}));
  auto lines = lines_of(out);
  // The header, prt_a1 and prt_b1.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0].dump(),
      R"({"type":"opencode.session","session_id":"ses_1","parent_id":null,"directory":"/w","version":"1.0","time":1000})");
  EXPECT_EQ(
      lines[1].dump(),
      R"({"type":"opencode.part","session_id":"ses_1","message_id":"msg_a","part_id":"prt_a1","role":"user","model":"p/m","time":2000,"part":{"type":"text","text":"hello"}})")
      << "a user message is complete whatever its parts hold";
  EXPECT_EQ(lines[2]["part_id"], "prt_b1");
  EXPECT_EQ(lines[2]["model"], "p/m");

  // The tool finished and the message ended with an error.
  fixture.part("prt_b2", "msg_b", Json{{"type", "tool"}, {"state", {{"status", "completed"}, {"output", "ok"}}}});
  // The replaced row has no modelID, which makes the model null in the lines written from now on;
  // prt_b1's line keeps p/m. The error also ends the message, so it gets a line after its parts.
  fixture.message(
      "msg_b", 3000,
      Json{{"role", "assistant"},
           {"providerID", "p"},
           {"error", {{"name", "APIError"}, {"data", {{"message", "rate limited"}, {"statusCode", 429}}}}}});
  auto second = opencode::sync(*db, session, out, first->cursor);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->reset);
  lines = lines_of(out);
  // Three old lines plus prt_b2, prt_b3 and the error: the sync appends and does not repeat
  // prt_b1.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3]["part_id"], "prt_b2");
  EXPECT_EQ(lines[3]["model"], nullptr) << "only one of provider and model";
  EXPECT_EQ(lines[4]["part_id"], "prt_b3");
  EXPECT_EQ(
      lines[5].dump(),
      R"({"type":"opencode.error","session_id":"ses_1","message_id":"msg_b","time":3000,"error":{"name":"APIError","data":{"message":"rate limited","statusCode":429}}})");
  EXPECT_EQ(*second->cursor.place, (opencode::Place{"msg_c", std::nullopt, 4000, false})) << "msg_c is not complete";

  // A role that is not a string is mirrored as unknown, and the completed time is what ends this
  // message.
  fixture.message("msg_c", 4000, Json{{"role", 5}, {"error", nullptr}, {"time", {{"completed", 9}}}});
  fixture.part("prt_c1", "msg_c", Json{{"type", "step-start"}});
  auto third = opencode::sync(*db, session, out, second->cursor);
  ASSERT_TRUE(third);
  // Nothing is left open, so the cursor takes the session's update time.
  EXPECT_EQ(third->cursor.settled_at, 5000);
  EXPECT_EQ(lines_of(out).back()["role"], "unknown");
  EXPECT_EQ(lines_of(out).size(), 7u) << "no error line for a null error";

  auto again = opencode::sync(*db, session, out, third->cursor);
  EXPECT_EQ(again->lines, 0u) << "a done place skips its message";

  // The cursor names a message the database does not hold, so the sync cannot go on from there. It
  // writes the transcript anew: seven lines again, not fourteen.
  opencode::Cursor gone{opencode::Place{"msg_gone", std::nullopt, 3500, false}, -1};
  auto reset = opencode::sync(*db, session, out, gone);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->reset);
  EXPECT_EQ(lines_of(out).size(), 7u);
}

TEST(OpenCodeMirrorTest, PartsAreCutToTheirLimits) {
  OpenCodeStore fixture;
  // The user role makes every part complete whatever its state, so all seven are written and only
  // the cutting is tested.
  fixture.message("msg_a", 2000, Json{{"role", "user"}});
  Json text = text_part(std::string(70'000, 'a'));
  text["metadata"] = {{"k", 1}};
  text["z"] = 1;
  fixture.part("p1", "msg_a", text);
  fixture.part(
      "p2", "msg_a",
      Json{{"type", "tool"},
           {"metadata", 1},
           {"state", {{"raw", "r"}, {"status", "completed"}, {"output", std::string(20'000, 'o')}, {"last", 2}}}});
  fixture.part("p3", "msg_a", Json{{"type", "tool"}, {"state", {{"status", "completed"}, {"raw", "r"}}}});
  // A data: URL carries the file's content inside it and is dropped, while the https URL of p5 is
  // a mere reference and stays.
  fixture.part("p4", "msg_a", Json{{"type", "file"}, {"url", "data:xyz"}, {"name", "f"}});
  fixture.part("p5", "msg_a", Json{{"type", "file"}, {"url", "https://x"}});
  // Too large even without a long text or output to shorten, so only its type survives.
  fixture.part("p6", "msg_a", Json{{"type", "patch"}, {"blob", std::string(210'000, 'b')}});
  fixture.part("p7", "msg_a", Json{{"type", "text"}, {"text", "short"}, {"metadata", 1}});

  auto changed = opencode::delegate(fixture.path, "ses_1", fixture.dir / "t.jsonl");
  ASSERT_TRUE(changed) << changed.error().message();
  const auto lines = lines_of(fixture.dir / "t.jsonl");
  // The header and one line for each of the seven parts.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1]["part"]["text"].get<std::string>().size(), 65'536u);
  // The removed member's place is taken by the last one.
  std::vector<std::string> keys;
  for (const auto& [key, value] : lines[1]["part"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "text", "time", "z", "velquarine_clipped"}));
  // Here the order shows the move: raw stood first in state, so last jumps to the front, before
  // status. The output is cut from 20,000 to 16,384 characters.
  EXPECT_EQ(
      lines[2]["part"].dump(),
      fmt::format(
          R"({{"type":"tool","state":{{"last":2,"status":"completed","output":"{}"}},"velquarine_clipped":true}})",
          std::string(16'384, 'o')));
  // Dropping raw sets the clipped mark even when nothing was shortened, unlike dropping metadata.
  EXPECT_EQ(lines[3]["part"].dump(), R"({"type":"tool","state":{"status":"completed"},"velquarine_clipped":true})");
  EXPECT_EQ(lines[4]["part"].dump(), R"({"type":"file","name":"f","velquarine_clipped":true})");
  EXPECT_EQ(lines[5]["part"].dump(), R"({"type":"file","url":"https://x"})");
  EXPECT_EQ(lines[6]["part"].dump(), R"({"type":"patch","velquarine_clipped":true})");
  EXPECT_EQ(lines[7]["part"].dump(), R"({"type":"text","text":"short"})") << "a removed metadata alone is no clip";
}

TEST(OpenCodeMirrorTest, DelegateAndLastError) {
  OpenCodeStore fixture;
  const auto out = fixture.dir / "t.jsonl";
  using Kind = quorb_history::Error::Kind;
  // A malformed ID is invalid input, while the well-formed ses_2 below is looked up and not found.
  EXPECT_EQ(opencode::delegate(fixture.path, "ses_-", out).error(),
            quorb_history::Error::invalid_input("not an OpenCode session ID"));
  EXPECT_EQ(opencode::delegate(fixture.path, "ses_2", out).error(),
            quorb_history::Error::not_found("no OpenCode session ses_2"));
  auto empty = opencode::delegate(fixture.path, "ses_1", out);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(lines_of(out).size(), 1u) << "a session without messages has its header alone";
  EXPECT_EQ(test_support::mode_of(out), 0600u) << "transcripts are private";
  // The dereferenced value tells whether the transcript changed; a second run with no new rows
  // gives false.
  EXPECT_FALSE(*opencode::delegate(fixture.path, "ses_1", out));

  // A missing database gives no error to report rather than a failure, just like a session without
  // messages.
  EXPECT_FALSE(opencode::last_error(fixture.dir / "missing.db", "ses_1"));
  EXPECT_FALSE(opencode::last_error(fixture.path, "ses_1"));
  fixture.message("msg_a", 2000, Json{{"role", "assistant"}, {"error", {{"name", "APIError"}}}});
  // Both messages have time 2000, so the higher id, msg_b, is the newest and hides msg_a's error.
  fixture.message("msg_b", 2000, Json{{"role", "assistant"}});
  EXPECT_FALSE(opencode::last_error(fixture.path, "ses_1")) << "the newest message, by time then id, has none";
  fixture.message("msg_c", 3000, Json{{"role", "assistant"}, {"error", {{"name", "APIError"}}}});
  EXPECT_EQ(opencode::last_error(fixture.path, "ses_1")->dump(), R"({"name":"APIError"})");

  // This scope closes the writer before delegate opens the file. The table lacks parent_id, so the
  // query itself fails and SQLite's reason ends up in the message.
  test_support::TempDir other;
  {
    Store broken(other / "broken.db");
    broken.run("CREATE TABLE session (id TEXT)");
  }
  auto refused = opencode::delegate(other / "broken.db", "ses_1", out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot list OpenCode sessions: no such column: parent_id");
  EXPECT_EQ(refused.error().kind(), Kind::Store);
}

}  // namespace opencode_tests
}  // namespace quorb_history_test
