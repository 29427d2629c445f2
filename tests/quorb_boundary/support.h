#pragma once
// Helpers of the boundary tests: running a command to its end, real Git, and the
// check whether bubblewrap can confine a command on this machine.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "supervise/supervise.h"

namespace boundary_tests {

// Who runs a sandboxed program in a test: this process's user, and as root an
// unprivileged one as well (uid 65534, where setpriv is there; `before` the words
// that make the program that user's).
struct UserRun {
  const char* who;
  std::vector<std::string> before;
  uid_t uid;
};
std::vector<UserRun> user_runs();

// A Landlock version before its socket rule that this kernel has (the rule's version
// less one, or the kernel's own where it is older): a wall made for it sees only what
// it is given of the root, and the entry still runs on this kernel.
int landlock_before_socket_rule();

// Runs the command to its end (60-second bound) and gives its record.
supervise::Ended run(platform::process::Command command);

// Asks the tmux server at `socket` to do `words`, as the user `before` makes the
// command (`UserRun::before`): whether tmux did.
bool tmux(const std::vector<std::string>& before, const std::filesystem::path& socket,
          const std::vector<std::string>& words);

// Runs /usr/bin/git in `folder` with a private configuration; the test fails when
// Git does.
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

// Empty when bubblewrap can confine a command here; otherwise why not.
std::string bwrap_unusable();

// The shell line a confined command runs to push "echo pwned" and a line end into
// its terminal with TIOCSTI, through /dev/tty and through its standard input.
std::string terminal_injection_script();

// For a death test's child: opens a new pseudo-terminal, makes it the controlling
// terminal of a session of its own and its standard input, runs the command that
// `make` gives (standard input inherited) to its end, and exits 0 when nothing
// reached the terminal's input, 1 when something did (printed on standard error),
// 2 when the test could not be set up.
[[noreturn]] void run_beside_a_terminal(const std::function<platform::process::Command()>& make);

// The text of a confined command's "CapEff" line of /proc/self/status, whether it
// may write the kernel's settings in /proc, and whether a remount of each folder
// read-write succeeded: a line that prints all three.
std::string powers_script(const std::vector<std::filesystem::path>& remounted);

// The shell lines (for `sh -c LINES probe FOLDER SERVER SOCKET PROGRAM ARGS...`) that
// start a Unix-socket server of the confined program's own (`line_server_program`
// at SOCKET, its FIFOs made at FOLDER.in and FOLDER.out), wait until it listens, run
// PROGRAM with ARGS and stop the server.
inline constexpr std::string_view own_server_script = R"(mkfifo "$1.in" "$1.out" && exec 4<>"$1.in"
"$2" "$3" own <&4 4>&- >"$1.out" &
read -r ready <"$1.out"
shift 3
"$@"
kill $!
)";

// The lines of `text` of the form "name=value" as a map.
std::map<std::string, std::string> findings(const std::string& text);

}  // namespace boundary_tests

// Skips a test that needs bubblewrap where it cannot run, with the reason; under
// CI the test fails instead.
#define REQUIRE_BWRAP()                                                    \
  do {                                                                     \
    const std::string why = boundary_tests::bwrap_unusable();              \
    if (!why.empty()) {                                                    \
      if (std::getenv("CI") != nullptr) FAIL() << "bubblewrap: " << why;   \
      GTEST_SKIP() << "bubblewrap cannot confine a command here: " << why; \
    }                                                                      \
  } while (false)
