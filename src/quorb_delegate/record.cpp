/*
 * Keeps a run's invocations as steps in one shared, mutex-guarded list, and stores finished bytes
 * in files. Opening an invocation issues a number, saves its start time and component under that
 * number, and appends a start step; ending it looks the number up again to work out the duration
 * and appends an end step. A stack of entered ids supplies default parents and tags pushed steps.
 * Steps are appended under the lock and wake watchers waiting on the list. The file writer at the
 * end shares nothing with the recorder and has a lock of its own.
 */
#include "quorb_delegate/record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/json_edit.h"
#include "platform/text.h"

namespace quorb_delegate::record {

namespace {

// An empty object with room for `members` members, which a record then gets in
// order with `emplace_member`: no search per key, and no regrowth that would copy
// the members made so far (an end record's output among them).
Json record_object(std::size_t members) {
  Json out(Json::value_t::object);
  // The reserve call works because an ordered_json object is a vector of key and value pairs. The
  // count is a capacity, not a limit, so it should follow the number of members the caller adds.
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

}  // namespace

Implementation Implementation::make(std::string_view component, std::string_view name, const Json& parameters) {
  Json identity = Json::object();
  identity["component"] = component;
  identity["name"] = name;
  identity["parameters"] = parameters;
  // The parameters survive only inside the digest, so two implementations with the same name but
  // different parameters differ in digest alone.
  return Implementation{std::string(name), atif::document::digest(identity)};
}

Json Implementation::to_json() const {
  Json value = record_object(2);
  platform::json::emplace_member(value, "name", name);
  platform::json::emplace_member(value, "digest", digest);
  return value;
}

Cost Cost::none() { return Cost{0.0, "none"}; }
Cost Cost::unknown() { return Cost{std::nullopt, "unknown"}; }

Json Cost::to_json() const {
  Json value = record_object(2);
  // A missing amount becomes JSON null, which keeps an unknown cost distinct from a known cost of
  // 0.
  platform::json::emplace_member(value, "usd", usd ? Json(*usd) : Json());
  platform::json::emplace_member(value, "provenance", provenance);
  return value;
}

std::string_view to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::completed: return "completed";
    case Outcome::failed: return "failed";
    case Outcome::skipped: return "skipped";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when a new outcome is left out.
  return "failed";
}

Start Start::make(std::string component, Implementation implementation) {
  Start start;
  start.component = std::move(component);
  start.implementation = std::move(implementation);
  return start;
}

Start& Start::named(std::string display) & {
  name = std::move(display);
  return *this;
}

Start& Start::under(std::optional<std::string> id) & {
  parent = std::move(id);
  return *this;
}

Start& Start::effect(std::string effect) & {
  // The comparison must come before the move on the next line, which may empty the text. "observe"
  // gives false, while "Observe" or an empty class gives true.
  effects = effect != "observe";
  effect_class = std::move(effect);
  return *this;
}

Start& Start::reading(const Json& input) & {
  input_digest = atif::document::digest(input);
  return *this;
}

Start& Start::reading_digest(std::string digest) & {
  input_digest = std::move(digest);
  return *this;
}

Finish Finish::make(Outcome outcome) {
  Finish finish;
  finish.outcome = outcome;
  return finish;
}

// The value goes into the box the finish already has: no second box is made.
Finish& Finish::output(Json value) & {
  // The digest is taken while the value is still intact; the line after it moves the value away.
  output_digest = atif::document::digest(value);
  *summary_value = std::move(value);
  return *this;
}

// Inside this overload *this is an lvalue, so the inner call picks the & overload and does not
// recurse. The result is then moved out of the temporary.
Finish Finish::output(Json value) && { return std::move(output(std::move(value))); }

// Leaves the output digest alone: after `output(a)` and then `summary(b)`, the end record carries
// the digest of a beside the summary b.
Finish& Finish::summary(Json value) & {
  *summary_value = std::move(value);
  return *this;
}

Finish Finish::summary(Json value) && { return std::move(summary(std::move(value))); }

Finish& Finish::cost(Cost spent) & {
  cost_value = std::move(spent);
  return *this;
}

// ---- the record ----

struct Recorder::Inner {
  // An invocation begun and not yet ended; "inv-{n}" is `opened[n - 1]`.
  struct Opened {
    std::uint64_t started_ms = 0;
    std::string component;
    // Cleared when the invocation ends; the entry itself stays, so the positions of later ids do
    // not shift.
    bool open = false;
  };

  std::shared_ptr<const platform::clock::Clock> clock;
  // Guards the members below it; each recorder operation that touches them locks it first.
  std::mutex mutex;
  std::condition_variable written;  // notified as each step is added
  std::vector<atif::document::Step> steps;
  std::vector<std::string> entered;  // innermost last
  std::vector<Opened> opened;        // one per id issued, in number order
  std::uint64_t last_number = 0;
  std::uint64_t evidence_revision = 0;

