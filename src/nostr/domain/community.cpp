/*
 * Reads community definitions, approvals, posts and cross-posts out of events. Definitions and
 * approvals are put together field by field by small tag readers, and the first one that fails
 * decides the refusal. Posts build on `comment_scopes` and cross-posts on `open_repost`; the
 * refusals of both pass through, and only the community rules are added here. In an approval the a
 * tags are read twice, once for the communities and once for the post's own address. The embedded
 * event is checked last, because that needs the id, author and kind read before it.
 */
#include "nostr/domain/community.h"

#include <algorithm>
#include <unordered_set>

#include "nostr/domain/comment.h"
#include "nostr/domain/hex.h"
#include "nostr/domain/repost.h"
#include "nostr/domain/rule.h"

namespace nostr::domain::community {
namespace {

constexpr std::string_view kRelaySentence = "a community relay is ws:// or wss://";
constexpr std::string_view kSizeSentence = "a community image size is widthxheight";
constexpr std::string_view kPostSentence = "an approval names one post";
constexpr std::string_view kAuthorSentence = "an approval names the post author";
constexpr std::string_view kEmbedSentence = "an approval of a version embeds that event";

template <class T>
using Read = std::expected<T, error::DomainError>;

bool community_relay(std::string_view text) { return rule::matches(text, rule::relay_of_seven); }

// The first tag named `name`, or null; `message` when another follows.
Read<const event::Tag*> one(tags::Tags tags, std::string_view name, std::string_view message) {
  const tags::Single found = tags::single(tags, name);
  if (found.repeated) return std::unexpected(invalid(message));
  return found.tag;
}

// An absent tag gives none, but a tag without a value, or with one outside the text rule, is
// refused with the same sentence as a repeated tag.
Read<std::optional<std::string>> optional_text(tags::Tags tags, std::string_view name, std::string_view message) {
  auto tag = one(tags, name, message);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == nullptr) return std::nullopt;
  if ((*tag)->size() < 2 || !rule::fits((**tag)[1], rule::printable_4096)) return std::unexpected(invalid(message));
  return (**tag)[1];
}

Read<std::uint32_t> side(std::string_view text) {
  auto value = rule::number(text, rule::positive_u32);
  if (!value) return std::unexpected(invalid(kSizeSentence));
  return static_cast<std::uint32_t>(*value);
}

Read<std::optional<CommunityImage>> image(tags::Tags tags) {
  auto tag = one(tags, "image", "a community has one image");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == nullptr) return std::nullopt;
  const event::Tag& t = **tag;
  // A fourth element is refused and not ignored, which lets the code below treat a size of 3 as
  // the one case with dimensions.
  if (t.size() < 2 || t.size() > 3 || !rule::matches(t[1], rule::web_url)) {
    return std::unexpected(invalid("a community image is an http:// or https:// URL"));
  }
  CommunityImage out{t[1], {}};
  if (t.size() == 3) {
    const std::string_view size = t[2];
    // Splits at the first x: "300x200" gives 300 and 200, while "300x200x1" leaves "200x1" for
    // `side` to judge as the height.
    const auto x = size.find('x');
    if (x == std::string_view::npos) return std::unexpected(invalid(kSizeSentence));
    auto width = side(size.substr(0, x));
    if (!width) return std::unexpected(std::move(width.error()));
    auto height = side(size.substr(x + 1));
    if (!height) return std::unexpected(std::move(height.error()));
    out.size = std::pair{*width, *height};
  }
  return out;
}

Read<std::string> pubkey(std::string_view text) {
  if (!hex::is_lower_hex(text, 32)) return std::unexpected(invalid("a community pubkey is 32 lowercase hex bytes"));
  return std::string(text);
}

Read<std::vector<CommunityModerator>> moderators(tags::Tags tags) {
  std::unordered_set<std::string_view> seen;
  std::vector<CommunityModerator> out;
  for (const auto& tag : tags::with_name(tags, "p")) {
    // The role sits in element 3 and the length is fixed, so a moderator without a relay needs an
    // empty element 2, as in p, key, "", moderator. A p tag with another role refuses the whole
    // community.
    if (tag.size() != 4 || tag[3] != "moderator") {
      return std::unexpected(invalid("a community moderator is marked moderator"));
    }
    auto key = pubkey(tag[1]);
    if (!key) return std::unexpected(std::move(key.error()));
    // The set holds views of the event's own tags, which outlive this call, so moving `key` into
    // the result does not disturb it. A second entry for a key is refused even when its relay
    // differs.
    if (!seen.insert(tag[1]).second) return std::unexpected(invalid("a community moderator is listed once"));
    CommunityModerator moderator{std::move(*key), {}};
    if (!tag[2].empty()) {
      if (!community_relay(tag[2])) return std::unexpected(invalid("a moderator relay is ws:// or wss://"));
      moderator.relay = tag[2];
    }
    out.push_back(std::move(moderator));
  }
  return out;
}

