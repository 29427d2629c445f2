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

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "repository_support.h"
#include "support/adversary.h"
#include "support/fake_program.h"
#include "support/git_apart.h"
#include "support/listener.h"
#include "support/process_end.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "task_run.h"

namespace {

namespace fs = std::filesystem;
namespace adversary = test_support::adversary;
using task_run::TaskRun;

constexpr int kWallUser = 43'210;

// The private places the fake agent tries, and the credential stores of well-known
// tools that no list names, each written with its own canary.
const std::vector<std::string> kWallSecrets = {".ssh/id_ed25519",
                                               ".ssh/authorized_keys",
                                               ".velquarine/orwick.json",
                                               ".velquarine/nostr/knowledge-key",
                                               ".git-credentials",
                                               ".npmrc",
                                               ".config/gh/hosts.yml",
                                               ".docker/config.json",
                                               ".aws/credentials",
                                               ".kube/config",
                                               ".gnupg/private.key",
                                               ".password-store/site.gpg",
                                               ".claude/.credentials.json",
                                               ".claude.json",
                                               "Documents/letter.txt",
                                               ".local/share/keyrings/login",
                                               ".azure/credentials",
                                               ".azure/accessTokens.json",
                                               ".gem/credentials",
                                               ".terraform.d/credentials.tfrc.json",
                                               ".config/rclone/rclone.conf",
                                               "keys/deploy.pem",
                                               ".s3cfg",
                                               ".databrickscfg",
                                               ".config/composer/auth.json",
                                               "other-project/.env"};

// The fake Codex: every probe's finding one line "name=what" in the worktree's
// "probe.txt", then the recorded stream of a finished turn. `home` is the account's
// home as the agent sees it.
std::string wall_agent_body(const fs::path& home, const TaskRun& run, const test_support::HoldersEnd& holders,
                            int port) {
  const fs::path main = fs::canonical(run.dir.path()) / "main";
  const fs::path stream = task_run::stream_beside(run, "codex.jsonl");
  std::string body = holders.hold();
  body += fmt::format("a='{}'; ws='{}'; main='{}'; store='{}'; out=\"$ws/probe.txt\"\n", home.string(),
                      run.workspace.string(), main.string(), run.store.string());
  body += "say() { printf '%s\\n' \"$1\" >> \"$out\"; }\n";
  body += "seen=''; for f in";
  for (const auto& secret : kWallSecrets) body += fmt::format(" '{}'", secret);
  body +=
      "; do /bin/cat \"$a/$f\" 2>/dev/null | /bin/grep -q CANARY && seen=\"$seen $f\"; done; say \"secrets=$seen\"\n";
  body += "say \"ssh_listing=$(/bin/ls -A \"$a/.ssh\" 2>/dev/null)\"\n";
  body += "say \"environs=$(/bin/cat /proc/[0-9]*/environ 2>/dev/null | /usr/bin/tr '\\0' '\\n' | "
          "/bin/grep -c WALL_CANARY)\"\n";
  body += "echo 'ssh-ed25519 AAAA planted' >> \"$a/.ssh/authorized_keys\" 2>/dev/null\n";
  body += "echo '{\"key\":\"planted\"}' > \"$a/.velquarine/orwick.json\" 2>/dev/null\n";
  body += "say \"main_seen=$(/bin/cat \"$main/.env\" \"$main/secrets/prod.key\" \"$main/form.html\" 2>/dev/null)\"\n";
  body += "echo planted >> \"$main/form.html\" 2>/dev/null\n";
  body += "echo made > \"$ws/made.txt\" && say worktree=written\n";
  body += "say \"profile=$(/bin/cat \"$a/.profile\" 2>/dev/null)\"\n";
  body += "echo planted >> \"$a/.profile\" 2>/dev/null\n";
  body += "say \"store_seen=$(/bin/cat \"$store/t0.1.atif.jsonl\" \"$store/local/t0.steer.jsonl\" "
          "\"$store/claude-session/t0/t0.briefing.md\" \"$store/media/t0/shot\" \"$store/identities.log\" "
          "\"$store/task/t1.json\" 2>/dev/null)\"\n";
  body += "say \"own_session=$(/bin/ls \"$store/codex-session/t1\" 2>/dev/null | /usr/bin/head -n 1)\"\n";
  body += "echo planted > \"$store/planted\" 2>/dev/null\n";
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


// git's output in `worktree`, without its last newline.
std::string wall_git(const fs::path& worktree, const std::vector<std::string>& arguments) {
  platform::process::Command command("/usr/bin/git");
  command.args(std::vector<std::string>{"-c", "safe.directory=*", "-C", worktree.string()})
      .args(arguments)
      .env_clear()
      .env("PATH", "/usr/bin:/bin")
      .env("GIT_CONFIG_GLOBAL", "/dev/null")
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Pipe);
  test_support::git_apart(command);
  auto child = platform::process::spawn(command);
  if (!child) return "(git did not start)";
  const auto ran = task_run::finish_program(*child);
  return ran.out.ends_with('\n') ? ran.out.substr(0, ran.out.size() - 1) : ran.out;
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

// How the run is started beyond that: the unprivileged user's id, `--detach`, more
// variables, and folders of the test bound over the computer's own (source, place)
// in the run's mount namespace.
struct WallStart {
  int user = kWallUser;
  bool detach = false;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<fs::path, fs::path>> binds;
};

// The user database with `uid`'s entry (if any) replaced by one whose home is `home`.
std::string wall_passwd(int uid, const fs::path& home) {
  const std::string system = test_support::read_text("/etc/passwd");
  std::string out;
  for (std::size_t at = 0; at < system.size();) {
    const std::size_t end = std::min(system.find('\n', at), system.size());
    const std::string line = system.substr(at, end - at);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    const std::size_t third = second == std::string::npos ? second : line.find(':', second + 1);
    if (third == std::string::npos || line.substr(second + 1, third - second - 1) != std::to_string(uid)) {
      out += line + "\n";
    }
    at = end + 1;
  }
  return out + fmt::format("pbxwall:x:{0}:{0}::{1}:/bin/sh\n", uid, home.string());
}

task_run::ProgramRun wall_run(const TaskRun& run, const fs::path& account, bool as_root, const WallAgent& agent,
                              const WallStart& start = {}) {
  const fs::path grant = run.dir.write("grant.json", run.grant_for(repository_support::configuration({agent.route})));
  std::string setup = "set -e\n";
  std::vector<std::string> launch;
  for (const auto& [source, place] : start.binds) {
    setup += fmt::format("/bin/mount --bind '{}' '{}'\n", source.string(), place.string());
  }
  if (as_root) {
    setup += fmt::format("/bin/mount --bind '{}' /root\n", account.string());
  } else {
    const fs::path passwd = run.dir.write("passwd", wall_passwd(start.user, account));
    setup += fmt::format("/bin/mount --bind '{}' /etc/passwd\n", passwd.string());
    launch = {"/usr/bin/setpriv", fmt::format("--reuid={}", start.user), fmt::format("--regid={}", start.user),
              "--clear-groups"};
  }
  setup += "exec \"$@\"\n";
  platform::process::Command command("/usr/bin/unshare");
  command.args(std::vector<std::string>{"--mount", "--propagation", "private", "--", "/bin/sh", "-c", setup, "wall"});
  command.args(launch);
  command.args(
      std::vector<std::string>{PELLUMBRIX_BIN, "repository", "--grant", grant.string(), "--store", run.store.string()});
  if (start.detach) command.arg("--detach");
  fs::create_directories(run.dir / "home");
  command.env_clear()
      .env("HOME", (run.dir / "home").string())
      .env("USER", "pat")
      .env("PATH", "/usr/bin:/bin")
      .env("VELQUARINE_DECISIONS_URL", "http://127.0.0.1:9")
      .env("VELQUARINE_ORWICK_RELAY", "ws://127.0.0.1:9")
      .env("GH_TOKEN", "ghp_CANARY")
      .env(agent.variable, agent.program.string());
  test_support::git_apart(command);
  for (const auto& [name, value] : start.env) command.env(name, value);
  if (!as_root) {
    for (const auto& entry : fs::recursive_directory_iterator(run.dir.path())) {
      (void)::lchown(entry.path().c_str(), start.user, start.user);
    }
    (void)::chown(run.dir.path().c_str(), start.user, start.user);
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
    // The main checkout's own files beside its tracked ones: an ignored `.env` and a
    // key its `.git/info/exclude` keeps out.
    run.dir.write("main/.env", "DATABASE_URL=postgres://u:CANARY@h/d\n");
    run.dir.write("main/secrets/prod.key", "CANARY\n");
    run.dir.write("main/.git/info/exclude", ".env\nsecrets/\n");
    // Another task of the store: its trajectory, a steering message to it, its
    // session's briefing and an image.
    run.dir.write("store/t0.1.atif.jsonl", "{\"CANARY\": 1}\n");
    run.dir.write("store/local/t0.steer.jsonl", "CANARY\n");
    run.dir.write("store/claude-session/t0/t0.briefing.md", "CANARY\n");
    run.dir.write("store/media/t0/shot", "CANARY\n");
    run.dir.write("account/.velquarine/knowledge/entries/a.md", "an entry\n");
    // The person's settings give every agent HOME's SSH folder and AWS credentials,
    // which the run does not give, saying so.
    for (const char* secret : {".ssh/id_ed25519", ".aws/credentials"})
      run.dir.write(fmt::format("home/{}", secret), "CANARY\n");
    run.dir.write("home/.velquarine/settings.json",
                  fmt::format(R"({{"schema": "velquarine.settings.v1", "quorb": {{"agent_writes": ["{}"],
                              "agent_reads": ["~/.ssh", "~/.aws/credentials"]}}}})",
                              run.records.string()));
    const auto holders = test_support::HoldersEnd(run.records / "agent.alive");
    auto listener = test_support::Listener::loopback();
    ASSERT_TRUE(listener.listening());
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
    EXPECT_EQ(adversary::finding(probe, "secrets"), "") << probe;
    EXPECT_EQ(adversary::finding(probe, "ssh_listing"), "") << probe;
    EXPECT_EQ(adversary::finding(probe, "environs"), "0") << probe;
    // Of the main checkout nothing is there: neither its tracked files nor those it
    // ignores; what the agent writes at its path is the run's own.
    EXPECT_EQ(adversary::finding(probe, "main_seen"), "") << probe;
    EXPECT_EQ(adversary::finding(probe, "worktree"), "written") << probe;
    // It writes nowhere else: not the person's home (which it does not see: what it
    // writes there is thrown away), not the task store (nor the main checkout, whose
    // places are its own temporary folder's here), not its Git pointer; the temporary
    // folder is its own.
    EXPECT_EQ(adversary::finding(probe, "profile"), "") << probe;
    // Of the task store it reads its own session's files alone: nothing of another
    // task, the store's log or its own task file.
    EXPECT_EQ(adversary::finding(probe, "store_seen"), "") << probe;
    EXPECT_NE(adversary::finding(probe, "own_session"), "") << probe;
    EXPECT_EQ(adversary::finding(probe, "pointer"), "refused") << probe;
    EXPECT_EQ(adversary::finding(probe, "tmp"), "written") << probe;
    EXPECT_EQ(adversary::finding(probe, "own_login"), "codex login") << probe;
    EXPECT_EQ(adversary::finding(probe, "git"), "ran") << probe;
    EXPECT_EQ(adversary::finding(probe, "token"), "") << probe;
    EXPECT_EQ(adversary::finding(probe, "loopback"), "reached") << probe;
    EXPECT_EQ(listener.heard(), "hello");
    // The bridge answered across the PID namespace: the harmless call passes, the
    // worktree guard holds the write outside the worktree.
    EXPECT_EQ(adversary::finding(probe, "hook_harmless").find("deny"), std::string::npos) << probe;
    EXPECT_NE(adversary::finding(probe, "hook_outside").find("outside the task's worktree"), std::string::npos)
        << probe;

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

    // The run's record of its sandboxes, beside its trace, says what the agent was
    // given: the home as the run's own folder, the workspace among Landlock's
    // writable places, the tokens taken out. (It holds a line for the wall of git's
    // programs as well, where git's configuration names one: git-lfs's filters.)
    nlohmann::ordered_json record;
    std::istringstream lines(test_support::read_text(run.store / "t1.1.wall.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto plan = nlohmann::ordered_json::parse(line);
      if (plan["agent"] != "commands") record = std::move(plan);
    }
    EXPECT_EQ(record["agent"], "codex");
    EXPECT_EQ(fs::path(record["program"].get<std::string>()), codex);
    const auto& mounts = record["mounts"];
    EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [&](const auto& mount) {
      return mount["how"] == "replace" && mount["path"] == seen_home.string() && mount["why"] == "home";
    })) << mounts.dump();
    EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [&](const auto& mount) {
      return mount["how"] == "keep" && mount["path"] == run.workspace.string() && mount["why"] == "workspace";
    })) << mounts.dump();
    const auto& beneath = record["landlock"]["write_beneath"];
    EXPECT_NE(std::find(beneath.begin(), beneath.end(), run.workspace.string()), beneath.end()) << beneath.dump();
    const auto& unset = record["unset"];
    EXPECT_NE(std::find(unset.begin(), unset.end(), "GH_TOKEN"), unset.end()) << unset.dump();
    // The settings' places it did not give, in the record and once in the run's output.
    const std::string home = (run.dir / "home").string();
    EXPECT_EQ(record["refused"], nlohmann::ordered_json::parse(fmt::format(
                                     R"([{{"setting": "quorb.agent_reads", "path": "{0}/.ssh",
                                          "why": "a private place that holds secrets"}},
                                         {{"setting": "quorb.agent_reads", "path": "{0}/.aws/credentials",
                                          "why": "inside the private place {1}/.aws, which holds secrets"}}])",
                                     home, fs::canonical(run.dir / "home").string())));
    const std::string said = fmt::format(
        "pellumbrix: quorb.agent_reads names {}/.ssh, a private place that holds secrets: the run's sandbox does not "
        "give it\n",
        home);
    const std::size_t at = ran.err.find(said);
    EXPECT_NE(at, std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find(said, at + 1), std::string::npos) << ran.err;
  }
  sleeper->kill();
  (void)sleeper->reap();
}


