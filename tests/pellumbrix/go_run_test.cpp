// Whole benchmark runs without a container engine: the harness tests' fake `docker`
// answers as a task's containers would, a scripted model (Vertex's OpenAI-compatible
// endpoint, or a fake `claude`) and decision service answer on 127.0.0.1, and the
// run goes through `go` in this process. They pin what a user reads at the end of a
// run: a record that could not be written is said on standard error and never
// passes (a disk that fills through the writer hook, and a real full tmpfs), a
// claude run's header and records name the model it runs, a grading check needs no
// model login, and the first run in a new home finds the bundled knowledge entries;
// and a run killed outright leaves no model call running.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "answering_claude.h"
#include "pellumbrix/entry.h"
#include "pellumbrix/go.h"
#include "pellumbrix/options.h"
#include "pellumbrix/tbench.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "support/process_end.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "tbench_fake_docker.h"

namespace go_run_tests {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTask = "shared-task";
constexpr std::string_view kContainer = "box";

// Answers as the containers of one run would: bring-up names the main container and
// its working folder, commands read their input and succeed, and the tests write
// "answer found" and a reward of 1 into the verifier's log folder (named in
// $FAKE/logs). With $FAKE/fill naming a file, the tests first fill its disk.
constexpr std::string_view kContainers = R"sh(args="$*"
case "$args" in
  "ps --filter "*"service=main"*) echo run-main ;;
  "inspect -f {{.Config.WorkingDir}} "*) echo /app ;;
  *"/proc/self/stat"*) echo 4242 ;;
  *"(/tests/test.sh) >"*)
    [ -f "$FAKE/fill" ] && head -c 100000000 /dev/zero > "$(cat "$FAKE/fill")" 2>/dev/null
    logs=$(cat "$FAKE/logs")
    echo "answer found" > "$logs/test-stdout.txt"
    echo 1 > "$logs/reward.txt" ;;
  "exec -i "*) cat > /dev/null ;;
esac
)sh";

std::string next_action(std::vector<std::string> commands, bool finished) {
  const Json action{{"rationale", "write the answer"},
                    {"commands", std::move(commands)},
                    {"view", Json::array()},
                    {"freeze_tests", false},
                    {"expand", Json::array()},
                    {"finished", finished},
                    {"reply", ""},
                    {"ask", "none"}};
  const Json message{{"content", action.dump()}};
  return fmt::format(R"({{"id":"g","model":"zai-org/glm-5-maas","choices":[{{"message":{},"finish_reason":"stop"}}],)"
                     R"("usage":{{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}}})",
                     message.dump());
}

// The model's one answer (it writes the answer and finishes) and the decision
// service's empty ones.
class Services {
 public:
  std::string base() const { return server_.base(); }
  // Whether the model's answer finishes the run.
  std::atomic<bool> finishes{true};
  // Whether the model's endpoint refuses the login instead.
  std::atomic<bool> refuses{false};

 private:
  test_support::HttpReply answer(const test_support::HttpRequest& request) {
    test_support::HttpReply reply;
    if (request.path.ends_with("/kelthorne")) {
      reply.body = R"({"model":"orwick-1.13","answers":{},"usage":{"input_tokens":5,"output_tokens":1}})";
    } else if (refuses.load()) {
      reply.status = 401;
      reply.body = R"({"error":{"message":"invalid token"}})";
    } else {
      reply.body = next_action({"echo done > /app/answer.txt"}, finishes.load());
    }
    return reply;
  }

  test_support::HttpServer server_{[this](const test_support::HttpRequest& r) { return answer(r); }};
};

