// The automated referee and the adopt command: quest templates, the refusal state
// and adoption queue files, the referee's reading of its own records, whole passes
// and adoptions against a real relay, and relay failures against a scripted one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kb_process.h"
#include "nostr/contracts/json.h"
#include "nostr/eval_fixtures.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/xpnet/eval/referee.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "platform/json_text.h"
#include "quorb/relay.h"
#include "support/env.h"
#include "support/node_relay.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "xp_ledger/deployment.h"
#include "xp_ledger/xp_ledger.h"

namespace xpnet_referee_test {

namespace xpnet = pellumbrix::xpnet;
namespace ev = pellumbrix::xpnet::eval;
using eval_test::Event;
using eval_test::Json;
using eval_test::pub;
using test_support::EnvGuard;
using test_support::TempDir;

// The referee's key signs quest versions and awards, the other one the releases of quorb-defaults.
// They differ, so a filter on the referee as author doesn't bring in the defaults' releases.
const std::string kRefereeSecret = eval_test::secret(40);
const std::string kDefaultsSecret = eval_test::secret(41);

std::string file_text(const std::filesystem::path& path) { return test_support::read_text(path); }

// What a command wrote to a stream, read back as text.
struct Stream {
  // Commands write to a FILE pointer, so a temporary file takes the place of the terminal. This
  // struct owns it and closes it at the end of its scope; an Io built on it must not be used after
  // that.
  std::FILE* file = std::tmpfile();
  ~Stream() { std::fclose(file); }
  std::string text() const {
    // Flushed and rewound on each call, so text() gives everything written so far and can be
    // called again in the middle of a test.
    std::fflush(file);
    std::string out;
    std::rewind(file);
    char buffer[4096];
    // Reading runs up to the end of the file, which leaves the position there: what a command
    // writes afterwards is appended, and C allows a write to follow a read that met the end.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
    return out;
  }
};

// A check template on the first suite of the evaluation world, open for ever.
Json check_template(const std::string& id = "ext-eval.finder.check") {
  // The season closes at 4000000000, so passes that run by the real clock find it open. The award
  // adds up to 50 + 25 + 25 = 100, the "100 XP" of the lines that announce a published quest
  // version.
  return {{"v", 1},
          {"rule", "eval-check"},
          {"id", id},
          {"name", "Finder"},
          {"suite", {{"package", "suite-a"}, {"publishers", {pub(eval_test::kSuiteAuthor)}}}},
          {"season", {{"id", "s-open"}, {"opens_at", 0}, {"closes_at", 4000000000ULL}}},
          {"title", "Check a Finder result"},
          {"objective", "Rerun it."},
          {"award", {{"checker", 50}, {"evaluator", 25}, {"suite-author", 25}}},
          {"max_awards", 500}};
}

// An adopt template has no suite, no name and no max_awards, and it loads without them. Its three
// roles are worth 200 + 100 + 50 = 350 XP for one adoption.
Json adopt_template() {
  return {{"rule", "eval-adopt"},
          {"id", "ext-eval.adopt"},
          {"season", {{"id", "s-open"}, {"opens_at", 0}, {"closes_at", 4000000000ULL}}},
          {"title", "Get a tool into Quorb"},
          {"objective", "Make a tool."},
          {"award", {{"extension-author", 200}, {"suite-author", 100}, {"evaluator", 50}}}};
}

// ---- templates ----

TEST(XpQuestTemplates, TheBuiltInSetAsShipped) {
  // No directory given selects the built-in set; a directory, even an empty one, would replace it.
  auto set = ev::templates(std::nullopt);
  ASSERT_TRUE(set.has_value()) << set.error();
  ASSERT_EQ(set->checks.size(), 3U);
  EXPECT_EQ(set->checks[0].id, "ext-eval.project-map.check");
  EXPECT_EQ(set->checks[1].id, "ext-eval.code-finder.check");
  EXPECT_EQ(set->checks[2].id, "ext-eval.test-reader.check");
  EXPECT_EQ(set->checks[1].package, "code-finder-tests");
  EXPECT_EQ(set->checks[2].title, "Check a Test reader result");
  for (const auto& check : set->checks) {
    // The publishers are held as a set of hex keys, whichever form the template wrote them in.
    EXPECT_EQ(check.publishers, ev::TextSet{std::string(xp_ledger::deployment::eval_runner_key)});
    EXPECT_EQ(check.max_awards, 500U);
    // Award and season are kept as compact JSON text and compared as text, so the order of their
    // keys counts as well as their values.
    EXPECT_EQ(check.award, R"({"checker":50,"evaluator":25,"suite-author":25})");
    EXPECT_EQ(check.season, R"({"id":"ext-eval-2026-q4","opens_at":1790553600,"closes_at":1798761600})");
  }
  ASSERT_TRUE(set->adopt.has_value());
  EXPECT_EQ(set->adopt->id, "ext-eval.adopt");
  EXPECT_EQ(set->adopt->award, R"({"extension-author":200,"suite-author":100,"evaluator":50})");
  const auto texts = ev::builtin_templates();
  ASSERT_EQ(texts.size(), 4U);
  // The byte sizes pin the shipped texts themselves, so a change of white space that the parsed
  // fields would not show fails here.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(texts[i].second.size(), 1170U) << texts[i].first;
  EXPECT_EQ(texts[3].second.size(), 714U);
  EXPECT_EQ(texts[3].first, "ext-eval.adopt.json");
  EXPECT_TRUE(texts[0].second.starts_with("{\n  \"v\": 1,\n  \"rule\": \"eval-check\",\n"));

  // Both ends of a season belong to it: with 100 to 200, the times 100 and 200 are open while 99
  // and 201 are closed.
  EXPECT_TRUE(ev::season_text_open(R"({"opens_at":100,"closes_at":200})", 100));
  EXPECT_TRUE(ev::season_text_open(R"({"opens_at":100,"closes_at":200})", 200));
  EXPECT_FALSE(ev::season_text_open(R"({"opens_at":100,"closes_at":200})", 99));
  EXPECT_FALSE(ev::season_text_open(R"({"opens_at":100,"closes_at":200})", 201));
  // A season that can't be read counts as closed. The time 150 would lie inside both of these
  // ranges, so it is the negative and the fractional opening time that close them, and the last
  // text isn't an object at all.
  EXPECT_FALSE(ev::season_text_open(R"({"opens_at":-1,"closes_at":200})", 150));
  EXPECT_FALSE(ev::season_text_open(R"({"opens_at":100.5,"closes_at":200})", 150));
  EXPECT_FALSE(ev::season_text_open(R"("s1")", 150));
  const eval_test::World w;
  // A pointer to an event is its id, pubkey and kind, in this order; the quest bodies name their
  // subject through such a pointer.
  EXPECT_EQ(platform::json::compact(ev::pointer(w.tool.event)),
            R"({"id":")" + w.tool.event.id + R"(","pubkey":")" + w.tool.event.pubkey + R"(","kind":3184})");
}

TEST(XpQuestTemplates, ADirectoryReplacesTheBuiltInSet) {
  TempDir dir;
  // Only "ext-eval.*.json" files count; none at all gives an empty set.
  dir.write("quest.json", platform::json::compact(check_template()));
  // The ending is matched with its case, so ".JSON" doesn't count, and quest.json lacks the
  // prefix.
  dir.write("ext-eval.x.JSON", platform::json::compact(check_template()));
  auto none = ev::templates(dir.path());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->checks.empty());
  EXPECT_FALSE(none->adopt.has_value());
  // Files are read in name order; a later adopt template replaces an earlier one.
  Json a = adopt_template();
  a["title"] = "from a";
  Json b = adopt_template();
  b["title"] = "from b";
  dir.write("ext-eval.a.json", platform::json::compact(a));
  dir.write("ext-eval.b.json", platform::json::compact(b));
  Json check = check_template();
  // The same publisher twice, as hex and as npub. Both forms come to the same hex key, so the set
  // read from it holds one entry.
  check["suite"]["publishers"] = {pub(eval_test::kSuiteAuthor), xp_ledger::npub(pub(eval_test::kSuiteAuthor))};
  // This name counts too: it starts with "ext-eval." and ends with ".json", and the two may share
  // the dot.
  dir.write("ext-eval.json", platform::json::compact(check));
  auto set = ev::templates(dir.path());
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->adopt->title, "from b");
  ASSERT_EQ(set->checks.size(), 1U);
  EXPECT_EQ(set->checks[0].publishers.size(), 1U);

  // A folder whose name fits isn't skipped like a file with the wrong name; it ends the loading
  // with an error that opens with its path.
  std::filesystem::create_directory(dir.path() / "ext-eval.c.json");
  auto folder = ev::templates(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with((dir.path() / "ext-eval.c.json").string() + ": ")) << folder.error();
  // A directory that was named but doesn't exist is an error. It doesn't fall back on the built-in
  // set, which is used when no directory is named.
  EXPECT_EQ(ev::templates(dir.path() / "missing").error(),
            (dir.path() / "missing").string() + ": No such file or directory (os error 2)");

  // The folder has to go before the next case: "c" is read ahead of "d", so its error would come
  // first and hide the missing title.
  std::filesystem::remove(dir.path() / "ext-eval.c.json");
  Json untitled = check_template();
  untitled.erase("title");
  dir.write("ext-eval.d.json", platform::json::compact(untitled));
  EXPECT_EQ(ev::templates(dir.path()).error(), (dir.path() / "ext-eval.d.json").string() + ": `title` is missing");
}

