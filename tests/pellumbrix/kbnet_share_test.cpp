// kb publish and kb sync as processes against the npm relay: two authors, entries
// published twice, a changed version refused, a withdrawal, and the other author's
// sync caching what it accepted, checked by nostr-tools.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kb_process.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/remote.h"
#include "nostr/contracts/json.h"
#include "nostr/kb.h"
#include "pellumbrix/kbnet.h"
#include "platform/process.h"
#include "quorb/relay.h"
#include "supervise/job.h"
#include "support/node_relay.h"
#include "support/temp_dir.h"
#include "xp_ledger/xp_ledger.h"

namespace kbnet_share_test {

namespace fs = std::filesystem;
using bundle_fixtures::entry_text;
using Json = nlohmann::ordered_json;
using kb_process::Ran;
using test_support::TempDir;

// Builds an entry file that its author has withdrawn by swapping the empty evidence list in the
// fixture text for the caller's lines. The version isn't set, so it stays at the fixture's default
// of 1 even where version 2 of the same id was published.
std::string withdrawn_text(std::string_view id, std::string_view evidence) {
  bundle_fixtures::EntrySpec spec;
  spec.id = id;
  spec.status = "withdrawn";
  std::string text = entry_text(spec);
  const auto at = text.find("evidence: []");
  // The literal "evidence: []" is 12 characters long, hence the count. It has to appear in the
  // fixture text: if find returned npos, replace would throw std::out_of_range.
  return text.replace(at, 12, fmt::format("evidence:\n{}", evidence));
}

// nostr-tools' verifyEvent over every event of the file list.
std::vector<bool> verified_by_node(const TempDir& dir, const std::vector<fs::path>& files) {
  // All events go into one JSON array, so node starts once however many files are checked.
  Json events = Json::array();
  for (const auto& file : files) events.push_back(Json::parse(test_support::read_text(file)));
  const auto list = dir.write("events-to-verify.json", events.dump());
  platform::process::Command command("node");
  command.arg(test_support::NodeRelay::node_dir() + "/verify.mjs").arg(list.string()).inherit_env();
  command.current_dir(test_support::NodeRelay::node_dir());
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(120));
  const auto ended = job.run();
  // This has to be EXPECT, not ASSERT: ASSERT's bare return doesn't compile in a function that
  // returns a value. The code below therefore also runs after node has failed.
  EXPECT_TRUE(ended.ending.success()) << ended.err.text;
  std::vector<bool> out;
  // Parsing an empty string would throw and hide the failure reported above. Reading it as an
  // empty array gives an empty vector instead, which then fails the caller's comparison.
  for (const auto& v : Json::parse(ended.out.text.empty() ? "[]" : ended.out.text)) out.push_back(v.get<bool>());
  return out;
}

// Gives each test its own relay process and temporary folder, so nothing published or cached
// carries over between tests. Two identities share the relay: the author, secret number 1,
// publishes, and the reader, secret number 2, syncs.
class KbShare : public testing::Test {
 protected:
  // Declared first because the key paths below are initialized from it. Members are destroyed in
  // reverse order, so the relay is released before the folder goes.
  TempDir home;
  std::unique_ptr<test_support::NodeRelay> relay;
  std::string author_key = (home / "author.key").string();
  std::string reader_key = (home / "reader.key").string();

  void SetUp() override {
    auto started = test_support::NodeRelay::start();
    // A fatal failure here makes gtest skip the test body, which is why the tests can dereference
    // relay without checking it.
    ASSERT_TRUE(started) << started.error();
    relay = std::move(*started);
    // The keys come from fixed numbers, so author() can work out the public key that the kb
    // process will sign with and the expected output can be spelled out.
    home.write("author.key", bundle_fixtures::secret_hex(1) + "\n");
    home.write("reader.key", bundle_fixtures::secret_hex(2) + "\n");
    // The two entries differ in version and status: a.first is v1 and admitted by the fixture's
    // defaults, b.second is v2 and a candidate. Output that mixed them up would fail the checks.
    home.write("entries/a.first.md", entry_text("a.first"));
    home.write("entries/b.second.md", entry_text("b.second", 2, "candidate"));
    fs::create_directories(home / "corpus");
  }

