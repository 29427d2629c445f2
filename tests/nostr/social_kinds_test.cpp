// Social readers: follow lists, web bookmarks, forum threads, profile identity
// links, profile extras, badges, reports and labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/badge.h"
#include "nostr/domain/bookmark.h"
#include "nostr/domain/extras.h"
#include "nostr/domain/follow.h"
#include "nostr/domain/label.h"
#include "nostr/domain/profile_link.h"
#include "nostr/domain/report.h"
#include "nostr/domain/thread.h"

namespace {

namespace nd = nostr::domain;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

// Pins which p tags are read, how missing values come out and which check answers first.
// verdict_of gives an empty string for a successful read and the refusal text otherwise, so the
// same helper serves both the failure messages and the refusal tables in this suite.
TEST(FollowLists, PTags) {
  const std::vector<Tag> tags = {{"p", hex64('1')}, {"x"}, {"p", hex64('2'), "", "bob"}, {"p", hex64('3'), "wss://r"}};
  auto follows = nd::follow::parse_follow_list(tags);
  ASSERT_TRUE(follows) << verdict_of(follows);
  // The x tag is skipped without refusal and tag order is kept. A missing relay or petname becomes
  // an empty string, so {"p", key} and {"p", key, ""} cannot be told apart afterwards; bob's tag
  // needs the empty relay to put the petname in fourth place.
  EXPECT_EQ(*follows, (std::vector<nd::follow::Follow>{
                          {hex64('1'), "", ""}, {hex64('2'), "", "bob"}, {hex64('3'), "wss://r", ""}}));
  // No tags at all is a valid empty follow list, not a refusal.
  EXPECT_TRUE(nd::follow::parse_follow_list({})->empty());

  // Shared by the too-short row (the tag name alone) and the too-long row (five values), so a p
  // tag holds two to four values counting its name.
  const std::string shape = "NIP-02 p tag must name a pubkey, an optional relay, and an optional petname";
  struct Case {
    std::vector<Tag> tags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"p"}}, shape},
      {{{"p", hex64(), "", "", "x"}}, shape},
      {{{"p", hex64('A')}}, "NIP-02 follow pubkey must be 32 lowercase hex bytes"},
      {{{"p", hex64()}, {"p", hex64(), "https://bad"}}, "NIP-02 follow list names a pubkey twice"},
      {{{"p", hex64(), "ws://"}}, "NIP-02 relay must be empty or a ws:// or wss:// URL"},
      {{{"p", hex64(), "wss://"}}, "NIP-02 relay must be empty or a ws:// or wss:// URL"},
      {{{"p", hex64(), "https://r"}}, "NIP-02 relay must be empty or a ws:// or wss:// URL"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed message tells which row
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(verdict_of(nd::follow::parse_follow_list(c.tags)), refusal(c.message)) << c.message;
}

