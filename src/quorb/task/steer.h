#pragma once
// Steering messages: short corrections the task's person leaves for a running
// engine, handed to it exactly once. The chat side appends them, one JSON string
// per line, to `<store>/local/<task>.steer.jsonl` while holding the exclusive lock
// on `<task>.steer.lock` (`append` does it for this system's writers); `take`
// hands them over and keeps the running total in `<task>.steer.taken`.
//
// A take holds the lock, renames the steering file aside (`<task>.steer.taking`),
// reads and deletes the renamed copy: a message appended meanwhile starts a new
// file and waits for the next take, never lost. A copy left aside by a take that
// was cut short is read first at the next take.
//
// Each line is judged on its own: a JSON string is a message (blank lines and blank
// messages are passed over); a line that is not UTF-8, not one JSON string, longer
// than the bound, or beyond the bound of what one take hands over is set aside,
// appended whole to `<task>.steer.unread`, and the take says how many lines it set
// aside, so that one bad line never costs the messages beside it.
//
// `take` never fails: every error ends in the messages already read. `lock` waits
// without a time-out. Any thread may call these.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "quorb/task/failure.h"

namespace quorb::task::steer {

// The most message bytes one take hands over, and the longest line read as one.
inline constexpr std::size_t max_steer_bytes = 8'388'608;

// What a take handed over, and what it set aside.
struct Taken {
  std::vector<std::string> messages;
  std::uint64_t set_aside = 0;                            // lines that did not read, kept in `unread_path`
  std::optional<std::string> aside_error = std::nullopt;  // why the set-aside lines could not be kept
};

std::filesystem::path path(const std::filesystem::path& store, std::string_view task);
// Where the lines that did not read are kept: `<task>.steer.unread`.
std::filesystem::path unread_path(const std::filesystem::path& store, std::string_view task);
std::filesystem::path taken_path(const std::filesystem::path& store, std::string_view task);
std::filesystem::path lock_path(const std::filesystem::path& store, std::string_view task);

// The open lock file, exclusively locked until it is closed; the `local` folder
// (0700) and the lock file (0600) are made when missing. The failure is `Io` in
// the operating system's words.
std::expected<platform::Fd, Failure> lock(const std::filesystem::path& store, std::string_view task);

// The waiting messages, read without the lock, as a take would hand them over.
std::vector<std::string> waiting(const std::filesystem::path& store, std::string_view task);
// The running total of messages taken; 0 when missing or unreadable.
std::uint64_t taken(const std::filesystem::path& store, std::string_view task);
// Takes every waiting message, in file order.
Taken take(const std::filesystem::path& store, std::string_view task);
// Appends one message under the lock, synced; `Invalid` "a steering message must be
// UTF-8 text", else `Io` as `lock` words it.
std::expected<void, Failure> append(const std::filesystem::path& store, std::string_view task,
                                    std::string_view message);

}  // namespace quorb::task::steer
