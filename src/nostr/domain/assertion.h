#pragma once
// NIP-85 trusted assertions: events in which a service provider publishes metrics
// (a rank, counts, activity hours, topics) about one subject (kinds 30382 to
// 30385: a user, an event, an addressable event, an external identifier), and the
// list in which a user names the providers they trust for each metric (kind 10040).
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the hex, address
// and NIP-44 shape checks' own errors never surface. Pure functions; any thread
// may call them.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::assertion {

struct Metric {
  std::string name;                                // declared for the assertion's kind
  std::variant<std::uint64_t, std::string> value;  // a text for a topic ("t"), else a whole number
  bool operator==(const Metric&) const = default;
};

struct TrustedAssertion {
  std::uint16_t kind = 0;
  std::string subject;          // the d value
  std::vector<Metric> metrics;  // at least one
  bool operator==(const TrustedAssertion&) const = default;
};

struct ProviderSource {
  std::uint16_t kind = 0;  // the assertion kind the row is about
  std::string metric;
  std::string pubkey;  // the provider's key
  std::string relay;
  bool operator==(const ProviderSource&) const = default;
};

struct TrustedProviders {
  std::vector<ProviderSource> sources;
  bool encrypted = false;  // the content holds a NIP-44 encrypted part of the list
  bool operator==(const TrustedProviders&) const = default;
};

std::expected<TrustedAssertion, error::DomainError> open_trusted_assertion(const event::Event& event);
std::expected<TrustedProviders, error::DomainError> open_trusted_providers(const event::Event& event);

// Whether `name` is a metric declared for assertion kind `kind`.
bool known_metric(std::uint16_t kind, std::string_view name);
// The NIP-73 kind word of an external subject: "#", "web", "isbn" or "geo".
std::expected<std::string_view, error::DomainError> external_kind(std::string_view subject);
// "ws://" or "wss://", 7 to 2,048 bytes, no white space.
bool relay_url(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::assertion