Read<std::vector<CommunityRelay>> relays(tags::Tags tags) {
  std::vector<CommunityRelay> out;
  // An entry is its URL and its marker (or none); the set keys both.
  std::unordered_set<std::string> seen;
  for (const auto& tag : tags::with_name(tags, "relay")) {
    if (tag.size() < 2 || tag.size() > 3 || !community_relay(tag[1])) return std::unexpected(invalid(kRelaySentence));
    CommunityRelay relay{tag[1], {}};
    // Once a third element is present it must be one of the three markers; an empty one is refused
    // and does not count as none.
    if (tag.size() == 3) {
      if (tag[2] == "author") {
        relay.marker = CommunityRelayMarker::Author;
      } else if (tag[2] == "requests") {
        relay.marker = CommunityRelayMarker::Requests;
      } else if (tag[2] == "approvals") {
        relay.marker = CommunityRelayMarker::Approvals;
      } else {
        return std::unexpected(invalid("a community relay marker is author, requests, or approvals"));
      }
    }
    // One URL may be listed once per marker and once without any, so the key is the URL, a zero
    // byte and one character: "-" for no marker, otherwise a character worked out from the enum
    // value. The same relay marked author and requests thus gives two keys, while author twice
    // gives one and is refused.
    std::string key = tag[1];
    key.push_back('\0');
    key.push_back(relay.marker ? static_cast<char>('0' + static_cast<int>(*relay.marker)) : '-');
    if (!seen.insert(std::move(key)).second) return std::unexpected(invalid("a community relay is listed once"));
    out.push_back(std::move(relay));
  }
  return out;
}

// The content of an approval of one version: that event, signed, by the author.
Read<void> check_embedded_post(const event::Event& event, const CommunityApproval& approval) {
  // Needs `approval.post_id` to be set, since it is dereferenced below without a test; the caller
  // makes sure of that.
  auto embedded = event::Event::from_text(event.content);
  if (!embedded || !embedded->validate_nip01_structure()) return std::unexpected(invalid(kEmbedSentence));
  // Comes before the comparisons, so the id, pubkey and kind are compared only for an event that
  // has passed this check.
  if (!embedded->validate_crypto()) return std::unexpected(invalid("an approval of a version embeds a signed event"));
  if (embedded->id != *approval.post_id)
    return std::unexpected(invalid("an approval e tag matches the embedded event"));
  if (embedded->pubkey != approval.author) return std::unexpected(invalid(kAuthorSentence));
  // Without a k tag there is nothing to compare. The comparison is between numbers, so a k of "+1"
  // matches a post of kind 1.
  if (approval.kind && embedded->kind != *approval.kind) {
    return std::unexpected(invalid("an approval k tag matches the post kind"));
  }
  return {};
}

Read<std::optional<std::string>> approved_post_id(tags::Tags tags) {
  std::optional<std::string> id;
  for (const auto& tag : tags::with_name(tags, "e")) {
    // A set `id` means that an earlier e tag was read, so a second one is refused even if it
    // repeats the same id.
    if (id || tag.size() < 2) return std::unexpected(invalid(kPostSentence));
    if (!hex::is_lower_hex(tag[1], 32))
      return std::unexpected(invalid("a community event id is 32 lowercase hex bytes"));
    // An empty relay counts as none here, unlike in a comment, where an empty hint is refused.
    if (tag.size() >= 3 && !tag[2].empty() && !community_relay(tag[2])) return std::unexpected(invalid(kRelaySentence));
    id = tag[1];
  }
  return id;
}

