// The xp commands that publish, run as the engine program with HOME a temporary
// folder against the npm relay: quest, revoke, award (knowledge transfer,
// reproduction, playtest), claim, reproduce, link and playtest-session. Foreign
// events (entries, evidence, reports, profiles) are signed by test keys and
// published first. Relay faults the npm relay won't make come from the scripted relay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kb_process.h"
#include "nostr/contracts/json.h"
#include "nostr/xp/trainer.h"
#include "nostr/xp_fixtures.h"
#include "pellumbrix/kbnet.h"
#include "platform/json_text.h"
#include "quorb/relay.h"
#include "support/node_relay.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "xp_ledger/xp_ledger.h"

namespace xpnet_commands_test {

using nostr::domain::event::Event;
using test_support::TempDir;
using xp_test::Json;

// Signs the playtest quests and awards. write_keys puts it in a file of its own, so a test can
// tell from the signer which referee key a command picked.
const std::string kPlaytestReferee = own_test::hex64('d');

// Keys at their default places: the referee, the playtest referee and the user's
// knowledge key (a moderator and claimant here).
void write_keys(const TempDir& home) {
  // The file name decides the role: the expected "signing as" lines name these same files, so a
  // rename here must be matched in the signing_line calls.
  home.write(".velquarine/nostr/referee-key", xp_test::kReferee + "\n");
  home.write(".velquarine/nostr/playtest-referee-key", kPlaytestReferee + "\n");
  // Since claim and reproduce both read this key by default, a reproduce without --key is signed
  // by the claimant. The own-claim refusal below depends on that.
  home.write(".velquarine/nostr/knowledge-key", xp_test::kModerator + "\n");
}

// Runs the engine as a separate process and returns its exit status, stdout and stderr. A command
// and its test share only the files under home and the events on the relay, so state carries from
// one call to the next through those two.
kb_process::Ran xp(const TempDir& home, const std::vector<std::string>& words) {
  return kb_process::run_mode(PELLUMBRIX_ENGINE_BIN, "xp", home.path(), words);
}

// Takes a secret key and derives the public one first. For a key that is already public, such as
// `trainer` or `tester` in the tests below, call xp_ledger::npub directly.
std::string npub_of(const std::string& secret) { return xp_ledger::npub(xp_test::pub(secret)); }

// A season around every clock these tests meet.
Json wide(Json body) {
  // Unix seconds, in the year 2096. The commands use the real clock while the fixtures are signed
  // at times such as 1600, and one test accepts awards a day ahead; a far closing time leaves room
  // for all of them.
  body["season"]["closes_at"] = 4'000'000'000ULL;
  return body;
}

// Returns the full path because the commands repeat it in their messages, and the tests compare
// those messages word for word.
std::string json_file(const TempDir& dir, const std::string& name, const Json& value) {
  return dir.write(name, platform::json::compact(value)).string();
}

// Owns the running relay and opens a new connection for each call to publish or query. START_RELAY
// fills it by position, so the node must stay ahead of the url.
struct Relay {
  std::unique_ptr<test_support::NodeRelay> node;
  std::string url;

