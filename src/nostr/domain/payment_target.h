#pragma once
// Payment targets (kind 10133): a user's replaceable list of "payto" tags, each a
// payment method type and an address within that method. Other tags are ignored.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the first refused
// tag decides. Pure functions; any thread may call them.
#include <expected>
#include <string>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::payment_target {

struct PaymentTarget {
  std::string payto_type;  // non-empty, no upper case, white space or control character
  std::string address;     // non-empty, no control character
  bool operator==(const PaymentTarget&) const = default;
};

// The payto tags in order; repeats stay; none gives an empty list.
std::expected<std::vector<PaymentTarget>, error::DomainError> open_payment_targets(const event::Event& event);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::payment_target
