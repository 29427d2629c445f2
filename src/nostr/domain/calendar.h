#pragma once
// NIP-52 calendars: date-based (kind 31922) and time-based (31923) calendar
// events, calendars (31924) that list events by address, and RSVPs (31925). The
// module's tag routines differ from the live activities' in small ways: a relay
// hint may be the bare scheme, an identifier is at most 256 bytes and may hold
// control characters, a role is at most 128 bytes.
//
// Refusals are DomainError::InvalidEvent with a fixed sentence; hex and address
// errors never surface. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nostr/domain/error.h"
#include "nostr/domain/event.h"
#include "nostr/domain/replacement.h"
#include "nostr/domain/tags.h"

namespace nostr::domain::calendar {

struct CalendarSpan {
  struct Date {                      // kind 31922
    std::string start;               // "YYYY-MM-DD"
    std::optional<std::string> end;  // after the start
    bool operator==(const Date&) const = default;
  };
  struct Time {  // kind 31923
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
    std::optional<std::string> start_tzid;
    std::optional<std::string> end_tzid;  // the start's when not given
    std::vector<std::uint64_t> days;      // the D tags, in tag order
    bool operator==(const Time&) const = default;
  };
  std::variant<Date, Time> value;
  bool operator==(const CalendarSpan&) const = default;
};

struct Participant {
  std::string pubkey;
  std::string relay;  // empty when none is given
  std::optional<std::string> role;
  bool operator==(const Participant&) const = default;
};

struct CalendarRef {
  replacement::ReplacementAddress address;
  std::string relay;  // empty when none is given
  bool operator==(const CalendarRef&) const = default;
};

struct CalendarEvent {
  std::uint16_t kind = 0;
  std::string identifier;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> image;
  CalendarSpan span;
  std::vector<std::string> locations;
  std::vector<std::string> geohashes;
  std::vector<Participant> participants;
  std::vector<std::string> hashtags;
  std::vector<std::string> links;
  std::vector<CalendarRef> calendars;
  std::string content;
  bool operator==(const CalendarEvent&) const = default;
};

struct Calendar {
  std::string identifier;
  std::string title;
  std::vector<CalendarRef> events;
  std::string content;
  bool operator==(const Calendar&) const = default;
};

enum class RsvpStatus : std::uint8_t { Accepted, Declined, Tentative };
enum class Availability : std::uint8_t { Free, Busy };

struct Rsvp {
  std::string identifier;
  CalendarRef event;
  std::optional<std::string> revision;
  RsvpStatus status = RsvpStatus::Accepted;
  std::optional<Availability> availability;  // never for a declined RSVP
  std::optional<std::string> author;
  std::string author_relay;
  std::string content;
  bool operator==(const Rsvp&) const = default;
};

std::expected<CalendarEvent, error::DomainError> open_calendar_event(const event::Event& event);
std::expected<Calendar, error::DomainError> open_calendar(const event::Event& event);
std::expected<Rsvp, error::DomainError> open_rsvp(const event::Event& event);

// ---- the routines ----
std::expected<std::string_view, error::DomainError> one_value(tags::Tags tags, std::string_view name,
                                                              std::string_view sentence);
std::expected<std::optional<std::string_view>, error::DomainError> optional_value(tags::Tags tags,
                                                                                  std::string_view name,
                                                                                  std::string_view sentence);
std::expected<std::string, error::DomainError> identifier(tags::Tags tags);
std::expected<std::string, error::DomainError> title_of(tags::Tags tags);
std::expected<std::vector<std::string>, error::DomainError> text_list(tags::Tags tags, std::string_view name,
                                                                      std::string_view sentence, bool free_text);
std::expected<std::string, error::DomainError> pubkey(std::string_view value);
std::expected<std::string, error::DomainError> relay_hint(std::optional<std::string_view> value);
std::expected<std::vector<Participant>, error::DomainError> participants(tags::Tags tags);
std::expected<CalendarRef, error::DomainError> reference(const event::Tag& tag,
                                                         std::initializer_list<std::uint16_t> kinds,
                                                         std::string_view sentence);
std::expected<std::uint64_t, error::DomainError> unix_seconds(std::string_view value);
std::expected<std::string, error::DomainError> calendar_date(std::string_view value);
bool tzid_ok(std::string_view value);

error::DomainError invalid(std::string_view message);

}  // namespace nostr::domain::calendar
