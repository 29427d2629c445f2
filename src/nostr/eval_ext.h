#pragma once
// Extension evaluations: the published results of an extension's test suite, their
// report bodies and profiles, the releases that adopt extensions into a package of
// defaults and the admission documents those releases cite.
//
// An evaluator runs a suite against a subject and publishes the result as a kind
// 3189 event with the markers "vq:eval:v1" and "vq:ext-eval:v1" (`parse_publication`).
// The report travels inside the event (`meta.ext_eval_report`), pinned by digest
// and size; `parse_report` reads it and `parse_profile` its `meta.ext_eval`. A
// hosted result was run for a requester, who asked with a signed kind 25920 event;
// it names the request and may carry it inline. A publication may cite one earlier
// publication: one it checks, one it validates or one it transfers. `linkage` and
// `validation` relate two publications; `verified_trainer` names the key credited
// with one (the requester of a hosted result, else the evaluator).
//
// `parse_release` reads a release (kind 3184) against its manifest bytes and keeps
// the admission receipts of its provenance; `parse_admission` reads an admission
// document.
//
// Event pointers are small JSON objects {"id", "pubkey", "kind"} that name another
// event; `event_pointer` reads one and tests it against the kind its place requires
// (refusals name the place: "supersedes", "acceptance.subject"), `pointer_from`
// takes the event reference an artifact or definition reference carries.
//
// Every reader refuses with one ContractError, the first failing check deciding;
// refusals of the readers it calls pass through unchanged. Records own their texts
// and copies are deep. Everything is pure: no input or output, no clock, no shared
// state; any thread may call anything.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/contracts/error.h"
#include "nostr/domain/event.h"
#include "nostr/ext.h"

namespace nostr::eval_ext {

using contracts::body::ArtifactRef;
using contracts::body::DefinitionRef;
using contracts::error::ContractError;
using contracts::json::Value;
using domain::event::Event;
template <class T>
using Result = std::expected<T, ContractError>;

inline constexpr std::uint16_t publication_kind = 3189;
inline constexpr std::uint16_t request_kind = 25920;
inline constexpr std::uint16_t release_kind = ext::release_kind;
inline constexpr std::uint16_t service_head_kind = 30180;
inline constexpr std::uint16_t program_head_kind = 30182;
inline constexpr std::string_view eval_marker = "vq:eval:v1";
inline constexpr std::string_view ext_eval_marker = "vq:ext-eval:v1";
inline constexpr std::string_view report_schema = "velquarine.eval-report.v1";
inline constexpr std::string_view suite_schema = "velquarine.eval-suite.v1";
inline constexpr std::string_view admission_schema = "velquarine.eval-admission.v1";
inline constexpr std::size_t max_report_bytes = 65'536;
inline constexpr std::size_t max_request_bytes = 98'304;

// ---- event pointers ----

// One event: both texts are 64 lower-case hex digits.
struct EventPointer {
  std::string id;
  std::string pubkey;
  std::uint16_t kind = 0;
  bool operator==(const EventPointer&) const = default;
};

// {"id", "pubkey", "kind"}, in that order.
Value to_json(const EventPointer& pointer);

// Steps, the first failure deciding: not an object (malformed `name`); a key
// other than id, pubkey, kind (unsupported_feature naming it); id, then pubkey,
// not a string (malformed "id" / "pubkey"); kind not an integer from 0 to 65,535
// (malformed "{name}.kind"); id, then pubkey, not 64 lower-case hex digits
// (malformed `name`); another kind than `kind` (identity_mismatch "{name}.kind").
Result<EventPointer> event_pointer(const Value& value, std::uint16_t kind, std::string_view name);

// The id, author and kind of a reference's event; its coordinate is dropped.
EventPointer pointer_from(const contracts::body::EventRef& ref);

// ---- the extension-evaluation profile (a report's meta.ext_eval) ----

enum class CaseKind : std::uint8_t { ShouldFire, ShouldNotFire };
// "should-fire", "should-not-fire"
std::string_view to_string(CaseKind kind);
std::optional<CaseKind> parse_case_kind(std::string_view text);

// How firmly the subject's identity is established.
enum class IdentityStrength : std::uint8_t { Content, Version, Endpoint, Unresolved };
// "content", "version", "endpoint", "unresolved"
std::string_view to_string(IdentityStrength strength);
std::optional<IdentityStrength> parse_identity_strength(std::string_view text);

// What a result relies on; each member absent, or a text of 1 to 256 bytes.
struct Reliance {
  std::optional<std::string> door;
  std::optional<std::string> host;
  std::optional<std::string> selector;
  std::optional<std::string> runner;
  std::optional<std::string> model;
  std::optional<std::string> agent;
  std::optional<std::string> graders;

