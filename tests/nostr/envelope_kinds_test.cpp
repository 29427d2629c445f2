// Envelopes whose payload is NIP-44 ciphertext (drafts, private relay lists,
// seals, gift wraps, remote signing), the strict NIP-44 v2 content check, and
// deletion requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/agent.h"
#include "nostr/domain/deletion.h"
#include "nostr/domain/draft.h"
#include "nostr/domain/gift_wrap.h"
#include "nostr/domain/remote_sign.h"

namespace {

namespace nd = nostr::domain;
using kind_test::hex64;
using kind_test::kPoint;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

// Serves as the accepted payload throughout the file. Bad payloads are cut from it: dropping the
// first character or appending one changes the length, while "#" + substr(1) keeps the length and
// spoils only the first character.
const std::string kSealed = kind_test::nip44_text();

TEST(Drafts, WrapsCheckpointsAndPrivateRelays) {
  // The message is stored bare and passed through refusal() when compared, so a refusal worded any
  // other way cannot go in these tables.
  struct Case {
    std::vector<Tag> tags;
    std::string content;
    std::string message;  // "" when accepted
  };
  // A wrap may have empty content, but anything non-empty must be ciphertext. A k value may carry
  // a plus sign and stops at the 16-bit limit, so 65536 is one too many. A bare d tag counts as
  // empty, whereas a bare expiration is reported as a bad time.
  const std::vector<Case> wraps = {
      {{{"d", "x"}, {"k", "1"}}, "", ""},
      {{{"d", "x"}, {"k", "+30023"}, {"expiration", "1700000000"}}, kSealed, ""},
      {{{"d", "x"}, {"k", "1"}}, "hello", "draft content must be NIP-44 ciphertext"},
      {{{"d", "x"}, {"k", "1"}}, kSealed.substr(1), "draft content must be NIP-44 ciphertext"},
      {{{"d", "x"}, {"k", "1"}}, kSealed + "A", "draft content must be NIP-44 ciphertext"},
      {{{"d", "x"}, {"k", "1"}}, "#" + kSealed.substr(1), "draft content must be NIP-44 ciphertext"},
      {{{"d", "x"}, {"k", "1"}, {"k", "2"}}, "", "a draft wrap repeats a single-value tag"},
      {{{"d", "x"}, {"k", "65536"}}, "", "a draft k tag must be an event kind"},
      {{{"d", "x"}, {"k", "-1"}}, "", "a draft k tag must be an event kind"},
      {{}, "", "a draft wrap requires one d tag"},
      {{{"d", "x"}}, "", "a draft wrap requires one k tag"},
      {{{"d"}, {"k", "1"}}, "", "a draft wrap tag is empty"},
      {{{"d", "x"}, {"k", "1"}, {"expiration", "soon"}}, "", "a draft expiration must be unix seconds"},
      {{{"d", "x"}, {"k", "1"}, {"expiration"}}, "", "a draft expiration must be unix seconds"},
      {{{"d", "x"}, {"k", "1"}, {"expiration", "1"}, {"expiration", "2"}}, "", "a draft wrap has one expiration"},
  };
  for (const auto& c : wraps) {
    EXPECT_EQ(verdict_of(nd::draft::validate_draft_wrap(make_event(31234, c.tags, c.content))),
              c.message.empty() ? "" : refusal(c.message))
        << c.message;
  }
  // The event has the wrong kind and is given no tags, yet the kind is what gets reported: the
  // kind check has to run before the tag checks.
  EXPECT_EQ(verdict_of(nd::draft::validate_draft_wrap(make_event(31233))), refusal("a draft wrap has kind 31234"));

  const std::string pubkey = hex64();
  // A checkpoint is stricter than a wrap: empty content is refused here. The address must have
  // kind 31234 and a non-empty last part. With two a tags the repetition is reported, although
  // neither "x" nor "y" is an address.
  const std::vector<Case> checkpoints = {
      {{{"a", "31234:" + pubkey + ":draft-1"}}, kSealed, ""},
      {{{"a", "30023:" + pubkey + ":x"}}, kSealed, "a draft checkpoint addresses a kind 31234 draft"},
      {{{"a", "31234:" + pubkey + ":"}}, kSealed, "a draft checkpoint addresses a kind 31234 draft"},
      {{{"a", ""}}, kSealed, "a draft wrap tag is empty"},
      {{{"a", "x"}, {"a", "y"}}, kSealed, "a draft wrap repeats a single-value tag"},
      {{}, kSealed, "a draft checkpoint requires one a tag"},
      {{{"a", "31234:" + pubkey + ":draft-1"}}, "", "draft content must be NIP-44 ciphertext"},
  };
  for (const auto& c : checkpoints) {
    EXPECT_EQ(verdict_of(nd::draft::validate_checkpoint(make_event(1234, c.tags, c.content))),
              c.message.empty() ? "" : refusal(c.message))
        << c.message;
  }
  // An address that does not parse gives the address parser's own message without the refusal()
  // wording, so this case stands outside the table.
  EXPECT_EQ(verdict_of(nd::draft::validate_checkpoint(make_event(1234, {{"a", "nope"}}, kSealed))),
            "invalid replacement address: \"nope\"");

  // The relays belong inside the ciphertext, since tags are readable by anyone who sees the event.
  // That is why a relay tag is refused even when the content is good.
  EXPECT_TRUE(nd::draft::validate_private_relays(make_event(10013, {}, kSealed)));
  EXPECT_EQ(verdict_of(nd::draft::validate_private_relays(make_event(10013, {{"relay", "wss://r"}}, kSealed))),
            refusal("a private relay list keeps relay URLs in the content"));
  // Empty content does not mean an empty list here; as with checkpoints, the ciphertext is
  // required.
  EXPECT_EQ(verdict_of(nd::draft::validate_private_relays(make_event(10013))),
            refusal("draft content must be NIP-44 ciphertext"));
  EXPECT_EQ(verdict_of(nd::draft::validate_private_relays(make_event(10014, {}, kSealed))),
            refusal("a private relay list has kind 10013"));
}

TEST(Nip44V2Content, StrictShape) {
  // With the two-character prefix this makes 132 characters, the shortest accepted content: 132 /
  // 4 * 3 = 99 bytes, which is 1 for the version, 32 for the nonce, 34 for the smallest padded
  // text and 32 for the MAC.
  const std::string body(130, 'A');
  struct Case {
    std::string content;
    std::string fault;  // "" when accepted
  };
  // The upper limit is 2 + 87470 = 87472 characters; the next multiple of four, 87476, is refused.
  // Lengths 131 and 133 fail as unbounded because they are not multiples of four. Padding lowers
  // the byte count: 132 characters ending in "==" hold 97 bytes, below the 99 needed, while 136
  // hold 100 and pass. Swapping "Ag" for "AQ" leaves valid base64 but changes the version byte.
  const std::vector<Case> cases = {
      {"Ag" + body, ""},
      {"Ag" + std::string(87470, 'A'), ""},
      {"Ag" + std::string(87474, 'A'), "is not a bounded NIP-44 v2 ciphertext"},
      {"Ag" + std::string(129, 'A'), "is not a bounded NIP-44 v2 ciphertext"},
      {"Ag" + std::string(131, 'A'), "is not a bounded NIP-44 v2 ciphertext"},
      {"Ag" + std::string(126, 'A') + "A=A=", "is not canonical base64"},
      {"Ag" + std::string(128, 'A') + "=A", "is not canonical base64"},
      {"Ag" + std::string(129, 'A') + "-", "is not canonical base64"},
      {"Ag" + std::string(128, 'A') + "==", "is too short for NIP-44 v2"},
      {"Ag" + std::string(132, 'A') + "==", ""},
      {"AQ" + body, "does not carry NIP-44 version 2"},
      {"#" + std::string(131, 'A'), "is not canonical base64"},
  };
  for (const auto& c : cases) {
    // The second argument names the thing being checked and comes back at the front of the error,
    // as in "artifact content is not canonical base64".
    const auto verdict = nd::agent::validate_nip44_v2_content(c.content, "artifact");
    // A failure prints only the first eight characters and the size, because a content can run to
    // more than 87000 characters.
    EXPECT_EQ(verdict ? "" : verdict.error(), c.fault.empty() ? "" : "artifact content " + c.fault)
        << c.content.substr(0, 8) << " " << c.content.size();
  }
}

TEST(GiftWraps, SealsWrapsAndRemoteSigning) {
  struct Case {
    std::uint16_t kind;
    std::vector<Tag> tags;
    std::string content;
    // Unlike the draft table, this one holds the finished text, because the recipient error does
    // not go through refusal() and the others do.
    std::string message;  // the display text, "" when accepted
  };
  const std::string seal_tags = refusal("a seal has no tags, or one expiration tag");
  const std::string recipient = "gift wrap recipient must be 64 lowercase hexadecimal characters";
  const std::string peer = refusal("a remote-signing event has one p-tagged peer");
  // A seal takes no tag except one expiration, whose value must fit 64 unsigned bits:
  // 18446744073709551616 is 2^64, one past the largest. Leading zeros, a plus sign and extra tag
  // elements are accepted. A gift wrap tolerates unrelated tags but needs exactly one p tag, so
  // even the same key twice is refused. For remote signing the p value must also be a possible
  // curve coordinate, not just 64 hex digits.
  const std::vector<Case> cases = {
      {13, {}, kSealed, ""},
      {13, {{"expiration", "0"}}, kSealed, ""},
      {13, {{"expiration", "007"}}, kSealed, ""},
      {13, {{"expiration", "+5", "ignored"}}, kSealed, ""},
      {13, {{"expiration", "18446744073709551616"}}, kSealed, seal_tags},
      {13, {{"expiration", "-1"}}, kSealed, seal_tags},
      {13, {{"expiration", ""}}, kSealed, seal_tags},
      {13, {{"expiration"}}, kSealed, seal_tags},
      {13, {{"expiration", "1"}, {"x"}}, kSealed, seal_tags},
      {13, {{"p", hex64()}}, kSealed, seal_tags},
      {13, {}, "#" + kSealed.substr(1), refusal("seal content must be NIP-44 ciphertext")},
      {14, {}, kSealed, refusal("a seal has kind 13")},
      {1059, {{"p", hex64()}, {"x"}}, kSealed, ""},
      {21059, {{"p", hex64()}}, kSealed, ""},
      {21059, {{"p", hex64()}, {"p", hex64()}}, kSealed, recipient},
      {21059, {{"p", hex64('A')}}, kSealed, recipient},
      {21059, {{"p", std::string(66, 'a')}}, kSealed, recipient},
      {21059, {{"p"}}, kSealed, recipient},
      {21059, {}, kSealed, recipient},
      {21059, {{"p", hex64()}}, std::string(131, 'A'), refusal("gift wrap content must be NIP-44 ciphertext")},
      {1058, {{"p", hex64()}}, kSealed, refusal("a gift wrap has kind 1059 or 21059")},
      {24133, {{"p", kPoint}}, kSealed, ""},
      {24133, {{"p", std::string(64, 'f')}}, kSealed, peer},  // above the field prime
      {24133, {{"p", kPoint}, {"p", kPoint}}, kSealed, peer},
      {24133, {{"p"}}, kSealed, peer},
      {24133,
       {{"p", kPoint}},
       std::string(132, 'A').replace(5, 1, "-"),
       refusal("remote-signing content must be NIP-44 ciphertext")},
      {24134, {{"p", kPoint}}, kSealed, refusal("a remote-signing event has kind 24133")},
  };
  for (const auto& c : cases) {
    const auto e = make_event(c.kind, c.tags, c.content);
    std::string got;
    // The near-miss kinds 14 and 24134 are routed by hand to the validator they are meant to fail.
    // A new wrong-kind case has to be added to these conditions, or it falls through to
    // validate_wrap and gets the gift wrap message.
    if (c.kind == 13 || c.kind == 14) got = verdict_of(nd::gift_wrap::validate_seal(e));
    else if (c.kind == 24133 || c.kind == 24134) got = verdict_of(nd::remote_sign::validate_remote_signing(e));
    else got = verdict_of(nd::gift_wrap::validate_wrap(e));
    EXPECT_EQ(got, c.message) << c.kind << " " << c.message;
  }
  EXPECT_TRUE(nd::remote_sign::hex_pubkey(kPoint).has_value());
  EXPECT_FALSE(nd::remote_sign::hex_pubkey(std::string(64, 'F')).has_value());
}

TEST(Deletions, RequestedIdsAndOwnAddresses) {
  // hex64('b') is the author make_event gives the request, as the pubkey check below confirms; the
  // foreign address differs from this one only in its pubkey.
  const std::string own = "30023:" + hex64('b') + ":post";
  const std::string foreign = "30023:" + hex64('9') + ":post";
  // Unusable tags are dropped without failing the request. Of the seven, the malformed id, the
  // bare e tag, the junk address and the other author's address disappear, and the repeated id
  // collapses in the set, leaving one id and one address.
  auto request = nd::deletion::DeletionRequest::from_event(make_event(
      5, {{"e", hex64('1')}, {"e", "bad"}, {"e", hex64('1')}, {"a", own}, {"a", foreign}, {"a", "junk"}, {"e"}}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->event_ids, (std::set<std::string>{hex64('1')}));
  // This must stop the test on a wrong size, since the next line dereferences begin(), which is
  // invalid for an empty container.
  ASSERT_EQ(request->addresses.size(), 1u);
  EXPECT_EQ(request->addresses.begin()->d, "post");
  EXPECT_EQ(request->pubkey, hex64('b'));
  // A wrong kind is the one thing here that fails the whole request, with a message of its own
  // that does not use the refusal() wording.
  EXPECT_EQ(verdict_of(nd::deletion::DeletionRequest::from_event(make_event(1))),
            "event is not a kind 5 deletion request");
}

}  // namespace
