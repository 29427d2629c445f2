/*
 * Prepares requests, sends them with retries and passes the reply on to be decoded and checked.
 * Preparation settles the URL, headers, body and number once; each attempt then works from that
 * same prepared request, with its own time limit and attempt headers. An attempt goes through the
 * configured exchange if there is one and over HTTP otherwise, and both routes judge the status in
 * the same place. The retry loop ends on success, on an error the policy does not retry, when the
 * retries or the time budget run out, or when the caller stops the wait. The calling thread blocks
 * throughout.
 */
#include "orwick/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "orwick/transport.h"
#include "platform/fd.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace orwick::client {
namespace {

using Json = nlohmann::ordered_json;
namespace log = platform::log;
using Steady = platform::clock::Steady;

constexpr std::string_view client_target = "orwick";
constexpr std::string_view client_module = "orwick::client";

// Callers ask this before they build an event, because the fields copy headers, bodies and
// messages.
bool client_event_enabled(log::Level level) { return log::enabled(client_target, level); }

void emit_client_event(log::Level level, std::string message, std::vector<log::Field> fields) {
  log::emit(
      log::Event{std::string(client_target), std::string(client_module), level, std::move(message), std::move(fields)});
}

log::Field text_field(std::string name, std::string value) { return log::Field{std::move(name), std::move(value)}; }
log::Field number_field(std::string name, std::uint64_t value) { return log::Field{std::move(name), value}; }

// Uses the client's clock, the same one that sets deadlines, so logged times and limits agree.
std::uint64_t millis_since(const platform::clock::Clock& clock, Steady::time_point start) {
  return Duration(clock.now() - start).as_millis();
}

// Anything outside 200 to 299 is a failure for `judged`, a redirect that gets this far included.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The URL as events show it: a user name or password in the base URL stays out of
// the log.
std::string shown_url(const Inner& inner, const std::string& url) {
  // A URL that does not start with the base URL is shown as it is.
  if (!url.starts_with(inner.base_url)) return url;
  return inner.shown_base_url + url.substr(inner.base_url.size());
}

// A time-out reports the limit this attempt ran under, which the budget may have made shorter than
// the request's own. For other errors the head is dropped from the copy kept as the cause, so the
// test for a head at the end has to look at `e`.
error::Error attempt_error(const platform::http::Error& e, Duration timeout) {
  if (e.kind == platform::http::ErrorKind::Timeout) return error::Error(error::Error::Timeout{timeout});
  platform::http::Error cause = e;
  cause.head.reset();
  error::Error out = error::Error::connection(std::move(cause));
  // A head that came says the call reached the service.
  return e.head ? std::move(out).sent() : out;
}

// One exchange call run on a thread of its own, so that the attempt keeps its
// time-out whatever the exchange does. The thread owns this state with the waiter
// and is left to finish alone when the attempt gives up; a byte on `woken` tells
// the waiter that the answer is in or that the caller asked to stop.
struct ExchangeInFlight {
  // Guards `done` and `answer`. The pipe ends are set before the thread starts and are not
  // replaced after that.
  std::mutex mutex;
  bool done = false;
  std::expected<exchange::Reply, exchange::Failure> answer = std::unexpected(exchange::Failure::timed_out());
  // A stop source of the flight's own lets the waiter stop the exchange on a time-out, which the
  // caller's token could not do. A stop by the caller is forwarded to it.
  std::stop_source stop;
  // The read end, which the waiter polls; `wake` is the write end.
  platform::Fd woken;
  platform::Fd wake;

