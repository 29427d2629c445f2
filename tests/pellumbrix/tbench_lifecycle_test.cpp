// Bring-up, collection, artifact copies and teardown against a fake `docker`.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pellumbrix/tbench.h"
#include "platform/clock.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"
#include "tbench_fake_docker.h"

namespace tbench_lifecycle_test {

namespace fs = std::filesystem;
namespace tb = pellumbrix::tbench;
using tbench_test::FakeDocker;
using tbench_test::joined;

// Answers as an engine would, steered by files in $FAKE.
constexpr std::string_view kEngine = R"(args="$*"
case "$args" in
  *" config --no-normalize --no-interpolate --format json") cat "$FAKE/config" ;;
  *" config --format json") cat "$FAKE/merged" 2>/dev/null || cat "$FAKE/config" ;;
  *" --progress plain build")
    [ -p "$FAKE/hold" ] && read -r _ < "$FAKE/hold"
    left=$(cat "$FAKE/build-fails" 2>/dev/null || echo 0)
    if [ "$left" -gt 0 ]; then echo $((left - 1)) > "$FAKE/build-fails"; echo "build broke $left"; exit 1; fi ;;
  *" up --detach --wait") [ -f "$FAKE/up-fails" ] && { echo "  up broke  "; exit 1; }
    [ -f "$FAKE/up-notice" ] && cat "$FAKE/up-notice" >&2 ;;
  *" logs --tail 30") echo "  db | crashed  " ;;
  "ps --all --format {{.Names}}") cat "$FAKE/all" 2>/dev/null ;;
  "ps --all --filter "*) cat "$FAKE/members" 2>/dev/null ;;
  "ps --filter "*"service="*) svc=${args##*service=}; svc=${svc%% *}; cat "$FAKE/running-$svc" 2>/dev/null ;;
  "inspect -f "*) cat "$FAKE/workdir" 2>/dev/null ;;
  *"/proc/self/stat"*) echo " 4242 " ;;
  "cp "*) [ -f "$FAKE/cp-fails" ] && { echo " no such path "; exit 1; } ;;
  *"umask 022; slow") echo started >> "$FAKE/started"; exec /bin/sleep 600 ;;
  *"umask 022; broken") echo "  it broke  " >&2; exit 2 ;;
esac
)";

// A fake engine, a task's environment folder and the notices of one test.
struct Bench {
  FakeDocker fake{kEngine};
  test_support::TempDir task;
  std::vector<std::string> notices;
  tb::Progress progress = [this](std::string_view line) { notices.emplace_back(line); };

  tb::ComposeSpec spec(std::string name = "Run.1") const {
    tb::ComposeSpec spec;
    spec.dir = task.path();
    spec.name = std::move(name);
    spec.image = "pellumbrix-env/t:latest";
    spec.network = "bridge";
    spec.env = {{"A", "1"}};
    spec.mounts = {"/logs/verifier", "/logs/agent", "/logs/artifacts"};
    return spec;
  }
  std::string scratch(std::string_view name = "Run.1") const { return tb::scratch(name).string(); }
};

std::string compose_files(const Bench& bench, bool task_file, int overlays) {
  std::string files = fmt::format("-f {}/base.json", bench.scratch());
  if (task_file) files += fmt::format(" -f {}/docker-compose.yaml", bench.task.path().string());
  for (int i = 0; i < overlays; ++i) files += fmt::format(" -f {}/overlay-{}.json", bench.scratch(), i);
  return fmt::format("compose -p run-1 --project-directory {} {}", bench.task.path().string(), files);
}

// The start time of the shell that runs it, in clock ticks: the moment the
// environment was ready.
const std::string kTicksNow =
    "read -r line </proc/self/stat && set -f && set -- ${line##*) } && shift 19 && echo \"$1\"";

const std::string kPsMain =
    "ps --filter label=com.docker.compose.project=run-1 --filter label=com.docker.compose.service=main --format "
    "{{.Names}}";

