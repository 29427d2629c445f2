// The owner's login environment: account, shell capture, parsing and screening.
#include "quorb/task/adapter/login.h"

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "platform/text.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"
#include "user_home/login_shell.h"
#include "user_home/user_home.h"

namespace quorb::task::adapter::login {

namespace fs = std::filesystem;

namespace {

// The account record's name and shell; its home folder comes from `user_home`.
struct PasswdEntry {
  std::string name;
  std::string shell;
};

std::optional<PasswdEntry> login_passwd_entry() {
  // The record's name and shell point into this buffer, so both are copied into strings before it
  // goes away. A record that needs more than 16 KiB makes the call fail, which counts as no entry;
  // a user id without an entry returns 0 with a null `result`, hence the second check.
  std::vector<char> buffer(16'384);
  struct passwd record {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  return PasswdEntry{record.pw_name ? record.pw_name : "", record.pw_shell ? record.pw_shell : ""};
}

bool login_regular_file(const fs::path& path) {
  struct stat info {};
  // `stat` follows links, so a symbolic link to a shell passes. An empty or relative path fails
  // before the file system is asked.
  return path.is_absolute() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool login_name_has_white_space(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (platform::text::white_space_length(name.substr(i)) > 0) return true;
  }
  return false;
}

bool login_dropped_name(std::string_view name) {
  // HOME, USER, LOGNAME and SHELL go here because `finish` appends the account's own values after
  // the screening; keeping the reported ones would leave two pairs of each name.
  static constexpr std::array<std::string_view, 10> dropped = {
      "_", "PWD", "PS1", "HOME", "USER", "SHLVL", "SHELL", "OLDPWD", "LOGNAME", "TERM_SESSION_ID"};
  if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) return true;
  return secret_screen::is_credential_name(platform::text::utf8_lossy(name));
}

std::string login_fallback_path(const fs::path& home) {
  static constexpr std::array<std::string_view, 10> entries = {
      ".cargo/bin",     ".local/bin", ".bun/bin", "/opt/homebrew/bin", "/opt/homebrew/sbin",
      "/usr/local/bin", "/usr/bin",   "/bin",     "/usr/sbin",         "/sbin"};
  std::string out;
  for (std::string_view entry : entries) {
    const fs::path path = entry.front() == '/' ? fs::path(entry) : home / entry;
    std::error_code error;
    if (!fs::is_directory(path, error)) continue;
    // The separator goes only between entries, because an empty PATH element means the current
    // folder. With just /usr/bin and /bin present the result is "/usr/bin:/bin"; with none present
    // it is empty.
    if (!out.empty()) out += ':';
    out += path.string();
  }
  return out;
}

}  // namespace

nlohmann::ordered_json Environment::record() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["source"] = source;
  // Environment strings and paths may hold any bytes, while nlohmann's `dump` throws on invalid
  // UTF-8 by default.
  out["shell"] = platform::text::utf8_lossy(shell.string());
  if (auto path = env_value(variables, "PATH")) {
    out["path"] = platform::text::utf8_lossy(*path);
  } else {
    out["path"] = nullptr;
  }
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& [name, value] : variables) names.push_back(platform::text::utf8_lossy(name));
  out["names"] = std::move(names);
  return out;
}

Account account() {
  const auto entry = login_passwd_entry();
  Account out;
  const char* user = std::getenv("USER");
  // An empty USER counts as unset. Without a database entry either, the name stays empty.
  if (user && *user) {
    out.user = user;
  } else if (entry) {
    out.user = entry->name;
  }
  if (auto home = user_home::home_dir(); home && home->is_absolute()) {
    out.home = *home;
  } else if (auto account = user_home::account_home(); account && account->is_absolute()) {
    out.home = *account;
  } else {
    out.home = "/";
  }
  const char* shell = std::getenv("SHELL");
  if (shell && login_regular_file(shell)) {
    out.shell = shell;
  } else if (entry && login_regular_file(entry->shell)) {
    out.shell = entry->shell;
  } else {
    out.shell = "/bin/sh";
  }
  return out;
}

