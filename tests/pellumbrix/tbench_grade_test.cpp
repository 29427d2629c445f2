// Grading: the reward files, the test output and both verifier placements.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellumbrix/tbench.h"
#include "pellumbrix_loop/state.h"
#include "platform/json_text.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "tbench_fake_docker.h"

namespace tbench_grade_test {

namespace fs = std::filesystem;
namespace tb = pellumbrix::tbench;
using tbench_test::FakeDocker;
using tbench_test::joined;

// Makes the missing parent folders first and replaces what the file held, so a test can use one
// path again and again.
void put_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(TbenchReward, RewardFiles) {
  struct Case {
    std::optional<std::string> json, txt;  // file contents; none: no file
    std::optional<double> reward;          // NaN stands for NaN
    std::optional<std::string> problem, document;
  };
  const double nan = std::nan("");
  // A lone value counts whatever its key is, while two values without a "reward" key are
  // ambiguous. Strings are trimmed and read as numbers, and true counts as 1. NaN and infinity
  // have no JSON form, so the document shows null for them. The quoted text of a bad reward.txt is
  // shortened: of 100 characters 80 stay, and the note names the 20 left out.
  const Case cases[] = {
      {R"({"score": 0.5})", {}, 0.5, {}, R"({"score":0.5})"},
      {"{}", {}, {}, "reward.json has no \"reward\" key and more than one value ()", "{}"},
      {R"({"a": 1, "b": 2})",
       {},
       {},
       "reward.json has no \"reward\" key and more than one value (a, b)",
       R"({"a":1,"b":2})"},
      {R"({"reward": " 1 ", "detail": [1]})", {}, 1.0, {}, R"({"reward":" 1 ","detail":[1]})"},
      {R"({"reward": true})", {}, 1.0, {}, R"({"reward":true})"},
      {R"({"reward": 0})", {}, 0.0, {}, R"({"reward":0})"},
      {R"({"reward": null})", {}, {}, "reward.json's reward is null, not a number", R"({"reward":null})"},
      {R"({"reward": "high"})", {}, {}, "reward.json's reward is \"high\", not a number", R"({"reward":"high"})"},
      {"[1]", {}, {}, "reward.json isn't a JSON object", "[1]"},
      {"", "1", {}, "reward.json is empty", {}},
      {"{", "1", {}, "reward.json isn't JSON: ", {}},  // a broken reward.json wins over reward.txt
      {{}, "0.75\n", 0.75, {}, R"({"reward":0.75})"},
      {{}, " NaN ", nan, {}, R"({"reward":null})"},
      {{}, "inf", HUGE_VAL, {}, R"({"reward":null})"},
      {{}, "", {}, "reward.txt is empty", {}},
      {{}, "pass\n", {}, "reward.txt holds \"pass\", not a number", {}},
      {{},
       std::string(100, 'x'),
       {},
       "reward.txt holds \"" + std::string(80, 'x') +
           "\\n[\xE2\x80\xA6 20 characters left out \xE2\x80\xA6]\\n\", not a number",
       {}},
      {{}, {}, {}, "the tests wrote no /logs/verifier/reward.txt or reward.json", {}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that no reward file carries over to the next one.
    test_support::TempDir logs;
    if (c.json) logs.write("reward.json", *c.json);
    if (c.txt) logs.write("reward.txt", *c.txt);
    const tb::Reward reward = tb::read_reward(logs.path());
    const std::string label = c.json.value_or("-") + " | " + c.txt.value_or("-");
    // This must stop the test on a mismatch, because the NaN branch below dereferences the result.
    ASSERT_EQ(reward.reward.has_value(), c.reward.has_value()) << label;
    // NaN is unequal to itself, so it needs its own check.
    if (c.reward && std::isnan(*c.reward)) {
      EXPECT_TRUE(std::isnan(*reward.reward)) << label;
    } else {
      EXPECT_EQ(reward.reward, c.reward) << label;
    }
    // An expected problem that ends in a colon and a space is only a prefix; what follows it is
    // the JSON parser's own wording and isn't pinned down.
    if (c.problem && c.problem->ends_with(": ")) {
      ASSERT_TRUE(reward.problem) << label;
      EXPECT_TRUE(reward.problem->starts_with(*c.problem)) << *reward.problem;
    } else {
      EXPECT_EQ(reward.problem, c.problem) << label;
    }
    // The document is compared as compact JSON text, which also fixes the order of its keys.
    EXPECT_EQ(reward.document ? std::optional(platform::json::compact(**reward.document)) : std::nullopt, c.document)
        << label;
  }
}

// A planted link reads no file of the host, and a huge file is refused unread.
TEST(TbenchReward, LinksAndHugeFilesAreRefused) {
  test_support::TempDir logs;
  // The link's target holds a valid reward, so the problem can only come from refusing to follow
  // the link.
  const fs::path secret = logs.write("elsewhere/secret", "1");
  fs::create_symlink(secret, logs / "reward.json");
  EXPECT_EQ(tb::read_reward(logs.path()).problem,
            "reward.json can't be read: Too many levels of symbolic links (os error 40)");
  // The link has to go first, since a reward.json that can't be used wins over reward.txt.
  fs::remove(logs / "reward.json");
  // This is 5 MiB of the digit 1.
  logs.write("reward.txt", std::string(5 << 20, '1'));
  EXPECT_EQ(tb::read_reward(logs.path()).problem, "reward.txt can't be read: File too large (os error 27)");
}

TEST(TbenchVerdict, PassingAndRewardText) {
  struct Case {
    std::optional<double> reward;
    std::optional<std::string> problem;
    bool passed;
    std::string text;
  };
  // A reward of 1 or more passes, and a problem beside it doesn't take that away. NaN doesn't
  // pass. A problem shows in the text only when there is no reward.
  const Case cases[] = {
      {1.0, {}, true, "1"},       {0.5, {}, false, "0.5"},
      {2.0, "odd", true, "2"},    {std::nan(""), {}, false, "NaN"},
      {{}, {}, false, "unknown"}, {{}, "no file", false, "unknown (no file)"},
  };
  for (const auto& c : cases) {
    tb::Verdict verdict;
    verdict.reward = c.reward;
    verdict.problem = c.problem;
    EXPECT_EQ(verdict.passed(), c.passed) << c.text;
    EXPECT_EQ(verdict.reward_text(), c.text);
  }
  const tb::Verdict unknown = tb::Verdict::unknown("p", "o");
  EXPECT_EQ(unknown.problem, "p");
  EXPECT_EQ(unknown.output, "o");
  EXPECT_FALSE(unknown.reward);
  EXPECT_FALSE(unknown.document);
}

// The output read piece by piece is what `cut` makes of the whole text.
TEST(TbenchVerdict, TestOutputKeepsBothEnds) {
  test_support::TempDir tmp;
  // `host_path` builds on TMPDIR, so this must be set before the call below for the log folder to
  // land inside the test's own folder.
  test_support::EnvGuard env("TMPDIR", tmp.path().string());
  const fs::path logs = tb::host_path("p", "/logs/verifier");
  fs::create_directories(logs);
  std::string mixed;
  // Each round of three adds characters of 4, 2, 1 and 1 bytes, so the whole is 800,000 bytes but
  // 400,000 characters. Counting bytes instead of characters would cut it in the wrong places.
  for (int i = 0; i < 300'000; ++i) mixed += i % 3 == 0 ? "\xF0\x9F\x98\x80" : i % 3 == 1 ? "\xC3\xA9" : "a\n";
  std::string lines;
  for (int i = 0; i < 5'000; ++i) lines += fmt::format("line {}\n", i);
  struct Case {
    std::string text;
    bool readable;
  };
  // The two lengths given to `cut` below add up to 4500, so 4500 and 4501 characters sit on either
  // side of the limit. In the case with the leading "a", the 4-byte characters start at offsets 1,
  // 5, 9 and so on, so a read that ends at a multiple of four splits one of them.
  const Case cases[] = {
      {"", true},
      {"short", true},
      {std::string(4500, 'x'), true},
      {std::string(4501, 'x'), true},
      {std::string(6000, 'a') + std::string(3000, 'b') + std::string(3001, 'c'), true},
      {lines, true},
      {mixed, true},
      {"a" +
           [] {
             std::string wide;
             for (int i = 0; i < 10'000; ++i) wide += "\xF0\x9F\x98\x80";
             return wide;
           }(),
       true},
      {mixed + "\xC3", false},  // cut off at the very end: not UTF-8
      {"a\xFF" + lines, false},
  };
  for (const auto& c : cases) {
    put_file(logs / "test-stdout.txt", c.text);
    // The empty second argument stands for a test run that finished; the late case further down
    // passes an error instead.
    const tb::Verdict verdict = tb::verdict("p", {});
    // Text that isn't valid UTF-8 gives no output at all, even when the bad byte is the very last
    // one. The problem is about the missing reward files either way.
    EXPECT_EQ(verdict.output, c.readable ? pellumbrix_loop::state::cut(c.text, 1500, 3000) : "")
        << c.text.size() << " bytes";
    EXPECT_EQ(verdict.problem, "the tests wrote no /logs/verifier/reward.txt or reward.json");
  }

  // Past the limit the reward files are not read; the output still shows.
  put_file(logs / "test-stdout.txt", "so far\n");
  // This reward would pass if it were read, so a verdict without a reward shows that the time-out
  // alone decided.
  put_file(logs / "reward.txt", "1");
  const tb::Verdict late = tb::verdict(
      "p", std::unexpected(pellumbrix::Error::unavailable("the tests ran past the verifier's 9-second limit")));
  EXPECT_EQ(late.output, "so far\n");
  EXPECT_EQ(late.problem, "the tests ran past the verifier's 9-second limit");
  EXPECT_FALSE(late.reward);
  EXPECT_FALSE(late.document);
  // An output that is a link reads as none.
  fs::remove(logs / "test-stdout.txt");
  // The target is a readable file with text in it, so the empty output comes from the link and not
  // from the content.
  fs::create_symlink(logs / "reward.txt", logs / "test-stdout.txt");
  EXPECT_EQ(tb::verdict("p", {}).output, "");
}

// Answers as the containers of a grading would, steered by files in $FAKE: the
// verifier's log folder on the host is named in $FAKE/logs.
constexpr std::string_view kGradingEngine = R"(args="$*"
logs=$(cat "$FAKE/logs" 2>/dev/null)
case "$args" in
  "ps --filter "*)
    project=${args#*project=}; project=${project%% *}; service=${args##*service=}; service=${service%% *}
    cat "$FAKE/running-$project-$service" 2>/dev/null ;;
  "images "*) cat "$FAKE/images" 2>/dev/null ;;
  "inspect -f {{.HostConfig.PidMode}} "*) cat "$FAKE/pid-mode" 2>/dev/null ;;
  *"/proc/[0-9]*/stat"*) printf '%s\n' "$@" > "$FAKE/stopped"; [ -f "$FAKE/stop-fails" ] && { echo " still running "; exit 1; } ;;
  "image inspect "*) [ -f "$FAKE/image-missing" ] && exit 1 ;;
  *" up --detach --wait") [ -f "$FAKE/up-fails" ] && { echo "up broke"; exit 1; } ;;
  *"find /logs/verifier -mindepth 1 -delete"*) find "$logs" -mindepth 1 -delete ;;
  "cp "*":/tests") [ -f "$FAKE/tests-copy-fails" ] && { echo "  copy broke  "; exit 1; } ;;
  "cp "*)
    case "$2" in
      *:/missing|*:/logs/artifacts) echo " no such path "; exit 1 ;;
      *:*dir) mkdir -p "$3" ;;
      *:*) : > "$3" ;;
    esac ;;
  *"(/tests/test.sh) >"*)
    echo "ran the tests" > "$logs/test-stdout.txt"
    [ -f "$FAKE/reward" ] && cp "$FAKE/reward" "$logs/reward.txt"
    exit 1 ;;