TEST(TbenchBringUp, DockerfileOnlyEnvironment) {
  Bench bench;
  bench.fake.put("running-main", " run-main \r\nother\n");
  bench.fake.put("workdir", "  /app\n");
  const auto up = tb::bring_up(bench.spec(), std::nullopt, bench.progress);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->container, "run-main");
  EXPECT_EQ(up->workdir, "/app");
  const std::string prefix = compose_files(bench, false, 2);
  EXPECT_EQ(joined(bench.fake.calls()),
            (std::vector<std::string>{
                prefix + " down --remove-orphans", prefix + " up --detach --wait", kPsMain,
                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command over two lines
                "exec -u root run-main sh -c mkdir -p /logs/verifier /logs/agent /logs/artifacts && chmod 777 "
                "/logs/verifier /logs/agent /logs/artifacts",
                "exec -u root run-main sh -c " + kTicksNow, "inspect -f {{.Config.WorkingDir}} run-main"}));
  EXPECT_TRUE(bench.notices.empty());
  // The moment it was ready is kept on the host, out of the container's reach.
  EXPECT_EQ(test_support::read_text(fs::path(bench.scratch()) / "ready-ticks"), "4242\n");

  // The documents, the mount folders open to the container and the private root.
  const fs::path scratch = bench.scratch();
  EXPECT_EQ(
      test_support::read_text(scratch / "overlay-0.json"),
      "{\n  \"services\": {\n    \"main\": {\n      \"environment\": {\n        \"A\": \"1\"\n      }\n    }\n  }\n}");
  EXPECT_FALSE(fs::exists(scratch / "overlay-2.json"));
  EXPECT_EQ(fs::status(tb::host_path("Run.1", "/logs/agent")).permissions(), fs::perms::all);
  struct stat root {};
  ASSERT_EQ(::lstat(scratch.parent_path().c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 0777, 0700u);

  // The compose calls see the harness's variables on top of the inherited ones.
  const auto env = bench.fake.environment(0);
  EXPECT_EQ(env.at("A"), "1");
  EXPECT_EQ(env.at("MAIN_IMAGE_NAME"), "pellumbrix-env/t:latest");
  EXPECT_EQ(env.at("HOST_VERIFIER_LOGS_PATH"), tb::host_path("Run.1", "/logs/verifier").string());
  EXPECT_EQ(env.at("ENV_ARTIFACTS_PATH"), "/logs/artifacts");

  // A working folder given by the caller is kept as it is; an empty answer is "/".
  const auto given = tb::bring_up(bench.spec(), "/nowhere", bench.progress);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->workdir, "/nowhere");
  EXPECT_TRUE(bench.fake.calls().back()[0] == "exec");
  bench.fake.put("workdir", "\n");
  EXPECT_EQ(tb::bring_up(bench.spec(), std::nullopt, bench.progress)->workdir, "/");
}

TEST(TbenchBringUp, ComposeFileBuildRetriedOnce) {
  Bench bench;
  bench.task.write("docker-compose.yaml", "services: {}\n");
  bench.fake.put("config", R"({"services": {"main": {}, "db": {"image": "postgres"}, "web": {"networks": ["x"]}}})");
  bench.fake.put("build-fails", "1");
  bench.fake.put("running-main", "run-main\n");
  auto clock = std::make_shared<test_support::BlockingClock>();
  tb::ComposeSpec spec = bench.spec();
  spec.network = "none";
  spec.build = true;
  spec.build_timeout = 30;
  auto pending = std::async(std::launch::async, [&] {
    return tb::bring_up(spec, "/w", bench.progress, tb::Context{{}, clock});
  });
  // The pause between the two builds: five seconds, and only one.
  ASSERT_TRUE(clock->await_deadline(clock->now() + std::chrono::seconds(5)));
  clock->advance(std::chrono::seconds(5));
  const auto up = pending.get();
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(bench.notices, (std::vector<std::string>{"building pellumbrix-env/t:latest from " +
                                                         bench.task.path().string() + " (this can take minutes)",
                                                     "the build failed; trying once more"}));
  const std::string prefix = compose_files(bench, true, 3);
  const auto calls = joined(bench.fake.calls());
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(calls[0], "compose --project-directory " + bench.task.path().string() + " -f " +
                          bench.task.path().string() +
                          "/docker-compose.yaml config --no-normalize --no-interpolate "
                          "--format json");
  // The configuration as it will run is checked before anything is built; before
  // the second build, that Compose is there at all.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.begin() + 7),
            (std::vector<std::string>{prefix + " config --format json", prefix + " down --remove-orphans",
                                      prefix + " --progress plain build", "compose version",
                                      prefix + " --progress plain build", prefix + " up --detach --wait"}));
  // The sealed network holds main and db; web keeps its own.
  EXPECT_NE(test_support::read_text(fs::path(bench.scratch()) / "overlay-2.json").find("\"aliases\": [\n"),
            std::string::npos);
  EXPECT_NE(test_support::read_text(fs::path(bench.scratch()) / "base.json").find("\"pull_policy\": \"build\""),
            std::string::npos);
}

