// Finding the `claude` program, and asking the user's login shell for its PATH.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "pellumbrix_loop/claude.h"
#include "platform/files.h"
#include "platform/program_search.h"
#include "platform/text.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"
#include "user_home/login_shell.h"
#include "user_home/user_home.h"

namespace pellumbrix_loop::claude {
namespace locate_detail {

// Finds the claude executable: an explicit CLAUDE_BIN comes first, then a list of likely folders,
// then the PATH that the user's login shell prints. program_held keeps the outcome of that search,
// a failure included, for as long as the variables it depends on read the same. program and
// found_program both answer from it, but just program checks that the pinned file is still
// unchanged. The shell is the slow last step, so its answer sits in a LoginPath cell that is
// filled once.
constexpr std::string_view kLoginPathMarker = "__VELQUARINE_LOGIN_PATH__";
// 1 MiB, which leaves room for whatever the shell's startup files print ahead of the marked PATH.
constexpr std::size_t kLoginShellOutputLimit = 1'048'576;

// A relative home counts as none, so that folders built on it can't depend on the working
// directory.
std::optional<std::filesystem::path> absolute_home() {
  auto home = user_home::home_dir();
  if (!home || !home->is_absolute()) return std::nullopt;
  return home;
}

// Keeps empty pieces: "/a::/b" gives "/a", "" and "/b", and an empty list gives one empty folder.
// Without a colon, substr takes all that is left, and that piece is the last.
void append_path_list(std::vector<std::filesystem::path>& folders, std::string_view list) {
  while (true) {
    const auto colon = list.find(':');
    folders.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return;
    list.remove_prefix(colon + 1);
  }
}

// stat follows symbolic links, so a link to a regular file passes, while a folder or a dangling
// link doesn't.
bool is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The version of an nvm entry's name: the numbers between full stops after any
// leading "v"; a piece that is no number counts as 0.
std::vector<std::uint64_t> node_version(std::string_view name) {
  while (name.starts_with('v')) name.remove_prefix(1);
  // "v20.11.1" becomes {20, 11, 1} and "system" becomes {0}; at least one number is always pushed.
  std::vector<std::uint64_t> version;
  while (true) {
    const auto point = name.find('.');
    version.push_back(platform::text::ascii_digits(name.substr(0, point)).value_or(0));
    if (point == std::string_view::npos) return version;
    name.remove_prefix(point + 1);
  }
}

// Gives the last absolute "prefix" setting of the user's .npmrc, or none when the file can't be
// read or isn't UTF-8.
std::optional<std::filesystem::path> prefix_from_npmrc(const std::filesystem::path& home) {
  auto bytes = platform::files::read_file(home / ".npmrc", 16 * 1024 * 1024, platform::files::Links::follow);
  if (!bytes || !platform::text::is_utf8(*bytes)) return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = *bytes;
  while (true) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  const std::string home_text = platform::text::path_text(home);
  // Runs backwards because a later setting overrides an earlier one. A relative value doesn't end
  // the walk; an earlier line may still serve.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto equals = it->find('=');
    if (equals == std::string_view::npos) continue;
    // The whole key has to match, so a commented-out "; prefix = /x" is passed over.
    if (platform::text::trim_white_space(it->substr(0, equals)) != "prefix") continue;
    std::string_view value = platform::text::trim_white_space(it->substr(equals + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    std::string expanded;
    // One pass over the value, so text put in for ${HOME} isn't expanded again. With home /home/u,
    // "${HOME}/npm" becomes "/home/u/npm"; the step of 7 is the length of "${HOME}".
    for (std::size_t at = 0; at < value.size();) {
      if (value.substr(at).starts_with("${HOME}")) {
        expanded += home_text;
        at += 7;
      } else {
        expanded.push_back(value[at++]);
      }
    }
    // Just a leading "~/" stands for the home; a form like "~other/npm" stays relative and is
    // refused below.
    std::filesystem::path path = expanded.starts_with("~/") ? home / expanded.substr(2)
                                                            : std::filesystem::path(expanded);
    if (path.is_absolute()) return path;
  }
  return std::nullopt;
}

}  // namespace locate_detail

// Concurrent callers wait for the first one's answer, and an empty answer is kept like any other.
// If ask throws, the cell stays unfilled and the next call asks again.
const std::optional<std::string>& LoginPath::get(const std::function<std::optional<std::string>()>& ask) {
  std::call_once(once_, [&] { value_ = ask(); });
  return value_;
}

LoginPath& login_path() {
  static LoginPath cell;
  return cell;
}

// The environment variable wins over the file, which is then not read at all.
std::optional<std::filesystem::path> npm_prefix(const std::filesystem::path& home) {
  if (auto set = user_home::explicit_value(user_home::env_lookup("NPM_CONFIG_PREFIX"))) {
    return std::filesystem::path(*set);
  }
  return locate_detail::prefix_from_npmrc(home);
}

std::vector<std::filesystem::path> nvm_bins(const std::filesystem::path& home) {
  std::vector<std::pair<std::vector<std::uint64_t>, std::filesystem::path>> versions;
  std::error_code error;
  std::filesystem::directory_iterator entries(home / ".nvm" / "versions" / "node", error);
  // No nvm folder is the ordinary case on many machines and simply adds nothing.
  if (error) return {};
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = platform::text::path_text(it->path().filename());
    versions.emplace_back(locate_detail::node_version(name), it->path() / "bin");
  }
  // Newest first. Comparing numbers puts {20, 11, 1} ahead of {20, 9, 0}, where comparing text
  // would put "9" ahead of "11". Entries of equal version keep the order they were listed in.
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::filesystem::path> bins;
  for (auto& [version, bin] : versions) bins.push_back(std::move(bin));
  return bins;
}

// The order sets the preference: the process's own PATH, installs under the home, the two fixed
// folders, then nvm's versions. Without an absolute home, just PATH and the fixed folders remain.
std::vector<std::filesystem::path> search_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto path = user_home::env_lookup("PATH")) locate_detail::append_path_list(folders, *path);
  const auto home = locate_detail::absolute_home();
  if (home) {
    for (const char* relative : {".local/bin", ".claude/local", ".npm-global/bin", ".volta/bin", ".bun/bin"}) {
      folders.push_back(*home / relative);
    }
    if (auto prefix = npm_prefix(*home)) folders.push_back(*prefix / "bin");
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  if (home) {
    for (auto& bin : nvm_bins(*home)) folders.push_back(std::move(bin));
  }
  return folders;
}

