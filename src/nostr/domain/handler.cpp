/*
 * Reads application handlers, recommendations of handlers and the client tag into checked values.
 * Each reader tests the event kind where it has one, then its tags, and returns at the first
 * refusal. Addresses of kind 31990 go through one shared test, whether they come from a
 * recommendation or a client tag, and relay hints share another in which an empty text means no
 * hint. Some helpers return views into the event's tags, so the event must outlive them; the
 * finished structures hold their own strings.
 */
#include "nostr/domain/handler.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"
#include "platform/json_reader.h"

namespace nostr::domain::handler {
namespace {

using Tags = std::span<const event::Tag>;

// The three excluded names have the shape of a platform but carry a meaning of their own, so
// without this test a "latest" tag would be held to the link rules and refused. Single-letter
// names such as "d" and "k" already fail the two-byte minimum. Other lower-case names of 2 to 16
// bytes are taken as platforms, and a tag that then breaks the link rules refuses the whole
// handler.
bool is_platform_tag(std::string_view name) {
  return is_platform(name) && name != "next" && name != "latest" && name != "client";
}

std::expected<HandlerLink, error::DomainError> platform_link(const event::Tag& tag) {
  const auto bad = [] {
    return std::unexpected(invalid("a platform URL contains the bech32 placeholder and an optional NIP-19 type"));
  };
  if (tag.size() < 2 || tag.size() > 3) return bad();
  const std::string& url = tag[1];
  // The placeholder may stand anywhere in the text; no scheme is tested, so a custom one such as
  // "app:bech32" passes.
  if (url.find("bech32") == std::string::npos || url.size() > 2048 || rule::has_white_space(url)) return bad();
  HandlerLink link{tag[0], url, std::nullopt};
  if (tag.size() == 3) {
    // The entity word is tested only for the shape of a platform name: lower-case letters and
    // digits, 2 to 16 bytes. It is not compared with a list of known types.
    if (!is_platform(tag[2])) return bad();
    link.entity = tag[2];
  }
  return link;
}

// Absence gives an empty optional, not a refusal. The address may be of a kind other than 31990,
// unlike a handler address, but its identifier must not be empty.
std::expected<std::optional<ManifestRef>, error::DomainError> manifest_tag(Tags tags, std::string_view name) {
  const tags::Single one = tags::single(tags, name);
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated) return std::unexpected(invalid("a handler has one latest tag and one next tag"));
  const event::Tag& tag = *one.tag;
  const auto bad = [] { return std::unexpected(invalid("a site manifest address is kind:pubkey:identifier")); };
  if (tag.size() < 2 || tag.size() > 3) return bad();
  auto address = replacement::ReplacementAddress::from_str(tag[1]);
  if (!address || address->d.empty()) return bad();
  ManifestRef ref{std::move(*address), std::nullopt};
  if (tag.size() == 3) {
    auto relay = optional_relay(tag[2]);
    if (!relay) return std::unexpected(std::move(relay.error()));
    if (*relay) ref.relay = std::string(**relay);
  }
  return ref;
}

std::expected<RecommendedHandler, error::DomainError> recommended(const event::Tag& tag) {
  constexpr std::string_view bad_shape =
      "a recommendation names a 31990 address, an optional relay, and an optional platform";
  if (tag.size() < 2 || tag.size() > 4) return std::unexpected(invalid(bad_shape));
  auto address = handler_address(tag[1]);
  if (!address) return std::unexpected(std::move(address.error()));
  RecommendedHandler handler{std::move(*address), std::nullopt, std::nullopt};
  // With three elements the last may be a relay or a platform. The two cannot be confused, because
  // a relay contains "://" and a platform name has only letters and digits. An empty third element
  // is neither, so it is refused here.
  if (tag.size() == 3) {
    if (is_relay(tag[2])) {
      handler.relay = tag[2];
    } else if (is_platform(tag[2])) {
      handler.platform = tag[2];
    } else {
      return std::unexpected(invalid(bad_shape));
    }
  } else if (tag.size() == 4) {
    // With four elements the positions are fixed and the relay may be left empty: ["a", address,
    // "", "web"] gives platform "web" and no relay. The platform is tested first, so its sentence
    // wins when both are bad.
    if (!is_platform(tag[3])) return std::unexpected(invalid("a recommendation platform is a short lowercase name"));
    auto relay = optional_relay(tag[2]);
    if (!relay) return std::unexpected(std::move(relay.error()));
    if (*relay) handler.relay = std::string(**relay);
    handler.platform = tag[3];
  }
  return handler;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool is_relay(std::string_view text) { return rule::matches(text, rule::relay); }

std::expected<void, error::DomainError> check_identifier(std::string_view text) {
  if (rule::fits(text, rule::identifier)) return {};
  return std::unexpected(invalid("a handler identifier contains 1 to 256 characters and no whitespace"));
}

// The two layers keep "no hint" apart from "bad hint": the expected fails only for a malformed
// text, while an empty text succeeds with nothing inside. The view returned points into the
// caller's text, so callers copy it into a string before storing it.
std::expected<std::optional<std::string_view>, error::DomainError> optional_relay(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!is_relay(text)) return std::unexpected(invalid("a handler relay hint must be ws:// or wss://"));
  return text;
}

std::expected<replacement::ReplacementAddress, error::DomainError> handler_address(std::string_view text) {
  auto address = replacement::ReplacementAddress::from_str(text);
  // The kind may be read only once the address has parsed, which the order of these tests ensures.
  // An empty identifier is caught here, so it gets the address sentence and not the one about
  // identifiers.
  if (!address || address->kind != 31990 || address->d.empty()) {
    return std::unexpected(invalid("a handler address is 31990:pubkey:identifier"));
  }
  if (auto ok = check_identifier(address->d); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*address);
}

std::expected<std::optional<ClientAttribution>, error::DomainError> open_client_tag(const event::Event& event) {
  const tags::Single one = tags::single(event.tags, "client");
  if (one.tag == nullptr) return std::nullopt;
  if (one.repeated) return std::unexpected(invalid("an event has one client tag"));
  const event::Tag& tag = *one.tag;
  // The size test comes first because the name is read at index 1 and the address at index 2.
  if ((tag.size() != 3 && tag.size() != 4) || tag[1].empty() || tag[1].size() > 256) {
    return std::unexpected(invalid("a client tag names the application, a 31990 address, and an optional relay"));
  }
  auto address = handler_address(tag[2]);
  if (!address) return std::unexpected(std::move(address.error()));
  ClientAttribution client{tag[1], std::move(*address), std::nullopt};
  if (tag.size() == 4) {
    auto relay = optional_relay(tag[3]);
    if (!relay) return std::unexpected(std::move(relay.error()));
    if (*relay) client.relay = std::string(**relay);
  }
  return client;
}

}  // namespace nostr::domain::handler

