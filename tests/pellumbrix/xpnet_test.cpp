// The xp command line: options, usage and dispatch, the signing keys of each role,
// the key-making commands, and the ledger's trust and text report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "nostr/domain/hex.h"
#include "nostr/nip19.h"
#include "nostr/xp_fixtures.h"
#include "pellumbrix/kbnet.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "quorb/relay.h"
#include "support/env.h"
#include "support/node_relay.h"
#include "support/temp_dir.h"
#include "xp_ledger/xp_ledger.h"

namespace xpnet_command_test {

namespace xpnet = pellumbrix::xpnet;
using nostr::domain::event::Event;
using test_support::EnvGuard;
using test_support::TempDir;

// Output written to a memory stream, read back as text.
struct Captured {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&data, &size);
  ~Captured() {
    // The close comes before the free because the stream uses the buffer until then and may still
    // move it while flushing. Once closed, the buffer belongs to the caller, and free is how
    // open_memstream expects it to be released.
    std::fclose(stream);
    std::free(data);
  }
  // The Io only borrows the stream, so the Captured object has to outlive each call that writes
  // through it.
  xpnet::Io io() const { return xpnet::Io{stream}; }
  std::string text() {
    // data and size are brought up to date by a flush or a close, so without this the text could
    // be stale or missing. Writing may go on afterwards, and a later call then returns the longer
    // text.
    std::fflush(stream);
    return std::string(data, size);
  }
};

std::string file_text(const std::filesystem::path& path) { return test_support::read_text(path); }