  std::unique_ptr<pellumbrix::kbnet::Relay> client() const {
    // An identity of its own for the test's connection, separate from the keys the commands sign
    // with.
    auto identity = quorb::relay::Identity::from_text(std::string(64, '9'), "test key");
    auto open = pellumbrix::kbnet::Relay::open(url, *identity);
    // EXPECT and not ASSERT, because gtest's fatal checks can only return from a void function.
    // The streamed message is evaluated only on failure, so error() isn't touched when the relay
    // opened.
    EXPECT_TRUE(open.has_value()) << open.error().message();
    return open ? std::make_unique<pellumbrix::kbnet::Relay>(std::move(*open)) : nullptr;
  }
  // Sends the events in order over one connection and stops at the first refusal. A failed ASSERT
  // leaves this helper only; the calling test goes on with its failure recorded.
  void publish(const std::vector<Event>& events) const {
    auto relay = client();
    for (const Event& event : events) {
      auto published = relay->publish(event);
      ASSERT_TRUE(published.has_value()) << published.error().message();
    }
  }
  std::vector<Event> query(const Json& filter) const {
    auto found = client()->query(filter);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    // A failed query counts as a test failure and then reads as no events, so callers can go on to
    // their size checks.
    return found ? *found : std::vector<Event>{};
  }
  std::vector<Event> authored(std::uint16_t kind, const std::string& author) const {
    // A brace list with one value becomes a one-element JSON array, which is the form a filter's
    // kinds and authors need. The result's order isn't relied on: tests that get several events
    // tell them apart by id, tag or verdict.
    return query(Json{{"kinds", {kind}}, {"authors", {author}}, {"limit", 100}});
  }
};

// A macro and not a function because GTEST_SKIP has to return from the test body itself. The url
// is read before the node is moved into the Relay, since the moved-from pointer can't be used
// afterwards.
#define START_RELAY(name)                                \
  auto name##_node = test_support::NodeRelay::start();   \
  if (!name##_node) GTEST_SKIP() << name##_node.error(); \
  const std::string name##_url = (*name##_node)->url();  \
  const Relay name { std::move(*name##_node), name##_url }

// The one event of `kind` by `author`.
Event only(const Relay& relay, std::uint16_t kind, const std::string& author) {
  const auto events = relay.authored(kind, author);
  // A wrong count is recorded without stopping the test; with no events a blank Event is returned
  // so that front() isn't called on an empty vector.
  EXPECT_EQ(events.size(), 1U);
  return events.empty() ? Event{} : events.front();
}

// The commands print most ids cut to 12 characters. substr leaves a shorter id whole, so "ABC"
// stays "ABC", as in the refusal for that id in the award test.
std::string short12(const std::string& id) { return id.substr(0, 12); }

// The line a command prints once it has loaded its key, newline included. The label differs by
// command: playtest-session prints "moderating as", the others here "signing as".
std::string signing_line(const TempDir& home, const std::string& label, const std::string& secret,
                         const std::string& file) {
  return label + " " + npub_of(secret) + " (key in " + (home.path() / ".velquarine/nostr" / file).string() + ")\n";
}

// One story told in order on one relay: refusals that publish nothing, the first publish, the same
// file again, changed content under the same version, then a raised version. Later steps need the
// events of the earlier ones.
TEST(XpQuestCommand, PublishesAVersionOnceAndFreezesIt) {
  START_RELAY(relay);
  TempDir home;
  write_keys(home);
  const std::string quest = json_file(home, "q.json", wide(xp_test::transfer_body()));
  // JSON cut off after a member name. The first case below passes it without --relay and still
  // gets the relay message, which shows that the option is checked before the file is read.
  const std::string broken = home.write("broken.json", "{\"id\": ").string();
  const std::string empty = home.write("empty.json", "{}").string();
  // A quest that is complete except that "first" completions and a max_awards contradict each
  // other. The lambda is called on the spot so that the edited body stays local.
  const std::string phrase = json_file(home, "phrase.json", [] {
    Json body = wide(xp_test::transfer_body());
    body["completions"] = "first";
    body["max_awards"] = 2;
    return body;
  }());

  // err is the whole of stderr without its final newline, which the loop adds.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Ordered as the command checks: relay named, exactly one file, file readable, content valid.
  // Two files get the same message as none.
  const std::vector<Case> cases = {
      {{"quest", broken}, "name the relay with --relay, such as --relay ws://127.0.0.1:7447; there's no default relay"},
      {{"quest", quest, broken, "--relay", relay.url},
       "name one quest file: pellumbrix xp quest <file.json> --relay URL"},
      {{"quest", "--relay", relay.url}, "name one quest file: pellumbrix xp quest <file.json> --relay URL"},
      {{"quest", home.path().string() + "/none.json", "--relay", relay.url},
       "can't read " + home.path().string() + "/none.json: No such file or directory"},
      // A refusal that names a member says so in words; one worded as a phrase stays as it is.
      {{"quest", empty, "--relay", relay.url},
       empty + ": malformed: id (the member `id` is missing or not of the form a quest needs)"},
      {{"quest", phrase, "--relay", relay.url}, phrase + ": malformed: max_awards is for per-awardee quests"},
  };
  for (const Case& c : cases) {
    const auto ran = xp(home, c.words);
    EXPECT_EQ(ran.status, 2) << c.err;
    EXPECT_EQ(ran.err, c.err + "\n");
    // Empty stdout shows that each of these ends before the "signing as" line, so before any
    // connection to the relay.
    EXPECT_EQ(ran.out, "");
  }
  // Kept out of the table because the text after the path isn't fixed here; only the path prefix
  // is compared.
  const auto not_json = xp(home, {"quest", broken, "--relay", relay.url});
  EXPECT_EQ(not_json.status, 2);
  EXPECT_TRUE(not_json.err.starts_with(broken + ": ")) << not_json.err;

  // The two lines that come before the result once the key is loaded and the relay has answered.
  // With them the tests can compare all of stdout and not just its end.
  const std::string head = signing_line(home, "signing as", xp_test::kReferee, "referee-key") + "connected to " +
                           relay.url + "\n";
  const auto first = xp(home, {"quest", quest, "--relay", relay.url});
  ASSERT_EQ(first.status, 0) << first.err;
  // A Nostr id hashes the signing time too, so the test can't work it out beforehand: it reads the
  // stored event back and then expects its id in the output.
  const Event stored = only(relay, 30193, xp_test::pub(xp_test::kReferee));
  EXPECT_EQ(first.out, head + "transfer-demo@3: quest " + short12(stored.id) +
                           " published; 100 XP (author 60, runner 40), season s1\n");

  // Publishing the same file again succeeds and names the stored event. The count of two at the
  // end of the test confirms that no second event was made.
  const auto again = xp(home, {"quest", quest, "--relay", relay.url});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, head + "transfer-demo@3: already published as " + short12(stored.id) + "\n");

  // Same id and version 3, with only the title changed, so the content alone is what makes the
  // command refuse.
  Json retitled = wide(xp_test::transfer_body());
  retitled["title"] = "Another title";
  const auto frozen = xp(home, {"quest", json_file(home, "r.json", retitled), "--relay", relay.url});
  // Status 1 and not 2: the words and the file are in order, but what the relay already holds
  // stands in the way. The reason goes to stdout, after the head lines.
  EXPECT_EQ(frozen.status, 1) << frozen.err;
  EXPECT_EQ(frozen.out, head + "transfer-demo@3: this version is already published with other content (" +
                            short12(stored.id) +
                            "); a quest version is frozen, so raise its version and publish again\n");

  // The title change that was just refused goes through once the version moves from 3 to 4, so
  // nothing but the version decides.
  retitled["version"] = 4;
  const auto raised = xp(home, {"quest", json_file(home, "v4.json", retitled), "--relay", relay.url});
  EXPECT_EQ(raised.status, 0) << raised.err;
  EXPECT_TRUE(raised.out.ends_with(" published; 100 XP (author 60, runner 40), season s1\n")) << raised.out;
  // Version 3 and version 4. Neither the repeat nor the refused title left an event.
  EXPECT_EQ(relay.authored(30193, xp_test::pub(xp_test::kReferee)).size(), 2U);
}

// Follows one contribution through its life: refused while words or events are missing, paid,
// refused as a duplicate, revoked, paid again, and at last counted by the ledger. Each step reads
// what the step before left on the relay.
TEST(XpAwardCommand, PaysAKnowledgeTransferOnceUntilRevokedAndTheLedgerCountsIt) {
  START_RELAY(relay);
  TempDir home;
  write_keys(home);
  const std::string referee = xp_test::pub(xp_test::kReferee);
  // Published through the command and not by the fixtures, so the quest is signed by the key that
  // award will look it up under.
  ASSERT_EQ(xp(home, {"quest", json_file(home, "q.json", wide(xp_test::transfer_body())), "--relay", relay.url}).status,
            0);
  const Event quest = only(relay, 30193, referee);
  // The evidence is built from this entry event, so both are published before the award is tried.
  const Event entry = xp_test::entry_event(xp_test::entry_file("\n    - reference"));
  const Event evidence = xp_test::good_evidence(entry);
  // Another referee's award of the same quest text, for the revoke check.
  const Event foreign_quest = xp_test::quest_event(wide(xp_test::transfer_body()), xp_test::kTrainer);
  const std::vector<std::string> none;
  // 1600 is passed twice: as the acceptance time inside the award and as the signing time of the
  // event around it.
  const Event foreign_award = xp_test::sign(xp_test::kTrainer,
                                            *nostr::xp::award(foreign_quest, entry, evidence, none, 1600), 1600);
  // The foreign quest has the same id, version and text as the user's own, so the steps below only
  // work if quests and awards are told apart by signer.
  relay.publish({entry, evidence, foreign_quest, foreign_award});

  const std::string head = signing_line(home, "signing as", xp_test::kReferee, "referee-key") + "connected to " +
                           relay.url + "\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The quest option is asked for before the evidence, and the quest is looked up before the
  // evidence too. Several ids here do exist on the relay but belong to the wrong kind of event: an
  // entry isn't evidence and evidence isn't an award, so each is reported as not found.
  const std::vector<Case> cases = {
      {{"award", "--relay", relay.url}, "name the quest version with --quest ID@VERSION"},
      {{"award", "--relay", relay.url, "--quest", "transfer-demo@3"},
       "name the evidence with --evidence EVENT-ID (a kind 3189 event)"},
      {{"award", "--relay", relay.url, "--quest", "nope@1", "--evidence", evidence.id},
       "you have no quest nope@1 on this relay"},
      // Event ids are lower case: an upper-case id is not on the relay.
      {{"award", "--relay", relay.url, "--quest", "transfer-demo@3", "--evidence", "ABC"},
       "the relay has no evidence ABC"},
      {{"award", "--relay", relay.url, "--quest", "transfer-demo@3", "--evidence", entry.id},
       "the relay has no evidence " + short12(entry.id)},
      {{"revoke", evidence.id, "--relay", relay.url}, "say why with --reason TEXT; readers see it"},
      {{"revoke", "--reason", "r", "--relay", relay.url},
       "name one award: pellumbrix xp revoke <award-event-id> --reason TEXT"},
      {{"revoke", evidence.id, "--reason", "r", "--relay", relay.url},
       "the relay has no award " + short12(evidence.id)},
      {{"revoke", foreign_award.id, "--reason", "r", "--relay", relay.url},
       "award " + short12(foreign_award.id) + " was signed by " + npub_of(xp_test::kTrainer) +
           "; only its referee revokes it"},
  };
  // stdout isn't compared here, since the cases that look something up have connected by then and
  // printed their head lines.
  for (const Case& c : cases) {
    const auto ran = xp(home, c.words);
    EXPECT_EQ(ran.status, 2) << c.err;
    EXPECT_EQ(ran.err, c.err + "\n");
  }

  // --label may be repeated. The output lists the labels in the order given here.
  const std::vector<std::string> award_words = {"award",           "--relay",    relay.url,     "--quest",
                                                "transfer-demo@3", "--evidence", evidence.id,   "--label",
                                                "first-light",     "--label",    "cache-keeper"};
  const auto paid = xp(home, award_words);
  ASSERT_EQ(paid.status, 0) << paid.err << paid.out;
  const auto awards = relay.authored(3193, referee);
  // ASSERT, because front() on the next line needs an event to be there.
  ASSERT_EQ(awards.size(), 1U);
  const Event award = awards.front();
  const auto labels = relay.authored(1985, referee);
  ASSERT_EQ(labels.size(), 2U);
  // The relay may return the two label events in either order, so the expected lines are built in
  // the order of the words, each matched to its event by the "l" tag. A label without an event
  // adds no line, and the comparison then fails.
  std::string label_lines;
  for (const std::string name : {"first-light", "cache-keeper"}) {
    for (const Event& label : labels) {
      // The size check comes first so that a tag with a single element isn't read past its end.
      if (std::ranges::any_of(label.tags, [&](const auto& t) { return t.size() > 1 && t[0] == "l" && t[1] == name; })) {
        label_lines += "label " + name + ": " + short12(label.id) + " published\n";
      }
    }
  }
  // The 100 XP of the quest split as 60 for the signer of the entry and 40 for the signer of the
  // evidence.
  EXPECT_EQ(paid.out, head + "transfer-demo@3: award " + short12(award.id) + " published: author " +
                          npub_of(xp_test::kAuthor) + " 60 XP, runner " + npub_of(xp_test::kRunner) + " 40 XP\n" +
                          label_lines);
  // The award points at the exact quest event. Id and version alone wouldn't separate it from the
  // foreign quest with the same text.
  EXPECT_EQ(nostr::xp::parse_award(award)->quest.id, quest.id);

  // Same quest and evidence without the labels: the live award is found and named, and the command
  // ends with status 1.
  const auto twice = xp(home, {"award", "--relay", relay.url, "--quest", "transfer-demo@3", "--evidence", evidence.id});
  EXPECT_EQ(twice.status, 1) << twice.err;
  EXPECT_EQ(twice.out, head + "transfer-demo@3: already awarded as " + short12(award.id) +
                           "; a quest version pays once. Revoke that award first to replace it.\n");

  const auto revoked = xp(home, {"revoke", award.id, "--reason", "paid the wrong runner", "--relay", relay.url});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  // Exactly one revocation by the referee, so the refused revoke attempts in the table published
  // none.
  const Event revocation = only(relay, 3194, referee);
  EXPECT_EQ(revoked.out,
            head + "award " + short12(award.id) + ": revocation " + short12(revocation.id) + " published\n");
  EXPECT_EQ(nostr::xp::parse_revocation(revocation)->reason, "paid the wrong runner");

  // Revoked, the contribution is paid again, accepted strictly later than before.
  const auto repaid = xp(home,
                         {"award", "--relay", relay.url, "--quest", "transfer-demo@3", "--evidence", evidence.id});
  ASSERT_EQ(repaid.status, 0) << repaid.err << repaid.out;
  const auto both = relay.authored(3193, referee);
  // Revoking doesn't remove the first award from the relay; it adds an event that cancels it. Both
  // awards are therefore returned.
  ASSERT_EQ(both.size(), 2U);
  // Picks the award that isn't the first one, whichever way round the relay returned them.
  const Event& second = both[0].id == award.id ? both[1] : both[0];
  // Strictly greater, though both awards may be made within the same second of the clock. The
  // command therefore can't just use the current time; it has to move past the earlier award.
  EXPECT_GT(nostr::xp::parse_award(second)->accepted_at, nostr::xp::parse_award(award)->accepted_at);

  // The ledger trusts the own referee key and counts the live award.
  const auto ledger = xp(home, {"ledger", "--relay", relay.url});
  EXPECT_EQ(ledger.status, 0) << ledger.err << ledger.out;
  // The relay holds three awards and two quests. The trainer's quest and award don't show up in
  // any of these counts, not even as refused, leaving one live and one revoked award.
  EXPECT_NE(ledger.out.find("1 quest; 1 award counted, 1 revoked, 0 refused, 0 conflicts"), std::string::npos)
      << ledger.out;
  // 60 and not 120: the revoked award adds nothing to the author's sum.
  EXPECT_NE(ledger.out.find("    60 XP  " + npub_of(xp_test::kAuthor) + "\n"), std::string::npos) << ledger.out;
}

// A run folder holding the summary.json of a run.
std::string run_dir(const TempDir& home, const std::string& name, const Json& summary) {
  // Returns the folder, not the file. --record takes either, and the tests append "/summary.json"
  // where they want the file form.
  return home.write(name + "/summary.json", platform::json::compact(summary)).parent_path().string();
}

// Plays three roles in turn: the claimant publishes a run, the referee makes a quest of it, a
// reproducer publishes a rerun, and the referee pays both after checking the rerun's file.
TEST(XpRunEvidence, ClaimReproduceAndTheReproductionAward) {
  START_RELAY(relay);
  TempDir home;
  write_keys(home);
  // Stored outside the default key folder and passed with --key, since the default knowledge key
  // already belongs to the claimant.
  const std::string reproducer_key = home.write("reproducer-key", xp_test::kReproducer + "\n").string();
  // The last argument only sets the summaries apart: `claimed` and `rerun` agree in model and
  // reward but not in bytes. The award step needs that difference to tell one run record from the
  // other.
  const std::string claimed = run_dir(home, "claimed", xp_test::summary_json("m1", 1.0, "a"));
  const std::string rerun = run_dir(home, "rerun", xp_test::summary_json("m1", 1.0, "b"));
  const std::string other_model = run_dir(home, "other", xp_test::summary_json("m2", 1.0, "c"));
  const std::string failed = run_dir(home, "failed", xp_test::summary_json("m1", 0.5, "d"));
  const std::string claimant = xp_test::pub(xp_test::kModerator);

  EXPECT_EQ(xp(home, {"claim", "--relay", relay.url}).err,
            "name the run with --record RUN (its directory or summary.json)\n");
  const auto claim = xp(home, {"claim", "--relay", relay.url, "--record", claimed});
  ASSERT_EQ(claim.status, 0) << claim.err;
  // Read now, while the claimant has one event of this kind. The failed claim below adds a second,
  // after which only() would report a wrong count.
  const Event claim_event = only(relay, 3189, claimant);
  const auto read = nostr::xp::reproduce::parse_run_evidence(claim_event);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->recipe.benchmark, "terminal-bench");
  // No benchmark option was passed, so the name and version read back here are the command's
  // defaults.
  EXPECT_EQ(read->recipe.benchmark_version, "2.1");
  // Claims and reproductions print their full event id, unlike quests and awards, which print 12
  // characters.
  EXPECT_EQ(claim.out, signing_line(home, "signing as", xp_test::kModerator, "knowledge-key") + "connected to " +
                           relay.url + "\nclaim " + claim_event.id +
                           " published: fix-git on m1 (pass), reward 1; recipe " + read->recipe_digest + "\n");

  // A failed run is published as a claim all the same; only --benchmark given keeps version 2.1.
  const auto failed_claim = xp(
      home, {"claim", "--relay", relay.url, "--record", failed + "/summary.json", "--benchmark", "tb"});
  // The status follows the run's verdict, not the publishing: reward 0.5 is a fail and gives 1,
  // although the claim is on the relay.
  EXPECT_EQ(failed_claim.status, 1) << failed_claim.err;
  EXPECT_NE(failed_claim.out.find(" published: fix-git on m1 (fail), reward 0.5; recipe "), std::string::npos);
  // Returns both claims in an order the test doesn't assume, so the failed one is found by its
  // verdict.
  for (const Event& event : relay.authored(3189, claimant)) {
    const auto run = nostr::xp::reproduce::parse_run_evidence(event);
    if (run->verdict == "fail") {
      EXPECT_EQ(run->recipe.benchmark + " " + run->recipe.benchmark_version, "tb 2.1");
    }
  }

  // The quest body is built from the claim event, so the claim has to be published first.
  ASSERT_EQ(
      xp(home, {"quest", json_file(home, "q.json", wide(xp_test::reproduce_body(claim_event))), "--relay", relay.url})
          .status,
      0);
  const std::string referee_hex = xp_test::pub(xp_test::kReferee);
  const std::vector<std::string> base = {"reproduce", "--relay", relay.url, "--quest", "repro-demo@1"};
  // Copies the base words for each call, so options added for one case don't leak into the next.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> words = base;
    words.insert(words.end(), extra.begin(), extra.end());
    return xp(home, words);
  };
  // Two --referee values get the message that asks for the quest's referee, even though the second
  // one is a valid key.
  EXPECT_EQ(with({"--referee", "nope", "--referee", referee_hex, "--record", rerun}).err,
            "name the quest's referee with --referee KEY (an npub or hex key)\n");
  // With the referee given, the missing run is the next thing reported.
  EXPECT_EQ(with({"--referee", referee_hex}).err, "name your run with --record RUN (its directory or summary.json)\n");
  EXPECT_EQ(
      xp(home, {"reproduce", "--relay", relay.url, "--quest", "other@1", "--referee", referee_hex, "--record", rerun})
          .err,
      npub_of(xp_test::kReferee) + " has no quest other@1 on this relay\n");

  // The m2 run fails against the recipe of the m1 claim. It is signed with the reproducer's key so
  // that the empty query below can show it wasn't published.
  const auto wrong_model = with({"--referee", referee_hex, "--record", other_model, "--key", reproducer_key});
  EXPECT_EQ(wrong_model.status, 1) << wrong_model.err;
  EXPECT_NE(wrong_model.out.find("repro-demo@1: not a reproduction: "), std::string::npos) << wrong_model.out;
  // Reproducing one's own claim earns nothing.
  const auto own = with({"--referee", referee_hex, "--record", rerun});
  // This run does match the recipe, so the refusal comes from the quest's own rules and is worded
  // differently: without --key the signer is the claimant.
  EXPECT_EQ(own.status, 1) << own.err;
  EXPECT_NE(own.out.find("repro-demo@1: not a reproduction the quest accepts: "), std::string::npos) << own.out;
  const std::string reproducer = xp_test::pub(xp_test::kReproducer);
  EXPECT_TRUE(relay.authored(3189, reproducer).empty());

  const auto reproduced = with({"--referee", referee_hex, "--record", rerun, "--key", reproducer_key});
  ASSERT_EQ(reproduced.status, 0) << reproduced.err << reproduced.out;
  const Event reproduction = only(relay, 3189, reproducer);
  // The message repeats the --record path as it was typed and gives the full event id, because the
  // reproducer has to pass both on to the referee.
  EXPECT_TRUE(reproduced.out.ends_with("\nrepro-demo@1: reproduction " + reproduction.id + " published. Send " + rerun +
                                       " to the referee, " + npub_of(xp_test::kReferee) +
                                       ", with this event ID; it checks the file before it awards the quest.\n"))
      << reproduced.out;

  const std::vector<std::string> award = {"award",        "--relay",    relay.url,      "--quest",
                                          "repro-demo@1", "--evidence", reproduction.id};
  const auto no_record = xp(home, award);
  EXPECT_EQ(no_record.err,
            "a reproduce award needs the reproducer's run record: pass --record with the summary.json they sent\n");
  // The claimant's own summary has the right model and reward, so only the comparison with the
  // record named in the reproduction can turn it down.
  auto with_record = award;
  with_record.insert(with_record.end(), {"--record", claimed});
  const auto other_file = xp(home, with_record);
  EXPECT_EQ(other_file.status, 1) << other_file.err;
  EXPECT_NE(other_file.out.find("repro-demo@1: not accepted: the run record isn't the one the reproduction names: "),
            std::string::npos)
      << other_file.out;
  // The --record value was appended last, so back() replaces just that word. This time the file is
  // named and not its folder.
  with_record.back() = rerun + "/summary.json";
  const auto paid = xp(home, with_record);
  ASSERT_EQ(paid.status, 0) << paid.err << paid.out;
  const Event paid_award = only(relay, 3193, xp_test::pub(xp_test::kReferee));
  // The claimant is paid as well as the reproducer: 10 XP for the claim that was confirmed, 20 XP
  // for the rerun.
  EXPECT_TRUE(paid.out.ends_with("repro-demo@1: award " + short12(paid_award.id) + " published: claimant " +
                                 npub_of(xp_test::kModerator) + " 10 XP, reproducer " + npub_of(xp_test::kReproducer) +
                                 " 20 XP\n"))
      << paid.out;
}

// A moderator's session record, a tester's report and the playtest referee's award, with the quest
// limited to the build, script and format in `block`. The record and the report have to exist
// before award can name them.
TEST(XpPlaytest, SessionRecordAndPlaytestAward) {
  START_RELAY(relay);
  TempDir home;
  write_keys(home);
  const std::string tester = xp_test::pub(xp_test::kTester);
  const std::string moderator = xp_test::pub(xp_test::kModerator);
  const Json block = {{"contribution", "session"},
                      {"builds", {"1.4 beta 2"}},
                      {"max_awards", 5},
                      {"script", "onboarding"},
                      {"format", "group"}};
  const auto quest = xp(
      home, {"quest", json_file(home, "p.json", wide(xp_test::playtest_body(block))), "--relay", relay.url});
  ASSERT_EQ(quest.status, 0) << quest.err;
  // The same quest command as before now signs with the playtest referee's key, so the content of
  // the quest file picks the key.
  EXPECT_TRUE(quest.out.starts_with(signing_line(home, "signing as", kPlaytestReferee, "playtest-referee-key")))
      << quest.out;

  const std::vector<std::string> session = {"playtest-session", "--relay", relay.url, "--build", "1.4 beta 2"};
  const auto session_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> words = session;
    words.insert(words.end(), extra.begin(), extra.end());
    return xp(home, words);
  };
  // Missing options are reported one at a time, in the order tester, script, format.
  EXPECT_EQ(session_with({}).err, "name the tester with --tester KEY\n");
  EXPECT_EQ(session_with({"--tester", tester}).err, "name the session's --script\n");
  EXPECT_EQ(session_with({"--tester", tester, "--script", "onboarding"}).err, "name the session's --format\n");
  const auto self =
      session_with({"--tester", xp_ledger::npub(moderator), "--script", "onboarding", "--format", "group"});
  EXPECT_EQ(self.err, "a moderator can't record their own session\n");
  // Compared in full: the own key is loaded and printed, but no "connected to" line follows, so
  // the refusal comes before the relay is contacted.
  EXPECT_EQ(self.out, signing_line(home, "moderating as", xp_test::kModerator, "knowledge-key"));
  // The tester is given as a hex key here and as an npub in the refused call above; the command
  // reads both.
  const auto recorded = session_with({"--tester", tester, "--script", "onboarding", "--format", "group"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const Event record = only(relay, 3196, moderator);
  EXPECT_TRUE(recorded.out.ends_with("connected to " + relay.url + "\nsession record " + record.id + " published\n"));

  const Event report = xp_test::report_event("session", "1.4 beta 2", "onboarding", 1400);
  // Same build and script as the first report with a different last argument, so it is a separate
  // event with its own id for the same session.
  const Event again = xp_test::report_event("session", "1.4 beta 2", "onboarding", 1401);
  relay.publish({report, again});

  // The evidence id stays last in this list because the duplicate check further down swaps it
  // through back().
  const std::vector<std::string> award = {"award",       "--relay",    relay.url, "--quest",
                                          "play-demo@1", "--evidence", report.id};
  const auto award_with = [&](std::vector<std::string> extra, const std::vector<std::string>& words) {
    std::vector<std::string> all = words;
    all.insert(all.end(), extra.begin(), extra.end());
    return xp(home, all);
  };
  // Without --triager the referee key signs, and it published no such quest.
  EXPECT_EQ(award_with({}, award).err, "you have no quest play-demo@1 on this relay\n");
  // The id given as --session is on the relay, but it is a report and not a session record.
  EXPECT_EQ(award_with({"--triager", moderator, "--session", report.id}, award).err,
            "the relay has no session record " + short12(report.id) + "\n");
  const auto paid = award_with({"--triager", xp_ledger::npub(moderator), "--session", record.id}, award);
  ASSERT_EQ(paid.status, 0) << paid.err << paid.out;
  const Event paid_award = only(relay, 3193, xp_test::pub(kPlaytestReferee));
  // What a playtest pays for: the season, the quest version and the tester's hex key. No report id
  // is part of it, which is why a second report can't earn a second award.
  const std::string key = "playtest:s1:play-demo@1:" + tester;
  EXPECT_TRUE(paid.out.ends_with("connected to " + relay.url + "\nplay-demo@1: award " + short12(paid_award.id) +
                                 " published for " + key + ": tester " + xp_ledger::npub(tester) + " 30 XP\n"))
      << paid.out;

  // The tester's second report of the same session is the same contribution.
  auto second = award;
  second.back() = again.id;
  const auto twice = award_with({"--triager", moderator, "--session", record.id}, second);
  EXPECT_EQ(twice.status, 1) << twice.err;
  // The report signed as 1401 gives the same key as the one from 1400, so the first award is found
  // and named.
  EXPECT_TRUE(twice.out.ends_with("play-demo@1: " + key + " already has award " + short12(paid_award.id) +
                                  "; a contribution pays once. Revoke that award first to replace it.\n"))
      << twice.out;
}

// Follows one link: published before the trainer lists the key, again once the profile does, then
// withdrawn. The second and third steps also check the signing time when the stored link lies in
// the future.
TEST(XpLink, LinksToATrainerAndWithdraws) {
  START_RELAY(relay);
  TempDir home;
  write_keys(home);
  const std::string own = xp_test::pub(xp_test::kModerator);
  const std::string trainer = xp_test::pub(xp_test::kTrainer);
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"link", "--relay", relay.url},
       "name your trainer key with --trainer KEY (an npub or hex key), or withdraw the link with --unlink"},
      {{"link", "--relay", relay.url, "--trainer", trainer, "--unlink"}, "pass --trainer KEY or --unlink, not both"},
      {{"link", "--relay", relay.url, "--trainer", "npub1nope"}, "--trainer npub1nope isn't an npub or a hex key"},
  };
  for (const Case& c : cases) EXPECT_EQ(xp(home, c.words).err, c.err + "\n");

  const std::string head = signing_line(home, "signing as", xp_test::kModerator, "knowledge-key") + "connected to " +
                           relay.url + "\n";
  // Taken before the command starts and in whole seconds, so the new event's time may be equal to
  // it but not smaller.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto waiting = xp(home, {"link", "--relay", relay.url, "--trainer", xp_ledger::npub(trainer)});
  ASSERT_EQ(waiting.status, 0) << waiting.err;
  // Kinds from 10000 to 19999 are replaceable: a relay keeps just the newest event per author.
  // That is why only() holds after each of the links in this test.
  const Event first = only(relay, 13195, own);
  EXPECT_GE(first.created_at, before);
  EXPECT_EQ(waiting.out, head + "link to " + xp_ledger::npub(trainer) + " published (" + short12(first.id) +
                             "); waiting for the trainer's profile to list this key: in the Velquarine app, open "
                             "Account > Trainer > Link a key and enter this key's npub\n");

  const Json profile = {{"v", 1}, {"requires", Json::array()}, {"type", "profile"}, {"keys", {own}}, {"shown", true}};
  // The profile must be stored before the next link, as the end of that command's message depends
  // on whether the profile lists this key.
  relay.publish({xp_test::sign(xp_test::kTrainer, 13193, {{"t", "vq:xp:profile:v1"}, {"p", own}}, profile, 900)});
  // A link stored an hour ahead of this clock: the next one is signed a second after it.
  const std::uint64_t ahead = before + 3600;
  // An event signed at the current time would be an hour older than this one, and the relay would
  // keep the stored link instead of the new one.
  relay.publish({xp_test::sign(xp_test::kModerator, *nostr::xp::trainer::link(own, trainer), ahead)});
  const auto listed = xp(home, {"link", "--relay", relay.url, "--trainer", trainer});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Event linked = only(relay, 13195, own);
  // One second past the stored link, not the current time: with a stored time of T + 3600 the new
  // link is signed at T + 3601.
  EXPECT_EQ(linked.created_at, ahead + 1);
  EXPECT_EQ(listed.out, head + "link to " + xp_ledger::npub(trainer) + " published (" + short12(linked.id) +
                            "); the trainer's profile lists this key, so readers now sum its XP into the trainer's\n");

  const auto withdrawn = xp(home, {"link", "--relay", relay.url, "--unlink"});
  ASSERT_EQ(withdrawn.status, 0) << withdrawn.err;
  const Event withdrawal = only(relay, 13195, own);
  // The same rule again: the withdrawal has to be newer than the link it replaces, so it follows
  // at ahead + 2.
  EXPECT_EQ(withdrawal.created_at, ahead + 2);
  // Two layers: value() shows that the event parsed as a link, and the empty optional inside it
  // means that it names no trainer.
  EXPECT_EQ(nostr::xp::trainer::parse_link(withdrawal).value(), std::nullopt);
  EXPECT_EQ(withdrawn.out,
            head + "link withdrawn (" + short12(withdrawal.id) + "); this key's XP counts only as its own\n");
}