// An engine that cannot keep the task's network from its other networks says so on
// bringing the project up (the podman shim's notice lines); the run says it once.
TEST(TbenchBringUp, WhatTheEngineCannotKeepApartIsSaidOnce) {
  Bench bench;
  bench.fake.put("running-main", "run-main\n");
  bench.fake.put("workdir", "/app\n");
  bench.fake.put("up-notice",
                 "starting run-1_main_1\n"
                 "podman-docker: notice: the task's network run-1_default is not kept apart: it reaches others\n"
                 "podman-docker: notice: the task's network run-1_sealed is not kept apart: it reaches others\n");
  const auto up = tb::bring_up(bench.spec(), std::nullopt, bench.progress);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(bench.notices,
            std::vector<std::string>{"the task's network run-1_default is not kept apart: it reaches others"});
}

// A docker that cannot even start would fail the same way at every step: it is said
// before a build is announced, and nothing is built or tried again.
TEST(TbenchBringUp, ABuildWithoutDockerIsNotRetried) {
  Bench bench;
  test_support::EnvGuard env("PATH", "/nonexistent");
  // A pause would hold on this clock for good.
  auto clock = std::make_shared<test_support::BlockingClock>();
  tb::ComposeSpec spec = bench.spec();
  spec.build = true;
  spec.build_timeout = 30;
  const auto up = tb::bring_up(spec, "/w", bench.progress, tb::Context{{}, clock});
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().message().starts_with("couldn't run docker: ")) << up.error().message();
  EXPECT_NE(up.error().message().find("the docker program on PATH"), std::string::npos) << up.error().message();
  EXPECT_EQ(bench.notices, std::vector<std::string>());
}

// A docker without Compose fails every compose call ("unknown shorthand flag: 'p'
// in -p"): whichever call meets it first, the message says that Compose is missing
// and where to get it, before any build is announced or tried.
TEST(TbenchBringUp, ADockerWithoutComposeSaysSo) {
  const std::string answer = R"(case "$1 $2" in
  "compose version") echo "docker: 'compose' is not a docker command." >&2; exit 1 ;;
  "compose "*) echo "unknown shorthand flag: 'p' in -p" >&2; exit 125 ;;
esac
)";
  const std::string missing =
      "the docker on PATH has no Compose (`docker compose version` says: docker: 'compose' is not a docker "
      "command.); a task's environment starts through Docker Compose: install Docker's Compose plugin (the "
      "docker-compose-plugin package), or run the tasks on podman through this checkout's scripts/podman-docker "
      "(scripts/setup, then PATH=\"$PWD/scripts/podman-docker:$PATH\")";
  struct Case {
    std::string name;
    bool build;
    bool task_file;
    std::string last_compose;  // the compose call that met it
  };
  const Case cases[] = {
      {"build", true, false, "down --remove-orphans"},
      {"task file", false, true, "config --no-normalize --no-interpolate --format json"},
      {"start", false, false, "down --remove-orphans"},
  };
  for (const auto& c : cases) {
    Bench bench;
    bench.fake.answer(answer);
    if (c.task_file) bench.task.write("docker-compose.yaml", "services: {}\n");
    auto clock = std::make_shared<test_support::BlockingClock>();
    tb::ComposeSpec spec = bench.spec();
    spec.build = c.build;
    const auto up = tb::bring_up(spec, std::nullopt, bench.progress, tb::Context{{}, clock});
    ASSERT_FALSE(up) << c.name;
    EXPECT_EQ(up.error().message(), missing) << c.name;
    const auto calls = joined(bench.fake.calls());
    ASSERT_GE(calls.size(), 2u) << c.name;
    EXPECT_TRUE(calls[calls.size() - 2].ends_with(c.last_compose)) << c.name << ": " << calls[calls.size() - 2];
    EXPECT_EQ(calls.back(), "compose version") << c.name;
    EXPECT_EQ(bench.notices, std::vector<std::string>()) << c.name;
    EXPECT_FALSE(fs::exists(bench.scratch())) << c.name;
  }
}

// A build that runs for minutes says every 15 seconds that it still runs. The fake
// build holds on a pipe until the test lets it go; the time is the test's.
TEST(TbenchBringUp, ALongBuildSaysThatItStillRuns) {
  Bench bench;
  const fs::path hold = bench.fake.dir() / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  bench.fake.put("running-main", "run-main\n");
  auto clock = std::make_shared<test_support::BlockingClock>();
  tb::ComposeSpec spec = bench.spec();
  spec.build = true;
  const auto start = clock->now();
  auto pending = std::async(std::launch::async, [&] {
    return tb::bring_up(spec, "/w", bench.progress, tb::Context{{}, clock});
  });
  for (int beat = 1; beat <= 2; ++beat) {
    ASSERT_TRUE(clock->await_deadline(start + beat * std::chrono::seconds(15))) << beat;
    clock->advance(std::chrono::seconds(15));
  }
  // The second beat is said once the next one is awaited.
  ASSERT_TRUE(clock->await_deadline(start + std::chrono::seconds(45)));
  std::ofstream(hold) << "done\n";
  const auto up = pending.get();
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(bench.notices, (std::vector<std::string>{"building pellumbrix-env/t:latest from " +
                                                         bench.task.path().string() + " (this can take minutes)",
                                                     "still building, 15s so far", "still building, 30s so far"}));
}

