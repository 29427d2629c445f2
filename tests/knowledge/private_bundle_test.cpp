// Private sealed bundles and model disclosures, and the cross-check of bundles and
// snapshots against nostr-tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bundle_fixtures.h"
#include "knowledge/private_bundle.h"
#include "knowledge/snapshot.h"
#include "nostr/contracts/json.h"
#include "nostr/node_peer.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace private_bundle_tests {

namespace priv = knowledge::private_bundle;
using bundle_fixtures::entry_text;
using bundle_fixtures::secret;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// Key numbers for the fixtures' signers and secrets. The stranger is never sealed to, so it stands
// for a reader with a valid key but no part in the bundle.
constexpr int kAuthor = 1;
constexpr int kRecipient = 2;
constexpr int kStranger = 3;

// Sealing takes the raw 32 bytes while the signer gives 64 hex digits, so each pair of digits
// becomes one byte: for i = 1 the digits at 2 and 3 are read, and "ff" gives 255.
std::array<std::uint8_t, 32> public_key(int n) {
  std::array<std::uint8_t, 32> out{};
  const std::string hex = bundle_fixtures::signer(n).pubkey();
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Seals with fixed issue and retention times, which the interop test expects to find again in the
// envelope. A failed seal is recorded without stopping the test, because a fatal assertion can't
// be used in a function that returns a value; the caller then gets an empty bundle.
priv::Bundle sealed(const std::string& text, int author = kAuthor, int recipient = kRecipient) {
  auto bundle = priv::seal(text, secret(author), public_key(recipient), 1'700'000'000, 1'800'000'000);
  EXPECT_TRUE(bundle) << bundle.error().message();
  return bundle ? std::move(*bundle) : priv::Bundle{};
}

// An empty string means the bundle opened, so success and each refusal can be compared in the same
// way.
std::string opening(const priv::Bundle& bundle, int reader) {
  auto opened = priv::open(bundle, secret(reader));
  return opened ? std::string() : opened.error().message();
}

TEST(PrivateBundle, TheAuthorAndTheRecipientOpenTheExactBytes) {
  // Line endings and the final newline come back as they went in.
  const std::string text = platform::text::replace_all(entry_text("secret.entry"), "Body.", "Body.\r\nMore.\r\n");
  const priv::Bundle bundle = sealed(text);
  EXPECT_EQ(bundle.v, "velquarine.kb-private-bundle.v1");
  EXPECT_EQ(bundle.declaration.kind, 3188);
  // NIP-44 derives the same key from either side's secret and the other side's public key, so the
  // author can open what was sealed for the recipient.
  for (int reader : {kAuthor, kRecipient}) {
    auto opened = priv::open(bundle, secret(reader));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->text, text);
    EXPECT_EQ(opened->entry.status, xp_ledger::entry::Status::Candidate) << "an admitted entry opens as a candidate";
    EXPECT_EQ(opened->author, bundle_fixtures::signer(kAuthor).pubkey());
    EXPECT_EQ(opened->recipient, bundle_fixtures::signer(kRecipient).pubkey());
    EXPECT_EQ(opened->event, bundle.declaration.id);
    // The reference is compared as compact text, so the order of its fields is checked too. Its
    // digest is that of the entry text, not of the ciphertext.
    EXPECT_EQ(platform::json::compact(priv::reference(*opened)),
              fmt::format(R"({{"event":"{}","author":"{}","recipient":"{}","digest":"{}","id":"secret.entry",)"
                          R"("version":1}})",
                          bundle.declaration.id, opened->author, opened->recipient, xp_ledger::entry::digest(text)));
  }
  // The stranger is refused as a reader, with a different message from the one for a ciphertext
  // that fails authentication.
  EXPECT_EQ(opening(bundle, kStranger), "not_admitted: artifact reader");

  // Each seal draws fresh values.
  const priv::Bundle again = sealed(text);
  EXPECT_NE(again.declaration.id, bundle.declaration.id);
  EXPECT_NE(again.ciphertext, bundle.ciphertext);
}

