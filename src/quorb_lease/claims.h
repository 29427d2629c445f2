#pragma once
// Issue claims: small JSON files under the lease root, "claims/{owner}/{name}/
// issue-{n}.json", that say which agent session works on which issue of a
// repository. A program outside this system creates them; this module reads them,
// judges whether the claiming session is still alive, and removes them. Every
// removal happens under the exclusive claims lock ("claims/.lock"), read and
// liveness decision included; liveness also takes the lease table's lock, so the
// lock order is claims lock first, then table lock. No process-wide state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

#include "platform/fd.h"
#include "quorb_lease/error.h"

namespace quorb_lease::claims {

inline constexpr std::string_view claim_schema = "velquarine.lease.issue-claim.v1";

struct IssueClaim {
  std::string schema;
  std::string repository;
  std::uint64_t issue = 0;
  std::string session;
  std::string agent;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> pid_started;
  std::uint64_t claimed_at_ms = 0;

  static std::expected<IssueClaim, std::string> from_json(const nlohmann::ordered_json& value);
  bool operator==(const IssueClaim&) const = default;
};

// A release that was refused: the claim is held by a live session, or an error.
struct Held {
  IssueClaim claim;
  std::string reason;
  std::uint64_t age_ms = 0;
};
using Refused = std::variant<Held, Error>;

// The claim file; `Invalid` "`{}` is not a repository; name it owner/name".
std::expected<std::filesystem::path, Error> path(const std::filesystem::path& root, std::string_view repository,
                                                 std::uint64_t issue);
// The claims lock, held while the returned file stays open.
std::expected<platform::Fd, Error> lock(const std::filesystem::path& root);
// The claim when a valid one of this schema exists.
std::expected<std::optional<IssueClaim>, Error> read(const std::filesystem::path& root, std::string_view repository,
                                                     std::uint64_t issue);
// The start time `ps -o lstart= -p {pid}` gives, read in this process's time zone
// and locale.
std::optional<std::string> started(std::uint32_t pid);
// Why the claim is live, or none when it is stale.
std::expected<std::optional<std::string>, Error> live(const std::filesystem::path& root, const IssueClaim& claim,
                                                      std::uint64_t now_ms, std::chrono::nanoseconds max_age);
// Removes the claim when it is this session's, forced, or stale.
std::expected<std::optional<IssueClaim>, Refused> release(const std::filesystem::path& root,
                                                          std::string_view repository, std::uint64_t issue,
                                                          std::string_view session, std::uint64_t now_ms,
                                                          std::chrono::nanoseconds max_age, bool force);

}  // namespace quorb_lease::claims