  Ran kb(std::vector<std::string> words) const { return kb_process::run(home.path(), words); }
  // Runs kb publish with the author's key over the entries folder. Extra words go at the end, so a
  // test can append an entry id to limit the run to that entry.
  Ran publish(std::vector<std::string> more = {}) const {
    std::vector<std::string> words = {"publish",
                                      "--relay",
                                      relay->url(),
                                      "--key-file",
                                      author_key,
                                      "--dir",
                                      (home / "entries").string(),
                                      "--corpus",
                                      (home / "corpus").string()};
    words.insert(words.end(), more.begin(), more.end());
    return kb(words);
  }
  // Runs kb sync with the reader's key and a cache folder of its own. It isn't given the entries
  // folder, so what it reports has to come from the relay or the cache.
  Ran sync(std::vector<std::string> more = {}) const {
    std::vector<std::string> words = {"sync",
                                      "--relay",
                                      relay->url(),
                                      "--key-file",
                                      reader_key,
                                      "--remote",
                                      (home / "cache").string(),
                                      "--corpus",
                                      (home / "corpus").string()};
    words.insert(words.end(), more.begin(), more.end());
    return kb(words);
  }
  // The hex form names the author's folder in the cache, while the command output shows the same
  // key as an npub.
  std::string author() const { return bundle_fixtures::signer(1).pubkey(); }
  std::string npub() const { return xp_ledger::npub(author()); }
};

// The steps build on one another: each publish sees what the earlier ones left on the relay, so
// their order can't be changed.
TEST_F(KbShare, PublishTwiceThenRefuseAChangedVersionThenWithdraw) {
  const Ran first = publish();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // Splits the output into lines, keeping only those that end in a line feed. If the summary lost
  // its final line feed, there would be 4 lines, not 5.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::string line;
    for (char c : first.out) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 5u) << first.out;
  EXPECT_EQ(lines[0], fmt::format("signing as {} (key in {})", npub(), author_key));
  EXPECT_EQ(lines[1], fmt::format("connected to {}", relay->url()));
  // Only the start of the line is compared; what follows "entry " is left open.
  EXPECT_TRUE(lines[2].starts_with("a.first v1 [admitted]: entry ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("b.second v2 [candidate]: entry ")) << lines[3];
  EXPECT_EQ(lines[4], "2 entries published, 0 already there, 0 withdrawals, 0 refused");

  const Ran again = publish();
  // Finding everything already on the relay counts as success, so publishing can be repeated
  // without harm.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("a.first v1: already published\nb.second v2: already published\n"
                           "0 entries published, 2 already there, 0 withdrawals, 0 refused\n"),
            std::string::npos)
      << again.out;

  // Changed text under the same version: refused; the other entry is still there.
  home.write("entries/a.first.md", entry_text(bundle_fixtures::EntrySpec{.id = "a.first", .body = "Other body."}));
  const Ran changed = publish();
  // One refused entry is enough for exit status 1, even though the other one was fine.
  EXPECT_EQ(changed.status, 1) << changed.err;
  EXPECT_NE(changed.out.find("a.first v1: this version is already published with other content; raise its version "
                             "and publish again\n"),
            std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find("0 entries published, 1 already there, 0 withdrawals, 1 refused\n"), std::string::npos);

  // Withdrawn here: one withdrawal per published version; the later evidence line
  // (no reason after a colon) decides the reason. Withdrawn again: nothing to do.
  home.write("entries/b.second.md",
             withdrawn_text("b.second", "  - withdrawn 2026-01-01: stale\n  - withdrawn 2026-02-01\n"));
  // Naming b.second matters: a.first on disk still has the changed body and would be refused
  // again, which would turn the expected 0 refusals and status 0 into 1 and 1.
  const Ran withdrawn = publish({"b.second"});
  EXPECT_EQ(withdrawn.status, 0) << withdrawn.out << withdrawn.err;
  // The withdrawal names v2, the version on the relay, although the withdrawn file itself says
  // version 1.
  EXPECT_NE(withdrawn.out.find("b.second v2: withdrawal "), std::string::npos) << withdrawn.out;
  EXPECT_NE(withdrawn.out.find("0 entries published, 0 already there, 1 withdrawal, 0 refused\n"), std::string::npos)
      << withdrawn.out;
  const Ran twice = publish({"b.second"});
  EXPECT_NE(twice.out.find("b.second: withdrawn here, with no published version to withdraw\n"), std::string::npos)
      << twice.out;
  EXPECT_EQ(twice.status, 0);
}

