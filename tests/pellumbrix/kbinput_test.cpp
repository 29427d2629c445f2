// A benchmark run's pinned knowledge: the choice of input, snapshots read twice,
// private bundles opened with an existing key and checked against their disclosure,
// and the knowledge set-up of the run that uses them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "knowledge/bundle_fixtures.h"
#include "knowledge/private_bundle.h"
#include "knowledge/snapshot.h"
#include "pellumbrix/go.h"
#include "pellumbrix/kbinput.h"
#include "platform/json_text.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace kbinput_tests {

namespace fs = std::filesystem;
namespace kbinput = pellumbrix::kbinput;
using bundle_fixtures::entry_text;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

using Maybe = std::optional<std::string>;

// Folds the three outcomes of a load into one string: the error's message, "input" when the
// optional holds an input, "none" when nothing was pinned. No key file is passed and the only
// model is "m", so just the choice of options and the mode vary between the cases.
std::string load_error(Maybe snapshot, Maybe priv, Maybe grant, std::string mode) {
  auto loaded = kbinput::load(snapshot, priv, grant, std::nullopt, {"m"}, mode);
  if (!loaded) return loaded.error().message();
  return *loaded ? "input" : "none";
}

TEST(KbInput, WhichInputAndInWhatOrder) {
  // None of these files exist: every refusal comes before any reading.
  const std::string snap = "/nonexistent/s.json";
  const std::string priv = "/nonexistent/p.json";
  const std::string grant = "/nonexistent/g.json";
  struct Case {
    Maybe snapshot, priv, grant;
    std::string mode, expected;
  };
  // The rows go in the order of the checks. Snapshot with private wins over everything, a grant
  // without a private bundle comes next even with mode "off", and only then is the mode looked at.
  // With nothing pinned the mode does not matter. The last row passes every check, so it is the
  // one that reaches the disk and fails with the system's own error.
  for (const Case& c : std::vector<Case>{
           {snap, priv, grant, "candidates", "choose either --kb-snapshot or --kb-private"},
           {snap, priv, {}, "on", "choose either --kb-snapshot or --kb-private"},
           {snap, {}, grant, "candidates", "--kb-private-grant needs --kb-private"},
           {{}, {}, grant, "off", "--kb-private-grant needs --kb-private"},
           {{}, {}, {}, "off", "none"},
           {{}, {}, {}, "on", "none"},
           {snap, {}, {}, "on", "pinned knowledge is not local admission; explicitly use --kb candidates"},
           {{}, priv, grant, "off", "pinned knowledge is not local admission; explicitly use --kb candidates"},
           {snap, {}, {}, "candidates", "No such file or directory (os error 2)"},
       }) {
    EXPECT_EQ(load_error(c.snapshot, c.priv, c.grant, c.mode), c.expected)
        << c.snapshot.value_or("-") << " " << c.priv.value_or("-") << " " << c.grant.value_or("-") << " " << c.mode;
  }
}

