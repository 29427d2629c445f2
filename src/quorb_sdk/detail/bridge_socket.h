#pragma once
// Socket pieces shared by the hook bridge's host and client: sending without the
// broken-pipe signal, reading one line under a deadline and a byte cap, the Unix
// socket address of a path, and the client's checks of whom it asks. Blocking;
// each call belongs to its caller's thread.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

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

// Why the user `uid` could change what the absolute `path` names (rewrite the file,
// or put another entry in its place through a folder above it), or none when it
// could not. Read from the owners and modes of the entries alone: the superuser can
// change anything, a symbolic link anywhere on the path counts as changeable, and a
// folder writable by its group or by everyone counts unless it is sticky (then only
// an entry's owner may replace it, and the entry below must not be this user's).
std::optional<std::string> changeable_by(const std::filesystem::path& path, std::uint32_t uid);

// Where the process serving the connected Unix socket `fd` stands: this process or
// one that started it (`Ancestor`: the session that started the agent that runs
// this hook), or a process this one's PID namespace does not show (`Unseen`: the
// run's own server when the agent runs in a PID namespace of its own, which the
// caller then takes only through `sealed_socket`). Any other server is an error
// saying why it may not answer for this process's session: a server the agent
// started itself after removing or replacing the socket is visible to it and no
// ancestor. The server and the ancestors are read from the socket and /proc on
// Linux and from the socket and the process table on macOS; elsewhere no server is
// taken.
enum class Server { Ancestor, Unseen };
std::expected<Server, std::string> server_standing(int fd);

// The folder of a socket that no process in this one's namespaces can have put in
// place, held open, and the path to connect to it through that folder
// ("/proc/self/fd/N/NAME"), so that the connection reaches the entry checked.
struct SealedSocket {
  platform::Fd folder;
  std::string through;
};

// The absolute `socket`, when every folder from "/" to its own is a real folder (no
// symbolic link on the way), its own folder is on a read-only mount here, and the
// entry is a socket itself (not a link); otherwise why not: "{} is not an absolute
// path", "{} names no socket", "{} is a symbolic link", "{} is not a folder", "its
// folder {} is writable here", "{} is not a socket", or a path and the system's
// error. Linux only; on other systems always an error.
std::expected<SealedSocket, std::string> sealed_socket(const std::filesystem::path& socket);

}  // namespace quorb_sdk::bridge::detail
