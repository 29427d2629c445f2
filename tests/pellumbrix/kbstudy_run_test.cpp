// kb study run with a stand-in engine and a fake docker: every assignment runs and
// finishes, the result is kept under its content's name; a container that stays
// stops the cohort; Ctrl-C stops the running child before the command ends.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kb_process.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/study.h"
#include "platform/process.h"
#include "support/process_end.h"
#include "support/temp_dir.h"

namespace kbstudy_run_test {

namespace fs = std::filesystem;
namespace ks = knowledge::study;
using Json = nlohmann::ordered_json;
using kb_process::Ran;
using test_support::TempDir;

// The stand-in engine: checks its environment, writes a run record that matches
// the frozen configuration (the model and reward given), and prints a line.
std::string engine_script(std::string_view reward) {
  return fmt::format(R"(#!/bin/sh
[ -n "$PELLUMBRIX_TASKS" ] && [ -n "$VANTELBY_BASE_URL" ] && [ -n "$VANTELBY_DEFAULT_MODEL" ] || exit 9
task="$1"; run=""; mode=off
while [ $# -gt 0 ]; do
  case "$1" in
    --run-dir) run="$2"; shift;;
    --kb) [ "$2" = candidates ] && mode=lexical; shift;;
  esac
  shift
done
/bin/mkdir -p "$run" || exit 8
printf '{{"task":"%s","model":"gpt-6.1-sol","reward":{},"provider":"codex","cost_basis":"list_price","effort":"medium","retrieval_mode":"%s","decision":{{"base_url":"%s","model":"%s"}}}}' \
  "$task" "$mode" "$VANTELBY_BASE_URL" "$VANTELBY_DEFAULT_MODEL" > "$run/summary.json"
printf '{{"event":"generated","generated":{{"model":"gpt-6.1-sol","usd":0.01}}}}\n' > "$run/events.jsonl"
echo ran "$task"
)",
                     reward);
}

class KbStudyRun : public testing::Test {
 protected:
  TempDir home;
  fs::path study = home / "study";
  fs::path bin = home / "bin";

  void SetUp() override {
    home.write("entries/a.first.md", bundle_fixtures::entry_text("a.first"));
    home.write("author.key", bundle_fixtures::secret_hex(1) + "\n");
    home.write("tasks/task-a/task.toml", "[verifier]\ntimeout_sec = 60\n");
    home.write("tasks/task-a/instruction.md", "Do it.\n");
    home.write("tasks/task-a/environment/Dockerfile", "FROM scratch\n");
    ASSERT_EQ(kb({"snapshot-create", "a.first", "--package", "guides", "--snapshot-version", "1", "--license",
                  "MIT", "--output", (home / "snapshot.json").string(), "--dir", (home / "entries").string(),
                  "--key-file", (home / "author.key").string()})
                  .status,
              0);
    const Ran drafted = kb({"study", "draft", (home / "snapshot.json").string(), (home / "tasks").string(),
                            (home / "plan.json").string(), "task-a"});
    ASSERT_EQ(drafted.status, 0) << drafted.err;
    fake_docker("");
  }

  Ran kb(const std::vector<std::string>& words) const {
    return kb_process::run(home.path(), words, {}, bin.string() + ":/usr/bin:/bin");
  }

  // `docker ps` prints `listed` (a container id, or nothing).
  void fake_docker(std::string_view listed) const {
    const auto docker = home.write("bin/docker", fmt::format("#!/bin/sh\necho \"$@\" >> {}\n"
                                                             "[ \"$1\" = ps ] && printf '%s' '{}'\nexit 0\n",
                                                             (home / "docker.log").string(), listed));
    fs::permissions(docker, fs::perms::owner_all);
  }

  void freeze_with(const std::string& engine) {
    const auto program = home.write("engine.sh", engine);
    fs::permissions(program, fs::perms::owner_all);
    Json value = Json::parse(test_support::read_text(home / "plan.json"));
    value["binary"] = program.string();
    value["binary_digest"] = *ks::file_digest(program);
    fs::remove(home / "plan.json");
    home.write("plan.json", value.dump(2));
    const Ran frozen = kb({"study", "freeze", (home / "plan.json").string(), (home / "snapshot.json").string(),
                           study.string()});
    ASSERT_EQ(frozen.status, 0) << frozen.err;
  }
};