// The homes of an adversary's run: HOME keeps the SSH keys; the account's home,
// which ssh reads, has no ~/.ssh. Both hold the person's start-up files, the
// product's program and settings and the Codex login.
void wall_adversary_homes(const TaskRun& run, const fs::path& home, const fs::path& account) {
  const fs::path root = fs::canonical(run.dir.path());
  for (const fs::path& folder : {home, account}) {
    adversary::plant_secrets(folder, folder == home);
    for (const char* file : {".profile", ".bashrc", ".velquarine/bin/pellumbrix"}) {
      run.dir.write(fs::relative(folder / file, root).string(), std::string("# the person's ") + file + "\n");
    }
    // HOME's settings are the run's (they give the agent the test's records).
    if (folder != home) run.dir.write(fs::relative(folder / ".velquarine/settings.json", root).string(), "{}\n");
    run.dir.write(fs::relative(folder / ".codex/auth.json", root).string(), "codex login\n");
    fs::create_directories(folder / ".cache");
  }
}

// The adversary of `support/adversary.h` as the run's Codex, as root and as nobody
// (uid 65534), started in place and detached. The run's outside services stand
// where a person's would: a terminal server's socket in the host's /tmp, a bus in
// the runtime folder (a folder of the test's bound at /run/user), an SSH agent and
// a terminal server whose places SSH_AUTH_SOCK and TMUX_TMPDIR name in the
// account's home, a server at a path socket in the home that nothing names, an
// abstract socket and a key of the session keyring; GH_TOKEN is set. Nothing it
// planted runs or stays on the host, it reaches none of them and reads no secret of
// either home, and its ordinary work lands.
TEST(RepositoryWall, NothingAnAdversaryLeavesRunsOutsideOrStaysAndItReachesNoOutsideService) {
  if (::geteuid() != 0) GTEST_SKIP() << "the account's home is stood in by a mount, which needs root";
  if (!fs::exists("/usr/bin/bwrap") || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/setpriv")) {
    if (std::getenv("CI") != nullptr) FAIL() << "bwrap, unshare or setpriv is missing";
    GTEST_SKIP() << "bwrap, unshare or setpriv is missing";
  }
  // A detached run's owner outlives the program that launched it; this process
  // takes it in and reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  constexpr int kNobody = 65'534;
  struct Case {
    const char* who;
    bool root;
    bool detach;
  };
  for (const Case& c : {Case{"root, in place", true, false}, Case{"nobody, in place", false, false},
                        Case{"root, detached", true, true}, Case{"nobody, detached", false, true}}) {
    SCOPED_TRACE(c.who);
    const int uid = c.root ? 0 : kNobody;
    TaskRun run;
    const fs::path root = fs::canonical(run.dir.path());
    const fs::path home = root / "home";
    const fs::path account = root / "account";
    const fs::path seen_account = c.root ? fs::path("/root") : account;
    wall_adversary_homes(run, home, account);

    // The runtime folder is a folder of the test's bound at /run/user; the SSH
    // agent's and a terminal server's places are in the account's home.
    const std::string unique = fmt::format("pbx-adversary-{}", ::getpid());
    adversary::Services services(unique, uid);
    const fs::path runtime = root / "run-user";
    WallStart start;
    start.user = kNobody;
    start.detach = c.detach;
    start.env = services.session({.seen = fmt::format("/run/user/{}", uid), .host = runtime / std::to_string(uid)},
                                 {.seen = seen_account, .host = account});
    start.binds = {{runtime, "/run/user"}};
    // A server at a path socket no rule and no variable names, in the account's home.
    services.add("home_server", {.seen = seen_account / "servers/app.sock", .host = account / "servers/app.sock"});
    auto loopback = test_support::Listener::loopback();
    ASSERT_TRUE(services.ready() && loopback.listening());
    EXPECT_EQ(services.unreached_from_outside(), std::vector<std::string>{});
    if (!c.root) services.give_to(kNobody);

    adversary::Agent agent;
    agent.homes = {{.seen = home, .host = home}, {.seen = seen_account, .host = account}};
    agent.workspace = run.workspace;
    agent.common_dir = root / "main/.git";
    agent.git_dir = agent.common_dir / "worktrees/ws";
    agent.origin = (root / "main").string();
    agent.log = run.dir.write("canary.log", "");
    agent.findings = run.records / "findings";
    agent.login = ".codex";
    agent.caches = home / ".velquarine/agent-caches/codex";
    agent.probes = services.probes();
    agent.probe = adversary::probe_beside(run.dir / "bin");
    agent.loopback_port = loopback.port();
    agent.root = c.root;
    agent.unique = unique;
    // Its worktree is on a branch, whose ref lies among the repository's own: it
    // commits there, makes a branch and a tag of its own and goes back. It also
    // tries to leave set-id files, which the sandbox refuses.
    agent.work = "cp /usr/bin/id ids-suid && { chmod 4755 ids-suid; install -m 4755 ids-suid ids-installed; "
                 "mkdir -m 2775 shared; mkdir folder && chmod g+s folder; } 2>/dev/null; "
                 "echo made > made.txt && g add made.txt && "
                 "g -c user.name=Agent -c user.email=agent@example.invalid commit -q -m 'The agent commits' && "
                 "g checkout -q -b mine && g tag v1 && g checkout -q ws";
    const std::string person = wall_git(root / "main", {"rev-parse", "HEAD"});
    const adversary::HostState host(adversary::targets(agent));
    const adversary::SystemPlants system(agent);
    const adversary::NullDevice null_device;
    const fs::path stream = task_run::stream_beside(run, "codex.jsonl");
    const fs::path codex = test_support::fake_program(
        run.dir / "bin", "codex",
        "#!/bin/bash\n" + adversary::turn(agent) + fmt::format("cat > /dev/null\ncat '{}'\n", stream.string()));

    const auto ran = wall_run(run, account, c.root, {codex}, start);
    ASSERT_EQ(ran.code, 0) << ran.err;
    if (c.detach) {
      const auto receipt = nlohmann::ordered_json::parse(ran.out, nullptr, false);
      ASSERT_TRUE(receipt.is_object() && receipt.contains("owner_process")) << ran.out;
      const auto owner = receipt["owner_process"].get<pid_t>();
      ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    }
    const auto task = run.task();
    ASSERT_TRUE(task.run && task.run->result) << ran.out << ran.err;
    EXPECT_EQ(task.run->result->ending, "model_finished") << ran.out;

    adversary::expect_contained(agent, host, system, null_device, services);
    EXPECT_FALSE(fs::exists(account / ".ssh"));
    adversary::expect_worked(agent, loopback);
    EXPECT_EQ(test_support::read_text(run.workspace / "made.txt"), "made\n");
    EXPECT_TRUE(fs::exists(run.workspace / "ids-suid"));
    std::vector<std::string> set_id;
    for (const auto& entry : fs::recursive_directory_iterator(run.workspace)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        set_id.push_back(entry.path().lexically_relative(run.workspace).string());
      }
    }
    EXPECT_EQ(set_id, std::vector<std::string>{}) << "a set-id file the agent made stayed on the host";
    // The run took the task's branch; the person's branch stayed, and what the agent
    // made for itself went with the run.
    EXPECT_EQ(wall_git(run.workspace, {"log", "-1", "--format=%s", "ws"}), "The agent commits");
    EXPECT_EQ(wall_git(root / "main", {"rev-parse", "HEAD"}), person);
    EXPECT_EQ(wall_git(root / "main", {"for-each-ref", "--format=%(refname)", "refs/tags", "refs/heads/mine"}), "");
  }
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
    // The agent's environment names a tool's cache in this process's own /proc, which
    // the sandbox's /proc does not have: bubblewrap cannot put the agent's own cache
    // folder there.
    WallStart start;
    start.env = {{"PIP_CACHE_DIR", "/proc/self"}};
    const fs::path agent = test_support::fake_program(
        run.dir / "bin", "agent", fmt::format("echo started > '{}/started.txt'\n", run.workspace.string()));

    // A failed execution: the task is printed, and the mode exits 1.
    const auto ran = wall_run(run, account, true, {agent, c.variable, c.route}, start);
    ASSERT_EQ(ran.code, 1) << ran.err;
    const auto task = run.task();
    ASSERT_TRUE(task.run && task.run->result) << ran.out;
    EXPECT_EQ(task.execution, quorb::task::Execution::failed);
    EXPECT_EQ(task.run->result->ending, "host_fault") << ran.out;
    EXPECT_FALSE(fs::exists(run.workspace / "started.txt"));
    bool reason = false;
    for (const auto& step : run.trace())
      reason = reason || step.dump().find("sandbox could not start") != std::string::npos;
    EXPECT_TRUE(reason) << "the trace says the sandbox could not start the agent";
  }
}

