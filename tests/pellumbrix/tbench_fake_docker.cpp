/*
 * Installs a bash script named `docker` in a temporary folder and reads back what it recorded. The
 * script numbers its runs through a count file, appends the arguments to `calls` and saves the
 * environment as `env-N`, all before it sources the test's snippet. The readers parse these files
 * afresh on every call, so a test can look between two steps.
 */
#include "tbench_fake_docker.h"

#include <fmt/format.h>

#include "support/fake_program.h"

namespace tbench_test {

FakeDocker::FakeDocker(std::string_view answers) {
  const auto& d = temp_.path();
  std::filesystem::create_directories(d / "tmp");
  test_support::fake_program(d / "bin", "docker",
                             fmt::format("#!/bin/bash\n"
                                         "FAKE='{0}'\n"
                                         "n=$(cat \"$FAKE/count\" 2>/dev/null || echo 0)\n"
                                         "echo $((n + 1)) > \"$FAKE/count\"\n"
                                         "{{ printf '%s\\037' \"$@\"; printf '\\036'; }} >> \"$FAKE/calls\"\n"
                                         "env -0 > \"$FAKE/env-$n\"\n"
                                         "[ -f \"$FAKE/answers.sh\" ] && . \"$FAKE/answers.sh\"\n"
                                         "exit 0\n",
                                         d.string()));
  // The script itself needs bash, cat and env, hence the two system folders after the fake's own.
  env_.set("PATH", (d / "bin").string() + ":/usr/bin:/bin").set("TMPDIR", (d / "tmp").string());
  if (!answers.empty()) answer(answers);
}

void FakeDocker::answer(std::string_view bash) const { temp_.write("answers.sh", bash); }

std::vector<std::vector<std::string>> FakeDocker::calls() const {
  const std::string log = test_support::read_text(dir() / "calls");
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> current;
  std::string arg;
  for (const char c : log) {
    // Byte 037 ends an argument and 036 ends a call, so empty arguments and arguments with spaces
    // or newlines come back unchanged.
    if (c == '\037') {
      current.push_back(std::move(arg));
      arg.clear();
    } else if (c == '\036') {
      calls.push_back(std::move(current));
      current.clear();
    } else {
      arg.push_back(c);
    }
  }
  return calls;
}

std::map<std::string, std::string> FakeDocker::environment(std::size_t index) const {
  const std::string text = test_support::read_text(dir() / ("env-" + std::to_string(index)));
  std::map<std::string, std::string> env;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    // A last entry without its closing NUL runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    const std::string_view entry(text.data() + at, end - at);
    const std::size_t equals = entry.find('=');
    // The first equals sign splits the entry, so a value may contain more of them.
    if (equals != std::string_view::npos)
      env[std::string(entry.substr(0, equals))] = std::string(entry.substr(equals + 1));
    at = end + 1;
  }
  return env;
}

std::vector<std::string> joined(const std::vector<std::vector<std::string>>& calls) {
  std::vector<std::string> lines;
  for (const auto& call : calls) lines.push_back(fmt::format("{}", fmt::join(call, " ")));
  return lines;
}

}  // namespace tbench_test