TEST(PrivateBundle, SealingRefusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // 1'048'577 is one byte over 1 MiB and breaks the entry's own limit. 300'000 bytes pass that
  // limit but exceed the 262144 allowed for the plaintext, so the refusal comes from the
  // encryption step. An empty message means the text seals, as a candidate does.
  for (const Case& c : std::vector<Case>{
           {"version 0", entry_text("a", 0), "private entry has invalid status, version or size"},
           {"withdrawn", entry_text("a", 1, "withdrawn"), "private entry has invalid status, version or size"},
           {"over 1 MiB", bundle_fixtures::entry_of_size("a", 1'048'577),
            "private entry has invalid status, version or size"},
           {"over NIP-44", bundle_fixtures::entry_of_size("a", 300'000),
            "NIP-44 plaintext must contain 1 to 262144 bytes"},
           {"not an entry", "hello", "the file doesn't start with a --- line"},
           {"candidate", entry_text("a", 1, "candidate"), ""},
       }) {
    auto bundle = priv::seal(c.text, secret(kAuthor), public_key(kRecipient), 1, 2);
    EXPECT_EQ(bundle ? std::string() : bundle.error().message(), c.message) << c.name;
  }
}

TEST(PrivateBundle, OpeningRefusals) {
  const priv::Bundle one = sealed(entry_text("one"));
  const priv::Bundle two = sealed(entry_text("two.longer"));
  // "owe" is as long as "one", so this entry has the same size and differs only in its digest,
  // while "two.longer" already differs in size. Both are needed to reach the two checks
  // separately.
  const priv::Bundle same_size = sealed(entry_text("owe"));
  struct Case {
    std::string name;
    std::function<void(priv::Bundle&)> change;
    std::string message;
  };
  // The swapped ciphertexts were sealed between the same two keys, so they decrypt properly and
  // only the size or digest in the signed declaration gives them away. 3'145'729 is one over 3
  // MiB. Changing one ciphertext character breaks authentication, and flipping one bit of the
  // declaration's content breaks its signature.
  for (const Case& c : std::vector<Case>{
           {"format", [](auto& b) { b.v = "velquarine.kb-private-bundle.v1 "; },
            "unsupported private bundle or ciphertext limit"},
           {"ciphertext limit", [](auto& b) { b.ciphertext = std::string(3'145'729, 'A'); },
            "unsupported private bundle or ciphertext limit"},
           {"one character", [](auto& b) { b.ciphertext[10] = b.ciphertext[10] == 'A' ? 'B' : 'A'; },
            "private document authentication failed"},
           {"other size", [&](auto& b) { b.ciphertext = two.ciphertext; }, "identity_mismatch: artifact size"},
           {"other bytes", [&](auto& b) { b.ciphertext = same_size.ciphertext; }, "identity_mismatch: artifact digest"},
           {"declaration", [](auto& b) { b.declaration.content[5] ^= 1; }, "identity_mismatch: artifact signature"},
       }) {
    // Each case changes its own copy, so no change carries over to the next.
    priv::Bundle bundle = one;
    c.change(bundle);
    EXPECT_EQ(opening(bundle, kRecipient), c.message) << c.name;
  }
}

TEST(PrivateBundle, FilesReadStrictly) {
  TempDir dir;
  const priv::Bundle bundle = sealed(entry_text("filed"));
  ASSERT_TRUE(knowledge::snapshot::write_new(dir / "b.json", bundle));
  const auto opened = priv::read(dir / "b.json", secret(kRecipient));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->entry.id, "filed");
  const Json object = priv::to_json(bundle);
  Json extra = object;
  extra["x"] = 1;
  EXPECT_EQ(priv::read(dir.write("extra.json", extra.dump()), secret(kRecipient)).error().message(),
            "unknown field `x`, expected one of `v`, `declaration`, `ciphertext`");
  Json missing = object;
  missing.erase("ciphertext");
  EXPECT_EQ(priv::read(dir.write("missing.json", missing.dump()), secret(kRecipient)).error().message(),
            "missing field `ciphertext`");
  // The three values without names, in the order v, declaration, ciphertext, are accepted as well.
  // Strict reading refuses unknown and missing fields but not this positional form.
  const Json array = Json::array({object["v"], object["declaration"], object["ciphertext"]});
  EXPECT_TRUE(priv::read(dir.write("array.json", array.dump()), secret(kRecipient)));
}

