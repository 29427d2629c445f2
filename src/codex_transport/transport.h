#pragma once
// The contract of the model transports that speak the Responses API: one request
// in, one finished reply or one failure out.
//
// `Transport` is the interface (an abstract class held by pointer); `Request`,
// `Reply`, `Usage` and `FunctionCall` are the plain records it carries, and
// `TransportError` is its failure, whose `display` is the text a person sees and
// whose `transient` says whether another attempt is worth making. A transport may
// serve several requests at once from different threads; the records are values.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_transport/codex.h"

namespace codex_transport::transport {

using Json = nlohmann::ordered_json;

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_tokens = 0;  // the part of the input read from the prompt cache
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// One Responses request, built in full by the caller.
struct Request {
  std::string model;
  std::string instructions;
  std::vector<Json> input;  // items in the Responses API's form
  std::vector<Json> tools;
  std::string cache_key;
  std::optional<std::string> effort;
  std::shared_ptr<const Json> format;  // the output text format; none when null
  bool parallel_tools = false;
};

struct FunctionCall {
  std::string call_id;
  std::string name;
  std::string arguments;  // JSON text, not parsed
};

// One finished reply.
struct Reply {
  std::string model;  // as the endpoint reported it; empty when it reported none
  std::vector<Json> output;
  std::optional<std::string> id;
  Usage usage;
};

class TransportError {
 public:
  enum class Kind { Login, Status, Unreachable, Stream, Failed, Incomplete, Reported };

  static TransportError login(codex::LoginError error);
  // The endpoint answered outside 200..299; `body` is an excerpt of its body.
  static TransportError status(std::uint16_t status, std::string body);
  static TransportError unreachable(std::string message);
  static TransportError stream(std::string message);
  static TransportError failed(std::string reason);
  static TransportError incomplete(std::string reason);
  static TransportError reported(TransportError inner, Usage usage);

  Kind kind() const { return kind_; }
  std::uint16_t http_status() const { return status_; }
  // The body excerpt (Status), the message (Unreachable, Stream) or the reason
  // (Failed, Incomplete).
  const std::string& text() const { return text_; }
  const std::optional<codex::LoginError>& login_error() const { return login_; }
  const TransportError* inner() const { return inner_.get(); }
  const Usage& usage() const { return usage_; }

  // "the Codex login can't be used: {}", "the provider returned HTTP {}: {}", "the
  // request couldn't be sent (no connection): {}", "the response stream stopped
  // early: {}", "the response failed: {}", "the response is incomplete: {}", or
  // "{} (it reported {} input and {} output tokens)".
  std::string display() const;
  // Whether another attempt is worth making: no connection, a stream that stopped
  // early, a status of 500 or more, and a 429 whose body is not a usage limit.
  bool transient() const;

 private:
  Kind kind_ = Kind::Stream;
  std::uint16_t status_ = 0;
  std::string text_;
  std::optional<codex::LoginError> login_;
  std::shared_ptr<const TransportError> inner_;
  Usage usage_;
};

// A callback that receives each text delta of a streamed reply as it arrives.
using Deltas = std::function<void(std::string_view)>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<Reply, TransportError> respond(const Request& request) = 0;
  virtual std::expected<Reply, TransportError> respond_streaming(const Request& request, const Deltas& deltas) = 0;
};

}  // namespace codex_transport::transport
