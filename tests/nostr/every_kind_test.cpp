// The checks that every event meets whatever its kind: hashtags, goal references,
// zap splits and the client tag; and the NIP-51 list reader behind the set check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/extras.h"
#include "nostr/domain/goal.h"
#include "nostr/domain/handler.h"
#include "nostr/domain/lists.h"
#include "nostr/domain/zap.h"

namespace {

namespace nd = nostr::domain;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

// verdict_of gives an empty string for an accepted event and the refusal text otherwise, so one
// string comparison checks both the outcome and the wording.
TEST(EveryKind, HashtagsAreLowerCase) {
  const std::string message = refusal("a t tag value is a lowercase hashtag");
  struct Case {
    std::vector<Tag> tags;
    bool ok;
  };
  // Case is judged by Unicode property and not by ASCII range. Digits, '#' and Japanese characters
  // have no upper case and pass, while É, Alpha and the Roman numeral are refused. A t tag with an
  // empty value, or with no value, is refused too, and one bad tag refuses the event even after a
  // good one.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"t", "bitcoin"}, {"t", "#nostr"}, {"t", "2024"}, {"t", "caf\u00e9"}, {"t", "\u65e5\u672c"}}, true},
      {{{"t", "with space!"}, {"T", "Upper"}}, true},  // only tags named t are read
      {{{"t", "\xff\xfe"}}, true},                     // ill-formed bytes are not letters
      {{{"t", "Bitcoin"}}, false},
      {{{"t", "caf\u00c9"}}, false},  // É
      {{{"t", "\u0391"}}, false},     // Greek capital alpha
      {{{"t", "x\u216b"}}, false},    // Roman numeral twelve has the Uppercase property
      {{{"t", ""}}, false},
      {{{"t"}}, false},
      {{{"t", "ok"}, {"t", "NO"}}, false},
  };
  for (const auto& c : cases) {
    // The failure label is the last element of the last tag. The empty check must stay, because
    // back() on an empty vector is undefined and the first case has no tags.
    EXPECT_EQ(verdict_of(nd::extras::lowercase_hashtags(make_event(1, c.tags))), c.ok ? "" : message)
        << (c.tags.empty() ? "" : c.tags.back().items.back());
  }
}

TEST(EveryKind, GoalReferences) {
  const std::string id = hex64('1');
  // The x tag is passed over, and the same goal named twice gives two references in tag order. A
  // missing relay reads as nullopt, not as an empty string.
  auto refs = nd::goal::open_goal_references(make_event(1, {{"goal", id}, {"x"}, {"goal", id, "wss://a"}}));
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<nd::goal::GoalReference>{{id, std::nullopt}, {id, "wss://a"}}));
  // An event without goal tags succeeds with an empty list; absence is no refusal.
  EXPECT_TRUE(nd::goal::open_goal_references(make_event(1))->empty());

  const std::string id_message = "a goal reference is an event id";
  const std::string relay_message = "a goal reference relay is ws:// or wss://";
  struct Case {
    Tag tag;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"goal"}, id_message},
      {{"goal", id, "wss://a", "x"}, id_message},
      {{"goal", hex64('A')}, id_message},
      {{"goal", "abc"}, id_message},
      {{"goal", id, "https://a"}, relay_message},
      {{"goal", id, "ws://a"}, relay_message},  // six bytes
      {{"goal", id, "ws://"}, relay_message},
      {{"goal", id, ""}, relay_message},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::goal::open_goal_references(make_event(1, {c.tag}))), refusal(c.message)) << c.message;
  }
}

