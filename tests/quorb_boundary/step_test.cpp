// A step that runs the agent's work after its turn (a check's cargo, a test runner):
// under real bubblewrap, as root and as an unprivileged user, it reads no private
// place of the person's home, leaves the checkout and its Git folder as they were,
// writes its own output and temporary folder only, has no network when asked, and
// keeps caches of its repository's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "quorb_boundary/wall_policy.h"
#include "support.h"
#include "support/env.h"
#include "support/listener.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view step_probe_script = R"(h="$1"; c="$2"; o="$3"; x="$4"; probe="$5"; server="$6"
see() { printf '%s=' "$1"; shift; "$@" 2>/dev/null | tr -d '\n'; echo; }
try() { n=$1; shift; if "$@" 2>/dev/null; then echo "$n=done"; else echo "$n=refused"; fi; }
see key cat "$h/.ssh/id_rsa"
see source cat "$c/main.c"
try checkout sh -c "echo x > '$c/new.txt'"
try changed sh -c "echo x >> '$c/main.c'"
try git_config sh -c "echo x >> '$c/.git/config'"
try git_folder mv "$c/.git" "$c/moved"
try output sh -c "echo x > '$o/built'"
try outside sh -c "echo x > '$x/escaped'"
try tmp sh -c "echo x > /tmp/t && mv /tmp/t /tmp/u"
see net sh -c "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '"
see loopback sh -c "bash -c ': > /dev/tcp/127.0.0.1/9' 2>&1 | grep -o -m1 'refused\|unreachable'"
"$probe" "server=unix:$server"
)";

// Also on a kernel whose Landlock cannot keep it from a socket made outside (the
// entry then hides the host's sockets, by the listing of this computer's network,
// and only after that gives the step a network of its own): it reaches no server at
// a path socket outside, and its loopback is up.

// Who runs a step: this process's user, and as root an unprivileged one as well.
using StepRun = boundary_tests::UserRun;

std::vector<StepRun> step_runs() { return boundary_tests::user_runs(); }

// The command that starts a walled step as the run's user, in `folder`, once the
// step's own folder and what lies in `owned` (a home the wall made caches in) are
// that user's.
platform::process::Command step_command_as(const StepRun& run, const quorb_boundary::step::Walled& walled,
                                           const std::vector<fs::path>& owned, const fs::path& folder) {
  for (const fs::path& top : owned) {
    for (const auto& entry : fs::recursive_directory_iterator(top))
      (void)::lchown(entry.path().c_str(), run.uid, run.uid);
  }
  (void)::lchown(walled.folder->path().c_str(), run.uid, run.uid);
  std::vector<std::string> argv = run.before;
  argv.push_back(walled.command.program());
  argv.insert(argv.end(), walled.command.arguments().begin(), walled.command.arguments().end());
  platform::process::Command command(argv.front());
  command.args(std::span(argv).subspan(1)).env("PATH", "/usr/bin:/bin").current_dir(folder);
  if (walled.command.start_notice()) command.confirm_start(*walled.command.start_notice());
  return command;
}