// ---- relay faults, with a scripted relay that stores what it is given ----

// The events a scripted relay holds and how it answers. Shared by every connection.
struct Store {
  // Guards `events`, which the server appends to while the test reads. The two handlers are called
  // without the lock, so set them only while no command is running.
  std::mutex mutex;
  std::vector<Event> events;
  // The refusal text for a publish ("" accepts it; "hang up" ends the connection without an OK).
  std::function<std::string(const Event&)> on_publish = [](const Event&) { return std::string(); };
  // A CLOSED reason for a query, or none to answer it.
  std::function<std::optional<std::string>(const Json&)> on_query = [](const Json&) { return std::nullopt; };

  // Returns a copy made under the lock, so a test can walk through it without holding up the
  // server.
  std::vector<Event> held() {
    const std::lock_guard lock(mutex);
    return events;
  }
};

// A filter without the member matches every event. The contains check must come first, since
// reading a missing key from a const JSON object isn't allowed. Only kinds, authors and ids go
// through here, so limits and tag filters have no effect on this relay.
bool listed_in(const Json& filter, const char* name, const Json& value) {
  return !filter.contains(name) || std::ranges::find(filter[name], value) != filter[name].end();
}

// Starts a relay that answers from the store. The callback holds its own shared_ptr, so the store
// lives at least as long as the server, and events kept from one connection are there for the
// next.
std::unique_ptr<test_support::relay::RelayServer> store_relay(std::shared_ptr<Store> store) {
  return std::make_unique<test_support::relay::RelayServer>([store](test_support::relay::Session& s) {
    s.authenticate();
    while (auto text = s.read()) {
      // Frames that don't parse, aren't arrays or have fewer than two elements are skipped without
      // an answer.
      auto frame = nostr::contracts::json::parse_strict(*text);
      if (!frame || !frame->is_array() || frame->size() < 2) continue;
      if ((*frame)[0] == "REQ") {
        const Json id = (*frame)[1];
        const Json filter = (*frame)[2];
        // CLOSED ends the query by itself, so no events and no EOSE follow.
        if (auto why = store->on_query(filter)) {
          s.text(platform::json::compact(Json::array({"CLOSED", id, *why})));
          continue;
        }
        const std::lock_guard lock(store->mutex);
        for (const Event& event : store->events) {
          if (listed_in(filter, "kinds", event.kind) && listed_in(filter, "authors", event.pubkey) &&
              listed_in(filter, "ids", event.id)) {
            s.text(platform::json::compact(Json::array({"EVENT", id, event.to_json()})));
          }
        }
        // Tells the client that the stored events are complete; a client collecting results waits
        // for this.
        s.text(platform::json::compact(Json::array({"EOSE", id})));
      } else if ((*frame)[0] == "EVENT") {
        auto event = Event::from_json((*frame)[1]);
        if (!event) continue;
        const std::string refusal = store->on_publish(*event);
        // Leaves before the event is stored and before an OK is sent, so the command sees a lost
        // connection and the store stays as it was.
        if (refusal == "hang up") {
          s.hang_up();
          return;
        }
        // Stored before the OK goes out: once a command has its answer and exits, the test finds
        // the event in held().
        if (refusal.empty()) {
          const std::lock_guard lock(store->mutex);
          store->events.push_back(*event);
        }
        // An accepted event gets true with an empty text, a refused one false with the reason.
        s.text(platform::json::compact(Json::array({"OK", event->id, refusal.empty(), refusal})));
      }
    }
  });
}

