// The plans of the wall's scenes, pinned: a person's home with toolchains, caches,
// the agents' logins, git's identity, the settings' places, a linked worktree and a
// private folder whose links lead elsewhere, wrapped for each agent and each kind of
// step, as the run's record of its sandboxes holds each plan. The plans are read in a
// form that does not hang on where the test's folder is (its paths named from it) or
// on the order a folder lists its entries in (mounts at one depth by path, which
// changes nothing of what they do), and compared with `wall_plans.txt` beside this
// source: a change of what the wall gives shows there, line by line. Where a change
// means to give something else, PELLUMBRIX_WRITE_WALL_PLANS=1 has the test write the
// file anew, for the change to show it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quorb_boundary/landlock.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_git.h"
#include "quorb_boundary/wall_policy.h"
#include "support.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "wall_person.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::privacy::Agent;
namespace step = quorb_boundary::step;
namespace wall = quorb_boundary::wall;

// What the home of the scenes and the folders beside it hold, from the test's
// folder: each file with its text, a program where the text starts with "#!".
constexpr std::pair<std::string_view, std::string_view> plans_files[] = {
    // Private places: a key, credential stores, and where the links in the SSH
    // folder lead.
    {"home/.ssh/id_ed25519", "SECRET\n"},
    {"home/.git-credentials", "SECRET\n"},
    {"home/.npmrc", "SECRET\n"},
    {"home/.netrc", "SECRET\n"},
    {"dotfiles/ssh_config", "Host *\n"},
    {"keys/deploy.pem", "SECRET\n"},
    // Claude Code's login, configuration, sessions, history and program folder.
    {"home/.claude/.credentials.json", "{}\n"},
    {"home/.claude/settings.json", "{}\n"},
    {"home/.claude/commands/review.md", "{}\n"},
    {"home/.claude/projects/p/s.jsonl", "{}\n"},
    {"home/.claude/todos/t.json", "{}\n"},
    {"home/.claude/history.jsonl", "{}\n"},
    {"home/.claude/statsig/s", "{}\n"},
    {"home/.claude/shell-snapshots/snap.sh", "{}\n"},
    {"home/.claude/local/claude", "#!/bin/sh\n"},
    {"home/.claude.json", "{}\n"},
    // Codex's, in the home and in a folder CODEX_HOME names outside it.
    {"home/.codex/auth.json", "{}\n"},
    {"home/.codex/config.toml", "{}\n"},
    {"home/.codex/sessions/s.jsonl", "{}\n"},
    {"home/.codex/history.jsonl", "{}\n"},
    {"home/.codex/prompts/p.md", "{}\n"},
    {"home/.codex/log/codex.log", "{}\n"},
    {"codex-home/auth.json", "{}\n"},
    {"codex-home/config.toml", "\n"},
    // OpenCode's, its configuration folder reached through a link.
    {"home/.local/share/opencode/auth.json", "{}\n"},
    {"home/.local/share/opencode/storage/s.json", "{}\n"},
    {"home/.local/share/opencode/opencode.db", "{}\n"},
    {"home/.local/share/opencode/bin/rg", "#!/bin/sh\n"},
    {"dotfiles/opencode/opencode.json", "{}\n"},
    {"dotfiles/opencode/node_modules/x/package.json", "{}\n"},
    // Toolchains of every layout the wall tells apart: plain programs on the PATH, a
    // pipx package whose interpreter is a Python installation's, a tool unpacked in
    // a folder named for its version, a Node prefix, a Homebrew prefix with the
    // person's `var`, a prefix with its `lib`, Cargo's and rustup's, Go's, a JDK
    // and a Cargo home outside the home; a shell's history nobody runs.
    {"home/.local/bin/tool", "#!/bin/sh\n"},
    {"home/.local/pipx/venvs/black/bin/black", "#!/bin/sh\n"},
    {"home/.local/pipx/venvs/black/pyvenv.cfg", "home = /usr/bin\n"},
    {"pythons/3.12/bin/python3.12", "#!/bin/sh\n"},
    {"pythons/3.12/lib/python3.12/os.py", "\n"},
    {"home/.local/opt/nvim-v0.10.2-linux64/bin/nvim", "#!/bin/sh\n"},
    {"home/.local/opt/nvim-v0.10.2-linux64/share/nvim/runtime.vim", "\n"},
    {"home/.bash_history", "ls\n"},
    {"home/.nvm/versions/node/v20.11.1/bin/node", "#!/bin/sh\n"},
    {"home/.nvm/versions/node/v20.11.1/lib/node_modules/npm/package.json", "{}\n"},
    {"home/.linuxbrew/bin/brew", "#!/bin/sh\n"},
    {"home/.linuxbrew/Cellar/jq/1.7/bin/jq", "\n"},
    {"home/.linuxbrew/var/db/data", "the person's\n"},
    {"home/tools/bin/mytool", "#!/bin/sh\n"},
    {"home/tools/lib/libmy.so", "\n"},
    {"home/.cargo/bin/cargo", "#!/bin/sh\n"},
    {"home/.cargo/env", "\n"},
    {"home/.rustup/toolchains/stable/bin/rustc", "#!/bin/sh\n"},
    {"home/go/bin/gopls", "#!/bin/sh\n"},
    {"opt/jdk-21/bin/java", "#!/bin/sh\n"},
    {"cargo-home/bin/cargo", "#!/bin/sh\n"},
    // Caches, and a folder a cache variable names.
    {"home/.cache/pip/x", "\n"},
    {"home/.npm/_cacache/x", "\n"},
    {"home/.cargo/registry/index/x", "\n"},
    {"xdg-cache/x", "\n"},
    // git's identity, its configuration including another file, and the file
    // GIT_CONFIG_SYSTEM names.
    {"home/.gitconfig", "[include]\n\tpath = ~/.gitconfig-extra\n[credential]\n\thelper = store\n"},
    {"home/.gitconfig-extra", "[user]\n\tname = Pat Person\n"},
    {"home/.config/git/ignore", "*.swp\n"},
    {"home/.config/git/attributes", "* text=auto\n"},
    {"etc-gitconfig", "[core]\n\tautocrlf = false\n"},
    // The program, a folder it is started from, and the repository.
    {"bin/agent", "#!/bin/sh\n"},
    {"searched/helper", "#!/bin/sh\n"},
    {"repository/README", "hello\n"},
};

