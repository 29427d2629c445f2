// Readers of messages and small records: public chat channels, chat messages,
// public messages, polls, highlights, code snippets and git collaboration.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kind_events.h"
#include "nostr/domain/channel.h"
#include "nostr/domain/chat.h"
#include "nostr/domain/git.h"
#include "nostr/domain/highlight.h"
#include "nostr/domain/poll.h"
#include "nostr/domain/public_message.h"
#include "nostr/domain/snippet.h"

namespace {

namespace nd = nostr::domain;
using kind_test::Event;
using kind_test::hex64;
using kind_test::make_event;
using kind_test::refusal;
using kind_test::Tag;
using kind_test::verdict_of;

// The id and the key use different digits, so a reader that mixed up the two fields would fail the
// comparisons below.
const std::string kMsgId = hex64('a');
const std::string kMsgKey = hex64('1');

// Walks the five channel kinds, 40 to 44: first one good event for each reader, then a table of
// refusals that goes through a single dispatching lambda.
TEST(Channels, MetadataMessagesAndModeration) {
  auto created = nd::channel::open_channel(
      make_event(40, {{"t", "Nostr"}, {"t"}}, R"({"name":"pellets","relays":["wss://a b","ws://"],"extra":1})"));
  ASSERT_TRUE(created) << verdict_of(created);
  EXPECT_EQ(created->metadata.name, "pellets");
  EXPECT_FALSE(created->metadata.about.has_value());
  EXPECT_EQ(created->metadata.relays, (std::vector<std::string>{"wss://a b", "ws://"}));
  EXPECT_EQ(created->hashtags, (std::vector<std::string>{"Nostr"}));
  // The raw string opens the JSON and the ordinary string closes it around a relay of 5006
  // characters. It is accepted, so the 2048-character limit seen in other readers must not be
  // assumed here.
  EXPECT_TRUE(nd::channel::open_channel(make_event(40, {}, R"({"relays":["wss://)" + std::string(5000, 'r') + "\"]}")));

  const std::vector<Tag> root = {{"e", kMsgId, "", "root"}};
  // The root tag is found by its marker, not its position, so it may stand between two replies.
  // The first reply wins, giving "x", and its id is not checked for hex, while the root id is.
  auto message = nd::channel::open_channel_message(
      make_event(42, {{"e", "x", "", "reply"}, {"e", kMsgId, "any relay", "root"}, {"e", "y", "", "reply"}}, "hi"));
  ASSERT_TRUE(message) << verdict_of(message);
  EXPECT_EQ(message->channel_id, kMsgId);
  EXPECT_EQ(message->reply, "x");
  EXPECT_EQ(message->content, "hi");

  // A valueless e tag is skipped and the next one is used. That differs from a tag with a
  // malformed value, which is refused even when a good one follows.
  auto hidden = nd::channel::open_hide_message(make_event(43, {{"e"}, {"e", kMsgId}}, R"({"reason":"spam"})"));
  ASSERT_TRUE(hidden) << verdict_of(hidden);
  EXPECT_EQ(hidden->event_id, kMsgId);
  EXPECT_EQ(hidden->reason, "spam");
  // Content that is not JSON does not fail a moderation event; the reason is merely left unset. An
  // object whose reason is a number is refused, as the table below shows.
  auto muted = nd::channel::open_mute_user(make_event(44, {{"p"}, {"p", kMsgKey}}, "plain words"));
  ASSERT_TRUE(muted) << verdict_of(muted);
  EXPECT_EQ(muted->pubkey, kMsgKey);
  EXPECT_FALSE(muted->reason.has_value());
  auto update = nd::channel::open_channel_metadata(make_event(41, root, R"({"about":"a","picture":"p"})"));
  ASSERT_TRUE(update) << verdict_of(update);
  EXPECT_EQ(update->channel_id, kMsgId);
  EXPECT_EQ(update->metadata.picture, "p");

  const std::string object = "channel metadata is a JSON object";
  // Routes an event to the reader for its kind and drops the parsed value, keeping just success or
  // the error. The readers return different types, and the table check needs one callable with one
  // result type.
  const auto read = [](const Event& e) -> std::expected<void, nd::error::DomainError> {
    switch (e.kind) {
      case 40:
        if (auto r = nd::channel::open_channel(e); !r) return std::unexpected(r.error());
        break;
      case 41:
        if (auto r = nd::channel::open_channel_metadata(e); !r) return std::unexpected(r.error());
        break;
      case 42:
        if (auto r = nd::channel::open_channel_message(e); !r) return std::unexpected(r.error());
        break;
      case 43:
        if (auto r = nd::channel::open_hide_message(e); !r) return std::unexpected(r.error());
        break;
      // Kinds without a case of their own fall through to the mute reader. The row of kind 45
      // depends on this to reach that reader's kind check.
      default:
        if (auto r = nd::channel::open_mute_user(e); !r) return std::unexpected(r.error());
        break;
    }
    return {};
  };
  // Position matters in e tags: "root" counts as a marker in the fourth element, so a tag with it
  // in the third names no channel. The first root tag also decides alone: with "bad" first and a
  // valid id second, the message is refused rather than read from the second.
  kind_test::check_reader(
      read,
      {
          {make_event(40, {}, R"({"name":"x","relays":[]})"), ""},
          {make_event(40, {}, R"({"name":1})"), "channel metadata fields are strings"},
          {make_event(40, {}, R"({"relays":["https://a"]})"), "channel relays are ws:// or wss:// URLs"},
          {make_event(40, {}, R"({"relays":["wss:/"]})"), "channel relays are ws:// or wss:// URLs"},
          {make_event(40, {}, R"({"relays":[1]})"), "channel relays are URLs"},
          {make_event(40, {}, R"({"relays":{}})"), "channel relays are an array"},
          {make_event(40, {}, "[]"), object},
          {make_event(40, {}, "plain"), object},
          {make_event(40), object},
          {make_event(41, {}, "{}"), "a metadata update names its channel in an e root tag"},
          {make_event(42, {{"e", hex64('A'), "", "root"}}), "a channel message names its channel in an e root tag"},
          {make_event(42, {{"e", kMsgId, "root"}}), "a channel message names its channel in an e root tag"},
          {make_event(42, {{"e", "bad", "", "root"}, {"e", kMsgId, "", "root"}}),
           "a channel message names its channel in an e root tag"},
          {make_event(43, {{"e", kMsgId}}, R"({"reason":5})"), "a reason is a string"},
          {make_event(43, {{"e", kMsgId}}, R"(["reason"])"), ""},
          {make_event(43), "a hide-message names the hidden event in an e tag"},
          {make_event(44, {{"p", "bad"}, {"p", kMsgKey}}), "a mute-user names the muted author in a p tag"},
          {make_event(45), "a mute-user is kind 44"},
      });
  // Called directly, because the lambda above would send a kind 41 event to the metadata reader
  // and never reach this check.
  EXPECT_EQ(verdict_of(nd::channel::open_channel(make_event(41))), refusal("a channel is created as kind 40"));
}

// Checks how q tags of a chat message become quotes, each an event id or an address with an
// optional relay hint and author.
TEST(ChatMessages, QuotesAndTheirHints) {
  // The address "30023:key:slug" is accepted although "key" is no real public key, so a quoted
  // address is not fully validated here. The hint may be a web address, which the public message
  // reader below refuses for its receivers.
  auto chat =
      nd::chat::open_chat(make_event(9, {{"q", kMsgId, "https://web", kMsgKey}, {"q", "30023:key:slug"}}, "see this"));
  ASSERT_TRUE(chat) << verdict_of(chat);
  EXPECT_EQ(chat->quotes,
            (std::vector<nd::chat::ChatQuote>{{kMsgId, "https://web", kMsgKey}, {"30023:key:slug", {}, {}}}));
  EXPECT_EQ(chat->content, "see this");
  kind_test::check_reader(
      nd::chat::open_chat,
      {
          {make_event(9), ""},
          {make_event(9, {{"q", kMsgId, "ws://"}}), ""},
          {make_event(10), "a chat message is kind 9"},
          {make_event(9, {{"q"}}), "a q tag quotes an event"},
          {make_event(9, {{"q", "note1abc"}}), "a q tag quotes an event id or address"},
          {make_event(9, {{"q", kMsgId, ""}}), "a quote relay hint is a URL"},
          {make_event(9, {{"q", kMsgId, "ftp://x"}}), "a quote relay hint is a URL"},
          {make_event(9, {{"q", kMsgId, "https://" + std::string(2041, 'w')}}), "a quote relay hint is a URL"},
          {make_event(9, {{"q", kMsgId, "wss://r", ""}}), "a quote author is a 32-byte hex key"},
      });
}

// Kind 24 messages go to named receivers and may cite events through q tags, but may not form
// threads through e tags.
TEST(PublicMessages, ReceiversAndNoThreads) {
  // "x:y" is enough for a cited address, since the reader looks for a colon and not for a
  // well-formed key; "nocolon" in the table has none and is refused. The expiration text is turned
  // into a number.
  auto message = nd::public_message::open_public_message(
      make_event(24, {{"p", kMsgKey}, {"p", hex64('2'), "wss://r"}, {"q", "x:y"}, {"expiration", "9"}}, "hello"));
  ASSERT_TRUE(message) << verdict_of(message);
  EXPECT_EQ(message->receivers,
            (std::vector<nd::public_message::MessageReceiver>{{kMsgKey, {}}, {hex64('2'), "wss://r"}}));
  EXPECT_EQ(message->expiration, 9u);
  const std::string hint = "a receiver relay hint is a ws:// or wss:// URL";
  // The row with a bad p tag followed by an e tag expects the thread refusal, so the e tag check
  // runs before receivers are validated, whatever the tag order. Relay hints must use a websocket
  // scheme.
  kind_test::check_reader(
      nd::public_message::open_public_message,
      {
          {make_event(1, {{"p", kMsgKey}}), "a public message is kind 24"},
          {make_event(24), "kind 24 names at least one receiver"},
          {make_event(24, {{"p", "bad"}, {"e", kMsgId}}), "kind 24 has no threads: an e tag is forbidden"},
          {make_event(24, {{"p"}}), "a p tag names a receiver"},
          {make_event(24, {{"p", hex64('A')}}), "a receiver is a 32-byte hex pubkey"},
          {make_event(24, {{"p", kMsgKey, "https://r"}}), hint},
          {make_event(24, {{"p", kMsgKey, ""}}), hint},
          {make_event(24, {{"p", kMsgKey}, {"q"}}), "a q tag cites an event"},
          {make_event(24, {{"p", kMsgKey}, {"q", "nocolon"}}), "a q tag cites an event id or address"},
      });
}

// Covers the poll itself, kind 1068, and then a response to it, kind 1018, each with its own
// reader and its own kind check.
TEST(Polls, OptionsRelaysTypesAndEnds) {
  // A valid pair of options and a relay, shared by the cases below. The ids "a" and "A" are
  // distinct, so uniqueness is judged by exact case; a second "a" is refused.
  const std::vector<Tag> base = {{"option", "a", "Yes"}, {"option", "A", "No"}, {"relay", "wss://r"}};
  // Copies the base before appending, so rows do not affect one another and a refusal comes from
  // the added tags. Adding a second endsAt tag is therefore a true duplicate, while one alone is
  // the first.
  auto with = [&](std::vector<Tag> more) {
    std::vector<Tag> tags = base;
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(1068, std::move(tags), "Which?");
  };
  // The end time is the largest 64-bit unsigned value and must survive the conversion unchanged.
  // One more, 18446744073709551616, is refused in the table instead of wrapping to 0.
  auto poll = nd::poll::open_poll(with({{"polltype", "multiplechoice"}, {"endsAt", "18446744073709551615"}}));
  ASSERT_TRUE(poll) << verdict_of(poll);
  EXPECT_EQ(poll->options, (std::vector<nd::poll::PollOption>{{"a", "Yes"}, {"A", "No"}}));
  EXPECT_EQ(poll->relays, (std::vector<std::string>{"wss://r"}));
  EXPECT_TRUE(poll->multiple_choice);
  EXPECT_EQ(poll->ends_at, 18446744073709551615ull);
  EXPECT_EQ(poll->content, "Which?");

  const std::string id = "a poll option id is alphanumeric", label = "a poll option has a label";
  const std::string type = "a poll type is singlechoice or multiplechoice", end = "a poll end is unix seconds";
  // Two rows bypass the helper to leave out part of the base: without an option the poll is
  // refused for that, and without a relay it gets the same message as a relay of the wrong scheme.
  // Just past the limits, an id of 65 characters and a label of 1025 are refused. Two equal
  // polltype tags are refused as well, so repeats are never merged.
  kind_test::check_reader(nd::poll::open_poll,
                          {
                              {with({{"endsAt", "0"}, {"polltype", "singlechoice"}}), ""},
                              {make_event(1068, {{"relay", "wss://r"}}), "a poll has one option"},
                              {make_event(1068, {{"option", "a", "x"}}), "a poll relay is ws:// or wss://"},
                              {with({{"option", "a", "again"}}), "a poll option id is unique"},
                              {with({{"option", std::string(65, 'z'), "x"}}), id},
                              {with({{"option", "a-b", "x"}}), id},
                              {with({{"option", "z"}}), label},
                              {with({{"option", "z", std::string(1025, 'l')}}), label},
                              {with({{"relay", "wss:/"}}), "a poll relay is ws:// or wss://"},
                              {with({{"polltype", "MultipleChoice"}}), type},
                              {with({{"polltype", "singlechoice"}, {"polltype", "singlechoice"}}), type},
                              {with({{"polltype"}}), type},
                              {with({{"endsAt", "01"}}), end},
                              {with({{"endsAt", "+1"}}), end},
                              {with({{"endsAt", "18446744073709551616"}}), end},
                              {with({{"endsAt", ""}}), end},
                              {with({{"endsAt", "1"}, {"endsAt", "2"}}), end},
                              {make_event(1018), "a poll has kind 1068"},
                          });
  // Selecting "a" twice keeps both entries; the reader does not remove duplicates. It is given the
  // response alone, so it cannot tell whether the poll offers that id or allows several choices,
  // and a caller that counts votes has to settle both.
  auto response =
      nd::poll::open_poll_response(make_event(1018, {{"e", kMsgId, ""}, {"response", "a"}, {"response", "a"}}));
  ASSERT_TRUE(response) << verdict_of(response);
  EXPECT_EQ(response->poll_id, kMsgId);
  EXPECT_EQ(response->selected, (std::vector<std::string>{"a", "a"}));
  // Naming the same poll twice is refused even though the ids agree. The id in the e tag must be
  // lowercase hex, and a response without any selection is not accepted.
  kind_test::check_reader(
      nd::poll::open_poll_response,
      {
          {make_event(1018, {{"e", kMsgId}, {"e", kMsgId}, {"response", "a"}}), "a poll response names one poll"},
          {make_event(1018, {{"e", hex64('A')}, {"response", "a"}}), "a poll response names one poll"},
          {make_event(1018, {{"e", kMsgId, "http://r"}, {"response", "a"}}), "a poll relay is ws:// or wss://"},
          {make_event(1018, {{"e", kMsgId}, {"response", "a b"}}), "a poll response id is alphanumeric"},
          {make_event(1018, {{"e", kMsgId}}), "a poll response selects an option"},
          {make_event(1068), "a poll response has kind 1018"},
      });
}

// A highlight sorts its tags into sources, attributions and mentions. One large event exercises
// the sorting, a second the quote form with a comment, and the table covers the refusals.
TEST(Highlights, SourcesAttributionsAndContext) {
  using HS = nd::highlight::HighlightSource;
  using Role = nd::highlight::AttributionRole;
  const std::string address = "30023:" + kMsgKey + ":slug";
  // Six p tags and three r tags are split by role or marker. A role may stand directly after the
  // key, as in "author", or after a relay, as with "editor". Anything marked "mention" leaves the
  // main lists, so there are four attributions and two mentioned keys. The title tag is ignored.
  auto h = nd::highlight::open_highlight(make_event(9802,
                                                    {{"a", address, ""},
                                                     {"e", kMsgId, "wss://r"},
                                                     {"r", "https://x/a"},
                                                     {"r", "isbn thing"},
                                                     {"i", "#nostr", "https://h"},
                                                     {"p", kMsgKey},
                                                     {"p", kMsgKey, "author"},
                                                     {"p", kMsgKey, "ws://r"},
                                                     {"p", kMsgKey, "mention"},
                                                     {"p", kMsgKey, "wss://e", "editor"},
                                                     {"p", hex64('2'), "wss://e", "mention"},
                                                     {"r", "https://m", "mention"},
                                                     {"context", "around it"},
                                                     {"title", "ignored"}},
                                                    "the passage"));
  ASSERT_TRUE(h) << verdict_of(h);
  // Must hold before the indexing below, so it is an ASSERT. The five are the a tag, the e tag,
  // the two unmarked r tags and the i tag; the r tag marked "mention" is not a source.
  ASSERT_EQ(h->sources.size(), 5u);
  // std::get throws if the first source holds another alternative, so this line also checks that
  // the a tag became an address.
  EXPECT_EQ(std::get<HS::Address>(h->sources[0].value).relay, std::nullopt);
  EXPECT_EQ(h->sources[1].value, (decltype(HS::value){HS::EventId{kMsgId, "wss://r"}}));
  // Two unmarked r tags end up as different alternatives: a web address becomes a Url, other text
  // a Reference. Comparing the whole variant checks the alternative along with its fields.
  EXPECT_EQ(h->sources[2].value, (decltype(HS::value){HS::Url{"https://x/a"}}));
  EXPECT_EQ(h->sources[3].value, (decltype(HS::value){HS::Reference{"isbn thing"}}));
  EXPECT_EQ(h->sources[4].value, (decltype(HS::value){HS::External{"#nostr", "#", "https://h"}}));
  // The same key appears four times and stays four entries, in tag order, because each tag may
  // carry its own relay and role.
  EXPECT_EQ(h->attributions, (std::vector<nd::highlight::Attribution>{{kMsgKey, {}, {}},
                                                                      {kMsgKey, {}, Role::Author},
                                                                      {kMsgKey, "ws://r", {}},
                                                                      {kMsgKey, "wss://e", Role::Editor}}));
  EXPECT_EQ(h->mentioned_pubkeys, (std::vector<std::string>{kMsgKey, hex64('2')}));
  EXPECT_EQ(h->mentioned_urls, (std::vector<std::string>{"https://m"}));
  EXPECT_EQ(h->context, "around it");
  EXPECT_FALSE(h->comment.has_value());
  // With a comment tag present, an unmarked r tag is still accepted when it is plain text. An
  // unmarked web address beside a comment is refused in the table, since it could be either the
  // source or a mention.
  auto quote = nd::highlight::open_highlight(make_event(9802, {{"comment"}, {"r", "plain text"}}));
  ASSERT_TRUE(quote) << verdict_of(quote);
  EXPECT_EQ(quote->comment, "");

  const std::string relay = "a highlight relay hint must be ws:// or wss://";
  // Roles are matched by exact case. "Author" is therefore not taken as a role in the third
  // element but read as a relay hint, which explains why the relay message is expected for it.
  // Repeated context or comment tags are refused, not joined.
  kind_test::check_reader(
      nd::highlight::open_highlight,
      {
          {make_event(9802), ""},
          {make_event(9801), "a highlight has kind 9802"},
          {make_event(9802, {{"a"}}), "a highlighted address is empty"},
          {make_event(9802, {{"a", "bad"}}), "a highlighted address is kind:pubkey:identifier"},
          {make_event(9802, {{"a", address, "https://r"}}), relay},
          {make_event(9802, {{"e", hex64('A')}}), "a highlighted event id must be 32 lowercase hex bytes"},
          {make_event(9802, {{"p", kMsgKey, "Author"}}), relay},
          {make_event(9802, {{"p", kMsgKey, "", "owner"}}), "a highlight role is author, editor, or mention"},
          {make_event(9802, {{"p", kMsgKey, "", "author", "x"}}),
           "a highlight p tag is a pubkey, an optional relay, and an optional role"},
          {make_event(9802, {{"p", "bad"}}), "a highlight pubkey must be 32 lowercase hex bytes"},
          {make_event(9802, {{"comment", "c"}, {"r", "https://x"}}),
           "a quote highlight URL needs a source or mention marker"},
          {make_event(9802, {{"comment", "c"}, {"r", "https://x", "source"}}), ""},
          {make_event(9802, {{"r", "https://x", "Source"}}), "a highlight r marker must be source or mention"},
          {make_event(9802, {{"r", ""}}), "a highlight r tag needs a source or mention value"},
          {make_event(9802, {{"i", "#nostr", "https://h", "x"}}),
           "a highlight i tag needs an identifier and optional URL hint"},
          {make_event(9802, {{"i", "#nostr", ""}}), "a highlight i hint must be an HTTP URL"},
          {make_event(9802, {{"i", "#Nostr"}}), "a hashtag is lowercase"},
          {make_event(9802, {{"context", "a"}, {"context", "b"}}), "a highlight context is one non-empty value"},
          {make_event(9802, {{"context"}}), "a highlight context is one non-empty value"},
          {make_event(9802, {{"comment", "a"}, {"comment", "b"}}), "a quote highlight has one comment tag"},
          {make_event(9802, {{"comment", ""}}), "a quote highlight comment is non-empty"},
          // the first malformed source tag decides; context and comment come after all of them
          {make_event(9802, {{"context"}, {"e", "x"}, {"a"}}), "a highlighted event id must be 32 lowercase hex bytes"},
      });
}

// Reads a code snippet event with its descriptive tags filled in, then checks the refusals.
// Languages, licenses and repos may repeat; extension, description and runtime may not.
TEST(CodeSnippets, TagsAndRefusals) {
  const std::string repo = "30617:" + kMsgKey + ":tool";
  // Elements past the language name are ignored, as in the rust tag. The two license tags show
  // both forms, with and without a text address, and the two repo tags show a plain web address
  // and a repository address with a relay hint.
  auto snippet = nd::snippet::open_snippet(make_event(1337,
                                                      {{"l", "ab++"},
                                                       {"l", "rust", "ignored"},
                                                       {"extension", "rs"},
                                                       {"name", "main.rs"},
                                                       {"license", "MIT"},
                                                       {"license", "Apache-2.0", "https://x/LICENSE"},
                                                       {"dep", "serde 1.0"},
                                                       {"repo", "https://x/r.git"},
                                                       {"repo", repo, "wss://relay"},
                                                       {"description", "a tool"},
                                                       {"runtime", "rustc 1.80"}},
                                                      "fn main() {}"));
  ASSERT_TRUE(snippet) << verdict_of(snippet);
  EXPECT_EQ(snippet->languages, (std::vector<std::string>{"ab++", "rust"}));
  EXPECT_EQ(snippet->extension, "rs");
  EXPECT_EQ(snippet->licenses,
            (std::vector<nd::snippet::SnippetLicense>{{"MIT", {}}, {"Apache-2.0", "https://x/LICENSE"}}));
  // Stops the test before the two indexed reads if a repo was lost. Each std::get then also proves
  // which alternative the reader chose, as it throws on the wrong one.
  ASSERT_EQ(snippet->repos.size(), 2u);
  EXPECT_EQ(std::get<nd::snippet::SnippetRepo::Url>(snippet->repos[0].value).url, "https://x/r.git");
  EXPECT_EQ(std::get<nd::snippet::SnippetRepo::Address>(snippet->repos[1].value).relay, "wss://relay");
  EXPECT_EQ(snippet->runtime, "rustc 1.80");

  const std::string language = "a snippet language is a lowercase name such as javascript or rust";
  const std::string extension = "a snippet extension is one value without a leading dot";
  const std::string license = "a snippet license is an SPDX identifier and an optional text URL";
  const std::string repo_message = "a snippet repo is an HTTP URL or a 30617 repository address";
  // A relay hint belongs to a repository address alone, so a web address followed by one is
  // refused. The address must have kind 30617 and an identifier: the row that ends at the colon
  // lacks the identifier, and the 30023 row has the wrong kind. An extension is given in lowercase
  // without its dot, and giving "js" twice is refused.
  kind_test::check_reader(
      nd::snippet::open_snippet,
      {
          {make_event(1337), ""},
          {make_event(1336), "a code snippet has kind 1337"},
          {make_event(1337, {{"l", "JavaScript"}}), language},
          {make_event(1337, {{"l"}}), language},
          {make_event(1337, {{"l", std::string(65, 'a')}}), language},
          {make_event(1337, {{"extension", ".js"}}), extension},
          {make_event(1337, {{"extension", "JS"}}), extension},
          {make_event(1337, {{"extension", "js"}, {"extension", "js"}}), extension},
          {make_event(1337, {{"name", "hello world.js"}}), "a snippet name is one non-empty value"},
          {make_event(1337, {{"license", "0BSD"}}), license},
          {make_event(1337, {{"license", "MIT", "ftp://x"}}), license},
          {make_event(1337, {{"dep", ""}}), "a snippet dependency is non-empty"},
          {make_event(1337, {{"repo", "https://x/r.git", "wss://relay"}}), repo_message},
          {make_event(1337, {{"repo", "30617:" + kMsgKey + ":"}}), repo_message},
          {make_event(1337, {{"repo", "30023:" + kMsgKey + ":x"}}), repo_message},
          {make_event(1337, {{"repo", repo, ""}}), "a repository announcement relay hint must be ws:// or wss://"},
          {make_event(1337, {{"description", ""}}), "a snippet description is one non-empty value"},
          {make_event(1337, {{"runtime", "a"}, {"runtime", "b"}}), "a snippet runtime is one non-empty value"},
      });
}

// Covers repository announcements, repository state, pull requests and their updates, patches,
// issues and status events. Good events come first, then a table run through a dispatching lambda.
TEST(GitCollaboration, RepositoriesStatesAndPullRequests) {
  const std::string c40 = std::string(40, 'c');
  const std::string address = "30617:" + kMsgKey + ":tool";
  // Shows how repeats are settled: the first d tag gives the identifier, and the valueless name
  // tag is passed over for "Tool". One maintainers tag carries several keys, but of the web tag's
  // values just the first is kept. The r tag counts as the euc through its marker.
  auto repository = nd::git::open_repository(make_event(30617, {{"d", "tool"},
                                                                {"d", "later"},
                                                                {"maintainers", kMsgKey, hex64('2')},
                                                                {"r", c40, "euc"},
                                                                {"r", c40},
                                                                {"web", "a", "b"},
                                                                {"clone", "https://c"},
                                                                {"name"},
                                                                {"name", "Tool"},
                                                                {"t", "rust"}}));
  ASSERT_TRUE(repository) << verdict_of(repository);
  EXPECT_EQ(repository->identifier, "tool");
  EXPECT_EQ(repository->maintainers.size(), 2u);
  EXPECT_EQ(repository->euc, c40);
  EXPECT_EQ(repository->web, (std::vector<std::string>{"a"}));
  EXPECT_EQ(repository->name, "Tool");

  // The valueless refs/notes/x tag is ignored, while a branch ref without a commit id is refused
  // in the table. The HEAD value loses its "ref: refs/heads/" prefix, which leaves "main".
  auto state = nd::git::open_repository_state(
      make_event(30618, {{"d", "tool"}, {"refs/heads/main", c40}, {"refs/notes/x"}, {"HEAD", "ref: refs/heads/main"}}));
  ASSERT_TRUE(state) << verdict_of(state);
  EXPECT_EQ(state->refs, (std::vector<nd::git::GitRef>{{"refs/heads/main", c40}}));
  EXPECT_EQ(state->head, "main");

  // An a tag of another kind is skipped until the 30617 one is found. For this kind 1619 event the
  // subject stays unset although a tag supplies it, and the e tag that is not hex leaves the event
  // unset instead of causing a refusal.
  auto pull = nd::git::open_pull_request(make_event(1619, {{"a", "30023:" + kMsgKey + ":x"},
                                                           {"a", address},
                                                           {"c", c40},
                                                           {"clone", "https://c"},
                                                           {"subject", "s"},
                                                           {"e", "not-hex"}}));
  ASSERT_TRUE(pull) << verdict_of(pull);
  EXPECT_EQ(pull->repository, address);
  EXPECT_FALSE(pull->subject.has_value());
  EXPECT_FALSE(pull->event.has_value());
  // The kind alone sets the state: 1632 reads as Closed. The e tag marked "reply" is skipped in
  // favour of the one marked "root".
  auto status = nd::git::open_patch_status(make_event(1632, {{"e", kMsgId, "", "reply"}, {"e", kMsgId, "", "root"}}));
  ASSERT_TRUE(status) << verdict_of(status);
  EXPECT_EQ(status->state, nd::git::PatchState::Closed);
  EXPECT_EQ(status->root, kMsgId);

  const std::string shape = "an a tag is 30617:pubkey:identifier";
  // Gives the table one callable for six readers. The result starts out as success and is
  // overwritten if the chosen reader fails.
  const auto read = [](const Event& e) -> std::expected<void, nd::error::DomainError> {
    std::expected<void, nd::error::DomainError> out;
    // A generic lambda, because each reader returns its own result type; it looks at success and
    // the error alone, which they have in common.
    const auto keep = [&](const auto& r) {
      if (!r) out = std::unexpected(r.error());
    };
    switch (e.kind) {
      case 1617: keep(nd::git::open_patch(e)); break;
      case 1621: keep(nd::git::open_issue(e)); break;
      case 1618:
      case 1619: keep(nd::git::open_pull_request(e)); break;
      case 30617: keep(nd::git::open_repository(e)); break;
      case 30618: keep(nd::git::open_repository_state(e)); break;
      // All other kinds reach the status reader, which the rows of kind 1630 and 1631 need.
      default: keep(nd::git::open_patch_status(e)); break;
    }
    return out;
  };
  const std::vector<Tag> pr = {{"a", address}, {"c", c40}, {"clone", "https://c"}};
  // Appends to a copy of a complete pull request, so the bad merge-base is the sole reason for its
  // refusal.
  auto pull_with = [&](std::vector<Tag> more) {
    std::vector<Tag> tags = pr;
    tags.insert(tags.end(), more.begin(), more.end());
    return make_event(1618, std::move(tags));
  };
  // The three pull request rows that build up from the a tag show the order of checks: tip commit
  // missing, then malformed, then no clone address. An address with a fourth part, such as the
  // tool address plus ":extra", is refused. As with channels, a first root tag holding "bad" is
  // not rescued by a valid second one, and a valueless first d tag is refused too.
  kind_test::check_reader(
      read,
      {
          {make_event(1617, {{"a", address}}), ""},
          {make_event(1617, {{"a", address + ":extra"}}), shape},
          {make_event(1617, {{"a", "30617:" + kMsgKey + ":"}}), shape},
          {make_event(1617, {{"a", "30617:" + hex64('A') + ":x"}}), shape},
          {make_event(1621, {{"a", "30023:" + kMsgKey + ":x"}}), "the event names its repository in a 30617 a tag"},
          {make_event(30617, {{"d"}, {"d", "x"}}), "a repository announcement needs a d identifier"},
          {make_event(30617, {{"d", "x"}, {"maintainers", kMsgKey, "short"}}), "a maintainer is a pubkey"},
          {make_event(30617, {{"d", "x"}, {"r", "short", "euc"}}), "the euc commit id is 40-char lowercase hex"},
          {make_event(30618), "a repository state needs a d identifier"},
          {make_event(30618, {{"d", "x"}, {"refs/tags/first", std::string(40, 'C')}}),
           "a ref names a 40-char commit id"},
          {make_event(30618, {{"d", "x"}, {"refs/heads/"}}), "a ref names a 40-char commit id"},
          {make_event(30618, {{"d", "x"}, {"HEAD", "ref: refs/heads/"}}), "a HEAD tag is ref: refs/heads/<branch>"},
          {make_event(1618, {{"a", address}}), "a pull request names its tip commit in a c tag"},
          {make_event(1618, {{"a", address}, {"c", "abc"}}), "a commit id is 40-char hex"},
          {make_event(1618, {{"a", address}, {"c", c40}}), "a pull request needs at least one clone url"},
          {pull_with({{"merge-base", "x"}}), "a merge-base is a 40-char commit id"},
          {make_event(1630, {{"e", kMsgId, "", "reply"}}), "a status names its target in an e root tag"},
          {make_event(1631, {{"e", "bad", "", "root"}, {"e", kMsgId, "", "root"}}),
           "a status names its target in an e root tag"},
      });
  // Called outside the table because the lambda would route kind 1617 to the patch reader.
  EXPECT_EQ(verdict_of(nd::git::open_issue(make_event(1617, {{"a", address}}))), refusal("an issue is kind 1621"));
  // 1634 is the first kind above the accepted range of 1630 through 1633.
  EXPECT_EQ(verdict_of(nd::git::open_patch_status(make_event(1634))), refusal("a status is kind 1630 through 1633"));
}

}  // namespace
