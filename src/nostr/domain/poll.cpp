/*
 * Turns poll and poll response events into plain values, stopping at the first rule an event
 * breaks. open_poll checks the kind, then options, relays, type and end in that order, so an event
 * that breaks several rules is refused for the earliest. open_poll_response applies the same
 * option id and relay tests, so a response cannot select an id that no poll could offer. No state
 * outlives a call.
 */
#include "nostr/domain/poll.h"

#include <unordered_set>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::poll {
namespace {

constexpr std::string_view kPollRelaySentence = "a poll relay is ws:// or wss://";

// The ranges are spelled out in ASCII, so the locale has no say and the bytes of accented letters
// are refused. "a1" passes; "a-1" and a text of 65 letters do not.
bool option_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::expected<std::vector<PollOption>, error::DomainError> poll_options(tags::Tags tags) {
  std::vector<PollOption> options;
  // Holds views into the tag strings, not copies, so it must not outlive the tags. Ids compare
  // byte by byte: "a" and "A" are two ids, while a second "a" makes insert report false and
  // refuses the whole poll.
  std::unordered_set<std::string_view> seen;
  for (const auto& tag : tags::with_name(tags, "option")) {
    if (tag.size() < 2 || !option_id(tag[1])) return std::unexpected(invalid("a poll option id is alphanumeric"));
    if (tag.size() < 3 || tag[2].empty() || tag[2].size() > 1024) {
      return std::unexpected(invalid("a poll option has a label"));
    }
    if (!seen.insert(tag[1]).second) return std::unexpected(invalid("a poll option id is unique"));
    options.push_back({tag[1], tag[2]});
  }
  if (options.empty()) return std::unexpected(invalid("a poll has one option"));
  return options;
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

bool is_relay(std::string_view text) { return rule::matches(text, rule::relay); }

std::expected<std::uint64_t, error::DomainError> unix_seconds(std::string_view text) {
  auto value = rule::number(text, rule::canonical_u64);
  if (!value) return std::unexpected(invalid("a poll end is unix seconds"));
  return *value;
}

std::expected<Poll, error::DomainError> open_poll(const event::Event& event) {
  if (event.kind != 1068) return std::unexpected(invalid("a poll has kind 1068"));
  Poll poll;
  auto options = poll_options(event.tags);
  if (!options) return std::unexpected(std::move(options.error()));
  poll.options = std::move(*options);
  for (const auto& tag : tags::with_name(event.tags, "relay")) {
    if (tag.size() < 2 || !is_relay(tag[1])) return std::unexpected(invalid(kPollRelaySentence));
    poll.relays.push_back(tag[1]);
  }
  if (poll.relays.empty()) return std::unexpected(invalid(kPollRelaySentence));
  if (const tags::Single type = tags::single(event.tags, "polltype"); type.tag != nullptr) {
    // A polltype tag without a value gives an empty view, which equals neither word and is refused
    // below. A poll with no polltype tag skips this block and keeps multiple_choice false.
    const std::string_view value = type.tag->size() >= 2 ? std::string_view((*type.tag)[1]) : std::string_view();
    if (type.repeated || (value != "singlechoice" && value != "multiplechoice")) {
      return std::unexpected(invalid("a poll type is singlechoice or multiplechoice"));
    }
    poll.multiple_choice = value == "multiplechoice";
  }
  if (const tags::Single end = tags::single(event.tags, "endsAt"); end.tag != nullptr) {
    if (end.repeated || end.tag->size() < 2) return std::unexpected(invalid("a poll end is unix seconds"));
    auto seconds = unix_seconds((*end.tag)[1]);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    poll.ends_at = *seconds;
  }
  poll.id = event.id;
  poll.content = event.content;
  return poll;
}

std::expected<PollResponse, error::DomainError> open_poll_response(const event::Event& event) {
  if (event.kind != 1018) return std::unexpected(invalid("a poll response has kind 1018"));
  const tags::Single e = tags::single(event.tags, "e");
  // The null test must come first, because the later ones read through the pointer.
  if (e.tag == nullptr || e.repeated || e.tag->size() < 2 || !hex::is_lower_hex((*e.tag)[1], 32)) {
    return std::unexpected(invalid("a poll response names one poll"));
  }
  // The relay hint may be absent or empty, but one with text must pass is_relay. It is checked and
  // then dropped, as PollResponse has no field for it.
  if (e.tag->size() >= 3 && !(*e.tag)[2].empty() && !is_relay((*e.tag)[2])) {
    return std::unexpected(invalid(kPollRelaySentence));
  }
  PollResponse response;
  for (const auto& tag : tags::with_name(event.tags, "response")) {
    if (tag.size() < 2 || !option_id(tag[1])) return std::unexpected(invalid("a poll response id is alphanumeric"));
    response.selected.push_back(tag[1]);
  }
  if (response.selected.empty()) return std::unexpected(invalid("a poll response selects an option"));
  response.id = event.id;
  response.pubkey = event.pubkey;
  response.poll_id = (*e.tag)[1];
  response.created_at = event.created_at;
  return response;
}

}  // namespace nostr::domain::poll
