// A second opinion on the extension-evaluation events from an independent
// implementation: the nostr-tools npm package (tests/nostr/node/eval.mjs, installed
// by scripts/setup). Publications (self-run, hosted with the request inline, a
// check) and releases signed there read to the same records as when we sign them,
// and the events we sign pass its verifyEvent. A missing node or package fails the
// test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "eval_fixtures.h"
#include "node_peer.h"
#include "nostr/eval_ext.h"

namespace eval_interop_test {

namespace ee = nostr::eval_ext;
using eval_test::Event;
using eval_test::Json;
using own_test::verdict;

struct Item {
  std::string secret;
  Event ours;            // as we sign it
  std::string manifest;  // releases only
};

Json unsigned_json(const Item& item) {
  Json tags = Json::array();
  for (const auto& tag : item.ours.tags) tags.push_back(tag.items);
  return {{"secret", item.secret},
          {"created_at", item.ours.created_at},
          {"event", {{"kind", item.ours.kind}, {"tags", tags}, {"content", item.ours.content}}}};
}

TEST(EvalInterop, NostrToolsAgreesOnPublicationsAndReleases) {
  eval_test::World w;
  const Event request = eval_test::request_event(eval_test::kRequester, eval_test::pub(eval_test::kRunner));
  eval_test::ReportSpec hosted = w.spec(eval_test::kRunner);
  hosted.requester = eval_test::pointer(request);
  const Event result = w.result();
  const std::string admission =
      eval_test::canonical(eval_test::admission_json(w.tool.event, {result}, {w.validation(result)}));
  const auto defaults = eval_test::release(eval_test::kRoot, "quorb-defaults", 1500, {w.tool.event.id},
                                           Json::array({eval_test::receipt_json(admission)}));
  std::map<std::string, Item> items = {
      {"result", {eval_test::kEvaluator, result, ""}},
      {"hosted",
       {eval_test::kRunner,
        eval_test::publish(eval_test::kRunner, {eval_test::report_json(hosted), "", "", &request, true}, 1100), ""}},
      {"check", {eval_test::kCheckers[0], w.check(result, eval_test::kCheckers[0]), ""}},
      {"tool", {eval_test::kToolAuthor, w.tool.event, w.tool.manifest}},
      {"defaults", {eval_test::kRoot, defaults.event, defaults.manifest}},
  };
  Json peer_request = {{"unsigned", Json::object()}, {"signed", Json::object()}};
  for (const auto& [name, item] : items) {
    peer_request["unsigned"][name] = unsigned_json(item);
    peer_request["signed"][name] = item.ours.to_json();
  }
  const Json answer = node_peer::run("eval.mjs", "the nostr-tools peer", peer_request);
  ASSERT_FALSE(answer.is_null());
  for (const auto& [name, item] : items) {
    EXPECT_EQ(answer["verified"][name], true) << name;
    auto theirs = Event::from_json(answer["signed"][name]);
    ASSERT_TRUE(theirs.has_value()) << name;
    EXPECT_EQ(theirs->id, item.ours.id) << name;
    if (item.manifest.empty()) {
      const auto mine = ee::parse_publication(item.ours);
      ASSERT_TRUE(mine.has_value()) << name << ": " << verdict(mine);
      EXPECT_EQ(ee::parse_publication(*theirs), mine) << name;
    } else {
      const auto mine = ee::parse_release(item.ours, item.manifest);
      ASSERT_TRUE(mine.has_value()) << name << ": " << verdict(mine);
      EXPECT_EQ(ee::parse_release(*theirs, item.manifest), mine) << name;
    }
  }
}

}  // namespace eval_interop_test