TEST(WebBookmarks, IdentifierForms) {
  // The timestamp "0" must come out as the number 0 and not as absent. Both t tags are kept in
  // order, and the event content becomes the last field.
  auto bookmark = nd::bookmark::open_bookmark(make_event(
      39701, {{"d", "example.com/a"}, {"published_at", "0"}, {"t", "x"}, {"t", "y"}, {"title", "T"}}, "note"));
  ASSERT_TRUE(bookmark) << verdict_of(bookmark);
  EXPECT_EQ(*bookmark, (nd::bookmark::Bookmark{"example.com/a", 0, {"x", "y"}, "T", "note"}));

  struct Case {
    std::vector<Tag> tags;
    std::string message;  // "" when read
  };
  const std::vector<Case> cases = {
      {{{"d", "http://example.com/a"}}, ""},
      {{{"d", "example.com"}}, ""},
      {{{"d", "https://example.com/a"}},
       "a bookmark d tag omits the characters before the hostname when the scheme is https"},
      {{{"d", "https://user@example.com"}},
       "a bookmark d tag omits the characters before the hostname when the scheme is https"},
      {{{"d", "https://"}}, "a bookmark URI names a host"},
      {{{"d", "https:///path"}}, "a bookmark URI names a host"},
      {{{"d", "https://user@"}}, "a bookmark URI names a host"},
      {{{"d", "http:///a"}}, "a bookmark URI names a host"},
      {{{"d", "ftp://example.com"}}, "a bookmark d tag omits the https scheme and keeps other schemes intact"},
      {{{"d", "/path"}}, "a bookmark d tag omits the https scheme and keeps other schemes intact"},
      {{{"d", "a b"}}, "a bookmark URI contains 1 to 2048 characters and no whitespace"},
      {{{"d", ""}}, "a bookmark URI contains 1 to 2048 characters and no whitespace"},
      {{{"d", std::string(2049, 'a')}}, "a bookmark URI contains 1 to 2048 characters and no whitespace"},
      {{}, "a web bookmark has one d tag"},
      {{{"d"}}, "a web bookmark has one d tag"},
      {{{"d", "a"}, {"d", "a"}}, "a web bookmark has one d tag"},
      {{{"d", "a"}, {"published_at", "01"}}, "a bookmark published_at is one unix timestamp"},
      {{{"d", "a"}, {"published_at", "+1"}}, "a bookmark published_at is one unix timestamp"},
      {{{"d", "a"}, {"published_at", ""}}, "a bookmark published_at is one unix timestamp"},
      {{{"d", "a"}, {"t", ""}}, "a bookmark topic is non-empty"},
      {{{"d", "a"}, {"title", "a"}, {"title", "b"}}, "a bookmark title is one non-empty value"},
  };
  // An empty message marks a row that must be read, which lets accepted and refused forms sit in
  // one table.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::bookmark::open_bookmark(make_event(39701, c.tags))),
              c.message.empty() ? "" : refusal(c.message))
        << c.message;
  }
  // Builds a d value from a full URL by dropping both the https scheme and the user part, the two
  // things the table refuses in a finished d tag. value_or turns a failed conversion into a plain
  // mismatch instead of a dereference of an empty result.
  EXPECT_EQ(nd::bookmark::bookmark_identifier("https://user@example.com/a").value_or(""), "example.com/a");
  EXPECT_EQ(verdict_of(nd::bookmark::open_bookmark(make_event(1, {{"d", "a"}}))),
            refusal("a web bookmark has kind 39701"));
}

TEST(ForumThreads, Title) {
  // A missing title is allowed and stays distinct from an empty one, which is refused below.
  EXPECT_EQ(nd::thread::open_thread(make_event(11, {}, "body"))->title, std::nullopt);
  // The first title tag decides. The second one has no value, yet the thread is still read as
  // "Hi".
  EXPECT_EQ(nd::thread::open_thread(make_event(11, {{"title", "Hi"}, {"title"}}))->title, "Hi");
  // The same rule from the other side: an empty first title is refused, and the usable later one
  // does not rescue it.
  EXPECT_EQ(verdict_of(nd::thread::open_thread(make_event(11, {{"title", ""}, {"title", "later"}}))),
            refusal("a title tag names the thread"));
  EXPECT_EQ(verdict_of(nd::thread::open_thread(make_event(12))), refusal("a forum thread is kind 11"));
}

