/*
 * Reads the labels an event carries and, for kind 1985, what they are applied to. open_labeling
 * first collects and checks the L values, then has label_of read each l tag against a sorted copy
 * of them, and for kind 1985 finally passes each tag to target_of. The L values are views into the
 * event's tags, so the event must stay unchanged meanwhile, while the finished Labeling holds its
 * own strings. The first refusal ends the reading.
 */
#include "nostr/domain/label.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/poll.h"
#include "nostr/domain/rule.h"

namespace nostr::domain::label {
namespace {

template <class T>
using Result = std::expected<T, error::DomainError>;

// Copies a borrowed view into a string, so that the result does not depend on the event's
// lifetime.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// `declared`: the L values, sorted.
Result<Label> label_of(const event::Tag& tag, const std::vector<std::string_view>& declared) {
  if (!tags::has_value(tag)) return std::unexpected(invalid("a label value is empty"));
  // The default survives only for a two-element tag in an event without L tags. With L "en-test"
  // declared, ["l", "x"] is refused and ["l", "x", "en-test"] passes.
  std::string_view mark = "ugc";
  if (tag.size() >= 3) {
    mark = tag[2];
    if (mark.empty()) return std::unexpected(invalid("a label mark is empty"));
    // The search needs `declared` in sorted order. Without L tags, a mark of the l tag's own
    // choosing is accepted.
    if (!declared.empty() && !std::ranges::binary_search(declared, mark)) {
      return std::unexpected(invalid("an l tag must name one of the L namespaces"));
    }
  } else if (!declared.empty()) {
    return std::unexpected(invalid("an l tag must name one of the L namespaces"));
  }
  // Without L tags the mark has not been through namespaces, so this is where a bare "#" is
  // refused.
  auto tag_kind = association(mark);
  if (!tag_kind) return std::unexpected(std::move(tag_kind.error()));
  return Label{tag[1], std::string(mark), owned(*tag_kind)};
}

// A hex target (e or p): the value, then its relay hint.
Result<std::pair<std::string, std::optional<std::string>>> hex_target(const event::Tag& tag, std::string_view message) {
  if (tag.size() < 2 || !hex::is_lower_hex(tag[1], 32)) return std::unexpected(invalid(message));
  auto relay = relay_hint(tag);
  if (!relay) return std::unexpected(std::move(relay.error()));
  return std::pair{tag[1], owned(*relay)};
}

// Has three outcomes: an error for a malformed target, an empty optional for a tag that names no
// target, and the target itself.
Result<std::optional<LabelTarget>> target_of(const event::Tag& tag) {
  // A one-byte name makes tag[0][0] valid and keeps a tag such as "expiration" out of the 'e'
  // case.
  if (tag.size() == 0 || tag[0].size() != 1) return std::nullopt;
  switch (tag[0][0]) {
    case 'e': {
      auto t = hex_target(tag, "a labeled event id must be 32 lowercase hex bytes");
      if (!t) return std::unexpected(std::move(t.error()));
      return LabelTarget{LabeledEvent{std::move(t->first), std::move(t->second)}};
    }
    case 'p': {
      auto t = hex_target(tag, "a labeled pubkey must be 32 lowercase hex bytes");
      if (!t) return std::unexpected(std::move(t.error()));
      return LabelTarget{LabeledPubkey{std::move(t->first), std::move(t->second)}};
    }
    case 'a': {
      if (tag.size() < 2) return std::unexpected(invalid("a labeled address is empty"));
      auto address = replacement::ReplacementAddress::from_str(tag[1]);
      if (!address) return std::unexpected(std::move(address.error()));
      auto relay = relay_hint(tag);
      if (!relay) return std::unexpected(std::move(relay.error()));
      return LabelTarget{LabeledAddress{std::move(*address), owned(*relay)}};
    }
    case 'r':
      // An r tag is read only as a relay, so one with an https URL refuses the whole labeling
      // instead of being skipped.
      if (tag.size() < 2 || !poll::is_relay(tag[1])) {
        return std::unexpected(invalid("a labeled relay must be ws:// or wss://"));
      }
      return LabelTarget{LabeledRelay{tag[1]}};
    case 't':
      if (!tags::has_value(tag)) return std::unexpected(invalid("a labeled topic is empty"));
      return LabelTarget{LabeledTopic{tag[1]}};
    default: return std::nullopt;
  }
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// The result is a view into `mark`: "#t" gives "t", "ugc" gives none, and "#" is an error.
std::expected<std::optional<std::string_view>, error::DomainError> association(std::string_view mark) {
  if (!mark.starts_with('#')) return std::nullopt;
  const std::string_view rest = mark.substr(1);
  if (rest.empty() || rule::has_white_space(rest)) return std::unexpected(invalid("a # namespace names a tag"));
  return rest;
}

std::expected<std::vector<std::string_view>, error::DomainError> namespaces(tags::Tags tags) {
  std::vector<std::string_view> out;
  for (const auto& tag : tags::with_name(tags, "L")) {
    if (!tags::has_value(tag)) return std::unexpected(invalid("a label namespace is empty"));
    if (auto ok = association(tag[1]); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(tag[1]);
  }
  return out;
}

std::expected<std::optional<std::string_view>, error::DomainError> relay_hint(const event::Tag& tag) {
  // A missing third element means no hint, but one that is present and empty is an error.
  if (tag.size() < 3) return std::nullopt;
  if (tag[2].empty()) return std::unexpected(invalid("a label relay hint is empty"));
  if (!poll::is_relay(tag[2])) return std::unexpected(invalid("a label relay hint must be ws:// or wss://"));
  return std::string_view(tag[2]);
}

std::expected<Labeling, error::DomainError> open_labeling(const event::Event& event) {
  auto declared = namespaces(event.tags);
  if (!declared) return std::unexpected(std::move(declared.error()));
  // Many L tags are matched through a sorted copy, so that every l tag costs a
  // binary search, not a pass over the namespaces.
  std::vector<std::string_view> sorted = *declared;
  std::ranges::sort(sorted);
  Labeling labeling{event.content, {}, {}, event.kind != 1985};
  auto labels = tags::read_each(event.tags, "l", [&](const event::Tag& tag) { return label_of(tag, sorted); });
  if (!labels) return std::unexpected(std::move(labels.error()));
  // An event with L tags alone gets this far with an empty list.
  if (labels->empty()) return std::unexpected(invalid("a labeling needs an l tag"));
  labeling.labels = std::move(*labels);
  // Other kinds stop here without targets, so a malformed e or p tag on them does not refuse their
  // labels.
  if (event.kind != 1985) return labeling;
  for (const auto& tag : event.tags) {
    auto target = target_of(tag);
    if (!target) return std::unexpected(std::move(target.error()));
    if (*target) labeling.targets.push_back(std::move(**target));
  }
  if (labeling.targets.empty()) return std::unexpected(invalid("a kind 1985 label names an e, p, a, r, or t target"));
  return labeling;
}

}  // namespace nostr::domain::label
