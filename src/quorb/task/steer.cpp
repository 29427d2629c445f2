/*
 * Moves steering messages through a per-task file, with `append` writing JSON lines and `take`
 * emptying them under the same lock. Reading streams the file in pieces into `SteerLines`, which
 * collects messages and passes lines it cannot use to `SteerUnread`. One `SteerLines` serves a
 * whole take, so order and the byte bound span a leftover copy and the current file. `waiting`
 * uses the same sorter without lock or side effects.
 */
#include "quorb/task/steer.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/append.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/locked_file.h"
#include "platform/text.h"

namespace quorb::task::steer {

namespace {

// Lies in the same folder as the steering file, so the rename in `take` is a plain move within one
// directory.
std::filesystem::path steer_aside_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.steer.taking", task);
}

// Links are not followed, so a dangling link counts as an entry. An entry whose status cannot be
// read counts as absent.
bool steer_entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Sorts a steering file's lines as they arrive: the messages are kept, and every
// other non-blank line goes whole to `aside` (in parts, the last with `end` set),
// however long it is; at most `max_steer_bytes` of one line are ever held.
class SteerLines {
 public:
  using Aside = std::function<void(std::string_view part, bool end)>;
  explicit SteerLines(Aside aside) : aside_(std::move(aside)) {}

  // Pieces may cut a line anywhere: a first piece ending inside a string and a second one
  // completing it give one line, judged only at its line feed.
  void feed(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t feed = piece.find('\n');
      const std::string_view part = piece.substr(0, feed);
      if (overlong_) {
        set_aside_part(part, false);
      } else {
        line_.append(part);
        // The bound applies to the raw line, quotes included: 8,388,608 bytes are still held, one
        // more makes the line overlong. What was held goes aside first, then later parts follow
        // directly, so the line stays whole and in order.
        if (line_.size() > max_steer_bytes) {
          overlong_ = true;
          set_aside_part(line_, false);
          // Swapping with an empty string gives the memory back, which `clear` need not do.
          std::string().swap(line_);
        }
      }
      if (feed == std::string_view::npos) return;
      end_line();
      piece.remove_prefix(feed + 1);
    }
  }
  // Closes a last line without a line feed. It must run after each file, or the tail of a leftover
  // copy would join the first line of the next file.
  void finish() {
    if (overlong_ || !line_.empty()) end_line();
  }

  std::vector<std::string> messages;
  std::uint64_t set_aside = 0;

 private:
  void set_aside_part(std::string_view part, bool end) {
    if (aside_) aside_(part, end);
  }
  void end_line() {
    // The bytes are already handed over, so only the end mark is left to send.
    if (overlong_) {
      overlong_ = false;
      set_aside_part({}, true);
      ++set_aside;
      return;
    }
    judge(line_);
    line_.clear();
  }
  void judge(std::string_view raw) {
    // The carriage return is dropped for judging only; a line set aside goes out from `raw` and
    // keeps it.
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (platform::text::trim_white_space(line).empty()) return;
    std::optional<std::string> message;
    if (platform::text::is_utf8(line)) {
      auto value = platform::json::read_text(line);
      if (value && value->is_string()) message = value->get<std::string>();
    }
    // A blank message such as "  " is dropped without being counted as set aside.
    if (message && platform::text::trim_white_space(*message).empty()) return;
    // The subtraction cannot wrap, because `taken_bytes_` grows only by sizes that passed this
    // test. With 8,388,600 bytes taken, a 9-byte message goes aside while a later one of 8 bytes
    // still fits. Sizes are those of the decoded text.
    if (!message || message->size() > max_steer_bytes - taken_bytes_) {
      set_aside_part(raw, true);
      ++set_aside;
      return;
    }
    taken_bytes_ += message->size();
    messages.push_back(std::move(*message));
  }

  Aside aside_;
  std::string line_;
  bool overlong_ = false;
  std::size_t taken_bytes_ = 0;
};

// Appends set-aside lines to the unread file, made private when missing; the
// first failure is kept and later lines are dropped.
class SteerUnread {
 public:
  explicit SteerUnread(std::filesystem::path path) : path_(std::move(path)) {}
  void add(std::string_view part, bool end) {
    buffer_.append(part);
    if (end) buffer_.push_back('\n');
    // Writing at 1 MiB keeps a very long line from piling up in memory; the rest waits for an
    // explicit `flush`.
    if (buffer_.size() >= (1u << 20)) flush();
  }
  void flush() {
    if (buffer_.empty() || error_) {
      buffer_.clear();
      return;
    }
    // The file is opened at the first write, so a take that sets nothing aside does not create it.
    if (!file_) {
      auto opened = platform::append::open_existing(path_);
      if (!opened && opened.error() == std::errc::no_such_file_or_directory) {
        opened = platform::append::create_new(path_, 0600);
      }
      if (!opened) {
        error_ = platform::files::io_error_text(opened.error());
        buffer_.clear();
        return;
      }
      file_.emplace(std::move(*opened));
    }
    if (auto written = platform::append::append_durable(*file_, buffer_); !written) {
      error_ = platform::files::io_error_text(written.error());
    }
    buffer_.clear();
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string buffer_;
  std::optional<platform::append::File> file_;
  std::optional<std::string> error_;
};

// Reads a steering file into `lines`; false when it could not be read at all.
bool steer_read_into(const std::filesystem::path& path, SteerLines& lines) {
  // Pieces fed before a read error still count, and the line they ended in is judged as it stands.
  auto read = platform::files::read_pieces(path, [&](std::string_view piece) { lines.feed(piece); });
  lines.finish();
  return read.has_value();
}

// Errors are passed over, since by now the messages are in hand and the count is not worth losing
// them for.
void steer_write_count(const std::filesystem::path& path, std::uint64_t total) {
  const std::string text = fmt::format("{}\n", total);
  auto fd = platform::locked_file::open_shared_file(path, 0600);
  if (!fd) return;
  (void)platform::locked_file::rewrite(fd->get(), text);
}

}  // namespace

