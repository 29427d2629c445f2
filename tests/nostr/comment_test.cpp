// NIP-22 comments and their scopes, and the NIP-73 external ids they may name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/comment.h"
#include "nostr/domain/external_id.h"

namespace {

namespace nd = nostr::domain;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;
using nd::comment::CommentScope;

// The four values differ only in the repeated digit. That lets a failed comparison show at once
// whether an author or an id was mixed up.
const std::string kAuthor = hex64('1');
const std::string kOther = hex64('2');
const std::string kRootId = hex64('3');
const std::string kParentId = hex64('4');
// The address carries the same key as kAuthor, so a P tag of kAuthor agrees with it and one of
// kOther does not. The pubkey mismatch rows depend on that, so change both together.
const std::string kArticle = "30023:" + hex64('1') + ":slug";

// A well-formed reply to an event inside an article's discussion.
std::vector<Tag> reply_tags() {
  // The capital tags K, A and P describe the root; k, e and p describe the parent. The e tag's
  // last item must equal the p tag, here kOther. Most refusal rows start from this set and break
  // one part of it, so the set has to stay acceptable by itself or those rows would fail for
  // another reason.
  return {{"K", "30023"}, {"A", kArticle, "wss://r"},          {"P", kAuthor},
          {"k", "1111"},  {"e", kParentId, "wss://e", kOther}, {"p", kOther}};
}

// The tags are taken by value, so the caller's base list stays unchanged. New tags go at the end
// and never replace one of the same name: swapping a tag takes without() first, or the list ends
// up with two.
std::vector<Tag> with(std::vector<Tag> tags, const std::vector<Tag>& more) {
  tags.insert(tags.end(), more.begin(), more.end());
  return tags;
}

// The match is case-sensitive, so removing "k" leaves "K" in place, which keeps root and parent
// tags separate. Every tag of that name goes, not just the first. The empty check has to come
// before t[0], which needs at least one item.
std::vector<Tag> without(std::vector<Tag> tags, std::string_view name) {
  std::erase_if(tags, [&](const Tag& t) { return !t.empty() && t[0] == name; });
  return tags;
}

TEST(Comments, ScopesOfWellFormedComments) {
  // An event parent in an addressable root; mentions drop the parent's author.
  auto reply =
      nd::comment::open_comment(make_event(1111,
                                           with(without(reply_tags(), "e"), {{"e", kParentId, "wss://e", kOther},
                                                                             {"p", kAuthor},
                                                                             {"p", kOther},
                                                                             {"q", kRootId},
                                                                             {"q", kArticle, "ignored"}}),
                                           "text"));
  // ASSERT ends the test here on a refusal, so the dereferences below never touch a missing value,
  // and the streamed verdict tells why it was refused.
  ASSERT_TRUE(reply) << verdict_of(reply);
  // std::get throws if the root was read as an event or external scope, so this line also checks
  // that the A tag produced an address.
  const auto& root = std::get<CommentScope::Address>(reply->root.value);
  EXPECT_EQ(root.address.kind, 30023);
  EXPECT_EQ(root.author, kAuthor);
  EXPECT_EQ(root.relay_hint, "wss://r");
  // The field order differs from the tag order: the tag lists id, hint, author, while the scope
  // lists id, author, hint.
  EXPECT_EQ(reply->parent.value, (CommentScope::Case{CommentScope::Event{kParentId, kOther, "wss://e"}}));
  // The p tags are kOther, kAuthor, kOther. Both kOther entries go because that key wrote the
  // parent event, which leaves kAuthor alone, even though it is also the root's author.
  EXPECT_EQ(reply->mentions, (std::vector<std::string>{kAuthor}));
  // Quotes keep the order of their tags and accept both event ids and addresses. Just the second
  // item is kept, so the "ignored" item leaves no trace.
  EXPECT_EQ(reply->quotes, (std::vector<std::string>{kRootId, kArticle}));
  EXPECT_EQ(reply->content, "text");
  // With an event parent the id already sits in the parent scope, so this separate field stays
  // unset. It is filled when an e tag accompanies an a tag, as in the next comment.
  EXPECT_FALSE(reply->parent_event_id.has_value());
  EXPECT_FALSE(nd::comment::is_top_level(*reply));

  // A top-level comment on an article: the parent is the root address, with its event id.
  auto top = nd::comment::open_comment(make_event(1111, {{"K", "30023"},
                                                         {"A", kArticle},
                                                         {"P", kAuthor},
                                                         {"k", "30023"},
                                                         {"a", kArticle, "ws://"},
                                                         {"e", kRootId, "ws://", kAuthor},
                                                         {"p", kAuthor},
                                                         {"p", kOther},
                                                         {"p", kAuthor}}));
  ASSERT_TRUE(top) << verdict_of(top);
  // Here the e tag does not compete with the a tag as a second parent. The address is the parent
  // scope and the e tag supplies the id beside it.
  EXPECT_EQ(top->parent_event_id, kRootId);
  // The p tags are kAuthor, kOther, kAuthor; both copies of the article's author are dropped as
  // the parent's author, leaving kOther.
  EXPECT_EQ(top->mentions, (std::vector<std::string>{kOther}));
  EXPECT_TRUE(nd::comment::is_top_level(*top));

  // An external root and parent: no P tag needed, http hints allowed.
  auto web = nd::comment::open_comment(make_event(1111, {{"K", "web"},
                                                         {"I", "https://example.com/a", "https://example.com"},
                                                         {"k", "web"},
                                                         {"i", "https://example.com/a"},
                                                         {"p", kOther}}));
  ASSERT_TRUE(web) << verdict_of(web);
  EXPECT_EQ(web->root.value,
            (CommentScope::Case{CommentScope::External{"https://example.com/a", "web", "https://example.com"}}));
  // An external parent has no author to leave out, so the single p tag counts as a mention.
  EXPECT_EQ(web->mentions, (std::vector<std::string>{kOther}));
  EXPECT_TRUE(nd::comment::is_top_level(*web));

  // An event root: K is any number ("+" allowed); the same id with other hints is top level.
  auto event_root = nd::comment::open_comment(make_event(1111, {{"K", "+1"},
                                                                {"E", kRootId, "wss://a", kAuthor},
                                                                {"P", kAuthor},
                                                                {"k", "1"},
                                                                {"e", kRootId, "wss://b", kAuthor},
                                                                {"p", kAuthor}}));
  ASSERT_TRUE(event_root) << verdict_of(event_root);
  EXPECT_TRUE(nd::comment::is_top_level(*event_root));
  // The only p tag names the parent's author, so nothing is left to mention.
  EXPECT_TRUE(event_root->mentions.empty());

  // The kind is checked only by open_comment.
  const auto note = make_event(1, reply_tags());
  EXPECT_EQ(verdict_of(nd::comment::open_comment(note)), refusal("a comment has kind 1111"));
  // The same kind 1 event passes here, so a caller that uses comment_scopes directly must check
  // the kind itself.
  EXPECT_TRUE(nd::comment::comment_scopes(note));
}

TEST(Comments, Refusals) {
  const auto base = reply_tags();
  // This is the same article slug under kOther's key. The P tag of the base set still names
  // kAuthor, so the two disagree.
  const std::string d_other = "30023:" + kOther + ":slug";
  struct Case {
    std::vector<Tag> tags;
    std::string message;
  };
  // Some rows break several rules and so pin the order of the checks. Adding an a tag to the base
  // leaves k at 1111 and no p tag for kAuthor, and the p tag is reported first; once a p tag of
  // kAuthor is added, the k mismatch shows. A p tag for just anyone is not enough, since the base
  // already has one for kOther. K is strict beside an address: "+30023" and "030023" are refused,
  // though "+1" passes for an event root. Two a tags count as a repeat, but two e tags count as
  // more than one parent.
  const std::vector<Case> cases = {
      {without(base, "K"), "a comment is missing K or k"},
      {with(without(base, "K"), {{"K"}}), "a comment is missing K or k"},
      {with(base, {{"K", "1"}}), "a comment repeats a scope tag"},
      {without(base, "k"), "a comment is missing K or k"},
      {with(base, {{"E", kRootId}}), "a comment requires one root scope tag"},
      {with(base, {{"A", kArticle}}), "a comment repeats a scope tag"},
      {without(base, "A"), "a comment requires one root scope tag"},
      {without(base, "P"), "a nostr root requires a P tag"},
      {with(without(base, "P"), {{"P"}}), "a comment author must be a pubkey"},
      {with(without(base, "P"), {{"P", hex64('A')}}), "a comment author must be a pubkey"},
      {with(without(base, "P"), {{"P", kAuthor, ""}}), "a comment hint is empty"},
      {with(without(base, "P"), {{"P", kAuthor, "https://a"}}), "a comment hint is not a relay or URL"},
      {with(without(base, "K"), {{"K", "030023"}}), "K must equal the root address kind"},
      {with(without(base, "K"), {{"K", "+30023"}}), "K must equal the root address kind"},
      {with(without(without(base, "A"), "K"), {{"K", "note"}, {"E", kRootId}}),
       "a comment kind must be a number or an external type"},
      {with(without(base, "A"), {{"E", kRootId, "https://x"}}), "a comment hint is not a relay or URL"},
      {with(without(base, "A"), {{"E", kRootId, "", kOther}}), "a comment hint is empty"},
      {with(without(base, "A"), {{"E", kRootId, "ws://", kOther}}), "the scope pubkey must match the author tag"},
      {with(without(base, "A"), {{"E"}}), "a comment event id is empty"},
      {with(without(base, "A"), {{"E", "x"}}), "a comment event id must be 32 lowercase hex bytes"},
      {with(without(base, "A"), {{"A", d_other}}), "the address pubkey must match the author tag"},
      {with(without(base, "A"), {{"A"}}), "a comment address is empty"},
      {with(without(without(base, "A"), "K"), {{"K", "1"}, {"I", "#tag"}}),
       "an external root kind is not an event kind"},
      {with(without(without(base, "A"), "K"), {{"K", "web"}, {"I", "#tag"}}),
       "an external identifier does not match its kind"},
      {with(without(without(base, "A"), "K"), {{"K", "#"}, {"I"}}), "an external identifier is empty"},
      {with(without(without(base, "A"), "K"), {{"K", "#"}, {"I", "#tag", "https://a#b"}}),
       "a comment hint is not a relay or URL"},
      {with(without(without(base, "A"), "K"), {{"K", "#"}, {"I", "#Tag"}}), "a hashtag is lowercase"},
      {with(base, {{"p"}}), "a comment author must be a pubkey"},
      {with(base, {{"p", kOther, "https://a"}}), "a comment hint is not a relay or URL"},
      {with(base, {{"a", kArticle}, {"a", kArticle}}), "a comment repeats a scope tag"},
      {with(base, {{"a", kArticle}}), "a nostr parent requires a p tag"},
      {with(base, {{"a", kArticle}, {"i", "#t"}}), "an addressable parent requires one a tag and one e tag"},
      {with(base, {{"a", kArticle}, {"e", kRootId}}), "an addressable parent requires one a tag and one e tag"},
      {with(without(base, "e"), {{"a", kArticle}, {"e"}}), "a comment event id is empty"},
      {with(without(base, "e"), {{"a", kArticle}, {"e", kRootId, "ws://", "bad"}}),
       "a comment author must be a pubkey"},
      {with(without(base, "e"), {{"a", kArticle}, {"e", kRootId, "https://x"}}),
       "a comment hint is not a relay or URL"},
      {with(without(base, "e"), {{"a"}, {"e", kRootId}}), "a comment address is empty"},
      {with(without(base, "e"), {{"a", kArticle}, {"e", kRootId}, {"p", kAuthor}}),
       "k must equal the parent address kind"},
      {with(without(without(base, "e"), "k"),
            {{"k", "30023"}, {"a", kArticle}, {"e", kRootId, "ws://", kOther}, {"p", kAuthor}}),
       "the scope pubkey must match the author tag"},
      {with(base, {{"i", "#t"}}), "an external parent has no event id"},
      {with(without(base, "e"), {{"i", "#t"}}), "an external parent kind is not an event kind"},
      {with(without(without(base, "e"), "k"), {{"k", "#"}, {"i", "#T"}}), "a hashtag is lowercase"},
      {without(base, "e"), "a comment requires one parent scope tag"},
      {with(base, {{"e", kParentId, "wss://e", kOther}}), "a comment requires one parent scope tag"},
      {with(without(base, "e"), {{"e", kParentId, "ws://"}}), "a parent event requires its author pubkey"},
      {without(base, "p"), "a nostr parent requires a p tag"},
      {with(without(base, "k"), {{"k", "x"}}), "a comment kind must be a number or an external type"},
      {with(base, {{"q"}}), "a quote must be an event id or address"},
      {with(base, {{"q", std::string(63, 'a')}}), "a quote must be an event id or address"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed message points to the
  // row that failed.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::comment::open_comment(make_event(1111, c.tags))), refusal(c.message)) << c.message;
  }
  // An address that does not parse passes the parser's own refusal on.
  EXPECT_EQ(verdict_of(nd::comment::open_comment(make_event(1111, with(without(base, "A"), {{"A", "x"}})))),
            "invalid replacement address: \"x\"");
}

TEST(Comments, ScansOfTheScopeTags) {
  const std::vector<Tag> tags = {{"I", "#t"}, {"x"}, {"A", kArticle}};
  auto roots = nd::comment::root_scope_tags(tags);
  ASSERT_TRUE(roots);
  // Both scope tags come back although a comment may have just one root. The scan only collects;
  // the one-root rule shows up as a refusal from open_comment.
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[0]->items[0], "A");
  EXPECT_EQ((*roots)[1]->items[0], "I");
  // With three p tags where the second is bad, the third is never read.
  EXPECT_EQ(verdict_of(nd::comment::parent_author_keys(std::vector<Tag>{{"p", kAuthor}, {"p", "bad"}, {"p"}})),
            refusal("a comment author must be a pubkey"));
  EXPECT_EQ(verdict_of(nd::comment::quoted_references(std::vector<Tag>{{"q", kArticle}})), "");
}

TEST(ExternalIds, KindsOfIdentifiers) {
  // The ok flag decides how the second string is read, so a row with the wrong flag compares a
  // kind with a refusal message.
  struct Case {
    std::string text;
    std::string kind;  // or the refusal message
    bool ok;
  };
  // The kind drops a chain id: "ethereum:1:tx:0x98f7..." gives "ethereum:tx". A transaction id
  // must also be full length, so "0x98f7" is refused although its digits are lowercase hex. The
  // chain name and chain id are checked earlier: "Bitcoin:tx:ab" is refused for its name, not its
  // short id. Addresses may keep their capitals. "geo:u4pa" fails because the geohash alphabet has
  // no "a". The iso3166 rule looks at shape, not at real codes, so "USA-CA1" passes.
  const std::vector<Case> cases = {
      {"https://example.com/page", "web", true},
      {"http://", "web", true},
      {"https://a#frag", "a web identifier is an http URL without a fragment", false},
      {"https://a b", "a web identifier is an http URL without a fragment", false},
      {"#nostr", "#", true},
      {"#caf\u00c9", "#", true},  // only ASCII capitals are looked at
      {"#", "a hashtag is lowercase", false},
      {"#Nostr", "a hashtag is lowercase", false},
      {"# x", "a hashtag is lowercase", false},
      {"geo:u4pruydqqvj", "geo", true},
      {"geo:", "a geohash uses the lowercase geohash alphabet", false},
      {"geo:u4pa", "a geohash uses the lowercase geohash alphabet", false},
      {"geo:u4pruydqqvJ", "a geohash uses the lowercase geohash alphabet", false},
      {"isbn:123456789X", "isbn", true},
      {"isbn:9780765382030", "isbn", true},
      {"isbn:123456789x", "an isbn identifier has 10 or 13 digits and no hyphens", false},
      {"isbn:978-0765382030", "an isbn identifier has 10 or 13 digits and no hyphens", false},
      {"iso3166:NO", "iso3166", true},
      {"iso3166:USA-CA1", "iso3166", true},
      {"iso3166:no", "an iso3166 code is uppercase letters and digits", false},
      {"iso3166:N", "an iso3166 code is uppercase letters and digits", false},
      {"iso3166:US-CA-X", "an iso3166 code is uppercase letters and digits", false},
      {"iso3166:US-", "an iso3166 code is uppercase letters and digits", false},
      {"isan:0000-0000-401A", "isan", true},
      {"isan:", "an isan identifier is empty", false},
      {"doi:10.1000/xyz", "doi", true},
      {"doi:", "a doi identifier is lowercase", false},
      {"doi:10.1000/XYZ", "a doi identifier is lowercase", false},
      {"podcast:guid:c90e609a", "podcast:guid", true},
      {"podcast:item:guid:d98d189b", "podcast:item:guid", true},
      {"podcast:publisher:guid:x", "podcast:publisher:guid", true},
      {"podcast:guid:", "a podcast guid is empty", false},
      {"podcast:item:guid:a b", "a podcast guid is empty", false},
      {"bitcoin:tx:a1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d", "bitcoin:tx", true},
      {"ethereum:1:tx:0x98f7812be496f97f80e2e98d66358d1fc733cf34176a8356d171ea7fbbe97ccd", "ethereum:tx", true},
      {"polygon:tx:0x98f7", "a transaction id is lowercase hex", false},
      {"bitcoin:tx:abc", "a transaction id is lowercase hex", false},
      {"bitcoin:tx:ABCD", "a transaction id is lowercase hex", false},
      {"bitcoin:address:1HQ3Go3ggs8pFnXuHVHRytPCq5fGG8Hbhx", "bitcoin:address", true},
      {"ethereum:100:address:0xab", "ethereum:address", true},
      {"bitcoin:address:", "a blockchain address is empty", false},
      {"Bitcoin:tx:ab", "a blockchain name is lowercase", false},
      {"ethereum::tx:ab", "a chain id is empty", false},
      {"tx:ab", "an external identifier is not one of the NIP-73 types", false},
      {"bitcoin:tx:ab:cd", "an external identifier is not one of the NIP-73 types", false},
      {"a:b:c:tx:ab", "an external identifier is not one of the NIP-73 types", false},
      {"plain text", "an external identifier is not one of the NIP-73 types", false},
      {"", "an external identifier is not one of the NIP-73 types", false},
  };
  for (const auto& c : cases) {
    auto kind = nd::external_id::external_id_kind(c.text);
    if (c.ok) {
      // If a row is refused unexpectedly, the comparison prints the refusal instead of reading a
      // missing value. The argument of value_or is evaluated on success too, so verdict_of must
      // cope with both outcomes.
      EXPECT_EQ(kind.value_or("refused: " + verdict_of(kind)), c.kind) << c.text;
    } else {
      EXPECT_EQ(verdict_of(kind), refusal(c.kind)) << c.text;
    }
  }
}

TEST(ExternalIds, ITagsAndTheirDeclaringKTags) {
  // The bare k tag and the "geo" k tag with no matching i tag do no harm: only the two i tags
  // yield ids, in tag order, and each finds its kind among the k tags.
  auto ids = nd::external_id::open_external_ids(make_event(
      17, {{"k", "#"}, {"i", "#nostr"}, {"k"}, {"k", "web"}, {"i", "https://a", "https://hint"}, {"k", "geo"}}));
  ASSERT_TRUE(ids) << verdict_of(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[1], (nd::external_id::ExternalId{"https://a", "web", "https://hint"}));
  // A k tag alone is no error; the result is an empty list.
  EXPECT_TRUE(nd::external_id::open_external_ids(make_event(17, {{"k", "web"}}))->empty());

  struct Case {
    std::vector<Tag> tags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"k", "#"}, {"i"}}, "an i tag names an external identifier"},
      {{{"k", "#"}, {"i", "https://a"}}, "an i tag needs a k tag declaring its kind"},
      {{{"k"}, {"i", "#a"}}, "an i tag needs a k tag declaring its kind"},
      {{{"k", "#"}, {"i", "#a", "wss://relay"}}, "an i tag hint is an http URL"},
      {{{"k", "#"}, {"i", "#A"}}, "a hashtag is lowercase"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of(nd::external_id::open_external_ids(make_event(17, c.tags))), refusal(c.message)) << c.message;
  }
}

}  // namespace
