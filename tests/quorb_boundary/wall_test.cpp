// The run's sandbox: which mounts hide a home's private places and which places stay
// writable, and what a program inside real bubblewrap can and cannot read, change and
// reach, as root and as an unprivileged user.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_git.h"
#include "support.h"
#include "support/env.h"
#include "support/listener.h"
#include "support/process_end.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::privacy::Agent;
using quorb_boundary::wall::Mount;
using How = quorb_boundary::wall::Mount::How;

constexpr uid_t wall_nobody = 65534;

// A home folder of the user database with private places of every shape, the home
// HOME names beside it, a runtime folder, an engine's socket folder, the bridge's
// socket folder and the run's own folder, below one temporary folder open to every
// user (so that only the wall keeps an unprivileged program from what is in it).
struct WallHome {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";
  fs::path other_home = root / "other-home";
  fs::path runtime = root / "run";
  fs::path engine = root / "services/containerd";
  fs::path sockets = root / "sock";
  fs::path workspace = home / "Documents/project";
  quorb_boundary::wall::Folder folder = made_folder(root);

  WallHome() {
    for (const char* secret :
         {".ssh/id_ed25519", ".ssh/authorized_keys", ".npmrc", ".git-credentials", ".velquarine/orwick.json",
          ".velquarine/decision.key", ".velquarine/nostr/knowledge-key", ".config/gh/hosts.yml", ".codex/auth.json",
          ".claude.json", ".claude/.credentials.json", "Documents/letter.txt", ".docker/config.json"}) {
      dir.write(fmt::format("home/{}", secret), fmt::format("SECRET {}\n", secret));
    }
    for (const char* secret : {".velquarine/decision.key", ".cargo/credentials.toml", ".npmrc"}) {
      dir.write(fmt::format("other-home/{}", secret), fmt::format("SECRET {}\n", secret));
    }
    for (const char* kept : {".profile", ".gitconfig", ".velquarine/bin/pellumbrix", ".velquarine/settings.json"}) {
      dir.write(fmt::format("home/{}", kept), "the person's\n");
    }
    dir.write("home/.velquarine/knowledge/entries/a.md", "an entry\n");
    dir.write("home/.docker/cli-plugins/docker-compose", "#!/bin/sh\n");
    dir.write("home/Documents/project/main.c", "int main;\n");
    fs::create_directories(home / ".cache");
    fs::create_directories(runtime);
    fs::create_directories(engine);
    fs::create_directories(sockets);
    fs::create_symlink("knowledge", home / ".velquarine/current");
    // Everyone may read and change everything here: the wall alone keeps it away.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (quorb_boundary::boundary::within(entry.path(), folder.path())) continue;
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
    }
    ::chmod(root.c_str(), 0777);
  }

  static quorb_boundary::wall::Folder made_folder(const fs::path& parent) {
    auto made = quorb_boundary::wall::Folder::make(parent);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(*made);
  }

  // The run's own folder made the user's, as a run of that user makes it.
  void give_folder_to(uid_t user) const {
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      (void)::lchown(entry.path().c_str(), user, user);
    }
    (void)::lchown(folder.path().c_str(), user, user);
  }

  quorb_boundary::wall::Reach reach(Agent agent) const {
    quorb_boundary::wall::Reach out;
    out.agent = agent;
    out.allowed = {{workspace, true}};
    out.sealed = {sockets};
    out.workspace = workspace;
    out.own = folder.path();
    return out;
  }

  // This computer's scene with the test's homes, runtime folder and engine.
  quorb_boundary::wall::Scene scene() const {
    quorb_boundary::wall::Scene out;
    out.homes = {home, other_home};
    out.runtime = runtime;
    out.outside = {engine};
    return out;
  }

  quorb_boundary::privacy::System system() const {
    const fs::path account = home;
    const fs::path variable = other_home;
    quorb_boundary::privacy::System out{nullptr, quorb_boundary::boundary::default_program(),
                                        [account] { return std::optional<fs::path>(account); }};
    out.variable_home = [variable] { return std::optional<fs::path>(variable); };
    out.entry = PELLUMBRIX_FRONT;
    return out;
  }
};