  std::uint64_t now_ms() const { return platform::clock::unix_millis(*clock); }
};

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

constexpr std::string_view id_prefix = "inv-";

// The decimal digits of a number, kept on the stack.
class Decimal {
 public:
  // The largest 64-bit number has 20 digits and digits10 is 19, so the extra byte makes room for
  // every value. The digits are written by the initializer of the size, so the array must stay
  // declared before it.
  explicit Decimal(std::uint64_t number)
      : size_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, number).ptr - digits_)) {}
  // Points into this object, so a view from a temporary must be used within the same full
  // expression, as the callers of `joined` do.
  std::string_view text() const { return {digits_, size_}; }

 private:
  char digits_[std::numeric_limits<std::uint64_t>::digits10 + 1];
  std::size_t size_;
};

// The number of an id as `invocation_id` writes it; none for any other text
// ("inv-01", "inv-+1", "inv-", "job-1").
std::optional<std::uint64_t> invocation_number(std::string_view id) {
  if (!id.starts_with(id_prefix)) return std::nullopt;
  const std::string_view digits = id.substr(id_prefix.size());
  // A first digit of 1 to 9 rules out signs, leading zeros and "inv-0", so the number is at least
  // 1 and subtracting 1 for an index cannot wrap.
  if (digits.empty() || digits.front() < '1' || digits.front() > '9') return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The error catches numbers too large for 64 bits; the end check catches trailing text, as in
  // "inv-1x".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// Texts joined into one string of exactly their length.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// Appends the system step that carries a record, stamped with the record's own
// time; made in its place among the steps.
atif::document::Step& add_record_step(std::vector<atif::document::Step>& steps, std::string message, std::uint64_t at,
                                      Json record) {
  // The returned reference lasts only until the vector next grows, so it must be used at once,
  // with the lock still held.
  atif::document::Step& step = steps.emplace_back();
  step.source = atif::document::Source::System;
  step.message = std::move(message);
  step.at = at;
  platform::json::emplace_member(*step.extensions, "invocation", std::move(record));
  return step;
}

}  // namespace

Recorder::Recorder() : Recorder(platform::clock::system()) {}

Recorder::Recorder(std::shared_ptr<const platform::clock::Clock> clock) : inner_(std::make_shared<Inner>()) {
  inner_->clock = std::move(clock);
}

// Can be const because the changes go through the shared pointer, and so show in every copy of the
// handle.
std::string Recorder::open(const Start& start, bool entered) const {
  Inner& inner = *inner_;
  const std::lock_guard lock(inner.mutex);
  // Read under the lock, so time stamps are taken in the same order as the steps are added.
  const std::uint64_t at = inner.now_ms();
  std::string id = joined({id_prefix, Decimal(++inner.last_number).text()});
  std::optional<std::string> parent = start.parent;
  // Looked up before this id joins the stack, so an invocation does not become its own parent. An
  // explicit parent is taken as given, without checking that it is open.
  if (!parent && !inner.entered.empty()) parent = inner.entered.back();

  using platform::json::emplace_member;
  Json record = record_object(12);
  emplace_member(record, "schema", invocation_schema);
  emplace_member(record, "event", "start");
  emplace_member(record, "id", id);
  emplace_member(record, "parent", text_or_null(parent));
  emplace_member(record, "component", start.component);
  emplace_member(record, "name", text_or_null(start.name));
  emplace_member(record, "implementation", start.implementation.to_json());
  emplace_member(record, "input_digest", text_or_null(start.input_digest));
  emplace_member(record, "evidence_revision", inner.evidence_revision);
  emplace_member(record, "effects", start.effects);
  emplace_member(record, "effect_class", text_or_null(start.effect_class));
  emplace_member(record, "at", at);

  std::string message = start.name ? joined({"invocation ", id, " started: ", start.component, " (", *start.name, ")"})
                                   : joined({"invocation ", id, " started: ", start.component});
  // One entry per issued number keeps "inv-3" at index 2, which `end` relies on.
  inner.opened.push_back(Inner::Opened{at, start.component, true});
  add_record_step(inner.steps, std::move(message), at, std::move(record));
  inner.written.notify_all();
  if (entered) inner.entered.push_back(id);
  return id;
}

std::string Recorder::begin(const Start& start) const { return open(start, false); }

std::string Recorder::enter(const Start& start) const { return open(start, true); }

