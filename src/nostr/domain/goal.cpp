/*
 * Turns an event into a checked zap goal, or into the list of goal references it carries. A goal
 * is read in a fixed order of checks, and the first one that fails decides which sentence the
 * caller sees, so no partly filled goal is returned. The helpers read the tags and return refusals
 * that the top-level reader hands on unchanged. The amount has to be read before the zap split,
 * which is computed from it.
 */
#include "nostr/domain/goal.h"

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::goal {

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool relay_url(std::string_view text) { return rule::matches(text, rule::relay_of_seven); }

bool http_url(std::string_view text) { return rule::matches(text, rule::web_url); }

// Gives three outcomes: a refusal when the tag repeats, a null pointer when it is absent, or a
// pointer to it. Absence is not an error here, so callers must test the inner pointer before using
// it. The pointer leads into the caller's tags and must not outlive them.
std::expected<const event::Tag*, error::DomainError> one(std::span<const event::Tag> tags, std::string_view name) {
  const tags::Single found = tags::single(tags, name);
  if (found.repeated) return std::unexpected(invalid("a goal repeats an optional tag"));
  return found.tag;
}

std::expected<std::uint64_t, error::DomainError> whole(std::string_view text, std::string_view message) {
  if (auto n = rule::number(text, rule::canonical_u64)) return *n;
  return std::unexpected(invalid(message));
}

std::expected<std::vector<std::string>, error::DomainError> relays(std::span<const event::Tag> tags) {
  const tags::Single found = tags::single(tags, "relays");
  // Element 0 is the tag's own name, so a bare ["relays"] has size 1 and counts as no list at all.
  if (found.tag == nullptr || found.repeated || found.tag->size() < 2) {
    return std::unexpected(invalid("a goal lists relays"));
  }
  std::vector<std::string> out;
  tags::Seen seen;
  for (std::size_t i = 1; i < found.tag->size(); ++i) {
    const std::string& relay = (*found.tag)[i];
    if (!relay_url(relay) || !seen.fresh(relay)) {
      return std::unexpected(invalid("a goal relay is ws:// or wss://"));
    }
    out.push_back(relay);
  }
  return out;
}

std::expected<std::vector<GoalSubject>, error::DomainError> subjects(std::span<const event::Tag> tags) {
  std::vector<GoalSubject> out;
  for (const event::Tag& tag : tags) {
    if (tags::named(tag, "a")) {
      if (tag.size() < 2) return std::unexpected(invalid("a goal link is an addressable event"));
      auto address = replacement::ReplacementAddress::from_str(tag[1]);
      if (!address) return std::unexpected(invalid("a goal link is an addressable event"));
      // The hint is checked but not kept in the subject. An empty hint is refused too, because it
      // cannot reach the seven-byte minimum.
      if (tag.size() >= 3 && !relay_url(tag[2]))
        return std::unexpected(invalid("a goal address hint is ws:// or wss://"));
      out.push_back(GoalSubject{std::move(*address)});
    } else if (tags::named(tag, "r")) {
      if (tag.size() < 2 || !http_url(tag[1])) {
        return std::unexpected(invalid("a goal link is an http:// or https:// URL"));
      }
      out.push_back(GoalSubject{tag[1]});
    }
  }
  return out;
}

std::expected<ZapGoal, error::DomainError> open_zap_goal(const event::Event& event) {
  if (event.kind != 9041) return std::unexpected(invalid("a zap goal has kind 9041"));
  if (event.content.empty()) return std::unexpected(invalid("a zap goal describes itself"));
  ZapGoal goal;
  auto amount = one(event.tags, "amount");
  if (!amount) return std::unexpected(std::move(amount.error()));
  constexpr std::string_view bad_amount = "a goal amount is a number of millisats";
  // The amount is mandatory, so a null pointer is refused here, while the optional tags below skip
  // their block on null and leave the field unset.
  if (*amount == nullptr || (*amount)->size() < 2) return std::unexpected(invalid(bad_amount));
  // The expected holds a pointer to a tag, so two dereferences reach the tag and index 1 its
  // value.
  auto target = whole((**amount)[1], bad_amount);
  if (!target) return std::unexpected(std::move(target.error()));
  goal.amount_msat = *target;

  auto closed = one(event.tags, "closed_at");
  if (!closed) return std::unexpected(std::move(closed.error()));
  if (*closed != nullptr) {
    constexpr std::string_view bad_time = "a goal closed_at is a unix timestamp";
    if ((*closed)->size() < 2) return std::unexpected(invalid(bad_time));
    auto at = whole((**closed)[1], bad_time);
    if (!at) return std::unexpected(std::move(at.error()));
    goal.closed_at = *at;
  }

  auto image = one(event.tags, "image");
  if (!image) return std::unexpected(std::move(image.error()));
  if (*image != nullptr) {
    if ((*image)->size() < 2 || !http_url((**image)[1])) {
      return std::unexpected(invalid("a goal image is an http:// or https:// URL"));
    }
    goal.image = (**image)[1];
  }

  auto summary = one(event.tags, "summary");
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (*summary != nullptr) {
    if (!tags::has_value(**summary)) return std::unexpected(invalid("a goal summary is non-empty"));
    goal.summary = (**summary)[1];
  }

  goal.description = event.content;
  auto listed = relays(event.tags);
  if (!listed) return std::unexpected(std::move(listed.error()));
  goal.relays = std::move(*listed);
  auto linked = subjects(event.tags);
  if (!linked) return std::unexpected(std::move(linked.error()));
  goal.subjects = std::move(*linked);
  auto splits = zap::zap_split(event, goal.amount_msat);
  if (!splits) return std::unexpected(std::move(splits.error()));
  goal.splits = std::move(*splits);
  return goal;
}

std::expected<std::vector<GoalReference>, error::DomainError> open_goal_references(const event::Event& event) {
  return tags::read_each(event.tags, "goal",
                         [](const event::Tag& tag) -> std::expected<GoalReference, error::DomainError> {
                           // The bare tag and a tag with more than one extra element are both
                           // refused, so reading elements 1 and 2 below stays within bounds.
                           if (tag.size() != 2 && tag.size() != 3)
                             return std::unexpected(invalid("a goal reference is an event id"));
                           // Only the success of the decoding counts. The bytes are dropped, the
                           // id is kept as text, and the InvalidHex error gives way to an
                           // InvalidEvent sentence.
                           if (!hex::decode_lower_hex<32>(tag[1], "goal event id")) {
                             return std::unexpected(invalid("a goal reference is an event id"));
                           }
                           GoalReference reference{tag[1], std::nullopt};
                           if (tag.size() == 3) {
                             if (!relay_url(tag[2]))
                               return std::unexpected(invalid("a goal reference relay is ws:// or wss://"));
                             reference.relay = tag[2];
                           }
                           return reference;
                         });
}

}  // namespace nostr::domain::goal
