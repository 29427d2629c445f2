#pragma once
// NIP-46 remote-signing messages (kind 24133) between a client and a remote
// signer, checked without decrypting: one p-tagged peer whose key is a valid
// x-only public key, and NIP-44-shaped content. Refusals are
// DomainError::InvalidEvent with a fixed sentence. Pure functions; any thread may
// call them.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::remote_sign {

std::expected<void, error::DomainError> validate_remote_signing(const event::Event& event);
// The 32 bytes of 64 lower-case hex characters that are a BIP-340 x-only public
// key on secp256k1; none otherwise.
std::optional<std::array<std::uint8_t, 32>> hex_pubkey(std::string_view text);

}  // namespace nostr::domain::remote_sign
