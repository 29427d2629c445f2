#pragma once
// NIP-47 wallet connect: the wallet service's info event (kind 13194), a client's
// request (kind 23194) and the service's response (kind 23195). Requests and
// responses are encrypted; the readers check the shape of the content against the
// scheme in use, that the other party is named, and the public tags. Nothing is
// decrypted and no clock is consulted.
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

namespace nostr::domain::wallet_connect {

enum class WalletEncryption : std::uint8_t { Nip44V2, Nip04 };
std::string_view to_string(WalletEncryption scheme);  // "nip44_v2", "nip04"

struct WalletInfo {
  std::vector<std::string> methods;           // the content's words; never empty, distinct
  std::vector<WalletEncryption> encryptions;  // the encryption tag; may be empty
  std::vector<std::string> extensions;        // the extensions tag; may be empty
  bool operator==(const WalletInfo&) const = default;
};

struct WalletRequest {
  WalletEncryption encryption = WalletEncryption::Nip04;  // Nip04 without an encryption tag
  std::optional<std::uint64_t> expiration;                // unix seconds
  std::string peer;                                       // the wallet service (p tag)
  bool operator==(const WalletRequest&) const = default;
};

struct WalletResponse {
  std::string peer;     // the client (p tag)
  std::string request;  // the request event's id (e tag)
  bool operator==(const WalletResponse&) const = default;
};

std::expected<WalletInfo, error::DomainError> open_wallet_info(const event::Event& event);
std::expected<WalletRequest, error::DomainError> open_wallet_request(const event::Event& event);
std::expected<WalletResponse, error::DomainError> open_wallet_response(const event::Event& event);

// NIP-04 framing: "<base64>?iv=<base64>" with one "?iv=", both sides non-empty,
// every byte a letter, a digit, "+", "/", "=" or "?". Nothing is decoded.
bool nip04_shape(std::string_view content);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::wallet_connect