// Each fault ends the command with status 2 and a message on stderr, after the "connected to" line
// has been printed.
TEST(XpRelayFaults, RefusalsClosedQueriesAndMissingAnswersEndTheCommand) {
  TempDir home;
  write_keys(home);
  const std::string quest = json_file(home, "q.json", wide(xp_test::transfer_body()));
  const std::string run = run_dir(home, "run", xp_test::summary_json());
  struct Case {
    std::string name;
    std::function<void(Store&)> setup;
    std::vector<std::string> words;
    std::string err;         // empty: any message
    std::string last;        // the last line printed
    std::size_t stored = 0;  // events the relay holds afterwards
  };
  // "$" stands for the server's address, which isn't known until the server starts. The case
  // without an OK leaves err empty because only the presence of a message is checked there.
  const std::vector<Case> cases = {
      {"refused publish",
       [](Store& s) { s.on_publish = [](const Event&) { return std::string("blocked: no"); }; },
       {"quest", quest},
       "the relay refused it: blocked: no",
       "connected to $"},
      {"closed query",
       [](Store& s) { s.on_query = [](const Json&) { return std::optional<std::string>("auth-required: who"); }; },
       {"revoke", std::string(64, 'e'), "--reason", "r"},
       "the relay closed the query: auth-required: who",
       "connected to $"},
      {"no OK",
       [](Store& s) { s.on_publish = [](const Event&) { return std::string("hang up"); }; },
       {"claim", "--record", run},
       "",
       "connected to $"},
      // The link stands although the trainer's profile could not be read.
      {"closed query after the publish",
       [](Store& s) {
         // Fails just the query for the trainer's profile, which comes after the link was
         // accepted. So the command ends with status 2 while one event is stored.
         s.on_query = [](const Json& filter) {
           return filter["kinds"][0] == 13193 ? std::optional<std::string>("error: down") : std::nullopt;
         };
       },
       {"link", "--trainer", xp_test::pub(xp_test::kTrainer)},
       "the relay closed the query: error: down",
       "connected to $",
       1},
  };
  for (const Case& c : cases) {
    // A new store and server for each case, so the stored counts start from zero and no handler
    // carries over.
    auto store = std::make_shared<Store>();
    c.setup(*store);
    auto server = store_relay(store);
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--relay", server->url()});
    const auto ran = xp(home, words);
    EXPECT_EQ(ran.status, 2) << c.name << ": " << ran.out;
    if (c.err.empty()) {
      EXPECT_FALSE(ran.err.empty()) << c.name;
    } else {
      EXPECT_EQ(ran.err, c.err + "\n") << c.name;
    }
    std::string last = c.last;
    last.replace(last.find('$'), 1, server->url());
    EXPECT_TRUE(ran.out.ends_with(last + "\n")) << c.name << ": " << ran.out;
    EXPECT_EQ(store->held().size(), c.stored) << c.name;
  }
}

