// Other authors' synced entries: the trust file, publish events, accepting fetched
// events, the cache written and read back, and loading under the trust setting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "bundle_fixtures.h"
#include "knowledge/remote.h"
#include "platform/json_text.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "xp_ledger/xp_ledger.h"

namespace remote_tests {

namespace fs = std::filesystem;
namespace remote = knowledge::remote;
using bundle_fixtures::entry_text;
using bundle_fixtures::EntrySpec;
using nostr::domain::event::Event;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// Tests name an author by a small number n; this gives the hex public key of fixture signer n, the
// form used in trust lists and for cache folder names.
std::string key(int n) { return bundle_fixtures::signer(n).pubkey(); }
// std::toupper is undefined for negative values other than EOF, so each char goes through unsigned
// char first. The trust file test uses this to show that a hex key in capitals is refused.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
// Problem texts name an author by the first 12 characters of the hex key, so expected messages are
// built from this.
std::string short_key(int n) { return key(n).substr(0, 12); }

// Author n's signed entry event for a file text, at `created_at`.
Event entry_event(int n, const std::string& text, std::uint64_t created_at = 1'700'000'000) {
  // The code under test builds the unsigned event from the file text alone, and the fixture then
  // signs it. An event whose tags disagree with its document therefore can't come from here; that
  // case is built with nostr::kb::entry directly.
  auto unsigned_event = remote::entry_event(text);
  EXPECT_TRUE(unsigned_event) << unsigned_event.error().message();
  return bundle_fixtures::sign(n, *unsigned_event, created_at);
}
// Changing only the body gives a second document for the same id and version, which is how the
// tests make two events that conflict.
Event version_of(int n, std::string_view id, unsigned version, std::string_view body = "Body.") {
  EntrySpec spec;
  spec.id = id;
  spec.version = version;
  spec.body = body;
  return entry_event(n, entry_text(spec));
}
// The default time equals that of entry_event; pass the same explicit time to two heads to make
// them tie.
Event head_of(int n, const Event& entry, std::uint64_t created_at = 1'700'000'000) {
  return bundle_fixtures::sign(n, *nostr::kb::head(entry), created_at);
}
// The signer n need not be the entry's author, so this can also build a withdrawal that accept
// must refuse.
Event withdrawal_of(int n, const Event& entry) {
  return bundle_fixtures::sign(n, *nostr::kb::withdrawal(entry, "wrong"));
}

// (author key, id, version) of each accepted entry.
std::vector<std::string> accepted(const remote::Sync& sync) {
  // Keeps the order of sync.accepted, so comparing with this list checks the sort as well as the
  // contents. Four characters of the key are enough to tell the two authors apart.
  std::vector<std::string> out;
  for (const auto& a : sync.accepted)
    out.push_back(fmt::format("{} {} v{}", a.author.substr(0, 4), a.entry.id, a.entry.version));
  return out;
}

// ---- the trust file ----

TEST(RemoteTrust, ReadingTheTrustFile) {
  TempDir dir;
  const std::string npub = xp_ledger::npub(key(1));
  // An empty error means the read must succeed and equal config; otherwise config is ignored and
  // the message is compared whole, after the path.
  struct Case {
    std::string text;
    remote::TrustConfig config;
    std::string error;  // "{path}: " is put in front
  };
  // Valid JSON that isn't an object, bytes that aren't UTF-8 and a mode that isn't a string all
  // fall back to the default config, but a cut object or an unknown mode name is an error. In
  // listed mode an npub with spaces around it and the hex key both end up as the same hex key, and
  // the duplicate is kept. A non-string author such as 5 shows as nothing in front of the message,
  // and a bad mode is reported before a bad author.
  const std::vector<Case> cases = {
      {"[]", {}, ""},
      {"{}", {}, ""},
      {"null", {}, ""},
      {"\xff\xfe", {}, ""},
      {R"({"mode": 3})", {}, ""},
      {R"({"mode": "all", "authors": "x"})", {remote::Trust::All, {}}, ""},
      {fmt::format(R"({{"mode": "listed", "authors": [" {} ", "{}"], "other": 1}})", npub, key(1)),
       {remote::Trust::Listed, {key(1), key(1)}},
       ""},
      {R"({"mode": "Listed"})", {}, "mode must be own, listed, or all, not Listed"},
      {R"({"authors": [5]})", {}, " isn't an npub or a hex public key"},
      {fmt::format(R"({{"authors": ["{}"]}})", upper(key(1))),
       {},
       fmt::format("{} isn't an npub or a hex public key", upper(key(1)))},
      {R"({"mode": "none", "authors": [5]})", {}, "mode must be own, listed, or all, not none"},
      {"{",
       {},
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 2"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.write("trust.json", c.text);
    const auto read = remote::TrustConfig::read(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, c.config) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().kind(), knowledge::Error::Kind::Invalid) << c.text;
      EXPECT_EQ(read.error().message(), path.string() + ": " + c.error) << c.text;
    }
  }
  // A missing file and a directory in its place both count as no settings, not as an error.
  EXPECT_EQ(*remote::TrustConfig::read(dir / "missing.json"), remote::TrustConfig{});
  EXPECT_EQ(*remote::TrustConfig::read(dir.path()), remote::TrustConfig{});
}

