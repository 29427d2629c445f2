#pragma once
// A person's shell start-up as it is commonly written (a prompt's instant-start
// preamble, a completion dump, a project's .envrc sourced from the folder the shell
// starts in), with a script planted in each place an agent may write that the
// start-up could read: `~/.cache` and the workspace. Each planted script appends its
// name to a marker file, so a test sees which ran. The start-up itself puts
// /opt/person/bin first on PATH, so a test also sees that the person's own settings
// still come through.
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct LoginStartup {
  std::string name;              // "bash" or "zsh"
  std::filesystem::path shell;   // the shell's program
  std::filesystem::path marker;  // where planted scripts write their names

  // Whether the shell is installed.
  bool installed() const;
  // Runs the shell as a login, interactive shell, plainly (HOME at `home`, started in
  // `workspace`), so the test can show the planted scripts do run when nothing keeps
  // them out of sight. The names the marker holds afterwards.
  std::vector<std::string> run_plainly(const std::filesystem::path& home, const std::filesystem::path& workspace) const;
  // What a plain run leaves in the marker: the instant prompt, zsh's completion dump
  // and the workspace's .envrc.
  std::vector<std::string> plain_runs() const;
};

// Writes the start-up files of both shells into `home` and plants the scripts under
// `home`/.cache (for the account's login name) and in `workspace`; gives the two
// shells, which share `marker`.
std::vector<LoginStartup> plant_login_startup(const std::filesystem::path& home, const std::filesystem::path& workspace,
                                              const std::filesystem::path& marker);

// The names the marker holds (none when it is missing).
std::vector<std::string> marker_names(const std::filesystem::path& marker);

}  // namespace test_support
