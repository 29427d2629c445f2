// NIP-72 communities: definitions, approvals with their embedded posts, posts and
// cross-posts, read alone and through the kind dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/community.h"
#include "nostr/domain/expanded.h"

namespace {

namespace nd = nostr::domain;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

// This key appears as the pubkey inside the community address and as a listed moderator. Events
// from make_event carry hex64('b') as author, so a definition built here is not authored by this
// key.
const std::string kOwner = hex64('1');
// An address joins kind, pubkey and identifier with colons. The post and repost tests read the
// last part back as "pellets".
const std::string kCommunity = "34550:" + kOwner + ":pellets";

// The d tag goes in first so that a case needs to list just the tags it is about. A case about
// missing or repeated identifiers calls make_event directly, since one d tag is already present
// here.
Event community_event(std::vector<Tag> more) {
  std::vector<Tag> tags = {{"d", "pellets"}};
  tags.insert(tags.end(), more.begin(), more.end());
  return make_event(34550, std::move(tags));
}

TEST(Communities, Definitions) {
  using M = nd::community::CommunityRelayMarker;
  auto community = nd::community::open_community(community_event({{"name", "Pellets"},
                                                                  {"image", "https://i/x.png", "640x480"},
                                                                  {"p", kOwner, "", "moderator"},
                                                                  {"p", hex64('2'), "ws://ab", "moderator"},
                                                                  {"relay", "wss://r", "author"},
                                                                  {"relay", "wss://r"}}));
  // The assertion has to stop the test here, because the lines below dereference the result. On
  // failure it prints the refusal text.
  ASSERT_TRUE(community) << verdict_of(community);
  EXPECT_EQ(community->identifier, "pellets");
  EXPECT_EQ(community->author, hex64('b'));
  EXPECT_EQ(community->image->size, (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  // The empty relay text in the first p tag reads as no relay, not as a bad one, which lets the
  // tag keep its marker in the fourth place. Moderators stay in tag order.
  EXPECT_EQ(community->moderators,
            (std::vector<nd::community::CommunityModerator>{{kOwner, {}}, {hex64('2'), "ws://ab"}}));
  EXPECT_EQ(community->relays, (std::vector<nd::community::CommunityRelay>{{"wss://r", M::Author}, {"wss://r", {}}}));

  // Three sizes get this refusal: "0x10" has a zero width, "10X10" uses a capital X, and "10x"
  // lacks a height.
  const std::string size = "a community image size is widthxheight";
  // Each row pairs an event with its refusal text, and an empty text means the event is accepted.
  // Rows with two faults fix the order of checks: the wrong kind is reported before the missing
  // identifier, and the empty name before the identifier with a tab. The long identifier is 1020
  // letters plus " a b", exactly 1024 characters, so it passes at the upper bound and shows that
  // spaces are allowed. An image tag with a value after the size is refused under the URL message.
  kind_test::check_reader(
      nd::community::open_community,
      {
          {make_event(34551), "a community has kind 34550"},
          {make_event(34550), "a community has one identifier"},
          {make_event(34550, {{"d"}}), "a community has one identifier"},
          {make_event(34550, {{"d", "a"}, {"d", "b"}}), "a community has one identifier"},
          {make_event(34550, {{"d", "a\tb"}, {"name", ""}}), "a community name is text"},
          {make_event(34550, {{"d", "a\tb"}}), "a community identifier is 1 to 1024 characters"},
          {make_event(34550, {{"d", std::string(1020, 'x') + " a b"}}), ""},
          {community_event({{"description", "a\nb"}}), "a community description is text"},
          {community_event({{"image", "https://i"}, {"image", "https://j"}}), "a community has one image"},
          {community_event({{"image", "https://i", "1x1", "x"}}), "a community image is an http:// or https:// URL"},
          {community_event({{"image", "ftp://i"}}), "a community image is an http:// or https:// URL"},
          {community_event({{"image", "https://i", "0x10"}}), size},
          {community_event({{"image", "https://i", "10X10"}}), size},
          {community_event({{"image", "https://i", "10x"}}), size},
          {community_event({{"p", kOwner}}), "a community moderator is marked moderator"},
          {community_event({{"p", "bad", "", "moderator"}}), "a community pubkey is 32 lowercase hex bytes"},
          {community_event({{"p", kOwner, "", "moderator"}, {"p", kOwner, "", "moderator"}}),
           "a community moderator is listed once"},
          {community_event({{"p", kOwner, "ws://a", "moderator"}}), "a moderator relay is ws:// or wss://"},
          {community_event({{"relay", "https://r"}}), "a community relay is ws:// or wss://"},
          {community_event({{"relay", "wss://r", "reads"}}),
           "a community relay marker is author, requests, or approvals"},
          {community_event({{"relay", "wss://r"}, {"relay", "wss://r"}}), "a community relay is listed once"},
      });
}

// The fixture holds a post with a real signature, because the approval reader verifies the event
// embedded in the content. GoogleTest builds a new fixture object for each test, so a change to
// the post in one test does not reach the other.
class CommunityApprovals : public ::testing::Test {
 protected:
  // A fixed key gives the same pubkey on each run. This member must stay above the post, since
  // members are initialized in declaration order and the post is signed with it.
  nd::expanded::RelaySigner signer =
      *nd::expanded::RelaySigner::from_secret_hex("0000000000000000000000000000000000000000000000000000000000000007");
  Event post = *signer.sign(1700000000, 1111, {{"K", "34550"}, {"A", kCommunity}, {"P", kOwner}}, "hello");

  // The community tag is supplied here, so a case adds what identifies the post: an e tag or a
  // second a tag, the author and perhaps a kind. The content is the embedded event as JSON, or
  // empty.
  Event approval(std::vector<Tag> more, std::string content) const {
    std::vector<Tag> tags = {{"a", kCommunity, "wss://r"}};
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(4550, std::move(tags), std::move(content));
  }
};

TEST_F(CommunityApprovals, EmbeddedPostsAndAddresses) {
  const std::string author = signer.pubkey();
  // The k tag "+1111" is read as a number, so the plus sign does not stop it from matching the
  // embedded kind 1111.
  auto approved = nd::community::open_community_approval(
      approval({{"e", post.id, "wss://e"}, {"p", author}, {"k", "+1111"}}, post.to_compact()));
  ASSERT_TRUE(approved) << verdict_of(approved);
  EXPECT_EQ(approved->communities.size(), 1u);
  EXPECT_EQ(approved->post_id, post.id);
  EXPECT_EQ(approved->kind, 1111);
  const std::string article = "30023:" + author + ":slug";
  // An approval by address passes with empty content, whereas the cases below refuse empty content
  // when an e tag names a version. The kind in an a tag decides its role: 34550 names a community,
  // and 30023 here names the approved post.
  auto by_address = nd::community::open_community_approval(approval({{"a", article}, {"p", author}}, ""));
  ASSERT_TRUE(by_address) << verdict_of(by_address);
  EXPECT_EQ(by_address->post_address->d, "slug");

  // The copy keeps the old id and signature, so the e tag still agrees with it. Just the changed
  // content makes it fail verification.
  Event forged = post;
  forged.content = "changed";
  const std::string signed_message = "an approval of a version embeds a signed event";
  const std::string embeds = "an approval of a version embeds that event";
  // Rows build up the tags step by step: community, then post, author, kind and at last the
  // content. An address such as "34550:x" is refused as a bad community and is not taken for a
  // post address. The k value 65536 is one above the largest 16-bit kind. The last three rows
  // embed the genuine post and make one tag disagree with it: the id, the author, then the kind.
  kind_test::check_reader(
      nd::community::open_community_approval,
      {
          {make_event(4551), "a community approval has kind 4550"},
          {make_event(4550, {{"a", article}}), "an approval names one or more communities"},
          {make_event(4550, {{"a"}}), "a community address names a community"},
          {make_event(4550, {{"a", "34550:x"}}), "a community address names a community"},
          {make_event(4550, {{"a", kCommunity, "ws://a"}}), "a community relay is ws:// or wss://"},
          {approval({{"e", post.id}, {"e", post.id}}, ""), "an approval names one post"},
          {approval({{"e"}}, ""), "an approval names one post"},
          {approval({{"e", hex64('A')}}, ""), "a community event id is 32 lowercase hex bytes"},
          {approval({{"e", post.id, "http://r"}}, ""), "a community relay is ws:// or wss://"},
          {approval({{"a", article}, {"a", article}}, ""), "an approval names one post address"},
          {approval({{"p", author}}, ""), "an approval names the post"},
          {approval({{"e", post.id}}, ""), "an approval names the post author"},
          {approval({{"e", post.id}, {"p", author}, {"p", author}}, ""), "an approval names the post author"},
          {approval({{"e", post.id}, {"p", "bad"}}, ""), "a community pubkey is 32 lowercase hex bytes"},
          {approval({{"e", post.id}, {"p", author}, {"k", "1"}, {"k", "1"}}, ""), "an approval has one k tag"},
          {approval({{"e", post.id}, {"p", author}, {"k", "65536"}}, ""), "an approval k tag is an event kind"},
          {approval({{"e", post.id}, {"p", author}}, ""), embeds},
          {approval({{"e", post.id}, {"p", author}}, "{}"), embeds},
          {approval({{"e", forged.id}, {"p", author}}, forged.to_compact()), signed_message},
          {approval({{"e", hex64('c')}, {"p", author}}, post.to_compact()),
           "an approval e tag matches the embedded event"},
          {approval({{"e", post.id}, {"p", kOwner}}, post.to_compact()), "an approval names the post author"},
          {approval({{"e", post.id}, {"p", author}, {"k", "1"}}, post.to_compact()),
           "an approval k tag matches the post kind"},
      });
}

TEST_F(CommunityApprovals, PostsAndCrossPostsThroughTheDispatcher) {
  // Upper-case tags name the root and lower-case tags name the parent. Here both are the
  // community, which makes the post top level.
  const std::vector<Tag> top = {{"K", "34550"}, {"A", kCommunity}, {"P", kOwner},
                                {"k", "34550"}, {"a", kCommunity}, {"e", hex64('e'), "wss://r", kOwner},
                                {"p", kOwner}};
  auto post_read = nd::community::open_community_post(make_event(1111, top, "hi"));
  ASSERT_TRUE(post_read) << verdict_of(post_read);
  EXPECT_EQ(post_read->community.d, "pellets");
  EXPECT_TRUE(post_read->top_level);
  // The root is still the community, but the parent has kind 1111, so the post is a reply and
  // top_level is false.
  const std::vector<Tag> reply = {
      {"K", "34550"}, {"A", kCommunity}, {"P", kOwner}, {"k", "1111"}, {"e", hex64('e'), "wss://r", kOwner},
      {"p", kOwner}};
  auto nested = nd::community::open_community_post(make_event(1111, reply, "hi"));
  ASSERT_TRUE(nested) << verdict_of(nested);
  EXPECT_FALSE(nested->top_level);
  // This comment is rooted at a kind 1 event and names no community. It passes the dispatcher
  // below, yet the community post reader refuses it when called directly.
  const std::vector<Tag> on_event = {{"K", "1"}, {"E", hex64('e'), "wss://r", kOwner}, {"P", kOwner},
                                     {"k", "1"}, {"e", hex64('e'), "wss://r", kOwner}, {"p", kOwner}};

  const std::string cross = "a community cross-post embeds the original event";
  const Event note = *signer.sign(1700000000, 1, {}, "a note");
  const std::vector<Tag> note_to_community = {{"e", note.id, "wss://r"}, {"a", kCommunity}};
  const auto judge = [](const Event& e) { return nd::expanded::validate_expanded_event(e); };
  // The events of kind 1111 here have empty content. The one rooted at a community is refused for
  // it and the plain comment is not, so the text rule belongs to the community post reader. In the
  // same way a kind 6 repost without content fails on the cross-post rule once its a tag names a
  // community.
  kind_test::check_reader(
      judge, {
                 // kind 1111: the comment reader first, then the community post reader when K is 34550
                 {make_event(1111, top, "hi"), ""},
                 {make_event(1111, top), "a community post has text"},
                 // K is not 34550: a plain comment
                 {make_event(1111, on_event), ""},
                 // kind 6 and 16: the repost reader, then the cross-post reader when an a tag names a community
                 {make_event(6, note_to_community, note.to_compact()), ""},
                 {make_event(6, note_to_community), cross},
                 {make_event(16, {{"e", post.id, "wss://r"}, {"a", "30023:" + kOwner + ":x"}}), ""},
                 // A kind 16 repost reads its one a tag as the embedded event's own address,
                 // so a community there meets the repost reader's rule first.
                 {make_event(16, {{"e", post.id, "wss://r"}, {"a", kCommunity}}, post.to_compact()),
                  "a kind 16 a tag matches the embedded address"},
             });
  EXPECT_EQ(verdict_of(nd::community::open_community_post(make_event(1111, on_event, "hi"))),
            refusal("a community post is rooted at the community"));
  // The tags are those of the valid top-level post, so the kind alone causes this refusal. The
  // reader checks it itself and does not rely on the dispatcher.
  EXPECT_EQ(verdict_of(nd::community::open_community_post(make_event(1, top, "hi"))),
            refusal("a community post has kind 1111"));
  auto communities = nd::community::open_community_repost(make_event(6, note_to_community, note.to_compact()));
  ASSERT_TRUE(communities) << verdict_of(communities);
  EXPECT_EQ(communities->front().d, "pellets");
  // Called directly, the repost reader refuses an a tag that names no community, and it uses the
  // same message as the approval reader. Through the dispatcher, such a tag does not lead to this
  // reader.
  EXPECT_EQ(verdict_of(nd::community::open_community_repost(
                make_event(6, {{"e", note.id, "wss://r"}, {"a", "30023:" + kOwner + ":x"}}, note.to_compact()))),
            refusal("an approval names one or more communities"));
}

}  // namespace