TEST(ModelDisclosure, NamesExactModelsOfOneBundle) {
  const priv::Bundle bundle = sealed(entry_text("granted"));
  const auto opened = priv::open(bundle, secret(kRecipient));
  ASSERT_TRUE(opened);
  // The names go in unsorted and with a duplicate; the JSON below lists each once, in sorted
  // order, so equal permissions have equal text.
  const auto grant = priv::Disclosure::create(*opened, {"model-b", "model-a", "model-a"});
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(platform::json::compact(priv::to_json(*grant)),
            fmt::format(R"({{"v":"velquarine.kb-model-disclosure.v1","event":"{}","author":"{}","digest":"{}",)"
                        R"("model_recipients":["model-a","model-b"]}})",
                        bundle.declaration.id, opened->author, opened->entry.digest));
  const std::string refused = "private knowledge lacks an exact model disclosure permission";
  // Gives the refusal text, or an empty string when the disclosure covers the needed models for
  // the opened bundle.
  const auto check = [&](const priv::Disclosure& d, std::set<std::string> needed) {
    auto checked = d.check(*opened, needed);
    return checked ? std::string() : checked.error().message();
  };
  EXPECT_EQ(check(*grant, {"model-a"}), "");
  EXPECT_EQ(check(*grant, {"model-a", "model-b"}), "");
  // One unlisted model refuses the whole request, though model-a is granted. Names must also match
  // in case, and a request that names no model is refused instead of passing because nothing is
  // left to check.
  EXPECT_EQ(check(*grant, {"model-a", "model-c"}), refused);
  EXPECT_EQ(check(*grant, {"MODEL-A"}), refused);
  EXPECT_EQ(check(*grant, {}), refused);

  std::set<std::string> thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.insert(fmt::format("m{}", i));
  EXPECT_TRUE(priv::Disclosure::create(*opened, thirty_two));
  // The set now holds 33 names, one over the accepted 32, and serves as a bad list below.
  thirty_two.insert("m32");
  const std::vector<std::set<std::string>> bad = {
      {}, thirty_two, {"gpt-*"}, {""}, {"two words"}, {"tab\tname"}, {"no\u00a0break"}, {std::string(257, 'm')}};
  for (const auto& names : bad) {
    EXPECT_EQ(priv::Disclosure::create(*opened, names).error().message(), refused) << testing::PrintToString(names);
    // Editing the list directly gets round create, so check has to judge the names again. Adding
    // model-a means a refusal can't come from the needed model being absent. For the empty list
    // this leaves just model-a, a valid grant, hence the one expected success.
    priv::Disclosure handwritten = *grant;
    handwritten.model_recipients.assign(names.begin(), names.end());
    handwritten.model_recipients.push_back("model-a");
    EXPECT_EQ(check(handwritten, {"model-a"}), names.empty() ? "" : refused) << testing::PrintToString(names);
  }
  EXPECT_TRUE(priv::Disclosure::create(*opened, {std::string(256, 'm')}));

  // A disclosure is bound to its bundle: another seal of the same entry differs.
  const auto other = priv::open(sealed(entry_text("granted")), secret(kRecipient));
  ASSERT_TRUE(other);
  EXPECT_EQ(grant->check(*other, {"model-a"}).error().message(), refused);
  priv::Disclosure wrong_version = *grant;
  wrong_version.v = "velquarine.kb-model-disclosure.v2";
  EXPECT_EQ(check(wrong_version, {"model-a"}), refused);
}

