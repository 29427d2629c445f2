/*
 * Runs a scripted program in place of a real one and reads back what it saw. The constructor
 * writes the steps file, `install_as` makes the executable, and `env` gives the child the paths of
 * the steps and the record. The two sides share only these files: `start` and `received` read the
 * record afresh through `records`, so they show what was written up to that moment.
 */
#include "support/fake_claude.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/fake_program.h"
#include "support/paths.h"

namespace test_support {

std::string node_program() {
  // The search runs on the first call and its result is kept, so a later change to PATH does not
  // alter it.
  static const std::string found = [] {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // With no colon left, `colon` is npos and the substring is the whole rest. An empty entry
      // gives the relative path "node", which the absolute check below passes over.
      const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / "node";
      if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return std::string("/usr/bin/node");
  }();
  return found;
}

FakeClaude::FakeClaude(const std::filesystem::path& folder, std::string_view steps_json)
    : steps_(folder / "fake-claude-steps.json"), record_(folder / "fake-claude-record.jsonl") {
  std::filesystem::create_directories(folder);
  std::ofstream(steps_, std::ios::binary | std::ios::trunc) << steps_json;
}

std::filesystem::path FakeClaude::script() {
  return std::filesystem::path(source_dir) / "tests/support/fake_claude/fake_claude.js";
}

std::filesystem::path FakeClaude::install_as(const std::filesystem::path& folder, std::string_view name) const {
  // The script beside the program, in the program's own folder, which a sandbox that
  // starts the program shows it wherever the source tree lies.
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "fake_claude.js";
  std::filesystem::copy_file(script(), copy, std::filesystem::copy_options::overwrite_existing);
  return fake_program(folder, name, "exec '" + node_program() + "' '" + copy.string() + "' \"$@\"");
}

std::map<std::string, std::string> FakeClaude::env() const {
  return {{"FAKE_CLAUDE_STEPS", steps_.string()}, {"FAKE_CLAUDE_RECORD", record_.string()}};
}

std::vector<nlohmann::ordered_json> FakeClaude::records() const {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a line that is not whole JSON into a discarded value;
    // `contains` is false for it, so `start` and `received` skip it.
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
  }
  return out;
}

nlohmann::ordered_json FakeClaude::start() const {
  for (auto& entry : records()) {
    if (entry.contains("start")) return entry["start"];
  }
  return nullptr;
}

std::vector<nlohmann::ordered_json> FakeClaude::received() const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& entry : records()) {
    if (entry.contains("stdin")) out.push_back(entry["stdin"]);
  }
  return out;
}

}  // namespace test_support
