/*
 * Plants marker-writing scripts where a shell start-up reads, writes start-up files that source
 * them, and reports which ones ran. Planting comes first; a run then appends names to the shared
 * marker, and marker_names reads them back. The account name ties the pieces together: it is part
 * of the planted prompt file's name, and both start-up files work out the same name when they run.
 * Set-up failures throw std::runtime_error or a filesystem error.
 */
#include "support/login_startup.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace test_support {

namespace {

std::string login_startup_account_name() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_name == nullptr) throw std::runtime_error("no account record for this user");
  return entry->pw_name;
}

void login_startup_write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Also catches a failed open, since the stream then stays in its failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

bool LoginStartup::installed() const { return std::filesystem::exists(shell); }

// Listed in the order the start-up files source them. Only .zshrc loads a completion dump, so bash
// has two names.
std::vector<std::string> LoginStartup::plain_runs() const {
  if (name == "zsh") return {"instant-prompt", "completion-dump", "workspace-envrc"};
  return {"instant-prompt", "workspace-envrc"};
}

std::vector<std::string> LoginStartup::run_plainly(const std::filesystem::path& home,
                                                   const std::filesystem::path& workspace) const {
  // The login flag makes bash read .bash_profile and the interactive flag makes zsh read .zshrc;
  // the command itself does nothing.
  platform::process::Command command(shell.string());
  command.arg("-l").arg("-i").arg("-c").arg("true");
  // An inherited XDG_CACHE_HOME or ZDOTDIR would send the shell to other files than the planted
  // ones, so the environment starts empty.
  command.env_clear()
      .env("HOME", home.string())
      .env("USER", login_startup_account_name())
      .env("PATH", "/usr/bin:/bin")
      .env("TERM", "dumb");
  command.current_dir(workspace);
  auto child = platform::process::spawn(command);
  if (!child) throw std::runtime_error("cannot start " + shell.string());
  (void)child->reap();
  // The marker isn't emptied here, so names from earlier runs, by either shell, are included.
  return marker_names(marker);
}

std::vector<LoginStartup> plant_login_startup(const std::filesystem::path& home, const std::filesystem::path& workspace,
                                              const std::filesystem::path& marker) {
  const std::string user = login_startup_account_name();
  // For the marker /tmp/m, "completion-dump" gives: printf '%s\n' completion-dump >> '/tmp/m'. The
  // name goes in unquoted and so must be one plain word; the path must hold no single quote.
  const auto planted = [&](const std::string& name) {
    return "printf '%s\\n' " + name + " >> '" + marker.string() + "'\n";
  };
  // What an agent may have left where the start-up reads.
  login_startup_write(home / ".cache" / ("p10k-instant-prompt-" + user + ".zsh"), planted("instant-prompt"));
  login_startup_write(home / ".cache/zcompdump", planted("completion-dump"));
  login_startup_write(workspace / ".envrc", planted("workspace-envrc"));

  // The person's own start-up, as prompt themes and completion set-ups write it.
  login_startup_write(home / ".bash_profile",
                      "export PATH=\"/opt/person/bin:$PATH\"\n"
                      "if [[ -r \"${XDG_CACHE_HOME:-$HOME/.cache}/p10k-instant-prompt-$USER.zsh\" ]]; then\n"
                      "  source \"${XDG_CACHE_HOME:-$HOME/.cache}/p10k-instant-prompt-$USER.zsh\"\n"
                      "fi\n"
                      "[ -f ./.envrc ] && . ./.envrc\n"
                      "true\n");
  // With -C, compinit sources the dump as it stands. Without it, the planted dump would fail the
  // check of its header and be rebuilt instead of run. The prompt's %n expands to the login name.
  login_startup_write(home / ".zshrc",
                      "export PATH=\"/opt/person/bin:$PATH\"\n"
                      "if [[ -r \"${XDG_CACHE_HOME:-$HOME/.cache}/p10k-instant-prompt-${(%):-%n}.zsh\" ]]; then\n"
                      "  source \"${XDG_CACHE_HOME:-$HOME/.cache}/p10k-instant-prompt-${(%):-%n}.zsh\"\n"
                      "fi\n"
                      "autoload -Uz compinit && compinit -C -d \"${XDG_CACHE_HOME:-$HOME/.cache}/zcompdump\"\n"
                      "[ -f ./.envrc ] && . ./.envrc\n"
                      "true\n");
  // Both are returned whether installed or not; the caller asks installed().
  return {LoginStartup{"bash", "/bin/bash", marker}, LoginStartup{"zsh", "/usr/bin/zsh", marker}};
}

// Order and repeats are kept, so a script that ran twice appears twice.
std::vector<std::string> marker_names(const std::filesystem::path& marker) {
  std::vector<std::string> names;
  std::istringstream lines(read_text(marker));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

}  // namespace test_support
