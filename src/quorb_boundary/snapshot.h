#pragma once
// Workspace snapshots: what a folder tree holds at one moment (every folder, file,
// symbolic link and special file under it, with the SHA-256 of each regular file),
// the digest text that says whether a tree is still exactly what was admitted, and
// the comparison of two snapshots into a list of changes.
//
// Entry paths are relative to the root, the names' raw bytes joined with "/"; the
// root itself is the empty path. The map is ordered by components (a/b before a-b),
// while change lists are ordered by plain bytes (a-b before a/b).
//
// `observe` walks the tree on the calling thread and hashes on up to 8 threads
// (snapshot/observe.h); it never fails: every problem becomes one of at most 64
// faults, and a snapshot with a fault is incomplete. Everything else is pure. A
// Snapshot is a plain value that owns its parts.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/sha256.h"

namespace quorb_boundary::snapshot {

inline constexpr std::size_t entry_limit = 200'000;
inline constexpr std::uint64_t byte_limit = 17'179'869'184;  // 16 GiB
inline constexpr std::size_t fault_limit = 64;

// Orders relative paths component by component, each component as bytes.
struct ComponentLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// Seconds and nanoseconds since the Unix epoch.
struct Time {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

struct Entry {
  enum class Kind { Directory, File, Symlink, Other };
  Kind kind = Kind::Directory;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;  // device, inode
  std::optional<std::uint32_t> mode;                                // mode & 07777
  // File
  std::optional<Time> modified;
  std::uint64_t size = 0;
  platform::Digest32 digest{};
  // Symlink: the link's text, not followed
  std::string target;
  // Other: "socket", "char device", "block device", "fifo" or "other"
  std::string other_kind;

  // "directory", "file", "symlink", or the other kind.
  std::string_view kind_name() const;
  // Same identity, kind, content (size, digest and time of a file; text of a link;
  // kind of a special file) and permission bits.
  static bool same(const Entry& a, const Entry& b);

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Fault {
  enum class Kind { Root, Read, Entries, Bytes };
  Kind kind = Kind::Read;
  std::filesystem::path path;  // Root and Read
  std::string message;         // Root and Read
  std::uint64_t limit = 0;     // Entries and Bytes

  static Fault root(std::filesystem::path path, std::string message);
  static Fault read(std::filesystem::path path, std::string message);
  static Fault entries(std::uint64_t limit);
  static Fault bytes(std::uint64_t limit);

  std::string display() const;
  friend bool operator==(const Fault&, const Fault&) = default;
};

struct Change {
  enum class Kind { Created, Removed, Modified, Renamed, Retyped };
  Kind kind = Kind::Created;
  std::string path;  // Created, Removed, Modified, Retyped
  std::string from;  // Renamed
  std::string to;    // Renamed
  bool altered = false;

  static Change created(std::string path) { return {Kind::Created, std::move(path), {}, {}, false}; }
  static Change removed(std::string path) { return {Kind::Removed, std::move(path), {}, {}, false}; }
  static Change modified(std::string path) { return {Kind::Modified, std::move(path), {}, {}, false}; }
  static Change retyped(std::string path) { return {Kind::Retyped, std::move(path), {}, {}, false}; }
  static Change renamed(std::string from, std::string to, bool altered) {
    return {Kind::Renamed, {}, std::move(from), std::move(to), altered};
  }

  // The path's bytes (`from` for a rename) and the rank: created 0, removed 1,
  // modified 2, retyped 3, renamed 4.
  std::pair<std::string_view, int> sort_key() const;
  // {"change": "created", "path": P}, ...; a path that is not UTF-8 fails with
  // "path contains invalid UTF-8 characters".
  std::expected<nlohmann::ordered_json, std::string> to_json() const;

  friend bool operator==(const Change&, const Change&) = default;
};

// A change list as a JSON array.
std::expected<nlohmann::ordered_json, std::string> to_json(const std::vector<Change>& changes);

struct Verdict {
  enum class Kind { Unchanged, Changed, Incomparable };
  Kind kind = Kind::Unchanged;
  std::vector<Change> changes;  // Changed: not empty, sorted
  std::string reason;           // Incomparable

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

struct Snapshot {
  std::filesystem::path root;
  std::vector<Fault> faults;  // empty: complete
  std::map<std::string, Entry, ComponentLess> entries;

  // Walks the folder with the standard limits (200,000 entries, 16 GiB hashed).
  static Snapshot observe(const std::filesystem::path& root);
  // Loads a digest store into the process's remembered digests; how many it loaded.
  static std::size_t recall_digests(const std::filesystem::path& store);
  // Writes the remembered digests to a digest store; the system's text on failure.
  static std::expected<void, std::string> remember_digests(const std::filesystem::path& store);

  // 64 lower-case hex digits over paths, kinds, contents, link texts, special kinds,
  // permission bits and faults (not times, devices or inodes).
  std::string digest() const;
  bool matches_file(std::string_view path, std::string_view bytes) const;
  bool matches_link(std::string_view path, std::string_view bytes) const;
};

// The changes from `before` to `after`, or why they cannot be compared.
Verdict compare(const Snapshot& before, const Snapshot& after);

}  // namespace quorb_boundary::snapshot
