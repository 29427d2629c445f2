#pragma once
// NIP-56 reports (kind 1984): a user's flag that a pubkey, an event or a stored
// blob is objectionable, with the kind of offence. Refusals are
// DomainError::InvalidEvent with a fixed sentence; hex errors never surface. Pure
// functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::report {

struct ReportTarget {
  enum class Kind : std::uint8_t { Pubkey, EventId, BlobHash };  // from p, e and x tags
  Kind kind = Kind::Pubkey;
  std::string value;                       // 64 lower-case hex characters
  std::optional<std::string> report_type;  // nudity, malware, profanity, illegal, spam, impersonation, other
  bool operator==(const ReportTarget&) const = default;
};

struct Report {
  std::string content;
  std::vector<ReportTarget> targets;  // never empty
  std::vector<std::string> servers;   // http(s) URLs where a reported blob may be found
  bool operator==(const Report&) const = default;
};

std::expected<Report, error::DomainError> open_report(const event::Event& event);
// The tag's third element as a report type, or none when the tag is shorter.
std::expected<std::optional<std::string_view>, error::DomainError> report_type(const event::Tag& tag);
// Success when `value` is 64 lower-case hex characters, else InvalidEvent(`message`).
std::expected<void, error::DomainError> hex32(std::string_view value, std::string_view message);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::report
