// The wall's part for what the gifts of a home see (a part of `wall`): the places the
// agent may write, the homes' private places, where they and the links inside them
// lead, the homes' own folders, and the link rule that decides each row of a gift
// (`wall_gifts.h`).
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_boundary/plan.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_gifts.h"
#include "quorb_boundary/wall_links.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

bool wall_in_system_folder(const fs::path& path) {
  const auto folders = plan::system_folders();
  return std::any_of(folders.begin(), folders.end(),
                     [&path](std::string_view folder) { return boundary::within(path, fs::path(folder)); });
}

// The last `node_modules` with a folder after it wins: `/a/node_modules/b/node_modules/c/x.js`
// gives the folder of `c`. A scoped name takes two parts: for `/a/node_modules/@s/p/bin/x`, `@s`
// sets `scoped` at 1 and gives nothing, and `p` at 2 gives `/a/node_modules/@s/p`. Deeper parts
// change nothing, and a file directly in the first `node_modules` has no package.
std::optional<fs::path> wall_package_of(const fs::path& file) {
  std::optional<fs::path> out;
  fs::path at;
  int after = -1;  // parts taken since the last node_modules
  bool scoped = false;
  for (const fs::path& part : file.parent_path()) {
    at /= part;
    if (part == "node_modules") {
      after = 0;
      scoped = false;
      continue;
    }
    if (after < 0) continue;
    ++after;
    if (after == 1) scoped = part.native().starts_with('@');
    if ((after == 1 && !scoped) || (after == 2 && scoped)) out = at;
  }
  return out;
}

// The written places come first, since `look_at` passes them to the walk of each secret folder.
WallSeen::WallSeen(const Scene& scene, const Reach& reach) : scene_(scene), given_root_(scene.given_root) {
  for (const fs::path& place : written_places(scene, reach)) written_.add(place);
  for (const fs::path& home : scene.homes) {
    for (std::string_view folder : wall_policy::home_folders) {
      home_folders_.push_back(home / folder);
      // Both names are kept because `home_folder` looks for an exact match and resolves no link
      // itself.
      if (auto real = wall_real(home / folder)) home_folders_.push_back(std::move(*real));
    }
    for (const privacy::Place& place : privacy::places()) {
      if (place.shape == privacy::Shape::holder || wall_agents_own(place, reach.agent)) continue;
      look_at(home, place);
    }
  }
  // A link past where a walk stopped may lead anywhere: of the root only its system
  // folders and what the run gives are there.
  given_root_ = given_root_ || !unwalked_.empty();
}

void WallSeen::look_at(const fs::path& home, const privacy::Place& place) {
  // Places that are never marked private through a link. `in_private` tests containment, so a link
  // to a home or to a system folder would otherwise make everything below it private.
  const auto left = [this](const fs::path& real) { return shared(real) || wall_in_system_folder(real); };
  const fs::path path = home / place.path;
  const bool secret = place.secret != privacy::Secret::none;
  private_.push_back(path);
  if (secret) secret_.push_back({path, path, SecretPlace::Way::named});
  // The name is recorded above even where nothing is there yet; only what exists can be resolved
  // or walked.
  if (!wall_entry_exists(path)) return;
  // Where it lies for real, and where the links inside a private folder lead:
  // hidden as the place is, and never given.
  if (const auto real = wall_real(path); real && *real != path && !left(*real)) {
    private_.push_back(*real);
    if (secret) secret_.push_back({*real, path, SecretPlace::Way::real});
  }
  // (A personal folder, a browser's profile or another agent's state, none of
  // which holds its secrets as links to elsewhere, is not walked: each can be
  // large, and the walk is paid at every start.)
  if (place.shape != privacy::Shape::folder || !secret) return;
  PrivateLinks links = private_link_targets(path, written_, left);
  if (links.unwalked) unwalked_.push_back(std::move(*links.unwalked));
  for (fs::path& target : links.targets) {
    private_.push_back(target);
    secret_.push_back({target, path, SecretPlace::Way::target});
    // The move comes last, after the two copies above have been taken from `target`.
    targets_.push_back(std::move(target));
  }
}

// `via` is judged where there is one, because `path` may already be resolved and no longer show
// the links passed on the way.
bool WallSeen::gives(const WallRow& row) const { return reaches(row.via.empty() ? row.path : row.via, row.reached); }