TEST(EveryKind, ZapSplitDividesExactly) {
  const std::string a = hex64('1'), b = hex64('2'), c = hex64('3');
  // Returns just the amounts, in tag order. It uses EXPECT_TRUE because the ASSERT macros return
  // without a value, which does not compile in a lambda that returns a vector. A refused split
  // therefore records a failure and gives an empty vector, and the if below keeps it from being
  // dereferenced.
  auto parts = [](const std::vector<Tag>& tags, std::uint64_t amount) {
    std::vector<std::uint64_t> out;
    auto shares = nd::zap::zap_split(make_event(1, tags), amount);
    EXPECT_TRUE(shares) << verdict_of(shares);
    if (shares) {
      for (const auto& s : *shares) out.push_back(s.amount_msat);
    }
    return out;
  };
  using Parts = std::vector<std::uint64_t>;
  // With no weights at all the shares are equal: 100 / 3 gives 33 each, and the one msat left over
  // goes to the first receiver.
  EXPECT_EQ(parts({{"zap", a, "wss://r"}, {"zap", b, "wss://r"}, {"zap", c, "wss://r"}}, 100), (Parts{34, 33, 33}));
  // Rounding down gives 66 and 33, which is 99; the missing unit makes the first share 67.
  EXPECT_EQ(parts({{"zap", a, "wss://r", "2"}, {"zap", b, "wss://r", "1"}}, 100), (Parts{67, 33}));
  EXPECT_EQ(parts({{"zap", a, "wss://r", "0"}, {"zap", b, "wss://r", "3"}}, 10), (Parts{0, 10}));
  // When the weights sum to zero nobody is paid, so the parts add up to 0 and not to 100. This is
  // the one case here where the amount is not fully divided, and it must not reach a division by
  // the sum.
  EXPECT_EQ(parts({{"zap", a, "wss://r", "0"}, {"zap", b, "wss://r", "0"}}, 100), (Parts{0, 0}));
  // A tag without a weight among weighted ones weighs nothing.
  EXPECT_EQ(parts({{"zap", a, "wss://r"}, {"zap", b, "wss://r", "5"}}, 7), (Parts{0, 7}));
  EXPECT_EQ(parts({{"zap", a, "wss://r"}, {"zap", b, "wss://r"}}, 0), (Parts{0, 0}));
  EXPECT_TRUE(parts({}, 100).empty());
  // Weights and amounts at the top of 64 bits: the sum and the products need 128.
  const std::string max = "18446744073709551615";
  // Three equal weights split 2^64 - 1 without a remainder, since it is divisible by 3.
  EXPECT_EQ(parts({{"zap", a, "wss://r", max}, {"zap", b, "wss://r", max}, {"zap", c, "wss://r", max}},
                  18446744073709551615ull),
            (Parts{6148914691236517205ull, 6148914691236517205ull, 6148914691236517205ull}));
  // The weights sum to 2^64. Rounded down, the first share is 2^64 - 2 with remainder 1, and the
  // second is 0 with remainder 2^64 - 1. The leftover unit still goes to the first, so leftovers
  // follow tag order and not the largest remainder.
  EXPECT_EQ(parts({{"zap", a, "wss://r", max}, {"zap", b, "wss://r", "1"}}, 18446744073709551615ull),
            (Parts{18446744073709551615ull, 0}));

  auto weights = nd::zap::zap_split(make_event(1, {{"zap", a, "ws://", "4", "ignored"}}), 0);
  ASSERT_TRUE(weights);
  EXPECT_EQ(weights->front(), (nd::zap::ZapShare{a, "ws://", 4, 0}));

  const std::string receiver = "a zap receiver is 32 lowercase hex bytes";
  const std::string relay = "a zap receiver lists a ws:// or wss:// relay";
  const std::string weight = "a zap weight is a non-negative integer";
  struct Case {
    Tag tag;
    std::string message;
  };
  // A tag with no receiver element gets the receiver message, but a receiver that is present and
  // malformed is reported last, after relay and weight. Weights are plain decimal: a leading zero,
  // a sign or an empty string is refused, and so is 2^64, one above the largest value.
  const std::vector<Case> cases = {
      {{"zap"}, receiver},
      {{"zap", a}, relay},
      {{"zap", "bad", "https://r"}, relay},  // the relay is judged before the receiver
      {{"zap", a, "wss://r s"}, relay},
      {{"zap", "bad", "wss://r", "01"}, weight},  // and the weight too
      {{"zap", a, "wss://r", "-1"}, weight},
      {{"zap", a, "wss://r", ""}, weight},
      {{"zap", a, "wss://r", "18446744073709551616"}, weight},
      {{"zap", hex64('A'), "wss://r"}, receiver},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::zap::zap_split(make_event(1, {c.tag}), 0)), refusal(c.message)) << c.message;
  }
  // The caller supplies the refusal text; 63 digits are one too few for a key.
  EXPECT_EQ(verdict_of(nd::zap::pubkey(std::string(63, 'a'), "mine")), refusal("mine"));
}

