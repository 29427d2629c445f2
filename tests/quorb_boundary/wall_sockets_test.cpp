// Below Landlock's socket rule, a socket a server outside made in the agent's
// worktree before it started is covered, and the agent can neither remove, replace
// nor unmount the cover, as root and as an unprivileged user.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/process.h"
#include "quorb_boundary/landlock.h"
#include "support.h"
#include "wall_person.h"

namespace {

namespace fs = std::filesystem;

// Asks the terminal server at "$1" to run a command that leaves "$2", then tries to
// take the cover off its socket.
constexpr std::string_view wall_sockets_script = R"sh(s="$1"; marker="$2"
try() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "$n=done"; else echo "$n=refused"; fi; }
try tmux /usr/bin/tmux -S "$s" new-window -d "echo inside > '$marker'"
try rm rm -f "$s"
echo x > "$s.other"
try mv_over mv -f "$s.other" "$s"
try mv_away mv -f "$s" "$s.moved"
try umount umount "$s"
try umount_lazily umount -l "$s"
try own_namespace unshare -Urm sh -c "umount '$s'"
)sh";

// The server's socket bound by its absolute path, or by a relative one (`tmux -S
// tmux.sock` in the worktree), which the kernel lists without its folder.
TEST(WallSockets, ASocketInTheWorktreeAtTheStartIsCoveredForGoodBeforeLandlock9) {
  REQUIRE_BWRAP();
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  for (const boundary_tests::UserRun& user : boundary_tests::user_runs()) {
    for (const bool relative : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", user.who, relative ? "bound at a relative path" : "bound at its path"));
      const boundary_tests::WallPerson at;
      const fs::path socket = at.workspace / "tmux.sock";
      const auto tmux = [&](const std::vector<std::string>& words) {
        return boundary_tests::tmux(user.before, socket, words);
      };
      // The person's terminal server, whose socket lies in the worktree.
      if (relative) {
        std::vector<std::string> argv = user.before;
        argv.insert(argv.end(), {"/usr/bin/tmux", "-S", "tmux.sock", "new-session", "-d", "/bin/sleep 600"});
        platform::process::Command command(argv.front());
        command.args(std::span(argv).subspan(1)).env_clear().env("PATH", "/usr/bin:/bin").env("TERM", "xterm");
        command.env("SHELL", "/bin/sh").current_dir(at.workspace);
        ASSERT_TRUE(boundary_tests::run(std::move(command)).ending.success());
      } else {
        ASSERT_TRUE(tmux({"new-session", "-d", "/bin/sleep 600"}));
      }
      ASSERT_TRUE(tmux({"run-shell", fmt::format("echo outside > '{}'", (at.root / "outside-marker").string())}));
      ASSERT_TRUE(fs::exists(at.root / "outside-marker")) << "the server outside runs what it is asked";
      const fs::path marker = at.root / "marker";
      const auto system = at.system(std::to_string(quorb_boundary::landlock::resolve_unix_abi - 1));
      const supervise::Ended ended = at.run(
          user, at.reach(quorb_boundary::privacy::Agent::claude, {}), "/bin/sh",
          {"-c", std::string(wall_sockets_script), "probe", socket.string(), marker.string()}, system);
      const std::map<std::string, std::string> expected = {{"tmux", "refused"},         {"rm", "refused"},
                                                           {"mv_over", "refused"},      {"mv_away", "refused"},
                                                           {"umount", "refused"},       {"umount_lazily", "refused"},
                                                           {"own_namespace", "refused"}};
      EXPECT_EQ(boundary_tests::findings(ended.out.text), expected) << ended.err.text;
      EXPECT_FALSE(fs::exists(marker)) << "the terminal server ran the agent's command outside";
      // The server and its socket are as they were outside.
      struct stat st {};
      EXPECT_TRUE(::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
      EXPECT_TRUE(tmux({"kill-server"}));
    }
  }
}

}  // namespace
