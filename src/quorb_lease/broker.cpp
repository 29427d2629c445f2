/*
 * Ends a lease and records how it went. `finish` takes the lease's entry out of the shared table
 * under the table's guard, removes and closes the lock file, and writes a `Receipt` into the
 * root's `receipts` folder. A nested lease, one without a lock file, touches neither table nor
 * disk. The destructor finishes a lease that nobody finished, and `finished_` keeps that from
 * happening twice or after a move.
 */
#include "quorb_lease/broker.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/files.h"
#include "platform/json_text.h"

namespace quorb_lease::broker {

namespace {

// True when the open handle and the file now at `path` (not followed) are one file.
bool lease_lock_file_is_same(int fd, const std::filesystem::path& path) {
  // Device and inode are compared together because inode numbers repeat across file systems. A
  // failed lookup, such as a removed path, counts as a different file.
  struct ::stat open_info {};
  struct ::stat path_info {};
  if (::fstat(fd, &open_info) != 0 || ::lstat(path.c_str(), &path_info) != 0) return false;
  return open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
}

}  // namespace

std::expected<nlohmann::ordered_json, Error> Receipt::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = schema;
  out["id"] = id;
  out["resource"] = resource;
  out["amount"] = amount;
  out["holder"] = holder.to_json();
  out["priority"] = std::string(table::to_string(priority));
  out["nested"] = nested;
  out["requested_at_ms"] = requested_at_ms;
  out["acquired_at_ms"] = acquired_at_ms;
  out["released_at_ms"] = released_at_ms;
  out["wait_ms"] = wait_ms;
  out["held_ms"] = held_ms;
  out["held_whole_run"] = held_whole_run;
  // An absent exit code or disk use leaves its key out instead of writing null.
  if (exit) out["exit"] = *exit;
  if (disk) {
    auto value = disk->to_json();
    if (!value) return std::unexpected(std::move(value.error()));
    out["disk"] = std::move(*value);
  }
  return out;
}

// The text is finished before the disk is touched, so a receipt that cannot become JSON creates no
// folder or file.
std::expected<void, Error> Receipt::write(const std::filesystem::path& target) const {
  auto value = to_json();
  if (!value) return std::unexpected(value.error());
  std::string text;
  try {
    text = platform::json::pretty(*value);
  } catch (const std::exception& failure) {
    return std::unexpected(Error::invalid(failure.what()));
  }
  text.push_back('\n');
  if (target.has_parent_path()) {
    if (auto made = platform::files::ensure_dir(target.parent_path(), 0777, platform::files::Links::follow); !made) {
      return std::unexpected(Error::io(made.error()));
    }
  }
  if (auto written = table::write_atomic(target, text); !written) return std::unexpected(Error::io(written.error()));
  return {};
}

Lease::Lease(table::Entry entry, std::filesystem::path root, platform::Fd lock_file,
             const platform::clock::Clock& clock)
    : entry_(std::move(entry)), root_(std::move(root)), lock_file_(std::move(lock_file)), clock_(&clock) {}

// Marks the source as finished; otherwise its destructor would end the lease that now belongs to
// this object.
Lease::Lease(Lease&& other) noexcept
    : entry_(std::move(other.entry_)),
      root_(std::move(other.root_)),
      lock_file_(std::move(other.lock_file_)),
      clock_(other.clock_),
      finished_(std::exchange(other.finished_, true)) {}

Lease::~Lease() {
  if (finished_) return;
  // An exception leaving a destructor would terminate the program, so both errors and exceptions
  // are dropped here.
  try {
    (void)finish();
  } catch (...) {
  }
}

std::expected<Receipt, Error> Lease::finish(std::optional<std::int32_t> exit, std::optional<usage::DiskUse> disk) {
  // Set before the work starts, so the destructor does not repeat a `finish` that failed halfway.
  finished_ = true;
  const std::uint64_t released = platform::clock::unix_millis(*clock_);
  const std::uint64_t acquired = entry_.acquired_at_ms.value_or(released);
  const bool nested = !lock_file_;
  bool held_whole_run = true;
  if (!nested) {
    const std::filesystem::path lock_path = table::held_lock(root_, entry_.id);
    // While the handle is open, its inode number cannot pass to a new file, so a match is not a
    // coincidence.
    const bool same = lease_lock_file_is_same(lock_file_.get(), lock_path);
    {
      auto guard = table::Guard::open(root_);
      if (!guard) return std::unexpected(guard.error());
      auto& leases = guard->table.leases;
      auto found = std::find_if(leases.begin(), leases.end(), [&](const table::Entry& e) { return e.id == entry_.id; });
      // Requires an unchanged lock file and an entry still marked held. The entry is erased below
      // even when this is false.
      held_whole_run = same && found != leases.end() && found->state == table::State::held;
      if (found != leases.end()) leases.erase(found);
      if (auto saved = guard->save(); !saved) return std::unexpected(saved.error());
    }
    // If the check failed, the path may now name a file this lease never locked, so it is left in
    // place.
    if (held_whole_run) {
      std::error_code ignored;
      std::filesystem::remove(lock_path, ignored);
    }
    lock_file_.reset();
  }
  Receipt receipt;
  receipt.id = entry_.id;
  receipt.resource = entry_.resource;
  receipt.amount = entry_.amount;
  receipt.holder = entry_.holder;
  receipt.priority = entry_.priority;
  receipt.nested = nested;
  receipt.requested_at_ms = entry_.requested_at_ms;
  receipt.acquired_at_ms = acquired;
  receipt.released_at_ms = released;
  // The times are unsigned and the clock may step back: acquired at 1000 and released at 900 gives
  // 0 here instead of wrapping to a huge number.
  receipt.wait_ms = acquired > entry_.requested_at_ms ? acquired - entry_.requested_at_ms : 0;
  receipt.held_ms = released > acquired ? released - acquired : 0;
  receipt.held_whole_run = held_whole_run;
  receipt.exit = exit;
  receipt.disk = std::move(disk);
  if (nested) return receipt;
  // The lease is already released at this point; an error means only that its receipt was not
  // stored.
  if (auto written = receipt.write(root_ / "receipts" / fmt::format("{}.json", entry_.id)); !written) {
    return std::unexpected(written.error());
  }
  return receipt;
}

}  // namespace quorb_lease::broker
