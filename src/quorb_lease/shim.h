#pragma once
// The lease shims: two small POSIX shell scripts, `cargo` and `screencapture`,
// written into a shim folder that goes first on the PATH of delegated agents and
// the commands they run. A heavy `cargo` subcommand then runs under the maker's
// lease program (`velquarine lease build`), and `screencapture` refuses the real
// screen without a screen lease; it is written only where the platform has that
// program (macOS).
//
// `enable` writes the scripts and records the folder and the lease program
// process-wide; `enabled`, `enabled_bin`, `delegate_vars` read the record from any
// thread. `enable_from_env_when_asked` (once at start) chooses the folder and
// leaves the writing to the first of those reads, so that a command that starts no
// agent (a help text, a usage line) writes nothing. Before a successful `enable`,
// `delegate_vars` gives at most a PATH entry (this program's folder) and a scratch
// entry. The scripts on disk are shared by every process of the user; each is
// rewritten only when its bytes differ.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quorb_lease/error.h"

namespace quorb_lease::shim {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The exact texts of the two scripts.
std::string_view cargo_script();
std::string_view screencapture_script();

// Whether the platform has the real `screencapture` the shim guards (macOS). Where
// it has none, no `screencapture` shim is written, and one left by an earlier
// version is removed.
#if defined(__APPLE__)
inline constexpr bool screencapture_guarded = true;
#else
inline constexpr bool screencapture_guarded = false;
#endif

// VELQUARINE_LEASE_SHIMS, else ".velquarine/bin/lease-shims" under the user folder;
// `Unavailable` without one.
std::expected<std::filesystem::path, Error> dir_from(const Lookup& env);
// Writes `screencapture` where the platform has one to guard (else removes a stale
// one) and `cargo` when asked (else removes a stale one). The folder is made only
// when a script goes in; with none, an empty folder is removed, so none is left.
std::expected<void, std::error_code> install(const std::filesystem::path& dir, bool cargo);
// Installs (the `cargo` script when VELQUARINE_LEASE_CARGO is neither empty nor
// "0") and records the folder and `bin` (kept only when it names a regular file).
std::expected<void, std::error_code> enable(const std::filesystem::path& dir,
                                            const std::optional<std::filesystem::path>& bin);
// `dir_from` over the process environment, then `enable`, whose failure is `Io`
// "the lease shims could not be written to {dir}: {the system's words}".
std::expected<void, Error> enable_from_env(const std::optional<std::filesystem::path>& bin);
// `enable_from_env` with `bin` at the first `enabled`, `enabled_bin` or
// `delegate_vars` of the process, which wait for it (its failure leaves the shims
// off); nothing is written before. A later `enable` replaces the choice.
void enable_from_env_when_asked(const std::optional<std::filesystem::path>& bin);
std::optional<std::filesystem::path> enabled();
std::optional<std::filesystem::path> enabled_bin();
// The folder beside `exe` (canonical, then as given) that holds "velquarine" or
// "pellumbrix".
std::optional<std::filesystem::path> cli_dir_beside(const std::filesystem::path& exe);
// A PATH value with `dir` first and once; `path` unchanged when `dir` holds ":".
std::string path_with(const std::filesystem::path& dir, std::optional<std::string_view> path);
// The variables of a delegated agent's environment, in this order: PATH,
// VELQUARINE_LEASE_BIN, VELQUARINE_LEASE_PRIORITY, VELQUARINE_SCRATCH (each only
// when it applies); possibly empty. Never fails.
std::vector<std::pair<std::string, std::string>> delegate_vars(std::optional<std::string_view> path);
// `delegate_vars` with this process's own PATH.
std::vector<std::pair<std::string, std::string>> delegate_vars_here();

}  // namespace quorb_lease::shim
