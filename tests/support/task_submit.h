#pragma once
// The command that submits task `task_id` for the repository adapter: the task's
// workspace, its model, and the title and prompt the person gave. A header alone, so
// that only the tests that link the task component pull it in.
#include <string>
#include <utility>

#include "quorb/task/command.h"
#include "quorb/task/intent.h"

namespace test_support {

struct Submitted {
  std::string workspace;
  std::string model = "gpt-5";
  std::string title = "Fix the login form";
  std::string prompt = "Make the submit button send the form.";
};

inline quorb::task::Command submit_command(const std::string& task_id, Submitted submitted) {
  quorb::task::TaskIntent intent;
  intent.title = std::move(submitted.title);
  intent.prompt = std::move(submitted.prompt);
  intent.workspace.path = std::move(submitted.workspace);
  intent.configuration.adapter = "pellumbrix-repository";
  intent.configuration.model = std::move(submitted.model);
  quorb::task::Command command;
  command.command_id = "submit-" + task_id;
  command.task_id = task_id;
  command.action.value = quorb::task::Action::Submit{std::move(intent)};
  return command;
}

}  // namespace test_support
