/*
 * Turns failures into display text. For an API error the text is built in layers: the body is
 * searched for a message, a list of validation entries is joined into one line, and compact JSON
 * stands in when nothing usable is found. The description, status and request id are then put
 * around it. The other error forms are formatted from their own fields, chosen by the kind, which
 * is the index of the form held. Texts are computed on request, except that a connection error
 * stores its text when it is made.
 */
#include "orwick/error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <type_traits>

#include "orwick/transport.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/variant_members.h"

namespace orwick::error {
namespace {

constexpr std::size_t fallback_limit = 200;

// The fallback message: the body as compact JSON, cut to 200 characters and an
// ellipsis when longer.
std::string fallback_message(const Json& body) {
  const std::string text = platform::json::compact(body);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Counting lead bytes alone makes the limit one of code points, and the cut lands just before
    // a lead byte, so no UTF-8 sequence is split. A text of exactly 200 characters never reaches
    // the cut.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (characters == fallback_limit) return text.substr(0, i) + "\u2026";
    ++characters;
  }
  return text;
}

// The pointer refers into `object` and is valid only while that value lives unchanged. Null covers
// a non-object, an absent member and a member of another type alike.
const Json* string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

// The first candidate of an object body's members, in the order the service puts
// its message; none when no member gives one.
std::optional<std::string> object_candidate(const Json& body) {
  // An empty string counts as found here: the later members are not tried, and `ApiError::message`
  // then falls back to the whole body.
  if (const Json* error = string_member(body, "error")) return error->get<std::string>();
  // An `error` object without a string `message` does not end the search; the top-level `message`
  // and `detail` still get their turn.
  if (const auto it = body.find("error"); it != body.end() && it->is_object()) {
    if (const Json* message = string_member(*it, "message")) return message->get<std::string>();
  }
  if (const Json* message = string_member(body, "message")) return message->get<std::string>();
  if (const Json* detail = string_member(body, "detail")) return detail->get<std::string>();
  const auto detail = body.find("detail");
  if (detail == body.end()) return std::nullopt;
  if (detail->is_object()) {
    if (const Json* message = string_member(*detail, "message")) return message->get<std::string>();
    return std::nullopt;
  }
  if (!detail->is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const Json& element : *detail) {
    auto described = describe_entry(element);
    // Entries without a string `msg` are left out and add no separator. Two entries described as
    // "name: required" and "too long" join to "name: required; too long".
    if (!described) continue;
    if (any) joined += "; ";
    joined += *described;
    any = true;
  }
  // `any` rather than `joined.empty()` decides, because an entry with an empty `msg` is still an
  // entry.
  if (!any) return std::nullopt;
  return joined;
}

std::optional<std::string_view> readable_request_id(const HeaderMap& headers) {
  return transport::header_text(headers, "x-vantelby-request-id");
}

}  // namespace

ResponseBody ResponseBody::json(nlohmann::ordered_json value) {
  return ResponseBody{ResponseBody::Json{platform::json::Box(std::move(value))}};
}

ResponseBody ResponseBody::text(std::string text) { return ResponseBody{ResponseBody::Text{std::move(text)}}; }

const nlohmann::ordered_json* ResponseBody::json_value() const {
  const auto* json = std::get_if<ResponseBody::Json>(&form);
  // Borrowed from this body, so the pointer must not outlive it.
  return json == nullptr ? nullptr : &*json->value;
}

const std::string* ResponseBody::text_value() const {
  const auto* text = std::get_if<ResponseBody::Text>(&form);
  return text == nullptr ? nullptr : &text->text;
}

ApiError::ApiError(std::string description_, std::uint16_t status_, HeaderMap headers_,
                   std::optional<ResponseBody> body_)
    : description(std::move(description_)), status(status_), headers(std::move(headers_)), body(std::move(body_)) {
  // Reads the member, as the parameter `headers_` has already been moved from. The id is copied
  // into a string of the error's own.
  if (auto id = readable_request_id(headers)) request_id = std::string(*id);
}

std::string ApiError::message() const {
  if (!body) return "status code (no body)";
  // A text body is returned as it is, even when empty.
  if (const std::string* text = body->text_value()) return *text;
  // A body that is not text holds JSON, so the pointer is not null here.
  const Json& value = *body->json_value();
  if (value.is_null()) return "status code (no body)";
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // An empty JSON string goes on to the fallback and shows as a pair of quotes; arrays, numbers
    // and booleans end there too.
    if (!s.empty()) return s;
  } else if (value.is_object()) {
    if (auto candidate = object_candidate(value); candidate && !candidate->empty()) return *candidate;
  }
  return fallback_message(value);
}