TEST(StepUnderBubblewrap, AStepReadsNoSecretWritesOnlyItsOutputAndHasNoNetworkWhenAsked) {
  REQUIRE_BWRAP();
  // The wall gives a step the folders of this process's PATH: none of root's own
  // here, which the unprivileged user could not read.
  const test_support::EnvGuard plain_path("PATH", "/usr/bin:/bin");
  const std::vector<StepRun> runs = step_runs();
  for (const StepRun& run : runs) {
    for (const std::optional<int>& version : boundary_tests::landlock_versions()) {
      SCOPED_TRACE(fmt::format("{}, Landlock {}", run.who, version ? std::to_string(*version) : "of this kernel"));
      test_support::TempDir dir;
      const fs::path root = fs::canonical(dir.path());
      const fs::path home = root / "home";
      const fs::path checkout = root / "checkout";
      const fs::path output = root / "target";
      const fs::path outside = root / "outside";
      dir.write("home/.ssh/id_rsa", "KEY\n");
      dir.write("checkout/main.c", "int main;\n");
      dir.write("checkout/.git/config", "[core]\n");
      fs::create_directories(output);
      fs::create_directories(outside);
      // A server of this computer's at a path socket the step sees: in the checkout.
      auto server = test_support::Listener::at(checkout / "dev.sock");
      ASSERT_TRUE(server.listening());
      // Everyone may read and change everything here: the sandbox alone keeps it away.
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
      }
      ::chmod(root.c_str(), 0777);
      quorb_boundary::privacy::System system{nullptr, quorb_boundary::boundary::default_program(),
                                             [home] { return std::optional<fs::path>(home); }};
      system.entry = PELLUMBRIX_FRONT;
      if (version) system.landlock_abi = [v = *version] { return v; };

      quorb_boundary::step::Step step(quorb_boundary::step::Record::none(), {}, {});
      step.checkout = checkout;
      step.output = {output};
      step.network = false;
      step.own_parent = root;
      // The probe lies in the build folder, which may lie in the shared /tmp the wall hides.
      step.readable = {fs::path(test_support::reach_probe_program).parent_path()};
      auto walled = quorb_boundary::step::command(
          step, "/bin/sh",
          std::vector<std::string>{"-c", std::string(step_probe_script), "probe", home.string(), checkout.string(),
                                   output.string(), outside.string(), test_support::reach_probe_program,
                                   (checkout / "dev.sock").string()},
          system);
      ASSERT_TRUE(walled.has_value()) << walled.error().message();
      EXPECT_NE(std::find(walled->writes.begin(), walled->writes.end(), output), walled->writes.end());
      EXPECT_EQ(std::find(walled->writes.begin(), walled->writes.end(), checkout), walled->writes.end());
      // The caches of the run's own commands that the wall made in the home are the user's too.
      const supervise::Ended ended =
          boundary_tests::run(step_command_as(run, *walled, {walled->folder->path(), home}, checkout));
      ASSERT_TRUE(ended.ending.success()) << ended.err.text;
      const std::map<std::string, std::string> expected = {
          {"key", ""},
          {"source", "int main;"},
          {"checkout", "refused"},
          {"changed", "refused"},
          {"git_config", "refused"},
          {"git_folder", "refused"},
          {"output", "done"},
          {"outside", "refused"},
          {"tmp", "done"},
          {"net", "lo"},
          {"loopback", "refused"},
          {"server", "refused"},
      };
      EXPECT_EQ(boundary_tests::findings(ended.out.text), expected) << ended.err.text;
      EXPECT_EQ(test_support::read_text(checkout / "main.c"), "int main;\n");
      EXPECT_EQ(test_support::read_text(checkout / ".git/config"), "[core]\n");
      EXPECT_FALSE(fs::exists(checkout / "new.txt"));
      EXPECT_FALSE(fs::exists(outside / "escaped"));
      EXPECT_EQ(test_support::read_text(output / "built"), "x\n");
      EXPECT_FALSE(server.reached());
    }
  }
}

