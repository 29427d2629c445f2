// The wall's part for what a home is given (a part of `wall`): `given`, the one place
// where the per-run half of the policy (`wall_policy.h`) is filled from a run's scene
// and reach, one gift a line (`wall_gifts.h`); the gifts of the run's and the
// settings' places, the sealed ones, git's identity and what is hidden; and the
// places the agent may write in some wall of the run.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_gifts.h"
#include "quorb_boundary/wall_parts.h"
#include "quorb_boundary/wall_policy.h"

namespace quorb_boundary::wall {

namespace fs = std::filesystem;

namespace {

// Why a place the settings name is never given, whatever it holds: it is, or holds,
// a home, of which the sandbox gives only what an agent needs; or it is, holds or
// lies in a folder the sandbox has of its own (`wall_policy::sandbox_own_folders`).
// None where it is none of them.
std::optional<std::string> wall_sandbox_own(const Scene& scene, const fs::path& path) {
  const auto of = [&scene](const fs::path& place) -> std::optional<std::string> {
    for (const fs::path& home : scene.homes) {
      if (place == home) return std::string("a home, of which the run's sandbox gives only what an agent needs");
      if (boundary::within(home, place)) {
        return fmt::format("a folder that holds the home {}, of which the run's sandbox gives only what an agent needs",
                           platform::text::path_text(home));
      }
    }
    for (std::string_view own : wall_policy::sandbox_own_folders) {
      const fs::path folder(own);
      if (place == folder) return std::string("which the run's sandbox has of its own");
      if (boundary::within(place, folder)) return fmt::format("inside {}, which the run's sandbox has of its own", own);
      if (boundary::within(folder, place)) {
        return fmt::format("a folder that holds {}, which the run's sandbox has of its own", own);
      }
    }
    return std::nullopt;
  };
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  if (auto why = of(normal)) return why;
  if (const auto real = wall_real(normal); real && *real != normal) return of(*real);
  return std::nullopt;
}

// ---- the gifts of this source ----

// What is hidden beside the private places: what the program's environment names of
// outside services, and the real places the links in the private folders lead to.
WallGift wall_give_hidden(const Scene&, const Reach& reach, const WallSeen& seen) {
  WallGift out;
  const auto hide = [&out](const fs::path& path) {
    out.rows.push_back({.path = path, .how = WallRow::How::hidden, .why = Why::hidden});
  };
  for (const fs::path& path :
       outside_services([&reach](std::string_view name) { return wall_variable(reach.environment, name); })) {
    hide(path);
  }
  for (const fs::path& path : seen.private_targets()) hide(path);
  return out;
}

// What the run gives, and a step's output: its places, read-only or writable. A
// check's checkout is read-only and sealed, so that no write of the check's reaches
// the change; what the check builds goes to the writable places the run names,
// outside it.
// (A place of the run's or the settings' that is a private place holding secrets,
// or lies in one, by whatever name, is not given: the private places stay hidden
// in every place given.)
WallGift wall_give_run(const Scene&, const Reach& reach, const WallSeen& seen) {
  WallGift out;
  for (const privacy::Allowed& place : reach.allowed) {
    const bool work = reach.workspace && place.path.lexically_normal() == reach.workspace->lexically_normal();
    if (!work && seen.secret_of(place.path)) continue;
    out.rows.push_back({.path = place.path,
                        .how = place.write ? WallRow::How::write : WallRow::How::read,
                        .why = work ? Why::workspace : Why::given});
  }
  for (const fs::path& path : reach.output) {
    out.rows.push_back({.path = path, .how = WallRow::How::write, .why = Why::output});
  }
  return out;
}

// The places the person's settings give every agent (one that is not given is said:
// the run's record and its output name the setting): none that is or holds a home or
// a folder the sandbox has of its own, none in a private place that holds secrets,
// and none at all where a private folder's walk for its links stopped short, whose
// links past its bound may lead into any of them.
WallGift wall_give_settings(const Scene& scene, const Reach& reach, const WallSeen& seen) {
  WallGift out;
  for (const privacy::Allowed& place : reach.settings) {
    if (!seen.unwalked().empty()) {
      out.refused.push_back(
          {place, fmt::format("where a link in the private place {} may lead, past the bound its look for links "
                              "stopped at",
                              platform::text::path_text(seen.unwalked().front().place))});
    } else if (auto why = wall_sandbox_own(scene, place.path)) {
      out.refused.push_back({place, std::move(*why)});
    } else if (auto why = seen.secret_of(place.path)) {
      out.refused.push_back({place, std::move(*why)});
    } else {
      out.rows.push_back(
          {.path = place.path, .how = place.write ? WallRow::How::write : WallRow::How::read, .why = Why::settings});
    }
  }
  return out;
}

// The run's sealed paths, and a check's checkout, read-only and sealed.
WallGift wall_give_sealed(const Scene&, const Reach& reach, const WallSeen&) {
  WallGift out;
  for (const fs::path& path : reach.sealed) {
    out.rows.push_back({.path = path, .how = WallRow::How::sealed, .why = Why::sealed});
  }
  if (reach.checkout) {
    out.rows.push_back({.path = *reach.checkout, .why = Why::checkout});
    out.rows.push_back({.path = *reach.checkout, .how = WallRow::How::sealed, .why = Why::checkout});
  }
  return out;
}

// git's identity: its ignore and attribute files read-only; its configuration, and
// every other git configuration file in sight, the run's copies without credentials
// in their places, as `wrap` made them (none made: none given).
WallGift wall_give_identity(const Scene& scene, const Reach& reach, const WallSeen&) {
  WallGift out;
  for (const fs::path& home : scene.homes) {
    for (std::string_view file : wall_policy::git_identity) {
      out.rows.push_back({.path = home / file, .why = Why::identity});
    }
  }
  for (const GitConfigCopy& copy : reach.git_copies) {
    out.rows.push_back({.path = copy.path, .how = WallRow::How::git_config, .why = copy.why, .source = copy.copy});
  }
  return out;
}

// What a home is given, one gift a line, in the order `given` applies them: what is
// hidden first, then what is put back, the places the agent may write before the
// gifts that follow links.
using WallGiver = WallGift (*)(const Scene&, const Reach&, const WallSeen&);
constexpr WallGiver wall_gifts[] = {
    wall_give_hidden,   wall_give_run,    wall_give_settings,   wall_give_sealed,   wall_give_login,
    wall_give_home_own, wall_give_caches, wall_give_toolchains, wall_give_identity, wall_give_programs,
};

// Applies a gift: each of its rows that `WallSeen` gives (the one place the link rule
// decides) where `Given` holds its kind, then notes there what the agent may
// now write; and what it refuses and takes out.
void wall_apply(WallGift gift, WallSeen& seen, Given& out) {
  std::vector<const WallRow*> given;
  for (WallRow& row : gift.rows) {
    if (!seen.gives(row)) continue;
    switch (row.how) {
      case WallRow::How::read:
      case WallRow::How::write: out.places.push_back({row.path, row.how == WallRow::How::write, row.why}); break;
      case WallRow::How::sealed: out.sealed.push_back({row.path, false, row.why}); break;
      case WallRow::How::own: out.own.emplace_back(row.path, row.source); break;
      case WallRow::How::stand_in: out.stand_ins.emplace_back(row.path, row.source); break;
      case WallRow::How::copy: out.copied.push_back({row.path, row.source, row.kind}); break;
      case WallRow::How::link: out.links.push_back(row.path); break;
      case WallRow::How::programs: out.programs.push_back(row.path); break;
      case WallRow::How::git_config: out.git_configs.push_back({row.path, row.source, row.why}); break;
      case WallRow::How::hidden: out.hidden.push_back(row.path); break;
    }
    given.push_back(&row);
  }
  for (const WallRow* row : given) seen.note(*row);
  std::move(gift.refused.begin(), gift.refused.end(), std::back_inserter(out.refused));
  std::move(gift.unset.begin(), gift.unset.end(), std::back_inserter(out.unset));
}

}  // namespace

std::vector<fs::path> written_places(const Scene& scene, const Reach& reach) {
  std::vector<fs::path> out;
  if (reach.workspace) out.push_back(*reach.workspace);
  for (const std::vector<privacy::Allowed>* places : {&reach.allowed, &reach.settings}) {
    for (const privacy::Allowed& place : *places) {
      // (A place of the settings that is never given is nobody's to write.)
      if (place.write && (places != &reach.settings || !wall_sandbox_own(scene, place.path))) {
        out.push_back(place.path);
      }
    }
  }
  out.insert(out.end(), reach.output.begin(), reach.output.end());
  if (reach.checkout) out.push_back(*reach.checkout);
  out.insert(out.end(), reach.written.begin(), reach.written.end());
  out.insert(out.end(), reach.layers.begin(), reach.layers.end());
  if (!reach.own.empty()) out.push_back(reach.own);
  if (!scene.caches.empty()) out.push_back(scene.caches);
  return out;
}

Given given(const Scene& scene, const Reach& reach) {
  Given out;
  WallSeen seen(scene, reach);
  for (const WallGiver give : wall_gifts) wall_apply(give(scene, reach, seen), seen, out);
  out.unwalked = seen.unwalked();
  out.given_root = seen.given_root();
  return out;
}

}  // namespace quorb_boundary::wall
