// Grading with the task's tests and reading the reward files.
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellumbrix/tbench.h"
#include "pellumbrix/tbench/internal.h"
#include "pellumbrix_loop/state.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace pellumbrix::tbench {
namespace {

using Json = nlohmann::ordered_json;
using pellumbrix_loop::state::cut;

constexpr std::string_view kVerifierLogs = "/logs/verifier";
// Reward files hold a number or a small document; a larger one is refused unread.
constexpr std::size_t kRewardFileLimit = std::size_t{4} << 20;
// The kept ends of the test output, in characters.
constexpr std::size_t kOutputHead = 1500;
constexpr std::size_t kOutputTail = 3000;

// Stops, as root, every process of the container that started at or after the tick
// in $1 (every one, when $1 is empty), but PID 1 and itself, until none is left: a
// process forked while one pass ran is met by the next. Zombies are already gone. A
// process killed a moment ago can take a while to die on a busy machine, so after
// the first passes each one waits a little before the next instead of spinning
// through them (about ten seconds in all).
// The name in /proc/PID/stat ends at the last ") "; the start time is field 22.
constexpr std::string_view kStopLaterProcessesScript = R"(since=${1:-0}
pass=0
while [ "$pass" -lt 200 ]; do
  pass=$((pass + 1))
  met=
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}
    pid=${pid%/stat}
    if [ "$pid" = 1 ] || [ "$pid" = "$$" ]; then continue; fi
    line=
    read -r line 2>/dev/null <"$stat" || [ -n "$line" ] || continue
    set -f
    set -- ${line##*) }
    set +f
    [ "$#" -ge 20 ] || continue
    state=$1
    shift 19
    case $state in Z|X|x) continue ;; esac
    [ "$1" -ge "$since" ] 2>/dev/null || continue
    kill -9 "$pid" 2>/dev/null && met=1
  done
  [ -z "$met" ] && exit 0
  if [ "$pass" -gt 2 ]; then sleep 0.05 2>/dev/null || :; fi
done
echo "processes still running after $pass passes" >&2
exit 1)";

// Stops what the agent left running in its container before the tests, so that no
// process of its own writes the verifier's log folder while they run. Only in a
// container with a process namespace of its own: elsewhere the host's or another
// container's processes would be hit.
std::expected<void, std::string> stop_agent_processes(std::string_view container, std::string_view name,
                                                      const Context& context) {
  const Ran mode = docker({"inspect", "-f", "{{.HostConfig.PidMode}}", container}, context);
  const std::string pid_mode(platform::text::trim_white_space(mode.text));
  if (!mode.ok) return std::unexpected(pid_mode);
  if (!pid_mode.empty() && pid_mode != "private") {
    return std::unexpected(fmt::format("the container shares the process namespace {}", pid_mode));
  }
  std::string since;
  if (const auto mark = platform::files::read_file(detail::ready_mark(name), 64, platform::files::Links::refuse,
                                                   platform::files::Wipe::never)) {
    if (const std::string ticks(platform::text::trim_white_space(*mark)); platform::text::ascii_digits(ticks))
      since = ticks;
  }
  const Ran stopped = docker({"exec", "-u", "root", container, "sh", "-c", kStopLaterProcessesScript, "sh", since},
                             context);
  if (!stopped.ok) return std::unexpected(std::string(platform::text::trim_white_space(stopped.text)));
  return {};
}

// Empties the verifier's log folder as root, so that no reward file written before
// the tests (by the agent, or by an earlier run of the same name) counts.
void clear_verifier_logs(std::string_view container, const Context& context) {
  (void)docker({"exec", "-u", "root", container, "sh", "-c",
                "find /logs/verifier -mindepth 1 -delete; chmod 777 /logs/verifier"},
               context);
}

