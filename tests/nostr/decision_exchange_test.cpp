// The sealed decision exchange: request bodies and their checks, the canonical form
// and digest, the request event, and answers bound back to their request. The
// decision service is played by the test: it opens the request and seals results
// and statuses to the requester.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "nostr/decision.h"
#include "nostr/nip44.h"
#include "own_contracts.h"
#include "platform/json_text.h"

namespace decision_exchange_test {

namespace decision = nostr::decision;
using own_test::Event;
using own_test::hex64;
using own_test::Json;
using own_test::kAliceSecret;  // the requester
using own_test::kBobSecret;    // the decision service
using own_test::kCarolSecret;
using own_test::key;
using own_test::parse;
using own_test::Tag;

// A Seal can't be copied, so helpers return it as a temporary and tests bind it to one local.
static_assert(!std::is_copy_constructible_v<decision::Seal>);
static_assert(!std::is_copy_assignable_v<decision::Seal>);

const std::string kCustomer = own_test::pubkey_of(kAliceSecret);
const std::string kService = own_test::pubkey_of(kBobSecret);
// One fixed nonce serves both directions, so with fixed keys and text the ciphertext is the same
// on each run.
const own_test::Key kNonce = key(hex64('7'));

// Success becomes an empty string, which lets the tables below state an accepted case as "" and
// compare one string for both results. The non-template overload is needed for Result<void> and
// wins over the template for it.
std::string failure(const decision::Result<void>& result) { return result ? std::string() : result.error().message(); }
template <class T>
std::string failure(const decision::Result<T>& result) {
  return result ? std::string() : result.error().message();
}

// A body that passes validation, with one question of each type and no deadline. Tests change one
// thing in a fresh copy, so a refusal can be traced to that change. The values are also spelled
// out elsewhere, for example `req-1` in the status payloads, so a change here has to be made there
// too.
decision::RequestBody body() {
  decision::RequestBody b;
  b.request = "req-1";
  b.attempt = 1;
  b.model = "judge-small";
  b.state = Json{{"task", "t"}, {"turn", 3}};
  b.questions = parse(R"({
    "done": {"type": "noul", "criteria": {"true": "finished", "false": "not yet"}},
    "pick": {"type": "choice", "instructions": "pick one", "criteria": {"a": "first", "b": {"text": "second"}}},
    "rate": {"type": "score", "criteria": ["bad", "ok", null]}})");
  return b;
}

decision::Seal seal(const std::string& secret = kAliceSecret, std::uint64_t created_at = 1'700'000'000) {
  // The key comes from the sender's secret and the service's public key. The service derives the
  // same one from its own secret and the sender's public key, which is how the request event is
  // opened below.
  const auto conversation = nostr::nip44::conversation_key(key(secret), key(kService));
  return decision::Seal(own_test::signer(secret), *conversation, kNonce, created_at);
}

// Nested objects: {"n": {"n": ... {}}} with `levels` objects in all.
Json nested(std::size_t levels) {
  // The innermost empty object counts as a level and the loop starts at 1: nested(1) is {} and
  // nested(3) is {"n":{"n":{}}}.
  Json value = Json::object();
  for (std::size_t i = 1; i < levels; ++i) value = Json{{"n", value}};
  return value;
}
Json nested_arrays(std::size_t levels) {
  Json value = Json::array();
  // Json::array is spelled out because a bare braced list leaves the library to choose between a
  // copy, an array and an object.
  for (std::size_t i = 1; i < levels; ++i) value = Json::array({value});
  return value;
}