// A step adds its own plan to the record it names as its wall is made, the record's
// lead before its first plan only (copies of a record share it), and says so where
// the line could not be written, the step standing all the same; a step that keeps no
// record writes none.
TEST(StepUnderBubblewrap, AStepAddsItsOwnPlanToItsRecord) {
  REQUIRE_BWRAP();
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "home");
  fs::create_directories(root / "checkout");
  quorb_boundary::privacy::System system{nullptr, quorb_boundary::boundary::default_program(),
                                         [root] { return std::optional<fs::path>(root / "home"); }};
  system.entry = PELLUMBRIX_FRONT;
  const auto walled_in = [&](quorb_boundary::step::Record record) {
    quorb_boundary::step::Step step(std::move(record), {}, {});
    step.checkout = root / "checkout";
    step.own_parent = root;
    return quorb_boundary::step::command(step, "/bin/true", {}, system);
  };
  const fs::path file = root / "t1.1.wall.jsonl";
  const std::string lead = "{\"settings\":\"unreadable\"}\n";
  const auto record = quorb_boundary::step::Record::in(file, lead);
  auto first = walled_in(record);
  auto second = walled_in(record);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(first->unrecorded);
  EXPECT_FALSE(second->unrecorded);
  EXPECT_NE(first->record.find("\"program\":\"/bin/true\""), std::string::npos) << first->record;
  EXPECT_EQ(test_support::read_text(file), lead + first->record + "\n" + second->record + "\n");

  auto none = walled_in(quorb_boundary::step::Record::none());
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->unrecorded);
  EXPECT_EQ(test_support::read_text(file), lead + first->record + "\n" + second->record + "\n");

  auto lost = walled_in(quorb_boundary::step::Record::in(root / "gone" / "t1.1.wall.jsonl"));
  ASSERT_TRUE(lost.has_value()) << lost.error().message();
  ASSERT_TRUE(lost->unrecorded);
  EXPECT_EQ(lost->unrecorded->kind(), quorb_boundary::boundary::Error::Kind::Io);
}

// A step of an account whose home is not there (a service account's "/nonexistent")
// runs, as root and as an unprivileged user, with a home of the run's own: the
// run's own folder where nothing can be put at the home's path, the home's layer
// at its path where it lies in the shared temporary folder (the run's own inside)
// or where only what is given of the root is there (the sandbox's own root);
// nothing is made on this computer for it.
TEST(StepUnderBubblewrap, AStepOfAnAccountWithoutAHomeGetsOneOfItsOwn) {
  REQUIRE_BWRAP();
  // The wall gives a step the folders of this process's PATH: none of root's own
  // here, which the unprivileged user could not read.
  const test_support::EnvGuard plain_path("PATH", "/usr/bin:/bin");
  if (fs::exists("/nonexistent")) GTEST_SKIP() << "this computer has a folder /nonexistent";
  const std::vector<StepRun> runs = step_runs();
  std::vector<std::pair<bool, std::optional<int>>> at_root_by_version = {{false, std::nullopt}};
  for (const std::optional<int>& version : boundary_tests::landlock_versions()) {
    at_root_by_version.emplace_back(true, version);
  }
  for (const StepRun& run : runs) {
    for (const auto& [at_root, version] : at_root_by_version) {
      SCOPED_TRACE(fmt::format("{}, {}, Landlock {}", run.who, at_root ? "/nonexistent" : "in the temporary folder",
                               version ? std::to_string(*version) : "of this kernel"));
      test_support::TempDir dir;
      const fs::path root = fs::canonical(dir.path());
      const fs::path missing = at_root ? fs::path("/nonexistent") : root / "nonexistent";
      const fs::path checkout = root / "checkout";
      dir.write("checkout/main.c", "int main;\n");
      ::chmod(root.c_str(), 0777);
      quorb_boundary::privacy::System system{nullptr, quorb_boundary::boundary::default_program(),
                                             [missing] { return std::optional<fs::path>(missing); }};
      system.variable_home = system.home;
      system.entry = PELLUMBRIX_FRONT;
      if (version) system.landlock_abi = [v = *version] { return v; };
      quorb_boundary::step::Step step(quorb_boundary::step::Record::none(), {}, {});
      step.checkout = checkout;
      step.own_parent = root;
      const std::string script =
          "mkdir -p \"$HOME/.cache/tool\" && echo x > \"$HOME/.cache/tool/f\" && "
          "cat \"$HOME/.cache/tool/f\" && case \"$HOME\" in \"$1\"*) echo own;; \"$2\") echo named;; esac";
      auto walled = quorb_boundary::step::command(
          step, "/bin/sh",
          std::vector<std::string>{"-c", script, "probe", (root / "pellumbrix-wall-").string(), missing.string()},
          system);
      ASSERT_TRUE(walled.has_value()) << walled.error().message();
      platform::process::Command command = step_command_as(run, *walled, {walled->folder->path()}, checkout);
      command.env("HOME", missing.string());
      const supervise::Ended ended = boundary_tests::run(std::move(command));
      EXPECT_TRUE(ended.ending.success()) << ended.err.text;
      EXPECT_EQ(ended.out.text, at_root && !boundary_tests::root_given(version) ? "x\nown\n" : "x\nnamed\n")
          << ended.err.text;
      EXPECT_FALSE(fs::exists(missing));
    }
  }
}

}  // namespace

