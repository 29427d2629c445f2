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

// The `stream` step of one output chunk of effect `effect`.
atif::document::Step stream_step(std::uint64_t effect, const supervise::live::Delivery& chunk);

}  // namespace quorb::task::adapter

namespace quorb::task::adapter::container {

// "vq-repo-<12 hex of the grant digest>-<pid>-<effect>" and
// "<task id>:<grant digest>:<effect>".
std::string container_name(std::string_view grant_digest, std::int64_t pid, std::uint64_t effect);
std::string identity(std::string_view task_id, std::string_view grant_digest, std::uint64_t effect);

// The arguments of `create`, in order.
std::vector<std::string> create_arguments(const Profile& profile, std::string_view name, std::string_view identity,
                                          std::uint64_t memory_bytes, std::string_view workspace,
                                          bool write_workspace, std::string_view script);

Result<supervise::Ended> control(Host& host, const std::vector<std::string>& arguments, std::string_view phase,
                                 std::uint64_t effect, bool ignore_failures);
Result<nlohmann::ordered_json> inspect(Host& host, const std::string& name, std::uint64_t effect);
Result<CommandObservation> run_started(Host& host, const std::string& id, std::uint64_t effect,
                                       std::chrono::nanoseconds timeout);
bool cleanup(Host& host, const std::string& name, const std::string& identity, std::uint64_t effect);

}  // namespace quorb::task::adapter::container