  // The result of the write is ignored because a full pipe already holds bytes that will wake the
  // waiter. Both ends live as long as the flight, so a thread that finishes after the waiter has
  // left still writes to a pipe with an open read end and raises no SIGPIPE.
  void notify() {
    const char byte = 1;
    (void)!::write(wake.get(), &byte, 1);
  }
};

// Runs `call` on `exchange` and waits for its answer until `deadline` on `clock`
// (none: no bound) or until `stop`; a time-out past the deadline, as the exchange
// should have answered itself.
std::expected<exchange::Reply, exchange::Failure> exchange_within(std::shared_ptr<const exchange::Exchange> exchange,
                                                                  exchange::Call call,
                                                                  const platform::clock::Clock& clock,
                                                                  std::optional<platform::clock::Time> deadline,
                                                                  std::stop_token stop) {
  auto flight = std::make_shared<ExchangeInFlight>();
  auto pipe = platform::process::make_pipe();
  // No thread has been started yet, so there is nothing to stop or clean up.
  if (!pipe) return std::unexpected(exchange::Failure::unreachable("the attempt could not wait for its route"));
  flight->woken = std::move(pipe->first);
  flight->wake = std::move(pipe->second);
  (void)::fcntl(flight->wake.get(), F_SETFL, O_NONBLOCK);
  try {
    // The thread captures owning values and no reference to this stack frame, since it may still
    // run after the function has returned. Its shared pointer also keeps the exchange alive if the
    // client goes away meanwhile.
    std::thread([flight, exchange = std::move(exchange), call = std::move(call)]() mutable {
      std::expected<exchange::Reply, exchange::Failure> answer = std::unexpected(exchange::Failure::timed_out());
      // An exception that leaves a thread's function ends the process, so a standard exception is
      // turned into an "unreachable" failure with its text.
      try {
        answer = exchange->exchange(std::move(call), flight->stop.get_token());
      } catch (const std::exception& e) {
        answer = std::unexpected(exchange::Failure::unreachable(e.what()));
      }
      // The lock is taken after the exchange has returned, so the waiter is not held up during the
      // call. `answer` is set before `done` under the same lock, so a waiter that sees `done` also
      // sees the full answer.
      std::lock_guard lock(flight->mutex);
      flight->answer = std::move(answer);
      flight->done = true;
      flight->notify();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(exchange::Failure::unreachable(e.what()));
  }
  // If `stop` was already requested, the callback runs right here. It may use `flight` by
  // reference because it is declared later and so is destroyed first, and its destructor waits for
  // a callback that is still running on another thread.
  const std::stop_callback forward(stop, [&flight] {
    flight->stop.request_stop();
    flight->notify();
  });
  const auto timer = clock.timer(deadline);
  for (;;) {
    {
      std::lock_guard lock(flight->mutex);
      // Looked at before the deadline and the stop, so an answer that is already in wins over
      // both. The thread does not touch `answer` again once `done` is set.
      if (flight->done) return std::move(flight->answer);
    }
    if ((timer && timer->expired()) || stop.stop_requested()) break;
    pollfd fds[2] = {{flight->woken.get(), POLLIN, 0}, {timer ? timer->fd() : -1, POLLIN, 0}};
    // The timer's descriptor is polled when it has one; otherwise its `poll_timeout` has to bound
    // the wait. Without a timer the wait is unbounded and ends through the pipe. An interrupted
    // poll returns -1, and the loop simply checks everything again.
    const int ready = ::poll(fds, timer && timer->fd() >= 0 ? 2 : 1, timer ? timer->poll_timeout() : -1);
    // When one descriptor is polled, the second entry keeps its initial `revents` of 0, so a
    // missing timer is not dereferenced here.
    if (ready > 0 && fds[1].revents != 0) timer->clear();
    // The pipe is drained so that the next poll does not return at once for a byte already seen.
    // At most two bytes are ever written, one for the answer and one for the stop.
    if (ready > 0 && fds[0].revents != 0) {
      char buffer[16];
      (void)!::read(flight->woken.get(), buffer, sizeof buffer);
    }
  }
  // The exchange is asked to stop but not waited for; the detached thread ends by itself. A stop
  // by the caller leaves the loop here too, with the same failure as a passed deadline.
  flight->stop.request_stop();
  return std::unexpected(exchange::Failure::timed_out());
}

// A stop during the wait between attempts is reported as a connection error of kind `Cancelled`.
error::Error cancelled_call() {
  return error::Error::connection(platform::http::Error{platform::http::ErrorKind::Cancelled, {}, nullptr});
}

// Checks a reply against what an HTTP response may hold; the fault in words.
std::optional<std::string> unreadable_reply(const exchange::Reply& reply) {
  if (reply.status < 100 || reply.status > 999) return fmt::format("invalid status code {}", reply.status);
  for (const auto& [name, value] : reply.headers) {
    if (!platform::http::is_token(name)) return "invalid HTTP header name";
    if (!platform::http::is_field_value(value)) return "invalid HTTP header value";
  }
  return std::nullopt;
}

}  // namespace

// ---- requests ----

KelthorneRequest::KelthorneRequest(nip_dec::State state, questions::Questions questions)
    : state_(std::move(state)), questions_(std::move(questions)) {}

KelthorneRequest& KelthorneRequest::model(std::string model) {
  model_ = std::move(model);
  return *this;
}
// Stored as given; `prepare` validates it. The same goes for the time-out, where zero is refused
// at that point.
KelthorneRequest& KelthorneRequest::retry(retry::RetryPolicy policy) {
  retry_ = std::move(policy);
  return *this;
}
KelthorneRequest& KelthorneRequest::timeout(Duration timeout) {
  timeout_ = timeout;
  return *this;
}
// Replaces the headers of an earlier call instead of adding to them.
KelthorneRequest& KelthorneRequest::headers(HeaderMap headers) {
  headers_ = std::move(headers);
  return *this;
}
KelthorneRequest& KelthorneRequest::extra(std::string name, Json value) {
  extra_.insert(std::move(name), platform::json::Box(std::move(value)));
  return *this;
}

// Copies the state and the questions, so the request can be used again. The default model counts
// when none was set.
nip_dec::DecisionRequest KelthorneRequest::decision(std::string_view default_model) const {
  return nip_dec::DecisionRequest{model_ ? *model_ : std::string(default_model), state_, questions_};
}

std::expected<Json, error::Error> KelthorneRequest::body(std::string_view default_model) const {
  if (auto valid = questions_.validate(); !valid) return std::unexpected(std::move(valid.error()));
  Json object = decision(default_model).to_value();
  // The extras are added by name, and nlohmann throws when a value such as an array is indexed
  // that way.
  if (!object.is_object()) return std::unexpected(error::Error::invalid("the request can't be encoded as JSON"));
  // An extra with the name of an existing member overwrites its value and keeps its place in the
  // order.
  for (const auto& [name, value] : extra_) object[name] = *value;
  return object;
}

// A request without a body and one with an empty body both give an empty text here.
std::string Prepared::body_text() const { return body ? platform::text::utf8_lossy(*body) : std::string(); }

std::optional<std::string_view> request_id(const HeaderMap& headers) {
  return transport::header_text(headers, "x-vantelby-request-id");
}

// ---- construction and preparation ----

std::expected<Client, error::Error> Client::create(Config config) {
  auto resolved = std::move(config).resolve();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return Client(std::make_shared<Inner>(std::move(*resolved)));
}

// With an exchange configured, its `relays` decides whether this or `service` gives the name, and
// the other is empty. Without one both are empty.
std::optional<std::string> Client::doors() const {
  if (!inner_->exchange || inner_->exchange->relays()) return std::nullopt;
  return inner_->exchange->service();
}

std::optional<std::string> Client::service() const {
  if (!inner_->exchange || !inner_->exchange->relays()) return std::nullopt;
  return inner_->exchange->service();
}

std::expected<Prepared, error::Error> Client::prepare_kelthorne(const KelthorneRequest& request) const {
  // JSON has no way to write NaN or infinity; a writer that returns false is reported with this
  // message.
  const auto not_encodable = [] {
    return std::unexpected(
        error::Error::invalid(fmt::format("the request body can't be encoded as JSON: {}", "a number is not finite")));
  };
  std::string bytes;
  bytes.reserve(128);
  if (request.extra().empty()) {
    // The common case, written straight from the request: the same text as the
    // compact form of `KelthorneRequest::body`, without building that value.
    if (auto valid = request.questions().validate(); !valid) return std::unexpected(std::move(valid.error()));
    const std::string_view model = request.model() ? std::string_view(*request.model()) : inner_->model;
    if (!nip_dec::append_request(bytes, model, request.state(), request.questions())) return not_encodable();
  } else {
    // Extras have to be merged by name, so this path builds the whole value first. `body`
    // validates the questions itself, which is why the check is not repeated here.
    auto object = request.body(inner_->model);
    if (!object) return std::unexpected(std::move(object.error()));
    if (!questions::append_json_value(bytes, *object)) return not_encodable();
  }
  return prepare("POST", kelthorne_path, std::move(bytes), request.headers(), request.timeout(), request.retry());
}

std::expected<Prepared, error::Error> Client::prepare(std::string method, std::string_view path,
                                                      std::optional<std::string> body, const HeaderMap& headers,
                                                      std::optional<Duration> timeout,
                                                      std::optional<retry::RetryPolicy> retry) const {
  const Inner& in = *inner_;
  const Duration attempt_timeout = timeout.value_or(in.timeout);
  // Tests the value that will be used, so a zero from the client's settings is refused as well as
  // one from the request.
  if (attempt_timeout.is_zero()) return std::unexpected(error::Error::invalid("`timeout` must be a positive duration"));
  if (retry) {
    if (auto valid = retry->validate(); !valid) return std::unexpected(std::move(valid.error()));
  }
  auto built = transport::headers(in.headers, headers, in.api_key, body.has_value());
  if (!built) return std::unexpected(std::move(built.error()));
  // Numbered only now: a preparation that failed above consumes no number.
  const std::uint64_t number = inner_->counter.fetch_add(1) + 1;
  // Has to come before `method` is moved into the result. It uses `description_base`, not the base
  // URL, because this text ends up in errors.
  std::string description = fmt::format("{} {}{}", method, in.description_base, path);
  Prepared prepared{.method = std::move(method),
                    .url = in.base_url + std::string(path),
                    .headers = std::move(*built),
                    .body = std::move(body),
                    .timeout = attempt_timeout,
                    .retry = retry ? std::move(*retry) : in.retry,
                    .number = number,
                    .description = std::move(description)};
  return prepared;
}

// ---- the call ----

std::expected<answers::KelthorneResponse, error::Error> Client::kelthorne(KelthorneRequest request,
                                                                          std::stop_token stop) const {
  auto prepared = prepare_kelthorne(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto raw = send_with(*prepared, stop);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto response = answers::KelthorneResponse::decode(std::move(*raw));
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto checked = response->check_against(request.questions()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return response;
}

// The budget covers the whole call, waits included, while `prepared.timeout` limits a single
// attempt.
std::expected<answers::RawResponse, error::Error> Client::send_with(const Prepared& prepared,
                                                                    std::stop_token stop) const {
  const platform::clock::Clock& clock = *inner_->clock;
  const retry::RetryPolicy& policy = prepared.retry;
  const Steady::time_point start = clock.now();
  std::optional<Steady::time_point> deadline;
  if (policy.budget) {
    const auto budget = policy.budget->to_chrono();
    // Adding a huge budget would overflow the time point, so then no deadline is set. The budget
    // test before each wait still applies, as it adds with saturation.
    if (budget < Duration::max().to_chrono() && start.time_since_epoch() <= Steady::duration::max() - budget) {
      deadline = start + budget;
    }
  }

  // Kept so that a budget used up between attempts returns the real failure and not a bare
  // time-out.
  std::optional<Failed> last;
  // Whether an earlier attempt may have been sent: then the call's failure does not
  // say that nothing was, though its last attempt never connected.
  bool sent_before = false;
  for (std::uint32_t attempt = 0;; ++attempt) {
    Duration timeout = prepared.timeout;
    if (deadline) {
      // Clamped at zero because the clock may already be past the deadline.
      const Duration remaining(std::max(*deadline - clock.now(), Steady::duration::zero()));
      if (remaining.is_zero()) {
        if (last) return std::unexpected(std::move(last->error));
        // Reached when the budget is gone before the first attempt. The smaller of the two limits
        // is the one that applied.
        return std::unexpected(error::Error(error::Error::Timeout{std::min(prepared.timeout, *policy.budget)}));
      }
      // With a budget of 10 s and a time-out of 8 s, an attempt that starts 8 s into the call gets
      // just 2 s.
      timeout = std::min(timeout, remaining);
    }

    auto outcome = attempt_read(prepared, timeout, attempt, stop);
    if (outcome) return std::move(*outcome);
    Failed failed = std::move(outcome.error());
    // Uses what earlier attempts showed, and the next line then adds this one. If attempt 0
    // reached the service and attempt 1 could not connect, the second error is still marked as
    // sent, so a caller does not take the request for one that never left.
    if (sent_before) failed.error = std::move(failed.error).sent();
    sent_before = sent_before || !failed.error.never_connected();

    // `attempt` counts from 0, so `max_retries` of 2 allows three attempts in all.
    if (attempt >= policy.max_retries || !policy.retries_error(failed.error)) {
      return std::unexpected(std::move(failed.error));
    }
    // The policy sees the headers of the failed response when there was one, and a null pointer
    // otherwise.
    const Duration delay = policy.delay(attempt, failed.headers ? &*failed.headers : nullptr, clock);
    // A wait that would end at or after the budget is not started: 8 s spent plus a delay of 2 s
    // meets a budget of 10 s, so the failure is returned now. The saturating addition keeps a very
    // long delay from wrapping round to a short one.
    if (policy.budget && Duration(clock.now() - start).saturating_add(delay) >= *policy.budget) {
      if (client_event_enabled(log::Level::Info)) {
        emit_client_event(
            log::Level::Info, "the retry budget is spent; returning the last failure",
            {number_field("request", prepared.number), number_field("budget_ms", policy.budget->as_millis())});
      }
      return std::unexpected(std::move(failed.error));
    }
    if (client_event_enabled(log::Level::Info)) {
      emit_client_event(log::Level::Info, "waiting before the next attempt",
                        {number_field("request", prepared.number), number_field("retry", std::uint64_t{attempt} + 1),
                         number_field("of", policy.max_retries), number_field("delay_ms", delay.as_millis()),
                         text_field("reason", failed.error.message())});
    }
    if (!clock.sleep_for(delay.to_chrono(), stop)) return std::unexpected(cancelled_call());
    last = std::move(failed);
  }
}

std::expected<answers::RawResponse, Failed> Client::attempt_read(const Prepared& prepared, Duration timeout,
                                                                 std::uint32_t attempt_index,
                                                                 std::stop_token stop) const {
  auto response = attempt(prepared, timeout, attempt_index, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  // `attempt` judges by status alone, so a 200 whose body broke off comes back as a success. Here
  // it becomes a failure that the retry loop can handle, and the headers that did arrive go with
  // it.
  if (response->body_error) {
    return std::unexpected(Failed{std::move(response->headers), attempt_error(*response->body_error, timeout)});
  }
  return answers::RawResponse{response->status, std::move(response->headers), std::move(response->body)};
}

std::expected<HttpResponse, Failed> Client::attempt(const Prepared& prepared, Duration timeout,
                                                    std::uint32_t attempt_index, std::stop_token stop) const {
  // A copy, so that the headers of one attempt do not carry over into the next.
  HeaderMap headers = prepared.headers;
  // The first attempt has no retry count. The third has index 2 and sends a retry count of 2 and,
  // if there is an idempotency key, an `x-attempt` of 3.
  if (attempt_index > 0) headers.insert("x-vantelby-retry-count", std::to_string(attempt_index));
  if (headers.contains("idempotency-key"))
    headers.insert("x-attempt", std::to_string(std::uint64_t{attempt_index} + 1));
  if (client_event_enabled(log::Level::Debug)) {
    // The headers go through `redact` and the URL through `shown_url`, while the body is written
    // out in full.
    emit_client_event(log::Level::Debug, "sending an attempt",
                      {number_field("request", prepared.number), text_field("method", prepared.method),
                       text_field("url", shown_url(*inner_, prepared.url)),
                       text_field("headers", transport::redact(headers)), text_field("body", prepared.body_text())});
  }
  // A configured exchange replaces the HTTP client altogether.
  if (inner_->exchange) return exchanged(*inner_->exchange, prepared, headers, timeout, attempt_index, stop);
  return direct(prepared, std::move(headers), timeout, stop);
}

std::expected<HttpResponse, Failed> Client::direct(const Prepared& prepared, HeaderMap headers, Duration timeout,
                                                   std::stop_token stop) const {
  const platform::clock::Clock& clock = *inner_->clock;
  platform::http::Request request;
  request.method = prepared.method;
  request.url = prepared.url;
  request.headers = headers.list();
  // Copied and not moved, since a later attempt may need to send it again.
  if (prepared.body) request.body = *prepared.body;
  request.total_timeout = timeout.http_limit();
  request.stop = std::move(stop);

  const Steady::time_point started = clock.now();
  auto sent = inner_->http_client.send(request);

  HttpResponse response;
  if (sent) {
    response.status = static_cast<std::uint16_t>(sent->status);
    response.headers = HeaderMap::from_list(sent->headers);
    response.body = std::move(sent->body);
  } else if (sent.error().head) {
    // The head arrived and the body broke off: the response came, its body did not.
    response.status = static_cast<std::uint16_t>(sent.error().head->status);
    response.headers = HeaderMap::from_list(sent.error().head->headers);
    // Returned as a response for now. With a 2xx status `attempt_read` turns it into a failure;
    // with another status `failure` treats the body as empty.
    response.body_error = sent.error();
  } else {
    error::Error failure = attempt_error(sent.error(), timeout);
    if (client_event_enabled(log::Level::Info)) {
      emit_client_event(
          log::Level::Info, "the attempt did not reach the API",
          {number_field("request", prepared.number), text_field("method", prepared.method),
           text_field("url", shown_url(*inner_, prepared.url)),
           number_field("elapsed_ms", millis_since(clock, started)), text_field("reason", failure.message())});
    }
    // There was no response, so there are no headers for the retry policy to look at.
    return std::unexpected(Failed{std::nullopt, std::move(failure)});
  }
  if (client_event_enabled(log::Level::Info)) {
    emit_client_event(log::Level::Info, "the API answered",
                      {number_field("request", prepared.number), text_field("method", prepared.method),
                       text_field("url", shown_url(*inner_, prepared.url)), number_field("status", response.status),
                       number_field("elapsed_ms", millis_since(clock, started)),
                       text_field("request_id", std::string(request_id(response.headers).value_or("-")))});
  }
  return judged(prepared, std::move(response));
}

std::expected<HttpResponse, Failed> Client::judged(const Prepared& prepared, HttpResponse response) const {
  if (is_success(response.status)) return response;
  return std::unexpected(failure(prepared, std::move(response)));
}

std::expected<HttpResponse, Failed> Client::exchanged(const exchange::Exchange& exchange, const Prepared& prepared,
                                                      const HeaderMap& attempt_headers, Duration timeout,
                                                      std::uint32_t attempt_index, std::stop_token stop) const {
  const platform::clock::Clock& clock = *inner_->clock;
  exchange::Call call;
  call.method = prepared.method;
  // The exchange gets the path without the client's base URL, or the whole URL if it does not
  // start with that base.
  call.path = prepared.url.starts_with(inner_->base_url) ? prepared.url.substr(inner_->base_url.size()) : prepared.url;
  call.body = prepared.body;
  // Of the attempt's headers, the idempotency key is the one that goes into the call.
  if (auto key = transport::header_text(attempt_headers, "idempotency-key")) call.idempotency_key = std::string(*key);
  call.timeout = timeout;
  call.attempt = attempt_index + 1;

  const Steady::time_point started = clock.now();
  // The attempt gives up once more than its time-out has passed, one tick after it.
  std::optional<platform::clock::Time> deadline;
  // The comparison is strict to leave room for the extra tick, so the sum below cannot overflow. A
  // time-out too large for that leaves the wait without a deadline.
  if (const auto span = timeout.to_chrono();
      span < Duration::max().to_chrono() && started.time_since_epoch() < Steady::duration::max() - span) {
    deadline = started + span + Steady::duration(1);
  }
  std::expected<exchange::Reply, exchange::Failure> answer = exchange_within(inner_->exchange, std::move(call), clock,
                                                                             deadline, std::move(stop));
  const Duration elapsed(clock.now() - started);

  const auto timed_out = [&] {
    return std::unexpected(Failed{std::nullopt, error::Error(error::Error::Timeout{timeout})});
  };
  // Checked before the answer is looked at, so a reply that took longer than the time-out is
  // dropped. One that took exactly the time-out still counts.
  if (elapsed > timeout) return timed_out();
  if (!answer) {
    const auto* unreachable = std::get_if<exchange::Failure::Unreachable>(&answer.error().form);
    // A failure of any other form counts as a time-out, even when the exchange gave up before the
    // limit.
    if (unreachable == nullptr) return timed_out();
    if (client_event_enabled(log::Level::Info)) {
      emit_client_event(log::Level::Info, "the attempt did not reach the service",
                        {number_field("request", prepared.number), text_field("service", exchange.service()),
                         number_field("elapsed_ms", elapsed.as_millis()), text_field("reason", unreachable->reason)});
    }
    return std::unexpected(Failed{
        std::nullopt, error::Error(error::Error::Connection{unreachable->reason, std::nullopt,
                                                            unreachable->service_down, unreachable->never_connected})});
  }
  if (auto fault = unreadable_reply(*answer)) {
    return std::unexpected(
        Failed{std::nullopt, error::Error(error::Error::Connection{
                                 fmt::format("the service's reply does not read: {}", *fault), std::nullopt})});
  }
  HttpResponse response;
  response.status = answer->status;
  // Appended one by one, so that a header name that occurs more than once keeps all its values.
  for (auto& [name, value] : answer->headers) response.headers.append(name, std::move(value));
  response.body = std::move(answer->body);
  response.answered_by = std::move(answer->answered_by);
  if (client_event_enabled(log::Level::Info)) {
    emit_client_event(log::Level::Info, "the service answered",
                      {number_field("request", prepared.number), text_field("service", exchange.service()),
                       number_field("status", response.status), number_field("elapsed_ms", elapsed.as_millis())});
  }
  return judged(prepared, std::move(response));
}

// Builds the error for a reply outside 2xx. The headers go into the error and also travel beside
// it, where `send_with` passes them to the policy that picks the delay.
Failed Client::failure(const Prepared& prepared, HttpResponse response) const {
  // A body that could not be read in full counts as empty.
  const std::string body = response.body_error ? std::string() : std::move(response.body);
  auto parsed = transport::parse_body(body);
  if (client_event_enabled(log::Level::Debug)) {
    emit_client_event(log::Level::Debug, "the failed response carried this body",
                      {number_field("request", prepared.number), number_field("status", response.status),
                       text_field("headers", transport::redact(response.headers)),
                       text_field("body", platform::text::utf8_lossy(body))});
  }
  // A refusal that a backup door gave names that door, not the client's base URL.
  std::string description = prepared.description;
  if (!response.answered_by.empty()) {
    const std::string_view path =
        std::string_view(prepared.url).substr(prepared.url.starts_with(inner_->base_url) ? inner_->base_url.size() : 0);
    description = fmt::format("{} {} through {}", prepared.method, path, response.answered_by);
  }
  // Takes the headers as a copy, because the next line moves the originals into the result; the
  // order of the two matters.
  error::ApiError api(std::move(description), response.status, response.headers, std::move(parsed));
  return Failed{std::move(response.headers), error::Error(std::move(api))};
}

}  // namespace orwick::client
