#pragma once
// NIP-37 drafts and private relay lists: a draft wrap (kind 31234), a draft
// checkpoint (kind 1234) and a private relay list (kind 10013) carry NIP-44
// ciphertext that is never decrypted here; only the visible tags and the shape of
// the ciphertext are checked. Refusals are DomainError::InvalidEvent with a fixed
// sentence (the checkpoint shares the draft wrap's tag sentences), except the
// checkpoint's address, whose parser refusal passes through. Pure functions; any
// thread may call them.
#include <expected>
#include <optional>
#include <string_view>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::draft {

std::expected<void, error::DomainError> validate_draft_wrap(const event::Event& event);
std::expected<void, error::DomainError> validate_checkpoint(const event::Event& event);
std::expected<void, error::DomainError> validate_private_relays(const event::Event& event);

// The value of the only tag named `name`, or none; "a draft wrap repeats a
// single-value tag" for a second one, "a draft wrap tag is empty" for one without
// a value or with an empty one.
std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name);
// The shape of NIP-44 ciphertext; else "draft content must be NIP-44 ciphertext".
std::expected<void, error::DomainError> ciphertext(std::string_view content);
// No expiration tag, or exactly one holding unix seconds ("+" and leading zeros allowed).
std::expected<void, error::DomainError> expiration(tags::Tags tags);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::draft
