// The wall's part for links: following a path link by link, the places the agent
// may write, the layouts of a tool's package and the links inside private folders.
#include "quorb_boundary/wall_links.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "quorb_boundary/boundary.h"
#include "quorb_boundary/wall_policy.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

bool links_entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Followed follow_links(const fs::path& path) { return platform::program_search::follow_links(path); }

void Written::add(const fs::path& place) {
  if (!place.is_absolute()) return;
  const auto keep = [this](fs::path path) {
    if (std::find(places_.begin(), places_.end(), path) == places_.end()) places_.push_back(std::move(path));
  };
  keep(place.lexically_normal());
  std::error_code error;
  if (fs::path real = fs::canonical(place, error); !error) keep(std::move(real));
}

bool Written::holds(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  const fs::path normal = path.lexically_normal();
  return std::any_of(places_.begin(), places_.end(),
                     [&normal](const fs::path& place) { return boundary::within(normal, place); });
}

bool Written::through(const Followed& followed) const {
  return std::any_of(followed.links.begin(), followed.links.end(),
                     [this](const fs::path& link) { return holds(link); });
}

bool Written::made(const Followed& followed) const {
  return through(followed) || (followed.real && holds(*followed.real));
}

bool install_prefix(const fs::path& folder) {
  for (std::string_view mark : wall_policy::package_marks) {
    if (links_entry_exists(folder / mark)) return true;
  }
  const fs::path python(wall_policy::package_python_library);
  const std::string stem = python.filename().string();
  std::error_code error;
  for (fs::directory_iterator it(folder / python.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > stem.size() && name.starts_with(stem) &&
        std::isdigit(static_cast<unsigned char>(name[stem.size()])) != 0) {
      return true;
    }
  }
  return false;
}

std::vector<fs::path> private_link_targets(const fs::path& place, const Written& written,
                                           const std::function<bool(const fs::path&)>& left) {
  std::vector<fs::path> out;
  if (!links_entry_exists(place)) return out;
  const Followed start = follow_links(place);
  if (!start.real) return out;
  const fs::path& root = *start.real;
  // A private place inside one the agent may write (a home given whole) is still the
  // person's, hidden from the agent: only a writable place inside it is the agent's.
  const bool in_written = written.holds(place) || written.holds(root);
  std::unordered_set<std::string> seen = {root.native()};
  std::deque<std::pair<fs::path, int>> folders = {{root, 0}};
  std::size_t entries = 0;
  while (!folders.empty()) {
    const auto [folder, depth] = std::move(folders.front());
    folders.pop_front();
    const bool deeper = depth + 1 < wall_policy::private_link_depth;
    std::error_code error;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      if (++entries > wall_policy::private_link_entries) return out;
      const fs::path& path = it->path();
      if (!in_written && written.holds(path)) continue;
      std::error_code kind;
      if (it->is_symlink(kind)) {
        const Followed followed = follow_links(path);
        if (!followed.real || left(*followed.real) || !seen.insert(followed.real->native()).second) continue;
        // (One inside the place is hidden with it.)
        if (!boundary::within(*followed.real, root)) out.push_back(*followed.real);
        if (deeper && fs::is_directory(*followed.real, kind)) folders.emplace_back(*followed.real, depth + 1);
      } else if (deeper && it->is_directory(kind) && seen.insert(path.native()).second) {
        folders.emplace_back(path, depth + 1);
      }
    }
  }
  return out;
}

}  // namespace quorb_boundary::wall