// A disk on which one file (by name; every file when empty) takes `writes` more
// writes and is then full.
class FillingDisk final : public platform::files::Writer {
 public:
  std::string file;
  std::size_t writes = 0;
  std::size_t cut = 0;  // bytes the first write on the full disk still takes, as a disk's last free bytes do

  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (file.empty() || name_of(fd) == file) {
      const std::lock_guard lock(mutex_);
      if (writes == 0 && cut > 0) {
        return platform::files::system_writer().write(fd, bytes.substr(0, std::exchange(cut, 0)));
      }
      if (writes == 0) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
      --writes;
    }
    return platform::files::system_writer().write(fd, bytes);
  }
  platform::files::Result sync(int fd) override { return platform::files::full_sync(fd); }

 private:
  static std::string name_of(int fd) {
    std::error_code error;
    return fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), error).filename().string();
  }
  std::mutex mutex_;
};

struct Ran {
  int status = -1;  // `go`'s exit code, or 2 for its error text
  std::string out;
  std::string err;
};

class GoRun : public testing::Test {
 protected:
  tbench_test::FakeDocker docker{kContainers};
  test_support::TempDir dir;
  test_support::EnvGuard env;
  Services services;

  void SetUp() override {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "tasks");
    fs::copy(fs::path(test_support::source_dir) / "tests/pellumbrix/tbench/tasks" / kTask, dir / "tasks" / kTask,
             fs::copy_options::recursive);
    env.set("HOME", (dir / "home").string())
        .set("PELLUMBRIX_TASKS", (dir / "tasks").string())
        .set("VERTEX_BASE_URL", services.base())
        .set("VERTEX_TOKEN_FILE", dir.write("vertex-token", "tok\n").string())
        .set("VELQUARINE_DECISIONS_URL", services.base())
        .unset("VELQUARINE_KNOWLEDGE")
        .unset("CODEX_HOME")
        .unset("CLAUDE_BIN")
        .unset("VANTELBY_API_KEY")
        .unset("OPENROUTER_API_KEY")
        .unset("OPENAI_API_KEY");
    // The verifier's log folder on the host, where the fake's tests write.
    docker.put("logs", pellumbrix::tbench::host_path(kContainer, "/logs/verifier").string());
  }

  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> all = {std::string(kTask), "--container-name", std::string(kContainer)};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  // `go` on its own, with the record written through `writer`.
  Ran go(const std::vector<std::string>& more, platform::files::Writer& writer) {
    auto options = pellumbrix::parse(args(more));
    EXPECT_TRUE(options) << options.error();
    if (!options) return {};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto code = pellumbrix::go(*options, platform::clock::real(), writer);
    std::fflush(stdout);
    std::fflush(stderr);
    Ran ran{code.value_or(2), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    if (!code) ran.err += code.error();
    return ran;
  }

  // The whole program's entry, as a user runs it.
  Ran entry(const std::vector<std::string>& more) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = pellumbrix::run(args(more));
    std::fflush(stdout);
    std::fflush(stderr);
    return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  }

  // Whether a Compose project was brought up after the first `since` calls.
  bool started_containers(std::size_t since = 0) const {
    const auto calls = tbench_test::joined(docker.calls());
    for (std::size_t i = since; i < calls.size(); ++i) {
      if (calls[i].find(" up --detach --wait") != std::string::npos) return true;
    }
    return false;
  }
};

std::vector<Json> lines_of(const fs::path& file) {
  std::vector<Json> lines;
  std::istringstream text(test_support::read_text(file));
  for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
  return lines;
}

// The run directory the run's last "Record: " line names.
fs::path recorded_dir(const std::string& out) {
  const auto at = out.rfind("Record: ");
  if (at == std::string::npos) return {};
  const auto end = out.find('\n', at);
  return out.substr(at + 8, end - at - 8);
}

const std::vector<std::string> kModelRun = {"--provider", "vertex", "--model",        "zai-org/glm-5-maas",
                                            "--kb",       "off",    "--no-acceptance"};

