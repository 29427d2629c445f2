// Sealed decision requests: the error type, the canonical form, the request body's
// checks and the seal.
#include "nostr/decision.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>

#include "nostr/contracts/json.h"
#include "nostr/nip44.h"
#include "platform/json_text.h"
#include "platform/wipe.h"

namespace nostr::decision {
namespace {

// Turns a RequestBody into a signed event with an encrypted payload, or into the first
// DecisionError met on the way. request_event drives the path: validate runs the checks from the
// envelope down to single options, payload builds the JSON, and Seal::event serializes, encrypts
// and signs it. The checks keep no state and hand a failure up unchanged, so the order of the
// tests decides which message a caller sees. The digest is a separate path that hashes key-sorted
// text. Seal owns its copies of the key and nonce and wipes them when it is moved from or
// destroyed.
constexpr std::size_t max_state_bytes = 131'072;
constexpr std::size_t max_state_levels = 32;
constexpr std::size_t max_question_id_bytes = 64;
constexpr std::size_t max_question_bytes = 65'536;
constexpr std::size_t max_option_id_bytes = 128;
constexpr std::size_t max_entry_levels = 8;
constexpr std::size_t min_score_levels = 2;

// Visitor for std::visit over DecisionError::Case. It needs an overload for each alternative, so a
// new error case does not compile until its text is added here.
struct DecisionMessage {
  std::string operator()(const KindError& e) const {
    return fmt::format("kind {} is not a decision-job kind for this direction", e.kind);
  }
  std::string operator()(const VerifyError& e) const {
    return fmt::format("the event does not verify: {}", e.cause.message());
  }
  std::string operator()(const BindingError& e) const {
    return fmt::format("the event does not bind to this job: {} does not match", e.field);
  }
  std::string operator()(const MalformedError& e) const { return fmt::format("malformed payload: {}", e.text); }
  std::string operator()(const SchemaError& e) const {
    return fmt::format("payload schema {} is not {}", e.found ? *e.found : std::string("<absent>"), schema);
  }
  std::string operator()(const InvalidRequestError& e) const { return fmt::format("invalid request: {}", e.text); }
  std::string operator()(const TooManyQuestionsError& e) const {
    return fmt::format("the request asks {} questions, more than {}", e.count, max_questions);
  }
  std::string operator()(const TooManyOptionsError& e) const {
    return fmt::format("question `{}` names {} options, more than {}", e.question, e.count, e.limit);
  }
};

// True when `value` holds more than `remaining` levels of arrays and objects.
bool levels_exceed(const Json& value, std::size_t remaining) {
  // Scalars add no level, while an empty array or object still counts as one. With `remaining` 1,
  // `[1]` passes; `[[]]` does not, because the inner array is reached with `remaining` 0. The
  // recursion stops at the first level past the limit, so its depth is bounded by the limit and
  // not by the value.
  if (!value.is_array() && !value.is_object()) return false;
  if (remaining == 0) return true;
  for (const Json& element : value) {
    if (levels_exceed(element, remaining - 1)) return true;
  }
  return false;
}

std::string compact_text(const Json& value) { return platform::json::compact(value); }

// Requires `criteria` as an object from option id to description, with 1 to 255 options. The count
// is tested before the loop, so an oversized object is refused without walking its options.
Result<void> check_choice(std::string_view id, const Json& question) {
  const auto criteria = question.find("criteria");
  if (criteria == question.end() || !criteria->is_object()) {
    return std::unexpected(invalid_request(fmt::format("a choice question `{}` names `criteria`", id)));
  }
  if (criteria->empty()) {
    return std::unexpected(invalid_request(fmt::format("a choice question `{}` names at least one option", id)));
  }
  if (criteria->size() > max_choice_options) {
    return std::unexpected(TooManyOptionsError{std::string(id), criteria->size(), max_choice_options});
  }
  for (const auto& [option, description] : criteria->items()) {
    // The length is in bytes, so an id with multi-byte UTF-8 characters reaches the limit with
    // fewer than 128 characters.
    if (option.empty() || option.size() > max_option_id_bytes) {
      return std::unexpected(invalid_request(
          fmt::format("an option id of question `{}` must contain 1 to {} bytes", id, max_option_id_bytes)));
    }
    if (auto r = check_entry(description, fmt::format("question `{}` option `{}`", id, option)); !r) return r;
  }
  return {};
}

// Requires `criteria` as an array of 2 to 10 levels. A level has no id of its own, so messages
// name it by its zero-based index: the first is "level 0".
Result<void> check_score(std::string_view id, const Json& question) {
  const auto criteria = question.find("criteria");
  if (criteria == question.end() || !criteria->is_array()) {
    return std::unexpected(invalid_request(fmt::format("a score question `{}` names `criteria`", id)));
  }
  if (criteria->size() < min_score_levels) {
    return std::unexpected(
        invalid_request(fmt::format("a score question `{}` names at least {} levels", id, min_score_levels)));
  }
  if (criteria->size() > max_score_levels) {
    return std::unexpected(TooManyOptionsError{std::string(id), criteria->size(), max_score_levels});
  }
  for (std::size_t i = 0; i < criteria->size(); ++i) {
    if (auto r = check_entry((*criteria)[i], fmt::format("question `{}` level {}", id, i)); !r) return r;
  }
  return {};
}

// Here `criteria` is optional, and null or a plain string is accepted as it stands. An object may
// describe `true`, `false`, both or neither, but no other name.
Result<void> check_noul(std::string_view id, const Json& question) {
  const auto criteria = question.find("criteria");
  if (criteria == question.end() || criteria->is_null() || criteria->is_string()) return {};
  if (!criteria->is_object()) {
    return std::unexpected(
        invalid_request(fmt::format("a noul question `{}` names criteria as {{\"true\": …, \"false\": …}}", id)));
  }
  for (const auto& [name, description] : criteria->items()) {
    if (name != "true" && name != "false") {
      return std::unexpected(
          invalid_request(fmt::format("a noul question `{}` describes only `true` and `false`, not `{}`", id, name)));
    }
    if (auto r = check_entry(description, fmt::format("question `{}` criteria.{}", id, name)); !r) return r;
  }
  return {};
}

Result<void> check_question(std::string_view id, const Json& question) {
  if (id.empty() || id.size() > max_question_id_bytes) {
    return std::unexpected(
        invalid_request(fmt::format("a question id must contain 1 to {} bytes", max_question_id_bytes)));
  }
  // Measures the question's own compact text, without its id, before its structure is looked at.
  // An oversized question therefore gets the size message even when it is not an object.
  if (compact_text(question).size() > max_question_bytes) {
    return std::unexpected(
        invalid_request(fmt::format("question `{}` serializes past {} bytes", id, max_question_bytes)));
  }
  if (!question.is_object()) return std::unexpected(invalid_request(fmt::format("question `{}` is an object", id)));
  const auto type = question.find("type");
  if (type == question.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) {
    return std::unexpected(invalid_request(fmt::format("question `{}` names a nonempty `type`", id)));
  }
  // Optional for all three question types. It is tested before the type is matched, so bad
  // instructions are reported ahead of an unknown type.
  if (const auto instructions = question.find("instructions"); instructions != question.end()) {
    if (auto r = check_entry(*instructions, fmt::format("question `{}` instructions", id)); !r) return r;
  }
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "choice") return check_choice(id, question);
  if (kind == "score") return check_score(id, question);
  if (kind == "noul") return check_noul(id, question);
  return std::unexpected(invalid_request(
      fmt::format("question `{}` has type `{}`; a question is `noul`, `choice`, or `score`", id, kind)));
}

}  // namespace