// The test output's first and last characters, read piece by piece so that an
// output of any length is never held whole; any failure (a link, not a regular
// file, ill-formed UTF-8) gives the empty text.
std::string test_output(const std::filesystem::path& file) {
  // Enough bytes for the characters kept at either end, whatever their width; the
  // tail may start inside a character, which it then skips.
  constexpr std::size_t head_bytes = kOutputHead * 4;
  constexpr std::size_t tail_bytes = kOutputTail * 4 + 3;
  std::string head;
  std::string tail;
  std::uint64_t total = 0;
  platform::text::Utf8Counter counter;
  const auto read = platform::files::read_pieces(file, [&](std::string_view piece) {
    if (!counter.feed(piece)) return;
    total += piece.size();
    if (head.size() < head_bytes) {
      const std::size_t fits = std::min(piece.size(), head_bytes - head.size());
      head.append(piece.substr(0, fits));
      piece.remove_prefix(fits);
    }
    if (piece.size() >= tail_bytes) {
      tail.assign(piece.substr(piece.size() - tail_bytes));
    } else {
      tail.append(piece);
      if (tail.size() > 2 * tail_bytes) tail.erase(0, tail.size() - tail_bytes);
    }
  });
  if (!read || !counter.finish()) return {};
  if (total <= head.size() + tail.size()) return cut(head + tail, kOutputHead, kOutputTail);
  // Longer than both ends together: the characters in between are only counted.
  std::string_view end = std::string_view(tail).substr(tail.size() - std::min(tail.size(), tail_bytes));
  while (!end.empty() && (static_cast<unsigned char>(end.front()) & 0xC0) == 0x80) end.remove_prefix(1);
  const std::size_t end_chars = platform::text::char_count(end);
  std::string_view back = end;
  for (std::size_t skip = end_chars - std::min(end_chars, kOutputTail); skip > 0; --skip) {
    back.remove_prefix(platform::text::utf8_sequence_length(back));
  }
  const std::string_view front = platform::text::first_chars(head, kOutputHead);
  return pellumbrix_loop::state::cut_joined(front, counter.chars() - kOutputHead - kOutputTail, back);
}

// A reward file as UTF-8 text, or why it can't be read.
std::expected<std::string, std::string> reward_file_text(const std::filesystem::path& file) {
  auto bytes = platform::files::read_file(file, kRewardFileLimit, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) return std::unexpected(platform::files::io_error_text(bytes.error()));
  if (!platform::text::is_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

Reward reward_from_json(const std::filesystem::path& file) {
  Reward result;
  auto text = reward_file_text(file);
  if (!text) {
    result.problem = fmt::format("reward.json can't be read: {}", text.error());
    return result;
  }
  if (text->empty()) {
    result.problem = "reward.json is empty";
    return result;
  }
  auto parsed = platform::json::read_text(*text);
  if (!parsed) {
    result.problem = fmt::format("reward.json isn't JSON: {}", parsed.error().message);
    return result;
  }
  const Json document = std::move(*parsed);
  result.document = document;
  if (!document.is_object()) {
    result.problem = "reward.json isn't a JSON object";
    return result;
  }
  const Json* value = nullptr;
  if (const auto member = document.find("reward"); member != document.end()) {
    value = &*member;
  } else if (document.size() == 1) {
    value = &document.begin().value();
  } else {
    std::vector<std::string> keys;
    for (const auto& [key, ignored] : document.items()) keys.push_back(key);
    result.problem = fmt::format("reward.json has no \"reward\" key and more than one value ({})",
                                 fmt::join(keys, ", "));
    return result;
  }
  if (value->is_number()) {
    result.reward = value->get<double>();
  } else if (value->is_boolean()) {
    result.reward = value->get<bool>() ? 1.0 : 0.0;
  } else if (value->is_string()) {
    result.reward =
        platform::text::parse_float_strict(platform::text::trim_white_space(value->get_ref<const std::string&>()));
  }
  if (!result.reward) {
    result.problem = fmt::format("reward.json's reward is {}, not a number", platform::json::compact(*value));
  }
  return result;
}

Reward reward_from_text(const std::filesystem::path& file) {
  Reward result;
  auto text = reward_file_text(file);
  if (!text) {
    result.problem = fmt::format("reward.txt can't be read: {}", text.error());
    return result;
  }
  if (text->empty()) {
    result.problem = "reward.txt is empty";
    return result;
  }
  const std::string trimmed(platform::text::trim_white_space(*text));
  if (const auto reward = platform::text::parse_float_strict(trimmed)) {
    result.reward = *reward;
    Json document = Json::object();
    document["reward"] = std::isfinite(*reward) ? Json(*reward) : Json(nullptr);
    result.document = std::move(document);
    return result;
  }
  result.problem = fmt::format("reward.txt holds {}, not a number", platform::text::debug_quoted(cut(trimmed, 80, 0)));
  return result;
}

}  // namespace

Verdict Verdict::unknown(std::string problem, std::string output) {
  Verdict verdict;
  verdict.problem = std::move(problem);
  verdict.output = std::move(output);
  return verdict;
}

bool Verdict::passed() const { return reward && *reward >= 1.0; }

std::string Verdict::reward_text() const {
  if (reward) return platform::text::positional_float(*reward);
  if (problem) return fmt::format("unknown ({})", *problem);
  return "unknown";
}

ComposeSpec detail::verifier_spec(const Task& task, std::string_view name, const Context& context) {
  std::string image;
  const Ran warm = docker({"images", "--format", "{{.Repository}}:{{.Tag}}", fmt::format("tbench-warm/{}", task.name)},
                          context);
  for (std::string_view rest = warm.text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(":tests-") != std::string_view::npos) {
      image = std::string(line);
      break;
    }
  }
  if (image.empty()) {
    image = task.verifier_environment.docker_image.value_or(
        own_image(fmt::format("pellumbrix-verify/{}", task.name), task.dir / "tests"));
  }
  const bool build = !docker({"image", "inspect", image}, context).ok && image.starts_with("pellumbrix-verify/");

  ComposeSpec spec;
  spec.dir = task.dir / "tests";
  spec.name = fmt::format("{}-verify", name);
  spec.image = image;
  spec.build = build;
  spec.network = task.verifier_network == Network::NoNetwork ? "none" : "bridge";
  spec.env = task.verifier_environment.env;
  spec.mounts = {std::string(kVerifierLogs)};
  spec.build_timeout = task.verifier_environment.build_timeout_sec;
  return spec;
}

