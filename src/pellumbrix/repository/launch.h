#pragma once
// The detached launch of a repository run: the task scheduler runs
// `repository --grant FILE --store DIRECTORY --detach` and reads back one line of
// JSON. `start` checks that the grant fits the task as the store holds it, writes
// a private copy of the grant and an empty diagnostic file into the store folder,
// starts a second copy of this program in a session of its own as the task's
// owner process (its standard output and standard error going to the diagnostic
// file) and returns at once with a receipt whose admission is "pending". The owner
// gets the variables a run needs by name, never the whole environment.
//
// `start` blocks only for the file operations and the start of the process; the
// owner process is never waited for. Runs on the caller's thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellumbrix::repository::launch {

struct Launched {
  std::string task_id;
  std::uint32_t owner_process = 0;
  std::string grant_digest;  // "sha256:" and 64 lower-case hex digits
  std::string diagnostic_path;

  // {"task_id", "owner_process", "admission": "pending", "grant_digest", "diagnostic_path"}.
  nlohmann::ordered_json to_json() const;
};

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

struct Seams {
  // The running program's path, or an error text.
  std::function<std::expected<std::filesystem::path, std::string>()> running_program;
  // The launching process's environment, with names as bytes; its variables in order.
  std::function<std::vector<std::pair<std::string, std::string>>()> environment;
  // The current user's account name from the user database.
  std::function<std::optional<std::string>()> account_name;
  // Milliseconds since the Unix epoch.
  std::function<std::uint64_t()> now_ms;
};
// The process's own environment, program, account and clock.
Seams system_seams();

std::expected<Launched, std::string> start(const std::filesystem::path& store, std::string_view grant,
                                           const Seams& seams = system_seams());

// Set to "1" in the owner's environment: the run was started detached, so a start
// that fails is recorded in its task (`Services::record_refusals`), where the
// scheduler and `quorb task view` see it, rather than only in the diagnostic file.
inline constexpr std::string_view detached_owner_variable = "VELQUARINE_REPOSITORY_DETACHED";

// The owner process's environment, built from scratch out of the launching
// process's variables, in order: the launcher's PATH (else "/usr/bin:/bin"), USER
// and LOGNAME, the listed variables, CODEX_HOME, the toolchain variables, the run
// settings (`quorb::task::autostart::run_settings`), the decision route's choice
// (VELQUARINE_DECISIONS, VELQUARINE_DECISIONS_URL) and the variables that name its
// outside services (`quorb_boundary::privacy::service_variables`, which the run's
// sandbox hides) the launcher has, and the detached-owner mark.
std::vector<std::pair<std::string, std::string>> owner_environment(
    const std::vector<std::pair<std::string, std::string>>& launching, const std::optional<std::string>& account);

}  // namespace pellumbrix::repository::launch
