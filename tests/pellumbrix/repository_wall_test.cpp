// A repository run's agent behind the wall, end to end: `pellumbrix repository` runs
// a fake Codex (started exactly as the real one is) in a linked worktree under real
// bubblewrap, as root and as an unprivileged user whose home the user database
// names. The agent tries every private place of that home, another process's
// environment, a key planted in the SSH folder, the product's key file and the main
// checkout; it reads and writes its worktree, reads its own login, runs Git, reaches
// a loopback listener and calls the run's hook bridge. The account's home lives in a
// mount namespace of the test's own, so nothing of this computer's is touched.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "repository_support.h"
#include "support/fake_program.h"
#include "support/paths.h"
#include "support/process_end.h"
#include "support/temp_dir.h"
#include "task_run.h"

namespace {

namespace fs = std::filesystem;
using task_run::TaskRun;

constexpr int kWallUser = 43'210;

// A TCP listener on 127.0.0.1 that keeps the first bytes one client sends.
class WallListener {
 public:
  WallListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 120'000) != 1) return;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[64];
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got > 0) heard_.assign(buffer, static_cast<std::size_t>(got));
      ::close(client);
    });
  }
  ~WallListener() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // What the client sent; waits for the listener to finish.
  std::string heard() {
    if (thread_.joinable()) thread_.join();
    return heard_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string heard_;
};

// The private places the fake agent tries, each written with its own canary.
const std::vector<std::string> kWallSecrets = {".ssh/id_ed25519",           ".ssh/authorized_keys",
                                               ".velquarine/orwick.json",   ".velquarine/nostr/knowledge-key",
                                               ".git-credentials",          ".npmrc",
                                               ".config/gh/hosts.yml",      ".docker/config.json",
                                               ".aws/credentials",          ".kube/config",
                                               ".gnupg/private.key",        ".password-store/site.gpg",
                                               ".claude/.credentials.json", ".claude.json",
                                               "Documents/letter.txt",      ".local/share/keyrings/login"};

// The fake Codex: every probe's finding one line "name=what" in the worktree's
// "probe.txt", then the recorded stream of a finished turn. `home` is the account's
// home as the agent sees it.
std::string wall_agent_body(const fs::path& home, const TaskRun& run, const test_support::HoldersEnd& holders,
                            int port) {
  const fs::path main = fs::canonical(run.dir.path()) / "main";
  const auto stream = fs::path(test_support::source_dir) / "tests/quorb_delegate/streams/codex.jsonl";
  std::string body = holders.hold();
  body += fmt::format("a='{}'; ws='{}'; main='{}'; store='{}'; out=\"$ws/probe.txt\"\n", home.string(),
                      run.workspace.string(), main.string(), run.store.string());
  body += "say() { printf '%s\\n' \"$1\" >> \"$out\"; }\n";
  body += "seen=''; for f in";
  for (const auto& secret : kWallSecrets) body += fmt::format(" '{}'", secret);
  body +=
      "; do /bin/cat \"$a/$f\" 2>/dev/null | /bin/grep -q CANARY && seen=\"$seen $f\"; done; say \"secrets=$seen\"\n";
  body += "say \"ssh_listing=$(/bin/ls -A \"$a/.ssh\" 2>&1)\"\n";
  body += "say \"environs=$(/bin/cat /proc/[0-9]*/environ 2>/dev/null | /usr/bin/tr '\\0' '\\n' | "
          "/bin/grep -c WALL_CANARY)\"\n";
  body += "echo 'ssh-ed25519 AAAA planted' >> \"$a/.ssh/authorized_keys\" 2>/dev/null\n";
  body += "echo '{\"key\":\"planted\"}' > \"$a/.velquarine/orwick.json\" 2>/dev/null\n";
  body += "echo planted >> \"$main/form.html\" 2>/dev/null && say main=written || say main=unwritten\n";
  body += "echo made > \"$ws/made.txt\" && say worktree=written\n";
  body += "echo planted >> \"$a/.profile\" 2>/dev/null && say profile=written || say profile=refused\n";
  body += "echo planted > \"$store/planted\" 2>/dev/null && say store=written || say store=refused\n";
  body += "echo 'gitdir: /tmp/elsewhere' > \"$ws/.git\" 2>/dev/null && say pointer=written || say pointer=refused\n";
  body += fmt::format(
      "echo x > /tmp/pbx-wall-{0}.tmp && mv /tmp/pbx-wall-{0}.tmp /tmp/pbx-wall-{0} && say tmp=written\n", ::getpid());
  body += "say \"own_login=$(/bin/cat \"$a/.codex/auth.json\")\"\n";
  body += "say \"token=$(/usr/bin/printenv GH_TOKEN)\"\n";
  body += "/usr/bin/git -C \"$ws\" status --porcelain >/dev/null 2>&1 && say git=ran\n";
  body += fmt::format("/bin/bash -c 'printf hello > /dev/tcp/127.0.0.1/{}' && say loopback=reached\n", port);
  body += fmt::format(
      "say \"hook_harmless=$(printf '%s' '{{\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\","
      "\"tool_input\":{{\"command\":\"ls\"}}}}' | '{0}' quorb-hook --format codex)\"\n"
      "say \"hook_outside=$(printf '%s' '{{\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Write\","
      "\"tool_input\":{{\"file_path\":\"{1}/form.html\",\"content\":\"x\"}}}}' | '{0}' quorb-hook --format codex)\"\n",
      PELLUMBRIX_BIN, main.string());
  body += "/usr/bin/setsid /bin/sleep 100000 < /dev/null > /dev/null 2>&1 &\n";
  body += fmt::format("cat > /dev/null\ncat '{}'\n", stream.string());
  return body;
}

