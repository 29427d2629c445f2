/*
 * Supplies what store tests work with: compact command bytes, a journal kept in step with a task
 * table, a writer that fails on a chosen call, a clock whose sleeps take no real time, and a child
 * process driven over pipes. JournalBuilder runs commands and owner events through their
 * transitions on one shared sequence counter. FaultyDisk and ActingClock reach a store through the
 * Seams made by seams_with. Peer buffers its child's output and hands it out by line; an orderly
 * end closes the input, drains the output, then reaps.
 */
#include "quorb/store_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "nostr/contracts/json.h"
#include "quorb/fixtures.h"
#include "quorb/peer_program.h"

namespace quorb::task::store_support {

namespace {

std::string command_bytes(Command command) {
  auto bytes = command.compact();
  EXPECT_TRUE(bytes.has_value());
  // An encoding failure is recorded as a test failure and yields an empty string, so the bad
  // optional is never dereferenced.
  return bytes ? *bytes : std::string();
}

}  // namespace

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and the set-id and sticky bits; after a failed lstat the zeroed
  // struct gives 0.
  return st.st_mode & 0777;
}

std::string submit_bytes(const std::string& task_id, const std::string& command_id, std::string workspace) {
  Command command;
  command.command_id = command_id;
  command.task_id = task_id;
  command.action.value = Action::Submit{fixtures::repository_intent(std::move(workspace))};
  return command_bytes(std::move(command));
}

std::string cancel_bytes(const std::string& task_id, const std::string& command_id, std::uint64_t revision) {
  Command command;
  command.command_id = command_id;
  command.task_id = task_id;
  command.expected_revision = revision;
  command.action.value = Action::Cancel{"no longer needed"};
  return command_bytes(std::move(command));
}

std::string correct_bytes(const std::string& task_id, const std::string& command_id, std::uint64_t revision,
                          const std::string& prompt) {
  Command command;
  command.command_id = command_id;
  command.task_id = task_id;
  command.expected_revision = revision;
  command.action.value = Action::Correct{prompt, "the first form was wrong"};
  return command_bytes(std::move(command));
}

// --- JournalBuilder ---

Receipt JournalBuilder::command(const std::string& bytes, std::optional<std::uint64_t> sequence) {
  // A given number also becomes the new base: after 10, the next call without a number uses 11.
  last_ = sequence.value_or(last_ + 1);
  auto command = parse_command(bytes);
  EXPECT_TRUE(command) << bytes;
  if (!command) return {};
  // The digest covers the bytes exactly as given, not a re-encoding of the parsed command.
  auto receipt = transition(*command, nostr::contracts::json::digest_bytes(bytes), last_, table_);
  EXPECT_TRUE(receipt) << receipt.error().message();
  if (!receipt) return {};
  journal_.commands.push_back(Accepted{bytes, *receipt});
  return *receipt;
}

void JournalBuilder::event(owner::Event event, std::uint64_t epoch, std::optional<std::uint64_t> sequence) {
  last_ = sequence.value_or(last_ + 1);
  owner::Record record{last_, task_id_, epoch, std::move(event)};
  auto applied = owner::transition(record, table_);
  EXPECT_TRUE(applied) << record.event.type() << ": " << applied.error().message();
  journal_.host_events.push_back(std::move(record));
}

owner::Admission JournalBuilder::next_admission() {
  return fixtures::admission_for(task(), fixtures::grant_for(task(), fixtures::requirements()));
}

TaskFile JournalBuilder::file() {
  // The table holds the current task state, so it is copied over the journal's own task field at
  // each call. The task must already be in the table, which takes a submit first.
  TaskFile out = journal_;
  out.task = task();
  return out;
}

std::string JournalBuilder::bytes() {
  auto encoded = encode_task_file(file());
  EXPECT_TRUE(encoded);
  return encoded ? *encoded : std::string();
}

// --- FaultyDisk ---

void FaultyDisk::arm(Fault fault, std::size_t at) {
  // Counting restarts at each arming: `at` 1 lets one matching call through and strikes the
  // second.
  fault_ = fault;
  at_ = at;
  writes_ = 0;
  flushes_ = 0;
  struck_ = false;
  full_ = false;
}

// struck_ is left alone, so a test can still ask after disarming whether the fault was reached.
void FaultyDisk::disarm() {
  fault_.reset();
  full_ = false;
}

std::error_code FaultyDisk::error_of(Fault fault) {
  switch (fault) {
    case Fault::short_then_full:
    case Fault::full: return {ENOSPC, std::system_category()};
    case Fault::quota: return {EDQUOT, std::system_category()};
    case Fault::failing_flush: return {EIO, std::system_category()};
  }
  return {};
}