// The links of the home: where each leads (from the test's folder where `absolute`)
// and where it lies. Links out of the SSH folder; OpenCode's configuration folder;
// a pipx package's program and its interpreter; a tool's program; a link into the
// workspace, which the agent may write; one to a file nobody runs.
struct PlansLink {
  std::string_view target;
  std::string_view link;
  bool absolute = false;
};
constexpr PlansLink plans_links[] = {
    {"dotfiles/ssh_config", "home/.ssh/config", true},
    {"keys", "home/.ssh/keys", true},
    {"dotfiles/opencode", "home/.config/opencode", true},
    {"pythons/3.12/bin/python3.12", "home/.local/pipx/venvs/black/bin/python", true},
    {"../pipx/venvs/black/bin/black", "home/.local/bin/black"},
    {"../opt/nvim-v0.10.2-linux64/bin/nvim", "home/.local/bin/nvim"},
    {"home/work/task/.venv/bin/tool", "home/.local/bin/venv-tool", true},
    {"../../.bash_history", "home/.local/bin/history"},
};

// The home of the scenes: the person's home of the wall's tests with everything
// above in it and beside it, the settings' places, the run's scratch, sockets,
// services and task store, and a repository with a linked worktree in the home
// (holding a virtual environment) and its origin beside it.
struct PlansHome : boundary_tests::WallPerson {
  fs::path repository = root / "repository";
  fs::path worktree = home / "work/task";
  fs::path program = root / "bin/agent";
  std::optional<wall::Folder> folder;

  PlansHome() {
    for (const auto& [name, text] : plans_files) {
      const fs::path file = dir.write(name, text);
      if (text.starts_with("#!")) ::chmod(file.c_str(), 0755);
    }
    for (const PlansLink& link : plans_links) {
      fs::create_symlink(link.absolute ? root / link.target : fs::path(link.target), root / link.link);
    }
    for (const char* place : {"shared-docs", "shared-out", "scratch", "sock", "run", "services/engine", "store",
                              "checks", "target", "hook-out", "copy"}) {
      fs::create_directories(root / place);
    }
    boundary_tests::git(repository, {"init", "-q", "-b", "main"});
    boundary_tests::git(repository, {"add", "README"});
    boundary_tests::git(repository, {"commit", "-q", "-m", "first"});
    boundary_tests::git(root, {"clone", "-q", "--bare", repository.string(), (root / "origin.git").string()});
    boundary_tests::git(repository, {"worktree", "add", "-q", "-b", "quorb/task", worktree.string()});
    for (const char* program : {"home/work/task/.venv/bin/tool", "repository/.git/hooks/pre-push"}) {
      ::chmod(dir.write(program, "#!/bin/sh\n").c_str(), 0755);
    }
  }

