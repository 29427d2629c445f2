/*
 * Asks statvfs for the free space of the volume holding a path, after stat has shown that the path
 * can be reached.
 */
#include "background/volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/saturating.h"

namespace background::volume {

std::expected<std::uint64_t, std::error_code> Statvfs::space(const std::filesystem::path& path) const {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // c_str() ends at the first NUL, so such a path would be answered for its shorter prefix.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct ::statvfs stats {};
  if (::statvfs(path.c_str(), &stats) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // f_bavail counts f_frsize units: 1000 units of 4096 bytes give 4096000.
  return platform::saturating::mul(static_cast<std::uint64_t>(stats.f_bavail),
                                   static_cast<std::uint64_t>(stats.f_frsize));
}

const Volumes& system_volumes() {
  static const Statvfs volumes;
  return volumes;
}

}  // namespace background::volume
