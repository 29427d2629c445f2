#pragma once
// `pellumbrix kb ...` (or another mode) as a process, the way a person runs it: a clean environment
// with HOME at the test's folder, the system's PATH and the variables given, its
// streams captured.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "supervise/job.h"

namespace kb_process {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// `program mode words...`, e.g. the engine's `xp` mode.
inline Ran run_mode(const std::string& program, const std::string& mode, const std::filesystem::path& home,
                    const std::vector<std::string>& words,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    const std::string& path = "/usr/bin:/bin") {
  platform::process::Command command(program);
  command.arg(mode).args(words).env_clear().env("HOME", home.string()).env("PATH", path);
  for (const auto& [name, value] : env) command.env(name, value);
  supervise::job::Job job(std::move(command));
  job.limits.memory = std::nullopt;
  job.limits.timeout = std::chrono::seconds(60);
  job.limits.output = 1 << 20;
  const supervise::Ended ended = job.run();
  return {ended.ending.code().value_or(-1), ended.out.text, ended.err.text};
}

inline Ran run(const std::filesystem::path& home, const std::vector<std::string>& words,
               const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::string& path = "/usr/bin:/bin") {
  return run_mode(PELLUMBRIX_BIN, "kb", home, words, env, path);
}

}  // namespace kb_process
