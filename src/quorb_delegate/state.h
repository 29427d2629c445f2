#pragma once
// The working state of one delegated turn: where it runs, the task as an issue,
// the files and outputs surveyed for the briefing, and the explorer's turns.
//
// The turn recipe builds one `State` per turn (`State::of`); the evidence judge's
// survey fills its surveyed list, and the briefing reads it afterwards. Plain
// values: one thread owns a state at a time, and copies are independent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_delegate::state {

// The name of the platform this program runs on: "linux", "macos", "freebsd", or
// "unknown" elsewhere. Fixed at build time.
std::string_view running_platform();

// Where the turn runs.
struct Environment {
  std::string workspace;  // the workspace folder as text, ill-formed UTF-8 replaced
  std::string platform;   // `running_platform()` unless a caller says otherwise
  bool operator==(const Environment&) const = default;
};

// The task as an issue; the evidence steps read its title and body.
struct Issue {
  std::string title;
  std::string body;
  bool operator==(const Issue&) const = default;
};

// One entry of the surveyed list the briefing shows: a file that was read, an
// output that was kept, or the presence line. `path` is the entry's label.
struct Surveyed {
  std::string path;
  std::string text;
  double relevance = 0.0;
  double edit = 0.0;  // the probability that the turn changes the file
  bool operator==(const Surveyed&) const = default;
};

// One step of the explorer: the command it ran (if any), what came out, how it
// exited and what the explorer noted about it.
struct Turn {
  std::optional<std::string> command;
  std::string output;
  std::optional<std::int32_t> exit;
  std::optional<std::string> note;
  bool operator==(const Turn&) const = default;
};

// The label of the presence line's entry.
inline constexpr std::string_view presence_path = "environment (presence probes)";
// The start of every data-profile entry's label.
inline constexpr std::string_view data_profile_prefix = "Data profile of";

struct State {
  Environment environment;
  Issue issue;
  std::vector<Surveyed> surveyed;  // in survey order
  std::vector<Turn> turns;         // oldest first

  // A fresh state for a turn in `workspace`: the running platform, the issue, and
  // empty lists.
  static State of(const std::filesystem::path& workspace, Issue issue);
  bool operator==(const State&) const = default;
};

}  // namespace quorb_delegate::state
