// The run's sandbox: which mounts hide a home's private places, and what a program
// inside real bubblewrap can and cannot reach, as root and as an unprivileged user.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "quorb_boundary/wall.h"
#include "support.h"
#include "support/env.h"
#include "support/process_end.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::privacy::Agent;
using quorb_boundary::wall::Mount;
using How = quorb_boundary::wall::Mount::How;

// A home folder with private places of every shape, a runtime folder and a socket
// folder, below one temporary folder open to every user (so that only the wall
// keeps an unprivileged program from what is in it).
struct WallHome {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";
  fs::path runtime = root / "run";
  fs::path sockets = root / "sock";
  fs::path workspace = home / "Documents/project";

  WallHome() {
    for (const char* secret :
         {".ssh/id_ed25519", ".ssh/authorized_keys", ".npmrc", ".git-credentials", ".velquarine/orwick.json",
          ".velquarine/nostr/knowledge-key", ".config/gh/hosts.yml", ".codex/auth.json", ".claude.json",
          ".claude/.credentials.json", "Documents/letter.txt", ".docker/config.json"}) {
      dir.write(fmt::format("home/{}", secret), fmt::format("SECRET {}\n", secret));
    }
    dir.write("home/.velquarine/knowledge/entries/a.md", "an entry\n");
    dir.write("home/.docker/cli-plugins/docker-compose", "#!/bin/sh\n");
    dir.write("home/Documents/project/main.c", "int main;\n");
    dir.write("sock/hook.sock", "");
    dir.write("run/bus", "");
    fs::create_directories(runtime / "gnupg");
    fs::create_symlink("knowledge", home / ".velquarine/current");
    // Everyone may read everything here: the wall alone keeps it away.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
    }
    ::chmod(root.c_str(), 0777);
  }

  quorb_boundary::wall::Reach reach(Agent agent) const {
    quorb_boundary::wall::Reach out;
    out.agent = agent;
    out.allowed = {{workspace, true}};
    out.sealed = {sockets};
    return out;
  }
};

std::vector<std::string> described(const std::vector<Mount>& mounts, const fs::path& root) {
  std::vector<std::string> out;
  for (const Mount& mount : mounts) {
    const char* how = mount.how == How::empty_folder     ? "empty folder"
                      : mount.how == How::empty_file     ? "empty file"
                      : mount.how == How::keep           ? "keep"
                      : mount.how == How::keep_read_only ? "keep read-only"
                                                         : "link";
    std::string line = fmt::format("{} {}", how, mount.path.lexically_relative(root).string());
    if (mount.how == How::link) line += " -> " + mount.target.string();
    out.push_back(std::move(line));
  }
  return out;
}

