#pragma once
// NIP-61 nutzaps: the nutzap (kind 9321), Cashu proofs locked to the recipient's
// key and sent through a named mint, and the nutzap information event (kind
// 10019), where a user names the relays, mints and units through which nutzaps
// may reach them and the key to lock proofs to.
//
// Both readers go through the tags once, in event order, so the first wrong tag
// decides the message. Proofs are read from JSON by the general JSON reader (a
// member given twice counts with its later value); no proof is checked against a
// mint, no DLEQ proof is verified and no lock key is compared with anything.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; the hex and JSON
// readers' own errors never surface. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"

namespace nostr::domain::nutzap {

// One Cashu proof from a proof tag's JSON object.
struct NutzapProof {
  std::string id;            // the keyset id: 1 to 128 bytes, no white space
  std::uint64_t amount = 0;  // at least 1
  std::string commitment;    // "C": 66 lower-case hex characters
  std::string lock_key;      // the P2PK key of the secret: 66 lower-case hex, "02..."
  bool operator==(const NutzapProof&) const = default;
};

struct Nutzap {
  std::string sender;                           // the event's pubkey
  std::string recipient;                        // the p tag
  std::string mint;                             // the u tag: an http(s) URL
  std::string unit;                             // the unit tag, "sat" without one
  std::string comment;                          // the content
  std::vector<NutzapProof> proofs;              // never empty, ids distinct
  std::optional<std::string> event_id;          // the e tag
  std::optional<std::uint16_t> nutzapped_kind;  // the k tag
  bool operator==(const Nutzap&) const = default;
};

struct NutzapMint {
  std::string url;
  std::vector<std::string> units;  // distinct; may be empty
  bool operator==(const NutzapMint&) const = default;
};

struct NutzapInfo {
  std::string pubkey;               // the event's pubkey
  std::vector<std::string> relays;  // never empty, distinct
  std::vector<NutzapMint> mints;    // never empty, URLs distinct
  // The x-only key to lock nutzaps to, 64 lower-case hex characters; a 33-byte
  // "02..." key loses its "02".
  std::string receiving_key;
  bool operator==(const NutzapInfo&) const = default;
};

std::expected<Nutzap, error::DomainError> open_nutzap(const event::Event& event);
std::expected<NutzapInfo, error::DomainError> open_nutzap_info(const event::Event& event);

// The proof in the value of a proof tag.
std::expected<NutzapProof, error::DomainError> proof_json(std::string_view text);
// The "02..." key that a NUT-10 P2PK secret ["P2PK", {"nonce", "data"}] locks to.
std::expected<std::string, error::DomainError> lock_key(std::string_view secret);
// `text` when it is 64 lower-case hex characters, else "a nutzap event id is 32
// lowercase hex bytes".
std::expected<std::string_view, error::DomainError> hex32(std::string_view text);
// "ws://" or "wss://" and at least one more byte, at most 2,048 bytes, no white space.
bool relay_url(std::string_view text);
// 1 to 8 lower-case ASCII letters, else "a nutzap unit is a short lowercase name".
std::expected<std::string_view, error::DomainError> unit_name(std::string_view text);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::nutzap
