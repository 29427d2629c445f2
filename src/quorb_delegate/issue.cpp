// Runs one program in a folder and gives its output.
#include "quorb_delegate/issue.h"

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/text.h"
#include "quorb_delegate/host_git.h"

namespace quorb_delegate::issue {

namespace fs = std::filesystem;

std::expected<std::string, std::string> command(const fs::path& folder, std::string_view program,
                                                const std::vector<std::string>& arguments) {
  if (program == "git") {
    // Two layers: an empty optional means no runner, so control falls through to the spawn below;
    // a runner's failure returns here and never starts git a second time.
    if (auto ran = host_git::run(folder, arguments)) {
      // Only the text survives; a caller that must tell `changed` from `failed` uses `git`.
      if (!*ran) return std::unexpected(std::move(ran->error().text));
      return std::move(**ran);
    }
  }
  platform::process::Command child{std::string(program)};
  child.args(arguments)
      .inherit_env()
      .current_dir(folder)
      .standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Pipe);
  auto started = platform::process::spawn(child);
  if (!started) return std::unexpected(fmt::format("cannot run {}: {}", program, started.error().message()));
  std::string out;
  std::string err;
  platform::process::Wait how;
  // One wait drains both pipes, since a child blocks writing to a full pipe that nobody reads.
  how.exit = true;
  how.stdout_end = true;
  how.stderr_end = true;
  how.on_stdout = [&out](std::string_view chunk) { out.append(chunk); };
  how.on_stderr = [&err](std::string_view chunk) { err.append(chunk); };
  auto waited = started->wait(how);
  // Reaped before the wait's result is checked, so a failed wait still collects the child.
  auto status = started->reap();
  if (!waited) return std::unexpected(fmt::format("cannot run {}: {}", program, waited.error().message()));
  if (!status) return std::unexpected(fmt::format("cannot run {}: {}", program, status.error().message()));
  if (!status->success()) {
    // `front` on an empty vector is undefined; with {"diff", "--cached"} the message begins "git
    // diff failed:".
    const std::string first = arguments.empty() ? std::string() : arguments.front();
    const std::string said = platform::text::utf8_lossy(err);
    return std::unexpected(fmt::format("{} {} failed: {}", program, first, platform::text::trim_white_space(said)));
  }
  // Decoded only once whole, because a chunk may end inside a multi-byte character.
  return platform::text::utf8_lossy(out);
}

std::expected<std::string, host_git::Failure> git(const fs::path& folder, const std::vector<std::string>& arguments) {
  // Asked here before `command`, which would reduce the failure's kind to plain text.
  if (auto ran = host_git::run(folder, arguments)) return std::move(*ran);
  auto out = command(folder, "git", arguments);
  if (!out) return std::unexpected(host_git::Failure{host_git::Failure::Kind::failed, std::move(out.error())});
  return std::move(*out);
}

}  // namespace quorb_delegate::issue
