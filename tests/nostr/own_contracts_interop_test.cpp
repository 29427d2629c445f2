// A second opinion on the own contracts from an independent implementation: the
// nostr-tools npm package (tests/nostr/node/own.mjs, installed by scripts/setup).
// Knowledge events it builds and signs read back here and equal what our builders
// make; envelopes cross in both directions; and, playing the decision service, it
// opens our sealed request, digests it with its own canonical form, and seals
// answers that bind here. A missing node or package fails the test.
#include <gtest/gtest.h>

#include "node_peer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "nostr/decision.h"
#include "nostr/kb.h"
#include "nostr/nip44.h"
#include "nostr/private_artifact.h"
#include "own_contracts.h"
#include "platform/json_text.h"
#include "supervise/job.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace own_contracts_interop_test {

namespace kb = nostr::kb;
namespace decision = nostr::decision;
using own_test::Event;
using own_test::Json;
using own_test::key;
using own_test::verdict;

// Alice writes knowledge and seals envelopes, Bob evaluates and receives them,
// Carol is the decision service.
const std::string kAlice = own_test::kAliceSecret;
const std::string kBob = own_test::kBobSecret;
const std::string kCarol = own_test::kCarolSecret;

Json run_own_peer(const Json& request) { return node_peer::run("own.mjs", "the nostr-tools peer", request); }

Event event_of(const Json& value) {
  auto event = Event::from_json(value);
  EXPECT_TRUE(event.has_value()) << value.dump();
  return event ? *event : Event{};
}