TEST(XpQuestTemplates, EachFaultOfATemplateHasItsMessage) {
  // Gives the text of a valid check template with one key changed, so each case below has a single
  // fault. A discarded value stands for taking the key out.
  const auto with = [](const char* key, const Json& value) {
    Json t = check_template();
    if (value.is_discarded()) {
      t.erase(key);
    } else {
      t[key] = value;
    }
    return platform::json::compact(t);
  };
  // A discarded value is no JSON value, so it can't be mixed up with null, which is a case of its
  // own: a season of null is reported as missing, just like an absent key.
  const Json gone(Json::value_t::discarded);
  struct Case {
    std::string text;
    std::string error;  // empty: it loads
  };
  // Some of these lines are easy to misread. 500.0 is refused although it is whole, because it is
  // a floating number, while 0 is a valid limit. Publishers that aren't a list load, but a list
  // holding something other than a key doesn't. A season of plain text loads as well, and is then
  // never open, as the end of this test shows.
  const std::vector<Case> cases = {
      {"{", "t: "},
      {with("rule", "eval_check"), "t: unknown rule eval_check"},
      {with("rule", 3), "t: `rule` must be text"},
      {with("season", nullptr), "t: `season` is missing"},
      {with("season", "spring"), ""},
      {with("award", gone), "t: `award` is missing"},
      {with("max_awards", 500.0), "t: `max_awards` must be a number"},
      {with("max_awards", -1), "t: `max_awards` must be a number"},
      {with("max_awards", "500"), "t: `max_awards` must be a number"},
      {with("max_awards", 0), ""},
      {with("name", gone), "t: `name` is missing"},
      {with("suite", gone), "t: `suite` is missing"},
      {with("suite", Json{{"package", 5}}), "t: `package` must be text"},
      {with("suite", Json{{"package", "p"}, {"publishers", "x"}}), ""},
      {with("suite", Json{{"package", "p"}, {"publishers", {7}}}),
       "t: a publisher must be an npub or a hex public key"},
      {with("objective", Json::array()), "t: `objective` must be text"},
      {platform::json::compact(adopt_template()), ""},
  };
  for (const Case& c : cases) {
    // A fresh set for each case, so that what one text added can't help or hide the next.
    ev::Templates set;
    auto read = ev::parse_template("t", c.text, set);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error();
    } else {
      // This has to stop the test, since error() may not be asked of a result that holds a value.
      ASSERT_FALSE(read.has_value()) << c.text;
      // The JSON reader's own words follow "t: " for a text that is no JSON.
      if (c.error == "t: ") {
        EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
      } else {
        EXPECT_EQ(read.error(), c.error) << c.text;
      }
    }
  }
  ev::Templates set;
  // Loading accepts a season it can't interpret; the harm is prevented later, because
  // season_text_open calls it closed at whatever time is asked, here 5.
  ASSERT_TRUE(ev::parse_template("t", with("season", "spring"), set));
  EXPECT_FALSE(ev::season_text_open(set.checks[0].season, 5));
}

