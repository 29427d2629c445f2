/*
 * Seals a JSON body into a signed, encrypted event and opens such an event again. seal checks the
 * body, derives the conversation key, encrypts, signs, and then puts its own event through admit.
 * open starts with the same admit, works out which party the reader is, derives the key with the
 * other party and reads the decrypted body. Both rely on envelope_route for the meaning of the
 * tags. The functions share no state, and the first failing check decides the refusal.
 */
#include "nostr/private_artifact.h"

#include <nlohmann/json.hpp>

#include "nostr/domain/agent.h"
#include "nostr/domain/expanded.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/remote_sign.h"
#include "nostr/nip44.h"
#include "platform/text.h"
#include "platform/wipe.h"

namespace nostr::private_artifact {
namespace {

using contracts::error::RefusalCode;
namespace body = contracts::body;

ContractError envelope_error(RefusalCode code, std::string_view message) { return ContractError(code, message); }
ContractError envelope_malformed(std::string_view message) { return ContractError(RefusalCode::Malformed, message); }

// The conversation key, wiped when it goes.
struct ConversationKey {
  platform::WipedBytes<32> key;
};

// Returns false, with `out` untouched, when either key is refused. Otherwise the key is copied
// into the self-wiping holder and the plain array it came in is erased, so no readable copy stays
// behind on the stack.
bool derive_conversation_key(Key secret, Key peer, ConversationKey& out) {
  auto key = nip44::conversation_key(secret, peer);
  if (!key) return false;
  out.key.bytes = *key;
  platform::wipe_bytes(key->data(), key->size());
  return true;
}

}  // namespace

Result<EnvelopeRoute> envelope_route(const Event& event) {
  if (event.kind != envelope_kind) {
    return std::unexpected(envelope_error(RefusalCode::UnsupportedVersion, "artifact envelope kind"));
  }
  const ContractError unexpected_tag(RefusalCode::UnsupportedFeature, "unexpected envelope tag");
  // Both views point into the event's tag strings; the text is copied only when the route is
  // returned.
  std::optional<std::string_view> recipient;
  std::optional<std::string_view> mailbox;
  bool marked = false;
  for (const auto& tag : event.tags) {
    if (tag.empty()) return std::unexpected(unexpected_tag);
    const std::string_view name = tag[0];
    const std::string_view value = tag.size() >= 2 ? std::string_view(tag[1]) : std::string_view();
    if (name == "p" || name == "h") {
      auto& slot = name == "p" ? recipient : mailbox;
      // Tested before the value, so a second "p" or "h" is refused as an unexpected tag even when
      // its value is malformed.
      if (slot) return std::unexpected(unexpected_tag);
      if (!body::is_hex64(value)) return std::unexpected(envelope_malformed(name == "p" ? "envelope.p" : "envelope.h"));
      slot = value;
    } else if (name == "t") {
      // Other "t" tags are passed over here and do not count as the marker. A fourth tag of that
      // kind still fails the tag count in admit.
      if (tag.size() >= 2 && value == artifact_marker) {
        if (marked) return std::unexpected(envelope_malformed("duplicate artifact marker"));
        marked = true;
      }
    } else {
      return std::unexpected(unexpected_tag);
    }
  }
  if (!marked) return std::unexpected(envelope_malformed("missing artifact marker"));
  if (!recipient) return std::unexpected(envelope_malformed("envelope recipient"));
  if (!mailbox) return std::unexpected(envelope_malformed("envelope mailbox"));
  return EnvelopeRoute{std::string(*recipient), std::string(*mailbox)};
}

// Structure is checked before the signature, and the signature before the tags are interpreted, so
// a badly signed event is reported as identity mismatch whatever its tags say.
Result<void> admit(const Event& event) {
  if (!event.validate_nip01_structure()) return std::unexpected(envelope_malformed("artifact event"));
  if (!event.validate_crypto()) {
    return std::unexpected(envelope_error(RefusalCode::IdentityMismatch, "artifact signature"));
  }
  auto route = envelope_route(event);
  if (!route) return std::unexpected(std::move(route.error()));
  // envelope_route has already found one "p", one "h" and one marker, so a count of three leaves
  // no room for anything else.
  if (event.tags.size() != 3) return std::unexpected(envelope_malformed("artifact envelope tags"));
  for (const auto& tag : event.tags) {
    // envelope_route reads only the first two elements; a "p" tag with a third element passes
    // there and is refused here.
    if (tag.size() != 2) return std::unexpected(envelope_malformed("artifact envelope tags"));
  }
  if (!domain::remote_sign::hex_pubkey(route->recipient)) {
    return std::unexpected(envelope_malformed("artifact recipient"));
  }
  if (!domain::agent::validate_nip44_v2_content(event.content, "artifact")) {
    return std::unexpected(envelope_malformed("artifact ciphertext"));
  }
  return {};
}

Result<Event> seal(const Value& body_value, Key author, Key recipient, std::string_view mailbox,
                   std::uint64_t created_at, Key nonce) {
  auto text = contracts::json::jcs(body_value);
  if (!text) return std::unexpected(std::move(text.error()));
  // Run only as a check, its result unused: a body that breaks the rules is refused before any key
  // is used.
  if (auto r = body::parse_envelope_body(*text); !r) return std::unexpected(std::move(r.error()));
  if (!platform::text::is_utf8(*text)) return std::unexpected(envelope_malformed("artifact UTF-8"));

  auto signer = domain::expanded::RelaySigner::from_secret(author);
  if (!signer) return std::unexpected(envelope_malformed("artifact signing key"));
  ConversationKey key;
  if (!derive_conversation_key(author, recipient, key)) {
    return std::unexpected(envelope_malformed("artifact recipient"));
  }
  // The nonce is passed on explicitly, which keeps the result reproducible; omitting it would
  // select the overload that draws random bytes.
  auto payload = nip44::encrypt(*text, key.key.bytes, nonce);
  if (!payload) return std::unexpected(envelope_malformed("artifact encryption length"));

  std::vector<domain::event::Tag> tags{{"p", domain::hex::encode_lower_hex(recipient)},
                                       {"h", std::string(mailbox)},
                                       {"t", std::string(artifact_marker)}};
  // Only the mailbox can hold text that no event can carry (ill-formed UTF-8).
  auto event = signer->sign(created_at, envelope_kind, std::move(tags), std::move(*payload));
  if (!event) return std::unexpected(envelope_malformed("envelope.h"));
  // The mailbox is not checked earlier, so this is where one that is not 64 hex digits is refused,
  // as "envelope.h".
  if (auto r = admit(*event); !r) return std::unexpected(std::move(r.error()));
  return std::move(*event);
}

Result<OpenEnvelope> open(const Event& event, Key reader) {
  if (auto r = admit(event); !r) return std::unexpected(std::move(r.error()));
  // admit returns only a verdict, so the route is read again for the recipient.
  auto route = envelope_route(event);
  if (!route) return std::unexpected(std::move(route.error()));
  const ContractError not_reader(RefusalCode::NotAdmitted, "artifact reader");
  auto signer = domain::expanded::RelaySigner::from_secret(reader);
  if (!signer) return std::unexpected(not_reader);
  const std::string& own = signer->pubkey();
  std::string_view peer;
  // The shared key comes out the same from either side, so the reader needs only the other party's
  // public key: the author takes the recipient's, the recipient the author's. For an envelope
  // sealed to oneself, the first branch applies and both are the same key.
  if (own == event.pubkey) {
    peer = route->recipient;
  } else if (own == route->recipient) {
    peer = event.pubkey;
  } else {
    return std::unexpected(not_reader);
  }
  const auto peer_key = domain::remote_sign::hex_pubkey(peer);
  if (!peer_key) return std::unexpected(envelope_malformed("artifact peer"));
  ConversationKey key;
  if (!derive_conversation_key(reader, *peer_key, key)) {
    return std::unexpected(envelope_error(RefusalCode::IdentityMismatch, "artifact encryption"));
  }
  auto plaintext = nip44::decrypt(event.content, key.key.bytes);
  // A failed decryption gives the same refusal as a failed key derivation, without the cipher's
  // own message.
  if (!plaintext) return std::unexpected(envelope_error(RefusalCode::IdentityMismatch, "artifact encryption"));
  auto value = contracts::json::parse_strict_bounded(*plaintext, contracts::json::default_ceiling);
  if (!value) return std::unexpected(std::move(value.error()));
  OpenEnvelope out;
  auto envelope = body::read_envelope_body(*value, &out.inline_bytes);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  out.event = event;
  // `peer` may view this string, so the move has to come after the peer key has been read.
  out.recipient = std::move(route->recipient);
  out.body = std::move(*envelope);
  return out;
}

Result<void> OpenEnvelope::check_external(std::string_view bytes) const {
  return body::check_artifact_bytes(body.artifact, bytes);
}

}  // namespace nostr::private_artifact
