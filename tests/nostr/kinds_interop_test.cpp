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
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "kind_events.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/comment.h"
#include "nostr/domain/expanded.h"
#include "platform/json_text.h"
#include "supervise/job.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
namespace nd = nostr::domain;

const std::string kKindPeerSecret = "3b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";
const std::string kKindRecipientSecret = "4b911fd37cdf5c81d4c0adb1ab7fa822ed253ab0ad9aa18d77257c88b29b718e";

Json run_kind_peer(const Json& request) {
  test_support::TempDir dir;
  const auto request_path = dir.write("request.json", platform::json::compact(request));
  const auto answer_path = dir / "answer.json";
  const std::string node_dir = std::string(test_support::source_dir) + "/tests/nostr/node";
  platform::process::Command command("node");
  command.arg(node_dir + "/kinds.mjs").arg(request_path.string()).arg(answer_path.string());
  command.current_dir(node_dir).env("HOME", dir.path().string());
  if (const char* path = std::getenv("PATH")) command.env("PATH", path);
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(120));
  const supervise::Ended ended = job.run();
  EXPECT_TRUE(ended.ending.success())
      << "the nostr-tools peer (node " << node_dir << "/kinds.mjs; run scripts/setup to install it) "
      << ended.ending.display() << "\n" << ended.err.marked();
  if (!ended.ending.success()) return Json();
  auto answer = nostr::contracts::json::parse_strict_bounded(test_support::read_text(answer_path), 16 << 20);
  EXPECT_TRUE(answer.has_value());
  return answer ? *answer : Json();
}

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
      {{"K", "30023"}, {"A", article, "wss://r"}, {"P", a}, {"k", "30023"}, {"a", article}, {"e", hex64('3'), "ws://", a},
       {"p", a}},
      // a reply to a comment under a note
      {{"K", "1"}, {"E", hex64('4'), "wss://r", a}, {"P", a}, {"k", "1111"}, {"e", hex64('5'), "wss://s", b}, {"p", b},
       {"q", hex64('6')}, {"q", article}},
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
      {"file metadata", 1063},       {"badge definition", 30009}, {"badge award", 8},
      {"profile badges", 30008},     {"profile badges 10008", 10008}, {"seal", 13},
      {"gift wrap", 1059},           {"private message wrap", 1059},  {"http auth", 27235},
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

}  // namespace
