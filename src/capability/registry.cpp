/*
 * Turns a manifest file into an `Entry` and a program name into a file path. The two meet in the
 * trust check, which takes the loaded entry, passes the list from `search_dirs` to `resolve`, and
 * compares the result with the approval. Nothing is cached here, so a program added to an earlier
 * folder can change the answer at the next call.
 */
#include "capability/registry.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "capability/trust.h"
#include "platform/files.h"
#include "platform/program_search.h"
#include "user_home/user_home.h"

namespace capability::registry {

namespace {

// For "/usr/bin::tools:/opt/x" this appends /usr/bin and /opt/x. The last entry has no colon after
// it: `substr` with `npos` takes the rest, and the loop ends after handling it.
void registry_append_search_path(std::vector<std::filesystem::path>& dirs, std::string_view value) {
  while (true) {
    const std::size_t colon = value.find(':');
    const std::string_view entry = value.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
}

// `stat` follows symbolic links, so a link to a program counts. Any one of the three execute bits
// is enough, even one that doesn't apply to this user.
bool registry_executable_file(const std::filesystem::path& path) {
  struct ::stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::filesystem::path registry_absolute(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute;
}

}  // namespace

// The digest is taken from the same bytes that were parsed, not from a second read, so an approval
// matched by digest covers exactly the manifest held in the entry. A file over the 16 MiB limit
// isn't parsed.
std::expected<Entry, std::string> Entry::load(const std::filesystem::path& path, bool from_repository) {
  auto bytes = platform::files::read_file(path, std::size_t{16} << 20, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes)
    return std::unexpected(fmt::format("{}: {}", path.string(), platform::files::io_error_text(bytes.error())));
  auto parsed = manifest::Manifest::parse(*bytes);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", path.string(), parsed.error()));
  return Entry{std::move(*parsed), path, trust::digest_bytes(*bytes), from_repository};
}

std::vector<std::filesystem::path> search_dirs() {
  std::vector<std::filesystem::path> dirs;
  // These folders go first, so a program here is a candidate ahead of one with the same name on
  // PATH.
  if (auto extra = user_home::explicit_value(user_home::env_lookup("QUORB_CAPABILITY_PATH"))) {
    registry_append_search_path(dirs, *extra);
  }
  if (auto path = user_home::env_lookup("PATH")) registry_append_search_path(dirs, *path);
  if (auto home = user_home::home_dir(); home && !home->empty()) {
    for (const char* sub : {".local/bin", "bin", ".cargo/bin", ".bun/bin"}) dirs.push_back(*home / sub);
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    dirs.emplace_back(fixed);
  }
  return dirs;
}

std::optional<std::filesystem::path> resolve(std::string_view name, const std::vector<std::filesystem::path>& dirs) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    const std::filesystem::path path(name);
    if (!registry_executable_file(path)) return std::nullopt;
    return registry_absolute(path);
  }
  // An empty name would make `dir / name` the folder itself.
  if (name.empty()) return std::nullopt;
  // (Each folder's program is a candidate of the product's one search: nothing a
  // wall of the run lets anyone write.)
  std::vector<std::filesystem::path> candidates;
  for (const auto& dir : dirs) candidates.push_back(registry_absolute(dir / name));
  return platform::program_search::find(name, {.fixed = candidates});
}

}  // namespace capability::registry
