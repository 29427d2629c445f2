#pragma once
// The toolchains' homes: where a toolchain keeps its programs and what they read, in a
// home or where its variable names it, declared once for the two that give a program
// this computer's toolchains: the run's sandbox on Linux, which gives every agent
// what this table says of them, read-only (`wall_policy.h` takes its lists from it),
// and the command boundary's toolchain access, whose tool roots are the variables
// and places of its rows (`toolchains.h`).
//
// Pure data; any thread may read it.
#include <array>
#include <cstddef>
#include <string_view>

namespace quorb_boundary::toolchain_homes {

// What the run's sandbox gives of a toolchain's home, read-only:
//   - `whole`: its place in each home, where it exists, and the folder its variable
//     names;
//   - `parts`: only `parts` of its place in each home (the rest is the person's
//     caches beside its programs), and nothing of what its variable names;
//   - `own`: `parts` of its place in each home, and where its variable names a
//     folder other than that place, that folder as one of the agent's own (its
//     caches beside its programs: `wall_policy::tool_homes`), with the first part
//     (its programs) put back read-only in it;
//   - `none`: nothing as a toolchain (a cache the sandbox gives otherwise).
enum class Wall { whole, parts, own, none };

struct Home {
  // The toolchain, as the command boundary names its reads.
  std::string_view tool;
  // The variable that names the home elsewhere; empty: none.
  std::string_view variable;
  // Its folder in a home; empty: none, only where the variable names.
  std::string_view place;
  Wall wall = Wall::whole;
  // Of `place`, from the home, what the sandbox gives where not all of it: its
  // programs' folder first.
  std::array<std::string_view, 2> parts = {};
};

inline constexpr auto homes = std::to_array<Home>({
    {"nvm", "NVM_DIR", ".nvm"},
    {"pyenv", "PYENV_ROOT", ".pyenv"},
    {"rbenv", "RBENV_ROOT", ".rbenv"},
    {"rustup", "RUSTUP_HOME", ".rustup"},
    {"cargo", "CARGO_HOME", ".cargo", Wall::own, {".cargo/bin", ".cargo/env"}},
    {"go", "GOPATH", "go", Wall::parts, {"go/bin"}},
    {"bun", "BUN_INSTALL", ".bun"},
    {"deno", "DENO_INSTALL", ".deno"},
    {"sdkman", "SDKMAN_DIR", ".sdkman"},
    {"volta", "VOLTA_HOME", ".volta"},
    {"asdf", "ASDF_DIR", ".asdf"},
    {"nix", "", ".nix-profile"},
    {"ghcup", "", ".ghcup"},
    {"elan", "", ".elan"},
    {"juliaup", "", ".juliaup"},
    {"dotnet", "", ".dotnet"},
    {"jenv", "", ".jenv"},
    {"pnpm", "PNPM_HOME", ".local/share/pnpm"},
    {"uv", "UV_PYTHON_INSTALL_DIR", ".local/share/uv/python"},
    {"asdf", "ASDF_DATA_DIR", ""},
    {"go", "GOROOT", ""},
    {"java", "JAVA_HOME", ""},
    {"nvm", "NVM_BIN", ""},
    // (Deno's cache: the sandbox gives it as the agent's own, `wall_policy::cache_variables`.)
    {"deno", "DENO_DIR", "", Wall::none},
});

// A home's own prefix of programs (`pip install --user`, the links of pipx and `uv
// tool`, npm's with the prefix `~/.local`): its programs' folder and its libraries',
// never the whole of it, which holds the person's own files (`wall_policy::home_folders`).
inline constexpr std::string_view user_programs = ".local/bin";
inline constexpr std::string_view user_libraries = ".local/lib";

// The row of the variable `name`; none where no row names it.
constexpr const Home* named(std::string_view name) {
  for (const Home& home : homes) {
    if (!name.empty() && home.variable == name) return &home;
  }
  return nullptr;
}

// A part's path within its home's place ("bin" of ".cargo/bin").
constexpr std::string_view within_place(const Home& home, std::string_view part) {
  return part.size() > home.place.size() + 1 ? part.substr(home.place.size() + 1) : part;
}

// Every part lies in its row's place, and a row of `parts` or `own` names some.
inline constexpr bool parts_lie_in_their_place = [] {
  for (const Home& home : homes) {
    const bool partial = home.wall == Wall::parts || home.wall == Wall::own;
    if (partial && (home.place.empty() || home.parts[0].empty())) return false;
    for (std::string_view part : home.parts) {
      if (!part.empty() &&
          (!part.starts_with(home.place) || part.size() <= home.place.size() || part[home.place.size()] != '/')) {
        return false;
      }
    }
  }
  return true;
}();
static_assert(parts_lie_in_their_place, "a toolchain home's part lies outside its place");

}  // namespace quorb_boundary::toolchain_homes
