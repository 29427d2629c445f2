// The XP ledger: the trust file, the award verifications and the derivation of
// totals, credits, refusals and conflicts from signed events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "nostr/nip19.h"
#include "nostr/xp_fixtures.h"
#include "support/temp_dir.h"
#include "xp_ledger/ledger.h"
#include "xp_ledger/xp_ledger.h"

namespace xp_ledger_derivation_test {

using xp_ledger::Ledger;
using xp_ledger::XpTrust;
using xp_test::Event;
using xp_test::Json;
namespace xp = nostr::xp;

// The argument is placed into the entry file as it stands, so it has to bring its own layout:
// either a newline and indented items, or a space and an inline list.
Event entry_from(const std::string& written_from) { return xp_test::entry_event(xp_test::entry_file(written_from)); }

// Two numbered runs of one task and the reference, which together come down to the single excluded
// task build-cache.
const std::string kWrittenFrom = "\n    - build-cache-17\n    - build-cache-2041\n    - reference";

// A knowledge-transfer quest, its entry, evidence and the referee's award.
struct Transfer {
  // Declaration order matters: the evidence is made from the entry, and the award from all three
  // events above it.
  Event quest = xp_test::quest_event(xp_test::transfer_body());
  Event entry = entry_from(kWrittenFrom);
  Event evidence = xp_test::good_evidence(entry);
  Event award = award_at(1600);

  // The excluded list is written out by hand and has to agree with what excluded_tasks derives
  // from kWrittenFrom. A different time gives an award with a different id, and another referee
  // gives the same claim under another signature; the tests use both to make rival awards.
  Event award_at(std::uint64_t at, const std::string& referee = xp_test::kReferee) const {
    const std::vector<std::string> excluded{"build-cache"};
    auto built = xp::award(quest, entry, evidence, excluded, at);
    EXPECT_TRUE(built.has_value());
    return xp_test::sign(referee, *built, at);
  }
  std::vector<Event> events() const { return {quest, entry, evidence, award}; }
};

// Takes secrets and stores public keys. Leaving the runners out doesn't shut runners out: with an
// empty set the award below is still credited, while a set that lists only someone else gets it
// refused.
XpTrust trusting(std::vector<std::string> referees, std::vector<std::string> runners = {}) {
  XpTrust trust;
  for (const auto& r : referees) trust.referees.insert(xp_test::pub(r));
  for (const auto& r : runners) trust.runners.insert(xp_test::pub(r));
  return trust;
}

// With nothing supplied here, the ledgers in these tests follow from the events and the trust
// alone.
const xp_ledger::Documents kNoDocuments;

// The signer is chosen freely and need not be the award's referee, so a test can also make a
// revocation that must have no effect.
Event revocation_of(const Event& award, const std::string& referee) {
  return xp_test::sign(referee, *xp::revocation(award, "evidence withdrawn"), 1700);
}

// Ledger messages name events by the first 12 characters of their id, so the expected texts are
// cut the same way.
std::string short_id(const Event& e) { return e.id.substr(0, 12); }

// A wrong shape and a wrong key are treated differently: a file that isn't an object, or a
// referees member that isn't a list, gives an empty trust, while one bad key fails the whole file.
TEST(XpTrustFile, ReadsKeysAndRefusesTheFirstBadOne) {
  test_support::TempDir dir;
  const auto path = dir.path() / "xp-trust.json";
  const std::string hex = xp_test::pub(xp_test::kReferee);
  const std::string npub = xp_ledger::npub(hex);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string text;
    std::size_t referees;
    std::size_t runners;
    std::string error;  // after "{path}: "
  };
  // The same key written as npub and as hex counts once, and blanks or a newline around a key are
  // ignored. For the number 42 there is no text to quote, so the message has nothing before its
  // leading space. Upper-case hex is refused. A bad runner fails the file even when its referees
  // are fine.
  const std::vector<Case> cases = {
      {R"({"referees": []})", 0, 0, ""},
      {R"({"referees": ")" + hex + R"("})", 0, 0, ""},
      {"[1, 2]", 0, 0, ""},
      {"7", 0, 0, ""},
      {R"({"referees": [")" + npub + R"(", ")" + hex + R"("], "other": 1})", 1, 0, ""},
      {R"({"referees": [" )" + hex + R"(\n"], "runners": [")" + npub + R"("]})", 1, 1, ""},
      {R"({"referees": [42]})", 0, 0, " isn't an npub or a hex public key"},
      {R"({"referees": [")" + upper + R"("]})", 0, 0, upper + " isn't an npub or a hex public key"},
      {R"({"referees": [")" + hex + R"("], "runners": ["abc"]})", 0, 0, "abc isn't an npub or a hex public key"},
  };
  for (const Case& c : cases) {
    // The stream is a temporary, so the file is replaced, written and closed before the next line
    // reads it.
    std::ofstream(path) << c.text;
    auto trust = XpTrust::read(path);
    if (c.error.empty()) {
      ASSERT_TRUE(trust.has_value()) << c.text << ": " << trust.error().message();
      EXPECT_EQ(trust->referees.size(), c.referees) << c.text;
      EXPECT_EQ(trust->runners.size(), c.runners) << c.text;
      // Keys are held as hex whichever form the file used, so they can be compared with the keys
      // in events.
      if (c.referees == 1) {
        EXPECT_EQ(*trust->referees.begin(), hex);
      }
    } else {
      ASSERT_FALSE(trust.has_value()) << c.text;
      EXPECT_EQ(trust.error().message(), path.string() + ": " + c.error);
    }
  }
  std::ofstream(path) << "{\"referees\": [";
  auto broken = XpTrust::read(path);
  ASSERT_FALSE(broken.has_value());
  // The rest of the message comes from the JSON parser, so only the path prefix is pinned.
  EXPECT_TRUE(broken.error().message().starts_with(path.string() + ": ")) << broken.error().message();
  // A missing file, or a folder in its place, means that nobody is trusted; it isn't an error.
  EXPECT_EQ(XpTrust::read(dir.path() / "missing.json"), XpTrust{});
  EXPECT_EQ(XpTrust::read(dir.path()), XpTrust{});
}

