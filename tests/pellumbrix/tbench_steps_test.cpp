// The driver's own harness steps against a fake `docker`: which image a task runs
// in, and the reference solution's copy, run and failure texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pellumbrix/tbench.h"
#include "support/temp_dir.h"
#include "tbench_fake_docker.h"

namespace tbench_steps_test {

namespace fs = std::filesystem;
namespace tb = pellumbrix::tbench;
using tbench_test::joined;

// The choice is tried in order: a kept tag from the listing, then the task's own docker_image,
// then a name computed from the build folder. The first two are reported through the callback, the
// last is silent.
TEST(TbenchSteps, ImageChoice) {
  struct Case {
    std::string listing;
    std::optional<std::string> task_image;
    std::string image;
    std::vector<std::string> said;
  };
  // The first listing ends a line in CRLF and holds two tags. Only the environment-3 tag is taken;
  // "other" alone counts as no kept image, so the second case falls back to task/img.
  const std::vector<Case> cases = {
      {"tbench-warm/t:other\r\ntbench-warm/t:environment-3\n",
       "task/img",
       "tbench-warm/t:environment-3",
       {"using the kept image tbench-warm/t:environment-3"}},
      {"tbench-warm/t:other\n", "task/img", "task/img", {"using the task's image task/img"}},
      {"", std::nullopt, "own", {}},
  };
  test_support::TempDir folder;
  folder.write("environment/Dockerfile", "FROM scratch\n");
  for (const auto& c : cases) {
    // A new fake per case keeps the recorded calls to this case's, which the check on a single
    // call relies on.
    tbench_test::FakeDocker fake;
    fake.put("listing", c.listing);
    // The script ends in exit 1 even after printing the listing, so a kept image has to be
    // recognised from the output and not from the status.
    fake.answer(R"([ "$1" = images ] && cat "$FAKE/listing"; exit 1)");
    tb::Task task;
    task.name = "t";
    task.dir = folder.path();
    task.environment.docker_image = c.task_image;
    // "own" is a marker and not an image name: the real name depends on the temporary folder's
    // content, so it can only be worked out here.
    const std::string image = c.image == "own" ? tb::own_image("pellumbrix-env/t", folder / "environment") : c.image;
    std::vector<std::string> said;
    EXPECT_EQ(tb::image(task, [&](std::string_view line) { said.emplace_back(line); }), image);
    EXPECT_EQ(said, c.said);
    // One listing is the whole conversation with docker, also when the task names an image:
    // choosing neither inspects, pulls nor builds.
    EXPECT_EQ(joined(fake.calls()), std::vector<std::string>{"images --format {{.Repository}}:{{.Tag}} tbench-warm/t"});
  }
}

// An own image is named by the task and what it is built from: a changed
// environment builds an image of its own, an unchanged one (wherever its folder
// lies) is reused, and two tasks of one name never share one.
TEST(TbenchSteps, OwnImagesAreNamedByTheirBuildFolder) {
  test_support::TempDir one;
  test_support::TempDir two;
  one.write("environment/Dockerfile", "FROM base\nCOPY run.sh /\n");
  one.write("environment/run.sh", "echo one\n");
  // Contents and file modes both enter the name, as the steps below show, so the copy has to keep
  // both for the two names to match.
  fs::copy(one / "environment", two / "environment", fs::copy_options::recursive);
  const std::string first = tb::own_image("pellumbrix-env/t", one / "environment");
  EXPECT_TRUE(first.starts_with("pellumbrix-env/t:")) << first;
  // The prefix has 17 characters, so the whole name has 33: the tag is 16 lowercase hex digits.
  // The next check starts searching just past the prefix, because the prefix itself holds other
  // letters.
  EXPECT_EQ(first.size(), std::string("pellumbrix-env/t:").size() + 16) << first;
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", std::string("pellumbrix-env/t:").size()), std::string::npos);
  EXPECT_EQ(tb::own_image("pellumbrix-env/t", two / "environment"), first);
  two.write("environment/run.sh", "echo two\n");
  const std::string second = tb::own_image("pellumbrix-env/t", two / "environment");
  EXPECT_NE(second, first);
  // Only the owner's execute bit is added and the contents stay as they were, so a different name
  // can only come from the mode.
  fs::permissions(two / "environment/run.sh", fs::perms::owner_exec, fs::perm_options::add);
  const std::string third = tb::own_image("pellumbrix-env/t", two / "environment");
  EXPECT_NE(third, second);
  // A link counts by its text, wherever it points.
  fs::create_symlink("run.sh", two / "environment/link");
  const std::string linked = tb::own_image("pellumbrix-env/t", two / "environment");
  EXPECT_NE(linked, third);
  // Creating a symlink fails if the path exists, so the old link goes first. The new one has the
  // same name and another target, which leaves the target text as the only difference.
  fs::remove(two / "environment/link");
  fs::create_symlink("/etc/hostname", two / "environment/link");
  EXPECT_NE(tb::own_image("pellumbrix-env/t", two / "environment"), linked);

  // The run builds the changed environment although the old image is still there.
  tbench_test::FakeDocker fake{R"sh(args="$*"
case "$args" in
  "image inspect "*) [ "$3" = "$(cat "$FAKE/present")" ] || exit 1 ;;
  "ps --filter "*"service=main "*) echo "c-main" ;;
  "inspect -f "*) echo "/app" ;;
