// A second opinion on the standard kind readers from an independent implementation:
// the nostr-tools npm package (tests/nostr/node, installed by scripts/setup). Its
// kind helpers build and sign events, which the kind dispatcher must accept, and its
// NIP-22 parser must read our well-formed comments the way our comment reader does.
// A missing node or package fails the test.
//
// Known differences, none of which these events reach: nostr-tools' parser takes a
// comment's pointers from any A/E/I and a/e/i tags it can read and ignores the rest,
// while our reader refuses a comment whose scope tags repeat or disagree (an empty
// relay hint, a root without its P tag, a K that is not the root's kind).
//
// Reposts, reactions, channels, note threads, wiki identifiers and article
// references are checked in the second test, with its own known differences.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "kind_events.h"
#include "node_peer.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/article.h"
#include "nostr/domain/channel.h"
#include "nostr/domain/comment.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/note.h"
#include "nostr/domain/reaction.h"
#include "nostr/domain/repost.h"
#include "nostr/domain/wiki.h"
#include "platform/json_text.h"
#include "supervise/job.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
namespace nd = nostr::domain;

const std::string kKindPeerSecret = "3b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";
const std::string kKindRecipientSecret = "4b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";

Json run_kind_peer(const Json& request) { return node_peer::run("kinds.mjs", "the nostr-tools peer", request); }

// A comment scope in the peer's pointer shape.
Json pointer_of(const nd::comment::CommentScope& scope) {
  using Scope = nd::comment::CommentScope;
  if (const auto* a = std::get_if<Scope::Address>(&scope.value)) {
    return {{"kind", a->address.kind}, {"pubkey", a->address.pubkey}, {"identifier", a->address.d}};
  }
  if (const auto* e = std::get_if<Scope::Event>(&scope.value)) return {{"id", e->id}};
  return {{"value", std::get<Scope::External>(scope.value).value}};
}

std::vector<kind_test::Event> our_comments() {
  using kind_test::hex64;
  const std::string a = hex64('1'), b = hex64('2');
  const std::string article = "30023:" + a + ":slug";
  const std::vector<std::vector<kind_test::Tag>> tag_sets = {
      // a top-level comment on an article
      {{"K", "30023"},
       {"A", article, "wss://r"},
       {"P", a},
       {"k", "30023"},
       {"a", article},
       {"e", hex64('3'), "ws://", a},
       {"p", a}},
      // a reply to a comment under a note
      {{"K", "1"},
       {"E", hex64('4'), "wss://r", a},
       {"P", a},
       {"k", "1111"},
       {"e", hex64('5'), "wss://s", b},
       {"p", b},
       {"q", hex64('6')},
       {"q", article}},
      // a comment on a web page
      {{"K", "web"}, {"I", "https://example.com/a"}, {"k", "web"}, {"i", "https://example.com/a"}},
      // a reply about a hashtag
      {{"K", "#"}, {"I", "#nostr"}, {"k", "1111"}, {"e", hex64('7'), "wss://r", b}, {"p", b}},
  };
  std::vector<kind_test::Event> out;
  for (const auto& tags : tag_sets) out.push_back(kind_test::make_event(1111, tags, "comment"));
  return out;
}