TEST(XpCommandLine, ReadsOptionsAsWritten) {
  // The exact length pins the whole usage text: an edit that adds or drops even one character has
  // to change this number too.
  EXPECT_EQ(xpnet::usage().size(), 4820U);
  EXPECT_TRUE(xpnet::usage().starts_with("usage: pellumbrix xp <command> --relay URL [options]\n"));
  // The dispatch test expects the usage plus one newline on the output stream, so the newline is
  // added by the code that prints it and must not be part of the text.
  EXPECT_FALSE(xpnet::usage().ends_with("\n"));

  // One list mixes repeated options, values that look like options, and plain words. A value
  // option takes the next word whatever it looks like, so --reason swallows the third --relay, and
  // the -x after it is left over as a plain argument.
  const std::vector<std::string> words = {"q.json", "--relay",        "a",  "--relay",   "b",        "--label",
                                          "x",      "--label",        "y",  "--reason",  "--relay",  "-x",
                                          "",       "--expires-days", "+7", "--json",    "--unlink", "--defaults-root",
                                          "k",      "--referee",      "r1", "--referee", "r2"};
  auto options = xpnet::parse(words);
  ASSERT_TRUE(options.has_value()) << options.error();
  // A single-valued option given twice keeps the last value, here b over a. The --relay that
  // became the reason doesn't count as a third.
  EXPECT_EQ(options->relay, "b");
  // Repeatable options collect their values in the order written, as --referee does below.
  EXPECT_EQ(options->labels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(options->reason, "--relay");
  // Words that are no option's value and don't start with two dashes stay arguments in their
  // order, even -x and the empty string.
  EXPECT_EQ(options->args, (std::vector<std::string>{"q.json", "-x", ""}));
  // A leading plus is accepted, so +7 reads as 7; the error cases below show that a plus with no
  // digits is not.
  EXPECT_EQ(options->expires_days, 7U);
  EXPECT_TRUE(options->json && options->unlink);
  EXPECT_EQ(options->defaults_root, "k");
  EXPECT_EQ(options->referees, (std::vector<std::string>{"r1", "r2"}));
  // As the value of --reason, -h is plain text, so the help flag has to stay off.
  EXPECT_EQ(xpnet::parse(std::vector<std::string>{"--reason", "-h"})->reason, "-h");
  EXPECT_FALSE(xpnet::parse(std::vector<std::string>{"--reason", "-h"})->help);
  // A help word of its own ends reading and asks for the usage.
  const auto help = xpnet::parse(std::vector<std::string>{"a", "--help", "--bogus"});
  // --bogus would be an unknown option if it were read, so a result without an error shows that
  // parsing stopped at --help.
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(help->help);
  // This is the largest unsigned 64-bit number, 2^64 - 1. The last error case is one higher and
  // has to be refused, not wrapped round to 0.
  EXPECT_EQ(xpnet::parse(std::vector<std::string>{"--expires-days", "18446744073709551615"})->expires_days,
            18446744073709551615ULL);

  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--key"}, "--key needs a value"},
      {{"--relay=ws://x"}, "unknown option --relay=ws://x"},
      {{"--x"}, "unknown option --x"},
      {{"--expires-days", "-1"}, "--expires-days needs a whole number"},
      {{"--expires-days", "+"}, "--expires-days needs a whole number"},
      {{"--expires-days", "7d"}, "--expires-days needs a whole number"},
      {{"--expires-days", ""}, "--expires-days needs a whole number"},
      {{"--expires-days", "18446744073709551616"}, "--expires-days needs a whole number"},
  };
  for (const Case& c : cases) {
    auto read = xpnet::parse(c.words);
    ASSERT_FALSE(read.has_value()) << c.words.front();
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(XpCommandLine, DispatchesOnTheCommandWord) {
  // HOME points into a fresh temporary folder, so the default key and trust files are absent and
  // the expected messages can spell out exact paths.
  TempDir home;
  EnvGuard env("HOME", home.path().string());
  const std::string usage(xpnet::usage());
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Asked for, the usage is an answer on the output stream, status 0.
  for (const auto& words : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"quest", "q.json", "--help"}}) {
    // A new capture for each command keeps one command's output from running into the next
    // comparison. In the third, --help wins before q.json is needed, though no such file has been
    // written yet.
    Captured out;
    auto outcome = xpnet::main(words, out.io());
    ASSERT_TRUE(outcome.has_value()) << words.front() << outcome.error();
    EXPECT_EQ(*outcome, 0);
    EXPECT_EQ(out.text(), usage + "\n");
  }
  // The cases also fix the order of the checks. Options are parsed before the command word is
  // looked up, so frob --bogus complains of the option. The first word is taken as the command, so
  // a leading --relay is an unknown command. award reports its missing key though no relay is
  // named, while adopt and ledger ask for the relay first and only then for a key or a trusted
  // referee.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"frob"}, "unknown command frob\n\n" + usage + "\n\npellumbrix xp: unknown command frob"},
      {{"frob", "--bogus"}, "unknown option --bogus"},
      {{"--relay", "ws://x", "ledger"},
       "unknown command --relay\n\n" + usage + "\n\npellumbrix xp: unknown command --relay"},
      {{"award", "--triager", "k"},
       "there's no playtest referee key at " + (home.path() / ".velquarine/nostr/playtest-referee-key").string() +
           "; create it once with `pellumbrix xp playtest-keygen`"},
      {{"referee", "--relay", "ws://127.0.0.1:1"},
       "there's no referee key at " + (home.path() / ".velquarine/nostr/referee-key").string() +
           "; the referee job signs only with the existing key"},
      {{"adopt"}, "name the relay with --relay, such as --relay ws://127.0.0.1:7447; there's no default relay"},
      {{"adopt", "--relay", "ws://127.0.0.1:1"},
       "there's no quorb-defaults key at " + (home.path() / ".velquarine/nostr/quorb-defaults-key").string() +
           "; adoption is an operator's decision on the referee host"},
      {{"ledger"}, "name the relay with --relay, such as --relay ws://127.0.0.1:7447; there's no default relay"},
      {{"ledger", "--relay", "ws://127.0.0.1:1"},
       "you trust no referee: name one with --referee KEY or list them in ~/.velquarine/knowledge/xp-trust.json"},
      {{"ledger", "--relay", "ws://127.0.0.1:1", "--referee", "nope"}, "nope isn't an npub or a hex public key"},
  };
  for (const Case& c : cases) {
    Captured out;
    auto outcome = xpnet::main(c.words, out.io());
    ASSERT_FALSE(outcome.has_value()) << (c.words.empty() ? "" : c.words.front());
    EXPECT_EQ(outcome.error(), c.error);
  }
  // A playtest quest file picks the playtest key, whose absence stops the command.
  const auto quest = home.write("q.json", R"({"acceptance": {"rule": "playtest"}})");
  EXPECT_EQ(xpnet::quest_key(*xpnet::parse(std::vector<std::string>{quest.string()})).error(),
            "there's no playtest referee key at " + (home.path() / ".velquarine/nostr/playtest-referee-key").string() +
                "; create it once with `pellumbrix xp playtest-keygen`");
  // This JSON stops after the colon. A file that can't be parsed doesn't fail here but falls back
  // to the ordinary referee key, and the path is returned although no key exists there.
  const auto broken = home.write("b.json", R"({"acceptance": )");
  EXPECT_EQ(*xpnet::quest_key(*xpnet::parse(std::vector<std::string>{broken.string()})),
            home.path() / ".velquarine/nostr/referee-key");
}

