// The harness on a real container engine: rootful podman with runc behind the
// `docker` shim of tests/pellumbrix/tbench (scripts/setup installs both and builds
// the base image the fixture tasks start FROM). Without a usable engine these
// tests say which command failed and skip; under CI they fail instead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pellumbrix/tbench.h"
#include "platform/process.h"
#include "platform/text.h"
#include "supervise/job.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace tbench_engine_test {

namespace fs = std::filesystem;
namespace tb = pellumbrix::tbench;

const fs::path kFixtures = fs::path(test_support::source_dir) / "tests/pellumbrix/tbench";

std::string base_image() {
  return std::string(platform::text::trim_white_space(test_support::read_text(kFixtures / "engine-image")));
}

// Runs a command of the host's own; its output when it fails.
std::optional<std::string> host_command_fails(std::vector<std::string> args) {
  platform::process::Command command(args.front());
  command.args(std::vector<std::string>(args.begin() + 1, args.end())).inherit_env();
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::minutes(3));
  job.limits.memory = std::nullopt;
  const auto ended = job.run();
  if (ended.ending.success()) return std::nullopt;
  return fmt::format("`{}` failed ({}): {}", fmt::join(args, " "), ended.ending.display(),
                     platform::text::trim_white_space(ended.err.text + ended.out.text));
}

// Why the engine can't run the tests here, or nothing.
std::optional<std::string> engine_unusable() {
  const std::vector<std::vector<std::string>> checks = {
      {"podman", "--version"},
      {"podman-compose", "version"},
      {"python3", "-c", "import yaml"},
      {"podman", "image", "exists", base_image()},
      {"podman", "run", "--rm", base_image(), "true"},
  };
  for (const auto& check : checks) {
    if (auto failed = host_command_fails(check)) return *failed + " (scripts/setup prepares the engine)";
  }
  return std::nullopt;
}

#define PELLUMBRIX_NEEDS_ENGINE()                                      \
  do {                                                                 \
    if (const auto why = engine_unusable()) {                          \
      if (std::getenv("CI") != nullptr) FAIL() << *why;                \
      GTEST_SKIP() << *why;                                            \
    }                                                                  \
  } while (false)

// A fixture task copied into the test's folder, FROM the base image, under a name of this process
// alone: every image it builds has its own name and identity, so tests running beside it (or in
// another checkout) never remove or replace its images.
std::string copy_task(const test_support::TempDir& dir, std::string_view fixture) {
  const std::string name = fmt::format("{}-{}", fixture, ::getpid());
  const fs::path task = dir / "tasks" / name;
  fs::create_directories(task.parent_path());
  fs::copy(kFixtures / "tasks" / fixture, task, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(task)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = test_support::read_text(entry.path());
    std::string fixed = platform::text::replace_all(text, "@BASE_IMAGE@", base_image());
    if (entry.path().filename() == "Dockerfile") fixed += fmt::format("LABEL org.pellumbrix.test-task=\"{}\"\n", name);
    if (fixed != text) std::ofstream(entry.path(), std::ios::trunc) << fixed;
  }
  return name;
}

// The engine's view of what a project left behind.
std::string leftovers(std::string_view name) {
  std::string found;
  for (const char* kind : {"ps -a", "network ls"}) {
    platform::process::Command command("podman");
    for (const auto part : {std::string_view(kind).substr(0, std::string_view(kind).find(' ')),
                            std::string_view(kind).substr(std::string_view(kind).find(' ') + 1)}) {
      command.arg(std::string(part));
    }
    command.arg("--filter").arg("label=com.docker.compose.project=" + tb::project(name)).arg("--format").arg("{{.Name}}{{.Names}}");
    command.inherit_env();
    supervise::job::Job job(std::move(command));
    job.limits.memory = std::nullopt;
    found += job.run().out.text;
  }
  return found;
}

struct Engine {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  std::vector<std::string> notices;
  tb::Progress progress = [this](std::string_view line) { notices.emplace_back(line); };

  Engine() {
    fs::create_directories(dir / "tmp");
    env.set("PATH", kFixtures.string() + ":/usr/sbin:/usr/bin:/sbin:/bin").set("TMPDIR", (dir / "tmp").string());
  }

  // The agent's environment of a task, as the run driver brings it up.
  tb::ComposeSpec agent_spec(const tb::Task& task, std::string name) const {
    tb::ComposeSpec spec;
    spec.dir = task.dir / "environment";
    spec.name = std::move(name);
    spec.image = fmt::format("pellumbrix-env/{}:latest", task.name);
    spec.network = task.agent_network.compose();
    spec.env = task.environment.env;
    spec.mounts = {"/logs/verifier", "/logs/agent", "/logs/artifacts"};
    spec.build_timeout = task.environment.build_timeout_sec;
    spec.build = !tb::docker({"image", "inspect", spec.image}).ok;
    return spec;
  }

