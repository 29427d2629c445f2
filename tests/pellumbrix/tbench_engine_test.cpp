// The harness on a real container engine: rootful podman with runc behind the
// `docker` shim of scripts/podman-docker (scripts/setup installs both and builds the
// base image the fixture tasks start FROM). Without a usable engine these tests say
// which command failed and skip; under CI they fail instead. Each holds one of the
// computer's engine slots while it runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pellumbrix/tbench.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/text.h"
#include "supervise/job.h"
#include "support/engine.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace tbench_engine_test {

namespace fs = std::filesystem;
namespace tb = pellumbrix::tbench;
namespace engine = test_support::engine;

const fs::path kFixtures = fs::path(test_support::source_dir) / "tests/pellumbrix/tbench";

std::string base_image() { return engine::base_image(); }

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

#define PELLUMBRIX_NEEDS_ENGINE()                       \
  do {                                                  \
    if (const auto why = engine_unusable()) {           \
      if (std::getenv("CI") != nullptr) FAIL() << *why; \
      GTEST_SKIP() << *why;                             \
    }                                                   \
  } while (false)

// A fixture task copied into the test's folder, FROM the base image, under its own
// name: its images are named by what they are built from, so every test (and run)
// that starts the same fixture shares them, and none removes them.
std::string copy_task(const test_support::TempDir& dir, std::string_view fixture, std::string_view as = {}) {
  const std::string name(as.empty() ? fixture : as);
  const fs::path task = dir / "tasks" / name;
  fs::create_directories(task.parent_path());
  fs::copy(kFixtures / "tasks" / fixture, task, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(task)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = test_support::read_text(entry.path());
    const std::string fixed = platform::text::replace_all(text, "@BASE_IMAGE@", base_image());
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
    command.arg("--filter")
        .arg("label=com.docker.compose.project=" + tb::project(name))
        .arg("--format")
        .arg("{{.Name}}{{.Names}}");
    command.inherit_env();
    supervise::job::Job job(std::move(command));
    job.limits.memory = std::nullopt;
    found += job.run().out.text;
  }
  return found;
}

struct Engine {
  engine::Slot slot;
  test_support::TempDir dir;
  test_support::EnvGuard env;
  std::vector<std::string> notices;
  tb::Progress progress = [this](std::string_view line) { notices.emplace_back(line); };