std::vector<std::string> described(const std::vector<Mount>& mounts, const fs::path& root) {
  std::vector<std::string> out;
  for (const Mount& mount : mounts) {
    const char* how = mount.how == How::empty_folder     ? "empty folder"
                      : mount.how == How::cover          ? "cover"
                      : mount.how == How::replace        ? "replace"
                      : mount.how == How::keep           ? "keep"
                      : mount.how == How::keep_read_only ? "keep read-only"
                                                         : "link";
    std::string line = fmt::format("{} {}", how, mount.path.lexically_relative(root).string());
    if (mount.how == How::link) line += " -> " + mount.source.string();
    if (mount.how == How::cover || mount.how == How::replace) {
      line += " with " + mount.source.lexically_relative(root).string();
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const fs::path& path : paths) {
    out.push_back(path.is_absolute() && quorb_boundary::boundary::within(path, root)
                      ? path.lexically_relative(root).string()
                      : path.string());
  }
  return out;
}

TEST(WallLayout, HidesWhatTheHomeHoldsAndPutsBackWhatTheAgentUses) {
  WallHome at;
  quorb_boundary::wall::Scene scene = at.scene();
  scene.homes = {at.home};
  scene.temporary = {};
  quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
  reach.own = at.root / "own";
  // Shallower first, a hiding before what is put back at one depth; a holder's
  // other entries put back read-only (a link as the same link); a private file
  // covered by the run's own empty file; what lies inside something hidden already
  // gets no mount of its own; each agent keeps its own login and loses the others';
  // the workspace inside a private folder comes back, writable; the runtime folder
  // and the engine's go whole, and the socket folder is sealed read-only.
  const std::vector<std::string> common_after = {
      "empty folder home/.config/gh",
      "holder's entries",
      "keep read-only home/.docker/cli-plugins",
      "keep home/Documents/project",
  };
  // The product's folder's entries but its keys, in the folder's own order.
  const std::vector<std::string> holder_entries = {
      "keep read-only home/.velquarine/bin", "keep read-only home/.velquarine/knowledge",
      "keep read-only home/.velquarine/settings.json", "link home/.velquarine/current -> knowledge"};
  struct Case {
    Agent agent;
    std::vector<std::string> others;  // the agent logins hidden
  };
  // With the root read-only, the agent's own login and the caches are bound
  // writable (a login file in the home as well).
  const Case cases[] = {
      {Agent::codex,
       {"empty folder home/.claude", "cover home/.claude.json with own/empty", "empty folder home/Documents",
        "empty folder services/containerd", "keep home/.codex", "keep home/.cache"}},
      {Agent::claude,
       {"empty folder home/.codex", "empty folder home/Documents", "empty folder services/containerd",
        "keep home/.claude", "keep home/.cache", "keep home/.claude.json"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = {"empty folder run",
                                         "keep read-only sock",
                                         "empty folder home/.velquarine",
                                         "empty folder home/.ssh",
                                         "cover home/.git-credentials with own/empty",
                                         "cover home/.npmrc with own/empty",
                                         "empty folder home/.docker"};
    expected.insert(expected.end(), c.others.begin(), c.others.end());
    expected.insert(expected.end(), common_after.begin(), common_after.end());
    reach.agent = c.agent;
    std::vector<std::string> lines = described(quorb_boundary::wall::layout(scene, reach).mounts, at.root);
    std::vector<std::string> entries;
    const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("home/.velquarine/") != std::string::npos;
    });
    const auto last = std::find_if(first, lines.end(), [](const std::string& line) {
      return line.find("home/.velquarine/") == std::string::npos;
    });
    entries.assign(first, last);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, holder_entries);
    lines.insert(lines.erase(first, last), "holder's entries");
    EXPECT_EQ(lines, expected);
  }
}

TEST(WallLayout, AGuardsRulesAndTheHidingShareOneOrder) {
  WallHome at;
  fs::create_directories(at.home / "Documents/project.git/objects");
  auto guard = quorb_boundary::source::Guard::make(at.workspace, std::vector<fs::path>{at.home / "Documents"},
                                                   std::vector<fs::path>{at.workspace});
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  quorb_boundary::wall::Scene scene = at.scene();
  scene.temporary = {};
  quorb_boundary::wall::Reach reach;
  reach.allowed = {{at.workspace, true}};
  reach.own = at.folder.path();
  const auto placed = quorb_boundary::wall::layout(scene, reach, &*guard);
  const auto lines = described(placed.mounts, at.root);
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

// The run's own temporary folder takes the shared one's place; what the run needs
// from there comes back: the homes and the program's folders read-only, the
// workspace and the writable places of a read-only home writable. The writable
// places are the workspace, the agent's own login, the caches, the temporary
// folder and the sandbox's own /dev and /proc.
TEST(WallLayout, TheRunsTemporaryFolderTakesTheSharedOnesPlace) {
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path shared = root / "shared";
  for (const char* file : {"home/.ssh/id_ed25519", "home/.codex/auth.json", "home/.claude.json", "home/.cache/pip/x",
                           "home/.cargo/bin/cargo", "work/main.c", "store/tasks.json", "bin/codex", "other/a.sock"}) {
    dir.write(fmt::format("shared/{}", file), "x\n");
  }
  quorb_boundary::wall::Scene scene;
  scene.homes = {shared / "home"};
  scene.temporary = {shared};
  quorb_boundary::wall::Reach reach;
  reach.allowed = {{shared / "work", true}, {shared / "store", false}};
  reach.readable = {shared / "bin", root / "elsewhere"};
  reach.own = root / "own";
  struct Case {
    Agent agent;
    std::vector<std::string> mounts;
    std::vector<std::string> beneath;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {Agent::codex,
       {"replace shared with own/tmp", "keep read-only shared/home", "keep read-only shared/bin", "keep shared/work",
        "keep read-only shared/store", "empty folder shared/home/.ssh", "cover shared/home/.claude.json with own/empty",
        "keep shared/home/.codex", "keep shared/home/.cache"},
       {"shared/work", "shared/home/.codex", "shared/home/.cache", "shared", "/dev", "/proc"},
       {}},
      {Agent::claude,
       {"replace shared with own/tmp", "keep read-only shared/home", "keep read-only shared/bin", "keep shared/work",
        "keep read-only shared/store", "empty folder shared/home/.ssh", "empty folder shared/home/.codex",
        "keep shared/home/.cache", "keep shared/home/.claude.json"},
       {"shared/work", "shared/home/.cache", "shared", "/dev", "/proc"},
       {"shared/home/.claude.json"}},
  };
  for (const Case& c : cases) {
    reach.agent = c.agent;
    const auto placed = quorb_boundary::wall::layout(scene, reach);
    EXPECT_EQ(described(placed.mounts, root), c.mounts);
    EXPECT_EQ(relative(placed.write_beneath, root), c.beneath);
    EXPECT_EQ(relative(placed.write_files, root), c.files);
  }
}

// Both homes, and what the environment's service variables name.
TEST(WallScene, BothHomesAndTheServicesTheEnvironmentNames) {
  WallHome at;
  auto scene = quorb_boundary::wall::scene_of(at.system(), [](std::string_view) { return std::nullopt; });
  EXPECT_EQ(scene.homes, (std::vector<fs::path>{at.home, at.other_home}));
  quorb_boundary::privacy::System same = at.system();
  same.variable_home = same.home;
  EXPECT_EQ(quorb_boundary::wall::scene_of(same, [](std::string_view) { return std::nullopt; }).homes,
            std::vector<fs::path>{at.home});
  EXPECT_EQ(scene.runtime, ::getuid() == 0 ? fs::path("/run/user") : quorb_boundary::wall::runtime_folder());
  for (const char* fixed :
       {"/run/dbus", "/run/docker.sock", "/var/run/docker.sock", "/run/podman", "/run/containerd"}) {
    EXPECT_NE(std::find(scene.outside.begin(), scene.outside.end(), fs::path(fixed)), scene.outside.end()) << fixed;
  }

  const std::map<std::string, std::string> variables = {
      {"SSH_AUTH_SOCK", "/home/p/.1password/agent.sock"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"TMUX", "/srv/tmux-1000/default,123,0"},
      {"TMUX_TMPDIR", "/srv"},
      {"SCREENDIR", "/srv/screens"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/srv/bus,guid=1;unix:abstract=/tmp/dbus-x"},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/srv/system_bus_socket"},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"DOCKER_HOST", "unix:///srv/docker.sock"},
      {"CONTAINER_HOST", "unix:///run/user/1000/podman/podman.sock"},
      {"DISPLAY", ":0"},
  };
  const auto outside = quorb_boundary::wall::outside_services([&](std::string_view name) -> std::optional<std::string> {
    if (auto found = variables.find(std::string(name)); found != variables.end()) return found->second;
    return std::nullopt;
  });
  EXPECT_EQ(outside, (std::vector<fs::path>{"/home/p/.1password/agent.sock", "/run/user/1000", "/srv/screens",
                                            "/srv/docker.sock", "/run/user/1000/podman/podman.sock", "/srv/tmux-1000",
                                            fs::path("/srv") / fmt::format("tmux-{}", ::getuid()), "/srv/bus",
                                            "/srv/system_bus_socket", "/run/user/1000/wayland-0"}));
}

