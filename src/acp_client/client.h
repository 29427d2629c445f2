#pragma once
// The JSON-RPC client over one running agent program: requests go to the agent's
// standard input as one compact JSON object per line, and the agent's standard
// output is read line by line until the reply with the request's id comes back.
//
// While a request waits, the client serves what the agent sends through the
// caller's `Handler` (session updates, permission requests, other notices and
// calls), watches a silence limit (a request fails only when no usable line comes
// within it), and asks the caller's stop probe every 100 ms, however often lines
// arrive. A prompt turn sends "session/cancel" once when the probe turns true and
// gives the agent a grace to end the turn.
//
// Writing never blocks: the agent's standard input is non-blocking, and what its
// pipe does not take at once waits in an outbox, written while the request reads
// the agent's output, under the same silence limit and stop probe. So an agent
// that stops reading (a large prompt, an agent asleep) cannot hold a request past
// its limits, and an agent that writes while it is written to cannot deadlock it.
// Lines always go out whole and in order; bytes still in the outbox when a request
// ends go out first during the next one.
//
// One request is in flight at a time, and the client owns no thread: reading,
// dispatching to the handler and writing all happen inside `request`, on the
// caller's thread. A line is held whole in memory up to `wire::max_line` bytes; a
// longer one fails the request, so an agent that floods its output cannot grow
// memory without bound. Errors are values; nothing is logged or retried, and a
// failed request leaves the client usable (a late reply is passed over by its id).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "acp_client/wire.h"
#include "platform/clock.h"
#include "platform/fd.h"

namespace acp_client::client {

using Json = nlohmann::ordered_json;

// The failure of one exchange with the agent.
class ClientError {
 public:
  enum class Kind { Exited, Streams, Refused, Shape, Silent, Stopped };

  static ClientError exited() { return ClientError(Kind::Exited); }
  static ClientError streams(std::string text);
  static ClientError refused(std::string method, wire::RpcError error);
  static ClientError shape(std::string method);
  static ClientError silent(std::string method, std::uint64_t seconds);
  static ClientError stopped() { return ClientError(Kind::Stopped); }

  Kind kind() const { return kind_; }
  // The method of a refused, wrong-shaped or silent request.
  const std::string& method() const { return method_; }
  // The agent's error of a refused request.
  const std::optional<wire::RpcError>& error() const { return error_; }
  // The display text.
  std::string to_string() const;

 private:
  explicit ClientError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::string method_;
  std::optional<wire::RpcError> error_;
  std::uint64_t seconds_ = 0;
};

// A failed write to the agent's standard input: a broken pipe is `Exited`, any
// other error "the agent stopped reading: {}".
ClientError write_failed(const std::error_code& error);

// An answer to a permission request that the handler gives later: the client
// calls it and waits for its result, reading nothing meanwhile.
using Deferred = std::function<wire::PermissionAnswer()>;

// What the caller supplies to serve the agent during a request. Called only on the
// thread that runs the request, one call at a time, in the order lines arrive.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void update(wire::Update update) = 0;
  virtual wire::PermissionAnswer permission(const wire::PermissionRequest& request) = 0;
  virtual std::optional<Deferred> permission_later(const wire::PermissionRequest& request) = 0;
  virtual void notification(std::string_view method, const Json& params) = 0;
  virtual std::variant<Json, wire::RpcError> reverse(std::string_view method, const Json& params) = 0;
};

// The handler that takes no part: drops updates and notices, refuses permission
// (the first refusing option, else cancelled) and answers every other call with
// "method not found".
class Ignore final : public Handler {
 public:
  void update(wire::Update update) override;
  wire::PermissionAnswer permission(const wire::PermissionRequest& request) override;
  std::optional<Deferred> permission_later(const wire::PermissionRequest& request) override;
  void notification(std::string_view method, const Json& params) override;
  std::variant<Json, wire::RpcError> reverse(std::string_view method, const Json& params) override;
};

// The bounds of one request.
struct Wait {
  // Present only for a prompt turn: the session to cancel and the grace for the
  // turn to end after "session/cancel".
  struct Cancel {
    std::string session_id;
    platform::clock::Duration grace{};
  };

  // The longest time without a usable line while the request is pending.
  platform::clock::Duration silence = std::chrono::seconds(60);
  // True: the caller wants the request given up. Empty: never.
  std::function<bool()> stop;
  std::optional<Cancel> cancel;
};

class Client {
 public:
  // Takes over the agent's standard output (read end) and standard input (write
  // end). Deadlines are read off `clock`, which must outlive the client.
  Client(platform::Fd output, platform::Fd input, const platform::clock::Clock& clock = platform::clock::real());
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Queues one compact JSON line and writes what the pipe takes now.
  std::expected<void, ClientError> write(const Json& value);
  std::expected<void, ClientError> notify(std::string_view method, Json params);
  // The reply's result, or the error that ended the request.
  std::expected<Json, ClientError> request(std::string_view method, Json params, Handler& handler, const Wait& wait);
  // `request`, its result read by `read`; a result that does not read is `Shape`.
  template <class T>
  std::expected<T, ClientError> typed(std::string_view method, Json params, Handler& handler, const Wait& wait,
                                      wire::Read<T> (*read)(const Json&));

  // The opening requests, served by `Ignore`.
  std::expected<wire::Initialized, ClientError> initialize(const Wait& wait);
  std::expected<void, ClientError> authenticate(std::string_view method_id, const Wait& wait);
  std::expected<wire::Opened, ClientError> new_session(std::string_view cwd, const std::optional<Json>& meta,
                                                       const Wait& wait);
  std::expected<wire::Opened, ClientError> load_session(std::string_view session_id, std::string_view cwd,
                                                        const Wait& wait);
  std::expected<void, ClientError> set_mode(std::string_view session_id, std::string_view mode_id, const Wait& wait);

  // The id of the last request sent (0 before the first).
  std::uint64_t last_id() const { return next_id_; }

 private:
  class Lines;
  std::expected<Json, ClientError> exchange(std::string_view method, Json params, Handler& handler, const Wait& wait);
  // Writes what the input pipe takes now of the outbox.
  std::expected<void, ClientError> send();

  std::unique_ptr<Lines> lines_;
  platform::Fd input_;
  std::string outbox_;    // lines not yet taken by the pipe
  std::size_t sent_ = 0;  // bytes of the outbox already written
  std::uint64_t next_id_ = 0;
  const platform::clock::Clock* clock_;
};

}  // namespace acp_client::client