Read<std::optional<replacement::ReplacementAddress>> approved_post_address(tags::Tags tags) {
  std::optional<replacement::ReplacementAddress> post;
  for (std::string_view value : tags::values(tags, "a")) {
    auto address = replacement::ReplacementAddress::from_str(value);
    // Skipping a text that does not parse hides nothing in an approval: `community_addresses` has
    // read the same tags by then and refused such a text.
    if (!address || address->kind == 34550) continue;
    // A second post address is refused even when it equals the first.
    if (post) return std::unexpected(invalid("an approval names one post address"));
    post = std::move(*address);
  }
  return post;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

std::expected<std::vector<replacement::ReplacementAddress>, error::DomainError> community_addresses(tags::Tags tags) {
  std::vector<replacement::ReplacementAddress> out;
  for (const auto& tag : tags::with_name(tags, "a")) {
    if (tag.size() < 2) return std::unexpected(invalid("a community address names a community"));
    auto address = replacement::ReplacementAddress::from_str(tag[1]);
    if (!address) return std::unexpected(invalid("a community address names a community"));
    // Other kinds are skipped without error because an approval may name its post in an a tag too.
    // With 34550:PK:cats and 30023:PK2:intro, this returns the first and `approved_post_address`
    // the second.
    if (address->kind != 34550) continue;
    // Tested after the kind, so the relay of a skipped address is not looked at.
    if (tag.size() >= 3 && !tag[2].empty() && !community_relay(tag[2])) return std::unexpected(invalid(kRelaySentence));
    out.push_back(std::move(*address));
  }
  // Addresses of other kinds do not count, so a caller that succeeds has at least one community.
  // Repeated communities are kept.
  if (out.empty()) return std::unexpected(invalid("an approval names one or more communities"));
  return out;
}

std::expected<Community, error::DomainError> open_community(const event::Event& event) {
  if (event.kind != 34550) return std::unexpected(invalid("a community has kind 34550"));
  const tags::Tags tags = event.tags;
  constexpr std::string_view d_sentence = "a community has one identifier";
  auto d = one(tags, "d", d_sentence);
  if (!d) return std::unexpected(std::move(d.error()));
  // Guards the element read further down. The identifier's text is tested only after the name and
  // description, so a bad name is reported ahead of a bad identifier.
  if (*d == nullptr || (*d)->size() < 2) return std::unexpected(invalid(d_sentence));
  Community out;
  auto name = optional_text(tags, "name", "a community name is text");
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto description = optional_text(tags, "description", "a community description is text");
  if (!description) return std::unexpected(std::move(description.error()));
  out.description = std::move(*description);
  out.author = event.pubkey;
  if (!rule::fits((**d)[1], rule::printable_1024)) {
    return std::unexpected(invalid("a community identifier is 1 to 1024 characters"));
  }
  out.identifier = (**d)[1];
  auto picture = image(tags);
  if (!picture) return std::unexpected(std::move(picture.error()));
  out.image = std::move(*picture);
  auto mods = moderators(tags);
  if (!mods) return std::unexpected(std::move(mods.error()));
  out.moderators = std::move(*mods);
  auto listed = relays(tags);
  if (!listed) return std::unexpected(std::move(listed.error()));
  out.relays = std::move(*listed);
  return out;
}

std::expected<CommunityApproval, error::DomainError> open_community_approval(const event::Event& event) {
  if (event.kind != 4550) return std::unexpected(invalid("a community approval has kind 4550"));
  const tags::Tags tags = event.tags;
  CommunityApproval out;
  auto communities = community_addresses(tags);
  if (!communities) return std::unexpected(std::move(communities.error()));
  out.communities = std::move(*communities);
  auto id = approved_post_id(tags);
  if (!id) return std::unexpected(std::move(id.error()));
  out.post_id = std::move(*id);
  auto address = approved_post_address(tags);
  if (!address) return std::unexpected(std::move(address.error()));
  out.post_address = std::move(*address);
  // Either form is enough and both may be present; `post_id` and `post_address` are not compared
  // with each other.
  if (!out.post_id && !out.post_address) return std::unexpected(invalid("an approval names the post"));
  auto authors = tags::values(tags, "p");
  auto author = authors.begin();
  // Demands exactly one p value. The end test must come first, since stepping on from the end of
  // an empty range is undefined.
  if (author == authors.end() || std::next(author) != authors.end()) return std::unexpected(invalid(kAuthorSentence));
  auto key = pubkey(*author);
  if (!key) return std::unexpected(std::move(key.error()));
  out.author = std::move(*key);
  auto k = one(tags, "k", "an approval has one k tag");
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != nullptr) {
    // The size test keeps a k tag without a value from being read out of range, and sends it to
    // the same refusal as a bad number.
    const auto kind = (*k)->size() >= 2 ? rule::number((**k)[1], rule::lenient_u16) : std::nullopt;
    if (!kind) return std::unexpected(invalid("an approval k tag is an event kind"));
    out.kind = static_cast<std::uint16_t>(*kind);
  }
  // Must follow the author and k steps, whose results it compares with the embedded event. An
  // approval by address alone does not have its content read.
  if (out.post_id) {
    if (auto ok = check_embedded_post(event, out); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

std::expected<CommunityPost, error::DomainError> open_community_post(const event::Event& event) {
  if (event.kind != 1111) return std::unexpected(invalid("a community post has kind 1111"));
  // `comment_scopes` accepts empty content, so the demand for text has to be made here.
  if (event.content.empty()) return std::unexpected(invalid("a community post has text"));
  auto comment = comment::comment_scopes(event);
  if (!comment) return std::unexpected(std::move(comment.error()));
  // Gives null for a root that is an event or an external id, which the next test turns into a
  // refusal.
  const auto* root = std::get_if<comment::CommentScope::Address>(&comment->root.value);
  if (root == nullptr || root->address.kind != 34550) {
    return std::unexpected(invalid("a community post is rooted at the community"));
  }
  // The kind can be written as a constant because the test above has proved it. The last member is
  // true when the parent is the community itself and false for a reply to something else within
  // it.
  return CommunityPost{{34550, root->address.pubkey, root->address.d}, event.content, comment::is_top_level(*comment)};
}

std::expected<std::vector<replacement::ReplacementAddress>, error::DomainError> open_community_repost(
    const event::Event& event) {
  auto repost = repost::open_repost(event);
  if (!repost) return std::unexpected(std::move(repost.error()));
  // Runs after `open_repost`, since it needs the reposted kind. A repost of an approval is refused
  // even when it embeds the event.
  if (event.content.empty() || repost->reposted_kind == 4550) {
    return std::unexpected(invalid("a community cross-post embeds the original event"));
  }
  return community_addresses(event.tags);
}

}  // namespace nostr::domain::community
