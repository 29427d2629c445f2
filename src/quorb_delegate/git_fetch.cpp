#include "quorb_delegate/git_fetch.h"

#include <fmt/format.h>

#include "platform/locked_file.h"
#include "platform/text.h"

namespace quorb_delegate::git_fetch {

namespace {

constexpr unsigned fetch_max_retries = 4;

}  // namespace

bool lost_a_ref_lock(std::string_view error) {
  const auto has = [error](std::string_view part) { return error.find(part) != std::string_view::npos; };
  return has("cannot lock ref") || (has("couldn't write") && has(".lock")) ||
         (has("Unable to create") && has(".lock': File exists"));
}

std::chrono::milliseconds backoff(unsigned retry, const platform::clock::Clock& clock) {
  const std::uint64_t base = std::uint64_t{100} << std::min(retry, 20u);
  const auto since_epoch = clock.wall().time_since_epoch();
  std::uint64_t jitter = 0;
  if (since_epoch.count() >= 0) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    jitter = static_cast<std::uint64_t>(nanos) % (base / 2 + 1);
  }
  return std::chrono::milliseconds(base + jitter);
}

std::expected<void, std::string> fetch(const std::filesystem::path& repository, const Git& git,
                                       const std::vector<std::string>& extra, const platform::clock::Clock& clock) {
  auto common = git(repository, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return std::unexpected(common.error());
  const std::filesystem::path folder(std::string(platform::text::trim_white_space(*common)));
  auto file = platform::locked_file::open_shared_file(folder / lock_file_name, 0666);
  if (!file) return std::unexpected(fmt::format("cannot open the repository's fetch lock: {}", file.error().message()));
  if (auto locked = platform::locked_file::lock(file->get(), platform::locked_file::Lock::exclusive); !locked) {
    return std::unexpected(fmt::format("cannot lock the repository for fetch: {}", locked.error().message()));
  }
  std::vector<std::string> arguments = {"fetch", "-q", "origin"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  auto fetched = git(repository, arguments);
  for (unsigned retry = 0; !fetched && lost_a_ref_lock(fetched.error()) && retry < fetch_max_retries; ++retry) {
    clock.sleep_for(backoff(retry, clock));
    fetched = git(repository, arguments);
  }
  auto unlocked = platform::locked_file::unlock(file->get());
  if (!fetched) return std::unexpected(fetched.error());
  if (!unlocked) {
    return std::unexpected(fmt::format("cannot release the repository's fetch lock: {}", unlocked.error().message()));
  }
  return {};
}

}  // namespace quorb_delegate::git_fetch
