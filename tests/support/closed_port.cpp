/*
 * Reserves a loopback port by binding a socket without listening on it, once per process, and
 * gives out its number or a base URL made from it.
 */
#include "support/closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {
namespace {

std::uint16_t bind_without_listening() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("closed port: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system picks a free one, and `getsockname` reads back which.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("closed port: cannot bind 127.0.0.1");
  }
  // The socket is kept (never closed) so that the port stays this process's.
  return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t closed_port() {
  // Initialised on the first call, also when threads race for it; if binding throws, the next call
  // tries again.
  static const std::uint16_t port = bind_without_listening();
  return port;
}

std::string closed_port_base() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

}  // namespace test_support
