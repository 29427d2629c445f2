#pragma once
// The one error type of the decision-service client. Every operation of the client
// that can fail fails with an `Error`, from building a client to checking the
// answers of a response, and `message()` is the exact text the rest of the program
// shows and logs. Callers tell the forms apart through `kind()` and `get_if`; the
// retry policy decides by the form, the decision routes read an API error's status,
// body and request id.
//
// An `ApiError` is made from one HTTP response whose status is not a success; its
// text starts with the prepared request's description and carries the service's
// own message, picked out of the body by `ApiError::message`.
//
// Errors are plain values, made once and never changed; they may be copied to and
// read from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orwick/duration.h"
#include "platform/http.h"
#include "platform/json_box.h"
#include "platform/variant.h"

namespace orwick::error {

using Json = nlohmann::ordered_json;
using HeaderMap = platform::http::HeaderMap;
using duration::Duration;

// A response body kept for diagnosis: its JSON value, or its text with invalid UTF-8
// replaced by U+FFFD. `transport::parse_body` decides which.
struct ResponseBody {
  struct Json {
    platform::json::Box value;
    bool operator==(const Json&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  std::variant<Json, Text> form;

  static ResponseBody json(nlohmann::ordered_json value);
  static ResponseBody text(std::string text);
  // The JSON value, or null for a text body.
  const nlohmann::ordered_json* json_value() const;
  const std::string* text_value() const;
  bool operator==(const ResponseBody&) const = default;
};

struct ApiError {
  std::string description;  // "POST https://host/v1/kelthorne"
  std::uint16_t status = 0;
  HeaderMap headers;  // all of the response's, repeats kept
  std::optional<std::string> request_id;
  std::optional<ResponseBody> body;

  // Reads the request id from the headers.
  ApiError(std::string description, std::uint16_t status, HeaderMap headers, std::optional<ResponseBody> body);

  // The service's message, picked from the body (computed anew on every call).
  std::string message() const;
  // "{description}: {status} {message}", then " (request_id={id})" when there is one.
  std::string text() const;
};

class Error {
 public:
  struct Invalid {
    std::string message;
  };
  struct Question {
    std::string name;
    std::string message;
  };
  struct Api {
    ApiError error;
  };
  struct Connection {
    std::string message;
    std::optional<platform::http::Error> cause;
    // From a route whose own decision service is out of reach
    // (`exchange::Failure::Unreachable::service_down`).
    bool service_down = false;
    // No attempt of the call made a connection: nothing was sent
    // (`exchange::Failure::Unreachable::never_connected`, or an unreachable cause).
    bool never_connected = false;
  };
  struct Timeout {
    Duration after;
  };
  struct Decode {
    std::string path;
    std::optional<std::string> request_id;
    std::optional<ResponseBody> body;
    std::uint16_t status = 0;
  };
  struct WrongKind {
    std::string name;
    std::string_view found;  // "noul", "choice" or "score"
    std::string_view wanted;
  };
  struct MissingAnswer {
    std::string name;
  };

  enum class Kind { Invalid, Question, Api, Connection, Timeout, Decode, WrongKind, MissingAnswer };
  // Copied, moved and destroyed by code compiled once, in error.cpp: an error
  // passes through nearly every source of the client and its users.
  using Form = platform::Variant<Invalid, Question, Api, Connection, Timeout, Decode, WrongKind, MissingAnswer>;

  Error(Invalid form) : form_(std::move(form)) {}
  Error(Question form) : form_(std::move(form)) {}
  Error(Api form) : form_(std::move(form)) {}
  Error(ApiError error) : form_(Api{std::move(error)}) {}
  Error(Connection form) : form_(std::move(form)) {}
  Error(Timeout form) : form_(form) {}
  Error(Decode form) : form_(std::move(form)) {}
  Error(WrongKind form) : form_(std::move(form)) {}
  Error(MissingAnswer form) : form_(std::move(form)) {}

  // `Error::Invalid` with the message alone.
  static Error invalid(std::string message) { return Error(Invalid{std::move(message)}); }
  // "connection error: {}" with the HTTP client's text, keeping the error as cause;
  // `never_connected` when it reached no one (unreachable, no head).
  static Error connection(platform::http::Error cause);

  Kind kind() const { return static_cast<Kind>(form_.index()); }
  const Form& form() const { return form_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&form_);
  }

  // The display text.
  std::string message() const;
  // Whether the call never made a connection, so that nothing of it was sent: a
  // `Connection` with `never_connected`.
  bool never_connected() const;
  // The same error, no longer saying that nothing was sent (an earlier attempt of
  // the call may have been).
  Error sent() &&;

 private:
  Form form_;
};

// A name or path as error texts show it: in double quotes, with `"` `\` tab CR LF
// and NUL escaped and other invisible characters as \u{hex}.
std::string quote(std::string_view text);

// One element of a validation list ("detail": [{"loc": [...], "msg": "..."}]) as
// "loc.path: msg", or the msg alone; none when the element has no string "msg".
std::optional<std::string> describe_entry(const nlohmann::ordered_json& entry);

// A location element: a string unchanged, anything else as compact JSON.
std::string render_part(const nlohmann::ordered_json& part);

}  // namespace orwick::error