esac
)";

// Sets up one grading: the fake docker, a task with a test script, and the progress lines gathered
// in `notices`. `fake` comes first so that its PATH and TMPDIR hold while the rest is built and
// used, and are restored last. `progress` captures `this`, so an instance must stay where it was
// made; each test keeps it as a local.
struct Grading {
  FakeDocker fake{kGradingEngine};
  test_support::TempDir corpus;
  tb::Task task;
  std::vector<std::string> notices;
  tb::Progress progress = [this](std::string_view line) { notices.emplace_back(line); };

  Grading() {
    task.name = "t";
    task.dir = corpus / "t";
    corpus.write("t/tests/test.sh", "#!/bin/sh\n");
  }
  // Names the verifier's log folder of project `name` to the fake; `made` makes it
  // as a running project has it (a verifier project's bring-up makes its own).
  fs::path logs_of(std::string_view name, bool made) const {
    // The path depends on TMPDIR, which `fake` has already pointed into the test's folder.
    const fs::path logs = tb::host_path(name, "/logs/verifier");
    if (made) fs::create_directories(logs);
    fake.put("logs", logs.string());
    return logs;
  }
};

TEST(TbenchVerify, SharedVerifierIgnoresPlantedRewards) {
  Grading grading;
  grading.task.verifier_network = tb::Network::NoNetwork;
  grading.task.verifier_user = "tester";
  grading.task.verifier_env = {{"K", "v w"}, {"OPENAI_API_KEY", "sk-test"}};
  grading.task.environment.workdir = "/app";
  const fs::path logs = grading.logs_of("run-1", true);
  put_file(tb::scratch("run-1") / "ready-ticks", "4242\n");  // the environment's bring-up marked it
  put_file(logs / "reward.json", R"({"reward": 1})");        // planted by the agent
  // The fake's test run copies this to reward.txt. Had the planted reward.json survived, it would
  // win and the verdict would be 1, so the 0 below proves that the log folder was emptied first.
  grading.fake.put("reward", "0\n");
  const tb::Verdict verdict = tb::verify(grading.task, "c1", "run-1", grading.progress);
  EXPECT_EQ(verdict.reward, 0.0);
  EXPECT_EQ(verdict.problem, std::nullopt);
  EXPECT_EQ(verdict.output, "ran the tests\n");
  EXPECT_EQ(grading.notices,
            (std::vector<std::string>{"the verifier's network policy is NoNetwork; it runs on the agent's network",
                                      "running the task's tests"}));
  auto calls = joined(grading.fake.calls());
  ASSERT_GE(calls.size(), 2u);
  // Every process started at or after the marked moment stops, as root, before the tests.
  EXPECT_TRUE(calls[1].starts_with("exec -u root c1 sh -c since=${1:-0}\n")) << calls[1];
  EXPECT_TRUE(calls[1].ends_with(" sh 4242")) << calls[1];
  // The stop script is long and was checked by its two ends, so it is taken out and the remaining
  // calls can be compared exactly. Their order matters: the old /tests is removed before the copy,
  // and the logs are emptied before the tests write to them.
  calls.erase(calls.begin() + 1);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "inspect -f {{.HostConfig.PidMode}} c1",
                       "exec -u root c1 sh -c umask 022; rm -rf /tests; mkdir -p /tests",
                       "cp " + grading.task.dir.string() + "/tests/. c1:/tests",
                       "exec -u root c1 sh -c find /logs/verifier -mindepth 1 -delete; chmod 777 /logs/verifier",
                       "exec -u root c1 chmod +x /tests/test.sh",
                       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command over two lines
                       "exec -u tester -w /app -e K -e OPENAI_API_KEY c1 bash -c umask 022; (/tests/test.sh) > "
                       "/logs/verifier/test-stdout.txt 2>&1"}));
  // The tests' variables reach docker through its environment, never its command line.
  const auto env = grading.fake.environment(grading.fake.calls().size() - 1);
  // The index used is that of the last call, the one that runs the tests. `-e K` names the
  // variable without a value, so docker takes the value from its own environment, and the space in
  // it needs no quoting.
  EXPECT_EQ(env.at("K"), "v w");
  EXPECT_EQ(env.at("OPENAI_API_KEY"), "sk-test");

  // A script that fails but writes 1 passes.
  grading.fake.put("reward", "1");
  EXPECT_TRUE(tb::verify(grading.task, "c1", "run-1", grading.progress).passed());

  // The fake only asks whether this file exists, so it can be empty.
  grading.fake.put("tests-copy-fails", "");
  const tb::Verdict uncopied = tb::verify(grading.task, "c1", "run-1", grading.progress);
  EXPECT_EQ(uncopied.problem, "the tests couldn't be copied into the container");
  // The fake prints these words with spaces on both sides; the verdict holds them trimmed.
  EXPECT_EQ(uncopied.output, "copy broke");
}