// ---- publish events ----

TEST(RemoteEntryEvent, TopicsAndRefusals) {
  EntrySpec spec;
  spec.id = "topics";
  // The three spellings of "error handling" fold to one topic, each of the two spaces in "a  b"
  // becomes its own hyphen, and the empty tag disappears. The expected list is sorted, not in the
  // order given here.
  spec.tags = "[Error Handling, error handling, ERROR HANDLING, \"a  b\", \"\", \"VQ:Internal\", Zeta]";
  const std::string text = entry_text(spec);
  const auto event = remote::entry_event(text);
  ASSERT_TRUE(event) << event.error().message();
  std::vector<std::string> topics;
  for (const auto& tag : event->tags) {
    // Topics that start with vq: are left out of the comparison, so only those made from the
    // entry's own tags are checked.
    if (tag[0] == "t" && !tag[1].starts_with("vq:")) topics.push_back(tag[1]);
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"a--b", "error-handling", "zeta"}));
  // Signing and parsing back must return the file text unchanged, byte for byte.
  const Event signed_event = bundle_fixtures::sign(1, *event);
  const auto version = nostr::kb::parse_entry(signed_event);
  ASSERT_TRUE(version) << version.error().display();
  EXPECT_EQ(version->document, text);

  // The spec is reused with one field changed, so the refusal still starts with the id "topics".
  spec.kind = "product";
  EXPECT_EQ(remote::entry_event(entry_text(spec)).error().message(), "topics: unsupported_feature: kind");
  EXPECT_FALSE(remote::entry_event("not an entry"));
}

// ---- accepting ----