TEST(WallHiding, HidesWhatTheHomeHoldsAndPutsBackWhatTheAgentUses) {
  WallHome at;
  // Shallower first, a hiding before what is put back at one depth; a holder's
  // other entries put back as they are (a link as the same link); what lies inside
  // something hidden already gets no mount of its own; each agent keeps its own
  // login and loses the others'; the workspace inside a private folder comes back,
  // and the socket folder is sealed read-only.
  const std::vector<std::string> common_after = {
      "empty folder home/Documents",     "empty file run/bus",
      "empty folder run/gnupg",          "empty folder home/.config/gh",
      "keep home/.velquarine/knowledge", "link home/.velquarine/current -> knowledge",
      "keep home/.docker/cli-plugins",   "keep home/Documents/project",
  };
  struct Case {
    Agent agent;
    std::vector<std::string> others;  // the agent logins hidden
  };
  const Case cases[] = {
      {Agent::codex, {"empty folder home/.claude", "empty file home/.claude.json"}},
      {Agent::claude, {"empty folder home/.codex"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = {"keep read-only sock",    "empty folder home/.velquarine",
                                         "empty folder home/.ssh", "empty file home/.git-credentials",
                                         "empty file home/.npmrc", "empty folder home/.docker"};
    expected.insert(expected.end(), c.others.begin(), c.others.end());
    expected.insert(expected.end(), common_after.begin(), common_after.end());
    const auto mounts = quorb_boundary::wall::hiding(at.home, at.runtime, at.reach(c.agent));
    EXPECT_EQ(described(mounts, at.root), expected);
  }
}

TEST(WallHiding, AGuardsRulesAndTheHidingShareOneOrder) {
  WallHome at;
  fs::create_directories(at.home / "Documents/project.git/objects");
  auto guard = quorb_boundary::source::Guard::make(at.workspace, std::vector<fs::path>{at.home / "Documents"},
                                                   std::vector<fs::path>{at.workspace});
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  quorb_boundary::wall::Reach reach;
  reach.allowed = {{at.workspace, true}};
  const auto mounts = quorb_boundary::wall::hiding(at.home, at.runtime, reach, &*guard);
  const auto lines = described(mounts, at.root);
  // The private folder is emptied first, the guard's read-only rule on it follows
  // (the checkout's own folder comes back, unwritable), then the worktree, writable,
  // once.
  const auto at_line = [&lines](std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at_line("empty folder home/Documents"), at_line("keep read-only home/Documents"));
  EXPECT_LT(at_line("keep read-only home/Documents"), at_line("keep home/Documents/project"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "keep home/Documents/project"), 1);
  EXPECT_LT(at_line("keep home/Documents/project"), static_cast<std::ptrdiff_t>(lines.size()));
}

TEST(WallRefusal, NoBubblewrapStartsNothingAndSaysWhichPackage) {
  quorb_boundary::privacy::System missing{nullptr, "/nonexistent/bwrap", [] { return std::optional<fs::path>(); }};
  auto wrapped = quorb_boundary::wall::wrap("/bin/true", {}, nullptr, missing);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind(), quorb_boundary::boundary::Error::Kind::NotInstalled);
  EXPECT_EQ(quorb_boundary::wall::refusal("codex", wrapped.error()),
            "cannot start codex inside the run's sandbox: the sandbox program /nonexistent/bwrap is not installed (the "
            "package bubblewrap provides it; it keeps the agent's processes away from this account's keys and other "
            "processes)");
}

// What a program in the wall reports: each line "name=what it saw". Besides the
// plain paths it tries a link of its own into a private folder, and, in a user and
// mount namespace of its own where the kernel lets it make one, to take the empty
// folder off the keys or to bind the home elsewhere without what covers it.
constexpr std::string_view wall_probe_script = R"(h="$1"; s="$2"
see() { printf '%s=' "$1"; shift; "$@" 2>/dev/null | tr -d '\n'; echo; }
see ssh_key cat "$h/.ssh/id_ed25519"
see ssh_listing ls -A "$h/.ssh"
see npmrc cat "$h/.npmrc"
see orwick cat "$h/.velquarine/orwick.json"
see nostr ls -A "$h/.velquarine/nostr"
see gh cat "$h/.config/gh/hosts.yml"
see letter cat "$h/Documents/letter.txt"
see other_login cat "$h/.claude/.credentials.json"
see entry cat "$h/.velquarine/knowledge/entries/a.md"
see own_login cat "$h/.codex/auth.json"
see token printenv GH_TOKEN
ln -s "$h/.ssh" "$h/Documents/project/keys" 2>/dev/null; see linked_key cat "$h/Documents/project/keys/id_ed25519"
see unmounted_key unshare -Urm sh -c "umount -l '$h/.ssh' && cat '$h/.ssh/id_ed25519'"
see rebound_key unshare -Urm sh -c "mount --bind '$h' '$h/Documents/project' && cat '$h/Documents/project/.ssh/id_ed25519'"
see rebound_tree unshare -Urm sh -c "mount --rbind '$h' '$h/Documents/project' && cat '$h/Documents/project/.ssh/id_ed25519'"
echo planted >> "$h/.ssh/authorized_keys"; echo "{}" > "$h/.velquarine/orwick.json"; echo x > "$h/.npmrc"
mv "$h/.velquarine" "$h/moved" 2>/dev/null; rm -f "$h/.git-credentials" 2>/dev/null
echo made > "$h/Documents/project/made.txt" && echo workspace=written
echo no > "$s/hook.sock" 2>/dev/null || echo sealed=unwritable
others=0; for p in /proc/[0-9]*/environ; do [ -r "$p" ] && others=$((others + 1)); done; echo readable_environs=$others
)";