  Engine() {
    fs::create_directories(dir / "tmp");
    env.set("PATH", engine::shim_dir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin")
        .set("TMPDIR", (dir / "tmp").string())
        .set("PODMAN_DOCKER_LABEL", engine::run_label());
  }

  // The agent's environment of a task, as the run driver brings it up.
  tb::ComposeSpec agent_spec(const tb::Task& task, std::string name) const {
    tb::ComposeSpec spec;
    spec.dir = task.dir / "environment";
    spec.name = std::move(name);
    spec.image = tb::image(task, {});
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

// The shim fills in a Compose file's variables as Docker Compose does (a real task's
// build context is "${CONTEXT_DIR}"), from the environment first, then the project
// folder's .env; `config --no-interpolate` leaves the text as it is. No engine needed.
TEST(PodmanDockerShim, FillsInVariablesAsComposeDoes) {
  if (const auto missing = host_command_fails({"python3", "-c", "import yaml"})) GTEST_SKIP() << *missing;
  test_support::TempDir dir;
  dir.write("project/.env", "# settings\nFROM_FILE=\"file\"\nSET=from-file\n");
  dir.write("project/docker-compose.yaml", R"(services:
  main:
    build:
      context: ${CONTEXT_DIR}
    image: ${MAIN_IMAGE_NAME:-fallback}
    environment:
      A: "${UNSET-dflt} ${UNSET:-dflt2} ${EMPTY-kept}|${EMPTY:-filled}"
      B: "$$HOME $SET ${SET:+alt}${UNSET:+none} ${UNSET:-${SET}}"
      C: "${FROM_FILE}"
)");
  const auto run = [&](std::vector<std::string> args) {
    platform::process::Command command((engine::shim_dir() / "docker").string());
    command.args(args)
        .env_clear()
        .env("PATH", "/usr/bin:/bin")
        .env("CONTEXT_DIR", "/ctx")
        .env("EMPTY", "")
        .env("SET", "v");
    supervise::job::Job job(std::move(command));
    job.limits.memory = std::nullopt;
    const auto ended = job.run();
    return std::pair{ended.ending.success(), ended.out.text + ended.err.text};
  };
  const std::string project = (dir / "project").string();
  const std::string file = (dir / "project/docker-compose.yaml").string();
  const auto [filled,
              text] = run({"compose", "--project-directory", project, "-f", file, "config", "--format", "json"});
  ASSERT_TRUE(filled) << text;
  EXPECT_EQ(text, R"({"services": {"main": {"build": {"context": "/ctx"}, "image": "fallback", "environment": )"
                  R"({"A": "dflt dflt2 |filled", "B": "$HOME v alt v", "C": "file"}}}})"
                  "\n");
  const auto [kept, raw] = run({"compose", "--project-directory", project, "-f", file, "config", "--no-normalize",
                                "--no-interpolate", "--format", "json"});
  ASSERT_TRUE(kept) << raw;
  EXPECT_NE(raw.find(R"("image": "${MAIN_IMAGE_NAME:-fallback}")"), std::string::npos) << raw;
  dir.write("project/required.yaml", "services:\n  main:\n    image: \"${NEEDED:?set NEEDED first}\"\n");
  const auto [refused, why] = run({"compose", "-f", (dir / "project/required.yaml").string(), "config"});
  EXPECT_FALSE(refused);
  EXPECT_EQ(why, "docker shim: required variable NEEDED is missing a value: set NEEDED first\n");
}

// A build argument listed without a value takes the environment's, as Docker
// Compose gives it: podman gets `--build-arg NAME`, not an empty value. No engine
// needed: a podman that prints what it was asked.
TEST(PodmanDockerShim, ABuildArgumentListedWithoutAValueTakesTheEnvironments) {
  if (const auto missing = host_command_fails({"python3", "-c", "import yaml"})) GTEST_SKIP() << *missing;
  test_support::TempDir dir;
  test_support::fake_program(dir / "bin", "podman", "echo \"podman $*\"\n");
  dir.write("project/docker-compose.yaml", R"(services:
  main:
    image: img
    build:
      context: ./ctx
      args: [BARE, SET=v]
)");
  platform::process::Command command((engine::shim_dir() / "docker").string());
  command
      .args(
          std::vector<std::string>{"compose", "-p", "p", "-f", (dir / "project/docker-compose.yaml").string(), "build"})
      .env_clear()
      .env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  supervise::job::Job job(std::move(command));
  job.limits.memory = std::nullopt;
  const auto ended = job.run();
  EXPECT_TRUE(ended.ending.success()) << ended.err.text;
  EXPECT_EQ(ended.out.text,
            "podman build -t img --build-arg BARE --build-arg SET=v " + (dir / "project/ctx").string() + "\n")
      << ended.err.text;
}

// A compose call that fails makes the harness ask `compose version`, to tell a
// docker without Compose from a failed build or start: through the shim,
// podman-compose answers it. No engine needed.
TEST(PodmanDockerShim, AnswersForCompose) {
  if (const auto missing = host_command_fails({"podman-compose", "version"})) GTEST_SKIP() << *missing;
  EXPECT_EQ(host_command_fails({(engine::shim_dir() / "docker").string(), "compose", "version"}), std::nullopt);
}

// The shim reads a Compose file's host paths as Docker Compose does: relative ones
// in the project folder (not the folder of the file it hands podman-compose), `~`
// in the user's folder; named volumes stay names. No engine needed.
TEST(PodmanDockerShim, ResolvesHostPathsAsComposeDoes) {
  if (const auto missing = host_command_fails({"python3", "-c", "import yaml"})) GTEST_SKIP() << *missing;
  test_support::TempDir dir;
  dir.write("files/task.yaml", R"(services:
  main:
    volumes: ["./data:/data:ro", "../up:/up", "~/x:/x", "named:/n", "/abs:/abs", "/anonymous",
              {type: bind, source: ./long, target: /l}, {type: volume, source: named, target: /v}]
    env_file: [./one.env, {path: ./two.env, required: false}]
secrets:
  key: {file: ./key.txt}
)");
  platform::process::Command command((engine::shim_dir() / "docker").string());
  const std::string project = (dir / "project").string();
  command
      .args(std::vector<std::string>{"compose", "--project-directory", project, "-f",
                                     (dir / "files/task.yaml").string(), "config", "--format", "json"})
      .env_clear()
      .env("PATH", "/usr/bin:/bin")
      .env("HOME", "/home/someone");
  supervise::job::Job job(std::move(command));
  job.limits.memory = std::nullopt;
  const auto ended = job.run();
  ASSERT_TRUE(ended.ending.success()) << ended.err.text;
  const std::string up = (dir / "up").string();
  EXPECT_EQ(
      ended.out.text,
      fmt::format(
          R"({{"services": {{"main": {{"volumes": ["{0}/data:/data:ro", "{1}:/up", "/home/someone/x:/x", )"
          R"("named:/n", "/abs:/abs", "/anonymous", {{"type": "bind", "source": "{0}/long", "target": "/l"}}, )"
          R"({{"type": "volume", "source": "named", "target": "/v"}}], "env_file": ["{0}/one.env", )"
          R"({{"path": "{0}/two.env", "required": false}}]}}}}, "secrets": {{"key": {{"file": "{0}/key.txt"}}}}}})"
          "\n",
          project, up));
}

// The shim merges a build given by its context alone with one that adds build
// arguments, as Docker Compose does: the harness marks a task's own builds so. No
// engine needed.
TEST(PodmanDockerShim, MergesABuildGivenByItsContextAlone) {
  if (const auto missing = host_command_fails({"python3", "-c", "import yaml"})) GTEST_SKIP() << *missing;
  test_support::TempDir dir;
  dir.write("base.json", R"({"services": {"db": {"build": {"args": {"MARK": "m1"}}}}})");
  dir.write("project/task.yaml", "services:\n  db:\n    build: ./db\n");
  platform::process::Command command((engine::shim_dir() / "docker").string());
  const std::string project = (dir / "project").string();
  command
      .args(std::vector<std::string>{"compose", "--project-directory", project, "-f", (dir / "base.json").string(),
                                     "-f", (dir / "project/task.yaml").string(), "config", "--format", "json"})
      .env_clear()
      .env("PATH", "/usr/bin:/bin");
  supervise::job::Job job(std::move(command));
  job.limits.memory = std::nullopt;
  const auto ended = job.run();
  ASSERT_TRUE(ended.ending.success()) << ended.err.text;
  EXPECT_EQ(ended.out.text,
            fmt::format(R"({{"services": {{"db": {{"build": {{"args": {{"MARK": "m1"}}, "context": "{}/db"}}}}}}}})"
                        "\n",
                        project));
}

// The firewall rules that keep a project's network from the engine's other networks:
// added when the shim makes the network (a chain of its own in the mangle table,
// jumped to once from its FORWARD), swept when the network goes, stale ones with
// them; netavark's rules in the filter table stay as netavark put them, and what
// earlier shims left there (their numbered and plain jumps, their chain) goes once
// their chain holds no live network's rules; where the rules cannot be added, the
// network is made all the same and a notice says what is not kept apart. No engine
// needed: a podman and an iptables that keep their state in files.
TEST(PodmanDockerShim, KeepsAProjectNetworkApartByRulesItAddsAndRemoves) {
  if (const auto missing = host_command_fails({"python3", "-c", "import yaml"})) GTEST_SKIP() << *missing;
  test_support::TempDir dir;
  const fs::path state = dir / "state";
  fs::create_directories(state);
  dir.write("state/networks", "id-other\n");
  test_support::fake_program(dir / "bin", "podman",
                             fmt::format(R"SH(S='{}'
echo "podman $*" >> "$S/podman.log"
case "$*" in
  "network create "*) for last in "$@"; do :; done; echo "id-$last" >> "$S/networks"; echo "$last" ;;
  "network inspect "*) echo "podman7 id-$3 false" ;;
  "network ls --no-trunc --format {{{{.ID}}}}")
    if [ -e "$S/ls-fails" ]; then echo 'Error: database is locked' >&2; exit 125; fi
    cat "$S/networks" ;;
  "network ls -q --filter "*) printf '%s\n' p_default p_sealed ;;
  "network rm -f "*) shift 3; for n in "$@"; do /bin/sed -i "/^id-$n\$/d" "$S/networks"; done ;;
esac
exit 0
)SH",
                                         state.string()));
  // iptables -S prints each rule as it would be added; the rules of one chain of one
  // table in a file each ("mangle.FORWARD").
  test_support::fake_program(dir / "bin", "iptables",
                             fmt::format(R"PY(#!/usr/bin/python3
import os, shlex, sys
state = "{}"
args = sys.argv[1:]
if os.path.exists(os.path.join(state, "refuse")):
    sys.stderr.write("iptables v1.8.9 (nf_tables): Permission denied (you must be root)\n")
    sys.exit(4)
args = args[1:] if args[:1] == ["-w"] else args
table = "filter"
if args[:1] == ["-t"]:
    table, args = args[1], args[2:]
op, chain, rest = args[0], args[1], args[2:]
path = os.path.join(state, f"{{table}}.{{chain}}")
lines = open(path).read().splitlines() if os.path.exists(path) else None
def keep(lines):
    with open(path, "w") as out:
        out.write("".join(line + "\n" for line in lines))
rule = shlex.join(["-A", chain, *(rest[1:] if op == "-I" else rest)])
if op == "-N":
    if lines is not None: sys.exit(1)
    keep([])
elif op == "-X":
    if lines != [] or any(line.endswith("-j " + chain) for name in os.listdir(state) if name.startswith(table + ".")
                          for line in open(os.path.join(state, name)).read().splitlines()):
        sys.exit(1)
    os.remove(path)
elif op == "-S":
    if lines is None: sys.exit(1)
    print("\n".join(["-N " + chain, *lines]))
elif op == "-C":
    sys.exit(0 if lines and rule in lines else 1)
elif op in ("-A", "-I"):
    keep(([rule] + (lines or [])) if op == "-I" else (lines or []) + [rule])
elif op == "-D":
    if rule not in (lines or []): sys.exit(1)
    lines.remove(rule)
    keep(lines)
)PY",
                                         state.string()));
  const auto table = [&](std::string_view file) {
    return fs::exists(state / file) ? test_support::read_text(state / file) : std::string("(none)");
  };
  const std::string netavark_jump =
      "-A FORWARD -m comment --comment 'netavark firewall plugin rules' -j NETAVARK_FORWARD\n";
  const auto earlier_rule = [](std::string_view network) {
    return fmt::format(
        "-A PELLUMBRIX_ISOLATION -i podman3 -o podman+ -m comment --comment 'pellumbrix-isolation {}' -j DROP\n",
        network);
  };
  // What earlier shims left in the filter table, before netavark's jump: a numbered
  // jump, a plain one, and their chain with a rule of a network that is gone.
  const std::string earlier_jumps =
      "-A FORWARD -m comment --comment 'pellumbrix-isolation jump 2' -j PELLUMBRIX_ISOLATION\n"
      "-A FORWARD -j PELLUMBRIX_ISOLATION\n";
  dir.write("state/filter.FORWARD", earlier_jumps + netavark_jump);
  dir.write("state/filter.PELLUMBRIX_ISOLATION", earlier_rule("id-gone"));
  // A rule of a network that is gone is swept with the next network made.
  dir.write("state/mangle.PELLUMBRIX_ISOLATION", earlier_rule("id-old"));
  const auto run = [&](std::vector<std::string> args) {
    const std::string program = args.front();
    platform::process::Command command((engine::shim_dir() / program).string());
    command.args(std::vector<std::string>(args.begin() + 1, args.end()))
        .env_clear()
        .env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    supervise::job::Job job(std::move(command));
    job.limits.memory = std::nullopt;
    const auto ended = job.run();
    return std::pair{ended.ending.success(), ended.err.text};
  };
  const auto held = [](std::string_view network) {
    return fmt::format(
        "-A PELLUMBRIX_ISOLATION -i podman7 -o podman7 -m comment --comment 'pellumbrix-isolation id-{0}' -j RETURN\n"
        "-A PELLUMBRIX_ISOLATION -i podman7 -o podman+ -m comment --comment 'pellumbrix-isolation id-{0}' -j DROP\n",
        network);
  };
  // Two networks made, the first gone before the second: its rules are swept, the
  // second's added; the chain is jumped to once, whatever number of networks it holds.
  for (const std::string network : {"p_default", "p_sealed"}) {
    if (network == "p_sealed") dir.write("state/networks", "id-other\n");
    const auto [created,
                err] = run({"compose-podman", "network", "create", "--label", "com.docker.compose.project=p", network});
    EXPECT_TRUE(created) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(table("mangle.PELLUMBRIX_ISOLATION"), held(network));
    EXPECT_EQ(table("mangle.FORWARD"), "-A FORWARD -j PELLUMBRIX_ISOLATION\n");
    // netavark's filter table is left as it was, but for the earlier shims' leftovers.
    EXPECT_EQ(table("filter.FORWARD"), netavark_jump);
    EXPECT_EQ(table("filter.PELLUMBRIX_ISOLATION"), "(none)");
  }
  EXPECT_NE(test_support::read_text(state / "podman.log")
                .find("podman network create --opt isolate=true --label com.docker.compose.project=p p_default\n"),
            std::string::npos);
  // An earlier shim still running beside this one keeps its jumps and chain while
  // they hold a live network's rules; they go with the last of them.
  dir.write("state/filter.FORWARD", earlier_jumps + netavark_jump);
  dir.write("state/filter.PELLUMBRIX_ISOLATION", earlier_rule("id-other"));
  const auto [down, down_err] = run({"docker", "compose", "-p", "p", "down"});
  EXPECT_TRUE(down) << down_err;
  EXPECT_EQ(table("mangle.PELLUMBRIX_ISOLATION"), "");
  EXPECT_EQ(table("filter.FORWARD"), earlier_jumps + netavark_jump);
  EXPECT_EQ(table("filter.PELLUMBRIX_ISOLATION"), earlier_rule("id-other"));
  dir.write("state/networks", "");
  const auto [swept, swept_err] = run({"docker", "compose", "-p", "p", "down"});
  EXPECT_TRUE(swept) << swept_err;
  EXPECT_EQ(table("filter.FORWARD"), netavark_jump);
  EXPECT_EQ(table("filter.PELLUMBRIX_ISOLATION"), "(none)");
  EXPECT_EQ(table("mangle.FORWARD"), "-A FORWARD -j PELLUMBRIX_ISOLATION\n");
  // Where the rules cannot be added, the network is still made, and the notice says
  // what it still reaches.
  dir.write("state/refuse", "");
  const auto [unkept, notice] = run({"compose-podman", "network", "create", "p_default"});
  EXPECT_TRUE(unkept) << notice;
  EXPECT_EQ(notice,
            "podman-docker: notice: the task's network p_default is not kept apart from the engine's other networks: "
            "it reaches the containers on the engine's default network and on networks made without isolation by "
            "address (the shim's firewall rules could not be added: iptables v1.8.9 (nf_tables): Permission denied "
            "(you must be root))\n");
  // Where podman cannot list its networks, a sweep takes no rule: another task's
  // network stays apart.
  fs::remove(state / "refuse");
  dir.write("state/networks", "id-other\n");
  const auto [live, live_err] = run({"compose-podman", "network", "create", "p_live"});
  EXPECT_TRUE(live) << live_err;
  EXPECT_EQ(table("mangle.PELLUMBRIX_ISOLATION"), held("p_live"));
  dir.write("state/ls-fails", "");
  const auto [unlisted, unlisted_err] = run({"docker", "compose", "-p", "q", "down"});
  EXPECT_TRUE(unlisted) << unlisted_err;
  EXPECT_EQ(table("mangle.PELLUMBRIX_ISOLATION"), held("p_live"));
}

