#pragma once
// What the local runner reads of the issue flow's record of a task: whether the
// flow has finished, and where its stop marker lies. Any thread may call these.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorb::task::issue_run {

inline constexpr std::string_view flow_schema = "velquarine.quorb.issue-run.v1";

// The fields read here of `local/<task>.issue.json`; its other keys are the flow's.
struct Flow {
  std::string task;
  bool finished = false;
};

// None when the file cannot be read or parsed, names another schema or task.
std::optional<Flow> load(const std::filesystem::path& store, std::string_view task);
// `local/<task>.issue-stop`: the flow stops when it exists.
std::filesystem::path stop_path(const std::filesystem::path& store, std::string_view task);

}  // namespace quorb::task::issue_run