namespace nostr::domain::handler {

// Despite the general name, the tag looked up is fixed as "d"; the caller chooses only the
// sentence of the refusal.
std::expected<std::string_view, error::DomainError> one_tag(std::span<const event::Tag> tags,
                                                            std::string_view message) {
  return tags::required_value(tags, "d", invalid(message));
}

std::expected<std::uint16_t, error::DomainError> kind_token(std::string_view text) {
  // The cast loses nothing, since the rule has already limited the number to 16 bits.
  if (auto n = rule::number(text, rule::canonical_u16)) return static_cast<std::uint16_t>(*n);
  return std::unexpected(invalid("a handler kind is an event kind"));
}

bool is_platform(std::string_view text) {
  return text.size() >= 2 && text.size() <= 16 && text.front() >= 'a' && text.front() <= 'z' &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::expected<AppHandler, error::DomainError> open_handler(const event::Event& event) {
  if (event.kind != 31990) return std::unexpected(invalid("an application handler has kind 31990"));
  AppHandler handler;
  auto d = one_tag(event.tags, "an application handler has one d tag");
  if (!d) return std::unexpected(std::move(d.error()));
  if (auto ok = check_identifier(*d); !ok) return std::unexpected(std::move(ok.error()));
  for (const auto& tag : tags::with_name(event.tags, "k")) {
    if (tag.size() < 2) return std::unexpected(invalid("a handler kind is an event kind"));
    auto kind = kind_token(tag[1]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    handler.kinds.push_back(*kind);
  }
  if (handler.kinds.empty()) return std::unexpected(invalid("an application handler names at least one kind"));
  // Empty content leaves the metadata unset, while "{}" stores an empty object, so the two stay
  // distinguishable. Valid JSON of another type, such as "[]", is refused.
  if (!event.content.empty()) {
    auto metadata = platform::json::read_text(event.content, platform::json::general_options());
    if (!metadata || !metadata->is_object()) return std::unexpected(invalid("handler metadata is a JSON object"));
    handler.metadata = platform::json::Box(std::move(*metadata));
  }
  for (const event::Tag& tag : event.tags) {
    if (tag.empty() || !is_platform_tag(tag[0])) continue;
    auto link = platform_link(tag);
    if (!link) return std::unexpected(std::move(link.error()));
    handler.links.push_back(std::move(*link));
  }
  auto latest = manifest_tag(event.tags, "latest");
  if (!latest) return std::unexpected(std::move(latest.error()));
  handler.latest = std::move(*latest);
  auto next = manifest_tag(event.tags, "next");
  if (!next) return std::unexpected(std::move(next.error()));
  handler.next = std::move(*next);
  handler.identifier = std::string(*d);
  return handler;
}

std::expected<HandlerRecommendation, error::DomainError> open_recommendation(const event::Event& event) {
  if (event.kind != 31989) return std::unexpected(invalid("a handler recommendation has kind 31989"));
  HandlerRecommendation recommendation;
  auto d = one_tag(event.tags, "a handler recommendation has one kind in its d tag");
  if (!d) return std::unexpected(std::move(d.error()));
  // The d value is itself the kind: "1" means the recommendation is for kind 1, and a word in its
  // place is refused.
  auto kind = kind_token(*d);
  if (!kind) return std::unexpected(std::move(kind.error()));
  recommendation.kind = *kind;
  auto handlers = tags::read_each(event.tags, "a", recommended);
  if (!handlers) return std::unexpected(std::move(handlers.error()));
  if (handlers->empty()) return std::unexpected(invalid("a handler recommendation names at least one application"));
  recommendation.handlers = std::move(*handlers);
  return recommendation;
}

}  // namespace nostr::domain::handler
