/*
 * Reads i tags into identity claims and checks their form for four platforms. open_profile_links
 * hands claim to tags::read_each; claim splits and lower-cases the tag's text, then asks known,
 * which picks the platform's checker. That order matters: the checkers accept no upper-case letter
 * in an identity, so text passed straight to known must already be lower-cased.
 */
#include "nostr/domain/profile_link.h"

#include <algorithm>

#include "nostr/domain/tags.h"
#include "platform/text.h"

namespace nostr::domain::profile_link {
namespace {

bool link_digit(char c) { return c >= '0' && c <= '9'; }
bool link_lower(char c) { return c >= 'a' && c <= 'z'; }
bool link_letter(char c) { return link_lower(c) || (c >= 'A' && c <= 'Z'); }
bool link_hex(char c) { return link_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An empty text gives true, so a caller that needs at least one character has to test for that
// itself, as digits_only does.
template <class Accept>
bool all_of_bytes(std::string_view text, Accept accept) {
  return std::ranges::all_of(text, accept);
}

bool digits_only(std::string_view text) { return !text.empty() && all_of_bytes(text, link_digit); }

// The identity has 1 to 39 characters with no hyphen at either end, though inner ones may repeat:
// "a--b" passes, "-ab" does not. The proof is 1 to 64 hex digits.
bool github_ok(std::string_view identity, std::string_view proof) {
  if (identity.empty() || identity.size() > 39 || identity.front() == '-' || identity.back() == '-') return false;
  if (!all_of_bytes(identity, [](char c) { return link_lower(c) || link_digit(c) || c == '-'; })) return false;
  return !proof.empty() && proof.size() <= 64 && all_of_bytes(proof, link_hex);
}

// Sets no lower bound on the identity's length; claim refuses an empty identity before it gets
// here.
bool twitter_ok(std::string_view identity, std::string_view proof) {
  return identity.size() <= 15 &&
         all_of_bytes(identity, [](char c) { return link_lower(c) || link_digit(c) || c == '_'; }) &&
         digits_only(proof);
}

bool mastodon_label_ok(std::string_view label) {
  return !label.empty() && label.front() != '-' && label.back() != '-' &&
         all_of_bytes(label, [](char c) { return link_lower(c) || link_digit(c) || c == '-'; });
}

// The identity is instance/@user, cut at the first "/@": "a.b/@ann" gives "a.b" and "ann". The
// instance needs at least one dot, and the user allows neither "/" nor "@", so a second "/@" is
// refused.
bool mastodon_ok(std::string_view identity, std::string_view proof) {
  const auto marker = identity.find("/@");
  if (marker == std::string_view::npos) return false;
  const std::string_view instance = identity.substr(0, marker);
  const std::string_view user = identity.substr(marker + 2);
  if (instance.empty() || instance.find('.') == std::string_view::npos) return false;
  // Checks the labels between dots. For "a.b" it tests "a", moves start to 2, finds no further dot
  // and tests the rest, "b". Doubled, leading and trailing dots each yield an empty label, which
  // is refused.
  for (std::size_t start = 0;;) {
    const auto dot = instance.find('.', start);
    if (!mastodon_label_ok(instance.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (user.empty() || !all_of_bytes(user, [](char c) { return link_lower(c) || link_digit(c) || c == '_'; })) {
    return false;
  }
  return digits_only(proof);
}

// The proof is channel/number, such as "Chan/12". The channel may hold upper-case letters because
// claim leaves this platform's proof as written, and a second slash fails the digit test.
bool telegram_ok(std::string_view identity, std::string_view proof) {
  if (!digits_only(identity)) return false;
  const auto slash = proof.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view channel = proof.substr(0, slash);
  return !channel.empty() &&
         all_of_bytes(channel, [](char c) { return link_letter(c) || link_digit(c) || c == '_'; }) &&
         digits_only(proof.substr(slash + 1));
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool known(std::string_view platform, std::string_view identity, std::string_view proof) {
  if (platform == "github") return github_ok(identity, proof);
  if (platform == "twitter") return twitter_ok(identity, proof);
  if (platform == "mastodon") return mastodon_ok(identity, proof);
  if (platform == "telegram") return telegram_ok(identity, proof);
  return true;
}

std::expected<IdentityClaim, error::DomainError> claim(const event::Tag& tag) {
  const auto malformed = [] { return invalid("an identity tag needs a platform:identity and a proof"); };
  if (tag.size() < 3) return std::unexpected(malformed());
  const std::string_view subject = tag[1];
  // The first colon separates the two parts, so the identity may contain more: "x:b:c" gives
  // platform "x" and identity "b:c".
  const auto colon = subject.find(':');
  if (colon == std::string_view::npos) return std::unexpected(malformed());
  const std::string_view platform = subject.substr(0, colon);
  const std::string_view identity = subject.substr(colon + 1);
  // Upper case is refused here, not folded, so "GitHub:ann" is malformed and cannot slip past the
  // exact name comparisons in known as a platform without rules.
  const bool platform_ok = !platform.empty() && all_of_bytes(platform, [](char c) {
    return link_lower(c) || link_digit(c) || c == '.' || c == '_' || c == '/' || c == '-';
  });
  if (!platform_ok || identity.empty() || tag[2].empty()) return std::unexpected(malformed());
  // The size test above guarantees three elements, so begin() + 3 is at most end() and extra is
  // empty for a tag of exactly three.
  IdentityClaim out{std::string(platform), ::platform::text::ascii_lower(identity),
                    platform == "github" ? ::platform::text::ascii_lower(tag[2]) : tag[2],
                    std::vector<std::string>(tag.items.begin() + 3, tag.items.end())};
  if (!known(out.platform, out.identity, out.proof)) {
    return std::unexpected(invalid("an identity claim does not match its platform"));
  }
  return out;
}

std::expected<ProfileLinks, error::DomainError> open_profile_links(const event::Event& event) {
  if (event.kind != 10011) return std::unexpected(invalid("a profile link list has kind 10011"));
  auto claims = tags::read_each(event.tags, "i", claim);
  if (!claims) return std::unexpected(std::move(claims.error()));
  if (claims->empty()) return std::unexpected(invalid("a profile link list names at least one identity"));
  return ProfileLinks{std::move(*claims)};
}

}  // namespace nostr::domain::profile_link