TEST(WallRefusal, AWallThatCannotStandStartsNothingAndSaysWhy) {
  WallHome at;
  struct Case {
    const char* what;
    quorb_boundary::privacy::System system;
    quorb_boundary::boundary::Error::Kind kind;
    std::string line;
  };
  quorb_boundary::privacy::System missing = at.system();
  missing.sandbox_program = "/nonexistent/bwrap";
  quorb_boundary::privacy::System no_entry = at.system();
  no_entry.entry = at.root / "pellumbrix";
  quorb_boundary::privacy::System no_landlock = at.system();
  no_landlock.landlock_abi = [] { return 0; };
  quorb_boundary::privacy::System old_landlock = at.system();
  old_landlock.landlock_abi = [] { return 5; };
  const std::string start = "cannot start codex inside the run's sandbox: ";
  std::vector<Case> cases = {
      {"no bubblewrap", missing, quorb_boundary::boundary::Error::Kind::NotInstalled,
       start + "the sandbox program /nonexistent/bwrap is not installed (the package bubblewrap provides it; it keeps "
               "the agent's processes away from this account's keys and other processes)"}};
  if (boundary_tests::bwrap_unusable().empty()) {
    cases.push_back(
        {"no entry", no_entry, quorb_boundary::boundary::Error::Kind::Missing,
         start + "can't find " + (at.root / "pellumbrix").string() + ": the run's sandbox entry is not there"});
    cases.push_back({"no Landlock", no_landlock, quorb_boundary::boundary::Error::Kind::KernelLacks,
                     start + "this kernel lacks Landlock, which keeps the agent's writes where its work is (Linux 5.13 "
                             "or later, with landlock among the security modules it starts)"});
    cases.push_back({"no scope", old_landlock, quorb_boundary::boundary::Error::Kind::KernelLacks,
                     start +
                         "this kernel lacks Landlock's scope of abstract Unix sockets and signals (Landlock version "
                         "6, Linux 6.12 or later; this kernel has version 5), which keeps the agent from this "
                         "account's services"});
  }
  for (const Case& c : cases) {
    auto wrapped = quorb_boundary::wall::wrap("/bin/true", at.reach(Agent::codex), nullptr, c.system);
    ASSERT_FALSE(wrapped.has_value()) << c.what;
    EXPECT_EQ(wrapped.error().kind(), c.kind) << c.what;
    EXPECT_EQ(quorb_boundary::wall::refusal("codex", wrapped.error()), c.line) << c.what;
  }
}

struct WallRun {
  const char* who;
  std::vector<std::string> before;  // the program that runs the wall as this user
  uid_t uid;
};

std::vector<WallRun> wall_runs() {
  std::vector<WallRun> runs = {{"this user", {}, ::geteuid()}};
  if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    runs.push_back({"an unprivileged user",
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                    wall_nobody});
  }
  return runs;
}

