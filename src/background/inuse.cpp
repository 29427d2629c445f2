/*
 * Locks the given files one after another without waiting and gathers the open descriptors in a
 * `Held`, which is returned only if no path failed.
 */
#include "background/inuse.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/locked_file.h"
#include "platform/text.h"

namespace background::inuse {

std::expected<Held, std::string> Held::take(const std::vector<std::filesystem::path>& paths) {
  Held held;
  for (const auto& path : paths) {
    struct ::stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{} is not a lock file", path.string()));
    // O_NOFOLLOW fails the open if a symlink took the file's place after the lstat; O_CLOEXEC
    // closes the descriptor in programs started by exec.
    const int raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      return std::unexpected(
          fmt::format("{}: {}", path.string(), platform::files::io_error_text({errno, std::system_category()})));
    }
    platform::Fd file(raw);
    auto locked = platform::locked_file::try_lock(file.get());
    if (!locked)
      return std::unexpected(fmt::format("{}: {}", path.string(), platform::files::io_error_text(locked.error())));
    // The outer result carries a system error, the inner bool whether the lock was obtained.
    if (!*locked)
      return std::unexpected(fmt::format("{} is held", platform::text::utf8_lossy(path.filename().string())));
    held.files_.push_back(std::move(file));
  }
  return held;
}

}  // namespace background::inuse