TEST_F(KbShare, SyncCachesAnotherAuthorsEntriesAndTheirWithdrawals) {
  ASSERT_EQ(publish().status, 0);
  const Ran synced = sync({"--author", npub()});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  const std::string reader_npub = xp_ledger::npub(bundle_fixtures::signer(2).pubkey());
  // The first number counts events, not entries: the two entries account for 4, an entry event and
  // a head for each.
  EXPECT_TRUE(synced.out.starts_with(fmt::format("authenticating to the relay as {} (key in {})\nconnected to {}\n"
                                                 "4 events; 2 entries accepted from 1 author\n",
                                                 reader_npub, reader_key, relay->url())))
      << synced.out;
  // The status is worded as the author's claim, not as the reader's own judgement.
  EXPECT_NE(synced.out.find(fmt::format("- a.first v1 by {} (its author says admitted)\n", npub())), std::string::npos)
      << synced.out;
  EXPECT_NE(synced.out.find(fmt::format("- b.second v2 by {} (its author says candidate)\n", npub())),
            std::string::npos);
  EXPECT_NE(synced.out.find("0 evidence reports cite these entries\ncached in "), std::string::npos) << synced.out;
  // The cache has one folder per author, named by the hex key, holding the signed event and the
  // entry text side by side for each id.
  const fs::path folder = home / "cache" / author();
  ASSERT_TRUE(fs::exists(folder / "a.first.event.json"));
  // The cached text must equal what the author published, byte for byte.
  EXPECT_EQ(test_support::read_text(folder / "a.first.md"), entry_text("a.first"));
  // The cached JSON must keep the id, signature and signed fields intact, or a second Nostr
  // implementation couldn't verify it.
  EXPECT_EQ(verified_by_node(home, {folder / "a.first.event.json", folder / "b.second.event.json"}),
            (std::vector<bool>{true, true}));

  // The author withdraws b.second; the next sync drops it from the cache.
  home.write("entries/b.second.md", withdrawn_text("b.second", "  - withdrawn 2026-01-01: stale\n"));
  ASSERT_EQ(publish().status, 0);
  // No --author this time, yet the sync must still cover the author from the first one and notice
  // the withdrawal.
  const Ran again = sync();
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find(fmt::format("- b.second by {}: withdrawn\n", npub())), std::string::npos) << again.out;
  EXPECT_FALSE(fs::exists(folder / "b.second.event.json"));
  // Dropping a withdrawn entry must leave the same author's other entries in place.
  EXPECT_TRUE(fs::exists(folder / "a.first.event.json"));
}

TEST_F(KbShare, SyncRefusesABadAuthorBeforeTouchingTheKey) {
  // No file exists at this path, so if one is there after the refused command, the key was handled
  // before the arguments were checked.
  const std::string fresh_key = (home / "fresh.key").string();
  const Ran bad = kb({"sync", "--relay", relay->url(), "--key-file", fresh_key, "--remote", (home / "cache").string(),
                      "--author", std::string(63, 'a')});
  // A hex public key has 64 digits and this one has 63. Status 2 marks arguments that can't be
  // used, as opposed to status 1 for refused entries.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "--author needs an npub or a hex public key\n");
  EXPECT_FALSE(fs::exists(fresh_key));
  // An empty relay: nothing accepted, no evidence query, "authors" in the plural.
  const Ran empty = sync();
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("0 events; 0 entries accepted from 0 authors\ncached in "), std::string::npos) << empty.out;
  EXPECT_EQ(empty.out.find("evidence reports"), std::string::npos);
}