TEST(XpTrustFile, KeyFilesLieUnderTheUsersFolder) {
  ASSERT_TRUE(xp_ledger::referee_key_file().has_value());
  EXPECT_TRUE(xp_ledger::referee_key_file()->string().ends_with(".velquarine/nostr/referee-key"));
  EXPECT_TRUE(xp_ledger::playtest_referee_key_file()->string().ends_with(".velquarine/nostr/playtest-referee-key"));
  EXPECT_TRUE(xp_ledger::trust_file()->string().ends_with(".velquarine/knowledge/xp-trust.json"));
  // Text shorter than 12 characters comes back whole.
  EXPECT_EQ(xp_ledger::short_form(std::string(64, 'a')), std::string(12, 'a'));
  EXPECT_EQ(xp_ledger::short_form("abcde"), "abcde");
}

// A trailing number marks a run and is cut off: build-cache-17 and build-cache-2041 both become
// build-cache and are listed once. The suffix of plain-task is no number, so that name stays. An
// empty written_from list is valid and gives no tasks.
TEST(XpExcludedTasks, RunsOfOneTaskAreOneTaskAndTheReferenceIsLeftOut) {
  auto tasks = xp_ledger::excluded_tasks(entry_from(kWrittenFrom + "\n    - plain-task"));
  ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
  EXPECT_EQ(*tasks, (std::vector<std::string>{"build-cache", "plain-task"}));
  auto none = xp_ledger::excluded_tasks(entry_from(" []"));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto not_a_file = xp_ledger::excluded_tasks(xp_test::entry_event());
  ASSERT_FALSE(not_a_file.has_value());
  Transfer f;
  auto not_an_entry = xp_ledger::excluded_tasks(f.evidence);
  ASSERT_FALSE(not_an_entry.has_value());
  EXPECT_NE(not_an_entry.error().message().find(": "), std::string::npos) << not_an_entry.error().message();
}