// What the agent left running is stopped before the tests; where it can't be, or
// where the container's processes can't be told from the host's, nothing is graded.
TEST(TbenchVerify, SharedVerifierStopsTheAgentsProcessesFirst) {
  Grading grading;
  grading.logs_of("run-1", true);
  grading.fake.put("reward", "1");
  // Without the mark of readiness every process but PID 1 is the agent's.
  EXPECT_TRUE(tb::verify(grading.task, "c1", "run-1", grading.progress).passed());
  // The fake writes one argument per line here. With no mark the last argument is empty, which
  // leaves `sh` followed by an empty line at the end.
  const std::string stopped = test_support::read_text(grading.fake.dir() / "stopped");
  EXPECT_TRUE(stopped.starts_with("exec\n-u\nroot\nc1\nsh\n-c\nsince=")) << stopped;
  EXPECT_TRUE(stopped.ends_with("\nsh\n\n")) << stopped;

  grading.fake.put("stop-fails", "");
  const tb::Verdict unstopped = tb::verify(grading.task, "c1", "run-1", grading.progress);
  EXPECT_FALSE(unstopped.reward);
  EXPECT_EQ(unstopped.problem, "the agent's processes couldn't be stopped before grading");
  EXPECT_EQ(unstopped.output, "still running");
  // The command that runs the tests ends in this redirection, so a last call without it means that
  // grading stopped earlier.
  EXPECT_FALSE(joined(grading.fake.calls()).back().ends_with("2>&1")) << "the tests never ran";

  // With this gone, the next refusal can only come from the process namespace.
  fs::remove(grading.fake.dir() / "stop-fails");
  grading.fake.put("pid-mode", "host\n");
  const tb::Verdict shared = tb::verify(grading.task, "c1", "run-1", grading.progress);
  EXPECT_FALSE(shared.reward);
  EXPECT_EQ(shared.output, "the container shares the process namespace host");
  // The question about the namespace is the last call, so neither the stop script nor the tests
  // ran in a container that shares the host's processes.
  EXPECT_EQ(joined(grading.fake.calls()).back(), "inspect -f {{.HostConfig.PidMode}} c1");
  grading.fake.put("pid-mode", "private\n");
  EXPECT_TRUE(tb::verify(grading.task, "c1", "run-1", grading.progress).passed());
}