// Runs one change at a time through validate() and compares the full message. Limits are tested as
// pairs, the largest accepted value beside the first refused one, so an off-by-one in either
// direction fails a row.
TEST(DecisionRequests, Validation) {
  struct RequestCase {
    std::string name;
    std::function<void(decision::RequestBody&)> change;
    std::string expected;
  };
  // Each larger container is a copy of the one at the limit plus one entry under a new key, so the
  // pairs 255/256, 10/11 and 64/65 differ in nothing but the count.
  Json options255 = Json::object(), options256;
  for (int i = 0; i < 255; ++i) options255["o" + std::to_string(i)] = "x";
  options256 = options255;
  options256["last"] = "x";
  Json levels10 = Json::array(), levels11;
  for (int i = 0; i < 10; ++i) levels10.push_back("level");
  levels11 = levels10;
  levels11.push_back("level");
  Json questions64 = Json::object(), questions65;
  for (int i = 0; i < 64; ++i) questions64["q" + std::to_string(i)] = Json{{"type", "noul"}};
  questions65 = questions64;
  questions65["more"] = Json{{"type", "noul"}};
  // Replaces all questions with a single one under the id `q`, which is why the expected messages
  // name `q`. The inner lambda captures by value because it is stored in the table and runs after
  // the parameter is gone.
  const auto question = [](Json q) { return [q](decision::RequestBody& b) { b.questions = Json{{"q", q}}; }; };
  // State is measured as serialized JSON: 131,071 characters plus two quotes make 131,073 bytes.
  // Too many questions, options or levels give a message without the `invalid request:` prefix,
  // unlike the other refusals. Depth is counted from the option's or criterion's own value, not
  // from the question around it, and score levels are numbered from zero, so `true` in second
  // place is level 1. A noul question accepts plain text as criteria, while choice needs an object
  // and score an array.
  const std::vector<RequestCase> cases = {
      {"body", [](auto&) {}, ""},
      {"128-byte request", [](auto& b) { b.request = std::string(128, 'r'); }, ""},
      {"129-byte request", [](auto& b) { b.request = std::string(129, 'r'); },
       "invalid request: `request` is 129 bytes, more than 128"},
      {"space", [](auto& b) { b.request = "a b"; }, "invalid request: `request` must be visible ASCII"},
      {"delete", [](auto& b) { b.request = "a\x7f"; }, "invalid request: `request` must be visible ASCII"},
      {"no request", [](auto& b) { b.request.clear(); }, "invalid request: the envelope names no `request`"},
      {"attempt zero", [](auto& b) { b.attempt = 0; }, "invalid request: attempt is one-based; zero is not an attempt"},
      {"128-byte model", [](auto& b) { b.model = std::string(128, 'm'); }, ""},
      {"129-byte model", [](auto& b) { b.model = std::string(129, 'm'); },
       "invalid request: `model` is 129 bytes, more than 128"},
      {"no model", [](auto& b) { b.model.clear(); }, "invalid request: the envelope names no model"},
      {"string state", [](auto& b) { b.state = Json("anything at all"); }, ""},
      {"long string state", [](auto& b) { b.state = Json(std::string(131'071, 's')); },
       "invalid request: state is 131073 bytes, more than 131072"},
      {"array state", [](auto& b) { b.state = Json::array(); }, "invalid request: state is a string or a JSON object"},
      {"null state", [](auto& b) { b.state = Json(); }, "invalid request: state is a string or a JSON object"},
      {"32 levels", [](auto& b) { b.state = nested(32); }, ""},
      {"33 levels", [](auto& b) { b.state = nested(33); }, "invalid request: state nests more than 32 levels deep"},
      {"no question", [](auto& b) { b.questions = Json::object(); },
       "invalid request: a request asks at least one question"},
      {"64 questions", [&](auto& b) { b.questions = questions64; }, ""},
      {"65 questions", [&](auto& b) { b.questions = questions65; }, "the request asks 65 questions, more than 64"},
      {"long question id",
       [](auto& b) {
         // The id is one byte over its limit; the question itself is valid, so only the key can be
         // refused.
         b.questions = Json{{std::string(65, 'q'), {{"type", "noul"}}}};
       },
       "invalid request: a question id must contain 1 to 64 bytes"},
      {"empty question id",
       [](auto& b) {
         // An empty key is legal JSON, so the lower bound needs its own check. It shares the
         // message with the upper one.
         b.questions = Json{{"", {{"type", "noul"}}}};
       },
       "invalid request: a question id must contain 1 to 64 bytes"},
      {"large question", question(Json{{"type", "noul"}, {"criteria", std::string(65'536, 'c')}}),
       "invalid request: question `q` serializes past 65536 bytes"},
      {"question text", question(Json("noul")), "invalid request: question `q` is an object"},
      {"no type", question(Json{{"criteria", nullptr}}), "invalid request: question `q` names a nonempty `type`"},
      {"empty type", question(Json{{"type", ""}}), "invalid request: question `q` names a nonempty `type`"},
      {"other type", question(Json{{"type", "rank"}}),
       "invalid request: question `q` has type `rank`; a question is `noul`, `choice`, or `score`"},
      {"numeric instructions", question(Json{{"type", "noul"}, {"instructions", 5}}),
       "invalid request: question `q` instructions is a string, an object, an array, or null, not a bare number or "
       "boolean"},
      {"255 options", question(Json{{"type", "choice"}, {"criteria", options255}}), ""},
      {"256 options", question(Json{{"type", "choice"}, {"criteria", options256}}),
       "question `q` names 256 options, more than 255"},
      {"no options", question(Json{{"type", "choice"}, {"criteria", Json::object()}}),
       "invalid request: a choice question `q` names at least one option"},
      {"choice array", question(Json{{"type", "choice"}, {"criteria", Json::array()}}),
       "invalid request: a choice question `q` names `criteria`"},
      {"long option id", question(Json{{"type", "choice"}, {"criteria", {{std::string(129, 'o'), "x"}}}}),
       "invalid request: an option id of question `q` must contain 1 to 128 bytes"},
      {"numeric option", question(Json{{"type", "choice"}, {"criteria", {{"a", 1}}}}),
       "invalid request: question `q` option `a` is a string, an object, an array, or null, not a bare number or "
       "boolean"},
      {"8 levels", question(Json{{"type", "choice"}, {"criteria", {{"a", nested_arrays(8)}}}}), ""},
      {"9 levels", question(Json{{"type", "choice"}, {"criteria", {{"a", nested_arrays(9)}}}}),
       "invalid request: question `q` option `a` nests more than 8 levels deep"},
      {"10 levels", question(Json{{"type", "score"}, {"criteria", levels10}}), ""},
      {"11 levels", question(Json{{"type", "score"}, {"criteria", levels11}}),
       "question `q` names 11 options, more than 10"},
      {"one level", question(Json{{"type", "score"}, {"criteria", Json::array({"only"})}}),
       "invalid request: a score question `q` names at least 2 levels"},
      {"score object", question(Json{{"type", "score"}, {"criteria", Json::object()}}),
       "invalid request: a score question `q` names `criteria`"},
      {"boolean level", question(Json{{"type", "score"}, {"criteria", Json::array({"a", true})}}),
       "invalid request: question `q` level 1 is a string, an object, an array, or null, not a bare number or "
       "boolean"},
      {"noul text", question(Json{{"type", "noul"}, {"criteria", "any text"}}), ""},
      {"noul number", question(Json{{"type", "noul"}, {"criteria", 1}}),
       "invalid request: a noul question `q` names criteria as {\"true\": …, \"false\": …}"},
      {"noul maybe", question(Json{{"type", "noul"}, {"criteria", {{"true", "y"}, {"maybe", "m"}}}}),
       "invalid request: a noul question `q` describes only `true` and `false`, not `maybe`"},
      {"noul deep", question(Json{{"type", "noul"}, {"criteria", {{"false", nested(9)}}}}),
       "invalid request: question `q` criteria.false nests more than 8 levels deep"},
  };
  for (const RequestCase& c : cases) {
    // A new body for each row keeps one change from leaking into the next.
    decision::RequestBody b = body();
    c.change(b);
    EXPECT_EQ(failure(b.validate()), c.expected) << c.name;
  }
}

TEST(DecisionRequests, CanonicalForm) {
  struct CanonicalCase {
    Json value;
    std::string text;
  };
  // Keys sort by their bytes at each depth: `B` (0x42), `a` (0x61), `b` (0x62), then `é`, whose
  // first byte is 0xC3. Arrays keep their order. Integers and floats stay distinct, so 1.0 keeps
  // its `.0`. Control characters below 0x20 are escaped, while the slash, the delete character and
  // non-ASCII text are written as they are.
  const std::vector<CanonicalCase> cases = {
      {parse(R"({"b":1.0,"a":[true,null,"é/\u0001"]})"), "{\"a\":[true,null,\"é/\\u0001\"],\"b\":1.0}"},
      {parse(R"({"b":1,"B":2,"é":3,"a":{"y":[],"x":{}}})"), R"({"B":2,"a":{"x":{},"y":[]},"b":1,"é":3})"},
      {parse(R"([0.5,-2.5,100.0,-7,9007199254740991])"), "[0.5,-2.5,100.0,-7,9007199254740991]"},
      {parse(R"("\"\\\b\f\n\r\t\u001f\u007f")"), R"("\"\\\b\f\n\r\t\u001f)"
                                                 "\x7f\""},
  };
  for (const CanonicalCase& c : cases) EXPECT_EQ(decision::canonicalize(c.value), c.text);
  EXPECT_EQ(decision::digest_canonical(Json::object()), nostr::contracts::json::digest_bytes("{}"));

  // The digest covers the members whatever their order, and not "v" or "type".
  decision::RequestBody a = body(), b = body();
  // Json keeps insertion order, so b now serializes differently from a while holding the same
  // members. The two payload texts are compared as well, since without that difference the equal
  // digests would prove nothing about ordering.
  b.state = Json{{"turn", 3}, {"task", "t"}};
  Json reordered = Json::object();
  for (const char* id : {"rate", "pick", "done"}) reordered[id] = (*a.questions)[id];
  b.questions = reordered;
  EXPECT_EQ(a.digest(), b.digest());
  EXPECT_NE(platform::json::compact(a.payload()), platform::json::compact(b.payload()));
  // The attempt is part of the digest, so a second attempt at the same body has a digest of its
  // own.
  b.attempt = 2;
  EXPECT_NE(a.digest(), b.digest());
  // An unset deadline enters the digest as null, although the payload leaves the member out.
  // Whoever recomputes the digest from a received payload has to put that null back.
  const Json covered = {{"attempt", 1},           {"deadline", nullptr},
                        {"model", "judge-small"}, {"questions", *a.questions},
                        {"request", "req-1"},     {"state", *a.state}};
  EXPECT_EQ(a.digest(), decision::digest_canonical(covered));
}

TEST(DecisionRequests, RequestEvent) {
  decision::RequestBody b = body();
  const decision::Seal s = seal();
  // The debug text carries the public key and time, not the conversation key or nonce.
  EXPECT_EQ(s.debug(), "Seal { pubkey: \"" + kCustomer + "\", created_at: 1700000000 }");
  auto event = decision::request_event(s, b, kService);
  ASSERT_TRUE(event.has_value()) << failure(event);
  EXPECT_EQ(event->kind, 25910);
  // Without a deadline the recipient is the sole tag, and the list is compared whole, so an extra
  // tag would fail here.
  EXPECT_EQ(event->tags, (std::vector<Tag>{{"p", kService}}));
  EXPECT_TRUE(event->validate_crypto().has_value());
  // The service opens the payload with its own key.
  const auto conversation = nostr::nip44::conversation_key(key(kBobSecret), key(kCustomer));
  // Opening with the service's secret and the customer's public key shows that both sides reach
  // the same conversation key. The text must equal the compact payload byte for byte.
  auto text = nostr::nip44::decrypt(event->content, *conversation);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, platform::json::compact(b.payload()));
  EXPECT_FALSE(parse(*text).contains("deadline"));

  // A deadline shows up twice: in clear as the `expiration` tag, written as decimal text, and as
  // the last member of the sealed payload.
  b.deadline = 1'700'000'600;
  event = decision::request_event(s, b, kService);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->tags, (std::vector<Tag>{{"p", kService}, {"expiration", "1700000600"}}));
  const Json payload = b.payload();
  EXPECT_EQ(std::prev(payload.end()).key(), "deadline");

  // request_event checks the body itself and returns the same message as validate(), so a caller
  // can't seal an invalid body through it.
  b.attempt = 0;
  EXPECT_EQ(failure(decision::request_event(s, b, kService)),
            "invalid request: attempt is one-based; zero is not an attempt");

  // The sealed size bound: the payload text at the bound is sealed, one byte more is not.
  const auto payload_of = [](std::size_t size) {
    // The empty frame {"pad":""} is 10 bytes and each `p` adds exactly one, as it needs no escape.
    // A size of 262,144 therefore takes 262,134 letters. A size below 10 would wrap the unsigned
    // subtraction.
    Json p = {{"pad", ""}};
    p["pad"] = std::string(size - platform::json::compact(p).size(), 'p');
    return p;
  };
  // Calling event() directly skips the body checks, whose smaller limits would refuse a payload of
  // this size before the bound on the sealed text was reached.
  EXPECT_EQ(failure(s.event(25910, {}, payload_of(decision::max_payload_bytes))), "");
  EXPECT_EQ(failure(s.event(25910, {}, payload_of(decision::max_payload_bytes + 1))),
            "malformed payload: the payload serializes to 262145 bytes, more than 262144");
}

// ---- answers ----

struct Sent {
  decision::RequestBody body;
  Event request;
  decision::DecisionJob job;
};

Sent send() {
  Sent out{body(), {}, {}};
  // The event has to exist before the job, because its id becomes the job's attempt_id. The job is
  // filled by position and its first five values are all text, so a swapped pair would still
  // compile.
  out.request = *decision::request_event(seal(), out.body, kService);
  out.job = {out.body.digest(), out.request.id, kService, kCustomer, out.body.request, out.body.attempt};
  return out;
}

// Builds a receipt that matches the job unless `extra` overrides or adds members. The result is
// self-consistent in either case, which lets a test reach the checks that come after the digest.
Json receipt_for(const Sent& sent, const std::string& outcome, Json extra = Json::object()) {
  Json r = {{"v", "velquarine.receipt.execution.v1"},
            {"transport", "relay"},
            {"request_digest", sent.job.request_digest},
            {"attempt_id", sent.job.attempt_id},
            {"request", sent.job.request},
            {"attempt", sent.job.attempt},
            {"outcome", outcome}};
  // Overrides go in before the digest is taken. Done the other way round, each altered receipt
  // would be refused for its digest and the later checks would go untested.
  for (auto& [k, v] : extra.items()) r[k] = v;
  // The right side of an assignment is evaluated first, so the digest covers the receipt before
  // its own `digest` member is inserted.
  r["digest"] = decision::digest_canonical(r);
  return r;
}

// The accepted result from which the refusal cases are derived. Request, attempt and outcome
// appear both here and in the receipt, and the two places must agree, so changing the outcome
// means rebuilding the receipt too.
Json answered(const Sent& sent) {
  return {{"v", "velquarine.kelthorne.v1"}, {"type", "result"},      {"request", sent.job.request},
          {"attempt", sent.job.attempt},    {"outcome", "answered"}, {"receipt", receipt_for(sent, "answered")},
          {"response", {{"done", true}}}};
}

// The service's answer: `payload` sealed to the requester, signed by `secret`.
Event answer(const Sent& sent, std::uint16_t kind, const std::string& payload_text,
             const std::string& secret = kBobSecret, std::vector<Tag> tags = {}) {
  // The same secret derives the conversation key and signs, so an answer from another key is still
  // a well-formed, correctly signed event that the requester can open. Only its author is wrong.
  const auto conversation = nostr::nip44::conversation_key(key(secret), key(kCustomer));
  const std::string content = *nostr::nip44::encrypt(payload_text, *conversation, kNonce);
  // An empty list means the default tags, so this helper can't produce an event with no tags.
  if (tags.empty()) tags = {{"e", sent.job.attempt_id}, {"p", kCustomer}};
  return own_test::sign(secret, kind, std::move(tags), content);
}
// Serializes and forwards to the text overload. Raw text must be passed as an explicit
// std::string: a plain literal converts equally well to Json, and the call would be ambiguous.
Event answer(const Sent& sent, std::uint16_t kind, const Json& payload) {
  return answer(sent, kind, platform::json::compact(payload));
}

TEST(DecisionAnswers, BindResultsAndStatuses) {
  const Sent sent = send();
  // Kind 26910 carries a result and 27010 a status. Both go through bind_answer with the
  // requester's secret, and kind() tells which one came back.
  auto result = decision::bind_answer(answer(sent, 26910, answered(sent)), sent.job, key(kAliceSecret));
  ASSERT_TRUE(result.has_value()) << failure(result);
  ASSERT_EQ(result->kind(), decision::Answer::Kind::Result);
  EXPECT_EQ(result->result()->outcome, decision::Outcome::Answered);
  EXPECT_EQ(**result->result()->response, (Json{{"done", true}}));

  // Turning an answer into a refusal takes all of these steps: the response must go, the outcome
  // must change in the payload and the receipt alike, and an error must be added.
  Json refused = answered(sent);
  refused.erase("response");
  refused["outcome"] = "refused";
  refused["receipt"] = receipt_for(sent, "refused");
  refused["error"] = {{"code", "rate_limited"}, {"message", "slow down"}, {"retry_after_ms", 1500}};
  result = decision::bind_answer(answer(sent, 26910, refused), sent.job, key(kAliceSecret));
  ASSERT_TRUE(result.has_value()) << failure(result);
  // Refusal is filled by position: retry delay, code, message.
  EXPECT_EQ(result->result()->refusal,
            (decision::Refusal{1500, "rate_limited", std::optional<std::string>("slow down")}));

  // A status carries no receipt, so it binds through the event's author and tags and the request
  // and attempt in the payload.
  const Json queued = {
      {"v", "velquarine.kelthorne.v1"}, {"type", "status"}, {"request", "req-1"}, {"attempt", 1}, {"status", "queued"}};
  auto status = decision::bind_answer(answer(sent, 27010, queued), sent.job, key(kAliceSecret));
  ASSERT_TRUE(status.has_value()) << failure(status);
  EXPECT_EQ(status->status()->status, decision::StatusKind::Queued);
  Json error = queued;
  error["status"] = "error";
  error["code"] = "busy";
  // In an error status a null delay reads the same as a missing one, so the refusal holds no
  // delay. A progress status with the same null is refused, as the status table below shows.
  error["retry_after_ms"] = nullptr;
  status = decision::bind_answer(answer(sent, 27010, error), sent.job, key(kAliceSecret));
  ASSERT_TRUE(status.has_value()) << failure(status);
  EXPECT_EQ(status->status()->refusal, (decision::Refusal{std::nullopt, "busy", std::nullopt}));
}

TEST(DecisionAnswers, Refusals) {
  const Sent sent = send();
  const Json good = answered(sent);
  // The changed payload is sealed and signed anew, so signature and decryption still succeed and
  // the refusal comes from the payload alone.
  const auto changed = [&](const std::function<void(Json&)>& change) {
    Json p = good;
    change(p);
    return answer(sent, 26910, p);
  };
  decision::RequestBody other_body = body();
  other_body.model = "judge-large";
  Event forged = answer(sent, 26910, good);
  // Swaps one digit for another hex digit. Length and alphabet stay valid, so the event gets as
  // far as the Schnorr check.
  forged.sig[5] = forged.sig[5] == '0' ? '1' : '0';
  Event upper = answer(sent, 26910, good);
  // The id's form is checked before the signature, so this message speaks of lowercase digits and
  // not of the signature.
  upper.id[0] = 'A';
  Sent second = sent;
  // The event stays the same and only the job moves on, as when an answer to attempt 1 arrives
  // while attempt 2 is awaited.
  second.job.attempt = 2;
  struct AnswerCase {
    std::string name;
    Event event;
    std::string expected;
  };
  // Some rows also fix the order of the checks. With `req-2` the payload disagrees with both the
  // job and its receipt, and the job mismatch is reported. A tag without a value counts as a
  // mismatch, like a missing one. A null `error` or `response` counts as present, so it
  // contradicts the outcome just as a filled one would. The receipt with an added note keeps its
  // old digest and fails on that, while those built by receipt_for carry a fresh digest.
  const std::vector<AnswerCase> cases = {
      {"kind 1", answer(sent, 1, good), "kind 1 is not a decision-job kind for this direction"},
      {"other signer", answer(sent, 26910, platform::json::compact(good), kCarolSecret),
       "the event does not bind to this job: pubkey does not match"},
      {"forged", forged, "the event does not verify: invalid Schnorr signature"},
      {"upper-case id", upper, "the event does not verify: id must be 64 lowercase hexadecimal characters"},
      {"other request event",
       answer(sent, 26910, platform::json::compact(good), kBobSecret, {{"e", hex64('1')}, {"p", kCustomer}}),
       "the event does not bind to this job: e does not match"},
      {"e without value", answer(sent, 26910, platform::json::compact(good), kBobSecret, {{"e"}, {"p", kCustomer}}),
       "the event does not bind to this job: e does not match"},
      {"no p", answer(sent, 26910, platform::json::compact(good), kBobSecret, {{"e", sent.job.attempt_id}}),
       "the event does not bind to this job: p does not match"},
      {"not a payload", own_test::sign(kBobSecret, 26910, {{"e", sent.job.attempt_id}, {"p", kCustomer}}, "hello"),
       "malformed payload: the content does not decrypt under NIP-44: NIP-44 payload size is outside the client bound"},
      {"not JSON", answer(sent, 26910, std::string("{\"v\":")), ""},
      {"array", answer(sent, 26910, std::string("[1]")), "malformed payload: the payload is not a JSON object"},
      {"no schema", changed([](Json& p) { p.erase("v"); }), "payload schema <absent> is not velquarine.kelthorne.v1"},
      {"other schema", changed([](Json& p) { p["v"] = "velquarine.kelthorne.v2"; }),
       "payload schema velquarine.kelthorne.v2 is not velquarine.kelthorne.v1"},
      {"status type in a result", changed([](Json& p) { p["type"] = "status"; }),
       "malformed payload: kind 26910 carries type status, not result"},
      {"no type", changed([](Json& p) { p.erase("type"); }),
       "malformed payload: kind 26910 carries type <absent>, not result"},
      {"other request", changed([](Json& p) { p["request"] = "req-2"; }),
       "the event does not bind to this job: request does not match"},
      {"unknown outcome", changed([](Json& p) { p["outcome"] = "maybe"; }),
       "malformed payload: a result names a known `outcome`"},
      {"no receipt", changed([](Json& p) { p.erase("receipt"); }), "malformed payload: a result carries a `receipt`"},
      {"receipt changed", changed([](Json& p) { p["receipt"]["transport_note"] = "x"; }),
       "malformed payload: the receipt digest does not verify"},
      {"receipt http", changed([&](Json& p) {
         p["receipt"] = receipt_for(sent, "answered", {{"transport", "http"}});
       }),
       "malformed payload: the receipt transport is not relay"},
      {"receipt schema", changed([&](Json& p) {
         p["receipt"] = receipt_for(sent, "answered", {{"v", "x"}});
       }),
       "malformed payload: the receipt schema is unsupported"},
      {"receipt identity", changed([&](Json& p) {
         // An empty attempt id is reported as missing, while a filled but different one further
         // down is reported as a binding mismatch.
         p["receipt"] = receipt_for(sent, "answered", {{"attempt_id", ""}});
       }),
       "malformed payload: the receipt is missing its request or attempt identity"},
      {"receipt attempt", changed([&](Json& p) {
         // The receipt is checked against the result around it: attempt 2 here against attempt 1
         // there.
         p["receipt"] = receipt_for(sent, "answered", {{"attempt", 2}});
       }),
       "malformed payload: the receipt's `request`/`attempt` does not match the result's"},
      {"receipt outcome", changed([&](Json& p) { p["receipt"] = receipt_for(sent, "refused"); }),
       "malformed payload: the receipt outcome does not match the result"},
      {"receipt of another body", changed([&](Json& p) {
         // The digest is a real one, but of a body with another model, so the receipt is sound in
         // itself and fails only against the job.
         p["receipt"] = receipt_for(sent, "answered", {{"request_digest", other_body.digest()}});
       }),
       "the event does not bind to this job: receipt.request_digest does not match"},
      {"receipt of another event", changed([&](Json& p) {
         p["receipt"] = receipt_for(sent, "answered", {{"attempt_id", hex64('4')}});
       }),
       "the event does not bind to this job: receipt.attempt_id does not match"},
      {"answered with error", changed([](Json& p) { p["error"] = nullptr; }),
       "malformed payload: the result carries contradictory response and error fields"},
      {"response text", changed([](Json& p) { p["response"] = "yes"; }),
       "malformed payload: an answered result carries a `response` object"},
      {"refused with response", changed([&](Json& p) {
         // Outcome and receipt agree, which leaves the null response as the only contradiction.
         p["outcome"] = "refused";
         p["receipt"] = receipt_for(sent, "refused");
         p["response"] = nullptr;
       }),
       "malformed payload: the result carries contradictory response and error fields"},
      {"refused without error", changed([&](Json& p) {
         // The outcome differs from the one above to show that the error object is required for
         // `unavailable` as well.
         p.erase("response");
         p["outcome"] = "unavailable";
         p["receipt"] = receipt_for(sent, "unavailable");
       }),
       "malformed payload: a non-answered result carries an `error` object"},
  };
  for (const AnswerCase& c : cases) {
    const std::string got = failure(decision::bind_answer(c.event, sent.job, key(kAliceSecret)));
    // The rest of this message comes from the JSON parser, so only the fixed prefix is compared.
    // The row's empty expectation is a placeholder and doesn't mean success.
    if (c.name == "not JSON") {
      EXPECT_TRUE(got.starts_with("malformed payload: the payload is not JSON: ")) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  EXPECT_EQ(failure(decision::bind_answer(answer(sent, 26910, good), second.job, key(kAliceSecret))),
            "the event does not bind to this job: attempt does not match");
  // The secret is matched against the job's customer, so a wrong key is reported as such and not
  // as content that fails to decrypt.
  EXPECT_EQ(failure(decision::bind_answer(answer(sent, 26910, good), sent.job, key(kCarolSecret))),
            "the event does not bind to this job: customer does not match");
}

TEST(DecisionAnswers, StatusesAndRefusals) {
  struct StatusCase {
    std::string name;
    Json members;
    std::string expected;
  };
  // An attempt of 4,294,967,296 is one past the largest 32-bit value and must be refused, not
  // wrapped to 0. A negative delay gets the same message as a fractional one. Code and message
  // have separate limits, 64 and 1,024 bytes, each tested on both sides.
  const std::vector<StatusCase> cases = {
      {"processing", {{"status", "processing"}}, ""},
      {"queued with null retry",
       {{"status", "queued"}, {"retry_after_ms", nullptr}},
       "malformed payload: a progress status cannot carry refusal fields"},
      {"unknown status",
       {{"status", "done"}},
       "malformed payload: a status payload names `queued`, `processing`, or `error`"},
      {"error without code", {{"status", "error"}}, "malformed payload: a status error carries no `code`"},
      {"64-byte code", {{"status", "error"}, {"code", std::string(64, 'c')}}, ""},
      {"65-byte code",
       {{"status", "error"}, {"code", std::string(65, 'c')}},
       "malformed payload: `code` is 65 bytes, more than 64"},
      {"1,024-byte message", {{"status", "error"}, {"code", "x"}, {"message", std::string(1024, 'm')}}, ""},
      {"1,025-byte message",
       {{"status", "error"}, {"code", "x"}, {"message", std::string(1025, 'm')}},
       "malformed payload: `message` is 1025 bytes, more than 1024"},
      {"message number",
       {{"status", "error"}, {"code", "x"}, {"message", 1}},
       "malformed payload: a status error `message` is not a string"},
      {"fractional retry",
       {{"status", "error"}, {"code", "x"}, {"retry_after_ms", 1.5}},
       "malformed payload: a status error `retry_after_ms` is not an integer"},
      {"negative retry",
       {{"status", "error"}, {"code", "x"}, {"retry_after_ms", -1}},
       "malformed payload: a status error `retry_after_ms` is not an integer"},
      {"attempt zero",
       {{"status", "queued"}, {"attempt", 0}},
       "malformed payload: `attempt` is one-based and fits a u32"},
      {"attempt too large",
       {{"status", "queued"}, {"attempt", 4'294'967'296ULL}},
       "malformed payload: `attempt` is one-based and fits a u32"},
      {"empty request",
       {{"status", "queued"}, {"request", ""}},
       "malformed payload: the payload names an empty `request`"},
      {"long request",
       {{"status", "queued"}, {"request", std::string(129, 'r')}},
       "malformed payload: `request` is 129 bytes, more than 128"},
  };
  for (const StatusCase& c : cases) {
    // There is no `v` or `type` here, and rows still pass, so parse_status leaves those two to its
    // caller. Members of the row replace the defaults, which is how the bad `request` and
    // `attempt` values get in.
    Json payload = {{"request", "req-1"}, {"attempt", 1}};
    for (const auto& [k, v] : c.members.items()) payload[k] = v;
    EXPECT_EQ(failure(decision::parse_status(payload)), c.expected) << c.name;
  }

  // Codes match by exact case, and http_status turns an unknown or empty one into 502.
  // named_http_status returns nothing for an unknown code, so a caller can tell a named code from
  // the fallback.
  EXPECT_EQ(decision::http_status("rate_limited"), 429);
  EXPECT_EQ(decision::http_status("Rate_Limited"), 502);
  EXPECT_EQ(decision::http_status(""), 502);
  EXPECT_EQ(decision::http_status("timeout"), 524);
  EXPECT_EQ(decision::http_status("membership_unavailable"), 503);
  EXPECT_EQ(decision::named_http_status("other"), std::nullopt);
}

}  // namespace decision_exchange_test
