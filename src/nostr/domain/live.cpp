/*
 * Turns a signed event of one of five kinds into a typed value, or refuses it at the first rule it
 * breaks. Each opener checks the kind, then reads tag after tag through small readers that return
 * std::expected, and hands the first error straight back, so a caller gets either a complete value
 * or one sentence. The readers build on one another: `one` finds a single tag, `required` insists
 * on it, and the templates add a check of the value. Participant proofs depend on the activity's
 * own address, so the d tag is read before the participants. Views into the tags are used while
 * reading, and the results own copies.
 */
#include "nostr/domain/live.h"

#include <algorithm>
#include <unordered_set>

#include "nostr/domain/hex.h"
#include "nostr/domain/rule.h"
#include "platform/sha256.h"

namespace nostr::domain::live {
namespace {

// One sentence often covers several failures of the same tag: kUrlSentence answers a repeated tag
// as well as a value that is not a web URL. Naming it once keeps the lookup and the value check in
// the same words.
constexpr std::string_view kTimeSentence = "an activity time is unix seconds";
constexpr std::string_view kUrlSentence = "an activity URL is http:// or https://";
constexpr std::string_view kCountSentence = "a participant count is a whole number";
constexpr std::string_view kRelaySentence = "an activity relay is ws:// or wss://";
constexpr std::string_view kProofSentence = "a participation proof signs the activity address";
constexpr std::string_view kLiveStatusSentence = "a live status is planned, live, or ended";
constexpr std::string_view kRoomStatusSentence = "a room status is open, private, or closed";
constexpr std::string_view kHashtagSentence = "a hashtag is lowercase";

template <class T>
using Read = std::expected<T, error::DomainError>;

// `one`, then `read` on a present value.
template <class T, class Check>
Read<std::optional<T>> optional_of(tags::Tags tags, std::string_view name, std::string_view sentence, Check check) {
  // The result has three outcomes: an error, success with none when the tag is absent, and success
  // with a value. T is named at each call because the arguments do not reveal it.
  auto value = one(tags, name, sentence);
  if (!value) return std::unexpected(std::move(value.error()));
  // This is success, not refusal: nullopt becomes an empty optional inside the expected.
  if (!*value) return std::nullopt;
  auto checked = check(**value);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<T>(std::move(*checked));
}

// `required`, then `read` on the value.
template <class Check>
auto required_of(tags::Tags tags, std::string_view name, std::string_view sentence, Check check)
    -> decltype(check(std::string_view())) {
  // The return type is that of the check, so its result, error included, passes through unchanged.
  // The empty view in the decltype is never evaluated.
  auto value = required(tags, name, sentence);
  if (!value) return std::unexpected(std::move(value.error()));
  return check(*value);
}

// The identifier of the one d tag.
Read<std::string> d_identifier(tags::Tags tags, std::string_view sentence) {
  // The sentence answers only a failed lookup, such as a missing or repeated d tag; a value that
  // breaks the name rule gets the sentence of `identifier` instead.
  return required_of(tags, "d", sentence, identifier);
}

Read<std::optional<std::uint64_t>> optional_whole(tags::Tags tags, std::string_view name, std::string_view sentence) {
  // The lambda borrows `sentence` by reference, which holds because optional_of calls it before
  // returning.
  return optional_of<std::uint64_t>(tags, name, sentence, [&](std::string_view v) { return whole(v, sentence); });
}

Read<std::optional<std::string>> optional_text(tags::Tags tags, std::string_view name, std::size_t bound,
                                               std::string_view sentence) {
  // The bound reaches the check through the lambda, since optional_of passes a check nothing but
  // the value.
  return optional_of<std::string>(tags, name, sentence, [&](std::string_view v) { return text(v, bound, sentence); });
}

Read<std::string> required_text(tags::Tags tags, std::string_view name, std::size_t bound, std::string_view sentence) {
  return required_of(tags, name, sentence, [&](std::string_view v) { return text(v, bound, sentence); });
}

// Every participation proof signs the same address: its digest is computed once.
class ProofCheck {
 public:
  // Keeps a view, not a copy, so the address text must outlive this object.
  explicit ProofCheck(std::string_view address) : address_(address) {}
  // Success when `proof` verifies under `pubkey` (64 lower-case hex characters).
  Read<void> verify(std::string_view pubkey, std::string_view proof) {
    // An empty string means the digest has not been computed yet; a SHA-256 in hex has 64
    // characters, so a real digest is never mistaken for that state. An event without proofs never
    // pays for the hash.
    if (digest_hex_.empty()) digest_hex_ = hex::encode_lower_hex(platform::sha256(address_));
    auto verified = event::verify_signature(pubkey, digest_hex_, proof);
    if (verified) return {};
    // Sixty-four hex characters can still fail to be a valid public key, so this failure blames
    // the participant. Every other failure blames the proof.
    if (verified.error().kind() == error::DomainError::Kind::InvalidPublicKey) {
      return std::unexpected(invalid("a participant is a pubkey"));
    }
    return std::unexpected(invalid(kProofSentence));
  }