// ---- errors ----

std::string DecisionError::message() const { return std::visit(DecisionMessage{}, case_); }

std::ostream& operator<<(std::ostream& out, const DecisionError& error) { return out << error.message(); }

DecisionError invalid_request(std::string text) { return InvalidRequestError{std::move(text)}; }
DecisionError malformed(std::string text) { return MalformedError{std::move(text)}; }

// ---- the canonical form ----

std::string canonicalize(const Json& value) {
  std::string out;
  platform::json::Form form;
  // Sorting makes the text independent of insertion order: `{"b":1,"a":2}` and `{"a":2,"b":1}`
  // both give `{"a":2,"b":1}`, and so the same digest.
  form.sort_keys = true;
  platform::json::append_compact(out, value, form);
  return out;
}

std::string digest_canonical(const Json& value) { return contracts::json::digest_bytes(canonicalize(value)); }

// ---- request checks ----

std::optional<std::string> identifier_reason(std::string_view name, std::string_view value) {
  // Returns plain text and leaves the choice of error case to the caller; check_identifier wraps
  // it as an invalid request.
  if (value.empty()) return fmt::format("the envelope names no `{}`", name);
  if (value.size() > max_identifier_bytes) {
    return fmt::format("`{}` is {} bytes, more than {}", name, value.size(), max_identifier_bytes);
  }
  // The range leaves out space (0x20) and DEL (0x7F). Bytes from 0x80 up fail whether `char` is
  // signed (they are negative) or unsigned (they exceed 0x7E).
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) {
    return fmt::format("`{}` must be visible ASCII", name);
  }
  return std::nullopt;
}