TEST(KindsInterop, NostrToolsEventsPassTheDispatcherAndCommentsAgree) {
  Json request = {{"secret", kKindPeerSecret}, {"recipient_secret", kKindRecipientSecret}, {"comments", Json::array()}};
  const auto comments = our_comments();
  for (const auto& c : comments) {
    ASSERT_EQ(kind_test::verdict_of(nd::comment::open_comment(c)), "");
    request["comments"].push_back(c.to_json());
  }
  const Json answer = run_kind_peer(request);
  ASSERT_TRUE(answer.is_object());

  const std::vector<std::pair<std::string, int>> expected = {
      {"file metadata", 1063},
      {"badge definition", 30009},
      {"badge award", 8},
      {"profile badges", 30008},
      {"profile badges 10008", 10008},
      {"seal", 13},
      {"gift wrap", 1059},
      {"private message wrap", 1059},
      {"http auth", 27235},
      {"http auth without payload", 27235},
  };
  ASSERT_EQ(answer["events"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& built = answer["events"][i];
    EXPECT_EQ(built["label"], expected[i].first);
    auto event = kind_test::Event::from_json(built["event"]);
    ASSERT_TRUE(event) << expected[i].first << ": " << event.error();
    EXPECT_EQ(event->kind, expected[i].second) << expected[i].first;
    EXPECT_EQ(kind_test::verdict_of(event->validate_nip01_structure()), "") << expected[i].first;
    EXPECT_EQ(kind_test::verdict_of(nd::expanded::validate_expanded_event(*event)), "") << expected[i].first;
    EXPECT_EQ(kind_test::verdict_of(event->validate_crypto()), "") << expected[i].first;
  }

  ASSERT_EQ(answer["comments"].size(), comments.size());
  for (std::size_t i = 0; i < comments.size(); ++i) {
    const auto ours = nd::comment::open_comment(comments[i]);
    ASSERT_TRUE(ours);
    const Json& theirs = answer["comments"][i];
    EXPECT_EQ(theirs["root"], pointer_of(ours->root)) << i;
    EXPECT_EQ(theirs["reply"], pointer_of(ours->parent)) << i;
    EXPECT_EQ(theirs["root_kind"], comments[i].tags[0][1]) << i;
    EXPECT_EQ(theirs["reply_kind"], *kind_test::Event(comments[i]).tag_values("k").begin()) << i;
    Json quotes = Json::array();
    for (const auto& q : ours->quotes) {
      auto address = nd::replacement::ReplacementAddress::from_str(q);
      quotes.push_back(address ? Json{{"kind", address->kind}, {"pubkey", address->pubkey}, {"identifier", address->d}}
                               : Json{{"id", q}});
    }
    EXPECT_EQ(theirs["quotes"], quotes) << i;
  }
}

// Known differences, each the Part's rule:
// - nip10.parse takes a note whose only marked e tag is "reply" as rooted at that
//   parent; our reader leaves the root absent, as a reply-only marker names no root.
//   It also reads the "mention" marker, which our reader refuses, and lists
//   positional mentions from the last tag to the first (we keep tag order).
// - nip28's kind 41 helper names the channel in an e tag without the "root" marker,
//   which our reader requires ("a metadata update names its channel in an e root
//   tag"); with a root-marked tag added, the event passes.
// - An naddr that carries a relay is longer than the 90 characters a reference may
//   have, so an article refuses it; nostr-tools has no such bound.
// - nip54.normalizeIdentifier turns every non-letter into its own dash and applies
//   NFKC; ours folds runs of separators into one dash and drops punctuation, so
//   the two agree on lower-case ASCII letters, digits and single spaces only.
TEST(KindsInterop, NostrToolsSocialEventsPassAndReadingsAgree) {
  using kind_test::hex64;
  const std::string a = hex64('a'), b = hex64('b'), c = hex64('c');
  const std::vector<std::vector<kind_test::Tag>> thread_tags = {
      {},
      {{"e", a}},
      {{"e", a}, {"e", b}, {"e", c}},
      {{"e", a, "", "root"}},
      {{"e", a, "wss://r", "root"}, {"e", b, "", "reply"}},
      {{"e", b, "", "reply"}},  // the known difference
  };
  const std::vector<std::string> wiki_texts = {"hello world", "abc 123 x9", "nostr", "a b c d"};
  Json request = {{"secret", kKindPeerSecret},
                  {"recipient_secret", kKindRecipientSecret},
                  {"comments", Json::array()},
                  {"notes", Json::array()},
                  {"wiki", wiki_texts}};
  std::vector<kind_test::Event> notes;
  for (const auto& tags : thread_tags) {
    notes.push_back(kind_test::make_event(1, tags, "note"));
    request["notes"].push_back(notes.back().to_json());
  }
  const Json answer = run_kind_peer(request);
  ASSERT_TRUE(answer.is_object());

  // Every event the helpers build passes the dispatcher and the signature check,
  // but the metadata update without a root marker.
  std::map<std::string, kind_test::Event> social;
  for (const Json& built : answer["social"]) {
    auto event = kind_test::Event::from_json(built["event"]);
    ASSERT_TRUE(event) << built["label"] << ": " << event.error();
    const std::string label = built["label"];
    EXPECT_EQ(kind_test::verdict_of(event->validate_crypto()), "") << label;
    const std::string want = label == "channel metadata without root"
                                 ? kind_test::refusal("a metadata update names its channel in an e root tag")
                                 : "";
    EXPECT_EQ(kind_test::verdict_of(nd::expanded::validate_expanded_event(*event)), want) << label;
    social.emplace(label, std::move(*event));
  }
  ASSERT_EQ(social.size(), 12u);

  // getRepostedEvent finds the event our reader verified; reactions name the same event.
  for (int i = 0; i < 3; ++i) {
    const auto& repost = social.at("repost " + std::to_string(i));
    auto ours = nd::repost::open_repost(repost);
    ASSERT_TRUE(ours) << kind_test::verdict_of(ours);
    const Json& theirs = answer["reposted"][i];
    if (repost.content.empty()) {
      EXPECT_TRUE(theirs.is_null());
    } else {
      EXPECT_EQ(theirs, ours->event_id) << i;
    }
    EXPECT_EQ(ours->author, answer["author"].get<std::string>()) << i;
  }
  EXPECT_EQ(nd::repost::open_repost(social.at("repost 2"))->reposted_kind, 30023);
  for (int i = 0; i < 2; ++i) {
    auto ours = nd::reaction::open_reaction(social.at("reaction " + std::to_string(i)));
    ASSERT_TRUE(ours) << kind_test::verdict_of(ours);
    EXPECT_EQ(answer["reacted"][i], ours->event_id) << i;
  }
  auto created = nd::channel::open_channel(social.at("channel"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->metadata.name, "pellets");
  auto reply = nd::channel::open_channel_message(social.at("channel reply"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->channel_id, social.at("channel").id);
  EXPECT_EQ(reply->reply, social.at("channel message").id);
  EXPECT_EQ(nd::channel::open_hide_message(social.at("hide message"))->reason, "spam");
  EXPECT_EQ(nd::channel::open_mute_user(social.at("mute user"))->pubkey, answer["recipient"].get<std::string>());

  // nip10 threads.
  ASSERT_EQ(answer["threads"].size(), notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    auto ours = nd::note::open_note(notes[i]);
    ASSERT_TRUE(ours) << i;
    const Json& theirs = answer["threads"][i];
    const Json root = ours->root ? Json(ours->root->id) : Json();
    const Json parent = ours->reply ? Json(ours->reply->id) : Json();
    if (i + 1 == notes.size()) {
      EXPECT_TRUE(root.is_null());
      EXPECT_EQ(theirs["root"], b);  // nip10 roots a reply-only note at its parent
    } else {
      EXPECT_EQ(theirs["root"], root) << i;
    }
    EXPECT_EQ(theirs["reply"], parent) << i;
    Json mentions = Json::array();
    for (const auto& m : ours->mentions) mentions.push_back(m.id);
    EXPECT_EQ(theirs["mentions"], mentions) << i;
  }

  // Wiki identifiers of lower-case ASCII letters, digits and single spaces.
  for (std::size_t i = 0; i < wiki_texts.size(); ++i) {
    EXPECT_EQ(answer["normalized"][i], nd::wiki::normalize_wiki_identifier(wiki_texts[i])) << wiki_texts[i];
  }

  // NIP-19 texts are article references.
  const std::string naddr = answer["naddr"], npub = answer["npub"];
  auto refs = nd::article::nostr_references("Read nostr:" + naddr + " by nostr:" + npub + ".");
  ASSERT_TRUE(refs) << kind_test::verdict_of(refs);
  EXPECT_EQ(*refs, (std::vector<std::string>{naddr, npub}));
  const std::string long_naddr = answer["naddrWithRelay"];
  EXPECT_GT(long_naddr.size(), 90u);
  EXPECT_EQ(kind_test::verdict_of(nd::article::nostr_references("nostr:" + long_naddr)),
            kind_test::refusal("an article reference must be a nostr: identifier"));
}

}  // namespace
