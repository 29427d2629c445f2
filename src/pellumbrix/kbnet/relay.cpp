// The relay client of the sharing and xp commands (kbnet.h).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "pellumbrix/kbnet.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/process.h"

namespace pellumbrix::kbnet {

namespace ws = nostr_transport::websocket;
using Json = nlohmann::ordered_json;

namespace {

// Separate from the caller's `wait`, so a short or long wait for pages doesn't change how long
// opening may take.
constexpr std::chrono::seconds kRelayOpenBound{15};

// The filter's "until" when it holds a non-negative integer.
std::optional<std::uint64_t> relay_filter_until(const Filter& filter) {
  if (!filter.is_object()) return std::nullopt;
  auto found = filter.find("until");
  if (found == filter.end()) return std::nullopt;
  // Unsigned is tested first because nlohmann also counts unsigned values as integers, and one
  // above the signed range would turn negative if read as `int64_t`. The signed branch serves
  // numbers that code stored from a signed type.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// The filter's "limit" when it holds a positive integer.
std::optional<std::uint64_t> relay_filter_limit(const Filter& filter) {
  if (!filter.is_object()) return std::nullopt;
  auto found = filter.find("limit");
  if (found == filter.end()) return std::nullopt;
  // Zero, negative, fractional and non-numeric limits all count as no limit, which gives the
  // filter the full event bound.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() > 0) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() > 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// Reads the optional third element of an EOSE frame: ["EOSE", id, ["more"]] gives `More`, ["EOSE",
// id, ["finish"]] gives `Finish`. A plain EOSE or any other shape gives `None`, and paging then
// relies on whether new events arrive.
Relay::Hint relay_end_hint(const Json& frame) {
  if (frame.size() < 3 || !frame[2].is_array() || frame[2].empty()) return Relay::Hint::None;
  const Json& word = frame[2][0];
  if (word == "more") return Relay::Hint::More;
  if (word == "finish") return Relay::Hint::Finish;
  return Relay::Hint::None;
}

// Whether `frame` is an array whose element 1 is the text `id`.
bool relay_frame_for(const Json& frame, std::string_view id) {
  return frame.is_array() && frame.size() >= 2 && frame[1].is_string() && frame[1].get_ref<const std::string&>() == id;
}

// The frame's type word ("EVENT", "OK", ...), empty when it is not a string.
std::string_view relay_frame_type(const Json& frame) {
  // Indexes element 0 unchecked, so `relay_frame_for` must have accepted the frame first; both
  // callers test it before this.
  const auto* type = frame[0].get_ptr<const std::string*>();
  return type ? std::string_view(*type) : std::string_view();
}

// The most ids of refused events a query remembers, so that a repeat is not
// checked and counted again; beyond it repeats are taken as new.
constexpr std::size_t kRelayRefusedMemory = 100'000;

// Shared by the two ways a connection ends, a Close frame and an ended socket, so both read the
// same to the user.
Error relay_closed() { return Error::unavailable("the relay closed the connection"); }

}  // namespace

std::size_t request_event_limit(const Filter& filter) {
  const auto limit = relay_filter_limit(filter);
  // Comparing with half the ceiling keeps the doubling below from overflowing on a huge limit. A
  // limit of 100 gives 1,000 (200 is under the floor), 3,000 gives 6,000, and 5,000 or more gives
  // 10,000.
  if (!limit || *limit >= relay_request_event_limit / 2) return relay_request_event_limit;
  return std::max<std::size_t>(2 * static_cast<std::size_t>(*limit), 1'000);
}

// One query's events as its pages bring them: each distinct event offered to the
// caller's check once, the kept ones held, and what the current page brought.
struct Relay::Taking {
  const Keep* keep = nullptr;
  std::unordered_set<std::string> seen;     // the ids of the events kept
  std::unordered_set<std::string> refused;  // the ids of events refused, up to kRelayRefusedMemory
  std::vector<nostr::domain::event::Event> kept;
  std::uint64_t readable = 0;  // events that read, in the whole query
  // The current page: any event, any new one, and the oldest time among them.
  bool any = false;
  bool any_new = false;
  // Starts at the largest value so that the first event replaces it. It means nothing while `any`
  // is false, and `query` uses it as a bound only after a page that brought something new.
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();

  void begin_page() {
    any = any_new = false;
    smallest = std::numeric_limits<std::uint64_t>::max();
  }

  // The time is noted before the duplicate test and `any_new` is set before the caller's check. A
  // page made up wholly of events the caller refuses therefore still moves the paging back instead
  // of ending it.
  void take(nostr::domain::event::Event&& event) {
    ++readable;
    any = true;
    smallest = std::min(smallest, event.created_at);
    if (seen.contains(event.id) || refused.contains(event.id)) return;
    any_new = true;
    // An empty `Keep`, the default argument of `query`, keeps every event; calling it untested
    // would throw.
    if (keep != nullptr && *keep && !(*keep)(event)) {
      if (refused.size() < kRelayRefusedMemory) refused.insert(event.id);
      return;
    }
    // The id has to be recorded before the move, which may leave `event.id` empty.
    seen.insert(event.id);
    kept.push_back(std::move(event));
  }
};

Relay::Relay(quorb::relay::Connection connection, std::chrono::seconds wait, std::FILE* err)
    : connection_(std::move(connection)), wait_(wait), err_(err) {}

Relay::Relay(Relay&&) noexcept = default;
Relay& Relay::operator=(Relay&&) noexcept = default;

Relay::~Relay() {
  if (!connection_.socket.is_open()) return;
  // A close frame lets the relay drop the connection at once; its answer is not awaited.
  (void)connection_.socket.write(ws::Opcode::Close, "", connection_.clock->now() + std::chrono::seconds(1));
}

std::expected<Relay, Error> Relay::open(std::string_view url, const quorb::relay::Identity& identity, std::FILE* err) {
  return open_with_wait(url, identity, std::chrono::seconds(20), err);
}

std::expected<Relay, Error> Relay::open_with_wait(std::string_view url, const quorb::relay::Identity& identity,
                                                  std::chrono::seconds wait, std::FILE* err,
                                                  std::shared_ptr<platform::clock::Clock> clock) {
  auto connection = quorb::relay::connect_within(url, identity, kRelayOpenBound, std::move(clock));
  if (!connection) {
    return std::unexpected(
        Error::unavailable(fmt::format("the relay connection failed: {}", connection.error().message())));
  }
  // Takes effect once the connection is open; messages during the handshake are under the socket's
  // own limit.
  connection->socket.limit_messages(relay_message_limit);
  return Relay(std::move(*connection), wait, err);
}

// Without a page to count on, texts that are no JSON are skipped, so a stray one doesn't fail a
// publish that is waiting for its OK.
std::expected<Json, Error> Relay::frame(platform::clock::Time deadline) { return next_frame(deadline, nullptr); }

// Reads messages until one yields a JSON value or the connection fails. The deadline is a fixed
// point in time, so pings and skipped messages don't lengthen the wait.
std::expected<Json, Error> Relay::next_frame(platform::clock::Time deadline, Page* page) {
  for (;;) {
    auto message = connection_.socket.read(deadline);
    if (!message) {
      if (message.error().kind == ws::Failure::Kind::Deadline) {
        return std::unexpected(
            Error::unavailable(fmt::format("the relay didn't answer within {} seconds", wait_.count())));
      }
      if (quorb::relay::ended(message.error())) return std::unexpected(relay_closed());
      return std::unexpected(Error::unavailable(fmt::format("the relay connection broke: {}", message.error().text)));
    }
    switch (message->kind) {
      case ws::Opcode::Text: {
        auto value = platform::json::read_text(message->payload, platform::json::general_options());
        if (value) return std::move(*value);
        if (page == nullptr) continue;
        ++page->unreadable;
        if (page->first_unreadable.empty()) page->first_unreadable = fmt::format("not JSON: {}", value.error().message);
        // The null value matches no subscription, so `take_page_frame` ignores it. Handing it
        // back, rather than reading on, lets `page` count the message towards its bound.
        return Json();
      }
      case ws::Opcode::Ping:
        // Answered as WebSocket asks, when the socket takes it; a failure shows on the next read.
        (void)connection_.socket.write(ws::Opcode::Pong, message->payload, deadline);
        continue;
      case ws::Opcode::Close: return std::unexpected(relay_closed());
      default: continue;
    }
  }
}

std::expected<Relay::Page, Error> Relay::page(const Filter& filter) {
  ++subscription_count_;
  // The counter makes each id of this connection different, such as kb-4242-1 and then kb-4242-2,
  // so late frames of an earlier subscription are not taken for this one's.
  const std::string id = fmt::format("kb-{}-{}", platform::process::own_id(), subscription_count_);
  // One deadline bounds the request and its answer, so a page never waits longer
  // than the wait however the time splits between the two.
  const auto deadline = connection_.clock->now() + wait_;
  if (auto sent = quorb::relay::send(connection_, Json::array({"REQ", id, filter}), deadline); !sent) {
    return std::unexpected(Error::unavailable(sent.error().message()));
  }
  Page page;
  const std::size_t bound = request_event_limit(filter);
  std::size_t arrived = 0;  // EVENT frames of the subscription and texts that are no JSON
  // Gets a deadline of its own, since the page's may be nearly used up. A failed send is ignored:
  // the page already has its result, and a broken connection shows on the next operation.
  const auto close = [&] {
    (void)quorb::relay::send(connection_, Json::array({"CLOSE", id}), connection_.clock->now() + wait_);
  };
  // Adds the page's unreadable messages to the connection's totals. Every way out of the loop
  // calls it once, failures included; a second call would count them twice.
  const auto counted = [&] {
    unreadable_ += page.unreadable;
    if (first_unreadable_.empty()) first_unreadable_ = page.first_unreadable;
  };
  for (;;) {
    const std::size_t unreadable_before = page.unreadable;
    auto next = next_frame(deadline, &page);
    if (!next) {
      counted();
      return std::unexpected(std::move(next.error()));
    }
    const std::size_t events_before = page.events.size();
    auto taken = take_page_frame(page, *next, id);
    // Both differences must be taken before the events are handed over below, which shrinks
    // `page.events` again. Frames of other subscriptions change neither count and so use up none
    // of the bound.
    arrived += (page.unreadable - unreadable_before) + (page.events.size() - events_before);
    if (taking_ != nullptr) {
      // A query checks each event as it comes, so the page holds none.
      for (std::size_t i = events_before; i < page.events.size(); ++i) taking_->take(std::move(page.events[i]));
      // Drops the moved-from slots. During a query `page.events` is thus empty between frames, and
      // the events live in `taking_`.
      page.events.resize(events_before);
    }
    if (taken) {
      counted();
      // No CLOSE is sent here: this is the relay's CLOSED, which has already ended the
      // subscription.
      if (!*taken) return std::unexpected(std::move(taken->error()));
      close();
      return page;
    }
    // Exactly `bound` messages are still allowed; with a limit of 100 it is the 1,001st that ends
    // the page.
    if (arrived > bound) {
      counted();
      page.flooded = true;
      close();
      return page;
    }
  }
}

// An empty result means "read the next frame", and a set one ends the page. An EVENT never ends
// it, even when its event doesn't read, so one bad event doesn't cost the rest of the page.
std::optional<std::expected<void, Error>> take_page_frame(Relay::Page& page, const Json& value, std::string_view id) {
  if (!relay_frame_for(value, id)) return std::nullopt;
  const std::string_view type = relay_frame_type(value);
  if (type == "EVENT") {
    if (value.size() < 3) {
      // The increment comes after the comparison, so only the page's first unreadable message
      // leaves its reason.
      if (page.unreadable++ == 0) page.first_unreadable = "an EVENT frame without an event";
      return std::nullopt;
    }
    auto event = nostr::domain::event::Event::from_json(value[2]);
    if (event) {
      page.events.push_back(std::move(*event));
    } else if (page.unreadable++ == 0) {
      page.first_unreadable = event.error();
    }
    return std::nullopt;
  }
  if (type == "CLOSED") {
    const std::string reason = value.size() > 2 && value[2].is_string() ? value[2].get<std::string>() : "";
    return std::expected<void, Error>(std::unexpect,
                                      Error::refused(fmt::format("the relay closed the query: {}", reason)));
  }
  if (type == "EOSE") {
    page.hint = relay_end_hint(value);
    return std::expected<void, Error>();
  }
  return std::nullopt;
}

// Works through a stack of filters, paging each one back in time. All of them share one `Taking`,
// so an event that several pages or split filters bring is kept once. A failed page fails the
// whole query, and what was kept until then is dropped.
std::expected<std::vector<nostr::domain::event::Event>, Error> Relay::query(const Filter& filter, const Keep& keep) {
  Taking taking;
  taking.keep = &keep;
  // Clears `taking_` on every return. It points at a local, and a later `page` call would
  // otherwise write into a destroyed object.
  struct Handing {
    Relay& relay;
    ~Handing() { relay.taking_ = nullptr; }
  } handing{*this};
  taking_ = &taking;
  std::uint64_t unreadable = 0;
  std::string first_unreadable;
  std::vector<Filter> stack{filter};
  while (!stack.empty()) {
    const Filter current = std::move(stack.back());
    stack.pop_back();
    std::optional<std::uint64_t> bound = relay_filter_until(current);
    std::uint32_t pages = 0;
    for (;;) {
      if (pages == relay_page_limit) {
        warn(current, fmt::format("{} pages weren't enough", relay_page_limit));
        break;
      }
      ++pages;
      Filter asked = current;
      // Replaces only "until"; limit, kinds and authors stay as the caller gave them, so every
      // page asks for the same selection further back.
      if (bound) asked["until"] = *bound;
      taking.begin_page();
      auto got = page(asked);
      if (!got) return std::unexpected(std::move(got.error()));
      unreadable += got->unreadable;
      if (first_unreadable.empty()) first_unreadable = got->first_unreadable;
      if (got->flooded) {
        // A relay that sends without end is asked nothing more.
        warn(current, fmt::format("it sent more than {} events for one request", request_event_limit(current)));
        stack.clear();
        break;
      }
      const bool empty = !taking.any;
      if (got->hint == Hint::Finish) break;
      if (got->hint == Hint::None) {
        if (empty || !taking.any_new) break;
        // The bound is the oldest second itself, not the one before it, as more events of that
        // second may be waiting. If page one brings times 30, 20, 20, the next asks until 20, gets
        // both again plus 10, and then asks until 10; a page with nothing new ends it.
        bound = taking.smallest;
        continue;
      }
      // "more"
      if (empty) {
        warn(current, "it said there were more, then sent none");
        break;
      }
      if (taking.any_new) {
        bound = taking.smallest;
        continue;
      }
      // The relay has more, but the page held only repeats, so lowering "until" can't get past
      // this second. Narrower filters share the page among fewer events. Each piece comes from
      // `current` and so starts at its own "until", not at the bound reached here.
      if (auto pieces = split(current)) {
        for (auto& piece : *pieces) stack.push_back(std::move(piece));
      } else {
        warn(current, "more of them share one second than one page holds");
      }
      break;
    }
  }
  // `readable` also counts repeats and events the caller refused. A query whose events were all
  // refused therefore returns an empty list, and only one without a single readable event fails.
  if (taking.readable == 0 && unreadable > 0) {
    return std::unexpected(
        Error::malformed(fmt::format("the relay sent no event that reads, only {} {} that don't; the first: {}",
                                     unreadable, unreadable == 1 ? "message" : "messages", first_unreadable)));
  }
  return std::move(taking.kept);
}

std::expected<void, Error> Relay::publish(const nostr::domain::event::Event& event) {
  const auto deadline = connection_.clock->now() + wait_;
  if (auto sent = quorb::relay::send(connection_, Json::array({"EVENT", event.to_json()}), deadline); !sent) {
    return std::unexpected(Error::unavailable(sent.error().message()));
  }
  // Frames about anything but this event are skipped, among them OKs for other events, until the
  // answer comes or the shared deadline passes.
  for (;;) {
    auto next = frame(deadline);
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto answer = take_publish_frame(*next, event.id)) return std::move(*answer);
  }
}

std::optional<std::expected<void, Error>> take_publish_frame(const Json& value, std::string_view id) {
  if (!relay_frame_for(value, id) || relay_frame_type(value) != "OK") return std::nullopt;
  // Only a literal true accepts. A missing or non-boolean verdict counts as a refusal, with an
  // empty reason if the relay gave no text, unless the message starts with "duplicate:".
  if (value.size() > 2 && value[2].is_boolean() && value[2].get<bool>()) return std::expected<void, Error>();
  const std::string message = value.size() > 3 && value[3].is_string() ? value[3].get<std::string>() : "";
  // The relay's own machine-readable prefix (NIP-01): the event is already stored.
  if (message.starts_with("duplicate:")) return std::expected<void, Error>();
  return std::expected<void, Error>(std::unexpect, Error::refused(fmt::format("the relay refused it: {}", message)));
}

void Relay::warn(const Filter& filter, std::string_view reason) {
  ++warnings_;
  const std::string line = fmt::format(
      "warning: the relay didn't return every event matching {}: {}; this answer is incomplete\n",
      platform::json::compact(filter), reason);
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

std::optional<std::vector<Filter>> split(const Filter& filter) {
  if (!filter.is_object()) return std::nullopt;
  // "kinds" is tried first, and a list of one can't be divided. Kinds [1, 2] with authors [a, b]
  // becomes two filters, kinds [1] and kinds [2], each with both authors; if one of these gets
  // stuck as well, the next call divides it by author.
  for (const char* key : {"kinds", "authors"}) {
    auto found = filter.find(key);
    if (found == filter.end() || !found->is_array() || found->size() < 2) continue;
    std::vector<Filter> pieces;
    pieces.reserve(found->size());
    for (const Json& element : *found) {
      Filter piece = filter;
      piece[key] = Json::array({element});
      pieces.push_back(std::move(piece));
    }
    return pieces;
  }
  return std::nullopt;
}

}  // namespace pellumbrix::kbnet