TEST(ProfileLinks, ClaimsByPlatform) {
  // Case folding depends on the platform. For github both identity and proof are lowercased, so
  // "ABC123" becomes "abc123"; for the unlisted platform example.org the identity is lowercased
  // but "Proof" keeps its capital. Values after the proof are carried along in order.
  auto links = nd::profile_link::open_profile_links(
      make_event(10011, {{"i", "github:SemiSol", "ABC123", "x", "y"}, {"i", "example.org:Me", "Proof"}}));
  ASSERT_TRUE(links) << verdict_of(links);
  EXPECT_EQ(links->claims[0], (nd::profile_link::IdentityClaim{"github", "semisol", "abc123", {"x", "y"}}));
  EXPECT_EQ(links->claims[1], (nd::profile_link::IdentityClaim{"example.org", "me", "Proof", {}}));

  const std::string shape = "an identity tag needs a platform:identity and a proof";
  const std::string platform = "an identity claim does not match its platform";
  struct Case {
    Tag tag;
    std::string message;  // "" when accepted
  };
  // The general tag shape is tested first, then the platform's own rules. Capitals in the platform
  // name are a shape error, although capitals in the identity are folded. The platform rows vary
  // one part at a time: a 40-character github name, a 16-character twitter name, a proof with
  // characters the platform does not use, a mastodon host without a proper dot, or a telegram
  // proof without a numeric message after the slash.
  const std::vector<Case> cases = {
      {{"i", "twitter:jack_1", "20"}, ""},
      {{"i", "mastodon:bitcoinhackers.org/@semisol", "109"}, ""},
      {{"i", "telegram:1087295469", "nostrdirectory/770"}, ""},
      {{"i", "telegram:1", "Nostr_Dir/1"}, ""},
      {{"i", "github:a"}, shape},
      {{"i", "github", "p"}, shape},
      {{"i", ":me", "p"}, shape},
      {{"i", "github:", "p"}, shape},
      {{"i", "github:me", ""}, shape},
      {{"i", "GitHub:me", "p"}, shape},
      {{"i", "git hub:me", "p"}, shape},
      {{"i", "github:" + std::string(40, 'a'), "ab"}, platform},
      {{"i", "github:me-", "ab"}, platform},
      {{"i", "github:me", "xyz"}, platform},
      {{"i", "twitter:" + std::string(16, 'a'), "1"}, platform},
      {{"i", "twitter:me", "1a"}, platform},
      {{"i", "mastodon:example.org", "1"}, platform},
      {{"i", "mastodon:example/@me", "1"}, platform},
      {{"i", "mastodon:a..org/@me", "1"}, platform},
      {{"i", "mastodon:a.org/@me/x", "1"}, platform},
      {{"i", "telegram:1", "channel"}, platform},
      {{"i", "telegram:1", "channel/1a"}, platform},
  };
  // claim reads a single tag, so no event is built. The failure message prints c.tag[1], so a new
  // row needs at least two values.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::profile_link::claim(c.tag)), c.message.empty() ? "" : refusal(c.message)) << c.tag[1];
  }
  // Tags other than i are passed over, which leaves this event with no identities, and an empty
  // list is refused.
  EXPECT_EQ(verdict_of(nd::profile_link::open_profile_links(make_event(10011, {{"p", hex64()}}))),
            refusal("a profile link list names at least one identity"));
  // This event has no identities either, yet the kind message is expected: the kind is checked
  // before the claims are counted.
  EXPECT_EQ(verdict_of(nd::profile_link::open_profile_links(make_event(10012))),
            refusal("a profile link list has kind 10011"));
}

