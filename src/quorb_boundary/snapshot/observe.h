#pragma once
// The snapshot observer: fills a `Snapshot` from a folder on disk.
//
// The calling thread walks the tree itself with folder handles (every open, status
// and link read below the root names one entry inside an open folder), never
// follows a symbolic link, and notices an object replaced between its listing and
// its opening. Regular files are hashed on up to 8 worker threads (the machine's
// parallelism), fed through a channel of 64 jobs and joined before `walk` returns.
// The walk stops at a limit of entries and of hashed bytes; every problem becomes
// a fault of the snapshot.
//
// One process-wide map (at most 400,000 entries, behind a mutex) remembers the
// digest of each file by its stamp (device, inode, size, mode, modification and
// status-change times). A digest is kept only from a file that stayed the same
// while it was hashed and had not changed for 2 seconds before; a file whose stamp
// is remembered is not read again. `remember` saves the map to a digest store file
// and `recall` loads one, so that another process reuses the digests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha256.h"
#include "quorb_boundary/snapshot.h"

namespace quorb_boundary::snapshot::observe {

inline constexpr std::size_t reuse_limit = 400'000;
inline constexpr std::string_view store_header{"vq-digests-v1\n\0\0", 16};
inline constexpr std::size_t store_record = 92;

// The key under which a file's digest is remembered.
struct Stamp {
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // the whole mode word

  // Whether both times lie more than 2 seconds before `moment`.
  bool settled(std::chrono::system_clock::time_point moment) const;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// What a test may put between the walk and the computer.
struct Seams {
  // The moment a file's hashing begins (the system clock when empty).
  std::function<std::chrono::system_clock::time_point()> now;
  // Called with the entry's path before each read of a file's content.
  std::function<void(std::string_view path)> before_read;
};

// Walks `root` within the limits.
Snapshot walk(const std::filesystem::path& root, std::size_t entry_limit, std::uint64_t byte_limit,
              const Seams& seams = {});

// The name with a final NUL for the system calls; a name holding NUL cannot be
// opened ("a name containing NUL cannot be opened").
std::expected<std::string, std::string> cstring(std::string_view name);

// The remembered digest of a stamp.
std::optional<platform::Digest32> reused(const Stamp& stamp);
// Remembers a digest; a full map is emptied first.
void keep(const Stamp& stamp, const platform::Digest32& digest);
// How many digests are remembered.
std::size_t remembered();
// Forgets every remembered digest, as a new process starts without any.
void forget();

// Loads a digest store; the number of records loaded (0 when the file is missing,
// unreadable or not a store).
std::size_t recall(const std::filesystem::path& store);
// Writes the remembered digests to a digest store, whole or not at all.
std::expected<void, std::string> remember(const std::filesystem::path& store);

}  // namespace quorb_boundary::snapshot::observe