TEST(XpQuestTemplates, AResultMatchesTheTemplateOfItsSuitesPublisherAndPackage) {
  const eval_test::World w;
  auto result = nostr::eval_ext::parse_publication(w.result());
  ASSERT_TRUE(result.has_value());
  ev::Templates set;
  ASSERT_TRUE(ev::parse_template("t", platform::json::compact(check_template()), set));
  // Releases are looked up by event id. The result cites its suite by id, and the release found
  // there supplies the publisher and the package name to compare with the template.
  std::map<std::string, Event, std::less<>> releases{{w.suite.event.id, w.suite.event}};
  // The answer is a pointer into the list passed in, not a copy, so it holds only as long as that
  // list stays alive and unchanged.
  EXPECT_EQ(ev::template_for(set.checks, releases, *result), &set.checks[0]);
  // Another publisher, another package name, or a suite not fetched: none.
  ev::Templates other = set;
  other.checks[0].publishers = {pub(eval_test::kSuiteAuthor2)};
  EXPECT_EQ(ev::template_for(other.checks, releases, *result), nullptr);
  // Starts again from the matching set, so the package name is now the one difference.
  other = set;
  other.checks[0].package = "suite-b";
  EXPECT_EQ(ev::template_for(other.checks, releases, *result), nullptr);
  EXPECT_EQ(ev::template_for(set.checks, {}, *result), nullptr);
}

// ---- the refusal state and the adoption queue ----