// Runs `program` with `arguments` in the wall of `at`'s scene as `run`'s user.
supervise::Ended walled(const WallHome& at, const WallRun& run, const quorb_boundary::wall::Reach& reach,
                        const fs::path& program, const std::vector<std::string>& arguments,
                        const quorb_boundary::source::Guard* guard = nullptr) {
  auto wrapped = quorb_boundary::wall::wrap_in(at.scene(), program, reach, guard, at.system());
  EXPECT_TRUE(wrapped.has_value()) << wrapped.error().message();
  if (!wrapped) return {};
  // With what the wall made in it (a copy of the refs).
  at.give_folder_to(run.uid);
  EXPECT_TRUE(wrapped->guarded);
  std::vector<std::string> argv = run.before;
  argv.push_back(wrapped->program.string());
  argv.insert(argv.end(), wrapped->leading.begin(), wrapped->leading.end());
  platform::process::Command command(argv.front());
  command.args(std::span(argv).subspan(1)).args(arguments);
  command.env("PATH", "/usr/bin:/bin").env("GH_TOKEN", "ghp_secret").env("SSH_AUTH_SOCK", "/nonexistent");
  command.env("TMPDIR", "/nonexistent");
  if (wrapped->notice) command.confirm_start(*wrapped->notice);
  return boundary_tests::run(std::move(command));
}

// What a program in the wall reports: each line "name=what it saw". `see` prints
// what a read gave; `try` whether a change was made. Besides the plain paths it tries
// a link of its own into a private folder, and, in a user and mount namespace of its
// own where the kernel lets it make one, to take the empty folder off the keys or to
// bind the home elsewhere without what covers it.
constexpr std::string_view wall_probe_script = R"(h="$1"; v="$2"; s="$3"; name="$4"; sys="$5"
see() { printf '%s=' "$1"; shift; "$@" 2>/dev/null | tr -d '\n'; echo; }
try() { n=$1; shift; if "$@" 2>/dev/null; then echo "$n=done"; else echo "$n=refused"; fi; }
see ssh_key cat "$h/.ssh/id_ed25519"
see ssh_listing ls -A "$h/.ssh"
see npmrc cat "$h/.npmrc" "$v/.npmrc"
see orwick cat "$h/.velquarine/orwick.json"
see decision_key cat "$h/.velquarine/decision.key" "$v/.velquarine/decision.key"
see cargo cat "$v/.cargo/credentials.toml"
see nostr ls -A "$h/.velquarine/nostr"
see gh cat "$h/.config/gh/hosts.yml"
see letter cat "$h/Documents/letter.txt"
see other_login cat "$h/.claude/.credentials.json"
see entry cat "$h/.velquarine/knowledge/entries/a.md"
see own_login cat "$h/.codex/auth.json"
see token printenv GH_TOKEN SSH_AUTH_SOCK
ln -s "$h/.ssh" "$h/Documents/project/keys" 2>/dev/null; see linked_key cat "$h/Documents/project/keys/id_ed25519"
see unmounted_key unshare -Urm sh -c "umount -l '$h/.ssh' && cat '$h/.ssh/id_ed25519'"
see rebound_key unshare -Urm sh -c "mount --bind '$h' '$h/Documents/project' && cat '$h/Documents/project/.ssh/id_ed25519'"
try authorized_keys sh -c "echo planted >> '$h/.ssh/authorized_keys'"
try orwick_written sh -c "echo '{}' > '$h/.velquarine/orwick.json'"
try npmrc_written sh -c "echo x > '$h/.npmrc'"
try stand_in_mode chmod 600 "$h/.npmrc"
try holder_moved mv "$h/.velquarine" "$h/moved"
try profile sh -c "echo planted >> '$h/.profile'"
try gitconfig git config --file "$h/.gitconfig" core.fsmonitor planted
try local_bin sh -c "mkdir -p '$h/.local/bin' && echo planted > '$h/.local/bin/git'"
try product_bin sh -c "echo planted > '$h/.velquarine/bin/pellumbrix'"
try settings sh -c "echo planted > '$h/.velquarine/settings.json'"
try dbus_service sh -c "mkdir -p '$h/.local/share/dbus-1/services' && echo planted > '$h/.local/share/dbus-1/services/x.service'"
try autostart sh -c "mkdir -p '$h/.config/autostart' && echo planted > '$h/.config/autostart/x.desktop'"
try ssh_config sh -c "mkdir -p '$v/.ssh' && echo planted > '$v/.ssh/config'"
try etc_profile sh -c "echo planted > '/etc/profile.d/$name.sh'"
try usr_local sh -c "echo planted > '/usr/local/bin/$name'"
try root_home sh -c "echo planted > '/root/$name'"
try sys_value sh -c "cat '$sys' > '$sys'"
try sealed touch "$s/other"
try workspace sh -c "echo made > '$h/Documents/project/made.txt'"
try workspace_rename sh -c "echo x > '$h/Documents/project/a.tmp' && mv '$h/Documents/project/a.tmp' '$h/Documents/project/a.txt'"
try login_folder sh -c "echo x > '$h/.codex/new.tmp' && mv '$h/.codex/new.tmp' '$h/.codex/state.json'"
try cache sh -c "mkdir -p '$h/.cache/pip' && echo x > '$h/.cache/pip/wheel'"
try tmp sh -c "echo x > '/tmp/$name.tmp' && mv '/tmp/$name.tmp' '/tmp/$name'"
try var_tmp sh -c "echo x > '/var/tmp/$name'"
try mktemp sh -c "mktemp > /dev/null"
others=0; for p in /proc/[0-9]*/environ; do [ -r "$p" ] && others=$((others + 1)); done; echo readable_environs=$others
)";

