// Fuzz target for the readers of the program's own Nostr contracts: the first byte
// picks a route, the rest is its input. No reader may crash, hang or let an
// exception escape, and every refusal carries a message.
//
// Seeds: with PELLUMBRIX_FUZZ_SEEDS naming a folder, the target writes one valid
// input of every route there and exits:
//   PELLUMBRIX_FUZZ_SEEDS=fuzz/corpus-own-contracts build-fuzz/fuzz/fuzz_own_contracts
//
// Routes: 0 an event as JSON text, read by every event parser as it is; 1 the same
// event signed again with a fixed key, so that the parsers get past the signature
// and read the content; 2 to 9 JSON documents (artifact, definition reference,
// bound, effects, package manifest, capability definition, x402 terms under the
// transport named by the first byte, envelope body text); 10 the provider-switch
// note; 11 a decision request body; 12 an answer content decrypted under a fixed
// key; 13 an answer plaintext sealed under that key and opened again.
//
//   build-fuzz/fuzz/fuzz_own_contracts -max_total_time=600 fuzz/corpus-own-contracts
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "nostr/cap.h"
#include "nostr/contracts/body.h"
#include "nostr/contracts/json.h"
#include "nostr/decision.h"
#include "nostr/domain/event.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/ext.h"
#include "nostr/kb.h"
#include "nostr/nip44.h"
#include "nostr/private_artifact.h"
#include "nostr/provider_switch/switched.h"
#include "platform/json_text.h"

