/*
 * Reads a kind 10133 event into a list of payment targets, leaving the walk over the tags to
 * tags::read_each and supplying only the check for a single payto tag.
 */
#include "nostr/domain/payment_target.h"

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::payment_target {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<std::vector<PaymentTarget>, error::DomainError> open_payment_targets(const event::Event& event) {
  if (event.kind != 10133) return std::unexpected(invalid("payment targets use kind 10133"));
  return tags::read_each(
      event.tags, "payto", [](const event::Tag& tag) -> std::expected<PaymentTarget, error::DomainError> {
        if (tag.size() != 3) return std::unexpected(invalid("a payto tag has a type and address"));
        const std::string& type = tag[1];
        // Upper case is refused rather than folded, so the stored type is exactly the tag's text.
        // White space is barred here, while the address rule below sets no such limit.
        if (!rule::fits(type, rule::TextRule{.min_bytes = 1, .white_space = false, .controls = false}) ||
            rule::has_upper_case(type)) {
          return std::unexpected(invalid("a payto type is a nonempty lowercase identifier"));
        }
        if (!rule::fits(tag[2], rule::TextRule{.min_bytes = 1, .controls = false})) {
          return std::unexpected(invalid("a payto address is nonempty and contains no control characters"));
        }
        return PaymentTarget{tag[1], tag[2]};
      });
}

}  // namespace nostr::domain::payment_target
