// The kb bundle commands run as processes on temporary folders: a snapshot created
// and checked, an entry sealed, shown and granted, each argument refused in its
// order, and no file ever replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kb_process.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/cli.h"
#include "knowledge/lint.h"
#include "knowledge/private_bundle.h"
#include "knowledge/remote.h"
#include "pellumbrix/kbnet.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"
#include "xp_ledger/xp_ledger.h"

namespace kbnet_tests {

namespace fs = std::filesystem;
using bundle_fixtures::entry_text;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

using kb_process::Ran;

// Each test gets a fresh home folder and drives the commands by one of two routes: `call` runs
// kbnet's main inside this process, and `kb` starts a process. Both return a `Ran`, so one check
// serves both.
class KbBundles : public testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order.
  TempDir home;
  fs::path base = home / "entries";
  // SetUp leaves this file absent. The snapshot test depends on that: it checks that refused
  // commands don't make the key and that a successful one does.
  std::string author_key = (home / "keys/author.key").string();
  std::string reader_key = (home / "reader.key").string();

  void SetUp() override {
    // The benchmark's tasks that kb publish checks entries against: none.
    fs::create_directories(home / knowledge::lint::home_tasks);
    // Two admitted entries and one candidate. The expected texts below count on this mix: the
    // snapshot's "2 candidate entries", the search's "2 local entries", and the refusals that name
    // c.draft.
    home.write("entries/a.first.md", entry_text("a.first"));
    home.write("entries/b.second.md", entry_text("b.second", 2));
    home.write("entries/c.draft.md", entry_text("c.draft", 1, "candidate"));
    home.write("reader.key", bundle_fixtures::secret_hex(2) + "\n");
  }

  Ran kb(const std::vector<std::string>& words) const { return kb_process::run(home.path(), words); }

  // The same command run in this process, its streams in temporary files.
  Ran call(const std::vector<std::string>& words) const {
    // Held in a named variable so that HOME points at the temporary folder for the whole call, as
    // it does for a command started by `kb`.
    test_support::EnvGuard env("HOME", home.path().string());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Ran ran;
    // The first word is the command and the rest are its arguments, so `words` must not be empty:
    // front() on an empty vector is undefined.
    ran.status = pellumbrix::kbnet::main(words.front(), std::span<const std::string>(words).subspan(1),
                                         knowledge::cli::Io{out, err});
    // The pairs hold pointers into `ran`, so the text read lands in the result itself. Each stream
    // is flushed and rewound before reading, because the command left its position at the end.
    for (auto [stream, text] : {std::pair{out, &ran.out}, std::pair{err, &ran.err}}) {
      std::fflush(stream);
      std::rewind(stream);
      char buffer[4096];
      // Reads in blocks until fread returns 0: 5000 bytes arrive as 4096, then 904, then 0.
      // Appending by length keeps any zero byte in the output.
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text->append(buffer, n);
      std::fclose(stream);
    }
    return ran;
  }

  // A refusal, in this process: status 2, the message alone on the error stream,
  // nothing printed.
  void refused(const std::vector<std::string>& words, const std::string& message) const {
    check_refused(call(words), words, message);
  }
  // The same as a process.
  void refused_by_process(const std::vector<std::string>& words, const std::string& message) const {
    check_refused(kb(words), words, message);
  }
  // Compares whole streams, so an extra warning or a partial result on either one fails the test.
  // Messages are passed without their final newline, which is added here. The words are printed on
  // failure because many cases share these three lines.
  static void check_refused(const Ran& r, const std::vector<std::string>& words, const std::string& message) {
    EXPECT_EQ(r.status, 2) << testing::PrintToString(words);
    EXPECT_EQ(r.err, message + "\n") << testing::PrintToString(words);
    EXPECT_EQ(r.out, "") << testing::PrintToString(words);
  }
};

