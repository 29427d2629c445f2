/*
 * Settles where a run writes and makes that folder. `start_millis` turns the clock's wall time
 * into a number, and `make_run_dir` takes such a number as the first suffix to try when no path is
 * given. Both ways end in `make_private_dir`, whose failure on a taken name keeps two runs out of
 * one folder.
 */
#include "pellumbrix/run_dir.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "platform/files.h"
#include "user_home/user_home.h"

namespace pellumbrix {

std::uint64_t start_millis(const platform::clock::Clock& clock) {
  const auto since = clock.wall().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would become a huge suffix in the unsigned cast.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

Result<std::filesystem::path> make_run_dir(std::string_view task, const std::optional<std::string>& run_dir,
                                           std::uint64_t start) {
  if (run_dir) {
    const std::filesystem::path path(*run_dir);
    // A bare name such as "out" has no parent to make.
    if (path.has_parent_path()) {
      if (auto made = platform::files::ensure_private_dir(path.parent_path()); !made) {
        return std::unexpected(Error::io(fmt::format("can't make run parent: {}", made.error().message())));
      }
    }
    // A path that is already taken ends in an error here, with no search for another name.
    if (auto made = platform::files::make_private_dir(path); !made) {
      return std::unexpected(
          Error::io(fmt::format("can't create new run {}: {}", path.string(), made.error().message())));
    }
    return path;
  }
  const auto home = user_home::home_dir();
  const std::filesystem::path parent = (home ? *home : std::filesystem::path()) / ".velquarine" / "pellumbrix" / "runs";
  if (auto made = platform::files::ensure_private_dir(parent); !made) {
    return std::unexpected(Error::io(fmt::format("can't make {}: {}", parent.string(), made.error().message())));
  }
  // Making the folder is itself the test for a free name, so no other run can slip in between a
  // check and the creation. With start 1000 and "fix-1000" taken, the run gets "fix-1001".
  for (std::uint64_t counter = start;; ++counter) {
    const std::filesystem::path path = parent / fmt::format("{}-{}", task, counter);
    auto made = platform::files::make_private_dir(path);
    if (made) return path;
    // Only a taken name moves the count on; another error, such as a denied permission, could
    // repeat for each number without end.
    if (made.error() != std::errc::file_exists) {
      return std::unexpected(Error::io(fmt::format("can't make {}: {}", path.string(), made.error().message())));
    }
  }
}

}  // namespace pellumbrix
