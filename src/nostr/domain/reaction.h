#pragma once
// NIP-25 reactions: kind 7 reacts to a Nostr event, judged by the last tag of each
// name (e, p, a, k), and kind 17 reacts to external content named by NIP-73
// identifiers. The content is a like ("+" or empty), a dislike ("-") or anything
// else; a ":shortcode:" content needs its one emoji tag.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the external
// identifier reader's refusals pass through. Pure functions; any thread may call
// them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::reaction {

enum class ReactionContent : std::uint8_t { Like, Dislike, Other };

struct Reaction {
  std::string event_id;
  std::optional<std::string> pubkey;
  std::optional<std::string> address;  // as written
  std::optional<std::string> emoji;    // the shortcode without its colons
  std::optional<std::uint16_t> reacted_kind;
  ReactionContent content = ReactionContent::Like;
  bool operator==(const Reaction&) const = default;
};

std::expected<Reaction, error::DomainError> open_reaction(const event::Event& event);
std::expected<ReactionContent, error::DomainError> open_external_reaction(const event::Event& event);

ReactionContent classify(std::string_view content);
// The code between the colons of a ":shortcode:" content, or none.
std::optional<std::string_view> shortcode(std::string_view content);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::reaction
