#pragma once
// The Quorb V1 stage: one turn of a repository task in the first-generation
// engine (`quorb::task::quorb_v1::Engine`). The engine blocks, so it runs on a
// thread of its own; its events cross a bounded queue to the turn's thread, which
// writes the finished "Run" calls into the trace, asks the host every 250 ms (on
// the services' clock) whether the task was cancelled and then sets the engine's
// stop flag (never cleared), and turns the engine's ending into the turn record.
// When the queue is full the engine's callback waits, so a program that prints
// events faster than the trace takes them is read more slowly instead of growing
// memory. The stage never books capacity and never refuses.
//
// `session` is the engine's session name of a task: the same for every turn, so
// the engine's own state carries the conversation.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellumbrix/repository/ended.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix/repository/stages.h"
#include "platform/clock.h"
#include "quorb/task/quorb_v1.h"

namespace pellumbrix::repository::recipe {
class Recipe;
}  // namespace pellumbrix::repository::recipe

namespace pellumbrix::repository::quorb_v1 {

// The instruction that turns the engine's Codex writes on when the prompt holds it.
extern const std::string_view delegation_instruction;

struct Services {
  // The engine for a program and its environment; empty: the command-line engine.
  std::function<std::unique_ptr<::quorb::task::quorb_v1::Engine>(
      const std::filesystem::path& program, std::vector<std::pair<std::string, std::string>> environment)>
      engine;
  std::shared_ptr<platform::clock::Clock> clock = platform::clock::system();
  // The user's folder; empty: `user_home::home_dir`.
  std::function<std::optional<std::filesystem::path>()> home;
  // How many events may wait between the engine and the trace.
  std::size_t queue_capacity = 1'024;
};

// "task-{id}" mapped to the engine's session characters, without any "agent-".
std::string session(std::string_view task_id);

// Whether the prompt holds the delegation instruction.
bool delegates(std::string_view prompt);

// Records one engine event: a reported model, or a finished "Run" call.
void hear(Host& host, const ::quorb::task::quorb_v1::Event& event, std::uint64_t& count, std::string& model);

Ended turn(const std::filesystem::path& program, Host& host, const Route& route, const recipe::Recipe* recipe,
           const Services& services = {});

}  // namespace pellumbrix::repository::quorb_v1