TEST(RemoteAccept, OneVersionPerAuthorAndEntry) {
  const Event a1 = version_of(1, "a", 1);
  const Event b2 = version_of(1, "b", 2);
  const Event b3 = version_of(1, "b", 3, "Three.");
  // Same author, id and version as b3 but another body, so neither document can be taken as
  // version 3.
  const Event b3_other = version_of(1, "b", 3, "Three again.");
  const Event c1 = version_of(1, "c", 1);
  const Event d4 = version_of(1, "d", 4);
  const Event d5 = version_of(1, "d", 5);
  const Event e2 = version_of(1, "e", 2);
  const Event e3 = version_of(1, "e", 3);
  const Event f2 = version_of(1, "f", 2);
  const Event f3 = version_of(1, "f", 3);
  const Event f4 = version_of(1, "f", 4);
  const Event g1 = version_of(1, "g", 1);
  const Event g2 = version_of(1, "g", 2);
  const Event a_by_2 = version_of(2, "a", 7);
  // A withdrawn status inside the document is not a withdrawal event: w is still accepted, as the
  // expected list shows, and sync.withdrawn doesn't name it.
  EntrySpec withdrawn_spec;
  withdrawn_spec.id = "w";
  withdrawn_spec.status = "withdrawn";
  const Event w1 = entry_event(1, entry_text(withdrawn_spec));
  // An event of a kind that isn't an entry, head or withdrawal; it must add neither an entry nor a
  // problem.
  Event report = bundle_fixtures::sign(1, nostr::kb::Unsigned{3189, {}, "{}"});
  // Left out of the events below on purpose; only its withdrawal is passed in, and that must pass
  // without a problem.
  Event unfetched = version_of(1, "z", 1);
  const std::vector<Event> events = {
      a1,
      a1,  // received twice
      b2,
      b3,
      b3_other,  // v3 equivocates: v2 stands
      c1,
      withdrawal_of(1, c1),  // its only version withdrawn
      d4,
      d5,
      withdrawal_of(1, d5),  // v5 withdrawn, v4 stands
      e2,
      e3,
      head_of(1, e2),  // the head keeps v2 current
      f2,
      f3,
      f4,
      withdrawal_of(1, f2),
      head_of(1, f2),  // a head on a withdrawn version
      g1,
      g2,
      head_of(1, g1, 5),
      head_of(1, g2, 5),            // the first of two equal heads counts
      withdrawal_of(1, unfetched),  // names nothing fetched
      withdrawal_of(2, a1),         // not the author's own
      a_by_2,
      w1,
      report,
  };
  const remote::Sync sync = remote::accept(events, knowledge::lint::Corpus{});
  const std::string k1 = key(1).substr(0, 4);
  const std::string k2 = key(2).substr(0, 4);
  // Sorted by author key, then by id. For f, the head points at the withdrawn v2 and so has no
  // effect, which leaves v4 as the highest version standing.
  std::vector<std::string> expected = {k1 + " a v1", k1 + " b v2", k1 + " d v4", k1 + " e v2",
                                       k1 + " f v4", k1 + " g v1", k1 + " w v1", k2 + " a v7"};
  // Which fixture key sorts first isn't fixed here. If author 2's key is the smaller, its single
  // entry moves from the end of the list to the front.
  if (key(2) < key(1)) std::rotate(expected.begin(), expected.end() - 1, expected.end());
  EXPECT_EQ(accepted(sync), expected);
  // An entry is listed as withdrawn when no version is left: c had only v1, while d falls back
  // from v5 to v4 and stays accepted.
  EXPECT_EQ(sync.withdrawn, (std::vector<std::pair<std::string, std::string>>{{key(1), "c"}}));
  // A Nostr id is a hash of the event's fields without the signature, so building the same
  // withdrawal again with the same default time gives the id that the problem names.
  const Event foreign_withdrawal = withdrawal_of(2, a1);
  EXPECT_EQ(sync.problems.size(), 2u) << testing::PrintToString(sync.problems);
  // The size check above doesn't stop the test, so this guard keeps the indexing in range when it
  // fails.
  if (sync.problems.size() == 2) {
    EXPECT_TRUE(sync.problems[0].starts_with("event " + foreign_withdrawal.id.substr(0, 12) + ": "))
        << sync.problems[0];
    EXPECT_EQ(sync.problems[1], "b by " + short_key(1) + ": conflict: b version 3 has two documents");
  }
}

TEST(RemoteAccept, TheChosenDocumentMustAgreeAndPassLint) {
  TempDir corpus;
  // The task's name is its folder name under tasks, and that is what lint looks for in an entry's
  // body.
  corpus.write("tasks/fix-the-parser/tests/test.sh", "#!/bin/sh\n");
  const knowledge::lint::Corpus lint_corpus = knowledge::lint::Corpus::read(std::vector<fs::path>{corpus / "tasks"});
  EntrySpec four;
  four.id = "mismatch";
  four.version = 4;
  // The event says version 3 while the document inside says version 4. The signature is valid, so
  // only the comparison of the two can catch it.
  const Event disagreeing = bundle_fixtures::sign(1, *nostr::kb::entry("mismatch", 3, "tool", {}, entry_text(four)));
  EntrySpec naming;
  naming.id = "naming";
  naming.body = "First run fix-the-parser.";
  const Event named = entry_event(1, entry_text(naming));
  Event forged = version_of(1, "forged", 1);
  // Changing the content after signing breaks the event's identity, so it is refused before its
  // document is looked at.
  forged.content[forged.content.size() - 3] = 'X';
  const remote::Sync sync = remote::accept(std::vector<Event>{disagreeing, named, forged}, lint_corpus);
  EXPECT_TRUE(sync.accepted.empty());
  // Problems with single events come first, then those of the chosen entries in order of id. That
  // is why forged leads here although it was passed in last.
  EXPECT_EQ(sync.problems,
            (std::vector<std::string>{
                fmt::format("event {}: identity_mismatch: event signature", forged.id.substr(0, 12)),
                "mismatch by " + short_key(1) + ": the document's id, version, or kind disagrees with the event",
                "naming by " + short_key(1) + ": lint: it names the benchmark task fix-the-parser"}));
}

