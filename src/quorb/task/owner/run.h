#pragma once
// The records of one run of a task: `Admission` (what the run was admitted with),
// `ResultRecord` (how it ended, with its evidence and cost), `Run` (the admission
// with how far the run got, its result and its checks' report) and `Cost` (the
// engine's and the decision service's amounts in micro-dollars).
//
// Nobody edits a run directly: the owner transition creates and fills it, the task
// store writes and reads it inside the task file. Reading is closed (a member of
// another name or given twice is refused); a run needs `epoch` and `admission`, its
// other members may be left out or null; an admission needs all thirteen; a result
// needs `ending`, `stop_requested`, `group_clear`, `elapsed_ms`, `trace_digest`,
// `output_incomplete` and `cost_status`. Integers are checked against their widths.
// Writing: a run writes all seven members (absent as null); a result its first
// eleven always and its amounts, `payer` and `payer_keys` only when present.
//
// Amounts stay within what the strict reader reads back (at most
// 9,007,199,254,740,991 micro-dollars): a larger amount cannot be priced and is
// absent, and a sum saturates there, so a recorded result never makes its task
// file unreadable.
//
// Plain values owning their parts; copies are deep. Pure; any thread may use them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_access/model_access.h"
#include "quorb/task/checks.h"
#include "quorb/task/error.h"
#include "quorb/task/owner/grant.h"
#include "quorb/task/path_text.h"

namespace quorb::task::owner {

// The largest amount a stored record can hold: the strict reader's largest integer.
inline constexpr std::uint64_t max_recorded_microusd = 9'007'199'254'740'991ULL;

struct Admission {
  Grant grant;
  std::string grant_digest;   // "sha256:" digest of `grant_request`
  std::string grant_request;  // the grant file's text, byte for byte
  PathText workspace;         // canonical, the top of a Git checkout
  std::string source_revision;
  std::string source_snapshot;  // 64 lower-case hex digits
  std::string program_digest;   // "sha256:" digest of the program file
  std::string adapter;          // "pellumbrix-repository", "bounded-command" or "scripted"
  std::string network;
  std::string read_scope;
  std::string authority;   // "local_os_user"
  std::string trace_file;  // relative to the task store's folder
  checks::Context context;

  bool operator==(const Admission&) const = default;
  Json to_json() const;
  std::string compact() const;
  static Read<Admission> from_json(const Json& value);
};

// A run's cost in memory: never written as such.
struct Cost {
  std::optional<std::uint64_t> engine_microusd;
  std::optional<std::uint64_t> orwick_microusd;

  // Each known amount that is finite and not negative, times 1,000,000, rounded
  // to the nearest (halves away from zero); an amount above
  // `max_recorded_microusd` cannot be priced and is absent like any other.
  static Cost from_usd(std::optional<double> engine_usd, std::optional<double> orwick_usd);
  bool operator==(const Cost&) const = default;
};

struct ResultRecord {
  std::string ending;
  std::optional<std::int32_t> exit_code;
  bool stop_requested = false;
  bool group_clear = false;
  std::uint64_t elapsed_ms = 0;
  std::string trace_digest;
  std::optional<std::string> candidate_snapshot;
  std::optional<std::string> artifact_file;
  std::optional<std::string> artifact_digest;
  bool output_incomplete = false;
  std::string cost_status;  // "priced", "partial" or "unknown"
  std::optional<std::uint64_t> cost_microusd;
  std::optional<std::uint64_t> engine_microusd;
  std::optional<std::uint64_t> orwick_microusd;
  std::optional<model_access::Paid> payer;
  std::vector<model_access::KeyPrint> payer_keys;

  // Sets the four cost fields from `cost`: both amounts as given, their sum
  // (saturating at `max_recorded_microusd`) when both are present, and the status
  // their presence gives.
  void set_cost(const Cost& cost);
  // The cost fields agree: the status matches the amounts present (byte for
  // byte), the sum is present exactly when both amounts are and equals their
  // saturating sum, and no amount exceeds `max_recorded_microusd`.
  bool cost_consistent() const;

  bool operator==(const ResultRecord&) const = default;
  Json to_json() const;
  static Read<ResultRecord> from_json(const Json& value);
};

struct Run {
  std::uint64_t epoch = 1;
  Admission admission;
  std::optional<std::string> effect_id;
  std::optional<ResultRecord> result;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> recovery_reason;
  std::optional<checks::Report> check_report;

  bool operator==(const Run&) const = default;
  Json to_json() const;
  static Read<Run> from_json(const Json& value);
};

// "priced", "partial" or "unknown" for two, one or no amounts.
std::string_view cost_status_for(bool engine_present, bool orwick_present);

}  // namespace quorb::task::owner
