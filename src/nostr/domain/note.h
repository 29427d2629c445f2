#pragma once
// Text notes (kind 1) with their NIP-10 threads: the root and the parent a note
// answers, the events it mentions and quotes, and the keys it names. Markers
// "root" and "reply" place a reference; a note without markers is read by the
// positional scheme (first e tag the root, last the parent, those between
// mentions). Any other marker, "mention" included, is refused.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; hex errors never
// surface. Pure functions; any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::note {

struct NoteRef {
  std::string id;     // an event id, or for a quote the id or address text as written
  std::string relay;  // empty when the tag gives none
  std::optional<std::string> pubkey;
  bool operator==(const NoteRef&) const = default;
};

struct TextNote {
  std::string content;
  std::optional<NoteRef> root;
  std::optional<NoteRef> reply;
  std::vector<NoteRef> mentions;
  std::vector<NoteRef> quotes;
  std::vector<std::string> pubkeys;
  bool operator==(const TextNote&) const = default;
};

std::expected<TextNote, error::DomainError> open_note(const event::Event& event);

// The field checks, each giving an owned copy or its sentence.
// Empty, or "ws://"/"wss://" of at most 2,048 bytes without white space.
std::expected<std::string, error::DomainError> relay_hint(std::string_view text);
std::expected<std::string, error::DomainError> pubkey(std::string_view text);
std::expected<std::string, error::DomainError> event_id(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::note