// The order of the steps shows in which error comes back: the quest binding first, then the entry,
// then the evidence.
TEST(XpVerify, AKnowledgeAwardChecksItsEntryBeforeItsEvidence) {
  Transfer f;
  auto ok = xp_ledger::verify(f.award, f.quest, f.entry, f.evidence);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->quest.address, "transfer-demo@3");
  // An entry whose document is no entry file fails with the document reader's message.
  const Event bad_entry = xp_test::entry_event();
  auto refused = xp_ledger::verify(f.award, f.quest, bad_entry, f.evidence);
  ASSERT_FALSE(refused.has_value());
  // Getting the very message of excluded_tasks proves that the failure came from reading the entry
  // and not from a later step.
  EXPECT_EQ(refused.error().message(), xp_ledger::excluded_tasks(bad_entry).error().message());
  // Another quest version fails at the binding, before any evidence.
  const Event other_quest = xp_test::quest_event(xp_test::transfer_body(), xp_test::kReferee, 901);
  EXPECT_FALSE(xp_ledger::verify(f.award, other_quest, bad_entry, f.evidence).has_value());
}

TEST(XpLedger, ATrustedAwardCreditsItsAwardeesWhateverTheInputOrder) {
  Transfer f;
  const Ledger ledger = xp_ledger::derive_with(f.events(), kNoDocuments, trusting({xp_test::kReferee}));
  // The streamed front() is evaluated only if the expectation fails, and then the list has at
  // least one element; the same pattern returns further down.
  EXPECT_TRUE(ledger.refused.empty()) << ledger.refused.front();
  EXPECT_TRUE(ledger.conflicts.empty());
  // One award pays two keys, so it yields two credits, 60 for the author and 40 for the runner,
  // which share award, quest and evidence.
  ASSERT_EQ(ledger.credits.size(), 2U);
  EXPECT_EQ(ledger.totals.at(xp_test::pub(xp_test::kAuthor)), 60U);
  EXPECT_EQ(ledger.totals.at(xp_test::pub(xp_test::kRunner)), 40U);
  const xp_ledger::Credit& first = ledger.credits[0];
  EXPECT_EQ(first.award, f.award.id);
  EXPECT_EQ(first.referee, xp_test::pub(xp_test::kReferee));
  EXPECT_EQ(first.quest, "transfer-demo@3");
  EXPECT_EQ(first.title, "Teach the build cache");
  EXPECT_EQ(first.season, "s1");
  EXPECT_EQ(first.rule, "kb-transfer");
  EXPECT_EQ(first.evidence, std::vector<std::string>{f.evidence.id});
  EXPECT_EQ(ledger.quests.at("transfer-demo@3"), "Teach the build cache");

  // Reversed, the award comes before the quest, entry and evidence it refers to, and two events
  // are repeated. The whole ledger must still be equal, so neither arrival order nor copies may
  // leave a trace in it.
  std::vector<Event> shuffled = f.events();
  std::reverse(shuffled.begin(), shuffled.end());
  shuffled.push_back(f.award);
  shuffled.push_back(f.quest);
  EXPECT_EQ(xp_ledger::derive_with(shuffled, kNoDocuments, trusting({xp_test::kReferee})), ledger);

  const Json json = xp_ledger::to_json(ledger);
  std::vector<std::string> keys;
  // The keys are collected in the order the JSON object gives them, so this pins the order of the
  // members as well as their names.
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"totals", "credits", "quests", "revoked", "refused", "conflicts", "untrusted"}));
  EXPECT_EQ(json["credits"][0].size(), 10U);
  EXPECT_EQ(json["credits"][0]["xp"], first.xp);
  const std::string empty = xp_ledger::ledger_text(Ledger{});
  EXPECT_EQ(empty,
            "{\n  \"totals\": {},\n  \"credits\": [],\n  \"quests\": {},\n  \"revoked\": [],\n  \"refused\": [],\n"
            "  \"conflicts\": [],\n  \"untrusted\": 0\n}");
}

