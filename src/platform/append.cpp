#include "platform/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::append {
namespace {

std::error_code append_errno() { return {errno, std::system_category()}; }

std::filesystem::path folder_of_entry(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Cuts the file back to `length`; false when the system refuses.
bool cut_back(int fd, off_t length) {
  for (;;) {
    if (::ftruncate(fd, length) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::expected<File, std::error_code> create_new(const std::filesystem::path& path, mode_t mode, files::Writer& writer) {
  File file(Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)));
  if (!file) return std::unexpected(append_errno());
  // The umask may only have taken bits away; put back exactly the bits asked for. A
  // file whose bits cannot be set is not left behind with the wrong ones.
  if (auto r = writer.set_mode(file.get(), mode); !r) {
    ::unlink(path.c_str());
    return std::unexpected(r.error());
  }
  if (auto r = files::sync_dir(folder_of_entry(path)); !r) return std::unexpected(r.error());
  return file;
}

std::expected<File, std::error_code> open_existing(const std::filesystem::path& path) {
  File file(Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
  if (!file) return std::unexpected(append_errno());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(append_errno());
  if (!S_ISREG(st.st_mode)) return std::unexpected(files::make_error_code(files::Errc::not_regular_file));
  // Writes to a regular file block as they always do; only the open had to not wait.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(append_errno());
  }
  return file;
}

Result append_durable(File& file, std::string_view bytes, files::Writer& writer) {
  if (file.poisoned_) return std::unexpected(files::make_error_code(files::Errc::poisoned));
  const off_t length = ::lseek(file.get(), 0, SEEK_END);
  if (length < 0) return std::unexpected(append_errno());
  Result written = files::write_all(writer, file.get(), bytes);
  if (written) written = writer.sync(file.get());
  if (!written) {
    // Leave no partial bytes behind: the append happened wholly or not at all. Bytes
    // that stay would merge with the next append into one torn line, so a file that
    // cannot be cut back takes no more appends.
    if (!cut_back(file.get(), length)) {
      file.poisoned_ = true;
      return std::unexpected(files::make_error_code(files::Errc::poisoned));
    }
    (void)::lseek(file.get(), length, SEEK_SET);
  }
  return written;
}

}  // namespace platform::append