 private:
  std::string_view address_;
  std::string digest_hex_;
};

// Reads one p tag by position: pubkey, relay, role, proof. Two to five elements are allowed, and
// the length tells which are present. A proof is element 4, so it can only follow a role. `proofs`
// and `seen` are shared by all participants of one event and change with each call.
Read<LiveParticipant> read_participant(const event::Tag& tag, bool room, ProofCheck& proofs,
                                       std::unordered_set<std::string_view>& seen) {
  if (tag.size() < 2 || tag.size() > 5) return std::unexpected(invalid("a participant tag names a pubkey"));
  if (!hex::is_lower_hex(tag[1], 32)) return std::unexpected(invalid("a participant is a pubkey"));
  // The set stores views into the tags, so those strings must stay in place until the last
  // participant is read. Insertion reports false for a pubkey already seen, and the repeat refuses
  // the whole event.
  if (!seen.insert(tag[1]).second) return std::unexpected(invalid("a participant is listed once"));
  LiveParticipant participant{tag[1], {}, {}, false};
  if (tag.size() >= 3) {
    if (!relay_url(tag[2])) return std::unexpected(invalid("a participant relay is ws:// or wss://"));
    // An empty relay only holds the place before the role, as in p, pubkey, "", "Host"; it passes
    // relay_url and is left as none.
    if (!tag[2].empty()) participant.relay = tag[2];
  }
  // With three elements or fewer there is no role: a room refuses that, while a stream or a
  // meeting accepts the participant as it stands.
  if (tag.size() <= 3) {
    if (room) return std::unexpected(invalid("a room participant has a role"));
    return participant;
  }
  constexpr rule::TextRule role_rule{.min_bytes = 1, .max_bytes = 32, .white_space = false, .controls = false};
  // A present role must hold 1 to 32 bytes, so an empty fourth element is refused rather than read
  // as no role, unlike an empty relay.
  if (!rule::fits(tag[3], role_rule)) return std::unexpected(invalid("a participant role is a short name"));
  participant.role = tag[3];
  if (tag.size() == 5) {
    // A proof that fails refuses the event; it does not merely leave `proven` false. False
    // therefore means that no proof was given.
    if (auto proven = proofs.verify(tag[1], tag[4]); !proven) return std::unexpected(std::move(proven.error()));
    participant.proven = true;
  }
  return participant;
}

// The 64 limit counts bytes, not characters. Only the ASCII letters A to Z count as upper case
// here: "nostr" passes and "Nostr" does not, while upper-case letters outside ASCII are not
// detected.
bool hashtag_value(std::string_view text) {
  if (text.empty() || text.size() > 64 || rule::has_white_space(text)) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

// The sentence is copied into the error, so the error does not depend on the view it was made
// from.
error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// ---- the shared routines ----

std::expected<std::optional<std::string_view>, error::DomainError> one(tags::Tags tags, std::string_view name,
                                                                       std::string_view sentence) {
  // An absent tag is success with none, but a tag that is repeated or has no value is an error.
  // The has_value test must come before element 1 is read. The returned view points into the tag,
  // so it is good only as long as the tags are.
  const tags::Single found = tags::single(tags, name);
  if (found.tag == nullptr) return std::nullopt;
  if (found.repeated || !tags::has_value(*found.tag)) return std::unexpected(invalid(sentence));
  return std::string_view((*found.tag)[1]);
}

std::expected<std::string_view, error::DomainError> required(tags::Tags tags, std::string_view name,
                                                             std::string_view sentence) {
  // Adds one rule to `one`: absence is an error too, with the same sentence, so the caller cannot
  // tell a missing tag from a repeated one.
  auto value = one(tags, name, sentence);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(invalid(sentence));
  return **value;
}

std::expected<std::string, error::DomainError> text(std::string_view value, std::size_t bound,
                                                    std::string_view sentence) {
  // The minimum of one byte means that a present but empty value is refused, even where the tag
  // itself is optional. To leave a title out, an event has to omit the tag.
  if (!rule::fits(value, {.min_bytes = 1, .max_bytes = bound, .controls = false})) {
    return std::unexpected(invalid(sentence));
  }
  return std::string(value);
}

std::expected<std::uint64_t, error::DomainError> whole(std::string_view value, std::string_view sentence) {
  // The parser's own error is dropped in favour of the caller's sentence, which names the field's
  // meaning.
  auto number = rule::number(value, rule::canonical_u64);
  if (!number) return std::unexpected(invalid(sentence));
  return *number;
}

std::expected<std::string, error::DomainError> identifier(std::string_view value) {
  // Takes no sentence, so that it can be passed directly as a check to required_of.
  if (!rule::fits(value, rule::name_1024)) {
    return std::unexpected(invalid("an activity identifier is 1 to 1024 characters"));
  }
  return std::string(value);
}

// The match is exact and case-sensitive: "live" is accepted and "Live" refused. It supplies its
// own sentence, the one its callers also use for the tag lookup, so every status failure reads
// alike.
std::expected<LiveStatus, error::DomainError> live_status(std::string_view value) {
  if (value == "planned") return LiveStatus::Planned;
  if (value == "live") return LiveStatus::Live;
  if (value == "ended") return LiveStatus::Ended;
  return std::unexpected(invalid(kLiveStatusSentence));
}

// Uses a different set of words from live_status, so a room marked "live" is refused, as is a
// stream marked "open".
std::expected<RoomStatus, error::DomainError> room_status(std::string_view value) {
  if (value == "open") return RoomStatus::Open;
  if (value == "private") return RoomStatus::Private;
  if (value == "closed") return RoomStatus::Closed;
  return std::unexpected(invalid(kRoomStatusSentence));
}

bool http_url(std::string_view text) { return rule::matches(text, rule::web_url); }

// Empty passes because relay is a positional element that may be left blank before a later one. A
// caller that needs a real relay must test for empty itself, as `relays` does.
bool relay_url(std::string_view text) { return text.empty() || rule::matches(text, rule::relay_of_seven); }

std::expected<std::optional<std::uint64_t>, error::DomainError> optional_time(tags::Tags tags) {
  // Reads the ends tag alone. The openers read starts themselves, because it is optional for a
  // stream and required for a meeting.
  return optional_whole(tags, "ends", kTimeSentence);
}

std::expected<std::optional<std::string>, error::DomainError> optional_url(tags::Tags tags, std::string_view name) {
  return optional_of<std::string>(tags, name, kUrlSentence, [](std::string_view v) -> Read<std::string> {
    if (!http_url(v)) return std::unexpected(invalid(kUrlSentence));
    return std::string(v);
  });
}

// Compares only when both times are known, so an end without a start passes. Equal times pass too:
// starts 100 with ends 100 is accepted, ends 99 is refused.
std::expected<void, error::DomainError> span(std::optional<std::uint64_t> starts, std::optional<std::uint64_t> ends) {
  if (starts && ends && *ends < *starts) return std::unexpected(invalid("an activity ends at or after it starts"));
  return {};
}

std::expected<ParticipantCounts, error::DomainError> counts(tags::Tags tags) {
  auto current = optional_whole(tags, "current_participants", kCountSentence);
  if (!current) return std::unexpected(std::move(current.error()));
  auto total = optional_whole(tags, "total_participants", kCountSentence);
  if (!total) return std::unexpected(std::move(total.error()));
  // The two counts are compared only when both are given. Current 5 of total 5 passes, 6 of 5 is
  // refused, and either count alone is accepted.
  if (*current && *total && **total < **current) {
    return std::unexpected(invalid("current participants do not exceed the total"));
  }
  return ParticipantCounts{*current, *total};
}

// Kind 30311, pubkey "ab" and identifier "x:y" give "30311:ab:x:y"; the identifier is appended as
// it is, colons included. Proofs are verified over the hash of exactly these bytes, so any change
// to the format makes existing proofs fail.
std::string activity_address(std::uint16_t kind, std::string_view pubkey, std::string_view identifier) {
  std::string out = std::to_string(kind);
  out.push_back(':');
  out.append(pubkey);
  out.push_back(':');
  out.append(identifier);
  return out;
}

// Reads the p tags in order and stops at the first bad one. No p tags gives an empty list, not an
// error. `address` must stay alive for the whole call, since the proof check only borrows it.
std::expected<std::vector<LiveParticipant>, error::DomainError> participants(tags::Tags tags, std::string_view address,
                                                                             bool room) {
  ProofCheck proofs(address);
  std::unordered_set<std::string_view> seen;
  std::vector<LiveParticipant> out;
  for (const auto& tag : tags::with_name(tags, "p")) {
    auto participant = read_participant(tag, room, proofs, seen);
    if (!participant) return std::unexpected(std::move(participant.error()));
    out.push_back(std::move(*participant));
  }
  return out;
}

std::expected<std::vector<std::string>, error::DomainError> relays(tags::Tags tags) {
  // Unlike the pinned chats and hashtags, which take one tag per value, all relays sit in one tag,
  // so a second relays tag is refused. An absent tag gives an empty list, but a tag with only its
  // name is an error.
  const tags::Single found = tags::single(tags, "relays");
  if (found.tag == nullptr) return std::vector<std::string>{};
  if (found.repeated) return std::unexpected(invalid("an activity lists its relays once"));
  const event::Tag& tag = *found.tag;
  if (tag.size() < 2) return std::unexpected(invalid(kRelaySentence));
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  // Starts at 1 because element 0 is the tag's name.
  for (std::size_t i = 1; i < tag.size(); ++i) {
    if (tag[i].empty() || !relay_url(tag[i]) || !seen.insert(tag[i]).second) {
      return std::unexpected(invalid(kRelaySentence));
    }
    out.push_back(tag[i]);
  }
  return out;
}

std::expected<std::vector<std::string>, error::DomainError> pinned(tags::Tags tags) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  // Each tag gives one id from element 1; further elements are ignored. The first occurrence is
  // kept in tag order, and a repeat refuses the event instead of being skipped.
  for (const auto& tag : tags::with_name(tags, "pinned")) {
    if (tag.size() < 2 || !hex::is_lower_hex(tag[1], 32))
      return std::unexpected(invalid("a pinned chat is an event id"));
    if (!seen.insert(tag[1]).second) return std::unexpected(invalid("a pinned chat is listed once"));
    out.push_back(tag[1]);
  }
  return out;
}

std::expected<std::vector<std::string>, error::DomainError> hashtags(tags::Tags tags) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& tag : tags::with_name(tags, "t")) {
    // A missing value, a malformed one and a repeat all give the same sentence. Nothing is lowered
    // or trimmed to make it fit.
    if (tag.size() < 2 || !hashtag_value(tag[1]) || !seen.insert(tag[1]).second) {
      return std::unexpected(invalid(kHashtagSentence));
    }
    out.push_back(tag[1]);
  }
  return out;
}