TEST_F(KbShare, PublishEvidenceCitesOnlyPublishedVersionsAndNeedsPairedRuns) {
  ASSERT_EQ(publish().status, 0);
  // Same id and version as on the relay but another body. A matching version number isn't enough
  // for evidence to cite it: the content has to match too.
  home.write("entries/b.second.md", entry_text(bundle_fixtures::EntrySpec{
                                        .id = "b.second", .version = 2, .status = "candidate", .body = "Edited."}));
  fs::create_directories(home / "runs");
  const Ran ran =
      kb({"publish-evidence", "--relay", relay->url(), "--key-file", author_key, "--dir", (home / "entries").string(),
          "--runs", (home / "runs").string(), "--evidence-dir", (home / "evidence").string()});
  // Neither outcome counts as a refusal: having no paired runs and having no published version
  // both leave the status at 0.
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, fmt::format("signing as {} (key in {})\nconnected to {}; 0 runs recorded\n"
                                 "a.first: no paired tasks yet, so there's nothing to publish\n"
                                 "b.second: this version isn't published; run kb publish first, so the evidence can "
                                 "cite it\n0 evidence reports published, 0 refused\n",
                                 npub(), author_key, relay->url()));
  // Evidence about one's own entries is never published in the --author form.
  const Ran own = kb({"publish-evidence", "--relay", relay->url(), "--key-file", author_key, "--author", author(),
                      "--remote", (home / "cache").string()});
  // No sync has run in this test, so the cache folder doesn't exist and the refusal can't depend
  // on its contents.
  EXPECT_EQ(own.status, 2);
  EXPECT_EQ(own.err, fmt::format("{} is your own key: evidence you sign about your own entry earns no XP under "
                                 "NIP-XP. Publish it without --author, from --dir\n",
                                 npub()));
}

