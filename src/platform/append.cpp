#include "platform/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::append {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "append"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::write_zero: return "failed to write whole buffer";
      case Errc::not_regular_file: return "not a regular file";
    }
    return "unknown append error";
  }
};

class SystemWriter final : public Writer {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
  }
  Result sync(int fd) override { return full_sync(fd); }
};

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

const std::error_category& category() {
  static const Category instance;
  return instance;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

Writer& system_writer() {
  static SystemWriter instance;
  return instance;
}

Result create_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if (errno != ENOENT) return std::unexpected(last_error());
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = create_dirs(parent, mode); !r) return r;
  }
  // "a/b/" names the folder b: its last element is empty and mkdir already made it.
  if (dir.filename().empty()) return {};
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno != EEXIST) return std::unexpected(last_error());
    // Another process made it first; it must be a folder all the same.
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
  }
  return sync_dir(folder_of(dir));
}

std::expected<File, std::error_code> create_new(const std::filesystem::path& path, mode_t mode) {
  File file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return std::unexpected(last_error());
  // The umask may only have taken bits away; put back exactly the bits asked for.
  (void)::fchmod(file.get(), mode);
  if (auto r = sync_dir(folder_of(path)); !r) return std::unexpected(r.error());
  return file;
}

std::expected<File, std::error_code> open_existing(const std::filesystem::path& path) {
  File file(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(Errc::not_regular_file));
  // Writes to a regular file block as they always do; only the open had to not wait.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return file;
}

Result write_all(Writer& writer, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = writer.write(fd, bytes);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(make_error_code(Errc::write_zero));
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

Result full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  // Some file systems (network shares, FAT) refuse the full sync; fsync is the
  // strongest flush they have.
#endif
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

Result sync_dir(const std::filesystem::path& dir) {
  File folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(last_error());
  return full_sync(folder.get());
}

Result append_durable(const File& file, std::string_view bytes, Writer& writer) {
  const off_t length = ::lseek(file.get(), 0, SEEK_END);
  if (length < 0) return std::unexpected(last_error());
  Result written = write_all(writer, file.get(), bytes);
  if (written) written = writer.sync(file.get());
  if (!written) {
    // Leave no partial bytes behind: the append happened wholly or not at all.
    (void)::ftruncate(file.get(), length);
    (void)::lseek(file.get(), length, SEEK_SET);
  }
  return written;
}

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer to appear.
  File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(Errc::not_regular_file));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform::append