// Reads the link by position: address, relay, marker. An event may hold only one a tag in total,
// so a second one is refused even if it names another kind. The parent kind is 30312 for a meeting
// or a presence and 30311 for a chat message.
std::expected<ActivityLink, error::DomainError> address_tag(tags::Tags tags, std::uint16_t parent_kind) {
  const tags::Single a = tags::single(tags, "a");
  if (a.tag == nullptr || a.repeated || a.tag->size() < 2 || a.tag->size() > 4) {
    return std::unexpected(invalid("an activity link has one a tag"));
  }
  const event::Tag& tag = *a.tag;
  auto address = replacement::ReplacementAddress::from_str(tag[1]);
  // The parse error is replaced by a fixed sentence, so address errors do not reach the caller.
  if (!address) return std::unexpected(invalid("an activity link names an addressable event"));
  if (address->kind != parent_kind) return std::unexpected(invalid("an activity link names the parent kind"));
  ActivityLink link{std::move(*address), {}, false};
  if (tag.size() >= 3) {
    if (!relay_url(tag[2])) return std::unexpected(invalid(kRelaySentence));
    if (!tag[2].empty()) link.relay = tag[2];
  }
  if (tag.size() == 4) {
    // The marker may be left out, but when present it must be exactly "root"; an empty fourth
    // element is refused.
    if (tag[3] != "root") return std::unexpected(invalid("an activity link marker is root"));
    link.root = true;
  }
  return link;
}