std::string ApiError::text() const {
  std::string out = fmt::format("{}: {} {}", description, status, message());
  if (request_id) out += fmt::format(" (request_id={})", *request_id);
  return out;
}

Error Error::connection(platform::http::Error cause) {
  std::string message = "connection error: " + cause.message();
  // Must be worked out, like the message, before `cause` is moved into the form below.
  const bool never_connected = cause.kind == platform::http::ErrorKind::Unreachable && !cause.head;
  return Error(Connection{std::move(message), std::move(cause), false, never_connected});
}

bool Error::never_connected() const {
  const auto* connection = get_if<Connection>();
  return connection != nullptr && connection->never_connected;
}

Error Error::sent() && {
  // Only a connection error carries the flag; other forms pass through unchanged. The call
  // consumes the error, so callers use the returned one.
  if (auto* connection = std::get_if<Connection>(&form_)) connection->never_connected = false;
  return std::move(*this);
}

std::string Error::message() const {
  // `kind()` casts the variant's index, so the enumerators of `Kind` and the alternatives of
  // `Form` must keep the same order; otherwise a case would ask for a form that is not held.
  switch (kind()) {
    case Kind::Invalid: return std::get<Invalid>(form_).message;
    case Kind::Question: {
      const auto& q = std::get<Question>(form_);
      if (q.name.empty()) return q.message;
      return fmt::format("question {}: {}", quote(q.name), q.message);
    }
    case Kind::Api: return std::get<Api>(form_).error.text();
    case Kind::Connection: return std::get<Connection>(form_).message;
    case Kind::Timeout:
      // Whole milliseconds rounded down, so a time-out under one millisecond reads as 0ms.
      return fmt::format("the request timed out after {}ms", std::get<Timeout>(form_).after.millis_text());
    case Kind::Decode:
      return fmt::format("the response has a missing or unreadable field at {}", quote(std::get<Decode>(form_).path));
    case Kind::WrongKind: {
      const auto& w = std::get<WrongKind>(form_);
      return fmt::format("answer {} is a {} answer, not a {} answer", quote(w.name), w.found, w.wanted);
    }
    case Kind::MissingAnswer:
      return fmt::format("the response has no answer named {}", quote(std::get<MissingAnswer>(form_).name));
  }
  return {};
}

std::string quote(std::string_view text) { return platform::text::debug_quoted(text); }

std::optional<std::string> describe_entry(const Json& entry) {
  const Json* msg = string_member(entry, "msg");
  if (msg == nullptr) return std::nullopt;
  std::string location;
  if (const auto loc = entry.find("loc"); loc != entry.end() && loc->is_array()) {
    bool first = true;
    for (const Json& part : *loc) {
      // Dropped wherever it occurs in the path, not just at the front: ["body", "items", 0,
      // "name"] becomes "items.0.name".
      if (part.is_string() && part.get_ref<const std::string&>() == "body") continue;
      // A flag, not a test for an empty `location`, so that a dot still follows a first part that
      // is an empty string.
      if (!first) location += '.';
      location += render_part(part);
      first = false;
    }
  }
  // Reached without a `loc` array, or when its parts were all "body" or rendered to nothing.
  if (location.empty()) return msg->get<std::string>();
  return location + ": " + msg->get<std::string>();
}

std::string render_part(const Json& part) {
  // Taken directly because compact JSON would put quotes around it.
  if (part.is_string()) return part.get<std::string>();
  return platform::json::compact(part);
}

}  // namespace orwick::error

// Moving an error never throws, so vectors of errors and of results move them.
static_assert(std::is_nothrow_move_constructible_v<orwick::error::Error::Form> &&
              std::is_nothrow_move_assignable_v<orwick::error::Error::Form>);

// The forms' copies, moves and destruction, compiled here once.
template class platform::Variant<orwick::error::Error::Invalid, orwick::error::Error::Question,
                                 orwick::error::Error::Api, orwick::error::Error::Connection,
                                 orwick::error::Error::Timeout, orwick::error::Error::Decode,
                                 orwick::error::Error::WrongKind, orwick::error::Error::MissingAnswer>;
