#include "platform/stream.h"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/signals.h"

namespace platform::stream {
namespace {

// Whether each of the two standard streams was closed by a failed write.
std::atomic<bool> standard_output_closed{false};
std::atomic<bool> standard_error_closed{false};

std::atomic<bool>* standard_closed_flag(std::FILE* stream) {
  if (stream == stdout) return &standard_output_closed;
  if (stream == stderr) return &standard_error_closed;
  return nullptr;
}

// Every byte of `text` to `fd`: an interrupted write is repeated, a descriptor that
// would block is waited for. False on any other failure, or a write that takes
// nothing.
bool stream_write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A standard stream: stdio's own buffer first, then the text, under the stream's
// lock so that no other writer of it comes between. The first failure closes it.
bool stream_write_standard(std::FILE* stream, std::atomic<bool>& closed_flag, std::string_view text) {
  bool failed = false;
  ::flockfile(stream);
  if (closed_flag.load()) {
    ::funlockfile(stream);
    return false;
  }
  failed = std::fflush(stream) != 0;
  if (!failed) {
    const int fd = ::fileno(stream);
    failed = fd < 0 || !stream_write_whole(fd, text);
  }
  if (failed) {
    closed_flag.store(true);
    // Nothing stdio still holds is written later, at exit or by another writer.
    ::__fpurge(stream);
    std::clearerr(stream);
  }
  ::funlockfile(stream);
  if (failed) platform::signals::record_closed_output();
  return !failed;
}

}  // namespace

bool write(std::FILE* stream, std::string_view text) {
  if (auto* flag = standard_closed_flag(stream)) return stream_write_standard(stream, *flag, text);
  const bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && whole;
}

bool write_line(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return write(stream, line);
}

bool closed(std::FILE* stream) {
  const auto* flag = standard_closed_flag(stream);
  return flag != nullptr && flag->load();
}

}  // namespace platform::stream
