/*
 * Reads reactions to Nostr events and to external content, with classify judging the content of
 * both. open_reaction takes the last e, p, a and k tags through last_named; e is required and the
 * others fill optional fields. A shortcode content adds one more condition, the matching emoji
 * tag. open_external_reaction leaves the identifiers to external_id and returns just the kind of
 * content.
 */
#include "nostr/domain/reaction.h"

#include "nostr/domain/external_id.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::reaction {
namespace {

// The last tag named `name`, or null.
const event::Tag* last_named(const std::vector<event::Tag>& tags, std::string_view name) {
  // Walking backwards makes the first match the last tag of that name. The returned pointer refers
  // into the vector, so it is valid only while the vector lives unchanged.
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
    if (tags::named(*it, name)) return &*it;
  }
  return nullptr;
}

// kind:pubkey:d with exactly three parts, the d part not empty.
bool reaction_address(std::string_view text) {
  // For "30023:", 64 hex digits and ":x", first is 5, second is 70, and the key is the 64
  // characters from 6. A third colon is refused, so a d part with a colon does not pass here,
  // though ReplacementAddress::from_str accepts one.
  const auto first = text.find(':');
  if (first == std::string_view::npos) return false;
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) return false;
  return rule::number(text.substr(0, first), rule::lenient_u16) &&
         hex::is_lower_hex(text.substr(first + 1, second - first - 1), 32) && second + 1 < text.size();
}

bool names_emoji(const std::vector<event::Tag>& tags, std::string_view code) {
  // A second emoji tag refuses the reaction even when it names another code. The URL is tested
  // only for being non-empty.
  const tags::Single one = tags::single(tags, "emoji");
  return one.tag != nullptr && !one.repeated && one.tag->size() >= 3 && (*one.tag)[1] == code && !(*one.tag)[2].empty();
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

ReactionContent classify(std::string_view content) {
  if (content.empty() || content == "+") return ReactionContent::Like;
  if (content == "-") return ReactionContent::Dislike;
  return ReactionContent::Other;
}

std::optional<std::string_view> shortcode(std::string_view content) {
  // The minimum of three keeps out "::" and a lone ":", whose front and back are the same
  // character. ":ab:" has size 4 and yields the two characters from index 1.
  if (content.size() < 3 || content.front() != ':' || content.back() != ':') return std::nullopt;
  const std::string_view code = content.substr(1, content.size() - 2);
  if (code.find(':') != std::string_view::npos || rule::has_white_space(code)) return std::nullopt;
  return code;
}

std::expected<Reaction, error::DomainError> open_reaction(const event::Event& event) {
  if (event.kind != 7) return std::unexpected(invalid("a reaction is kind 7"));
  Reaction out;
  const event::Tag* e = last_named(event.tags, "e");
  if (e == nullptr || e->size() < 2 || !hex::is_lower_hex((*e)[1], 32)) {
    return std::unexpected(invalid("a reaction names the reacted event in its last e tag"));
  }
  out.event_id = (*e)[1];
  // If the last p tag has no value, the field stays unset; the search does not fall back to an
  // earlier p tag. The a and k tags below follow the same rule.
  if (const event::Tag* p = last_named(event.tags, "p"); p != nullptr && p->size() >= 2) {
    if (!hex::is_lower_hex((*p)[1], 32))
      return std::unexpected(invalid("the last p tag is the reacted author's pubkey"));
    out.pubkey = (*p)[1];
  }
  if (const event::Tag* a = last_named(event.tags, "a"); a != nullptr && a->size() >= 2) {
    if (!reaction_address((*a)[1])) return std::unexpected(invalid("an a tag is kind:pubkey:d"));
    out.address = (*a)[1];
  }
  if (const event::Tag* k = last_named(event.tags, "k"); k != nullptr && k->size() >= 2) {
    auto kind = rule::number((*k)[1], rule::lenient_u16);
    if (!kind) return std::unexpected(invalid("a k tag is the reacted kind as a string"));
    out.reacted_kind = static_cast<std::uint16_t>(*kind);
  }
  out.content = classify(event.content);
  // Content that merely resembles a shortcode, such as ":a b:", gets no code, needs no emoji tag
  // and stays Other.
  if (auto code = shortcode(event.content)) {
    if (!names_emoji(event.tags, *code)) {
      return std::unexpected(invalid("a :shortcode: reaction names that code in one emoji tag with a URL"));
    }
    out.emoji = std::string(*code);
  }
  return out;
}

std::expected<ReactionContent, error::DomainError> open_external_reaction(const event::Event& event) {
  if (event.kind != 17) return std::unexpected(invalid("an external reaction is kind 17"));
  auto ids = external_id::open_external_ids(event);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The identifiers are read just to prove that they are well formed and present; the result does
  // not carry them.
  if (ids->empty()) return std::unexpected(invalid("kind 17 requires NIP-73 i and k tags"));
  return classify(event.content);
}

}  // namespace nostr::domain::reaction
