/*
 * Checks which encrypted direct messages, gift wraps and inbox relay lists are accepted, and the
 * exact error text for those refused. Tables pair an input with the message it must produce, and
 * an empty message stands for acceptance wherever the result goes through failure(). Events come
 * from one builder whose default content is well formed, so a row about tags or kind cannot fail
 * on its content by accident.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nostr/nip04.h"
#include "nostr/nip17.h"

namespace {

using nostr::domain::error::DomainError;
using nostr::domain::event::Event;
using nostr::domain::event::Tag;

const std::string kHex(64, 'a');
const std::string kBlock = "AAAAAAAAAAAAAAAAAAAAAA==";  // 16 zero bytes

Event event(std::uint16_t kind, std::vector<Tag> tags, std::string content = kBlock + "?iv=" + kBlock) {
  Event e;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  return e;
}

std::string failure(const std::expected<void, DomainError>& r) { return r ? "" : r.error().message(); }

TEST(Nip04, DirectMessageChecksInOrder) {
  const std::string upper_hex(64, 'A');
  struct Case {
    Event e;
    std::string message;
  };
  // Tags are counted by name before their values matter: {"p"} beside a full p tag makes two and
  // fails the count, while a lone {"p"} passes the count and fails as a recipient. Unknown and
  // empty tags are ignored.
  const std::vector<Case> cases = {
      {event(4, {{"p", kHex}}), ""},
      {event(4, {{"p", kHex}, {"e", kHex}, {"x"}, {}}), ""},
      {event(1, {{"p", kHex}}), "invalid event: NIP-04 direct message must have kind 4"},
      {event(4, {}), "invalid event: NIP-04 direct message requires exactly one p tag"},
      {event(4, {{"p"}, {"p", kHex}}), "invalid event: NIP-04 direct message requires exactly one p tag"},
      {event(4, {{"p"}}), "invalid event: NIP-04 recipient must be a 32-byte hex public key"},
      {event(4, {{"p", upper_hex}}), "invalid event: NIP-04 recipient must be a 32-byte hex public key"},
      {event(4, {{"p", kHex}, {"e", kHex}, {"e", kHex}}), "invalid event: NIP-04 direct message has at most one e tag"},
      {event(4, {{"p", kHex}, {"e", "x"}}), "invalid event: NIP-04 reply must be a 32-byte hex event id"},
      {event(4, {{"p", kHex}}, "nothing"), "invalid event: NIP-04 content must carry ?iv="},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(nostr::nip04::direct_message(c.e)), c.message) << c.message;
}

TEST(Nip04, ContentAndItsBase64) {
  auto ok = nostr::nip04::split_content(kBlock + "?iv=" + kBlock);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ciphertext.size(), 16u);

  // 44 characters with one pad decode to 32 bytes. That is two whole blocks, fine as ciphertext,
  // but too long for an IV, which is how the table below reuses it.
  const std::string thirty_two = std::string(43, 'A') + "=";
  EXPECT_TRUE(nostr::nip04::split_content(thirty_two + "?iv=" + kBlock).has_value());
  struct Case {
    std::string content, message;
  };
  // 32 letters without padding are good base64 but decode to 24 bytes, one and a half blocks, so
  // that row fails on size and not on encoding.
  const std::vector<Case> cases = {
      {"?iv=" + kBlock, "NIP-04 content must be base64"},
      {kBlock + "?iv=" + kBlock + "?iv=" + kBlock, "NIP-04 content must carry one ?iv="},
      {kBlock, "NIP-04 content must carry ?iv="},
      {std::string(32, 'A') + "?iv=" + kBlock, "NIP-04 ciphertext must be whole blocks and the IV must be 16 bytes"},
      {kBlock + "?iv=" + thirty_two, "NIP-04 ciphertext must be whole blocks and the IV must be 16 bytes"},
      {kBlock + "?iv=" + kBlock + "\xc3\xa9", "NIP-04 content must be base64"},
  };
  for (const auto& c : cases) {
    auto r = nostr::nip04::split_content(c.content);
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_EQ(r.error(), nostr::nip04::invalid(c.message));
  }

  // Padding may close a group before the end of the text: "AA==" gives one byte and "AAAA" three,
  // four in all.
  EXPECT_EQ(nostr::nip04::decode_base64("AA==AAAA").value().size(), 4u);
  // A and B stand for 000000 and 000001. The first eight bits make the byte 0, and the four left
  // over, 0001, are dropped instead of refused.
  EXPECT_EQ(nostr::nip04::decode_base64("AB==").value(), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(nostr::nip04::decode_base64("AAA=").value().size(), 2u);
  for (std::string_view bad : {"", "A===", "AA=A", "AAA", "AA!A", "=AAA"}) {
    EXPECT_FALSE(nostr::nip04::decode_base64(bad).has_value()) << bad;
  }
}

TEST(Nip17, GiftWrapRecipient) {
  // The same tags that a direct message refuses: a p tag without value does not count here.
  EXPECT_EQ(failure(nostr::nip17::validate_gift_wrap(event(1059, {{"p"}, {"p", kHex}}))), "");
  EXPECT_EQ(failure(nostr::nip04::direct_message(event(4, {{"p"}, {"p", kHex}}))),
            "invalid event: NIP-04 direct message requires exactly one p tag");
  struct Case {
    Event e;
    std::string message;
  };
  const std::vector<Case> cases = {
      {event(1, {{"p", kHex}}), "invalid event: a gift wrap has kind 1059"},
      {event(1059, {}), "invalid event: gift wraps require exactly one p-tagged recipient"},
      {event(1059, {{"p", kHex}, {"p", kHex}}), "invalid event: gift wraps require exactly one p-tagged recipient"},
      {event(1059, {{"p", std::string(64, 'A')}}), "gift wrap recipient must be 64 lowercase hexadecimal characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(nostr::nip17::validate_gift_wrap(c.e)), c.message);
}

TEST(Nip17, InboxRelays) {
  // A relay tag without a value is skipped, not refused, and a bare scheme counts as a relay.
  auto relays = nostr::nip17::inbox_relays(event(10050, {{"relay", "wss://a.example"}, {"relay"}, {"relay", "ws://"}}));
  ASSERT_TRUE(relays.has_value());
  EXPECT_EQ(*relays, (std::vector<std::string>{"wss://a.example", "ws://"}));
  EXPECT_EQ(failure(nostr::nip17::validate_inbox(event(3, {{"relay", "wss://a"}}))),
            "invalid event: an inbox list has kind 10050");
  const std::string refused = "invalid event: kind 10050 requires valid ws:// or wss:// relay tags";
  // One bad relay refuses the whole list. The byte escapes are U+3000 and U+0085, whitespace
  // outside ASCII, and the last URL is 6 + 2043 = 2049 bytes long.
  const std::vector<std::vector<Tag>> bad = {
      {},
      {{"relay"}},
      {{"relay", "wss://a"}, {"relay", "https://a"}},
      {{"relay", "WSS://a"}},
      {{"relay", "wss://a b"}},
      {{"relay", "wss://a\xe3\x80\x80"}},
      {{"relay", "wss://a\xc2\x85"}},
      {{"relay", "wss://" + std::string(2043, 'a')}},
  };
  for (const auto& tags : bad) EXPECT_EQ(failure(nostr::nip17::validate_inbox(event(10050, tags))), refused);
  // 6 + 2042 = 2048 bytes is the longest URL accepted.
  EXPECT_TRUE(nostr::nip17::is_relay("wss://" + std::string(2042, 'a')));
  EXPECT_TRUE(nostr::nip17::is_relay("wss://caf\xc3\xa9"));
}

}  // namespace
