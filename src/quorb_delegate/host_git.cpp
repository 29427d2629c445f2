#include "quorb_delegate/host_git.h"

#include <mutex>
#include <utility>

namespace quorb_delegate::host_git {

namespace {

struct Installed {
  std::mutex mutex;
  Runner runner;
};

Installed& host_git_installed() {
  static Installed installed;
  return installed;
}

}  // namespace

Use::Use(Runner runner) {
  Installed& installed = host_git_installed();
  std::lock_guard lock(installed.mutex);
  previous_ = std::exchange(installed.runner, std::move(runner));
}

Use::~Use() {
  Installed& installed = host_git_installed();
  std::lock_guard lock(installed.mutex);
  installed.runner = std::move(previous_);
}

std::optional<std::expected<std::string, Failure>> run(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& args) {
  Runner runner;
  {
    Installed& installed = host_git_installed();
    std::lock_guard lock(installed.mutex);
    runner = installed.runner;
  }
  if (!runner) return std::nullopt;
  return runner(folder, args);
}

}  // namespace quorb_delegate::host_git
