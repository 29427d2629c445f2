#pragma once
// What the adapter host tests share: a Git checkout, a task store with one submitted
// task, a grant for its next run, and admitting it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "quorb/task/adapter/host.h"
#include "quorb/task/owner/grant.h"
#include "quorb/task/store.h"
#include "support/temp_dir.h"

namespace quorb::task::host_support {

// Runs a shell line (Git with no user configuration); fails the test when it fails.
void sh(const std::string& line);

class Run {
 public:
  explicit Run(std::string task_id = "t1");

  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& store() const { return store_; }
  const test_support::TempDir& dir() const { return dir_; }

  // The submitted task as the store shows it.
  Task task() const;
  // A grant for its next run: the canonical shell, boundary access.
  owner::Grant grant() const;
  Result<adapter::Host> admit(const owner::Grant& grant, adapter::Settings settings = {}) const;
  Result<adapter::Host> admit() const { return admit(grant()); }
  // Sends a cancel for the task at its current revision.
  void cancel() const;
  // The trace file's lines as JSON values.
  std::vector<nlohmann::ordered_json> trace(std::uint64_t run = 1) const;

 private:
  test_support::TempDir dir_;
  std::filesystem::path workspace_;
  std::filesystem::path store_;
  std::string task_id_;
};

// The steps of a trace whose extensions hold `key`, as their extension values.
std::vector<nlohmann::ordered_json> noted(const std::vector<nlohmann::ordered_json>& trace, std::string_view key);

}  // namespace quorb::task::host_support
