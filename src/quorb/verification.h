#pragma once
// How the host runs and judges the protected checks of a Quorb task: a
// verification `Plan` lists `Check`s, each running one program that a capability
// manifest describes under a time-out and an output cap, judged by its
// `Acceptance` (exit status alone, or a typed suite verdict printed on standard
// output as `SuiteEvidence`).
//
// `Plan::validate` refuses malformed or unenforceable plans with one of four
// sentences; `Plan::digest` is the plan's identity (the bare trajectory digest of
// its JSON value, so key order does not change it); `judge` turns one finished
// check run into a verdict and a reason.
//
// Reading: every record is a JSON object with exactly its members (unknown,
// repeated and missing members refused), or a JSON array of its member values in
// declaration order; `details` of suite evidence may be absent or null; an
// exit-success acceptance ignores other keys beside `kind`; an acceptance's array
// holds the tag first. A verdict is its name, or an object whose one key is the
// name with null. Writing gives the members in declaration order.
//
// Plain values; every function is pure and any thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_box.h"
#include "quorb/task/error.h"
#include "quorb/task/path_text.h"
#include "quorb_boundary/privacy.h"

namespace supervise {
class Ending;
struct Captured;
}  // namespace supervise

namespace platform::clock {
class Clock;
}

namespace capability::trust {
class Trust;
}

namespace quorb::verification {

using Json = nlohmann::ordered_json;
using quorb::task::PathText;
using quorb::task::Read;

inline constexpr std::string_view schema = "velquarine.verification.v1";

enum class Verdict { passed, failed, unverifiable };
std::string_view to_string(Verdict verdict);  // "passed", "failed", "unverifiable"
Read<Verdict> verdict_from_json(const Json& value);

struct Acceptance {
  struct ExitSuccess {
    bool operator==(const ExitSuccess&) const = default;
  };
  struct Suite {
    std::string suite_digest;
    std::string input_digest;
    bool operator==(const Suite&) const = default;
  };
  std::variant<ExitSuccess, Suite> value;

  const Suite* suite() const { return std::get_if<Suite>(&value); }
  Suite* suite() { return std::get_if<Suite>(&value); }
  bool operator==(const Acceptance&) const = default;
  Json to_json() const;
  static Read<Acceptance> from_json(const Json& value);
};

struct Check {
  std::string id;
  PathText manifest;
  std::string manifest_digest;
  std::vector<std::string> arguments;
  std::uint64_t seconds = 0;
  std::uint64_t output_bytes = 0;
  Acceptance acceptance;

  bool operator==(const Check&) const = default;
  Json to_json() const;
  static Read<Check> from_json(const Json& value);
};

struct Plan {
  std::string schema;
  std::string input_digest;
  std::uint64_t seconds = 0;
  bool allow_unrestricted_reads = false;
  bool allow_network = false;
  std::vector<Check> checks;

  // Nothing, or "verification requires a known schema, pinned input, and bounded
  // nonempty checks", "this verification boundary cannot enforce read or network
  // restrictions", "verification check identity, adapter, arguments, or bounds are
  // invalid", "suite evidence must bind the prepared verification input".
  std::expected<void, std::string> validate() const;
  // 64 lower-case hexadecimal digits, no "sha256:".
  std::string digest() const;

  bool operator==(const Plan&) const = default;
  Json to_json() const;
  static Read<Plan> from_json(const Json& value);
};

struct SuiteEvidence {
  std::optional<platform::json::Box> details;  // carried, never judged
  std::string schema;
  std::string suite_digest;
  std::string input_digest;
  Verdict verdict = Verdict::unverifiable;

  friend bool operator==(const SuiteEvidence& left, const SuiteEvidence& right);
  Json to_json() const;
  static Read<SuiteEvidence> from_json(const Json& value);
};

// Reads a check program's whole standard output as one `SuiteEvidence`: one JSON
// value with white space around it, at most 127 levels of nested objects and
// arrays (the evidence itself counted), nothing after it. None on any failure;
// why is never shown or stored.
std::optional<SuiteEvidence> read_suite_evidence(std::string_view text);

// One check that ran: the judge's verdict and reason, how long it took, the
// digests of its two captured streams and the suite evidence it printed, kept
// only when it names the pinned suite and input.
struct Checked {
  std::optional<SuiteEvidence> suite_evidence;  // left out when none
  std::string id;
  Verdict verdict = Verdict::unverifiable;
  std::string reason;
  std::uint64_t elapsed_ms = 0;
  std::string stdout_digest;
  std::string stderr_digest;
  bool output_truncated = false;

