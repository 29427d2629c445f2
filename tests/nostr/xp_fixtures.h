/*
 * Builds signed events for three kinds of quest in dependency order: an entry comes before the
 * evidence that names it, and a claim before the reproduction that cites it. JSON bodies go
 * through the nostr::kb and nostr::xp builders, whose unsigned result is signed with a fixed role
 * key; the playtest report is put together by hand. Later fixtures parse earlier signed events to
 * get ids, digests and recipes, so a change to one carries into the next. Default times place
 * quests at 900, before the season, and the other events inside it, from 1000 to 1500.
 */
#pragma once
// Fixtures of the experience-event tests: separate keys for every part a person
// plays, a knowledge-transfer quest with its entry and evidence, a reproduce quest
// with its claim and reproduction, and a playtest quest with its report and session
// record, all built by our builders and signed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "nostr/kb.h"
#include "nostr/xp.h"
#include "nostr/xp/playtest.h"
#include "nostr/xp/reproduce.h"
#include "own_contracts.h"
#include "platform/json_text.h"

namespace xp_test {

using own_test::Event;
using own_test::Json;
using own_test::Tag;

// These are secret keys: sign() takes them as they are, while a body or tag that names a person
// needs pub() around them. Each uses its own hex digit, so no two roles share a public key.
inline const std::string kReferee = own_test::hex64('4');
inline const std::string kRunner = own_test::hex64('5');
inline const std::string kAuthor = own_test::hex64('6');
inline const std::string kTester = own_test::hex64('7');
inline const std::string kModerator = own_test::hex64('8');
inline const std::string kTrainer = own_test::hex64('9');
inline const std::string kClaimant = own_test::hex64('a');
inline const std::string kReproducer = own_test::hex64('b');

inline std::string pub(const std::string& secret) { return own_test::pubkey_of(secret); }

inline Event sign(const std::string& secret, const nostr::kb::Unsigned& u, std::uint64_t at = 1500) {
  return own_test::sign(secret, u, at);
}
// For contents made by hand instead of by a builder. The JSON is written in compact form before
// signing, and that exact string is what the event id hashes.
inline Event sign(const std::string& secret, std::uint16_t kind, std::vector<Tag> tags, const Json& content,
                  std::uint64_t at = 1500) {
  return own_test::sign(secret, kind, std::move(tags), platform::json::compact(content), at);
}
// The event again with another content and tags, signed by `secret`.
inline Event resign(const std::string& secret, const Event& event, const Json& content) {
  // Kind, tags and created_at are carried over from the event, so a test that wants other tags
  // must alter a copy of the event first. Another secret also changes the pubkey.
  return sign(secret, event.kind, event.tags, content, event.created_at);
}
inline Json content_of(const Event& event) { return own_test::parse(event.content); }

inline Json season_json() { return {{"id", "s1"}, {"opens_at", 1000}, {"closes_at", 2000}}; }

// The task "fix-git" and the 0.75 floor are matched by good_evidence; changing either here means
// changing the pair there too.
inline Json transfer_body() {
  return {{"id", "transfer-demo"},
          {"version", 3},
          {"title", "Teach the build cache"},
          {"objective", "Show that the entry helps on an unseen task."},
          {"season", season_json()},
          {"acceptance",
           {{"rule", "kb-transfer"}, {"task", "fix-git"}, {"min_pass_rate", 0.75}, {"max_usd_per_run", 0.25}}},
          {"award", {{"author", 60}, {"runner", 40}}},
          {"reference", nullptr}};
}

// Signed at 900, which is 100 before the season opens. A body the builder refuses is recorded as a
// failure with the reason and gives an empty Event, so the test goes on.
inline Event quest_event(const Json& body, const std::string& secret = kReferee, std::uint64_t at = 900) {
  auto built = nostr::xp::quest(body);
  EXPECT_TRUE(built.has_value()) << own_test::verdict(built);
  return built ? sign(secret, *built, at) : Event{};
}

inline const std::string kDocument = "# Use the build cache\n\nRun `--cache-from` first.\n";

// A whole knowledge entry file written from the runs listed in `written_from` (block
// list lines, or " []"), as the ledger reads the entry's document.
inline std::string entry_file(const std::string& written_from) {
  // The argument lands directly after the colon, so it must bring its own leading space or
  // newline: " []" gives "written_from: []", while a block list starts with a newline and its
  // indent. The id and version equal those entry_event uses, so the result can be passed there as
  // the document.
  return "---\nid: cache.tip\nversion: 2\nkind: method\ntitle: Use the build cache\nsummary: >-\n  Cache first.\n"
         "tags: [build]\napplies_when: >-\n  A build repeats.\nstatus: admitted\nauthor: curator\n"
         "provenance:\n  written_from:" +
         written_from + "\n  cites: []\nevidence:\n  - \"admitted 2025-01-02 by review: curator\"\n---\n\nBody.\n";
}

// Only the document varies. Two calls with different texts give events with the same entry id,
// version and author but different event ids.
inline Event entry_event(const std::string& document = kDocument) {
  auto built = nostr::kb::entry("cache.tip", 2, "method", {}, document);
  return sign(kAuthor, *built, 1000);
}

// A knowledge evidence report of `runner` on the entry with one pair per task.
inline Json transfer_report(const Event& entry, const std::string& runner, const Json& pairs,
                            const std::string& verdict = "pass") {
  // The entry is read back from its signed event, so the report is bound to that event by
  // qualified id, document artifact and event id alike.
  const auto version = nostr::kb::parse_entry(entry);
  Json definition = {{"id", nostr::kb::qualified_id(entry.pubkey, version->id)},
                     {"artifact", nostr::kb::document_artifact(version->document)},
                     {"event", {{"kind", 3190}, {"id", entry.id}, {"pubkey", entry.pubkey}}}};
  return {{"evaluator", pub(runner)},
          {"subject", {{"definition", definition}}},
          {"verdict", verdict},
          {"meta", {{"kb", {{"pairs", pairs}}}}}};
}

// Counts are Json instead of numbers, so a caller can also pass null, text or a fraction. The run
// without the entry has 1 pass in 4 by default, a rate of 0.25.
inline Json pair_json(const std::string& task, const Json& with_runs, const Json& with_passes, const Json& with_usd,
                      const Json& without_runs = 4) {
  return {{"task", task},
          {"with", {{"runs", with_runs}, {"passes", with_passes}, {"usd", with_usd}}},
          {"without", {{"runs", without_runs}, {"passes", 1}, {"usd", 0.3}}}};
}

// The signer is independent of the evaluator inside the report. For the two to agree, pass the
// same secret here and to transfer_report.
inline Event evidence_event(const Event& entry, const Json& report, const std::string& runner = kRunner,
                            std::uint64_t at = 1500) {
  const std::string text = platform::json::compact(report);
  const std::vector<std::string> entries{entry.id};
  auto built = nostr::kb::evidence(text, entries);
  EXPECT_TRUE(built.has_value()) << own_test::verdict(built);
  return built ? sign(runner, *built, at) : Event{};
}

// With the entry, 3 passes in 4 runs give 0.75, exactly the min_pass_rate of transfer_body, so one
// pass fewer falls below the floor.
inline Event good_evidence(const Event& entry, std::uint64_t at = 1500) {
  return evidence_event(entry, transfer_report(entry, kRunner, Json::array({pair_json("fix-git", 4, 3, 0.5)})), kRunner,
                        at);
}

// ---- reproductions ----

inline Json summary_json(const std::string& model = "m1", double reward = 1.0, const std::string& marker = "a") {
  // The marker changes only the note, which gives two summaries of otherwise equal runs a
  // different text: the claim uses "a", the reproduction "b".
  return {{"task", "fix-git"},
          {"model", model},
          {"effort", "high"},
          {"outcome",
           {{"ending", {{"reason", "done"}}}, {"steps", 7}, {"seconds", 12.5}, {"known_usd", 0.25}, {"usd", 0.3}}},
          {"reward", reward},
          {"image", "img:1"},
          {"kb", "off"},
          {"note", marker}};
}

inline Json record_of(const Json& summary) {
  auto record = nostr::xp::reproduce::record_from_summary(platform::json::compact(summary));
  EXPECT_TRUE(record.has_value()) << own_test::verdict(record);
  return record ? *record : Json();
}

// Benchmark name and version are fixed here, so recipes from two calls can differ only through
// their summaries.
inline Json recipe_of(const Json& summary) {
  auto recipe = nostr::xp::reproduce::recipe_from_summary(platform::json::compact(summary), "tbench", "2.0");
  EXPECT_TRUE(recipe.has_value()) << own_test::verdict(recipe);
  return recipe ? *recipe : Json();
}

// The signer is also the subject of the run, but recipe_key is separate: a claim passes its own
// public key, a reproduction the key found in the claim.
inline Event run_event(const std::string& secret, const std::string& recipe_key, const Json& recipe, const Json& record,
                       std::vector<std::string> cites, std::uint64_t at) {
  auto built = nostr::xp::reproduce::run_evidence(pub(secret), recipe_key, recipe, record, cites);
  EXPECT_TRUE(built.has_value()) << own_test::verdict(built);
  return built ? sign(secret, *built, at) : Event{};
}

inline Event claim_event() {
  const Json summary = summary_json();
  return run_event(kClaimant, pub(kClaimant), recipe_of(summary), record_of(summary), {}, 1200);
}

inline Event reproduction_event(const Event& claim, double reward = 1.0, std::uint64_t at = 1300) {
  // Recipe and recipe key come from the parsed claim and are not rebuilt, so both runs share one
  // recipe. Only the record is new.
  const auto read = nostr::xp::reproduce::parse_run_evidence(claim);
  return run_event(kReproducer, read->recipe_key, read->recipe.to_value(), record_of(summary_json("m1", reward, "b")),
                   {claim.id}, at);
}

// The acceptance block pins one claim by event id and pubkey, plus its recipe digest. The claimant
// earns 10 only with "first"; with another mode such as "per-awardee" that share is 0, while the
// reproducer keeps 20.
inline Json reproduce_body(const Event& claim, const std::string& completions = "first") {
  const auto read = nostr::xp::reproduce::parse_run_evidence(claim);
  Json body = {{"id", "repro-demo"},
               {"version", 1},
               {"title", "Reproduce the claim"},
               {"objective", "Run the claimed recipe again and pass."},
               {"season", season_json()},
               {"acceptance",
                {{"rule", "reproduce"},
                 {"task", "fix-git"},
                 {"recipe", read->recipe_digest},
                 {"claim", {{"id", claim.id}, {"pubkey", claim.pubkey}, {"kind", 3189}}}}},
               {"award", {{"claimant", completions == "first" ? 10 : 0}, {"reproducer", 20}}},
               {"reference", nullptr},
               {"completions", completions}};
  // The cap is present in this mode only, so a "first" body has no max_awards key at all.
  if (completions == "per-awardee") body["max_awards"] = 5;
  return body;
}

// ---- playtests ----

inline Json playtest_body(const Json& block) {
  Json acceptance = {{"rule", "playtest"}};
  // Keys of the block are copied last, so a "rule" in it replaces "playtest". A null or empty
  // block adds nothing.
  for (const auto& [k, v] : block.items()) acceptance[k] = v;
  return {{"id", "play-demo"},
          {"version", 1},
          {"title", "Play the beta"},
          {"objective", "Find what breaks."},
          {"season", season_json()},
          {"acceptance", acceptance},
          {"award", {{"tester", 30}, {"triager", 5}}},
          {"reference", nullptr}};
}

inline Event report_event(const std::string& kind, const std::string& build = "1.4 beta 2",
                          const Json& script = nullptr, std::uint64_t at = 1400) {
  // The kind in this content is the sort of report, not the event kind 3197. Json::array() is
  // spelled out because empty braces would give null in nlohmann::json.
  const Json content = {{"v", 1},
                        {"requires", Json::array()},
                        {"type", "playtest-report"},
                        {"build", build},
                        {"platform", "linux"},
                        {"kind", kind},
                        {"digest", own_test::hex64('c')},
                        {"script", script}};
  return sign(kTester, 3197, {Tag{"t", "vq:xp:playtest-report:v1"}}, content, at);
}

// The moderator signs and the tester is only named by public key. The build text equals the
// default of report_event, and the session is signed at 1360, ten after it was held and before the
// report at 1400.
inline Event session_event(const std::string& format = "group", const std::string& tester_secret = kTester,
                           std::uint64_t held_at = 1350, std::uint64_t at = 1360) {
  auto built = nostr::xp::playtest::playtest_session("onboarding", format, "1.4 beta 2", pub(tester_secret), held_at);
  EXPECT_TRUE(built.has_value()) << own_test::verdict(built);
  return built ? sign(kModerator, *built, at) : Event{};
}

}  // namespace xp_test
