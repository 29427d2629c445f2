#pragma once
// Socket pieces shared by the hook bridge's host and client: sending without the
// broken-pipe signal, reading one line under a deadline and a byte cap, and the
// Unix socket address of a path. Blocking; each call belongs to its caller's thread.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorb_sdk::bridge::detail {

// One send of what the socket takes now; a peer that has gone away is an error
// (-1 with errno set), never a signal.
ssize_t send_some(int fd, std::string_view bytes);

// Sends every byte; a peer that has gone away is an error, never a signal.
std::expected<void, std::string> send_all(int fd, std::string_view bytes);

// Reads up to and including the first line feed, or to the end of the stream, at
// most `cap` bytes in all. With a deadline, each wait for bytes ends there. Errors:
// the system's text, "timed out", or "the line is longer than {cap} bytes".
std::expected<std::string, std::string> read_line(int fd, std::size_t cap,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline);

// The address of a Unix socket at `path`; an error when the path is longer than
// the 107 bytes an address holds.
std::expected<sockaddr_un, std::string> unix_address(const std::filesystem::path& path);

// The system's text for the current errno.
std::string last_error_text();

}  // namespace quorb_sdk::bridge::detail
