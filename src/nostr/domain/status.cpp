/*
 * Reads a kind 30315 event into a UserStatus: the d tag picks the status type, and the first tag
 * that qualifies as a link supplies the link. Only a wrong kind or a missing d value refuses the
 * event; a malformed link tag is passed over.
 */
#include "nostr/domain/status.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::status {
namespace {

// kind:pubkey:d with exactly three parts; the d part may be empty.
bool status_address(std::string_view text) {
  // "30023:<64 hex>:" passes with an empty d part. A third colon refuses the text, so a d part
  // that itself holds a colon does not qualify.
  const auto first = text.find(':');
  if (first == std::string_view::npos) return false;
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) return false;
  return rule::number(text.substr(0, first), rule::lenient_u16) &&
         hex::is_lower_hex(text.substr(first + 1, second - first - 1), 32);
}

bool is_link(const event::Tag& tag) {
  if (tag.size() < 2 || tag[0].size() != 1) return false;
  const std::string_view value = tag[1];
  switch (tag[0][0]) {
    case 'r': return value.find(':') != std::string_view::npos;
    case 'e':
    case 'p': return hex::is_lower_hex(value, 32);
    case 'a': return status_address(value);
    default: return false;
  }
}

}  // namespace

std::expected<UserStatus, error::DomainError> open_user_status(const event::Event& event) {
  if (event.kind != 30315) return std::unexpected(error::InvalidEvent{"a user status is kind 30315"});
  const event::Tag* d = tags::first(event.tags, "d");
  if (d == nullptr || !tags::has_value(*d)) {
    return std::unexpected(error::InvalidEvent{"a user status needs a d tag naming the status type"});
  }
  UserStatus out;
  if ((*d)[1] == "general") {
    out.status_type.value = StatusType::General{};
  } else if ((*d)[1] == "music") {
    out.status_type.value = StatusType::Music{};
  } else {
    out.status_type.value = StatusType::Other{(*d)[1]};
  }
  // Tag order decides, not tag name: a bad e tag followed by a good r tag gives the r value.
  for (const auto& tag : event.tags) {
    if (is_link(tag)) {
      out.link = tag[1];
      break;
    }
  }
  out.content = event.content;
  out.expiration = event.expiration();
  return out;
}

}  // namespace nostr::domain::status
