// The prepared turn's agent text, the recipe-ahead file and its wait, and the
// knowledge folders of a turn.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "quorb_delegate/recipe.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace recipe = quorb_delegate::recipe;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(DelegateRecipe, TheAgentTextListsTheFrozenChecks) {
  recipe::Prepared prepared;
  prepared.briefing.text = "# Brief\nFix it.";
  prepared.briefing.cap = 12'000;
  // The spaces and the newline around the request are there to be trimmed: the follow-up below
  // must show it as a bare line.
  prepared.request = "  Now the footer.\n";
  prepared.inputs.task = "Fix it.\n\nThe conversation before this request:\n\nearlier";
  prepared.inputs.conclusion = "Nothing ran.";
  prepared.inputs.directions = "Work in few, large steps.";
  prepared.inputs.requirements = {{"the footer shows", 0.5}};
  // With false and no checks, the briefing comes back unchanged, without an empty section for
  // checks.
  EXPECT_EQ(prepared.text(false, {}), "# Brief\nFix it.");
  // Backticks inside a command aren't escaped: the second check is wrapped in one more pair just
  // as it stands.
  EXPECT_EQ(prepared.text(false, {"make test", "./t.sh `a`"}),
            "# Brief\nFix it.\n## Frozen checks\n\nThe host froze these checks; each fails now. It runs them as you "
            "work and ends the turn as soon as they all pass, so make them pass with the change the request asks for, "
            "and don't edit them.\n\n- `make test`\n- `./t.sh `a``\n");

  // A follow-up is rebuilt around the bare request, the rest as gathered.
  const std::string again = prepared.text(true, {});
  // The follow-up doesn't use briefing.text at all. It is put together again from the inputs, with
  // the request standing where the task was, so the earlier conversation drops out while the
  // requirement, the conclusion and the directions stay.
  EXPECT_TRUE(again.starts_with(std::string(recipe::follow_up_lead) + "\n\n## The task\n\nNow the footer.\n")) << again;
  EXPECT_EQ(again.find("The conversation before this request:"), std::string::npos);
  EXPECT_NE(again.find("- the footer shows (p=0.50)\n"), std::string::npos);
  EXPECT_NE(again.find("Nothing ran.\n"), std::string::npos);
  EXPECT_TRUE(again.ends_with("\n## What to do\n\nWork in few, large steps.\n"));
}

TEST(DelegateRecipe, TheAheadPathHashesTheRequestAndEarlierText) {
  auto digest = [](std::string_view text) { return platform::hex::encode_lower(platform::sha256(text)); };
  // The file name is the SHA-256 of a compact JSON array of the two texts. The array keeps the
  // border between them: "ab" with "c" and "a" with "bc" would be the same if simply joined, but
  // here they hash differently.
  EXPECT_EQ(recipe::Ahead::path("/s", "abc", ""), fs::path("/s/recipe-ahead") / (digest(R"(["abc",""])") + ".json"));
  EXPECT_EQ(recipe::Ahead::path("/s", "a\"/\x7f\n\x01\xC3\xA9", "b"),
            fs::path("/s/recipe-ahead") / (digest("[\"a\\\"/\x7f\\n\\u0001\xC3\xA9\",\"b\"]") + ".json"));
  // The store's folder isn't hashed, so the same two texts give the same file name in any store.
  EXPECT_EQ(recipe::Ahead::path("/a", "x", "y").filename(), recipe::Ahead::path("/b", "x", "y").filename());
  EXPECT_EQ(recipe::Ahead::pending("/s/recipe-ahead/ab12.json"), fs::path("/s/recipe-ahead/ab12.pending"));
}

// A reader for the wait test that accepts any valid JSON and keeps the bytes in schema, so the
// rows below don't need a whole record.
std::optional<recipe::Ahead> parse_any_json(std::string_view bytes) {
  // With false as the third argument, bad JSON gives a discarded value instead of an exception.
  auto value = Json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  recipe::Ahead ahead;
  ahead.schema = std::string(bytes);
  return ahead;
}

