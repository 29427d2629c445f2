#pragma once
// NIP-32 labels: the L tags that declare label namespaces, the l tags that carry
// labels and, on a kind 1985 label event, the tags that name what is labelled. The
// kind dispatcher reads kind 1985 and every event with a tag named exactly "L" or
// "l". Refusals are DomainError::InvalidEvent with a fixed sentence, except an
// address that fails to parse, whose InvalidReplacementAddress passes through.
// Pure functions; any thread may call them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::label {

struct Label {
  std::string value;                       // not empty
  std::string mark;                        // the namespace: element 2, or "ugc" without one and without L tags
  std::optional<std::string> association;  // the mark without its "#", for a "#" mark
  bool operator==(const Label&) const = default;
};

struct LabeledEvent {
  std::string id;
  std::optional<std::string> relay;
  bool operator==(const LabeledEvent&) const = default;
};
struct LabeledPubkey {
  std::string pubkey;
  std::optional<std::string> relay;
  bool operator==(const LabeledPubkey&) const = default;
};
struct LabeledAddress {
  replacement::ReplacementAddress address;
  std::optional<std::string> relay;
  bool operator==(const LabeledAddress&) const = default;
};
struct LabeledRelay {
  std::string url;
  bool operator==(const LabeledRelay&) const = default;
};
struct LabeledTopic {
  std::string topic;
  bool operator==(const LabeledTopic&) const = default;
};
using LabelTarget = std::variant<LabeledEvent, LabeledPubkey, LabeledAddress, LabeledRelay, LabeledTopic>;

struct Labeling {
  std::string content;
  std::vector<Label> labels;         // never empty
  std::vector<LabelTarget> targets;  // kind 1985 only
  bool self_reported = false;        // the event labels itself (any kind but 1985)
  bool operator==(const Labeling&) const = default;
};

std::expected<Labeling, error::DomainError> open_labeling(const event::Event& event);
// The L values in order (repeats kept).
std::expected<std::vector<std::string_view>, error::DomainError> namespaces(tags::Tags tags);
// None for a mark that does not begin with "#"; the rest after it otherwise,
// which must be non-empty and free of white space ("a # namespace names a tag").
std::expected<std::optional<std::string_view>, error::DomainError> association(std::string_view mark);
// The relay hint in element 2 of a target tag, or none when the tag is shorter.
std::expected<std::optional<std::string_view>, error::DomainError> relay_hint(const event::Tag& tag);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::label
