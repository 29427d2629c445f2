/*
 * Checks the JSON record kept for a local run: which texts are read, which count as no record, and
 * what saving writes back. The tests put text straight into the store's local folder, read it
 * through the record function, and in the round trips save it and look at the file again. Reading
 * gives an empty result for a bad file, so the tests tell refusal from acceptance by presence
 * alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quorb/runs/record.h"
#include "support/chat_side.h"
#include "support/temp_dir.h"

namespace quorb_local_record_test {

namespace local = quorb::task::local;

// The shortest record used here, with no ends, shape or hooks. Other tests edit it by exact
// substring or drop its last brace, so its spelling, spacing and ending matter to them.
const std::string kMinimal =
    R"({"schema":"velquarine.quorb.local-run.v1","task":"t1","project":"/p","checkout":"/p","worktree":"/w/t1","base":"main","turns":[]})";

TEST(LocalRecord, ReadsDefaultsAndWritesThemBack) {
  test_support::TempDir dir;
  dir.write("store/local/t1.json", kMinimal);
  auto read = local::record(dir / "store", "t1");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->ends.empty());
  EXPECT_FALSE(read->shape.only || read->shape.read_only || read->thread || read->requested || read->hooks);
  ASSERT_TRUE(local::save(dir / "store", *read));
  // The comparison is byte for byte: two-space indent, fixed key order and no final newline. An
  // empty ends is written out, while unset optional members leave no key.
  EXPECT_EQ(test_support::read_text(local::record_path(dir / "store", "t1")),
            "{\n  \"schema\": \"velquarine.quorb.local-run.v1\",\n  \"task\": \"t1\",\n  \"project\": \"/p\",\n"
            "  \"checkout\": \"/p\",\n  \"worktree\": \"/w/t1\",\n  \"base\": \"main\",\n  \"turns\": [],\n"
            "  \"ends\": {}\n}");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "store/local"))
    names.push_back(entry.path().filename());
  // A single name in the folder shows that saving left no temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"t1.json"});
}

TEST(LocalRecord, TheChatSidesRecordReads) {
  test_support::TempDir dir;
  test_support::ChatSide(dir / "store", "t9").create_record("/work/app");
  auto read = local::record(dir / "store", "t9");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->worktree, "/work/app");
  EXPECT_TRUE(read->turns.empty());
}

TEST(LocalRecord, WhatReadsAsNoRecord) {
  test_support::TempDir dir;
  // Replaces the first match of from, which must occur in kMinimal: otherwise find gives npos and
  // replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = kMinimal;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name, text;
    bool reads;
  };
  // A repeated key, trailing text or a missing required member rejects the whole record, while an
  // unknown key or a null hooks is tolerated. In the timings, the setup time may be absent but
  // total_ms may not.
  const std::vector<Case> cases = {
      {"other schema", with("local-run.v1", "local-run.v2"), false},
      {"other task", with("\"task\":\"t1\"", "\"task\":\"t2\""), false},
      {"turns twice", with("\"turns\":[]", "\"turns\":[],\"turns\":[]"), false},
      {"unknown key", with("\"turns\":[]", "\"turns\":[],\"colour\":\"red\""), true},
      {"trailing", kMinimal + " x", false},
      {"archived without its commit", with("\"turns\":[]", R"("turns":[],"archived":{"removed_at":1})"), false},
      {"hooks null", with("\"turns\":[]", R"("turns":[],"hooks":null)"), true},
      {"timings without setup",
       with(
           "\"turns\":[]",
           R"("turns":[{"turn":1,"revision":2,"provider":"codex","model":"m","reason":"r","fallbacks":[],"at":5,)"
           R"("timings":{"project_ms":1,"choose_ms":1,"worktree_ms":1,"spare":false,"submit_ms":1,"launch_ms":1,"total_ms":1}}])"),
       true},
      {"timings without total",
       with("\"turns\":[]",
            R"("turns":[{"turn":1,"revision":2,"provider":"codex","model":"m","reason":"r","fallbacks":[],"at":5,)"
            R"("timings":{"project_ms":1,"choose_ms":1,"worktree_ms":1,"spare":false,"submit_ms":1,"launch_ms":1}}])"),
       false},
  };
  for (const auto& c : cases) {
    dir.write("store/local/t1.json", c.text);
    EXPECT_EQ(local::record(dir / "store", "t1").has_value(), c.reads) << c.name;
  }
  EXPECT_FALSE(local::record(dir / "store", "missing"));
}

TEST(LocalRecord, EndsShapeAndKeptValuesRoundTrip) {
  test_support::TempDir dir;
  const std::string stopped = R"({"event":"stopped","turn":4,"message":"Quorb stopped."})";
  std::string text = kMinimal;
  // Drops the closing brace so that more members can be appended; the added text ends with its
  // own.
  text.pop_back();
  text += R"(,"ends":{"10":)" + stopped + R"(,"2":)" + stopped +
          R"(},"shape":{"read_only":true},)"
          R"("hooks":{"commands":2,"port":4100,"ms":9},"archived":{"commit":"abc","removed_at":7}})";
  dir.write("store/local/t1.json", text);
  auto read = local::record(dir / "store", "t1");
  ASSERT_TRUE(read);
  ASSERT_TRUE(local::save(dir / "store", *read));
  const std::string saved = test_support::read_text(local::record_path(dir / "store", "t1"));
  // The ends are saved in numeric order: 10 came first in the input, and sorting the keys as
  // strings would also put "10" before "2".
  EXPECT_LT(saved.find("\"2\""), saved.find("\"10\""));
  EXPECT_NE(saved.find("\"shape\": {\n    \"read_only\": true\n  }"), std::string::npos);
  ASSERT_TRUE(read->hooks && read->archived);
  EXPECT_EQ(read->hooks->port, 4100);
  EXPECT_EQ(read->archived->commit, "abc");
  EXPECT_FALSE(read->archived->branch);
  EXPECT_NE(saved.find("\"archived\": {\n    \"commit\": \"abc\""), std::string::npos);
  // Reading the saved file gives the same JSON as the first read, so nothing was lost on the way.
  EXPECT_EQ(local::record(dir / "store", "t1")->to_json(), read->to_json());
}

}  // namespace quorb_local_record_test
