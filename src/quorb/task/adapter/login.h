#pragma once
// The task owner's login environment, for repository runs with access `full`: the
// owner's account (`account`), the environment its login shell reports
// (`capture`, which runs the shell once as a supervised job), the parsing of the
// shell's marked, NUL-separated output (`parse`) and the screening that turns it
// into the run's `Environment` (`finish`: credentials and per-session variables
// dropped, the account's HOME, USER, LOGNAME and SHELL added, sorted).
//
// Nothing here fails: a shell that cannot run, fails, hangs past its time-out or
// reports no PATH gives the environment with source "fallback". Pure apart from
// `account` (environment and user database) and `capture` (runs the shell); any
// thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "quorb/task/adapter/policy.h"

namespace quorb::task::adapter::login {

inline constexpr std::string_view marker = "__VELQUARINE_LOGIN_ENVIRONMENT__";
inline constexpr std::chrono::seconds shell_timeout{20};

struct Account {
  std::string user;
  std::filesystem::path home;
  std::filesystem::path shell;
};

struct Environment {
  EnvList variables;  // sorted by name, then value
  std::filesystem::path shell;
  std::optional<std::string> xai_key;
  std::string source;  // "login_shell" or "fallback"

  // {"source", "shell", "path" (or null), "names"}: never a value but PATH's.
  nlohmann::ordered_json record() const;
};

// USER (else the user database's name), the home folder of `user_home` (else the
// database's, else "/"), SHELL when it is an absolute regular file (else the
// database's, else "/bin/sh").
Account account();

// The variables after the marker, or none without the marker or without PATH.
std::optional<EnvList> parse(std::string_view output);

Environment finish(std::optional<EnvList> variables, std::string source, const Account& account);

// Runs the account's shell as a login, interactive shell that prints the marker
// and `env -0`, in the account home with a cleared environment, and finishes what
// it reported. The shell runs out of sight of the places an agent may write
// (`user_home::login_shell`: its cache folder a fresh, empty one, which the
// environment reported leaves out), so a start-up file that reads the cache never
// runs what an earlier task's agent put there. `timeout` is a setting tests shorten;
// a stop request on `stop` ends the shell at once, as the time-out does.
Environment capture(std::chrono::nanoseconds timeout = shell_timeout, std::stop_token stop = {});

}  // namespace quorb::task::adapter::login