TEST(XpLedger, UntrustedRevokedAndRefusedAwardsCountNothing) {
  Transfer f;
  // The same quest, entry and evidence as the fixture's award, signed by a key that the first
  // block doesn't trust.
  const Event stranger = f.award_at(1601, xp_test::kModerator);
  // Untrusted: counted once per id, nothing else recorded.
  {
    std::vector<Event> events = f.events();
    events.push_back(stranger);
    events.push_back(stranger);
    const Ledger ledger = xp_ledger::derive_with(events, kNoDocuments, trusting({xp_test::kReferee}));
    EXPECT_EQ(ledger.untrusted, 1U);
    EXPECT_EQ(ledger.credits.size(), 2U);
    // Three award events go in but two of them are one id. With nobody trusted, the fixture's
    // award and the stranger's make 2.
    EXPECT_EQ(xp_ledger::derive_with(events, kNoDocuments, XpTrust{}).untrusted, 2U);
  }
  // Revoked by its own referee; a revocation by another trusted referee is not one.
  {
    std::vector<Event> events = f.events();
    events.push_back(revocation_of(f.award, xp_test::kModerator));
    // Both keys are trusted here, so the first revocation has no effect solely because its signer
    // isn't the referee who made the award.
    const auto both = trusting({xp_test::kReferee, xp_test::kModerator});
    EXPECT_EQ(xp_ledger::derive_with(events, kNoDocuments, both).credits.size(), 2U);
    events.push_back(revocation_of(f.award, xp_test::kReferee));
    const Ledger ledger = xp_ledger::derive_with(events, kNoDocuments, both);
    EXPECT_EQ(ledger.revoked, std::vector<std::string>{f.award.id});
    EXPECT_TRUE(ledger.credits.empty());
    // A key whose credits are gone has no total at all, not a total of zero.
    EXPECT_TRUE(ledger.totals.empty());
  }
  // Refusals name the award and the reason.
  struct Case {
    std::vector<Event> events;
    XpTrust trust;
    std::string reason;
  };
  // Three rows leave out one event the award depends on; the fourth has them all but lists another
  // runner. Each gives exactly one refusal, which starts with the award's short id, and no
  // credits.
  const std::vector<Case> cases = {
      {{f.entry, f.evidence, f.award},
       trusting({xp_test::kReferee}),
       "the quest " + short_id(f.quest) + " isn't available"},
      {{f.quest, f.entry, f.award},
       trusting({xp_test::kReferee}),
       "the evidence " + short_id(f.evidence) + " isn't available"},
      {{f.quest, f.evidence, f.award},
       trusting({xp_test::kReferee}),
       "the entry " + short_id(f.entry) + " isn't available"},
      {f.events(), trusting({xp_test::kReferee}, {xp_test::kTester}),
       "the runner " + xp_test::pub(xp_test::kRunner).substr(0, 12) + " isn't trusted"},
  };
  for (const Case& c : cases) {
    const Ledger ledger = xp_ledger::derive_with(c.events, kNoDocuments, c.trust);
    EXPECT_EQ(ledger.refused, std::vector<std::string>{"award " + short_id(f.award) + ": " + c.reason});
    EXPECT_TRUE(ledger.credits.empty());
  }
  // Once the list of runners names the right key, the award counts again.
  const Ledger runner_listed = xp_ledger::derive_with(f.events(), kNoDocuments,
                                                      trusting({xp_test::kReferee}, {xp_test::kRunner}));
  EXPECT_EQ(runner_listed.credits.size(), 2U);
}