  bool operator==(const Checked&) const = default;
  Json to_json() const;
  static Read<Checked> from_json(const Json& value);
};

// One run of a plan: the prepared plan's digest and input, the workspace digests
// before and after the checks, the checks that ran in plan order and the plan's
// verdict.
struct Report {
  std::string schema;
  std::string plan_digest;
  std::string input_digest;
  std::string before_snapshot;
  std::string after_snapshot;
  Verdict verdict = Verdict::unverifiable;
  std::vector<Checked> checks;

  bool operator==(const Report&) const = default;
  Json to_json() const;
  static Read<Report> from_json(const Json& value);
};

struct Judgement {
  Verdict verdict = Verdict::unverifiable;
  std::string reason;
  bool operator==(const Judgement&) const = default;
};

// The verdict of one finished check run, from its ending and its two captured
// streams: a cut stream is "unverifiable"; any ending but exit 0 "failed" with
// "check ended: " and the ending's debug text; then the acceptance decides.
Judgement judge(const Check& check, const supervise::Ending& ending, const supervise::Captured& out,
                const supervise::Captured& err);

// What the check runner needs of a capability manifest: its digest as the loader
// computed it, its binding's transport and the program its detection names.
struct Manifest {
  std::string digest;
  std::string transport;
  std::filesystem::path program;
};

// How the check runner finds each check's program: the capability registry and
// trust store of the owner, handed in by its caller. `load` reads the manifest at a
// path (an error text on failure); `program` decides whether the manifest may run
// for the workspace and gives its program: an error text when trust refuses it,
// none when nothing can be found ("verification adapter is unavailable").
struct Adapters {
  std::function<std::expected<Manifest, std::string>(const std::filesystem::path& manifest)> load;
  std::function<std::expected<std::optional<std::filesystem::path>, std::string>(
      const Manifest& manifest, const std::filesystem::path& workspace)>
      program;
};

// The adapters of the owner's capability registry and trust store, as the real
// program uses them: `load` reads a manifest with the registry's loader (not from a
// repository); `program` asks `trust` about a manifest loaded through these same
// adapters: a refusal is its text, an approval record names the program to run,
// and a trust that approves everything resolves the manifest's program over the
// registry's search folders. The values share one cache of loaded manifests.
Adapters capability_adapters(capability::trust::Trust trust);

// The owner-side settings of a protected run; the defaults are the machine's.
struct RunSettings {
  std::shared_ptr<platform::clock::Clock> clock;  // none: the system clock
  // The owner's environment, by name (none: this process's).
  std::function<std::optional<std::string>(std::string_view name)> environment;
  std::optional<std::filesystem::path> temporary;  // where scratch folders go; none: the system's
  std::optional<std::filesystem::path> sandbox;    // the sandbox program; none: the system's
  // What the person's settings give every agent, which each check is given too.
  std::vector<quorb_boundary::privacy::Allowed> given;
  // The run's record of its sandboxes, to which each check's plan is added; none: the
  // plans are not recorded.
  std::optional<std::filesystem::path> record;
};

// The PATH a check is given: the owner's entries that are absolute, each in its
// order; when none is left (or PATH is unset), one absolute folder that does not
// exist, so that no shell ever searches the candidate.
std::string check_search_path(std::optional<std::string_view> owner_path);

// Runs a prepared plan against the candidate workspace: validates it, observes the
// workspace before, runs each check once in order inside the run's sandbox (the
// agent's wall, `quorb_boundary::step`: the workspace read-only, the private places
// and this account's services out of reach, a scratch folder of its own at /tmp as
// its home and temporary folder), within the plan's time budget, judges it, stops
// after the first check that did not pass, observes the workspace after and decides
// the plan's verdict. Each check's program is read once into a sealed copy when the
// check starts, and that copy runs (at the program's own path, inside the sandbox):
// a suite whose program's bytes no longer have its suite digest does not run
// ("verification adapter changed or is not a subprocess capability"), and a program
// replaced after it was read changes nothing. An error text when the run could not
// be made (the plan refused, the workspace unresolvable or incomplete, a manifest
// unreadable or changed, trust refused, the program missing or changed, the sandbox
// not made or unable to start the check: the check then never runs). Blocking; one
// check at a time.
std::expected<Report, std::string> run(const Plan& plan, const std::filesystem::path& workspace,
                                       const Adapters& adapters, const RunSettings& settings = {});

}  // namespace quorb::verification
