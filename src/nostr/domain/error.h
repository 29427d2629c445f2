#pragma once
// DomainError is the refusal of the Nostr event core: the event checks, the signer,
// replacement addresses and the private-message shape checks all fail with one of
// its 14 cases. Each case carries the values its message names; `message()` is the
// fixed display sentence and `debug()` names the case and its fields.
//
// A DomainError is a plain value (copyable, comparable); any thread may read it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/variant.h"

namespace nostr::domain::error {

struct EmptyTag {
  bool operator==(const EmptyTag&) const = default;
};
struct InvalidHex {
  std::string field;  // the member name or the caller's label, e.g. "pubkey"
  std::size_t expected_bytes = 0;
  bool operator==(const InvalidHex&) const = default;
};
struct InvalidPublicKey {
  bool operator==(const InvalidPublicKey&) const = default;
};
struct EventIdMismatch {
  std::string expected;  // the computed id
  std::string actual;    // the id the event carries
  bool operator==(const EventIdMismatch&) const = default;
};
struct InvalidSignature {
  bool operator==(const InvalidSignature&) const = default;
};
struct ExpiredEvent {
  std::uint64_t expiration = 0;
  std::uint64_t now = 0;
  bool operator==(const ExpiredEvent&) const = default;
};
struct FutureTimestamp {
  std::uint64_t created_at = 0;
  std::uint64_t latest_allowed = 0;
  bool operator==(const FutureTimestamp&) const = default;
};
struct InvalidEvent {
  std::string text;
  bool operator==(const InvalidEvent&) const = default;
};
struct InvalidFilter {
  std::string text;
  bool operator==(const InvalidFilter&) const = default;
};
struct InvalidReplacementAddress {
  std::string address;
  bool operator==(const InvalidReplacementAddress&) const = default;
};
struct ReplacementAddressMismatch {
  bool operator==(const ReplacementAddressMismatch&) const = default;
};
struct NotReplaceable {
  bool operator==(const NotReplaceable&) const = default;
};
struct NotDeletionRequest {
  bool operator==(const NotDeletionRequest&) const = default;
};
struct Serialization {
  std::string text;
  bool operator==(const Serialization&) const = default;
};

class DomainError {
 public:
  // In declaration order; the order is also the cases' numbering from 0.
  enum class Kind : std::uint8_t {
    EmptyTag,
    InvalidHex,
    InvalidPublicKey,
    EventIdMismatch,
    InvalidSignature,
    ExpiredEvent,
    FutureTimestamp,
    InvalidEvent,
    InvalidFilter,
    InvalidReplacementAddress,
    ReplacementAddressMismatch,
    NotReplaceable,
    NotDeletionRequest,
    Serialization,
  };
  // Copied, moved, destroyed and compared by code compiled once, in error.cpp:
  // errors travel through most of the Nostr sources.
  using Case = platform::Variant<EmptyTag, InvalidHex, InvalidPublicKey, EventIdMismatch, InvalidSignature,
                                 ExpiredEvent, FutureTimestamp, InvalidEvent, InvalidFilter, InvalidReplacementAddress,
                                 ReplacementAddressMismatch, NotReplaceable, NotDeletionRequest, Serialization>;

  template <class T>
    requires std::is_constructible_v<Case, T&&>
  DomainError(T&& value) : case_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(case_.index()); }
  const Case& value() const { return case_; }
  // The case's fields, or null when this error is another case.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&case_);
  }

  // The display sentence: "pubkey must be 64 lowercase hexadecimal characters".
  std::string message() const;
  // The case and its fields: InvalidHex { field: "pubkey", expected_bytes: 32 }.
  std::string debug() const;

  bool operator==(const DomainError&) const = default;

 private:
  Case case_;
};

// The case name: "EmptyTag", "InvalidHex", ...
std::string_view to_string(DomainError::Kind kind);

// `text` in double quotes with backslash escapes, as the debug form shows texts:
// \" \\ \t \r \n \0, other non-printable characters as \u{hex}; printable ones,
// non-ASCII included, as they are.
std::string quoted(std::string_view text);

}  // namespace nostr::domain::error
