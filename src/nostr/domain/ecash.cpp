/*
 * Turns mint announcements and recommendations into checked values, stopping at the first broken
 * rule, so the order of the checks decides which refusal a caller sees. Both readers settle the
 * ecash kind before anything else, because it selects the rules for the identifier and for what
 * follows. Small helpers check one value each; several return views into the event's tags, which
 * the readers copy into the result so that it doesn't depend on the event.
 */
#include "nostr/domain/ecash.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/json_reader.h"

namespace nostr::domain::ecash {
namespace {

using Tags = std::span<const event::Tag>;

// The value of the one tag named `name`, non-empty; else InvalidEvent(`message`).
std::expected<std::string_view, error::DomainError> required(Tags tags, std::string_view name,
                                                             std::string_view message) {
  return tags::required_value(tags, name, invalid(message));
}

// Returns the same view it was given, so the caller has to copy it before the event goes away. The
// limits for a federation id count bytes, so a character that takes three bytes in UTF-8 uses up
// three of the 1024.
std::expected<std::string_view, error::DomainError> identifier(EcashKind kind, std::string_view text) {
  if (kind == EcashKind::Cashu) {
    if (!hex::decode_lower_hex<32>(text, "cashu mint id")) {
      return std::unexpected(invalid("a cashu mint id is 32 lowercase hex bytes"));
    }
    return text;
  }
  if (!rule::fits(text, rule::TextRule{.min_bytes = 1, .max_bytes = 1024, .white_space = false, .controls = false})) {
    return std::unexpected(invalid("a federation id is 1 to 1024 characters"));
  }
  return text;
}

std::expected<EcashKind, error::DomainError> marker_kind(std::string_view text) {
  if (text == "cashu") return EcashKind::Cashu;
  if (text == "fedimint") return EcashKind::Fedimint;
  return std::unexpected(invalid("an ecash marker is cashu or fedimint"));
}

// Compares against to_string, so reading and printing share one spelling. A new network has to be
// added to this list as well as to the switch there.
std::expected<EcashNetwork, error::DomainError> network(std::string_view text) {
  for (auto n : {EcashNetwork::Mainnet, EcashNetwork::Testnet, EcashNetwork::Signet, EcashNetwork::Regtest}) {
    if (text == to_string(n)) return n;
  }
  return std::unexpected(invalid("an ecash network is mainnet, testnet, signet, or regtest"));
}

// The pieces of `text` between commas, every piece counted (empty ones too).
std::vector<std::string_view> comma_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  // An empty text gives one empty piece, and "7," gives "7" and "": after the comma start is 2,
  // the length of the text, where find reports npos and substr still allows an empty result.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // npos as the count means the rest of the text.
    out.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Keeps the order of the list and refuses it as a whole on the first bad or repeated piece:
// "4,5,4" fails at the third piece.
std::expected<std::vector<std::uint16_t>, error::DomainError> nuts(std::string_view text) {
  std::vector<std::uint16_t> out;
  tags::Seen seen;
  for (std::string_view piece : comma_pieces(text)) {
    // The upper bound of 65535 is what makes the cast to 16 bits below lossless.
    const auto n = rule::number(piece, rule::NumberRule{.min = 1, .max = 65535});
    if (!n || !seen.fresh(piece)) return std::unexpected(invalid("a nut list is comma-separated positive integers"));
    out.push_back(static_cast<std::uint16_t>(*n));
  }
  return out;
}

std::expected<std::vector<std::string>, error::DomainError> modules(std::string_view text) {
  std::vector<std::string> out;
  tags::Seen seen;
  for (std::string_view piece : comma_pieces(text)) {
    // all_of is true for an empty range, so the emptiness test is needed to refuse "a,,b".
    const bool name = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!name || !seen.fresh(piece))
      return std::unexpected(invalid("a module list is comma-separated lowercase names"));
    out.emplace_back(piece);
  }
  return out;
}

// Parsing serves only as a check: the parsed value is dropped and the content is returned byte for
// byte. Empty content means no metadata and is no error.
std::expected<std::optional<std::string>, error::DomainError> metadata(std::string_view content) {
  if (content.empty()) return std::nullopt;
  auto value = platform::json::read_text(content, platform::json::general_options());
  if (!value || !value->is_object()) return std::unexpected(invalid("mint metadata is a JSON object"));
  return std::string(content);
}

bool cashu_url(std::string_view text) { return rule::matches(text, rule::web_url); }

// Appends to `endpoints` and then tests that same vector for emptiness, so the caller must pass it
// in empty. After a refusal it may hold the endpoints accepted so far.
std::expected<void, error::DomainError> announcement_endpoints(Tags tags, EcashKind kind,
                                                               std::vector<std::string>& endpoints) {
  for (const auto& tag : tags::with_name(tags, "u")) {
    // Exactly the name and one value; this also guards the reads of tag[1] below.
    if (tag.size() != 2) return std::unexpected(invalid("a mint endpoint is one value"));
    if (kind == EcashKind::Cashu && !cashu_url(tag[1])) {
      return std::unexpected(invalid("a cashu endpoint is an http:// or https:// URL"));
    }
    if (kind == EcashKind::Fedimint && !endpoint_token(tag[1])) {
      return std::unexpected(invalid("a fedimint endpoint is an invite code without spaces"));
    }
    endpoints.push_back(tag[1]);
  }
  if (endpoints.empty()) return std::unexpected(invalid("a mint lists a u endpoint"));
  return {};
}

// Reads an a tag by position: address, relay, marker. The last two are optional, but a marker can
// only follow a relay, so a tag with an empty relay and then "cashu" is refused at the relay
// check. The marker and the address kind must both agree with the `kind` passed in.
std::expected<MintPointer, error::DomainError> pointer(const event::Tag& tag, EcashKind kind,
                                                       std::string_view identifier_text) {
  const auto wrong_kind = [] { return std::unexpected(invalid("a recommendation address uses the k kind")); };
  if (tag.size() < 2 || tag.size() > 4) return wrong_kind();
  auto address = replacement::ReplacementAddress::from_str(tag[1]);
  // The parser's own error is replaced here, so a malformed address and one of the wrong kind get
  // the same sentence.
  if (!address) return wrong_kind();
  if (address->kind != (kind == EcashKind::Cashu ? 38172 : 38173)) return wrong_kind();
  // Must run before the address is moved into the result below.
  if (address->d != identifier_text) return std::unexpected(invalid("a recommendation address uses the d identifier"));
  MintPointer out{std::move(*address), std::nullopt, std::nullopt};
  if (tag.size() >= 3) {
    if (!relay_url(tag[2])) return std::unexpected(invalid("a recommendation relay is ws:// or wss://"));
    out.relay = tag[2];
  }
  if (tag.size() == 4) {
    auto marker = marker_kind(tag[3]);
    if (!marker) return std::unexpected(std::move(marker.error()));
    if (*marker != kind) return std::unexpected(invalid("a recommendation marker matches the mint kind"));
    out.marker = *marker;
  }
  return out;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::string_view to_string(EcashKind kind) { return kind == EcashKind::Cashu ? "cashu" : "fedimint"; }

std::string_view to_string(EcashNetwork network) {
  switch (network) {
    case EcashNetwork::Mainnet: return "mainnet";
    case EcashNetwork::Testnet: return "testnet";
    case EcashNetwork::Signet: return "signet";
    case EcashNetwork::Regtest: return "regtest";
  }
  // Reached only by a value outside the four enumerators; the switch returns for each of those.
  return "mainnet";
}

bool relay_url(std::string_view text) { return rule::matches(text, rule::relay_of_seven); }

bool endpoint_token(std::string_view text) {
  return rule::fits(text, rule::TextRule{.min_bytes = 1, .max_bytes = 2048, .white_space = false});
}

// The caller says which kind it expects, and an event of the other kind is refused, not read under
// the other rules. A partly filled `mint` is dropped on any refusal.
std::expected<MintAnnouncement, error::DomainError> open_announcement(const event::Event& event, EcashKind kind) {
  if (kind == EcashKind::Cashu && event.kind != 38172) return std::unexpected(invalid("a cashu mint has kind 38172"));
  if (kind == EcashKind::Fedimint && event.kind != 38173) return std::unexpected(invalid("a fedimint has kind 38173"));
  MintAnnouncement mint;
  mint.kind = kind;
  auto d = required(event.tags, "d", "a mint has one d tag");
  if (!d) return std::unexpected(std::move(d.error()));
  auto id = identifier(kind, *d);
  if (!id) return std::unexpected(std::move(id.error()));
  mint.identifier = std::string(*id);
  if (auto ok = announcement_endpoints(event.tags, kind, mint.endpoints); !ok)
    return std::unexpected(std::move(ok.error()));
  auto n = required(event.tags, "n", "a mint has one network");
  if (!n) return std::unexpected(std::move(n.error()));
  auto net = network(*n);
  if (!net) return std::unexpected(std::move(net.error()));
  mint.network = *net;
  if (kind == EcashKind::Cashu) {
    // A tag from the other kind's vocabulary refuses the event, so at most one of the two
    // capability lists is ever filled.
    if (tags::any(event.tags, "modules")) return std::unexpected(invalid("a cashu mint lists nuts"));
    auto value = required(event.tags, "nuts", "a cashu mint has one nuts tag");
    if (!value) return std::unexpected(std::move(value.error()));
    auto list = nuts(*value);
    if (!list) return std::unexpected(std::move(list.error()));
    mint.nuts = std::move(*list);
  } else {
    if (tags::any(event.tags, "nuts")) return std::unexpected(invalid("a fedimint lists modules"));
    auto value = required(event.tags, "modules", "a fedimint has one modules tag");
    if (!value) return std::unexpected(std::move(value.error()));
    auto list = modules(*value);
    if (!list) return std::unexpected(std::move(list.error()));
    mint.modules = std::move(*list);
  }
  auto meta = metadata(event.content);
  if (!meta) return std::unexpected(std::move(meta.error()));
  mint.metadata = std::move(*meta);
  return mint;
}

// The k tag has to be read first: it decides how the d tag is checked, which markers are accepted
// and which address kind a pointer needs. Unlike an announcement, a recommendation may have no u
// tags, and it may have no a tags either.
std::expected<MintRecommendation, error::DomainError> open_mint_recommendation(const event::Event& event) {
  if (event.kind != 38000) return std::unexpected(invalid("a mint recommendation has kind 38000"));
  MintRecommendation recommendation;
  auto k = required(event.tags, "k", "a recommendation has one k tag");
  if (!k) return std::unexpected(std::move(k.error()));
  // Compared as text, so another spelling of the same number, such as "038172", is refused.
  if (*k == "38172") {
    recommendation.kind = EcashKind::Cashu;
  } else if (*k == "38173") {
    recommendation.kind = EcashKind::Fedimint;
  } else {
    return std::unexpected(invalid("a recommendation kind is 38172 or 38173"));
  }
  auto d = required(event.tags, "d", "a recommendation has one d tag");
  if (!d) return std::unexpected(std::move(d.error()));
  auto id = identifier(recommendation.kind, *d);
  if (!id) return std::unexpected(std::move(id.error()));
  recommendation.identifier = std::string(*id);
  for (const auto& tag : tags::with_name(event.tags, "u")) {
    // The same token rule applies to both kinds, so a Cashu endpoint is not required to be a web
    // URL here as it is in an announcement. The size test comes first to guard tag[1].
    if (tag.size() < 2 || tag.size() > 3 || !endpoint_token(tag[1])) {
      return std::unexpected(invalid("a recommendation endpoint is a URL or invite code"));
    }
    MintEndpoint endpoint{tag[1], std::nullopt};
    if (tag.size() == 3) {
      auto marker = marker_kind(tag[2]);
      if (!marker) return std::unexpected(std::move(marker.error()));
      if (*marker != recommendation.kind)
        return std::unexpected(invalid("a recommendation marker matches the mint kind"));
      endpoint.marker = *marker;
    }
    recommendation.endpoints.push_back(std::move(endpoint));
  }
  for (const auto& tag : tags::with_name(event.tags, "a")) {
    // Needs the identifier stored above, because each address must carry the same d value as the
    // recommendation.
    auto p = pointer(tag, recommendation.kind, recommendation.identifier);
    if (!p) return std::unexpected(std::move(p.error()));
    recommendation.pointers.push_back(std::move(*p));
  }
  recommendation.review = event.content;
  return recommendation;
}

}  // namespace nostr::domain::ecash
