#pragma once
// The memory cap of a supervised job: its text form, the process-wide default and
// the outcome record.
//
// A cap is a count of bytes; no cap is its absence. `default_max` is read once per
// process from SUPERVISE_MEMORY_MAX and never fails: a value that is not a byte
// count leaves the default of 16 GiB in force, silently. `Memory` is what a job
// reports about its cap after it ended; its debug rendering (`debug`) is stored in
// records as it stands, so its form is fixed. How a cap is enforced on Unix lives
// in supervise/memory/unix.h.
//
// Everything here is a plain value or a pure function; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "supervise/error.h"

namespace supervise::memory {

inline constexpr std::uint64_t kDefaultMax = 17'179'869'184;  // 16 GiB

// Reads a byte count: a decimal number with an optional K, M, G or T (powers of
// 1024, with or without "i" and "b", any case), or "0", "off", "none" for no cap.
// The error (`Invalid`) says why, naming the trimmed text.
std::expected<std::optional<std::uint64_t>, Error> parse_bytes(std::string_view text);

// The default cap of every job, from SUPERVISE_MEMORY_MAX, computed on first use.
std::optional<std::uint64_t> default_max();

// How a job's cap was kept.
struct Enforcement {
  enum class Kind {
    Scope,      // a transient unit of the service manager; `unit` names it
    DataLimit,  // the child's own RLIMIT_DATA
    Watch,      // a watch of the job's process group
    JobObject,  // an operating-system job object (never produced on Unix)
  };
  Kind kind = Kind::DataLimit;
  std::string unit;

  static Enforcement scope(std::string unit) { return {Kind::Scope, std::move(unit)}; }
  static Enforcement data_limit() { return {Kind::DataLimit, {}}; }
  static Enforcement watch() { return {Kind::Watch, {}}; }
  static Enforcement job_object() { return {Kind::JobObject, {}}; }

  // "Scope(\"unit\")", "DataLimit", "Watch" or "JobObject".
  std::string debug() const;
  bool operator==(const Enforcement&) const = default;
};

// The memory outcome of one job.
struct Memory {
  std::uint64_t max = 0;
  Enforcement enforcement;
  bool exceeded = false;                  // the job overran the cap and was ended for it
  std::optional<std::string> unenforced;  // why the cap was not kept, when it was not

  // "Memory { max: 17179869184, enforcement: Watch, exceeded: false, unenforced: None }"
  std::string debug() const;
  bool operator==(const Memory&) const = default;
};

// The stored text of a job's optional outcome: "None", or "Some(" + debug + ")".
std::string debug(const std::optional<Memory>& memory);

}  // namespace supervise::memory
