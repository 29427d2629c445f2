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

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_box.h"
#include "quorb/task/error.h"
#include "quorb/task/path_text.h"

namespace supervise {
class Ending;
struct Captured;
}  // namespace supervise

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

}  // namespace quorb::verification
