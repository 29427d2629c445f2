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
// Every search of the product keeps to it: the process layer's search of a command's
// program, and each lookup on a `PATH` (or among the folders a tool's installers
// use) that takes a program for this process to run or to hand to a wall (`find`,
// `may_take`). A search a program makes inside a wall is its own: there, what the
// agent may write is the agent's, as the wall gives it.
//
// Any thread may call these: the marks are kept under a lock; with none marked, a
// search looks at nothing but its candidates.
#include <filesystem>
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

// Whether `candidate` may be taken for a program found by its name: an absolute
// path that neither lies in a marked place nor passes or leads into one.
bool may_take(const std::filesystem::path& candidate);

// The first executable regular file (links followed) named `name` in the absolute
// folders of `search_path` (":"-separated) that `may_take`; none for an empty name or
// one holding "/".
std::optional<std::filesystem::path> find(std::string_view name, std::string_view search_path);

// The folders of `search_path` (":"-separated) that a program this process runs
// outside every wall may search, in order: its absolute ones but those that lie in,
// pass through or lead into a marked place (as `may_take` has it); relative and
// empty ones never.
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