TEST(XpRefereeFiles, TheStateIsForgivingAndTheQueueWholeOrFailing) {
  TempDir dir;
  // Neither folder exists yet: reading such a path gives an empty state, and the first write makes
  // the folders.
  const auto state = dir.path() / "new/folder/state.json";
  EXPECT_TRUE(ev::read_state(state).empty());
  EXPECT_TRUE(ev::read_state(std::nullopt).empty());
  struct Case {
    std::string text;
    ev::TextSet keys;
  };
  // One wrong element drops the whole list, not just itself: ["b", 3] reads as empty. Repeated
  // keys fall together, and text that is cut off or isn't UTF-8 is also an empty state. At worst,
  // refusals that were already shown are printed once more.
  for (const Case& c : std::vector<Case>{
           {R"({"a": 1})", {}}, {R"(["b", 3])", {}}, {R"(["b","a","b"])", {"a", "b"}}, {"[\"a\"", {}}, {"\xff", {}}}) {
    dir.write("s.json", c.text);
    EXPECT_EQ(ev::read_state(dir.path() / "s.json"), c.keys) << c.text;
  }
  // The keys go through a sorted set, so the file doesn't depend on the order in which the
  // refusals arose: "award:" comes before "check:" although it was given second.
  ev::write_state(state, {"check:b:x", "award:a:y"});
  EXPECT_EQ(file_text(state), R"(["award:a:y","check:b:x"])");
  ev::write_state(state, {});
  EXPECT_EQ(file_text(state), "[]");
  // A state that cannot be written is left alone, silently.
  ev::write_state(dir.path() / "s.json/under", {"k"});

  const auto queue = dir.path() / "q/candidates.json";
  // An empty queue is written as an empty list instead of being left out, so a reader can tell "no
  // candidates" from "no pass has run".
  ASSERT_TRUE(ev::write_queue(queue, {}));
  EXPECT_EQ(file_text(queue), "[]");
  const auto blocked = dir.path() / "s.json/candidates.json";
  // Unlike the state, a queue that can't be written is reported, with the path of the folder that
  // couldn't be made. No path at all means there is nothing to write and counts as success.
  EXPECT_EQ(ev::write_queue(blocked, {}).error(), (dir.path() / "s.json").string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(ev::write_queue(std::nullopt, {}));

  xpnet::XpOptions options;
  // Both default paths hang off HOME, so it is pointed at the temporary folder before they are
  // asked for. A path given in the options is used as it stands, without HOME.
  EnvGuard home("HOME", dir.path().string());
  EXPECT_EQ(ev::state_file(options), dir.path() / ".velquarine/referee/eval-refusals.json");
  EXPECT_EQ(ev::queue_file(options), dir.path() / ".velquarine/quorb-defaults/candidates.json");
  options.state = "s";
  options.queue = "q";
  EXPECT_EQ(ev::state_file(options), std::filesystem::path("s"));
  EXPECT_EQ(ev::queue_file(options), std::filesystem::path("q"));
}

// ---- the referee's own records ----

TEST(XpRefereeReading, MineCountsUnrevokedAwardsAndNumberedVersions) {
  const eval_test::World w;
  const Event result = w.result();
  const Event check = w.check(result, eval_test::kCheckers[0]);
  // It has the kind of a quest but an empty body, so it doesn't parse as one and must be passed
  // over without failing the whole reading.
  const Event quest = eval_test::sign(kRefereeSecret, 30193, {}, Json::object(), 1);  // not a quest version
  auto body = eval_test::check_quest_body(w);
  const Event version = xp_test::quest_event(body, kRefereeSecret, 900);
  // One check yields three awards, one each for the checker, the evaluator and the suite's author.
  auto awards = nostr::xp::eval_check::eval_check_awards(version, result, check, {}, 1500);
  ASSERT_TRUE(awards.has_value()) << awards.error().display();
  ASSERT_EQ(awards->size(), 3U);
  std::vector<Event> signed_awards;
  for (const auto& award : *awards) signed_awards.push_back(xp_test::sign(kRefereeSecret, award, 1500));
  // The revocation takes back the first of the three, which leaves two that count.
  const Event revocation = xp_test::sign(kRefereeSecret, *nostr::xp::revocation(signed_awards[0], "a mistake"), 1600);
  std::vector<Event> stored{quest, version, revocation};
  stored.insert(stored.end(), signed_awards.begin(), signed_awards.end());
  std::vector<Json> filters;
  // The answer is the same mixture whatever the filter asks for, so mine has to sort quests,
  // awards and revocations by itself.
  const ev::Query query = [&](const Json& filter) -> std::expected<std::vector<Event>, pellumbrix::Error> {
    filters.push_back(filter);
    return stored;
  };
  auto own = ev::mine(query, pub(kRefereeSecret));
  ASSERT_TRUE(own.has_value()) << own.error();
  ASSERT_EQ(filters.size(), 1U);
  // One query covers all three kinds, limited to the referee as author: records signed by anybody
  // else must not count as its own.
  EXPECT_EQ(platform::json::compact(filters[0]),
            R"({"kinds":[30193,3193,3194],"authors":[")" + pub(kRefereeSecret) + R"("],"limit":1000})");
  ASSERT_EQ(own->quests.size(), 1U);
  EXPECT_EQ(own->quests[0].first.id, version.id);
  EXPECT_EQ(own->awarded.size(), 2U);
  // The revoked award's key is no longer held as awarded, so that award isn't taken for one
  // already made.
  EXPECT_FALSE(own->awarded.contains(nostr::xp::parse_award(signed_awards[0])->key));
  const std::string address = nostr::xp::coordinate(version.pubkey, "check-finder@1");
  // Payments are counted for each quest version, under its coordinate. Three awards less the
  // revoked one make 2, the number a version's max_awards is set against.
  EXPECT_EQ(own->paid, (std::map<std::string, std::uint64_t, std::less<>>{{address, 2}}));

  const ev::Query closed = [](const Json&) -> std::expected<std::vector<Event>, pellumbrix::Error> {
    return std::unexpected(pellumbrix::Error::refused("the relay closed the query: no"));
  };
  // A failed query isn't taken for an empty answer, which would make the referee believe it had
  // signed nothing yet. The relay's words come through unchanged, here and in read.
  EXPECT_EQ(ev::mine(closed, pub(kRefereeSecret)).error(), "the relay closed the query: no");
  EXPECT_EQ(ev::read(closed, "k", std::nullopt).error(), "the relay closed the query: no");
}

TEST(XpRefereeReading, ReadAsksForEachKindThenTheCitedReleasesById) {
  const eval_test::World w;
  const Event result = w.result();
  const Event stray = eval_test::sign(eval_test::kRunner, 1, {}, Json::object(), 5);
  std::vector<Json> filters;
  const ev::Query query = [&](const Json& filter) -> std::expected<std::vector<Event>, pellumbrix::Error> {
    filters.push_back(filter);
    // The relay answers the id query with one event too many; the stray was never asked for.
    if (filter.contains("ids")) return std::vector<Event>{w.suite.event, w.tool.event, stray};
    if (filter["kinds"][0] == 3189) return std::vector<Event>{result};
    return std::vector<Event>{};
  };
  // The second argument is the defaults root. It has no colon here, so the whole text serves as
  // the author in the query for kind 3184.
  auto seen = ev::read(query, "nocolon", std::nullopt);
  ASSERT_TRUE(seen.has_value()) << seen.error();
  // No release of the defaults package: no locator is looked for.
  ASSERT_EQ(filters.size(), 5U);
  EXPECT_EQ(platform::json::compact(filters[0]), R"({"kinds":[3189],"#t":["vq:ext-eval:v1"],"limit":1000})");
  EXPECT_EQ(platform::json::compact(filters[1]), R"({"kinds":[13193,13195],"limit":1000})");
  EXPECT_EQ(platform::json::compact(filters[2]), R"({"kinds":[25920],"limit":1000})");
  EXPECT_EQ(platform::json::compact(filters[3]), R"({"kinds":[3184],"authors":["nocolon"],"limit":1000})");
  // The cited ids, suite and tool, are gathered from the result and asked for in sorted order,
  // with a limit equal to their number. That is why this query has to come after the one for kind
  // 3189.
  std::vector<std::string> ids{w.suite.event.id, w.tool.event.id};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(filters[4], (Json{{"ids", ids}, {"limit", 2}}));
  EXPECT_EQ(seen->releases.size(), 2U);
  EXPECT_EQ(seen->publications.size(), 1U);
  EXPECT_EQ(seen->events.size(), 3U);  // the result, then the two releases
  // An event that wasn't asked for by its id is dropped, so a relay can't slip extra events in
  // among the releases.
  EXPECT_EQ(std::count(seen->events.begin(), seen->events.end(), stray), 0);
}

TEST(XpRefereeReading, IdsAreAskedForInSlicesOfAThousand) {
  std::vector<std::string> ids;
  // 2500 ids make slices of 1000, 1000 and 500, which start at the ids "0", "1000" and "2000".
  for (unsigned i = 0; i < 2500; ++i) ids.push_back(std::to_string(i));
  std::vector<Json> filters;
  const ev::Query query = [&](const Json& filter) -> std::expected<std::vector<Event>, pellumbrix::Error> {
    filters.push_back(filter);
    return std::vector<Event>{};
  };
  ASSERT_TRUE(ev::query_by_ids(query, ids, [](Event) {}));
  ASSERT_EQ(filters.size(), 3U);
  const std::vector<std::size_t> sizes{1000, 1000, 500};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(filters[i]["ids"].size(), sizes[i]);
    // The limit follows the slice's own size, so the last query asks for 500 and not for 1000.
    EXPECT_EQ(filters[i]["limit"], sizes[i]);
    EXPECT_EQ(filters[i]["ids"][0], std::to_string(i * 1000));
  }
  // No ids means no query at all, not one with an empty list; the number of filters stays at
  // three.
  EXPECT_TRUE(ev::query_by_ids(query, {}, [](Event) {}));
  EXPECT_EQ(filters.size(), 3U);
}

// ---- quest versions, awards and refusals within a pass ----

TEST(XpRefereeQuests, VersionsAreReusedOrNumberedPastTheRefereesAndAwardsStopAtTheLimit) {
  auto identity = quorb::relay::Identity::from_text(kRefereeSecret, "referee key");
  ASSERT_TRUE(identity.has_value()) << identity.error();
  const eval_test::World w;
  const eval_test::Released other = eval_test::release(eval_test::kToolAuthor, "other", 820);
  const eval_test::Released third = eval_test::release(eval_test::kToolAuthor, "third", 830);
  ev::Templates set;
  ASSERT_TRUE(ev::parse_template("t", platform::json::compact(check_template()), set));
  // The second template names the same suite but has its own id and a limit of two, so its
  // versions are numbered apart from the first template's.
  Json tight = check_template("ext-eval.tight.check");
  tight["max_awards"] = 2;
  ASSERT_TRUE(ev::parse_template("t", platform::json::compact(tight), set));
  // The referee's versions 1 and 7 on the relay.
  const auto version = [&](std::uint64_t number, const Event& subject) {
    Json body = eval_test::check_quest_body(w);
    body["id"] = "ext-eval.finder.check";
    body["version"] = number;
    body["acceptance"]["subject"] = eval_test::pointer(subject);
    const Event event = xp_test::quest_event(body, kRefereeSecret, 900);
    return std::pair{event, *nostr::xp::parse_quest(event)};
  };
  std::vector<Event> published;
  Stream out;
  // Pass is filled by position. Its publish function just records the event, so the test can count
  // publications without a relay; output and errors share one stream.
  ev::Pass pass{{},
                {},
                [&](const Event& event) -> std::expected<void, std::string> {
                  published.push_back(event);
                  return {};
                },
                *identity,
                {},
                5000,
                xpnet::Io{out.file, out.file}};
  // What mine would have read from the relay is put in directly. The numbers have a gap, 1 and 7,
  // to show which number comes next.
  pass.mine.quests = {version(1, w.tool.event), version(7, other.event)};

  // Version 1 already has this suite and tool, so its event is returned and nothing is published.
  auto reused = pass.ensure_quest(set.checks[0], w.suite.event, w.tool.event);
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_EQ(reused->id, pass.mine.quests[0].first.id);
  // No version has the third tool, so a new one is made. Its number is one past the highest, 7 + 1
  // = 8, not the free number 2.
  auto made = pass.ensure_quest(set.checks[0], w.suite.event, third.event);
  ASSERT_TRUE(made.has_value()) << made.error();
  // The version just made is remembered within the pass, so asking again gives the same event and
  // the count of publications stays at one.
  auto again = pass.ensure_quest(set.checks[0], w.suite.event, third.event);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->id, made->id);
  ASSERT_EQ(published.size(), 1U);
  EXPECT_EQ(out.text(),
            "ext-eval.finder.check@8: quest " + made->id.substr(0, 12) + " published (100 XP, season s-open)\n");
  EXPECT_EQ(pass.tally.published, 1U);

  // A version paying at most two awards: the third and later are refused, shown once.
  auto limited = pass.ensure_quest(set.checks[1], w.suite.event, w.tool.event);
  ASSERT_TRUE(limited.has_value()) << limited.error();
  const Event result = w.result();
  // Each check brings three awards. The first check has two signed, which fills the limit, and its
  // third refused. Of the second check's awards, one shared with the first check is already signed
  // and the other two are refused: 2 signed, 1 already there, 3 refused, six in all.
  for (const std::string& checker : {eval_test::kCheckers[0], eval_test::kCheckers[1]}) {
    auto awards = nostr::xp::eval_check::eval_check_awards(*limited, result, w.check(result, checker), {}, 5000);
    ASSERT_TRUE(awards.has_value()) << awards.error().display();
    ASSERT_TRUE(pass.publish_awards(*awards, *limited));
  }
  EXPECT_EQ(pass.tally.awards_signed, 2U);
  // An award already made is recognised before the limit is looked at; otherwise it would count as
  // a fourth refusal.
  EXPECT_EQ(pass.tally.already, 1U);
  EXPECT_EQ(pass.tally.refused, 3U);
  const std::string text = out.text();
  const std::string refusal = "refused award " + limited->id.substr(0, 12) +
                              ": the quest version paid its max_awards\n";
  // First and last occurrence agree, so the line was printed once for three refusals. The check
  // after it is needed too, because a missing line would also make the two equal.
  EXPECT_EQ(text.find(refusal), text.rfind(refusal)) << text;
  EXPECT_NE(text.find(refusal), std::string::npos) << text;
  EXPECT_NE(text.find("ext-eval.tight.check@1: award "), std::string::npos) << text;
  // The key joins the subject of the refusal and its reason, without the single award. That is
  // what lets several refusals share one line, and such keys are what the state file keeps between
  // passes.
  EXPECT_TRUE(pass.refusals.contains("award:" + limited->id + ":the quest version paid its max_awards"));

  nostr::kb::Unsigned keyless{3193, {}, "{}"};
  // Without a key an award can't be compared with those already signed, so the whole call fails
  // instead of skipping it.
  EXPECT_EQ(pass.publish_awards(std::span(&keyless, 1), *limited).error(), "an award without a key");
  // A failed publication ends the operation with the relay's words.
  pass.publish = [](const Event&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the relay refused it: full"));
  };
  // The second suite's event is passed as the tool because no version has it yet. A version that
  // could be reused would never reach the failing publish.
  EXPECT_EQ(pass.ensure_quest(set.checks[0], w.suite.event, w.suite2.event).error(), "the relay refused it: full");
}

