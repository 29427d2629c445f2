#pragma once
// What every route to the OpenAI Responses API shares: the `Transport` interface
// (one request in, one finished reply or one failure out), the records it carries,
// and `TransportError` with its rule for which failures are worth another attempt.
//
// Transports never retry by themselves; the callers that retry (the one-shot
// exchange) ask `TransportError::transient`. The records are plain values. A
// transport may serve several requests at once, each on its caller's thread; the
// delta callback of `respond_streaming` runs on that thread, never concurrently
// with itself.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_box.h"
#include "platform/one_of.h"

namespace codex_transport::codex {
class LoginError;
}

namespace codex_transport::transport {

using Json = nlohmann::ordered_json;

// One Responses request, built in full by the caller; transports send it as it is.
struct Request {
  std::string model;
  std::string instructions;
  std::vector<Json> input;  // input items in the Responses API's form
  std::vector<Json> tools;  // tool definitions in the Responses API's form
  std::string cache_key;
  std::optional<std::string> effort;
  std::optional<platform::json::Box> format;  // the output text format
  bool parallel_tools = false;

  // The byte size the price bound counts as input tokens: the texts, plus the
  // compact JSON of `input` and `tools` (each as one array) and of `format`.
  std::uint64_t text_bytes() const;
};

// Token counts; a count the endpoint did not report is 0.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_tokens = 0;  // the part of the input read from the prompt cache
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;

  // Count by count, saturating at the largest value.
  Usage& operator+=(const Usage& other);
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct FunctionCall {
  std::string call_id;
  std::string name;
  std::string arguments;  // JSON text, not parsed
};

// One finished reply.
struct Reply {
  std::string model;         // empty when the endpoint reported none
  std::vector<Json> output;  // output items, in the order they were completed
  std::optional<std::string> id;
  Usage usage;

  // The texts of the "message" items' content, joined with one line feed.
  std::string text() const;
  // The "function_call" items, in output order.
  std::vector<FunctionCall> calls() const;
};

class TransportError;

// The records a `TransportError` can be, and their kinds in the same order.
struct TransportErrorCases {
  struct Login {
    std::shared_ptr<const codex::LoginError> error;
  };
  struct Status {
    std::uint16_t status = 0;
    std::string excerpt;  // at most 400 characters of the body
  };
  struct Unreachable {
    std::string message;
  };
  struct Stream {
    std::string message;
  };
  struct Failed {
    std::string reason;
  };
  struct Incomplete {
    std::string reason;
  };
  struct Reported {
    std::shared_ptr<const TransportError> inner;
    Usage usage;  // what the failed response reported
  };
  enum class Kind { Login, Status, Unreachable, Stream, Failed, Incomplete, Reported };
};

class TransportError
    : public TransportErrorCases,
      public platform::OneOf<TransportErrorCases::Kind, TransportErrorCases::Login, TransportErrorCases::Status,
                             TransportErrorCases::Unreachable, TransportErrorCases::Stream, TransportErrorCases::Failed,
                             TransportErrorCases::Incomplete, TransportErrorCases::Reported> {
 public:
  using OneOf::OneOf;
  static TransportError login(codex::LoginError error);
  static TransportError reported(TransportError inner, Usage usage);

  // The display text: "the provider returned HTTP 503: ...".
  std::string message() const;
  // Worth another attempt: a status of 500 or more; a 429 whose excerpt is not a
  // usage-limit body; a stream that stopped early. Not a connection never made
  // (`Unreachable`), which another attempt at once would meet again.
  bool transient() const;
};

// Receives each text delta and function-call-arguments delta as it arrives.
using OnDelta = std::function<void(std::string_view)>;

template <class T>
using Result = std::expected<T, TransportError>;

class Transport {
 public:
  virtual ~Transport() = default;

  // The reply to `request`. A stop request ends the exchange early with a failure.
  // By default, `respond_streaming` with a callback that ignores what it gets.
  virtual Result<Reply> respond(const Request& request, std::stop_token stop = {}) const;
  // The same, handing every delta to `on_delta` in arrival order while the reply
  // streams in; the finished reply does not depend on the callback.
  virtual Result<Reply> respond_streaming(const Request& request, const OnDelta& on_delta,
                                          std::stop_token stop = {}) const = 0;
};

}  // namespace codex_transport::transport