// ---- the cache ----

TEST(RemoteCache, WrittenPerAuthorAndReadBack) {
  TempDir dir;
  const fs::path cache = dir / "remote";
  EXPECT_TRUE(remote::write_cache(cache, remote::Sync{}));
  EXPECT_FALSE(fs::exists(cache)) << "an empty sync touches nothing";

  const Event a = version_of(1, "a", 1);
  const Event b = version_of(1, "b", 1);
  const Event c = version_of(2, "c", 1);
  const remote::Sync first = remote::accept(std::vector<Event>{a, b, c}, {});
  ASSERT_TRUE(remote::write_cache(cache, first));
  // Each author has a folder named by the hex key, holding the event and the plain document side
  // by side for each entry.
  EXPECT_EQ(test_support::read_text(cache / key(1) / "a.event.json"), a.to_pretty());
  EXPECT_EQ(test_support::read_text(cache / key(1) / "a.md"), nostr::kb::parse_entry(a)->document);

  // The next sync of author 1 holds only b, then only a withdrawal: the folder
  // follows; author 2's folder is left as it was.
  ASSERT_TRUE(remote::write_cache(cache, remote::accept(std::vector<Event>{b}, {})));
  EXPECT_FALSE(fs::exists(cache / key(1) / "a.event.json"));
  EXPECT_TRUE(fs::exists(cache / key(1) / "b.event.json"));
  // Nothing is accepted here, and author 1 appears only in sync.withdrawn. That is enough to empty
  // the folder, which itself stays. An author the sync doesn't mention at all keeps their files.
  ASSERT_TRUE(remote::write_cache(cache, remote::accept(std::vector<Event>{b, withdrawal_of(1, b)}, {})));
  EXPECT_TRUE(fs::is_empty(cache / key(1)));
  EXPECT_TRUE(fs::exists(cache / key(2) / "c.event.json"));

  ASSERT_TRUE(remote::write_cache(cache, first));
  // The event files alone must be enough to read the cache back, since each one contains its
  // document. Removing the .md copies causes neither a problem nor a lost entry.
  fs::remove(cache / key(1) / "a.md");
  fs::remove(cache / key(1) / "b.md");
  const remote::CacheRead read = remote::read_cache(cache);
  EXPECT_TRUE(read.problems.empty()) << testing::PrintToString(read.problems);
  ASSERT_EQ(read.entries.size(), 3u);
  // Entries come back in order of the author's key, so the first is a or c depending on which
  // fixture key is smaller.
  EXPECT_EQ(read.entries[0].entry.id, key(1) < key(2) ? "a" : "c");
  EXPECT_EQ(read.entries[0].event, key(1) < key(2) ? a : c);
}

// A disk that fills during a sync leaves no cut or empty event file: each cache
// file is whole or absent.
TEST(RemoteCache, AFullDiskLeavesNoCutFile) {
  TempDir dir;
  const test_support::SmallTmpfs disk(dir / "disk", 1 << 20);
  REQUIRE_SMALL_TMPFS(disk);
  const fs::path cache = dir / "disk/remote";
  const Event a = version_of(1, "a", 1);
  // The disk is filled before the sync, so the failure comes from writing the cache and not from
  // the setup.
  ASSERT_TRUE(disk.fill());
  auto written = remote::write_cache(cache, remote::accept(std::vector<Event>{a}, {}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), knowledge::Error::Kind::Io);
  EXPECT_EQ(written.error().message(),
            fmt::format("can't write a under {}: No space left on device (os error 28)", (cache / key(1)).string()));
  // fs::is_empty throws for a missing path, so this also shows that the author's folder was made
  // before the write failed and that no partial or temporary file stayed in it.
  EXPECT_TRUE(fs::is_empty(cache / key(1)));
  EXPECT_TRUE(remote::read_cache(cache).problems.empty());
}