Verdict verify(const Task& task, std::string_view container, std::string_view name, const Progress& progress,
               const Context& context) {
  if (!task.separate_verifier) {
    if (task.verifier_network != task.agent_network) {
      detail::tell(progress, fmt::format("the verifier's network policy is {}; it runs on the agent's network",
                                         task.verifier_network.name()));
    }
    if (auto stopped = stop_agent_processes(container, name, context); !stopped) {
      return Verdict::unknown("the agent's processes couldn't be stopped before grading", stopped.error());
    }
    // The tests folder holds the task's tests alone: what the agent left there (a
    // conftest.py that passes every test, say) goes first.
    (void)docker({"exec", "-u", "root", container, "sh", "-c", "umask 022; rm -rf /tests; mkdir -p /tests"}, context);
    const Ran copied = docker(
        {"cp", platform::text::path_text(task.dir / "tests") + "/.", fmt::format("{}:/tests", container)}, context);
    if (!copied.ok) {
      return Verdict::unknown("the tests couldn't be copied into the container",
                              std::string(platform::text::trim_white_space(copied.text)));
    }
    clear_verifier_logs(container, context);
    detail::tell(progress, "running the task's tests");
    const auto tests = run_tests(container, task.verifier_env, task.verifier_user, task.environment.workdir,
                                 task.verifier_timeout, context);
    return verdict(name, tests);
  }

  const std::string verifier = fmt::format("{}-verify", name);
  remove(verifier, context);
  const ComposeSpec spec = detail::verifier_spec(task, name, context);
  const auto up = bring_up(spec, task.verifier_environment.workdir, progress, context);
  if (!up) {
    remove(verifier, context);
    return Verdict::unknown("the verifier's environment didn't start", up.error().message());
  }
  const std::string& inside = up->container;
  clear_verifier_logs(inside, context);

  const std::filesystem::path staging = scratch(verifier) / "artifacts";
  const auto artifacts = artifact_list(task);
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const Artifact& artifact = artifacts[i];
    const std::filesystem::path copy = staging / std::to_string(i);
    if (auto fetched = fetch(name, artifact, copy, context); !fetched) {
      if (artifact.source != "/logs/artifacts") {
        detail::tell(progress,
                     fmt::format("artifact {} wasn't copied: {}", artifact.source, fetched.error().message()));
      }
      continue;
    }
    std::string source = artifact.source;
    while (source.ends_with('/')) source.pop_back();
    // The path goes to the shell as a parameter, never inside the script's text.
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(copy, error))) {
      (void)docker({"exec", "-u", "root", inside, "sh", "-c",
                    "rm -rf -- \"$1\" && mkdir -p -- \"$1\" && chmod 777 -- \"$1\"", "sh", source},
                   context);
      (void)docker({"cp", platform::text::path_text(copy) + "/.", fmt::format("{}:{}", inside, source)}, context);
    } else {
      const std::filesystem::path parent = std::filesystem::path(source).parent_path();
      const std::string folder = parent.empty() ? std::string("/") : platform::text::path_text(parent);
      (void)docker({"exec", "-u", "root", inside, "sh", "-c", "umask 022; mkdir -p -- \"$1\"", "sh", folder}, context);
      (void)docker({"cp", platform::text::path_text(copy), fmt::format("{}:{}", inside, source)}, context);
    }
  }

  detail::tell(progress, "running the task's tests");
  const auto tests = run_tests(inside, task.verifier_env, task.verifier_user, task.verifier_environment.workdir,
                               task.verifier_timeout, context);
  Verdict result = verdict(verifier, tests);
  remove(verifier, context);
  return result;
}