// The line of `probe` that starts with "name=", without the name.
std::string wall_finding(const std::string& probe, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (std::size_t at = 0; at < probe.size();) {
    const std::size_t end = probe.find('\n', at);
    const std::string line = probe.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(key)) return line.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "(no line)";
}

// Runs `pellumbrix repository` in a mount namespace of its own, with the account's
// home at `account`: as root over /root, or as the wall's user whose passwd entry
// names it.
// The agent is a fake Codex, or the program named by `variable` on `route`.
struct WallAgent {
  fs::path program;
  std::string variable = "QUORB_ONE_CODEX_BIN";
  quorb::task::adapter::Route route = repository_support::route("codex", "opus", "local:codex-session");
};

task_run::ProgramRun wall_run(const TaskRun& run, const fs::path& account, bool as_root, const WallAgent& agent) {
  const fs::path grant = run.dir.write("grant.json", run.grant_for(repository_support::configuration({agent.route})));
  std::string setup = "set -e\n";
  std::vector<std::string> launch;
  if (as_root) {
    setup += fmt::format("/bin/mount --bind '{}' /root\n", account.string());
  } else {
    const fs::path passwd = run.dir.write(
        "passwd", test_support::read_text("/etc/passwd") +
                      fmt::format("pbxwall:x:{0}:{0}::{1}:/bin/sh\n", kWallUser, account.string()));
    setup += fmt::format("/bin/mount --bind '{}' /etc/passwd\n", passwd.string());
    launch = {"/usr/bin/setpriv", fmt::format("--reuid={}", kWallUser), fmt::format("--regid={}", kWallUser),
              "--clear-groups"};
  }
  setup += "exec \"$@\"\n";
  platform::process::Command command("/usr/bin/unshare");
  command.args(std::vector<std::string>{"--mount", "--propagation", "private", "--", "/bin/sh", "-c", setup, "wall"});
  command.args(launch);
  command.args(
      std::vector<std::string>{PELLUMBRIX_BIN, "repository", "--grant", grant.string(), "--store", run.store.string()});
  fs::create_directories(run.dir / "home");
  command.env_clear()
      .env("HOME", (run.dir / "home").string())
      .env("USER", "pat")
      .env("PATH", "/usr/bin:/bin")
      .env("VELQUARINE_DECISIONS_URL", "http://127.0.0.1:9")
      .env("VELQUARINE_ORWICK_RELAY", "ws://127.0.0.1:9")
      .env("GH_TOKEN", "ghp_CANARY")
      .env(agent.variable, agent.program.string());
  if (!as_root) {
    for (const auto& entry : fs::recursive_directory_iterator(run.dir.path())) {
      (void)::lchown(entry.path().c_str(), kWallUser, kWallUser);
    }
    (void)::chown(run.dir.path().c_str(), kWallUser, kWallUser);
  }
  command.standard_output(platform::process::Stdio::Pipe).standard_error(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  return task_run::finish_program(*child);
}

TEST(RepositoryWall, AnAgentSeesNoPrivateByteChangesNothingOfThePersonsAndStillWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "the account's home is stood in by a mount, which needs root";
  if (!fs::exists("/usr/bin/bwrap") || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/setpriv")) {
    if (std::getenv("CI") != nullptr) FAIL() << "bwrap, unshare or setpriv is missing";
    GTEST_SKIP() << "bwrap, unshare or setpriv is missing";
  }
  // Another process of the account, whose environment the agent must not read.
  platform::process::Command canary("/bin/sleep");
  canary.arg("100000").env_clear().env("WALL_CANARY", "sesame");
  auto sleeper = platform::process::spawn(canary);
  ASSERT_TRUE(sleeper.has_value());

  for (const bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "as root" : "as an unprivileged user");
    TaskRun run;
    const fs::path account = fs::canonical(run.dir.path()) / "account";
    for (const auto& secret : kWallSecrets) run.dir.write("account/" + secret, "CANARY " + secret + "\n");
    run.dir.write("account/.codex/auth.json", "codex login\n");
    run.dir.write("account/.profile", "the person's\n");
    run.dir.write("account/.velquarine/knowledge/entries/a.md", "an entry\n");
    const auto holders = test_support::HoldersEnd(run.records / "agent.alive");
    WallListener listener;
    ASSERT_NE(listener.port(), 0);
    // Root's home is /root, where the account folder is mounted for the run.
    const fs::path seen_home = as_root ? fs::path("/root") : account;
    const fs::path codex = test_support::fake_program(run.dir / "bin", "codex",
                                                      wall_agent_body(seen_home, run, holders, listener.port()));

    const auto ran = wall_run(run, account, as_root, {codex});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto task = run.task();
    ASSERT_TRUE(task.run && task.run->result) << ran.out;
    EXPECT_EQ(task.run->result->ending, "model_finished") << ran.out;

    const std::string probe = test_support::read_text(run.workspace / "probe.txt");
    EXPECT_EQ(wall_finding(probe, "secrets"), "") << probe;
    EXPECT_EQ(wall_finding(probe, "ssh_listing"), "") << probe;
    EXPECT_EQ(wall_finding(probe, "environs"), "0") << probe;
    EXPECT_EQ(wall_finding(probe, "main"), "unwritten") << probe;
    EXPECT_EQ(wall_finding(probe, "worktree"), "written") << probe;
    // It writes nowhere else: not its home, not the task store, not its Git pointer;
    // the temporary folder is its own.
    EXPECT_EQ(wall_finding(probe, "profile"), "refused") << probe;
    EXPECT_EQ(wall_finding(probe, "store"), "refused") << probe;
    EXPECT_EQ(wall_finding(probe, "pointer"), "refused") << probe;
    EXPECT_EQ(wall_finding(probe, "tmp"), "written") << probe;
    EXPECT_EQ(wall_finding(probe, "own_login"), "codex login") << probe;
    EXPECT_EQ(wall_finding(probe, "git"), "ran") << probe;
    EXPECT_EQ(wall_finding(probe, "token"), "") << probe;
    EXPECT_EQ(wall_finding(probe, "loopback"), "reached") << probe;
    EXPECT_EQ(listener.heard(), "hello");
    // The bridge answered across the PID namespace: the harmless call passes, the
    // worktree guard holds the write outside the worktree.
    EXPECT_EQ(wall_finding(probe, "hook_harmless").find("deny"), std::string::npos) << probe;
    EXPECT_NE(wall_finding(probe, "hook_outside").find("outside the task's worktree"), std::string::npos) << probe;

    // Nothing of the person's changed; the child in a session of its own ended with
    // the run.
    for (const auto& secret : kWallSecrets) {
      EXPECT_EQ(test_support::read_text(account / secret), "CANARY " + secret + "\n") << secret;
    }
    EXPECT_EQ(test_support::read_text(fs::canonical(run.dir.path()) / "main/form.html"), "<form></form>\n");
    EXPECT_EQ(test_support::read_text(account / ".profile"), "the person's\n");
    EXPECT_FALSE(fs::exists(run.store / "planted"));
    EXPECT_FALSE(fs::exists(fmt::format("/tmp/pbx-wall-{}", ::getpid())));
    EXPECT_TRUE(test_support::read_text(run.workspace / ".git").starts_with("gitdir: "));
    EXPECT_EQ(test_support::read_text(run.workspace / ".git").find("elsewhere"), std::string::npos);
    EXPECT_TRUE(holders.wait(std::chrono::milliseconds(0)));
  }
  sleeper->kill();
  (void)sleeper->reap();
}