TEST(TbenchVerify, RunTestsUnderTheLimit) {
  Grading grading;
  // Replaces the grading answers. `exec` puts sleep in the place of the shell, so the runner's
  // child is the long-running process itself and no second one is left behind when it is ended.
  grading.fake.answer(R"(case "$*" in *"test.sh) >"*) echo started >> "$FAKE/started"; exec /bin/sleep 600 ;; esac)");
  auto clock = std::make_shared<test_support::BlockingClock>();
  std::optional<std::expected<void, pellumbrix::Error>> result;
  std::jthread running([&] {
    // The clock comes in through the context, so the limit runs on the test's time and no real
    // waiting is needed.
    result = tb::run_tests("c1", {}, std::nullopt, std::nullopt, 0, tb::Context{{}, clock});
  });
  // The order matters: the runner must already wait on its deadline, and the fake must have
  // started, before time moves. A limit of 0 seconds still gives a deadline one second ahead, and
  // the advance of two seconds passes it.
  ASSERT_TRUE(clock->await_deadline(clock->now() + std::chrono::seconds(1)));
  ASSERT_EQ(test_support::wait_for_lines(grading.fake.dir() / "started", 1).size(), 1u);
  clock->advance(std::chrono::seconds(2));
  // `result` is written by the other thread and may be read only after this join.
  running.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            std::unexpected(pellumbrix::Error::unavailable("the tests ran past the verifier's 0-second limit")));
  // Without variables, user or folder, the command carries none of the -e, -u and -w options.
  EXPECT_EQ(joined(grading.fake.calls()).back(),
            "exec c1 bash -c umask 022; (/tests/test.sh) > /logs/verifier/test-stdout.txt 2>&1");
}

