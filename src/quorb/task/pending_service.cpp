// The pending service: one run's handle on its task's pending book.
#include <nlohmann/json.hpp>

#include <limits>

#include "platform/text.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/pending.h"
#include "quorb/task/store.h"

namespace quorb::task::pending {

namespace {

constexpr auto kServiceStoreWait = std::chrono::seconds(5);
constexpr auto kServicePoll = std::chrono::milliseconds(100);
// Grace time for a first viewer to show up; once one has been seen, `wait` no longer applies it.
constexpr auto kServiceUnwatched = std::chrono::seconds(2);
constexpr auto kServiceLongest = std::chrono::seconds(120);

// The run's task, checked against the scope and authority of the service.
Result<void> service_check_task(const Task& task, const Service& service) {
  // The task must be running without a result, and its turn number must match: with two earlier
  // runs the scope has to say turn 3. Intent, grant and checkout text are compared as well, so a
  // service kept from an earlier turn is refused.
  const Scope& scope = service.scope();
  const Authority& authority = service.authority();
  if (!task.run || task.status != Status::running || task.run->result || task.earlier.size() + 1 != scope.turn ||
      task.intent_digest != authority.intent || task.run->admission.grant_digest != authority.grant ||
      platform::text::utf8_lossy(task.run->admission.workspace.text()) != authority.checkout)
    return std::unexpected(Error::invalid_transition());
  // The path text alone does not prove it is the same folder, so the device and inode are read
  // again on each check. A different folder now standing at that path gives another identity and
  // is refused.
  auto identity = target_identity(task.run->admission.workspace.path());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != authority.target || scope.host != "local") return std::unexpected(Error::invalid_transition());
  return {};
}

}  // namespace

Result<void> store_active_check(const Service& service, const std::function<Result<void>()>& then) {
  // This local keeps the task store open until the function returns, which is why `then` is called
  // from here and not by the caller afterwards.
  auto store = Store::open_waiting(service.store(), kServiceStoreWait);
  if (!store) return std::unexpected(std::move(store.error()));
  auto task = store->show(service.scope().task);
  if (!task) return std::unexpected(std::move(task.error()));
  if (auto checked = service_check_task(*task, service); !checked) return checked;
  // Only a lock held elsewhere (the run's owner) passes.
  auto owner = owner::Owner::acquire(*store, service.scope().task);
  // Getting the lock is the refusal case, since it means no owner is holding the run. Errors other
  // than `Busy` also come back as an invalid transition, so their own kind is lost here.
  if (owner || owner.error().kind() != Error::Kind::Busy) return std::unexpected(Error::invalid_transition());
  return then();
}

Service::Service(std::filesystem::path store, Scope scope, Authority authority)
    : active_check(store_active_check),
      store_(std::move(store)),
      scope_(std::move(scope)),
      authority_(std::move(authority)) {}

template <class T, class F>
Result<T> Service::bound(F&& rule, Unreadable unreadable) const {
  auto dir = directory(store_, scope_.task);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return update<T>(*dir, std::forward<F>(rule), *clock, unreadable);
}

std::uint64_t Service::unix_now() const { return platform::clock::unix_seconds(*clock); }

Result<Service> Service::begin(std::filesystem::path store, Scope scope, Authority authority) {
  Service service(std::move(store), std::move(scope), std::move(authority));
  // A book that cannot be read would keep every later run from asking anything: the
  // new run puts it aside and starts its own.
  auto started = service.bound<void>(
      [&](std::optional<Book>& book) { return start_rule(book, service.scope_, service.authority_); },
      Unreadable::set_aside);
  if (!started) return std::unexpected(std::move(started.error()));
  return service;
}

// Two checks come before the operation: the task store's, then the book's own. The book update for
// `active_rule` has ended before `operation` starts, so the operation can call `bound` itself
// without nesting the book lock.
Result<void> Service::with_active(const std::function<Result<void>()>& operation) const {
  return active_check(*this, [&]() -> Result<void> {
    auto active = bound<bool>([&](std::optional<Book>& book) { return active_rule(book, scope_, authority_); });
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) return std::unexpected(Error::invalid_transition());
    return operation();
  });
}