std::expected<std::size_t, std::error_code> FaultyDisk::write(int fd, std::string_view bytes) {
  if (full_) return std::unexpected(error_of(Fault::full));
  // The order of the conditions matters: writes are counted only while a write fault is armed.
  // Equality makes the counter strike once, so after `full` or `quota` later writes reach the real
  // disk again.
  const bool strikes = fault_ && *fault_ != Fault::failing_flush && writes_++ == at_;
  std::size_t take = bytes.size();
  if (strikes) {
    struck_ = true;
    // A write of 0 or 1 bytes has no smaller nonzero part to take, so it fails outright. Ten bytes
    // become a real write of five, reported as a short count.
    if (*fault_ != Fault::short_then_full || bytes.size() < 2) return std::unexpected(error_of(*fault_));
    take = bytes.size() / 2;
    full_ = true;
  }
  const ssize_t n = ::write(fd, bytes.data(), take);
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return static_cast<std::size_t>(n);
}

platform::files::Result FaultyDisk::sync(int fd) {
  if (fault_ && *fault_ == Fault::failing_flush && flushes_++ == at_) {
    struck_ = true;
    return std::unexpected(error_of(Fault::failing_flush));
  }
  return platform::files::full_sync(fd);
}

// --- ActingClock ---

platform::clock::Time ActingClock::now() const {
  std::lock_guard lock(mutex_);
  // The offset keeps the starting time away from the clock's zero value.
  return platform::clock::Time() + std::chrono::hours(1) + elapsed_;
}

platform::clock::System::time_point ActingClock::wall() const {
  std::lock_guard lock(mutex_);
  return platform::clock::System::time_point(std::chrono::seconds(1'700'000'000)) +
         std::chrono::duration_cast<platform::clock::System::duration>(elapsed_);
}

bool ActingClock::sleep_until(platform::clock::Time deadline, std::stop_token stop) const {
  // A sleep already asked to stop is neither counted nor announced, and moves no time.
  if (stop.stop_requested()) return false;
  std::size_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++sleeps_;
  }
  // The mutex is released here because the callback may call now(), sleeps() or advance(), which
  // lock it themselves.
  if (on_sleep) on_sleep(number);
  std::lock_guard lock(mutex_);
  // The time is read again after the callback, which may have advanced it. With a deadline 10 ms
  // ahead and a callback that advances 4 ms, 6 ms are added; a deadline already passed adds
  // nothing.
  const platform::clock::Time at = platform::clock::Time() + std::chrono::hours(1) + elapsed_;
  if (deadline > at) elapsed_ += deadline - at;
  return true;
}

std::unique_ptr<platform::clock::Timer> ActingClock::timer(std::optional<platform::clock::Time>) const {
  ADD_FAILURE() << "the store waits without timers";
  return nullptr;
}

std::size_t ActingClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void ActingClock::advance(platform::clock::Duration span) {
  std::lock_guard lock(mutex_);
  elapsed_ += span;
}

Seams seams_with(std::shared_ptr<platform::files::Writer> disk, std::shared_ptr<platform::clock::Clock> clock) {
  return Seams{std::move(disk), std::move(clock)};
}

// --- Peer ---

Peer::Peer(std::vector<std::string> arguments) {
  platform::process::Command command(peer_program);
  command.args(arguments);
  command.standard_input(platform::process::Stdio::Pipe)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Inherit);
  auto child = platform::process::spawn(command);
  if (!child) {
    ADD_FAILURE() << "the peer did not start: " << child.error().message();
    return;
  }
  // The pipes are taken out before the child is moved into child_. When the spawn fails child_
  // stays empty, which finish and kill check for.
  input_ = std::move(child->stdin_pipe);
  output_ = std::move(child->stdout_pipe);
  child_.emplace(std::move(*child));
}

Peer::~Peer() {
  if (child_ && !child_->reaped()) (void)finish();
}

std::string Peer::line() {
  for (;;) {
    if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
      std::string out = pending_.substr(0, feed);
      pending_.erase(0, feed + 1);
      return out;
    }
    // At the end of output, text without a final line feed is given once as a line; after that the
    // answer is empty.
    if (!output_) return std::exchange(pending_, std::string());
    pollfd ready{output_.get(), POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      output_.reset();
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      output_.reset();
    }
  }
}

int Peer::finish() {
  // The input closes first because a peer that holds a lock runs until its input ends. Draining
  // before reaping keeps a peer from blocking on a full pipe.
  input_.reset();
  if (!child_) return -1;
  // A blank line is also empty, so only an empty answer with the output closed marks the end.
  while (!line().empty() || output_) {
  }
  auto status = child_->reap();
  if (!status) return -1;
  return status->code.value_or(-1);
}

std::vector<std::string> Peer::lines_until_end(int& code) {
  std::vector<std::string> lines;
  for (std::string next = line(); !next.empty() || output_; next = line()) {
    if (!next.empty()) lines.push_back(std::move(next));
  }
  code = finish();
  return lines;
}

std::vector<std::string> Peer::kill() {
  // Bytes already in the pipe outlive the writer, so they can still be read after the kill.
  if (child_) child_->kill();
  input_.reset();
  std::vector<std::string> lines;
  for (std::string next = line(); !next.empty() || output_; next = line()) {
    if (!next.empty()) lines.push_back(std::move(next));
  }
  if (child_) (void)child_->reap();
  return lines;
}

}  // namespace quorb::task::store_support
