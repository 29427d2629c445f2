#pragma once
// The delegate's run record: every time a component runs (a probe battery, a setup
// command, an Orwick question, the agent's turn) it is kept as an *invocation*,
// a start record and an end record, each carried by a system step of the
// trajectory under the extension "invocation" (schema
// "velquarine.quorb-one.invocation.v1"). Components and their drivers add steps of
// their own with `push`; such a step is tied to the current invocation.
//
// Who owns what: whoever drives a delegated turn makes the `Recorder`, lends it to
// the components (copies of the handle share one record) and at the end takes the
// steps with `steps`. The record lives in memory only; `write_atomic` is the file
// function the delegate stores its finished files with.
//
// Calling order of a component: `Start::make` (then `named`, `under`, `effect`,
// `reading` or `reading_digest` as needed); `enter` for an invocation under which
// further work is done (child invocations, pushed steps), or `begin` for a leaf (one
// command, one question), which never becomes current; do the work, `push`ing
// steps; `Finish::make` with the outcome, then `output` (records the output's
// digest and keeps it as the summary) or `summary`, and `cost`; `end` with the id.
// Evidence steps call `revise` whenever the turn's evidence changed.
//
// Threads: any thread may use a `Recorder`. Each operation takes the record's lock
// for its own length and holds nothing across calls, so asks that finish on other
// threads write their steps in the order they finish. Calling the record from
// inside one of its own operations is a programming error. Recording never fails
// and does no input or output. The wall clock that stamps records is the
// machine's unless a test hands one to the constructor.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atif/document.h"
#include "platform/clock.h"
#include "platform/json_box.h"

namespace quorb_delegate::record {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view invocation_schema = "velquarine.quorb-one.invocation.v1";

// The identity of the code behind a component: its human name and the digest of
// {"component", "name", "parameters"}.
struct Implementation {
  std::string name;
  std::string digest;  // 64 lower-case hex digits

  // `name` unchanged; the trajectory digest of {"component": component, "name":
  // name, "parameters": parameters}.
  static Implementation make(std::string_view component, std::string_view name, const Json& parameters);
  // {"name", "digest"}.
  Json to_json() const;
  bool operator==(const Implementation&) const = default;
};

// What an invocation spent: dollars when known, and where the amount comes from.
struct Cost {
  std::optional<double> usd;
  std::string provenance;

  // 0 dollars, "none".
  static Cost none();
  // No amount, "unknown".
  static Cost unknown();
  // {"usd": number or null, "provenance"}.
  Json to_json() const;
  bool operator==(const Cost&) const = default;
};

enum class Outcome { completed, failed, skipped };
// "completed", "failed", "skipped".
std::string_view to_string(Outcome outcome);

// What is known when an invocation begins. Each builder step changes the record
// and hands it back (by reference on a named record, by value on a temporary).
struct Start {
  std::string component;
  Implementation implementation;
  std::optional<std::string> name;
  std::optional<std::string> input_digest;
  std::optional<std::string> effect_class;
  std::optional<std::string> parent;
  bool effects = false;

  static Start make(std::string component, Implementation implementation);

  Start& named(std::string name) &;
  Start named(std::string name) && { return std::move(named(std::move(name))); }
  // The explicit parent, or none to clear an earlier one.
  Start& under(std::optional<std::string> parent) &;
  Start under(std::optional<std::string> parent) && { return std::move(under(std::move(parent))); }
  // The effect class; any class but exactly "observe" marks the invocation as
  // having effects.
  Start& effect(std::string effect_class) &;
  Start effect(std::string effect_class) && { return std::move(effect(std::move(effect_class))); }
  // The input digest as the trajectory digest of `input`.
  Start& reading(const Json& input) &;
  Start reading(const Json& input) && { return std::move(reading(input)); }
  // The input digest as given.
  Start& reading_digest(std::string digest) &;
  Start reading_digest(std::string digest) && { return std::move(reading_digest(std::move(digest))); }
};

// How an invocation ended: the outcome, with no output digest, a null summary and
// no cost until the builder steps set them.
struct Finish {
  Outcome outcome = Outcome::completed;
  std::optional<std::string> output_digest;
  platform::json::Box summary_value;
  std::optional<Cost> cost_value;

  static Finish make(Outcome outcome);

  // The output's trajectory digest, and the output as the summary.
  Finish& output(Json value) &;
  Finish output(Json value) &&;
  // The summary alone (an `output` after it replaces it).
  Finish& summary(Json value) &;
  Finish summary(Json value) &&;
  Finish& cost(Cost spent) &;
  Finish cost(Cost spent) && { return std::move(cost(std::move(spent))); }
};

class Recorder {
 public:
  // A new, empty record on the machine's wall clock.
  Recorder();
  // A new, empty record stamped by `clock`'s wall time.
  explicit Recorder(std::shared_ptr<const platform::clock::Clock> clock);

  // Opens an invocation that does not become current and writes its start record;
  // gives its id ("inv-1", "inv-2", ... one sequence per record). Its parent is the
  // `Start`'s, else the innermost entered invocation, else none.
  std::string begin(const Start& start) const;
  // The same, and the invocation becomes the current (innermost) one.
  std::string enter(const Start& start) const;
  // Closes the invocation and writes its end record. An id that is not open still
  // gets an end record, with an empty component and 0 milliseconds.
  void end(std::string_view id, Finish finish) const;
  // Adds a step; one that names no invocation ("invocation" or "invocation_id")
  // gets "invocation_id" of the current invocation, when there is one.
  void push(atif::document::Step step) const;
  // Raises the evidence revision that later records carry.
  void revise() const;
  // A copy of every step so far, in order.
  std::vector<atif::document::Step> steps() const;
  // Waits until `ready` holds of the steps so far, checked again as each record is
  // written, and gives a copy of them: for a watcher that acts on a record as it lands.
  std::vector<atif::document::Step> steps_once(
      const std::function<bool(const std::vector<atif::document::Step>&)>& ready) const;
  std::uint64_t evidence_revision() const;

  // Whether the two handles share one record.
  bool shares(const Recorder& other) const { return inner_ == other.inner_; }

 private:
  struct Inner;
  std::string open(const Start& start, bool entered) const;
  std::shared_ptr<Inner> inner_;
};

// Stores `bytes` at `path` whole or not at all: missing parent folders are made
// ("cannot create {folder}: {error}"), the bytes go to the temporary sibling
// ".{file name}.{process id}.tmp" (a leftover or a link at that name is removed,
// never followed), are synced and renamed over the path, and the folder is synced
// ("cannot write {path}: {error}"). A symbolic link at the path is refused. Writers
// of one process take turns, so two of them never share the temporary file. New
// files get mode 0600.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorb_delegate::record
