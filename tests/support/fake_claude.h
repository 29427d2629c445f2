#pragma once
// The scripted stand-in for the `claude` program (fake_claude/fake_claude.js, run by
// Node): a test writes the steps it should take, starts it as the client would, and
// afterwards reads back how it was started and every line it received. See the
// script's head for the steps. One per test; the files live in the test's folder.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The Node program found on PATH when the test started (absolute), so that fakes
// still run when a test empties PATH.
std::string node_program();

class FakeClaude {
 public:
  // Writes the steps (a JSON array) into `folder`.
  FakeClaude(const std::filesystem::path& folder, std::string_view steps_json);

  // The script itself: a program path ending in ".js" for a JavaScript runtime.
  static std::filesystem::path script();
  // An executable named `claude` in `folder` that runs the fake (from a copy of the
  // script in `folder`).
  std::filesystem::path install_as(const std::filesystem::path& folder, std::string_view name = "claude") const;
  // The variables that tell the fake its steps and where to record.
  std::map<std::string, std::string> env() const;

  // {"argv", "env", "cwd", "pid"} of the start; null before it.
  nlohmann::ordered_json start() const;
  // The lines it read from standard input, in order.
  std::vector<nlohmann::ordered_json> received() const;
  // Every record entry, in order.
  std::vector<nlohmann::ordered_json> records() const;

 private:
  std::filesystem::path steps_;
  std::filesystem::path record_;
};

}  // namespace test_support