TEST(TbenchBringUp, Failures) {
  struct Case {
    std::string setup;  // files to put, "name=content;..."
    bool task_file;
    std::string message;
    bool removed;  // the project was torn down
  };
  // Whatever failed, the scratch folder is gone: an early failure no longer leaves
  // it under the temporary folder.
  const std::string broken_twice = "the image build failed:\nbuild broke 1\n";
  const Case cases[] = {
      {"config=not json", true, "the task's Compose file doesn't load:\nnot json", false},
      {"config={} trailing", true, "the task's Compose file doesn't load:\n{} trailing", false},
      {"build-fails=2;config={}", true, broken_twice, false},
      {"up-fails=", false, "the environment didn't start: up broke\ndb | crashed", true},
      {"", false, "the environment started without a running main service", true},
  };
  // Builds that fail pause before they are tried again: the test moves the time.
  const auto bring_up = [](const Bench& bench, const std::shared_ptr<test_support::BlockingClock>& clock, bool pauses) {
    auto pending = std::async(std::launch::async, [&] {
      return tb::bring_up(bench.spec(), std::nullopt, bench.progress, tb::Context{{}, clock});
    });
    if (pauses && clock->await_deadline(clock->now() + std::chrono::seconds(5)))
      clock->advance(std::chrono::seconds(5));
    return pending.get();
  };
  for (const auto& c : cases) {
    Bench bench;
    if (c.task_file) bench.task.write("docker-compose.yaml", "services: {}\n");
    for (std::string_view rest = c.setup; !rest.empty();) {
      const auto item = rest.substr(0, rest.find(';'));
      rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : std::string_view();
      bench.fake.put(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
    }
    auto clock = std::make_shared<test_support::BlockingClock>();
    const auto up = bring_up(bench, clock, c.setup.starts_with("build-fails"));
    ASSERT_FALSE(up) << c.setup;
    EXPECT_EQ(up.error().message(), c.message);
    const auto calls = joined(bench.fake.calls());
    EXPECT_EQ(calls.back() == "rm -f Run.1", c.removed) << c.setup;
    EXPECT_FALSE(fs::exists(bench.scratch())) << c.setup;
  }
}

// A task's Compose file that reaches the host is refused on the configuration that
// would run, its variables filled in as for the start, before anything is cleared,
// built or started; nothing is left behind.
TEST(TbenchBringUp, AComposeFileThatReachesTheHostIsRefusedBeforeAnyBuild) {
  Bench bench;
  bench.task.write("docker-compose.yaml", "services: {}\n");
  bench.fake.put("config", R"({"services": {"main": {}, "db": {}}})");
  const std::string agent_logs = tb::host_path("Run.1", "/logs/agent").string();
  bench.fake.put("merged", R"({"services": {"main": {"volumes": [")" + agent_logs +
                               R"(:/logs/agent", "/:/host:ro"]}, "db": {"privileged": true}}})");
  tb::ComposeSpec spec = bench.spec();
  spec.build = true;
  const auto up = tb::bring_up(spec, std::nullopt, bench.progress);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "the task's Compose file " + bench.task.path().string() +
                "/docker-compose.yaml reaches the host, which a task may not do: service \"main\", key "
                "\"volumes\": binds /, outside the task's folder; service \"db\", key \"privileged\": a "
                "task may not run privileged");
  const auto calls = joined(bench.fake.calls());
  ASSERT_EQ(calls.size(), 2u) << fmt::format("{}", fmt::join(calls, "\n"));
  EXPECT_EQ(calls[1], compose_files(bench, true, 2) + " config --format json");
  EXPECT_EQ(bench.fake.environment(1).at("HOST_AGENT_LOGS_PATH"), agent_logs);
  EXPECT_FALSE(fs::exists(fs::path(bench.scratch()).parent_path()));
  EXPECT_TRUE(bench.notices.empty());

  // A configuration that doesn't read is a file that doesn't load.
  bench.fake.put("merged", "{");
  EXPECT_EQ(tb::bring_up(spec, std::nullopt, bench.progress).error().message(),
            "the task's Compose file doesn't load:\n{");
}

