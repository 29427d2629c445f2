// The wall's part for the toolchains and the programs a home is given (a part of
// `wall`, a gift of `wall_gifts.h`): the folders of the PATH, the toolchain homes and
// what the toolchain variables name, the installations the links in the PATH's
// folders lead to, and the programs the run found, each read-only.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_gifts.h"
#include "quorb_boundary/wall_links.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// Whether a file is one a shell runs by its name: a regular file someone may execute.
bool wall_runnable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// A file's folder, read-only, or where that folder is shared or private, the file
// alone; reached as `reached` says through `via`.
WallRow wall_file_or_folder(const WallSeen& seen, const fs::path& file, Why why,
                            WallReached reached = WallReached::named, const fs::path& via = {}) {
  const fs::path parent = file.parent_path();
  const bool alone = seen.shared(parent) || seen.in_private(parent);
  return {.path = alone ? file : parent, .why = why, .reached = reached, .via = via};
}

// The rows of the toolchains, with the package folders given so far.
class WallToolchainRows {
 public:
  explicit WallToolchainRows(const WallSeen& seen) : seen_(seen) {}

  // A folder of programs, read-only, where it is neither one of a home's own (a
  // toolchain variable or the PATH naming `~/.local` itself gives nothing of it) nor
  // private, nor reached through a link the agent may have made (which leads inside
  // where the agent chose, and no further); whether it is given, as the rows'
  // application will decide, for what is given beside it where it is.
  bool folder(const fs::path& path) {
    if (!path.is_absolute()) return false;
    WallRow row{
        .path = path.lexically_normal(), .why = Why::toolchain, .reached = WallReached::programs_folder, .via = path};
    if (!seen_.gives(row)) return false;
    rows_.push_back(std::move(row));
    return true;
  }

  // A folder of the PATH: read-only where it is neither shared nor private, and
  // beside a "bin" folder in a home its "lib" (the libraries of a prefix there:
  // Python's user site of `pip install --prefix`) where the folder above is a prefix,
  // none of the home's own and holding nothing of the person's at its top, or the
  // whole of a tool's installation above it. One the agent may write (a virtual
  // environment in its workspace, a step's checkout) is the agent's: it is there as
  // the writable place it lies in shows it, and neither its links nor a "lib"
  // beside it lead anywhere else.
  void path_folder(const fs::path& path) {
    if (!path.is_absolute()) return;
    bool given = folder(path);
    if (!seen_.reaches(path, WallReached::unwritten)) return;
    const fs::path normal = path.lexically_normal();
    const std::optional<fs::path> real = follow_links(path).real;
    // (Where that folder is a tool unpacked in a version folder of its own, `bin` with
    // its `share` or `lib`, all of it.)
    if (normal.filename() == "bin" && seen_.in_home(normal) && real) {
      const fs::path above = real->parent_path();
      if (seen_.tool_folder(above)) {
        given = installation(normal.parent_path(), above) || given;
      } else if (!seen_.home_folder(normal.parent_path()) && !seen_.home_folder(above) && !holds_dot_entries(above)) {
        given = folder(normal.parent_path() / "lib") || given;
      }
    }
    // (Those of a system folder lead into the system folders but where the root is
    // given: `/usr/local/bin/node` to `/opt/node`.)
    if (given && (seen_.given_root() || !wall_in_system_folder(normal))) linked(normal, 1);
  }

