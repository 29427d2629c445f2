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
// `take` never fails: every error ends in an empty list or the messages already
// read. `lock` waits without a time-out. Any thread may call these.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace quorb::task::steer {

// The largest steering file read.
inline constexpr std::size_t max_steer_bytes = 8'388'608;

std::filesystem::path path(const std::filesystem::path& store, std::string_view task);
std::filesystem::path taken_path(const std::filesystem::path& store, std::string_view task);
std::filesystem::path lock_path(const std::filesystem::path& store, std::string_view task);

// The open lock file, exclusively locked until it is closed; the `local` folder
// (0700) and the lock file (0600) are made when missing. The failure is the
// operating system's text.
std::expected<platform::Fd, std::string> lock(const std::filesystem::path& store, std::string_view task);

// The waiting messages, read without the lock; empty when the file is missing or
// is not UTF-8 text.
std::vector<std::string> waiting(const std::filesystem::path& store, std::string_view task);
// The running total of messages taken; 0 when missing or unreadable.
std::uint64_t taken(const std::filesystem::path& store, std::string_view task);
// Takes every waiting message, in file order.
std::vector<std::string> take(const std::filesystem::path& store, std::string_view task);
// Appends one message under the lock, synced.
std::expected<void, std::string> append(const std::filesystem::path& store, std::string_view task,
                                        std::string_view message);

// The messages of a steering file's text: each line one JSON string, other lines
// and blank messages skipped.
std::vector<std::string> parse_lines(std::string_view text);

}  // namespace quorb::task::steer
