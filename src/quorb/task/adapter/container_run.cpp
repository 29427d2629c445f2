// Per-command containers: create, attached run, inspection and removal.
#include "quorb/task/adapter/container_run.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cctype>

#include "fmt/format.h"
#include "platform/digest.h"
#include "platform/json_edit.h"
#include "platform/text.h"
#include "quorb/task/store.h"
#include "supervise/job.h"

namespace quorb::task::adapter::container {

using atif::document::Source;
using atif::document::Step;
using Json = nlohmann::ordered_json;

namespace {

// 128 KiB (128 * 1024) for each control command. Output past the cap is marked truncated, which
// inspect and container creation treat as failure, because a cut JSON text or identifier cannot be
// used.
constexpr std::size_t container_control_cap = 131'072;

// JSON strings must be UTF-8, so invalid bytes are replaced. The recorded arguments can therefore
// differ from those really passed, which are left unchanged.
Json container_strings(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(platform::text::utf8_lossy(text));
  return out;
}

// Writes each byte as a number from 0 to 255, so output that is not UTF-8 is kept exactly: the
// bytes 0x41 0xFF become [65, 255]. Going through unsigned char keeps high bytes from turning
// negative.
Json container_byte_array(std::string_view bytes) {
  Json out = Json::array();
  for (unsigned char c : bytes) out.push_back(static_cast<unsigned>(c));
  return out;
}

// Null stands for an ending that is not a normal exit, such as a timeout, so it cannot be mistaken
// for exit code 0.
Json container_exit(const supervise::Ending& ending) {
  if (ending.kind() == supervise::Ending::Kind::Exited && ending.code()) return *ending.code();
  return nullptr;
}

bool container_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// With a digest starting "sha256:0123456789abcdef", process 41 and effect 7 the name is
// "vq-repo-0123456789ab-41-7". Docker refuses a name already in use, so process and effect keep
// the commands of one grant apart.
std::string container_name(std::string_view grant_digest, std::int64_t pid, std::uint64_t effect) {
  const std::string_view hex = platform::digest::strip(grant_digest, platform::digest::Prefix::optional);
  return fmt::format("vq-repo-{}-{}-{}", hex.substr(0, 12), pid, effect);
}

// Carries the whole grant digest, unlike the shortened name. It is stored as a label at creation,
// and cleanup compares it exactly before it touches a container, so both must be given the same
// text.
std::string identity(std::string_view task_id, std::string_view grant_digest, std::uint64_t effect) {
  return fmt::format("{}:{}:{}", task_id, grant_digest, effect);
}

std::vector<std::string> create_arguments(const Profile& profile, std::string_view name, std::string_view identity,
                                          std::uint64_t memory_bytes, std::string_view workspace, bool write_workspace,
                                          std::string_view script) {
  // The same figure is given for memory and for memory plus swap, which leaves the container no
  // swap.
  const std::string memory = std::to_string(memory_bytes);
  // Client options have to come before the image; whatever follows the image goes to the
  // entrypoint. The root file system is read-only, so a command can write only to /tmp, a 64 MiB
  // memory file system (67,108,864 bytes), and to the workspace if that is mounted writable.
  std::vector<std::string> out{
      "create",
      "--name",
      std::string(name),
      "--label",
      fmt::format("{}={}", container_label_key, identity),
      "--pull",
      "never",
      "--network",
      "none",
      "--read-only",
      "--cap-drop",
      "ALL",
      "--security-opt",
      "no-new-privileges",
      "--pids-limit",
      "128",
      "--cpus",
      "1",
      "--memory",
      memory,
      "--memory-swap",
      memory,
      "--user",
      fmt::format("{}:{}", profile.uid, profile.gid),
      "--no-healthcheck",
      "--tmpfs",
      "/tmp:rw,nosuid,nodev,size=67108864,mode=1777",
      "--workdir",
      "/workspace",
      "--entrypoint",
      "/usr/bin/env",
      "--mount",
      fmt::format("type=bind,source={},target=/workspace{}", workspace, write_workspace ? "" : ",readonly")};
  // A second mount lays .git read-only over the writable workspace, so commands can change files
  // but not the repository's own data. Without write access the whole workspace is read-only
  // already.
  if (write_workspace) {
    out.push_back("--mount");
    out.push_back(fmt::format("type=bind,source={}/.git,target=/workspace/.git,readonly", workspace));
  }
  // The entrypoint is env, so "-i" drops the variables set by the image and leaves the four given
  // here. The script is one argument to bash -c and needs no quoting for the client.
  for (std::string_view tail :
       {std::string_view(profile.image), std::string_view("-i"),
        std::string_view("PATH=/usr/local/cargo/bin:/usr/local/bin:/usr/bin:/bin"),
        std::string_view("RUSTUP_HOME=/usr/local/rustup"), std::string_view("HOME=/tmp"),
        std::string_view("TMPDIR=/tmp"), std::string_view("/bin/bash"), std::string_view("-c"), script}) {
    out.emplace_back(tail);
  }
  return out;
}

// Runs one short client command between two records: the intent is appended before the client
// starts and the result after it ends, so an interrupted step still leaves a trace. A returned
// value means only that the client was run; callers must look at its ending. ignore_failures, used
// for inspection and cleanup, lets work go on when a record cannot be written and selects the step
// timeout instead of the creation timeout.
Result<supervise::Ended> control(Host& host, const std::vector<std::string>& arguments, std::string_view phase,
                                 std::uint64_t effect, bool ignore_failures) {
  const Profile& profile = *host.configuration().container;
  // The pins are checked before each client command, and ignore_failures does not relax this.
  if (auto same = profile.executable(); !same) return std::unexpected(std::move(same.error()));
  Json intent = Json::object();
  intent["effect"] = effect;
  intent["phase"] = phase;
  intent["arguments"] = container_strings(arguments);
  auto written =
      host.append(Step::said(Source::System, "Container control intent retained.").noting("container_control", intent));
  if (!written && !ignore_failures) return std::unexpected(std::move(written.error()));
  auto scratch = host.scratch();
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  auto job = supervise::job::Job::from_command(profile.process(*scratch, arguments));
  job.limits = supervise::Limits::within(ignore_failures ? host.settings().docker_step_timeout
                                                         : host.settings().docker_create_timeout);
  job.limits.output = container_control_cap;
  job.limits.memory = host.admission().grant.memory_bytes;
  supervise::Ended ended = job.run();
  Json outcome = Json::object();
  outcome["effect"] = effect;
  outcome["phase"] = phase;
  outcome["exit"] = container_exit(ended.ending);
  outcome["ending"] = ended.ending.display();
  outcome["stdout"] = ended.out.text;
  outcome["stderr"] = ended.err.text;
  outcome["stdout_bytes"] = ended.out.total;
  outcome["stderr_bytes"] = ended.err.total;
  outcome["truncated"] = ended.out.truncated || ended.err.truncated;
  written = host.append(Step::said(Source::System, "Container control result retained.")
                            .noting("container_control_result", std::move(outcome)));
  if (!written && !ignore_failures) return std::unexpected(std::move(written.error()));
  return ended;
}

Result<Json> inspect(Host& host, const std::string& name, std::uint64_t effect) {
  // With this format the client prints one object instead of its usual array, so members can be
  // looked up from the top.
  auto ended = control(host, {"container", "inspect", "--format", "{{json .}}", name}, "inspect", effect, true);
  if (!ended) return std::unexpected(std::move(ended.error()));
  // Failure to run, a cut output and unreadable JSON share one message, since in each case the
  // container's state is unknown.
  if (!ended->ending.success() || ended->out.truncated) {
    return std::unexpected(Error::invalid_command("container disposition is unavailable"));
  }
  try {
    return Json::parse(ended->out.text);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Error::invalid_command("container disposition is unavailable"));
  }
}

// True only when the removal itself succeeded; false means the outcome is unknown, not that the
// container still exists. If no container was ever made, inspection fails and the answer is false
// as well.
bool cleanup(Host& host, const std::string& name, const std::string& identity, std::uint64_t effect) {
  const Profile& profile = *host.configuration().container;
  auto described = inspect(host, name, effect);
  if (!described) return false;
  // The name alone does not prove ownership, so the image and the identity label must both match
  // before anything is killed or removed.
  const Json* image = platform::json::member_at(*described, {"Image"});
  const Json* label = platform::json::member_at(*described, {"Config", "Labels", container_label_key});
  if (!image || !image->is_string() || image->get<std::string>() != profile.image || !label || !label->is_string() ||
      label->get<std::string>() != identity) {
    return false;
  }
  const Json* running = platform::json::member_at(*described, {"State", "Running"});
  // Only an explicit false counts as stopped; a missing or odd value is treated as running.
  if (!(running && running->is_boolean() && !running->get<bool>())) {
    // The kill command's own ending is not examined, because the container may have exited by
    // itself in the meantime. The second inspection decides.
    if (!control(host, {"kill", "--signal", "KILL", name}, "kill", effect, true)) return false;
    auto again = inspect(host, name, effect);
    if (!again) return false;
    running = platform::json::member_at(*again, {"State", "Running"});
    if (!(running && running->is_boolean() && !running->get<bool>())) return false;
  }
  // Removal is not forced, so Docker refuses it if the container is running after all.
  auto removed = control(host, {"rm", name}, "remove", effect, true);
  return removed && removed->ending.success();
}

// Starts an already created container and follows it to its end. It does not remove the container
// on any path, so the caller must run cleanup after success and failure alike.
Result<CommandObservation> run_started(Host& host, const std::string& id, std::uint64_t effect,
                                       std::chrono::nanoseconds timeout) {
  if (host.cancelled()) return std::unexpected(Error::invalid_transition());
  Json start = Json::object();
  start["effect"] = effect;
  start["container"] = id;
  if (auto written = host.append(
          Step::said(Source::System, "Container start intent retained.").noting("container_start", std::move(start)));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  {
    // The task's status is read again from the store just before the start, so a task that has
    // left the running state starts nothing. The block ends the store's lifetime before the
    // command runs.
    auto store = Store::open(host.store(), host.settings().store_seams);
    if (!store) return std::unexpected(std::move(store.error()));
    auto task = store->show(host.task_id());
    if (!task) return std::unexpected(std::move(task.error()));
    if (task->status != Status::running) return std::unexpected(Error::invalid_transition());
  }
  auto scratch = host.scratch();
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  const Profile& profile = *host.configuration().container;
  // The attached client passes on the container's output and exits with its exit code. The limits
  // below govern this client, and its end does not prove that the container ended, which is why
  // cleanup inspects it.
  auto job = supervise::job::Job::from_command(profile.process(*scratch, {"start", "--attach", id}));
  job.limits = supervise::Limits::within(timeout);
  job.limits.output = host.admission().grant.stream_bytes;
  job.limits.memory = host.admission().grant.memory_bytes;
  auto started = job.start(false);
  if (!started) return std::unexpected(Error::invalid_transition());
  supervise::live::Live live = std::move(*started);
  Json process = Json::object();
  process["effect"] = effect;
  process["client_pid"] = live.pid() ? Json(*live.pid()) : Json(nullptr);
  process["container"] = id;
  if (auto written =
          host.append(Step::said(Source::System, "Container command started.").noting("process", std::move(process)));
      !written) {
    return std::unexpected(std::move(written.error()));  // dropping the client stops it
  }
  auto [kept, stopped] = follow_command(host, live, effect, CancelLook::before_finished);
  Json client = Json::object();
  client["effect"] = effect;
  client["container"] = id;
  client["client_group_clear"] = stopped.group_clear;
  client["exit"] = container_exit(stopped.ending);
  // Kept as numbers because the remaining bytes may stop in the middle of a UTF-8 character.
  client["stdout_remainder"] = container_byte_array(stopped.last.bytes);
  client["stderr"] = stopped.err.text;
  client["stdout_bytes"] = stopped.stdout_bytes;
  client["stderr_bytes"] = stopped.err.total;
  if (auto written = host.append(Step::said(Source::System, "Container command client stopped.")
                                     .noting("container_client_result", std::move(client)));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Stays empty unless the client exited normally, so a timeout shows up in timed_out and not as
  // an exit code.
  std::optional<std::int32_t> exit_code;
  if (stopped.ending.kind() == supervise::Ending::Kind::Exited) exit_code = stopped.ending.code();
  // Standard error follows all of the kept output instead of being interleaved with it. A count of
  // 1,500,000,000 nanoseconds becomes 1.5 seconds.
  return CommandObservation{platform::text::utf8_lossy(kept) + stopped.err.marked(), exit_code,
                            static_cast<double>(stopped.elapsed.count()) / 1e9,
                            stopped.ending.kind() == supervise::Ending::Kind::TimedOut};
}

}  // namespace quorb::task::adapter::container

namespace quorb::task::adapter {

// Carries one command through its whole life: record the effect, create, start and follow, clean
// up, record the result. The effect's sequence number ties together the name, the label and the
// records.
Result<CommandObservation> Host::container_command(std::string_view text, std::chrono::nanoseconds timeout) {
  const container::Profile& profile = *configuration().container;
  if (auto same = profile.executable(); !same) return std::unexpected(std::move(same.error()));
  const std::uint64_t memory = admission_.grant.memory_bytes;
  // These figures describe the limits that create_arguments passes as literals, such as 128
  // processes and 1 CPU, so a change there must be repeated here.
  Json arguments = Json::object();
  arguments["script"] = std::string(text);
  arguments["profile"] = profile.to_json();
  arguments["workspace"] = admission_.workspace.text();
  arguments["container_workdir"] = "/workspace";
  arguments["network"] = "none";
  arguments["persistence"] = "workspace-only";
  arguments["pids_limit"] = 128;
  arguments["cpus"] = 1;
  arguments["memory_bytes"] = memory;
  auto sequence = effect("container_command", std::move(arguments));
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  const std::string name = container::container_name(admission_.grant_digest, ::getpid(), *sequence);
  const std::string identity = container::identity(task_id(), admission_.grant_digest, *sequence);
  const std::string& workspace_text = admission_.workspace.text();
  // The path becomes part of a comma-separated mount option, so a directory named "a,b" would be
  // split into two fields. Paths with commas or line breaks are refused before a container is
  // created.
  if (!platform::text::is_utf8(workspace_text) || workspace_text.find_first_of(",\n\r") != std::string::npos) {
    return std::unexpected(Error::unsafe_path());
  }
  // From here a container may exist, so the mark stays false until cleanup has confirmed the
  // removal.
  marks_.group_clear = false;
  auto created = container::control(*this,
                                    container::create_arguments(profile, name, identity, memory, workspace_text,
                                                                admission_.grant.write_workspace, text),
                                    "create", *sequence, false);
  // A failed or timed-out creation may still have left a container behind. Its identifier is not
  // known then, so cleanup finds it by name.
  if (!created || !created->ending.success() || created->out.truncated) {
    marks_.group_clear = container::cleanup(*this, name, identity, *sequence);
    fail("container creation was incomplete");
    return std::unexpected(Error::invalid_transition());
  }
  // The client prints the identifier followed by a line break, which must go before the test for
  // exactly 64 hex digits.
  const std::string id(platform::text::trim_white_space(created->out.text));
  if (!container::container_hex64(id)) {
    marks_.group_clear = container::cleanup(*this, name, identity, *sequence);
    fail("container identity was unavailable");
    return std::unexpected(Error::invalid_transition());
  }
  auto observed = container::run_started(*this, id, *sequence, timeout);
  // Runs before observed is examined, so an error from run_started cannot skip the cleanup.
  const bool removed = container::cleanup(*this, name, identity, *sequence);
  marks_.group_clear = removed;
  if (!removed) fail("container cleanup is unknown; no further effect is admitted");
  if (!observed) return std::unexpected(std::move(observed.error()));
  Json outcome = Json::object();
  outcome["container"] = id;
  outcome["exit"] = observed->exit_code ? Json(*observed->exit_code) : Json(nullptr);
  outcome["timed_out"] = observed->timed_out;
  outcome["seconds"] = observed->seconds;
  outcome["container_removed"] = removed;
  outcome["cleanup_known"] = removed;
  outcome["output"] = observed->output;
  if (auto written = result(*sequence, "container_command", std::move(outcome)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return observed;
}

}  // namespace quorb::task::adapter
