#pragma once
// NIP-60 Cashu wallets kept on relays: the wallet event (kind 17375), mint quotes
// (kind 7374), token events (kind 7375), spending history (kind 7376), and the
// NIP-09 deletion (kind 5 with a k tag "7375") that retires a spent token event.
//
// Nothing is decrypted: the private parts travel as NIP-44 ciphertext, whose shape
// alone is checked, and the readers read the public tags. No clock is consulted.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence (the deletion
// reader's own refusals pass through). Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/deletion.h"
#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::wallet {

enum class TokenMarker : std::uint8_t { Created, Destroyed, Redeemed };
std::string_view to_string(TokenMarker marker);  // "created", "destroyed", "redeemed"

// A public reference of a history event to a token event.
struct TokenRef {
  std::string event_id;              // 64 lower-case hex characters
  std::optional<std::string> relay;  // none for an empty relay element
  TokenMarker marker = TokenMarker::Redeemed;
  bool operator==(const TokenRef&) const = default;
};

struct MintQuote {
  std::string mint;
  std::uint64_t expiration = 0;  // unix seconds, within 14 days after created_at
  bool operator==(const MintQuote&) const = default;
};

// Kind 17375: the wallet's public mints (in tag order, never empty, distinct).
std::expected<std::vector<std::string>, error::DomainError> open_wallet(const event::Event& event);
std::expected<MintQuote, error::DomainError> open_quote_event(const event::Event& event);
std::expected<void, error::DomainError> open_token_event(const event::Event& event);
// Kind 7376: its public e tags, each a redeemed token (may be empty).
std::expected<std::vector<TokenRef>, error::DomainError> open_history_event(const event::Event& event);
// Kind 5 naming kind 7375 and at least one deleted event id.
std::expected<deletion::DeletionRequest, error::DomainError> open_token_deletion(const event::Event& event);

// The mint URL rule: "http://" or "https://", a non-empty authority, at most 2,048
// bytes, no white space.
bool https_url(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::wallet