std::optional<EnvList> parse(std::string_view output) {
  const auto at = output.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // Whatever start-up files printed before the marker is skipped. After it, "PATH=/bin\0A=b=c\0"
  // gives PATH as "/bin" and A as "b=c", since the first equals sign splits a piece.
  std::string_view rest = output.substr(at + marker.size());
  EnvList out;
  bool has_path = false;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    // A last piece without a closing NUL is still read, and emptying `rest` then ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = piece.substr(0, equals);
    // bash exports shell functions under names that begin with BASH_FUNC_; they are not plain
    // settings.
    if (name.empty() || login_name_has_white_space(name) || name.starts_with("BASH_FUNC_")) continue;
    if (name == "PATH") has_path = true;
    out.emplace_back(std::string(name), std::string(piece.substr(equals + 1)));
  }
  if (!has_path) return std::nullopt;
  return out;
}

Environment finish(std::optional<EnvList> variables, std::string source, const Account& account) {
  Environment out;
  EnvList list = variables ? std::move(*variables) : EnvList{};
  // The key is picked out before the screening below, which may drop its pair. Empty values are
  // passed over, and the first non-empty one wins.
  for (const auto& [name, value] : list) {
    if (name == "XAI_API_KEY" && !value.empty()) {
      out.xai_key = value;
      break;
    }
  }
  std::erase_if(list, [](const auto& pair) { return login_dropped_name(pair.first); });
  // With no variables given, the list ends up holding just this PATH and the four account
  // variables.
  if (!env_value(list, "PATH")) list.emplace_back("PATH", login_fallback_path(account.home));
  list.emplace_back("HOME", account.home.string());
  list.emplace_back("USER", account.user);
  list.emplace_back("LOGNAME", account.user);
  list.emplace_back("SHELL", account.shell.string());
  std::stable_sort(list.begin(), list.end());
  out.variables = std::move(list);
  out.shell = account.shell;
  out.source = std::move(source);
  return out;
}

Environment capture(std::chrono::nanoseconds timeout, std::stop_token stop) {
  const Account owner = account();
  // Out of sight of what an agent may have written: without a fresh cache folder,
  // no shell runs.
  auto sight = user_home::login_shell::Sight::make();
  if (!sight) return finish(std::nullopt, "fallback", owner);
  platform::process::Command command(owner.shell.string());
  // The shell starts from these fixed values, so nothing of this process's own environment shows
  // up in the report as a login setting.
  command.env_clear()
      .env("PATH", "/usr/bin:/bin:/run/current-system/sw/bin")
      .env("HOME", owner.home.string())
      .env("USER", owner.user)
      .env("LOGNAME", owner.user)
      .env("SHELL", owner.shell.string())
      .env("TERM", "dumb");
  // `env -0` ends each pair with a NUL, so values with line breaks survive. `printf '%s'` adds no
  // newline, which would otherwise become part of the first name and get it rejected as white
  // space.
  command.arg("-l").arg("-i").arg("-c").arg("printf '%s' " + std::string(marker) + "; env -0");
  // This comes after `env_clear`, which would wipe any variable set earlier.
  sight->apply(command, owner.home);
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(timeout);
  job.limits.output = 1'048'576;
  const supervise::Ended ended = job.run(std::move(stop));
  std::optional<EnvList> variables;
  // Cut-off output could end in the middle of a value, so it is refused whole rather than parsed
  // in part. A shell that exits with 1 is refused too, even if it printed a full list.
  if (ended.ending.success() && !ended.out.truncated && !ended.err.truncated) variables = parse(ended.out.text);
  // The fresh cache folder is gone once the capture ends: it is no setting of the
  // person's to hand on.
  if (variables) std::erase_if(*variables, [&](const auto& pair) { return sight->set_here(pair.first, pair.second); });
  // Noted before `variables` is moved away, and false as well when `parse` found no marker or no
  // PATH.
  const bool counted = variables.has_value();
  return finish(std::move(variables), counted ? "login_shell" : "fallback", owner);
}

}  // namespace quorb::task::adapter::login