// Two ways in which signed and trusted events contradict each other. In both the ledger reports a
// conflict and pays nothing; it doesn't pick a winner by time or order.
TEST(XpLedger, ARewrittenQuestVersionAndADisputedKeyPayNothing) {
  Transfer f;
  const auto trust = trusting({xp_test::kReferee});
  // The same address published again with other content.
  Json body = xp_test::transfer_body();
  // Only the title and the time differ, so both quest events claim the address transfer-demo@3.
  body["title"] = "Teach the build cache again";
  const Event rewrite = xp_test::quest_event(body, xp_test::kReferee, 950);
  std::vector<Event> events = f.events();
  events.push_back(rewrite);
  const Ledger rewritten = xp_ledger::derive_with(events, kNoDocuments, trust);
  const std::string coordinate = "30193:" + xp_test::pub(xp_test::kReferee) + ":transfer-demo@3";
  EXPECT_EQ(rewritten.conflicts,
            std::vector<std::string>{coordinate + ": the quest version was published twice with different content"});
  // The quest the award was made for is still in the list, yet the award is refused: a second
  // version under the address spoils it for both.
  EXPECT_EQ(rewritten.refused,
            std::vector<std::string>{"award " + short_id(f.award) + ": its quest version was rewritten"});
  EXPECT_TRUE(rewritten.credits.empty());

  // Two live awards under one uniqueness key.
  const Event again = f.award_at(1650);
  // Starts again from the clean fixture, so the rewritten quest doesn't reach the second half.
  events = f.events();
  events.push_back(again);
  const Ledger disputed = xp_ledger::derive_with(events, kNoDocuments, trust);
  std::vector<std::string> ids{short_id(f.award), short_id(again)};
  // The message lists the awards in order of id, not of time, so the expected ids are sorted
  // first.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(disputed.conflicts.size(), 1U);
  EXPECT_EQ(disputed.conflicts[0], coordinate + ": 2 live awards (" + ids[0] + ", " + ids[1] +
                                       "); a uniqueness key pays once, so none counts until the referee revokes the "
                                       "extra ones");
  EXPECT_TRUE(disputed.credits.empty());
  // Revoking the extra one settles it.
  events.push_back(revocation_of(again, xp_test::kReferee));
  // With the award from 1650 revoked, one live award is left under the key, and its two credits
  // count as before.
  const Ledger settled = xp_ledger::derive_with(events, kNoDocuments, trust);
  EXPECT_TRUE(settled.conflicts.empty());
  EXPECT_EQ(settled.credits.size(), 2U);
}

// A reproduce quest paying each reproducer, at most `limit` awards.
struct Reproductions {
  // The claim has to come before the event list, which copies it when the members are initialized.
  // The quest is filled in later, by the constructor.
  Event claim = xp_test::claim_event();
  Event quest;
  std::vector<Event> events{claim};

  // The limit must be set in the body before the quest is signed, since the signature covers the
  // content. By this point the claim is built, so the body can refer to it.
  explicit Reproductions(std::uint64_t limit) {
    Json body = xp_test::reproduce_body(claim, "per-awardee");
    body["max_awards"] = limit;
    quest = xp_test::quest_event(body);
    events.push_back(quest);
  }
  // A reproduction by `secret` and its award.
  Event reproduce(const std::string& secret) {
    // Recipe and recipe key are read back from the claim, so the new run repeats exactly what was
    // claimed. The run is dated 1300 and the award 1500, so the evidence comes before the award
    // that cites it.
    const auto read = nostr::xp::reproduce::parse_run_evidence(claim);
    const Event repro = xp_test::run_event(secret, read->recipe_key, read->recipe.to_value(),
                                           xp_test::record_of(xp_test::summary_json("m1", 1.0, secret.substr(0, 1))),
                                           {claim.id}, 1300);
    auto built = nostr::xp::reproduce::reproduce_award(quest, claim, repro, 1500);
    EXPECT_TRUE(built.has_value()) << own_test::verdict(built);
    const Event award = xp_test::sign(xp_test::kReferee, *built, 1500);
    // Both events go into the shared list, so each call adds one more live award to the same
    // quest.
    events.push_back(repro);
    events.push_back(award);
    return award;
  }
};