// ---- the activities ----

std::expected<LiveStream, error::DomainError> open_live_stream(const event::Event& event) {
  // Only the d tag is required; every other field may be missing, yet a field that is present and
  // malformed refuses the stream. When several tags are bad, the order of reading decides which
  // sentence the caller sees.
  if (event.kind != 30311) return std::unexpected(invalid("a live stream has kind 30311"));
  const tags::Tags tags = event.tags;
  LiveStream out;
  auto id = d_identifier(tags, "a live stream has one identifier");
  if (!id) return std::unexpected(std::move(id.error()));
  out.identifier = std::move(*id);
  auto starts = optional_whole(tags, "starts", kTimeSentence);
  if (!starts) return std::unexpected(std::move(starts.error()));
  auto ends = optional_time(tags);
  if (!ends) return std::unexpected(std::move(ends.error()));
  if (auto ok = span(*starts, *ends); !ok) return std::unexpected(std::move(ok.error()));
  out.starts = *starts;
  out.ends = *ends;
  auto counted = counts(tags);
  if (!counted) return std::unexpected(std::move(counted.error()));
  out.current_participants = counted->current;
  out.total_participants = counted->total;
  // Built after the identifier is stored, since it is part of the signed text, and kept in a local
  // string because `participants` borrows it.
  const std::string address = activity_address(30311, event.pubkey, out.identifier);
  auto title = optional_text(tags, "title", 1024, "a live stream title is text");
  if (!title) return std::unexpected(std::move(title.error()));
  out.title = std::move(*title);
  auto summary = optional_text(tags, "summary", 4096, "a live stream summary is text");
  if (!summary) return std::unexpected(std::move(summary.error()));
  out.summary = std::move(*summary);
  // The three URL fields follow the same rule, so each tag name is paired with a pointer to the
  // field it fills.
  for (auto [name, field] : {std::pair{"image", &out.image}, std::pair{"streaming", &out.streaming},
                             std::pair{"recording", &out.recording}}) {
    auto url = optional_url(tags, name);
    if (!url) return std::unexpected(std::move(url.error()));
    *field = std::move(*url);
  }
  auto status = optional_of<LiveStatus>(tags, "status", kLiveStatusSentence, live_status);
  if (!status) return std::unexpected(std::move(status.error()));
  out.status = *status;
  // False makes the role optional for a stream's participants.
  auto people = participants(tags, address, false);
  if (!people) return std::unexpected(std::move(people.error()));
  out.participants = std::move(*people);
  auto listed = relays(tags);
  if (!listed) return std::unexpected(std::move(listed.error()));
  out.relays = std::move(*listed);
  auto pins = pinned(tags);
  if (!pins) return std::unexpected(std::move(pins.error()));
  out.pinned = std::move(*pins);
  auto topics = hashtags(tags);
  if (!topics) return std::unexpected(std::move(topics.error()));
  out.hashtags = std::move(*topics);
  out.content = event.content;
  return out;
}

