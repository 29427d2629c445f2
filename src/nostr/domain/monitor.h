#pragma once
// NIP-66 relay discovery and monitors: the discovery event (kind 30166), in which
// a monitor publishes what it observed of one relay, and the monitor announcement
// (kind 10166), which states the checks a monitor runs and how often. The module
// also holds the relay URL normalisation that decides whether a discovery event's
// d tag names its relay in canonical form (the d value must already be normalised).
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::monitor {

enum class RelayNetwork : std::uint8_t { Clearnet, Tor, I2p, Loki };
std::string_view to_string(RelayNetwork network);  // "clearnet", "tor", "i2p", "loki"

struct RelayRequirement {
  std::string name;      // a lower-case word, without its "!"
  bool required = true;  // false when written with a leading "!"
  bool operator==(const RelayRequirement&) const = default;
};

struct RelayDiscovery {
  std::string subject;  // a normalised relay URL or a relay pubkey (64 lower-case hex)
  std::vector<std::string> nips;
  std::vector<RelayRequirement> requirements;
  std::vector<std::string> topics;
  std::vector<std::uint16_t> kinds, excluded_kinds;
  std::optional<std::string> relay_type, geohash;
  std::optional<RelayNetwork> network;
  std::optional<std::uint64_t> rtt_open_ms, rtt_read_ms, rtt_write_ms;
  std::optional<std::string> content;  // a NIP-11 JSON object, as text
  bool operator==(const RelayDiscovery&) const = default;
};

struct MonitorTimeout {
  std::optional<std::string> check;  // none for a general timeout
  std::uint64_t timeout_ms = 0;
  bool operator==(const MonitorTimeout&) const = default;
};

struct MonitorAnnouncement {
  std::vector<MonitorTimeout> timeouts;
  std::vector<std::string> checks;  // never empty, distinct
  std::optional<std::string> geohash;
  std::uint64_t frequency_s = 0;  // never zero
  bool operator==(const MonitorAnnouncement&) const = default;
};

std::expected<RelayDiscovery, error::DomainError> open_relay_discovery(const event::Event& event);
std::expected<MonitorAnnouncement, error::DomainError> open_monitor_announcement(const event::Event& event);

// The canonical form of a ws(s) relay URL: scheme and host lowered, the default
// port dropped, the path's empty and "." segments dropped and ".." applied, a
// path of at least "/". No user, query, fragment, backslash, bracketed host or
// percent sign; else "a relay url is a normalized ws:// or wss:// address" (or
// "a relay url does not use percent-encoding").
std::expected<std::string, error::DomainError> normalize_relay_url(std::string_view text);
// The normalised path of the text after the authority's slash: always "/...".
std::expected<std::string, error::DomainError> normalize_path(std::string_view path);
// Canonical decimal within 64 bits; else InvalidEvent(`message`).
std::expected<std::uint64_t, error::DomainError> whole(std::string_view text, std::string_view message);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::monitor
