#pragma once
// The lease table this computer's agent sessions share with the maker's separate
// lease program: one record "table.json" under the lease root, guarded by the
// whole-file lock on "table.lock", and one liveness lock file per entry in "held".
// Both programs write these files, so their layout, the record format and the
// order of steps are fixed:
//
//   - every change happens between `Guard::open` and the guard's end, under the
//     exclusive lock of "table.lock", for one read-change-write and no longer;
//   - "table.json" is only ever replaced by a rename;
//   - an entry is alive exactly while some open file holds the exclusive lock on
//     its lock file; `alive` tries that lock without waiting, so the lock order is
//     always the table lock first, then liveness locks by try-lock.
//
// Locks are `flock` locks of one open file: a second `Guard::open` in the same
// process waits for the first guard to end, so a thread must never open a guard
// while it holds one. `write_atomic`'s counter is the only in-process shared state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "quorb_lease/error.h"
#include "quorb_lease/holder.h"

namespace quorb_lease::table {

inline constexpr std::string_view table_schema = "velquarine.lease.table.v1";

enum class State { held, waiting };
enum class Priority { owner, push, normal, background };

std::string_view to_string(State state);
std::string_view to_string(Priority priority);

// A priority by its exact lower-case name, surrounding white space removed; else
// (`Invalid`) "`{}` is not a priority; the priorities are owner, push, normal, and
// background".
std::expected<Priority, Error> parse_priority(std::string_view text);
// The priority a variable's value names: none for no value or a blank one, else
// `parse_priority` of the trimmed value with "VELQUARINE_LEASE_PRIORITY: " before
// its message.
std::expected<std::optional<Priority>, Error> priority_from_var(std::optional<std::string_view> value);
// `priority_from_var` of this process's VELQUARINE_LEASE_PRIORITY.
std::expected<std::optional<Priority>, Error> priority_from_env();

struct Entry {
  std::string id;
  std::string resource;
  std::uint64_t amount = 0;
  State state = State::waiting;
  holder::Holder holder;
  Priority priority = Priority::normal;
  std::uint64_t seq = 0;
  std::uint64_t requested_at_ms = 0;
  std::optional<std::uint64_t> acquired_at_ms;

  nlohmann::ordered_json to_json() const;
  static std::expected<Entry, std::string> from_json(const nlohmann::ordered_json& value);
  bool operator==(const Entry&) const = default;
};

struct Table {
  std::string schema = std::string(table_schema);
  std::uint64_t next_seq = 1;
  std::vector<Entry> leases;

  nlohmann::ordered_json to_json() const;
  // Reads the record; other members are ignored, a member given twice is refused.
  static std::expected<Table, std::string> from_json(const nlohmann::ordered_json& value);
};

// Creates the root, "held", "receipts" and "grants" (0700 for the folders made),
// stopping at the first failure.
std::expected<void, Error> prepare(const std::filesystem::path& root);
// The entry's lock file: "held/{id}.lock" under the root.
std::filesystem::path held_lock(const std::filesystem::path& root, std::string_view id);
// True while some open file holds the entry's liveness lock, or when in doubt. An
// unlocked lock file is removed; a missing one means the holder is gone.
bool alive(const std::filesystem::path& root, std::string_view id);
// Writes a record whole or not at all (temporary file, sync, rename).
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The table, read under its exclusive lock, which the guard holds until it ends.
class Guard {
 public:
  // Prepares the root, waits for the table lock and reads the table (the default
  // table when "table.json" is absent).
  static std::expected<Guard, Error> open(const std::filesystem::path& root);
  // Writes the table back (pretty JSON, no final line break); the lock stays held.
  std::expected<void, Error> save() const;
  // Drops the entries whose holders are gone and sweeps the "held" folder of
  // orphan lock files and stale ".new" files; the number of entries dropped.
  // Never fails and does not save.
  std::size_t prune(const platform::clock::Clock& clock = platform::clock::real());

  std::filesystem::path root;
  Table table;
  platform::Fd lock;
};

}  // namespace quorb_lease::table
