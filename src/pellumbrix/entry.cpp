#include "pellumbrix/entry.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "knowledge/cli.h"
#include "pellumbrix/repository/hooks.h"
#include "platform/process.h"
#include "quorb/identity.h"

namespace pellumbrix {
namespace {

void write_to(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// The name of the mode an argument list asks for, for the "not available" line.
std::string_view mode_of(std::span<const std::string> args) {
  if (args.empty()) return "benchmark run";
  const std::string& first = args[0];
  if (first == "quorb-hook") return "quorb-hook";
  if (first == "repository") return "repository";
  if (first == "issue-flow") return "issue-flow";
  if (first == "xp") return "xp";
  return "benchmark run";
}

// `kb ...`: the study commands and the sharing commands are the entry's own; every
// other kb command goes to the knowledge command line.
int knowledge_mode(std::span<const std::string> words) {
  knowledge::cli::Outcome outcome;
  if (!words.empty() && words[0] == "study") {
    outcome = std::unexpected(knowledge::cli::not_available("study"));
  } else if (!words.empty() && knowledge::cli::is_sharing_command(words[0])) {
    // Their options are the kb options; the commands come with knowledge sharing.
    auto options = knowledge::cli::parse(words.subspan(1));
    outcome = options ? knowledge::cli::Outcome(std::unexpected(knowledge::cli::not_available(words[0])))
                      : knowledge::cli::Outcome(std::unexpected(options.error().display()));
  } else {
    outcome = knowledge::cli::run(words);
  }
  std::fflush(stdout);
  if (outcome) return *outcome;
  write_to(stderr, outcome.error() + "\n");
  return 2;
}

}  // namespace

std::filesystem::path hook_program() {
  auto self = platform::process::own_program();
  if (!self) return std::filesystem::path(program_name);
  if (self->filename() == engine_program_name) {
    const std::filesystem::path front = self->parent_path() / program_name;
    std::error_code error;
    if (std::filesystem::is_regular_file(front, error)) return front;
  }
  return *self;
}

int run(std::span<const std::string> args) {
  if (!args.empty() && args[0] == "quorb-hook") return repository::hooks::main(args.subspan(1));
  if (args.size() == 1 && args[0] == "--version") {
    const std::string line = quorb::identity::program_line(program_name, program_version) + "\n";
    write_to(stdout, line);
    return 0;
  }
  if (!args.empty() && args[0] == "kb") return knowledge_mode(args.subspan(1));
  const std::string message =
      fmt::format("pellumbrix: the {} mode is not available in this build\n", mode_of(args));
  write_to(stderr, message);
  return 2;
}

}  // namespace pellumbrix
