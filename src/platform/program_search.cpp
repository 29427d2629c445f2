#include "platform/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/files.h"

namespace platform::program_search {

namespace {

namespace fs = std::filesystem;

// The marked places, each lexically normal and without a trailing separator.
struct Marks {
  std::mutex mutex;
  std::vector<fs::path> places;
  std::atomic<bool> any{false};
};

Marks& search_marks() {
  static Marks marks;
  return marks;
}

// `path` lexically normal, without the trailing separator a folder's name may carry.
fs::path search_normal(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

// Puts the parts of `path` (its root aside) on `rest`, last first, so that the first
// is taken next.
void search_push_parts(const fs::path& path, std::vector<fs::path>& rest) {
  const std::size_t at = rest.size();
  for (const fs::path& part : path.relative_path()) rest.push_back(part);
  std::reverse(rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end());
}

bool search_in(const std::vector<fs::path>& places, const fs::path& path) {
  const fs::path normal = search_normal(path);
  return std::any_of(places.begin(), places.end(),
                     [&normal](const fs::path& place) { return files::lies_under(normal, place); });
}

// Calls `folder` with each absolute entry of a search path, in order.
template <class Folder>
void search_each_folder(std::string_view search_path, Folder&& folder) {
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view entry = search_path.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/' && folder(entry)) return;
    start = end + 1;
  }
}

// The rule, asked of one candidate: an absolute path that neither lies in a marked
// place nor passes or leads into one. Only this module asks it: every search hands
// its candidates to `find`.
bool may_take(const fs::path& candidate) {
  if (!candidate.is_absolute()) return false;
  Marks& marks = search_marks();
  if (!marks.any.load(std::memory_order_acquire)) return true;
  const Followed followed = follow_links(candidate);
  const std::lock_guard lock(marks.mutex);
  if (search_in(marks.places, candidate)) return false;
  if (std::any_of(followed.links.begin(), followed.links.end(),
                  [&marks](const fs::path& link) { return search_in(marks.places, link); })) {
    return false;
  }
  return !followed.real || !search_in(marks.places, *followed.real);
}

// Calls `visit` with each candidate of `search` for `name` whose file fits, in order,
// until it returns true: in each absolute folder of the path the name with each
// extension, then the bare name; then the fixed candidates.
template <class Visit>
void search_each_candidate(std::string_view name, const Search& search, Visit&& visit) {
  const auto fits = [&search](const fs::path& candidate) {
    return search.fits ? search.fits(candidate) : executable(candidate);
  };
  bool done = false;
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    search_each_folder(search.path, [&](std::string_view folder) {
      for (const std::string& extension : search.extensions) {
        fs::path candidate = fs::path(folder) / fmt::format("{}.{}", name, extension);
        done = fits(candidate) && visit(std::move(candidate));
        if (done) return true;
      }
      fs::path candidate = fs::path(folder) / name;
      done = fits(candidate) && visit(std::move(candidate));
      return done;
    });
  }
  if (done) return;
  for (const fs::path& candidate : search.fixed) {
    if (fits(candidate) && visit(fs::path(candidate))) return;
  }
}

}  // namespace

Followed follow_links(const fs::path& path) {
  Followed out;
  // (Most paths asked about are not there: one call tells.)
  struct stat whole {};
  if (!path.is_absolute() || ::stat(path.c_str(), &whole) != 0) return out;
  std::vector<fs::path> rest;
  search_push_parts(path, rest);
  fs::path at = "/";
  int hops = 0;
  while (!rest.empty()) {
    const fs::path part = std::move(rest.back());
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return out;
    if (S_ISLNK(st.st_mode)) {
      std::error_code error;
      const fs::path target = fs::read_symlink(next, error);
      if (error || target.empty() || ++hops > link_hops) return out;
      out.links.push_back(std::move(next));
      if (target.is_absolute()) at = "/";
      search_push_parts(target, rest);
      continue;
    }
    at = std::move(next);
  }
  out.real = std::move(at);
  return out;
}

bool executable(const fs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

void mark_written(std::span<const fs::path> places) {
  Marks& marks = search_marks();
  std::vector<fs::path> adding;
  for (const fs::path& place : places) {
    if (!place.is_absolute()) continue;
    adding.push_back(search_normal(place));
    if (auto real = files::real_path(place)) adding.push_back(search_normal(*real));
  }
  if (adding.empty()) return;
  const std::lock_guard lock(marks.mutex);
  // (A place inside one marked already adds nothing: a run's layers lie in its own
  // folder, marked once.)
  for (fs::path& place : adding) {
    if (!search_in(marks.places, place)) marks.places.push_back(std::move(place));
  }
  marks.any.store(true, std::memory_order_release);
}

std::optional<fs::path> find(std::string_view name, const Search& search) {
  std::optional<fs::path> found;
  search_each_candidate(name, search, [&found](fs::path candidate) {
    if (!may_take(candidate)) return false;
    found = std::move(candidate);
    return true;
  });
  return found;
}

std::optional<fs::path> find(std::string_view name, std::string_view search_path) {
  return find(name, Search{.path = search_path});
}

std::string outside_path(std::string_view search_path) {
  std::string kept;
  search_each_folder(search_path, [&kept](std::string_view folder) {
    if (may_take(fs::path(folder))) {
      if (!kept.empty()) kept.push_back(':');
      kept.append(folder);
    }
    return false;
  });
  return kept;
}

void keep_outside(process::Command& command) {
  const std::optional<std::string> path = command.env_value("PATH");
  if (!path) return;
  std::string kept = outside_path(*path);
  // (An empty one would name the working folder: without one, a program searches the
  // system's own folders.)
  if (kept.empty()) {
    command.env_remove("PATH");
  } else {
    command.env("PATH", std::move(kept));
  }
}

std::optional<fs::path> passed_over(std::string_view name, std::string_view search_path) {
  std::optional<fs::path> first;
  search_each_candidate(name, Search{.path = search_path}, [&first](fs::path candidate) {
    if (!may_take(candidate)) first = std::move(candidate);
    return true;
  });
  return first;
}

}  // namespace platform::program_search