std::optional<std::filesystem::path> search(std::span<const std::filesystem::path> folders) {
  // (Each folder's "claude" is a candidate of the product's one search, which takes
  // no relative one.)
  std::vector<std::filesystem::path> candidates;
  // An empty folder gives the bare relative path "claude", so an empty PATH entry doesn't stand
  // for the working directory here.
  for (const auto& folder : folders) candidates.push_back(folder / "claude");
  return platform::program_search::find("claude", {.fixed = candidates, .fits = locate_detail::is_regular_file});
}

// ask runs just when the first search finds nothing and the cell is still unfilled. The second
// search covers the login PATH alone, since the other folders have already failed.
std::optional<std::filesystem::path> locate_with(LoginPath& cell,
                                                 const std::function<std::optional<std::string>()>& ask) {
  const auto folders = search_folders();
  if (auto found = search(folders)) return found;
  const auto& shell_path = cell.get(ask);
  if (!shell_path) return std::nullopt;
  std::vector<std::filesystem::path> login_folders;
  locate_detail::append_path_list(login_folders, *shell_path);
  return search(login_folders);
}

std::optional<std::filesystem::path> locate() {
  return locate_with(login_path(), [] { return ask_login_shell(); });
}

namespace locate_detail {

// The claude program as this process first found it, for which variables, or why
// there was none.
struct ProgramCell {
  // Guards both members below, which must change together.
  std::mutex mutex;
  std::string asked;
  // Empty until the first search. An error is held too, so a failed search isn't repeated until a
  // variable changes.
  std::optional<Result<platform::found_program::Found>> held;
};

ProgramCell& program_cell() {
  static ProgramCell cell;
  return cell;
}

// The variables the search reads, which no agent can change in this process.
std::string program_asked() {
  std::string asked;
  for (const char* name : {"CLAUDE_BIN", "PATH", "HOME", "NPM_CONFIG_PREFIX", "SHELL"}) {
    if (auto value = user_home::env_lookup(name)) asked += *value;
    // The NUL marks where each value ends, which no environment value can contain. Without it,
    // "ab" then "c" would read the same as "a" then "bc". An unset variable reads like an empty
    // one.
    asked += '\0';
  }
  return asked;
}

Result<platform::found_program::Found> program_search() {
  std::filesystem::path binary;
  if (auto set = user_home::explicit_value(user_home::env_lookup("CLAUDE_BIN"))) {
    // A CLAUDE_BIN that names no file is an error; falling back to the search would quietly run
    // another program than the one asked for.
    if (!is_regular_file(*set)) {
      return std::unexpected(Error::not_set_up(fmt::format("{} names {}, which isn't a file", "CLAUDE_BIN", *set)));
    }
    binary = *set;
  } else if (auto found = locate()) {
    binary = std::move(*found);
  } else {
    return std::unexpected(
        Error::not_set_up("no claude binary: set CLAUDE_BIN, or install Claude Code and run `claude` to log in"));
  }
  auto pinned = platform::found_program::pin(binary);
  if (!pinned) return std::unexpected(Error::not_set_up(fmt::format("{} isn't a file", binary.string())));
  return std::move(*pinned);
}

// The cell's answer for this process's variables, searched for the first time
// they are asked about.
Result<platform::found_program::Found> program_held() {
  const std::string asked = program_asked();
  ProgramCell& cell = program_cell();
  // Held through the whole search, so that callers arriving together share one search, though they
  // may wait for the login shell. The mutex isn't recursive: nothing under program_search may call
  // back into program_held.
  std::lock_guard lock(cell.mutex);
  if (!cell.held || cell.asked != asked) {
    // Stored before the key, so that a search that throws leaves the old pair intact and the next
    // call searches again.
    cell.held = program_search();
    cell.asked = asked;
  }
  // A copy, which the caller can use after the lock is gone.
  return *cell.held;
}

}  // namespace locate_detail