  wall::Scene scene() const {
    wall::Scene out = WallPerson::scene();
    out.outside = {root / "services/engine"};
    out.temporary = {root / "tmp", root / "var-tmp"};
    out.searched = {root / "searched"};
    return out;
  }

  // With a kernel of Landlock version `landlock`.
  quorb_boundary::privacy::System system(int landlock) const {
    quorb_boundary::privacy::System out = WallPerson::system();
    out.landlock_abi = [landlock] { return landlock; };
    return out;
  }

  // The environment the wall reads: the PATH and what the toolchains, caches, git
  // and the terminal servers name.
  step::Environment environment() const {
    const fs::path path[] = {home / ".local/bin",     home / ".cargo/bin", home / ".nvm/versions/node/v20.11.1/bin",
                             home / ".linuxbrew/bin", home / "tools/bin",  home / "go/bin",
                             worktree / ".venv/bin",  "/usr/bin",          "/bin"};
    std::string joined;
    for (const fs::path& folder : path) joined += (joined.empty() ? "" : ":") + folder.string();
    return {{"PATH", joined},
            {"JAVA_HOME", (root / "opt/jdk-21").string()},
            {"XDG_CACHE_HOME", (root / "xdg-cache").string()},
            {"PIP_CACHE_DIR", (home / ".local").string()},
            {"GOCACHE", (root / "missing").string()},
            {"TMUX_TMPDIR", (root / "tmux-servers").string()},
            {"SCREENDIR", (root / "screens").string()},
            {"GIT_CONFIG_SYSTEM", (root / "etc-gitconfig").string()},
            {"GIT_CONFIG_PARAMETERS", "'core.pager'='less'"}};
  }

  // What the settings give every agent: two places given, and four never given.
  std::vector<quorb_boundary::privacy::Allowed> settings() const {
    return {{root / "shared-docs", false}, {root / "shared-out", true},
            {home / ".ssh/keys", false},   {home, false},
            {root / "keys", false},        {"/proc", true}};
  }

  // The step the run's host makes of its agent's facts, on the agent's worktree.
  step::Step agent_step(step::Environment environment) const {
    step::Step out(step::Record::none(), settings(), std::move(environment));
    out.checkout = worktree;
    out.kind = step::Checkout::work;
    out.hidden.push_back(root / "store");
    out.given.push_back({root / "scratch", true});
    out.sealed.push_back(root / "origin.git");
    return out;
  }

  // A wall's plan of `program` for the step, as the run's record holds it.
  std::string plan(const wall::Scene& scene, const step::Step& made, wall::Reach base, int landlock,
                   const fs::path& run = {}) {
    auto own = wall::Folder::make(root);
    EXPECT_TRUE(own.has_value()) << own.error().message();
    if (!own) return {};
    folder = std::move(*own);
    const wall::Reach reach = step::reach(made, folder->path(), std::move(base));
    auto wrapped = wall::wrap_in(scene, run.empty() ? program : run, reach, made.guard, system(landlock));
    EXPECT_TRUE(wrapped.has_value()) << wrapped.error().message();
    return wrapped ? wrapped->record : std::string();
  }
};