TEST(DelegateRecipe, TheAheadWaitFollowsTheMarker) {
  struct Case {
    std::string name;
    std::optional<std::string> file;          // the ahead file's bytes; none: no file
    std::optional<std::chrono::seconds> age;  // the marker's age; none: no marker
    bool taken;
    std::chrono::milliseconds waited;
  };
  // A marker is worth waiting for while its age is at least 0 and under 60 seconds, and the wait
  // never exceeds the 5 seconds passed to take. A marker aged 59 seconds reaches 60 after one
  // second, so that wait ends at 1,000 ms; a fresh one runs into the limit at 5,000 ms. A file
  // that doesn't parse ends the attempt at once, even beside a marker that would allow waiting.
  const std::vector<Case> cases{
      {"a file at the first look", R"({"a":1})", std::nullopt, true, 0ms},
      {"a file that does not parse", "{", 1s, false, 0ms},
      {"no file and no marker", std::nullopt, std::nullopt, false, 0ms},
      {"a marker 60 seconds old", std::nullopt, 60s, false, 0ms},
      {"a marker ahead of the clock", std::nullopt, -5s, false, 0ms},
      {"a marker that turns 60 while waiting", std::nullopt, 59s, false, 1'000ms},
      {"a fresh marker", std::nullopt, 0s, false, 5'000ms},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    platform::clock::ManualClock clock;
    const fs::path file = dir / "next.json";
    const fs::path marker = recipe::Ahead::pending(file);
    if (c.file) dir.write("next.json", *c.file);
    if (c.age) {
      dir.write("next.pending", "");
      // The age is judged by the clock handed to take, so the marker's time is set from that clock
      // and not from the system's. Subtracting the age of -5 seconds puts the marker in the
      // future.
      fs::last_write_time(marker, std::chrono::file_clock::from_sys(clock.wall() - *c.age));
    }
    // Both readings come from the manual clock, so the time waited can be compared exactly.
    const auto start = clock.now();
    auto taken = recipe::Ahead::take(file, marker, 5s, parse_any_json, clock);
    EXPECT_EQ(taken.has_value(), c.taken) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start), c.waited) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;  // a file read is a file used up
  }
}

// A whole record, `patch` merged into it.
std::string ahead_text(const Json& patch = Json::object()) {
  // The two entries show the two accepted forms: an object with named members, and an array of id,
  // version, text, sha256 and score. Either is paired with its probability, which may be null.
  Json record = Json::parse(R"({"schema": "velquarine.quorb.delegate-recipe-ahead.v1", "request": "Fix it",
    "earlier": "", "knowledge_dirs": ["/k", "/w/knowledge"], "class": "change", "class_record": {"set": "x"},
    "knowledge": {"note": null, "entries": [[{"id": "e", "version": 2, "text": "t", "sha256": "ab", "score": 0.5}, 0.9],
                                           [["f", 1, "u", "cd", null], null]],
                  "kept_note": "kept", "flagged": [["the form sends", 0.8]]},
    "knowledge_record": {"kept": []}, "candidates": [{"command": "make test", "from": "survey", "p": 0.9},
                                                      {"command": "pytest", "from": "Survey"}],
    "checks_error": null, "steps": [], "seconds": 1.5})");
  // In a merge patch null means removal, so {"steps", nullptr} gives a record without steps, not
  // one with a null in it. Nested objects are merged member by member, while arrays are replaced
  // whole.
  record.merge_patch(patch);
  return record.dump();
}

TEST(DelegateRecipe, AheadRecordsReadOrAreRefused) {
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;  // empty: reads
  };
  const std::vector<Case> cases{
      {"a whole record", ahead_text(), ""},
      {"an extra member", ahead_text({{"extra", 1}}), ""},
      {"no class and no checks error", ahead_text({{"class", nullptr}, {"checks_error", nullptr}}), ""},
      {"no steps", ahead_text({{"steps", nullptr}}), "missing field `steps`"},
      {"seconds as a string", ahead_text({{"seconds", "1"}}), "invalid type: string \"1\", expected f64"},
      {"an empty object", "{}", "missing field `schema`"},
      {"not JSON", "nope", ""},
      {"a member twice", R"({"schema": "a", "schema": "b"})", "duplicate field `schema`"},
      {"text after the record", ahead_text() + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = recipe::Ahead::read(c.text);
    // An empty refusal normally means that the text reads, so this row is told apart by its name;
    // its exact message isn't pinned.
    if (c.name == "not JSON") {
      EXPECT_FALSE(read) << c.name;
    } else if (c.refusal.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      // Only the start is compared, because the message goes on to give the position, which the
      // next line checks for.
      EXPECT_TRUE(read.error().starts_with(c.refusal)) << c.name << ": " << read.error();
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << c.name;
    }
  }
}