// What every reader's sync refuses is never sent: an entry whose event content is
// over the 1 MiB bound (quotes and line feeds double in JSON) and a fresh template
// that lint refuses are refused by id and reason, the others go out, and the next
// sync takes everything on the relay without a refusal.
TEST_F(KbShare, PublishSendsNothingThatReadersRefuse) {
  // Each line is 9 bytes and becomes 12 in JSON, as two quotes and a line feed gain a backslash
  // each. The loop stops at 108,334 lines: 975,006 bytes raw, under the limit of 1,048,576, but
  // 1,300,008 once escaped.
  std::string body;
  while (body.size() < 975'000) body += "\"quoted\"\n";
  home.write("entries/big.quotes.md", entry_text(bundle_fixtures::EntrySpec{.id = "big.quotes", .body = body}));
  const Ran added =
      kb({"add", "c.todo", "--kind", "tool", "--title", "A fresh template", "--dir", (home / "entries").string()});
  ASSERT_EQ(added.status, 0) << added.err;
  // Builds the same content in the test, so the exact byte count in the message can be checked.
  // The id, version and kind given here must match those in the file.
  const std::string content =
      nostr::kb::entry("big.quotes", 1, "tool", {}, test_support::read_text(home / "entries/big.quotes.md"))->content;
  // Guards the premise: if the fixture no longer went over the limit, the test would stop here
  // instead of failing on the messages below.
  ASSERT_GT(content.size(), nostr::kb::content_ceiling);

  const Ran ran = publish();
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  // Refusals are reported on standard output along with the other results, so standard error stays
  // empty.
  EXPECT_EQ(ran.err, "");
  EXPECT_NE(ran.out.find(fmt::format("big.quotes v1: not published, since readers would refuse it: its event content "
                                     "is {} bytes, over the 1048576-byte limit of every reader\n",
                                     content.size())),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("c.todo v1: not published, since readers would refuse it: lint: it cites no source; add one "
                         "under provenance.cites\n"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("2 entries published, 0 already there, 0 withdrawals, 2 refused\n"), std::string::npos)
      << ran.out;

  const Ran synced = sync({"--author", npub()});
  EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
  // The same 4 events as for two plain entries, which shows that the two refused ones left nothing
  // on the relay.
  EXPECT_NE(synced.out.find("4 events; 2 entries accepted from 1 author\n"), std::string::npos) << synced.out;
  EXPECT_EQ(synced.out.find("refused"), std::string::npos) << synced.out;

  // A relay that holds such a version already (sent unchecked) gets no head for it.
  auto author_identity = quorb::relay::Identity::from_text(bundle_fixtures::secret_hex(1), "author");
  ASSERT_TRUE(author_identity) << author_identity.error();
  auto client = pellumbrix::kbnet::Relay::open(relay->url(), *author_identity);
  ASSERT_TRUE(client) << client.error().message();
  auto unchecked = knowledge::remote::entry_event(test_support::read_text(home / "entries/c.todo.md"));
  ASSERT_TRUE(unchecked) << unchecked.error().message();
  // Signed with the author's own key, so the next publish meets it as a version this author has
  // already published. Only the entry event is sent, without a head.
  ASSERT_TRUE(client->publish(bundle_fixtures::sign(1, *unchecked)));
  const Ran again = publish();
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_NE(again.out.find("c.todo v1: readers refuse the published version (lint: it cites no source; add one under "
                           "provenance.cites), so no head points at it; raise its version and publish again\n"),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("0 entries published, 3 already there, 0 withdrawals, 2 refused\n"), std::string::npos)
      << again.out;
}

// The published report reads back as the relay holds it: the event parses as an
// evidence report whose embedded report names the cited entry version.
TEST_F(KbShare, PublishedEvidenceReadsBackFromTheRelay) {
  ASSERT_EQ(publish().status, 0);
  // Writes the summary of one run. Task and model are the same in every run, so two runs can be
  // paired; shows decides whether a.first v1 is listed as knowledge the run was given. Doubled
  // braces are literal ones for fmt.
  const auto run = [&](std::string_view name, int reward, bool shows) {
    home.write(fmt::format("runs/{}/summary.json", name),
               fmt::format(R"({{"task":"t","model":"m","reward":{},"outcome":{{"model_usd":0.1,"orwick_usd":0,)"
                           R"("embedding_usd":0,"knowledge":{}}}}})",
                           reward, shows ? R"([{"id":"a.first","version":1}])" : "[]"));
  };
  // One pair: with the entry the task earned reward 1, without it 0.
  run("t-1736500000001", 1, true);
  run("t-1736500000002", 0, false);
  const Ran ran =
      kb({"publish-evidence", "--relay", relay->url(), "--key-file", author_key, "--dir", (home / "entries").string(),
          "--runs", (home / "runs").string(), "--evidence-dir", (home / "evidence").string()});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("a.first v1: evidence "), std::string::npos) << ran.out;
  // b.second was shown in no run, so a.first alone gets a report.
  EXPECT_NE(ran.out.find("\n1 evidence report published, 0 refused\n"), std::string::npos) << ran.out;

  // Reads back under the other identity, so the report is shown to be available to someone who
  // didn't sign it.
  auto reader = quorb::relay::Identity::from_text(bundle_fixtures::secret_hex(2), "reader");
  ASSERT_TRUE(reader) << reader.error();
  auto client = pellumbrix::kbnet::Relay::open(relay->url(), *reader);
  ASSERT_TRUE(client) << client.error().message();
  const auto entries = client->query(pellumbrix::kbnet::Filter{{"kinds", {nostr::kb::entry_kind}}, {"limit", 10}});
  ASSERT_TRUE(entries) << entries.error().message();
  // Searches by content, because the test doesn't know the event id beforehand and shouldn't rely
  // on the order in which the relay answers.
  const auto cited = std::find_if(entries->begin(), entries->end(),
                                  [](const auto& e) { return e.content.find("a.first") != std::string::npos; });
  ASSERT_NE(cited, entries->end());
  const auto found = client->query(pellumbrix::kbnet::Filter{{"kinds", {nostr::kb::evidence_kind}}, {"limit", 10}});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  const auto evidence = nostr::kb::parse_evidence(found->front());
  ASSERT_TRUE(evidence) << evidence.error().message;
  // The citation is the id of the entry event, which is a hash over its content, so it pins this
  // exact text and not just a name and version.
  EXPECT_EQ(evidence->entries, std::vector<std::string>{cited->id});
  const Json report = Json::parse(evidence->report_bytes);
  EXPECT_EQ(report["meta"]["kb"]["entry"], "a.first");
  // The embedded report repeats the id that the event cites; the two must agree.
  EXPECT_EQ(report["subject"]["definition"]["event"]["id"], cited->id);
  // A single pair doesn't settle the matter, even though the reward rose from 0 to 1 with the
  // entry.
  EXPECT_EQ(report["verdict"], "inconclusive");
  // Evidence about one's own entry is accepted in the --dir form, signed with the author's key.
  EXPECT_EQ(found->front().pubkey, author());
}

}  // namespace kbnet_share_test