std::expected<MeetingRoom, error::DomainError> open_meeting_room(const event::Event& event) {
  // Stricter than a stream: the name, status and service must be present, each participant needs a
  // role, and a Host must be among them. Times and participant counts are not read here.
  if (event.kind != 30312) return std::unexpected(invalid("a meeting room has kind 30312"));
  const tags::Tags tags = event.tags;
  MeetingRoom out;
  auto id = d_identifier(tags, "a meeting room has one identifier");
  if (!id) return std::unexpected(std::move(id.error()));
  out.identifier = std::move(*id);
  const std::string address = activity_address(30312, event.pubkey, out.identifier);
  auto people = participants(tags, address, true);
  if (!people) return std::unexpected(std::move(people.error()));
  out.participants = std::move(*people);
  // The role must be spelled "Host" exactly; "host" does not count. none_of is true for an empty
  // list, so a room without participants is refused here. Several Hosts pass.
  if (std::ranges::none_of(out.participants, [](const LiveParticipant& p) { return p.role == "Host"; })) {
    return std::unexpected(invalid("a meeting room has one Host"));
  }
  auto name = required_text(tags, "room", 1024, "a meeting room has a name");
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto summary = optional_text(tags, "summary", 4096, "a meeting room summary is text");
  if (!summary) return std::unexpected(std::move(summary.error()));
  out.summary = std::move(*summary);
  auto image = optional_url(tags, "image");
  if (!image) return std::unexpected(std::move(image.error()));
  out.image = std::move(*image);
  auto status = required_of(tags, "status", kRoomStatusSentence, room_status);
  if (!status) return std::unexpected(std::move(status.error()));
  out.status = *status;
  // The URL check is a separate step because optional_url would accept a missing service.
  auto service = required(tags, "service", "a meeting room has a service URL");
  if (!service) return std::unexpected(std::move(service.error()));
  if (!http_url(*service)) return std::unexpected(invalid("a meeting room service is an http:// or https:// URL"));
  out.service = std::string(*service);
  auto endpoint = optional_url(tags, "endpoint");
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  out.endpoint = std::move(*endpoint);
  auto listed = relays(tags);
  if (!listed) return std::unexpected(std::move(listed.error()));
  out.relays = std::move(*listed);
  auto topics = hashtags(tags);
  if (!topics) return std::unexpected(std::move(topics.error()));
  out.hashtags = std::move(*topics);
  out.content = event.content;
  return out;
}

