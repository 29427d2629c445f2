/*
 * Drives the cloud lane with a scripted door in place of the network, then checks which settings a
 * real door needs. A test loads the door's metas and outcome, calls the lane, and reads back both
 * what the lane sent and the record it made. The door is shared between the test and the lane, so
 * it can be given a new script between steps. Refusals stay in the lane until they are taken,
 * which is why the tests look for them after a step and not in its record.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "nostr/domain/expanded.h"
#include "quorb/lanes/cloud.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_cloud_test {

namespace gen = quorb::generate;
namespace models = pellumbrix_loop::models;
using gen::GenerateError;

// A door that answers from a script: the metas it reports, then the outcome.
struct ScriptedDoor final : gen::Generate {
  std::vector<gen::Meta> metas;
  std::expected<gen::Reply, GenerateError> outcome = gen::Reply{};
  std::string instructions;
  std::vector<gen::Message> messages;
  // The metas are reported before the outcome is returned, so the lane already knows the model or
  // the retry delay when it handles the result. The conversation is copied because a span does not
  // own its messages.
  std::expected<gen::Reply, GenerateError> generate(std::string_view sent, std::span<const gen::Message> conversation,
                                                    const gen::OnDelta& on_delta, const gen::OnMeta& on_meta) override {
    instructions = sent;
    messages.assign(conversation.begin(), conversation.end());
    // This text must not end up in the step, whose action is read from the returned reply.
    on_delta("ignored");
    for (const auto& meta : metas) on_meta(meta);
    return outcome;
  }
};

// Going through the library's own serialiser keeps this text in step with the parser that reads it
// back.
std::string an_action() {
  models::NextAction action;
  action.rationale = "done";
  action.finished = true;
  return models::to_json(action).dump();
}

TEST(CloudLaneTest, FailureSentences) {
  struct Case {
    GenerateError error;
    std::string sentence;
  };
  // Among the declined codes shown, limit_exceeded gets a sentence of its own, as it concerns the
  // size of the step; "busy" gets the general one. Both keep the code in parentheses.
  const std::vector<Case> cases = {
      {GenerateError::relay("connect: refused"), "the Velquarine cloud's relay: connect: refused"},
      {GenerateError::silent("nothing came back", false), "the Velquarine cloud did not answer: nothing came back"},
      {GenerateError::declined("limit_exceeded", "too big"),
       "the Velquarine cloud refused this step as too large (limit_exceeded): too big"},
      {GenerateError::declined("busy", "later"), "the Velquarine cloud refused (busy): later"},
      {GenerateError::stream("socket: reset"), "the Velquarine cloud: stream: socket: reset"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorb::cloud::failure(c.error), c.sentence);
}

TEST(CloudLaneTest, RecordsOfAnsweredAndFailedSteps) {
  auto door = std::make_shared<ScriptedDoor>();
  quorb::cloud::CloudLane lane(door, [] { return std::uint64_t{1'000}; });

  // When several models are reported the last one wins, so the record says "second". The judgment
  // after it changes nothing.
  door->metas = {gen::meta::Model{"first"}, gen::meta::Model{"second"}, gen::meta::Judgment{"j"}};
  door->outcome = gen::Reply{"not an action", gen::Usage{7, 3}};
  auto generated = lane.generate("sys", "do it");
  EXPECT_EQ(door->instructions, quorb::cloud::instructions("sys"));
  EXPECT_TRUE(door->instructions.starts_with(
      "sys\n\nReply with exactly one JSON object and nothing else: no prose and no Markdown fence. It must match this "
      "JSON schema:\n{"));
  ASSERT_EQ(door->messages.size(), 1u);
  EXPECT_EQ(door->messages[0].content, "do it");
  EXPECT_EQ(generated.model, "second");
  EXPECT_FALSE(generated.action);
  // The parser's error is passed on unchanged, and the model and the token counts are still
  // recorded although the step failed.
  EXPECT_EQ(generated.action.error(), models::parse_action("not an action").error());
  EXPECT_EQ(generated.prompt_tokens, 7u);
  EXPECT_EQ(generated.completion_tokens, 3u);

  door->metas = {};
  // With neither a model nor usage reported, the record falls back to the lane's own name and to
  // zero tokens.
  door->outcome = gen::Reply{an_action(), std::nullopt};
  generated = lane.generate("sys", "p");
  EXPECT_TRUE(generated.action) << generated.action.error();
  EXPECT_EQ(generated.model, "velquarine-cloud");
  EXPECT_EQ(generated.prompt_tokens, 0u);
  for (const auto& record : {generated}) {
    // The cost is recorded as a known zero, which differs from an unknown cost.
    EXPECT_EQ(record.usd, 0.0);
    EXPECT_EQ(record.usd_upper, 0.0);
    EXPECT_EQ(record.known_usd, 0.0);
    EXPECT_FALSE(record.cost_unknown);
    EXPECT_EQ(record.cost_basis, codex_transport::price::Basis::Billed);
  }
  // This covers both steps above: neither an unreadable reply nor a good answer counts as a
  // refusal.
  EXPECT_FALSE(lane.take_refusal());
}

TEST(CloudLaneTest, RefusalsNotedOnlyForCapacityCodes) {
  auto door = std::make_shared<ScriptedDoor>();
  quorb::cloud::CloudLane lane(door, [] { return std::uint64_t{1'000}; });
  // The delay arrives as a meta, apart from the error, and the lane has to join the two: code
  // rate_limited, delay 5,000 and the fixed clock's 1,000 make up the refusal expected below.
  door->metas = {gen::meta::RetryAfter{5'000}};
  door->outcome = std::unexpected(GenerateError::declined("rate_limited", "slow down"));
  auto generated = lane.generate("sys", "p");
  EXPECT_EQ(generated.action.error(), "the Velquarine cloud refused (rate_limited): slow down");
  EXPECT_EQ(generated.usd, 0.0);
  auto refusal = lane.take_refusal();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, *pellumbrix_loop::capacity::Refusal::cloud("rate_limited", 5'000, 1'000));
  // Taking the refusal clears it, so it cannot be booked twice.
  EXPECT_FALSE(lane.take_refusal());

  door->metas = {};
  // A step that is too large says nothing about capacity, so it fails without leaving a refusal.
  door->outcome = std::unexpected(GenerateError::declined("limit_exceeded", "too big"));
  lane.generate("sys", "p");
  EXPECT_FALSE(lane.take_refusal());
}

TEST(CloudDoorTest, NeedsBothSettings) {
  test_support::TempDir home;
  test_support::EnvGuard env;
  const std::string worker = nostr::domain::expanded::RelaySigner::from_secret_hex(std::string(64, '2'))->pubkey();
  env.set("HOME", home.path().string()).set("QUORB_SECRET_KEY", std::string(64, '1')).unset("QUORB_CLOUD_RELAY");
  env.unset("QUORB_CLOUD_WORKER");
  const std::string unset =
      "the Velquarine cloud has no built-in relay or worker: set QUORB_CLOUD_RELAY and QUORB_CLOUD_WORKER";
  // The same sentence covers both settings missing and either one missing, so it names them both.
  EXPECT_EQ(quorb::cloud::door().error(), unset);
  env.set("QUORB_CLOUD_WORKER", worker);
  EXPECT_EQ(quorb::cloud::door().error(), unset);
  env.set("QUORB_CLOUD_RELAY", "ws://127.0.0.1:9").unset("QUORB_CLOUD_WORKER");
  EXPECT_EQ(quorb::cloud::door().error(), unset);
  env.set("QUORB_CLOUD_WORKER", "");
  EXPECT_EQ(quorb::cloud::door().error(), "QUORB_CLOUD_WORKER must be an npub or 64 lowercase hex");
  env.set("QUORB_CLOUD_WORKER", worker);
  auto door = quorb::cloud::door();
  ASSERT_TRUE(door) << door.error();
  EXPECT_EQ((*door)->worker_hex(), worker);
  EXPECT_EQ((*door)->relay(), "ws://127.0.0.1:9");
  // The relay and the worker are valid by now, which leaves the key as the only possible cause of
  // the error.
  env.set("QUORB_SECRET_KEY", "bad");
  EXPECT_EQ(quorb::cloud::door().error(), "QUORB_SECRET_KEY must be 64 lowercase hex or an nsec");
}

}  // namespace quorb_cloud_test