esac
)sh"};
  // The fake's image inspect succeeds only for the name stored in this file: the first folder's
  // image counts as present, and the changed folder's as missing.
  fake.put("present", first);
  tb::Task task;
  task.name = "t";
  task.dir = one.path();
  const auto reused = tb::start(task, "run-1", "bridge", {});
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(reused->image, first);
  // Calls are joined with spaces, so a build shows up as a line ending in " build". None may
  // appear before the second start, as the fake keeps recording across both.
  for (const auto& line : joined(fake.calls())) EXPECT_FALSE(line.ends_with(" build")) << line;
  task.dir = two.path();
  const auto rebuilt = tb::start(task, "run-2", "bridge", {});
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_NE(rebuilt->image, first);
  // Reading the working directory comes after the container is up, so finding it as the last call
  // shows that start went on past the build.
  EXPECT_TRUE(joined(fake.calls()).back().starts_with("inspect -f ")) << "started after a build";
  bool built = false;
  for (const auto& line : joined(fake.calls())) built = built || line.ends_with(" build");
  EXPECT_TRUE(built);

  // A start that fails leaves no scratch folder behind.
  task.compose = true;
  two.write("environment/docker-compose.yaml", "services: {}\n");
  // This replaces the earlier script: a Compose config call now prints a reason and fails, while
  // other calls succeed without output. With compose set, start has to load the task's file and so
  // stops there.
  fake.answer(R"(case "$*" in *" config "*) echo "no such file"; exit 1 ;; esac)");
  const auto failed = tb::start(task, "run-3", "bridge", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("the task's Compose file doesn't load")) << failed.error().message();
  EXPECT_FALSE(fs::exists(tb::scratch("run-3")));
}

// A task with a one-line solution and a container to run it in. The fake gets no script, so docker
// commands succeed until a test sets an answer.
struct SolveBench {
  tbench_test::FakeDocker fake;
  test_support::TempDir folder;
  tb::Task task;
  // Container, working directory and user come back in the expected commands as c1, "-w /app" and
  // "-u agent".
  pellumbrix_loop::env::Docker environment{"c1", "/app", std::string("agent"), std::chrono::seconds(5)};

  SolveBench() {
    task.name = "t";
    task.dir = folder.path();
    task.solution_env = {{"A", "1"}, {"B", "two words"}};
    folder.write("solution/solve.sh", "echo hi\n");
  }
};

// The order matters: the folder must exist before the copy, and the script must be there before it
// is made executable. Root does this preparation, and only the last command runs as the task's
// user with the solution's variables.
TEST(TbenchSteps, SolveCopiesAndRunsTheReferenceSolution) {
  SolveBench bench;
  ASSERT_TRUE(tb::solve(bench.task, "run-1", bench.environment));
  // The "/." at the end of the source makes docker cp copy the folder's contents, so the script
  // lands at /solution/solve.sh and not one level deeper. Output goes to oracle.txt, the file the
  // failure text is later read from.
  EXPECT_EQ(joined(bench.fake.calls()),
            (std::vector<std::string>{
                "exec -u root c1 sh -c umask 022; mkdir -p /solution",
                "cp " + (bench.folder / "solution").string() + "/. c1:/solution",
                "exec -u root c1 chmod +x /solution/solve.sh",
                "exec -u agent -w /app -e DEBIAN_FRONTEND=noninteractive -e A=1 -e B=two words c1 bash -c umask 022; "
                "(/solution/solve.sh) > /logs/agent/oracle.txt 2>&1",
            }));
}

TEST(TbenchSteps, SolveFailures) {
  {
    SolveBench bench;
    // Without solve.sh the step stops before it calls docker at all, so nothing is created in the
    // container.
    fs::remove(bench.folder / "solution/solve.sh");
    EXPECT_EQ(tb::solve(bench.task, "run-1", bench.environment).error().message(), "t has no reference solution");
    EXPECT_TRUE(bench.fake.calls().empty());
  }
  {
    SolveBench bench;
    // Only cp fails, after the mkdir has succeeded. The spaces around docker's output are trimmed
    // before it enters the message.
    bench.fake.answer(R"([ "$1" = cp ] && { echo "  no such container  "; exit 1; }; exit 0)");
    EXPECT_EQ(tb::solve(bench.task, "run-1", bench.environment).error().message(),
              "couldn't copy the solution in: no such container");
  }
  {
    // A solution that writes nothing and fails: the second part is empty.
    SolveBench bench;
    // The pattern matches just the final command: the mkdir uses sh, and neither the copy nor the
    // chmod mentions bash. The message is the trimmed output, a newline, then the text of
    // oracle.txt.
    bench.fake.answer(R"(case "$*" in *bash*) echo " exit 3 "; exit 3 ;; esac)");
    EXPECT_EQ(tb::solve(bench.task, "run-1", bench.environment).error().message(),
              "the reference solution failed: exit 3\n");
    // With output in the scratch folder, its text follows.
    const fs::path oracle = tb::host_path("run-1", "/logs/agent") / "oracle.txt";
    fs::create_directories(oracle.parent_path());
    std::ofstream(oracle) << "compile error\n";
    EXPECT_EQ(tb::solve(bench.task, "run-1", bench.environment).error().message(),
              "the reference solution failed: exit 3\ncompile error\n");
  }
}