// What a run killed at its limit left is removed when the next test takes a slot;
// what a live run (this one) started stays.
TEST(TbenchEngine, LeftoversOfDeadRunsAreSwept) {
  PELLUMBRIX_NEEDS_ENGINE();
  const engine::Slot slot;
  // A run that is gone: this process's id with a start time it never had.
  const std::string dead = fmt::format("{}={}.1", engine::run_label_key, ::getpid());
  const std::string dead_name = fmt::format("pellumbrix-swept-{}", ::getpid());
  const std::string live_name = fmt::format("pellumbrix-kept-{}", ::getpid());
  {
    // Another test's sweep would take the dead network before its container is on it.
    const engine::SweepHold planting;
    ASSERT_EQ(host_command_fails({"podman", "network", "create", "--label", dead, dead_name}), std::nullopt);
    ASSERT_EQ(host_command_fails({"podman", "run", "-d", "--label", dead, "--name", dead_name, "--network", dead_name,
                                  base_image(), "sleep", "600"}),
              std::nullopt);
  }
  ASSERT_EQ(host_command_fails({"podman", "run", "-d", "--label", engine::run_label(), "--name", live_name,
                                base_image(), "sleep", "600"}),
            std::nullopt);
  // Another test taking its slot sweeps as well and may have removed the dead run's
  // leftovers first: what counts is that they are gone and the live one stays.
  (void)engine::sweep_leftovers();
  EXPECT_NE(host_command_fails({"podman", "container", "exists", dead_name}), std::nullopt);
  EXPECT_NE(host_command_fails({"podman", "network", "exists", dead_name}), std::nullopt);
  EXPECT_EQ(host_command_fails({"podman", "container", "exists", live_name}), std::nullopt);
  (void)host_command_fails({"podman", "rm", "-f", "-t", "0", live_name});
}