std::expected<Meeting, error::DomainError> open_meeting(const event::Event& event) {
  // Combines both sides: it must link to a room through its a tag, and it has times and counts as
  // a stream does. Start, title and status are required here, though optional for a stream.
  if (event.kind != 30313) return std::unexpected(invalid("a meeting has kind 30313"));
  const tags::Tags tags = event.tags;
  Meeting out;
  auto id = d_identifier(tags, "a meeting has one identifier");
  if (!id) return std::unexpected(std::move(id.error()));
  out.identifier = std::move(*id);
  // The room's address and relay are kept. A root marker is accepted by address_tag but has no
  // field in Meeting, so it is dropped.
  auto link = address_tag(tags, 30312);
  if (!link) return std::unexpected(std::move(link.error()));
  out.room = std::move(link->address);
  out.room_relay = std::move(link->relay);
  constexpr std::string_view start_sentence = "a meeting has a start time";
  // The same sentence serves for a missing start and for one that is not a number.
  auto starts = required_of(tags, "starts", start_sentence,
                            [&](std::string_view v) { return whole(v, start_sentence); });
  if (!starts) return std::unexpected(std::move(starts.error()));
  out.starts = *starts;
  auto ends = optional_time(tags);
  if (!ends) return std::unexpected(std::move(ends.error()));
  // The start is known by now, so the check applies whenever an end is given.
  if (auto ok = span(out.starts, *ends); !ok) return std::unexpected(std::move(ok.error()));
  out.ends = *ends;
  auto counted = counts(tags);
  if (!counted) return std::unexpected(std::move(counted.error()));
  out.current_participants = counted->current;
  out.total_participants = counted->total;
  // The proofs sign the meeting's own address, with kind 30313, not that of the room it links to.
  // A proof made for the room does not verify here.
  const std::string address = activity_address(30313, event.pubkey, out.identifier);
  auto title = required_text(tags, "title", 1024, "a meeting has a title");
  if (!title) return std::unexpected(std::move(title.error()));
  out.title = std::move(*title);
  auto summary = optional_text(tags, "summary", 4096, "a meeting summary is text");
  if (!summary) return std::unexpected(std::move(summary.error()));
  out.summary = std::move(*summary);
  auto image = optional_url(tags, "image");
  if (!image) return std::unexpected(std::move(image.error()));
  out.image = std::move(*image);
  auto status = required_of(tags, "status", kLiveStatusSentence, live_status);
  if (!status) return std::unexpected(std::move(status.error()));
  out.status = *status;
  auto people = participants(tags, address, false);
  if (!people) return std::unexpected(std::move(people.error()));
  out.participants = std::move(*people);
  out.content = event.content;
  return out;
}