std::filesystem::path path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.steer.jsonl", task);
}

std::filesystem::path taken_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.steer.taken", task);
}

std::filesystem::path lock_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.steer.lock", task);
}

std::filesystem::path unread_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.steer.unread", task);
}

// The lock has a file of its own because a take renames the steering file away; a lock on that
// file would move with it.
std::expected<platform::Fd, Failure> lock(const std::filesystem::path& store, std::string_view task) {
  if (auto made = platform::files::ensure_private_dir(store / "local"); !made)
    return std::unexpected(Failure::io(platform::files::io_error_text(made.error())));
  auto fd = platform::locked_file::open_shared_file(lock_path(store, task), 0600);
  if (!fd) return std::unexpected(Failure::io(platform::files::io_error_text(fd.error())));
  if (auto locked = platform::locked_file::lock(fd->get(), platform::locked_file::Lock::exclusive); !locked)
    return std::unexpected(Failure::io(platform::files::io_error_text(locked.error())));
  return std::move(*fd);
}

std::vector<std::string> waiting(const std::filesystem::path& store, std::string_view task) {
  // With an empty callback, lines that do not read are counted but written nowhere.
  SteerLines lines({});
  (void)steer_read_into(path(store, task), lines);
  return std::move(lines.messages);
}

// Surrounding white space and one leading plus sign are accepted, so "+12" followed by a line feed
// reads as 12; text that is not a number gives 0.
std::uint64_t taken(const std::filesystem::path& store, std::string_view task) {
  auto bytes = platform::files::read_file(taken_path(store, task), 4096, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) return 0;
  std::string_view text = platform::text::trim_white_space(*bytes);
  if (text.starts_with('+')) text.remove_prefix(1);
  return platform::text::ascii_digits(text).value_or(0);
}

Taken take(const std::filesystem::path& store, std::string_view task) {
  const std::filesystem::path file = path(store, task);
  const std::filesystem::path aside = steer_aside_path(store, task);
  // Tested before locking, so a task without messages gets no folder or lock file. A leftover copy
  // alone is enough to go on.
  if (!steer_entry_exists(file) && !steer_entry_exists(aside)) return {};
  auto held = lock(store, task);
  // Without the lock nothing is touched, and the messages wait for a later take.
  if (!held) return {};
  SteerUnread unread(unread_path(store, task));
  SteerLines lines([&unread](std::string_view part, bool end) { unread.add(part, end); });
  // A copy left aside by a take cut short comes first.
  if (steer_entry_exists(aside)) {
    (void)steer_read_into(aside, lines);
    std::error_code ignored;
    std::filesystem::remove(aside, ignored);
  }
  if (steer_entry_exists(file)) {
    std::error_code renamed;
    std::filesystem::rename(file, aside, renamed);
    // After a failed rename the file is left unread, so its messages stay for the next take.
    if (!renamed) {
      (void)steer_read_into(aside, lines);
      std::error_code ignored;
      std::filesystem::remove(aside, ignored);
    }
  }
  // Must come before `error()` is read below, as this last write can be the one that fails.
  unread.flush();
  Taken taken{std::move(lines.messages), lines.set_aside, unread.error()};
  if (!taken.messages.empty()) {
    // The qualifier is needed because the local `taken` hides the function of that name.
    const std::uint64_t before = steer::taken(store, task);
    const std::uint64_t count = taken.messages.size();
    // Compares by subtraction so the test itself cannot overflow. A total of 5 with 2 new messages
    // becomes 7, while a sum past the largest value stays at that value.
    const std::uint64_t total = before > std::numeric_limits<std::uint64_t>::max() - count
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : before + count;
    steer_write_count(taken_path(store, task), total);
  }
  return taken;
}

std::expected<void, Failure> append(const std::filesystem::path& store, std::string_view task,
                                    std::string_view message) {
  // Checked before locking, so a refused message creates no files.
  if (!platform::text::is_utf8(message))
    return std::unexpected(Failure::invalid("a steering message must be UTF-8 text"));
  auto held = lock(store, task);
  if (!held) return std::unexpected(std::move(held.error()));
  std::string line;
  // JSON escaping turns a line feed inside the message into \n, which keeps each message on one
  // physical line.
  platform::json::append_string(line, message);
  line.push_back('\n');
  const std::filesystem::path file = path(store, task);
  // Opened only under the lock: otherwise a take could rename and delete the file between the open
  // and the write, and the message would go with it.
  auto opened = platform::append::open_existing(file);
  if (!opened && opened.error() == std::errc::no_such_file_or_directory)
    opened = platform::append::create_new(file, 0600);
  if (!opened) return std::unexpected(Failure::io(platform::files::io_error_text(opened.error())));
  if (auto written = platform::append::append_durable(*opened, line); !written)
    return std::unexpected(Failure::io(platform::files::io_error_text(written.error())));
  return {};
}

}  // namespace quorb::task::steer