// Starts from a quest that is already full, which takes many signers and exact times; they are
// written straight into the store. It then checks the limit, the rule per reproducer, the freed
// place after a revocation and the partial failure of labels.
TEST(XpAwardCommand, LimitsUniquenessAndLabelsOnAScriptedRelay) {
  TempDir home;
  write_keys(home);
  // About 28 hours ahead of the clock. An acceptance time near this value can only come from the
  // stored awards, not from the current time.
  const std::uint64_t later = static_cast<std::uint64_t>(std::time(nullptr)) + 100'000;
  const Event claim = xp_test::claim_event();
  Json body = wide(xp_test::reproduce_body(claim, "per-awardee"));
  body["max_awards"] = 2;
  const Event quest = xp_test::quest_event(body);
  const auto claimed = nostr::xp::reproduce::parse_run_evidence(claim);
  // A rerun of the claim by another signer. It takes its recipe from the claim, so it matches; the
  // marker gives each reproducer a summary with bytes of its own.
  const auto reproduction_by = [&](const std::string& secret, const std::string& marker) {
    return xp_test::run_event(secret, claimed->recipe_key, claimed->recipe.to_value(),
                              xp_test::record_of(xp_test::summary_json("m1", 1.0, marker)), {claim.id}, 1300);
  };
  const Event by_reproducer = reproduction_by(xp_test::kReproducer, "r");
  const Event by_runner = reproduction_by(xp_test::kRunner, "s");
  const Event by_trainer = reproduction_by(xp_test::kTrainer, "t");
  // The summary.json each reproducer sent.
  const auto sent = [&](const std::string& marker) {
    // Must build the same summary as reproduction_by does for this marker, or the award would be
    // refused because the file isn't the one the reproduction names.
    return home.write(marker + ".json", platform::json::compact(xp_test::summary_json("m1", 1.0, marker))).string();
  };
  const auto award_for = [&](const Event& reproduction, std::uint64_t at) {
    return xp_test::sign(xp_test::kReferee, *nostr::xp::reproduce::reproduce_award(quest, claim, reproduction, at), at);
  };
  // Two live awards fill max_awards. They are accepted at later and later + 50, and the third
  // reproducer has none yet.
  const Event first = award_for(by_reproducer, later);
  const Event second = award_for(by_runner, later + 50);
  auto store = std::make_shared<Store>();
  // Filled without the lock because the server doesn't exist yet.
  store->events = {quest, claim, by_reproducer, by_runner, by_trainer, first, second};
  auto server = store_relay(store);
  const auto award = [&](const Event& evidence, const std::string& marker, std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {"award",      "--relay",   server->url(), "--quest",   "repro-demo@1",
                                      "--evidence", evidence.id, "--record",    sent(marker)};
    words.insert(words.end(), extra.begin(), extra.end());
    return xp(home, words);
  };

  // The trainer's rerun is valid and hasn't been paid, so only the limit of two stands in its way.
  const auto full = award(by_trainer, "t");
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_TRUE(full.out.ends_with(
      "repro-demo@1: 2 live awards already, its max_awards; publish a new quest version to pay more\n"))
      << full.out;
  // The limit is reached here too, but the message names this reproducer's own award: the check
  // for a duplicate comes before the count.
  const auto same = award(by_reproducer, "r");
  EXPECT_EQ(same.status, 1) << same.err;
  EXPECT_TRUE(same.out.ends_with("repro-demo@1: already awarded as " + short12(first.id) +
                                 "; a per-awardee quest pays each reproducer once. Revoke that award first to "
                                 "replace it.\n"))
      << same.out;

  // A revoked award frees its place but still orders the next acceptance; the
  // relay refuses the first label and takes the second.
  {
    // Held for this block only. The server takes the same lock to answer queries, so keeping it
    // while the next command runs would leave both waiting.
    const std::lock_guard lock(store->mutex);
    store->events.push_back(
        xp_test::sign(xp_test::kReferee, *nostr::xp::revocation(second, "wrong runner"), later + 60));
    // Refuses a label event by its "l" tag and accepts everything else, so the award itself goes
    // through.
    store->on_publish = [](const Event& event) {
      const bool refused = event.kind == 1985 && std::ranges::any_of(event.tags, [](const auto& t) {
                             return t.size() > 1 && t[0] == "l" && t[1] == "refused-one";
                           });
      return refused ? std::string("blocked: no labels") : std::string();
    };
  }
  const std::size_t before = store->held().size();
  const auto paid = award(by_trainer, "t", {"--label", "refused-one", "--label", "kept"});
  // Status 1 although the award was published, because one of the two labels was refused.
  EXPECT_EQ(paid.status, 1) << paid.err;
  const std::vector<Event> after = store->held();
  // Eight events before, ten after: the award and the kept label. The refused label isn't stored.
  ASSERT_EQ(after.size(), before + 2);
  // The store keeps events in order of arrival, so the first new one is the award and the label
  // follows it.
  const Event& published = after[before];
  const Event& label = after[before + 1];
  const auto read = nostr::xp::parse_award(published);
  ASSERT_TRUE(read.has_value());
  // One second after the second award's later + 50, even though that award is revoked. Counting
  // live awards only would give later + 1, and the revocation's own time, later + 60, plays no
  // part.
  EXPECT_EQ(read->accepted_at, later + 51);
  // The expected line is rebuilt from the awardees in the published event, in their stored order.
  std::string paid_to;
  for (const auto& awardee : read->awardees) {
    paid_to += (paid_to.empty() ? "" : ", ") + awardee.role + " " + xp_ledger::npub(awardee.pubkey) + " " +
               std::to_string(awardee.xp) + " XP";
  }
  // As paid_to comes from the event itself, matching it against the output wouldn't show who was
  // paid; this checks the trainer's 20 XP separately.
  EXPECT_NE(paid_to.find("reproducer " + npub_of(xp_test::kTrainer) + " 20 XP"), std::string::npos) << paid_to;
  EXPECT_TRUE(paid.out.ends_with("repro-demo@1: award " + short12(published.id) + " published: " + paid_to +
                                 "\nlabel refused-one: the relay refused it: blocked: no labels\nlabel kept: " +
                                 short12(label.id) + " published\n"))
      << paid.out;
}

