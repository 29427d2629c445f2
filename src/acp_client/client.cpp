/*
 * Sends JSON-RPC requests to an agent over a pair of pipes and serves whatever the agent sends
 * until the matching reply arrives. The opening requests build their parameters and go through
 * `typed` or straight to `exchange`, whose single loop does all the waiting. Each turn of that
 * loop takes one buffered line from `Lines`, dispatches it, checks the deadlines, and polls only
 * when no complete line is left. Outgoing lines share one outbox, which `write` appends to and
 * `send` drains, also from inside the loop. Input buffer, outbox and id counter outlive a request,
 * so the next one continues where the last stopped.
 */
#include "acp_client/client.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/text.h"

namespace acp_client::client {

namespace client_detail {

using platform::clock::Duration;
using platform::clock::Time;

// Also the longest planned sleep in `exchange`, since each poll wakes no later than the next tick.
constexpr Duration tick = std::chrono::milliseconds(100);
// The outbox's memory kept between writes; a larger one is given back once sent.
constexpr std::size_t kept_outbox_bytes = 65'536;
constexpr std::size_t read_chunk = 8192;
// Cuts the reason only in `to_string`; `error()` still returns the agent's error whole.
constexpr std::size_t refusal_reason_bytes = 300;

// `from` + `span`, stopping at the clock's end instead of wrapping.
Time later(Time from, Duration span) {
  // A zero or negative span yields `from` itself, a deadline that is due at once. The room left
  // before the clock's end is compared before adding, so the sum cannot overflow: with 5 s left
  // and a span of 10 s the result is `Time::max()`.
  if (span <= Duration::zero()) return from;
  if (Time::max() - from < span) return Time::max();
  return from + span;
}

// Folding edits its argument in place, so it runs on a copy and the message being dispatched stays
// unchanged.
Json folded(const Json& value) {
  Json copy = value;
  platform::json::fold_duplicates(copy);
  return copy;
}


}  // namespace client_detail

namespace cd = client_detail;

// ---- errors ----

ClientError ClientError::streams(std::string text) {
  ClientError e(Kind::Streams);
  e.text_ = std::move(text);
  return e;
}

ClientError ClientError::refused(std::string method, wire::RpcError error) {
  ClientError e(Kind::Refused);
  e.method_ = std::move(method);
  e.error_ = std::move(error);
  return e;
}

ClientError ClientError::shape(std::string method) {
  ClientError e(Kind::Shape);
  e.method_ = std::move(method);
  return e;
}

ClientError ClientError::silent(std::string method, std::uint64_t seconds) {
  ClientError e(Kind::Silent);
  e.method_ = std::move(method);
  e.seconds_ = seconds;
  return e;
}

// `error_` is read without a test because `refused` is the one factory that makes this kind, and
// it fills the field. `Stopped` leaves the switch for the final return; without a default label, a
// compiler can warn when a new kind is not handled.
std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::Exited: return "the agent exited before it answered";
    case Kind::Streams: return fmt::format("the agent's streams failed: {}", text_);
    case Kind::Refused: {
      const std::string reason = error_->reason();
      return fmt::format("the agent refused `{}`: {} ({})", method_,
                         platform::text::first_bytes(reason, cd::refusal_reason_bytes), error_->code);
    }
    case Kind::Shape: return fmt::format("the agent's reply to `{}` has the wrong shape", method_);
    case Kind::Silent: return fmt::format("the agent wrote nothing on `{}` for {} s", method_, seconds_);
    case Kind::Stopped: break;
  }
  return "stopped before the agent answered";
}

ClientError write_failed(const std::error_code& error) {
  if (error == std::errc::broken_pipe) return ClientError::exited();
  return ClientError::streams(fmt::format("the agent stopped reading: {}", platform::files::io_error_text(error)));
}

// ---- the handler that takes no part ----

void Ignore::update(wire::Update) {}

// Picks an option that the request itself offers as a refusal; when there is none, the answer is a
// cancellation, so permission is not granted either way.
wire::PermissionAnswer Ignore::permission(const wire::PermissionRequest& request) {
  if (auto option = request.reject()) return wire::PermissionAnswer::select(std::string(*option));
  return wire::PermissionAnswer::cancelled();
}

// An empty result makes `permission_outcome` fall through to `permission`.
std::optional<Deferred> Ignore::permission_later(const wire::PermissionRequest&) { return std::nullopt; }

