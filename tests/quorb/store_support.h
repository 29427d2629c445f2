#pragma once
// What the task store tests share: command bytes, a faulty disk, a clock that acts
// on its sleeps, and the peer program that plays the other process.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorb/task/command.h"
#include "quorb/task/files.h"
#include "quorb/task/layout.h"
#include "quorb/task/owner/event.h"

namespace quorb::task::store_support {

// The permission bits of the entry at `path` (not following a link).
unsigned mode_of(const std::filesystem::path& path);

// The compact bytes of commands, each with the command id given.
std::string submit_bytes(const std::string& task_id, const std::string& command_id, std::string workspace = "/r");
std::string cancel_bytes(const std::string& task_id, const std::string& command_id, std::uint64_t revision);
std::string correct_bytes(const std::string& task_id, const std::string& command_id, std::uint64_t revision,
                          const std::string& prompt = "Use the other form.");

// A task's journal built the way the store builds it: each command and owner event
// applied in turn with the next sequence number (or the one given), so that the
// task file it gives proves on reading.
class JournalBuilder {
 public:
  explicit JournalBuilder(std::string task_id = "t1") : task_id_(std::move(task_id)) {}

  Receipt command(const std::string& bytes, std::optional<std::uint64_t> sequence = std::nullopt);
  void event(owner::Event event, std::uint64_t epoch, std::optional<std::uint64_t> sequence = std::nullopt);
  // The admission of the task's next run, with requirements.
  owner::Admission next_admission();

  Task& task() { return table_.at(task_id_); }
  TaskMap& table() { return table_; }
  std::size_t records() const { return journal_.host_events.size(); }
  // The task file as it stands.
  TaskFile file();
  std::string bytes();

 private:
  std::string task_id_;
  TaskMap table_;
  TaskFile journal_;
  std::uint64_t last_ = 0;
};

// A disk whose n-th write (or n-th flush) fails; the calls before it go to the real
// disk. Counting starts at 0 and goes on until `disarm`.
class FaultyDisk final : public platform::files::Writer {
 public:
  enum class Fault {
    short_then_full,  // the write takes part of its bytes, every later write ENOSPC
    full,             // ENOSPC
    quota,            // EDQUOT
    failing_flush,    // the n-th flush fails with EIO
  };

  void arm(Fault fault, std::size_t at);
  void disarm();
  // The armed fault has struck.
  bool struck() const { return struck_; }
  // The error the armed fault gives.
  static std::error_code error_of(Fault fault);

  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override;
  platform::files::Result sync(int fd) override;

 private:
  std::optional<Fault> fault_;
  std::size_t at_ = 0;
  std::size_t writes_ = 0;
  std::size_t flushes_ = 0;
  bool struck_ = false;
  bool full_ = false;
};

// A clock that stands still until slept on, like `ManualClock`, and runs `on_sleep`
// with the number of the sleep (from 1) before each sleep moves the time on.
class ActingClock final : public platform::clock::Clock {
 public:
  std::function<void(std::size_t)> on_sleep;

  platform::clock::Time now() const override;
  platform::clock::System::time_point wall() const override;
  bool sleep_until(platform::clock::Time deadline, std::stop_token stop = {}) const override;
  std::unique_ptr<platform::clock::Timer> timer(std::optional<platform::clock::Time> deadline) const override;

  std::size_t sleeps() const;
  void advance(platform::clock::Duration span);

 private:
  mutable std::mutex mutex_;
  mutable platform::clock::Duration elapsed_{};
  mutable std::size_t sleeps_ = 0;
};

// Seams with `disk` (none: the system's) and `clock` (none: the system's).
Seams seams_with(std::shared_ptr<platform::files::Writer> disk, std::shared_ptr<platform::clock::Clock> clock);

// The peer program, another process that works on a store:
//   hold <lock file>            takes the lock, writes "held", holds it until its input ends
//   owner <store> <task id>     takes the task's owner lock the same way
//   apply <store> <file>...     applies each file's command, writes each receipt as a line
//   correct <store> <task id> <prefix> <count>
//                               accepts `count` corrections of the task, retrying after a
//                               revision mismatch, writes each receipt as a line
//   create-dying <store> <n>    opens (creates) the store, killing itself (SIGKILL) before
//                               its n-th write or flush; writes "opened" when it got through
class Peer {
 public:
  explicit Peer(std::vector<std::string> arguments);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line of its output, without the line feed; empty at its end.
  std::string line();
  // Closes its input (a holder lets go and exits) and waits for its end: its exit code.
  int finish();
  // Waits for its end without closing its input: its output lines and exit code.
  std::vector<std::string> lines_until_end(int& code);
  // Kills it (SIGKILL) wherever its work has reached, then gives the lines it wrote
  // before it died.
  std::vector<std::string> kill();

 private:
  std::optional<platform::process::Child> child_;
  platform::Fd input_;
  platform::Fd output_;
  std::string pending_;
};

}  // namespace quorb::task::store_support