TEST(TbenchBringUp, ScratchRootMustBePrivate) {
  Bench bench;
  const fs::path root = fs::path(bench.scratch()).parent_path();
  fs::create_directory_symlink(bench.task.path(), root);
  EXPECT_EQ(tb::bring_up(bench.spec(), std::nullopt, bench.progress).error().message(),
            "can't make " + root.string() + ": Too many levels of symbolic links (os error 40)");
  fs::remove(root);
  fs::create_directory(root);
  fs::permissions(root, fs::perms::all);
  EXPECT_EQ(tb::bring_up(bench.spec(), std::nullopt, bench.progress).error().message(),
            "can't make " + root.string() + ": Permission denied (os error 13)");
  EXPECT_TRUE(bench.fake.calls().empty());
}

TEST(TbenchContainers, LookupAndFetch) {
  Bench bench;
  EXPECT_EQ(tb::service_container("Run.1", "main"), std::nullopt);
  bench.fake.put("running-main", "\n");
  EXPECT_EQ(tb::service_container("Run.1", "main"), std::nullopt);
  bench.fake.put("running-main", "  c1 \r\nc2\n");
  EXPECT_EQ(tb::service_container("Run.1", "main"), "c1");

  EXPECT_EQ(tb::fetch("Run.1", {"/out", "db"}, bench.task / "x").error().message(), "no running db service");
  const fs::path destination = bench.task / "deep" / "er" / "0";
  EXPECT_TRUE(tb::fetch("Run.1", {"/logs/artifacts//", "main"}, destination));
  EXPECT_TRUE(fs::is_directory(destination.parent_path()));
  EXPECT_EQ(joined(bench.fake.calls()).back(), "cp c1:/logs/artifacts " + destination.string());
  bench.fake.put("cp-fails", "");
  EXPECT_EQ(tb::fetch("Run.1", {"/out", "main"}, destination).error().message(), "no such path");
}

// A name that a container holds, running or not, as the main container or in the
// project, is taken; the message says what holds it and the commands that free it.
TEST(TbenchContainers, ANameThatAContainerHoldsIsTaken) {
  const std::string tail = " already (an environment kept with --keep, or another run's); remove ";
  const std::string other = ", or give this run another --container-name";
  struct Case {
    std::string all;      // every container's name
    std::string members;  // the project run-1's containers
    std::string message;  // empty: free
  };
  const Case cases[] = {
      {"", "", ""},
      {"Run.10\nxRun.1\nrun-1\n", "", ""},
      {"other\n Run.1 \n", "Run.1\n",
       "the container name Run.1 is taken: the container Run.1 exists" + tail +
           "it with `docker compose -p run-1 down --volumes --remove-orphans`" + other},
      {"Run.1\n", "",
       "the container name Run.1 is taken: the container Run.1 exists" + tail + "it with `docker rm -f Run.1`" + other},
      // Another name of the same project (run.1 and Run.1 are both run-1).
      {"run.1\nrun-1-db-1\n", "run.1\nrun-1-db-1\n",
       "the container name Run.1 is taken: the containers run-1-db-1, run.1 exist" + tail +
           "them with `docker compose -p run-1 down --volumes --remove-orphans`" + other},
      {"Run.1\nrun.1\n", "run.1\n",
       "the container name Run.1 is taken: the containers Run.1, run.1 exist" + tail +
           "them with `docker compose -p run-1 down --volumes --remove-orphans` and `docker rm -f Run.1`" + other},
  };
  for (const auto& c : cases) {
    Bench bench;
    bench.fake.put("all", c.all);
    bench.fake.put("members", c.members);
    EXPECT_EQ(tb::name_in_use("Run.1").value_or(""), c.message) << c.all;
    EXPECT_EQ(
        joined(bench.fake.calls()),
        (std::vector<std::string>{"ps --all --format {{.Names}}",
                                  "ps --all --filter label=com.docker.compose.project=run-1 --format {{.Names}}"}));
  }
  // Without docker there is nothing to ask: the start says what is missing.
  Bench bench;
  test_support::EnvGuard env("PATH", "/nonexistent");
  EXPECT_EQ(tb::name_in_use("Run.1"), std::nullopt);
}

