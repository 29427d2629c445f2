/*
 * Reads a report into typed targets and server URLs. open_report walks the tags once, turning p, e
 * and x tags into targets with the help of hex32 and report_type while flags record what was seen.
 * The rules that span several tags are judged after the loop, because tags may come in any order.
 */
#include "nostr/domain/report.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::report {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<void, error::DomainError> hex32(std::string_view value, std::string_view message) {
  if (!hex::is_lower_hex(value, 32)) return std::unexpected(invalid(message));
  return {};
}

// Has three outcomes: no third element is a success holding nothing, a listed word is a success
// holding a view into the tag, and an empty or unlisted word is a refusal. The match is exact, so
// "Spam" is refused.
std::expected<std::optional<std::string_view>, error::DomainError> report_type(const event::Tag& tag) {
  constexpr std::string_view types[] = {"nudity", "malware", "profanity", "illegal", "spam", "impersonation", "other"};
  if (tag.size() < 3) return std::nullopt;
  const std::string_view type = tag[2];
  if (type.empty()) return std::unexpected(invalid("a report type is empty"));
  if (std::ranges::find(types, type) == std::end(types)) {
    return std::unexpected(
        invalid("a report type is nudity, malware, profanity, illegal, spam, impersonation, or other"));
  }
  return type;
}

std::expected<Report, error::DomainError> open_report(const event::Event& event) {
  if (event.kind != 1984) return std::unexpected(invalid("a report has kind 1984"));
  Report report{event.content, {}, {}};
  bool typed = false, any_p = false, any_e = false, any_x = false;
  for (const auto& tag : event.tags) {
    ReportTarget target;
    // Chosen with the target kind, so that a missing value and a malformed one are refused with
    // the same sentence.
    std::string_view message;
    if (tags::named(tag, "p")) {
      target.kind = ReportTarget::Kind::Pubkey;
      message = "a reported pubkey must be 32 lowercase hex bytes";
      any_p = true;
    } else if (tags::named(tag, "e")) {
      target.kind = ReportTarget::Kind::EventId;
      message = "a reported event id must be 32 lowercase hex bytes";
      any_e = true;
    } else if (tags::named(tag, "x")) {
      target.kind = ReportTarget::Kind::BlobHash;
      message = "a reported blob hash must be 32 lowercase hex bytes";
      any_x = true;
    } else {
      continue;
    }
    if (tag.size() < 2) return std::unexpected(invalid(message));
    if (auto ok = hex32(tag[1], message); !ok) return std::unexpected(std::move(ok.error()));
    auto type = report_type(tag);
    if (!type) return std::unexpected(std::move(type.error()));
    target.value = tag[1];
    // The outer expected was tested above; this tests the optional inside it, hence the double
    // dereference below.
    if (*type) {
      target.report_type = std::string(**type);
      typed = true;
    }
    report.targets.push_back(std::move(target));
  }
  if (report.targets.empty()) return std::unexpected(invalid("a report names a p, e, or x tag"));
  // One typed target is enough for the whole report; the others may leave report_type unset.
  if (!typed) return std::unexpected(invalid("a report type is the third value of the p, e, or x tag"));
  // A blob report needs an e tag but no p tag; without an x tag, a p tag is required. So x with e
  // passes, p alone passes, and e alone is refused by the next test.
  if (any_x && !any_e) return std::unexpected(invalid("a blob report also names the event in an e tag"));
  if (!any_x && !any_p) return std::unexpected(invalid("a report names the user in a p tag"));
  // Server tags are optional, and are accepted whether or not the report names a blob.
  for (const auto& tag : tags::with_name(event.tags, "server")) {
    if (tag.size() < 2 || !rule::matches(tag[1], rule::web_url)) {
      return std::unexpected(invalid("a report server tag is an http:// or https:// URL"));
    }
    report.servers.push_back(tag[1]);
  }
  return report;
}

}  // namespace nostr::domain::report
