/*
 * Checks the envelope of a remote-signing message: its kind, then its peer key through hex_pubkey,
 * then the shape of its content.
 */
#include "nostr/domain/remote_sign.h"

#include <secp256k1_extrakeys.h>

#include "nostr/detail/secp.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/tags.h"
#include "nostr/nip44.h"

namespace nostr::domain::remote_sign {
namespace {

error::DomainError remote_invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

}  // namespace

std::optional<std::array<std::uint8_t, 32>> hex_pubkey(std::string_view text) {
  std::array<std::uint8_t, 32> bytes{};
  if (!hex::decode_into(text, bytes)) return std::nullopt;
  secp256k1_xonly_pubkey key;
  // Not every 32-byte value is the x coordinate of a curve point, so well-formed hex can still
  // fail here. The parsed key is dropped and the raw bytes are returned.
  if (secp256k1_xonly_pubkey_parse(detail::secp::context(), &key, bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::expected<void, error::DomainError> validate_remote_signing(const event::Event& event) {
  if (event.kind != 24133) return std::unexpected(remote_invalid("a remote-signing event has kind 24133"));
  auto peers = tags::values(event.tags, "p");
  auto first = peers.begin();
  // The order matters: the end test must precede std::next and the dereference, which need an
  // element to exist.
  if (first == peers.end() || std::next(first) != peers.end() || !hex_pubkey(*first)) {
    return std::unexpected(remote_invalid("a remote-signing event has one p-tagged peer"));
  }
  if (!nip44::payload_shape(event.content)) {
    return std::unexpected(remote_invalid("remote-signing content must be NIP-44 ciphertext"));
  }
  return {};
}

}  // namespace nostr::domain::remote_sign