Result<void> check_identifier(std::string_view name, std::string_view value) {
  if (auto reason = identifier_reason(name, value)) return std::unexpected(invalid_request(std::move(*reason)));
  return {};
}

bool nests_past(const Json& value, std::size_t limit) { return levels_exceed(value, limit); }

Result<void> check_entry(const Json& value, std::string_view label) {
  // Strings and null pass both tests, since a scalar nests zero levels. Arrays and objects pass
  // with up to 8 levels, and their contents are not examined further, so numbers inside them are
  // accepted.
  if (value.is_number() || value.is_boolean()) {
    return std::unexpected(invalid_request(
        fmt::format("{} is a string, an object, an array, or null, not a bare number or boolean", label)));
  }
  if (nests_past(value, max_entry_levels)) {
    return std::unexpected(invalid_request(fmt::format("{} nests more than {} levels deep", label, max_entry_levels)));
  }
  return {};
}

Result<void> check_state(const Json& state) {
  // A string needs no nesting test. The byte limit is not applied here but in validate, so a
  // direct caller of check_state must bound the size itself.
  if (state.is_string()) return {};
  if (!state.is_object()) return std::unexpected(invalid_request("state is a string or a JSON object"));
  if (nests_past(state, max_state_levels)) {
    return std::unexpected(invalid_request(fmt::format("state nests more than {} levels deep", max_state_levels)));
  }
  return {};
}

Result<void> check_questions(const Json& questions) {
  // A value of the wrong type and an empty object share one message, as neither asks a question.
  if (!questions.is_object() || questions.empty()) {
    return std::unexpected(invalid_request("a request asks at least one question"));
  }
  if (questions.size() > max_questions) return std::unexpected(TooManyQuestionsError{questions.size()});
  for (const auto& [id, question] : questions.items()) {
    if (auto r = check_question(id, question); !r) return r;
  }
  return {};
}

// Runs the cheap envelope tests before serializing the state. Both boxes are dereferenced here,
// and request_event relies on this having passed before it builds the payload.
Result<void> RequestBody::validate() const {
  if (auto r = check_identifier("request", request); !r) return r;
  if (attempt == 0) return std::unexpected(invalid_request("attempt is one-based; zero is not an attempt"));
  // The model name is bounded in length but, unlike the request id, not held to visible ASCII,
  // which is why it does not go through check_identifier.
  if (model.size() > max_identifier_bytes) {
    return std::unexpected(
        invalid_request(fmt::format("`{}` is {} bytes, more than {}", "model", model.size(), max_identifier_bytes)));
  }
  if (model.empty()) return std::unexpected(invalid_request("the envelope names no model"));
  // The limit covers the serialized form, quotes and escapes included: a state string of ten plain
  // letters counts as 12 bytes.
  const std::size_t state_bytes = compact_text(*state).size();
  if (state_bytes > max_state_bytes) {
    return std::unexpected(
        invalid_request(fmt::format("state is {} bytes, more than {}", state_bytes, max_state_bytes)));
  }
  if (auto r = check_state(*state); !r) return r;
  return check_questions(*questions);
}

Json RequestBody::payload() const {
  Json out = Json::object();
  out["v"] = schema;
  out["type"] = "kelthorne";
  out["request"] = request;
  out["attempt"] = attempt;
  out["model"] = model;
  out["state"] = *state;
  out["questions"] = *questions;
  // An unset deadline leaves the key out of the payload, whereas digest writes it as null.
  if (deadline) out["deadline"] = *deadline;
  return out;
}