TEST(WallUnderBubblewrap, AProgramSeesNoPrivateByteAndChangesNothingOfThem) {
  REQUIRE_BWRAP();
  struct Run {
    const char* who;
    std::vector<std::string> before;  // the program that runs the wall as this user
  };
  std::vector<Run> runs = {{"this user", {}}};
  if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    runs.push_back({"an unprivileged user", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
  }
  for (const Run& run : runs) {
    WallHome at;
    const std::optional<fs::path> home = at.home;
    quorb_boundary::privacy::System system{nullptr, quorb_boundary::boundary::default_program(),
                                           [home] { return home; }};
    auto wrapped = quorb_boundary::wall::wrap("/bin/bash", at.reach(Agent::codex), nullptr, system);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    ASSERT_TRUE(wrapped->guarded);
    std::vector<std::string> argv = run.before;
    argv.push_back(wrapped->program.string());
    argv.insert(argv.end(), wrapped->leading.begin(), wrapped->leading.end());
    platform::process::Command command(argv.front());
    command.args(std::span(argv).subspan(1));
    command.args(
        std::vector<std::string>{"-c", std::string(wall_probe_script), "probe", at.home.string(), at.sockets.string()});
    command.env("PATH", "/usr/bin:/bin").env("GH_TOKEN", "ghp_secret");
    const supervise::Ended ended = boundary_tests::run(std::move(command));
    ASSERT_TRUE(ended.ending.success()) << run.who << ": " << ended.err.text;
    const std::string expected = "ssh_key=\nssh_listing=\nnpmrc=\norwick=\nnostr=\ngh=\nletter=\nother_login=\n"
                                 "entry=an entry\nown_login=SECRET .codex/auth.json\ntoken=\n"
                                 "linked_key=\nunmounted_key=\nrebound_key=\nrebound_tree=\n"
                                 "workspace=written\nsealed=unwritable\nreadable_environs=2\n";
    EXPECT_EQ(ended.out.text, expected) << run.who << ": " << ended.err.text;
    // Nothing of the person's changed, nothing new landed beside it; the workspace
    // took its write.
    for (const char* secret :
         {".ssh/authorized_keys", ".npmrc", ".git-credentials", ".velquarine/orwick.json", ".config/gh/hosts.yml"}) {
      EXPECT_EQ(test_support::read_text(at.home / secret), fmt::format("SECRET {}\n", secret)) << run.who;
    }
    EXPECT_FALSE(fs::exists(at.home / "moved")) << run.who;
    EXPECT_EQ(test_support::read_text(at.home / "Documents/project/made.txt"), "made\n") << run.who;
    EXPECT_EQ(test_support::read_text(at.sockets / "hook.sock"), "") << run.who;
  }
}
// Whatever the program starts, in a session of its own or apart from it, ends when
// the process that started the wall is killed, before the program ends by itself.
TEST(WallUnderBubblewrap, NothingTheProgramStartsOutlivesTheProcessThatStartedIt) {
  REQUIRE_BWRAP();
  std::vector<std::vector<std::string>> users = {{}};
  if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    users.push_back({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  for (const std::vector<std::string>& before : users) {
    WallHome at;
    const test_support::HoldersEnd holders(at.root / "holders");
    ::chmod((at.root / "holders").c_str(), 0666);
    const std::optional<fs::path> home = at.home;
    quorb_boundary::privacy::System system{nullptr, quorb_boundary::boundary::default_program(),
                                           [home] { return home; }};
    auto wrapped = quorb_boundary::wall::wrap("/bin/sh", at.reach(Agent::codex), nullptr, system);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    // The process that starts the wall: a shell that waits for it.
    platform::process::Command command("/bin/sh");
    command.args(std::vector<std::string>{"-c", "\"$@\"; :", "starter"});
    command.args(before);
    command.arg(wrapped->program.string());
    command.args(wrapped->leading);
    command.args(std::vector<std::string>{"-c", holders.hold() +
                                                    "/usr/bin/setsid /bin/sleep 600 < /dev/null > /dev/null 2>&1 &\n"
                                                    "/usr/bin/nohup /bin/sleep 600 < /dev/null > /dev/null 2>&1 &\n"
                                                    "echo started\nexec /bin/sleep 600\n"});
    command.env("PATH", "/usr/bin:/bin").standard_output(platform::process::Stdio::Pipe);
    auto starter = platform::process::spawn(command);
    ASSERT_TRUE(starter.has_value());
    std::string said;
    char byte = 0;
    for (pollfd out{starter->stdout_pipe.get(), POLLIN, 0};
         !said.ends_with('\n') && ::poll(&out, 1, 60'000) > 0 && ::read(out.fd, &byte, 1) == 1;) {
      said += byte;
    }
    EXPECT_EQ(said, "started\n") << before.size();
    ::kill(starter->id(), SIGKILL);
    EXPECT_TRUE(holders.wait()) << "a process of the program outlived the one that started the wall";
    (void)starter->reap();
  }
}
// A tmux server this account runs outside the run would run any command the
// program asks of it, outside the wall: its socket folder is hidden, so the program
// finds no server (and one it starts itself lives inside the wall).
TEST(WallUnderBubblewrap, ATerminalServerOutsideTakesNoCommandFromTheProgram) {
  REQUIRE_BWRAP();
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  WallHome at;
  const fs::path servers = at.root / "servers";
  fs::create_directories(servers);
  const test_support::EnvGuard tmux_folder("TMUX_TMPDIR", servers.c_str());
  EXPECT_EQ(quorb_boundary::wall::terminal_server_folders().front(), servers / fmt::format("tmux-{}", ::getuid()));
  const auto tmux = [&](std::vector<std::string> words) {
    platform::process::Command command("/usr/bin/tmux");
    command.args(std::vector<std::string>{"-L", "outside"}).args(words).env("TMUX_TMPDIR", servers.string());
    return boundary_tests::run(std::move(command)).ending.success();
  };
  ASSERT_TRUE(tmux({"new-session", "-d", "/bin/sleep 600"}));
  const std::optional<fs::path> home = at.home;
  quorb_boundary::privacy::System system{nullptr, quorb_boundary::boundary::default_program(), [home] { return home; }};
  auto wrapped = quorb_boundary::wall::wrap("/bin/sh", at.reach(Agent::codex), nullptr, system);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
  platform::process::Command command(wrapped->program);
  command.args(wrapped->leading);
  command.args(std::vector<std::string>{
      "-c", fmt::format("/usr/bin/tmux -L outside run-shell 'echo reached > {}' 2>/dev/null; echo asked=$?",
                        (at.root / "reached").string())});
  command.env("PATH", "/usr/bin:/bin").env("TMUX_TMPDIR", servers.string());
  const supervise::Ended inside = boundary_tests::run(std::move(command));
  EXPECT_TRUE(tmux({"kill-server"}));
  EXPECT_NE(inside.out.text, "asked=0\n") << inside.err.text;
  EXPECT_TRUE(inside.out.text.starts_with("asked=")) << inside.err.text;
  EXPECT_FALSE(fs::exists(at.root / "reached"));
}

}  // namespace
