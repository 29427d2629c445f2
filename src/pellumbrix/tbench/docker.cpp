// The docker command runner: every Docker action of the harness runs through here.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pellumbrix/tbench.h"
#include "platform/process.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"
#include "supervise/supervise.h"

namespace pellumbrix::tbench {
namespace {

// Output beyond this is cut in the middle; callers show at most a few thousand
// characters of either end.
constexpr std::size_t kDockerHeadBytes = std::size_t{8} << 20;
constexpr std::size_t kDockerTailBytes = std::size_t{1} << 20;
constexpr std::string_view kDockerStoppedText = "docker was stopped: the run is ending";

}  // namespace

Ran docker_with(std::vector<std::string> args, const Vars& env, std::optional<std::chrono::nanoseconds> timeout,
                const Context& context) {
  // A run that is ending starts nothing more.
  if (context.stop.stop_requested()) return Ran{false, std::string(kDockerStoppedText)};
  platform::process::Command command("docker");
  command.args(args);
  // `docker` inherits this process's environment, less the variables that hold
  // credentials: the task's Compose file is interpolated from what it sees.
  command.inherit_env();
  secret_screen::screen_inherited(command);
  for (const auto& [name, value] : env) command.env(name, value);
  command.standard_input(platform::process::Stdio::Null);

  supervise::job::Job job(std::move(command));
  job.clock = context.clock;
  job.limits.memory = std::nullopt;
  job.limits.output = kDockerHeadBytes;
  job.limits.output_tail = kDockerTailBytes;
  job.limits.timeout = timeout ? std::max(*timeout, std::chrono::nanoseconds::zero()) : supervise::no_timeout;
  const supervise::Ended ended = job.run(context.stop);

  switch (ended.ending.kind()) {
    case supervise::Ending::Kind::Failed:
      if (!ended.spawned) {
        return Ran{.ok = false,
                   .text = "couldn't run docker: " + ended.ending.text() +
                           "; pellumbrix runs a task's containers through the docker program on PATH",
                   .started = false};
      }
      return Ran{false, "couldn't run docker: " + ended.ending.text()};
    case supervise::Ending::Kind::TimedOut:
      if (timeout && !context.stop.stop_requested()) {
        return Ran{.ok = false,
                   .text = fmt::format("timed out after {} seconds",
                                       std::chrono::duration_cast<std::chrono::seconds>(*timeout).count()),
                   .timed_out = true};
      }
      return Ran{false, std::string(kDockerStoppedText)};
    case supervise::Ending::Kind::Exited: break;
  }
  return Ran{ended.ending.success(), ended.out.marked() + ended.err.marked()};
}

Ran docker(std::span<const std::string_view> args, const Context& context) {
  return docker_with(std::vector<std::string>(args.begin(), args.end()), {}, std::nullopt, context);
}

Ran docker(std::initializer_list<std::string_view> args, const Context& context) {
  return docker(std::span<const std::string_view>(args.begin(), args.size()), context);
}

}  // namespace pellumbrix::tbench