namespace {

using Json = nlohmann::ordered_json;
using nostr::domain::event::Event;
using nostr::domain::expanded::RelaySigner;

// The own key signs the requester's events and opens what is addressed to it; the service key
// signs and seals the answers. As both are constants, the public keys and the conversation key are
// the same in each run, so a saved input replays under the same keys.
constexpr std::string_view kOwnSecret = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kServiceSecret = "2222222222222222222222222222222222222222222222222222222222222222";

// The decode result is dereferenced unchecked, so the argument must be 64 lower-case hex digits.
// Only the constants above and a signer's public key are passed, never fuzz input. Despite its
// name it also decodes a public key, in conversation().
std::array<std::uint8_t, 32> secret_bytes(std::string_view hex) {
  return *nostr::domain::hex::decode_lower_hex<32>(hex, "secret");
}

// The signer is built on the first call and then shared, so the key derivation is paid once and
// not for each input. The unchecked dereference relies on kOwnSecret being a valid key.
const RelaySigner& own_signer() {
  static const RelaySigner signer = *RelaySigner::from_secret_hex(kOwnSecret);
  return signer;
}
const RelaySigner& service_signer() {
  static const RelaySigner signer = *RelaySigner::from_secret_hex(kServiceSecret);
  return signer;
}

// The conversation key between the requester (own) and the service.
const std::array<std::uint8_t, 32>& conversation() {
  // NIP-44 derives the same key from one side's secret and the other side's public key. Text
  // sealed with this key therefore opens with the own secret and the service public key, which is
  // how answer_plaintext gets its text back from decrypt_payload.
  static const std::array<std::uint8_t, 32> key = *nostr::nip44::conversation_key(secret_bytes(kServiceSecret),
                                                                                  secret_bytes(own_signer().pubkey()));
  return key;
}

template <class T>
void check(const std::expected<T, nostr::contracts::error::ContractError>& result) {
  // trap takes the condition that must hold. A value passes untouched; a refusal must have both a
  // message and a display text, or the run stops.
  if (!result) fuzz::trap(!result.error().message.empty() && !result.error().display().empty());
}
template <class T>
void check(const std::expected<T, nostr::decision::DecisionError>& result) {
  // Decision errors give their message through a call and not a field, so they need this overload;
  // the error type of the result picks between the two.
  if (!result) fuzz::trap(!result.error().message().empty());
}

// Common entry of the JSON routes. A refusal by the strict reader is itself checked for a message,
// then turned into nullopt, which callers take as the end of the route.
std::optional<Json> strict(std::string_view bytes) {
  auto value = nostr::contracts::json::parse_strict(bytes);
  check(value);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The members are set by position, so a change to the order in DecisionJob changes what these
// values mean. The two public keys are those of the signers here, which lets an answer signed by
// service_signer() agree with the job.
const nostr::decision::DecisionJob& job() {
  static const nostr::decision::DecisionJob fixed{"sha256:" + std::string(64, 'a'),
                                                  std::string(64, 'b'),
                                                  service_signer().pubkey(),
                                                  own_signer().pubkey(),
                                                  "req",
                                                  1};
  return fixed;
}

// The event goes to each reader whatever its kind, so a reader also meets events written for the
// others and must refuse them with a message. The two readers that decrypt get the own secret, as
// the requester is the receiving side.
void every_event_parser(const Event& event) {
  check(nostr::kb::parse_entry(event));
  check(nostr::kb::parse_head(event));
  check(nostr::kb::parse_withdrawal(event));
  check(nostr::kb::parse_evidence(event));
  check(nostr::kb::head(event));
  check(nostr::ext::parse_record(event));
  check(nostr::private_artifact::envelope_route(event));
  check(nostr::private_artifact::admit(event));
  check(nostr::private_artifact::open(event, secret_bytes(kOwnSecret)));
  check(nostr::decision::bind_answer(event, job(), secret_bytes(kOwnSecret)));
}

// Text that is no event ends the route without a check of the error. An event that parses goes on
// with its id and signature as given, so altered content normally shows how the readers refuse it.
void event_as_is(std::string_view bytes) {
  auto event = Event::from_text(bytes);
  if (event) every_event_parser(*event);
}

void event_signed_again(std::string_view bytes) {
  auto event = Event::from_text(bytes);
  if (!event) return;
  // An answer has to come from the service named in job(), so result and status events get the
  // service key. The other kinds are signed by the requester's own key.
  const bool as_service = (event->kind == nostr::decision::result_kind || event->kind == nostr::decision::status_kind);
  const RelaySigner& signer = as_service ? service_signer() : own_signer();
  // Only the time, kind, tags and content are carried over. The public key, id and signature of
  // the input are dropped and made anew, so a mutated event still reaches the content readers. If
  // signing is refused, the input ends here.
  auto signed_event = signer.sign(event->created_at, event->kind, event->tags, event->content);
  if (signed_event) every_event_parser(*signed_event);
}

// The reader is a template argument and not a runtime one, so each instance is a plain function of
// the input bytes and fits the targets table. The reader's error type selects the check overload.
template <auto Reader>
void document(std::string_view bytes) {
  if (auto value = strict(bytes)) check(Reader(*value));
}

void artifact(std::string_view bytes) {
  if (auto value = strict(bytes)) {
    auto read = nostr::contracts::body::parse_artifact(*value);
    check(read);
    // The JSON text itself stands in as the artifact's bytes, since the input holds no others.
    // This runs only on a reference that parsed.
    if (read) check(nostr::contracts::body::check_artifact_bytes(*read, bytes));
  }
}

void manifest(std::string_view bytes) {
  auto value = strict(bytes);
  if (!value) return;
  auto read = nostr::ext::parse_manifest(*value);
  check(read);
  if (!read) return;
  // The closure holds one package: the parsed manifest, stored under the same name "root" that the
  // call below passes. A dependency on a different package thus finds no manifest in this map.
  const nostr::ext::Manifests manifests = {{"root", *read}};
  // Left empty, so definitions and files listed by the manifest have no document behind them.
  const nostr::ext::Documents documents;
  check(nostr::ext::verify_closure({*read, documents, {}, manifests, "root", 1 << 20}));
}

void x402(std::string_view bytes) {
  static constexpr std::array<std::string_view, 4> transports{"mcp", "http", "subprocess", "nostr-cj"};
  // Needed before the next lines: an empty view has no byte 0, and substr(1) on it would throw.
  if (bytes.empty()) return;
  // The byte is made unsigned before the remainder, so the index does not depend on the sign of
  // char. For example, byte 6 gives 6 % 4 = 2, "subprocess". The JSON starts at the byte after it.
  const std::string_view transport = transports[static_cast<std::uint8_t>(bytes[0]) % transports.size()];
  if (auto value = strict(bytes.substr(1))) check(nostr::cap::parse_x402(*value, transport));
}

// This reader takes the raw text and not a parsed value, so it cannot go through document<>.
void envelope_body(std::string_view bytes) { check(nostr::contracts::body::parse_envelope_body(bytes)); }

void switched(std::string_view bytes) {
  // The first newline ends the JSON, so the JSON must stand on one line. "{...}\ngpt" gives the
  // model "gpt"; a newline at the very end gives an empty model; no newline gives no model, and
  // substr(0, npos) then takes the whole text.
  const std::size_t cut = bytes.find('\n');
  const std::optional<std::string_view> model =
      cut == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(bytes.substr(cut + 1));
  if (auto value = strict(bytes.substr(0, cut))) {
    (void)nostr::provider_switch::switched::Switched::parse(*value, model);
  }
}

// A missing member and one that is not text both become the empty string, which leaves the
// judgement to validate().
std::string text_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void request_body(std::string_view bytes) {
  auto value = strict(bytes);
  if (!value || !value->is_object()) return;
  nostr::decision::RequestBody body;
  body.request = text_member(*value, "request");
  // A negative, fractional or text attempt is passed over, and the body keeps its default.
  if (const auto it = value->find("attempt"); it != value->end() && it->is_number_unsigned()) {
    // Only the low 32 bits are kept, so 4294967297 becomes 1.
    body.attempt = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  body.model = text_member(*value, "model");
  // State and questions are copied whatever their JSON type, so validate() also meets numbers,
  // text or null in them.
  if (const auto it = value->find("state"); it != value->end()) body.state = *it;
  if (const auto it = value->find("questions"); it != value->end()) body.questions = *it;
  // The outcome does not end the route: digest and payload also run on a body that was refused,
  // and must cope with it.
  check(body.validate());
  (void)body.digest();
  (void)body.payload();
}

// The event is neither signed nor given an id, so it suits only decrypt_payload. That call gets
// just this event and the own secret, so the public key set here is what supplies the service's
// half of the conversation key.
Event answer_event(std::string content) {
  Event event;
  event.pubkey = service_signer().pubkey();
  event.kind = nostr::decision::result_kind;
  event.content = std::move(content);
  return event;
}

// Arbitrary bytes hardly ever pass NIP-44 authentication, so this route mostly exercises refusals.
// What follows a good decryption is reached through answer_plaintext.
void answer_content(std::string_view bytes) {
  check(nostr::decision::decrypt_payload(answer_event(std::string(bytes)), secret_bytes(kOwnSecret)));
}

void answer_plaintext(std::string_view bytes) {
  // With a constant nonce the sealed text depends on the input alone, so a saved input repeats
  // exactly.
  static const std::array<std::uint8_t, 32> nonce{};
  auto sealed = nostr::nip44::encrypt(bytes, conversation(), nonce);
  // Some inputs have no sealed form, such as the empty plaintext in NIP-44; they end here and do
  // not count as a failure.
  if (!sealed) return;
  auto payload = nostr::decision::decrypt_payload(answer_event(std::move(*sealed)), secret_bytes(kOwnSecret));
  check(payload);
  if (!payload) return;
  // Each of the three readers gets the payload whatever type it states, so a result body also
  // reaches the status reader, and a refusal there needs a message too.
  check(nostr::decision::check_schema(*payload));
  check(nostr::decision::parse_result(*payload));
  check(nostr::decision::parse_status(*payload));
}

// The position in this table is the route number that seed_inputs() writes. Add new routes at the
// end: a reorder would send existing seeds and saved corpora to other readers.
const fuzz::Target targets[] = {
    event_as_is,
    event_signed_again,
    artifact,
    document<nostr::contracts::body::parse_definition>,
    document<nostr::contracts::body::parse_bound>,
    document<nostr::contracts::body::parse_effects>,
    manifest,
    document<nostr::cap::parse_definition>,
    x402,
    envelope_body,
    switched,
    request_body,
    answer_content,
    answer_plaintext,
};

// One valid input of every route (the route byte first).
std::vector<std::string> seed_inputs() {
  // Building the first character by count keeps route 0 as a real NUL byte, which a C string
  // literal would lose.
  const auto routed = [](char route, const std::string& text) { return std::string(1, route) + text; };
  const std::string key(64, 'a');
  const std::string digest = "sha256:" + std::string(64, 'b');
  const Json artifact = {{"digest", digest}, {"size", 3}, {"media_type", "text/markdown"}, {"schema", "s"}};
  std::vector<std::string> out;
  // The results in this function are dereferenced unchecked, so a builder that refuses one of
  // these fixed inputs breaks seed writing. Keep them valid when a contract changes.
  const auto entry = nostr::kb::entry("docker.cache", 2, "tool", std::vector<std::string>{"docker"}, "# doc");
  const Event entry_event = *own_signer().sign(1'700'000'000, entry->kind, entry->tags, entry->content);
  out.push_back(routed(0, entry_event.to_compact()));
  out.push_back(routed(1, entry_event.to_compact()));
  const auto head = nostr::kb::head(entry_event);
  out.push_back(routed(1, own_signer().sign(1, head->kind, head->tags, head->content)->to_compact()));
  // The definition points at the entry made above: the same event id and public key, and an
  // artifact computed from the same "# doc" text. Change that text in both places.
  const Json definition = {{"id", key + ":kb/docker_cache"},
                           {"artifact", nostr::kb::document_artifact("# doc")},
                           {"event", {{"kind", 3190}, {"id", entry_event.id}, {"pubkey", entry_event.pubkey}}}};
  const std::string report =
      platform::json::compact(Json{{"evaluator", own_signer().pubkey()}, {"subject", {{"definition", definition}}}});
  const auto evidence = nostr::kb::evidence(report, std::vector<std::string>{entry_event.id});
  out.push_back(routed(1, own_signer().sign(1, evidence->kind, evidence->tags, evidence->content)->to_compact()));
  // The package name begins with the public key of the signer used below, so the release comes
  // from the package's own key.
  const Json release = {{"v", 1},
                        {"type", "release"},
                        {"requires", Json::array()},
                        {"package", own_signer().pubkey() + ":tools"},
                        {"version", "1.0"},
                        {"manifest", artifact}};
  out.push_back(routed(1, own_signer().sign(1, 3184, {{"t", "vq:ext:release:v1"}}, release.dump())->to_compact()));
  out.push_back(routed(2, artifact.dump()));
  out.push_back(routed(3, definition.dump()));
  out.push_back(routed(
      4,
      R"({"bound":"spend_microunits","ceiling":10,"minimum":1,"assurance":"host","mechanism":"m","currency":"USD"})"));
  out.push_back(
      routed(5, R"({"reads":["a"],"writes":[],"network":[],"process":true,"delegates":false,"spend":false})"));
  const Json manifest = {
      {"v", "velquarine.package.v1"},
      {"requires", Json::array()},
      {"package", key + ":tools"},
      {"version", "1"},
      {"license", "MIT"},
      {"provenance", {{"source", "local"}, {"receipts", Json::array()}, {"unknowns", Json::array()}}},
      {"components", Json::array({{{"slug", "a"}, {"kind", "guidance"}, {"definition", artifact}}})},
      {"files", Json::array({{{"path", "a/b"}, {"size", 1}, {"digest", digest}, {"media_type", "t/p"}}})},
      {"dependencies", Json::array()}};
  out.push_back(routed(6, manifest.dump()));
  const Json schema = {{"digest", digest}, {"size", 1}, {"media_type", "application/schema+json"}};
  // The bound "calls" stands both in the minimum and among the supported bounds; keep the two in
  // step.
  const Json capability = {
      {"v", 1},
      {"id", key + ":caps/x"},
      {"profile", "service"},
      {"summary", "s"},
      {"input", schema},
      {"output", schema},
      {"effects",
       {{"reads", Json::array()},
        {"writes", Json::array()},
        {"network", Json::array()},
        {"process", false},
        {"delegates", false},
        {"spend", false}}},
      {"minimum", {{"calls", 1}}},
      {"support",
       {{"bounds", {{"calls", "enforced"}}},
        {"cancellation", "cooperative"},
        {"idempotency", "none"},
        {"evidence", Json::array()}}},
      {"requires", Json::array()},
      {"binding_contract",
       {{"interface", "velquarine.kelthorne.v1"},
        {"service",
         {{"versions", {{"request", "velquarine.kelthorne.v1"}, {"receipt", "r"}}},
          {"lanes", Json::array({{{"transport", "nostr-cj"},
                                  {"worker", key},
                                  {"relays", {"wss://r"}},
                                  {"request_kind", 25910},
                                  {"result_kind", 26910},
                                  {"feedback_kind", 27010}}})},
          {"doors", Json::array({{{"name", "d"}, {"model", "m"}, {"artifact_signature", digest}}})},
          {"limits", {{"n", 1}}}}}}}};
  out.push_back(routed(7, capability.dump()));
  // The extra NUL byte after the route is the transport choice of x402(): 0 % 4 = 0 picks "mcp",
  // which agrees with the binding "mcp:1".
  out.push_back(routed(
      8,
      std::string(1, '\0') +
          R"({"v":"velquarine.x402-discovery.v1","protocol":"x402-v2","scheme":"exact","asset":"BTC","method":"bolt11","flow":"upfront","bindings":["mcp:1"],"receivers":[{"network":"lnbtc:000000000019d6689c085ae165831e93","pay_to":"02)" +
          std::string(64, 'c') + R"("}],"merchant":"m","recovery":"none","recovery_contract":null})"));
  out.push_back(routed(9, R"({"v":"velquarine.artifact-envelope.v1","requires":[],"artifact":)" + artifact.dump() +
                              R"(,"inline":null,"issued_at":1,"retain_until":2})"));
  // The text after the newline arrives as the separate model argument, "gpt", next to the "m"
  // inside the JSON.
  out.push_back(routed(10, "{\"provider\":\"openrouter\",\"why\":\"timeout\",\"model\":\"m\"}\ngpt"));
  out.push_back(routed(
      11,
      R"({"request":"r","attempt":1,"model":"m","state":{"a":[1]},"questions":{"q":{"type":"choice","criteria":{"a":"x"}}}})"));
  Json receipt = {{"v", "velquarine.receipt.execution.v1"},
                  {"transport", "relay"},
                  {"request_digest", "d"},
                  {"attempt_id", "i"},
                  {"request", "req"},
                  {"attempt", 1},
                  {"outcome", "refused"}};
  // The digest is taken while the receipt does not yet have a digest member, then added. A field
  // set after this line would not be covered by it.
  receipt["digest"] = nostr::decision::digest_canonical(receipt);
  // Request, attempt and outcome repeat the values in the receipt, so that the two agree.
  const Json result = {
      {"v", "velquarine.kelthorne.v1"}, {"type", "result"},   {"request", "req"},           {"attempt", 1},
      {"outcome", "refused"},           {"receipt", receipt}, {"error", {{"code", "busy"}}}};
  // The plaintext is enough for route 13, as answer_plaintext seals it itself.
  out.push_back(routed(13, result.dump()));
  out.push_back(routed(
      13,
      R"({"v":"velquarine.kelthorne.v1","type":"status","request":"req","attempt":1,"status":"error","code":"busy","retry_after_ms":5})"));
  return out;
}

}  // namespace

// libFuzzer calls this once, before the first input. The seed function is handed over uncalled, so
// a normal run need not build the seeds.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(seed_inputs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::dispatch(targets, data, size);
}