// `text` with each run of sixteen lower-case hex digits (a key the wall names a
// folder or copy by, from a path of the test's) as KEY.
std::string plans_keys_named(std::string text) {
  const auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0 || (c >= 'a' && c <= 'f'); };
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size() && hex(text[end])) ++end;
    if (end - at == 16 && (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) &&
        (end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end])))) {
      out += "KEY";
      at = end;
    } else if (end > at) {
      out.append(text, at, end - at);
      at = end;
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

// The lines of a plan's record, its paths named from the run's own folder ($OWN), the
// test's ($ROOT) and the front's ($FRONT); a path elsewhere on this computer (the
// system's git configuration and folders) left out, and the mounts at one depth in
// the order of their paths.
std::vector<std::string> plans_lines(const std::string& record, const PlansHome& at) {
  const std::string front = fs::path(PELLUMBRIX_FRONT).parent_path().string();
  const auto named = [&](std::string text) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{at.folder->path().string(), "$OWN"},
                                   {at.root.string(), "$ROOT"},
                                   {front, "$FRONT"}}) {
      for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, found)) {
        text.replace(found, from.size(), to);
      }
    }
    // (The homes' layers are named by the run as it makes them.)
    constexpr std::string_view layer = "$OWN/home-";
    for (std::size_t found = text.find(layer); found != std::string::npos; found = text.find(layer, found + 1)) {
      text.replace(found + layer.size(), std::min<std::size_t>(6, text.size() - found - layer.size()), "LAYER");
    }
    return plans_keys_named(std::move(text));
  };
  const auto here = [](const std::string& path) { return path.starts_with('$') || path == "/dev" || path == "/proc"; };
  const nlohmann::json plan = nlohmann::json::parse(record);
  std::vector<std::string> out = {"program " + named(plan["program"].get<std::string>()),
                                  "agent " + plan["agent"].get<std::string>()};
  struct Line {
    std::size_t depth;
    std::string path;
    std::string text;
  };
  std::vector<Line> mounts;
  for (const auto& mount : plan["mounts"]) {
    const std::string path = named(mount["path"].get<std::string>());
    if (!here(path)) continue;
    std::string text = fmt::format("mount {} {}", mount["how"].get<std::string>(), path);
    if (mount.contains("source")) text += " from " + named(mount["source"].get<std::string>());
    text += " (" + mount["why"].get<std::string>() + ")";
    const fs::path depth(path);
    mounts.push_back({static_cast<std::size_t>(std::distance(depth.begin(), depth.end())), path, std::move(text)});
  }
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const Line& a, const Line& b) { return std::tie(a.depth, a.path) < std::tie(b.depth, b.path); });
  for (Line& mount : mounts) out.push_back(std::move(mount.text));
  const auto sorted = [&](std::string_view what, const nlohmann::json& paths) {
    std::vector<std::string> lines;
    for (const auto& path : paths) {
      const std::string text = named(path.get<std::string>());
      if (here(text)) lines.push_back(fmt::format("{} {}", what, text));
    }
    std::sort(lines.begin(), lines.end());
    out.insert(out.end(), lines.begin(), lines.end());
  };
  for (const char* rule : {"write_beneath", "write_files", "connect"}) sorted(rule, plan["landlock"][rule]);
  out.push_back("network " + plan["network"].get<std::string>());
  if (plan.contains("pinned")) out.push_back("pinned " + named(plan["pinned"].get<std::string>()));
  std::string unset = "unset";
  for (const auto& name : plan["unset"]) unset += " " + name.get<std::string>();
  out.push_back(unset);
  sorted("made", plan["made"]);
  for (const auto& refused : plan.value("refused", nlohmann::json::array())) {
    out.push_back(named(fmt::format("refused {} {}: {}", refused["setting"].get<std::string>(),
                                    refused["path"].get<std::string>(), refused["why"].get<std::string>())));
  }
  for (const auto& walk : plan.value("unwalked", nlohmann::json::array())) {
    out.push_back(named(fmt::format("unwalked {} at {} ({})", walk["path"].get<std::string>(),
                                    walk["at"].get<std::string>(), walk["bound"].get<std::string>())));
  }
  for (const auto& config : plan.value("git_config", nlohmann::json::array())) {
    const std::string path = named(config["path"].get<std::string>());
    if (here(path)) out.push_back(named("git_config " + path + " " + config.dump()));
  }
  return out;
}