  // Runs the task's reference solution in the agent's container.
  void solve(const tb::Task& task, const std::string& container, const std::string& workdir) const {
    ASSERT_TRUE(tb::docker({"exec", "-u", "root", container, "mkdir", "-p", "/solution"}).ok);
    const auto copied = tb::docker({"cp", (task.dir / "solution").string() + "/.", container + ":/solution"});
    ASSERT_TRUE(copied.ok) << copied.text;
    const auto solved = tb::docker({"exec", "-w", workdir, container, "bash", "/solution/solve.sh"});
    ASSERT_TRUE(solved.ok) << solved.text;
  }
};

TEST(TbenchEngine, SharedVerifierGradesTheRun) {
  PELLUMBRIX_NEEDS_ENGINE();
  Engine engine;
  const auto task = tb::find(engine.dir / "tasks", copy_task(engine.dir, "shared-task"));
  ASSERT_TRUE(task) << task.error();
  const std::string name = fmt::format("pellumbrix-e2e-shared-{}", ::getpid());
  (void)tb::docker({"rmi", "-f", fmt::format("pellumbrix-env/{}:latest", task->name)});
  const tb::ComposeSpec spec = engine.agent_spec(*task, name);
  ASSERT_TRUE(spec.build);

  const auto up = tb::bring_up(spec, task->environment.workdir, engine.progress);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->container, name);
  EXPECT_EQ(up->workdir, "/app");

  // A reward the agent plants (reward.json would win over the tests' reward.txt) never counts.
  ASSERT_TRUE(tb::docker({"exec", up->container, "sh", "-c", "echo '{\"reward\": 1}' > /logs/verifier/reward.json"}).ok);
  const tb::Verdict unsolved = tb::verify(*task, up->container, name, engine.progress);
  EXPECT_EQ(unsolved.reward, 0.0) << unsolved.problem.value_or("") << "\n" << unsolved.output;
  EXPECT_EQ(unsolved.output, "no answer\n");

  engine.solve(*task, up->container, up->workdir);
  const tb::Verdict solved = tb::verify(*task, up->container, name, engine.progress);
  EXPECT_TRUE(solved.passed()) << solved.reward_text() << "\n" << solved.output;
  EXPECT_EQ(solved.output, "answer found\n");

  const auto artifacts = tb::artifact_list(*task);
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_TRUE(tb::fetch(name, artifacts[0], engine.dir / "saved" / "0"));
  EXPECT_TRUE(fs::is_directory(engine.dir / "saved" / "0"));
  ASSERT_TRUE(tb::fetch(name, artifacts[1], engine.dir / "saved" / "1"));
  EXPECT_EQ(test_support::read_text(engine.dir / "saved" / "1"), "done\n");

  tb::remove(name);
  EXPECT_EQ(leftovers(name), "");
  EXPECT_FALSE(fs::exists(tb::scratch(name)));
  (void)tb::docker({"rmi", "-f", spec.image});
}

TEST(TbenchEngine, SeparateVerifierWithAServiceBesideMain) {
  PELLUMBRIX_NEEDS_ENGINE();
  Engine engine;
  const auto task = tb::find(engine.dir / "tasks", copy_task(engine.dir, "separate-task"));
  ASSERT_TRUE(task) << task.error();
  ASSERT_TRUE(task->separate_verifier);
  ASSERT_TRUE(task->compose);
  const std::string name = fmt::format("pellumbrix-e2e-separate-{}", ::getpid());
  const tb::ComposeSpec spec = engine.agent_spec(*task, name);

  const auto up = tb::bring_up(spec, task->environment.workdir, engine.progress);
  ASSERT_TRUE(up) << up.error();
  const auto services = tb::docker({"ps", "--filter", "label=com.docker.compose.project=" + tb::project(name),
                                    "--format", "{{.Label \"com.docker.compose.service\"}}"});
  ASSERT_TRUE(services.ok) << services.text;
  EXPECT_NE(services.text.find("db\n"), std::string::npos) << services.text;
  EXPECT_TRUE(tb::service_container(name, "db"));

  engine.solve(*task, up->container, up->workdir);
  const tb::Verdict verdict = tb::verify(*task, up->container, name, engine.progress);
  EXPECT_TRUE(verdict.passed()) << verdict.reward_text() << "\n" << verdict.output << "\n"
                                << fmt::format("{}", fmt::join(engine.notices, "\n"));
  EXPECT_EQ(leftovers(name + "-verify"), "");

  tb::remove(name);
  EXPECT_EQ(leftovers(name), "");
  EXPECT_FALSE(fs::exists(tb::scratch(name)));
  (void)tb::docker({"rmi", "-f", spec.image, fmt::format("pellumbrix-verify/{}:latest", task->name)});
}

}  // namespace tbench_engine_test
