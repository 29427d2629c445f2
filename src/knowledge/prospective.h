#pragma once
// The signed records that carry a prospective study from commitment to decision,
// and the state of a candidate that a study bundle proves.
//
// Every record travels in a `Signed` wrapper {record, signer, signature}: a BIP-340
// signature by an x-only key over SHA-256 of the tag
// "velquarine.knowledge-reviewed-pairs.v1", one zero byte and the record's
// canonical JSON (RFC 8785). Records cite each other by the digest of the whole
// canonical wrapper. This program verifies such signatures and never makes one:
// operators and evaluators sign with their own tools.
//
// The operator commits to a study (`Frozen`), the evaluator reports its trials
// (`Report`), the operator reviews it (`Review`, drafted for them by
// `review_draft`) and may later retire the admission (`Retirement`). A `Bundle`
// holds them; `Bundle::state` derives from it, the candidate entry's exact text,
// the present time and the operator and evaluator keys the reader trusts, whether
// the candidate is admitted or retired, or says in one line why it is neither.
//
// Every failure is one message text: this module's fixed sentences, the record
// reader's messages, the strict JSON reader's and the admission reader's refusals as
// "{code}: {message}", the entry reader's messages. All functions are pure apart
// from `Bundle::read`'s file access; the current time is always a parameter. Any
// thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/study.h"
#include "platform/json_box.h"

namespace xp_ledger::entry {
struct Entry;
}