TEST_F(GoRun, ARecordThatCannotBeWrittenIsSaidAndNeverPasses) {
  {
    // A passing run, whole: the baseline the cases below take apart.
    FillingDisk roomy;
    roomy.writes = SIZE_MAX;
    auto more = kModelRun;
    more.insert(more.end(), {"--run-dir", (dir / "run-whole").string()});
    const Ran ran = go(more, roomy);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(lines_of(dir / "run-whole/events.jsonl").back()["event"], "verified");
  }
  struct Case {
    std::string name;
    std::string file;    // the file that fills up ("" for every file)
    std::size_t writes;  // the writes it still takes
    std::string lost;    // the file named on standard error
  };
  for (const Case& c : std::vector<Case>{{"summary", "summary.json", 0, "summary.json"},
                                         {"events", "events.jsonl", 1, "events.jsonl"}}) {
    SCOPED_TRACE(c.name);
    FillingDisk disk;
    disk.file = c.file;
    disk.writes = c.writes;
    const fs::path run_dir = dir / ("run-" + c.name);
    auto more = kModelRun;
    more.insert(more.end(), {"--run-dir", run_dir.string()});
    const Ran ran = go(more, disk);
    // The tests passed and say so, but the run doesn't count as passed.
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_NE(ran.out.find(fmt::format("\n{} · reward 1 · 1 step · ", kTask)), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find(fmt::format("Record: {}\n", run_dir.string())), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err, fmt::format("pellumbrix: can't write {}: No space left on device; the run's record is "
                                   "incomplete\n",
                                   (run_dir / c.lost).string()));
  }

  // A record that can't take its first line starts nothing, names its file, and
  // keeps no run folder with a cut-off line, also when part of the line went in.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}}) {
    SCOPED_TRACE(cut);
    const std::size_t calls = docker.calls().size();
    FillingDisk full;
    full.cut = cut;
    const fs::path run_dir = dir / fmt::format("run-first-line-{}", cut);
    auto more = kModelRun;
    more.insert(more.end(), {"--run-dir", run_dir.string()});
    const Ran ran = go(more, full);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, fmt::format("can't write {}: No space left on device", (run_dir / "events.jsonl").string()));
    EXPECT_FALSE(fs::exists(run_dir));
    EXPECT_FALSE(started_containers(calls));
  }
}

TEST_F(GoRun, AFullDiskUnderTheHomeFolderIsSaid) {
  const test_support::SmallTmpfs disk(dir / "home", 1 << 20);
  REQUIRE_SMALL_TMPFS(disk);
  const fs::path filler = dir / "home/.filler";

  // Full before the run: the run stops at its record's first line, and takes its
  // run folder with it.
  ASSERT_TRUE(disk.fill());
  const Ran before = entry(kModelRun);
  EXPECT_EQ(before.status, 2) << before.out << before.err;
  const std::string runs = (dir / "home/.velquarine/pellumbrix/runs/").string();
  EXPECT_TRUE(before.err.starts_with(fmt::format("pellumbrix: can't write {}{}-", runs, kTask))) << before.err;
  EXPECT_TRUE(before.err.ends_with("/events.jsonl: No space left on device\n")) << before.err;
  EXPECT_FALSE(started_containers());
  EXPECT_TRUE(fs::is_empty(runs));
  fs::remove(filler);

  // Full while the tests run: the reward line stays, the lost files are named.
  docker.put("fill", filler.string());
  const Ran during = entry(kModelRun);
  EXPECT_EQ(during.status, 1) << during.out << during.err;
  EXPECT_NE(during.out.find(fmt::format("\n{} · reward 1 · ", kTask)), std::string::npos) << during.out;
  const fs::path run_dir = recorded_dir(during.out);
  ASSERT_FALSE(run_dir.empty()) << during.out;
  EXPECT_TRUE(run_dir.string().starts_with((dir / "home/.velquarine/pellumbrix/runs/").string())) << run_dir;
  // The summary needs room of its own; the verified line may still fit in the last
  // page that events.jsonl holds.
  const std::string verified = R"({"event":"verified","reward":1.0,"reward_unknown_because":null})";
  const bool events_whole = test_support::read_text(run_dir / "events.jsonl").ends_with(verified + "\n");
  const std::string lost = "No space left on device; the run's record is incomplete\n";
  EXPECT_EQ(during.err, fmt::format("{}pellumbrix: can't write {}/summary.json: {}",
                                    events_whole ? std::string()
                                                 : fmt::format("pellumbrix: can't write {}/events.jsonl: {}",
                                                               run_dir.string(), lost),
                                    run_dir.string(), lost));
}

