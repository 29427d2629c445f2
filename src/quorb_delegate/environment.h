#pragma once
// Presence probes: which programs the delegate asks about before a turn, how a
// program is found on the search path and asked for its version, how the version
// is read from its answer, and the one briefing line that names the programs found
// (with versions) and the programs missing.
//
// The programs asked about are nine fixed ones (python, python3, pip, git, make,
// node, cargo, pytest, docker) and those that the workspace's files and the task's
// text imply through a table of file suffixes and marker files (.rs implies rustc,
// package.json npm, ...). The operation check accepts a presence operation only for
// a program of these lists (`known`) and asks it with `version_args`; the runner
// finds it with `find` and records a missing one with `absent_output`; `presence`
// reads the battery's captures back and `line` writes the briefing's line from
// them with the turn policy's `Params`.
//
// Nothing here fails and nothing holds state, except the version pattern, which is
// compiled once per process and then shared read-only; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_delegate/ops.h"
#include "quorb_delegate/record.h"

namespace quorb_delegate::environment {

using Json = nlohmann::ordered_json;

// One probed program.
struct Presence {
  std::string program;
  bool present = false;
  std::optional<std::string> version;

  // {"program", "present", "version"}; "version" left out when absent.
  Json to_json() const;
  bool operator==(const Presence&) const = default;
};

std::string default_line();       // "Available: {available}. Absent: {absent}."
std::string default_versioned();  // "{program} {version}"
std::string default_none();       // "none"
std::string default_separator();  // ", "

// How the presence line is worded: the "environment" member of the turn policy's
// evidence section.
struct Params {
  std::string line = default_line();
  std::string versioned = default_versioned();
  std::string none = default_none();
  std::string separator = default_separator();

  // Every member optional and a string; a missing one takes its default; an
  // unknown member, or one given twice (in a value read with its duplicates kept),
  // is an error with the record reader's message.
  static std::expected<Params, std::string> from_json(const Json& value);
  // The four members in order.
  Json to_json() const;
  bool operator==(const Params&) const = default;
};

// The programs always probed, in order.
inline constexpr std::array<std::string_view, 9> fixed = {"python", "python3", "pip",    "git",   "make",
                                                          "node",   "cargo",   "pytest", "docker"};

// One row of the implied-program table: a file suffix (beginning with ".") or an
// exact file name, and the programs it implies.
struct Implied {
  std::string_view key;
  std::array<std::string_view, 2> programs;  // the second may be empty
};
// The 44 rows, in table order.
extern const std::array<Implied, 44> implied_table;

// The programs asked for their version with other arguments than "--version".
struct VersionArgs {
  std::string_view program;
  std::string_view argument;
};
extern const std::array<VersionArgs, 7> version_table;

// The version pattern: "(?:^|[^0-9.])([0-9]+(?:\.[0-9]+)+)".
inline constexpr std::string_view version_pattern = R"((?:^|[^0-9.])([0-9]+(?:\.[0-9]+)+))";

// The workspace walk of `implied`: three levels, 2,000 entries, these folders never entered.
inline constexpr std::size_t walk_depth = 3;
inline constexpr std::size_t walk_max = 2'000;
inline constexpr std::array<std::string_view, 5> walk_skip = {"node_modules", "__pycache__", "target", "venv", ".venv"};

// Whether the presence probes ask about `program` (a fixed program or one of the
// table's, exact and case-sensitive).
bool known(std::string_view program);
// The program's version arguments: its row of the version table, else "--version".
std::vector<std::string> version_args(std::string_view program);
// The first executable regular file named `program` in PATH's folders; none for an
// empty name or one holding "/".
std::optional<std::filesystem::path> find(std::string_view program);
// The same over the given search path (":"-separated), as every search of the
// product goes (`platform::program_search::find`): its absolute folders alone, and
// none of them, nor a file, that a wall of this process's runs lets anyone write.
std::optional<std::filesystem::path> find_on(std::string_view program, std::string_view search_path);
// The program PATH names first where the search passes it over
// (`platform::program_search::passed_over`): one a wall of this process's runs lets
// anyone write, in whose place the delegate asks no other; none where there is none.
std::optional<std::filesystem::path> passed_over(std::string_view program);
// "{program}: not on PATH".
std::string absent_output(std::string_view program);
// The first dotted number of a program's answer.
std::optional<std::string> version(std::string_view output);

// The file-like words of a task's text.
std::vector<std::string> named_files(std::string_view text);
// The programs the files imply, in table order, without the fixed programs and
// without repeats.
std::vector<std::string> implied_by(const std::vector<std::string>& names);
// The programs the workspace's files (three levels, 2,000 entries) and the task's
// text imply.
std::vector<std::string> implied(const std::filesystem::path& workdir, std::string_view text);
// The fixed programs, then each known implied program not yet listed.
std::vector<std::string> programs(const std::vector<std::string>& implied);

// The presence of each program a presence capture probed, in capture order;
// refused captures and other kinds of operation are passed over.
std::vector<Presence> presence(const std::vector<ops::Capture>& captures);
// The briefing's line.
std::string line(const std::vector<Presence>& presences, const Params& params);

// The implementation record of "evidence.environment", "presence probes v1".
record::Implementation implementation(const Params& params);

// The fixed programs and the implied-program table as JSON, as implementation
// records show them: ["python", ...] and [[key, [programs]], ...].
Json fixed_json();
Json implied_json();

}  // namespace quorb_delegate::environment