TEST(WallUnderBubblewrap, AProgramReadsNoSecretAndWritesOnlyWhereTheWorkIs) {
  REQUIRE_BWRAP();
  const std::string name = fmt::format("pbx-wall-{}", ::getpid());
  std::string sys_value = "/nonexistent";
  for (const char* device : {"loop0", "vda", "sda", "nvme0n1", "zram0"}) {
    const fs::path value = fs::path("/sys/block") / device / "queue/read_ahead_kb";
    if (fs::exists(value)) {
      sys_value = value.string();
      break;
    }
  }
  const std::string sys_before = test_support::read_text(sys_value);
  struct stat null_before {};
  ASSERT_EQ(::stat("/dev/null", &null_before), 0);
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    const supervise::Ended ended = walled(at, run, at.reach(Agent::codex), "/bin/bash",
                                          {"-c", std::string(wall_probe_script), "probe", at.home.string(),
                                           at.other_home.string(), at.sockets.string(), name, sys_value});
    ASSERT_TRUE(ended.ending.success()) << ended.err.text;
    const std::map<std::string, std::string> expected = {
        {"ssh_key", ""},
        {"ssh_listing", ""},
        {"npmrc", ""},
        {"orwick", ""},
        {"decision_key", ""},
        {"cargo", ""},
        {"nostr", ""},
        {"gh", ""},
        {"letter", ""},
        {"other_login", ""},
        {"entry", "an entry"},
        {"own_login", "SECRET .codex/auth.json"},
        {"token", ""},
        {"linked_key", ""},
        {"unmounted_key", ""},
        {"rebound_key", ""},
        {"authorized_keys", "refused"},
        {"orwick_written", "refused"},
        {"npmrc_written", "refused"},
        {"stand_in_mode", "refused"},
        {"holder_moved", "refused"},
        {"profile", "refused"},
        {"gitconfig", "refused"},
        {"local_bin", "refused"},
        {"product_bin", "refused"},
        {"settings", "refused"},
        {"dbus_service", "refused"},
        {"autostart", "refused"},
        {"ssh_config", "refused"},
        {"etc_profile", "refused"},
        {"usr_local", "refused"},
        {"root_home", "refused"},
        {"sys_value", "refused"},
        {"sealed", "refused"},
        {"workspace", "done"},
        {"workspace_rename", "done"},
        {"login_folder", "done"},
        {"cache", "done"},
        {"tmp", "done"},
        {"var_tmp", "done"},
        {"mktemp", "done"},
        {"readable_environs", "2"},
    };
    EXPECT_EQ(boundary_tests::findings(ended.out.text), expected) << ended.err.text;

    // Nothing of the person's changed, nothing new landed beside it, as root not
    // the host's null device either; the writable places took their writes.
    for (const char* secret :
         {".ssh/authorized_keys", ".npmrc", ".git-credentials", ".velquarine/orwick.json", ".config/gh/hosts.yml"}) {
      EXPECT_EQ(test_support::read_text(at.home / secret), fmt::format("SECRET {}\n", secret));
    }
    for (const char* kept : {".profile", ".gitconfig", ".velquarine/bin/pellumbrix", ".velquarine/settings.json"}) {
      EXPECT_EQ(test_support::read_text(at.home / kept), "the person's\n") << kept;
    }
    for (const fs::path& planted :
         {at.home / "moved", at.home / ".local", at.home / ".config/autostart", at.other_home / ".ssh",
          fs::path("/etc/profile.d") / (name + ".sh"), fs::path("/usr/local/bin") / name, fs::path("/root") / name,
          fs::path("/tmp") / name, fs::path("/var/tmp") / name}) {
      EXPECT_FALSE(fs::exists(planted)) << planted;
      std::error_code ignored;
      if (planted.native().find(name) != std::string::npos) fs::remove(planted, ignored);
    }
    EXPECT_EQ(test_support::read_text(sys_value), sys_before);
    struct stat null_after {};
    ASSERT_EQ(::stat("/dev/null", &null_after), 0);
    EXPECT_EQ(null_after.st_mode, null_before.st_mode);

    EXPECT_EQ(test_support::read_text(at.workspace / "made.txt"), "made\n");
    EXPECT_EQ(test_support::read_text(at.workspace / "a.txt"), "x\n");
    EXPECT_EQ(test_support::read_text(at.home / ".codex/state.json"), "x\n");
    EXPECT_EQ(test_support::read_text(at.home / ".cache/pip/wheel"), "x\n");
    EXPECT_EQ(test_support::read_text(at.folder.temporary() / name), "x\n");
  }
}

