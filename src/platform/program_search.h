#pragma once
// The one rule of every search for a program by its name: a program is never taken
// from a place that a wall of this process's runs lets anyone inside write (a run's
// worktree and what lies in it, an activated virtual environment there, the run's
// install prefix, scratch and build folders, the homes' layers and the run's own
// folder, the agents' caches), so that what the product runs outside a wall is never
// a file an agent, a check or a program of its could have made or changed.
//
// Whoever makes such a place known marks it (`mark_written`): the repository mode
// and the issue flow, for what of a task's runs is there already (its worktree and
// every other task's of its store, the settings' writable places, the agents'
// caches: `wall::mark_lasting_places`), before their first search; a run's
// admission, before any of its programs starts; and every wall as it is made. The
// marks stay for the process's life: what an agent may have written stays its own
// after its run. From the first mark on, a candidate of a search is taken only where
// neither its path, nor any link on its way (each at the path it is met at), nor
// where it leads lies in a marked place, each place by the path it was named by and
// by its real one, compared component by component (`/a/bc` is not in `/a/b`).
// Relative and empty entries of a search path name folders by the working folder,
// which may be a worktree: they are never searched, marks or not.
//
// Every search of the product is `find`: the process layer's search of a command's
// program, and each lookup on a `PATH` (or among the folders a tool's installers
// use, a home place, a path given) that takes a program for this process to run or
// to hand to a wall. The rule itself is this module's own: a searcher hands `find`
// its candidates (a search path, the extensions it tries, its fixed places) and
// what it asks of a file, and `find` puts every one of them to the rule, so that no
// search can take a candidate the rule has not seen. A search a program makes inside
// a wall is its own: there, what the agent may write is the agent's, as the wall
// gives it.
//
// Any thread may call these: the marks are kept under a lock; with none marked, a
// search looks at nothing but its candidates.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace platform::program_search {

// A path followed as the kernel follows it, one part at a time: where it leads, and
// each link met on the way, at the path it was met at, in order; neither where it
// leads nowhere (a part missing, a loop, more than `link_hops` links).
struct Followed {
  std::optional<std::filesystem::path> real;
  std::vector<std::filesystem::path> links;
};

// The most links followed in one path (as the kernel's own limit in one lookup).
inline constexpr int link_hops = 40;

Followed follow_links(const std::filesystem::path& path);

// Marks `places` (absolute folders or files; others are passed over) as places a
// wall of this process's runs lets anyone write, by their paths and their real ones.
void mark_written(std::span<const std::filesystem::path> places);

// Whether `candidate` is a regular file (links followed) with an execute bit: what a
// search asks of a file unless its caller asks less.
bool executable(const std::filesystem::path& candidate);

// What a search asks of a candidate's file before the rule is asked about it.
using Fits = std::function<bool(const std::filesystem::path&)>;

// The candidates of one search, in order: in each absolute folder of `path`
// (":"-separated; relative and empty entries never), the name with each of
// `extensions` ("name.ext", as a launcher's PATHEXT gives them), then the name
// itself; after every folder, the `fixed` candidates as given (a home place, a
// system folder's program, a path given). A candidate is taken where it `fits`
// (`executable` when unset) and the rule lets it be: an absolute path that neither
// lies in a marked place nor passes or leads into one.
struct Search {
  std::string_view path = {};
  std::span<const std::string> extensions = {};
  std::span<const std::filesystem::path> fixed = {};
  Fits fits = {};
};

// The first candidate of `search` for `name` that is taken; the folders of its path
// are not searched for an empty name or one holding "/".
std::optional<std::filesystem::path> find(std::string_view name, const Search& search);

// The first executable regular file named `name` in the absolute folders of
// `search_path` that the rule lets be taken: `find` with that path alone.
std::optional<std::filesystem::path> find(std::string_view name, std::string_view search_path);

// The folders of `search_path` (":"-separated) that a program this process runs
// outside every wall may search, in order: its absolute ones but those that lie in,
// pass through or lead into a marked place (as the rule has it of a candidate);
// relative and empty ones never.
std::string outside_path(std::string_view search_path);

// Sets the search path `command` runs with (its own, or the one it inherits) to its
// `outside_path`, for a program that runs outside every wall: what it finds by name
// itself (an interpreter a script names through `env`, the git a tool starts) is
// never what an agent could have written either; with none kept, it has no search
// path (and searches the system's own folders). A command without one is left as it
// is.
void keep_outside(process::Command& command);

// The first executable regular file named `name` in the absolute folders of
// `search_path`, where `find` passes it over (it may not be taken): the program the
// search path names first, which is not the one `find` gives; none where that one
// may be taken or there is none.
std::optional<std::filesystem::path> passed_over(std::string_view name, std::string_view search_path);

}  // namespace platform::program_search