namespace knowledge::prospective {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view frozen_schema = "velquarine.knowledge-reviewed-pairs.v1";
// The signing tag of every record kind (the frozen record's schema id).
inline constexpr std::string_view signing_tag = frozen_schema;
inline constexpr std::string_view report_schema = "velquarine.knowledge-paired-report.v1";
inline constexpr std::string_view receipt_schema = "velquarine.knowledge-check-receipt.v1";
inline constexpr std::string_view review_schema = "velquarine.knowledge-operator-review.v1";
inline constexpr std::string_view retirement_schema = "velquarine.knowledge-retirement.v1";
// The decision policy every frozen study pins by digest (234 bytes, no line end).
inline constexpr std::string_view policy_text =
    "Fixed paired checks only: complete known-cost assignments, all subject checks pass, strict pass-count "
    "improvement in each independent partition; low-stakes reversible guidance in the declared scope only. No "
    "population inference or XP.";
// The largest canonical record verified, and the largest bundle file read.
inline constexpr std::size_t record_limit = 4'194'304;

// "sha256:" and 64 lower-case hex digits.
bool valid_digest(std::string_view text);
// 64 lower-case hex digits naming an x-only secp256k1 point.
bool key(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_".
bool token(std::string_view text);

// The operator's commitment to one paired study of one candidate entry.
struct Frozen {
  std::string v;
  std::string candidate_digest;
  std::string candidate_id;
  std::uint32_t candidate_version = 0;
  std::string author;
  std::string operator_;  // "operator"
  std::string evaluator;
  std::string configuration_digest;
  std::vector<std::string> source_tasks;
  std::vector<std::string> source_groups;
  std::vector<study::Case> cases;
  std::uint64_t committed_at = 0;
  std::uint64_t expires_at = 0;
  double max_total_usd = 0;
  std::string scope;
  std::string policy_digest;

  Json to_json() const;
  static Result<Frozen> from_json(const Json& value);
  // The candidate entry parsed from its exact text, when the record holds for it.
  Result<xp_ledger::entry::Entry> validate(std::string_view candidate_text) const;
  bool operator==(const Frozen&) const = default;
};

// One run of one case in one arm, as the evaluator reports it.
struct Trial {
  std::string task;
  study::Arm arm = study::Arm::Subject;
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::optional<std::string> loaded_candidate;
  std::string configuration_digest;
  std::string workload_digest;
  std::string environment_digest;
  std::string receipt_digest;
  platform::json::Box receipt;  // any JSON value, null included
  std::optional<bool> passed;
  std::optional<double> charged_usd;

  // The check receipt that `receipt` must equal, derived from the other fields.
  Json observation() const;
  Json to_json() const;
  static Result<Trial> from_json(const Json& value);
  bool operator==(const Trial&) const = default;
};

template <class T>
struct Signed;

// The evaluator's paired report of a frozen study.
struct Report {
  std::string v;
  std::string plan_digest;
  std::uint64_t completed_at = 0;
  std::vector<Trial> trials;
  std::map<std::string, std::optional<double>> costs;
  std::vector<std::string> limitations;

  Json to_json() const;
  static Result<Report> from_json(const Json& value);
  // The study's decision rule, held against the signed frozen study.
  Result<void> validate(const Signed<Frozen>& frozen) const;
  bool operator==(const Report&) const = default;
};

// The operator's decision on one finished study.
struct Review {
  std::string v;
  std::string plan_digest;
  std::string report_digest;
  std::uint64_t reviewed_at = 0;
  platform::json::Box admission;

  Json to_json() const;
  static Result<Review> from_json(const Json& value);
  bool operator==(const Review&) const = default;
};

// The operator's later withdrawal of an admission.
struct Retirement {
  std::string v;
  std::string admission_digest;
  std::uint64_t retired_at = 0;
  std::string reason;

  Json to_json() const;
  static Result<Retirement> from_json(const Json& value);
  bool operator==(const Retirement&) const = default;
};

// A record with its signer's x-only key and BIP-340 signature, both as hex.
template <class T>
struct Signed {
  T record;
  std::string signer;
  std::string signature;

  Json to_json() const;
  static Result<Signed> from_json(const Json& value);
  // The signature over the tagged canonical record. Errors: "malformed signature",
  // "malformed public key", "Prospective record exceeds 4 MiB", "Prospective record
  // signature does not verify".
  Result<void> verify() const;
  // The digest of the canonical wrapper, by which other records cite this one.
  Result<std::string> digest() const;
  bool operator==(const Signed&) const = default;
};

extern template struct Signed<Frozen>;
extern template struct Signed<Report>;
extern template struct Signed<Review>;
extern template struct Signed<Retirement>;

// Canonical JSON text (RFC 8785): of the whole signed report, of a value, and of a
// text as a JSON string.
Result<std::string> canonical(const Signed<Report>& report);
Result<std::string> canonical(const Json& value);
Result<std::string> canonical_string(std::string_view text);

// {digest, size, media_type "application/json", schema} of the bytes.
Json artifact(std::string_view bytes, std::string_view schema);

// The unsigned review that admits the candidate of a verified, valid study, for its
// operator to sign.
Result<Review> review_draft(const Signed<Frozen>& frozen, const Signed<Report>& report, std::string_view entry_text,
                            std::uint64_t reviewed_at);

enum class State { Candidate, Admitted, Retired };
// "candidate", "admitted", "retired".
std::string_view to_string(State state);
// The state's text, or null.
Json to_json(std::optional<State> state);

// The signed records of one study.
struct Bundle {
  Signed<Frozen> plan;
  Signed<Report> report;
  std::optional<Signed<Review>> review;
  std::vector<Signed<Retirement>> retirements;

  // A regular file of at most 4 MiB (never a link), read strictly.
  static Result<Bundle> read(const std::filesystem::path& path);
  static Result<Bundle> from_json(const Json& value);
  Json to_json() const;

  // The frozen study and report verified, valid for the candidate's text and signed
  // by the roles the reader trusts.
  Result<void> check_report(std::string_view candidate_text, std::string_view operator_key,
                            std::string_view evaluator_key) const;
  // Admitted or retired at `now` (Unix seconds), or why the candidate is neither.
  Result<State> state(std::string_view candidate_text, std::uint64_t now, std::string_view operator_key,
                      std::string_view evaluator_key) const;
  bool operator==(const Bundle&) const = default;
};

}  // namespace knowledge::prospective