  // A toolchain home given whole: what the installations in it keep of the person's
  // own hidden (a Node version's `etc/npmrc`), looked for below it as deep as such
  // installations lie, neither through a link nor into an installation's own folders.
  void installations_in(const fs::path& home) {
    const auto skipped = [](std::string_view name) {
      return std::ranges::find(wall_policy::toolchain_installation_skipped, name) !=
             wall_policy::toolchain_installation_skipped.end();
    };
    // (A part of a home given, its `bin` or `lib`, holds no installation.)
    if (skipped(home.filename().native())) return;
    std::vector<std::pair<fs::path, int>> pending = {{home, 0}};
    std::size_t looked = 0;
    while (!pending.empty() && looked < wall_policy::toolchain_installation_entries) {
      const auto [folder, depth] = std::move(pending.back());
      pending.pop_back();
      const std::vector<fs::path> parts = personal_parts(folder);
      for (const fs::path& part : parts) rows_.push_back({.path = part, .how = WallRow::How::hidden});
      if (!parts.empty() || depth == wall_policy::toolchain_installation_depth) continue;
      const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
      if (!listing) continue;
      while (const dirent* entry = ::readdir(listing.get())) {
        if (++looked > wall_policy::toolchain_installation_entries) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || skipped(name)) continue;
        struct stat st {};
        const bool is_folder = entry->d_type == DT_UNKNOWN
                                   ? ::lstat((folder / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                                   : entry->d_type == DT_DIR;
        if (is_folder) pending.emplace_back(folder / name, depth + 1);
      }
    }
  }

  std::vector<WallRow> rows() && { return std::move(rows_); }

 private:
  // The packages of the programs a folder of the PATH holds as links (pipx's and
  // `uv tool`'s in `~/.local/bin`, npm's with a prefix in the home): each package
  // folder a link leads to, read-only, and with `more` the same for the links in its
  // own `bin` (a virtual environment's interpreter, installed by uv or pyenv),
  // nothing else around them; a target in a system folder or a private place is
  // left as it is, and so is one that is no program (a key's file, a shell's history
  // linked there), which the agent has no reason to run.
  void linked(const fs::path& folder, int more) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code kind;
      if (!it->is_symlink(kind)) continue;
      // (A link whose way passes a place the agent may write leads where the agent
      // chose: nothing of it is given.)
      const fs::path& link = it->path();
      const std::optional<fs::path> real = follow_links(link).real;
      if (!real || !seen_.reaches(link, WallReached::not_made) || boundary::within(*real, folder) ||
          wall_in_system_folder(*real) || !wall_runnable(*real)) {
        continue;
      }
      hops(link);
      const auto package = seen_.package_folder(*real);
      if (!package || seen_.in_private(*package)) {
        // (A program of no package: its `bin`, or where it lies elsewhere, a script in
        // a project's folder, the file alone.)
        if (seen_.in_private(*real)) continue;
        if (real->parent_path().filename() == "bin") {
          rows_.push_back(wall_file_or_folder(seen_, *real, Why::toolchain, WallReached::not_made, link));
        } else {
          rows_.push_back({.path = *real, .why = Why::toolchain, .reached = WallReached::not_made, .via = link});
        }
        continue;
      }
      if (!linked_.insert(package->native()).second) continue;
      installation(*package, *package);
      if (more > 0) linked(*package / "bin", more - 1);
    }
  }

  // The links a link leads through before its target (`~/bin/X` to `~/links/X` to
  // a package's program), each put back as the same link, and each as it is named
  // where a folder on its way is a link (uv's Python through the link of its minor
  // version): where neither shared nor private, so that the first one leads inside
  // where it does outside.
  void hops(const fs::path& link) {
    fs::path at = link;
    for (int hop = 0; hop < link_hops; ++hop) {
      std::error_code error;
      const fs::path target = fs::read_symlink(at, error);
      if (error) return;
      at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
      if (seen_.shared(at) || seen_.in_private(at)) return;
      const bool more = wall_is_link(at);
      if (more || wall_real(at) != at) {
        rows_.push_back({.path = at, .why = Why::toolchain, .reached = WallReached::not_made, .via = link});
      }
      if (!more) return;
    }
  }

  // A tool's installation given whole, as `path` names it (`real` where it lies), and
  // what in it is the person's hidden (a Homebrew prefix's `var`); whether it is given.
  bool installation(const fs::path& path, const fs::path& real) {
    if (!folder(path)) return false;
    for (fs::path& part : personal_parts(real)) rows_.push_back({.path = std::move(part), .how = WallRow::How::hidden});
    return true;
  }

  const WallSeen& seen_;
  std::vector<WallRow> rows_;
  std::unordered_set<std::string> linked_;  // the package folders given so far
};

}  // namespace

WallGift wall_give_toolchains(const Scene& scene, const Reach& reach, const WallSeen& seen) {
  WallToolchainRows rows(seen);
  std::vector<fs::path> folders = reach.readable;
  if (auto path = wall_variable(reach.environment, "PATH")) {
    for (fs::path& folder : path_folders(*path)) folders.push_back(std::move(folder));
  }
  folders.insert(folders.end(), scene.searched.begin(), scene.searched.end());
  for (const fs::path& folder : folders) rows.path_folder(folder);
  for (const fs::path& home : scene.homes) {
    for (std::string_view place : wall_policy::toolchain_places) {
      if (rows.folder(home / place)) rows.installations_in(home / place);
    }
  }
  // (Outside the homes most are in sight already, and such a mount is left out; not
  // where the root is given, nor in a shared temporary folder, which the run's own
  // replaces.)
  for (std::string_view name : wall_policy::toolchain_variables) {
    if (auto folder = wall_absolute(wall_variable(reach.environment, name)); folder && rows.folder(*folder)) {
      rows.installations_in(*folder);
    }
  }
  return {std::move(rows).rows()};
}

// A program the run found: its folder read-only, or where that folder is shared or
// private, the file alone; and the same for the file a link names, whose whole
// package is given where it lies in a `node_modules` folder. One reached through a
// link the agent may have made is given nothing, and where it lies in a place the
// agent may write, what its link leads to is not.
WallGift wall_give_programs(const Scene&, const Reach& reach, const WallSeen& seen) {
  WallGift out;
  for (const fs::path& program : reach.programs) {
    if (!program.is_absolute()) continue;
    const fs::path named = program.lexically_normal();
    out.rows.push_back(wall_file_or_folder(seen, named, Why::program, WallReached::not_through, named));
    const std::optional<fs::path> real = follow_links(named).real;
    if (!real || *real == named) continue;
    if (const auto package = wall_package_of(*real); package && !seen.in_private(*package)) {
      out.rows.push_back({.path = *package, .why = Why::program, .reached = WallReached::not_made, .via = named});
    } else {
      out.rows.push_back(wall_file_or_folder(seen, *real, Why::program, WallReached::not_made, named));
    }
  }
  return out;
}

}  // namespace quorb_boundary::wall
