// kb study run with a stand-in engine and a fake docker: every assignment runs and
// finishes, the result is kept under its content's name; a container that stays
// stops the cohort; a setup that no trial can start or count with is refused before
// anything is reserved, a trial that could not start or that ran unlike the plan
// stops the cohort, a trial no model answered counts for nothing and runs again,
// and a study none of whose trials counted keeps no result; a study touches only
// the containers it made, under names no other freeze shares, and one whose
// process died says what to do next; a full disk is named; a trial that runs long
// says so every 15 seconds; Ctrl-C, SIGTERM and SIGHUP interrupt the running trial
// and leave nothing running.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codex_transport/codex.h"
#include "kb_process.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/study.h"
#include "pellumbrix/kbstudy.h"
#include "pellumbrix_loop/models.h"
#include "pellumbrix_loop/run.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/blocking_clock.h"
#include "support/closed_port.h"
#include "support/env.h"
#include "support/process_end.h"
#include "support/temp_dir.h"

namespace kbstudy_run_test {

namespace fs = std::filesystem;
namespace ks = knowledge::study;
using Json = nlohmann::ordered_json;
using kb_process::Ran;
using test_support::TempDir;

// The stand-in engine: checks its environment, writes a run record that matches
// the frozen configuration (the model and reward given, its decisions sent to
// `decisions`, its event log one answered call or, with `events`, that file's
// lines), and prints a line.
std::string engine_script(std::string_view reward, std::string_view decisions = "$VANTELBY_BASE_URL",
                          const fs::path& events = {}) {
  const std::string log =
      events.empty() ? std::string(R"(printf '{"event":"generated","generated":{"model":"gpt-6.1-sol","usd":0.01}}\n')")
                     : fmt::format("/bin/cat '{}'", events.string());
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
  "$task" "$mode" "{}" "$VANTELBY_DEFAULT_MODEL" > "$run/summary.json"
{} > "$run/events.jsonl"
echo ran "$task"
)",
                     reward, decisions, log);
}

// The event line a run writes for a step whose model call could not be sent: a
// real Codex call to a loopback port that refuses connections, its retries waited
// on a manual clock.
std::string unanswered_event(const fs::path& login) {
  codex_transport::codex::CodexSettings settings;
  settings.origin = test_support::closed_port_base();
  auto transport = codex_transport::codex::CodexTransport::make(login, "study-test", settings);
  EXPECT_TRUE(transport) << transport.error().message();
  platform::clock::ManualClock clock;
  pellumbrix_loop::models::CodexGenerator generator;
  generator.transport = std::make_shared<codex_transport::codex::CodexTransport>(std::move(*transport));
  generator.model = "gpt-6.1-sol";
  generator.context.clock = &clock;
  const pellumbrix_loop::run::Event event{pellumbrix_loop::run::Event::Generated{1, 6, generator.generate("s", "p")}};
  return pellumbrix_loop::run::to_json(event).dump();
}

// The stand-in engine's start of a run that began its loop: its run folder, with
// the started line of its event log and, in kRunAnswered, one answered model call.
constexpr std::string_view kRunBegan = R"(for a in "$@"; do [ "$prev" = --run-dir ] && run=$a; prev=$a; done
/bin/mkdir -p "$run" && echo '{"event":"started"}' > "$run/events.jsonl")";
constexpr std::string_view kRunAnswered = R"(for a in "$@"; do [ "$prev" = --run-dir ] && run=$a; prev=$a; done
/bin/mkdir -p "$run" && printf '%s\n' '{"event":"started"}' \
  '{"event":"generated","generated":{"model":"gpt-6.1-sol","usd":0.01}}' > "$run/events.jsonl")";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class KbStudyRun : public testing::Test {
 protected:
  TempDir home;
  fs::path study = home / "study";
  fs::path bin = home / "bin";

  void SetUp() override {
    // The frozen provider is Codex: the trials need its login.
    home.write(".codex/auth.json", R"({"tokens":{"access_token":"test-token","account_id":"test-account"}})");
    home.write("entries/a.first.md", bundle_fixtures::entry_text("a.first"));
    home.write("author.key", bundle_fixtures::secret_hex(1) + "\n");
    home.write("tasks/task-a/task.toml", "[verifier]\ntimeout_sec = 60\n");
    home.write("tasks/task-a/instruction.md", "Do it.\n");
    home.write("tasks/task-a/environment/Dockerfile", "FROM scratch\n");
    ASSERT_EQ(kb({"snapshot-create", "a.first", "--package", "guides", "--snapshot-version", "1", "--license", "MIT",
                  "--output", (home / "snapshot.json").string(), "--dir", (home / "entries").string(), "--key-file",
                  (home / "author.key").string()})
                  .status,
              0);
    const Ran drafted = kb({"study", "draft", (home / "snapshot.json").string(), (home / "tasks").string(),
                            (home / "plan.json").string(), "task-a"});
    ASSERT_EQ(drafted.status, 0) << drafted.err;
    fake_docker("");
  }

  // The trials' decisions go to the vendor's API with the vendor key, as the plan pins.
  std::vector<std::pair<std::string, std::string>> env = {
      {"TMPDIR", (home / "tmp").string()}, {"VANTELBY_API_KEY", "test-key"}, {"VELQUARINE_ORWICK_HOSTED", "off"}};

  Ran kb(const std::vector<std::string>& words) const {
    return kb_process::run(home.path(), words, env, bin.string() + ":/usr/bin:/bin");
  }

  // A container engine that starts a task's environment (its main service is
  // `probe-main`) unless the file `refuse-up` holds the refusal, whose absence
  // check (`ps -aq`) lists `listed` (a container id, or nothing), and whose
  // listing of every container's name is the file `names`.
  void fake_docker(std::string_view listed) const {
    const auto docker = home.write(
        "bin/docker",
        fmt::format(R"(#!/bin/sh
echo "$@" >> {log}
case "$*" in
  "ps -aq "*) printf '%s' '{listed}' ;;
  "ps --all --format "*) [ -e {names} ] && cat {names} ;;
  "ps --filter "*service=main*) echo probe-main ;;
  "inspect -f {{{{.Config.WorkingDir}}}} "*) echo /app ;;
  *" up --detach"*) [ -e {refuse} ] && {{ cat {refuse} >&2; exit 125; }} ;;
