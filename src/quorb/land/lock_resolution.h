#pragma once
// Cargo lock files, read to tell whether a change to "Cargo.lock" altered the
// resolved dependencies of the packages a change touches: `resolve` walks from the
// requested workspace packages through every locked dependency and answers one
// canonical text per package reached (its identity, checksum and the identities of
// its resolved direct dependencies). Two lock files resolve the same when both
// answer and the answers are equal.
//
// `read` takes the TOML text: "version" (an unsigned 32-bit integer) is required,
// "package" (an array of tables) may be absent; in a package "name" and "version"
// are required, "source", "checksum" and "dependencies" (an array of strings) are
// not; other keys are skipped. A missing key fails with "missing field `{}`", a
// value of the wrong kind with the record reader's "invalid type" text. It reads
// the form cargo writes with `read_plain` and leaves every other text to
// `read_toml`, the full TOML reader; both answer alike wherever the first answers.
//
// `resolve` answers nothing (so the landing re-runs the checks) when the file does
// not read, its version is neither 3 nor 4, it has no "package" array, two packages
// share an identity, a requested name is not exactly one workspace member (a
// package of that name without "source"), or a dependency entry does not match
// exactly one locked package. Pure; any thread may call these.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb::task::landing::lock_resolution {

struct Package {
  std::string name;
  std::string version;
  std::optional<std::string> source;
  std::optional<std::string> checksum;
  std::vector<std::string> dependencies;
  bool operator==(const Package&) const = default;
};

struct Lock {
  std::uint32_t version = 0;
  std::optional<std::vector<Package>> package;
  bool operator==(const Lock&) const = default;
};

std::expected<Lock, std::string> read(std::string_view text);
// The lock file read with toml++, whatever TOML form it is written in.
std::expected<Lock, std::string> read_toml(std::string_view text);
// The lock file read without a TOML tree when it is written as cargo writes it:
// top-level keys, then "[[package]]" tables of bare keys whose values are decimal
// integers, strings of printable ASCII without escapes, or arrays of such strings,
// with comments and blank lines between, "\n" line ends. None for any other text
// and for a file that does not read (the TOML reader words its error).
std::optional<Lock> read_plain(std::string_view text);

// A dependency entry "name", "name version" or "name version (source)".
struct Reference {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> source;
  bool operator==(const Reference&) const = default;
};
// Split on single spaces into at most three parts; none when a third part is not
// at least two characters between "(" and ")".
std::optional<Reference> reference(std::string_view entry);

// Positions (0-based, in array order) of the packages named `name` without a
// source: the workspace members of that name.
std::vector<std::size_t> members(const Lock& lock, std::string_view name);
// Positions of the packages that match the reference: same name, same version when
// it gives one, a source equal to its source when it gives one.
std::vector<std::size_t> matching(const Lock& lock, const Reference& reference);

// The resolution entries of everything reachable from `packages`, or none.
std::optional<std::set<std::string>> resolve(std::string_view lock_text, std::span<const std::string> packages);

}  // namespace quorb::task::landing::lock_resolution