TEST(TbenchContainers, CollectionCommands) {
  Bench bench;
  bench.fake.put("running-main", "c-main\n");
  bench.fake.put("running-db", "c-db\n");
  tb::Task task;
  task.environment.workdir = "/app";
  task.collect = {{"tar c /out", "main", "root", 10},
                  {"ls", "db", std::nullopt, 10},
                  {"x", "cache", std::nullopt, 10},
                  {"broken", "db", "nobody", 10},
                  {"slow", "main", std::nullopt, 0}};
  auto clock = std::make_shared<test_support::BlockingClock>();
  std::jthread collecting([&] { tb::collect("Run.1", task, bench.progress, tb::Context{{}, clock}); });
  // The last command runs under a 1-second limit although its own is 0.
  ASSERT_TRUE(clock->await_deadline(clock->now() + std::chrono::seconds(1)));
  ASSERT_EQ(test_support::wait_for_lines(bench.fake.dir() / "started", 1).size(), 1u);
  clock->advance(std::chrono::seconds(2));
  collecting.join();
  std::vector<std::string> runs;
  for (const auto& call : joined(bench.fake.calls())) {
    if (call.starts_with("exec")) runs.push_back(call);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "exec -u root -w /app c-main bash -c umask 022; tar c /out", "exec c-db sh -c umask 022; ls",
                      "exec -u nobody c-db sh -c umask 022; broken", "exec -w /app c-main bash -c umask 022; slow"}));
  EXPECT_EQ(bench.notices,
            (std::vector<std::string>{"collect: no running cache service", "collect in db failed: it broke",
                                      "collect in main failed: timed out after 1 seconds"}));
}

TEST(TbenchContainers, ArtifactList) {
  struct Case {
    std::vector<tb::Artifact> artifacts, list;
  };
  const tb::Artifact logs{"/logs/artifacts", "main"};
  const Case cases[] = {
      {{}, {logs}},
      {{{"/out", "main"}}, {logs, {"/out", "main"}}},
      {{{"/out", "main"}, {"/logs/artifacts/", "main"}}, {{"/out", "main"}, {"/logs/artifacts/", "main"}}},
      {{{"/logs/artifacts", "db"}}, {logs, {"/logs/artifacts", "db"}}},
  };
  for (const auto& c : cases) {
    tb::Task task;
    task.artifacts = c.artifacts;
    EXPECT_EQ(tb::artifact_list(task), c.list);
  }
}

TEST(TbenchTeardown, RemovesEverythingAndIgnoresFailures) {
  Bench bench;
  bench.fake.put("running-main", "c-main\n");
  // The process's folder of scratch folders stays while one of its projects lives.
  ASSERT_TRUE(tb::bring_up(bench.spec("Other"), "/", bench.progress));
  ASSERT_TRUE(tb::bring_up(bench.spec(), "/", bench.progress));
  tb::remove("Other");
  EXPECT_TRUE(fs::is_directory(bench.scratch()));
  const std::size_t before = bench.fake.calls().size();
  // An interrupted run tears down all the same.
  std::stop_source stopped;
  stopped.request_stop();
  tb::remove("Run.1", tb::Context{stopped.get_token(), platform::clock::system()});
  const auto calls = joined(bench.fake.calls());
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
            (std::vector<std::string>{
                kPsMain,
                fmt::format("exec -u root c-main sh -c chown -R {}:{} /logs/verifier /logs/agent /logs/artifacts "
                            "2>/dev/null; true",
                            ::geteuid(), ::getegid()),
                "compose -p run-1 down --volumes --remove-orphans", "rm -f Run.1"}));
  EXPECT_FALSE(fs::exists(bench.scratch()));
  EXPECT_FALSE(fs::exists(fs::path(bench.scratch()).parent_path()));
  // The next bring-up makes it again, as private as before.
  ASSERT_TRUE(tb::bring_up(bench.spec(), "/", bench.progress));
  EXPECT_EQ(fs::status(fs::path(bench.scratch()).parent_path()).permissions(), fs::perms::owner_all);
  tb::remove("Run.1");

  // A project that never came up: no chown, the rest fails quietly.
  bench.fake.answer("exit 1");
  tb::remove("Never Up");
  const auto after = joined(bench.fake.calls());
  EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
            (std::vector<std::string>{"compose -p never-up down --volumes --remove-orphans", "rm -f Never Up"}));
}

