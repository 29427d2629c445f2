#pragma once
// Private artifact envelopes: a JSON document sealed by its author to exactly one
// recipient as a signed event of kind 3188. The content is the NIP-44 version 2
// payload of the envelope body's RFC 8785 text; the tags are ["p", recipient],
// ["h", mailbox] and ["t", "vq:artifact:v1"]. The author and the recipient can open
// the envelope; nobody else can.
//
// `seal` draws no randomness: the caller gives the time, the nonce and the mailbox,
// and the same inputs give the same event byte for byte. Each nonce and each
// mailbox must be fresh for every envelope, drawn by the caller from a
// cryptographic generator (platform::random::secure_bytes), never reused.
// `admit` tests everything that can be tested without a key; `open` also
// decrypts, and reads the body. Refusals are ContractErrors with fixed messages;
// the detail of an underlying signer or cipher error is dropped.
//
// Secret keys are borrowed and never kept: intermediate secrets (the conversation
// key, the signer) are wiped before a call returns. Pure functions; any thread may
// call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nostr/contracts/body.h"
#include "nostr/contracts/error.h"
#include "nostr/domain/event.h"

namespace nostr::private_artifact {

using contracts::body::EnvelopeBody;
using contracts::body::EnvelopeRoute;
using contracts::error::ContractError;
using contracts::json::Value;
using domain::event::Event;
template <class T>
using Result = std::expected<T, ContractError>;
using Key = std::span<const std::uint8_t, 32>;

inline constexpr std::uint16_t envelope_kind = 3188;
inline constexpr std::string_view artifact_marker = "vq:artifact:v1";

// The recipient ("p") and mailbox ("h") of an envelope event, from its kind and
// tags alone.
Result<EnvelopeRoute> envelope_route(const Event& event);

// `body` is the envelope body as a JSON value; `author` the author's secret key,
// `recipient` the recipient's x-only public key; `nonce` and `mailbox` (64
// lower-case hex digits) fresh for this envelope.
Result<Event> seal(const Value& body, Key author, Key recipient, std::string_view mailbox, std::uint64_t created_at,
                   Key nonce);

Result<void> admit(const Event& event);

struct OpenEnvelope {
  Event event;
  std::string recipient;
  EnvelopeBody body;
  // The canonical JSON text of the inline artifact; none when it travels outside.
  std::optional<std::string> inline_bytes;

  // `bytes` are the body's artifact (size, then digest).
  Result<void> check_external(std::string_view bytes) const;
};

// Opens with the secret key of the author or of the recipient; anyone else gets
// not_admitted "artifact reader".
Result<OpenEnvelope> open(const Event& event, Key reader);

}  // namespace nostr::private_artifact