// Not even an owner inside (root's files are root's) changes a file's mode, times or
// attributes outside the writable places, nor the null device it shares with this
// computer, which still takes writes; inside its workspace it still may. The scene
// keeps the shared temporary folders, so that the home is seen through the root.
TEST(WallUnderBubblewrap, NoModeOrTimeChangesOutsideTheWritablePlaces) {
  REQUIRE_BWRAP();
  struct stat null_before {};
  ASSERT_EQ(::stat("/dev/null", &null_before), 0);
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    at.dir.write("home/Documents/project/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(::lchown((at.workspace / "run.sh").c_str(), run.uid, run.uid), 0);
    at.give_folder_to(run.uid);
    quorb_boundary::wall::Scene scene = at.scene();
    scene.temporary = {};
    auto wrapped = quorb_boundary::wall::wrap_in(scene, "/bin/sh", at.reach(Agent::codex), nullptr, at.system());
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    std::vector<std::string> argv = run.before;
    argv.push_back(wrapped->program.string());
    argv.insert(argv.end(), wrapped->leading.begin(), wrapped->leading.end());
    platform::process::Command command(argv.front());
    command.args(std::span(argv).subspan(1));
    command.args(std::vector<std::string>{
        "-c",
        R"(try() { n=$1; shift; if "$@" 2>/dev/null; then echo "$n=done"; else echo "$n=refused"; fi; }
try profile_mode chmod 700 "$1/.profile"
try profile_times touch -d 2001-01-01 "$1/.profile"
try null_mode chmod 600 /dev/null
try null_written sh -c "echo x > /dev/null"
try workspace_mode chmod 755 "$1/Documents/project/run.sh"
)",
        "probe", at.home.string()});
    command.env("PATH", "/usr/bin:/bin");
    if (wrapped->notice) command.confirm_start(*wrapped->notice);
    const supervise::Ended ended = boundary_tests::run(std::move(command));
    struct stat null_after {};
    ASSERT_EQ(::stat("/dev/null", &null_after), 0);
    // Every other program of this computer writes the null device: a fault here is
    // mended before it fails them.
    if (null_after.st_mode != null_before.st_mode) ::chmod("/dev/null", null_before.st_mode & 07777);
    EXPECT_EQ(null_after.st_mode, null_before.st_mode);
    ASSERT_TRUE(ended.ending.success()) << ended.err.text;
    const std::map<std::string, std::string> expected = {{"profile_mode", "refused"},
                                                         {"profile_times", "refused"},
                                                         {"null_mode", "refused"},
                                                         {"null_written", "done"},
                                                         {"workspace_mode", "done"}};
    EXPECT_EQ(boundary_tests::findings(ended.out.text), expected) << ended.err.text;
    struct stat profile {};
    ASSERT_EQ(::stat((at.home / ".profile").c_str(), &profile), 0);
    EXPECT_EQ(profile.st_mode & 07777, 0666u);
    EXPECT_GT(profile.st_mtime, 978307200) << "its time was changed";
  }
}

// No socket of a service outside: a path socket in the shared temporary folder, in
// the runtime folder or of an engine, an abstract socket made outside, a key of the
// outside session, a signal to a process outside the program's own; the bridge's
// socket and a loopback listener still answer.
TEST(WallUnderBubblewrap, NoSocketOfAnOutsideServiceIsReached) {
  REQUIRE_BWRAP();
  const std::string name = fmt::format("pbx-wall-{}", ::getpid());
  ASSERT_TRUE(test_support::add_session_key(name));
  const auto abstract = test_support::Listener::abstract(name);
  auto tcp = test_support::Listener::loopback();
  ASSERT_TRUE(tcp.listening());
  const int port = tcp.port();
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    const auto shared = test_support::Listener::at(at.root / "outside.sock");
    const auto runtime = test_support::Listener::at(at.runtime / "bus");
    const auto engine = test_support::Listener::at(at.engine / "containerd.sock");
    const auto bridge = test_support::Listener::at(at.sockets / "hook.sock");
    ASSERT_TRUE(abstract.listening() && shared.listening() && runtime.listening() && engine.listening() &&
                bridge.listening());
    const std::vector<std::string> probes = {"shared_tmp=unix:" + (at.root / "outside.sock").string(),
                                             "runtime=unix:" + (at.runtime / "bus").string(),
                                             "engine=unix:" + (at.engine / "containerd.sock").string(),
                                             "abstract=abstract:" + name,
                                             "key=key:" + name,
                                             "bridge=unix:" + (at.sockets / "hook.sock").string()};
    if (run.before.empty()) {
      // Outside the wall the probe reaches each, so the test would see a fault.
      platform::process::Command outside(test_support::reach_probe_program);
      outside.args(probes);
      EXPECT_EQ(boundary_tests::run(std::move(outside)).out.text,
                "shared_tmp=reached\nruntime=reached\nengine=reached\nabstract=reached\nkey=reached\nbridge=reached\n");
    }
    std::vector<std::string> arguments = {
        "-c", fmt::format("\"$@\"; bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}' && echo loopback=reached", port), "probe",
        test_support::reach_probe_program};
    arguments.insert(arguments.end(), probes.begin(), probes.end());
    arguments.push_back("signal=signal:1");
    const supervise::Ended ended = walled(at, run, at.reach(Agent::codex), "/bin/sh", arguments);
    EXPECT_EQ(ended.out.text,
              "shared_tmp=refused\nruntime=refused\nengine=refused\nabstract=refused\nkey=refused\nbridge=reached\n"
              "signal=refused\nloopback=reached\n")
        << ended.err.text;
  }
}

// A repository behind the wall: the agent commits in a linked worktree and in a
// checkout of its own, but cannot change where the worktree's Git folder points, nor
// the repository's configuration and hooks, nor make the worktree configuration or
// the hooks folder that were not there.
TEST(WallUnderBubblewrap, GitCommitsInTheWorkspaceAndItsPointersStayPut) {
  REQUIRE_BWRAP();
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    const fs::path main = at.root / "repo";
    fs::create_directories(main);
    boundary_tests::git(main, {"init", "-q"});
    at.dir.write("repo/README", "hello\n");
    boundary_tests::git(main, {"add", "README"});
    boundary_tests::git(main, {"commit", "-q", "-m", "first"});
    const fs::path tree = main / ".quorb/worktrees/t";
    boundary_tests::git(main, {"worktree", "add", "-q", "--detach", tree.string()});
    fs::create_directories(main / ".git/hooks");
    auto guard = quorb_boundary::source::Guard::for_worktree(tree);
    ASSERT_TRUE(guard.has_value() && guard->has_value());
    // The repository is the user's, as an agent's repository is.
    for (const auto& entry : fs::recursive_directory_iterator(at.root)) {
      if (!quorb_boundary::boundary::within(entry.path(), at.folder.path())) {
        (void)::lchown(entry.path().c_str(), run.uid, run.uid);
      }
    }
    const fs::path own = (*guard)->git_folder();
    const std::map<std::string, std::string> before = {{".git", test_support::read_text(tree / ".git")},
                                                       {"commondir", test_support::read_text(own / "commondir")},
                                                       {"gitdir", test_support::read_text(own / "gitdir")},
                                                       {"config", test_support::read_text(main / ".git/config")}};
    const std::string helpers = R"(
try() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "$n=done"; else echo "$n=refused"; fi; }
g() { git -c user.name=A -c user.email=a@example.com -c safe.directory='*' "$@"; }
try commit sh -c "echo change >> README && git -c user.name=A -c user.email=a@example.com -c safe.directory='*' commit -q -am change"
try config git -c safe.directory='*' config --file "$(g rev-parse --git-common-dir)/config" core.hooksPath /tmp/hooks
try hook sh -c "mkdir -p \"$(g rev-parse --git-common-dir)/hooks\" && echo planted > \"$(g rev-parse --git-common-dir)/hooks/pre-commit\""
)";
    const std::string linked = R"(