// One good file sits among many bad ones. Each bad file must give its own problem without stopping
// the read, and files or folders with unrelated names must be passed over silently.
TEST(RemoteCache, EveryFileThatCannotBeTakenIsAProblem) {
  TempDir dir;
  const fs::path cache = dir / "remote";
  const Event a = version_of(1, "a", 1);
  const fs::path folder = cache / key(1);
  const fs::path npub_folder = cache / xp_ledger::npub(key(1));
  dir.write("remote/" + key(1) + "/a.event.json", a.to_pretty());
  dir.write("remote/" + key(1) + "/a.event.json.bak", "ignored");
  // A bare suffix with no id in front still counts as an event file, so its content is read and
  // reported; the .bak name above doesn't end in the suffix and is ignored.
  dir.write("remote/" + key(1) + "/.event.json", "{}");
  dir.write("remote/" + key(1) + "/latin.event.json", "\xe9");
  dir.write("remote/" + key(1) + "/other.event.json", version_of(2, "other", 1).to_pretty());
  dir.write("remote/" + key(1) + "/kind.event.json", bundle_fixtures::sign(1, {1, {}, "hi"}).to_pretty());
  // The same author, but the folder is named by npub. Folder names must be the hex key, so a valid
  // event here is refused as belonging to someone else, while the notes folder below is skipped
  // without a problem.
  dir.write("remote/" + xp_ledger::npub(key(1)) + "/a.event.json", a.to_pretty());
  dir.write("remote/notes/a.event.json", "ignored");
  // Opening a pipe for reading normally blocks until a writer appears, so the reader has to reject
  // it by file type or this test would hang.
  ASSERT_EQ(::mkfifo((folder / "pipe.event.json").c_str(), 0600), 0);
  const int fd = ::open((folder / "huge.event.json").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Extending the file by ftruncate gives it a size of 100 MiB without writing that much data; the
  // reader must refuse it with EFBIG, error 27.
  ASSERT_EQ(::ftruncate(fd, 100 * 1024 * 1024), 0);
  ::close(fd);

  const remote::CacheRead read = remote::read_cache(cache);
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].author, key(1));
  EXPECT_EQ(read.entries[0].entry.id, "a");
  const auto at = [&](const fs::path& file, std::string_view why) { return file.string() + ": " + std::string(why); };
  // Problems are sorted by path: the leading dot sorts before letters, and the npub folder comes
  // last because hex digits sort before n.
  EXPECT_EQ(read.problems, (std::vector<std::string>{
                               at(folder / ".event.json", "missing field `id`"),
                               at(folder / "huge.event.json", "File too large (os error 27)"),
                               at(folder / "kind.event.json", "identity_mismatch: kind"),
                               at(folder / "latin.event.json", "stream did not contain valid UTF-8"),
                               at(folder / "other.event.json", "the event's author isn't the directory's"),
                               at(folder / "pipe.event.json", "not a regular file"),
                               at(npub_folder / "a.event.json", "the event's author isn't the directory's"),
                           }));
  EXPECT_TRUE(remote::read_cache(dir / "missing").entries.empty());
}

// ---- loading ----

class RemoteLoad : public testing::Test {
 protected:
  // Must stay the first member, because local and cache are initialised from it in order of
  // declaration.
  TempDir dir;
  fs::path local = dir / "entries";
  fs::path cache = dir / "remote";

  void SetUp() override { fs::create_directories(local); }

  // Writes the event file straight into the cache layout without going through accept, so a test
  // can place entries of any status there.
  void cached(int author, std::string_view id, std::string_view status = "admitted") {
    const Event event = entry_event(author, entry_text(id, 1, status));
    dir.write(fmt::format("remote/{}/{}.event.json", key(author), id), event.to_pretty());
  }

  // "id@author" of the remote entries loaded, in order.
  std::vector<std::string> remote_ids(const remote::TrustConfig& trust, const std::optional<std::string>& own,
                                      bool candidates, std::size_t* shadowed = nullptr) {
    auto loaded = remote::load(local, cache, trust, own, candidates);
    EXPECT_TRUE(loaded) << loaded.error().message();
    std::vector<std::string> out;
    if (!loaded) return out;
    if (shadowed != nullptr) *shadowed = loaded->shadowed;
    // The first loaded->local entries are the local ones; the remote entries follow from that
    // index on.
    for (std::size_t i = loaded->local; i < loaded->entries.size(); ++i) {
      const auto& entry = loaded->entries[i];
      // Loaded entries carry the author as an npub. An author that is none of signers 1 to 4 stays
      // 0 and shows up as "@0" in a failure.
      int author = 0;
      for (int n = 1; n <= 4; ++n) {
        if (entry.author == xp_ledger::npub(key(n))) author = n;
      }
      out.push_back(fmt::format("{}@{}{}", entry.id, author,
                                entry.status == xp_ledger::entry::Status::Candidate ? " candidate" : ""));
    }
    return out;
  }
};

