#pragma once
// The pending book: the approvals and questions a task's running engine stage has
// put to the task's person, with their resolutions and answers, and the service
// through which one run opens requests and waits for the answers.
//
// The book lives in `<store>/pending/<hex of SHA-256 of the task id>/`: `book.json`
// (compact JSON, at most 8 MiB), `book.lock` (its exclusive advisory lock guards
// every read-modify-write, here and on the chat side), `book.next` (the next
// content before the rename) and `viewer` (the chat side's "a person is watching
// until" deadline). Every file is private. `update` is the one read-modify-write:
// lock (tried every 2 ms for up to 1 second), read, run the rule, write back
// through `book.next` when the bytes changed, sync the folder. The rules below are
// the ones the service passes to it.
//
// Reading a book parses it and checks every request's seal and input digest,
// which costs milliseconds on a large book. This process remembers the last book
// it read in each folder together with its bytes (a few folders, 16 MiB at most):
// bytes equal to the remembered ones are that same book, parsed and checked
// already, and a rule that leaves such a book as it was is known to change
// nothing without writing the book out again.
//
// The service holds the store, the run's scope and its authority and nothing
// else; each operation reads the store and the book afresh. `Service::wait` blocks
// its caller, polling every 100 ms on the service's clock until an answer comes,
// nobody watches, 120 seconds pass or the stop token fires.
//
// Errors are the task store's. Any thread may call these; copies of a service share
// nothing.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "quorb/task/error.h"
#include "route_contract/observation.h"
#include "route_contract/pending.h"

namespace quorb::task::pending {

using route_contract::observation::Scope;
using route_contract::pending::Answer;
using route_contract::pending::Authority;
using route_contract::pending::Request;
using route_contract::pending::Snapshot;

inline constexpr std::string_view book_schema = "velquarine.quorb.pending-book.v1";
inline constexpr std::string_view snapshot_schema = "velquarine.quorb.pending-snapshot.v1";
inline constexpr std::string_view request_schema = "velquarine.quorb.pending.v1";
inline constexpr std::size_t max_book_bytes = 8'388'608;
inline constexpr std::size_t max_entries = 32;
inline constexpr std::uint64_t request_seconds = 120;

struct Book {
  std::string schema = std::string(book_schema);
  Authority authority;
  Snapshot snapshot;

  bool operator==(const Book&) const = default;
  // {"schema","authority","snapshot"} without white space.
  std::string compact() const;
  // Any JSON object with the three keys (others ignored, none twice); `Corrupt`
  // "the pending requests could not be read", or `UnsupportedSchema` for another
  // schema or a snapshot that is not valid. An answered entry whose answer its
  // request does not accept (the chat side's mistake) is read as open again
  // (cancelled in a closed book), without that answer, and the revision grows once:
  // the refusal costs that answer alone.
  static Result<Book> parse(std::string_view bytes);

  // Expires every open or answered entry whose time has come.
  void sweep(std::uint64_t now);
  // The answer of the request, or none yet.
  Result<std::optional<Answer>> consume(const Request& request, std::uint64_t now);
};

// The book folder of a task, prepared (private, made when missing).
Result<std::filesystem::path> directory(const std::filesystem::path& store, std::string_view task);

// What `update_with` does with a book it cannot read (`Corrupt` or
// `UnsupportedSchema`): fail with that error, or put it aside as
// "book.unreadable" (then "book.unreadable.2", ...) and run the rule on no book,
// for a run that starts its own.
enum class Unreadable { fail, set_aside };

// One locked read-modify-write of the book in `dir`. The rule gets the book (none
// without `book.json`) and may change, replace or create it; the book after the
// rule is written back even when the rule fails.
using Rule = std::function<void(std::optional<Book>& book)>;
Result<void> update_with(const std::filesystem::path& dir, const Rule& rule,
                         const platform::clock::Clock& clock = platform::clock::real(),
                         Unreadable unreadable = Unreadable::fail);

template <class T, class F>
Result<T> update(const std::filesystem::path& dir, F&& rule,
                 const platform::clock::Clock& clock = platform::clock::real(),
                 Unreadable unreadable = Unreadable::fail) {
  std::optional<Result<T>> result;
  auto done = update_with(
      dir, [&](std::optional<Book>& book) { result.emplace(rule(book)); }, clock, unreadable);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*result);
}

// ---- the rules ----
Result<void> start_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority);
Result<bool> active_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority);
Result<Request> admit_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                           const Request& request, std::uint64_t now);
Result<std::optional<Answer>> consume_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                                           const Request& request, std::uint64_t now);
Result<void> withdraw_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                           const route_contract::digest::Digest& id);
Result<void> expire_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                         const route_contract::digest::Digest& id);
Result<void> close_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority);
Result<Snapshot> snapshot_rule(std::optional<Book>& book, const Scope& scope, const Authority& authority,
                               std::uint64_t now);

// Whether a person watches the task: `viewer` holds a deadline in (now, now + 10].
Result<bool> viewer(const std::filesystem::path& store, std::string_view task, std::uint64_t now);
// "{device}:{inode}" of a real folder (a link to one is `UnsafePath`).
Result<std::string> target_identity(const std::filesystem::path& folder);

// ---- the service ----

class Service {
 public:
  // The check that the service's run is still the task's active run, holding the
  // task store open while `then` runs. The default opens the task store (5 s
  // wait), compares the task's current run with the scope and authority and probes
  // the owner lock.
  using ActiveCheck = std::function<Result<void>(const Service& service, const std::function<Result<void>()>& then)>;

  static Result<Service> begin(std::filesystem::path store, Scope scope, Authority authority);

  Result<Request> open(std::string native_call, std::optional<std::string> child, std::string tool,
                       const nlohmann::ordered_json& input, route_contract::pending::Prompt prompt,
                       route_contract::pending::Form form, std::uint64_t now) const;
  Result<Answer> wait(const Request& request, std::stop_token stop = {}) const;
  bool active() const;
  Result<void> current() const;
  Result<Snapshot> snapshot() const;
  Result<void> close() const;
  Result<void> with_active(const std::function<Result<void>()>& operation) const;

  const std::filesystem::path& store() const { return store_; }
  const Scope& scope() const { return scope_; }
  const Authority& authority() const { return authority_; }

  // Seams: the active-run check, and the clock `wait` pauses on and reads the
  // wall time from; copies share it.
  ActiveCheck active_check;
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();

 private:
  Service(std::filesystem::path store, Scope scope, Authority authority);
  template <class T, class F>
  Result<T> bound(F&& rule, Unreadable unreadable = Unreadable::fail) const;
  std::uint64_t unix_now() const;

  std::filesystem::path store_;
  Scope scope_;
  Authority authority_;
};

// The default active-run check.
Result<void> store_active_check(const Service& service, const std::function<Result<void>()>& then);

}  // namespace quorb::task::pending