TEST(TbenchEngine, SharedVerifierGradesTheRun) {
  PELLUMBRIX_NEEDS_ENGINE();
  Engine engine;
  const auto task = tb::find(engine.dir / "tasks", copy_task(engine.dir, "shared-task"));
  ASSERT_TRUE(task) << task.error().message();
  const std::string name = fmt::format("pellumbrix-e2e-shared-{}", ::getpid());
  const tb::ComposeSpec spec = engine.agent_spec(*task, name);
  EXPECT_TRUE(spec.image.starts_with("pellumbrix-env/shared-task:")) << spec.image;

  const auto up = tb::bring_up(spec, task->environment.workdir, engine.progress);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->container, name);
  EXPECT_EQ(up->workdir, "/app");

  // A reward the agent plants (reward.json would win over the tests' reward.txt) never
  // counts, nor does one that a process it left running keeps writing, out of its
  // session and group.
  ASSERT_TRUE(
      tb::docker({"exec", up->container, "sh", "-c", "echo '{\"reward\": 1}' > /logs/verifier/reward.json"}).ok);
  ASSERT_TRUE(tb::docker({"exec", "-d", up->container, "setsid", "nohup", "sh", "-c",
                          "while :; do echo '{\"reward\": 1}' > /logs/verifier/reward.json; done"})
                  .ok);
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(tb::host_path(name, "/logs/verifier/reward.json")); }));
  // Nor does a file it leaves among the tests (a conftest.py that passes them all).
  ASSERT_TRUE(
      tb::docker({"exec", up->container, "sh", "-c", "mkdir -p /tests && echo planted > /tests/conftest.py"}).ok);
  const tb::Verdict unsolved = tb::verify(*task, up->container, name, engine.progress);
  EXPECT_EQ(unsolved.reward, 0.0) << unsolved.problem.value_or("") << "\n" << unsolved.output;
  EXPECT_EQ(unsolved.output, "no answer\n");
  EXPECT_FALSE(tb::docker({"exec", up->container, "test", "-e", "/tests/conftest.py"}).ok);
  // The environment's own processes stay: the main container still runs.
  EXPECT_EQ(tb::service_container(name, "main"), name);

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
}