TEST_F(RemoteLoad, TheTrustSettingDecidesWhoseEntriesCount) {
  dir.write("entries/local.md", entry_text("local"));
  dir.write("entries/gone.md", entry_text("gone", 1, "withdrawn"));
  cached(1, "mine");
  cached(1, "shared");
  cached(2, "shared");
  cached(2, "listed");
  cached(3, "shared");
  cached(3, "stranger");
  cached(3, "gone");
  cached(2, "draft", "candidate");
  cached(2, "retracted", "withdrawn");
  const remote::TrustConfig own_mode;
  // The order is deliberate: author 3 comes before author 2 and so wins the id "shared". The
  // second mention of author 3 has no effect.
  const remote::TrustConfig listed{remote::Trust::Listed, {key(3), key(2), key(3)}};
  const remote::TrustConfig all{remote::Trust::All, {key(2)}};

  // In own mode without an own key nobody is trusted, so no remote entry is loaded even with
  // candidates on.
  EXPECT_EQ(remote_ids(own_mode, std::nullopt, true), std::vector<std::string>{});
  std::size_t shadowed = 0;
  EXPECT_EQ(remote_ids(own_mode, key(1), true, &shadowed), (std::vector<std::string>{"mine@1", "shared@1"}));
  EXPECT_EQ(shadowed, 0u);
  // Own first, then the list's order; the local withdrawn entry shadows too.
  EXPECT_EQ(remote_ids(listed, key(1), false, &shadowed),
            (std::vector<std::string>{"mine@1", "shared@1", "stranger@3", "listed@2"}));
  // The three are gone by 3, hidden by the local withdrawn entry, and shared by 3 and by 2, both
  // hidden by author 1's. The candidate and the withdrawn entry of author 2 are not counted.
  EXPECT_EQ(shadowed, 3u);
  EXPECT_EQ(remote_ids(listed, std::nullopt, false, &shadowed),
            (std::vector<std::string>{"shared@3", "stranger@3", "listed@2"}));
  // Mode all: strangers' entries are candidates, taken only with candidates.
  EXPECT_EQ(remote_ids(all, std::nullopt, false), (std::vector<std::string>{"listed@2", "shared@2"}));
  // With no own key, author 1 is a stranger like author 3. Author 2 is listed and goes first, so
  // its shared entry hides both of theirs; its draft is a candidate by its own status.
  EXPECT_EQ(remote_ids(all, std::nullopt, true),
            (std::vector<std::string>{"draft@2 candidate", "listed@2", "shared@2", "mine@1 candidate",
                                      "stranger@3 candidate"}));

  const auto loaded = remote::load(local, cache, listed, key(1), false);
  ASSERT_TRUE(loaded);
  // The withdrawn local entry is not loaded, yet it still hides a remote entry with the same id.
  EXPECT_EQ(loaded->local, 1u);
  // Counts the entries actually taken, by hex key, while the entries themselves name their author
  // by npub.
  EXPECT_EQ(loaded->by_author, (std::map<std::string, std::size_t>{{key(1), 2}, {key(2), 1}, {key(3), 1}}));
  EXPECT_EQ(loaded->entries.back().author, xp_ledger::npub(key(2)));
  EXPECT_TRUE(loaded->problems.empty());
}

TEST_F(RemoteLoad, TheLocalBaseDecidesFirst) {
  // No cache path at all and a cache folder that doesn't exist must both load as simply having no
  // remote entries.
  const auto without = remote::load(local, std::nullopt, {}, std::nullopt, true);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->entries.empty());
  EXPECT_TRUE(remote::load(local, dir / "empty", {}, key(1), true)->entries.empty());

  dir.write("entries/broken.md", "not an entry");
  // A good remote entry doesn't make up for a broken local file: the whole load fails, unlike a
  // bad cache file, which read_cache only lists as a problem.
  cached(1, "mine");
  EXPECT_EQ(remote::load(local, cache, {}, key(1), true).error().message(),
            fmt::format("the knowledge base in {0} has 1 problem; the first is broken.md: the file doesn't start "
                        "with a --- line. Fix or remove {0}/broken.md; kb lint lists every problem",
                        local.string()));
}

}  // namespace remote_tests