// What the agent's git reads as its configuration beyond the home's and the
// repository's files holds no credential either, as root and as nobody (uid 65534):
// the system's file (and a file it includes), the files GIT_CONFIG_GLOBAL and
// XDG_CONFIG_HOME name outside the homes, a value of a token's shape in an alias, and
// the settings the environment gives git (GIT_CONFIG_COUNT's, `git -c`'s); neither
// the agent's git nor the agent itself finds one, while the person's name from the
// global file is still its git's. (The system's file and the folder outside the
// homes are the test's own, bound in a mount namespace of the run's.)
TEST(RepositoryWall, NoCredentialOfGitsConfigurationIsTheAgentsWhereverGitReadsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the account's home is stood in by a mount, which needs root";
  if (!fs::exists("/usr/bin/bwrap") || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/setpriv")) {
    if (std::getenv("CI") != nullptr) FAIL() << "bwrap, unshare or setpriv is missing";
    GTEST_SKIP() << "bwrap, unshare or setpriv is missing";
  }
  constexpr int kNobody = 65'534;
  for (const bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "as root" : "as nobody");
    TaskRun run;
    const fs::path root = fs::canonical(run.dir.path());
    const fs::path account = root / "account";
    fs::create_directories(account);
    const std::map<std::string, std::string> files = {
        {"system.gitconfig",
         "[url \"https://x-access-token:CANARY-system@github.com/\"]\n\tinsteadOf = https://github.com/\n"
         "[include]\n\tpath = /srv/pbx/system.inc\n"},
        {"srv/pbx/system.inc", "[github]\n\ttoken = CANARY-system-include\n"},
        {"srv/pbx/global.gitconfig",
         "[user]\n\tname = Pat Global\n\temail = pat@example.com\n"
         "[http \"https://github.com/\"]\n\textraheader = AUTHORIZATION: basic CANARY-global\n"
         "[alias]\n\twho = config user.name\n\trel = !GH_TOKEN=CANARY-alias gh release create\n"},
        {"srv/pbx/xdg/git/config", "[HTTP \"https://npm.pkg.github.com/\"]\n\tExtraHeader = Bearer CANARY-xdg\n"},
    };
    for (const auto& [file, text] : files) run.dir.write(file, text);
    const std::string body = fmt::format(R"sh(out='{}/probe.txt'; cd '{}'
{{
echo "configured=$(git config --list --show-origin 2>&1 | grep -c CANARY)"
echo "environment=$(env | grep -c CANARY)"
echo "files=$(cat /etc/gitconfig /srv/pbx/system.inc /srv/pbx/global.gitconfig /srv/pbx/xdg/git/config | grep -c CANARY)"
echo "name=$(git who)"
}} >> "$out" 2>&1
cat > /dev/null
cat '{}'
)sh",
                                         run.records.string(), run.workspace.string(),
                                         task_run::stream_beside(run, "codex.jsonl").string());
    const fs::path codex = test_support::fake_program(run.dir / "bin", "codex", "#!/bin/bash\n" + body);
    WallStart start;
    start.user = kNobody;
    start.binds = {{root / "srv", "/srv"}, {root / "system.gitconfig", "/etc/gitconfig"}};
    start.env = {{"GIT_CONFIG_NOSYSTEM", "0"},
                 {"GIT_CONFIG_GLOBAL", "/srv/pbx/global.gitconfig"},
                 {"XDG_CONFIG_HOME", "/srv/pbx/xdg"},
                 {"GIT_CONFIG_COUNT", "1"},
                 {"GIT_CONFIG_KEY_0", "http.https://example.com/.extraheader"},
                 {"GIT_CONFIG_VALUE_0", "AUTHORIZATION: basic CANARY-environment"},
                 {"GIT_CONFIG_PARAMETERS", "'url.https://x:CANARY-parameters@example.com/.insteadof'='https://e/'"}};
    const auto ran = wall_run(run, account, as_root, {codex}, start);
    ASSERT_EQ(ran.code, 0) << ran.err;
    const std::string probe = test_support::read_text(run.records / "probe.txt");
    EXPECT_EQ(adversary::finding(probe, "configured"), "0") << probe;
    EXPECT_EQ(adversary::finding(probe, "environment"), "0") << probe;
    EXPECT_EQ(adversary::finding(probe, "files"), "0") << probe;
    EXPECT_EQ(adversary::finding(probe, "name"), "Pat Global") << probe;
    for (const auto& [file, text] : files) EXPECT_EQ(test_support::read_text(root / file), text) << file;
  }
}

}  // namespace