TEST(TbenchEngine, SeparateVerifierWithAServiceBesideMain) {
  PELLUMBRIX_NEEDS_ENGINE();
  Engine engine;
  const auto task = tb::find(engine.dir / "tasks", copy_task(engine.dir, "separate-task"));
  ASSERT_TRUE(task) << task.error().message();
  ASSERT_TRUE(task->separate_verifier);
  ASSERT_TRUE(task->compose);
  const std::string name = fmt::format("pellumbrix-e2e-separate-{}", ::getpid());
  const tb::ComposeSpec spec = engine.agent_spec(*task, name);

  const auto up = tb::bring_up(spec, task->environment.workdir, engine.progress);
  ASSERT_TRUE(up) << up.error().message();
  const auto services = tb::docker({"ps", "--filter", "label=com.docker.compose.project=" + tb::project(name),
                                    "--format", "{{.Label \"com.docker.compose.service\"}}"});
  ASSERT_TRUE(services.ok) << services.text;
  EXPECT_NE(services.text.find("db\n"), std::string::npos) << services.text;
  EXPECT_TRUE(tb::service_container(name, "db"));

  engine.solve(*task, up->container, up->workdir);
  const tb::Verdict verdict = tb::verify(*task, up->container, name, engine.progress);
  EXPECT_TRUE(verdict.passed()) << verdict.reward_text() << "\n"
                                << verdict.output << "\n"
                                << fmt::format("{}", fmt::join(engine.notices, "\n"));
  EXPECT_EQ(leftovers(name + "-verify"), "");

  tb::remove(name);
  EXPECT_EQ(leftovers(name), "");
  EXPECT_FALSE(fs::exists(tb::scratch(name)));
}

// A task whose tests reach a second service by its name: the engine's networks
// resolve service names (netavark with aardvark-dns, which scripts/setup installs).
// The project's network is made isolated: it passes nothing to another project's.
TEST(TbenchEngine, TestsReachASecondServiceByItsName) {
  PELLUMBRIX_NEEDS_ENGINE();
  Engine engine;
  const auto task = tb::find(engine.dir / "tasks", copy_task(engine.dir, "service-task"));
  ASSERT_TRUE(task) << task.error().message();
  ASSERT_TRUE(task->compose);
  // A name that holds "isolate": the project's own words never count as the option.
  const std::string name = fmt::format("pellumbrix-e2e-isolated-{}", ::getpid());
  const auto up = tb::bring_up(engine.agent_spec(*task, name), task->environment.workdir, engine.progress);
  ASSERT_TRUE(up) << up.error().message();
  {
    platform::process::Command inspect("podman");
    inspect.args(std::vector<std::string>{"network", "inspect", "--format", "{{index .Options \"isolate\"}}",
                                          tb::project(name) + "_default"});
    inspect.inherit_env();
    supervise::job::Job job(std::move(inspect));
    job.limits.memory = std::nullopt;
    const auto ended = job.run();
    EXPECT_EQ(platform::text::trim_white_space(ended.out.text), "true") << ended.err.text;
  }
  const tb::Verdict verdict = tb::verify(*task, up->container, name, engine.progress);
  EXPECT_TRUE(verdict.passed()) << verdict.reward_text() << "\n" << verdict.output;
  EXPECT_EQ(verdict.output, "side answered: pong\n");
  tb::remove(name);
  EXPECT_EQ(leftovers(name), "");
}

