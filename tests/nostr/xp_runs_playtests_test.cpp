// The experience events of runs and playtests: run recipes and records, run
// evidence, reproduction awards, playtest reports and session records, the
// playtest acceptance block and playtest awards; and the JSON value equality.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/xp.h"
#include "nostr/xp/playtest.h"
#include "nostr/xp/reproduce.h"
#include "xp_fixtures.h"

namespace xp_runs_playtests_test {

namespace xp = nostr::xp;
namespace rp = nostr::xp::reproduce;
namespace pt = nostr::xp::playtest;
using own_test::hex64;
using own_test::verdict;
using xp_test::Event;
using xp_test::Json;
using xp_test::Tag;

// Equality here works on parsed values, and the spelling of a number decides its type: 2 parses as
// an integer and 2.0 as a floating-point number, so they differ, while 2.5 and 25e-1 give the same
// double. The library's own == would call 2 and 2.0 equal, which is why records need a stricter
// comparison.
TEST(JsonEqual, OrderFreeAndIntegersApartFromFractions) {
  const auto same = [](const char* a, const char* b) {
    return nostr::contracts::json::equal(own_test::parse(a), own_test::parse(b));
  };
  // Member order is ignored at both levels, in the outer object and in the object nested inside
  // the array. The order of array elements still counts, as the [1,2] case shows.
  EXPECT_TRUE(same(R"({"a":1,"b":[1,{"c":"x","d":null}]})", R"({"b":[1,{"d":null,"c":"x"}],"a":1})"));
  EXPECT_FALSE(same("2", "2.0"));
  EXPECT_TRUE(same("0.0", "-0.0"));
  EXPECT_TRUE(same("2.5", "25e-1"));
  EXPECT_FALSE(same("[1,2]", "[2,1]"));
  // An added member must break equality even though the shared member matches, so a comparison
  // that walked only the left object's members would fail here.
  EXPECT_FALSE(same(R"({"a":1})", R"({"a":1,"b":2})"));
  EXPECT_FALSE(same(R"({"a":"1"})", R"({"a":1})"));
}

// ---- recipes and records ----

TEST(XpRun, RecipeAndRecordReaders) {
  // The recipe and the record come from the same summary, so they agree with each other, and each
  // refusal below can be traced to its own edit.
  const Json summary = xp_test::summary_json();
  const Json recipe = xp_test::recipe_of(summary);
  const Json record = xp_test::record_of(summary);
  Json shuffled = Json::object();
  for (auto it = recipe.items().begin(); it != recipe.items().end(); ++it) {
  }
  std::vector<std::string> names;
  // Inserting at the front reverses the names, so the copy filled from them has the same members
  // in the opposite order. Json keeps insertion order, so this does change the serialized text.
  for (const auto& [k, v] : recipe.items()) names.insert(names.begin(), k);
  for (const auto& n : names) shuffled[n] = recipe[n];
  EXPECT_EQ(*rp::parse_recipe(shuffled), *rp::parse_recipe(recipe));
  // The round trip compares JSON values, so to_value must give back the same members with the same
  // types, with nothing added or dropped.
  EXPECT_EQ(rp::parse_recipe(recipe)->to_value(), recipe);
  EXPECT_EQ(rp::parse_recipe(recipe)->agent, "pellumbrix");

  using Edit = std::function<void(Json&)>;
  // One edit applied to a valid value, with the verdict it must give. An empty want means that the
  // reader accepts the edited value.
  struct Case {
    std::string name;
    bool is_recipe;
    Edit edit;
    std::string want;
  } cases[] = {
      {"tenth member", true,
       [](Json& r) {
         // The version is broken as well, to fix the order of checks: the unknown member is
         // reported, not the bad v, so the set of members is judged before their values.
         r["v"] = 2;
         r["extra"] = 1;
       },
       "unsupported_feature: extra"},
      {"schema 2", true, [](Json& r) { r["v"] = "velquarine.xp-recipe.v2"; }, "unsupported_version: recipe.v"},
      {"task space", true, [](Json& r) { r["task"] = "fix git"; }, "malformed: recipe.task"},
      {"model 256", true, [](Json& r) { r["model"] = std::string(256, 'm'); }, ""},
      {"model 257", true, [](Json& r) { r["model"] = std::string(257, 'm'); }, "malformed: model"},
      {"model 400 bytes", true,
       [](Json& r) {
         // One hundred characters of four UTF-8 bytes each make 400 bytes, and the model is still
         // accepted, while 257 ASCII letters are refused. The limit of 256 therefore counts
         // characters, not bytes.
         std::string m;
         for (int i = 0; i < 100; ++i) m += "\U0001F600";
         r["model"] = m;
       },
       ""},
      {"empty version", true, [](Json& r) { r["benchmark_version"] = ""; }, "malformed: benchmark_version"},
      {"record task space", false, [](Json& r) { r["task"] = "fix git"; }, ""},
      {"no ending", false, [](Json& r) { r.erase("ending"); }, "malformed: ending"},
      {"null ending", false, [](Json& r) { r["ending"] = nullptr; }, ""},
      {"steps 12.0", false, [](Json& r) { r["steps"] = 12.0; }, "malformed: steps"},
      {"steps -1", false, [](Json& r) { r["steps"] = -1; }, "malformed: steps"},
      {"reward 0", false, [](Json& r) { r["reward"] = 0; }, ""},
      {"reward -0.1", false, [](Json& r) { r["reward"] = -0.1; }, "malformed: record.reward"},
      {"no reward", false, [](Json& r) { r.erase("reward"); }, "malformed: reward"},
      {"no summary", false, [](Json& r) { r.erase("summary"); }, "malformed: summary"},
      {"usd string", false, [](Json& r) { r["usd"] = "1"; }, "malformed: usd"},
      {"not object", false, [](Json& r) { r = Json::array(); }, "malformed: record"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so an earlier edit can't leak into a later one.
    Json value = c.is_recipe ? recipe : record;
    c.edit(value);
    EXPECT_EQ(c.is_recipe ? verdict(rp::parse_recipe(value)) : verdict(rp::parse_record(value)), c.want) << c.name;
  }
  // follows compares what determines the run: task, image, model, effort and knowledge. A
  // different benchmark or agent name leaves the answer true, while changing the knowledge alone
  // turns it false.
  const rp::RunRecord read = *rp::parse_record(record);
  rp::Recipe other = *rp::parse_recipe(recipe);
  other.benchmark = "x";
  other.agent = "y";
  EXPECT_TRUE(read.follows(other));
  other.knowledge = "candidates";
  EXPECT_FALSE(read.follows(other));
}

TEST(XpRun, RecordsFromSummaries) {
  // The function takes the summary as text, not as a parsed value, because the record also
  // identifies the exact bytes it was drawn from. check_run_record further down relies on that.
  const auto from = [](const Json& summary) {
    return verdict(rp::record_from_summary(platform::json::compact(summary)));
  };
  Json summary = xp_test::summary_json();
  const Json record = xp_test::record_of(summary);
  // Pins the serialized form: the reward keeps its fraction as 1.0, and ending and steps follow it
  // in that order. Searching only the first 120 bytes also keeps these members near the front, so
  // a match deep inside a nested part wouldn't count.
  EXPECT_EQ(platform::json::compact(record).substr(0, 120).find(R"("reward":1.0,"ending":"done","steps":7)") !=
                std::string::npos,
            true)
      << platform::json::compact(record);
  EXPECT_EQ(record["usd"], 0.25);
  // A summary without an outcome counts as ungraded, not as malformed, and so does a value that
  // isn't an object at all.
  Json no_reward = {{"note", 1}};
  EXPECT_EQ(from(no_reward), "not_admitted: the run has no reward: it wasn't graded");
  EXPECT_EQ(from(Json::array()), "not_admitted: the run has no reward: it wasn't graded");
  // Empty strings and a null effort are refused and not carried over as blanks. Here the error
  // names the summary's member, whereas an empty ending reason is reported under the record's own
  // member, ending.
  Json empty_kb = summary;
  empty_kb["kb"] = "";
  EXPECT_EQ(from(empty_kb), "malformed: summary.kb");
  Json empty_reason = summary;
  empty_reason["outcome"]["ending"]["reason"] = "";
  EXPECT_EQ(from(empty_reason), "malformed: ending");
  Json null_effort = summary;
  null_effort["effort"] = nullptr;
  EXPECT_EQ(from(null_effort), "malformed: summary.effort");
  // A known_usd that is present but null gives a null cost, meaning that the cost isn't known. It
  // must not fall back to the other figure.
  Json known_null = summary;
  known_null["outcome"]["known_usd"] = nullptr;
  EXPECT_EQ(xp_test::record_of(known_null)["usd"], nullptr);
  // Only when known_usd is missing altogether is the other cost figure used, so the result is 0.3
  // and not the 0.25 seen above.
  Json no_known = summary;
  no_known["outcome"].erase("known_usd");
  EXPECT_EQ(xp_test::record_of(no_known)["usd"], 0.3);
  // A step count written as 7.0 isn't an integer, so the extract stores null in its place. The
  // record reader is stricter: it refuses 12.0 outright.
  Json float_steps = summary;
  float_steps["outcome"]["steps"] = 7.0;
  EXPECT_EQ(xp_test::record_of(float_steps)["steps"], nullptr);

  // The record is checked against the bytes in stages: size, then digest, then a fresh extract
  // compared with the record. The next cases each stop at a different stage.
  const std::string bytes = platform::json::compact(summary);
  const rp::RunRecord read = *rp::parse_record(record);
  EXPECT_EQ(verdict(rp::check_run_record(read, bytes)), "");
  std::string changed = bytes;
  // Replacing one letter turns fix-git into gix-git and keeps the length, so the size check passes
  // and the digest has to catch the change. The appended space below alters both, and the size is
  // what gets reported.
  changed[changed.find("fix-git")] = 'g';
  EXPECT_EQ(verdict(rp::check_run_record(read, changed)), "identity_mismatch: artifact digest");
  EXPECT_EQ(verdict(rp::check_run_record(read, bytes + " ")), "identity_mismatch: artifact size");
  rp::RunRecord edited = read;
  // The bytes are untouched, so size and digest pass. Only extracting the record again shows that
  // a reward of 0.5 isn't what the summary says.
  edited.reward = 0.5;
  EXPECT_EQ(verdict(rp::check_run_record(edited, bytes)),
            "identity_mismatch: the extract doesn't match the run record");
  // A record may hold a task with a space, but a recipe may not, so this summary fails only when a
  // recipe is made from it.
  Json spaced = summary;
  spaced["task"] = "fix git";
  EXPECT_EQ(verdict(rp::recipe_from_summary(platform::json::compact(spaced), "b", "1")), "malformed: recipe.task");
  EXPECT_EQ(verdict(rp::recipe_from_summary(bytes, "", "1")), "malformed: benchmark");

  // Characters outside the allowed set become underscores, one for one: F, G and the dot are
  // replaced, while lower-case letters, digits and the hyphen stay, giving _ix-_it_v2. Different
  // tasks can therefore end up with the same ID.
  EXPECT_EQ(rp::subject_id("k", "Fix-Git.v2"), "k:recipe/_ix-_it_v2");
  // The first letter takes two bytes in UTF-8 but yields a single underscore, so replacement goes
  // by character. Three characters in, three underscores out.
  EXPECT_EQ(rp::subject_id("k", "\u00c4BC"), "k:recipe/___");
  // The name is cut to 64 characters; the key and the recipe/ prefix don't count towards that
  // limit.
  EXPECT_EQ(rp::subject_id("k", std::string(70, 'a')), "k:recipe/" + std::string(64, 'a'));
}

// ---- run evidence ----

TEST(XpRunEvidence, BuiltEvidenceReadsBack) {
  const Json summary = xp_test::summary_json();
  const Json recipe = xp_test::recipe_of(summary);
  const Event claim = xp_test::claim_event();
  auto read = rp::parse_run_evidence(claim);
  // Stops the test on a refusal, since the lines below dereference the result, and prints the
  // reason.
  ASSERT_TRUE(read) << verdict(read);
  EXPECT_EQ(read->recipe_key, xp_test::pub(xp_test::kClaimant));
  EXPECT_EQ(read->verdict, "pass");
  EXPECT_EQ(read->recipe, *rp::parse_recipe(recipe));
  EXPECT_EQ(read->record, *rp::parse_record(xp_test::record_of(summary)));
  EXPECT_TRUE(read->cites.empty());
  // The parsed evidence keeps the bare hex digest, while the artifact writes it with the sha256:
  // prefix, so the prefix must be added before comparing.
  EXPECT_EQ("sha256:" + read->recipe_digest, (*rp::recipe_artifact(recipe))["digest"].get<std::string>());
  Json reordered = Json::object();
  // Setting knowledge first moves it to the front, and the loop then only overwrites it in place.
  // The digest must not change: it depends on the recipe's content and not on the order its
  // members arrive in.
  reordered["knowledge"] = recipe["knowledge"];
  for (const auto& [k, v] : recipe.items()) reordered[k] = v;
  EXPECT_EQ((*rp::recipe_artifact(reordered))["digest"], (*rp::recipe_artifact(recipe))["digest"]);

  // Builds signed evidence for a given reward and reads back the verdict. The verdict follows from
  // the reward alone: 1.0 is the lowest passing value, 0.999 fails, and a reward above 1 such as
  // 2.5 still passes.
  const auto verdict_for = [&](double reward) {
    Json record = xp_test::record_of(xp_test::summary_json("m1", reward));
    return rp::parse_run_evidence(
               xp_test::run_event(xp_test::kRunner, xp_test::pub(xp_test::kRunner), recipe, record, {}, 5))
        ->verdict;
  };
  EXPECT_EQ(verdict_for(1.0), "pass");
  EXPECT_EQ(verdict_for(0.999), "fail");
  EXPECT_EQ(verdict_for(2.5), "pass");

  const std::string me = xp_test::pub(xp_test::kRunner);
  const Json record = xp_test::record_of(summary);
  const std::vector<std::string> none;
  // Keys and event IDs must be exactly 64 lower-case hex digits. The three cases break that in
  // turn with upper case, with 63 digits and with 65 digits, and they share one error.
  EXPECT_EQ(verdict(rp::run_evidence(std::string(64, 'A'), me, recipe, record, none)),
            "malformed: key or cited event ID");
  EXPECT_EQ(verdict(rp::run_evidence(me, me.substr(1), recipe, record, none)), "malformed: key or cited event ID");
  const std::vector<std::string> long_id{hex64('1') + "1"};
  EXPECT_EQ(verdict(rp::run_evidence(me, me, recipe, record, long_id)), "malformed: key or cited event ID");
  Json other_model = record;
  other_model["model"] = "m2";
  // The key is bad here too, but the refusal is about the recipe, which shows that the run is
  // compared with the recipe before the keys are checked.
  EXPECT_EQ(verdict(rp::run_evidence("bad", me, recipe, other_model, none)),
            "not_admitted: the run didn't follow the recipe: its task, image, model, effort, or knowledge differs");
  // Recipe and record change together, so they still agree and the run follows its recipe. The
  // capital letter is refused only later, when the subject's definition gets its ID.
  Json upper_recipe = recipe;
  upper_recipe["task"] = "Fix-git";
  Json upper_record = record;
  upper_record["task"] = "Fix-git";
  EXPECT_EQ(verdict(rp::run_evidence(me, me, upper_recipe, upper_record, none)), "malformed: definition.id");
}

TEST(XpRunEvidence, ReportSizeLimitIsExactOnBothSides) {
  const Json recipe = xp_test::recipe_of(xp_test::summary_json());
  const std::string me = xp_test::pub(xp_test::kRunner);
  const std::vector<std::string> none;
  // 32768 is the largest report accepted and 32769 the smallest refused. Testing both catches a
  // limit that is off by one in either direction.
  for (const std::size_t want : {std::size_t{32768}, std::size_t{32769}}) {
    // Pad the report with source hints of the record's summary until it has
    // exactly `want` bytes.
    Json record = xp_test::record_of(xp_test::summary_json());
    record["summary"]["sources"] = Json::array();
    Json& sources = record["summary"]["sources"];
    // Builds the evidence and measures the report text inside it, as the limit applies to that
    // text and not to the whole event content. A result of 0 means that the builder refused.
    const auto report_size = [&] {
      Json copy = record;
      auto built = rp::run_evidence(me, me, recipe, copy, none);
      if (!built) return std::size_t{0};
      return own_test::parse(built->content)["meta"]["run_report"].get<std::string>().size();
    };
    // Below the limit the builder succeeds, so measure with the ceiling in mind:
    // sizes past 32,768 are measured from the publication of a smaller padding.
    for (;;) {
      // Each round adds a hint with a one-letter URL and measures it. Every further ASCII letter
      // then adds exactly one byte, which is what makes the arithmetic below exact.
      sources.push_back({{"url", "u"}});
      const std::size_t size = report_size();
      ASSERT_NE(size, 0U);
      // The subtraction below is unsigned, so a size beyond want would wrap round to a huge room
      // and the padding would never end.
      ASSERT_LE(size, want);
      const std::size_t room = want - size;
      if (room <= 255) {
        // The placeholder already holds one letter, so a URL of 1 + room letters fills the gap
        // exactly. With a room of 255 it reaches 256 letters, the longest URL this padding uses.
        sources.back()["url"] = std::string(1 + room, 'u');
        break;
      }
      // A new hint costs 12 bytes with its comma, so a full URL must not leave a gap smaller than
      // that. With a room of 260, 256 letters would leave 5 bytes and the next hint would
      // overshoot; 200 letters leave 61, enough for another hint and its filling.
      sources.back()["url"] = std::string(room - 255 < 20 ? 200 : 256, 'u');
    }
    auto built = rp::run_evidence(me, me, recipe, record, none);
    if (want == 32768) {
      ASSERT_TRUE(built) << verdict(built);
      EXPECT_EQ(own_test::parse(built->content)["meta"]["run_report"].get<std::string>().size(), want);
      EXPECT_EQ(verdict(rp::parse_run_evidence(xp_test::sign(xp_test::kRunner, *built))), "");
      // The reader refuses one byte more, before it reads the text.
      Json content = own_test::parse(built->content);
      // One trailing space makes 32769 bytes. The digest, the size and the x tag are all updated
      // to match, so that the length is the only thing left to refuse.
      const std::string text = content["meta"]["run_report"].get<std::string>() + " ";
      content["meta"]["run_report"] = text;
      content["report"]["digest"] = nostr::contracts::json::digest_bytes(text);
      content["report"]["size"] = text.size();
      std::vector<Tag> tags = built->tags;
      // The x tag is the third tag the builder writes, and it holds the bare hex digest. substr(7)
      // drops the seven characters of sha256:.
      tags[2] = Tag{"x", nostr::contracts::json::digest_bytes(text).substr(7)};
      EXPECT_EQ(verdict(rp::parse_run_evidence(xp_test::sign(xp_test::kRunner, 3189, tags, content))),
                "limit_exceeded: run report");
    } else {
      EXPECT_EQ(verdict(built), "limit_exceeded: run report");
    }
  }
}

TEST(XpRunEvidence, ReaderRefusals) {
  const Event claim = xp_test::claim_event();
  const Json content = xp_test::content_of(claim);
  const std::string report_text = content["meta"]["run_report"].get<std::string>();
  const Json report = own_test::parse(report_text);
  // Content with another report text, its reference and x tag kept in step.
  const auto with_report = [&](const Json& new_report, std::vector<Tag> tags = {}) {
    const std::string text = platform::json::compact(new_report);
    Json c = content;
    c["meta"]["run_report"] = text;
    c["report"]["digest"] = nostr::contracts::json::digest_bytes(text);
    c["report"]["size"] = text.size();
    // Without tags of its own, a case reuses the claim's. Either way the loop rewrites the x tag
    // for the new text, since a stale one would be refused before the rule under test.
    if (tags.empty()) tags = claim.tags;
    for (auto& t : tags) {
      if (t[0] == "x") t = Tag{"x", nostr::contracts::json::digest_bytes(text).substr(7)};
    }
    return xp_test::sign(xp_test::kClaimant, 3189, tags, c, claim.created_at);
  };
  // Appends tags to the claim's own. With drop_run the run marker is left out first, so a case can
  // put another marker in its place without changing how many t tags there are.
  const auto tags_with = [&](std::vector<Tag> extra, bool drop_run = false) {
    std::vector<Tag> tags;
    for (const auto& t : claim.tags) {
      if (!(drop_run && t[0] == "t" && t[1] == "vq:xp:run:v1")) tags.push_back(t);
    }
    tags.insert(tags.end(), extra.begin(), extra.end());
    return tags;
  };
  Json other_evaluator = report;
  other_evaluator["evaluator"] = hex64('1');
  Json reordered = report;
  Json& definition = reordered["subject"]["definition"];
  // The new object is completed before the assignment, because definition refers into reordered
  // and is the source of both values.
  Json flipped = {{"artifact", definition["artifact"]}, {"id", definition["id"]}};
  definition = flipped;
  Json lying = report;
  // Only the reward changes; the stated verdict remains a pass. A reward of 0.5 would be a fail,
  // so the reader has to derive the verdict again and not trust the stated one.
  lying["meta"]["run"]["record"]["reward"] = 0.5;
  Json other_recipe = report;
  // The recipe inside the report changes while the digest recorded for it stays, so the reader
  // must compute the recipe's digest itself.
  other_recipe["meta"]["run"]["recipe"]["benchmark_version"] = "2.1";
  Json superseding = content;
  superseding["supersedes"] = Json::array({hex64('1')});
  // The same digest in capital letters is a mismatch: the tag is compared as text, not as a
  // number.
  std::vector<Tag> upper_x = claim.tags;
  for (auto& t : upper_x) {
    if (t[0] == "x") {
      std::string upper = t[1];
      // The cast to unsigned char matters because toupper is undefined for negative values, and a
      // plain char may be signed.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      t = Tag{"x", upper};
    }
  }
  struct Case {
    std::string name;
    Event event;
    std::string want;
  } cases[] = {
      {"third marker", xp_test::sign(xp_test::kClaimant, 3189, tags_with({{"t", "vq:other:v1"}}), content),
       "identity_mismatch: run evidence tags"},
      {"eval twice", xp_test::sign(xp_test::kClaimant, 3189, tags_with({{"t", "vq:eval:v1"}}, true), content),
       "identity_mismatch: run evidence tags"},
      {"publication marker",
       xp_test::sign(xp_test::kClaimant, 3189, tags_with({{"t", "vq:ext-eval:v1"}}, true), content),
       "identity_mismatch: run evidence tags"},
      {"topic", xp_test::sign(xp_test::kClaimant, 3189, tags_with({{"t", "bench"}}), content), ""},
      {"upper x", xp_test::sign(xp_test::kClaimant, 3189, upper_x, content), "identity_mismatch: x tag"},
      {"two x", xp_test::sign(xp_test::kClaimant, 3189, tags_with({claim.tags[2]}), content), "malformed: x tag"},
      {"supersedes", xp_test::resign(xp_test::kClaimant, claim, superseding), "malformed: supersedes"},
      {"evaluator", with_report(other_evaluator), "identity_mismatch: evaluator"},
      {"member order", with_report(reordered), ""},
      {"verdict", with_report(lying), "identity_mismatch: the verdict disagrees with the record's reward"},
      {"recipe digest", with_report(other_recipe), "identity_mismatch: artifact digest"},
  };
  // A plain topic such as bench is let through, while a further marker such as vq:other:v1 is
  // refused, so other t tags may be added as long as they don't look like markers. Changing the
  // member order in the report is harmless too, once the digest matches the text.
  for (const auto& c : cases) EXPECT_EQ(verdict(rp::parse_run_evidence(c.event)), c.want) << c.name;

  // A subject id naming another task than the recipe's.
  Json renamed = content;
  // Keeps everything up to and including the slash, which is the key and recipe/, and replaces
  // only the name. The same ID goes into the report's definition, so the two agree and only the
  // recipe's task contradicts them.
  std::string id = renamed["subject"]["id"];
  renamed["subject"]["id"] = id.substr(0, id.find('/') + 1) + "other";
  Json renamed_report = report;
  renamed_report["subject"]["definition"]["id"] = renamed["subject"]["id"];
  const std::string text = platform::json::compact(renamed_report);
  renamed["meta"]["run_report"] = text;
  renamed["report"]["digest"] = nostr::contracts::json::digest_bytes(text);
  renamed["report"]["size"] = text.size();
  std::vector<Tag> tags = claim.tags;
  tags[2] = Tag{"x", nostr::contracts::json::digest_bytes(text).substr(7)};
  EXPECT_EQ(verdict(rp::parse_run_evidence(xp_test::sign(xp_test::kClaimant, 3189, tags, renamed))),
            "identity_mismatch: subject ID");
}

// ---- reproductions ----

TEST(XpReproduce, ClaimsReproductionsAndTheirAward) {
  // The times carry the test: the claim is made at 1200, the reproduction at 1300, the acceptance
  // is at 1500, and season s1 still includes 2000.
  const Event claim = xp_test::claim_event();
  const Event repro = xp_test::reproduction_event(claim);
  // The quest pins this particular claim by its event ID, so it has to be built after the claim.
  const Event quest_event = xp_test::quest_event(xp_test::reproduce_body(claim));
  const xp::Quest quest = *xp::parse_quest(quest_event);
  auto both = rp::check_reproduce(quest, claim, repro);
  ASSERT_TRUE(both) << verdict(both);
  EXPECT_EQ(both->claim.recipe_key, claim.pubkey);

  auto built = rp::reproduce_award(quest_event, claim, repro, 1500);
  ASSERT_TRUE(built) << verdict(built);
  const Event award = xp_test::sign(xp_test::kReferee, *built, 1500);
  auto read = xp::parse_award(award);
  ASSERT_TRUE(read) << verdict(read);
  EXPECT_EQ(read->rule, "reproduce");
  // An award is checked in two steps: bind_quest holds it against the quest, and bind_reproduction
  // against the two events it cites as evidence.
  EXPECT_EQ(verdict(xp::bind_quest(*read, quest_event)), "");
  EXPECT_EQ(verdict(rp::bind_reproduction(*read, quest, claim, repro)), "");
  xp::Award swapped = *read;
  // Evidence has a fixed order, the claim first and the reproduction second. The same two entries
  // swapped are refused at the first position.
  std::swap(swapped.evidence[0], swapped.evidence[1]);
  EXPECT_EQ(verdict(rp::bind_reproduction(swapped, quest, claim, repro)), "identity_mismatch: claim");
  // The acceptance time is bounded on both sides: 2001 is one past the season's end, and 1299 is
  // one before the reproduction it would accept.
  EXPECT_EQ(verdict(rp::reproduce_award(quest_event, claim, repro, 2001)), "stale: accepted outside season s1");
  EXPECT_EQ(verdict(rp::reproduce_award(quest_event, claim, repro, 1299)),
            "identity_mismatch: the reproduction is newer than its acceptance");

  // Quest and claim stay valid and fixed, so each refusal below comes from the reproduction alone.
  const auto check = [&](const Event& reproduction) {
    return verdict(rp::check_reproduce(quest, claim, reproduction));
  };
  const auto read_claim = rp::parse_run_evidence(claim);
  const Json recipe = read_claim->recipe.to_value();
  const std::vector<std::string> cites{claim.id};
  EXPECT_EQ(check(xp_test::reproduction_event(claim, 0.5)),
            "not_admitted: the reproduction's run didn't pass: its reward is 0.5");
  // The last summary argument makes this run's summary differ from the claim's. Without it the
  // record would be the claim's own, and a different rule would be in play.
  EXPECT_EQ(check(xp_test::run_event(xp_test::kClaimant, claim.pubkey, recipe,
                                     xp_test::record_of(xp_test::summary_json("m1", 1.0, "c")), cites, 1300)),
            "not_admitted: the reproducer is the claimant: reproducing your own attempt earns nothing");
  EXPECT_EQ(check(xp_test::run_event(xp_test::kReproducer, claim.pubkey, recipe,
                                     xp_test::record_of(xp_test::summary_json("m1", 1.0, "c")), {}, 1300)),
            "identity_mismatch: the reproduction doesn't cite the claim");
  // Here the summary is the default one, the same as the claim's. Another key signs and cites
  // correctly, but handing in the claimant's run again is not a second run.
  EXPECT_EQ(check(xp_test::run_event(xp_test::kReproducer, claim.pubkey, recipe,
                                     xp_test::record_of(xp_test::summary_json()), cites, 1300)),
            "not_admitted: the reproduction's run record is the claim's own");
  // The season's end is inclusive, so 2000 passes and 2001 doesn't. Likewise a reproduction may
  // share the claim's time of 1200 but not precede it.
  EXPECT_EQ(check(xp_test::reproduction_event(claim, 1.0, 2000)), "");
  EXPECT_EQ(check(xp_test::reproduction_event(claim, 1.0, 2001)),
            "not_admitted: the reproduction isn't inside season s1");
  EXPECT_EQ(check(xp_test::reproduction_event(claim, 1.0, 1199)),
            "not_admitted: the reproduction is older than the claim it reproduces");
  EXPECT_EQ(check(xp_test::reproduction_event(claim, 1.0, 1200)), "");
  // The record still follows this recipe, because the benchmark version isn't among the fields it
  // is compared on. The reproduction is refused all the same, since both sides must have run the
  // identical recipe.
  Json other_version = recipe;
  other_version["benchmark_version"] = "2.1";
  EXPECT_EQ(check(xp_test::run_event(xp_test::kReproducer, claim.pubkey, other_version,
                                     xp_test::record_of(xp_test::summary_json("m1", 1.0, "c")), cites, 1300)),
            "identity_mismatch: the reproduction ran another recipe");
  Event broken_claim = claim;
  broken_claim.tags[2] = Tag{"x", hex64('0')};
  // Signing again gives the changed event an ID of its own. The quest below has to pin that new
  // ID, or the check would stop at the pin and never read the claim's tags.
  broken_claim = own_test::sign(xp_test::kClaimant, 3189, broken_claim.tags, claim.content, claim.created_at);
  Json broken_body = xp_test::reproduce_body(claim);
  broken_body["acceptance"]["claim"]["id"] = broken_claim.id;
  const xp::Quest pinned_broken = *xp::parse_quest(xp_test::quest_event(broken_body));
  // Errors from reading the claim come back with "the claim:" in front, which tells them apart
  // from the same error in the reproduction.
  EXPECT_EQ(verdict(rp::check_reproduce(pinned_broken, broken_claim, repro)), "identity_mismatch: the claim: x tag");
  EXPECT_EQ(verdict(rp::check_reproduce(quest, repro, repro)),
            "identity_mismatch: the claim isn't the one the quest pins");
  const xp::Quest transfer = *xp::parse_quest(xp_test::quest_event(xp_test::transfer_body()));
  EXPECT_EQ(verdict(rp::check_reproduce(transfer, claim, repro)),
            "identity_mismatch: the quest's rule isn't reproduce");

  // A claim that did not pass, and one that borrowed another key's recipe.
  const Json failed_summary = xp_test::summary_json("m1", 0.99);
  // A reward of 0.99 falls short of a pass. The reproduction passed in still cites the original
  // claim, yet the refusal is about this claim's result, so the claim is judged before the
  // citation.
  const Event failed = xp_test::run_event(xp_test::kClaimant, claim.pubkey, xp_test::recipe_of(failed_summary),
                                          xp_test::record_of(failed_summary), {}, 1200);
  EXPECT_EQ(verdict(rp::check_reproduce(*xp::parse_quest(xp_test::quest_event(xp_test::reproduce_body(failed))), failed,
                                        repro)),
            "not_admitted: the claimed attempt didn't pass");
  // The runner signs, but the recipe key is the claimant's. A claim must use its signer's own
  // recipe, whereas a reproduction is expected to use the claimant's.
  const Event borrowed = xp_test::run_event(xp_test::kRunner, claim.pubkey, recipe,
                                            xp_test::record_of(xp_test::summary_json()), {}, 1200);
  EXPECT_EQ(verdict(rp::check_reproduce(*xp::parse_quest(xp_test::quest_event(xp_test::reproduce_body(borrowed))),
                                        borrowed, repro)),
            "identity_mismatch: the claim's recipe belongs to another key");
}

// ---- playtests ----

TEST(XpPlaytest, FieldRules) {
  EXPECT_TRUE(pt::valid_build(std::string(32, 'b')));
  EXPECT_FALSE(pt::valid_build(std::string(33, 'b')));
  std::string wide;
  // Thirty-two characters of two bytes each make 64 bytes and still pass, so the limit of 32
  // counts characters.
  for (int i = 0; i < 32; ++i) wide += "é";
  EXPECT_TRUE(pt::valid_build(wide));
  // Spaces may stand inside a build name but not at either end. Control characters are refused
  // anywhere, both the ASCII tab and U+0085, which lies outside ASCII.
  EXPECT_FALSE(pt::valid_build(" 1.4"));
  EXPECT_FALSE(pt::valid_build("1.4 "));
  EXPECT_TRUE(pt::valid_build("1.4 beta 2"));
  EXPECT_FALSE(pt::valid_build("1.4\tbeta"));
  EXPECT_FALSE(pt::valid_build("1.4\u0085x"));
  // Script names run from 1 to 64 characters. Capitals are refused, but a lone hyphen is enough.
  EXPECT_TRUE(pt::valid_script(std::string(64, 's')));
  EXPECT_FALSE(pt::valid_script(std::string(65, 's')));
  EXPECT_FALSE(pt::valid_script(""));
  EXPECT_FALSE(pt::valid_script("Onboarding"));
  EXPECT_TRUE(pt::valid_script("-"));
  EXPECT_TRUE(pt::valid_issue("acme/app#7"));
  // In turn: a leading zero, no number, no repository part, one path part too many, a letter after
  // the number, and a number of eleven digits.
  for (const char* bad : {"acme/app#07", "acme/app#", "acme#7", "acme/a/b#7", "acme/app#7a", "acme/app#12345678901"}) {
    EXPECT_FALSE(pt::valid_issue(bad)) << bad;
  }
  // The second argument is the name used in errors and the third the largest count. An empty list
  // is refused like an overlong one, and a repeated entry is named in the message.
  EXPECT_EQ(verdict(pt::string_list(Json::array(), "n", 2)), "malformed: n");
  EXPECT_EQ(verdict(pt::string_list(Json::array({"a", "b", "c"}), "n", 2)), "malformed: n");
  EXPECT_EQ(verdict(pt::string_list(Json::array({1}), "n", 2)), "malformed: n");
  EXPECT_EQ(verdict(pt::string_list(Json::object(), "n", 2)), "malformed: n");
  EXPECT_EQ(verdict(pt::string_list(Json::array({"1.0", "1.0"}), "acceptance.builds", 2)),
            "malformed: acceptance.builds repeats 1.0");
}

TEST(XpPlaytest, SessionRecordsAndReports) {
  const Event session = xp_test::session_event();
  auto read = pt::parse_playtest_session(session);
  ASSERT_TRUE(read) << verdict(read);
  EXPECT_EQ(read->tester, xp_test::pub(xp_test::kTester));
  // An unmoderated playtest has no moderator to sign for it, so it isn't a valid format for a
  // session record.
  EXPECT_EQ(verdict(pt::playtest_session("onboarding", "unmoderated", "1", hex64('1'), 1)),
            "unsupported_feature: format unmoderated");
  // The builder takes a tester that signs its own record; the reader refuses it.
  auto own = pt::playtest_session("onboarding", "group", "1", xp_test::pub(xp_test::kModerator), 1);
  ASSERT_TRUE(own);
  EXPECT_EQ(verdict(pt::parse_playtest_session(xp_test::sign(xp_test::kModerator, *own))),
            "not_admitted: the moderator is the tester");
  const Json content = xp_test::content_of(session);
  // The content stays the same in the cases below, so only the p tag decides the outcome. Exactly
  // one p tag with a value is needed, and it must name the tester in the content; a bare p without
  // a value isn't counted.
  const Tag marker{"t", "vq:xp:playtest-session:v1"};
  const auto with_tags = [&](std::vector<Tag> tags) {
    return verdict(pt::parse_playtest_session(xp_test::sign(xp_test::kModerator, 3196, tags, content)));
  };
  EXPECT_EQ(with_tags({marker}), "malformed: p tag");
  EXPECT_EQ(with_tags({marker, {"p", read->tester}, {"p", read->tester}}), "malformed: p tag");
  EXPECT_EQ(with_tags({marker, {"p", read->tester}, {"p"}}), "");
  EXPECT_EQ(with_tags({marker, {"p", hex64('1')}}), "identity_mismatch: p tag");
  EXPECT_EQ(verdict(pt::playtest_session("onboarding", "group", "1", std::string(64, 'A'), 1)), "malformed: tester");

  // A report without a script reads back as nullopt, yet the member must still be there: erasing
  // it is malformed, as the first case below shows.
  EXPECT_EQ(pt::parse_playtest_report(xp_test::report_event("bug"))->script, std::nullopt);
  EXPECT_EQ(*pt::parse_playtest_report(xp_test::report_event("bug", "1", "onboarding"))->script, "onboarding");
  const Event report = xp_test::report_event("bug");
  const auto report_with = [&](const std::function<void(Json&)>& edit) {
    Json c = xp_test::content_of(report);
    edit(c);
    return verdict(pt::parse_playtest_report(xp_test::resign(xp_test::kTester, report, c)));
  };
  EXPECT_EQ(report_with([](Json& c) { c.erase("script"); }), "malformed: script");
  EXPECT_EQ(report_with([](Json& c) { c["script"] = 5; }), "malformed: script");
  // Both the extra member and the build are wrong, and the extra member is the one reported. As
  // with recipes, the set of members is checked before the values.
  EXPECT_EQ(report_with([](Json& c) {
              c["note"] = "x";
              c["build"] = 5;
            }),
            "unsupported_feature: note");
  EXPECT_EQ(report_with([](Json& c) { c["digest"] = hex64('c').substr(1); }), "malformed: digest");
  EXPECT_EQ(report_with([](Json& c) { c["platform"] = "beos"; }), "unsupported_feature: platform beos");
  EXPECT_EQ(report_with([](Json& c) { c["kind"] = "rant"; }), "unsupported_feature: kind rant");
}

TEST(XpPlaytest, AcceptanceBlocks) {
  const auto read = [](const std::string& text) { return verdict(pt::acceptance(own_test::parse(text))); };
  // The shared members, without braces, so that each case can append its own and close the object.
  const std::string base = R"("rule":"playtest","builds":["1"],"max_awards":3)";
  EXPECT_EQ(read("{" + base + R"(,"contribution":"bug"})"), "malformed: severities");
  EXPECT_EQ(read("{" + base + R"(,"contribution":"bug","severities":[]})"), "malformed: acceptance.severities");
  // Five entries with p0 twice are reported as a bad list and not as a repeat, so the count is
  // checked first. With two entries the repeat itself is named.
  EXPECT_EQ(read("{" + base + R"(,"contribution":"bug","severities":["p0","p1","p2","p3","p0"]})"),
            "malformed: acceptance.severities");
  EXPECT_EQ(read("{" + base + R"(,"contribution":"bug","severities":["p0","p0"]})"),
            "malformed: acceptance.severities repeats p0");
  EXPECT_EQ(read("{" + base + R"(,"contribution":"bug","severities":["p4"]})"),
            "unsupported_feature: acceptance.severities p4");
  // Which members are allowed depends on the contribution. Severities belong to bug and script to
  // session, so each is an unsupported feature elsewhere, even though the name is known.
  EXPECT_EQ(read("{" + base + R"(,"contribution":"design","severities":["p0"]})"), "unsupported_feature: severities");
  EXPECT_EQ(read("{" + base + R"(,"contribution":"bug","script":"x","severities":["p0"]})"),
            "unsupported_feature: script");
  EXPECT_EQ(read("{" + base + R"(,"contribution":"session","format":"group"})"), "malformed: script");
  EXPECT_EQ(read("{" + base + R"(,"contribution":"session","script":"Intro","format":"group"})"),
            "malformed: acceptance.script");
  EXPECT_EQ(read("{" + base + R"(,"contribution":"session","script":"intro","format":"solo"})"),
            "unsupported_feature: acceptance.format solo");
  // The allowed range is 1 to 10000. Both 0 and 10001 fail the range check under the full name
  // acceptance.max_awards, while -1 is refused earlier, as not being a count at all, under the
  // short name.
  EXPECT_EQ(read(R"({"rule":"playtest","builds":["1"],"max_awards":0,"contribution":"diary"})"),
            "malformed: acceptance.max_awards");
  EXPECT_EQ(read(R"({"rule":"playtest","builds":["1"],"max_awards":10001,"contribution":"diary"})"),
            "malformed: acceptance.max_awards");
  EXPECT_EQ(read(R"({"rule":"playtest","builds":["1"],"max_awards":-1,"contribution":"diary"})"),
            "malformed: max_awards");
  EXPECT_EQ(read(R"({"rule":"playtest","builds":["1"],"max_awards":10000,"contribution":"diary"})"), "");
  EXPECT_EQ(read(R"({"rule":"playtest","builds":["1 "],"max_awards":1,"contribution":"diary"})"),
            "malformed: acceptance.builds");
  // Members are missing and one is unknown, but the contribution is reported first, since the set
  // of allowed members can't be known without it.
  EXPECT_EQ(read(R"({"extra":1,"contribution":"translation"})"),
            "unsupported_feature: acceptance.contribution translation");
  Json builds = Json::array();
  // The numbers 0 to 63 give 64 different names, so the block reaches the count limit without
  // tripping the rule against repeats. The 65th name is new as well, which leaves the count as the
  // only reason to refuse.
  for (int i = 0; i < 64; ++i) builds.push_back(std::to_string(i));
  Json block = {{"rule", "playtest"}, {"contribution", "diary"}, {"builds", builds}, {"max_awards", 1}};
  EXPECT_EQ(verdict(pt::acceptance(block)), "");
  block["builds"].push_back("64");
  EXPECT_EQ(verdict(pt::acceptance(block)), "malformed: acceptance.builds");
}

// A session acceptance block in which only the format varies. In this list syntax the name-value
// pairs make an object, while the inner braces around a single build make an array of one string.
Json session_block(const std::string& format) {
  return {{"contribution", "session"},
          {"builds", {"1.4 beta 2"}},
          {"max_awards", 5},
          {"script", "onboarding"},
          {"format", format}};
}

TEST(XpPlaytest, EvidenceChecks) {
  // The block has to be one that parse_quest accepts, because the result is dereferenced directly.
  const auto quest_of = [](const Json& block) {
    return *xp::parse_quest(xp_test::quest_event(xp_test::playtest_body(block)));
  };
  const xp::Quest design = quest_of({{"contribution", "design"}, {"builds", {"1.4 beta 2"}}, {"max_awards", 5}});
  EXPECT_EQ(verdict(pt::check_playtest(design, xp_test::report_event("idea"), nullptr)), "");
  // felt-good is a kind of report that can be read, but it isn't one a design quest rewards. The
  // refusal is therefore about admission and not about the format.
  EXPECT_EQ(verdict(pt::check_playtest(design, xp_test::report_event("felt-good"), nullptr)),
            "not_admitted: a felt-good report isn't a design contribution");
  EXPECT_EQ(verdict(pt::check_playtest(design, xp_test::report_event("idea", "2.0"), nullptr)),
            "not_admitted: build 2.0 isn't in season s1's build list");
  EXPECT_EQ(verdict(pt::check_playtest(design, xp_test::report_event("idea", "1.4 beta 2", nullptr, 2000), nullptr)),
            "");
  EXPECT_EQ(verdict(pt::check_playtest(design, xp_test::report_event("idea", "1.4 beta 2", nullptr, 2001), nullptr)),
            "not_admitted: the report isn't inside season s1");

  // The format decides whether a session record goes with the report. Unmoderated sessions must
  // come without one, and passing one is an error, not something to ignore; group sessions can't
  // do without it.
  const xp::Quest unmoderated = quest_of(session_block("unmoderated"));
  const Event report = xp_test::report_event("session", "1.4 beta 2", "onboarding");
  const Event session = xp_test::session_event();
  EXPECT_EQ(verdict(pt::check_playtest(unmoderated, report, nullptr)), "");
  EXPECT_EQ(verdict(pt::check_playtest(unmoderated, report, &session)),
            "identity_mismatch: this contribution names no session record");
  EXPECT_EQ(verdict(pt::check_playtest(unmoderated, xp_test::report_event("session"), nullptr)),
            "not_admitted: the report isn't about the quest's script");
  const xp::Quest group = quest_of(session_block("group"));
  EXPECT_EQ(verdict(pt::check_playtest(group, report, &session)), "");
  EXPECT_EQ(verdict(pt::check_playtest(group, report, nullptr)),
            "content_unavailable: a moderated or group session needs its session record");
  // One of the two times, 1990, lies within the season and the other, 2001, is just past its end.
  // One time outside is enough to refuse the session.
  const Event late = xp_test::session_event("group", xp_test::kTester, 1990, 2001);
  EXPECT_EQ(verdict(pt::check_playtest(group, report, &late)), "not_admitted: the session isn't inside season s1");
  const Event other = xp_test::session_event("group", xp_test::kRunner, 5, 5);
  EXPECT_EQ(verdict(pt::check_playtest(group, report, &other)),
            "not_admitted: the session record names another tester");
  // A valid record for the same tester, but of a moderated session, while the quest asks for a
  // group one.
  const Event moderated = xp_test::session_event("moderated");
  EXPECT_EQ(verdict(pt::check_playtest(group, report, &moderated)),
            "not_admitted: the session record is another script or format");
  // The report stands in for the session record and fails on its event kind. The prefix in the
  // message shows which of the two events was at fault.
  EXPECT_EQ(verdict(pt::check_playtest(group, report, &report)), "identity_mismatch: the session record: kind");
}

TEST(XpPlaytest, AwardsBuildReadAndBind) {
  const Event quest_event = xp_test::quest_event(xp_test::playtest_body(session_block("group")));
  const xp::Quest quest = *xp::parse_quest(quest_event);
  const Event report = xp_test::report_event("session", "1.4 beta 2", "onboarding");
  const Event session = xp_test::session_event();
  const std::string moderator = xp_test::pub(xp_test::kModerator);
  // For a session the triager must be the moderator who signed the session record. The empty
  // braces leave out the award fields that only contributions tied to an issue need.
  auto built = pt::playtest_award(quest_event, report, &session, moderator, {}, 1500);
  ASSERT_TRUE(built) << verdict(built);
  const Event award = xp_test::sign(xp_test::kReferee, *built, 1500);
  auto read = xp::parse_award(award);
  ASSERT_TRUE(read) << verdict(read);
  EXPECT_EQ(read->rule, "playtest");
  // For a session the key joins the rule, the season, play-demo@1 and the tester's key. It holds
  // nothing about the single report, so a second report by the same tester there gives the same
  // key.
  EXPECT_EQ(read->key, "playtest:s1:play-demo@1:" + report.pubkey);
  EXPECT_EQ(verdict(xp::bind_quest(*read, quest_event)), "");
  EXPECT_EQ(verdict(pt::bind_playtest(*read, quest, report, &session)), "");
  // The award was built with a session record, so binding it without one must fail and not skip
  // that evidence.
  EXPECT_EQ(verdict(pt::bind_playtest(*read, quest, report, nullptr)), "identity_mismatch: session record");

  EXPECT_EQ(verdict(pt::playtest_award(quest_event, report, &session, moderator, {}, 1399)),
            "identity_mismatch: the evidence is newer than its acceptance");
  EXPECT_EQ(verdict(pt::playtest_award(quest_event, report, &session, moderator, {}, 2001)),
            "stale: accepted outside season s1");
  EXPECT_EQ(verdict(pt::playtest_award(quest_event, report, &session, std::string(64, 'A'), {}, 1500)),
            "malformed: triager");
  // The runner's key is well formed, so it passes the format check that stopped the previous case
  // and fails because another key signed the session.
  EXPECT_EQ(verdict(pt::playtest_award(quest_event, report, &session, xp_test::pub(xp_test::kRunner), {}, 1500)),
            "identity_mismatch: the triager awardee didn't sign the session record");

  // Issue-based contributions: the key step speaks before the field binding.
  const Json bug_block = {
      {"contribution", "bug"}, {"builds", {"1.4 beta 2"}}, {"max_awards", 5}, {"severities", {"p0", "p1"}}};
  const Event bug_quest = xp_test::quest_event(xp_test::playtest_body(bug_block));
  const Event bug_report = xp_test::report_event("bug");
  const std::string triager = xp_test::pub(xp_test::kModerator);
  EXPECT_EQ(verdict(pt::playtest_award(bug_quest, bug_report, nullptr, triager, {}, 1500)), "malformed: issue");
  // p2 is a valid severity, but this quest lists only p0 and p1. Changing it to p1 below is all it
  // takes for the award to be built.
  pt::PlaytestAward fields{"acme/app#7", "p2", std::nullopt};
  EXPECT_EQ(verdict(pt::playtest_award(bug_quest, bug_report, nullptr, triager, fields, 1500)),
            "not_admitted: the severity isn't one this quest pays for");
  fields.severity = "p1";
  auto bug_award = pt::playtest_award(bug_quest, bug_report, nullptr, triager, fields, 1500);
  ASSERT_TRUE(bug_award) << verdict(bug_award);
  const Event bug_signed = xp_test::sign(xp_test::kReferee, *bug_award, 1500);
  auto bug_read = xp::parse_award(bug_signed);
  ASSERT_TRUE(bug_read) << verdict(bug_read);
  // The issue and severity survive being built, signed and read back unchanged.
  EXPECT_EQ(bug_read->playtest, fields);
  EXPECT_EQ(verdict(xp::bind_quest(*bug_read, bug_quest)), "");

  // Field bindings read back from hand-made awards.
  const Json content = xp_test::content_of(bug_signed);
  // Edits the content of a good award and signs it again with the same tags. The award is read
  // first and then bound to the quest, and whichever step refuses supplies the verdict.
  const auto bind_with = [&](const std::function<void(Json&)>& edit) {
    Json c = content;
    edit(c);
    auto award_read = xp::parse_award(xp_test::sign(xp_test::kReferee, 3193, bug_signed.tags, c, 1500));
    if (!award_read) return verdict(award_read);
    return verdict(xp::bind_quest(*award_read, bug_quest));
  };
  EXPECT_EQ(bind_with([](Json& c) { c.erase("issue"); }), "malformed: the contribution needs an issue");
  EXPECT_EQ(bind_with([](Json& c) { c.erase("severity"); }), "malformed: a bug award names its severity");
  // Forty lower-case digits form a valid commit, so this fails only because a bug award may not
  // carry one. The upper-case commit below fails earlier, on its form.
  EXPECT_EQ(bind_with([](Json& c) { c["commit"] = std::string(40, 'a'); }),
            "malformed: a design award, and only it, names its commit");
  EXPECT_EQ(bind_with([](Json& c) { c["severity"] = "P1"; }), "unsupported_feature: severity P1");
  EXPECT_EQ(bind_with([](Json& c) { c["commit"] = std::string(40, 'A'); }), "malformed: commit");
  // Copying one awardee's key onto the other makes tester and triager the same. The builder
  // refuses this with the same words further down, so an award made by hand can't get round the
  // rule.
  EXPECT_EQ(bind_with([](Json& c) { c["awardees"][1]["pubkey"] = c["awardees"][0]["pubkey"]; }),
            "not_admitted: the tester is the triager: accepting your own contribution earns nothing");
  EXPECT_EQ(bind_with([](Json& c) { c["evidence"] = Json::array(); }), "unsupported_feature: evidence count");

  // A tester who is the triager, and one who is the referee.
  const Event referee_report = own_test::sign(xp_test::kReferee, 3197, report.tags, report.content, report.created_at);
  EXPECT_EQ(verdict(pt::playtest_award(bug_quest, xp_test::report_event("bug"), nullptr, xp_test::pub(xp_test::kTester),
                                       fields, 1500)),
            "not_admitted: the tester is the triager: accepting your own contribution earns nothing");
  // The referee signs the bug report and so becomes its tester. No argument names the referee to
  // playtest_award; it has to come from the quest.
  const Event referee_bug = own_test::sign(xp_test::kReferee, 3197, bug_report.tags, bug_report.content, 1400);
  EXPECT_EQ(verdict(pt::playtest_award(bug_quest, referee_bug, nullptr, triager, fields, 1500)),
            "not_admitted: the tester is the referee: a referee never awards a key it controls");
  (void)referee_report;
}

}  // namespace xp_runs_playtests_test