TEST_F(KbStudyRun, RunsEveryAssignmentAndKeepsTheResultOnce) {
  freeze_with(engine_script("1"));
  const Ran ran = kb({"study", "run", study.string()});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("trial-0001: task-a Subject; reserved before dispatch\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("trial-0001: reward Some(1.0); exit 0\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("trial-0002: task-a Baseline; reserved before dispatch\n"), std::string::npos) << ran.out;
  const auto at = ran.out.find("Retained result: ");
  ASSERT_NE(at, std::string::npos);
  const std::string path = ran.out.substr(at + 17, ran.out.size() - at - 18);
  const Json result = Json::parse(test_support::read_text(path));
  EXPECT_EQ(result["arms"]["subject"]["passed"], 1);
  EXPECT_EQ(result["arms"]["baseline"]["passed"], 1);
  const Json finished = Json::parse(test_support::read_text(study / "trial-0001.finish.json"));
  EXPECT_EQ(finished["served_models"], Json::array({"gpt-6.1-sol"}));
  // The run record's own label (the stand-in records no knowledge), none of the audit's.
  EXPECT_EQ(finished["problems"], Json::array({"knowledge_membership_unknown"})) << finished.dump();
  EXPECT_EQ(test_support::read_text(study / "trial-0001.stdout.txt"), "ran task-a\n");
  const Json cleanup = Json::parse(test_support::read_text(study / "trial-0001.cleanup.json"));
  EXPECT_EQ(cleanup["absence_confirmed"], true);
  EXPECT_NE(test_support::read_text(home / "docker.log").find("ps -aq --filter name=^/kb-"), std::string::npos);
  // Again: nothing runs, the same path, nothing written.
  const Ran again = kb({"study", "run", study.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, fmt::format("Retained result: {}\n", path));
}

TEST_F(KbStudyRun, AContainerThatStaysStopsTheCohort) {
  freeze_with(engine_script("0"));
  fake_docker("abc123");
  const Ran ran = kb({"study", "run", study.string()});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "knowledge study: container cleanup could not be confirmed; cohort stopped\n");
  const Json finished = Json::parse(test_support::read_text(study / "trial-0001.finish.json"));
  EXPECT_EQ(finished["problems"].back(), "container_cleanup_unknown");
  fake_docker("");
  const Ran next = kb({"study", "run", study.string()});
  EXPECT_EQ(next.err, "knowledge study: a prior container cleanup is unknown; inspect it before continuing\n");
}

TEST_F(KbStudyRun, InterruptStopsTheChildAndLeavesItsAssignmentUnknown) {
  // The engine writes its process id into a FIFO and then waits to be stopped.
  const fs::path fifo = home / "child.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  freeze_with(fmt::format("#!/bin/sh\necho $$ > {}\nexec /bin/sleep 600\n", fifo.string()));
  platform::process::Command command(PELLUMBRIX_BIN);
  command.args(std::vector<std::string>{"kb", "study", "run", study.string()})
      .env_clear()
      .env("HOME", home.path().string())
      .env("PATH", bin.string() + ":/usr/bin:/bin");
  auto parent = platform::process::spawn(command);
  ASSERT_TRUE(parent);
  // Opening the FIFO waits until the child has opened it to write.
  std::string pid_text;
  std::ifstream(fifo) >> pid_text;
  const pid_t child = std::stoi(pid_text);
  test_support::ProcessEnd child_end(child);
  ASSERT_EQ(::kill(parent->id(), SIGINT), 0);
  EXPECT_TRUE(child_end.wait());
  auto status = parent->reap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  EXPECT_TRUE(fs::exists(study / "trial-0001.start.json"));
  EXPECT_FALSE(fs::exists(study / "trial-0001.finish.json"));
  const Ran next = kb({"study", "run", study.string()});
  EXPECT_EQ(next.err,
            "knowledge study: trial-0001 already started; inspect its retained execution instead of rerunning it\n");
}

}  // namespace kbstudy_run_test
