#pragma once
// NIP-03 OpenTimestamps attestations (kind 1040): an event whose base64 content
// is an OpenTimestamps proof that another event's id was committed to Bitcoin.
// The proof is parsed completely and strictly: its header commits to the attested
// id with SHA-256, every operation is SHA-256, append or prepend (carried out, so
// sizes and depth are enforced), and the tree ends in exactly one Bitcoin
// block-header attestation. The chain itself is not consulted: form and linkage
// are checked, not the block header.
//
// Bounds: a proof of at most 65,536 bytes, messages of 1 to 4,096 bytes, 255
// operations on any path, attestation payloads of 8,192 bytes; so a hostile proof
// costs bounded memory and recursion.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence. Pure functions;
// any thread may call them.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::ots {

struct Attestation {
  std::string event_id;           // the e tag: 64 lower-case hex characters
  std::uint16_t target_kind = 0;  // the k tag
  std::uint64_t height = 0;       // the Bitcoin block height, at least 1
  bool operator==(const Attestation&) const = default;
};

std::expected<Attestation, error::DomainError> open_attestation(const event::Event& event);

// The block height of the one Bitcoin attestation of an OpenTimestamps file whose
// header commits to `digest` with SHA-256.
std::expected<std::uint64_t, error::DomainError> bitcoin_height(std::span<const std::uint8_t> proof,
                                                                const std::array<std::uint8_t, 32>& digest);

// Base64 as attestations carry it: whole groups of four; "=" closes a group (a
// third "=" needs a fourth) and may be followed by further groups; bits left over
// before padding are ignored. None for anything else, the empty text included.
std::optional<std::vector<std::uint8_t>> decode_content(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::ots