TEST(XpKeys, KeygenMakesAKeyOnceAndNeverReplacesIt) {
  TempDir home;
  EnvGuard env("HOME", home.path().string());
  const auto path = home.path() / ".velquarine/nostr/playtest-referee-key";
  Captured first;
  // Status 0 means a key was made and 1 that one was already there. Both are ordinary outcomes
  // with text on the output stream; an outcome holding an error would equal neither number.
  EXPECT_EQ(xpnet::main(std::vector<std::string>{"playtest-keygen"}, first.io()), 0);
  // The public key is worked out again from the stored file, so the comparison below proves that
  // the printed key belongs to the secret on disk.
  const auto key = xp_ledger::own_pubkey(path);
  ASSERT_TRUE(key.has_value());
  const std::string npub = xp_ledger::npub(*key);
  EXPECT_EQ(first.text(), "playtest referee " + npub + "\npublic key (hex) " + *key + "\nsecret key in " +
                              path.string() +
                              " (mode 0600); keep it there and back it up offline. Never paste it anywhere.\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // The key folder it made is private, as every key folder of the product is.
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  // The contents are kept from before the second run, since the refusal message alone wouldn't
  // prove that the file was left as it was.
  const std::string before = file_text(path);
  Captured second;
  EXPECT_EQ(xpnet::main(std::vector<std::string>{"playtest-keygen"}, second.io()), 1);
  EXPECT_EQ(second.text(), path.string() + " already holds a key (" + npub + "); it is never replaced here\n");
  EXPECT_EQ(file_text(path), before);

  // defaults-keygen at a folder: something is there, so nothing is written.
  Captured folder;
  EXPECT_EQ(xpnet::main(std::vector<std::string>{"defaults-keygen", "--key", home.path().string()}, folder.io()), 1);
  // The refusal has the same wording as for a real key, but a folder yields no public key, so the
  // expected name is built from an empty one.
  EXPECT_EQ(folder.text(),
            home.path().string() + " already holds a key (" + xp_ledger::npub("") + "); it is never replaced here\n");
  Captured made;
  // Neither a nor a/b exists yet, so the command has to create more than one level of folders
  // before it can write the key.
  const auto deep = home.path() / "a/b/defaults-key";
  EXPECT_EQ(xpnet::main(std::vector<std::string>{"defaults-keygen", "--key", deep.string()}, made.io()), 0);
  // The new key differs on every run, so just the fixed start and end of the text can be compared.
  EXPECT_TRUE(made.text().starts_with("quorb-defaults root npub1")) << made.text();
  EXPECT_TRUE(made.text().ends_with(" (mode 0600); it never leaves this host.\n"));
}

TEST(XpKeys, LoadKeyReadsHexOrNsecAndNeverShowsTheSecret) {
  TempDir dir;
  // Sixty-four hex digits make the 32 bytes of a secret key. The same bytes are then stored once
  // as hex and once as nsec, so both files must lead to one public key.
  const std::string secret(64, '3');
  auto bytes = nostr::domain::hex::decode_lower_hex<32>(secret, "key");
  ASSERT_TRUE(bytes.has_value());
  const auto hex_file = dir.write("hex", secret + "\n");
  // Spaces in front and a newline behind check that the text is trimmed before it is decoded.
  const auto nsec_file = dir.write(
      "nsec", "  " + *nostr::nip19::encode_within("nsec", *bytes, nostr::nip19::length_limit) + "\n");
  Captured out;
  auto from_hex = xpnet::load_key(hex_file, "signing as", out.io());
  auto from_nsec = xpnet::load_key(nsec_file, "signing as", out.io());
  ASSERT_TRUE(from_hex.has_value()) << from_hex.error();
  ASSERT_TRUE(from_nsec.has_value()) << from_nsec.error();
  EXPECT_EQ(from_hex->pubkey(), from_nsec->pubkey());
  const std::string npub = xp_ledger::npub(from_hex->pubkey());
  // Both loads wrote to one stream, so this compares two lines in call order. Each gives the
  // label, the public name and the file path, and nothing derived from the secret.
  EXPECT_EQ(out.text(), "signing as " + npub + " (key in " + hex_file.string() + ")\nsigning as " + npub + " (key in " +
                            nsec_file.string() + ")\n");
  EXPECT_EQ(out.text().find(secret), std::string::npos);

  const auto bad = dir.write("bad", "nsec1notakey\n");
  // The message names the file and doesn't repeat its contents, which might be a mistyped secret.
  EXPECT_EQ(xpnet::load_key(bad, "signing as", out.io()).error(), bad.string() + " isn't a valid nsec");

  // A missing key is made, mode 0600.
  const auto fresh = dir.path() / "nostr/referee-key";
  // load_key creates the key and its missing folder by itself, so a command that must refuse a
  // missing key, as referee does, has to check for the file before calling it.
  auto made = xpnet::load_key(fresh, "signing as", out.io());
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(xp_ledger::own_pubkey(fresh), made->pubkey());
}

TEST(XpLedgerCommand, TrustsTheFileTheOptionsAndTheOwnRefereeKey) {
  TempDir home;
  EnvGuard env("HOME", home.path().string());
  const std::string a = xp_test::pub(xp_test::kReferee);
  const std::string b = xp_test::pub(xp_test::kRunner);
  home.write(".velquarine/knowledge/xp-trust.json", R"({"referees": [")" + a + R"("]})");
  xpnet::XpOptions options;
  // The same key is given as npub and as hex. Both forms have to normalise to one hex key, so the
  // set below holds two referees, a from the file and b from the options, not three.
  options.referees = {xp_ledger::npub(b), b};
  options.runners = {a};
  auto trust = xpnet::trust_for(options);
  ASSERT_TRUE(trust.has_value()) << trust.error();
  EXPECT_EQ(trust->referees, (xp_ledger::KeySet{a, b}));
  EXPECT_EQ(trust->runners, (xp_ledger::KeySet{a}));
  // The own referee key joins when it is hex; an nsec file adds nothing.
  const std::string secret(64, '5');
  home.write(".velquarine/nostr/referee-key", secret + "\n");
  // With empty options the two are a from the trust file and the key derived from the secret just
  // written; b came from the earlier options and doesn't linger.
  EXPECT_EQ(xpnet::trust_for(xpnet::XpOptions{})->referees.size(), 2U);
  // The closing brace is missing. A trust file that can't be read is an error even though the own
  // referee key is still there and could have been trusted alone.
  home.write(".velquarine/knowledge/xp-trust.json", "{\"referees\": 3");
  EXPECT_FALSE(xpnet::trust_for(xpnet::XpOptions{}).has_value());
}

TEST(XpLedgerCommand, TheReportListsTotalsAwardsAndProblems) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  xp_ledger::XpTrust trust;
  trust.referees = {a};
  xp_ledger::Ledger ledger;
  // Totals are set by hand, as the report prints them without working them out. Two equal amounts
  // test the tie, and a seven-digit one tests the column width.
  ledger.totals = {{a, 40}, {b, 1234567}, {c, 40}};
  const std::string award1(64, '1');
  const std::string award2(64, '2');
  // Three credits carry two award ids, which the report counts as 2 awards. The two credits of
  // award1 share one line in list order, and that line comes before award2's although its credits
  // are listed later.
  ledger.credits = {
      {award2, a, "q@1", "Quest", "s1", "kb-transfer", "author", b, 1234567, {}},
      {award1, a, "r@2", "Other", "s2", "reproduce", "reproducer", c, 40, {}},
      {award1, a, "r@2", "Other", "s2", "reproduce", "claimant", a, 40, {}},
  };
  ledger.quests = {{"q@1", "Quest"}, {"r@2", "Other"}};
  ledger.refused = {"award 333333333333: no entry"};
  ledger.conflicts = {"k: 2 live awards"};
  ledger.untrusted = 4;
  const std::string report = xpnet::ledger_report("ws://r", trust, ledger);
  // Amounts are padded to six places, so 40 gets four spaces, while 1234567 runs one place over
  // and isn't cut. The largest total leads, and the tie at 40 puts a before c. Award ids are
  // shortened to their first twelve digits, and a count of one takes the singular.
  EXPECT_EQ(report, "connected to ws://r; trusting 1 referee\n"
                    "2 quests; 2 awards counted, 0 revoked, 1 refused, 1 conflict, 4 from untrusted referees\n"
                    "1234567 XP  " +
                        xp_ledger::npub(b) + "\n" + "    40 XP  " + xp_ledger::npub(a) + "\n" + "    40 XP  " +
                        xp_ledger::npub(c) + "\n" + "- r@2 \"Other\" (s2), award 111111111111: reproducer " +
                        xp_ledger::npub(c) + " 40, claimant " + xp_ledger::npub(a) + " 40\n" +
                        "- q@1 \"Quest\" (s1), award 222222222222: author " + xp_ledger::npub(b) + " 1234567\n" +
                        "- refused award 333333333333: no entry\n- conflict k: 2 live awards\n");
  // A second referee brings the plural, and listed runners are mentioned only when there are some.
  // An empty ledger still prints its counts.
  trust.referees.insert(b);
  trust.runners = {c};
  EXPECT_TRUE(xpnet::ledger_report("ws://r", trust, xp_ledger::Ledger{})
                  .starts_with("connected to ws://r; trusting 2 referees and 1 listed runner\n0 quests;"));
}

