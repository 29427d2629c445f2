// The wall's part for links: following a path link by link, the places the agent
// may write, the layouts of a tool's package and the links inside private folders.
#include "quorb_boundary/wall_links.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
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

namespace {

bool links_is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `name` starts with a digit, or with `v` and a digit.
bool links_version_start(std::string_view name) {
  if (name.starts_with('v')) name.remove_prefix(1);
  return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) != 0;
}

// Whether a folder's name is a version: it, or a part of it after a `-` or `_`, starts
// with one ("1.2", "v20.11.1", "node-v20.11.1-linux-x64", "jdk-21.0.2").
bool links_version_name(std::string_view name) {
  while (true) {
    if (links_version_start(name)) return true;
    const std::size_t cut = name.find_first_of("-_");
    if (cut == std::string_view::npos) return false;
    name.remove_prefix(cut + 1);
  }
}

// A Python installation: its interpreter `bin/pythonX.Y` beside its standard library
// `lib/pythonX.Y` (which holds `os.py`; a user site holds only its packages).
bool links_python_installation(const fs::path& folder) {
  const fs::path python(wall_policy::package_python_library);
  const std::string stem = python.filename().string();
  std::error_code error;
  for (fs::directory_iterator it(folder / python.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const fs::path name = it->path().filename();
    const std::string& text = name.native();
    if (text.size() > stem.size() && text.starts_with(stem) &&
        std::isdigit(static_cast<unsigned char>(text[stem.size()])) != 0 &&
        links_entry_exists(it->path() / wall_policy::package_python_standard) &&
        links_entry_exists(folder / "bin" / name)) {
      return true;
    }
  }
  return false;
}

// A tool unpacked as a folder of its own: `bin` beside its `share` or `lib`, nothing
// of a person's at its top, and a name that names it: a version after the tool's name
// ("node-v20.11.1-linux-x64"), or a version alone or the name of a program in its
// `bin` ("1.2", "nvim") where it does not lie directly among the home's own folders
// (`among_home_folders`), which name their own folders so too.
bool links_unpacked_tool(const fs::path& folder, bool among_home_folders) {
  const std::string name = folder.filename().native();
  const bool named_alone = links_version_start(name) || links_entry_exists(folder / "bin" / name);
  if (named_alone ? among_home_folders : !links_version_name(name)) return false;
  if (!links_is_folder(folder / "bin")) return false;
  if (std::none_of(wall_policy::package_unpacked_beside.begin(), wall_policy::package_unpacked_beside.end(),
                   [&folder](std::string_view beside) { return links_is_folder(folder / beside); })) {
    return false;
  }
  return !holds_dot_entries(folder);
}

// What an entry of a listing is, by the type the listing gives (asked of the file
// system only where it gives none).
enum class LinksEntry { link, folder, other };

LinksEntry links_entry_kind(const dirent& entry, const fs::path& folder) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat((folder / entry.d_name).c_str(), &st) != 0) return LinksEntry::other;
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  return type == DT_LNK ? LinksEntry::link : type == DT_DIR ? LinksEntry::folder : LinksEntry::other;
}

}  // namespace

bool holds_dot_entries(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().native().starts_with('.')) return true;
  }
  return static_cast<bool>(error);
}

bool install_prefix(const fs::path& folder, bool among_home_folders) {
  for (std::string_view mark : wall_policy::package_marks) {
    if (links_entry_exists(folder / mark)) return true;
  }
  return links_python_installation(folder) || links_unpacked_tool(folder, among_home_folders);
}

std::vector<fs::path> personal_parts(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const wall_policy::PackagePersonal& row : wall_policy::package_personal) {
    if (links_entry_exists(folder / row.mark) && links_entry_exists(folder / row.part))
      out.push_back(folder / row.part);
  }
  return out;
}

std::string_view bound_name(Unwalked::Bound bound) {
  switch (bound) {
    case Unwalked::Bound::depth: return "depth";
    case Unwalked::Bound::links: return "links";
    case Unwalked::Bound::entries: return "entries";
  }
  return "depth";
}

PrivateLinks private_link_targets(const fs::path& place, const Written& written,
                                  const std::function<bool(const fs::path&)>& left) {
  PrivateLinks out;
  if (!links_entry_exists(place)) return out;
  const Followed start = follow_links(place);
  if (!start.real) return out;
  const fs::path& root = *start.real;
  // A private place inside one the agent may write (a home given whole) is still the
  // person's, hidden from the agent: only a writable place inside it is the agent's.
  const bool in_written = written.holds(place) || written.holds(root);
  std::unordered_set<std::string> seen = {root.native()};
  std::deque<std::pair<fs::path, int>> folders = {{root, 0}};
  std::size_t looked = 0;  // the links and folders met
  std::size_t listed = 0;  // every entry met
  // (The first folder too deep to list is named; the walk goes on with the others.)
  const auto too_deep = [&out, &place](const fs::path& folder) {
    if (!out.unwalked) out.unwalked = Unwalked{place, Unwalked::Bound::depth, folder};
  };
  while (!folders.empty()) {
    const auto [folder, depth] = std::move(folders.front());
    folders.pop_front();
    const bool deeper = depth + 1 < wall_policy::private_link_depth;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
    if (!listing) continue;
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++listed > wall_policy::private_walk_entries) {
        out.unwalked = Unwalked{place, Unwalked::Bound::entries, folder};
        return out;
      }
      // (A plain file is passed over at the cost of its listing alone.)
      const LinksEntry kind = links_entry_kind(*entry, folder);
      if (kind == LinksEntry::other) continue;
      const fs::path path = folder / name;
      if (!in_written && written.holds(path)) continue;
      if (++looked > wall_policy::private_link_entries) {
        out.unwalked = Unwalked{place, Unwalked::Bound::links, folder};
        return out;
      }
      if (kind == LinksEntry::link) {
        const Followed followed = follow_links(path);
        if (!followed.real || left(*followed.real) || !seen.insert(followed.real->native()).second) continue;
        // (One inside the place is hidden with it.)
        if (!boundary::within(*followed.real, root)) out.targets.push_back(*followed.real);
        if (!links_is_folder(*followed.real)) continue;
        if (deeper) {
          folders.emplace_back(*followed.real, depth + 1);
        } else {
          too_deep(*followed.real);
        }
      } else if (seen.insert(path.native()).second) {
        if (deeper) {
          folders.emplace_back(path, depth + 1);
        } else {
          too_deep(path);
        }
      }
    }
  }
  return out;
}

}  // namespace quorb_boundary::wall