// ---- whole passes against a real relay ----

struct RelayWorld {
  // Empty until the test has started a relay and moved it in; url, publish and xp must not be
  // called before that.
  std::unique_ptr<test_support::NodeRelay> relay;
  TempDir home;
  eval_test::World w;
  Event result = w.result();
  // Three different checkers, the number of distinct trainers an adoption candidate needs.
  std::vector<Event> checks{w.check(result, eval_test::kCheckers[0], 1200),
                            w.check(result, eval_test::kCheckers[1], 1201),
                            w.check(result, eval_test::kCheckers[2], 1202)};
  // A candidate also needs this: a Better result on the second suite that names the first result
  // with the validates marker.
  Event validation = w.validation(result);
  // The evaluator checking its own result.
  Event self_check = w.check(result, eval_test::kEvaluator, 1203);
  // A result on a tool release the relay lacks, checked.
  eval_test::Released ghost = eval_test::release(eval_test::kToolAuthor, "ghost", 810);
  // The order of the members matters here. They are initialised from top to bottom, and this call
  // reads w and ghost, so both must stand above it; the check below in turn needs this result's
  // id.
  Event ghost_result = ghost_publication(eval_test::kEvaluator, "", "", 1110);
  Event ghost_check = ghost_publication(eval_test::kCheckers[3], "check", ghost_result.id, 1210);
  // A check of a result nobody published.
  Event orphan_check = eval_test::publish(
      eval_test::kCheckers[3], {eval_test::report_json(w.spec(eval_test::kCheckers[3])), "check", std::string(64, 'e')},
      1220);

  // Makes a publication about the ghost tool. With marker and cited empty it is a result; with
  // "check" and a result's id it is a check of that result.
  Event ghost_publication(const std::string& secret, const std::string& marker, const std::string& cited,
                          std::uint64_t at) const {
    eval_test::ReportSpec spec = w.spec(secret);
    spec.subject = &ghost.event;
    return eval_test::publish(secret, {eval_test::report_json(spec), marker, cited}, at);
  }

  std::string url() const { return relay->url(); }

  // The connection uses a key of its own, since the events are already signed by their authors.
  // ASSERT works only in a function returning void, and a failure leaves this function, not the
  // test that called it.
  void publish(const std::vector<Event>& events) const {
    auto key = quorb::relay::Identity::from_text(eval_test::secret(99), "test key");
    ASSERT_TRUE(key.has_value()) << key.error();
    auto client = pellumbrix::kbnet::Relay::open(url(), *key);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    for (const Event& event : events) {
      auto published = client->publish(event);
      ASSERT_TRUE(published.has_value()) << published.error().message();
    }
  }