// What runs killed with SIGKILL once their containers were up left in the temporary
// folder goes with the next run's sweep: each project is taken down as the teardown
// takes one down (what its containers wrote given back, Compose's down by the
// project's label, the container by its name) and its folder goes, a line saying so;
// a project Compose cannot take down is named with the command that does. A live
// run's folder, and its project, stay.
TEST(TbenchTeardown, WhatKilledRunsLeftGoesWithTheNextRunsSweep) {
  Bench bench;
  bench.fake.put("running-main", "c-main\n");
  // Compose's down fails while $FAKE/down-fails exists.
  bench.fake.answer(std::string(kEngine) +
                    "case \"$*\" in *\" down --volumes --remove-orphans\") [ -f \"$FAKE/down-fails\" ] && exit 1 ;; "
                    "esac\nexit 0\n");
  const fs::path tmp = bench.fake.dir() / "tmp";
  const auto killed_up = [&](const std::string& name) {
    return test_support::killed_after([&] { return tb::bring_up(bench.spec(name), "/", bench.progress).has_value(); });
  };
  const auto sweep = [&] {
    bench.notices.clear();
    const std::size_t before = bench.fake.calls().size();
    tb::remove_killed_runs(bench.progress);
    const auto calls = joined(bench.fake.calls());
    return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
  };
  ASSERT_TRUE(killed_up("Killed.1"));
  ASSERT_TRUE(killed_up("Killed.2"));
  ASSERT_EQ(test_support::entries_named(tmp, "pellumbrix-compose-").size(), 2u);
  ASSERT_TRUE(tb::bring_up(bench.spec("Live.1"), "/", bench.progress));
  const fs::path live = tb::scratch("Live.1");
  const std::vector<fs::path> only_live = {live.parent_path()};

  // Compose cannot take them down: each is named with the command, and its folder goes.
  bench.fake.put("down-fails", "");
  const std::vector<std::string> failed = sweep();
  EXPECT_EQ(test_support::entries_named(tmp, "pellumbrix-compose-"), only_live);
  EXPECT_TRUE(fs::is_directory(live));
  EXPECT_EQ(std::count(failed.begin(), failed.end(), "rm -f Live.1"), 0);
  std::sort(bench.notices.begin(), bench.notices.end());
  EXPECT_EQ(bench.notices, (std::vector<std::string>{
                               "the environment Killed.1, which a killed run left, may still be there: remove it with "
                               "`docker compose -p killed-1 down --volumes --remove-orphans`",
                               "the environment Killed.2, which a killed run left, may still be there: remove it with "
                               "`docker compose -p killed-2 down --volumes --remove-orphans`"}));

  // Taken down: what its containers wrote given back, Compose's down, the container.
  fs::remove(bench.fake.dir() / "down-fails");
  ASSERT_TRUE(killed_up("Killed.3"));
  EXPECT_EQ(sweep(),
            (std::vector<std::string>{"ps --filter label=com.docker.compose.project=killed-3 --filter "
                                      "label=com.docker.compose.service=main --format {{.Names}}",
                                      fmt::format("exec -u root c-main sh -c chown -R {}:{} /logs/verifier /logs/agent "
                                                  "/logs/artifacts 2>/dev/null; true",
                                                  ::geteuid(), ::getegid()),
                                      "compose -p killed-3 down --volumes --remove-orphans", "rm -f Killed.3"}));
  EXPECT_EQ(bench.notices, std::vector<std::string>{"removed the environment Killed.3, which a killed run left"});
  EXPECT_EQ(test_support::entries_named(tmp, "pellumbrix-compose-"), only_live);
  tb::remove("Live.1");
  EXPECT_EQ(test_support::entries_named(tmp, "pellumbrix-compose-"), std::vector<fs::path>{});
}

// The working containers a stopped build left are removed until none is listed: one
// the engine refuses at first goes at the second try; one it keeps refusing is
// given back after the last try, a pause apart on the clock, for the run to name;
// another build's container is never touched.
TEST(TbenchTeardown, AStoppedBuildsWorkingContainersAreRemovedUntilNoneIsListed) {
  FakeDocker fake(R"sh(case "$*" in
  "info --format json") printf '{"store":{"graphRoot":"%s/storage","graphDriverName":"overlay"}}' "$FAKE" ;;
  "ps --all --external --no-trunc --format {{.ID}}") cat "$FAKE/listed" ;;
  "rm -f "*) id=$3; echo "$id" >> "$FAKE/tried"
    [ "$id" = "$(cat "$FAKE/stubborn")" ] && exit 1
    [ "$(grep -c "$id" "$FAKE/tried")" -lt 2 ] && exit 1
    grep -v "$id" "$FAKE/listed" > "$FAKE/rest"; mv "$FAKE/rest" "$FAKE/listed" ;;
