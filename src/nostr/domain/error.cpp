/*
 * Gives each domain error a name, a sentence for people and a debug text that shows its fields.
 * Both texts come from visiting the stored case: the sentence visitor spells out every case, while
 * the debug visitor spells out the cases with fields and falls back to the name table for the
 * rest. That table is indexed by position, so its order ties the enum, the variant and the printed
 * names together.
 */
#include "nostr/domain/error.h"

#include <fmt/format.h>

#include <type_traits>

#include "platform/text.h"
#include "platform/variant_members.h"

namespace nostr::domain::error {
namespace {

// The entries must stand in the order of both DomainError::Kind and the alternatives of
// DomainError::Case, since each is used as an index here. A case inserted in the middle of one and
// not the others would shift the later names without a compile error.
constexpr std::string_view kind_names[] = {
    "EmptyTag",
    "InvalidHex",
    "InvalidPublicKey",
    "EventIdMismatch",
    "InvalidSignature",
    "ExpiredEvent",
    "FutureTimestamp",
    "InvalidEvent",
    "InvalidFilter",
    "InvalidReplacementAddress",
    "ReplacementAddressMismatch",
    "NotReplaceable",
    "NotDeletionRequest",
    "Serialization",
};

}  // namespace

// The value must be one of the declared kinds, because the index is not checked.
std::string_view to_string(DomainError::Kind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::string quoted(std::string_view text) { return platform::text::debug_quoted(text); }

// The visitor has no catch-all, so a new case does not compile until it has a sentence here.
std::string DomainError::message() const {
  struct Visitor {
    std::string operator()(const EmptyTag&) const { return "tags must contain at least a name"; }
    std::string operator()(const InvalidHex& e) const {
      // A byte takes two hex digits, so an expected 32 bytes is reported as 64 characters.
      return fmt::format("{} must be {} lowercase hexadecimal characters", e.field, e.expected_bytes * 2);
    }
    std::string operator()(const InvalidPublicKey&) const { return "pubkey is not a valid x-only secp256k1 key"; }
    std::string operator()(const EventIdMismatch& e) const {
      return fmt::format("event id mismatch: expected {}, received {}", e.expected, e.actual);
    }
    std::string operator()(const InvalidSignature&) const { return "invalid Schnorr signature"; }
    std::string operator()(const ExpiredEvent& e) const {
      return fmt::format("event expired at {}; current time is {}", e.expiration, e.now);
    }
    std::string operator()(const FutureTimestamp& e) const {
      return fmt::format("event timestamp {} is later than allowed maximum {}", e.created_at, e.latest_allowed);
    }
    std::string operator()(const InvalidEvent& e) const { return "invalid event: " + e.text; }
    std::string operator()(const InvalidFilter& e) const { return "invalid NIP-01 filter: " + e.text; }
    std::string operator()(const InvalidReplacementAddress& e) const {
      return "invalid replacement address: " + error::quoted(e.address);
    }
    std::string operator()(const ReplacementAddressMismatch&) const {
      return "events do not have the same replacement address";
    }
    std::string operator()(const NotReplaceable&) const { return "event is not replaceable or addressable"; }
    std::string operator()(const NotDeletionRequest&) const { return "event is not a kind 5 deletion request"; }
    std::string operator()(const Serialization& e) const { return "canonical serialization failed: " + e.text; }
  };
  return std::visit(Visitor{}, case_);
}

namespace {

// Declared outside debug() because a local class cannot have a member template, which the fallback
// below needs.
struct DebugVisitor {
  std::string operator()(const InvalidHex& e) const {
    // Doubled braces are how fmt prints a literal brace, so the result looks like InvalidHex {
    // field: ..., expected_bytes: 32 }.
    return fmt::format("InvalidHex {{ field: {}, expected_bytes: {} }}", error::quoted(e.field), e.expected_bytes);
  }
  std::string operator()(const EventIdMismatch& e) const {
    return fmt::format("EventIdMismatch {{ expected: {}, actual: {} }}", error::quoted(e.expected),
                       error::quoted(e.actual));
  }
  std::string operator()(const ExpiredEvent& e) const {
    return fmt::format("ExpiredEvent {{ expiration: {}, now: {} }}", e.expiration, e.now);
  }
  std::string operator()(const FutureTimestamp& e) const {
    return fmt::format("FutureTimestamp {{ created_at: {}, latest_allowed: {} }}", e.created_at, e.latest_allowed);
  }
  std::string operator()(const InvalidEvent& e) const { return "InvalidEvent(" + error::quoted(e.text) + ")"; }
  std::string operator()(const InvalidFilter& e) const { return "InvalidFilter(" + error::quoted(e.text) + ")"; }
  std::string operator()(const InvalidReplacementAddress& e) const {
    return "InvalidReplacementAddress(" + error::quoted(e.address) + ")";
  }
  std::string operator()(const Serialization& e) const { return "Serialization(" + error::quoted(e.text) + ")"; }
  // Overload resolution prefers a plain function to a template on an equal match, so only cases
  // without an overload above land here, such as EmptyTag or NotReplaceable. A new case with
  // fields would also compile here, but print its name alone.
  template <class T>
  std::string operator()(const T&) const {
    // Builds a default value of the case just to learn its position: NotReplaceable has index 11,
    // which selects "NotReplaceable". This requires each case that gets here to be default
    // constructible.
    return std::string(kind_names[DomainError::Case(T{}).index()]);
  }
};

}  // namespace

std::string DomainError::debug() const { return std::visit(DebugVisitor{}, case_); }

}  // namespace nostr::domain::error

// Moving an error never throws, so vectors of errors and of results move them.
static_assert(std::is_nothrow_move_constructible_v<nostr::domain::error::DomainError::Case> &&
              std::is_nothrow_move_assignable_v<nostr::domain::error::DomainError::Case>);

// The cases' copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<nostr::domain::error::EmptyTag, nostr::domain::error::InvalidHex,
                                 nostr::domain::error::InvalidPublicKey, nostr::domain::error::EventIdMismatch,
                                 nostr::domain::error::InvalidSignature, nostr::domain::error::ExpiredEvent,
                                 nostr::domain::error::FutureTimestamp, nostr::domain::error::InvalidEvent,
                                 nostr::domain::error::InvalidFilter, nostr::domain::error::InvalidReplacementAddress,
                                 nostr::domain::error::ReplacementAddressMismatch, nostr::domain::error::NotReplaceable,
                                 nostr::domain::error::NotDeletionRequest, nostr::domain::error::Serialization>;
