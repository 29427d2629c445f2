#include "pellumbrix/entry.h"

#include <fmt/format.h>

#include <cstdio>

#include "quorb/identity.h"

namespace pellumbrix {
namespace {

// The name of the mode an argument list asks for, for the "not available" line.
std::string_view mode_of(std::span<const std::string> args) {
  if (args.empty()) return "benchmark run";
  const std::string& first = args[0];
  if (first == "quorb-hook") return "quorb-hook";
  if (first == "repository") return "repository";
  if (first == "issue-flow") return "issue-flow";
  if (first == "kb") return "kb";
  if (first == "xp") return "xp";
  return "benchmark run";
}

}  // namespace

int run(std::span<const std::string> args) {
  if (args.size() == 1 && args[0] == "--version") {
    const std::string line = quorb::identity::program_line(program_name, program_version) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  const std::string message =
      fmt::format("pellumbrix: the {} mode is not available in this build\n", mode_of(args));
  std::fwrite(message.data(), 1, message.size(), stderr);
  return 2;
}

}  // namespace pellumbrix