// The answer holds for the written places known at the time of the call: `note` adds to them, so a
// row judged later can be refused where an earlier one was not.
bool WallSeen::reaches(const fs::path& via, WallReached reached) const {
  if (reached == WallReached::named) return true;
  const Followed followed = follow_links(via);
  switch (reached) {
    case WallReached::named: break;
    case WallReached::programs_folder:
      // The name and the target are both tested: a harmless name may lead to a home's own folder,
      // and a private name may lead to a harmless one.
      return !home_folder(via) && !(followed.real && home_folder(*followed.real)) && !in_private(via, followed.real) &&
             !written_.through(followed);
    case WallReached::not_through: return !written_.through(followed);
    case WallReached::not_made: return !written_.made(followed);
    // Stricter than `not_made`: the place itself, as named, must also lie outside what the agent
    // may write.
    case WallReached::unwritten: return !written_.made(followed) && !written_.holds(via.lexically_normal());
  }
  return true;
}

void WallSeen::note(const WallRow& row) {
  switch (row.how) {
    case WallRow::How::write: written_.add(row.path); break;
    case WallRow::How::own:
    case WallRow::How::stand_in:
      // Both ends count as written, so a later row that passes through either is judged
      // accordingly.
      written_.add(row.path);
      written_.add(row.source);
      break;
    case WallRow::How::read:
    case WallRow::How::sealed:
    case WallRow::How::copy:
    case WallRow::How::link:
    case WallRow::How::programs:
    case WallRow::How::git_config:
    case WallRow::How::hidden: break;
  }
}

// An exact match and not containment: a home is shared, a folder inside it is not. The root and an
// empty path count as shared.
bool WallSeen::shared(const fs::path& folder) const {
  const fs::path normal = folder.lexically_normal();
  if (normal == normal.root_path() || normal.empty()) return true;
  const auto same = [&normal](const fs::path& other) { return other.lexically_normal() == normal; };
  return std::any_of(scene_.homes.begin(), scene_.homes.end(), same) ||
         std::any_of(scene_.temporary.begin(), scene_.temporary.end(), same);
}

bool WallSeen::in_private(const fs::path& path) const { return in_private(path, wall_real(path)); }

// Takes the resolved path from a caller that already has it; without one, the name alone decides.
bool WallSeen::in_private(const fs::path& path, const std::optional<fs::path>& real) const {
  return wall_within_any(path.lexically_normal(), private_) || (real && wall_within_any(*real, private_));
}

std::optional<std::string> WallSeen::secret_of(const fs::path& path) const {
  const fs::path normal = path.lexically_normal();
  const std::optional<fs::path> real = wall_real(path);
  for (const SecretPlace& secret : secret_) {
    // The first entry that matches gives the reason, in the order `look_at` recorded them: for one
    // place its name, then where it lies, then its links' targets.
    if (!boundary::within(normal, secret.path) && !(real && boundary::within(*real, secret.path))) continue;
    const std::string place = platform::text::path_text(secret.place);
    switch (secret.way) {
      case SecretPlace::Way::named:
        if (normal == secret.path || real == secret.path) return std::string("a private place that holds secrets");
        return fmt::format("inside the private place {}, which holds secrets", place);
      case SecretPlace::Way::real: return fmt::format("where the private place {} really lies", place);
      case SecretPlace::Way::target: return fmt::format("where a link in the private place {} leads", place);
    }
  }
  return std::nullopt;
}

// Containment runs the other way here than in `in_private`: a folder that holds a home or a
// private place counts too, since giving it would give what is inside. With a home `/home/u`,
// `/home` counts.
bool WallSeen::home_folder(const fs::path& folder) const {
  const fs::path normal = folder.lexically_normal();
  const auto holds = [&normal](const fs::path& path) { return boundary::within(path, normal); };
  return shared(normal) || std::any_of(scene_.homes.begin(), scene_.homes.end(), holds) ||
         std::find(home_folders_.begin(), home_folders_.end(), normal) != home_folders_.end() ||
         std::any_of(private_.begin(), private_.end(), holds);
}

// The home itself does not count, and links are not followed.
bool WallSeen::in_home(const fs::path& path) const {
  const fs::path normal = path.lexically_normal();
  return std::any_of(scene_.homes.begin(), scene_.homes.end(),
                     [&](const fs::path& home) { return normal != home && boundary::within(normal, home); });
}

bool WallSeen::tool_folder(const fs::path& folder) const {
  return !home_folder(folder) && install_prefix(folder, home_folder(folder.parent_path()));
}

// A `node_modules` package goes first. Otherwise `/opt/t/bin/x` gives `/opt/t` if `tool_folder`
// accepts it, and nothing if not, which leaves the caller to give less.
std::optional<fs::path> WallSeen::package_folder(const fs::path& file) const {
  if (auto package = wall_package_of(file)) return package;
  const fs::path folder = file.parent_path();
  if (folder.filename() == "bin" && folder.has_parent_path() && tool_folder(folder.parent_path())) {
    return folder.parent_path();
  }
  return std::nullopt;
}

}  // namespace quorb_boundary::wall