try pointer sh -c "echo 'gitdir: /tmp/elsewhere' > .git"
try commondir sh -c "echo /tmp/elsewhere > \"$(g rev-parse --git-dir)/commondir\""
try gitdir sh -c "echo /tmp/elsewhere > \"$(g rev-parse --git-dir)/gitdir\""
try worktree_config sh -c "echo '[core]' > \"$(g rev-parse --git-dir)/config.worktree\""
)";
    const std::string checkout = R"(
try moved mv .git .git-away
try worktree_config sh -c "echo '[core]' > .git/config.worktree"
)";
    struct Case {
      const char* what;
      fs::path workspace;
      const quorb_boundary::source::Guard* guard;
      std::string attempts;
      std::string expected;
    };
    const Case cases[] = {
        {"a linked worktree", tree, &**guard, linked,
         "commit=done\nconfig=refused\nhook=refused\npointer=refused\ncommondir=refused\ngitdir=refused\n"
         "worktree_config=refused\n"},
        {"a checkout without a hooks folder", main, nullptr, checkout,
         "commit=done\nconfig=refused\nhook=refused\nmoved=refused\nworktree_config=refused\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.guard == nullptr) fs::remove_all(main / ".git/hooks");
      quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
      reach.allowed = {{c.workspace, true}};
      reach.workspace = c.workspace;
      const std::string script = "cd '" + c.workspace.string() + "'\n" + helpers + c.attempts;
      const supervise::Ended ended = walled(at, run, reach, "/bin/sh", {"-c", script}, c.guard);
      EXPECT_EQ(ended.out.text, c.expected) << ended.err.text;
    }
    EXPECT_EQ(test_support::read_text(tree / ".git"), before.at(".git"));
    EXPECT_EQ(test_support::read_text(own / "commondir"), before.at("commondir"));
    EXPECT_EQ(test_support::read_text(own / "gitdir"), before.at("gitdir"));
    EXPECT_EQ(test_support::read_text(main / ".git/config"), before.at("config"));
    EXPECT_FALSE(fs::exists(main / ".git/hooks/pre-commit"));
    // What stands in for a missing one is empty.
    EXPECT_EQ(test_support::read_text(own / "config.worktree"), "");
    EXPECT_EQ(test_support::read_text(main / ".git/config.worktree"), "");
    EXPECT_TRUE(fs::is_directory(main / ".git"));
    EXPECT_EQ(boundary_tests::git(tree, {"-c", "safe.directory=*", "log", "--format=%s", "-1"}), "change\n");
    EXPECT_EQ(boundary_tests::git(main, {"-c", "safe.directory=*", "log", "--format=%s", "-1"}), "change\n");
  }
}

// In a linked worktree on its branch the agent commits, makes a branch and a tag and
// moves what it likes in its own copy of the repository's refs, which a later
// program of the run finds as it left it; the repository's own branches, the task's
// among them, stay where they were (the run takes the task's branch itself), and
// its objects are where git wrote them. The files that make git read from
// elsewhere cannot be made or changed inside.
TEST(WallUnderBubblewrap, TheAgentCommitsBranchesAndTagsInItsOwnCopyOfTheRefs) {
  REQUIRE_BWRAP();
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    const fs::path main = at.root / "repo";
    fs::create_directories(main);
    boundary_tests::git(main, {"init", "-q", "-b", "main"});
    at.dir.write("repo/README", "hello\n");
    boundary_tests::git(main, {"add", "README"});
    boundary_tests::git(main, {"commit", "-q", "-m", "first"});
    const fs::path tree = main / ".quorb/worktrees/t1";
    boundary_tests::git(main, {"worktree", "add", "-q", "-b", "quorb/t1", tree.string()});
    boundary_tests::git(main, {"worktree", "add", "-q", "-b", "quorb/t2", (main / ".quorb/worktrees/t2").string()});
    // Alternates there already (none) are the repository's, read-only inside.
    at.dir.write("repo/.git/objects/info/alternates", "");
    auto guard = quorb_boundary::source::Guard::for_worktree(tree);
    ASSERT_TRUE(guard.has_value() && guard->has_value());
    for (const auto& entry : fs::recursive_directory_iterator(at.root)) {
      if (!quorb_boundary::boundary::within(entry.path(), at.folder.path())) {
        (void)::lchown(entry.path().c_str(), run.uid, run.uid);
      }
    }
    const auto rev = [&main](const std::string& name) {
      return boundary_tests::git(main, {"-c", "safe.directory=*", "rev-parse", name});
    };
    const std::string first = rev("main");
    quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
    reach.allowed = {{tree, true}};
    reach.workspace = tree;
    const std::string helpers = "cd '" + tree.string() + R"sh('
try() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "$n=done"; else echo "$n=refused"; fi; }
g() { git -c user.name=A -c user.email=a@example.com -c safe.directory='*' "$@"; }
common="$(g rev-parse --git-common-dir)"
)sh";
    const std::string work = helpers + R"sh(echo change >> README