void Ignore::notification(std::string_view, const Json&) {}

std::variant<Json, wire::RpcError> Ignore::reverse(std::string_view method, const Json&) {
  return wire::RpcError::method_not_found(method);
}

// ---- the line reader ----

// Lines of the agent's standard output, read 8,192 bytes at a time from a
// non-blocking pipe. A line is handed out as a view into the buffer, valid until
// the next `fill`. At most one line over the limit is ever buffered: once one is
// seen, its bytes are dropped up to its line end.
class Client::Lines {
 public:
  // `None` asks the caller to `fill` and try again. `End` comes only once a final line without a
  // line end has been handed out. `Oversized` and `Invalid` concern one line, which is consumed,
  // so reading can go on behind it.
  enum class Next { Line, None, End, Oversized, Invalid };

  explicit Lines(platform::Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  Next next(std::string_view& line) {
    const std::string_view rest = std::string_view(buffer_).substr(start_);
    // Bytes already looked at hold no line end: a long line is scanned once.
    const std::size_t end = rest.find('\n', std::min(scanned_, rest.size()));
    if (end != std::string_view::npos) {
      line = rest.substr(0, end);
      // Drops the carriage return of a CRLF ending before the length is checked, so it does not
      // count towards the limit.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The line is consumed before it is judged, so a rejected one is not met again by the next
      // call. `scanned_` counts from `start_` and therefore restarts at zero.
      start_ += end + 1;
      scanned_ = 0;
      return checked(line);
    }
    scanned_ = rest.size();
    // The extra byte leaves room for a carriage return whose line feed has not arrived yet. From
    // `max_line` + 2 bytes on, the line is too long even after that byte is taken off.
    if (rest.size() > wire::max_line + 1) {
      buffer_.clear();
      start_ = 0;
      scanned_ = 0;
      skipping_ = true;
      return Next::Oversized;
    }
    // With the stream still open, an unfinished line stays buffered. After its end, the leftover
    // bytes count as a last line, and the following call finds nothing and reports `End`.
    if (!end_) return Next::None;
    if (rest.empty()) return Next::End;
    line = rest;
    start_ = buffer_.size();
    scanned_ = 0;
    return checked(line);
  }

  // One read: what the pipe holds now (nothing when it would block).
  std::expected<void, std::error_code> fill() {
    if (end_) return {};
    // Consumed bytes are removed only when the buffer is used up or 65,536 of them have gathered,
    // so the remainder is not moved for every short line. `scanned_` stays right because it is
    // relative to `start_`.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= 65'536)) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t old = buffer_.size();
    // The buffer grows by a full chunk before the read and is cut back to what arrived: 100 bytes
    // read leave `old` + 100, and an end or error leaves `old`.
    buffer_.resize(old + cd::read_chunk);
    const ssize_t n = ::read(fd_.get(), buffer_.data() + old, cd::read_chunk);
    // Saved at once, because the resize below may change `errno`.
    const int error = errno;
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) end_ = true;
    if (n < 0) {
      // An empty pipe or an interrupting signal is not a failure; the caller polls again.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return {};
      return std::unexpected(std::error_code(error, std::generic_category()));
    }
    if (skipping_) skip_rest_of_line();
    return {};
  }

 private:
  static Next checked(std::string_view line) {
    if (line.size() > wire::max_line) return Next::Oversized;
    if (!platform::text::is_utf8(line)) return Next::Invalid;
    return Next::Line;
  }

  // Runs after each read while an oversized line is being dropped. Without a line end, everything
  // buffered belongs to that line and goes. With `abc` then a line feed then `{}`, `start_`
  // becomes 4 and `{}` begins the next line.
  void skip_rest_of_line() {
    scanned_ = 0;
    const std::size_t end = buffer_.find('\n', start_);
    if (end == std::string::npos) {
      buffer_.clear();
      start_ = 0;
      return;
    }
    start_ = end + 1;
    skipping_ = false;
  }

  platform::Fd fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes from `start_` on known to hold no line end
  // Set when a read returns zero bytes; complete lines may still be buffered, so `next` looks at
  // it last.
  bool end_ = false;
  bool skipping_ = false;
};

// ---- the client ----