// Only the runner's time-out is one: a docker that prints the time-out's words and
// fails is a completed run, which the reward files judge.
TEST(TbenchVerify, RunTestsTellsATimeOutByItsKindNotItsText) {
  Grading grading;
  grading.fake.answer(R"(case "$*" in *"test.sh) >"*) echo "timed out after 9 seconds"; exit 1 ;; esac)");
  // The script's exit status isn't the grade, so a status of 1 still gives a result without an
  // error.
  EXPECT_EQ(tb::run_tests("c1", {}, std::nullopt, std::nullopt, 9), (std::expected<void, pellumbrix::Error>()));
}

TEST(TbenchVerify, SeparateVerifierEnvironment) {
  Grading grading;
  grading.task.separate_verifier = true;
  grading.task.verifier_network = tb::Network::NoNetwork;
  grading.task.verifier_environment.docker_image = "own:1";  // a warm image wins over it
  grading.task.verifier_environment.workdir = "/w";
  // A folder with an apostrophe and a trailing slash, a single file from another service, and a
  // path that the fake fails to copy.
  grading.task.artifacts = {{"/out/it's dir/", "main"}, {"/data/file.txt", "db"}, {"/missing", "main"}};
  // The first image of the task's warm repository is taken, without its carriage return; the line
  // before it belongs to another repository.
  grading.fake.put("images", "other:1\ntbench-warm/t:tests-abc\r\ntbench-warm/t:tests-def\n");
  // The fake answers `ps` from files named by project and service. The agent's containers are in
  // project run-7 and the verifier's in run-7-verify.
  grading.fake.put("running-run-7-main", "agent-main\n");
  grading.fake.put("running-run-7-db", "agent-db\n");
  grading.fake.put("running-run-7-verify-main", "verifier\n");
  grading.fake.put("reward", "1");
  grading.logs_of("run-7-verify", false);
  const tb::Verdict verdict = tb::verify(grading.task, "agent-main", "run-7", grading.progress);
  EXPECT_EQ(verdict.reward, 1.0) << verdict.problem.value_or("");
  EXPECT_EQ(verdict.output, "ran the tests\n");
  // /logs/artifacts can't be copied either, but only a declared artifact gets a notice. The
  // network policy gets none here, unlike in the shared placement.
  EXPECT_EQ(grading.notices,
            (std::vector<std::string>{"artifact /missing wasn't copied: no such path", "running the task's tests"}));
  EXPECT_FALSE(fs::exists(tb::scratch("run-7-verify")));

  const std::string scratch = tb::scratch("run-7-verify").string();
  const std::string stage = scratch + "/artifacts/";
  const std::string files = fmt::format(
      "-f {0}/base.json -f {0}/overlay-0.json -f {0}/overlay-1.json -f {0}/overlay-2.json", scratch);
  const std::string prefix = "compose -p run-7-verify --project-directory " + grading.task.dir.string() + "/tests " +
                             files;
  // The doubled braces shrink once when this is formatted, so docker receives {{.Names}}.
  const std::string ps = "ps --filter label=com.docker.compose.project={} --filter label=com.docker.compose.service={} "
                         "--format {{{{.Names}}}}";
  const auto calls = joined(grading.fake.calls());
  // Stage 0 is /logs/artifacts, and the declared artifacts follow as 1 to 3. A folder is made anew
  // in the verifier and filled with the contents of its copy; a file needs only its parent folder.
  // Paths travel as "$1", so the apostrophe can't break the script. The script on /proc/self/stat
  // strips everything through the last ") ", which leaves field 3 as the first word, and shifting
  // by 19 reaches field 22, the process's start time in clock ticks.
  const std::vector<std::string> expected = {
      // leftovers of the verifier project; its scratch folder does not exist yet
      "compose -p run-7-verify down --volumes --remove-orphans",
      "rm -f run-7-verify",
      "images --format {{.Repository}}:{{.Tag}} tbench-warm/t",
      "image inspect tbench-warm/t:tests-abc",
      prefix + " down --remove-orphans",
      prefix + " up --detach --wait",
      fmt::format(fmt::runtime(ps), "run-7-verify", "main"),
      "exec -u root verifier sh -c mkdir -p /logs/verifier && chmod 777 /logs/verifier",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command over two lines
      "exec -u root verifier sh -c read -r line </proc/self/stat && set -f && set -- ${line##*) } && shift 19 && "
      "echo \"$1\"",
      "exec -u root verifier sh -c find /logs/verifier -mindepth 1 -delete; chmod 777 /logs/verifier",
      fmt::format(fmt::runtime(ps), "run-7", "main"),
      "cp agent-main:/logs/artifacts " + stage + "0",
      fmt::format(fmt::runtime(ps), "run-7", "main"),
      "cp agent-main:/out/it's dir " + stage + "1",
      "exec -u root verifier sh -c rm -rf -- \"$1\" && mkdir -p -- \"$1\" && chmod 777 -- \"$1\" sh /out/it's dir",
      "cp " + stage + "1/. verifier:/out/it's dir",
      fmt::format(fmt::runtime(ps), "run-7", "db"),
      "cp agent-db:/data/file.txt " + stage + "2",
      "exec -u root verifier sh -c umask 022; mkdir -p -- \"$1\" sh /data",
      "cp " + stage + "2 verifier:/data/file.txt",
      fmt::format(fmt::runtime(ps), "run-7", "main"),
      "cp agent-main:/missing " + stage + "3",
      "exec -u root verifier chmod +x /tests/test.sh",
      "exec -w /w verifier bash -c umask 022; (/tests/test.sh) > /logs/verifier/test-stdout.txt 2>&1",
      fmt::format(fmt::runtime(ps), "run-7-verify", "main"),
      fmt::format("exec -u root verifier sh -c chown -R {}:{} /logs/verifier /logs/agent /logs/artifacts 2>/dev/null; "
                  "true",
                  ::geteuid(), ::getegid()),
      "compose -p run-7-verify down --volumes --remove-orphans",
      "rm -f run-7-verify",
  };
  // Comparing the whole list means that an extra, missing or reordered docker call fails the test,
  // including the clean-up at both ends.
  EXPECT_EQ(calls, expected);
}