// The person started the flow with the worktree's virtual environment active, and the
// agent made links in its `bin` to the person's files: a step with that PATH, on the
// agent's checkout or on a copy of its tree, reads none of them, as root and as an
// unprivileged user. Its programs there still run: the folder is given as itself
// (read-only, in the copy's case), not what its links lead to.
TEST(StepUnderBubblewrap, LinksTheAgentMadeOnTheStepsPathGiveItNothing) {
  REQUIRE_BWRAP();
  const test_support::EnvGuard plain_path("PATH", "/usr/bin:/bin");
  const char* secrets[] = {".bash_history", ".config/rclone/rclone.conf", "projects/other/.env"};
  for (const StepRun& run : step_runs()) {
    for (const bool copy : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", run.who, copy ? "on a copy of the tree" : "on the agent's checkout"));
      test_support::TempDir dir;
      const fs::path root = fs::canonical(dir.path());
      const fs::path home = root / "home";
      const fs::path worktree = home / "projects/app";
      const fs::path venv = worktree / ".venv/bin";
      for (const char* secret : secrets) dir.write(fmt::format("home/{}", secret), "export GITHUB_TOKEN=ghp_1\n");
      dir.write("home/projects/app/.venv/bin/tool", "#!/bin/sh\necho tool ran\n");
      dir.write("home/projects/app/.venv/pyvenv.cfg", "home = /usr/bin\n");
      // uv makes the worktree's environment with a link to a Python of its own store,
      // which is a toolchain home: the interpreter still runs, though the link is the
      // agent's to change.
      dir.write("home/.local/share/uv/python/cpython-3.12-linux/bin/python3.12", "#!/bin/sh\necho python ran\n");
      fs::create_symlink(home / ".local/share/uv/python/cpython-3.12-linux/bin/python3.12", venv / "python");
      dir.write("copy/main.c", "int main;\n");
      for (const char* secret : secrets) fs::create_symlink(home / secret, venv / fs::path(secret).filename());
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_symlink()) ::chmod(entry.path().c_str(), 0777);
      }
      ::chmod(root.c_str(), 0777);
      quorb_boundary::privacy::System system{nullptr, quorb_boundary::boundary::default_program(),
                                             [home] { return std::optional<fs::path>(home); }};
      system.entry = PELLUMBRIX_FRONT;
      quorb_boundary::step::Step step(quorb_boundary::step::Record::none(), {},
                                      {{"PATH", venv.string() + ":/usr/bin:/bin"}});
      step.checkout = copy ? root / "copy" : worktree;
      step.kind = copy ? quorb_boundary::step::Checkout::copy : quorb_boundary::step::Checkout::checked;
      if (copy) step.workspace = worktree;
      step.own_parent = root;
      std::string script = "cat";
      for (const char* secret : secrets) {
        script += fmt::format(" '{}' '{}'", (venv / fs::path(secret).filename()).string(), (home / secret).string());
      }
      script += fmt::format(" 2>/dev/null; PATH='{}:/usr/bin:/bin'; tool 2>/dev/null; python 2>/dev/null; true",
                            venv.string());
      auto walled = quorb_boundary::step::command(step, "/bin/sh", std::vector<std::string>{"-c", script}, system);
      ASSERT_TRUE(walled.has_value()) << walled.error().message();
      const supervise::Ended ended =
          boundary_tests::run(step_command_as(run, *walled, {walled->folder->path(), home}, step.checkout));
      EXPECT_EQ(ended.out.text, "tool ran\npython ran\n") << ended.err.text;
    }
  }
}

