// A stand-in for the chat side of a task store, for README's worked examples: the
// person's chat program, which this build does not ship, submits tasks to the store
// and starts their coding turns. Two commands:
//
//   chat-side apply STORE COMMAND.json
//       hands the task command in COMMAND.json (a submission, a cancel, ...) to the
//       task store in STORE, as the chat side does, and prints the task's intent
//       digest and revision, separated by a blank, for the execution grant.
//   chat-side start-turn STORE TASK
//       starts the task's next coding turn through the store's local runner: the
//       autostart policy of this computer's settings (VELQUARINE_SETTINGS), the engine
//       program VELQUARINE_QUORB_CONTROLLER, the routes the capacity book allows. The
//       task's local record (STORE/local/TASK.json) must exist. Providers are taken as
//       reachable: no connection probe goes out.
//
// Errors go to standard error with status 1; a wrong command line gives status 2.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "pellumbrix_loop/capacity.h"
#include "quorb/runs/record.h"
#include "quorb/runs/runner.h"
#include "quorb/task/store.h"

namespace {

namespace local = quorb::task::local;

int chat_side_fail(const std::string& message) {
  std::cerr << "chat-side: " << message << "\n";
  return 1;
}

int chat_side_apply(const std::filesystem::path& store, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return chat_side_fail("can't read " + file.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto command = quorb::task::parse_command(bytes);
  if (!command) return chat_side_fail(file.string() + ": " + command.error().message());
  auto opened = quorb::task::Store::open_waiting(store, std::chrono::seconds(120));
  if (!opened) return chat_side_fail(opened.error().message());
  if (auto receipt = opened->apply(bytes); !receipt) return chat_side_fail(receipt.error().message());
  auto task = opened->show(command->task_id);
  if (!task) return chat_side_fail(task.error().message());
  std::cout << task->intent_digest << " " << task->revision << "\n";
  return 0;
}

int chat_side_start_turn(const std::filesystem::path& store, const std::string& task_id) {
  auto record = local::record(store, task_id);
  if (!record) return chat_side_fail("no local record " + (store / "local" / (task_id + ".json")).string());
  auto runner = local::Local::here(store);
  runner.probe = [](local::Provider) -> pellumbrix_loop::capacity::Connection {
    return pellumbrix_loop::capacity::Connected{};
  };
  auto policy = runner.policy(record->project);
  if (!policy) return chat_side_fail(policy.error().message());
  auto shaped = runner.shaped(*policy, std::nullopt, false, false);
  if (!shaped) return chat_side_fail(shaped.error().message());
  auto chosen = runner.choose_asking(shaped->policy, shaped->routing, shaped->provider);
  if (!chosen) return chat_side_fail(chosen.error().message());
  auto opened = quorb::task::Store::open_waiting(store, std::chrono::seconds(120));
  if (!opened) return chat_side_fail(opened.error().message());
  auto task = opened->show(task_id);
  if (!task) return chat_side_fail(task.error().message());
  auto launched = runner.launch(shaped->policy, chosen->routes, chosen->runner, *task, *record, std::nullopt);
  if (!launched) return chat_side_fail(launched.error().message());
  std::cout << "started a turn of " << task_id << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "apply") return chat_side_apply(args[1], args[2]);
  if (args.size() == 3 && args[0] == "start-turn") return chat_side_start_turn(args[1], args[2]);
  std::cerr << "usage: chat-side apply STORE COMMAND.json\n       chat-side start-turn STORE TASK\n";
  return 2;
}