  static Result<Reliance> parse(const Value& value);
  bool operator==(const Reliance&) const = default;
};

struct Case {
  std::string id;
  CaseKind kind = CaseKind::ShouldFire;
  bool operator==(const Case&) const = default;
};

struct Profile {
  std::string gate;         // "sha256:" and 64 lower-case hex digits
  std::vector<Case> cases;  // 1 to 256, ids unique, in document order
  std::uint64_t total = 0;  // the number of cases
  std::uint64_t subject_passed = 0;
  std::optional<std::uint64_t> baseline_passed;  // exactly when the report has a baseline
  std::optional<EventPointer> requester;         // kind 25920: a hosted result's request
  std::optional<Reliance> reliance;
  std::optional<IdentityStrength> identity;
  std::optional<std::string> distribution;  // 1 to 256 bytes
  std::optional<EventPointer> defaults;     // kind 3184
  bool operator==(const Profile&) const = default;
};

Result<Profile> parse_profile(const Value& value);
// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_"; not starting with ".";
// neither "results" nor "node_modules".
bool valid_case_id(std::string_view text);
// "sha256:" followed by exactly 64 lower-case hex digits.
bool digest_text(std::string_view text);

// ---- the report body ----

enum class Verdict : std::uint8_t { Pass, Fail, Inconclusive };
// "pass", "fail", "inconclusive"
std::string_view to_string(Verdict verdict);
std::optional<Verdict> parse_verdict(std::string_view text);

// One arm of the comparison: the subject or the baseline.
struct Arm {
  DefinitionRef definition;
  ArtifactRef lock;
  ArtifactRef configuration;
  bool operator==(const Arm&) const = default;
};

// What the rules need of a report; partition, runs, limitations, coverage and
// measurements are checked and dropped.
struct Report {
  Profile profile;
  ArtifactRef suite;  // schema "velquarine.eval-suite.v1"
  Arm subject;
  std::optional<Arm> baseline;
  std::string evaluator;  // 64 lower-case hex digits
  std::uint64_t started_at = 0;
  std::uint64_t ended_at = 0;
  Verdict verdict = Verdict::Inconclusive;
  bool operator==(const Report&) const = default;
};

// The report text: at most 65,536 bytes (limit_exceeded "report"), strict JSON.
Result<Report> parse_report(std::string_view text);
// The same on a value already read strictly from a text within the bound.
Result<Report> read_report(const Value& value);
Result<Arm> arm(const Value& value, std::string_view name);
Result<void> measurement(const Value& value, bool baseline);
// `path` is "coverage.subject" or "coverage.baseline".
Result<void> coverage(const Value& value, std::string_view path);

// ---- publications ----

// One accepted evaluation publication.
struct Publication {
  Report report;
  std::string id;
  std::string pubkey;  // always the report's evaluator
  std::uint64_t created_at = 0;
  ArtifactRef report_ref;
  EventPointer suite;                   // the suite's release (kind 3184)
  std::optional<EventPointer> subject;  // the subject definition's event, when it has one
  // At most one of the three, never the publication's own id.
  std::optional<std::string> check;
  std::optional<std::string> validates;
  std::optional<std::string> transfer;
  std::optional<Event> request;  // a hosted result's request, when carried inline
  bool operator==(const Publication&) const = default;
};

// A publication index: event id to the event and its reading, in id order.
struct Indexed {
  Event event;
  Publication publication;
};
using PublicationIndex = std::map<std::string, Indexed, std::less<>>;

// The reading the index holds for this very event (its id, and the event itself
// or an equal copy), or null when there is no index or it lacks the event: callers
// handed a derivation's index read no publication a second time.
const Publication* indexed_reading(const PublicationIndex* index, const Event& event);

Result<Publication> parse_publication(const Event& event);
// How many times this thread has called `parse_publication`: what tests and
// benchmarks count to show that one derivation reads each publication once.
std::uint64_t publication_reads();
// That `request` is the signed request the hosted result of `report` names: within
// 98,304 bytes of compact JSON, the requester's id, key and kind 25920, a valid
// signature, and one p tag naming the report's evaluator.
Result<void> check_inline_request(const Report& report, const Event& request);
// The key credited with the publication: the requester of a hosted result (whose
// request must be inline or among `requests`), else the signer. Borrowed from
// `publication`.
Result<std::string_view> verified_trainer(const Publication& publication, std::span<const Event> requests);

// Whether `check` checks `result`, and how their verdicts compare.
enum class Linkage : std::uint8_t { None, VerdictsEqual, VerdictsDiffer };
Linkage linkage(const Publication& result, const Publication& check);

// How a validating publication cites the original: by `validates` with the same
// identity label, or otherwise (a transfer).
enum class Citation : std::uint8_t { SameIdentity, Transfer };
// How the second suite's release stands to the subject's release.
enum class ReleaseOrder : std::uint8_t { SameSigner, SuiteLater, SuiteNotLater };
struct Validation {
  Citation citation = Citation::Transfer;
  ReleaseOrder order = ReleaseOrder::SuiteNotLater;
  bool operator==(const Validation&) const = default;
};
// None when `validator` does not validate `result` (another citation, subject or
// lock, or the same suite); a refusal when the release events are not the ones
// the two name.
Result<std::optional<Validation>> validation(const Publication& result, const Publication& validator,
                                             const Event& suite_release, const Event& subject_release);

// ---- releases and admissions ----

struct Release {
  std::string package;  // the release record's, equal to the manifest's
  ext::Manifest manifest;
  std::vector<ArtifactRef> receipts;  // the admission receipts of the provenance, in order
  bool operator==(const Release&) const = default;
};

struct Stakes {
  std::string severity;       // "low", "moderate", "severe"
  std::string authority;      // "none", "read", "act", "write", "spend"
  std::string reversibility;  // "reversible", "costly", "irreversible"
  bool operator==(const Stakes&) const = default;
};

struct Admission {
  DefinitionRef subject;
  std::vector<std::string> reports;     // digests, in order
  std::vector<std::string> validation;  // digests, in order
  std::string decision;                 // "admit", "reject" or "inconclusive"
  std::string issuer;                   // 64 lower-case hex digits
  std::optional<std::string> marginal;
  std::optional<std::string> regression;
  std::optional<std::string> reliability;
  std::optional<std::pair<std::string, std::string>> authority;  // before, after
  std::optional<Stakes> stakes;
  std::uint64_t expires_at = 0;
  bool operator==(const Admission&) const = default;
};

Result<Release> parse_release(const Event& event, std::string_view manifest);
Result<Admission> parse_admission(std::string_view bytes);
// The digests of the artifact references in the array under `key` (malformed
// `key` when absent or no array).
Result<std::vector<std::string>> artifact_digests(const Value& object, std::string_view key);
// None when `key` is absent or null, else the digest of the reference under it.
Result<std::optional<std::string>> optional_digest(const Value& object, std::string_view key);

}  // namespace nostr::eval_ext