// The services are those of the run's own project ("run-1"), which bring-up named,
// not of a project named for the task ("t").
TEST(TbenchSteps, StartBuildsAMissingOwnImageAndNamesTheOtherServices) {
  // Image inspect fails for any name, which forces a build. The project listing mixes in spaces, a
  // blank line, main and pellumbrix-net to exercise the clean-up of service names.
  tbench_test::FakeDocker fake{R"(args="$*"
case "$args" in
  "image inspect "*) exit 1 ;;
  "ps --filter "*"service=main "*) echo "c-main" ;;
  "ps --filter label=com.docker.compose.project=run-1 --format "*) printf 'main\n  db \npellumbrix-net\n\ncache\n' ;;
  "inspect -f "*) echo "/app" ;;
esac
)"};
  test_support::TempDir folder;
  folder.write("environment/Dockerfile", "FROM scratch\n");
  tb::Task task;
  task.name = "t";
  task.dir = folder.path();
  task.compose = true;
  task.agent_user = "agent";
  std::vector<std::string> said;
  const auto started = tb::start(task, "run-1", "none", [&](std::string_view line) { said.emplace_back(line); });
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->image, tb::own_image("pellumbrix-env/t", folder / "environment"));
  EXPECT_EQ(started->environment.container, "c-main");
  EXPECT_EQ(started->environment.workdir, "/app");
  EXPECT_EQ(started->environment.user, "agent");
  // From main, "  db ", pellumbrix-net, a blank and cache, only "cache, db" is left: names are
  // trimmed and sorted, and blanks, main and pellumbrix-net are dropped.
  EXPECT_EQ(said.back(), "services beside main: cache, db");
  bool built = false;
  for (const auto& line : joined(fake.calls())) built = built || line.ends_with(" build");
  EXPECT_TRUE(built);

  // A task image that is missing is left to Compose: never built here.
  tbench_test::FakeDocker other{
      R"([ "$1 $2" = "image inspect" ] && exit 1; case "$*" in *"service=main "*) echo c ;; esac)"};
  task.environment.docker_image = "ubuntu:24.04";
  task.compose = false;
  // The folder still holds a Dockerfile and inspect still fails, yet start succeeds without
  // building, because docker_image is set.
  ASSERT_TRUE(tb::start(task, "run-2", "bridge", {}));
  for (const auto& line : joined(other.calls())) EXPECT_FALSE(line.ends_with(" build")) << line;
}

// A separate verifier's Compose file that reaches the host stops the run at its
// start: nothing is built or started for the agent first.
TEST(TbenchSteps, StartRefusesAVerifierComposeFileThatReachesTheHost) {
  // The two config answers differ: the uninterpolated one shows a service without volumes, the
  // resolved one binds /home. The refusal therefore has to come from the resolved form.
  tbench_test::FakeDocker fake{R"(case "$*" in
  "image inspect "*) exit 1 ;;
  *" config --no-normalize --no-interpolate --format json") echo '{"services": {"checker": {}}}' ;;
  *" config --format json") echo '{"services": {"checker": {"volumes": ["/home:/home"]}}}' ;;
esac
)"};
  test_support::TempDir folder;
  folder.write("environment/Dockerfile", "FROM scratch\n");
  folder.write("tests/Dockerfile", "FROM scratch\n");
  folder.write("tests/docker-compose.yaml", "services: {}\n");
  tb::Task task;
  task.name = "t";
  task.dir = folder.path();
  // A separate verifier brings its own project from the tests folder, which is why start looks at
  // that Compose file before the agent's side is built.
  task.separate_verifier = true;
  const auto started = tb::start(task, "run-1", "bridge", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "the task's Compose file " + (folder / "tests/docker-compose.yaml").string() +
                " reaches the host, which a task may not do: service \"checker\", key \"volumes\": "
                "binds /home, outside the task's folder");
  for (const auto& line : joined(fake.calls())) {
    EXPECT_FALSE(line.ends_with(" build") || line.ends_with(" up --detach --wait") ||
                 line.ends_with(" down --remove-orphans"))
        << line;
  }
  // The verifier's project is named after the run with "-verify" added, and its scratch folder
  // must not outlive the refusal.
  EXPECT_FALSE(fs::exists(tb::scratch("run-1-verify")));
}

}  // namespace tbench_steps_test