// ---- what points at an activity ----

std::expected<LiveChat, error::DomainError> open_live_chat(const event::Event& event) {
  // Needs non-empty content and a link to a kind 30311 stream. The parent message and the quotes
  // are optional.
  if (event.kind != 1311) return std::unexpected(invalid("a live chat message has kind 1311"));
  if (event.content.empty()) return std::unexpected(invalid("a live chat message has text"));
  auto link = address_tag(event.tags, 30311);
  if (!link) return std::unexpected(std::move(link.error()));
  LiveChat out{std::move(link->address), std::move(link->relay), link->root, {}, {}, event.content};
  constexpr std::string_view parent_sentence = "a live chat parent is an event id";
  // At most one e tag is allowed; a second refuses the message. Without one, `parent` stays none.
  auto parent = one(event.tags, "e", parent_sentence);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (*parent) {
    if (!hex::is_lower_hex(**parent, 32)) return std::unexpected(invalid(parent_sentence));
    out.parent = std::string(**parent);
  }
  constexpr std::string_view quote_sentence = "a live chat quote is an event id or address";
  for (const auto& tag : tags::with_name(event.tags, "q")) {
    if (tag.size() < 2) return std::unexpected(invalid(quote_sentence));
    // A quote may take either form, so the address parser runs only when the text is not an event
    // id, and its result is used only as a yes or no. The text is stored as written. Repeated
    // quotes are kept, unlike repeated pins or hashtags.
    if (!hex::is_lower_hex(tag[1], 32) && !replacement::ReplacementAddress::from_str(tag[1])) {
      return std::unexpected(invalid(quote_sentence));
    }
    out.quotes.push_back(tag[1]);
  }
  return out;
}

std::expected<Presence, error::DomainError> open_presence(const event::Event& event) {
  // Needs only the link to a kind 30312 room. The event's content is not read.
  if (event.kind != 10312) return std::unexpected(invalid("a room presence has kind 10312"));
  auto link = address_tag(event.tags, 30312);
  if (!link) return std::unexpected(std::move(link.error()));
  constexpr std::string_view hand_sentence = "a raised hand is 0 or 1";
  auto hand = one(event.tags, "hand", hand_sentence);
  if (!hand) return std::unexpected(std::move(hand.error()));
  // An absent hand tag and "0" both give false and "1" gives true; any other text, such as "true",
  // is refused rather than taken as lowered.
  if (*hand && **hand != "0" && **hand != "1") return std::unexpected(invalid(hand_sentence));
  return Presence{std::move(link->address), std::move(link->relay), *hand && **hand == "1"};
}

}  // namespace nostr::domain::live
