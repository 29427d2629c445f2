#pragma once
// NIP-53 live activities: live streams (kind 30311), meeting rooms (30312) and
// meetings (30313), live chat messages (1311) and room presences (10312). The
// shared routines below read the activities' tags; a participant may carry a
// participation proof, a BIP-340 signature by the participant over the SHA-256 of
// the activity's address text, which is verified.
//
// The web address test `http_url` is also the nutzap readers'. Refusals are
// DomainError::InvalidEvent with a fixed sentence; hex and address errors never
// surface. Repeats are found through hash sets, so tens of thousands of tags read
// in linear time. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::live {

enum class LiveStatus : std::uint8_t { Planned, Live, Ended };
enum class RoomStatus : std::uint8_t { Open, Private, Closed };

struct LiveParticipant {
  std::string pubkey;
  std::optional<std::string> relay;
  std::optional<std::string> role;
  bool proven = false;  // a participation proof verified
  bool operator==(const LiveParticipant&) const = default;
};

struct LiveStream {  // kind 30311
  std::string identifier;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> image;
  std::optional<std::string> streaming;
  std::optional<std::string> recording;
  std::optional<std::uint64_t> starts;
  std::optional<std::uint64_t> ends;
  std::optional<LiveStatus> status;
  std::optional<std::uint64_t> current_participants;
  std::optional<std::uint64_t> total_participants;
  std::vector<LiveParticipant> participants;
  std::vector<std::string> relays;
  std::vector<std::string> pinned;
  std::vector<std::string> hashtags;
  std::string content;
  bool operator==(const LiveStream&) const = default;
};

struct MeetingRoom {  // kind 30312
  std::string identifier;
  std::string name;
  std::optional<std::string> summary;
  std::optional<std::string> image;
  RoomStatus status = RoomStatus::Open;
  std::string service;
  std::optional<std::string> endpoint;
  std::vector<LiveParticipant> participants;  // every one with a role, one at least "Host"
  std::vector<std::string> relays;
  std::vector<std::string> hashtags;
  std::string content;
  bool operator==(const MeetingRoom&) const = default;
};

struct Meeting {  // kind 30313
  std::string identifier;
  replacement::ReplacementAddress room;
  std::optional<std::string> room_relay;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> image;
  std::uint64_t starts = 0;
  std::optional<std::uint64_t> ends;
  LiveStatus status = LiveStatus::Planned;
  std::optional<std::uint64_t> current_participants;
  std::optional<std::uint64_t> total_participants;
  std::vector<LiveParticipant> participants;
  std::string content;
  bool operator==(const Meeting&) const = default;
};

struct LiveChat {  // kind 1311
  replacement::ReplacementAddress stream;
  std::optional<std::string> stream_relay;
  bool root = false;
  std::optional<std::string> parent;
  std::vector<std::string> quotes;
  std::string content;
  bool operator==(const LiveChat&) const = default;
};

struct Presence {  // kind 10312
  replacement::ReplacementAddress room;
  std::optional<std::string> room_relay;
  bool hand_raised = false;
  bool operator==(const Presence&) const = default;
};

// The a tag of a meeting, a live chat message or a presence.
struct ActivityLink {
  replacement::ReplacementAddress address;
  std::optional<std::string> relay;
  bool root = false;
  bool operator==(const ActivityLink&) const = default;
};

struct ParticipantCounts {
  std::optional<std::uint64_t> current, total;
};

std::expected<LiveStream, error::DomainError> open_live_stream(const event::Event& event);
std::expected<MeetingRoom, error::DomainError> open_meeting_room(const event::Event& event);
std::expected<Meeting, error::DomainError> open_meeting(const event::Event& event);
std::expected<LiveChat, error::DomainError> open_live_chat(const event::Event& event);
std::expected<Presence, error::DomainError> open_presence(const event::Event& event);

// ---- the shared routines ----
std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name,
                                                                       std::string_view sentence);
std::expected<std::string_view, error::DomainError> required(tags::Tags tags, std::string_view name,
                                                             std::string_view sentence);
// 1 to `bound` bytes without control characters.
std::expected<std::string, error::DomainError> text(std::string_view value, std::size_t bound,
                                                    std::string_view sentence);
// Canonical decimal within 64 bits.
std::expected<std::uint64_t, error::DomainError> whole(std::string_view value, std::string_view sentence);
std::expected<std::string, error::DomainError> identifier(std::string_view value);
std::expected<LiveStatus, error::DomainError> live_status(std::string_view value);
std::expected<RoomStatus, error::DomainError> room_status(std::string_view value);
// "https://" or "http://", a non-empty authority (the text after the scheme up to
// the first "/", "?" or "#"), at most 2,048 bytes, no white space.
bool http_url(std::string_view text);
// Empty, or "ws://"/"wss://" of 7 to 2,048 bytes without white space.
bool relay_url(std::string_view text);
std::expected<std::optional<std::uint64_t>, error::DomainError> optional_time(tags::Tags tags);
std::expected<std::optional<std::string>, error::DomainError> optional_url(tags::Tags tags, std::string_view name);
std::expected<void, error::DomainError> span(std::optional<std::uint64_t> starts, std::optional<std::uint64_t> ends);
std::expected<ParticipantCounts, error::DomainError> counts(tags::Tags tags);
// "kind:pubkey:identifier", the message participation proofs sign.
std::string activity_address(std::uint16_t kind, std::string_view pubkey, std::string_view identifier);
std::expected<std::vector<LiveParticipant>, error::DomainError> participants(tags::Tags tags, std::string_view address,
                                                                             bool room);
std::expected<std::vector<std::string>, error::DomainError> relays(tags::Tags tags);
std::expected<std::vector<std::string>, error::DomainError> pinned(tags::Tags tags);
std::expected<std::vector<std::string>, error::DomainError> hashtags(tags::Tags tags);
std::expected<ActivityLink, error::DomainError> address_tag(tags::Tags tags, std::uint16_t parent_kind);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::live
