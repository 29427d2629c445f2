/*
 * Turns events of kinds 31922 to 31925 into typed values by checking their tags step by step. The
 * three openers, for calendar events, calendars and RSVPs, share small tag readers, several of
 * which take the refusal sentence from their caller so that one reader can serve different tags.
 * An opener checks the kind first and returns at the first failure, so the order of its steps
 * decides which sentence an event with two faults gets. The value readers return views of tag text
 * they do not own, which the openers copy into strings where they keep them.
 */
#include "nostr/domain/calendar.h"

#include <algorithm>

#include "nostr/domain/hex.h"
#include "nostr/domain/live.h"
#include "nostr/domain/rule.h"

namespace nostr::domain::calendar {
namespace {

constexpr std::string_view kPubkeySentence = "a calendar pubkey is 32 lowercase hex bytes";
constexpr std::string_view kDateSentence = "a calendar date is YYYY-MM-DD";
constexpr std::string_view kTimeSentence = "a calendar timestamp is unix seconds";
constexpr std::string_view kZoneSentence = "a calendar time zone has IANA form";
constexpr std::string_view kDaySentence = "a calendar day stamp is floor(unix seconds / 86400)";

// Empty text passes, so calendar_date fixes the length before it calls this.
bool digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Needs two characters already known to be digits, since nothing is checked here: "07" gives 0 *
// 10 + 7 = 7.
unsigned two_digits(std::string_view text) { return static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0')); }

// The month must be 1 to 12 because it indexes the table as month - 1; calendar_date tests that
// range before calling. For February, 2000 divides by 400 and gives 29 days, while 1900 divides by
// 100 but not by 400 and gives 28.
unsigned days_in_month(unsigned year, unsigned month) {
  constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : lengths[month - 1];
}

// Judges one piece of a zone name between slashes. The first character must be a letter, so
// "GMT+5" passes and "+05" does not.
bool zone_part(std::string_view part) {
  if (part.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(part.front())) return false;
  return std::ranges::all_of(
      part, [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '_'; });
}

// The alphabet is the geohash base 32 set, which leaves out a, i, l and o; uppercase letters are
// refused as well.
bool geohash(std::string_view text) {
  constexpr std::string_view alphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
  return !text.empty() && text.size() <= 12 &&
         std::ranges::all_of(text, [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// An absent tag is a success with an empty optional, while a tag that is present must also pass
// tzid_ok.
std::expected<std::optional<std::string>, error::DomainError> optional_zone(tags::Tags tags, std::string_view name) {
  auto zone = optional_value(tags, name, kZoneSentence);
  if (!zone) return std::unexpected(std::move(zone.error()));
  if (!*zone) return std::nullopt;
  if (!tzid_ok(**zone)) return std::unexpected(invalid(kZoneSentence));
  return std::string(**zone);
}

std::expected<CalendarSpan, error::DomainError> date_span(tags::Tags tags) {
  auto start_text = one_value(tags, "start", kDateSentence);
  if (!start_text) return std::unexpected(std::move(start_text.error()));
  auto start = calendar_date(*start_text);
  if (!start) return std::unexpected(std::move(start.error()));
  auto end_text = optional_value(tags, "end", kDateSentence);
  if (!end_text) return std::unexpected(std::move(end_text.error()));
  CalendarSpan::Date date{std::move(*start), {}};
  if (*end_text) {
    auto end = calendar_date(**end_text);
    if (!end) return std::unexpected(std::move(end.error()));
    // Both dates have passed calendar_date, so they share one fixed width with leading zeros and
    // their text order is their date order: "2024-09-30" sorts before "2024-10-01". An end equal
    // to the start is refused.
    if (!(date.start < *end)) return std::unexpected(invalid("a calendar start date is before the end date"));
    date.end = std::move(*end);
  }
  return CalendarSpan{std::move(date)};
}

std::expected<CalendarSpan, error::DomainError> time_span(tags::Tags tags) {
  auto start_text = one_value(tags, "start", kTimeSentence);
  if (!start_text) return std::unexpected(std::move(start_text.error()));
  auto start = unix_seconds(*start_text);
  if (!start) return std::unexpected(std::move(start.error()));
  CalendarSpan::Time time{*start, {}, {}, {}, {}};
  auto end_text = optional_value(tags, "end", kTimeSentence);
  if (!end_text) return std::unexpected(std::move(end_text.error()));
  if (*end_text) {
    auto end = unix_seconds(**end_text);
    if (!end) return std::unexpected(std::move(end.error()));
    // The comparison is strict, so an event that ends in the second it starts is refused; one
    // without a duration leaves the end tag out.
    if (!(time.start < *end)) return std::unexpected(invalid("a calendar start time is before the end time"));
    time.end = *end;
  }
  auto start_zone = optional_zone(tags, "start_tzid");
  if (!start_zone) return std::unexpected(std::move(start_zone.error()));
  auto end_zone = optional_zone(tags, "end_tzid");
  if (!end_zone) return std::unexpected(std::move(end_zone.error()));
  time.start_tzid = std::move(*start_zone);
  // Relies on start_tzid being set on the line before, since it is copied here when the event
  // gives no end zone. With neither tag, both stay empty.
  time.end_tzid = *end_zone ? std::move(*end_zone) : time.start_tzid;
  for (const auto& tag : tags::with_name(tags, "D")) {
    if (tag.size() < 2) return std::unexpected(invalid(kDaySentence));
    auto day = rule::number(tag[1], rule::canonical_u64);
    if (!day) return std::unexpected(invalid(kDaySentence));
    time.days.push_back(*day);
  }
  // One of the D tags must name the day the event starts, so an event without D tags is refused. A
  // start of 1700000000 needs the day 19675, because 19675 * 86400 = 1699920000 and the remaining
  // 80000 seconds are less than a day. Integer division does the rounding down.
  if (std::ranges::find(time.days, time.start / 86400) == time.days.end()) {
    return std::unexpected(invalid(kDaySentence));
  }
  return CalendarSpan{std::move(time)};
}

// Applies reference to the a tags with the caller's list of kinds, so the same code serves a
// calendar event, which may point only at 31924, and a calendar, which may point only at 31922 and
// 31923.
std::expected<std::vector<CalendarRef>, error::DomainError> references(tags::Tags tags,
                                                                       std::initializer_list<std::uint16_t> kinds,
                                                                       std::string_view sentence) {
  return tags::read_each(tags, "a", [&](const event::Tag& tag) { return reference(tag, kinds, sentence); });
}

// The one tag named `name` (`many` when there are two or more), or none.
std::expected<const event::Tag*, error::DomainError> at_most_one(tags::Tags tags, std::string_view name,
                                                                 std::string_view many) {
  // A missing tag is a success with a null pointer, so callers test the pointer as well as the
  // result before they dereference it.
  const tags::Single found = tags::single(tags, name);
  if (found.repeated) return std::unexpected(invalid(many));
  return found.tag;
}

std::expected<std::optional<std::string>, error::DomainError> rsvp_revision(tags::Tags tags) {
  auto e = at_most_one(tags, "e", "a calendar RSVP has one event revision");
  if (!e) return std::unexpected(std::move(e.error()));
  if (*e == nullptr) return std::nullopt;
  const event::Tag& tag = **e;
  if (tag.size() < 2 || !hex::is_lower_hex(tag[1], 32)) {
    return std::unexpected(invalid("a calendar RSVP revision is 32 lowercase hex bytes"));
  }
  // The hint is checked and then dropped, because Rsvp keeps no relay for the revision. A
  // malformed hint still refuses the RSVP.
  if (tag.size() >= 3) {
    if (auto hint = relay_hint(tag[2]); !hint) return std::unexpected(std::move(hint.error()));
  }
  return tag[1];
}

// The words must match exactly, so "Busy" is refused. An absent tag gives an empty optional, which
// differs from both answers.
std::expected<std::optional<Availability>, error::DomainError> rsvp_availability(tags::Tags tags) {
  constexpr std::string_view sentence = "a calendar RSVP availability is free or busy";
  auto fb = optional_value(tags, "fb", sentence);
  if (!fb) return std::unexpected(std::move(fb.error()));
  if (!*fb) return std::nullopt;
  if (**fb == "free") return Availability::Free;
  if (**fb == "busy") return Availability::Busy;
  return std::unexpected(invalid(sentence));
}

}  // namespace

error::DomainError invalid(std::string_view message) { return error::InvalidEvent{std::string(message)}; }

// Builds on optional_value and turns its absent case into the same refusal, so a caller cannot
// tell a missing tag from a repeated one. The view points into the tag and must not outlive the
// event's tags.
std::expected<std::string_view, error::DomainError> one_value(tags::Tags tags, std::string_view name,
                                                              std::string_view sentence) {
  auto value = optional_value(tags, name, sentence);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(invalid(sentence));
  return **value;
}

// The result has two layers: an error for a repeated tag or one without a value, and an empty
// optional for an absent tag. Callers test the outer layer, then the inner one, before they read
// the view.
std::expected<std::optional<std::string_view>, error::DomainError> optional_value(tags::Tags tags,
                                                                                  std::string_view name,
                                                                                  std::string_view sentence) {
  const tags::Single found = tags::single(tags, name);
  // Has to come before the next test, which dereferences the pointer.
  if (found.tag == nullptr) return std::nullopt;
  if (found.repeated || !tags::has_value(*found.tag)) return std::unexpected(invalid(sentence));
  return std::string_view((*found.tag)[1]);
}

std::expected<std::string, error::DomainError> identifier(tags::Tags tags) {
  constexpr std::string_view sentence = "a calendar event has one d tag";
  auto d = one_value(tags, "d", sentence);
  // The failed read is tested first because d->size() needs a value. The limit counts bytes, and
  // each failure gives the same sentence.
  if (!d || d->size() > 256 || rule::has_white_space(*d)) return std::unexpected(invalid(sentence));
  return std::string(*d);
}

std::expected<std::string, error::DomainError> title_of(tags::Tags tags) {
  constexpr std::string_view sentence = "a calendar event has one title";
  // The name tag is consulted only when no title tag is found. Once there is a title tag, a bad
  // one refuses the event even if a good name tag stands beside it.
  const std::string_view source = tags::any(tags, "title") ? "title" : "name";
  auto title = one_value(tags, source, sentence);
  if (!title) return std::unexpected(std::move(title.error()));
  return std::string(*title);
}

// Collects the values of a tag that may repeat, in tag order with repeats kept; no such tag gives
// an empty list, and one bad value refuses them all. The free_text flag permits white space, so a
// location may read "Main Hall, Room 2", while hashtags and links may not contain any.
std::expected<std::vector<std::string>, error::DomainError> text_list(tags::Tags tags, std::string_view name,
                                                                      std::string_view sentence, bool free_text) {
  const rule::TextRule rule{.min_bytes = 1, .max_bytes = 2048, .white_space = free_text};
  std::vector<std::string> out;
  for (const auto& tag : tags::with_name(tags, name)) {
    if (tag.size() < 2 || !rule::fits(tag[1], rule)) return std::unexpected(invalid(sentence));
    out.push_back(tag[1]);
  }
  return out;
}

std::expected<std::string, error::DomainError> pubkey(std::string_view value) {
  if (!hex::is_lower_hex(value, 32)) return std::unexpected(invalid(kPubkeySentence));
  return std::string(value);
}

// An absent hint and an empty one both give an empty string, the value the relay fields use for
// "none given".
std::expected<std::string, error::DomainError> relay_hint(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::string();
  if (!rule::matches(*value, rule::relay)) {
    return std::unexpected(invalid("a calendar relay hint is empty or ws:// or wss://"));
  }
  return std::string(*value);
}

std::expected<std::vector<Participant>, error::DomainError> participants(tags::Tags tags) {
  return tags::read_each(tags, "p", [](const event::Tag& tag) -> std::expected<Participant, error::DomainError> {
    if (tag.size() < 2) return std::unexpected(invalid(kPubkeySentence));
    Participant participant;
    // The role is the fourth element, so a tag that has a role but no relay needs an empty third
    // element: ["p", key, "", "host"]. An empty role counts as none. This test runs before the
    // key's, so an overlong role is reported ahead of a bad key.
    if (tag.size() >= 4 && !tag[3].empty()) {
      if (tag[3].size() > 128) return std::unexpected(invalid("a calendar participant role is 1 to 128 characters"));
      participant.role = tag[3];
    }
    auto key = pubkey(tag[1]);
    if (!key) return std::unexpected(std::move(key.error()));
    participant.pubkey = std::move(*key);
    auto hint = relay_hint(tag.size() >= 3 ? std::optional<std::string_view>(tag[2]) : std::nullopt);
    if (!hint) return std::unexpected(std::move(hint.error()));
    participant.relay = std::move(*hint);
    return participant;
  });
}

std::expected<CalendarRef, error::DomainError> reference(const event::Tag& tag,
                                                         std::initializer_list<std::uint16_t> kinds,
                                                         std::string_view sentence) {
  if (tag.size() < 2) return std::unexpected(invalid(sentence));
  auto address = replacement::ReplacementAddress::from_str(tag[1]);
  // The order matters: address-> may be read only once parsing has succeeded. The parser's own
  // error gives way to the caller's sentence. With kinds {31922, 31923}, an address of kind 31924
  // is refused, and so is one whose d part is empty.
  if (!address || std::ranges::find(kinds, address->kind) == kinds.end() || address->d.empty()) {
    return std::unexpected(invalid(sentence));
  }
  auto hint = relay_hint(tag.size() >= 3 ? std::optional<std::string_view>(tag[2]) : std::nullopt);
  if (!hint) return std::unexpected(std::move(hint.error()));
  return CalendarRef{std::move(*address), std::move(*hint)};
}

std::expected<std::uint64_t, error::DomainError> unix_seconds(std::string_view value) {
  auto seconds = rule::number(value, rule::canonical_u64);
  if (!seconds) return std::unexpected(invalid(kTimeSentence));
  return *seconds;
}

std::expected<std::string, error::DomainError> calendar_date(std::string_view value) {
  // The length test stands first so that the two indexes and the three slices stay inside the
  // text.
  if (value.size() != 10 || value[4] != '-' || value[7] != '-' || !digits(value.substr(0, 4)) ||
      !digits(value.substr(5, 2)) || !digits(value.substr(8, 2))) {
    return std::unexpected(invalid(kDateSentence));
  }
  // The year is put together from two halves: "2024" gives 20 * 100 + 24.
  const unsigned year = two_digits(value.substr(0, 2)) * 100 + two_digits(value.substr(2, 2));
  const unsigned month = two_digits(value.substr(5, 2));
  const unsigned day = two_digits(value.substr(8, 2));
  // The month is tested before days_in_month runs, since a month of 0 or 13 would index outside
  // its table. "2023-02-29" fails here because 29 is more than 28.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::unexpected(invalid(kDateSentence));
  }
  return std::string(value);
}

// Checks the form only and looks nothing up, so a well-formed but unknown name passes.
// "America/New_York" is split into "America" and "New_York", and each part goes to zone_part. A
// leading, trailing or doubled slash leaves an empty part, which zone_part refuses.
bool tzid_ok(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  for (std::size_t start = 0;;) {
    const auto slash = value.find('/', start);
    if (!zone_part(value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    // After a trailing slash, start equals the length; substr allows that and yields the empty
    // part that ends the loop.
    start = slash + 1;
  }
}

std::expected<CalendarEvent, error::DomainError> open_calendar_event(const event::Event& event) {
  if (event.kind != 31922 && event.kind != 31923) {
    return std::unexpected(invalid("a calendar event has kind 31922 or 31923"));
  }
  const tags::Tags tags = event.tags;
  CalendarEvent out;
  out.kind = event.kind;
  for (const auto& tag : tags::with_name(tags, "g")) {
    if (tag.size() < 2 || !geohash(tag[1])) return std::unexpected(invalid("a calendar geohash is 1 to 12 characters"));
    out.geohashes.push_back(tag[1]);
  }
  constexpr std::string_view image_sentence = "a calendar image is an http:// or https:// URL";
  auto image = optional_value(tags, "image", image_sentence);
  if (!image) return std::unexpected(std::move(image.error()));
  if (*image) {
    if (!live::http_url(**image)) return std::unexpected(invalid(image_sentence));
    out.image = std::string(**image);
  }
  // Holds the addresses of calendars the event asks to be listed in; whether those calendars list
  // it is not looked at here.
  auto calendars = references(tags, {31924}, "a calendar event requests inclusion in a kind 31924 calendar");
  if (!calendars) return std::unexpected(std::move(calendars.error()));
  out.calendars = std::move(*calendars);
  auto id = identifier(tags);
  if (!id) return std::unexpected(std::move(id.error()));
  out.identifier = std::move(*id);
  auto title = title_of(tags);
  if (!title) return std::unexpected(std::move(title.error()));
  out.title = std::move(*title);
  auto summary = optional_value(tags, "summary", "a calendar summary is non-empty");
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (*summary) out.summary = std::string(**summary);
  auto locations = text_list(tags, "location", "a calendar location is 1 to 2048 characters", true);
  if (!locations) return std::unexpected(std::move(locations.error()));
  out.locations = std::move(*locations);
  auto people = participants(tags);
  if (!people) return std::unexpected(std::move(people.error()));
  out.participants = std::move(*people);
  auto hashtags = text_list(tags, "t", "a calendar hashtag is non-empty", false);
  if (!hashtags) return std::unexpected(std::move(hashtags.error()));
  out.hashtags = std::move(*hashtags);
  auto links = text_list(tags, "r", "a calendar link is non-empty", false);
  if (!links) return std::unexpected(std::move(links.error()));
  out.links = std::move(*links);
  // The kind was narrowed to two values at the top, so the second branch means 31923. The kind
  // alone picks the format: a 31922 event with a start in unix seconds is refused by
  // calendar_date.
  auto span = event.kind == 31922 ? date_span(tags) : time_span(tags);
  if (!span) return std::unexpected(std::move(span.error()));
  out.span = std::move(*span);
  out.content = event.content;
  return out;
}

std::expected<Calendar, error::DomainError> open_calendar(const event::Event& event) {
  if (event.kind != 31924) return std::unexpected(invalid("a calendar has kind 31924"));
  Calendar out;
  // Only the addresses are read. The events they point to are not fetched, so an entry may name an
  // event that does not exist.
  auto events = references(event.tags, {31922, 31923}, "a calendar references a kind 31922 or 31923 event");
  if (!events) return std::unexpected(std::move(events.error()));
  out.events = std::move(*events);
  auto id = identifier(event.tags);
  if (!id) return std::unexpected(std::move(id.error()));
  out.identifier = std::move(*id);
  auto title = title_of(event.tags);
  if (!title) return std::unexpected(std::move(title.error()));
  out.title = std::move(*title);
  out.content = event.content;
  return out;
}

std::expected<Rsvp, error::DomainError> open_rsvp(const event::Event& event) {
  if (event.kind != 31925) return std::unexpected(invalid("a calendar RSVP has kind 31925"));
  const tags::Tags tags = event.tags;
  Rsvp out;
  constexpr std::string_view event_sentence = "a calendar RSVP references one calendar event";
  const tags::Single a = tags::single(tags, "a");
  // An RSVP answers exactly one event, so a second a tag is a refusal here, whereas the openers
  // above read a tags as a list.
  if (a.tag == nullptr || a.repeated) return std::unexpected(invalid(event_sentence));
  auto answered = reference(*a.tag, {31922, 31923}, event_sentence);
  if (!answered) return std::unexpected(std::move(answered.error()));
  out.event = std::move(*answered);
  auto revision = rsvp_revision(tags);
  if (!revision) return std::unexpected(std::move(revision.error()));
  out.revision = std::move(*revision);
  constexpr std::string_view status_sentence = "a calendar RSVP status is accepted, declined, or tentative";
  auto status = one_value(tags, "status", status_sentence);
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status == "accepted") {
    out.status = RsvpStatus::Accepted;
  } else if (*status == "declined") {
    out.status = RsvpStatus::Declined;
  } else if (*status == "tentative") {
    out.status = RsvpStatus::Tentative;
  } else {
    return std::unexpected(invalid(status_sentence));
  }
  // For a declined RSVP the fb tag is not even read, so a malformed one does not refuse it and
  // availability stays empty.
  if (out.status != RsvpStatus::Declined) {
    auto availability = rsvp_availability(tags);
    if (!availability) return std::unexpected(std::move(availability.error()));
    out.availability = *availability;
  }
  auto p = at_most_one(tags, "p", "a calendar RSVP has one author");
  if (!p) return std::unexpected(std::move(p.error()));
  // Without a p tag the author stays unset and author_relay stays empty. With one, the key and the
  // hint must both pass before either is stored.
  if (*p != nullptr) {
    const event::Tag& tag = **p;
    if (tag.size() < 2) return std::unexpected(invalid(kPubkeySentence));
    auto key = pubkey(tag[1]);
    if (!key) return std::unexpected(std::move(key.error()));
    auto hint = relay_hint(tag.size() >= 3 ? std::optional<std::string_view>(tag[2]) : std::nullopt);
    if (!hint) return std::unexpected(std::move(hint.error()));
    out.author = std::move(*key);
    out.author_relay = std::move(*hint);
  }
  auto id = identifier(tags);
  if (!id) return std::unexpected(std::move(id.error()));
  out.identifier = std::move(*id);
  out.content = event.content;
  return out;
}

}  // namespace nostr::domain::calendar