TEST(XpLedger, AQuestOverItsAwardLimitPaysNoneOfItsAwards) {
  const auto trust = trusting({xp_test::kReferee});
  // Two awards under a limit of 2 are within it. They don't clash over a uniqueness key either,
  // because the quest pays per awardee and the two reproducers differ.
  Reproductions two(2);
  two.reproduce(xp_test::kReproducer);
  two.reproduce(xp_test::kTester);
  const Ledger within = xp_ledger::derive_with(two.events, kNoDocuments, trust);
  EXPECT_TRUE(within.refused.empty()) << within.refused.front();
  EXPECT_TRUE(within.conflicts.empty());
  EXPECT_EQ(within.credits.size(), 2U);
  EXPECT_EQ(within.credits[0].rule, "reproduce");
  EXPECT_EQ(within.credits[0].role, "reproducer");

  // The same two reproductions with a limit of 1. The first award isn't kept as the valid one: 2
  // live awards exceed 1, so both lose their credits until the referee revokes one.
  Reproductions one(1);
  one.reproduce(xp_test::kReproducer);
  one.reproduce(xp_test::kTester);
  const Ledger over = xp_ledger::derive_with(one.events, kNoDocuments, trust);
  const std::string coordinate = "30193:" + xp_test::pub(xp_test::kReferee) + ":repro-demo@1";
  EXPECT_EQ(over.conflicts, std::vector<std::string>{coordinate + ": 2 live awards over its max_awards of 1; none "
                                                                  "counts until the referee revokes the extra ones"});
  EXPECT_TRUE(over.credits.empty());
  EXPECT_TRUE(over.totals.empty());
}

}  // namespace xp_ledger_derivation_test

namespace ledger_test_text {

// The text form is written straight from the ledger; it must be the pretty text of
// the JSON form, byte for byte: empty and full lists, escapes, non-ASCII text and
// stray bytes, which are replaced.
TEST(XpLedgerText, IsThePrettyTextOfTheJsonForm) {
  const auto text_of_json = [](const xp_ledger::Ledger& ledger) {
    // An indent of 2 gives the pretty form, and false leaves valid UTF-8 unescaped. The replace
    // handler puts the replacement character in place of invalid bytes; the default handler would
    // throw on them.
    return xp_ledger::to_json(ledger).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  xp_ledger::Ledger empty;
  // An empty ledger takes the short forms [] and {}, with no line break inside, which a writer has
  // to treat separately.
  EXPECT_EQ(xp_ledger::ledger_text(empty), text_of_json(empty));
  xp_ledger::Ledger full;
  // The title mixes characters with different rules: quotes, the backslash, 0x01 and the tab must
  // be escaped, while the accented letter and 0x7f are written as they are.
  full.credits.push_back({"a1",
                          "r1",
                          "q@1",
                          "T\xc3\xa9 \"quoted\" \\ \x01\t\x7f",
                          "s1",
                          "reproduce",
                          "reproducer",
                          "k1",
                          20,
                          {"e1", "e2"}});
  // Three kinds of broken UTF-8: a byte that can never occur, a lead byte followed by a space, and
  // a three-byte sequence cut off by the end of the string. The last one has to be handled after
  // the final byte is read. The empty evidence list also tests the short form inside a credit.
  full.credits.push_back(
      {"a2", "r1", "q@1", "stray \xff\xc3 bytes \xe2\x82", "s1", "kb-transfer", "runner", "k2", 5, {}});
  full.totals = {{"k1", 20}, {"k2", 5}};
  full.quests = {{"q@1", "T\xc3\xa9"}, {"q@2", ""}};
  full.revoked = {"x1"};
  // Messages are escaped like titles, so a quote and a newline are put here as well.
  full.refused = {"award abc: the \"entry\" isn't available", "award def: \n"};
  full.untrusted = 3;
  EXPECT_EQ(xp_ledger::ledger_text(full), text_of_json(full));
  // Conflicts were empty in the first comparison and totals were filled; now it is the other way
  // round. That moves the short and the long form to other places in the text, where a wrong comma
  // or line break would show.
  full.conflicts = {"c1"};
  full.totals.clear();
  EXPECT_EQ(xp_ledger::ledger_text(full), text_of_json(full));
}

}  // namespace ledger_test_text
