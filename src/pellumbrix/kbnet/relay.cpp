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

constexpr std::chrono::seconds kRelayOpenBound{15};

// The filter's "until" when it holds a non-negative integer.
std::optional<std::uint64_t> relay_filter_until(const Filter& filter) {
  if (!filter.is_object()) return std::nullopt;
  auto found = filter.find("until");
  if (found == filter.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

Relay::Hint relay_end_hint(const Json& frame) {
  if (frame.size() < 3 || !frame[2].is_array() || frame[2].empty()) return Relay::Hint::None;
  const Json& word = frame[2][0];
  if (word == "more") return Relay::Hint::More;
  if (word == "finish") return Relay::Hint::Finish;
  return Relay::Hint::None;
}

// Whether `frame` is an array whose element 1 is the text `id`.
bool relay_frame_for(const Json& frame, std::string_view id) {
  return frame.is_array() && frame.size() >= 2 && frame[1].is_string() &&
         frame[1].get_ref<const std::string&>() == id;
}

// The frame's type word ("EVENT", "OK", ...), empty when it is not a string.
std::string_view relay_frame_type(const Json& frame) {
  const auto* type = frame[0].get_ptr<const std::string*>();
  return type ? std::string_view(*type) : std::string_view();
}

}  // namespace

Relay::Relay(quorb::relay::Connection connection, std::chrono::seconds wait, std::FILE* err)
    : connection_(std::move(connection)), wait_(wait), err_(err) {}

Relay::Relay(Relay&&) noexcept = default;
Relay& Relay::operator=(Relay&&) noexcept = default;

Relay::~Relay() {
  if (!connection_.socket.is_open()) return;
  // A close frame lets the relay drop the connection at once; its answer is not awaited.
  (void)connection_.socket.write(ws::Opcode::Close, "", connection_.clock->now() + std::chrono::seconds(1));
}

std::expected<Relay, std::string> Relay::open(std::string_view url, const quorb::relay::Identity& identity,
                                              std::FILE* err) {
  return open_with_wait(url, identity, std::chrono::seconds(20), err);
}

std::expected<Relay, std::string> Relay::open_with_wait(std::string_view url, const quorb::relay::Identity& identity,
                                                        std::chrono::seconds wait, std::FILE* err,
                                                        std::shared_ptr<platform::clock::Clock> clock) {
  auto connection = quorb::relay::connect_within(url, identity, kRelayOpenBound, std::move(clock));
  if (!connection) return std::unexpected(fmt::format("the relay connection failed: {}", connection.error().message()));
  connection->socket.limit_messages(relay_message_limit);
  return Relay(std::move(*connection), wait, err);
}

std::expected<Json, std::string> Relay::frame(platform::clock::Time deadline) {
  for (;;) {
    auto message = connection_.socket.read(deadline);
    if (!message) {
      if (message.error().kind == ws::Failure::Kind::Deadline) {
        return std::unexpected(fmt::format("the relay didn't answer within {} seconds", wait_.count()));
      }
      if (quorb::relay::ended(message.error())) return std::unexpected(std::string("the relay closed the connection"));
      return std::unexpected(fmt::format("the relay connection broke: {}", message.error().text));
    }
    switch (message->kind) {
      case ws::Opcode::Text: {
        auto value = platform::json::read_text(message->payload, platform::json::general_options());
        if (value) return std::move(*value);
        continue;
      }
      case ws::Opcode::Ping:
        // Answered as WebSocket asks, when the socket takes it; a failure shows on the next read.
        (void)connection_.socket.write(ws::Opcode::Pong, message->payload, deadline);
        continue;
      case ws::Opcode::Close:
        return std::unexpected(std::string("the relay closed the connection"));
      default:
        continue;
    }
  }
}

std::expected<Relay::Page, std::string> Relay::page(const Filter& filter) {
  ++subscription_count_;
  const std::string id = fmt::format("kb-{}-{}", platform::process::own_id(), subscription_count_);
  // One deadline bounds the request and its answer, so a page never waits longer
  // than the wait however the time splits between the two.
  const auto deadline = connection_.clock->now() + wait_;
  if (auto sent = quorb::relay::send(connection_, Json::array({"REQ", id, filter}), deadline); !sent) {
    return std::unexpected(sent.error().message());
  }
  Page page;
  for (;;) {
    auto next = frame(deadline);
    if (!next) return std::unexpected(std::move(next.error()));
    auto taken = take_page_frame(page, *next, id);
    if (!taken) continue;
    if (!*taken) return std::unexpected(std::move(taken->error()));
    (void)quorb::relay::send(connection_, Json::array({"CLOSE", id}), connection_.clock->now() + wait_);
    return page;
  }
}

std::optional<std::expected<void, std::string>> take_page_frame(Relay::Page& page, const Json& value,
                                                                std::string_view id) {
  if (!relay_frame_for(value, id)) return std::nullopt;
  const std::string_view type = relay_frame_type(value);
  if (type == "EVENT") {
    if (value.size() < 3) return std::nullopt;
    if (auto event = nostr::domain::event::Event::from_json(value[2])) page.events.push_back(std::move(*event));
    return std::nullopt;
  }
  if (type == "CLOSED") {
    const std::string reason = value.size() > 2 && value[2].is_string() ? value[2].get<std::string>() : "";
    return std::expected<void, std::string>(std::unexpect, fmt::format("the relay closed the query: {}", reason));
  }
  if (type == "EOSE") {
    page.hint = relay_end_hint(value);
    return std::expected<void, std::string>();
  }
  return std::nullopt;
}

std::expected<std::vector<nostr::domain::event::Event>, std::string> Relay::query(const Filter& filter) {
  std::unordered_set<std::string> seen;
  std::vector<nostr::domain::event::Event> result;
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
      if (bound) asked["until"] = *bound;
      auto got = page(asked);
      if (!got) return std::unexpected(std::move(got.error()));
      std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
      bool any_new = false;
      for (auto& event : got->events) {
        smallest = std::min(smallest, event.created_at);
        if (seen.insert(event.id).second) {
          result.push_back(std::move(event));
          any_new = true;
        }
      }
      const bool empty = got->events.empty();
      if (got->hint == Hint::Finish) break;
      if (got->hint == Hint::None) {
        if (empty || !any_new) break;
        bound = smallest;
        continue;
      }
      // "more"
      if (empty) {
        warn(current, "it said there were more, then sent none");
        break;
      }
      if (any_new) {
        bound = smallest;
        continue;
      }
      if (auto pieces = split(current)) {
        for (auto& piece : *pieces) stack.push_back(std::move(piece));
      } else {
        warn(current, "more of them share one second than one page holds");
      }
      break;
    }
  }
  return result;
}

std::expected<void, std::string> Relay::publish(const nostr::domain::event::Event& event) {
  const auto deadline = connection_.clock->now() + wait_;
  if (auto sent = quorb::relay::send(connection_, Json::array({"EVENT", event.to_json()}), deadline); !sent) {
    return std::unexpected(sent.error().message());
  }
  for (;;) {
    auto next = frame(deadline);
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto answer = take_publish_frame(*next, event.id)) return std::move(*answer);
  }
}

std::optional<std::expected<void, std::string>> take_publish_frame(const Json& value, std::string_view id) {
  if (!relay_frame_for(value, id) || relay_frame_type(value) != "OK") return std::nullopt;
  if (value.size() > 2 && value[2].is_boolean() && value[2].get<bool>()) return std::expected<void, std::string>();
  const std::string message = value.size() > 3 && value[3].is_string() ? value[3].get<std::string>() : "";
  if (message.starts_with("duplicate:")) return std::expected<void, std::string>();
  return std::expected<void, std::string>(std::unexpect, fmt::format("the relay refused it: {}", message));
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