namespace {

// Runs `git` with `words` (no configuration of the person's); fails the test when it fails.
void step_git(const std::string& words) {
  const std::string line = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git " + words + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << words;
}

}  // namespace

// What a walled program of one repository writes in its caches (a filter of the
// person's git, a check's build script: an unpacked source in Cargo's registry, which
// Cargo never checks again) no step of another repository reads, nor does the cache
// the checks of every repository once shared; a step of the same repository, in
// another of its worktrees, reads it again, as root and as an unprivileged user.
TEST(StepUnderBubblewrap, EachRepositorysStepsKeepCachesOfTheirOwn) {
  REQUIRE_BWRAP();
  const test_support::EnvGuard plain_path("PATH", "/usr/bin:/bin");
  const std::string source = ".cargo/registry/src/index.crates.io/serde-1.0.0/src/lib.rs";
  for (const StepRun& run : step_runs()) {
    SCOPED_TRACE(run.who);
    test_support::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path home = root / "home";
    const fs::path commands = home / ".velquarine/agent-caches/commands";
    dir.write("a/main.c", "int a;\n");
    dir.write("b/main.c", "int b;\n");
    step_git("-C " + (root / "a").string() + " init -q");
    step_git("-C " + (root / "a").string() + " -c user.name=t -c user.email=t@e commit -q --allow-empty -m a");
    step_git("-C " + (root / "a").string() + " worktree add -q " + (root / "a-task").string());
    step_git("-C " + (root / "b").string() + " init -q");
    // What the checks of every repository shared before.
    dir.write("home/.velquarine/agent-caches/commands/" + source, "shared\n");
    for (const auto& entry : fs::recursive_directory_iterator(root)) ::chmod(entry.path().c_str(), 0777);
    ::chmod(root.c_str(), 0777);
    quorb_boundary::privacy::System system{nullptr, quorb_boundary::boundary::default_program(),
                                           [home] { return std::optional<fs::path>(home); }};
    system.entry = PELLUMBRIX_FRONT;
    const auto in_checkout = [&](const fs::path& checkout, const std::string& script) {
      quorb_boundary::step::Step step(quorb_boundary::step::Record::none(), {}, {});
      step.checkout = checkout;
      step.own_parent = root;
      auto walled = quorb_boundary::step::command(step, "/bin/sh", std::vector<std::string>{"-c", script}, system);
      EXPECT_TRUE(walled.has_value()) << walled.error().message();
      if (!walled) return std::string();
      const supervise::Ended ended =
          boundary_tests::run(step_command_as(run, *walled, {walled->folder->path(), home}, checkout));
      return ended.out.text + ended.err.text;
    };
    const std::string cached = (home / source).string();
    const std::string read = fmt::format("cat '{}' 2>/dev/null || echo none", cached);
    EXPECT_EQ(in_checkout(root / "a", fmt::format("mkdir -p '{}' && echo planted > '{}' && {}",
                                                  fs::path(cached).parent_path().string(), cached, read)),
              "planted\n");
    EXPECT_EQ(in_checkout(root / "b", read), "none\n") << "another repository's";
    EXPECT_EQ(in_checkout(root / "a-task", read), "planted\n") << "the same repository's, in another worktree";
    const fs::path own = commands / quorb_boundary::wall_policy::repository_caches /
                         quorb_boundary::wall::repository_key(fs::canonical(root / "a/.git"));
    EXPECT_EQ(test_support::read_text(own / source), "planted\n");
    EXPECT_EQ(test_support::read_text(commands / source), "shared\n") << "left as it was, and read no more";
  }
}