TEST(DelegateRecipe, AnAheadRecordFitsOneTurnAndGivesItsGroundwork) {
  auto ahead = *recipe::Ahead::read(ahead_text());
  // A trailing or doubled slash makes no difference to a folder, but the order, the number and the
  // case of the folders do, as the lines below show. The request and the earlier text have to
  // match exactly.
  EXPECT_TRUE(ahead.fits("Fix it", "", {"/k/", "/w//knowledge"}));
  EXPECT_FALSE(ahead.fits("Fix it.", "", {"/k", "/w/knowledge"}));
  EXPECT_FALSE(ahead.fits("Fix it", "x", {"/k", "/w/knowledge"}));
  EXPECT_FALSE(ahead.fits("Fix it", "", {"/w/knowledge", "/k"}));
  EXPECT_FALSE(ahead.fits("Fix it", "", {"/k"}));
  EXPECT_FALSE(ahead.fits("Fix it", "", {"/K", "/w/knowledge"}));
  auto other = ahead;
  other.schema = "velquarine.quorb.delegate-recipe-ahead.v2";
  EXPECT_FALSE(other.fits("Fix it", "", {"/k", "/w/knowledge"}));

  const recipe::Groundwork ground = ahead.groundwork();
  EXPECT_EQ(ground.request_class, recipe::Class::Change);
  ASSERT_EQ(ground.knowledge.entries.size(), 2u);
  EXPECT_EQ(ground.knowledge.entries[0].p, 0.9);
  EXPECT_EQ(ground.knowledge.entries[0].score, 0.5);
  EXPECT_FALSE(ground.knowledge.entries[1].p);
  EXPECT_EQ(ground.knowledge.flagged[0].text, "the form sends");
  EXPECT_EQ(ground.knowledge.kept_note, "kept");
  EXPECT_FALSE(ground.knowledge.note);
  EXPECT_EQ(ground.candidates[0].from, "survey");
  // The stored value is "Survey" with a capital, which isn't recognised, so the candidate falls
  // back to request.
  EXPECT_EQ(ground.candidates[1].from, "request");
  EXPECT_FALSE(ground.candidates[1].p);
  EXPECT_EQ((*ground.knowledge_record)["kept"], Json::array());

  struct Case {
    Json patch;
    std::optional<recipe::Class> request_class;
    bool noted;
  };
  // Stored words are matched exactly. "Hard" or "hard " gives no class, yet the record still
  // reads. A note equal to one of the two known texts is kept, and one extra space at its end is
  // enough to lose it.
  const std::vector<Case> cases{
      {{{"class", "hard"}}, recipe::Class::Hard, false},
      {{{"class", "Hard"}}, std::nullopt, false},
      {{{"class", "hard "}}, std::nullopt, false},
      {{{"class", "question"}, {"knowledge", {{"note", recipe::knowledge_note_depends}}}},
       recipe::Class::Question,
       true},
      {{{"knowledge", {{"note", recipe::knowledge_note_applies}}}}, recipe::Class::Change, true},
      {{{"knowledge", {{"note", std::string(recipe::knowledge_note_depends) + " "}}}}, recipe::Class::Change, false},
  };
  for (const auto& c : cases) {
    const auto read = recipe::Ahead::read(ahead_text(c.patch))->groundwork();
    EXPECT_EQ(read.request_class, c.request_class) << c.patch;
    EXPECT_EQ(read.knowledge.note.has_value(), c.noted) << c.patch;
    EXPECT_EQ(read.knowledge.entries.size(), 2u) << c.patch;  // a stored question keeps its knowledge
  }
}

TEST(DelegateRecipe, TakingARecordFromTheStore) {
  test_support::TempDir store;
  platform::clock::ManualClock clock;
  const fs::path path = recipe::Ahead::path(store.path(), "Fix it", "");
  fs::create_directories(path.parent_path());
  store.write(fs::relative(path, store.path()).string(), ahead_text());
  // This form of take works out the path itself from the store, the request and the earlier text,
  // and reads a full record.
  auto taken = recipe::Ahead::take(store.path(), "Fix it", "", 5s, clock);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->seconds, 1.5);
  EXPECT_FALSE(fs::exists(path));
  store.write(fs::relative(path, store.path()).string(), "{}");
  // {} is valid JSON but lacks its first required member, so nothing is taken, and with no marker
  // beside it there is no wait.
  EXPECT_FALSE(recipe::Ahead::take(store.path(), "Fix it", "", 5s, clock));
  EXPECT_FALSE(fs::exists(path));  // a bad record is gone after one attempt
}

TEST(DelegateRecipe, KnowledgeFoldersStartWithTheDefault) {
  test_support::TempDir dir;
  fs::create_directories(dir / "entries");
  fs::create_directories(dir / "work");
  // This variable names the default folder, which comes first in each list below.
  test_support::EnvGuard knowledge("VELQUARINE_KNOWLEDGE", (dir / "entries").string());
  EXPECT_EQ(recipe::knowledge_dirs(dir / "work"), std::vector<fs::path>{dir / "entries"});
  fs::create_directories(dir / "work/knowledge");
  // A knowledge folder inside the workspace is added behind the default; before it existed, the
  // default stood alone.
  EXPECT_EQ(recipe::knowledge_dirs(dir / "work"), (std::vector<fs::path>{dir / "entries", dir / "work/knowledge"}));
  fs::create_directories(dir / "linked");
  fs::create_directory_symlink(dir / "entries", dir / "linked/knowledge");
  // The workspace's knowledge folder is a link to the default one here, so the same folder is
  // listed once instead of twice.
  EXPECT_EQ(recipe::knowledge_dirs(dir / "linked"), std::vector<fs::path>{dir / "entries"});
}

}  // namespace