Client::Client(platform::Fd output, platform::Fd input, const platform::clock::Clock& clock)
    : lines_(std::make_unique<Lines>(std::move(output))), input_(std::move(input)), clock_(&clock) {
  // Writes never block: what the pipe does not take waits in the outbox. Should
  // this fail, writes block as the pipe requires.
  if (input_) (void)platform::process::set_nonblocking(input_.get());
}
// Defaulted here and not in the header, because destroying or replacing the `unique_ptr` needs the
// full definition of `Lines`.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Success means queued, not delivered. The whole line joins the outbox before any byte is sent, so
// a partial write cannot mix two messages.
std::expected<void, ClientError> Client::write(const Json& value) {
  platform::json::append_compact(outbox_, value);
  outbox_.push_back('\n');
  return send();
}

std::expected<void, ClientError> Client::send() {
  // `sent_` marks how far the pipe has taken the outbox. A write that takes nothing ends the
  // attempt without error, and `exchange` resumes from the same offset when poll reports room. The
  // buffer is cleared only after its last byte has gone.
  while (sent_ < outbox_.size()) {
    auto taken = platform::process::write_some(input_.get(), std::string_view(outbox_).substr(sent_));
    if (!taken) return std::unexpected(write_failed(taken.error()));
    if (*taken == 0) return {};
    sent_ += *taken;
  }
  outbox_.clear();
  sent_ = 0;
  if (outbox_.capacity() > cd::kept_outbox_bytes) outbox_.shrink_to_fit();
  return {};
}

std::expected<void, ClientError> Client::notify(std::string_view method, Json params) {
  return write(wire::notification(method, params));
}

namespace client_detail {

// What one dispatched message did to the pending request: nothing, or its end.
using Ended = std::optional<std::expected<Json, ClientError>>;

// Parameters that do not read are answered with -32602, the JSON-RPC code for invalid params, and
// the handler is not asked. Otherwise `permission_later` has the first say, and `permission` is
// called only when it returns nothing.
std::variant<Json, wire::RpcError> permission_outcome(const Json& params, Handler& handler) {
  auto request = wire::read_permission_request(params);
  if (!request) return wire::RpcError(-32602, "invalid permission request");
  if (auto later = handler.permission_later(*request)) return (*later)().to_value();
  return handler.permission(*request).to_value();
}

}  // namespace client_detail

