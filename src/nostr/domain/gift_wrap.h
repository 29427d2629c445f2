#pragma once
// The two envelopes of NIP-59, checked without decrypting: a seal (kind 13)
// carries a signed-then-encrypted inner event and shows no metadata in its tags;
// a gift wrap (kind 1059, or the ephemeral 21059) carries an encrypted seal for
// one recipient. Refusals are DomainError::InvalidEvent with a fixed sentence,
// except the recipient of a wrap: InvalidHex {"gift wrap recipient", 32}. Pure
// functions; any thread may call them.
#include <expected>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::gift_wrap {

// No tags, or one expiration tag holding a 64-bit decimal ("+" and leading
// zeros allowed; the time is not compared); NIP-44-shaped content.
std::expected<void, error::DomainError> validate_seal(const event::Event& event);
// Exactly one p value of 64 lower-case hex characters (zero or two values are
// refused as InvalidHex too); NIP-44-shaped content.
std::expected<void, error::DomainError> validate_wrap(const event::Event& event);

}  // namespace nostr::domain::gift_wrap
