#include "pellumbrix/run_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "user_home/user_home.h"

namespace pellumbrix {

namespace {

std::string run_dir_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::uint64_t start_millis(const platform::clock::Clock& clock) {
  const auto since = clock.wall().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

Result<std::filesystem::path> make_run_dir(std::string_view task, const std::optional<std::string>& run_dir,
                                           std::uint64_t start) {
  std::error_code error;
  if (run_dir) {
    const std::filesystem::path path(*run_dir);
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path(), error);
      if (error) return std::unexpected(Error::io(fmt::format("can't make run parent: {}", error.message())));
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
      const int failure = errno;
      return std::unexpected(
          Error::io(fmt::format("can't create new run {}: {}", path.string(), run_dir_error_text(failure))));
    }
    return path;
  }
  const auto home = user_home::home_dir();
  const std::filesystem::path parent = (home ? *home : std::filesystem::path()) / ".velquarine" / "pellumbrix" / "runs";
  std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected(Error::io(fmt::format("can't make {}: {}", parent.string(), error.message())));
  for (std::uint64_t counter = start;; ++counter) {
    const std::filesystem::path path = parent / fmt::format("{}-{}", task, counter);
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    const int failure = errno;
    if (failure != EEXIST) {
      return std::unexpected(Error::io(fmt::format("can't make {}: {}", path.string(), run_dir_error_text(failure))));
    }
  }
}

}  // namespace pellumbrix