// A claude run names the model claude runs ("opus" for the default names) in its
// header, both records and the claim read from its summary.
TEST_F(GoRun, AClaudeRunNamesTheModelItRuns) {
  const fs::path claude = go_test_support::answering_claude(
      dir / "bin", go_test_support::finishing_action("write it", "echo done > /app/answer.txt"));
  env.set("CLAUDE_BIN", claude.string());
  const fs::path run_dir = dir / "run-claude";
  FillingDisk roomy;
  roomy.writes = SIZE_MAX;
  const Ran ran = go({"--provider", "claude", "--kb", "off", "--no-acceptance", "--run-dir", run_dir.string()}, roomy);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(ran.out.starts_with(fmt::format("pellumbrix · {} · opus (effort medium) · ", kTask))) << ran.out;
  EXPECT_NE(test_support::read_text(dir / "bin/claude.args").find("opus"), std::string::npos);
  const auto events = lines_of(run_dir / "events.jsonl");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["model"], "opus");
  EXPECT_EQ(events.front()["strong_model"], "opus");
  EXPECT_EQ(events.front()["provider"], "claude");
  const Json summary = Json::parse(test_support::read_text(run_dir / "summary.json"));
  EXPECT_EQ(summary["model"], "opus");
  EXPECT_EQ(summary["provider"], "claude");
}

// A run killed outright leaves no model call running on: the `claude` it started goes
// with it, whichever of the run's threads started it.
TEST_F(GoRun, AClaudeCallGoesWithARunKilledOutright) {
  const std::string seconds = std::to_string(700000 + ::getpid() % 90000);
  const fs::path asked = dir / "claude-asked";
  env.set("CLAUDE_BIN",
          test_support::fake_program(dir / "bin", "claude",
                                     fmt::format(": > '{}'\nexec /bin/sleep {}\n", asked.string(), seconds))
              .string());
  platform::process::Command command(PELLUMBRIX_BIN);
  command.args(args({"--provider", "claude", "--kb", "off", "--no-acceptance", "--run-dir", (dir / "run").string()}))
      .inherit_env()
      .standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Null)
      .standard_error(platform::process::Stdio::Null);
  auto run = platform::process::spawn(command);
  ASSERT_TRUE(run) << run.error().message();
  const bool started = test_support::wait_for_file(asked);
  ASSERT_EQ(::kill(run->id(), SIGKILL), 0);
  (void)run->reap();
  ASSERT_TRUE(started) << "the run started no claude";
  const std::string sleeping = std::string("/bin/sleep") + '\0' + seconds + '\0';
  const bool gone = test_support::none_left_running(sleeping);
  EXPECT_TRUE(gone) << "claude outlived the run";
}