void Recorder::end(std::string_view id, Finish finish) const {
  Inner& inner = *inner_;
  const std::lock_guard lock(inner.mutex);
  const std::uint64_t at = inner.now_ms();
  // Removes the id wherever it stands, so invocations may end out of order: with inv-1 and inv-2
  // entered, ending inv-1 leaves inv-2 current. An id from `begin` is not on the stack, and
  // nothing happens.
  std::erase(inner.entered, id);
  std::string component;
  std::uint64_t milliseconds = 0;
  // The size check turns away well-formed ids that were not issued, such as "inv-9" when three are
  // open.
  if (const auto number = invocation_number(id); number && *number <= inner.opened.size()) {
    Inner::Opened& found = inner.opened[*number - 1];
    if (found.open) {
      component = std::move(found.component);
      // The wall clock can be set back; the duration is then 0 instead of a huge wrapped number.
      milliseconds = at > found.started_ms ? at - found.started_ms : 0;
      // Marks the entry closed, so a second `end` for the same id writes a record with an empty
      // component and 0 ms.
      found = Inner::Opened{};
    }
  }

  // Built before the component is moved into the record below.
  std::string message = joined({"invocation ", id, " ended: ", component, " ", to_string(finish.outcome), " in ",
                                Decimal(milliseconds).text(), " ms"});
  using platform::json::emplace_member;
  Json output = record_object(2);
  emplace_member(output, "digest", finish.output_digest ? Json(std::move(*finish.output_digest)) : Json());
  emplace_member(output, "summary", std::move(*finish.summary_value));
  Json record = record_object(10);
  emplace_member(record, "schema", invocation_schema);
  emplace_member(record, "event", "end");
  emplace_member(record, "id", id);
  emplace_member(record, "component", std::move(component));
  emplace_member(record, "outcome", to_string(finish.outcome));
  emplace_member(record, "output", std::move(output));
  emplace_member(record, "cost", finish.cost_value ? finish.cost_value->to_json() : Json());
  emplace_member(record, "evidence_revision", inner.evidence_revision);
  emplace_member(record, "milliseconds", milliseconds);
  emplace_member(record, "at", at);

  add_record_step(inner.steps, std::move(message), at, std::move(record)).milliseconds = milliseconds;
  inner.written.notify_all();
}

void Recorder::push(atif::document::Step step) const {
  Inner& inner = *inner_;
  const std::lock_guard lock(inner.mutex);
  Json& extensions = *step.extensions;
  // Only the presence of the key counts, whatever its value, so a step that names its invocation
  // keeps it.
  const bool names_one = extensions.is_object() &&
                         (extensions.contains("invocation") || extensions.contains("invocation_id"));
  if (!names_one && !inner.entered.empty()) {
    // Extensions that are not an object cannot take a key, so they are replaced by an empty
    // object, but only when there is an id to add.
    if (!extensions.is_object()) extensions = Json::object();
    extensions["invocation_id"] = inner.entered.back();
  }
  inner.steps.push_back(std::move(step));
  inner.written.notify_all();
}

void Recorder::revise() const {
  const std::lock_guard lock(inner_->mutex);
  // Adds no step and wakes no watcher; the new number shows in start and end records written
  // afterwards.
  ++inner_->evidence_revision;
}

std::vector<atif::document::Step> Recorder::steps() const {
  const std::lock_guard lock(inner_->mutex);
  return inner_->steps;
}

std::vector<atif::document::Step> Recorder::steps_once(
    const std::function<bool(const std::vector<atif::document::Step>&)>& ready) const {
  std::unique_lock lock(inner_->mutex);
  // The predicate runs with the lock held, so it must not call this recorder. It is tested before
  // the first wait, so a condition already met returns at once; there is no timeout, so one that
  // is never met blocks for good.
  inner_->written.wait(lock, [&] { return ready(inner_->steps); });
  return inner_->steps;
}

std::uint64_t Recorder::evidence_revision() const {
  const std::lock_guard lock(inner_->mutex);
  return inner_->evidence_revision;
}

// ---- files ----

namespace {

// Writers of this process take turns: the temporary name is fixed per process, so
// two writers at once would otherwise share it and one could rename the other's
// half-written file into place.
std::mutex& write_turns() {
  static std::mutex turns;
  return turns;
}

}  // namespace

std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.parent_path();
  // A bare file name such as "run.json" has no parent path, and there is no folder to create.
  if (!folder.empty()) {
    if (auto made = platform::files::ensure_dir(folder, 0777, platform::files::Links::follow); !made) {
      return std::unexpected(fmt::format("cannot create {}: {}", platform::text::path_text(folder),
                                         platform::files::io_error_text(made.error())));
    }
  }
  const std::string file_name = platform::text::path_text(path.filename());
  // For "run.json" in process 4242 this gives ".run.json.4242.tmp"; the process id keeps processes
  // apart, and the lock below does the same for threads.
  const std::string temporary = fmt::format(".{}.{}.tmp", file_name, ::getpid());
  // One lock serves all paths, so writes to unrelated files also wait for each other. It is held
  // until the write has returned.
  const std::lock_guard turn(write_turns());
  if (auto written = platform::files::write_atomic(path, bytes, 0600, temporary); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", platform::text::path_text(path),
                                       platform::files::io_error_text(written.error())));
  }
  return {};
}

}  // namespace quorb_delegate::record