esac
exit 0
)",
                    fmt::arg("log", (home / "docker.log").string()), fmt::arg("listed", listed),
                    fmt::arg("refuse", (home / "refuse-up").string()), fmt::arg("names", (home / "names").string())));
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
    const Ran frozen =
        kb({"study", "freeze", (home / "plan.json").string(), (home / "snapshot.json").string(), study.string()});
    ASSERT_EQ(frozen.status, 0) << frozen.err;
  }

  // What a study at `dir` says an operator may do instead: freeze the plan again,
  // with the command that does it into the first free folder beside it
  // ("{dir}-{n}", from 2).
  static std::string freeze_again(const fs::path& dir, int n = 2) {
    const fs::path root = fs::canonical(dir);
    return fmt::format(
        "freeze the plan again into a new folder, whose containers are named apart from this study's: `pellumbrix "
        "kb study freeze {0}/plan.json {0}/candidate.json {0}-{1}`",
        root.string(), n);
  }

  // The container name the study at `dir` gives the assignment `id` (or its
  // check's, "preflight").
  static std::string container_of(const fs::path& dir, const std::string& id) {
    auto store = ks::Store::open(dir);
    EXPECT_TRUE(store) << store.error().message();
    ks::Assignment assignment = store->assignments().front();
    assignment.id = id;
    return pellumbrix::kbstudy::container_name(*store, assignment);
  }

  // `kb study run` started with its standard output and error piped to the test.
  std::expected<platform::process::Child, std::error_code> start_piped_run() const {
    platform::process::Command command(PELLUMBRIX_BIN);
    command.args(std::vector<std::string>{"kb", "study", "run", study.string()})
        .env_clear()
        .env("HOME", home.path().string())
        .env("PATH", bin.string() + ":/usr/bin:/bin")
        .standard_output(platform::process::Stdio::Pipe)
        .standard_error(platform::process::Stdio::Pipe);
    for (const auto& [name, value] : env) command.env(name, value);
    return platform::process::spawn(command);
  }

  // `kb study run` started in the background, its standard output and error both
  // going to `log`.
  platform::process::Child start_run(const fs::path& log) const {
    auto file =
        std::make_shared<platform::process::Fd>(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    platform::process::Command command(PELLUMBRIX_BIN);
    command.args(std::vector<std::string>{"kb", "study", "run", study.string()})
        .env_clear()
        .env("HOME", home.path().string())
        .env("PATH", bin.string() + ":/usr/bin:/bin")
        .output_to(file);
    for (const auto& [name, value] : env) command.env(name, value);
    auto child = platform::process::spawn(command);
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  }
};