// Puts an award of another quest by the same referee for the same tester on the relay and checks
// that it neither uses up the limit of one nor counts as a duplicate.
TEST(XpPlaytest, TheLimitCountsOnlyTheQuestsOwnAwards) {
  TempDir home;
  write_keys(home);
  // With an unmoderated format the awards in this test are made without a session record: no
  // --session is passed, and the fixture gives nullptr.
  const Json block = {{"contribution", "session"},
                      {"builds", {"1.4 beta 2"}},
                      {"max_awards", 1},
                      {"script", "onboarding"},
                      {"format", "unmoderated"}};
  const Event quest = xp_test::quest_event(wide(xp_test::playtest_body(block)), kPlaytestReferee);
  Json other_body = wide(xp_test::playtest_body(block));
  // Only the id differs, so the two quests can't be told apart by season, build or script.
  other_body["id"] = "play-other";
  const Event other = xp_test::quest_event(other_body, kPlaytestReferee);
  const Event report = xp_test::report_event("session", "1.4 beta 2", "onboarding", 1400);
  // The same report content signed by another key, which makes a second tester with a claim of
  // their own.
  const Event by_runner = xp_test::resign(xp_test::kRunner, report, xp_test::content_of(report));
  const std::string triager = xp_test::pub(xp_test::kModerator);
  // The referee's award of another quest, for the same tester.
  const Event elsewhere = xp_test::sign(
      kPlaytestReferee, *nostr::xp::playtest::playtest_award(other, report, nullptr, triager, {}, 1500), 1500);
  auto store = std::make_shared<Store>();
  store->events = {quest, other, report, by_runner, elsewhere};
  auto server = store_relay(store);
  const auto award = [&](const Event& evidence) {
    return xp(home, {"award", "--relay", server->url(), "--quest", "play-demo@1", "--evidence", evidence.id,
                     "--triager", triager});
  };
  // Paid although the referee already has an award on the relay: of play-demo's own awards there
  // are none so far.
  const auto paid = award(report);
  ASSERT_EQ(paid.status, 0) << paid.err << paid.out;
  EXPECT_NE(paid.out.find("play-demo@1: award "), std::string::npos) << paid.out;
  const auto full = award(by_runner);
  EXPECT_EQ(full.status, 1) << full.err;
  // A different tester, so this isn't a duplicate. The award just paid is the one that fills the
  // limit.
  EXPECT_TRUE(full.out.ends_with("play-demo@1: already has 1 live awards, its max_awards of 1\n")) << full.out;
  // The five events placed at the start and the one award that was paid; the refused one added
  // nothing.
  EXPECT_EQ(store->held().size(), 6U);
}

}  // namespace xpnet_commands_test