// A grading check in a new home: no Codex login is looked for (the default provider),
// the header says what runs, and the default knowledge base is seeded first. A check
// is no run of a model: it leaves no run folder.
TEST_F(GoRun, AGradingCheckInANewHomeNeedsNoLoginAndFindsTheBundledEntries) {
  const Ran ran = entry({"--check-grading", "--kb-lexical"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.err, "");
  const fs::path entries = dir / "home/.velquarine/knowledge/entries";
  EXPECT_TRUE(ran.out.starts_with(
      fmt::format("pellumbrix · {} · gpt-6.1-sol (effort medium) · no step limit, 60 min, $1.00 · network bridge\n"
                  "grading check: the task's reference solution runs instead of the model; no model is called\n"
                  "knowledge base: 113 entries (admitted) from {}\n"
                  "knowledge base: ranked by words alone: lexical retrieval was explicitly requested\n",
                  kTask, entries.string())))
      << ran.out;
  EXPECT_NE(ran.out.find("grading check: reference solution ran · reward 1\n"), std::string::npos) << ran.out;
  EXPECT_TRUE(fs::exists(entries / "tool.tar-and-zip-structure.md"));
  // Nothing counts the check as a recorded run.
  const fs::path runs = dir / "home/.velquarine/pellumbrix/runs";
  EXPECT_TRUE(fs::is_empty(runs));
  testing::internal::CaptureStdout();
  const int reviewed = pellumbrix::run(std::vector<std::string>{"kb", "review"});
  std::fflush(stdout);
  EXPECT_EQ(reviewed, 0);
  const std::string review = testing::internal::GetCapturedStdout();
  EXPECT_NE(review.find(" entries against 0 intake records."), std::string::npos) << review;
}

// A grading check of a task without a reference solution has nothing to check: it
// says so and exits 2 before anything starts, and leaves no run folder.
TEST_F(GoRun, AGradingCheckWithoutAReferenceSolutionHasNothingToCheck) {
  fs::remove_all(dir / "tasks" / kTask / "solution");
  const Ran ran = entry({"--check-grading", "--kb", "off"});
  EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(
      ran.err,
      fmt::format("pellumbrix: {} has no reference solution: there is nothing for --check-grading to check\n", kTask));
  EXPECT_TRUE(docker.calls().empty());
  EXPECT_FALSE(fs::exists(dir / "home/.velquarine/pellumbrix/runs") &&
               !fs::is_empty(dir / "home/.velquarine/pellumbrix/runs"));
}

// The terminal says in words why the loop ended; the result line names a finish so
// and any other ending by its case name.
TEST_F(GoRun, TheResultLineNamesWhyTheLoopEnded) {
  FillingDisk roomy;
  roomy.writes = SIZE_MAX;
  auto more = kModelRun;
  more.insert(more.end(), {"--max-steps", "1", "--run-dir", (dir / "run-finished").string()});
  const Ran finished = go(more, roomy);
  EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
  EXPECT_NE(finished.out.find("up to 1 step, "), std::string::npos) << finished.out;
  EXPECT_NE(finished.out.find(" · ended by the model finishing\n"), std::string::npos) << finished.out;

  services.finishes = false;
  more = kModelRun;
  more.insert(more.end(), {"--max-steps", "1", "--run-dir", (dir / "run-limit").string()});
  const Ran limited = go(more, roomy);
  EXPECT_EQ(limited.status, 0) << limited.out << limited.err;
  EXPECT_NE(limited.out.find("loop ended: the step limit · 1 step · "), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find(fmt::format("\n{} · reward 1 · 1 step · ", kTask)), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find(" · ended by the step limit\n"), std::string::npos) << limited.out;
}

// A grading check asks the decision service nothing: with the keyless hosted route
// turned off and no key, it still runs, and its record names the run's target. Its
// environment kept running, its run folder stays with the environment's folders,
// and the last lines say how to remove both.
TEST_F(GoRun, AGradingCheckNeedsNoDecisionRoute) {
  env.set("VELQUARINE_ORWICK_HOSTED", "off").unset("VELQUARINE_DECISIONS_URL");
  const fs::path run_dir = dir / "run-check";
  // Kept, the environment's folders are the run folder's.
  docker.put("logs", (run_dir / "environment" / kContainer / "mounts/logs/verifier").string());
  const Ran ran = entry({"--check-grading", "--kb", "off", "--keep", "--run-dir", run_dir.string()});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_NE(ran.out.find("grading check: reference solution ran · reward 1\n"), std::string::npos) << ran.out;
  EXPECT_TRUE(ran.out.ends_with(fmt::format("\nThe environment {0} is still running (--keep).\nRemove it with "
                                            "`docker compose -p {0} down --volumes --remove-orphans`, then its "
                                            "folders with `rm -rf {1}`.\n",
                                            kContainer, run_dir.string())))
      << ran.out;
  EXPECT_TRUE(fs::is_directory(run_dir / "environment" / kContainer));
  const auto events = lines_of(run_dir / "events.jsonl");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front()["decision"]["model"], "orwick-latest");

  // A model run still needs its route, and says so before anything starts.
  const Ran model = entry({"--kb", "off", "--provider", "vertex", "--model", "zai-org/glm-5-maas"});
  EXPECT_EQ(model.status, 2);
  EXPECT_TRUE(model.err.starts_with("pellumbrix: no Orwick: ")) << model.err;
}