esac
)sh");
  const std::string name = "Stopped.1";
  const std::string refused(64, 'a');
  const std::string stubborn(64, 'b');
  const std::string other(64, 'c');
  for (const auto& [id, mark] : std::vector<std::pair<std::string, std::string>>{
           {refused, tb::build_mark(name)}, {stubborn, tb::build_mark(name)}, {other, tb::build_mark("Other")}}) {
    fs::create_directories(fake.dir() / "storage/overlay-containers" / id / "userdata");
    fake.put(fmt::format("storage/overlay-containers/{}/userdata/buildah.json", id),
             fmt::format(R"({{"Args":{{"{}":"{}"}}}})", tb::kBuildMarkArgument, mark));
  }
  fake.put("listed", fmt::format("{}\n{}\n{}\n", refused, stubborn, other));
  fake.put("stubborn", stubborn);
  fs::create_directories(tb::scratch(name) / "build");

  auto clock = std::make_shared<test_support::BlockingClock>();
  std::vector<std::string> stayed;
  std::jthread teardown([&] { stayed = tb::remove(name, tb::Context{std::stop_token(), clock}); });
  for (int pause = 0; pause < 4; ++pause) {
    ASSERT_TRUE(clock->await_deadline(clock->now() + std::chrono::seconds(1)));
    clock->advance(std::chrono::seconds(1));
  }
  teardown.join();
  EXPECT_EQ(stayed, std::vector<std::string>{stubborn});
  const auto tried = test_support::read_text(fake.dir() / "tried");
  // After the project's own container, by its name.
  EXPECT_EQ(tried, fmt::format("{0}\n{1}\n{2}\n{1}\n{2}\n{2}\n{2}\n{2}\n", name, refused, stubborn));
  EXPECT_FALSE(fs::exists(tb::scratch(name)));
  EXPECT_EQ(tb::stayed_text(stayed),
            fmt::format("the stopped image build's working container {0} is still in the container engine's storage; "
                        "remove it with `docker rm -f {0}`",
                        stubborn));
}

// The engine's listing of its storage fails while another of its commands removes a
// working container: a failed listing is no "none left". It is asked again, and the
// build's container it then lists is removed; a listing that never answers, asked
// a pause apart until the tries are spent, gives the build's containers whose
// folders stay in the storage.
TEST(TbenchTeardown, AFailedListingOfTheStorageIsAskedAgainNeverTakenForNoneLeft) {
  FakeDocker fake(R"sh(case "$*" in
  "info --format json") printf '{"store":{"graphRoot":"%s/storage","graphDriverName":"overlay"}}' "$FAKE" ;;
  "ps --all --external --no-trunc --format {{.ID}}") echo x >> "$FAKE/asked"
    if [ "$(wc -l < "$FAKE/asked")" -le "$(cat "$FAKE/fails")" ]; then
      echo "Error: determining buildah container for container 1f: container not known" >&2; exit 125
    fi
    cat "$FAKE/listed" ;;
  "rm -f "*) id=$3; grep -v "$id" "$FAKE/listed" > "$FAKE/rest"; mv "$FAKE/rest" "$FAKE/listed"
    [ -d "$FAKE/storage/overlay-containers/$id" ] && rm -r "$FAKE/storage/overlay-containers/$id"; true ;;
esac
)sh");
  const std::string name = "Stopped.2";
  const std::string built(64, 'd');
  const auto lay_out = [&] {
    fs::create_directories(fake.dir() / "storage/overlay-containers" / built / "userdata");
    fake.put(fmt::format("storage/overlay-containers/{}/userdata/buildah.json", built),
             fmt::format(R"({{"Args":{{"{}":"{}"}}}})", tb::kBuildMarkArgument, tb::build_mark(name)));
    fake.put("listed", built + "\n");
    fs::remove(fake.dir() / "asked");
    fs::create_directories(tb::scratch(name) / "build");
  };
  const auto teardown = [&](int pauses) {
    auto clock = std::make_shared<test_support::BlockingClock>();
    std::vector<std::string> stayed;
    std::jthread running([&] { stayed = tb::remove(name, tb::Context{std::stop_token(), clock}); });
    for (int pause = 0; pause < pauses; ++pause) {
      EXPECT_TRUE(clock->await_deadline(clock->now() + std::chrono::seconds(1)));
      clock->advance(std::chrono::seconds(1));
    }
    running.join();
    return stayed;
  };

  // The first listing fails; the second lists the build's container, which goes.
  lay_out();
  fake.put("fails", "1");
  EXPECT_EQ(teardown(0), std::vector<std::string>{});
  EXPECT_EQ(test_support::read_text(fake.dir() / "listed"), "");
  EXPECT_FALSE(fs::exists(fake.dir() / "storage/overlay-containers" / built));

  // A listing that never answers: the container whose folder stays is named.
  lay_out();
  fake.put("fails", "100");
  EXPECT_EQ(teardown(4), std::vector<std::string>{built});
  EXPECT_TRUE(fs::exists(fake.dir() / "storage/overlay-containers" / built));
}

}  // namespace tbench_lifecycle_test