TEST(ModelDisclosure, FilesReadStrictly) {
  TempDir dir;
  // Opened with the author's secret this time: the author can grant a disclosure as well as the
  // recipient.
  const auto opened = priv::open(sealed(entry_text("granted")), secret(kAuthor));
  ASSERT_TRUE(opened);
  const auto grant = priv::Disclosure::create(*opened, {"model-a"});
  ASSERT_TRUE(grant);
  ASSERT_TRUE(knowledge::snapshot::write_new(dir / "grant.json", *grant));
  EXPECT_EQ(*priv::Disclosure::read(dir / "grant.json"), *grant);
  // A second write to the same name fails even though the content is identical; a file once
  // written is not replaced.
  EXPECT_EQ(knowledge::snapshot::write_new(dir / "grant.json", *grant).error().message(),
            "cannot install immutable bundle: File exists (os error 17)");
  Json extra = priv::to_json(*grant);
  extra["extra"] = true;
  EXPECT_FALSE(priv::Disclosure::read(dir.write("extra.json", extra.dump())));
  Json missing = priv::to_json(*grant);
  missing.erase("digest");
  EXPECT_EQ(priv::Disclosure::read(dir.write("missing.json", missing.dump())).error().message(),
            "missing field `digest`");
  Json big = priv::to_json(*grant);
  // Swaps the 7-character model-a for a name that brings the text to exactly 16'385 bytes. If the
  // compact text had 300 bytes, 293 would remain without the name, and the new name would need
  // 16'092 characters.
  big["model_recipients"] = Json::array({std::string(16'385 - platform::json::compact(big).size() + 7, 'm')});
  const std::string text = platform::json::compact(big);
  // Guards the arithmetic above: a shorter text would not test the byte limit. The name is also
  // far over 256 characters, yet the limit is what gets reported.
  ASSERT_EQ(text.size(), 16'385u);
  EXPECT_EQ(priv::Disclosure::read(dir.write("big.json", text)).error().message(), "bundle exceeds its byte limit");
}

// nostr-tools verifies a snapshot's release and a bundle's declaration, and opens the
// declaration and the ciphertext as the recipient.
TEST(BundlesInterop, NostrToolsVerifiesAndOpens) {
  const std::string text = entry_text("shared.entry");
  const priv::Bundle bundle = sealed(text);
  auto snapshot = knowledge::snapshot::create(std::vector<std::string>{text}, bundle_fixtures::signer(kAuthor),
                                              "guides", "1", "MIT", 5);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // The peer gets the recipient's secret because it has to decrypt as well as verify; the author's
  // secret is not sent.
  const Json request = {{"release", snapshot->release.to_json()},
                        {"declaration", bundle.declaration.to_json()},
                        {"ciphertext", bundle.ciphertext},
                        {"recipient_secret", bundle_fixtures::secret_hex(kRecipient)}};
  const Json answer = node_peer::run("bundles.mjs", "the nostr-tools peer", request);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["release_verifies"], true);
  EXPECT_EQ(answer["declaration_verifies"], true);
  EXPECT_EQ(answer["document"], text);
  // Parsing the body and writing it again in canonical form must give back the same text.
  // Comparing parsed values alone would miss a difference in spacing or key order.
  const Json body = *nostr::contracts::json::parse_strict(answer["body"].get<std::string>());
  EXPECT_EQ(answer["body"].get<std::string>(), *nostr::contracts::json::jcs(body)) << "the body travels canonical";
  EXPECT_EQ(body["v"], "velquarine.artifact-envelope.v1");
  EXPECT_EQ(body["requires"], Json::array());
  EXPECT_EQ(body["inline"], nullptr);
  // These are the two times passed by the sealing helper, carried in the encrypted body.
  EXPECT_EQ(body["issued_at"], 1'700'000'000);
  EXPECT_EQ(body["retain_until"], 1'800'000'000);
  // Canonical JSON sorts its keys, which gives the order here. The size is the entry text's length
  // in bytes before encryption.
  EXPECT_EQ(body["artifact"].dump(),
            fmt::format(R"({{"digest":"{}","media_type":"text/markdown","schema":"velquarine.kb-entry.v1","size":{}}})",
                        xp_ledger::entry::digest(text), text.size()));
}

}  // namespace private_bundle_tests
