/*
 * Finds the user's folder from HOME or the account record, and rewrites paths under it to start
 * with "~". `raw_home` settles which source wins, and both `home_dir` and `home_string` wrap its
 * result, so the two cannot disagree within one environment. `home_written` asks `home_dir` and
 * also `account_home` directly, since HOME may point somewhere other than the recorded folder and
 * a text may name either. The environment is read through `env_lookup`, which copies the value out
 * at once.
 */
#include "user_home/user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace user_home {
namespace {

// HOME when non-empty, else the account record's home field when non-empty.
std::optional<std::string> raw_home() {
  if (auto home = explicit_value(env_lookup("HOME"))) return home;
  auto account = account_home();
  if (!account) return std::nullopt;
  return account->string();
}

}  // namespace

std::optional<std::filesystem::path> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  // Only ERANGE, a buffer too small for the record, leads to another try with four times the size:
  // from 1024 bytes the eighth and last try has 16 MiB. A missing record or another error ends the
  // search at once.
  for (int attempt = 0; attempt < 8; ++attempt, size *= 4) {
    std::vector<char> buffer(size);
    struct passwd record {};
    struct passwd* result = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) continue;
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // `pw_dir` points into `buffer`, so the path must be built before the buffer goes out of
    // scope.
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> env_lookup(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> text_setting(std::string_view name) {
  auto value = env_lookup(name);
  if (!value || !platform::text::is_utf8(*value) || platform::text::trim_white_space(*value).empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::filesystem::path> home_dir() {
  auto raw = raw_home();
  if (!raw) return std::nullopt;
  return std::filesystem::path(std::move(*raw));
}

std::expected<std::string, HomeStringError> home_string() {
  auto raw = raw_home();
  if (!raw) return std::unexpected(HomeStringError(Missing{}));
  if (!platform::text::is_utf8(*raw)) return std::unexpected(HomeStringError(NotUtf8{std::move(*raw)}));
  return std::move(*raw);
}

namespace {

// A character a path's name may hold, so that one standing right before or after a
// folder's text makes it part of another path.
bool home_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '~' || c == '/' || c == '+' || c == '@';
}

}  // namespace

std::string home_written(std::string_view text) {
  std::vector<std::string> folders;
  for (const std::optional<std::filesystem::path>& home : {home_dir(), account_home()}) {
    if (!home || !home->is_absolute()) continue;
    // Both spellings are needed when the home is reached through a symbolic link, as a text may
    // hold either one.
    std::vector<std::filesystem::path> forms = {home->lexically_normal()};
    if (auto real = platform::files::real_path(*home)) forms.push_back(*real);
    for (const std::filesystem::path& form : forms) {
      std::string folder = form.string();
      while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
      // A folder of "/" would match the start of every absolute path, so it is left out.
      if (folder.size() > 1 && std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
    }
  }
  // The longest first, so that a home inside another is written from its own "~".
  std::ranges::sort(folders, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "/" after a path character lies inside a longer path: in "/mnt/home/pat" the second "/"
    // follows "t", so nothing is replaced.
    if (text[i] != '/' || (i > 0 && home_path_char(text[i - 1]))) continue;
    for (const std::string& folder : folders) {
      if (!text.substr(i).starts_with(folder)) continue;
      const std::size_t end = i + folder.size();
      // A full stop that ends the sentence is not the path's.
      const bool stop = end < text.size() && text[end] == '.' &&
                        (end + 1 == text.size() || !home_path_char(text[end + 1]));
      // With the folder "/home/pat", "see /home/pat." matches at 4 and ends at 13, where the last
      // full stop counts as the sentence's, giving "see ~."; "/home/pat.old" stays.
      if (end < text.size() && text[end] != '/' && home_path_char(text[end]) && !stop) continue;
      out.append(text.substr(at, i - at));
      out += '~';
      at = end;
      // The loop's own step then moves on to `end`, the first character after the folder.
      i = end - 1;
      break;
    }
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace user_home
