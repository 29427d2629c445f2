/*
 * Reads the public side of wallet events. Each opener that takes wallet content tests the kind,
 * then the ciphertext shape, and only then the public tags, returning the first refusal met. The
 * wallet and the mint quote share public_mints, while history goes through token_ref for each
 * reference. A token deletion is parsed by the deletion reader first and then narrowed to token
 * events.
 */
#include "nostr/domain/wallet.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "nostr/nip44.h"

namespace nostr::domain::wallet {
namespace {

using Tags = std::span<const event::Tag>;

std::expected<void, error::DomainError> ciphertext(std::string_view content) {
  if (!nip44::payload_shape(content)) return std::unexpected(invalid("wallet content is NIP-44 ciphertext"));
  return {};
}

// Keeps tag order and refuses the whole list on one bad or repeated mint rather than skipping it.
// Success therefore means at least one mint, which open_quote_event relies on when it takes the
// front.
std::expected<std::vector<std::string>, error::DomainError> public_mints(Tags tags) {
  std::vector<std::string> mints;
  tags::Seen seen;
  for (const auto& tag : tags::with_name(tags, "mint")) {
    // The size test must come first, since a bare "mint" tag has no element 1.
    if (tag.size() < 2 || !https_url(tag[1]))
      return std::unexpected(invalid("a wallet mint is an http:// or https:// URL"));
    if (!seen.fresh(tag[1])) return std::unexpected(invalid("a wallet mint is listed once"));
    mints.push_back(tag[1]);
  }
  if (mints.empty()) return std::unexpected(invalid("a wallet lists one or more mints"));
  return mints;
}

// The decoded bytes are discarded; decoding serves only as the test for 64 lower-case hex
// characters. The returned view is the argument itself, so it lives no longer than the caller's
// text.
std::expected<std::string_view, error::DomainError> token_event_id(std::string_view text) {
  if (!hex::decode_lower_hex<32>(text, "token event id")) {
    return std::unexpected(invalid("a token event id is 32 lowercase hex bytes"));
  }
  return text;
}

std::expected<TokenRef, error::DomainError> token_ref(std::string_view id, std::string_view relay,
                                                      std::string_view marker) {
  TokenRef ref;
  // An empty relay element means no relay was given, so ref.relay stays unset instead of holding
  // an empty string.
  if (!relay.empty()) {
    if (!rule::matches(relay, rule::relay_of_seven))
      return std::unexpected(invalid("a history relay is ws:// or wss://"));
    ref.relay = std::string(relay);
  }
  auto checked = token_event_id(id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  ref.event_id = std::string(id);
  if (marker == "created") {
    ref.marker = TokenMarker::Created;
  } else if (marker == "destroyed") {
    ref.marker = TokenMarker::Destroyed;
  } else if (marker == "redeemed") {
    ref.marker = TokenMarker::Redeemed;
  } else {
    return std::unexpected(invalid("a history marker is created, destroyed, or redeemed"));
  }
  return ref;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::string_view to_string(TokenMarker marker) {
  switch (marker) {
    case TokenMarker::Created: return "created";
    case TokenMarker::Destroyed: return "destroyed";
    case TokenMarker::Redeemed: return "redeemed";
  }
  // Reached only for a value outside the three enumerators, which the enum's underlying type can
  // still hold.
  return "redeemed";
}

bool https_url(std::string_view text) { return rule::matches(text, rule::web_url); }

std::expected<std::vector<std::string>, error::DomainError> open_wallet(const event::Event& event) {
  if (event.kind != 17375) return std::unexpected(invalid("a cashu wallet has kind 17375"));
  // Tags travel in plain text, so a privkey tag would expose the key. It is refused whatever the
  // content looks like, before the ciphertext is tested.
  if (tags::any(event.tags, "privkey")) {
    return std::unexpected(invalid("a wallet private key stays in the encrypted content"));
  }
  if (auto ok = ciphertext(event.content); !ok) return std::unexpected(std::move(ok.error()));
  return public_mints(event.tags);
}

std::expected<MintQuote, error::DomainError> open_quote_event(const event::Event& event) {
  if (event.kind != 7374) return std::unexpected(invalid("a mint quote has kind 7374"));
  if (auto ok = ciphertext(event.content); !ok) return std::unexpected(std::move(ok.error()));
  auto mints = public_mints(event.tags);
  if (!mints) return std::unexpected(std::move(mints.error()));
  // Zero mints and repeated mints were refused by public_mints, so this catches two or more
  // distinct ones.
  if (mints->size() != 1) return std::unexpected(invalid("a mint quote names one mint"));
  const tags::Single expiration = tags::single(event.tags, "expiration");
  if (expiration.tag == nullptr || expiration.repeated)
    return std::unexpected(invalid("a mint quote has one expiration"));
  // A tag without a value becomes nullopt and so shares the refusal for text that is not a number.
  const auto seconds = expiration.tag->size() >= 2 ? rule::number((*expiration.tag)[1], rule::canonical_u64)
                                                   : std::nullopt;
  if (!seconds) return std::unexpected(invalid("a mint quote expiration is unix seconds"));
  // 14 days of 86,400 seconds each.
  constexpr std::uint64_t fourteen_days = 1'209'600;
  // The first comparison guards the second: with an expiration before created_at the unsigned
  // subtraction would wrap to a huge number. For created_at 1,000,000 the accepted range is
  // 1,000,001 to 2,209,600, so expiring at the moment of creation is refused and exactly 14 days
  // is allowed.
  if (*seconds <= event.created_at || *seconds - event.created_at > fourteen_days) {
    return std::unexpected(invalid("a mint quote expires within 14 days"));
  }
  return MintQuote{std::move(mints->front()), *seconds};
}

// Success says only that the kind and the ciphertext shape are right; the tags are not read.
std::expected<void, error::DomainError> open_token_event(const event::Event& event) {
  if (event.kind != 7375) return std::unexpected(invalid("a cashu token has kind 7375"));
  return ciphertext(event.content);
}

std::expected<std::vector<TokenRef>, error::DomainError> open_history_event(const event::Event& event) {
  if (event.kind != 7376) return std::unexpected(invalid("a cashu history event has kind 7376"));
  if (auto ok = ciphertext(event.content); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<TokenRef> refs;
  tags::Seen seen;  // the ids: every public reference is "redeemed"
  for (const auto& tag : tags::with_name(event.tags, "e")) {
    // Exactly four elements are needed: name, id, relay and marker. A reference without a relay
    // must still carry an empty string in its place, and this test is what makes the indexing
    // below valid.
    if (tag.size() != 4 || tag[3] != "redeemed") {
      return std::unexpected(invalid("a public history tag is a redeemed event"));
    }
    auto ref = token_ref(tag[1], tag[2], tag[3]);
    if (!ref) return std::unexpected(std::move(ref.error()));
    // Runs after token_ref, so only ids that passed the hex test are recorded.
    if (!seen.fresh(tag[1])) return std::unexpected(invalid("a history reference is listed once"));
    refs.push_back(std::move(*ref));
  }
  return refs;
}

std::expected<deletion::DeletionRequest, error::DomainError> open_token_deletion(const event::Event& event) {
  auto request = deletion::DeletionRequest::from_event(event);
  if (!request) return std::unexpected(std::move(request.error()));
  // The two tests work together: a k tag must say 7375, and the count must be one, so a request
  // that names 7375 beside another kind is refused.
  if (tags::count_values(event.tags, "k", 2) != 1 || !tags::any_value(event.tags, "k", "7375")) {
    return std::unexpected(invalid("a token deletion names kind 7375"));
  }
  // NIP-09 also lets a deletion name its targets by address, so a parsed request may hold no event
  // ids. A spent token is named by id, hence this extra test.
  if (request->event_ids.empty()) return std::unexpected(invalid("a token deletion names the spent token"));
  return std::move(*request);
}

}  // namespace nostr::domain::wallet