TEST(XpLedgerCommand, ReadsWhatTheAwardsCiteEntriesIncluded) {
  const Event quest = xp_test::quest_event(xp_test::transfer_body());
  const Event entry = xp_test::entry_event();
  const Event evidence = xp_test::good_evidence(entry);
  const std::vector<std::string> excluded;
  const Event award = xp_test::sign(xp_test::kReferee, *nostr::xp::award(quest, entry, evidence, excluded, 1600), 1600);
  const Event profile = xp_test::sign(xp_test::kTrainer, 13193, {}, xp_test::Json::object(), 900);
  const std::vector<Event> stored{quest, entry, evidence, award, profile};
  std::vector<nlohmann::ordered_json> filters;
  const pellumbrix::xpnet::eval::Query query =
      [&](const nlohmann::ordered_json& filter) -> std::expected<std::vector<Event>, pellumbrix::Error> {
    // Every filter is recorded before it is answered, so the test can check both the number and
    // the order of the queries.
    filters.push_back(filter);
    std::vector<Event> out;
    for (const Event& event : stored) {
      bool match = true;
      if (filter.contains("kinds")) {
        match = std::find(filter["kinds"].begin(), filter["kinds"].end(), event.kind) != filter["kinds"].end();
      }
      if (filter.contains("authors")) {
        match = match &&
                std::find(filter["authors"].begin(), filter["authors"].end(), event.pubkey) != filter["authors"].end();
      }
      if (filter.contains("ids")) {
        match = match && std::find(filter["ids"].begin(), filter["ids"].end(), event.id) != filter["ids"].end();
      }
      if (match) out.push_back(event);
    }
    return out;
  };
  xp_ledger::XpTrust trust;
  trust.referees = {xp_test::pub(xp_test::kReferee)};
  auto read = xpnet::read_ledger(query, std::nullopt, trust);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The quest version came with the referee's own records; the rest is fetched by id.
  std::vector<std::string> cited{entry.id, evidence.id};
  std::sort(cited.begin(), cited.end());
  ASSERT_EQ(filters.size(), 3U);
  // Comparing the dumped text also fixes the order of the fields, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(filters[0].dump(),
            "{\"kinds\":[30193,3193,3194],\"authors\":[\"" + xp_test::pub(xp_test::kReferee) + "\"],\"limit\":1000}");
  // The limit equals the number of ids asked for, here two, as an id names at most one event.
  EXPECT_EQ(filters[1], (nlohmann::ordered_json{{"ids", cited}, {"limit", 2}}));
  EXPECT_EQ(filters[2].dump(), "{\"kinds\":[13193,13195],\"limit\":1000}");
  // Two events come from the first query, the quest and the award, two from the ids and one
  // profile from the last: five, with none held twice.
  EXPECT_EQ(read->events.size(), 5U);

  const pellumbrix::xpnet::eval::Query closed =
      [](const nlohmann::ordered_json&) -> std::expected<std::vector<Event>, pellumbrix::Error> {
    return std::unexpected(pellumbrix::Error::refused("the relay closed the query"));
  };
  // A failed query fails the whole read with its own message, so a partial ledger is not mistaken
  // for a full one.
  EXPECT_EQ(xpnet::read_ledger(closed, std::nullopt, trust).error(), "the relay closed the query");
}