TEST(OwnContractsInterop, NostrToolsAgreesOnEveryOwnContract) {
  const std::vector<std::string> topics = {"docker", "build"};
  const std::string document = "# Use the build cache\n\nÉté: `--cache-from`.\n";

  // The envelope we seal to Bob, and the body the peer seals to Bob from Alice.
  const Json inline_object = {{"title", "Ümlaut/ok"}, {"n", 1}};
  const std::string inline_text = *nostr::contracts::json::jcs(inline_object);
  const Json body = {{"v", "velquarine.artifact-envelope.v1"},
                     {"requires", Json::array()},
                     {"meta", {{"z", 1}, {"a", 2}}},
                     {"artifact",
                      {{"digest", nostr::contracts::json::digest_bytes(inline_text)},
                       {"size", inline_text.size()},
                       {"media_type", "application/json"},
                       {"schema", "velquarine.kb-entry.v1"}}},
                     {"inline", inline_object},
                     {"issued_at", 1'700'000'000},
                     {"retain_until", 1'800'000'000}};
  const std::string body_text = *nostr::contracts::json::jcs(body);
  const std::string mailbox = own_test::hex64('6');
  auto sealed = nostr::private_artifact::seal(body, key(kAlice), key(own_test::pubkey_of(kBob)), mailbox, 1'700'000'000,
                                              key(own_test::hex64('5')));
  ASSERT_TRUE(sealed.has_value()) << verdict(sealed);

  // The decision request we seal to Carol.
  decision::RequestBody request;
  request.request = "req-7";
  request.attempt = 2;
  request.model = "judge";
  request.state = Json{{"z", "last"}, {"a", {{"é", "x/y"}, {"n", -3}}}};
  request.questions = Json{{"q2", {{"type", "noul"}}}, {"q1", {{"type", "score"}, {"criteria", {"lo", "hi"}}}}};
  request.deadline = 1'700'000'900;
  const decision::Seal seal(own_test::signer(kAlice),
                            *nostr::nip44::conversation_key(key(kAlice), key(own_test::pubkey_of(kCarol))),
                            key(own_test::hex64('7')), 1'700'000'000);
  auto request_event = decision::request_event(seal, request, own_test::pubkey_of(kCarol));
  ASSERT_TRUE(request_event.has_value());

  const Json answer = run_own_peer(Json{
      {"knowledge",
       {{"author_secret", kAlice},
        {"evaluator_secret", kBob},
        {"id", "docker.build-cache"},
        {"version", 4},
        {"kind", "tool"},
        {"topics", topics},
        {"document", document},
        {"reason", "replaced by version 5"}}},
      {"envelope",
       {{"sealed", sealed->to_json()},
        {"recipient_secret", kBob},
        {"author_secret", kAlice},
        {"recipient", own_test::pubkey_of(kBob)},
        {"mailbox", mailbox},
        {"body_text", body_text}}},
      {"decision", {{"service_secret", kCarol}, {"request_event", request_event->to_json()}}},
  });
  ASSERT_FALSE(answer.is_null());

  // Knowledge events: theirs read back, and ours are the same templates.
  const Json& k = answer["knowledge"];
  const Event entry = event_of(k["entry"]);
  auto entry_version = kb::parse_entry(entry);
  ASSERT_TRUE(entry_version.has_value()) << verdict(entry_version);
  EXPECT_EQ(entry_version->document, document);
  EXPECT_EQ(entry_version->topics, topics);
  const kb::Unsigned ours = *kb::entry("docker.build-cache", 4, "tool", topics, document);
  EXPECT_EQ(ours.tags, entry.tags);
  EXPECT_EQ(ours.content, entry.content);

  const Event head = event_of(k["head"]);
  auto head_reading = kb::parse_head(head);
  ASSERT_TRUE(head_reading.has_value()) << verdict(head_reading);
  EXPECT_EQ(verdict(kb::bind(head_reading->pointer, head_reading->id, head_reading->version, entry)), "");
  EXPECT_EQ(kb::head(entry)->content, head.content);
  const Event withdrawal = event_of(k["withdrawal"]);
  auto withdrawn = kb::parse_withdrawal(withdrawal);
  ASSERT_TRUE(withdrawn.has_value()) << verdict(withdrawn);
  EXPECT_EQ(withdrawn->reason, "replaced by version 5");
  EXPECT_EQ(kb::withdrawal(entry, "replaced by version 5")->content, withdrawal.content);

  const Event evidence = event_of(k["evidence"]);
  auto read_evidence = kb::parse_evidence(evidence);
  ASSERT_TRUE(read_evidence.has_value()) << verdict(read_evidence);
  EXPECT_EQ(read_evidence->report_bytes, k["report"].get<std::string>());
  const kb::Unsigned our_evidence = *kb::evidence(k["report"].get<std::string>(), std::vector<std::string>{entry.id});
  EXPECT_EQ(our_evidence.tags, evidence.tags);
  EXPECT_EQ(our_evidence.content, evidence.content);

  // Envelopes both ways.
  EXPECT_EQ(answer["envelope"]["opened"], body_text);
  auto opened = nostr::private_artifact::open(event_of(answer["envelope"]["sealed"]), key(kBob));
  ASSERT_TRUE(opened.has_value()) << verdict(opened);
  EXPECT_EQ(opened->inline_bytes, std::optional<std::string>(inline_text));
  EXPECT_EQ(opened->body.retain_until, 1'800'000'000u);

  // The decision service: our request opens there, its digest agrees with ours,
  // and its answers bind here.
  const Json& d = answer["decision"];
  EXPECT_EQ(d["request_text"], platform::json::compact(request.payload()));
  EXPECT_EQ(d["request_digest"], request.digest());
  const decision::DecisionJob job{
      request.digest(), request_event->id, own_test::pubkey_of(kCarol), own_test::pubkey_of(kAlice), "req-7", 2};
  auto result = decision::bind_answer(event_of(d["result"]), job, key(kAlice));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(**result->result()->response, (Json{{"answers", {{"done", true}}}}));
  auto status = decision::bind_answer(event_of(d["status"]), job, key(kAlice));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->status()->refusal, (decision::Refusal{250, "rate_limited", std::optional<std::string>("later")}));
  EXPECT_EQ(decision::http_status(status->status()->refusal->code), 429);
}

}  // namespace own_contracts_interop_test
