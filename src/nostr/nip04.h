#pragma once
// The outward shape of a NIP-04 encrypted direct message (kind 4), judged without
// decrypting anything: one p tag naming the recipient, at most one e tag naming
// the event replied to, and content "ciphertext?iv=iv" in base64 with whole 16-byte
// blocks and a 16-byte IV. Failures are DomainError::InvalidEvent with a fixed
// sentence. Pure functions; any thread may call them.
#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::nip04 {

struct Content {
  std::vector<std::uint8_t> ciphertext;
  std::array<std::uint8_t, 16> iv{};
};

std::expected<void, domain::error::DomainError> direct_message(const domain::event::Event& event);
std::expected<Content, domain::error::DomainError> split_content(std::string_view content);
// NIP-04's lenient base64: groups closed by "=" may stand anywhere and left-over
// bits need not be zero; an empty text is refused.
std::expected<std::vector<std::uint8_t>, domain::error::DomainError> decode_base64(std::string_view text);
// DomainError::InvalidEvent carrying `message`.
domain::error::DomainError invalid(std::string_view message);

}  // namespace nostr::nip04
