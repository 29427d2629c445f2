#pragma once
// A lease taken from the lease table, and its release. The acquiring belongs to the
// maker's separate lease program; this side finishes a lease: its entry leaves the
// table, its liveness lock file goes away, and a receipt under "receipts" records
// how long it waited and was held. A lease without a lock file of its own is
// nested: finishing it touches neither the table nor the disk.
//
// `finish` holds the lease's liveness lock while it waits for and holds the table
// lock, and deletes the lock file only after the table lock is released, so a
// prune in between finds no entry for the file and cannot lock it. Dropping a lease
// that was never finished finishes it and swallows every failure. A lease belongs
// to one thread at a time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "platform/clock.h"
#include "platform/fd.h"
#include "quorb_lease/error.h"
#include "quorb_lease/table.h"
#include "quorb_lease/usage.h"

namespace quorb_lease::broker {

inline constexpr std::string_view receipt_schema = "velquarine.lease.receipt.v1";

struct Receipt {
  std::string schema = std::string(receipt_schema);
  std::string id;
  std::string resource;
  std::uint64_t amount = 0;
  holder::Holder holder;
  table::Priority priority = table::Priority::normal;
  bool nested = false;
  std::uint64_t requested_at_ms = 0;
  std::uint64_t acquired_at_ms = 0;
  std::uint64_t released_at_ms = 0;
  std::uint64_t wait_ms = 0;
  std::uint64_t held_ms = 0;
  bool held_whole_run = false;
  std::optional<std::int32_t> exit;
  std::optional<usage::DiskUse> disk;

  std::expected<nlohmann::ordered_json, Error> to_json() const;
  // Pretty JSON and one line break, written atomically; the parent folder is made.
  std::expected<void, Error> write(const std::filesystem::path& target) const;
};

class Lease {
 public:
  // `lock_file` is the open, exclusively locked liveness lock file of the entry,
  // or an empty handle for a nested lease.
  Lease(table::Entry entry, std::filesystem::path root, platform::Fd lock_file,
        const platform::clock::Clock& clock = platform::clock::real());
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  std::expected<Receipt, Error> finish(std::optional<std::int32_t> exit = std::nullopt,
                                       std::optional<usage::DiskUse> disk = std::nullopt);

  const table::Entry& entry() const { return entry_; }
  const std::filesystem::path& root() const { return root_; }
  bool finished() const { return finished_; }
  bool holds_lock_file() const { return static_cast<bool>(lock_file_); }

 private:
  table::Entry entry_;
  std::filesystem::path root_;
  platform::Fd lock_file_;
  const platform::clock::Clock* clock_;
  bool finished_ = false;
};

}  // namespace quorb_lease::broker