TEST(EveryKind, ClientTag) {
  const std::string address = "31990:" + hex64() + ":app-id";
  // The result has two layers: the outer one tells refusal from success, the inner one whether the
  // event has a client tag. Both must be checked before the tag is read.
  auto none = nd::handler::open_client_tag(make_event(1));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto full = nd::handler::open_client_tag(make_event(1, {{"client", "My App", address, "wss://relay"}}));
  ASSERT_TRUE(full && full->has_value()) << verdict_of(full);
  EXPECT_EQ((*full)->name, "My App");
  EXPECT_EQ((*full)->address.d, "app-id");
  EXPECT_EQ((*full)->relay, "wss://relay");
  auto empty_relay = nd::handler::open_client_tag(make_event(1, {{"client", "a", address, ""}}));
  ASSERT_TRUE(empty_relay && empty_relay->has_value());
  EXPECT_FALSE((*empty_relay)->relay.has_value());

  const std::string shape = "a client tag names the application, a 31990 address, and an optional relay";
  const std::string handler = "a handler address is 31990:pubkey:identifier";
  struct Case {
    std::vector<Tag> tags;
    std::string message;
  };
  // Two client tags are refused even when identical. An address with an empty identifier fails as
  // an address, while an identifier with a space gets its own message.
  const std::vector<Case> cases = {
      {{{"client", "a", address}, {"client", "a", address}}, "an event has one client tag"},
      {{{"client", "a"}}, shape},
      {{{"client", "a", address, "wss://r", "x"}}, shape},
      {{{"client", "", address}}, shape},
      {{{"client", std::string(257, 'n'), address}}, shape},
      {{{"client", "a", "31989:" + hex64() + ":x"}}, handler},
      {{{"client", "a", "31990:" + hex64() + ":"}}, handler},
      {{{"client", "a", "not an address"}}, handler},
      {{{"client", "a", "31990:" + hex64() + ":two words"}},
       "a handler identifier contains 1 to 256 characters and no whitespace"},
      {{{"client", "a", address, "https://r"}}, "a handler relay hint must be ws:// or wss://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::handler::open_client_tag(make_event(1, c.tags))), refusal(c.message)) << c.message;
  }
  // 256 characters is the longest name accepted; the 257 in the table above is the first length
  // refused.
  EXPECT_TRUE(nd::handler::open_client_tag(make_event(1, {{"client", std::string(256, 'n'), address}})));
  auto no_relay = nd::handler::optional_relay("");
  ASSERT_TRUE(no_relay);
  EXPECT_FALSE(no_relay->has_value());
}

TEST(Nip51Lists, SetsNameThemselves) {
  using nd::lists::ListItem;
  using nd::lists::PrivateContent;
  // For d and title the first tag with a value wins, and the later ones neither replace it nor
  // turn up as items. An image tag without a value leaves the image unset.
  auto list = nd::lists::open_list(make_event(30000, {{"d", "friends"},
                                                      {"title", "Friends"},
                                                      {"title", "later"},
                                                      {"image"},
                                                      {"p"},
                                                      {"x", "1"},
                                                      {"p", hex64(), "wss://r", "bob"},
                                                      {},
                                                      {"Title", "t"},
                                                      {"d", "second"}}));
  ASSERT_TRUE(list) << verdict_of(list);
  EXPECT_EQ(list->identifier, "friends");
  EXPECT_EQ(list->title, "Friends");
  EXPECT_FALSE(list->image.has_value());
  EXPECT_EQ(list->private_content, PrivateContent::Absent);
  // Items keep tag order. A bare p tag still becomes an item with an empty key, the empty tag is
  // dropped, and "Title" is an unknown name because tag names are case-sensitive.
  const std::vector<ListItem> items = {
      {ListItem::Pubkey{"", std::nullopt, std::nullopt}},
      {ListItem::Other{"x", "1"}},
      {ListItem::Pubkey{hex64(), "wss://r", "bob"}},
      {ListItem::Other{"Title", "t"}},
  };
  EXPECT_EQ(list->items, items);

  struct Case {
    std::uint16_t kind;
    std::vector<Tag> tags;
    std::string message;  // "" when read
  };
  const std::string no_d = "a set names itself in a d tag";
  const std::string mute = "a kind-mute set's d tag is the muted kind number";
  // Kinds 10000 and 3 are read without a d tag, but a set needs one. For kind 30007 the d value
  // must parse as a number from 0 to 65535; a leading plus and leading zeros are allowed.
  const std::vector<Case> cases = {
      {10000, {}, ""},
      {3, {}, ""},
      {30000, {}, no_d},
      {30000, {{"d"}}, no_d},
      {30000, {{"d", ""}, {"d", "later"}}, no_d},  // the first d with a value decides
      {30007, {{"d", "1"}}, ""},
      {30007, {{"d", "+7"}}, ""},
      {30007, {{"d", "0007"}}, ""},
      {30007, {{"d", "65535"}}, ""},
      {30007, {{"d", "-1"}}, mute},
      {30007, {{"d", "65536"}}, mute},
      {30007, {{"d", "7a"}}, mute},
      {30007, {{"d", "+"}}, mute},
      {30001, {{"d", "x"}}, "the kind is not a NIP-51 list or set"},
      {10021, {}, "the kind is not a NIP-51 list or set"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::lists::open_list(make_event(c.kind, c.tags))), c.message.empty() ? "" : refusal(c.message))
        << c.kind << " " << c.message;
  }

  // The form is told from the text alone, without decrypting: "?iv=" marks NIP-04, and other
  // non-empty text counts as NIP-44, even plain words.
  for (auto [content, shape] : {std::pair{"", PrivateContent::Absent}, std::pair{"abc?iv=def", PrivateContent::Nip04},
                                std::pair{"plain words", PrivateContent::Nip44}}) {
    EXPECT_EQ(nd::lists::open_list(make_event(10000, {}, content))->private_content, shape) << content;
  }

  // False does not mean unreadable: 10000 and 3 are not sets, yet open_list reads them above.
  const std::vector<std::pair<std::uint16_t, bool>> set_kinds = {
      {30000, true}, {30001, false}, {30002, true},  {30008, true}, {30009, false}, {30014, false},
      {30015, true}, {30016, false}, {30030, true},  {30063, true}, {30267, true},  {39088, false},
      {39089, true}, {39090, false}, {39091, false}, {39092, true}, {10000, false}, {3, false},
  };
  for (auto [kind, set] : set_kinds) EXPECT_EQ(nd::lists::is_set_kind(kind), set) << kind;

  // Items by name, with missing elements.
  using F = std::vector<std::string>;
  // An empty field list has no name to go by, so it gives no item. Otherwise missing elements do
  // not prevent an item: a bare r gets an empty string, while the emoji's second value and the
  // value of an unknown name stay unset. Surplus elements, such as the group's fifth, are dropped.
  EXPECT_FALSE(ListItem::from_fields(F{}).has_value());
  EXPECT_EQ(*ListItem::from_fields(F{"emoji", "smile"}), (ListItem{ListItem::Emoji{"smile", std::nullopt}}));
  EXPECT_EQ(*ListItem::from_fields(F{"group", "g", "wss://r", "Name", "more"}),
            (ListItem{ListItem::Group{"g", "wss://r", "Name"}}));
  EXPECT_EQ(*ListItem::from_fields(F{"r"}), (ListItem{ListItem::Reference{""}}));
  EXPECT_EQ(*ListItem::from_fields(F{"word", "w"}), (ListItem{ListItem::Word{"w"}}));
  EXPECT_EQ(*ListItem::from_fields(F{"other"}), (ListItem{ListItem::Other{"other", std::nullopt}}));
}

}  // namespace
