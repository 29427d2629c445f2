#pragma once
// NIP-90 data vending machines: a customer's job request (kinds 5000 to 5999), a
// provider's job result (6000 to 6999), which embeds the request it answers as
// JSON text, and the provider's job feedback (7000). The result reader reads the
// embedded request, verifies its id and signature, and runs the request reader on
// it. Encrypted jobs carry NIP-04 framed content, whose shape alone is checked.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the BOLT-11
// reader's refusals and, inside a result, the embedded request's pass through.
// Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::vending {

enum class JobInputType : std::uint8_t { Url, EventRef, JobRef, Text };
std::string_view to_string(JobInputType type);  // "url", "event", "job", "text"
enum class JobStatus : std::uint8_t { PaymentRequired, Processing, Error, Success, Partial };
std::string_view to_string(JobStatus status);  // "payment-required", "processing", ...

struct JobInput {
  std::string data;  // 1 to 65,536 bytes
  JobInputType input_type = JobInputType::Text;
  std::string relay;  // empty, or a ws(s) relay
  std::optional<std::string> marker;
  bool operator==(const JobInput&) const = default;
};

struct JobParam {
  std::string key, value;
  bool operator==(const JobParam&) const = default;
};

struct JobRequest {
  std::uint16_t kind = 0;
  std::string customer;  // the event's pubkey
  std::string content;
  bool encrypted = false;
  std::vector<JobInput> inputs;
  std::vector<JobParam> params;
  std::vector<std::string> relays;     // every relays tag, joined; repeats kept
  std::vector<std::string> providers;  // the p tags
  std::optional<std::string> output;   // a lower-case MIME type
  std::optional<std::uint64_t> bid_msats;
  bool operator==(const JobRequest&) const = default;
};

struct JobResult {
  std::uint16_t kind = 0;
  std::uint16_t request_kind = 0;  // kind - 1000
  std::string provider;            // the result's pubkey
  std::string customer;            // the p tag = the request's pubkey
  std::string request;             // the e tag = the request's id
  std::string content;
  bool encrypted = false;
  std::optional<std::uint64_t> amount_msats;
  std::optional<std::string> invoice;  // only with an amount
  bool operator==(const JobResult&) const = default;
};

struct JobFeedback {
  JobStatus status = JobStatus::Processing;
  std::optional<std::string> detail;
  std::string request;   // the e tag
  std::string customer;  // the p tag
  std::string content;
  std::optional<std::uint64_t> amount_msats;
  bool operator==(const JobFeedback&) const = default;
};

std::expected<JobRequest, error::DomainError> open_job_request(const event::Event& event);
std::expected<JobResult, error::DomainError> open_job_result(const event::Event& event);
std::expected<JobFeedback, error::DomainError> open_job_feedback(const event::Event& event);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::vending
