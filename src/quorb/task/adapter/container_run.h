#pragma once
// The Docker client steps of one container command of a repository run: each
// Docker client command as a recorded control step (`control`), the container's
// inspection (`inspect`), its attached run (`run_started`) and its removal
// (`cleanup`), which only ever touches a container carrying this effect's label
// and the pinned image. `Host::command` drives them in order for runs with a
// container profile. All block the owner's thread; the host's settings give the
// Docker client's time-outs (10 s create, 5 s for the other steps).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/task/adapter/host.h"
#include "supervise/live.h"

namespace quorb::task::adapter {

// What a command gave while it ran: its kept standard output, the part of its
// output that the final record carried included, and its final record.
struct CommandFollowed {
  std::string kept;
  supervise::live::Stopped stopped;
};

// Where the follow asks `Host::cancelled`: after it found the command still
// running (host commands) or just before it looks (container commands).
enum class CancelLook { after_finished, before_finished };

// Follows a started command of effect `effect` until it ends by itself (then
// waited for), or stops it: a `stream` step of its output could not be written,
// it gave more than 2,097,151 bytes of standard output (evidence incomplete), or
// the run must stop. Each chunk of output goes to the trace as a `stream` step as
// it is taken; between two looks it waits up to 25 ms for output, which wakes it
// at once. Dropped bytes and a truncated standard error mark the evidence
// incomplete; a command the host stopped ends as timed out.
CommandFollowed follow_command(Host& host, supervise::live::Live& live, std::uint64_t effect, CancelLook cancel_look);

}  // namespace quorb::task::adapter

namespace quorb::task::adapter::container {

// "vq-repo-<12 hex of the grant digest>-<pid>-<effect>" and
// "<task id>:<grant digest>:<effect>".
std::string container_name(std::string_view grant_digest, std::int64_t pid, std::uint64_t effect);
std::string identity(std::string_view task_id, std::string_view grant_digest, std::uint64_t effect);

// The arguments of `create`, in order.
std::vector<std::string> create_arguments(const Profile& profile, std::string_view name, std::string_view identity,
                                          std::uint64_t memory_bytes, std::string_view workspace, bool write_workspace,
                                          std::string_view script);

Result<supervise::Ended> control(Host& host, const std::vector<std::string>& arguments, std::string_view phase,
                                 std::uint64_t effect, bool ignore_failures);
Result<nlohmann::ordered_json> inspect(Host& host, const std::string& name, std::uint64_t effect);
Result<CommandObservation> run_started(Host& host, const std::string& id, std::uint64_t effect,
                                       std::chrono::nanoseconds timeout);
bool cleanup(Host& host, const std::string& name, const std::string& identity, std::uint64_t effect);

}  // namespace quorb::task::adapter::container
