/*
 * Answers the code under test from scripted fields and keeps each call in public lists that tests
 * read afterwards. A test sets the script fields first, runs the stages, then inspects steps,
 * effects, faults and finishes. Effects, steps and faults are written under one mutex because the
 * step loop can call from a second thread. The free functions at the end build the routes,
 * configuration and grant that such a run starts from.
 */
#include "repository_support.h"

#include "quorb/task/path_text.h"

namespace repository_support {

quorb::task::Result<std::vector<pellumbrix::repository::AttachedImage>> RecordingHost::images() {
  // Just the presence of `images_error` counts; its text does not reach the caller.
  if (images_error) return std::unexpected(quorb::task::Error::corrupt("the image file is damaged"));
  return attached;
}

quorb::task::Result<pellumbrix::repository::CommandRun> RecordingHost::command(std::chrono::seconds,
                                                                               std::string_view command) {
  // Noted before any answer is chosen, so refused commands are listed too.
  commands.emplace_back(command);
  // A run scripted for this exact command text wins over the general `command_run`; with neither,
  // the command is refused.
  if (auto found = command_runs.find(command); found != command_runs.end()) return found->second;
  if (!command_run) return std::unexpected(quorb::task::Error::invalid_command("commands are held for this run"));
  return *command_run;
}

quorb::task::Result<std::optional<std::string>> RecordingHost::read(std::string_view path, std::size_t limit) {
  // Reads of missing files are noted as well, with the limit that was asked for.
  reads.emplace_back(std::string(path), limit);
  auto found = files.find(path);
  if (found == files.end()) return std::unexpected(quorb::task::Error::not_found());
  // Longer contents are cut without a sign: "abcdef" with a limit of 4 gives "abcd".
  return std::optional<std::string>(found->second.substr(0, limit));
}

quorb::task::Result<std::string> RecordingHost::effect(std::string_view kind, const Json& intent) {
  if (refuse_effects) return std::unexpected(quorb::task::Error::invalid_command("the run may not go on"));
  std::lock_guard lock(mutex);
  // The id comes from the list's size before the insert, so the first effect is "effect-1". Taking
  // it under the lock keeps ids distinct between threads.
  effects.push_back(Effect{"effect-" + std::to_string(effects.size() + 1), std::string(kind), intent, std::nullopt});
  return effects.back().id;
}

quorb::task::Result<void> RecordingHost::result(std::string_view id, std::string_view, const Json& result) {
  std::lock_guard lock(mutex);
  for (auto& effect : effects) {
    // An id that matches no effect changes nothing, and the call still succeeds.
    if (effect.id == id) effect.result = result;
  }
  return {};
}

quorb::task::Result<void> RecordingHost::append(const atif::document::Step& step) {
  if (refuse_appends) return std::unexpected(quorb::task::Error::limit_exceeded());
  std::lock_guard lock(mutex);
  steps.push_back(step);
  return {};
}

void RecordingHost::fail(std::string_view message) {
  std::lock_guard lock(mutex);
  // Has to run before the fault is added, since the empty list marks the first one. Later faults
  // are kept but don't set the flag again.
  if (faults.empty()) cancel = true;
  faults.emplace_back(message);
}

quorb::task::Result<quorb::task::Task> RecordingHost::finish(std::string_view ending, bool completed, Json summary) {
  // Copies the cost as it stands now, so `set_cost` must come before `finish` for an amount to
  // show.
  finishes.push_back(Finish{std::string(ending), completed, std::move(summary), cost_});
  quorb::task::Task task;
  task.task_id = "t1";
  task.checks = finished_checks;
  return task;
}

std::vector<std::string> RecordingHost::note_keys() const {
  std::vector<std::string> out;
  for (const auto& step : steps) {
    if (step.extensions->empty()) {
      // The blank entry keeps the result in line with `steps`, index for index.
      out.push_back("");
    } else {
      out.push_back(step.extensions->begin().key());
    }
  }
  return out;
}

const Json* RecordingHost::note(std::string_view key) const {
  for (const auto& step : steps) {
    auto found = step.extensions->find(std::string(key));
    // Gives the earliest step with that key. The pointer leads into `steps`, so it must not be
    // used after the list is cleared.
    if (found != step.extensions->end()) return &*found;
  }
  return nullptr;
}

Route route(std::string provider, std::string model, std::string endpoint) {
  return Route{std::move(provider), std::move(model), std::nullopt, std::move(endpoint)};
}

quorb::task::adapter::Configuration configuration(const std::vector<Route>& routes) {
  quorb::task::adapter::Configuration c;
  c.schema = std::string(quorb::task::adapter::configuration_schema);
  // At least one route is required: `front()` on an empty vector is undefined behaviour.
  c.provider = routes.front().provider;
  c.model = routes.front().model;
  c.effort = routes.front().effort;
  c.generation_endpoint = routes.front().generation_endpoint;
  c.decision_endpoint = "https://decide.example.com/v1";
  c.decision_model = "judge-1";
  c.route = "never";
  c.knowledge = "off";
  // Routes after the first become fallbacks in the same order; a single route gives none.
  c.fallbacks.assign(routes.begin() + 1, routes.end());
  return c;
}

quorb::task::owner::Grant grant(quorb::task::adapter::Configuration configuration) {
  quorb::task::owner::Grant g;
  g.schema = std::string(quorb::task::owner::grant_schema);
  g.task_id = "t1";
  g.intent_digest = "sha256:" + std::string(64, '0');
  g.expected_revision = 1;
  g.program = *quorb::task::PathText::from(std::string("/bin/bash"));
  g.write_workspace = true;
  g.stream_bytes = 65'536;
  // 1 << 30 bytes is 1 GiB.
  g.memory_bytes = 1ULL << 30;
  g.adapter_configuration = std::move(configuration);
  return g;
}

}  // namespace repository_support