TEST(ProfileExtras, KindZeroContent) {
  auto extras = nd::extras::open_profile_extras(
      make_event(0, {},
                 R"({"name":"x","display_name":"","website":"https://","banner":"http://b","bot":false,)"
                 R"("birthday":{"year":1990,"month":13,"day":0}})"));
  ASSERT_TRUE(extras) << verdict_of(extras);
  EXPECT_EQ(extras->display_name, "");
  EXPECT_EQ(extras->website, "https://");
  // false must stay distinct from an absent flag, so callers can tell "said no" from "said
  // nothing".
  EXPECT_EQ(extras->bot, false);
  EXPECT_EQ(extras->birthday, (nd::extras::ProfileBirthday{1990, 13, 0}));
  // An empty birthday object gives a birthday with no fields set, while a missing key gives
  // nullopt. The two results must not be merged.
  auto empty = nd::extras::open_profile_extras(make_event(0, {}, R"({"birthday":{}})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->birthday, nd::extras::ProfileBirthday{});
  EXPECT_EQ(nd::extras::open_profile_extras(make_event(0, {}, "{}"))->birthday, std::nullopt);

  const std::string object = "kind 0 content is a JSON object";
  struct Case {
    std::string content;
    std::string message;
  };
  // Content has to be one JSON object from first byte to last, so trailing text and a leading byte
  // order mark are refused. The row with both a bad banner and a bad bot expects the URL message,
  // so URLs are checked first. Birthday numbers must be plain unsigned integers: 1990.0 and -0
  // fail although they are valid JSON, and 18446744073709551616 is 2^64, one more than 64 bits can
  // hold.
  const std::vector<Case> cases = {
      {"", object},
      {"null", object},
      {"[]", object},
      {"\"x\"", object},
      {"{} x", object},
      {"\xEF\xBB\xBF{}", object},
      {R"({"display_name":null})", "display_name is a string"},
      {R"({"website":1})", "a URL field is a string"},
      {R"({"website":"HTTPS://a"})", "website and banner are http:// or https:// URLs"},
      {R"({"website":"https://a","banner":"ftp://b","bot":"true"})", "website and banner are http:// or https:// URLs"},
      {R"({"bot":"true"})", "bot is a boolean"},
      {R"({"birthday":[]})", "birthday is an object"},
      {R"({"birthday":{"year":-1}})", "a birthday field is a number"},
      {R"({"birthday":{"month":1.5}})", "a birthday field is a number"},
      {R"({"birthday":{"year":1990.0}})", "a birthday field is a number"},
      {R"({"birthday":{"day":-0}})", "a birthday field is a number"},
      {R"({"birthday":{"day":null}})", "a birthday field is a number"},
      {R"({"birthday":{"year":18446744073709551616}})", "a birthday field is a number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::extras::open_profile_extras(make_event(0, {}, c.content))), refusal(c.message))
        << c.content;
  }
  // A later key wins.
  EXPECT_EQ(nd::extras::open_profile_extras(make_event(0, {}, R"({"bot":1,"bot":true})"))->bot, true);
  EXPECT_EQ(verdict_of(nd::extras::open_profile_extras(make_event(1, {}, "{}"))),
            refusal("profile extras belong to kind 0"));
}

TEST(Badges, DefinitionsAndAwards) {
  // Several thumbs are allowed, unlike images, and a thumb may omit its dimensions. 4294967295 is
  // the largest 32-bit unsigned value, so it must still parse.
  auto definition = nd::badge::open_badge_definition(make_event(30009, {{"d", "bravery"},
                                                                        {"name", "Medal"},
                                                                        {"image", "https://a/i.png", "1024x1024"},
                                                                        {"thumb", "https://a/t.png", "1x4294967295"},
                                                                        {"thumb", "https://a/u.png"}}));
  ASSERT_TRUE(definition) << verdict_of(definition);
  EXPECT_EQ(definition->image->dimensions, (std::pair<std::uint32_t, std::uint32_t>{1024, 1024}));
  EXPECT_EQ(definition->thumbs.size(), 2u);
  EXPECT_FALSE(definition->description.has_value());

  const std::string dims = "badge image dimensions are widthxheight";
  const std::string url = "a badge image is an http:// or https:// URL";
  struct Case {
    std::vector<Tag> tags;
    std::string message;
  };
  const std::vector<Case> definition_cases = {
      {{{"d", "x"}, {"image", "https://a"}, {"image", "https://a"}}, "a badge definition has one image"},
      {{{"thumb", "ftp://a"}}, url},  // the thumb before the missing d
      {{{"d", "x"}, {"thumb", "https://a", "0x10"}}, dims},
      {{{"d", "x"}, {"thumb", "https://a", "010x10"}}, dims},
      {{{"d", "x"}, {"thumb", "https://a", "+5x5"}}, dims},
      {{{"d", "x"}, {"thumb", "https://a", "5X5"}}, dims},
      {{{"d", "x"}, {"thumb", "https://a", "5x5x5"}}, dims},
      {{{"d", "x"}, {"thumb", "https://a", "1x4294967296"}}, dims},
      {{{"d", "x"}, {"image", "https://"}}, url},
      {{{"d", "x"}, {"image", "https:///path"}}, url},
      {{{"d", "x"}, {"image", "https://a/" + std::string(2039, 'p')}}, url},
      {{{"d", "x"}, {"image", "https://a/\u00a0"}}, url},
      {{}, "a badge address has one d tag"},
      {{{"d", std::string(257, 'x')}}, "a badge identifier contains 1 to 256 characters and no whitespace"},
      {{{"d", "a b"}}, "a badge identifier contains 1 to 256 characters and no whitespace"},
      {{{"d", "x"}, {"name", ""}}, "a badge name is one non-empty value"},
      {{{"d", "x"}, {"description", "a"}, {"description", "b"}}, "a badge description is one non-empty value"},
  };
  for (const auto& c : definition_cases) {
    EXPECT_EQ(verdict_of(nd::badge::open_badge_definition(make_event(30009, c.tags))), refusal(c.message)) << c.message;
  }
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\u00e9";  // 128 characters, 256 bytes
  EXPECT_TRUE(nd::badge::open_badge_definition(make_event(30009, {{"d", wide}})));

  // An address is kind, pubkey and identifier joined by colons; the award rows below break one of
  // these parts at a time.
  const std::string def = "30009:" + hex64() + ":bravery";
  // The same pubkey twice gives two recipients: awards do not merge or refuse repeats, while a
  // follow list refuses them.
  auto award = nd::badge::open_badge_award(
      make_event(8, {{"a", def, "ws://"}, {"p", hex64('1'), "wss://r"}, {"p", hex64('1')}}));
  ASSERT_TRUE(award) << verdict_of(award);
  EXPECT_EQ(award->recipients.size(), 2u);
  EXPECT_EQ(award->recipients[0].relay, "wss://r");

  // a tags are counted before they are parsed, so a valueless a beside a good one fails the count,
  // while a valueless a alone fails as an address. A 30008 address is a valid badge reference but
  // not an award target, hence its own message. A relay hint that is present but empty is refused
  // here, though a follow tag accepts it.
  const std::vector<Case> award_cases = {
      {{{"p", hex64()}}, "a badge award references one definition"},
      {{{"a"}, {"a", def}, {"p", hex64()}}, "a badge award references one definition"},
      {{{"a"}, {"p", hex64()}}, "a badge reference is a kind 30009 or 30008 address"},
      {{{"a", "30008:" + hex64() + ":s"}, {"p", hex64()}}, "a badge award references a kind 30009 definition"},
      {{{"a", "30023:" + hex64() + ":s"}, {"p", hex64()}}, "a badge reference is a kind 30009 or 30008 address"},
      {{{"a", "30009:" + hex64() + ":"}, {"p", hex64()}}, "a badge reference is a kind 30009 or 30008 address"},
      {{{"a", def, ""}, {"p", hex64()}}, "a badge relay hint must be ws:// or wss://"},
      {{{"a", def}, {"p"}}, "an awarded pubkey must be 32 lowercase hex bytes"},
      {{{"a", def}, {"p", hex64('A')}}, "an awarded pubkey must be 32 lowercase hex bytes"},
      {{{"a", def}, {"p", hex64(), "https://r"}}, "a badge relay hint must be ws:// or wss://"},
      {{{"a", def}}, "a badge award names at least one pubkey"},
  };
  for (const auto& c : award_cases) {
    EXPECT_EQ(verdict_of(nd::badge::open_badge_award(make_event(8, c.tags))), refusal(c.message)) << c.message;
  }
}

TEST(Badges, SetsAndProfileLists) {
  const std::string def = "30009:" + hex64() + ":bravery";
  const std::string set = "30008:" + hex64() + ":mine";
  const std::string award = hex64('e');
  // A badge is a definition a tag with an e tag right after it; only the first two tags form such
  // a pair. The set address is collected separately, and the e tag after x has no definition
  // before it, so it is dropped without refusal.
  auto profile = nd::badge::open_profile_badges(make_event(
      10008, {{"a", def}, {"e", award, "wss://r"}, {"a", def}, {"a", set}, {"x"}, {"e", award}, {"a", def}}));
  ASSERT_TRUE(profile) << verdict_of(profile);
  ASSERT_EQ(profile->badges.size(), 1u);  // the second definition is followed by an a tag; the last by nothing
  EXPECT_EQ(profile->badges[0].award_relay, "wss://r");
  EXPECT_EQ(profile->sets.size(), 1u);
  EXPECT_FALSE(profile->addressable);
  // The same kind serves two readers, and the d value chooses: profile_badges makes it a profile
  // list, here an empty one, and open_badge_set refuses that same event in the table below.
  auto addressable = nd::badge::open_profile_badges(make_event(30008, {{"d", "profile_badges"}}));
  ASSERT_TRUE(addressable);
  EXPECT_TRUE(addressable->addressable);

  struct Case {
    std::uint16_t kind;
    std::vector<Tag> tags;
    // True sends the row to open_badge_set, false to open_profile_badges.
    bool set_reader;
    std::string message;
  };
  // The first row shows that an e tag outside a pair still has its id checked, although a
  // well-formed one is dropped. For kind 30008 both readers need a d tag first. A badge set may
  // not refer to another set, while a profile list may.
  const std::vector<Case> cases = {
      {10008, {{"e", "bad"}}, false, "a badge award id must be 32 lowercase hex bytes"},
      {10008, {{"a", def}, {"e", award, ""}}, false, "a badge relay hint must be ws:// or wss://"},
      {10008, {{"a", "1:" + hex64() + ":x"}}, false, "a badge reference is a kind 30009 or 30008 address"},
      {30008, {}, false, "a badge address has one d tag"},
      {30008, {{"d", "other"}}, false, "a profile badge list has kind 10008"},
      {30009, {}, false, "a profile badge list has kind 10008"},
      {30008, {{"d", "mine"}, {"a", set}}, true, "a badge set names definition and award pairs"},
      {30008, {{"d", "profile_badges"}}, true, "a kind 30008 event with d profile_badges is a profile badge list"},
      {30008, {}, true, "a badge address has one d tag"},
      {10008, {{"d", "x"}}, true, "a badge set has kind 30008"},
  };
  for (const auto& c : cases) {
    const auto e = make_event(c.kind, c.tags);
    // The two readers return different types, so each result is reduced to its verdict text inside
    // the conditional.
    const auto got = c.set_reader ? verdict_of(nd::badge::open_badge_set(e))
                                  : verdict_of(nd::badge::open_profile_badges(e));
    EXPECT_EQ(got, refusal(c.message)) << c.message;
  }
  auto badge_set = nd::badge::open_badge_set(make_event(30008, {{"d", "mine"}, {"a", def}, {"e", award}}));
  ASSERT_TRUE(badge_set) << verdict_of(badge_set);
  EXPECT_EQ(badge_set->identifier, "mine");
  EXPECT_EQ(badge_set->badges.size(), 1u);
}

TEST(Reports, TargetsTypesAndServers) {
  // One typed target is enough for the whole report. The second p tag has no type and stays
  // without one; it does not inherit "other" from the first.
  auto report = nd::report::open_report(
      make_event(1984, {{"p", hex64('1'), "other"}, {"p", hex64('2')}, {"server", "https://blossom.example"}}, "why"));
  ASSERT_TRUE(report) << verdict_of(report);
  ASSERT_EQ(report->targets.size(), 2u);
  EXPECT_EQ(report->targets[0].report_type, "other");
  EXPECT_FALSE(report->targets[1].report_type.has_value());
  EXPECT_EQ(report->servers, (std::vector<std::string>{"https://blossom.example"}));

  const std::string long_type = "a report type is nudity, malware, profanity, illegal, spam, impersonation, or other";
  struct Case {
    std::vector<Tag> tags;
    std::string message;  // "" when read
  };
  // What else must be named depends on the target: a blob needs an e tag, and an event without a
  // blob needs a p tag, so x with e passes without any p. An empty type is refused even when
  // another tag has a good one. Types are case-sensitive, and a report with only a bad server tag
  // fails for lack of a target before the server is checked.
  const std::vector<Case> cases = {
      {{{"p", hex64(), "spam"}}, ""},
      {{{"e", hex64(), "illegal"}, {"p", hex64()}}, ""},
      {{{"x", hex64(), "malware"}, {"e", hex64()}}, ""},
      {{{"p", hex64(), "Spam"}}, long_type},
      {{{"p", hex64(), ""}, {"p", hex64(), "spam"}}, "a report type is empty"},
      {{{"p"}}, "a reported pubkey must be 32 lowercase hex bytes"},
      {{{"p", hex64('A'), "spam"}}, "a reported pubkey must be 32 lowercase hex bytes"},
      {{{"e", "x"}}, "a reported event id must be 32 lowercase hex bytes"},
      {{{"x"}}, "a reported blob hash must be 32 lowercase hex bytes"},
      {{{"server", "bad"}}, "a report names a p, e, or x tag"},
      {{{"p", hex64()}}, "a report type is the third value of the p, e, or x tag"},
      {{{"x", hex64(), "spam"}, {"p", hex64()}}, "a blob report also names the event in an e tag"},
      {{{"e", hex64(), "spam"}}, "a report names the user in a p tag"},
      {{{"p", hex64(), "spam"}, {"server", "https://"}}, "a report server tag is an http:// or https:// URL"},
      {{{"p", hex64(), "spam"}, {"server"}}, "a report server tag is an http:// or https:// URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::report::open_report(make_event(1984, c.tags))),
              c.message.empty() ? "" : refusal(c.message))
        << c.message;
  }
  EXPECT_EQ(verdict_of(nd::report::open_report(make_event(1985, {{"p", hex64(), "spam"}}))),
            refusal("a report has kind 1984"));
}

TEST(Labels, NamespacesMarksAndTargets) {
  // Without any L tag or mark the label falls into the "ugc" namespace. Kind 1 labels itself, so
  // no target is needed.
  auto self = nd::label::open_labeling(make_event(1, {{"l", "spam"}}));
  ASSERT_TRUE(self) << verdict_of(self);
  EXPECT_EQ(self->labels, (std::vector<nd::label::Label>{{"spam", "ugc", std::nullopt}}));
  EXPECT_TRUE(self->self_reported);
  EXPECT_TRUE(self->targets.empty());

  // A namespace beginning with # ties the label to a tag name, stored without the #. The fourth
  // value of the l tag is ignored.
  auto tagged = nd::label::open_labeling(make_event(1, {{"L", "#t"}, {"l", "bitcoin", "#t", "extra"}}));
  ASSERT_TRUE(tagged) << verdict_of(tagged);
  EXPECT_EQ(tagged->labels[0].association, "t");
  // A mark needs no matching L tag as long as the event has none; once an L is present, the table
  // below requires a match.
  EXPECT_EQ(nd::label::open_labeling(make_event(1, {{"l", "x", "b"}}))->labels[0].mark, "b");

  const std::string address = "30023:" + hex64() + ":slug";
  auto targeted = nd::label::open_labeling(make_event(1985,
                                                      {{"l", "x"},
                                                       {"e", hex64(), "wss://relay"},
                                                       {"p", hex64()},
                                                       {"a", address},
                                                       {"r", "ws://"},
                                                       {"t", "topic"},
                                                       {"L"}},
                                                      "because"));
  // the L tag with only its name is refused before anything else
  EXPECT_EQ(verdict_of(targeted), refusal("a label namespace is empty"));
  targeted = nd::label::open_labeling(make_event(
      1985,
      {{"l", "x"}, {"e", hex64(), "wss://relay"}, {"p", hex64()}, {"a", address}, {"r", "ws://"}, {"t", "topic"}}));
  ASSERT_TRUE(targeted) << verdict_of(targeted);
  ASSERT_EQ(targeted->targets.size(), 5u);
  EXPECT_EQ(targeted->targets[0], (nd::label::LabelTarget{nd::label::LabeledEvent{hex64(), "wss://relay"}}));
  EXPECT_FALSE(targeted->self_reported);

  const std::string must_name = "an l tag must name one of the L namespaces";
  struct Case {
    std::uint16_t kind;
    std::vector<Tag> tags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, {{"L", "#"}, {"l", "x", "#"}}, "a # namespace names a tag"},
      {1, {{"L", "# t"}, {"l", "x", "# t"}}, "a # namespace names a tag"},
      {1, {{"l", "x", "#"}}, "a # namespace names a tag"},
      {1, {{"L", "a"}, {"l", "x"}}, must_name},
      {1, {{"L", "a"}, {"l", "x", "b"}}, must_name},
      {1, {{"l", ""}}, "a label value is empty"},
      {1, {{"l", "x", ""}}, "a label mark is empty"},
      {1, {{"L", "a"}}, "a labeling needs an l tag"},
      {1, {}, "a labeling needs an l tag"},
      {1985, {{"e", "bad"}}, "a labeling needs an l tag"},
      {1985, {{"l", "x"}}, "a kind 1985 label names an e, p, a, r, or t target"},
      {1985, {{"l", "x"}, {"e"}}, "a labeled event id must be 32 lowercase hex bytes"},
      {1985, {{"l", "x"}, {"e", hex64('A')}}, "a labeled event id must be 32 lowercase hex bytes"},
      {1985, {{"l", "x"}, {"e", hex64(), ""}}, "a label relay hint is empty"},
      {1985, {{"l", "x"}, {"p", hex64(), "https://r"}}, "a label relay hint must be ws:// or wss://"},
      {1985, {{"l", "x"}, {"p", "x"}}, "a labeled pubkey must be 32 lowercase hex bytes"},
      {1985, {{"l", "x"}, {"a"}}, "a labeled address is empty"},
      {1985, {{"l", "x"}, {"r", "WSS://r"}}, "a labeled relay must be ws:// or wss://"},
      {1985, {{"l", "x"}, {"r", "wss://" + std::string(2043, 'r')}}, "a labeled relay must be ws:// or wss://"},
      {1985, {{"l", "x"}, {"r", "wss://a b"}}, "a labeled relay must be ws:// or wss://"},
      {1985, {{"l", "x"}, {"t", ""}}, "a labeled topic is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::label::open_labeling(make_event(c.kind, c.tags))), refusal(c.message)) << c.message;
  }
  // A present but empty address gets past the "a labeled address is empty" check, which catches
  // the valueless tag, and fails in address parsing. That error is passed on in its own wording,
  // so the expected text is not wrapped in refusal.
  EXPECT_EQ(verdict_of(nd::label::open_labeling(make_event(1985, {{"l", "x"}, {"a", ""}}))),
            "invalid replacement address: \"\"");
}

}  // namespace
