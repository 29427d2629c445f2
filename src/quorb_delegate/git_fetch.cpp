// The locked fetch of a repository's origin.
#include "quorb_delegate/git_fetch.h"

#include <chrono>

#include "platform/files.h"
#include "platform/locked_file.h"
#include "platform/text.h"

namespace quorb_delegate::git_fetch {

namespace {

// Counts the runs after the first: a fetch that keeps losing runs git five times, with base pauses
// of 100, 200, 400 and 800 ms.
constexpr std::uint32_t kFetchRetries = 4;

}  // namespace

bool lost_a_ref_lock(std::string_view error) {
  const auto has = [&](std::string_view part) { return error.find(part) != std::string_view::npos; };
  // "couldn't write" alone can come from other failures, so it counts only together with ".lock".
  return has("cannot lock ref") || (has("couldn't write") && has(".lock")) ||
         (has("Unable to create") && has(".lock': File exists"));
}

platform::clock::Duration backoff(std::uint32_t retry, const platform::clock::Clock& clock) {
  // The cap of 32 keeps the shift inside 64 bits for any `retry`.
  const std::uint64_t base = std::uint64_t{100} << std::min<std::uint32_t>(retry, 32);
  const auto since_epoch = clock.wall().time_since_epoch();
  std::uint64_t nanos = 0;
  if (since_epoch.count() > 0) {
    const auto sub = since_epoch - std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sub).count());
  }
  // For retry 1 the base is 200, so 123456789 ns gives 123456789 % 101 = 45 and a pause of 245 ms;
  // the jitter never passes half the base.
  const std::uint64_t jitter = nanos % (base / 2 + 1);
  return std::chrono::milliseconds(base + jitter);
}

std::expected<void, std::string> fetch(const std::filesystem::path& repository, const Runner& git,
                                       const std::vector<std::string>& extra, const platform::clock::Clock& clock) {
  // The absolute form keeps the lock path independent of this process's current folder.
  auto common = git(repository, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return std::unexpected(std::move(common.error()));
  const std::filesystem::path lock_path =
      std::filesystem::path(std::string(platform::text::trim_white_space(*common))) / "velquarine-fetch.lock";
  auto file = platform::locked_file::open_shared_file(lock_path, 0666);
  if (!file)
    return std::unexpected("cannot open the repository's fetch lock: " + platform::files::io_error_text(file.error()));
  // Held through all retries and their pauses, so other callers wait that long too.
  if (auto locked = platform::locked_file::lock(file->get(), platform::locked_file::Lock::exclusive); !locked)
    return std::unexpected("cannot lock the repository for fetch: " + platform::files::io_error_text(locked.error()));

  std::vector<std::string> arguments = {"fetch", "-q", "origin"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  auto fetched = git(repository, arguments);
  for (std::uint32_t retry = 0; !fetched && lost_a_ref_lock(fetched.error()) && retry < kFetchRetries; ++retry) {
    clock.sleep_for(backoff(retry, clock));
    fetched = git(repository, arguments);
  }

  // Released before either result is looked at, so a failed fetch unlocks too; if both fail, the
  // fetch's error is returned.
  auto unlocked = platform::locked_file::unlock(file->get());
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (!unlocked)
    return std::unexpected("cannot release the repository's fetch lock: " +
                           platform::files::io_error_text(unlocked.error()));
  return {};
}

}  // namespace quorb_delegate::git_fetch