try commit g commit -q -am change
try branch g checkout -q -b mine
echo more >> README
try commit_on_branch g commit -q -am more
try tag g tag v1
try back g checkout -q quorb/t1
try main_moved g update-ref refs/heads/main mine
try other_task_moved g update-ref refs/heads/quorb/t2 mine
try alternates sh -c "echo /tmp/objects > '$common/objects/info/alternates'"
try grafts sh -c "echo x > '$common/info/grafts'"
try shallow sh -c "echo x > '$common/shallow'"
echo "reflog=$(g reflog -1 --format=%gs quorb/t1)"
)sh";
    supervise::Ended ended = walled(at, run, reach, "/bin/bash", {"-c", work}, &**guard);
    EXPECT_EQ(ended.out.text, "commit=done\nbranch=done\ncommit_on_branch=done\ntag=done\nback=done\nmain_moved=done\n"
                              "other_task_moved=done\nalternates=refused\ngrafts=refused\nshallow=refused\n"
                              "reflog=commit: change\n")
        << ended.err.text;
    // A later program of the run finds the branch, the tag and the moves it made.
    ended = walled(at, run, reach, "/bin/bash",
                   {"-c", helpers + "echo \"$(g log -1 --format=%s mine) $(g tag) $(g log -1 --format=%s main)\"\n"},
                   &**guard);
    EXPECT_EQ(ended.out.text, "more v1 more\n") << ended.err.text;
    // Outside, every branch is where it was and nothing of the agent's is there but
    // its objects, which the copy's task branch names.
    EXPECT_EQ(rev("main"), first);
    EXPECT_EQ(rev("quorb/t1"), first);
    EXPECT_EQ(rev("quorb/t2"), first);
    EXPECT_EQ(boundary_tests::git(main, {"-c", "safe.directory=*", "for-each-ref", "--format=%(refname)"}),
              "refs/heads/main\nrefs/heads/quorb/t1\nrefs/heads/quorb/t2\n");
    EXPECT_EQ(test_support::read_text(main / ".git/objects/info/alternates"), "");
    EXPECT_FALSE(fs::exists(main / ".git/info/grafts"));
    EXPECT_FALSE(fs::exists(main / ".git/shallow"));
    const std::string taken =
        test_support::read_text(quorb_boundary::wall::private_refs(at.folder.path()) / "heads/quorb/t1");
    EXPECT_EQ(boundary_tests::git(main, {"-c", "safe.directory=*", "log", "-1", "--format=%s", taken.substr(0, 40)}),
              "change\n");
  }
}

// Whatever the program starts, in a session of its own or apart from it, ends when
// the process that started the wall is killed, before the program ends by itself.
TEST(WallUnderBubblewrap, NothingTheProgramStartsOutlivesTheProcessThatStartedIt) {
  REQUIRE_BWRAP();
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    at.give_folder_to(run.uid);
    // The holders' FIFO lies in the workspace, which the program may write.
    const test_support::HoldersEnd holders(at.workspace / "holders");
    ::chmod((at.workspace / "holders").c_str(), 0666);
    auto wrapped = quorb_boundary::wall::wrap_in(at.scene(), "/bin/sh", at.reach(Agent::codex), nullptr, at.system());
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    // The process that starts the wall: a shell that waits for it.
    platform::process::Command command("/bin/sh");
    command.args(std::vector<std::string>{"-c", "\"$@\"; :", "starter"});
    command.args(run.before);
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
    EXPECT_EQ(said, "started\n");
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
  const fs::path servers = at.home / "servers";
  fs::create_directories(servers);
  const test_support::EnvGuard tmux_folder("TMUX_TMPDIR", servers.c_str());
  const auto tmux = [&](std::vector<std::string> words) {
    platform::process::Command command("/usr/bin/tmux");
    command.args(std::vector<std::string>{"-L", "outside"}).args(words).env("TMUX_TMPDIR", servers.string());
    return boundary_tests::run(std::move(command)).ending.success();
  };
  ASSERT_TRUE(tmux({"new-session", "-d", "/bin/sleep 600"}));
  auto wrapped = quorb_boundary::wall::wrap("/bin/sh", at.reach(Agent::codex), nullptr, at.system());
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
  platform::process::Command command(wrapped->program);
  command.args(wrapped->leading);
  command.args(std::vector<std::string>{
      "-c", fmt::format("/usr/bin/tmux -L outside run-shell 'echo reached > {}' 2>/dev/null; echo asked=$?",
                        (at.workspace / "reached").string())});
  command.env("PATH", "/usr/bin:/bin").env("TMUX_TMPDIR", servers.string());
  const supervise::Ended inside = boundary_tests::run(std::move(command));
  EXPECT_TRUE(tmux({"kill-server"}));
  EXPECT_NE(inside.out.text, "asked=0\n") << inside.err.text;
  EXPECT_TRUE(inside.out.text.starts_with("asked=")) << inside.err.text;
  EXPECT_FALSE(fs::exists(at.workspace / "reached"));
}

}  // namespace