TEST(TbenchVerify, SeparateVerifierThatDoesNotStart) {
  Grading grading;
  grading.task.separate_verifier = true;
  // With no warm image listed and no image named by the task, the verifier uses an image built
  // from the tests folder. The failed inspect makes it build that image before the bring-up fails.
  grading.fake.put("image-missing", "");
  grading.fake.put("up-fails", "");
  grading.logs_of("run-7-verify", false);
  const tb::Verdict verdict = tb::verify(grading.task, "agent-main", "run-7", grading.progress);
  EXPECT_EQ(verdict.problem, "the verifier's environment didn't start");
  EXPECT_EQ(verdict.output, "the environment didn't start: up broke\n");
  EXPECT_FALSE(verdict.reward);
  const auto calls = joined(grading.fake.calls());
  const std::string own = tb::own_image("pellumbrix-verify/t", grading.task.dir / "tests");
  // Calls 0 to 2 are the removal of leftovers (compose down and rm) and the search for a warm
  // image.
  EXPECT_EQ(calls[3], "image inspect " + own);
  // A failed start is cleaned up like a finished grading: the project is taken down, and the
  // scratch folder is gone too.
  EXPECT_EQ(calls.back(), "rm -f run-7-verify");
  EXPECT_EQ(grading.notices.front(),
            "building " + own + " from " + grading.task.dir.string() + "/tests (this can take minutes)");
  EXPECT_FALSE(fs::exists(tb::scratch("run-7-verify")));
}

}  // namespace tbench_grade_test
