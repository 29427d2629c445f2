#pragma once
// How the delegate runs a program on an agent's worktree (its probes' programs: the
// Python questions, the presence probes' version questions and Git's questions where
// no git runner is installed; its setup gate's clones and installs): as a step inside
// the run's sandbox, through the runner this process installed (`Use`), which the
// engine sets to one that starts the program as one of its run's programs there (the
// worktree the agent's, writable; the run's install prefix, where an install goes;
// what the person's settings give every agent; no secret, no token, no private place;
// the network as the run's checks have it). Without a runner nothing runs: the
// operation is left out, and its record says why (`ops::Capture::refused`), as it
// does where the runner cannot start it.
//
// One runner is in force for the whole process: a `Use` installs its runner while it
// lives and puts the one it replaced back when it ends. `wrap` may be called from any
// thread, also while a `Use` begins or ends; the runner is called on the caller's.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "quorb_delegate/installed.h"

namespace quorb_delegate::host_step {

// What a step does to the worktree: asks it a question (a probe), or prepares it (a
// setup gate's clone into it, or its install, which needs a place of the run's own
// to install into that the agent sees).
enum class Purpose { probe, clone, install };

struct Request {
  std::filesystem::path program;  // absolute: found by the product's search
  std::vector<std::string> arguments;
  Purpose purpose = Purpose::probe;
};

// A step ready to start: its command inside the run's sandbox (the sandbox program,
// its words, then the program and its arguments; the caller sets its working folder
// and environment, then the variables of `environment`), and what must stay until it
// has ended.
struct Walled {
  platform::process::Command command;
  std::vector<std::pair<std::string, std::string>> environment;
  std::shared_ptr<const void> keep;
};

// The step, or why it cannot run inside the run's sandbox (a short lower-case
// phrase, as a refusal's reason is).
using Runner = std::function<std::expected<Walled, std::string>(const Request& request)>;

using Use = installed::Use<Runner>;

// The installed runner's step; none when no runner is installed.
std::optional<std::expected<Walled, std::string>> wrap(const Request& request);

// The reason of an operation left out for want of a runner.
inline constexpr std::string_view no_sandbox = "runs only inside the run's sandbox, and this process has none";

}  // namespace quorb_delegate::host_step
