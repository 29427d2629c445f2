// Whom the hook program takes a bridge's answer from: the checks behind `ask`.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/un.h>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "quorb_sdk/detail/bridge_socket.h"

namespace quorb_sdk::bridge::detail {

namespace {

// The parent of process `pid`; none when it cannot be learnt.
std::optional<pid_t> trust_parent_of(pid_t pid) {
#if defined(__linux__)
  auto stat = platform::files::read_file(fmt::format("/proc/{}/stat", pid), 4096, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  if (!stat) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold any byte, so the fields are read
  // after its last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  const std::size_t end = rest.find(' ');
  const std::optional<std::uint64_t> parent = platform::text::ascii_digits(rest.substr(0, end));
  if (!parent || *parent > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*parent);
#elif defined(__APPLE__)
  kinfo_proc info{};
  std::size_t size = sizeof info;
  int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return info.kp_eproc.e_ppid;
#else
  (void)pid;
  return std::nullopt;
#endif
}

// The process that serves the connected Unix socket `fd` (the one that listened);
// none when the system does not say.
std::optional<pid_t> trust_server_of(int fd) {
#if defined(__linux__)
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.pid;
#elif defined(__APPLE__)
  pid_t pid = 0;
  socklen_t length = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) != 0) return std::nullopt;
  return pid;
#else
  (void)fd;
  return std::nullopt;
#endif
}

// Why `uid` could change the folder `info` describes (add, remove or rename its
// entries); none when it could not. A sticky folder's entries can be removed or
// renamed only by their owners, which the next step checks.
std::optional<std::string> trust_folder_reach(const std::string& path, const struct stat& info, std::uint32_t uid) {
  if (info.st_uid == uid) return fmt::format("{} belongs to this user", path);
  if ((info.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((info.st_mode & S_IWOTH) != 0) return fmt::format("{} is writable by everyone", path);
  if ((info.st_mode & S_IWGRP) != 0) return fmt::format("{} is writable by its group", path);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> changeable_by(const std::filesystem::path& path, std::uint32_t uid) {
  if (uid == 0) return std::string("the superuser can change any file");
  if (!path.is_absolute()) return fmt::format("{} is not an absolute path", path.string());
  const std::filesystem::path normal = path.lexically_normal();
  std::filesystem::path at;
  struct stat above {};
  bool first = true;
  for (const std::filesystem::path& part : normal) {
    if (part.empty()) continue;
    at = first ? part : at / part;
    if (!first) {
      // Whoever may change the folder above may put another entry here.
      if (auto reach = trust_folder_reach(at.parent_path().string(), above, uid)) return reach;
    }
    first = false;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return fmt::format("{}: {}", at.string(), last_error_text());
    if (S_ISLNK(info.st_mode)) return fmt::format("{} is a symbolic link", at.string());
    above = info;
  }
  if (S_ISDIR(above.st_mode)) return trust_folder_reach(at.string(), above, uid);
  if (above.st_uid == uid) return fmt::format("{} belongs to this user", at.string());
  if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fmt::format("{} is writable by others", at.string());
  return std::nullopt;
}

std::expected<Server, std::string> server_standing(int fd) {
  const std::optional<pid_t> server = trust_server_of(fd);
  if (!server) return std::unexpected("the system does not say which process serves it: " + last_error_text());
  if (*server <= 0) return Server::Unseen;
  pid_t at = ::getpid();
  for (int depth = 0; depth < 4096; ++depth) {
    if (at == *server) return Server::Ancestor;
    if (at <= 1) break;
    const std::optional<pid_t> parent = depth == 0 ? std::optional<pid_t>(::getppid()) : trust_parent_of(at);
    if (!parent) {
      return std::unexpected(
          fmt::format("process {} serves it, and the processes that started this one cannot be read", *server));
    }
    at = *parent;
  }
  return std::unexpected(fmt::format("process {} serves it, and that process did not start this one", *server));
}

#if defined(__linux__)
namespace {

// The folder at the absolute, normal `folder`, opened (O_PATH) one entry at a time
// from "/", each below the one before and held, none followed if it is a link: so
// no link and no rename between two steps can point the walk anywhere but through
// real folders. Otherwise why not.
std::expected<platform::Fd, std::string> trust_open_real_folder(const std::filesystem::path& folder) {
  platform::Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected("/: " + last_error_text());
  std::filesystem::path reached = "/";
  for (const std::filesystem::path& part : folder.relative_path()) {
    if (part.empty()) continue;
    reached /= part;
    platform::Fd next(::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!next || ::fstat(next.get(), &info) != 0) {
      return std::unexpected(fmt::format("{}: {}", reached.string(), last_error_text()));
    }
    if (S_ISLNK(info.st_mode)) return std::unexpected(fmt::format("{} is a symbolic link", reached.string()));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a folder", reached.string()));
    at = std::move(next);
  }
  return at;
}

}  // namespace
#endif

// Why a socket found so is the one put there from outside: its folder is on a
// read-only mount, which no process in the sandbox can make writable again or
// cover (it keeps no capability, and a mount that a nested namespace makes is seen
// only by that namespace's own processes, never by the agent that starts this
// program), so no entry in it can have been added, removed or renamed from inside;
// moving a folder above the mount moves the mount with it, and what then stands at
// the path is on no read-only mount; a link on the way could lead to another
// read-only folder where some other outside process listens. The caller connects
// through the folder held here, so it reaches the entry checked.
std::expected<SealedSocket, std::string> sealed_socket(const std::filesystem::path& socket) {
#if defined(__linux__)
  if (!socket.is_absolute()) return std::unexpected(fmt::format("{} is not an absolute path", socket.string()));
  const std::filesystem::path normal = socket.lexically_normal();
  const std::filesystem::path name = normal.filename();
  if (name.empty()) return std::unexpected(fmt::format("{} names no socket", socket.string()));
  const std::filesystem::path folder = normal.parent_path();
  auto at = trust_open_real_folder(folder);
  if (!at) return std::unexpected(std::move(at.error()));
  struct statvfs mount {};
  if (::fstatvfs(at->get(), &mount) != 0) {
    return std::unexpected(fmt::format("{}: {}", folder.string(), last_error_text()));
  }
  if ((mount.f_flag & ST_RDONLY) == 0) {
    return std::unexpected(fmt::format("its folder {} is writable here", folder.string()));
  }
  struct stat entry {};
  if (::fstatat(at->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(fmt::format("{}: {}", normal.string(), last_error_text()));
  }
  if (S_ISLNK(entry.st_mode)) return std::unexpected(fmt::format("{} is a symbolic link", normal.string()));
  if (!S_ISSOCK(entry.st_mode)) return std::unexpected(fmt::format("{} is not a socket", normal.string()));
  SealedSocket sealed;
  sealed.through = fmt::format("/proc/self/fd/{}/{}", at->get(), name.string());
  sealed.folder = std::move(*at);
  return sealed;
#else
  (void)socket;
  return std::unexpected(std::string("this system cannot tell who could have put it there"));
#endif
}

}  // namespace quorb_sdk::bridge::detail