  // The relay option goes in behind the first word, which names the subcommand, so the list must
  // not be empty.
  kb_process::Ran xp(std::vector<std::string> words) const {
    words.insert(words.begin() + 1, {"--relay", url()});
    return kb_process::run_mode(PELLUMBRIX_BIN, "xp", home.path(), words);
  }
};

TEST(XpRefereePass, AnEmptyRelayGivesTheSummaryAndEmptyFiles) {
  auto relay = test_support::NodeRelay::start();
  // Where no relay can be started the test is skipped, with the reason, and doesn't fail.
  if (!relay) GTEST_SKIP() << relay.error();
  TempDir home;
  // The key is read from this file under HOME; the line break at its end does no harm.
  home.write(".velquarine/nostr/referee-key", kRefereeSecret + "\n");
  const auto ran = kb_process::run_mode(PELLUMBRIX_BIN, "xp", home.path(), {"referee", "--relay", (*relay)->url()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "referee pass as " + xp_ledger::npub(pub(kRefereeSecret)) +
                         ": 0 awards signed, 0 quest versions published, 0 already awarded, 0 refused, 0 candidates\n");
  // A pass with nothing to report still writes both files, as empty lists, and makes their
  // folders.
  EXPECT_EQ(file_text(home.path() / ".velquarine/referee/eval-refusals.json"), "[]");
  EXPECT_EQ(file_text(home.path() / ".velquarine/quorb-defaults/candidates.json"), "[]");
}

TEST(XpRefereePass, PassesSignOnceAdoptionPaysAndTheLedgerCountsIt) {
  RelayWorld world;
  auto started = test_support::NodeRelay::start();
  if (!started) GTEST_SKIP() << started.error();
  world.relay = std::move(*started);
  const auto& w = world.w;
  // The ghost tool's own release is left out on purpose, as is the result the orphan check cites.
  // The suite's release is sent twice, and the relay must accept the repeat.
  world.publish({w.tool.event, w.suite.event, w.suite2.event, world.result, world.checks[0], world.checks[1],
                 world.checks[2], world.validation, world.self_check, w.suite.event, world.ghost_result,
                 world.ghost_check, world.orphan_check});
  const auto quests = world.home.path() / "quests";
  world.home.write("quests/ext-eval.finder.json", platform::json::compact(check_template()));
  world.home.write("quests/ext-eval.adopt.json", platform::json::compact(adopt_template()));
  world.home.write(".velquarine/nostr/referee-key", kRefereeSecret + "\n");
  world.home.write(".velquarine/nostr/quorb-defaults-key", kDefaultsSecret + "\n");
  const std::string referee_npub = xp_ledger::npub(pub(kRefereeSecret));
  // The defaults root is the key that the adopt command signs with further down, so the later pass
  // can see the adoption as one of the defaults' own.
  const std::vector<std::string> referee_words = {"referee", "--quests", quests.string(), "--defaults-root",
                                                  pub(kDefaultsSecret)};
  const std::string tool = w.tool.event.id;
  const std::string definition = pub(eval_test::kToolAuthor) + ":tools/finder";
  const std::string candidate_line = "candidate for Quorb's defaults: tool release " + tool.substr(0, 12) + " (" +
                                     definition +
                                     "), 1 confirmed Better result; an operator decides with "
                                     "`pellumbrix xp adopt --subject " +
                                     tool + "`\n";

  const auto first = world.xp(referee_words);
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  const std::string out = first.out;
  // That is 11 lines. The awards are five because three checks pay three checkers, while evaluator
  // and suite author are paid once for the result.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 5 + 3 + 1 + 1) << out;  // quest, awards, refusals
  EXPECT_NE(out.find("ext-eval.finder.check@1: quest "), std::string::npos) << out;
  EXPECT_NE(out.find(" published (100 XP, season s-open)\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("refused check " + world.orphan_check.id.substr(0, 12) + ": the result it checks isn't on the relay\n"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find("refused check " + world.ghost_check.id.substr(0, 12) + ": the tool's release isn't on the relay\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("refused check " + world.self_check.id.substr(0, 12) +
                     ": the checker is the result's evaluator: checking your own result earns nothing\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ext-eval.finder.check@1: award "), std::string::npos) << out;
  EXPECT_NE(out.find(" signed: checker 50 XP to " + xp_ledger::npub(pub(eval_test::kCheckers[1])) + "\n"),
            std::string::npos)
      << out;
  // Every check would bring three awards, nine for three checks. Five are signed, and the
  // evaluator's and suite author's awards come up again with the second and third check: 2 x 2 = 4
  // already awarded.
  EXPECT_TRUE(
      out.ends_with(candidate_line + "referee pass as " + referee_npub +
                    ": 5 awards signed, 1 quest version published, 4 already awarded, 3 refused, 1 candidate\n"))
      << out;
  const auto queue = Json::parse(file_text(world.home.path() / ".velquarine/quorb-defaults/candidates.json"));
  ASSERT_EQ(queue.size(), 1U);
  EXPECT_EQ(queue[0]["subject"], tool);
  // One key for each of the orphan, the ghost and the self check.
  EXPECT_EQ(Json::parse(file_text(world.home.path() / ".velquarine/referee/eval-refusals.json")).size(), 3U);

  // Again: nothing new is signed and no refusal is printed again.
  const auto second = world.xp(referee_words);
  ASSERT_EQ(second.status, 0) << second.err;
  // All nine awards are now found on the relay, 5 + 4. The three refusals are still counted but
  // not printed, since their keys are in the state file, while the candidate is announced on every
  // pass.
  EXPECT_EQ(second.out,
            candidate_line + "referee pass as " + referee_npub +
                ": 0 awards signed, 0 quest versions published, 9 already awarded, 3 refused, 1 candidate\n");

  // The operator lists the candidates, refuses what is not one, and adopts the tool.
  const auto listed = world.xp({"adopt"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The result has four checks on the relay but three trainers are counted: the evaluator's check
  // of its own result doesn't confirm anything.
  EXPECT_EQ(listed.out, "1 candidate for Quorb's defaults\n- tool release " + tool + " (" + definition +
                            "): 1 Better result, confirmed by 3 trainers, externally validated by 1 result\n");
  const auto stranger = world.xp({"adopt", "--subject", "abc"});
  // A refusal by the rules ends with status 1 and its reason on the output; a bad argument, as in
  // the next case, ends with status 2 and writes to the error stream.
  EXPECT_EQ(stranger.status, 1) << stranger.err;
  EXPECT_EQ(
      stranger.out,
      "tool release abc isn't a candidate: it needs a Better result that checks by at least 3 distinct trainers "
      "confirmed, and at least 1 Better result on a second suite by another author, released after the tool, that "
      "names it with the validates marker\n");
  // The largest 64-bit number, taken as days, can't be turned into seconds and added to the time
  // without overflowing. It has to be refused before anything is published, or the adoption below
  // would find the tool already adopted.
  const auto huge = world.xp({"adopt", "--subject", tool, "--expires-days", "18446744073709551615"});
  EXPECT_EQ(huge.status, 2);
  EXPECT_EQ(
      huge.err,
      "--expires-days 18446744073709551615 puts the admission's expiry past the largest time a record can hold\n");
  const auto adopted = world.xp({"adopt", "--subject", tool, "--package-dir", (world.home.path() / "pkg").string()});
  ASSERT_EQ(adopted.status, 0) << adopted.err << adopted.out;
  EXPECT_TRUE(adopted.out.starts_with("quorb-defaults 1 published as release ")) << adopted.out;
  EXPECT_NE(adopted.out.find(": it depends on tool release " + tool.substr(0, 12) + " and cites the admission sha256:"),
            std::string::npos)
      << adopted.out;
  EXPECT_NE(adopted.out.find(". The referee signs the eval-adopt awards on its next pass. Commit "
                             "packages/quorb-defaults/documents/"),
            std::string::npos);
  const auto stored = world.home.path() / ".velquarine/quorb-defaults/documents";
  // The two documents are the manifest and the admission. With a package directory given they are
  // written there as well as to the folder under HOME.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stored), {}), 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(world.home.path() / "pkg/documents"), {}), 2);
  // The same command again changes nothing: the tool is found among the defaults and the command
  // ends with status 1.
  const auto again = world.xp({"adopt", "--subject", tool});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "tool release " + tool.substr(0, 12) + " is already in Quorb's defaults\n");

  // The next pass pays the adoption; the tool is no candidate any more.
  const auto third = world.xp(referee_words);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out.find("ext-eval.adopt@1: quest "), std::string::npos) << third.out;
  EXPECT_NE(third.out.find(" signed: extension-author 200 XP to " + xp_ledger::npub(pub(eval_test::kToolAuthor))),
            std::string::npos)
      << third.out;
  // The adoption brings three awards, for the extension author, the suite author and the
  // evaluator, under a new quest version of the adopt template. The nine from the checks stay as
  // they were.
  EXPECT_TRUE(third.out.ends_with("referee pass as " + referee_npub +
                                  ": 3 awards signed, 1 quest version published, 9 already awarded, 3 refused, 0 "
                                  "candidates\n"))
      << third.out;
  EXPECT_EQ(file_text(world.home.path() / ".velquarine/quorb-defaults/candidates.json"), "[]");

  const auto ledger = world.xp({"ledger", "--referee", pub(kRefereeSecret), "--json"});
  ASSERT_EQ(ledger.status, 0) << ledger.err << ledger.out;
  const auto derived = Json::parse(ledger.out);
  // The ledger adds both quests: 200 to the tool's author for the adoption, 100 + 25 = 125 to the
  // suite's author, 50 + 25 = 75 to the evaluator, and 50 to a checker for its one check.
  EXPECT_EQ(derived["totals"][pub(eval_test::kToolAuthor)], 200) << ledger.out;
  EXPECT_EQ(derived["totals"][pub(eval_test::kSuiteAuthor)], 125) << ledger.out;
  EXPECT_EQ(derived["totals"][pub(eval_test::kEvaluator)], 75) << ledger.out;
  EXPECT_EQ(derived["totals"][pub(eval_test::kCheckers[2])], 50) << ledger.out;
}

TEST(XpAdoptCommand, ASecondAdoptionCarriesTheFirstAndAnUnresolvedSubjectNeedsExpiryDays) {
  RelayWorld world;
  auto started = test_support::NodeRelay::start();
  if (!started) GTEST_SKIP() << started.error();
  world.relay = std::move(*started);
  const auto& w = world.w;
  // A second tool whose results record their subject as unresolved.
  const eval_test::Released second = eval_test::release(eval_test::kToolAuthor, "second", 805);
  // Publishes a report on the second tool with its subject marked unresolved. The spec keeps
  // pointers to the tool's and the suite's events, so both must outlive the call.
  const auto on_second = [&](const std::string& secret, const std::string& marker, const std::string& cited,
                             std::uint64_t at, const Event& suite) {
    eval_test::ReportSpec spec = w.spec(secret);
    spec.subject = &second.event;
    spec.suite = &suite;
    spec.identity = "unresolved";
    return eval_test::publish(secret, {eval_test::report_json(spec), marker, cited}, at);
  };
  const Event result2 = on_second(eval_test::kEvaluator, "", "", 1105, w.suite.event);
  std::vector<Event> events{w.tool.event,    w.suite.event,   w.suite2.event,   world.result, world.checks[0],
                            world.checks[1], world.checks[2], world.validation, second.event, result2};
  // The second tool gets the same support as the first, three checkers and a validation on the
  // other suite, so that the unresolved subject is the one thing in the way of its adoption.
  for (std::size_t i = 0; i < 3; ++i) {
    events.push_back(on_second(eval_test::kCheckers[i], "check", result2.id, 1230 + i, w.suite.event));
  }
  events.push_back(on_second(eval_test::kValidator, "validates", result2.id, 1310, w.suite2.event));
  world.publish(events);
  world.home.write(".velquarine/nostr/quorb-defaults-key", kDefaultsSecret + "\n");

  const auto first = world.xp({"adopt", "--subject", w.tool.event.id});
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  // Being a candidate isn't enough here; the refusal comes from the identity recorded in the
  // results.
  const auto unresolved = world.xp({"adopt", "--subject", second.event.id});
  EXPECT_EQ(unresolved.status, 1) << unresolved.err;
  EXPECT_EQ(unresolved.out, "tool release " + second.event.id.substr(0, 12) +
                                " can't be adopted: a cited result records its subject as unresolved, and a shared "
                                "default never rests on a subject nobody can name again\n");
  // The clock is read before and after the command, because the admission's expiry is worked out
  // from a time in between.
  const std::uint64_t before = xpnet::now();
  // Giving an expiry is what lets the unresolved subject through, and zero days is enough.
  const auto forced = world.xp({"adopt", "--subject", second.event.id, "--expires-days", "0"});
  const std::uint64_t after = xpnet::now();
  ASSERT_EQ(forced.status, 0) << forced.err << forced.out;
  EXPECT_TRUE(forced.out.starts_with("quorb-defaults 2 published as release ")) << forced.out;

  // The line names the manifest and the admission to commit, in that order.
  const std::string out = forced.out;
  const std::string mark = "packages/quorb-defaults/documents/";
  const std::size_t m = out.find(mark);
  // The search starts one past the first hit. Had there been no first hit, m + 1 would wrap round
  // to 0 and this search would fail as well, so checking the second position covers both.
  const std::size_t a = out.find(mark, m + 1);
  ASSERT_NE(a, std::string::npos) << out;
  // A name is 64 hex digits and the five characters of ".json".
  const std::string manifest_name = out.substr(m + mark.size(), 64 + 5);
  const std::string admission_name = out.substr(a + mark.size(), 64 + 5);
  const auto dir = world.home.path() / ".velquarine/quorb-defaults/documents";
  const auto manifest = Json::parse(file_text(dir / manifest_name));
  EXPECT_EQ(manifest["version"], "2");
  // The new release carries the earlier tool along and adds the new one behind it; listing just
  // the second would drop the first from the defaults.
  EXPECT_EQ(manifest["dependencies"], (Json{w.tool.event.id, second.event.id}));
  ASSERT_EQ(manifest["provenance"]["receipts"].size(), 2U);
  // The receipts follow the same order, so the second belongs to this adoption, and it cites the
  // admission by the digest of the file's bytes as stored.
  EXPECT_EQ(manifest["provenance"]["receipts"][1]["digest"],
            nostr::contracts::json::digest_bytes(file_text(dir / admission_name)));
  const auto admission = Json::parse(file_text(dir / admission_name));
  // With zero days the expiry is the moment of the adoption itself, between the two readings of
  // the clock.
  EXPECT_GE(admission["expires_at"].get<std::uint64_t>(), before);
  EXPECT_LE(admission["expires_at"].get<std::uint64_t>(), after);
  // Both tools have their results on the relay still, but a tool in the defaults is no longer
  // listed.
  const auto listed = world.xp({"adopt"});
  EXPECT_EQ(listed.out, "0 candidates for Quorb's defaults\n");
}

// ---- relay failures ----

using test_support::relay::RelayServer;
using test_support::relay::Session;

// A relay that authenticates, serves `events` to the publication and id queries
// (nothing to the others), refuses every EVENT with `refusal`, and may close its
// first query instead.
std::unique_ptr<RelayServer> scripted(std::vector<Event> events, std::string refusal, bool close_first_query) {
  // Events and refusal are captured by copy, because the server goes on using them after this
  // function has returned.
  return std::make_unique<RelayServer>([events, refusal, close_first_query](Session& s) {
    s.authenticate();
    bool first = true;
    while (auto text = s.read()) {
      const auto value = Json::parse(*text);
      if (value[0] == "EVENT") {
        // The false in the OK message is the refusal, and the text behind it is what the client
        // reports.
        s.text(platform::json::compact(Json::array({"OK", value[1]["id"], false, refusal})));
        continue;
      }
      // Other messages, such as the closing of a subscription, need no answer.
      if (value[0] != "REQ") continue;
      const std::string id = value[1];
      const Json& filter = value[2];
      // The exchange comes first in the condition so that the flag is cleared by the first REQ in
      // either mode. Afterwards queries are answered normally.
      if (std::exchange(first, false) && close_first_query) {
        s.text(platform::json::compact(Json::array({"CLOSED", id, "blocked: not you"})));
        continue;
      }
      for (const Event& event : events) {
        // An id query gets the events it names. Of the others, just the one asking for kind 3189
        // alone gets any, so the referee finds no quests or awards of its own and has to publish a
        // version.
        const bool asked = filter.contains("ids")
                               ? std::find(filter["ids"].begin(), filter["ids"].end(), event.id) != filter["ids"].end()
                               : filter["kinds"] == Json::array({3189}) && event.kind == 3189;
        if (asked) s.text(platform::json::compact(Json::array({"EVENT", id, event.to_json()})));
      }
      // Sent even when nothing matched: it marks the end of the stored events, and a client would
      // go on waiting without it.
      s.text(platform::json::compact(Json::array({"EOSE", id})));
    }
  });
}

TEST(XpRefereePass, RelayFailuresEndThePassBeforeItsFilesAreWritten) {
  TempDir home;
  // The command runs inside this process, not as a child with its own home folder, so HOME itself
  // has to be changed for the key and the default paths.
  EnvGuard env("HOME", home.path().string());
  home.write(".velquarine/nostr/referee-key", kRefereeSecret + "\n");
  home.write("quests/ext-eval.finder.json", platform::json::compact(check_template()));
  const auto state = home.path() / ".velquarine/referee/eval-refusals.json";
  const auto queue = home.path() / ".velquarine/quorb-defaults/candidates.json";
  // A state from an earlier pass, there to show that a failed pass leaves it alone.
  home.write(".velquarine/referee/eval-refusals.json", "[\"kept\"]");
  const eval_test::World w;
  const Event result = w.result();
  const Event check = w.check(result, eval_test::kCheckers[0]);
  struct Case {
    std::string name;
    bool close_first;
    std::string error;
  };
  // The two cases fail at different points: the first while reading from the relay, the second
  // after a successful reading, when the check needs a quest version and the relay refuses it.
  // That is why result, check, suite and tool are all served.
  const std::vector<Case> cases = {
      {"a closed query", true, "the relay closed the query: blocked: not you"},
      {"a refused quest version", false, "the relay refused it: blocked: no quests here"},
  };
  for (const Case& c : cases) {
    auto server = scripted({result, check, w.suite.event, w.tool.event}, "blocked: no quests here", c.close_first);
    Stream out;
    Stream err;
    const std::vector<std::string> words = {"referee", "--relay", server->url(), "--quests",
                                            (home.path() / "quests").string()};
    auto outcome = xpnet::main(words, xpnet::Io{out.file, err.file});
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
    // Nothing is printed even in the second case: the line about a quest version comes after the
    // relay has accepted it.
    EXPECT_EQ(out.text(), "") << c.name;
    // The old state is still whole and no queue has appeared, so a failed pass can simply be run
    // again.
    EXPECT_EQ(file_text(state), "[\"kept\"]") << c.name;
    EXPECT_FALSE(std::filesystem::exists(queue)) << c.name;
  }
}

}  // namespace xpnet_referee_test
