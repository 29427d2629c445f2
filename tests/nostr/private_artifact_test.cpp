// Private artifact envelopes: sealed by the author to one recipient, opened by
// either of them only, and refused in every outer form a reader cannot trust.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "nostr/private_artifact.h"
#include "own_contracts.h"

namespace private_artifact_test {

namespace pa = nostr::private_artifact;
using own_test::Event;
using own_test::hex64;
using own_test::Json;
using own_test::kAliceSecret;
using own_test::kBobSecret;
using own_test::kCarolSecret;
using own_test::key;
using own_test::Tag;
using own_test::verdict;

// Fixed so that sealing is repeatable: the same body, keys, mailbox and time then give an equal
// event, which the first test checks. Static initialisation decodes it, so the text must stay 64
// lower-case hex digits.
const own_test::Key kNonce = key(hex64('5'));
const std::string kMailbox = hex64('6');

// A body whose artifact travels inline: `inline_object` and its reference.
Json body_with_inline(const Json& inline_object) {
  // The reference covers the canonical text, not the order in which the test wrote the keys, so
  // digest and size must both come from these bytes. The result is dereferenced unchecked: pass
  // only objects that can be canonicalised.
  const std::string bytes = *nostr::contracts::json::jcs(inline_object);
  return Json{{"v", "velquarine.artifact-envelope.v1"},
              {"requires", Json::array()},
              {"artifact",
               {{"digest", nostr::contracts::json::digest_bytes(bytes)},
                {"size", bytes.size()},
                {"media_type", "application/json"},
                {"schema", "velquarine.kb-entry.v1"}}},
              {"inline", inline_object},
              {"issued_at", 100},
              {"retain_until", 200}};
}

// Seals from Alice to Bob. A refusal is recorded without stopping the test, since gtest's fatal
// assertions need a void function, and the caller goes on with an empty event.
Event sealed(const Json& body, const std::string& mailbox = kMailbox) {
  auto event = pa::seal(body, key(kAliceSecret), key(own_test::pubkey_of(kBobSecret)), mailbox, 1'700'000'000, kNonce);
  EXPECT_TRUE(event.has_value()) << verdict(event);
  return event ? *event : Event{};
}

TEST(PrivateArtifact, SealAndOpenByEitherParty) {
  const Json body = body_with_inline(Json{{"title", "cache"}, {"steps", {1, 2}}});
  const Event event = sealed(body);
  EXPECT_EQ(event, sealed(body));  // no randomness of its own
  EXPECT_EQ(event.kind, 3188);
  EXPECT_EQ(event.tags,
            (std::vector<Tag>{{"p", own_test::pubkey_of(kBobSecret)}, {"h", kMailbox}, {"t", "vq:artifact:v1"}}));
  // Both secrets work because the conversation key is symmetric: Alice's secret with Bob's public
  // key gives the same key as the reverse. The recipient reads as Bob even when Alice opens.
  for (const std::string& reader : {kBobSecret, kAliceSecret}) {
    auto opened = pa::open(event, key(reader));
    ASSERT_TRUE(opened.has_value()) << verdict(opened);
    EXPECT_EQ(opened->recipient, own_test::pubkey_of(kBobSecret));
    // These times come from the body. They are far from the event's own 1,700,000,000, and sealing
    // does not require the two to agree.
    EXPECT_EQ(opened->body.issued_at, 100u);
    EXPECT_EQ(opened->body.retain_until, 200u);
    // Canonical order puts "steps" before "title", although the body was built the other way
    // round.
    EXPECT_EQ(opened->inline_bytes, std::optional<std::string>(R"({"steps":[1,2],"title":"cache"})"));
    EXPECT_EQ(opened->event, event);
  }
  EXPECT_EQ(verdict(pa::open(event, key(kCarolSecret))), "not_admitted: artifact reader");

  // An artifact that travels outside: only its bytes pass the external check.
  Json outside = body;
  // The artifact reference stays in the body, so digest and size are still there for the external
  // check.
  outside["inline"] = nullptr;
  auto opened = pa::open(sealed(outside), key(kBobSecret));
  ASSERT_TRUE(opened.has_value()) << verdict(opened);
  EXPECT_FALSE(opened->inline_bytes.has_value());
  EXPECT_EQ(verdict(opened->check_external(R"({"steps":[1,2],"title":"cache"})")), "");
  // One digit differs, so the length is still 31 bytes and only the digest can tell the texts
  // apart.
  EXPECT_EQ(verdict(opened->check_external(R"({"steps":[1,3],"title":"cache"})")),
            "identity_mismatch: artifact digest");
  // Two bytes instead of 31: both size and digest are wrong, and the size is what gets reported.
  EXPECT_EQ(verdict(opened->check_external("{}")), "identity_mismatch: artifact size");

  // Sealed to oneself: the author is both parties.
  auto self = pa::seal(body, key(kAliceSecret), key(own_test::pubkey_of(kAliceSecret)), kMailbox, 1, kNonce);
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(verdict(pa::open(*self, key(kAliceSecret))), "");
}

TEST(PrivateArtifact, SealRefusals) {
  const Json body = body_with_inline(Json::object());
  const auto seal_with = [&](const Json& b, const std::string& mailbox) {
    return verdict(pa::seal(b, key(kAliceSecret), key(own_test::pubkey_of(kBobSecret)), mailbox, 1, kNonce));
  };
  // The largest body that fits the content bound, and one byte more.
  const auto padded = [&](std::size_t total) {
    // The pad key is already present, with an empty value, when the fixed part is measured. Each
    // 'p' then adds exactly one byte, as it needs no escape: a fixed part of 400 bytes would get
    // 65,135 of them to reach 65,535. The total must not be below the fixed size, or the unsigned
    // subtraction wraps.
    Json b = body;
    b["meta"] = Json{{"pad", ""}};
    const std::size_t fixed = nostr::contracts::json::jcs(b)->size();
    b["meta"]["pad"] = std::string(total - fixed, 'p');
    EXPECT_EQ(nostr::contracts::json::jcs(b)->size(), total);
    return b;
  };
  Json schema_less = body;
  schema_less["artifact"].erase("schema");
  schema_less.erase("inline");
  struct SealCase {
    std::string name;
    Json body;
    std::string mailbox;
    std::string expected;
  };
  // The two oversized bodies get different messages: 65,536 bytes is one past what a NIP-44
  // payload takes, while 262,145 is one past 256 KiB and meets a separate length bound. The
  // infinity body lacks the other fields too, yet the number is what is reported.
  const std::vector<SealCase> cases = {
      {"65,535 bytes", padded(65'535), kMailbox, ""},
      {"65,536 bytes", padded(65'536), kMailbox, "malformed: artifact ciphertext"},
      {"over the cipher bound", padded(262'145), kMailbox, "malformed: artifact encryption length"},
      {"short mailbox", body, std::string(63, '6'), "malformed: envelope.h"},
      {"capital mailbox", body, hex64('A'), "malformed: envelope.h"},
      {"ill-formed mailbox", body, "\xff", "malformed: envelope.h"},
      {"no schema", schema_less, kMailbox, "malformed: envelope artifact schema is required"},
      {"non-finite number", Json{{"v", std::numeric_limits<double>::infinity()}}, kMailbox,
       "malformed: non-finite number"},
  };
  for (const SealCase& c : cases) EXPECT_EQ(seal_with(c.body, c.mailbox), c.expected) << c.name;

  const own_test::Key zero{};
  EXPECT_EQ(verdict(pa::seal(body, zero, key(own_test::pubkey_of(kBobSecret)), kMailbox, 1, kNonce)),
            "malformed: artifact signing key");
  // 64 'f' digits decode to 32 bytes without trouble, so the refusal comes from the seal: the
  // value exceeds the curve's field prime and is no x coordinate.
  EXPECT_EQ(verdict(pa::seal(body, key(kAliceSecret), key(hex64('f')), kMailbox, 1, kNonce)),
            "malformed: artifact recipient");
}

TEST(PrivateArtifact, OuterFormRefusals) {
  const Event good = sealed(body_with_inline(Json::object()));
  const std::string bob = own_test::pubkey_of(kBobSecret);
  // The sealed event with other tags, signed again by the author.
  const auto retagged = [&](std::vector<Tag> tags, std::uint16_t kind = 3188) {
    // Signing again gives each variant a valid id and signature, so a refusal can only come from
    // the kind, tags or content under test.
    return own_test::sign(kAliceSecret, kind, std::move(tags), good.content);
  };
  Event tampered = good;
  // The replacement always differs from the old character and stays within base64, while the id
  // and signature are left stale.
  tampered.content[10] = tampered.content[10] == 'A' ? 'B' : 'A';
  Event shapeless = good;
  // This also leaves the signature stale, but the expected refusal is "artifact event": the
  // event's shape is judged before its signature.
  shapeless.tags.push_back({});
  const std::vector<Tag> three = {{"p", bob}, {"h", kMailbox}, {"t", "vq:artifact:v1"}};
  struct AdmitCase {
    std::string name;
    Event event;
    std::string expected;
  };
  // Admission takes no key, so these cases cover only what can be judged without decrypting. Even
  // "hello" is refused there, by the form of its content. Where a case breaks more than one rule,
  // the expected text also pins which check answers first.
  const std::vector<AdmitCase> cases = {
      {"sealed", good, ""},
      {"kind 3189", retagged(three, 3189), "unsupported_version: artifact envelope kind"},
      {"content changed", tampered, "identity_mismatch: artifact signature"},
      {"empty tag", shapeless, "malformed: artifact event"},
      {"fourth t tag", retagged({{"p", bob}, {"h", kMailbox}, {"t", "vq:artifact:v1"}, {"t", "other"}}),
       "malformed: artifact envelope tags"},
      {"p with a relay", retagged({{"p", bob, "wss://r"}, {"h", kMailbox}, {"t", "vq:artifact:v1"}}),
       "malformed: artifact envelope tags"},
      {"e tag", retagged({{"p", bob}, {"h", kMailbox}, {"t", "vq:artifact:v1"}, {"e", hex64('1')}}),
       "unsupported_feature: unexpected envelope tag"},
      {"two p tags", retagged({{"p", bob}, {"p", bob}, {"h", kMailbox}, {"t", "vq:artifact:v1"}}),
       "unsupported_feature: unexpected envelope tag"},
      {"p without value", retagged({{"p"}, {"h", kMailbox}, {"t", "vq:artifact:v1"}}), "malformed: envelope.p"},
      {"two markers", retagged({{"p", bob}, {"h", kMailbox}, {"t", "vq:artifact:v1"}, {"t", "vq:artifact:v1"}}),
       "malformed: duplicate artifact marker"},
      {"no marker", retagged({{"p", bob}, {"h", kMailbox}, {"t", "x"}}), "malformed: missing artifact marker"},
      {"no recipient", retagged({{"h", kMailbox}, {"t", "vq:artifact:v1"}}), "malformed: envelope recipient"},
      {"no mailbox", retagged({{"p", bob}, {"t", "vq:artifact:v1"}}), "malformed: envelope mailbox"},
      {"recipient off the curve", retagged({{"p", hex64('f')}, {"h", kMailbox}, {"t", "vq:artifact:v1"}}),
       "malformed: artifact recipient"},
      {"not a payload", own_test::sign(kAliceSecret, 3188, three, "hello"), "malformed: artifact ciphertext"},
  };
  for (const AdmitCase& c : cases) EXPECT_EQ(verdict(pa::admit(c.event)), c.expected) << c.name;
  // Bob is the rightful reader, yet he gets the same refusal as from admission: the signature is
  // settled before any decryption.
  EXPECT_EQ(verdict(pa::open(tampered, key(kBobSecret))), "identity_mismatch: artifact signature");

  // A well-formed payload under another conversation key.
  auto other = pa::seal(body_with_inline(Json::object()), key(kCarolSecret), key(bob), kMailbox, 1, kNonce);
  ASSERT_TRUE(other.has_value());
  // Alice's signature and the tags are right, but the content was encrypted between Carol and Bob.
  // Bob derives the key he shares with Alice, the event's author, so the payload fails
  // authentication under it.
  const Event foreign = own_test::sign(kAliceSecret, 3188, three, other->content);
  EXPECT_EQ(verdict(pa::open(foreign, key(kBobSecret))), "identity_mismatch: artifact encryption");
}

}  // namespace private_artifact_test
