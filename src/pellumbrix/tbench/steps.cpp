/*
 * Picks a Docker image for a task, brings the task's containers up, and runs its reference
 * solution inside the main one. `start` asks `image` for a name, checks with Docker whether it is
 * already there, and passes `bring_up` a spec that asks for a build only for an own image that is
 * absent. `solve` then works in the container that `start` described, so the containers must be up
 * first. The run's name links the steps: the Compose project and the host folder holding the logs
 * are both found from it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pellumbrix/show.h"
#include "pellumbrix/tbench.h"
#include "pellumbrix/tbench/internal.h"
#include "pellumbrix_loop/state.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "quorb_boundary/snapshot.h"

namespace pellumbrix::tbench {

namespace {

// `image` builds names with this prefix and `start` recognises an own image by it, so both must go
// on using the same constant.
constexpr std::string_view kOwnImagePrefix = "pellumbrix-env/";
// Hex digits of the build folder's digest in an own image's tag: enough that two
// different folders of one task never meet.
constexpr std::size_t kImageTagDigits = 16;
// Caps the reference solution's run at two hours, and is also its limit when the task gives no
// agent time-out.
constexpr std::uint64_t kLongestSolutionSeconds = 7200;

// The Compose services of the run's project (named for the run, as bring-up named it)
// besides main and the network helper.
void say_services(std::string_view name, const Progress& say, const Context& context) {
  const Ran listed = docker({"ps", "--filter", "label=com.docker.compose.project=" + project(name), "--format",
                             "{{.Label \"com.docker.compose.service\"}}"},
                            context);
  std::vector<std::string> services;
  for (const auto line : platform::text::split_lines(listed.text)) {
    std::string name(platform::text::trim_white_space(line));
    // Drops blank lines as well as the two containers that aren't worth reporting.
    if (name.empty() || name == "main" || name == "pellumbrix-net") continue;
    services.push_back(std::move(name));
  }
  // Sorted so that the message doesn't depend on the order in which Docker lists containers.
  std::sort(services.begin(), services.end());
  std::string joined;
  for (const auto& name : services) joined += (joined.empty() ? "" : ", ") + name;
  detail::tell(say, fmt::format("services beside main: {}", joined));
}

}  // namespace

// The tag comes from the folder's content, so an edited folder gets a new name, which `start` then
// finds absent and has built. With repository `pellumbrix-env/a` and a digest starting
// `0123456789abcdef01`, the result is `pellumbrix-env/a:0123456789abcdef`.
std::string own_image(std::string_view repository, const std::filesystem::path& folder) {
  const std::string digest = quorb_boundary::snapshot::Snapshot::observe(folder).digest();
  return fmt::format("{}:{}", repository, std::string_view(digest).substr(0, kImageTagDigits));
}

// Only chooses a name, in a fixed order: a kept image, the image the task names, then an own
// image. Nothing is built here.
std::string image(const Task& task, const Progress& say, const Context& context) {
  const Ran listed = docker({"images", "--format", "{{.Repository}}:{{.Tag}}", "tbench-warm/" + task.name}, context);
  for (const auto line : platform::text::split_lines(listed.text)) {
    // The colon ties the match to the start of the tag: `tbench-warm/a:environment-1` matches and
    // `tbench-warm/a:tests-1` doesn't. The first match in Docker's listing wins.
    if (line.find(":environment-") != std::string_view::npos) {
      detail::tell(say, fmt::format("using the kept image {}", line));
      return std::string(line);
    }
  }
  if (task.environment.docker_image) {
    detail::tell(say, fmt::format("using the task's image {}", *task.environment.docker_image));
    return *task.environment.docker_image;
  }
  return own_image(fmt::format("{}{}", kOwnImagePrefix, task.name), task.dir / "environment");
}

std::expected<Started, Error> start(const Task& task, std::string_view name, std::string_view network,
                                    const Progress& say, const Context& context) {
  const std::string chosen = image(task, say, context);
  const bool inspected = docker({"image", "inspect", chosen}, context).ok;
  const bool own = chosen.starts_with(kOwnImagePrefix);
  // `image` has already announced the other two kinds, so only an own image is reported here.
  if (inspected && own) detail::tell(say, fmt::format("using the image {}", chosen));

  // A separate verifier's own Compose file is checked now too, before anything is
  // built, not once the agent has run.
  std::error_code ignored;
  // The error_code overload makes a failed lookup count as no file instead of throwing.
  if (task.separate_verifier && std::filesystem::is_regular_file(task.dir / "tests" / "docker-compose.yaml", ignored)) {
    if (auto vetted = detail::vet_compose(detail::verifier_spec(task, name, context), context); !vetted) {
      return std::unexpected(vetted.error());
    }
  }

  ComposeSpec spec;
  spec.dir = task.dir / "environment";
  spec.name = std::string(name);
  spec.image = chosen;
  // An own image that is absent gives true. A kept image or one named by the task gives false even
  // when the inspection failed, since the name isn't ours to build.
  spec.build = own && !inspected;
  spec.network = std::string(network);
  spec.env = task.environment.env;
  // `solve` writes its log under /logs/agent in the container and reads it back through
  // `host_path`, which needs this mount.
  spec.mounts = {"/logs/verifier", "/logs/agent", "/logs/artifacts"};
  spec.build_timeout = task.environment.build_timeout_sec;
  auto up = bring_up(spec, task.environment.workdir, say, context);
  if (!up) return std::unexpected(up.error());
  if (task.compose) say_services(name, say, context);
  // A file read waits as long as one command may run by default; the driver sets
  // the run's own limit.
  pellumbrix_loop::env::Docker environment(up->container, up->workdir, task.agent_user, std::chrono::seconds(300));
  return Started{chosen, std::move(environment)};
}

std::optional<Error> missing_solution(const Task& task) {
  std::error_code ignored;
  if (std::filesystem::is_regular_file(task.dir / "solution" / "solve.sh", ignored)) return std::nullopt;
  return Error::unavailable(fmt::format("{} has no reference solution", task.name));
}

// Copies the solution in as root but runs it as the environment's user, when one is set. Success
// is the script's exit status as Docker reports it.
std::expected<void, Error> solve(const Task& task, std::string_view name,
                                 const pellumbrix_loop::env::Docker& environment, const Context& context) {
  const std::filesystem::path solution = task.dir / "solution";
  if (auto missing = missing_solution(task)) return std::unexpected(std::move(*missing));
  const std::string& container = environment.container;
  (void)docker({"exec", "-u", "root", container, "sh", "-c", "umask 022; mkdir -p /solution"}, context);
  // The trailing `/.` copies the folder's contents, so the script lands at /solution/solve.sh and
  // not at /solution/solution/solve.sh.
  const Ran copied = docker({"cp", platform::text::path_text(solution) + "/.", container + ":/solution"}, context);
  if (!copied.ok) {
    return std::unexpected(
        Error::io(fmt::format("couldn't copy the solution in: {}", platform::text::trim_white_space(copied.text))));
  }
  (void)docker({"exec", "-u", "root", container, "chmod", "+x", "/solution/solve.sh"}, context);

  std::vector<std::string> args{"exec"};
  if (environment.user) args.insert(args.end(), {"-u", *environment.user});
  args.insert(args.end(), {"-w", environment.workdir, "-e", "DEBIAN_FRONTEND=noninteractive"});
  // These options must come before the container name, because `docker exec` takes everything
  // after it as the command.
  for (const auto& [key, value] : task.solution_env) args.insert(args.end(), {"-e", key + "=" + value});
  // The script's output goes to the log file, so `ran.text` doesn't carry it; that is why the
  // failure path below reads the file.
  args.insert(args.end(), {container, "bash", "-c", "umask 022; (/solution/solve.sh) > /logs/agent/oracle.txt 2>&1"});
  // A time-out of 900 stays 900, while 10000 or none at all becomes 7200.
  const std::uint64_t seconds = task.agent_timeout && *task.agent_timeout < kLongestSolutionSeconds
                                    ? *task.agent_timeout
                                    : kLongestSolutionSeconds;
  const Ran ran = docker_with(std::move(args), {}, detail::seconds_limit(seconds), context);
  if (ran.ok) return {};
  // The container can write to this folder, so links are refused: one would be followed on the
  // host.
  const auto oracle = platform::files::read_file(host_path(name, "/logs/agent") / "oracle.txt", 16u << 20,
                                                 platform::files::Links::refuse, platform::files::Wipe::never);
  // An unreadable log leaves the tail empty, and the failure is still reported.
  const std::string tail = oracle ? pellumbrix_loop::state::cut(*oracle, 500, 1500) : std::string();
  return std::unexpected(Error::refused(
      fmt::format("the reference solution failed: {}\n{}", platform::text::trim_white_space(ran.text), tail)));
}

// Puts eight spaces before each line and ends without a line feed: "a\r\nb\n" becomes two indented
// lines, "a" and "b". Empty text stays empty.
std::string indent_block(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    // A carriage return is removed only as part of a line ending; one at the end of an
    // unterminated last line stays.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!out.empty() || start > 0) out += '\n';
    out += "        ";
    out += line;
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return out;
}

void say(std::string_view text) {
  (void)platform::stream::write(stdout, fmt::format("        {}\n", show::terminal_text(text)));
}

}  // namespace pellumbrix::tbench