std::expected<Json, ClientError> Client::exchange(std::string_view method, Json params, Handler& handler,
                                                  const Wait& wait) {
  // Incremented first, so the first request carries id 1 and 0 is left to mean that none was sent.
  // An id is used up even if the write fails, which keeps late replies apart from newer requests.
  const std::uint64_t id = ++next_id_;
  if (auto written = write(wire::request(id, method, params)); !written) return std::unexpected(written.error());
  const auto& clock = *clock_;
  // Used only for the error text. It is cut to whole seconds, so 1,500 ms reads as 1, and a
  // negative limit becomes 0 instead of a huge unsigned number.
  const auto silence_seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wait.silence).count()));
  const auto began = clock.now();
  cd::Time silence_at = cd::later(began, wait.silence);
  // The stop probe is asked every 100 ms, whether or not lines arrive.
  cd::Time tick_at = cd::later(began, cd::tick);
  // Empty until "session/cancel" is sent; from then on it is both the deadline of the grace and
  // the sign that cancelling has been done.
  std::optional<cd::Time> cancel_at;

  // An empty result keeps the loop waiting; a filled one is the outcome of the whole exchange.
  // Calls from the agent are answered under the agent's own id, with either a result or an error,
  // and a failed answer ends the request.
  auto dispatch = [&](wire::Incoming& incoming) -> cd::Ended {
    if (auto* call = std::get_if<wire::Request>(&incoming)) {
      std::variant<Json, wire::RpcError> outcome = call->method == "session/request_permission"
                                                       ? cd::permission_outcome(*call->params, handler)
                                                       : handler.reverse(call->method, cd::folded(*call->params));
      if (auto written = write(wire::reply(*call->id, std::move(outcome))); !written) {
        return std::unexpected(written.error());
      }
      return std::nullopt;
    }
    if (auto* notice = std::get_if<wire::Notification>(&incoming)) {
      if (notice->method == "session/update") {
        // An update that does not parse is dropped without ending the request.
        if (auto parsed = wire::parse_update(*notice->params)) handler.update(std::move(parsed->second));
      } else {
        handler.notification(notice->method, cd::folded(*notice->params));
      }
      return std::nullopt;
    }
    auto& reply = std::get<wire::Reply>(incoming);
    if (!wire::id_is(*reply.id, id)) return std::nullopt;
    if (auto* error = std::get_if<wire::RpcError>(&reply.outcome)) {
      return std::unexpected(ClientError::refused(std::string(method), std::move(*error)));
    }
    return std::get<wire::Box>(reply.outcome).get();
  };

  // The deadlines and the stop probe, after every line and every wait: a line
  // already read is taken before a deadline that has passed.
  auto check_time = [&]() -> cd::Ended {
    const auto now = clock.now();
    // Comes before the silence check, so when both deadlines have passed the result is `Stopped`.
    if (cancel_at && now >= *cancel_at) return std::unexpected(ClientError::stopped());
    if (now >= silence_at) return std::unexpected(ClientError::silent(std::string(method), silence_seconds));
    if (now < tick_at) return std::nullopt;
    // Counted from now and not from the missed tick, so a slow handler causes no burst of probes:
    // a tick due at 100 ms but checked at 350 ms is next due at 450 ms.
    tick_at = cd::later(now, cd::tick);
    // After a cancel the probe is no longer asked. The test for an empty `stop` must precede the
    // call, since calling an empty `std::function` throws.
    if (cancel_at || !wait.stop || !wait.stop()) return std::nullopt;
    if (!wait.cancel) return std::unexpected(ClientError::stopped());
    Json cancel = Json::object();
    cancel["sessionId"] = wait.cancel->session_id;
    if (auto sent = notify("session/cancel", std::move(cancel)); !sent) return std::unexpected(sent.error());
    // The loop goes on after this, so a reply that arrives within the grace is still returned as
    // the ordinary result.
    cancel_at = cd::later(now, wait.cancel->grace);
    return std::nullopt;
  };

  for (;;) {
    std::string_view line;
    // Buffered lines come before any poll, because poll sees only the pipe and would sleep while a
    // complete line sits in memory.
    const auto next = lines_->next(line);
    switch (next) {
      case Lines::Next::Line: {
        auto incoming = wire::classify(line);
        // Leaves only the switch. The line has not renewed the silence deadline, so an agent
        // writing nothing but unusable lines still runs into it.
        if (!incoming) break;
        silence_at = cd::later(clock.now(), wait.silence);
        if (auto ended = dispatch(*incoming)) return std::move(*ended);
        break;
      }
      case Lines::Next::Oversized: return std::unexpected(ClientError::streams("the agent wrote an oversized line"));
      case Lines::Next::Invalid:
        return std::unexpected(
            ClientError::streams("the agent's output could not be read: stream did not contain valid UTF-8"));
      case Lines::Next::End: return std::unexpected(ClientError::exited());
      case Lines::Next::None: break;
    }
    if (auto ended = check_time()) return std::move(*ended);
    // The next line is tried without sleeping, but only after `check_time`, so a steady stream of
    // lines cannot starve the stop probe.
    if (next == Lines::Next::Line) continue;

    // Nothing left to read: wait for output, room in the input pipe for what is
    // still to be written, or the next deadline.
    cd::Time wake = std::min(silence_at, tick_at);
    if (cancel_at) wake = std::min(wake, *cancel_at);
    const auto timer = clock.timer(wake);
    const bool writing = sent_ < outbox_.size();
    // Poll skips a negative descriptor. Room in the pipe is asked for only while bytes wait;
    // otherwise a writable pipe would wake the loop at once, again and again.
    pollfd fds[3] = {{lines_->fd(), POLLIN, 0}, {writing ? input_.get() : -1, POLLOUT, 0}, {timer->fd(), POLLIN, 0}};
    // A timer without a descriptor is left out of the set, and the timeout bounds the wait
    // instead. Its `revents` then keeps the initial zero.
    const int ready = ::poll(fds, timer->fd() >= 0 ? 3 : 2, timer->poll_timeout());
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(ClientError::streams(
          fmt::format("the agent's output could not be read: {}",
                      platform::files::io_error_text(std::error_code(errno, std::generic_category())))));
    }
    // A timeout or an interrupting signal goes back to the top, where `check_time` decides whether
    // a deadline has passed.
    if (ready <= 0) continue;
    if (fds[2].revents != 0) timer->clear();
    // Any event counts, not just the one asked for: poll also reports errors and hang-ups, and the
    // write or read that follows turns them into a result.
    if (fds[1].revents != 0) {
      if (auto sent = send(); !sent) return std::unexpected(sent.error());
    }
    if (fds[0].revents != 0) {
      // One read per wake-up is enough, since poll reports the pipe again while bytes remain in
      // it.
      if (auto filled = lines_->fill(); !filled) {
        return std::unexpected(ClientError::streams(
            fmt::format("the agent's output could not be read: {}", platform::files::io_error_text(filled.error()))));
      }
    }
  }
}