TEST(XpLedgerCommand, DerivesTheLedgerFromARealRelay) {
  auto relay = test_support::NodeRelay::start();
  // Where no relay can be started the test is skipped, as that says nothing about the ledger code.
  if (!relay) GTEST_SKIP() << relay.error();
  TempDir home;
  EnvGuard env("HOME", home.path().string());
  const Event quest = xp_test::quest_event(xp_test::transfer_body());
  const Event entry = xp_test::entry_event(xp_test::entry_file("\n    - reference"));
  const Event evidence = xp_test::good_evidence(entry);
  const std::vector<std::string> excluded;
  const Event award = xp_test::sign(xp_test::kReferee, *nostr::xp::award(quest, entry, evidence, excluded, 1600), 1600);
  {
    // This key only opens the publishing connection; the events go out with the signatures they
    // already have. The braces end the publisher's life before the ledger command connects.
    auto publisher_key = quorb::relay::Identity::from_text(std::string(64, '9'), "test key");
    ASSERT_TRUE(publisher_key.has_value()) << publisher_key.error();
    auto publisher = pellumbrix::kbnet::Relay::open((*relay)->url(), *publisher_key);
    ASSERT_TRUE(publisher.has_value()) << publisher.error().message();
    for (const Event& event : {quest, entry, evidence, award}) {
      auto published = publisher->publish(event);
      ASSERT_TRUE(published.has_value()) << published.error().message();
    }
  }
  const std::string referee = xp_test::pub(xp_test::kReferee);
  Captured json;
  EXPECT_EQ(xpnet::main(std::vector<std::string>{"ledger", "--relay", (*relay)->url(), "--referee", referee, "--json"},
                        json.io()),
            0);
  // The output is parsed as a whole, so with --json the authentication line that opens the text
  // report must not reach this stream.
  const auto ledger = nlohmann::ordered_json::parse(json.text());
  // The single award is split between two keys, 60 for the author and 40 for the runner.
  EXPECT_EQ(ledger["totals"][xp_test::pub(xp_test::kAuthor)], 60);
  EXPECT_EQ(ledger["totals"][xp_test::pub(xp_test::kRunner)], 40);
  EXPECT_EQ(ledger["refused"].size(), 0U) << json.text();
  // The key it authenticated with was made on first use.
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".velquarine/nostr/knowledge-key"));

  Captured text;
  EXPECT_EQ(
      xpnet::main(std::vector<std::string>{"ledger", "--relay", (*relay)->url(), "--referee", referee}, text.io()), 0);
  const std::string report = text.text();
  EXPECT_TRUE(report.starts_with("authenticating to the relay as npub1")) << report;
  // The line before this one holds a key made for this temporary home, so the fixed part is
  // searched for and the full report isn't compared. It runs on to the first total, which shows
  // the 60 ahead of the 40.
  EXPECT_NE(report.find("connected to " + (*relay)->url() +
                        "; trusting 1 referee\n1 quest; 1 award counted, 0 revoked, "
                        "0 refused, 0 conflicts, 0 from untrusted referees\n    60 XP  "),
            std::string::npos)
      << report;
}

}  // namespace xpnet_command_test