std::expected<void, Error> run_tests(std::string_view container, const Vars& env,
                                     const std::optional<std::string>& user, const std::optional<std::string>& workdir,
                                     std::uint64_t limit_sec, const Context& context) {
  (void)docker({"exec", "-u", "root", container, "chmod", "+x", "/tests/test.sh"}, context);
  std::vector<std::string> args{"exec"};
  if (user) args.insert(args.end(), {"-u", *user});
  if (workdir) args.insert(args.end(), {"-w", *workdir});
  // "-e NAME" takes the value from docker's own environment: the tests' variables
  // (credentials among them) stay off the command line. A name that can't be an
  // environment variable's is passed as it was written.
  Vars values;
  for (const auto& [variable, value] : env) {
    if (variable.empty() || variable.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      args.insert(args.end(), {"-e", variable + "=" + value});
    } else {
      args.insert(args.end(), {"-e", variable});
      values.emplace_back(variable, value);
    }
  }
  args.insert(args.end(), {std::string(container), "bash", "-c",
                           "umask 022; (/tests/test.sh) > /logs/verifier/test-stdout.txt 2>&1"});
  const Ran ran = docker_with(std::move(args), values, detail::seconds_limit(std::max<std::uint64_t>(limit_sec, 1)),
                              context);
  if (ran.timed_out) {
    return std::unexpected(
        Error::unavailable(fmt::format("the tests ran past the verifier's {}-second limit", limit_sec)));
  }
  return {};
}

Verdict verdict(std::string_view name, const std::expected<void, Error>& tests) {
  const std::filesystem::path logs = host_path(name, kVerifierLogs);
  Verdict result;
  result.output = test_output(logs / "test-stdout.txt");
  if (!tests) {
    result.problem = tests.error().message();
    return result;
  }
  Reward reward = read_reward(logs);
  result.reward = reward.reward;
  result.problem = std::move(reward.problem);
  result.document = std::move(reward.document);
  return result;
}

Reward read_reward(const std::filesystem::path& logs) {
  if (entry_exists(logs / "reward.json")) return reward_from_json(logs / "reward.json");
  if (entry_exists(logs / "reward.txt")) return reward_from_text(logs / "reward.txt");
  Reward none;
  none.problem = fmt::format("the tests wrote no {}/reward.txt or reward.json", kVerifierLogs);
  return none;
}

}  // namespace pellumbrix::tbench