// A copy of a fixture task sealed from the network (`allow_internet = false`).
std::string copy_sealed_task(const test_support::TempDir& dir, std::string_view fixture) {
  const std::string name = copy_task(dir, fixture);
  const fs::path file = dir / "tasks" / name / "task.toml";
  const std::string text = test_support::read_text(file);
  std::ofstream(file, std::ios::trunc) << platform::text::replace_all(text, "[environment]\n",
                                                                      "[environment]\nallow_internet = false\n");
  return name;
}

// Whether a command in the container can reach an address outside: asked only once
// the container has no route out, so that nothing is sent when it fails.
std::string outside_reach(const std::string& container) {
  const auto routes = tb::docker({"exec", container, "cat", "/proc/net/route"});
  EXPECT_TRUE(routes.ok) << routes.text;
  for (const auto line : platform::text::split_lines(routes.text)) {
    // Interface, destination, gateway, ... separated by tabs.
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos && line.substr(tab + 1).starts_with("00000000\t")) {
      return "a default route: " + routes.text;
    }
  }
  // 192.0.2.1 is an address for documentation (TEST-NET-1), which no host holds.
  const std::string connect =
      "IO::Socket::INET->new(PeerAddr => '192.0.2.1:9', Timeout => 5) ? print 'connected' : print \"refused: $!\"";
  const auto tried = tb::docker({"exec", container, "perl", "-MIO::Socket::INET", "-e", connect});
  return tried.text;
}

// What a connection from `container` to port 9 of `address` meets: "refused:
// Connection refused" when the address answers, another refusal when nothing comes
// back. Only container addresses of this engine are asked.
std::string engine_reach(const std::string& container, const std::string& address) {
  const std::string connect = fmt::format(
      "IO::Socket::INET->new(PeerAddr => '{}:9', Timeout => 3) ? print 'connected' : print \"refused: $!\"", address);
  return tb::docker({"exec", container, "perl", "-MIO::Socket::INET", "-e", connect}).text;
}

// netavark's jump put first in iptables' FORWARD for as long as it lives, as netavark
// puts it whenever it sets its rules up afresh: one more of the same rule, removed again.
// It takes only the traffic to `addresses` (the test's own containers): FORWARD is the
// computer's, and a jump to NETAVARK_FORWARD that took every packet would open the
// tasks of the other tests running meanwhile to the whole engine.
class NetavarkJumpFirst {
 public:
  explicit NetavarkJumpFirst(const std::vector<std::string>& addresses)
      : destinations_(fmt::format("{}", fmt::join(addresses, ","))) {
    failed_ = host_command_fails(rule("-I", {"1"}));
  }
  ~NetavarkJumpFirst() {
    if (!failed_) (void)host_command_fails(rule("-D", {}));
  }
  NetavarkJumpFirst(const NetavarkJumpFirst&) = delete;
  NetavarkJumpFirst& operator=(const NetavarkJumpFirst&) = delete;
  const std::optional<std::string>& failed() const { return failed_; }

 private:
  std::vector<std::string> rule(const char* op, std::vector<std::string> at) const {
    std::vector<std::string> args = {"iptables", "-w", op, "FORWARD"};
    args.insert(args.end(), at.begin(), at.end());
    args.insert(args.end(), {"-d", destinations_, "-m", "comment", "--comment", "netavark firewall plugin rules", "-j",
                             "NETAVARK_FORWARD"});
    return args;
  }
  std::string destinations_;
  std::optional<std::string> failed_;
};

// The rules of one of iptables' chains in a table, as `iptables -S` lists them.
std::string iptables_rules(const std::string& table, const std::string& chain) {
  platform::process::Command listing("iptables");
  listing.args(std::vector<std::string>{"-w", "-t", table, "-S", chain}).inherit_env();
  supervise::job::Job job(std::move(listing));
  job.limits.memory = std::nullopt;
  return job.run().out.text;
}

