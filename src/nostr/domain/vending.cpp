/*
 * Reads job requests, job results and job feedback, three kinds of event that share the same tag
 * parsers. Each reader checks the kind, then the encrypted marker with the framing it demands,
 * then its tags, and returns the first refusal. A result carries its request as JSON text, so its
 * reader parses and verifies that event, runs the request reader on it and compares the outer tags
 * with it. Helpers returning views borrow from the event, and the readers copy what they keep.
 */
#include "nostr/domain/vending.h"

#include <algorithm>
#include <utility>

#include "nostr/domain/hex.h"
#include "nostr/domain/poll.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "nostr/domain/zap.h"

namespace nostr::domain::vending {
namespace {

using Tags = std::span<const event::Tag>;
using Verdict = std::expected<void, error::DomainError>;

// What an amount tag states: the sum and, when the tag has a third element, the invoice that goes
// with it.
struct Amount {
  std::uint64_t msats = 0;
  std::optional<std::string> invoice;
};

// The tag must hold its name alone; any further element, even an empty one, is refused rather than
// read as a flag value.
std::expected<bool, error::DomainError> encrypted_marker(Tags tags) {
  const tags::Single marker = tags::single(tags, "encrypted");
  if (marker.tag == nullptr) return false;
  if (marker.repeated || marker.tag->size() != 1) return std::unexpected(invalid("a job encrypted tag is a marker"));
  return true;
}

bool base64_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// Encrypted content has the shape ciphertext, "?iv=", vector. In "abcd?iv=efgh" the mark is found
// at 4, leaving "abcd" before it and "efgh" from 8 on. Both parts must be non-empty and use the
// base64 alphabet, so a second "?iv=" is refused through its question mark. This checks the form
// only; nothing is decoded or decrypted.
Verdict require_framed(const event::Event& event, bool encrypted) {
  if (!encrypted) return {};
  const std::size_t iv = event.content.find("?iv=");
  // The npos test must come before the substr calls, which rely on iv being a real position. The p
  // tag is only looked for here; each reader judges its value later.
  const bool framed = tags::any(event.tags, "p") && iv != std::string::npos &&
                      base64_text(std::string_view(event.content).substr(0, iv)) &&
                      base64_text(std::string_view(event.content).substr(iv + 4));
  if (!framed) return std::unexpected(invalid("an encrypted job names a pubkey and NIP-04 content"));
  return {};
}

// The encrypted marker, then the framing it asks for.
std::expected<bool, error::DomainError> encryption_of(const event::Event& event) {
  auto encrypted = encrypted_marker(event.tags);
  if (!encrypted) return encrypted;
  if (auto ok = require_framed(event, *encrypted); !ok) return std::unexpected(std::move(ok.error()));
  return encrypted;
}

std::expected<std::uint64_t, error::DomainError> millisats(std::string_view text) {
  if (auto n = rule::number(text, rule::canonical_u64)) return *n;
  return std::unexpected(invalid("a job amount is millisatoshis"));
}

// No amount tag is a valid outcome and gives none. When an invoice is present and states a sum, it
// must equal the tag's: an amount of 21000 with an invoice for 20000 is refused. An invoice that
// states no sum is accepted, and the tag's amount stands.
std::expected<std::optional<Amount>, error::DomainError> one_amount(Tags tags) {
  const tags::Single amount = tags::single(tags, "amount");
  if (amount.tag == nullptr) return std::nullopt;
  if (amount.repeated) return std::unexpected(invalid("a job has one amount"));
  const event::Tag& tag = *amount.tag;
  if (tag.size() < 2) return std::unexpected(invalid("a job amount is millisatoshis"));
  auto msats = millisats(tag[1]);
  if (!msats) return std::unexpected(std::move(msats.error()));
  Amount out{*msats, std::nullopt};
  if (tag.size() >= 3) {
    if (tag[2].empty()) return std::unexpected(invalid("a job invoice is a bolt11 string"));
    auto stated = zap::bolt11_amount_msat(tag[2]);
    // A malformed invoice is refused with the invoice reader's own error, not a sentence from
    // here.
    if (!stated) return std::unexpected(std::move(stated.error()));
    if (*stated && **stated != *msats)
      return std::unexpected(invalid("a job invoice amount matches the millisatoshis"));
    out.invoice = tag[2];
  }
  return out;
}

// The decoded bytes are dropped; decoding only proves the form, and the caller gets its own text
// back.
std::expected<std::string_view, error::DomainError> pubkey(std::string_view text) {
  if (!hex::decode_lower_hex<32>(text, "job pubkey"))
    return std::unexpected(invalid("a job pubkey is 32 lowercase hex bytes"));
  return text;
}

std::expected<std::string_view, error::DomainError> event_id(std::string_view text) {
  if (!hex::decode_lower_hex<32>(text, "job event id")) {
    return std::unexpected(invalid("a job event id is 32 lowercase hex bytes"));
  }
  return text;
}

// Compares with the words to_string gives, so both directions share one spelling. A new input type
// must be added to this list as well as to to_string, or its word is refused.
std::optional<JobInputType> input_type(std::string_view word) {
  for (auto t : {JobInputType::Url, JobInputType::EventRef, JobInputType::JobRef, JobInputType::Text}) {
    if (word == to_string(t)) return t;
  }
  return std::nullopt;
}

// Elements after the name go by position: data, type, relay, marker. The type is required, and it
// decides how the data is checked: a url needs a web address, an event or job needs an id, and
// text is free within 65,536 bytes.
std::expected<JobInput, error::DomainError> input(const event::Tag& tag) {
  if (tag.size() < 2 || tag[1].empty() || tag[1].size() > 65'536)
    return std::unexpected(invalid("a job input has data"));
  const auto type = tag.size() >= 3 ? input_type(tag[2]) : std::nullopt;
  if (!type) return std::unexpected(invalid("a job input type is url, event, job, or text"));
  if (*type == JobInputType::Url && !rule::matches(tag[1], rule::web_url)) {
    return std::unexpected(invalid("a job url input is http:// or https://"));
  }
  if (*type == JobInputType::EventRef || *type == JobInputType::JobRef) {
    if (auto id = event_id(tag[1]); !id) return std::unexpected(std::move(id.error()));
  }
  JobInput in{tag[1], *type, {}, std::nullopt};
  if (tag.size() >= 4) {
    // An empty relay holds the place so that a marker can follow it.
    if (!tag[3].empty() && !poll::is_relay(tag[3])) {
      return std::unexpected(invalid("a job input relay is empty or ws:// or wss://"));
    }
    in.relay = tag[3];
  }
  if (tag.size() >= 5) {
    if (!rule::fits(tag[4], rule::TextRule{.min_bytes = 1, .max_bytes = 128, .controls = false})) {
      return std::unexpected(invalid("a job input marker is 1 to 128 characters"));
    }
    in.marker = tag[4];
  }
  return in;
}

std::expected<std::vector<JobInput>, error::DomainError> inputs(Tags tags) { return tags::read_each(tags, "i", input); }

// A key is 1 to 64 bytes without white space and a value 1 to 1,024 bytes. Keys may repeat; each
// tag becomes its own entry, in order.
std::expected<std::vector<JobParam>, error::DomainError> params(Tags tags) {
  return tags::read_each(tags, "param", [](const event::Tag& tag) -> std::expected<JobParam, error::DomainError> {
    if (tag.size() < 2 || !rule::fits(tag[1], rule::TextRule{.min_bytes = 1, .max_bytes = 64, .white_space = false})) {
      return std::unexpected(invalid("a job parameter has a key"));
    }
    if (tag.size() < 3 || tag[2].empty() || tag[2].size() > 1024) {
      return std::unexpected(invalid("a job parameter has a value"));
    }
    return JobParam{tag[1], tag[2]};
  });
}

// One relays tag can list several relays, and several such tags are joined in order without
// removing duplicates.
std::expected<std::vector<std::string>, error::DomainError> relay_list(Tags tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags::with_name(tags, "relays")) {
    // The size test is needed because all_of over an empty range is true, which would let a tag
    // without relays pass.
    if (tag.size() < 2 ||
        !std::all_of(tag.begin() + 1, tag.end(), [](const std::string& r) { return poll::is_relay(r); })) {
      return std::unexpected(invalid("a job relay is ws:// or wss://"));
    }
    out.insert(out.end(), tag.begin() + 1, tag.end());
  }
  return out;
}

std::expected<std::vector<std::string>, error::DomainError> providers(Tags tags) {
  return tags::read_each(tags, "p", [](const event::Tag& tag) -> std::expected<std::string, error::DomainError> {
    if (tag.size() < 2) return std::unexpected(invalid("a job pubkey is 32 lowercase hex bytes"));
    auto key = pubkey(tag[1]);
    if (!key) return std::unexpected(std::move(key.error()));
    return std::string(*key);
  });
}

// Accepts a bare lower-case type such as "text/plain", with something on both sides of the slash.
// Since only the first slash is skipped in the loop, a second one is refused, as are capitals,
// spaces and parameters such as ";charset=utf-8".
bool mime_type(std::string_view text) {
  if (text.size() > 127) return false;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == slash) continue;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The one tag named `name` with a value (arity 2 or more), or null.
const event::Tag* one_valued(Tags tags, std::string_view name) {
  const tags::Single one = tags::single(tags, name);
  if (one.tag == nullptr || one.repeated || one.tag->size() < 2) return nullptr;
  return one.tag;
}

// Failing to parse and failing the cryptographic check give different sentences. The check comes
// before the event is returned, so the caller compares ids and keys only with an event that passed
// it.
std::expected<event::Event, error::DomainError> embedded_request(Tags tags) {
  const event::Tag* request = one_valued(tags, "request");
  if (request == nullptr) return std::unexpected(invalid("a job result embeds one request"));
  auto embedded = event::Event::from_text((*request)[1]);
  if (!embedded) return std::unexpected(invalid("a job result embeds one request"));
  if (!embedded->validate_crypto()) return std::unexpected(invalid("a job result embeds a signed request"));
  return std::move(*embedded);
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::string_view to_string(JobInputType type) {
  switch (type) {
    case JobInputType::Url: return "url";
    case JobInputType::EventRef: return "event";
    case JobInputType::JobRef: return "job";
    case JobInputType::Text: return "text";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "text";
}

std::string_view to_string(JobStatus status) {
  switch (status) {
    case JobStatus::PaymentRequired: return "payment-required";
    case JobStatus::Processing: return "processing";
    case JobStatus::Error: return "error";
    case JobStatus::Success: return "success";
    case JobStatus::Partial: return "partial";
  }
  return "processing";
}

// Fills the request in a fixed order: encryption, output, bid, inputs, params, relays, providers.
// The first failure decides the refusal. Encryption does not skip any of this, so clear tags on an
// encrypted request are still checked and kept.
std::expected<JobRequest, error::DomainError> open_job_request(const event::Event& event) {
  if (event.kind < 5000 || event.kind > 5999) {
    return std::unexpected(invalid("a job request has a kind from 5000 through 5999"));
  }
  JobRequest request;
  request.kind = event.kind;
  auto encrypted = encryption_of(event);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  request.encrypted = *encrypted;

  if (const tags::Single output = tags::single(event.tags, "output"); output.tag != nullptr) {
    if (output.repeated || output.tag->size() < 2 || !mime_type((*output.tag)[1])) {
      return std::unexpected(invalid("a job output is one lowercase MIME type"));
    }
    request.output = (*output.tag)[1];
  }
  // Absence leaves the bid unset; a tag that is present must be single and hold a canonical
  // number.
  if (const tags::Single bid = tags::single(event.tags, "bid"); bid.tag != nullptr) {
    if (bid.repeated) return std::unexpected(invalid("a job has one bid"));
    if (bid.tag->size() < 2) return std::unexpected(invalid("a job amount is millisatoshis"));
    auto msats = millisats((*bid.tag)[1]);
    if (!msats) return std::unexpected(std::move(msats.error()));
    request.bid_msats = *msats;
  }
  auto read_inputs = inputs(event.tags);
  if (!read_inputs) return std::unexpected(std::move(read_inputs.error()));
  request.inputs = std::move(*read_inputs);
  auto read_params = params(event.tags);
  if (!read_params) return std::unexpected(std::move(read_params.error()));
  request.params = std::move(*read_params);
  auto read_relays = relay_list(event.tags);
  if (!read_relays) return std::unexpected(std::move(read_relays.error()));
  request.relays = std::move(*read_relays);
  auto read_providers = providers(event.tags);
  if (!read_providers) return std::unexpected(std::move(read_providers.error()));
  request.providers = std::move(*read_providers);
  // The customer is the key that published the request, not one named by a tag.
  request.customer = event.pubkey;
  request.content = event.content;
  return request;
}

// Ties the result to the request it embeds. The embedded event must pass every rule of
// open_job_request, and the outer kind, e tag and p tag must then agree with it. The provider is
// the publisher of this event, while the customer is the publisher of the embedded one.
std::expected<JobResult, error::DomainError> open_job_result(const event::Event& event) {
  if (event.kind < 6000 || event.kind > 6999) {
    return std::unexpected(invalid("a job result has a kind from 6000 through 6999"));
  }
  JobResult result;
  result.kind = event.kind;
  auto encrypted = encryption_of(event);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  result.encrypted = *encrypted;
  // Inputs in clear tags would reveal what the encrypted content hides, so one i tag of any shape
  // is enough to refuse.
  if (result.encrypted && tags::any(event.tags, "i")) {
    return std::unexpected(invalid("an encrypted job result omits cleartext inputs"));
  }
  auto embedded = embedded_request(event.tags);
  if (!embedded) return std::unexpected(std::move(embedded.error()));
  auto request = open_job_request(*embedded);
  if (!request) return std::unexpected(std::move(request.error()));
  // A request of kind 5100 is answered by 6100; a result of kind 6101 for it is refused, though it
  // lies in the allowed range.
  if (event.kind != request->kind + 1000) {
    return std::unexpected(invalid("a job result kind is the request kind plus 1000"));
  }
  const event::Tag* e = one_valued(event.tags, "e");
  // Comparing with the embedded id also settles the form of the e value, so it gets no hex check
  // of its own.
  if (e == nullptr || (*e)[1] != embedded->id) return std::unexpected(invalid("a job result names the request"));
  if (e->size() >= 3 && !(*e)[2].empty() && !poll::is_relay((*e)[2])) {
    return std::unexpected(invalid("a job relay is ws:// or wss://"));
  }
  const event::Tag* p = one_valued(event.tags, "p");
  if (p == nullptr || (*p)[1] != embedded->pubkey) return std::unexpected(invalid("a job result names the customer"));
  auto amount = one_amount(event.tags);
  if (!amount) return std::unexpected(std::move(amount.error()));
  if (!result.encrypted) {
    // The inputs are checked for form and then dropped; the result does not carry them. An
    // encrypted result has no i tags by this point.
    if (auto checked = inputs(event.tags); !checked) return std::unexpected(std::move(checked.error()));
  }
  result.request_kind = request->kind;
  result.provider = event.pubkey;
  result.customer = (*p)[1];
  result.request = (*e)[1];
  result.content = event.content;
  if (*amount) {
    result.amount_msats = (*amount)->msats;
    result.invoice = std::move((*amount)->invoice);
  }
  return result;
}

// Unlike a result, feedback embeds no request, so the e and p values have nothing to be compared
// with and are checked only as hex.
std::expected<JobFeedback, error::DomainError> open_job_feedback(const event::Event& event) {
  if (event.kind != 7000) return std::unexpected(invalid("job feedback has kind 7000"));
  if (auto encrypted = encryption_of(event); !encrypted) return std::unexpected(std::move(encrypted.error()));
  JobFeedback feedback;
  const event::Tag* status = one_valued(event.tags, "status");
  std::optional<JobStatus> word;
  if (status != nullptr) {
    for (auto s : {JobStatus::PaymentRequired, JobStatus::Processing, JobStatus::Error, JobStatus::Success,
                   JobStatus::Partial}) {
      if ((*status)[1] == to_string(s)) word = s;
    }
  }
  // Covers a missing, repeated, valueless or unknown status alike. Past this point status is not
  // null, because word is set only after a status tag was found; the lines below depend on that.
  if (!word) {
    return std::unexpected(invalid("job feedback status is payment-required, processing, error, success, or partial"));
  }
  feedback.status = *word;
  // The detail is optional, but a third element that is present must hold 1 to 1,024 bytes.
  if (status->size() >= 3) {
    if ((*status)[2].empty() || (*status)[2].size() > 1024)
      return std::unexpected(invalid("job feedback detail is non-empty"));
    feedback.detail = (*status)[2];
  }
  const event::Tag* e = one_valued(event.tags, "e");
  if (e == nullptr) return std::unexpected(invalid("job feedback names the request"));
  if (auto id = event_id((*e)[1]); !id) return std::unexpected(std::move(id.error()));
  const event::Tag* p = one_valued(event.tags, "p");
  if (p == nullptr) return std::unexpected(invalid("job feedback names the customer"));
  auto amount = one_amount(event.tags);
  if (!amount) return std::unexpected(std::move(amount.error()));
  if (auto key = pubkey((*p)[1]); !key) return std::unexpected(std::move(key.error()));
  feedback.request = (*e)[1];
  feedback.customer = (*p)[1];
  feedback.content = event.content;
  if (*amount) feedback.amount_msats = (*amount)->msats;
  return feedback;
}

}  // namespace nostr::domain::vending
