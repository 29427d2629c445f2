#pragma once
// The wall's part for links (a part of `wall`): which links it follows when it gives
// a program what a link leads to, and where the real files of a home's private
// places lie.
//
// A link is followed, and what it leads to given, only where nobody inside any wall
// of the run could have made it: no link on its way lies in a place the agent may
// write (`Written`), nor does what it leads to; the agent's own link leads inside
// wherever the wall lets it, and no further. The private folders of a home that
// hold secrets are walked, to a bounded depth and number of links and folders, for
// the links in them, and each real place they lead to is hidden with them
// (`private_link_targets`); a walk that reaches a bound says where (`Unwalked`). A
// folder above a `bin` is a tool's installation only by what it is
// (`install_prefix`).
//
// These look at the file system and change nothing. Any thread may call them; a
// `Written` is filled by one thread and then only read.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/program_search.h"
#include "quorb_boundary/wall.h"

namespace quorb_boundary::wall {

// A path followed as the kernel follows it, one part at a time: where it leads, and
// each link met on the way (`platform::program_search::follow_links`, which the
// product's searches for programs follow as the wall does).
using Followed = platform::program_search::Followed;
inline constexpr int link_hops = platform::program_search::link_hops;

Followed follow_links(const std::filesystem::path& path);

// The places the agent may write in some wall of the run, and everything beneath
// them, each by the path it is named by and by its real path: a link in one, or what
// it holds, is the agent's.
class Written {
 public:
  void add(const std::filesystem::path& place);
  // Whether `path` (absolute) lies in one of them.
  bool holds(const std::filesystem::path& path) const;
  // Whether the agent may have made where `followed` leads: a link on its way lies
  // in one of them (`through`), or what it leads to does.
  bool through(const Followed& followed) const;
  bool made(const Followed& followed) const;

 private:
  std::vector<std::filesystem::path> places_;
};

// Whether `folder`, the folder above a `bin`, is a tool's installation by what it is
// (`wall_policy::package_marks`, a Python installation, a tool unpacked in a folder of
// its own). `among_home_folders` tells whether it lies directly in a home or one of
// its own folders, where a folder named by a version alone or by its program
// (`~/1.0`, `~/.config/tool`) is the person's. Whether it is one of a home's own
// folders, which never is, the caller tells.
bool install_prefix(const std::filesystem::path& folder, bool among_home_folders);

// Whether the top of `folder` holds an entry whose name starts with a dot (a Git
// checkout's, a project's `.env`), which a tool's installation or a prefix of
// programs never has; or the folder cannot be listed.
bool holds_dot_entries(const std::filesystem::path& folder);

// The parts of an installation given whole that hold the person's own, to be hidden
// in it (`wall_policy::package_personal`: a Homebrew prefix's `var`, a Node prefix's
// `etc/npmrc`).
std::vector<std::filesystem::path> personal_parts(const std::filesystem::path& folder);

// The real places the links inside a private folder lead to, and where its walk
// stopped short, if it did.
struct PrivateLinks {
  std::vector<std::filesystem::path> targets;
  std::optional<Unwalked> unwalked;
};

// The links inside the private folder `place` of a home (`place` followed where it is
// a link itself): its folders walked to `wall_policy::private_link_depth` levels, at
// most `private_link_entries` links and folders and `private_walk_entries` entries, a
// folder a link leads to one level deeper, each once. A place the agent may write
// inside it (a workspace among the person's documents) is not walked: its links are
// the agent's. `left` tells a target that is not hidden (the system's folders, the
// root or a home itself).
PrivateLinks private_link_targets(const std::filesystem::path& place, const Written& written,
                                  const std::function<bool(const std::filesystem::path&)>& left);

}  // namespace quorb_boundary::wall