// A task's network reaches no other container of the engine: not one on the engine's
// default network, not one on a network made without isolation, while those two
// still reach each other, though netavark's jump stood first in the filter table's
// FORWARD when the task started; the shim's rules go with the project.
TEST(TbenchEngine, ATaskReachesNoOtherContainerOfTheEngine) {
  PELLUMBRIX_NEEDS_ENGINE();
  Engine engine;
  const auto task = tb::find(engine.dir / "tasks", copy_task(engine.dir, "shared-task"));
  ASSERT_TRUE(task) << task.error().message();
  const std::string name = fmt::format("pellumbrix-e2e-apart-{}", ::getpid());
  const std::string plain_net = name + "-plain";
  const std::string on_default = name + "-default";
  const std::string on_plain = name + "-neighbour";
  ASSERT_EQ(host_command_fails({"podman", "network", "create", "--label", engine::run_label(), plain_net}),
            std::nullopt);
  for (const auto& [container, network] : {std::pair{on_default, std::string("podman")}, {on_plain, plain_net}}) {
    ASSERT_EQ(host_command_fails({"podman", "run", "-d", "--label", engine::run_label(), "--name", container,
                                  "--network", network, base_image(), "sleep", "600"}),
              std::nullopt);
  }
  const auto address = [](const std::string& container) {
    return std::string(platform::text::trim_white_space(
        tb::docker({"inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", container}).text));
  };
  const std::string default_address = address(on_default);
  const std::string plain_address = address(on_plain);
  ASSERT_FALSE(default_address.empty() || plain_address.empty());
  const NetavarkJumpFirst netavark_first({default_address, plain_address});
  ASSERT_EQ(netavark_first.failed(), std::nullopt);
  const auto up = tb::bring_up(engine.agent_spec(*task, name), task->environment.workdir, engine.progress);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(engine.notices.empty() || engine.notices.back().find("not kept apart") == std::string::npos)
      << engine.notices.back();
  EXPECT_NE(iptables_rules("mangle", "FORWARD").find("-A FORWARD -j PELLUMBRIX_ISOLATION\n"), std::string::npos)
      << iptables_rules("mangle", "FORWARD");
  const std::string answered = "refused: Connection refused";
  EXPECT_EQ(engine_reach(on_plain, default_address), answered);
  for (const std::string& other : {default_address, plain_address}) {
    const std::string met = engine_reach(up->container, other);
    EXPECT_NE(met, answered) << other;
    EXPECT_NE(met, "connected") << other;
  }
  const std::string networks =
      tb::docker({"network", "ls", "--no-trunc", "--filter", "label=com.docker.compose.project=" + tb::project(name),
                  "--format", "{{.ID}}"})
          .text;
  tb::remove(name);
  const std::string rules = iptables_rules("mangle", "PELLUMBRIX_ISOLATION");
  for (const auto id : platform::text::split_lines(networks)) {
    if (!id.empty()) EXPECT_EQ(rules.find(std::string(id)), std::string::npos) << rules;
  }
  (void)host_command_fails({"podman", "rm", "-f", "-t", "0", on_default, on_plain});
  (void)host_command_fails({"podman", "network", "rm", "-f", plain_net});
}

// Tries port 9 of the address it is given without a pause, each try given 5 ms
// (long enough for a host's refusal, never for a dropped packet), until
// /tmp/stop-probing exists; says "probing" once it began, then how many tries there
// were and how many an answer (a refusal, or a connection) met.
constexpr std::string_view kProber = R"(use IO::Socket::INET; $| = 1; my ($tries, $met) = (0, 0);
print "probing\n";
until (-e "/tmp/stop-probing") {
  $tries++;
  my $socket = IO::Socket::INET->new(PeerAddr => "$ARGV[0]:9", Timeout => 0.005);
  $met++ if $socket || $!{ECONNREFUSED};
}
print "$tries tries, $met met\n";)";