// A folder on a small tmpfs of its own for the test's life: a disk that fills up.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& path) : path_(path) {
    fs::create_directories(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0) {
      mounted_ = true;
    } else {
      refusal_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }

  // Writes zeros into `name` until the disk refuses more.
  void fill(std::string_view name) const {
    const int fd = ::open((path_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string zeros(65'536, '\0');
    while (::write(fd, zeros.data(), zeros.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string refusal_;
};

TEST_F(KbStudyRun, RunsEveryAssignmentAndKeepsTheResultOnce) {
  freeze_with(engine_script("1"));
  const Ran ran = kb({"study", "run", study.string()});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // Before any reservation the engine started the task's environment with the
  // plan's network, and took it down again.
  EXPECT_TRUE(ran.out.starts_with("Checking that task-a's environment starts with network none (no model is "
                                  "called)\n"))
      << ran.out;
  EXPECT_NE(ran.out.find("trial-0001: task-a Subject; reserved before dispatch\n"), std::string::npos) << ran.out;
  const std::string engine = test_support::read_text(home / "docker.log");
  EXPECT_NE(engine.find(" up --detach --wait"), std::string::npos) << engine;
  EXPECT_NE(engine.find("-preflight\n"), std::string::npos) << engine;
  EXPECT_NE(ran.out.find("trial-0001: reward 1; exit 0\n"), std::string::npos) << ran.out;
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

// What no trial could start with (an engine that cannot run, no container engine,
// no login for the frozen provider) is refused before the first assignment is
// reserved, run after run: the study is left exactly as it was and the engine never
// runs.
TEST_F(KbStudyRun, ASetupNoTrialCanStartWithIsRefusedBeforeAnythingIsReserved) {
  freeze_with(fmt::format("#!/bin/sh\n: > {}\nexit 2\n", (home / "engine-ran").string()));
  const auto frozen = names_in(study);
  const auto with_key = env;
  struct Case {
    const char* name;
    std::function<void()> break_setup;
    std::function<void()> mend;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no Codex login", [&] { fs::rename(home / ".codex/auth.json", home / "auth.json"); },
       [&] { fs::rename(home / "auth.json", home / ".codex/auth.json"); },
       fmt::format("knowledge study: the trials can't start: the Codex login can't be used: no Codex login at {}; "
                   "sign in with Codex first; run `codex login`\n",
                   (home / ".codex/auth.json").string())},
      {"engine not executable", [&] { fs::permissions(home / "engine.sh", fs::perms::owner_read); },
       [&] { fs::permissions(home / "engine.sh", fs::perms::owner_all); },
       fmt::format("knowledge study: the trials can't start: {} can't be run: Permission denied (os error 13)\n",
                   (home / "engine.sh").string())},
      {"no docker", [&] { fs::rename(bin / "docker", home / "docker"); },
       [&] { fs::rename(home / "docker", bin / "docker"); },
       "knowledge study: the trials can't start: no docker on PATH (each trial runs its task in a container)\n"},
      // Without the vendor key the decisions go to the maker's service, which the
      // plan does not pin: the audit would refuse every trial.
      {"decisions to the maker's service",
       [&] {
         env = {{"TMPDIR", (home / "tmp").string()}, {"VELQUARINE_DECISIONS_URL", "http://127.0.0.1:1"}};
       },
       [&] { env = with_key; },
       "knowledge study: the trials can't start: their decisions would go to the Velquarine decision API at "
       "http://127.0.0.1:1, and the plan pins https://api.vantelby.com, so the audit would count none of them; "
       "with VANTELBY_API_KEY set and VELQUARINE_ORWICK_HOSTED=off they go to the vendor's API\n"},
      {"no decision route",
       [&] {
         env = {{"TMPDIR", (home / "tmp").string()}, {"VELQUARINE_ORWICK_HOSTED", "off"}};
       },
       [&] { env = with_key; },
       "knowledge study: the trials can't start: no Orwick: no Vantelby key here, and VELQUARINE_ORWICK_HOSTED=off "
       "turns the keyless decision service off\n"},
      // The container engine cannot start the plan's network (podman-compose's
      // default network beside `network_mode: none`, say).
      {"network refused",
       [&] {
         home.write("refuse-up",
                    "Error: cannot set multiple networks without bridge network mode, selected mode none\n");
       },
       [&] { fs::remove(home / "refuse-up"); },
       "knowledge study: the trials can't start: task-a's environment doesn't start with network none: the "
       "environment didn't start: Error: cannot set multiple networks without bridge network mode, selected mode "
       "none\n"},
  };
  for (const auto& c : cases) {
    c.break_setup();
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Ran ran = kb({"study", "run", study.string()});
      EXPECT_EQ(ran.status, 2) << c.name;
      EXPECT_EQ(ran.err, c.expected) << c.name;
      EXPECT_EQ(ran.out.find("reserved"), std::string::npos) << c.name;
      EXPECT_EQ(names_in(study), frozen) << c.name;
      EXPECT_FALSE(fs::exists(home / "engine-ran")) << c.name;
    }
    c.mend();
  }
}

// A trial that could not start (the benchmark run's status 2, with or without an
// event log) measured nothing: it is set aside with what it left and the cohort
// stops with its reason. One that the audit refused for what every trial shares
// (here the route its decisions took) is finished, and stops the cohort too.
// Nothing is retained as a result. A trial whose run never began (as a benchmark
// run that finds its container name taken) started no container: the study
// removes none under its name.
TEST_F(KbStudyRun, ATrialThatCouldNotStartOrRanUnlikeThePlanStopsTheCohort) {
  const fs::path root_of_study = home / "study";
  struct Case {
    const char* name;
    std::string engine;
    bool set_aside;
    bool began;
    std::string last_line;
    std::string reason;  // after "trial-0001 "
  };
  const std::string couldnt =
      "could not start: pellumbrix: the environment didn't start: no network; it counts for nothing and runs again "
      "once that is mended (what it left is kept in {aside}); cohort stopped";
  const std::vector<Case> cases = {
      {"no run record",
       "#!/bin/sh\necho 'loading the task' >&2\n"
       "echo \"pellumbrix: the environment didn't start: no network\" >&2\nexit 2\n",
       true, false, "trial-0001: not counted; exit 2; set aside in {aside}", couldnt},
      {"an event log, then status 2",
       "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --run-dir ] && run=\"$2\"; shift; done\n"
       "/bin/mkdir -p \"$run\" && : > \"$run/events.jsonl\"\n"
       "echo \"pellumbrix: the environment didn't start: no network\" >&2\nexit 2\n",
       true, true, "trial-0001: not counted; exit 2; set aside in {aside}", couldnt},
      // As a benchmark run that no model answered ends.
      {"no model answered, then status 2",
       "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --run-dir ] && run=\"$2\"; shift; done\n"
       "/bin/mkdir -p \"$run\" && printf '%s\\n' '{\"event\":\"generated\",\"generated\":{\"action\":{\"Err\":\"401\"}}}' "
       "> \"$run/events.jsonl\"\n"
       "echo \"pellumbrix: the model could not be reached (no model call was answered; the first failed: 401)\" >&2\n"
       "exit 2\n",
       true, true, "trial-0001: not counted; exit 2; set aside in {aside}",
       "could not run: pellumbrix: the model could not be reached (no model call was answered; the first failed: "
       "401); it counts for nothing and runs again once that is mended (what it left is kept in {aside}); cohort "
       "stopped"},
      {"decisions elsewhere", engine_script("1", "https://decisions.example") + "exit 1\n", false, true,
       "trial-0001: reward unknown; exit 1",
       "did not run as the plan pins it: its summary's decision.base_url is \"https://decisions.example\", the "
       "plan pins \"https://api.vantelby.com\", so no trial would count (its run record is kept in {run}); cohort "
       "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_of_study);
    fs::remove(home / "engine.sh");
    fs::remove(home / "docker.log");
    freeze_with(c.engine);
    const Ran ran = kb({"study", "run", study.string()});
    EXPECT_EQ(ran.status, 2);
    const fs::path root = fs::canonical(study);
    const fs::path aside = root / "trial-0001.could-not-run-1";
    const auto filled = [&](const std::string& text) {
      return fmt::format(fmt::runtime(text), fmt::arg("aside", aside.string()),
                         fmt::arg("run", (root / "trial-0001.run").string()));
    };
    EXPECT_TRUE(
        ran.out.ends_with("trial-0001: task-a Subject; reserved before dispatch\n" + filled(c.last_line) + "\n"))
        << ran.out;
    EXPECT_EQ(ran.err, "knowledge study: trial-0001 " + filled(c.reason) + "\n");
    EXPECT_EQ(fs::exists(study / "trial-0001.start.json"), !c.set_aside);
    EXPECT_EQ(fs::exists(study / "trial-0001.finish.json"), !c.set_aside);
    if (c.set_aside) {
      EXPECT_TRUE(fs::exists(aside / "trial-0001.start.json"));
      EXPECT_NE(test_support::read_text(aside / "trial-0001.stderr.txt").find("pellumbrix: "), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(study / "trial-0002.start.json"));
    for (const auto& name : names_in(study)) EXPECT_FALSE(name.starts_with("result-")) << name;
    const std::string engine = test_support::read_text(home / "docker.log");
    EXPECT_EQ(engine.find("rm -f " + container_of(study, "trial-0001")) != std::string::npos, c.began) << engine;
  }
}

// A trial in which no model call was answered (none could be sent: no connection,
// as here, a name that does not resolve, a refused login) measured nothing, though
// its tests ran and its event log shows a zero charge for each call: the cohort
// stops with the first call's error, no result is kept, and the trial is set aside
// with what it left, run after run, until the cause is mended; then it runs again
// and counts.
TEST_F(KbStudyRun, ATrialNoModelAnsweredCountsForNothingAndRunsAgainOnceMended) {
  const std::string unanswered = unanswered_event(home / ".codex/auth.json");
  const std::string error = Json::parse(unanswered)["generated"]["action"]["Err"].get<std::string>();
  ASSERT_NE(error.find("couldn't be sent"), std::string::npos) << error;
  const fs::path events = home / "events.jsonl";
  home.write("events.jsonl", unanswered + "\n" + unanswered + "\n");
  freeze_with(engine_script("0", "$VANTELBY_BASE_URL", events) + "exit 1\n");
  const fs::path root = fs::canonical(study);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const fs::path aside = root / fmt::format("trial-0001.could-not-run-{}", attempt);
    const Ran ran = kb({"study", "run", study.string()});
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, fmt::format("knowledge study: trial-0001 could not run: no model call was answered; the first "
                                   "failed: {}; it counts for nothing and runs again once that is mended (what it "
                                   "left is kept in {}); cohort stopped\n",
                                   error, aside.string()));
    EXPECT_TRUE(ran.out.ends_with(fmt::format("trial-0001: not counted; exit 1; set aside in {}\n", aside.string())))
        << ran.out;
    for (const char* kept : {"start.json", "run/events.jsonl", "cleanup.json", "stdout.txt", "stderr.txt"}) {
      EXPECT_TRUE(fs::exists(aside / fmt::format("trial-0001.{}", kept))) << kept;
    }
    EXPECT_FALSE(fs::exists(study / "trial-0001.start.json"));
    EXPECT_FALSE(fs::exists(study / "trial-0002.start.json"));
    for (const auto& name : names_in(study)) EXPECT_FALSE(name.starts_with("result-")) << name;
  }

  // The model answers again: the trial runs from the start and counts.
  fs::remove(events);
  home.write("events.jsonl", R"({"event":"generated","generated":{"model":"gpt-6.1-sol","usd":0.01}})"
                             "\n");
  const Ran mended = kb({"study", "run", study.string()});
  ASSERT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_NE(mended.out.find("trial-0001: reward 0; exit 1\n"), std::string::npos) << mended.out;
  const auto at = mended.out.find("Retained result: ");
  ASSERT_NE(at, std::string::npos) << mended.out;
  const Json result = Json::parse(test_support::read_text(mended.out.substr(at + 17, mended.out.size() - at - 18)));
  EXPECT_EQ(result["arms"]["subject"]["graded"], 1);
  EXPECT_EQ(result["arms"]["baseline"]["graded"], 1);
}

// Trials that ran as planned but whose reward the audit could not take leave a
// study that measured nothing: no result is kept, and every later run says so.
TEST_F(KbStudyRun, AStudyNoneOfWhoseTrialsCountedKeepsNoResult) {
  freeze_with(engine_script("null") + "exit 1\n");
  const std::string refused =
      "knowledge study: none of the 2 trials counted, so no result is kept: trial-0001 ended exit 1 "
      "(reward_unknown, knowledge_membership_unknown); trial-0002 ended exit 1 (reward_unknown, "
      "knowledge_membership_unknown)\n";
  const Ran ran = kb({"study", "run", study.string()});
  EXPECT_EQ(ran.status, 2);
  EXPECT_NE(ran.out.find("trial-0002: reward unknown; exit 1\n"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.err, refused);
  const Ran again = kb({"study", "run", study.string()});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, refused);
  for (const auto& name : names_in(study)) EXPECT_FALSE(name.starts_with("result-")) << name;
}

// The audit tells a call a model answered (an action it gave, or tokens or a charge
// it reported, even for a reply that could not be used) from one never answered
// (an error and nothing counted): a run none of whose calls were answered, its
// whole log read, has no reward and no served model.
TEST_F(KbStudyRun, TheAuditCountsOnlyAnsweredCallsAsReachingTheModel) {
  freeze_with(engine_script("1"));
  auto store = ks::Store::open(study);
  ASSERT_TRUE(store) << store.error().message();
  const ks::Configuration& config = store->plan().configuration;
  const ks::Assignment& subject = store->assignments().front();
  const std::string unanswered =
      R"({"event":"generated","generated":{"action":{"Err":"no connection"},"model":"gpt-6.1-sol",)"
      R"("prompt_tokens":0,"completion_tokens":0,"usd":0.0,"known_usd":0.0,"cost_unknown":null}})";
  const std::string unusable =
      R"({"event":"generated","generated":{"action":{"Err":"not JSON"},"model":"gpt-6.1-sol",)"
      R"("prompt_tokens":120,"completion_tokens":0,"usd":0.0,"known_usd":0.0,"cost_unknown":null}})";
  const std::string used = R"({"event":"generated","generated":{"action":{"Ok":{}},"model":"gpt-6.1-sol"}})";
  struct Case {
    const char* name;
    std::string events;
    bool reached;
  };
  const Case cases[] = {
      {"every call unanswered", unanswered + "\n" + unanswered + "\n", false},
      {"no call at all", "{\"event\":\"ended\"}\n", false},
      {"a reply that could not be used", unanswered + "\n" + unusable + "\n", true},
      {"an action", unanswered + "\n" + used + "\n", true},
      // A line that does not read may have been an answer: the log tells nothing.
      {"a line that does not read", unanswered + "\n{\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = home / "runs" / c.name;
    home.write(fs::relative(run / "events.jsonl", home.path()).string(), c.events);
    home.write(fs::relative(run / "summary.json", home.path()).string(),
               Json{{"task", "task-a"},
                    {"model", config.model},
                    {"reward", 1},
                    {"provider", config.provider},
                    {"cost_basis", config.cost_basis},
                    {"effort", config.effort},
                    {"retrieval_mode", "lexical"},
                    {"decision", {{"base_url", config.decision_base_url}, {"model", config.decision_model}}}}
                   .dump());
    const ks::Finished f = pellumbrix::kbstudy::audit(*store, run, subject);
    const bool unreached = std::find(f.problems.begin(), f.problems.end(), "no_model_call_answered") !=
                           f.problems.end();
    EXPECT_EQ(unreached, !c.reached) << testing::PrintToString(f.problems);
    EXPECT_EQ(f.reward.has_value(), c.reached);
    const bool answered = c.reached && c.events.find("\n{\n") == std::string::npos;
    EXPECT_EQ(f.served_models, answered ? std::vector<std::string>{config.model} : std::vector<std::string>{});
  }
}

// A container name that another container holds (the study's own, left by a
// process that died, or anyone's) is neither cleared nor removed, for the check's
// environment or a trial's: nothing is reserved, and the message names the
// command that frees it.
TEST_F(KbStudyRun, ANameItFindsTakenIsNeitherTakenOverNorRemoved) {
  freeze_with(engine_script("1"));
  const auto frozen = names_in(study);
  for (const char* id : {"preflight", "trial-0001"}) {
    SCOPED_TRACE(id);
    const std::string name = container_of(study, id);
    home.write("names", "other\n" + name + "\n");
    fs::remove(home / "docker.log");
    const Ran ran = kb({"study", "run", study.string()});
    EXPECT_EQ(ran.status, 2);
    const std::string taken = fmt::format(
        "the container name {0} is taken: the container {0} exists already (an environment kept with --keep, or "
        "another run's); remove it with `docker rm -f {0}`, or {1}",
        name, freeze_again(study));
    EXPECT_EQ(ran.err, std::string(id) == "preflight" ? "knowledge study: the trials can't start: " + taken + "\n"
                                                      : "knowledge study: trial-0001 was not started: " + taken + "\n");
    EXPECT_EQ(names_in(study), frozen);
    // Only looked up, never acted on.
    std::istringstream engine(test_support::read_text(home / "docker.log"));
    for (std::string line; std::getline(engine, line);) {
      if (line.find(name) != std::string::npos) EXPECT_TRUE(line.starts_with("ps --all ")) << line;
    }
  }
}

// Two studies frozen from one plan share the study id and every stored byte but
// the freeze time, and name their containers apart. The first one's process dies
// during a trial whose environment stays; the second runs through beside it
// without touching it; the first then says what the operator may do.
TEST_F(KbStudyRun, TwoStudiesFromOnePlanNeverTouchEachOthersContainers) {
  const fs::path die = home / "die";
  std::string engine = engine_script("1");
  engine.insert(engine.find('\n') + 1, fmt::format("[ -e {} ] && {{ kill -KILL $PPID; exit 0; }}\n", die.string()));
  home.write("die", "");
  freeze_with(engine);
  const fs::path first = study;
  study = home / "study-2";
  freeze_with(engine);
  const fs::path second = study;
  EXPECT_EQ(test_support::read_text(first / "plan.json"), test_support::read_text(second / "plan.json"));
  const std::string study_id = Json::parse(test_support::read_text(second / "plan.json"))["study"];
  for (const char* id : {"preflight", "trial-0001", "trial-0002"}) {
    const std::string mine = container_of(first, id);
    EXPECT_NE(mine, container_of(second, id)) << id;
    EXPECT_TRUE(mine.starts_with("kb-" + study_id + "-")) << mine;
    EXPECT_TRUE(mine.ends_with(std::string("-") + id)) << mine;
  }

  const Ran died = kb({"study", "run", first.string()});
  EXPECT_NE(died.status, 0);
  ASSERT_TRUE(fs::exists(first / "trial-0001.start.json"));
  const Json receipt = Json::parse(test_support::read_text(first / "trial-0001.start.json"));
  const auto& argv = receipt["argv"];
  const auto named = std::find(argv.begin(), argv.end(), "--container-name");
  ASSERT_NE(named, argv.end());
  const std::string left = *std::next(named);
  EXPECT_EQ(left, container_of(first, "trial-0001"));
  // Its environment stays running.
  home.write("names", left + "\n");

  fs::remove(die);
  fs::remove(home / "docker.log");
  const Ran beside = kb({"study", "run", second.string()});
  EXPECT_EQ(beside.status, 0) << beside.out << beside.err;
  EXPECT_NE(beside.out.find("Retained result: "), std::string::npos) << beside.out;
  const std::string engine_log = test_support::read_text(home / "docker.log");
  EXPECT_EQ(engine_log.find(left), std::string::npos) << engine_log;
  EXPECT_EQ(engine_log.find(container_of(first, "preflight")), std::string::npos) << engine_log;

  const Ran next = kb({"study", "run", first.string()});
  EXPECT_EQ(next.status, 2);
  EXPECT_EQ(next.err,
            fmt::format("knowledge study: trial-0001 already started; inspect its retained execution instead of "
                        "rerunning it (its start receipt {0} and what the trial left beside it); its environment is "
                        "still there ({1}): `docker rm -f {1}` removes it once you have looked; for a new "
                        "measurement, {2}\n",
                        (fs::canonical(first) / "trial-0001.start.json").string(), left, freeze_again(first, 3)));
}

// A trial that runs for minutes says on the error stream, every 15 seconds of the
// command's clock, that it is still running. The command runs in this process on
// a test clock; the trials block until the test lets them go.
TEST_F(KbStudyRun, ALongTrialSaysEvery15SecondsThatItIsStillRunning) {
  const fs::path started = home / "trials-started";
  const fs::path release = home / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  std::string engine = engine_script("1");
  engine.insert(engine.find('\n') + 1,
                fmt::format("echo started >> {}\nread go < {}\n", started.string(), release.string()));
  freeze_with(engine);

  test_support::EnvGuard guard;
  guard.set("HOME", home.path().string()).set("PATH", bin.string() + ":/usr/bin:/bin");
  for (const auto& [name, value] : env) guard.set(name.c_str(), value);
  for (const char* name : {"CODEX_HOME", "VELQUARINE_DECISIONS", "VELQUARINE_DECISIONS_URL", "VELQUARINE_KNOWLEDGE"}) {
    guard.unset(name);
  }
  const fs::path out_path = home / "out.txt";
  const fs::path err_path = home / "err.txt";
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  std::FILE* err = std::fopen(err_path.c_str(), "w");
  ASSERT_TRUE(out != nullptr && err != nullptr);
  test_support::BlockingClock clock;
  const auto start = clock.now();
  std::optional<std::expected<void, pellumbrix::kbstudy::RunFailure>> result;
  std::jthread runner([&] { result = pellumbrix::kbstudy::run(study, out, err, clock); });
  const auto let_go = [&] { std::ofstream(release) << "go\n"; };

  ASSERT_EQ(test_support::wait_for_lines(started, 1).size(), 1u) << test_support::read_text(out_path);
  for (int beat = 1; beat <= 2; ++beat) {
    ASSERT_TRUE(clock.await_deadline(start + beat * std::chrono::seconds(15)));
    clock.advance(std::chrono::seconds(15));
  }
  const auto said = test_support::wait_for_lines(err_path, 2);
  EXPECT_EQ(said, (std::vector<std::string>{"trial-0001: still running, 15s so far",
                                            "trial-0001: still running, 30s so far"}));
  let_go();
  ASSERT_EQ(test_support::wait_for_lines(started, 2).size(), 2u) << test_support::read_text(out_path);
  let_go();
  runner.join();
  std::fclose(out);
  std::fclose(err);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().message;
  EXPECT_NE(test_support::read_text(out_path).find("Retained result: "), std::string::npos);
  EXPECT_EQ(test_support::read_text(err_path),
            "trial-0001: still running, 15s so far\ntrial-0001: still running, 30s so far\n");
}

// A receipt or a trial's record that the disk refuses is named with the error, the
// command fails, and the assignment is left as the store's rules say.
TEST_F(KbStudyRun, AFullDiskNamesTheFileItCouldNotWrite) {
  struct Case {
    const char* name;
    bool engine_fills;  // else the disk is full before the command starts
    std::string file;
  };
  const std::vector<Case> cases = {
      {"full before the start receipt", false, "trial-0001.start.json"},
      {"filled by the trial", true, "trial-0001.stdout.txt"},
  };
  for (const auto& c : cases) {
    TempDir place;
    SmallDisk disk(place / "disk");
    if (!disk.mounted()) {
      GTEST_SKIP() << "a tmpfs can't be mounted here (" << disk.refusal() << "); the full-disk cases need root";
    }
    study = place / "disk" / "study";
    const std::string fill =
        c.engine_fills ? fmt::format("/bin/cat /dev/zero > {} 2>/dev/null\n", (place / "disk" / "fill").string()) : "";
    fs::remove(home / "engine.sh");
    freeze_with(engine_script("1") + fill);
    if (!c.engine_fills) disk.fill("fill");
    const Ran ran = kb({"study", "run", study.string()});
    EXPECT_EQ(ran.status, 2) << c.name;
    EXPECT_EQ(ran.err, fmt::format("knowledge study: can't write {}: No space left on device (os error 28)\n",
                                   (fs::canonical(study) / c.file).string()))
        << c.name;
    EXPECT_EQ(ran.out.find("Retained result"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(study / "trial-0001.finish.json")) << c.name;
  }
}

// Each of Ctrl-C, SIGTERM and SIGHUP interrupts the running trial as Ctrl-C
// interrupts a benchmark run: the trial stops its own agent (in a session of its
// own, as a run's `claude` is) and ends, the command waits for it and ends with the
// assignment unknown, exiting 1 as an interrupt does. A trial that ignores the
// interrupt is ended by a second one, with the agent it left in a session of its
// own. Nothing of the trial is left running.
TEST_F(KbStudyRun, EachInterruptStopsTheTrialAndLeavesNothingRunning) {
  const fs::path marker = home / "trial.pids";
  const fs::path cleaned = home / "trial.cleaned";
  // A trial whose run began and had an answer: its folder and event log are there.
  freeze_with(fmt::format(R"(#!/bin/sh
{began}
/usr/bin/setsid /bin/sleep 600 &
agent=$!
if [ -e {stubborn} ]; then trap '' INT; else trap 'kill $agent; : > {cleaned}; exit 1' INT; fi
echo "$$ $agent" > {marker}.new && /bin/mv {marker}.new {marker}
wait
)",
                          fmt::arg("began", kRunAnswered), fmt::arg("stubborn", (home / "stubborn").string()),
                          fmt::arg("cleaned", cleaned.string()), fmt::arg("marker", marker.string())));
  struct Case {
    const char* name;
    int signal;
    bool stubborn;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGTERM twice", SIGTERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : names_in(study)) {
      if (name.starts_with("trial-")) fs::remove_all(study / name);
    }
    fs::remove(marker);
    fs::remove(cleaned);
    if (c.stubborn) home.write("stubborn", "");
    const fs::path log = home / fmt::format("run-{}.log", c.signal + (c.stubborn ? 100 : 0));
    auto run = start_run(log);
    const auto pids = test_support::wait_for_lines(marker, 1);
    ASSERT_EQ(pids.size(), 1u) << test_support::read_text(log);
    const pid_t trial = std::stoi(pids[0]);
    const pid_t agent = std::stoi(pids[0].substr(pids[0].find(' ') + 1));
    test_support::ProcessEnd trial_end(trial);
    test_support::ProcessEnd agent_end(agent);
    ASSERT_EQ(::kill(run.id(), c.signal), 0);
    ASSERT_TRUE(test_support::wait_for_change(log, [&] {
      return test_support::read_text(log).find(
                 "\nInterrupted; stopping trial-0001 (interrupt again to end it at once)\n") != std::string::npos;
    })) << test_support::read_text(log);
    if (c.stubborn) ASSERT_EQ(::kill(run.id(), c.signal), 0);
    auto status = run.reap();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(trial_end.wait());
    EXPECT_NE(test_support::read_text(log).find(
                  "knowledge study: interrupted; trial-0001 was stopped and stays unfinished\n"),
              std::string::npos)
        << test_support::read_text(log);
    if (!c.stubborn) EXPECT_TRUE(fs::exists(cleaned));
    EXPECT_TRUE(agent_end.wait());
    EXPECT_TRUE(fs::exists(study / "trial-0001.start.json"));
    EXPECT_FALSE(fs::exists(study / "trial-0001.finish.json"));
    const Ran next = kb({"study", "run", study.string()});
    EXPECT_EQ(next.err, fmt::format("knowledge study: trial-0001 already started; inspect its retained execution "
                                    "instead of rerunning it (its start receipt {} and what the trial left beside "
                                    "it); for a new measurement, {}\n",
                                    (fs::canonical(study) / "trial-0001.start.json").string(), freeze_again(study)));
    fs::remove(home / "stubborn");
  }
  // The command it names makes the new study.
  const fs::path root = fs::canonical(study);
  const Ran again =
      kb({"study", "freeze", (root / "plan.json").string(), (root / "candidate.json").string(), root.string() + "-2"});
  EXPECT_EQ(again.status, 0) << again.err;
}

// A trial interrupted before its run began its loop (which then takes its run
// folder with it) spent nothing: it is set aside with what it printed, and the
// next run runs it.
TEST_F(KbStudyRun, ATrialInterruptedBeforeItsRunBeganIsNotSpent) {
  const fs::path marker = home / "trial.pid";
  std::string engine = engine_script("1");
  engine.insert(engine.find('\n') + 1,
                fmt::format("if [ -e {hold} ]; then trap 'exit 1' INT; echo preparing; echo $$ > {marker}.new && "
                            "/bin/mv {marker}.new {marker}; while :; do /bin/sleep 1; done; fi\n",
                            fmt::arg("hold", (home / "hold").string()), fmt::arg("marker", marker.string())));
  freeze_with(engine);
  home.write("hold", "");
  const fs::path log = home / "run.log";
  auto run = start_run(log);
  ASSERT_EQ(test_support::wait_for_lines(marker, 1).size(), 1u) << test_support::read_text(log);
  ASSERT_EQ(::kill(run.id(), SIGINT), 0);
  const auto status = run.reap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  const fs::path aside = fs::canonical(study) / "trial-0001.could-not-run-1";
  EXPECT_NE(test_support::read_text(log).find(fmt::format(
                "knowledge study: interrupted; trial-0001 was stopped before its run began, so it counts for nothing "
                "and runs again on the next run (what it left is kept in {})\n",
                aside.string())),
            std::string::npos)
      << test_support::read_text(log);
  EXPECT_FALSE(fs::exists(study / "trial-0001.start.json"));
  EXPECT_EQ(test_support::read_text(aside / "trial-0001.stdout.txt"), "preparing\n");

  fs::remove(home / "hold");
  const Ran next = kb({"study", "run", study.string()});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("trial-0001: reward 1; "), std::string::npos) << next.out;
}

// A trial whose loop began but which no model answered when its output closed and
// it was stopped (`kb study run | head`, then Ctrl-C) measured nothing: once its
// container is gone it is set aside, not spent, and the next run runs it.
TEST_F(KbStudyRun, ATrialInterruptedBeforeAnyAnswerIsNotSpent) {
  const fs::path marker = home / "trial.pid";
  std::string engine = engine_script("1");
  engine.insert(engine.find('\n') + 1,
                fmt::format("if [ -e {hold} ]; then\n{began}\ntrap 'exit 1' INT; echo $$ > {marker}.new && "
                            "/bin/mv {marker}.new {marker}; while :; do /bin/sleep 1; done; fi\n",
                            fmt::arg("hold", (home / "hold").string()), fmt::arg("began", kRunBegan),
                            fmt::arg("marker", marker.string())));
  freeze_with(engine);
  home.write("hold", "");
  auto run = start_piped_run();
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(test_support::wait_for_lines(marker, 1).size(), 1u);
  run->stdout_pipe.reset();
  ASSERT_EQ(::kill(run->id(), SIGINT), 0);
  const auto ended = test_support::error_and_end(*run);
  ASSERT_TRUE(ended);
  const auto& [status, err] = *ended;
  EXPECT_EQ(status.code, 1) << "signal " << status.signal.value_or(0) << "\n" << err;
  const fs::path aside = fs::canonical(study) / "trial-0001.could-not-run-1";
  EXPECT_EQ(err, fmt::format("knowledge study: interrupted; trial-0001 was stopped before any model call of it was "
                             "answered, so it counts for nothing and runs again on the next run (what it left is kept "
                             "in {})\n",
                             aside.string()));
  EXPECT_FALSE(fs::exists(study / "trial-0001.start.json"));
  EXPECT_TRUE(fs::exists(aside / "trial-0001.run/events.jsonl"));
  EXPECT_TRUE(fs::exists(aside / "trial-0001.cleanup.json"));

  fs::remove(home / "hold");
  const Ran next = kb({"study", "run", study.string()});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("trial-0001: reward 1; "), std::string::npos) << next.out;
}

// `kb study run | tee` and Ctrl-C, which ends `tee` too: the interrupt's line can no
// longer be written. The trial is still asked to stop and ends by its own clean-up
// (its container goes, its agent with it), and the command ends as an interrupted
// study does instead of dying of SIGPIPE with the trial left running.
TEST_F(KbStudyRun, AClosedOutputDuringAnInterruptStillStopsTheTrial) {
  const fs::path marker = home / "trial.pids";
  const fs::path cleaned = home / "trial.cleaned";
  freeze_with(fmt::format(R"(#!/bin/sh
{began}
/usr/bin/setsid /bin/sleep 600 &
agent=$!
trap 'kill $agent; : > {cleaned}; exit 1' INT
echo "$$ $agent" > {marker}.new && /bin/mv {marker}.new {marker}
wait
)",
                          fmt::arg("began", kRunAnswered), fmt::arg("cleaned", cleaned.string()),
                          fmt::arg("marker", marker.string())));
  auto run = start_piped_run();
  ASSERT_TRUE(run) << run.error().message();
  const auto pids = test_support::wait_for_lines(marker, 1);
  ASSERT_EQ(pids.size(), 1u);
  test_support::ProcessEnd agent_end(std::stoi(pids[0].substr(pids[0].find(' ') + 1)));
  run->stdout_pipe.reset();
  ASSERT_EQ(::kill(run->id(), SIGINT), 0);
  const auto ended = test_support::error_and_end(*run);
  ASSERT_TRUE(ended);
  const auto& [status, err] = *ended;
  EXPECT_EQ(status.code, 1) << "signal " << status.signal.value_or(0) << "\n" << err;
  EXPECT_EQ(err, "knowledge study: interrupted; trial-0001 was stopped and stays unfinished\n");
  EXPECT_TRUE(fs::exists(cleaned)) << "the trial was not asked to stop";
  EXPECT_TRUE(agent_end.wait());
  const std::string calls = test_support::read_text(home / "docker.log");
  EXPECT_NE(calls.find("rm -f kb-"), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(study / "trial-0001.finish.json"));
}

// `kb study run | head`: the reader goes while the first trial runs. That trial
// finishes and keeps its result; the line that says so finds the output closed,
// which is an interrupt: the next trial is not reserved, and the study goes on from
// there when it is run again.
TEST_F(KbStudyRun, APipedStudyWhoseReaderWentStopsBeforeTheNextTrialAndGoesOnLater) {
  const fs::path hold = home / "hold";
  const fs::path holding = home / "holding";
  const fs::path release = home / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  std::string engine = engine_script("1");
  engine.insert(engine.find('\n') + 1, fmt::format("if [ -e {} ]; then : > {}; read -r line < {}; fi\n", hold.string(),
                                                   holding.string(), release.string()));
  freeze_with(engine);
  home.write("hold", "");
  auto run = start_piped_run();
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(test_support::wait_for_file(holding));
  run->stdout_pipe.reset();
  fs::remove(hold);
  {
    const platform::Fd fifo(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fifo.get(), 0);
    ASSERT_EQ(::write(fifo.get(), "\n", 1), 1);
  }
  const auto ended = test_support::error_and_end(*run);
  ASSERT_TRUE(ended);
  const auto& [status, err] = *ended;
  EXPECT_EQ(status.code, 1) << "signal " << status.signal.value_or(0) << "\n" << err;
  EXPECT_EQ(err, "knowledge study: interrupted; trial-0002 was not started\n");
  EXPECT_TRUE(fs::exists(study / "trial-0001.finish.json"));
  EXPECT_FALSE(fs::exists(study / "trial-0002.start.json"));

  const Ran again = kb({"study", "run", study.string()});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("trial-0002: task-a Baseline; reserved before dispatch\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Retained result: "), std::string::npos) << again.out;
}

}  // namespace kbstudy_run_test