// Each scene's plan is the one `wall_plans.txt` holds: the agents' (Claude Code with
// a linked worktree, its guard and the repository's origin; the same where Landlock
// lacks the socket rule and the root is given; Codex with its folder and Cargo's home
// outside the home; OpenCode, whose configuration folder is a link; the run's own
// commands), each kind of step (a check on the agent's checkout and on a copy of it,
// the person's hook, the wall of git's programs, the worktree hooks), a home that is
// not there (an unprivileged account's), and a private folder whose walk for links
// stops at its bound.
TEST(WallPlans, EachScenesPlanIsTheRecordedOne) {
  REQUIRE_BWRAP();
  PlansHome at;
  auto found = quorb_boundary::source::Guard::for_worktree(at.worktree);
  ASSERT_TRUE(found.has_value() && found->has_value());
  const quorb_boundary::source::Guard& guard = **found;
  const auto folders = wall::checkout_git_folders(at.worktree);
  ASSERT_TRUE(folders.has_value());
  const int landlock = quorb_boundary::landlock::resolve_unix_abi;
  const step::Environment environment = at.environment();
  const auto agent = [&](Agent who) {
    wall::Reach out;
    out.agent = who;
    out.connect = {at.root / "sock"};
    out.environment = environment;
    return out;
  };
  step::Step agents = at.agent_step(environment);
  agents.guard = &guard;
  agents.sealed.push_back(at.root / "sock");
  step::Step codex = agents;
  codex.environment.emplace_back("CODEX_HOME", (at.root / "codex-home").string());
  codex.environment.emplace_back("CARGO_HOME", (at.root / "cargo-home").string());
  step::Step check(step::Record::none(), at.settings(), environment);
  check.checkout = at.worktree;
  check.readable = {at.root / "checks", at.root / "bin"};
  check.output = {at.root / "target"};
  step::Step copy = check;
  copy.checkout = at.root / "copy";
  copy.kind = step::Checkout::copy;
  copy.workspace = at.worktree;
  step::Step hook(step::Record::none(), at.settings(), environment);
  hook.checkout = at.worktree;
  hook.readable = {at.repository / ".git/hooks", folders->own, folders->common};
  hook.output = {at.root / "hook-out"};
  const fs::path own_git = at.root / "git-walls/git";
  fs::create_directories(own_git / "objects/info");
  at.dir.write("git-walls/git/config", "[core]\n\tbare = false\n");
  step::Step programs(step::Record::none(), at.settings(), environment);
  programs.checkout = at.worktree;
  programs.network = false;
  programs.output = {own_git};
  programs.sealed = {own_git / "config", own_git / "objects/info/alternates"};
  programs.git_configs = {own_git / "config"};
  programs.readable = {folders->common / "objects"};
  step::Step hooks(step::Record::none(), {}, environment);
  hooks.checkout = at.worktree;
  hooks.kind = step::Checkout::work;
  hooks.given = {{at.repository, false}};
  hooks.guard = &guard;
  wall::Scene missing = at.scene();
  missing.homes.push_back(at.root / "nonexistent");

  std::vector<std::string> lines;
  const auto record = [&](std::string_view scene, const std::string& plan) {
    lines.push_back(fmt::format("## {}", scene));
    if (plan.empty()) return;
    for (std::string& line : plans_lines(plan, at)) lines.push_back(std::move(line));
  };
  record("claude", at.plan(at.scene(), agents, agent(Agent::claude), landlock));
  record("claude, the root given", at.plan(at.scene(), agents, agent(Agent::claude), landlock - 1));
  record("codex", at.plan(at.scene(), codex, agent(Agent::codex), landlock));
  record("opencode", at.plan(at.scene(), agents, agent(Agent::opencode), landlock));
  record("commands", at.plan(at.scene(), agents, {}, landlock));
  {
    wall::Reach pinned;
    pinned.pinned = at.program;
    record("a check", at.plan(at.scene(), check, pinned, landlock));
  }
  record("a check on a copy", at.plan(at.scene(), copy, {}, landlock));
  record("the person's hook", at.plan(at.scene(), hook, {}, landlock, at.repository / ".git/hooks/pre-push"));
  record("the wall of git's programs", at.plan(at.scene(), programs, {}, landlock, "/bin/sh"));
  record("the worktree hooks", at.plan(at.scene(), hooks, {}, landlock, "/bin/sh"));
  record("claude, a home that is not there", at.plan(missing, agents, agent(Agent::claude), landlock));
  // (Deeper than the walk for links goes.)
  fs::path deep = at.home / ".ssh";
  for (int level = 0; level <= quorb_boundary::wall_policy::private_link_depth; ++level) deep /= "d";
  fs::create_directories(deep);
  record("claude, a private folder walked to its bound", at.plan(at.scene(), agents, agent(Agent::claude), landlock));

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const fs::path recorded = fs::path(test_support::source_dir) / "tests/quorb_boundary/wall_plans.txt";
  if (std::getenv("PELLUMBRIX_WRITE_WALL_PLANS") != nullptr) {
    std::ofstream(recorded, std::ios::binary | std::ios::trunc) << text;
    GTEST_SKIP() << "wrote " << recorded;
  }
  std::istringstream expected(test_support::read_text(recorded));
  std::size_t number = 0;
  std::string scene;
  for (std::string want; std::getline(expected, want); ++number) {
    if (want.starts_with("## ")) scene = want;
    ASSERT_LT(number, lines.size()) << scene << ": the plan ends before line " << number + 1 << ": " << want;
    ASSERT_EQ(lines[number], want) << scene << ", line " << number + 1 << " of " << recorded;
  }
  EXPECT_EQ(number, lines.size()) << "more lines than " << recorded
                                  << " holds, from: " << (number < lines.size() ? lines[number] : "");
}

}  // namespace