// The refusals come first, while neither the key nor the output exists. Then one creation
// succeeds, and the file it made serves the repeat, the check and the tampered copy.
TEST_F(KbBundles, ASnapshotIsCreatedOnceAndChecked) {
  const std::string out = (home / "snapshot.json").string();
  const std::vector<std::string> common = {"--dir", base.string(), "--key-file", author_key};
  // Takes the words by value, so a shared list such as `named` stays unchanged. The common options
  // land after the entry ids and the command's own options.
  auto with = [&](std::vector<std::string> words) {
    words.insert(words.end(), common.begin(), common.end());
    return words;
  };
  // These calls pin the order in which missing options are reported: package, version, license,
  // output. Each gives what comes before the missing one, and the second shows that a license
  // given alone doesn't change which is named first.
  refused(with({"snapshot-create"}), "--package is required");
  refused(with({"snapshot-create", "--license", "MIT"}), "--package is required");
  refused(with({"snapshot-create", "--package", "guides", "--license", "MIT"}), "--snapshot-version is required");
  refused(with({"snapshot-create", "--package", "guides", "--snapshot-version", "1"}), "--license is required");
  // Complete except for --output, so the same words give the last missing-option refusal here and,
  // with --output added, the creation below.
  const std::vector<std::string> named = {"snapshot-create",    "a.first", "b.second",  "--package", "guides",
                                          "--snapshot-version", "1.0.0",   "--license", "MIT"};
  refused(with(named), "--output is required");
  // No refusal of an argument made the key: the arguments are looked at first.
  EXPECT_FALSE(fs::exists(author_key));
  // The entry that is no admitted one is named; without ids, the way out is said too.
  refused(with({"snapshot-create", "c.draft", "--package", "guides", "--snapshot-version", "1", "--license", "MIT",
                "--output", out}),
          "kb snapshot-create: snapshot creation requires positive-version admitted entries: c.draft is a candidate");
  // With no ids every entry in the folder is taken, so c.draft is met although nobody named it.
  // That is why this message carries the longer advice.
  refused(
      with({"snapshot-create", "--package", "guides", "--snapshot-version", "1", "--license", "MIT", "--output", out}),
      fmt::format("kb snapshot-create: snapshot creation requires positive-version admitted entries: c.draft is a "
                  "candidate; without ids, snapshot-create packs every entry in {}: name the admitted ones, or "
                  "admit the others first (kb admit)",
                  base.string()));
  refused(with({"snapshot-create", "nope", "--package", "guides", "--snapshot-version", "1", "--license", "MIT",
                "--output", out}),
          fmt::format("no entry nope in {}", base.string()));
  // The creation below also needs this path free, since an existing output is refused.
  EXPECT_FALSE(fs::exists(out));

  // Kept in a variable because the same words run twice: the first run creates the file and the
  // second must be refused.
  std::vector<std::string> create = with(named);
  create.insert(create.end(), {"--output", out});
  const Ran made = kb(create);
  ASSERT_EQ(made.status, 0) << made.err;
  const Json bundle = Json::parse(test_support::read_text(out));
  const std::string release = bundle["release"]["id"];
  EXPECT_EQ(made.out, fmt::format("retained immutable EXT release {}; loading remains explicit\n", release));
  EXPECT_EQ(made.err, "");
  // The key file was absent until this command ran, so a match shows that the release carries the
  // public key of the key just made.
  EXPECT_EQ(bundle["release"]["pubkey"], xp_ledger::own_pubkey(author_key).value_or(""));
  struct stat st {};
  ASSERT_EQ(::stat(author_key.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports: a regular file's 0100600 becomes
  // 0600, readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The bytes are kept so that the refused repeat can be shown to leave the file as it was, beyond
  // merely reporting an error.
  const std::string before = test_support::read_text(out);
  refused_by_process(create, fmt::format("kb snapshot-create: can't write --output {}: cannot install immutable "
                                         "bundle: File exists (os error 17)",
                                         out));
  EXPECT_EQ(test_support::read_text(out), before);

  // The check loads no key: a home without one stays without one.
  const Ran checked = kb({"snapshot-check", out});
  EXPECT_EQ(checked.status, 0) << checked.err;
  // The 2 are a.first and b.second, which are admitted in their own text. The check still calls
  // them candidates, because verifying a bundle admits nothing.
  EXPECT_EQ(checked.out,
            fmt::format("verified EXT release {}: 2 candidate entries; no admission or inference\n", release));
  refused_by_process({"snapshot-check"}, "this command needs exactly one entry or bundle");
  refused({"snapshot-check", out, out}, "this command needs exactly one entry or bundle");
  EXPECT_FALSE(fs::exists(home / ".velquarine/nostr"));
  // Each refusal names the file, and says whether it is no bundle or one that fails its checks.
  const std::string broken = home.write("broken.json", "{\"v\":1}").string();
  // This file is well-formed JSON with a number where a string is expected. The next is not JSON
  // at all, and the last is a directory, so three different causes appear behind the same opening
  // words.
  refused({"snapshot-check", broken},
          fmt::format("kb snapshot-check: can't read {} as a snapshot bundle: invalid type: integer `1`, expected a "
                      "string",
                      broken));
  const std::string text = home.write("passwd", "root:x:0:0:root:/root:/bin/sh\n").string();
  refused({"snapshot-check", text},
          fmt::format("kb snapshot-check: can't read {} as a snapshot bundle: malformed: unexpected byte", text));
  refused({"snapshot-check", base.string()},
          fmt::format("kb snapshot-check: can't read {} as a snapshot bundle: Is a directory (os error 21)",
                      base.string()));
  Json tampered = Json::parse(before);
  // Only the document's text changes, and the release made for the old text stays. The bundle
  // therefore still reads as a bundle and fails later, at verification, with the other kind of
  // message.
  tampered["documents"]["knowledge/a.first.md"] = entry_text("a.first") + "changed\n";
  const std::string changed = home.write("changed.json", tampered.dump()).string();
  const Ran unverified = call({"snapshot-check", changed});
  EXPECT_EQ(unverified.status, 2);
  // Only the opening is compared, so the reason that follows may be reworded without breaking this
  // test. That is also why `call` is used here instead of `refused`.
  EXPECT_TRUE(unverified.err.starts_with(fmt::format("kb snapshot-check: {} does not verify: ", changed)))
      << unverified.err;
}

// One sealed bundle runs through the whole test: it is opened with both parties' keys, refused to
// a third key, and then used by the reader to grant model disclosure.
TEST_F(KbBundles, AnEntryIsSealedShownAndGranted) {
  const std::string reader = xp_ledger::own_pubkey(reader_key).value_or("");
  const std::string sealed = (home / "sealed.json").string();
  // Lacks the recipient, the retention time and the output, so each case below adds just what it
  // needs to reach the next refusal.
  const std::vector<std::string> seal = {"private-seal", "a.first", "--dir", base.string(), "--key-file", author_key};
  auto with = [&](std::vector<std::string> words, std::vector<std::string> more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  // The extra entry comes after the options and is still counted as a second one.
  refused(with(seal, {"b.second"}), "this command needs exactly one entry or bundle");
  refused(with(seal, {}), "--recipient is required");
  refused(with(seal, {"--recipient", "bob"}), "invalid recipient");
  // Sixty-four hex digits have the right form, but this number is above the curve's field prime,
  // so it can't be a public key. "bob" fails earlier, with a different message.
  refused(with(seal, {"--recipient", std::string(64, 'f')}), "invalid recipient public key");
  // The recipient is given in npub form here and as hex in the next call. Both get past the
  // recipient check, so both forms are accepted.
  refused(with(seal, {"--recipient", xp_ledger::npub(reader)}), "--retain-until is required");
  refused(with(seal, {"--recipient", reader, "--retain-until", "2000000000"}), "--output is required");
  // No recipient is given either, yet the bad time is what gets named: a malformed value is
  // reported before a missing option.
  refused(with(seal, {"--retain-until", "soon"}), "--retain-until needs Unix seconds");
  const Ran made = kb(with(seal, {"--recipient", reader, "--retain-until", "2000000000", "--output", sealed}));
  ASSERT_EQ(made.status, 0) << made.err;
  const Json bundle = Json::parse(test_support::read_text(sealed));
  EXPECT_EQ(made.out, fmt::format("retained encrypted 3188 declaration {}; deliver this bundle only to its recipient\n",
                                  bundle["declaration"]["id"].get<std::string>()));

  // The recipient and the author see the exact entry.
  const std::string text = entry_text("a.first");
  for (const std::string& key : {reader_key, author_key}) {
    const Ran shown = kb({"private-show", sealed, "--key-file", key});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The output is one JSON line, then the entry, then one added newline. The digest is taken
    // over the entry's text without that newline. Doubled braces in the format string stand for
    // single ones.
    EXPECT_EQ(
        shown.out,
        fmt::format(R"({{"event":"{}","author":"{}","recipient":"{}","digest":"{}","id":"a.first","version":1}})"
                    "\n{}\n",
                    bundle["declaration"]["id"].get<std::string>(), xp_ledger::own_pubkey(author_key).value_or(""),
                    reader, xp_ledger::entry::digest(text), text));
  }
  // A usable key that belongs to neither the author nor the recipient, so the refusal comes from
  // opening the bundle and not from reading the key file.
  home.write("stranger.key", bundle_fixtures::secret_hex(3));
  refused({"private-show", sealed, "--key-file", (home / "stranger.key").string()},
          "kb private-show: can't open " + sealed + " as a private bundle: not_admitted: artifact reader");
  // A bundle that is not there is named.
  const std::string missing = (home / "missing.json").string();
  // The expected ending is taken from the library's own read of the same path, so its wording
  // isn't repeated here. Asking for error() is valid only because that read fails. This key isn't
  // the reader's, so the messages agree only if the failure doesn't depend on the key.
  const std::array<std::uint8_t, 32> any_key{};
  refused({"private-show", missing, "--key-file", reader_key},
          "kb private-show: can't open " + missing +
              " as a private bundle: " + knowledge::private_bundle::read(missing, any_key).error().message());

  const std::string grant = (home / "grant.json").string();
  // This call has an output but no model recipient, and the next has a recipient but no output, so
  // each refusal has a single cause.
  refused({"private-grant", sealed, "--key-file", reader_key, "--output", grant},
          "private knowledge lacks an exact model disclosure permission");
  refused({"private-grant", sealed, "--key-file", reader_key, "--model-recipient", "a"}, "--output is required");
  // Recipient a is given twice on purpose, to show what happens to a repeated name.
  const std::vector<std::string> grant_words = {"private-grant",     sealed, "--key-file",        reader_key,
                                                "--model-recipient", "a",    "--model-recipient", "b",
                                                "--model-recipient", "a",    "--output",          grant};
  const Ran granted = kb(grant_words);
  ASSERT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(granted.out, fmt::format("retained local model-disclosure permission for {}; no inference or publication\n",
                                     bundle["declaration"]["id"].get<std::string>()));
  // The repeat is dropped: a, b, a is stored as a, b. First-mention order and sorted order look
  // the same here, so this doesn't tell which one is kept.
  EXPECT_EQ(Json::parse(test_support::read_text(grant))["model_recipients"], Json::array({"a", "b"}));
  const std::string before = test_support::read_text(grant);
  refused_by_process(grant_words, fmt::format("kb private-grant: can't write --output {}: cannot install immutable "
                                              "bundle: File exists (os error 17)",
                                              grant));
  EXPECT_EQ(test_support::read_text(grant), before);
}

// The kb commands read their key file as 64 lower-case hex digits: a key in
// upper case is refused by name, before any file is written or relay contacted,
// and a private bundle opens only with a key that is already there.
TEST_F(KbBundles, TheKeyFileIsLowerCaseHexAndAReaderKeyIsNeverMade) {
  std::string upper = bundle_fixtures::secret_hex(7);
  // One digit replaces one digit, so the length stays at 64 and letter case is the only thing
  // wrong with the key.
  upper.replace(0, 1, "F");  // still a valid secret key below the group order
  home.write("upper.key", upper + "\n");
  const std::string key = (home / "upper.key").string();
  const std::string message = fmt::format("{} is not 64 lowercase hex", key);
  const std::string out = (home / "snapshot.json").string();
  // Every other argument is given and the entry is admitted, so the key file is the only thing
  // left to refuse.
  refused({"snapshot-create", "a.first", "--dir", base.string(), "--key-file", key, "--package", "p",
           "--snapshot-version", "1", "--license", "MIT", "--output", out},
          message);
  EXPECT_FALSE(fs::exists(out));
  // The relay address points at this machine's port 1. An attempt to connect would bring its own
  // error, so getting exactly the key's message shows that the key is read first.
  refused({"publish", "--relay", "ws://127.0.0.1:1", "--dir", base.string(), "--key-file", key}, message);
  refused({"sync", "--relay", "ws://127.0.0.1:1", "--remote", (home / "cache").string(), "--key-file", key}, message);

  const std::string missing = (home / "keys/none.key").string();
  // An empty object is no private bundle. Being told about the key instead shows that the key is
  // looked for before the bundle is examined.
  home.write("sealed.json", "{}");
  // The missing key is named, so that --key-file can name the right one.
  refused({"private-show", (home / "sealed.json").string(), "--key-file", missing},
          "private reader key must already exist: there's no key file " + missing);
  refused({"private-grant", (home / "sealed.json").string(), "--key-file", missing, "--output",
           (home / "grant.json").string()},
          "private reader key must already exist: there's no key file " + missing);
  // Not even the parent folder of the missing key was created.
  EXPECT_FALSE(fs::exists(home / "keys"));
}

// The same search runs with no trust file, with a file that lists the author, and with an option
// that overrides the file. The synced entry should appear in the second run alone.
TEST_F(KbBundles, SearchRanksSyncedEntriesUnderTheTrustSetting) {
  const std::string author = bundle_fixtures::signer(3).pubkey();
  auto event = knowledge::remote::entry_event(entry_text("synced.entry"));
  ASSERT_TRUE(event) << event.error().message();
  // Synced events lie in a folder named by their author's public key, so the signing key and the
  // folder name must come from the same signer, number 3.
  home.write(fmt::format(".velquarine/knowledge/remote/{}/synced.entry.event.json", author),
             bundle_fixtures::sign(3, *event).to_pretty());
  // An unusable event beside the good one must neither fail the search nor be counted: the listed
  // search below still reports 1 synced entry.
  home.write(fmt::format(".velquarine/knowledge/remote/{}/broken.event.json", author), "{}");
  // The limit of 20 is well above the four entries in this test, so a missing result can't be
  // blamed on the cut-off.
  const std::vector<std::string> search = {"search", "--dir", base.string(), "--lexical", "Title", "--limit", "20"};
  const Ran own = kb(search);
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out.find("synced.entry"), std::string::npos) << own.out;

  home.write(".velquarine/knowledge/trust.json", fmt::format(R"({{"mode": "listed", "authors": ["{}"]}})", author));
  const Ran listed = kb(search);
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The third local entry, the candidate c.draft, is left out of the count.
  EXPECT_TRUE(listed.out.starts_with("2 local entries and 1 synced from 1 author\n")) << listed.out;
  EXPECT_NE(listed.out.find(fmt::format("synced.entry  [tool, admitted, {}]", xp_ledger::npub(author))),
            std::string::npos)
      << listed.out;
  // --trust replaces the file's mode; the file's authors stay.
  const Ran by_option = kb({"search", "--dir", base.string(), "--lexical", "Title", "--trust", "own"});
  EXPECT_EQ(by_option.out.find("synced.entry"), std::string::npos) << by_option.out;
}

TEST_F(KbBundles, TheSharingCommandsSettleTheirKeyThenNeedARelay) {
  const std::string relay_missing =
      "name the relay with --relay, such as --relay ws://127.0.0.1:7447; publishing sends entries to other people, "
      "so there's no default relay";
  // Sync publishes nothing: it says what the relay is for there.
  const std::string sync_relay_missing =
      "name the relay with --relay, such as --relay ws://127.0.0.1:7447; sync takes other people's entries from the "
      "relay you name, so there's no default relay";
  // Here --relay is the last word, so nothing follows it to serve as its value. That is reported
  // differently from leaving the option out.
  refused({"publish", "--relay"}, "--relay needs a value");
  refused({"publish", "--timeout", "soon"}, "--timeout needs seconds");
  refused({"sync", "--remote", "r"}, sync_relay_missing);
  refused({"publish-evidence", "--key-file", author_key}, relay_missing);
  // The relay is given, so the refusal must come from the second --author, and before any
  // connection is tried.
  refused({"publish-evidence", "--relay", "ws://127.0.0.1:1", "--author", "a", "--author", "b"},
          "name one author with --author KEY");
  // Another letter case is no sharing command.
  const Ran other = kb({"Publish"});
  // This goes through the whole program, since `call` would hand the word straight to kbnet's main
  // and skip the step that tells commands apart. Only the first line is compared, as more text may
  // follow it.
  EXPECT_EQ(other.status, 2);
  EXPECT_TRUE(other.err.starts_with("unknown command Publish\n")) << other.err;
  refused_by_process({"sync", "--key-file", author_key, "--remote", "r"}, sync_relay_missing);
}

}  // namespace kbnet_tests