std::expected<Json, ClientError> Client::request(std::string_view method, Json params, Handler& handler,
                                                 const Wait& wait) {
  auto result = exchange(method, std::move(params), handler, wait);
  if (!result) return result;
  return cd::folded(*result);
}

template <class T>
std::expected<T, ClientError> Client::typed(std::string_view method, Json params, Handler& handler, const Wait& wait,
                                            wire::Read<T> (*read)(const Json&)) {
  auto result = exchange(method, std::move(params), handler, wait);
  if (!result) return std::unexpected(std::move(result.error()));
  // The reader gets the result as `exchange` returned it, without the folding that `request`
  // applies.
  auto record = read(*result);
  if (!record) return std::unexpected(ClientError::shape(std::string(method)));
  return std::move(*record);
}

// The template's body is visible only in this source file, so each record type used elsewhere
// needs an instantiation here; a new one without it fails to link.
template std::expected<wire::Initialized, ClientError> Client::typed(std::string_view, Json, Handler&, const Wait&,
                                                                     wire::Read<wire::Initialized> (*)(const Json&));
template std::expected<wire::Opened, ClientError> Client::typed(std::string_view, Json, Handler&, const Wait&,
                                                                wire::Read<wire::Opened> (*)(const Json&));
template std::expected<wire::Prompted, ClientError> Client::typed(std::string_view, Json, Handler&, const Wait&,
                                                                  wire::Read<wire::Prompted> (*)(const Json&));

std::expected<wire::Initialized, ClientError> Client::initialize(const Wait& wait) {
  Json fs = Json::object();
  // File and terminal access are declared absent, in line with `Ignore`, which answers such calls
  // with "method not found".
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  Json capabilities = Json::object();
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  Json params = Json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = std::move(capabilities);
  Ignore ignore;
  return typed("initialize", std::move(params), ignore, wait, &wire::read_initialized);
}

std::expected<void, ClientError> Client::authenticate(std::string_view method_id, const Wait& wait) {
  Json params = Json::object();
  params["methodId"] = std::string(method_id);
  Ignore ignore;
  // The content of the reply is not examined: any reply that is not an error counts as success.
  auto result = exchange("authenticate", std::move(params), ignore, wait);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<wire::Opened, ClientError> Client::new_session(std::string_view cwd, const std::optional<Json>& meta,
                                                             const Wait& wait) {
  Json params = Json::object();
  params["cwd"] = std::string(cwd);
  params["mcpServers"] = Json::array();
  if (meta) params["_meta"] = *meta;
  Ignore ignore;
  auto opened = typed("session/new", std::move(params), ignore, wait, &wire::read_opened);
  // An empty id is treated as a malformed reply, because later requests need it to name the
  // session.
  if (opened && opened->session_id.empty()) return std::unexpected(ClientError::shape("session/new"));
  return opened;
}

std::expected<wire::Opened, ClientError> Client::load_session(std::string_view session_id, std::string_view cwd,
                                                              const Wait& wait) {
  Json params = Json::object();
  params["sessionId"] = std::string(session_id);
  params["cwd"] = std::string(cwd);
  params["mcpServers"] = Json::array();
  Ignore ignore;
  auto opened = typed("session/load", std::move(params), ignore, wait, &wire::read_opened);
  // The caller's id replaces whatever the reply held, so the result names the session that was
  // asked for. Updates sent during the load go to `Ignore` and are dropped.
  if (opened) opened->session_id = std::string(session_id);
  return opened;
}

std::expected<void, ClientError> Client::set_mode(std::string_view session_id, std::string_view mode_id,
                                                  const Wait& wait) {
  Json params = Json::object();
  params["sessionId"] = std::string(session_id);
  params["modeId"] = std::string(mode_id);
  Ignore ignore;
  // As with `authenticate`, only the absence of an error matters.
  auto result = exchange("session/set_mode", std::move(params), ignore, wait);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace acp_client::client
