#pragma once
// NIP-88 polls: the poll (kind 1068) with its options, the relays where answers
// are expected, its type and its end; and a response (kind 1018) that names one
// poll and the options it selects. Whether the selected options exist, or the
// response came in time, needs more than one event and is not judged here.
//
// The module's relay test `is_relay` is also the relay test of the label and
// data-vending readers. Refusals are DomainError::InvalidEvent with a fixed
// sentence. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::poll {

struct PollOption {
  std::string id;     // 1 to 64 ASCII letters and digits
  std::string label;  // 1 to 1,024 bytes
  bool operator==(const PollOption&) const = default;
};

struct Poll {
  std::string id;
  std::string content;
  std::vector<PollOption> options;  // never empty, ids unique
  std::vector<std::string> relays;  // never empty
  std::optional<std::uint64_t> ends_at;
  bool multiple_choice = false;
  bool operator==(const Poll&) const = default;
};

struct PollResponse {
  std::string id;
  std::string pubkey;
  std::string poll_id;
  std::vector<std::string> selected;  // never empty; repeats kept
  std::uint64_t created_at = 0;
  bool operator==(const PollResponse&) const = default;
};

std::expected<Poll, error::DomainError> open_poll(const event::Event& event);
std::expected<PollResponse, error::DomainError> open_poll_response(const event::Event& event);

// "ws://" or "wss://", 5 to 2,048 bytes, no white space ("ws://" alone passes).
bool is_relay(std::string_view text);
// Canonical decimal unix seconds within 64 bits; else "a poll end is unix seconds".
std::expected<std::uint64_t, error::DomainError> unix_seconds(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::poll