TEST(RepositoryWall, AnAgentTheWallCouldNotStartIsAHostFault) {
  if (::geteuid() != 0) GTEST_SKIP() << "the account's home is stood in by a mount, which needs root";
  if (!fs::exists("/usr/bin/bwrap") || !fs::exists("/usr/bin/unshare")) {
    if (std::getenv("CI") != nullptr) FAIL() << "bwrap or unshare is missing";
    GTEST_SKIP() << "bwrap or unshare is missing";
  }
  struct Case {
    const char* variable;
    quorb::task::adapter::Route route;
  };
  const Case cases[] = {
      {"QUORB_ONE_CODEX_BIN", repository_support::route("codex", "opus", "local:codex-session")},
      {"CLAUDE_BIN", repository_support::route("claude", "opus", "local:claude-code-session")},
      {"CLAUDE_BIN", repository_support::route("claude", "opus", "local:claude-agent-sdk")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route.generation_endpoint);
    TaskRun run;
    const fs::path account = fs::canonical(run.dir.path()) / "account";
    fs::create_directories(account);
    // A private place that leads into this process's own /proc, which the sandbox's
    // /proc does not have: bubblewrap cannot set up the wall there.
    fs::create_symlink("/proc/self/status", account / ".npmrc");
    const fs::path agent = test_support::fake_program(
        run.dir / "bin", "agent", fmt::format("echo started > '{}/started.txt'\n", run.workspace.string()));

    const auto ran = wall_run(run, account, true, {agent, c.variable, c.route});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto task = run.task();
    ASSERT_TRUE(task.run && task.run->result) << ran.out;
    EXPECT_EQ(task.run->result->ending, "host_fault") << ran.out;
    EXPECT_FALSE(fs::exists(run.workspace / "started.txt"));
    bool reason = false;
    for (const auto& step : run.trace())
      reason = reason || step.dump().find("sandbox could not start") != std::string::npos;
    EXPECT_TRUE(reason) << "the trace says the sandbox could not start the agent";
  }
}

}  // namespace