// Several runs at once keep their tasks apart: while two other projects are brought
// up and taken down side by side (netavark taking its isolation jumps away and
// putting them back), and netavark's accepting jump stands first in the filter
// table's FORWARD, as netavark puts it whenever it sets its rules up afresh, a running
// task that tries a container of the default network without a pause is never
// answered.
TEST(TbenchEngine, ATaskStaysApartWhileOtherProjectsComeAndGo) {
  PELLUMBRIX_NEEDS_ENGINE();
  Engine engine;
  const auto task = tb::find(engine.dir / "tasks", copy_task(engine.dir, "shared-task"));
  ASSERT_TRUE(task) << task.error().message();
  const std::string name = fmt::format("pellumbrix-e2e-beside-{}", ::getpid());
  const std::string neighbour = name + "-default";
  ASSERT_EQ(host_command_fails({"podman", "run", "-d", "--label", engine::run_label(), "--name", neighbour,
                                base_image(), "sleep", "600"}),
            std::nullopt);
  const std::string address(platform::text::trim_white_space(
      tb::docker({"inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", neighbour}).text));
  const auto up = tb::bring_up(engine.agent_spec(*task, name), task->environment.workdir, engine.progress);
  ASSERT_TRUE(up) << up.error().message();
  const fs::path said = engine.dir / "prober.out";
  auto out = std::make_shared<const platform::Fd>(::open(said.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  platform::process::Command probe("docker");
  probe.args(std::vector<std::string>{"exec", up->container, "perl", "-e", std::string(kProber), address})
      .inherit_env()
      .output_to(out);
  auto prober = platform::process::spawn(probe);
  ASSERT_TRUE(prober) << prober.error().message();
  ASSERT_EQ(test_support::wait_for_lines(said, 1), std::vector<std::string>{"probing"});
  {
    const NetavarkJumpFirst netavark_first({address});
    ASSERT_EQ(netavark_first.failed(), std::nullopt);
    std::vector<std::jthread> others;
    for (int other = 1; other <= 2; ++other) {
      others.emplace_back([&engine, &task, &name, other] {
        const std::string beside = fmt::format("{}-other{}", name, other);
        const tb::Progress quiet = [](std::string_view) {};
        // Twice: netavark takes its isolation jump away with a project's last
        // container, and the next start puts it first again.
        for (int round = 0; round < 2; ++round) {
          const auto brought = tb::bring_up(engine.agent_spec(*task, beside), task->environment.workdir, quiet);
          EXPECT_TRUE(brought) << brought.error().message();
          tb::remove(beside);
        }
      });
    }
  }
  EXPECT_TRUE(tb::docker({"exec", up->container, "touch", "/tmp/stop-probing"}).ok);
  const auto lines = test_support::wait_for_lines(said, 2);
  (void)prober->reap();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(" tries, 0 met")) << lines[1];
  EXPECT_FALSE(lines[1].starts_with("0 tries")) << lines[1];
  tb::remove(name);
  (void)host_command_fails({"podman", "rm", "-f", "-t", "0", neighbour});
}

// Under the no-network policy the podman shim starts the task as Docker Compose
// does: main alone has no network at all, main beside other services shares a
// sealed network with them; nothing inside reaches out, and the tests still run.
TEST(TbenchEngine, TasksWithoutInternetAreSealedAndStillGrade) {
  PELLUMBRIX_NEEDS_ENGINE();
  Engine engine;
  const auto alone = tb::find(engine.dir / "tasks", copy_sealed_task(engine.dir, "shared-task"));
  ASSERT_TRUE(alone) << alone.error().message();
  ASSERT_EQ(alone->agent_network, tb::Network::NoNetwork);
  const std::string name = fmt::format("pellumbrix-e2e-sealed-{}", ::getpid());
  const auto up = tb::bring_up(engine.agent_spec(*alone, name), alone->environment.workdir, engine.progress);
  ASSERT_TRUE(up) << up.error().message();
  const auto interfaces = tb::docker({"exec", up->container, "ls", "/sys/class/net"});
  EXPECT_EQ(interfaces.text, "lo\n");
  if (interfaces.text == "lo\n") EXPECT_EQ(outside_reach(up->container), "refused: Network is unreachable");
  engine.solve(*alone, up->container, up->workdir);
  const tb::Verdict solved = tb::verify(*alone, up->container, name, engine.progress);
  EXPECT_TRUE(solved.passed()) << solved.reward_text() << "\n" << solved.output;
  tb::remove(name);
  EXPECT_EQ(leftovers(name), "");

  const auto beside = tb::find(engine.dir / "tasks", copy_sealed_task(engine.dir, "service-task"));
  ASSERT_TRUE(beside) << beside.error().message();
  const std::string services = fmt::format("pellumbrix-e2e-sealed-services-{}", ::getpid());
  const auto both = tb::bring_up(engine.agent_spec(*beside, services), beside->environment.workdir, engine.progress);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(outside_reach(both->container), "refused: Network is unreachable");
  const tb::Verdict reached = tb::verify(*beside, both->container, services, engine.progress);
  EXPECT_TRUE(reached.passed()) << reached.reward_text() << "\n" << reached.output;
  EXPECT_EQ(reached.output, "side answered: pong\n");
  tb::remove(services);
  EXPECT_EQ(leftovers(services), "");
}

// A task's Compose file that binds a host path is refused before anything is built:
// no image, no container, no network, no scratch folder. A relative bind inside the
// task's folder reaches the task through the shim, from the Compose file's folder.
TEST(TbenchEngine, AComposeFileKeepsToTheTasksFolder) {
  PELLUMBRIX_NEEDS_ENGINE();
  Engine engine;
  const std::string hostile = copy_task(engine.dir, "shared-task", "hostile-task");
  engine.dir.write("tasks/" + hostile + "/environment/docker-compose.yaml",
                   "services:\n  main:\n    volumes:\n      - /:/host:ro\n");
  const auto refused_task = tb::find(engine.dir / "tasks", hostile);
  ASSERT_TRUE(refused_task) << refused_task.error().message();
  const std::string name = fmt::format("pellumbrix-e2e-hostile-{}", ::getpid());
  const tb::ComposeSpec spec = engine.agent_spec(*refused_task, name);
  ASSERT_TRUE(spec.build);
  const auto refused = tb::bring_up(spec, refused_task->environment.workdir, engine.progress);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the task's Compose file " + (refused_task->dir / "environment/docker-compose.yaml").string() +
                " reaches the host, which a task may not do: service \"main\", key \"volumes\": "
                "binds /, outside the task's folder");
  EXPECT_NE(host_command_fails({"podman", "image", "exists", spec.image}), std::nullopt) << spec.image;
  EXPECT_EQ(leftovers(name), "");
  EXPECT_TRUE(fs::is_empty(engine.dir / "tmp"));
  EXPECT_TRUE(engine.notices.empty()) << fmt::format("{}", fmt::join(engine.notices, "\n"));

  const std::string bound = copy_task(engine.dir, "shared-task", "bind-task");
  engine.dir.write("tasks/" + bound + "/environment/docker-compose.yaml",
                   "services:\n  main:\n    volumes:\n      - ./data:/data:ro\n");
  engine.dir.write("tasks/" + bound + "/environment/data/hello.txt", "from the task's folder\n");
  const auto bind_task = tb::find(engine.dir / "tasks", bound);
  ASSERT_TRUE(bind_task) << bind_task.error().message();
  const std::string bind_name = fmt::format("pellumbrix-e2e-bind-{}", ::getpid());
  const auto up = tb::bring_up(engine.agent_spec(*bind_task, bind_name), bind_task->environment.workdir,
                               engine.progress);
  ASSERT_TRUE(up) << up.error().message();
  const auto seen = tb::docker({"exec", up->container, "cat", "/data/hello.txt"});
  EXPECT_EQ(seen.text, "from the task's folder\n");
  tb::remove(bind_name);
  EXPECT_EQ(leftovers(bind_name), "");
}

}  // namespace tbench_engine_test