// The signer and the time are fixed, so snapshots made here differ by their texts alone.
knowledge::snapshot::Bundle make_snapshot(const std::vector<std::string>& texts) {
  auto bundle = knowledge::snapshot::create(texts, bundle_fixtures::signer(1), "guides", "1.0", "MIT", 1'700'000'000);
  EXPECT_TRUE(bundle) << bundle.error().message();
  return *bundle;
}

TEST(KbInput, ASnapshotIsPinnedByItsReleaseAndManifest) {
  TempDir dir;
  // About 2 MiB: over the strict reader's default ceiling, within the file's limit.
  std::vector<std::string> texts = {entry_text("b.first"), bundle_fixtures::entry_of_size("a.large", 1'000'000),
                                    bundle_fixtures::entry_of_size("c.large", 1'000'000)};
  const auto bundle = make_snapshot(texts);
  const fs::path path = dir / "snapshot.json";
  ASSERT_TRUE(knowledge::snapshot::write_new(path, bundle));
  // A snapshot needs neither grant nor key, so only the path, the models and the mode are given.
  const auto loaded = kbinput::load(path.string(), {}, {}, {}, {"m"}, "candidates");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  const kbinput::Input& input = **loaded;
  EXPECT_FALSE(input.private_input);
  ASSERT_EQ(input.entries.size(), 3u);
  // The input keeps the order the texts were given in: "b.first" was passed before "a.large", and
  // sorting by id would have put it second.
  EXPECT_EQ(input.entries[0].id, "b.first");
  for (const auto& entry : input.entries) EXPECT_EQ(entry.status, xp_ledger::entry::Status::Candidate);
  // The compact text is compared, so the order of the keys counts as well as their values. The
  // expected digest is taken over the canonical (JCS) form of the manifest, not over the bytes of
  // the file.
  EXPECT_EQ(platform::json::compact(*input.source),
            fmt::format(R"({{"kind":"ext-snapshot","release":{},"manifest_digest":"{}",)"
                        R"("revocation":"explicit offline pin; no freshness claim"}})",
                        bundle.release.to_compact(),
                        xp_ledger::entry::digest(*nostr::contracts::json::jcs(*bundle.manifest))));
  EXPECT_EQ(*input.document, knowledge::snapshot::to_json(bundle));

  // A file replaced between the two readings by another valid snapshot.
  const auto first = knowledge::snapshot::read(path);
  // The first reading is real; the second is handed to pin_snapshot as JSON, so the replacement is
  // played without having to swap the file at the right moment. The other snapshot is valid by
  // itself, which leaves the difference between the two as the only ground for refusing.
  ASSERT_TRUE(first);
  const auto other = make_snapshot({entry_text("other")});
  EXPECT_EQ(kbinput::pin_snapshot(*first, knowledge::snapshot::to_json(other)).error().message(),
            "snapshot changed while loading");
}

TEST(KbInput, TheReadLimitIsSixteenMebibytes) {
  TempDir dir;
  // NOLINTNEXTLINE(bugprone-string-constructor): the 16 MiB limit less the two quotes
  const std::string exact = "\"" + std::string(16'777'214, 'a') + "\"";
  // 16,777,214 letters and two quotes make 16,777,216 bytes, exactly 16 MiB, which still reads.
  // The next file adds one space. JSON allows white space after a value, so the file one byte over
  // can only fail for its size.
  EXPECT_TRUE(kbinput::read_bounded_json(dir.write("exact.json", exact)));
  EXPECT_EQ(kbinput::read_bounded_json(dir.write("over.json", exact + " ")).error().message(),
            "knowledge input exceeds byte limit");
  // A file far below the limit reports the parser's reason, so the two failures can be told apart.
  EXPECT_EQ(kbinput::read_bounded_json(dir.write("bad.json", "{")).error().message(), "malformed: truncated json");
}

// A private bundle sealed by author 1 for the reader, author 2, whose key file the
// fixture writes.
class KbInputPrivate : public testing::Test {
 protected:
  // Members are initialised in the order of their declaration, and the guard and both paths below
  // are built from this folder, so it has to stay first.
  TempDir dir;
  // The default key file is looked up under HOME. Pointing it at the temporary folder keeps the
  // tests away from a real key of whoever runs them.
  test_support::EnvGuard env{"HOME", dir.path().c_str()};
  std::string text = entry_text("private.entry");
  fs::path bundle_path = dir / "bundle.json";
  fs::path key_path = dir / "reader.key";
  knowledge::private_bundle::Bundle bundle;
  // Numbers the grant files, so that a test asking for several grants gets a new file for each.
  int grants = 0;

  void SetUp() override {
    const std::string reader = bundle_fixtures::signer(2).pubkey();
    std::array<std::uint8_t, 32> recipient{};
    // The public key is hex text, while seal takes 32 raw bytes, so each byte is read from two
    // digits: byte 3 comes from characters 6 and 7.
    for (std::size_t i = 0; i < 32; ++i)
      recipient[i] = static_cast<std::uint8_t>(std::stoi(reader.substr(2 * i, 2), nullptr, 16));
    auto sealed = knowledge::private_bundle::seal(text, bundle_fixtures::secret(1), recipient, 10, 20);
    ASSERT_TRUE(sealed) << sealed.error().message();
    bundle = *sealed;
    ASSERT_TRUE(knowledge::snapshot::write_new(bundle_path, bundle));
    // The key file is hex text ending in a newline, and the loads that succeed below show that
    // such a file is accepted.
    dir.write("reader.key", bundle_fixtures::secret_hex(2) + "\n");
  }

  // Opens the bundle as its reader and writes a grant for exactly these model labels. A grant is
  // made from an opened bundle, so this works only once SetUp has sealed it.
  fs::path grant_for(const std::set<std::string>& models) {
    auto opened = knowledge::private_bundle::open(bundle, bundle_fixtures::secret(2));
    EXPECT_TRUE(opened);
    auto grant = knowledge::private_bundle::Disclosure::create(*opened, models);
    EXPECT_TRUE(grant) << grant.error().message();
    const fs::path path = dir / fmt::format("grant-{}.json", ++grants);
    EXPECT_TRUE(knowledge::snapshot::write_new(path, *grant));
    return path;
  }

  // Fixes the bundle and the mode, so a test varies only the grant, the key file and the models.
  // An empty key means the default key file under HOME.
  pellumbrix::Result<std::optional<kbinput::Input>> load(Maybe grant, Maybe key,
                                                         std::set<std::string> models = {"model-a"}) {
    return kbinput::load({}, bundle_path.string(), grant, key, models, "candidates");
  }
};

TEST_F(KbInputPrivate, TheReaderKeyMustExistAndTheGrantCoverEveryModel) {
  // The grant is good for the model here, so the missing key is the only thing to complain about.
  const auto no_key = load(grant_for({"model-a"}), (dir / "missing.key").string());
  EXPECT_EQ(no_key.error().message(),
            "private reader key must already exist: there's no key file " + (dir / "missing.key").string());
  EXPECT_EQ(no_key.error().kind(), pellumbrix::Error::Kind::Unavailable);
  EXPECT_FALSE(fs::exists(dir / "missing.key")) << "no key is made here";
  // The default key file, which does not exist either.
  EXPECT_EQ(load(grant_for({"model-a"}), {}).error().message(),
            "private reader key must already exist: there's no key file " +
                (dir / ".velquarine/nostr/knowledge-key").string());
  // Not even the folder of the default key is created by the failed look-up.
  EXPECT_FALSE(fs::exists(dir / ".velquarine"));
  dir.write("stranger.key", bundle_fixtures::secret_hex(3));
  // The key of signer 3 is well formed but is not the one the bundle was sealed for. The grant is
  // missing as well, yet the reader is what gets reported: the bundle is opened before the grant
  // is asked for.
  EXPECT_EQ(load({}, (dir / "stranger.key").string()).error().message(), "not_admitted: artifact reader");
  // Whole errors are compared here, not just their messages.
  EXPECT_EQ(load({}, key_path.string()).error(), pellumbrix::Error::refused("--kb-private-grant is required"));
  // The refusal names every label the grant must hold.
  EXPECT_EQ(load(grant_for({"model-a"}), key_path.string(), {"model-a", "model-b"}).error().message(),
            "private knowledge lacks an exact model disclosure permission; this run shows the entry to model-a, "
            "model-b, so the bundle's grant (kb private-grant FILE --model-recipient LABEL...) must name each of them");

  const fs::path grant = grant_for({"model-a", "model-b"});
  const auto loaded = load(grant.string(), key_path.string(), {"model-a", "model-b"});
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  const kbinput::Input& input = **loaded;
  EXPECT_TRUE(input.private_input);
  ASSERT_EQ(input.entries.size(), 1u);
  EXPECT_EQ(input.entries[0].id, "private.entry");
  EXPECT_EQ(input.entries[0].status, xp_ledger::entry::Status::Candidate);
  const Json disclosure = Json::parse(test_support::read_text(grant));
  std::vector<std::string> keys;
  for (const auto& [k, v] : input.source->items()) keys.push_back(k);
  // The JSON type keeps insertion order, so this pins the order in which the source record is
  // written as well as its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "artifact", "model_disclosure", "embeddings"}));
  EXPECT_EQ((*input.source)["kind"], "private-3188");
  // The source record names the artifact by the id of its signed declaration, which ties the run
  // to this very bundle.
  EXPECT_EQ((*input.source)["artifact"]["event"], bundle.declaration.id);
  EXPECT_EQ((*input.source)["model_disclosure"], disclosure);
  EXPECT_EQ((*input.source)["embeddings"], "disabled for private input");
  EXPECT_EQ(platform::json::compact(*input.document),
            platform::json::compact(
                Json{{"bundle", knowledge::private_bundle::to_json(bundle)}, {"model_disclosure", disclosure}}));
}

// ---- the run's knowledge set-up ----

TEST_F(KbInputPrivate, TheRunUsesThePinnedEntriesAlone) {
  // This folder is never created, so whatever the run finds must come from the pinned bundle.
  env.set("VELQUARINE_KNOWLEDGE", (dir / "entries").string());
  pellumbrix::Options options;
  options.kb = "candidates";
  options.kb_private = bundle_path.string();
  options.kb_key_file = key_path.string();
  const std::vector<std::string> recipients = {"model-a", "vantelby:http://o#m"};
  options.kb_private_grant = grant_for({recipients.begin(), recipients.end()}).string();
  const auto state = pellumbrix::set_up_knowledge(options, recipients, "http://o", "m");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->private_input);
  ASSERT_TRUE(state->input);
  ASSERT_TRUE(state->source);
  // kb_lexical was not set: private input alone switches the ranking to words, and the second line
  // of the text below gives that as the reason.
  EXPECT_EQ(state->retrieval_mode, "lexical");
  EXPECT_EQ(pellumbrix::knowledge_lines(options, *state),
            fmt::format("knowledge base: 1 entry (admitted and candidate) from {}\n"
                        "knowledge base: ranked by words alone: private input: embedding disclosure is disabled\n",
                        bundle_path.string()));

  // The decision service sees the knowledge too, so it must be granted.
  options.kb_private_grant = grant_for({"model-a"}).string();
  // Only the grant has changed since the set-up that succeeded, so the refusal is due to the label
  // it no longer covers.
  EXPECT_EQ(pellumbrix::set_up_knowledge(options, recipients, "http://o", "m").error().message(),
            "private knowledge lacks an exact model disclosure permission; this run shows the entry to model-a, "
            "vantelby:http://o#m, so the bundle's grant (kb private-grant FILE --model-recipient LABEL...) must name "
            "each of them");

  const auto snapshot = make_snapshot({entry_text("s.one"), entry_text("s.two")});
  ASSERT_TRUE(knowledge::snapshot::write_new(dir / "snap.json", snapshot));
  pellumbrix::Options pinned;
  pinned.kb = "candidates";
  // Asked for by option this time, so the reason printed differs from the one for private input
  // although the ranking is the same.
  pinned.kb_lexical = true;
  pinned.kb_snapshot = (dir / "snap.json").string();
  // No grant is set: a snapshot is accepted without one. It holds two entries, which also covers
  // the plural in the printed line.
  const auto snapped = pellumbrix::set_up_knowledge(pinned, {"model-a"}, "http://o", "m");
  ASSERT_TRUE(snapped) << snapped.error().message();
  EXPECT_FALSE(snapped->private_input);
  EXPECT_EQ(pellumbrix::knowledge_lines(pinned, *snapped),
            fmt::format("knowledge base: 2 entries (admitted and candidate) from {}\n"
                        "knowledge base: ranked by words alone: lexical retrieval was explicitly requested\n",
                        (dir / "snap.json").string()));
  // Knowledge off still checks the pinned options first.
  pinned.kb = "off";
  // Mode "off" does not make the pinned snapshot be ignored without a word; the same refusal comes
  // as from kbinput::load.
  EXPECT_EQ(pellumbrix::set_up_knowledge(pinned, {}, "u", "m").error(),
            pellumbrix::Error::refused("pinned knowledge is not local admission; explicitly use --kb candidates"));
}

}  // namespace kbinput_tests