// A run whose model answered no call (here its endpoint refuses the login) did no
// work to grade: the tests are not run, its records give the reward as unknown and
// why, and it exits 2 saying that the model could not be reached, with the first
// call's error.
TEST_F(GoRun, ARunNoModelAnsweredIsNotGraded) {
  services.refuses = true;
  FillingDisk roomy;
  roomy.writes = SIZE_MAX;
  const fs::path run_dir = dir / "run-unreached";
  auto more = kModelRun;
  more.insert(more.end(), {"--run-dir", run_dir.string()});
  const Ran ran = go(more, roomy);
  EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
  EXPECT_TRUE(ran.err.starts_with("pellumbrix: the model could not be reached (no model call was answered; the "
                                  "first failed: "))
      << ran.err;
  EXPECT_TRUE(ran.err.ends_with("); the task's tests were not run\n")) << ran.err;
  EXPECT_NE(ran.err.find("401"), std::string::npos) << ran.err;
  EXPECT_NE(ran.out.find(fmt::format("\n{} · reward unknown (no model call was answered; the first failed: ", kTask)),
            std::string::npos)
      << ran.out;
  for (const auto& call : tbench_test::joined(docker.calls())) {
    EXPECT_EQ(call.find("/tests/test.sh"), std::string::npos) << call;
  }
  const Json summary = Json::parse(test_support::read_text(run_dir / "summary.json"));
  EXPECT_EQ(summary["reward"], nullptr);
  const std::string why = summary["reward_unknown_because"].get<std::string>();
  EXPECT_TRUE(why.starts_with("no model call was answered; the first failed: ")) << why;
  EXPECT_EQ(lines_of(run_dir / "events.jsonl").back(),
            (Json{{"event", "verified"}, {"reward", nullptr}, {"reward_unknown_because", why}}));

  // One answered call is enough for the run to be graded as usual.
  services.refuses = false;
  auto graded = kModelRun;
  graded.insert(graded.end(), {"--run-dir", (dir / "run-answered").string()});
  EXPECT_EQ(go(graded, roomy).status, 0);
}

// A task whose Compose file mounts another project's volume is refused before any
// image is built or anything started, naming the service and the key.
TEST_F(GoRun, AComposeFileThatReachesAnotherProjectIsRefusedBeforeAnyBuild) {
  dir.write((fs::path("tasks") / kTask / "environment/docker-compose.yaml").string(),
            "services:\n  main:\n    volumes: [\"shared:/data\"]\nvolumes:\n  shared:\n    external: true\n");
  // Both readings of the configuration, as the engine's Compose prints them.
  docker.put("config", R"({"services":{"main":{"volumes":[{"type":"volume","source":"shared","target":"/data"}]}},)"
                       R"("volumes":{"shared":{"name":"shared","external":true}}})");
  docker.answer(std::string(R"sh(case "$*" in *" config "*) cat "$FAKE/config"; exit 0 ;; esac
)sh") + std::string(kContainers));
  const Ran ran = entry({"--check-grading", "--kb", "off", "--run-dir", (dir / "run-check").string()});
  EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("docker-compose.yaml reaches the host, which a task may not do: service \"main\", key "
                         "\"volumes\": volume \"shared\" is external: another project's or the engine's volume"),
            std::string::npos)
      << ran.err;
  for (const auto& call : docker.calls()) {
    const bool builds = std::find(call.begin(), call.end(), "build") != call.end();
    const bool starts = std::find(call.begin(), call.end(), "up") != call.end();
    EXPECT_FALSE(builds || starts) << fmt::format("{}", fmt::join(call, " "));
  }
  EXPECT_FALSE(started_containers());
  // A run the guard refused never ran: no run folder stays to be counted as one.
  EXPECT_FALSE(fs::exists(dir / "run-check"));
}

}  // namespace go_run_tests
