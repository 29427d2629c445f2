#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/fd.h"
#include "platform/json_text.h"
#include "platform/wipe.h"

namespace platform::files {
namespace {

using platform::Fd;

std::error_code last_error() { return {errno, std::system_category()}; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temporary_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
         std::to_string(stamp & 0xffffff);
}

// The folder of `path`, open, and the file name in it.
std::expected<std::pair<Fd, std::string>, std::error_code> open_target_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(last_error());
  return std::pair<Fd, std::string>(std::move(dir), std::move(name));
}

// A new temporary file beside `name` in the open folder, holding `bytes`, synced
// and closed; its name. Nothing is left behind on failure.
std::expected<std::string, std::error_code> write_temporary(int dir, const std::string& name, std::string_view bytes,
                                                            mode_t mode) {
  std::string tmp = temporary_name(name);
  Fd file(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code code) -> std::expected<std::string, std::error_code> {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(code);
  };
  if (::fchmod(file.get(), mode) != 0) return fail(last_error());
  if (!write_all(file.get(), bytes)) return fail(last_error());
  if (::fsync(file.get()) != 0) return fail(last_error());
  if (::close(file.release()) != 0) return fail(last_error());
  return tmp;
}

}  // namespace

std::string io_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

Result write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto target = open_target_folder(path);
  if (!target) return std::unexpected(target.error());
  auto& [dir, name] = *target;
  struct stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  auto tmp = write_temporary(dir.get(), name, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (::renameat(dir.get(), tmp->c_str(), dir.get(), name.c_str()) != 0) {
    const std::error_code code = last_error();
    ::unlinkat(dir.get(), tmp->c_str(), 0);
    return std::unexpected(code);
  }
  if (::fsync(dir.get()) != 0) return std::unexpected(last_error());
  return {};
}

Result write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto target = open_target_folder(path);
  if (!target) return std::unexpected(target.error());
  auto& [dir, name] = *target;
  auto tmp = write_temporary(dir.get(), name, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  int linked = ::linkat(dir.get(), tmp->c_str(), dir.get(), name.c_str(), 0);
#ifdef RENAME_NOREPLACE
  // File systems without hard links can still refuse to replace on rename.
  if (linked != 0 && (errno == EPERM || errno == EOPNOTSUPP)) {
    if (::renameat2(dir.get(), tmp->c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      if (::fsync(dir.get()) != 0) return std::unexpected(last_error());
      return {};
    }
  }
#endif
  const std::error_code code = linked == 0 ? std::error_code() : last_error();
  ::unlinkat(dir.get(), tmp->c_str(), 0);
  if (linked != 0) return std::unexpected(code);
  if (::fsync(dir.get()) != 0) return std::unexpected(last_error());
  return {};
}

Result write_json_record(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                         bool final_newline) {
  std::string text = json::pretty(value);
  if (final_newline) text.push_back('\n');
  return write_atomic(path, text);
}

Result ensure_private_dir(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    struct stat st{};
    if (::lstat(partial.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) && partial == path) {
        return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
      }
      if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      }
      continue;
    }
    if (errno != ENOENT) return std::unexpected(last_error());
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t limit, Links links) {
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; it changes nothing
  // for the regular files that are read.
  const int no_follow = links == Links::follow ? 0 : O_NOFOLLOW;
  Fd fd(::open(path.c_str(), O_RDONLY | no_follow | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string out;
  const WipeAtExit wipe_unless_returned(out);  // the text is moved out on success
  if (st.st_size > 0) out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform::files
