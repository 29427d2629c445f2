// Decision answers: binding results and statuses to their request, opening their
// payloads, verifying receipts, and the HTTP statuses of refusal codes.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "nostr/decision.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip44.h"
#include "platform/json_reader.h"
#include "platform/wipe.h"

namespace nostr::decision {
namespace {

// to_string indexes this table by the numeric value of an Outcome, and parse_result casts a found
// position back to one, so the order of the texts must follow the enumerators. A text inserted in
// the middle would shift the meaning of those after it in both directions.
constexpr std::array<std::string_view, 5> outcome_texts{"answered", "refused", "unattempted", "unavailable", "unknown"};
// Paired with StatusKind by position in the same way: "error" sits at index 2, and parse_status
// casts that index straight to the enumerator.
constexpr std::array<std::string_view, 3> status_texts{"queued", "processing", "error"};
// Both limits count bytes, not characters, and are inclusive: a 64-byte code passes and a 65-byte
// one is refused.
constexpr std::size_t max_code_bytes = 64;
constexpr std::size_t max_message_bytes = 1024;

struct NamedStatus {
  std::string_view code;
  int status;
};
// Looked up by a linear scan for an exact match, so the order of the rows does not matter while
// the codes stay unique. The count has to change with the rows: one row too many does not compile,
// but a count set too high leaves rows with an empty code and status 0, which an empty code would
// then match.
constexpr std::array<NamedStatus, 26> named_statuses{{
    {"busy", 503},
    {"stale", 400},
    {"timeout", 524},
    {"internal", 500},
    {"malformed", 400},
    {"not_found", 404},
    {"overloaded", 529},
    {"unavailable", 503},
    {"uncalibrated", 400},
    {"not_admitted", 403},
    {"rate_limited", 429},
    {"door_not_bound", 404},
    {"limit_exceeded", 413},
    {"invalid_request", 400},
    {"unauthenticated", 401},
    {"quota_exhausted", 429},
    {"too_many_options", 400},
    {"payment_required", 402},
    {"door_unavailable", 502},
    {"identity_mismatch", 502},
    {"too_many_questions", 400},
    {"ledger_unavailable", 503},
    {"unsupported_version", 400},
    {"idempotency_conflict", 400},
    {"registry_unavailable", 503},
    {"membership_unavailable", 503},
}};

// A JSON integer of 0 or more (unsigned, or signed and not negative).
std::optional<std::uint64_t> answer_count(const Json& value) {
  // The library's is_number_integer is also true for unsigned values, so the unsigned case goes
  // first; read as signed, a number above the int64 maximum would not keep its value. A float such
  // as 1.0 passes neither test and gives none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The string member `key`, or none when absent or of another type.
const std::string* string_member(const Json& object, std::string_view key) {
  // find gives end() on a value that is not an object, so arrays and scalars come out as "absent"
  // instead of throwing. The returned pointer refers into `object` and holds only while that value
  // lives unchanged.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// One matching tag is enough, whatever other tags of the same name hold. Elements after the second
// are ignored, and tags with fewer than two are passed over.
bool has_tag(const Event& event, std::string_view name, std::string_view value) {
  return std::any_of(event.tags.begin(), event.tags.end(),
                     [&](const Tag& tag) { return tag.size() >= 2 && tag[0] == name && tag[1] == value; });
}

// The x-only public key of `secret` as lower-case hex, or none for an invalid key.
std::optional<std::string> own_pubkey(std::span<const std::uint8_t, 32> secret) {
  auto signer = domain::expanded::RelaySigner::from_secret(secret);
  if (!signer) return std::nullopt;
  return signer->pubkey();
}

}  // namespace

// The index is not range-checked, so the argument must be a declared enumerator; the same holds
// for the overload below.
std::string_view to_string(Outcome outcome) { return outcome_texts[static_cast<std::size_t>(outcome)]; }
std::string_view to_string(StatusKind status) { return status_texts[static_cast<std::size_t>(status)]; }

// The match is exact and case-sensitive. None tells the caller that the code is not listed, a
// difference that http_status folds into 502.
std::optional<int> named_http_status(std::string_view code) {
  for (const NamedStatus& row : named_statuses) {
    if (row.code == code) return row.status;
  }
  return std::nullopt;
}

// "busy" gives 503, while a code without a row gives 502.
int http_status(std::string_view code) { return named_http_status(code).value_or(502); }

// Reads a refusal from whichever object carries it: the `error` member of a result, or a status
// payload itself. Only `code` is required; for the other two members null counts as absent. The
// code is not looked up in named_statuses, so one without a row is still accepted. `context` only
// words the error messages.
Result<Refusal> Refusal::parse(const Json& value, std::string_view context) {
  Refusal out;
  const std::string* code = string_member(value, "code");
  if (code == nullptr) return std::unexpected(malformed(fmt::format("{} carries no `code`", context)));
  if (code->size() > max_code_bytes) {
    return std::unexpected(
        malformed(fmt::format("`{}` is {} bytes, more than {}", "code", code->size(), max_code_bytes)));
  }
  out.code = *code;
  if (const auto message = value.find("message"); message != value.end() && !message->is_null()) {
    if (!message->is_string()) {
      return std::unexpected(malformed(fmt::format("{} `{}` is not a string", context, "message")));
    }
    const std::string& text = message->get_ref<const std::string&>();
    if (text.size() > max_message_bytes) {
      return std::unexpected(
          malformed(fmt::format("`{}` is {} bytes, more than {}", "message", text.size(), max_message_bytes)));
    }
    out.message = text;
  }
  // Zero is a valid delay and is kept as such; a negative, fractional or textual value refuses the
  // whole object instead of being dropped.
  if (const auto retry = value.find("retry_after_ms"); retry != value.end() && !retry->is_null()) {
    const auto ms = answer_count(*retry);
    if (!ms) return std::unexpected(malformed(fmt::format("{} `retry_after_ms` is not an integer", context)));
    out.retry_after_ms = *ms;
  }
  return out;
}

// The conversation key comes from the receiver's secret and the event author's public key, so the
// pubkey must be a valid key before anything can be opened. The event's signature is not checked
// here; bind_answer does that before it calls this.
Result<Json> decrypt_payload(const Event& event, std::span<const std::uint8_t, 32> own_secret) {
  const auto author = domain::remote_sign::hex_pubkey(event.pubkey);
  if (!author) return std::unexpected(VerifyError{domain::error::InvalidPublicKey{}});
  auto key = nip44::conversation_key(own_secret, *author);
  if (!key) {
    return std::unexpected(malformed(fmt::format("the content does not decrypt under NIP-44: {}", key.error())));
  }
  auto plaintext = nip44::decrypt(event.content, *key);
  // Wiped before the outcome of the decryption is looked at, so the failure return and the success
  // path both leave no key behind in this buffer.
  platform::wipe_bytes(key->data(), key->size());
  if (!plaintext) {
    return std::unexpected(malformed(fmt::format("the content does not decrypt under NIP-44: {}", plaintext.error())));
  }
  // The limit applies to the decrypted text and comes before the parser, so an oversized payload
  // is never parsed.
  if (plaintext->size() > max_payload_bytes) {
    return std::unexpected(
        malformed(fmt::format("the payload is {} bytes, more than {}", plaintext->size(), max_payload_bytes)));
  }
  auto payload = platform::json::read_text(*plaintext, platform::json::general_options());
  if (!payload) return std::unexpected(malformed(fmt::format("the payload is not JSON: {}", payload.error().message)));
  // The checks that follow look members up by name, which only an object can satisfy.
  if (!payload->is_object()) return std::unexpected(malformed("the payload is not a JSON object"));
  return std::move(*payload);
}

// A missing `v`, or one that is not a string, is reported without a value; an unexpected version
// is reported with the text that was found.
Result<void> check_schema(const Json& payload) {
  const std::string* v = string_member(payload, "v");
  if (v == nullptr) return std::unexpected(SchemaError{std::nullopt});
  if (*v != schema) return std::unexpected(SchemaError{*v});
  return {};
}

// Compares the payload with the values the caller already expects, and names the field that
// differs. correlation_fields has no expectation and only extracts and bounds the same two fields.
Result<void> check_correlation(const Json& payload, std::string_view request, std::uint32_t attempt) {
  const std::string* found = string_member(payload, "request");
  if (found == nullptr || *found != request) return std::unexpected(BindingError{"request"});
  const auto number = payload.find("attempt");
  // answer_count gives none for a value of the wrong type, and none never equals a filled
  // optional, so this one comparison covers both a bad type and a wrong number. It is made in 64
  // bits: 4294967297 does not pass for attempt 1, as it would after narrowing.
  if (number == payload.end() || answer_count(*number) != std::optional<std::uint64_t>(attempt)) {
    return std::unexpected(BindingError{"attempt"});
  }
  return {};
}

// Used by both parsers, so a result and a status obey the same bounds on their identity fields.
Result<Correlation> correlation_fields(const Json& payload) {
  const std::string* request = string_member(payload, "request");
  if (request == nullptr) return std::unexpected(malformed("the payload names no `request`"));
  if (request->size() > max_identifier_bytes) {
    return std::unexpected(
        malformed(fmt::format("`{}` is {} bytes, more than {}", "request", request->size(), max_identifier_bytes)));
  }
  if (request->empty()) return std::unexpected(malformed("the payload names an empty `request`"));
  const auto number = payload.find("attempt");
  const auto attempt = number == payload.end() ? std::nullopt : answer_count(*number);
  // The range is tested on the 64-bit value because the cast below would turn 4294967296 into 0.
  // Accepted attempts run from 1 to 4294967295.
  if (!attempt || *attempt == 0 || *attempt > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(malformed("`attempt` is one-based and fits a u32"));
  }
  return Correlation{*request, static_cast<std::uint32_t>(*attempt)};
}

// Checks the receipt by itself: schema, transport, presence of its identities, and digest. It does
// not tell whose receipt it is; parse_result compares it with the result around it, and
// bind_receipt with the job.
Result<void> check_receipt(const Json& receipt) {
  if (!receipt.is_object()) return std::unexpected(malformed("the receipt is not an object"));
  const std::string* v = string_member(receipt, "v");
  if (v == nullptr || *v != receipt_schema) return std::unexpected(malformed("the receipt schema is unsupported"));
  const std::string* transport = string_member(receipt, "transport");
  if (transport == nullptr || *transport != "relay") {
    return std::unexpected(malformed("the receipt transport is not relay"));
  }
  const std::string* digest_of_request = string_member(receipt, "request_digest");
  const std::string* attempt_id = string_member(receipt, "attempt_id");
  if (digest_of_request == nullptr || digest_of_request->empty() || attempt_id == nullptr || attempt_id->empty()) {
    return std::unexpected(malformed("the receipt is missing its request or attempt identity"));
  }
  // A digest cannot cover itself, so it is taken out before the digest is computed again. The work
  // is done on a copy because the receipt is const and parse_result stores it whole, digest
  // included. Members unknown to this function stay in the copy.
  Json covered = receipt;
  covered.erase("digest");
  const std::string* digest = string_member(receipt, "digest");
  if (digest == nullptr || *digest != digest_canonical(covered)) {
    return std::unexpected(malformed("the receipt digest does not verify"));
  }
  return {};
}

// check_receipt only requires these two fields to be non-empty; here they must equal the job's own
// values. The error names the path inside the payload, which sets it apart from a mismatch of the
// payload's own fields.
Result<void> bind_receipt(const Json& receipt, std::string_view attempt_id, std::string_view request_digest) {
  const std::string* attempt = string_member(receipt, "attempt_id");
  if (attempt == nullptr || *attempt != attempt_id) return std::unexpected(BindingError{"receipt.attempt_id"});
  const std::string* digest = string_member(receipt, "request_digest");
  if (digest == nullptr || *digest != request_digest) return std::unexpected(BindingError{"receipt.request_digest"});
  return {};
}

// Builds the result in stages: identity, outcome, receipt, agreement of the receipt with the
// result, then the one body the outcome allows. The first failure ends it, so a partly filled
// ResultPayload is never returned.
Result<ResultPayload> parse_result(const Json& payload) {
  auto correlation = correlation_fields(payload);
  if (!correlation) return std::unexpected(std::move(correlation.error()));
  ResultPayload out;
  out.request = std::move(correlation->request);
  out.attempt = correlation->attempt;
  const std::string* outcome = string_member(payload, "outcome");
  // A missing outcome is mapped to end(), so it shares one refusal with an unknown text.
  const auto known = outcome == nullptr ? outcome_texts.end()
                                        : std::find(outcome_texts.begin(), outcome_texts.end(), *outcome);
  if (known == outcome_texts.end()) return std::unexpected(malformed("a result names a known `outcome`"));
  // The position is the enumerator: "refused" is found at index 1 and becomes the Outcome with
  // value 1.
  out.outcome = static_cast<Outcome>(known - outcome_texts.begin());
  const auto receipt = payload.find("receipt");
  if (receipt == payload.end()) return std::unexpected(malformed("a result carries a `receipt`"));
  if (auto r = check_receipt(*receipt); !r) return std::unexpected(std::move(r.error()));
  // The receipt repeats the request and attempt. Without this comparison a receipt with a correct
  // digest but issued for another attempt could accompany the result.
  const std::string* receipt_request = string_member(*receipt, "request");
  const auto receipt_attempt = receipt->find("attempt");
  if (receipt_request == nullptr || *receipt_request != out.request || receipt_attempt == receipt->end() ||
      answer_count(*receipt_attempt) != std::optional<std::uint64_t>(out.attempt)) {
    return std::unexpected(malformed("the receipt's `request`/`attempt` does not match the result's"));
  }
  const std::string* receipt_outcome = string_member(*receipt, "outcome");
  // `outcome` cannot be null here, since a null one was refused with the unknown texts above.
  if (receipt_outcome == nullptr || *receipt_outcome != *outcome) {
    return std::unexpected(malformed("the receipt outcome does not match the result"));
  }
  const bool answered = out.outcome == Outcome::Answered;
  // An answered result may not hold `error`, and the other outcomes may not hold `response`.
  // contains looks at the key alone, so even "error": null contradicts an answer.
  if (payload.contains(answered ? "error" : "response")) {
    return std::unexpected(malformed("the result carries contradictory response and error fields"));
  }
  if (answered) {
    const auto response = payload.find("response");
    if (response == payload.end() || !response->is_object()) {
      return std::unexpected(malformed("an answered result carries a `response` object"));
    }
    out.response = platform::json::Box(*response);
  } else {
    const auto error = payload.find("error");
    if (error == payload.end() || !error->is_object()) {
      return std::unexpected(malformed("a non-answered result carries an `error` object"));
    }
    auto refusal = Refusal::parse(*error, "a result error");
    if (!refusal) return std::unexpected(std::move(refusal.error()));
    out.refusal = std::move(*refusal);
  }
  out.receipt = platform::json::Box(*receipt);
  return out;
}

Result<StatusPayload> parse_status(const Json& payload) {
  auto correlation = correlation_fields(payload);
  if (!correlation) return std::unexpected(std::move(correlation.error()));
  StatusPayload out;
  out.request = std::move(correlation->request);
  out.attempt = correlation->attempt;
  const std::string* status = string_member(payload, "status");
  const auto known = status == nullptr ? status_texts.end()
                                       : std::find(status_texts.begin(), status_texts.end(), *status);
  if (known == status_texts.end()) {
    return std::unexpected(malformed("a status payload names `queued`, `processing`, or `error`"));
  }
  out.status = static_cast<StatusKind>(known - status_texts.begin());
  // A progress status with any refusal member is refused, even if the member is null, so a refusal
  // is never silently lost behind "queued" or "processing".
  if (out.status != StatusKind::Error) {
    if (payload.contains("code") || payload.contains("message") || payload.contains("retry_after_ms")) {
      return std::unexpected(malformed("a progress status cannot carry refusal fields"));
    }
    return out;
  }
  // Here the refusal fields sit at the top level of the payload, not under an `error` member as in
  // a result.
  auto refusal = Refusal::parse(payload, "a status error");
  if (!refusal) return std::unexpected(std::move(refusal.error()));
  out.refusal = std::move(*refusal);
  return out;
}

// Turns a received event into an answer for one job. The order matters: kind and author are plain
// comparisons and come first, structure is checked before the signature, and the signature before
// anything is decrypted. Only then is the payload matched with the job and parsed.
Result<Answer> bind_answer(const Event& event, const DecisionJob& job, std::span<const std::uint8_t, 32> own_secret) {
  if (event.kind != result_kind && event.kind != status_kind) return std::unexpected(KindError{event.kind});
  if (event.pubkey != job.service) return std::unexpected(BindingError{"pubkey"});
  if (auto r = event.validate_nip01_structure(); !r) return std::unexpected(VerifyError{std::move(r.error())});
  if (auto r = domain::expanded::validate_expanded_event(event); !r) {
    return std::unexpected(VerifyError{std::move(r.error())});
  }
  if (auto r = event.validate_crypto(); !r) return std::unexpected(VerifyError{std::move(r.error())});
  if (!has_tag(event, "e", job.attempt_id)) return std::unexpected(BindingError{"e"});
  // The secret has to belong to the customer recorded in the job. An invalid secret yields none,
  // which equals no customer, and so ends in the same error.
  if (own_pubkey(own_secret) != std::optional<std::string>(job.customer)) {
    return std::unexpected(BindingError{"customer"});
  }
  if (!has_tag(event, "p", job.customer)) return std::unexpected(BindingError{"p"});
  auto payload = decrypt_payload(event, own_secret);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (auto r = check_schema(*payload); !r) return std::unexpected(std::move(r.error()));
  // The event kind and the type inside the encrypted payload must agree, so a status payload sent
  // under the result kind never reaches parse_result.
  const std::string_view expected = event.kind == result_kind ? "result" : "status";
  const std::string* type = string_member(*payload, "type");
  if (type == nullptr || *type != expected) {
    return std::unexpected(malformed(fmt::format("kind {} carries type {}, not {}", event.kind,
                                                 type == nullptr ? std::string("<absent>") : *type, expected)));
  }
  // Runs before the parsers, which read the same fields again, so a payload for another request is
  // reported as a binding error and not as a malformed one.
  if (auto r = check_correlation(*payload, job.request, job.attempt); !r) return std::unexpected(std::move(r.error()));
  if (event.kind == result_kind) {
    auto result = parse_result(*payload);
    if (!result) return std::unexpected(std::move(result.error()));
    // parse_result has already tied the receipt to the payload; this ties it to the attempt and
    // request digest held by the job. A status has no receipt and skips this step.
    if (auto r = bind_receipt(*result->receipt, job.attempt_id, job.request_digest); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return Answer{std::move(*result)};
  }
  auto status = parse_status(*payload);
  if (!status) return std::unexpected(std::move(status.error()));
  return Answer{std::move(*status)};
}

}  // namespace nostr::decision
