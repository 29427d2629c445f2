/*
 * Carries text messages over an already accepted blocking socket. A connection first goes through
 * upgrade, which answers the client's handshake; after that read_text yields incoming messages,
 * and frames built by text_frame are sent with write_all. The functions keep no state between
 * calls and leave closing the descriptor to the caller.
 */
#pragma once
// The server side of a plain WebSocket connection for benchmarks: the HTTP upgrade,
// unmasked text frames out and masked client frames in, on a blocking socket. Enough
// for a relay of the benchmark's own on 127.0.0.1; no TLS, no fragmentation.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base64.h"

namespace bench_websocket {

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return where SIGPIPE would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    // Zero means the peer closed the connection. On failure the buffer may already be partly
    // filled.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string text_frame(std::string_view payload) {
  std::string frame(1, static_cast<char>(0x81));
  // The length takes one of three forms, high byte first. A payload of 300 bytes is written as
  // 126, 1, 44, since 1 * 256 + 44 = 300.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

// The next text message of the client (masked, unfragmented); none when it went.
inline std::optional<std::string> read_text(int fd) {
  for (;;) {
    unsigned char head[2];
    if (!read_exact(fd, reinterpret_cast<char*>(head), 2)) return std::nullopt;
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      unsigned char wide[8];
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (!read_exact(fd, reinterpret_cast<char*>(wide), bytes)) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | wide[i];
    }
    // An unmasked frame leaves the mask at zero, and the XOR below then changes nothing.
    char mask[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) != 0 && !read_exact(fd, mask, 4)) return std::nullopt;
    std::string payload(length, '\0');
    if (length > 0 && !read_exact(fd, payload.data(), length)) return std::nullopt;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    const int opcode = head[0] & 0x0F;
    // A close frame ends the conversation like a lost connection. Frames that are neither close
    // nor text are read in full and dropped, which keeps the stream aligned on the next frame.
    if (opcode == 0x8) return std::nullopt;
    if (opcode == 0x1) return payload;
  }
}

inline bool upgrade(int fd) {
  std::string request;
  char c;
  while (request.find("\r\n\r\n") == std::string::npos) {
    // Reading byte by byte stops exactly after the blank line, so a frame sent right behind the
    // request stays in the socket for read_text.
    if (::recv(fd, &c, 1, 0) != 1) return false;
    request.push_back(c);
  }
  // Header names ignore case but the key does not, so the search uses a lowered copy and the key
  // is cut from the original at the same offset.
  std::string lower = request;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto at = lower.find("sec-websocket-key:");
  if (at == std::string::npos) return false;
  auto start = at + 18;
  while (request[start] == ' ') ++start;
  const std::string key = request.substr(start, request.find("\r\n", start) - start);
  // The WebSocket standard fixes this suffix; the client checks the Base64 of the SHA-1 digest of
  // key and suffix.
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha1(), nullptr) != 1) return false;
  const std::string accept = platform::base64::encode(std::span<const std::uint8_t>(digest, size));
  return write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                           accept + "\r\n\r\n");
}

}  // namespace bench_websocket
