/*
 * Makes listening sockets whose backlog serves as the record of who connected. The kernel
 * completes a connection without an accept, so clients succeed while the test does nothing, and
 * the test looks at the queue later. Awaited leaves the queue as it is, while reached empties it
 * and heard takes one connection, so calling reached first discards what heard would have read. A
 * listener that could not be made holds descriptor -1 and answers false or empty.
 */
#include "support/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

namespace test_support {

namespace {

int listener_unix_socket(const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t skip = abstract ? 1 : 0;
  // Keeps a byte free for a path's terminator. An abstract name starts after a leading zero byte,
  // so it may be one byte shorter than a path.
  if (name.size() + skip >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + skip, name.data(), name.size());
  // Every byte counted here belongs to an abstract name, so its length leaves out a terminator:
  // "abc" adds 1 + 3 bytes to the offset, while the path "/a" adds 2 + 1.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + name.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Listener Listener::at(const std::filesystem::path& path) {
  Listener out;
  out.fd_ = listener_unix_socket(path.string(), false);
  // The path is kept only after a successful bind, so the destructor never unlinks a file that was
  // there already and made the bind fail.
  if (out.fd_ >= 0) {
    out.path_ = path;
    ::chmod(path.c_str(), 0777);
  }
  return out;
}

Listener Listener::abstract(std::string name) {
  Listener out;
  out.fd_ = listener_unix_socket(name, true);
  return out;
}

Listener Listener::loopback() {
  Listener out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel choose a free one; getsockname then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  out.fd_ = fd;
  out.port_ = ntohs(address.sin_port);
  return out;
}

// The source gives up its descriptor, so only one of the two objects closes it.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), path_(std::move(other.path_)) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

namespace {

// The next connection waiting on `listening`, or -1 when none waits.
int listener_waiting(int listening) {
  pollfd ready{listening, POLLIN, 0};
  if (listening < 0 || ::poll(&ready, 1, 0) != 1) return -1;
  return ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

}  // namespace

bool Listener::reached() {
  bool any = false;
  for (int client; (client = listener_waiting(fd_)) >= 0;) {
    ::close(client);
    any = true;
  }
  return any;
}

bool Listener::awaited(std::chrono::milliseconds bound) const {
  pollfd ready{fd_, POLLIN, 0};
  // Clamped before the narrowing to int, so a huge bound becomes about twelve days rather than a
  // negative, endless wait.
  const auto count = static_cast<int>(std::min<std::chrono::milliseconds::rep>(bound.count(), 1 << 30));
  int got = -1;
  do {
    // poll ignores a negative descriptor and would sleep out the whole bound, so a failed listener
    // answers at once.
    got = fd_ >= 0 ? ::poll(&ready, 1, count) : 0;
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

std::string Listener::heard() {
  const int client = listener_waiting(fd_);
  if (client < 0) return {};
  // The client has closed its end: what it sent is in the queue, then the end.
  std::string out;
  char buffer[64];
  // Each read asks only for the room left: after 40 bytes, at most 24 more.
  for (pollfd ready{client, POLLIN, 0}; out.size() < sizeof buffer && ::poll(&ready, 1, 0) == 1;) {
    const ssize_t got = ::read(client, buffer, sizeof buffer - out.size());
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(client);
  return out;
}

bool add_session_key(const std::string& description) {
  constexpr long join_session_keyring = 1;
  static std::once_flag joined;
  // Joining again would start another empty keyring and leave the keys added earlier behind.
  std::call_once(joined, [] { (void)::syscall(SYS_keyctl, join_session_keyring, nullptr); });
  constexpr int session_keyring = -3;
  const char payload[] = "a key of the outside session";
  return ::syscall(SYS_add_key, "user", description.c_str(), payload, sizeof payload - 1, session_keyring) >= 0;
}

}  // namespace test_support
