/*
 * Forwards a git call to a copy of the installed runner, so a `Use` ending meanwhile cannot take
 * the function away mid-call.
 */
#include "quorb_delegate/host_git.h"

namespace quorb_delegate::host_git {

std::optional<std::expected<std::string, Failure>> run(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& args,
                                                       std::optional<std::chrono::milliseconds> deadline) {
  const Runner runner = Use::current();
  if (!runner) return std::nullopt;
  return runner(folder, args, deadline);
}

}  // namespace quorb_delegate::host_git
