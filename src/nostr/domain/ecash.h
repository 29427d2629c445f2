#pragma once
// NIP-87 ecash mint discovery: a Cashu mint's announcement (kind 38172), a
// Fedimint federation's announcement (kind 38173), and a user's recommendation of
// a mint (kind 38000). One reader serves both announcement kinds; the ecash kind
// it is told to expect picks the kind number, the identifier, endpoint and
// capability rules.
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
#include "nostr/domain/replacement.h"

namespace nostr::domain::ecash {

enum class EcashKind : std::uint8_t { Cashu, Fedimint };
std::string_view to_string(EcashKind kind);  // "cashu", "fedimint"
enum class EcashNetwork : std::uint8_t { Mainnet, Testnet, Signet, Regtest };
std::string_view to_string(EcashNetwork network);

struct MintAnnouncement {
  EcashKind kind = EcashKind::Cashu;
  std::string identifier;              // Cashu: 64 lower-case hex; Fedimint: 1 to 1,024 bytes
  std::vector<std::string> endpoints;  // the u tags; never empty; repeats stay
  EcashNetwork network = EcashNetwork::Mainnet;
  std::vector<std::uint16_t> nuts;      // Cashu only
  std::vector<std::string> modules;     // Fedimint only
  std::optional<std::string> metadata;  // a non-empty content: a JSON object, verbatim
  bool operator==(const MintAnnouncement&) const = default;
};

struct MintEndpoint {
  std::string url;  // a URL or invite code, as found
  std::optional<EcashKind> marker;
  bool operator==(const MintEndpoint&) const = default;
};

struct MintPointer {
  replacement::ReplacementAddress address;
  std::optional<std::string> relay;
  std::optional<EcashKind> marker;
  bool operator==(const MintPointer&) const = default;
};

struct MintRecommendation {
  EcashKind kind = EcashKind::Cashu;  // from the k tag
  std::string identifier;
  std::vector<MintEndpoint> endpoints;
  std::vector<MintPointer> pointers;
  std::string review;  // the content, unexamined
  bool operator==(const MintRecommendation&) const = default;
};

// Kind 38172 for `Cashu`, 38173 for `Fedimint`.
std::expected<MintAnnouncement, error::DomainError> open_announcement(const event::Event& event, EcashKind kind);
std::expected<MintRecommendation, error::DomainError> open_mint_recommendation(const event::Event& event);

// "wss://" or "ws://", 7 to 2,048 bytes, no white space.
bool relay_url(std::string_view text);
// 1 to 2,048 bytes, no white space.
bool endpoint_token(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::ecash
