// The pellumbrix program's small front. Outside agents run `pellumbrix quorb-hook`
// once per tool call, so that mode must answer within a few milliseconds; loading
// the engine's shared libraries (libcurl's chain, OpenSSL, ICU, SQLite, ...) alone
// takes longer. The front therefore links only the hook program, the version line,
// the run's sandbox entry (the first program inside the wall, started by a hidden
// first word no task name can be) and the wall's front for git's configured programs
// (another hidden first word, which git starts for a filter or driver of the
// person's on an agent's worktree) and serves those itself; every other mode replaces
// the front with the engine, `pellumbrix-engine` in the front's own folder, with the
// same arguments.
// The link drops every shared library the front's code does not use (--as-needed).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pellumbrix/entry.h"
#include "pellumbrix/repository/hooks.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorb/identity.h"
#include "quorb_boundary/entry.h"
#include "quorb_boundary/git_wall.h"
#include "quorb_boundary/plan.h"

int main(int argc, char** argv) {
  if (argc >= 2 && argv[1] == quorb_boundary::plan::entry_word) return quorb_boundary::entry::main(argc - 2, argv + 2);
  if (argc >= 2 && argv[1] == quorb_boundary::git_wall::word) return quorb_boundary::git_wall::main(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "quorb-hook") == 0) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return pellumbrix::repository::hooks::main(args);
  }
  if (argc == 2 && pellumbrix::asks_for_version(std::vector<std::string>{argv[1]})) {
    const std::string line = quorb::identity::program_line(pellumbrix::program_name, pellumbrix::program_version) +
                             "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  std::string problem;
  if (auto self = platform::process::own_program()) {
    const std::filesystem::path engine = self->parent_path() / pellumbrix::engine_program_name;
    problem = platform::files::io_error_text(platform::process::replace_with(engine, argv));
    problem = "cannot start the engine " + engine.string() + ": " + problem;
  } else {
    problem = "cannot find its own program: " + platform::files::io_error_text(self.error());
  }
  const std::string line = "pellumbrix: " + problem + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 2;
}