// A changed file doesn't start a new search: the held answer stays, so the error comes back on
// later calls while the variables read the same and the file still counts as changed.
Result<platform::found_program::Found> program() {
  auto held = locate_detail::program_held();
  if (held && !held->unchanged()) return std::unexpected(Error::not_set_up(held->changed_text()));
  return held;
}

std::optional<platform::found_program::Found> found_program() {
  auto held = locate_detail::program_held();
  if (!held) return std::nullopt;
  return std::move(*held);
}

std::optional<std::string> ask_login_shell() { return ask_login_shell_with(platform::clock::system()); }

std::optional<std::string> ask_login_shell_with(std::shared_ptr<platform::clock::Clock> clock) {
  auto shell = user_home::env_lookup("SHELL");
  if (!shell) return std::nullopt;
  const std::filesystem::path program(*shell);
  if (!program.is_absolute() || !locate_detail::is_regular_file(program)) return std::nullopt;
  // Out of sight of what an agent may have written: without a fresh cache folder,
  // no shell runs.
  auto sight = user_home::login_shell::Sight::make();
  if (!sight) return std::nullopt;
  platform::process::Command command(*shell);
  // Both -l and -i, because many users set PATH in files that a shell reads only when interactive.
  // The double quotes around $PATH keep folders with spaces in one argument.
  command.arg("-l").arg("-i").arg("-c").arg("printf '%s%s' " + std::string(locate_detail::kLoginPathMarker) +
                                            " \"$PATH\"");
  // The shell only prints its PATH: it needs no credential.
  command.inherit_env();
  secret_screen::screen_inherited(command);
  command.env("TERM", "dumb");
  sight->apply(command, user_home::home_dir());
  supervise::job::Job job(std::move(command));
  // Startup files can hang or wait for input, and callers of program_held are blocked meanwhile.
  job.limits.timeout = std::chrono::seconds(5);
  job.limits.output = locate_detail::kLoginShellOutputLimit;
  job.clock = std::move(clock);
  const supervise::Ended ended = job.run();
  if (!ended.ending.success()) return std::nullopt;
  const std::string& out = ended.out.text;
  // The last marker counts, since startup files may have printed anything before it.
  const auto marker = out.rfind(locate_detail::kLoginPathMarker);
  if (marker == std::string::npos) return std::nullopt;
  const std::string_view after =
      platform::text::trim_white_space(std::string_view(out).substr(marker + locate_detail::kLoginPathMarker.size()));
  if (after.empty()) return std::nullopt;
  return std::string(after);
}

}  // namespace pellumbrix_loop::claude