Result<Request> Service::open(std::string native_call, std::optional<std::string> child, std::string tool,
                              const nlohmann::ordered_json& input, route_contract::pending::Prompt prompt,
                              route_contract::pending::Form form, std::uint64_t now) const {
  Request request;
  request.schema = std::string(request_schema);
  request.scope = scope_;
  request.authority = authority_;
  request.native_call = std::move(native_call);
  request.child = std::move(child);
  request.tool = std::move(tool);
  request.input = input;
  request.prompt = std::move(prompt);
  request.form = std::move(form);
  // The sum stops at the largest value instead of wrapping to a time long past: `now` 1000 gives
  // 1120, and a `now` within 120 of the maximum gives the maximum.
  request.expires_at = now > std::numeric_limits<std::uint64_t>::max() - request_seconds
                           ? std::numeric_limits<std::uint64_t>::max()
                           : now + request_seconds;
  // Sealing has to follow the last field assignment, because reading the book back checks every
  // request's seal.
  request.seal();
  std::optional<Request> admitted;
  auto done = with_active([&]() -> Result<void> {
    auto result =
        bound<Request>([&](std::optional<Book>& book) { return admit_rule(book, scope_, authority_, request, now); });
    if (!result) return std::unexpected(std::move(result.error()));
    admitted = std::move(*result);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // Filled only if the check really ran `then`, so a replacement `active_check` must call it
  // before reporting success.
  return std::move(*admitted);
}

Result<Answer> Service::wait(const Request& request, std::stop_token stop) const {
  const auto start = clock->now();
  // Once a viewer has been seen, the first poll without one ends the wait. If none ever came, the
  // wait goes on until a poll finds at least 2 seconds gone.
  bool seen = false;
  // Settles the request in the book and always yields an error: the book's own if settling failed,
  // otherwise an invalid transition. Expiry, lost viewer and stop therefore look alike to the
  // caller.
  auto withdraw_failing = [&](bool expire) -> Error {
    auto settled = bound<void>([&](std::optional<Book>& book) {
      return expire ? expire_rule(book, scope_, authority_, request.id)
                    : withdraw_rule(book, scope_, authority_, request.id);
    });
    if (!settled) return std::move(settled.error());
    return Error::invalid_transition();
  };
  for (;;) {
    const std::uint64_t now = unix_now();
    std::optional<Answer> answer;
    auto polled = with_active([&]() -> Result<void> {
      auto consumed = bound<std::optional<Answer>>(
          [&](std::optional<Book>& book) { return consume_rule(book, scope_, authority_, request, now); });
      if (!consumed) return std::unexpected(std::move(consumed.error()));
      answer = std::move(*consumed);
      return {};
    });
    // This cleanup goes through `bound` directly, as the active check may be what just failed. Its
    // result is dropped so that the caller gets the first error.
    if (!polled) {
      (void)bound<void>([&](std::optional<Book>& book) { return withdraw_rule(book, scope_, authority_, request.id); });
      return std::unexpected(std::move(polled.error()));
    }
    // The answer is looked at before viewer, time limit and stop token, so one already in the book
    // wins over all three.
    if (answer) return std::move(*answer);
    auto watching = viewer(store_, scope_.task, now);
    // A viewer state that cannot be read counts as nobody watching.
    const bool fresh = watching && *watching;
    if (fresh) seen = true;
    const auto waited = clock->now() - start;
    if (!fresh && (seen || waited >= kServiceUnwatched)) return std::unexpected(withdraw_failing(false));
    // Reached only while someone is watching or within the first grace time, so an unwatched
    // request is withdrawn, not expired, even at 120 seconds.
    if (waited >= kServiceLongest) return std::unexpected(withdraw_failing(true));
    if (!clock->sleep_until(clock->now() + kServicePoll, stop)) return std::unexpected(withdraw_failing(false));
  }
}

Result<void> Service::current() const {
  return active_check(*this, []() -> Result<void> { return {}; });
}

Result<Snapshot> Service::snapshot() const {
  const std::uint64_t now = unix_now();
  return bound<Snapshot>([&](std::optional<Book>& book) { return snapshot_rule(book, scope_, authority_, now); });
}

// Runs without the active-run check, so the task store's state cannot keep a run from closing its
// book.
Result<void> Service::close() const {
  return bound<void>([&](std::optional<Book>& book) { return close_rule(book, scope_, authority_); });
}

// Needs both the task store and the book to agree; an error from either reads as false.
bool Service::active() const {
  if (!current()) return false;
  auto copy = snapshot();
  return copy && copy->active;
}

}  // namespace quorb::task::pending