// Whoever recomputes this digest must cover the same six members, with null for an unset deadline.
// A changed attempt number alone gives a different digest. The insertion order below does not
// matter, since canonicalize sorts.
std::string RequestBody::digest() const {
  Json covered = Json::object();
  covered["attempt"] = attempt;
  covered["deadline"] = deadline ? Json(*deadline) : Json(nullptr);
  covered["model"] = model;
  covered["questions"] = *questions;
  covered["request"] = request;
  covered["state"] = *state;
  return digest_canonical(covered);
}

// ---- the seal ----

Seal::Seal(domain::expanded::RelaySigner signer, std::span<const std::uint8_t, 32> conversation_key,
           std::span<const std::uint8_t, 32> nonce, std::uint64_t created_at)
    : signer_(std::move(signer)), created_at_(created_at) {
  // The seal keeps its own copies; the caller's key and nonce buffers stay the caller's to clear.
  std::copy(conversation_key.begin(), conversation_key.end(), conversation_key_.begin());
  std::copy(nonce.begin(), nonce.end(), nonce_.begin());
}

Seal::Seal(Seal&& other) noexcept
    : signer_(std::move(other.signer_)),
      conversation_key_(other.conversation_key_),
      nonce_(other.nonce_),
      created_at_(other.created_at_) {
  // Moving a std::array of bytes copies it, so without this the source would still hold the key
  // and nonce. A moved-from Seal must not be used to seal.
  other.wipe();
}

Seal& Seal::operator=(Seal&& other) noexcept {
  // Without this test a self-assignment would wipe the seal's own key.
  if (this != &other) {
    signer_ = std::move(other.signer_);
    conversation_key_ = other.conversation_key_;
    nonce_ = other.nonce_;
    created_at_ = other.created_at_;
    other.wipe();
  }
  return *this;
}

Seal::~Seal() { wipe(); }

void Seal::wipe() {
  platform::wipe_bytes(conversation_key_.data(), conversation_key_.size());
  platform::wipe_bytes(nonce_.data(), nonce_.size());
}

// Call this once per Seal: the nonce is fixed at construction, so a second payload would be
// encrypted under the same key and nonce.
Result<Event> Seal::event(std::uint16_t kind, std::vector<Tag> tags, const Json& payload) const {
  const std::string text = compact_text(payload);
  // Still needed after validate, whose separate limits allow more in total: 64 questions of up to
  // 65,536 bytes come to 4,194,304, far past 262,144.
  if (text.size() > max_payload_bytes) {
    return std::unexpected(
        malformed(fmt::format("the payload serializes to {} bytes, more than {}", text.size(), max_payload_bytes)));
  }
  auto sealed = nip44::encrypt(text, conversation_key_, nonce_);
  if (!sealed) return std::unexpected(malformed(fmt::format("the payload does not encrypt: {}", sealed.error())));
  // Encryption comes first because the signature covers the event's content, which is the sealed
  // text.
  auto signed_event = signer_.sign(created_at_, kind, std::move(tags), std::move(*sealed));
  if (!signed_event) return std::unexpected(malformed(signed_event.error().message()));
  return std::move(*signed_event);
}

std::string Seal::debug() const {
  return fmt::format("Seal {{ pubkey: \"{}\", created_at: {} }}", signer_.pubkey(), created_at_);
}

std::ostream& operator<<(std::ostream& out, const Seal& seal) { return out << seal.debug(); }

// `service` goes into the "p" tag, while the encryption uses the seal's conversation key. The
// caller must make both belong to the same service.
Result<Event> request_event(const Seal& seal, const RequestBody& body, std::string_view service) {
  if (auto r = body.validate(); !r) return std::unexpected(std::move(r.error()));
  std::vector<Tag> tags{{"p", std::string(service)}};
  // Tags hold strings, so the deadline is written in decimal. It stays readable outside the
  // encrypted payload, which carries it as well.
  if (body.deadline) tags.push_back({"expiration", std::to_string(*body.deadline)});
  return seal.event(request_kind, std::move(tags), body.payload());
}

}  // namespace nostr::decision
