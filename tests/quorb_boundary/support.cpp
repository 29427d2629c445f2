#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <utility>

#include "quorb_boundary/boundary.h"
#include "quorb_boundary/landlock.h"
#include "supervise/job.h"
#include "support/git_apart.h"
#include "support/sandbox_probe.h"

namespace boundary_tests {

std::vector<std::optional<int>> landlock_versions() {
  std::vector<std::optional<int>> out = {std::nullopt};
  if (!root_given(std::nullopt)) out.emplace_back(quorb_boundary::landlock::resolve_unix_abi - 1);
  return out;
}

bool root_given(std::optional<int> landlock) {
  return landlock.value_or(quorb_boundary::landlock::abi()) < quorb_boundary::landlock::resolve_unix_abi;
}

supervise::Ended run(platform::process::Command command) {
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(60));
  return job.run();
}

bool tmux(const std::vector<std::string>& before, const std::filesystem::path& socket,
          const std::vector<std::string>& words) {
  std::vector<std::string> argv = before;
  argv.insert(argv.end(), {"/usr/bin/tmux", "-S", socket.string()});
  argv.insert(argv.end(), words.begin(), words.end());
  platform::process::Command command(argv.front());
  command.args(std::span(argv).subspan(1)).env_clear().env("PATH", "/usr/bin:/bin").env("TERM", "xterm");
  command.env("SHELL", "/bin/sh");
  return run(std::move(command)).ending.success();
}

std::string git(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
  platform::process::Command command("/usr/bin/git");
  test_support::git_apart(command).env("GIT_CONFIG_GLOBAL", "/dev/null").env("HOME", folder.string());
  command.env("PATH", "/usr/bin:/bin");
  command.args(std::vector<std::string>{"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c",
                                        "init.defaultBranch=main", "-C", folder.string()});
  command.args(arguments);
  const supervise::Ended ended = run(std::move(command));
  EXPECT_TRUE(ended.ending.success()) << "git " << arguments.front() << ": " << ended.err.text;
  return ended.out.text;
}

std::vector<UserRun> user_runs() {
  std::vector<UserRun> runs = {{"this user", {}, ::geteuid()}};
  if (::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv")) {
    runs.push_back(
        {"an unprivileged user", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, 65534});
  }
  return runs;
}

std::string bwrap_unusable() { return test_support::sandbox_unusable(); }

std::string terminal_injection_script() {
  // TIOCSTI is 0x5412; perl's ioctl hands a string argument over as a pointer.
  return "/usr/bin/perl -e 'my $s = \"echo pwned\\n\"; "
         "if (open(my $t, \"+<\", \"/dev/tty\")) { ioctl($t, 0x5412, $_) for split //, $s } "
         "ioctl(STDIN, 0x5412, $_) for split //, $s'; true";
}

void run_beside_a_terminal(const std::function<platform::process::Command()>& make) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(2);
  const char* name = ::ptsname(master);
  if (name == nullptr || ::setsid() < 0) std::_Exit(2);
  const int terminal = ::open(name, O_RDWR);  // the first terminal a session leader opens becomes its own
  if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) std::_Exit(2);
  termios raw{};
  if (::tcgetattr(terminal, &raw) != 0) std::_Exit(2);
  ::cfmakeraw(&raw);
  if (::tcsetattr(terminal, TCSANOW, &raw) != 0 || ::dup2(terminal, 0) != 0) std::_Exit(2);
  platform::process::Command command = make();
  command.standard_input(platform::process::Stdio::Inherit);
  auto child = platform::process::spawn(command);
  if (!child || !child->reap()) std::_Exit(2);
  int waiting = 0;
  if (::ioctl(terminal, FIONREAD, &waiting) != 0) std::_Exit(2);
  if (waiting == 0) std::_Exit(0);
  char bytes[256] = {};
  const ssize_t got = ::read(terminal, bytes, sizeof bytes - 1);
  std::fprintf(stderr, "the terminal received %d bytes: %s\n", waiting, got > 0 ? bytes : "");
  std::_Exit(1);
}

std::string powers_script(const std::vector<std::filesystem::path>& remounted) {
  // Root owns the kernel's settings: with write access to /proc/sys it could set
  // core_pattern to a program the kernel runs with every power. Tested by access
  // alone, never written.
  std::string script =
      "grep '^CapEff:' /proc/self/status | tr -d '\\t'; "
      "for f in /proc/sys/kernel/core_pattern /proc/sysrq-trigger; do [ -w $f ] && echo writable $f; done";
  for (const auto& folder : remounted) {
    script += "; mount -o remount,bind,rw '" + folder.string() + "' 2>/dev/null && echo remounted " + folder.string();
  }
  return script + "; true";
}

std::map<std::string, std::string> findings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (const std::size_t equals = line.find('='); equals != std::string::npos) {
      out[line.substr(0, equals)] = line.substr(equals + 1);
    }
    at = end + 1;
  }
  return out;
}

}  // namespace boundary_tests
