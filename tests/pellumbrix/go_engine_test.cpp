// `pellumbrix <task>` end to end on a real container engine: rootful podman behind
// the `docker` shim of scripts/podman-docker, the fixture task FROM the base image
// scripts/setup builds, a scripted model (Vertex's OpenAI-compatible endpoint) and a
// scripted decision service on 127.0.0.1. Without a usable engine the test says why
// and skips; under CI it fails. Each test holds one of the computer's engine slots.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "answering_claude.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/snapshot.h"
#include "pellumbrix/tbench.h"
#include "platform/digest.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/text.h"
#include "supervise/job.h"
#include "support/engine.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "support/process_end.h"
#include "support/temp_dir.h"

namespace go_engine_tests {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const fs::path kFixtures = fs::path(test_support::source_dir) / "tests/pellumbrix/tbench";

std::string base_image() { return test_support::engine::base_image(); }

// A host command's end, its output and its error output.
supervise::Ended host_ended(std::vector<std::string> args) {
  platform::process::Command command(args.front());
  command.args(std::vector<std::string>(args.begin() + 1, args.end())).inherit_env();
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::minutes(3));
  job.limits.memory = std::nullopt;
  return job.run();
}

// A host command's output, or why it failed.
std::pair<bool, std::string> host_run(std::vector<std::string> args) {
  const auto ended = host_ended(std::move(args));
  return {ended.ending.success(), ended.out.text + ended.err.text};
}

std::optional<std::string> engine_missing() {
  for (const auto& check : std::vector<std::vector<std::string>>{{"podman", "--version"},
                                                                 {"podman-compose", "version"},
                                                                 {"python3", "-c", "import yaml"},
                                                                 {"podman", "image", "exists", base_image()}}) {
    if (auto [fine, text] = host_run(check); !fine) {
      return fmt::format("`{}` failed: {} (scripts/setup prepares the engine)", fmt::join(check, " "), text);
    }
  }
  return std::nullopt;
}

// What the engine still holds of a project.
std::string project_leftovers(std::string_view name) {
  return host_run({"podman", "ps", "-a", "--filter",
                   "label=com.docker.compose.project=" + pellumbrix::tbench::project(name), "--format", "{{.Names}}"})
      .second;
}

std::string next_action(std::string rationale, std::vector<std::string> commands, bool freeze, bool finished) {
  Json action{{"rationale", std::move(rationale)},
              {"commands", std::move(commands)},
              {"view", Json::array()},
              {"freeze_tests", freeze},
              {"expand", Json::array()},
              {"finished", finished},
              {"reply", ""},
              {"ask", "none"}};
  Json message{{"content", action.dump()}};
  return fmt::format(R"({{"id":"g","model":"zai-org/glm-5-maas","choices":[{{"message":{},"finish_reason":"stop"}}],)"
                     R"("usage":{{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}}})",
                     platform::json::compact(message));
}

// The model and the decision service on one loopback server: the model's replies
// in order (then a stall), the decision service's empty answers.
class Services {
 public:
  explicit Services(std::vector<std::string> replies) : replies_(std::move(replies)) {}

  std::string base() const { return server_.base(); }
  // Ready once the model was asked more than its script holds.
  std::future<void> stalled() { return stalled_.get_future(); }

 private:
  test_support::HttpReply answer(const test_support::HttpRequest& request) {
    test_support::HttpReply reply;
    if (request.path.ends_with("/kelthorne")) {
      reply.body = R"({"model":"orwick-1.13","answers":{},"usage":{"input_tokens":5,"output_tokens":1}})";
      return reply;
    }
    const std::lock_guard lock(mutex_);
    if (next_ < replies_.size()) {
      reply.body = replies_[next_++];
      return reply;
    }
    if (!stall_told_) {
      stall_told_ = true;
      stalled_.set_value();
    }
    reply.stall = true;
    return reply;
  }

  std::mutex mutex_;
  std::vector<std::string> replies_;
  std::size_t next_ = 0;
  bool stall_told_ = false;
  std::promise<void> stalled_;
  test_support::HttpServer server_{[this](const test_support::HttpRequest& r) { return answer(r); }};
};

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class GoEngine : public testing::Test {
 protected:
  std::optional<test_support::engine::Slot> slot;
  test_support::TempDir dir;
  std::string task;
  int runs = 0;

  void SetUp() override {
    if (const auto why = engine_missing()) {
      if (std::getenv("CI") != nullptr) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    slot.emplace();
    // The fixture's own name: its image is shared with every test that starts it.
    task = "shared-task";
    const fs::path folder = dir / "tasks" / task;
    fs::create_directories(dir / "tasks");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    fs::copy(kFixtures / "tasks/shared-task", folder, fs::copy_options::recursive);
    const fs::path dockerfile = folder / "environment/Dockerfile";
    const std::string text = platform::text::replace_all(test_support::read_text(dockerfile), "@BASE_IMAGE@",
                                                         base_image());
    std::ofstream(dockerfile, std::ios::trunc) << text;
    dir.write("vertex-token", "tok\n");
  }

  std::string container(int run) const { return fmt::format("pellumbrix-go-e2e-{}-{}", ::getpid(), run); }
  // The container name of the next run, when it is not a new one.
  std::optional<std::string> next_container;

  // A started program whose streams go to files.
  struct Started {
    std::optional<platform::process::Child> child;
    fs::path out;
    fs::path err;
  };

  Started start(const Services& services, std::vector<std::string> args,
                const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    const int n = ++runs;
    Started started{std::nullopt, dir / fmt::format("out-{}", n), dir / fmt::format("err-{}", n)};
    platform::process::Command command("/bin/sh");
    command.arg("-c").arg("exec \"$0\" \"$@\" >\"$OUT_FILE\" 2>\"$ERR_FILE\"").arg(PELLUMBRIX_BIN).arg(task);
    command.args(args).arg("--container-name").arg(next_container.value_or(container(n)));
    next_container.reset();
    command.env_clear()
        .env("HOME", (dir / "home").string())
        .env("PATH", test_support::engine::shim_dir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin")
        .env("PODMAN_DOCKER_LABEL", test_support::engine::run_label())
        .env("TMPDIR", (dir / "tmp").string())
        .env("PELLUMBRIX_TASKS", (dir / "tasks").string())
        .env("VERTEX_BASE_URL", services.base())
        .env("VERTEX_TOKEN_FILE", (dir / "vertex-token").string())
        .env("VELQUARINE_DECISIONS_URL", services.base())
        .env("OUT_FILE", started.out.string())
        .env("ERR_FILE", started.err.string());
    for (const auto& [name, value] : extra_env) command.env(name, value);
    command.standard_input(platform::process::Stdio::Null)
        .standard_output(platform::process::Stdio::Null)
        .standard_error(platform::process::Stdio::Null);
    auto child = platform::process::spawn(command);
    EXPECT_TRUE(child) << child.error().message();
    if (child) started.child = std::move(*child);
    return started;
  }

  // Whether the program still runs.
  static bool running(Started& started) {
    return started.child && !started.child->try_wait().value_or(std::optional<platform::process::Status>()).has_value();
  }

  static Ran finish(Started& started) {
    Ran ran;
    if (!started.child) return ran;
    const auto status = started.child->reap();
    ran.status = status && status->code ? *status->code : -1;
    ran.out = test_support::read_text(started.out);
    ran.err = test_support::read_text(started.err);
    return ran;
  }

  // Runs the program; `interrupt` is sent SIGINT once it is ready.
  Ran run(const Services& services, std::vector<std::string> args, std::future<void>* interrupt = nullptr,
          const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    Started started = start(services, std::move(args), extra_env);
    if (!started.child) return {};
    if (interrupt != nullptr) {
      // A program that ends before it is ready (its environment didn't start) is
      // not waited for: its output tells why.
      bool ready = false;
      while (!ready) {
        ready = interrupt->wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
        if (!ready && !running(started)) break;
      }
      if (ready) ::kill(started.child->id(), SIGINT);
    }
    return finish(started);
  }
};

// Reward 1: the model writes the answer and a test, freezes it, then finishes.
TEST_F(GoEngine, ASolvedTaskPassesWithItsRecords) {
  {
    Services services({next_action("write the answer and a test",
                                   {"echo done > /app/answer.txt",
                                    "mkdir -p /tmp/acceptance && printf '#!/bin/sh\\ngrep -qx done /app/answer.txt\\n' "
                                    "> /tmp/acceptance/answer.sh"},
                                   true, false),
                       next_action("the test passes", {}, false, true)});
    const fs::path record = dir / "run-pass";
    const Ran ran = run(services, {"--provider", "vertex", "--model", "zai-org/glm-5-maas", "--kb", "off",
                                   "--max-steps", "6", "--run-dir", record.string()});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find(fmt::format("\n{} · reward 1 · ", task)), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("The task runs in a Linux container with network access. Commands run in /app."),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("Record: " + record.string() + "\n"), std::string::npos) << ran.out;
    const Json summary = Json::parse(test_support::read_text(record / "summary.json"));
    EXPECT_EQ(summary["reward"], 1.0);
    EXPECT_EQ(summary["container"], container(runs));
    EXPECT_TRUE(summary["image"].get<std::string>().starts_with(fmt::format("pellumbrix-env/{}:", task)))
        << summary["image"];
    EXPECT_EQ(summary["verifier"], "shared");
    EXPECT_EQ(summary["cost_basis"], "list_price");
    EXPECT_EQ(summary["outcome"]["ending"]["reason"], "finished");
    EXPECT_EQ(summary["acceptance_tests"].size(), 1u) << summary["acceptance_tests"];
    std::vector<Json> events;
    std::istringstream lines(test_support::read_text(record / "events.jsonl"));
    for (std::string line; std::getline(lines, line);) events.push_back(Json::parse(line));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "started");
    EXPECT_EQ(events[events.size() - 2]["event"], "ended");
    EXPECT_EQ(events.back().dump(), R"({"event":"verified","reward":1.0,"reward_unknown_because":null})");
    EXPECT_EQ(test_support::read_text(record / "artifacts/app/answer.txt"), "done\n");
    EXPECT_EQ(project_leftovers(container(runs)), "");
  }
}

// Reward 0: a wrong answer, without acceptance tests, and the environment kept.
TEST_F(GoEngine, AWrongAnswerFailsAndKeepLeavesTheEnvironment) {
  {
    Services services({next_action("guess", {"echo wrong > /app/answer.txt"}, false, true)});
    const Ran ran = run(services, {"--provider", "vertex", "--model", "zai-org/glm-5-maas", "--kb", "off",
                                   "--no-acceptance", "--keep", "--run-dir", (dir / "run-fail").string()});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_NE(ran.out.find(fmt::format("\n{} · reward 0 · 1 step · ", task)), std::string::npos) << ran.out;
    EXPECT_EQ(Json::parse(test_support::read_text(dir / "run-fail/summary.json"))["reward"], 0.0);
    // --keep leaves the environment running after a completed run, and says how to
    // remove it.
    EXPECT_TRUE(ran.out.ends_with(fmt::format("The environment {0} is still running (--keep).\nRemove it with `docker "
                                              "compose -p {0} down --volumes --remove-orphans`.\n",
                                              container(runs))))
        << ran.out;
    const std::string kept = container(runs);
    EXPECT_NE(project_leftovers(kept), "");

    // A second run under the kept environment's name starts nothing and leaves it
    // running: it says which container holds the name and how to remove it.
    next_container = kept;
    const Ran again = run(services, {"--provider", "vertex", "--model", "zai-org/glm-5-maas", "--kb", "off",
                                     "--no-acceptance", "--run-dir", (dir / "run-again").string()});
    EXPECT_EQ(again.status, 2) << again.out << again.err;
    EXPECT_EQ(again.err, fmt::format("pellumbrix: the container name {0} is taken: the container {0} exists already "
                                     "(an environment kept with --keep, or another run's); remove it with `docker "
                                     "compose -p {0} down --volumes --remove-orphans`, or give this run another "
                                     "--container-name\n",
                                     kept));
    EXPECT_EQ(again.out, "");
    EXPECT_FALSE(fs::exists(dir / "run-again"));
    EXPECT_NE(project_leftovers(kept), "");
    EXPECT_TRUE(host_run({"podman", "exec", kept, "test", "-f", "/app/answer.txt"}).first);

    // The command it names removes the environment; its folders are with the run's
    // record, and nothing of the run stays in the temporary folder.
    (void)host_run({(test_support::engine::shim_dir() / "docker").string(), "compose", "-p",
                    pellumbrix::tbench::project(kept), "down", "--volumes", "--remove-orphans"});
    EXPECT_EQ(project_leftovers(kept), "");
    EXPECT_TRUE(fs::is_directory(dir / "run-fail/environment" / kept));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  }
}

// A pinned snapshot: the run takes its entries alone, says so, and installs the
// bundle it loaded as knowledge-input.json.
TEST_F(GoEngine, APinnedSnapshotIsTheRunsKnowledge) {
  {
    auto bundle = knowledge::snapshot::create(std::vector<std::string>{bundle_fixtures::entry_text("tool.pinned")},
                                              bundle_fixtures::signer(1), "guides", "1.0.0", "MIT", 1'700'000'000);
    ASSERT_TRUE(bundle) << bundle.error().message();
    const fs::path snapshot = dir / "snapshot.json";
    ASSERT_TRUE(knowledge::snapshot::write_new(snapshot, *bundle));
    Services services({next_action("guess", {"echo wrong > /app/answer.txt"}, false, true)});
    const fs::path record = dir / "run-pinned";
    const Ran ran = run(services,
                        {"--provider", "vertex", "--model", "zai-org/glm-5-maas", "--kb", "candidates", "--kb-snapshot",
                         snapshot.string(), "--kb-lexical", "--no-acceptance", "--run-dir", record.string()});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_NE(ran.out.find(fmt::format("\nknowledge base: 1 entry (admitted and candidate) from {}\n"
                                       "knowledge base: ranked by words alone: lexical retrieval was explicitly "
                                       "requested\n",
                                       snapshot.string())),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(test_support::read_text(record / "knowledge-input.json"), test_support::read_text(snapshot));
    const Json summary = Json::parse(test_support::read_text(record / "summary.json"));
    EXPECT_EQ(summary["knowledge_source"]["kind"], "ext-snapshot");
    EXPECT_EQ(summary["knowledge_source"]["release"]["id"], bundle->release.id);
    EXPECT_EQ(project_leftovers(container(runs)), "");
  }
}

// The reference solution grades at no model cost.
TEST_F(GoEngine, TheGradingCheckRunsTheReferenceSolution) {
  {
    Services services({});
    const Ran ran = run(services, {"--provider", "vertex", "--kb", "off", "--check-grading", "--run-dir",
                                   (dir / "run-check").string()});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("grading check: reference solution ran · reward 1\n"), std::string::npos) << ran.out;
    EXPECT_FALSE(fs::exists(dir / "run-check/summary.json"));
    EXPECT_EQ(project_leftovers(container(runs)), "");
    // Sealed from the network, the task's tests run all the same.
    const Ran sealed = run(services, {"--provider", "vertex", "--kb", "off", "--check-grading", "--network", "none",
                                      "--run-dir", (dir / "run-sealed").string()});
    EXPECT_EQ(sealed.status, 0) << sealed.out << sealed.err;
    EXPECT_NE(sealed.out.find("grading check: reference solution ran · reward 1\n"), std::string::npos) << sealed.out;
    EXPECT_EQ(project_leftovers(container(runs)), "");
  }
}

// Ctrl-C while the model is thinking: the container goes at once (also under --keep),
// nothing is graded.
TEST_F(GoEngine, CtrlCDuringTheLoopRemovesTheEnvironment) {
  {
    Services services({});
    auto stalled = services.stalled();
    const Ran ran = run(services,
                        {"--provider", "vertex", "--kb", "off", "--keep", "--run-dir", (dir / "run-stop").string()},
                        &stalled);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_TRUE(ran.out.ends_with("\nInterrupted; removing the container.\n")) << ran.out;
    EXPECT_FALSE(fs::exists(dir / "run-stop/summary.json"));
    const std::string events = test_support::read_text(dir / "run-stop/events.jsonl");
    EXPECT_EQ(events.find("\"verified\""), std::string::npos);
    EXPECT_EQ(project_leftovers(container(runs)), "");
  }
}

// Whether a build runs its step: once its builder has made the step's run folder
// (in the build's temporary folder somewhere below `tmp`); false if the program
// ends first. The look that found the folder is the answer: the builder removes it
// between two steps (a `COPY` runs without one), so a later look may miss it while
// the build goes on.
bool engine_build_step_runs(const fs::path& tmp, const std::function<bool()>& running) {
  const auto named = [&] {
    std::error_code error;
    for (fs::recursive_directory_iterator entries(tmp, fs::directory_options::skip_permission_denied, error), end;
         !error && entries != end; entries.increment(error)) {
      if (entries.depth() > 4) entries.disable_recursion_pending();
      if (entries->path().filename().string().starts_with("buildah") && fs::exists(entries->path() / "config.json")) {
        return true;
      }
    }
    return false;
  };
  // The notices come from the top folder alone; deeper changes are seen each second.
  while (running()) {
    if (test_support::wait_for_change(tmp / "any", named, std::chrono::seconds(1))) return true;
  }
  return false;
}

// The engine's working containers whose builder record holds `mark` as the build
// argument the harness marks a run's builds with.
std::vector<std::string> engine_marked_containers(const std::string& mark) {
  const auto [found, root] = host_run({"podman", "info", "--format", "{{.Store.GraphRoot}}"});
  const auto [known, driver] = host_run({"podman", "info", "--format", "{{.Store.GraphDriverName}}"});
  // The engine's listing of its storage fails while another of its commands
  // removes a working container (another test's build ending beside this one):
  // it is asked again until it answers.
  auto [listed, ids] = host_run({"podman", "ps", "-a", "--external", "--no-trunc", "--format", "{{.ID}}"});
  for (int tried = 1; !listed && ids.find("container not known") != std::string::npos && tried < 20; ++tried) {
    std::tie(listed, ids) = host_run({"podman", "ps", "-a", "--external", "--no-trunc", "--format", "{{.ID}}"});
  }
  EXPECT_TRUE(found && known && listed) << root << driver << ids;
  const fs::path records = fs::path(std::string(platform::text::trim_white_space(root))) /
                           (std::string(platform::text::trim_white_space(driver)) + "-containers");
  std::vector<std::string> marked;
  for (const auto line : platform::text::split_lines(ids)) {
    const std::string id(platform::text::trim_white_space(line));
    if (id.empty()) continue;
    const auto record = platform::json::read_text(test_support::read_text(records / id / "userdata/buildah.json"));
    if (record && record->is_object() && record->contains("Args") && (*record)["Args"].is_object() &&
        (*record)["Args"].value(std::string(pellumbrix::tbench::kBuildMarkArgument), "") == mark) {
      marked.push_back(id);
    }
  }
  return marked;
}
// A container of the host's that is not the run's, removed as the test ends.
class OtherContainer {
 public:
  OtherContainer() {
    const auto made = host_ended({"podman", "create", "--name", name_, base_image(), "true"});
    if (made.ending.success()) id_ = std::string(platform::text::trim_white_space(made.out.text));
  }
  ~OtherContainer() { (void)host_run({"podman", "rm", "-f", name_}); }
  OtherContainer(const OtherContainer&) = delete;
  OtherContainer& operator=(const OtherContainer&) = delete;

  const std::string& id() const { return id_; }
  bool exists() const { return host_run({"podman", "container", "exists", name_}).first; }

 private:
  std::string name_ = fmt::format("pellumbrix-test-other-{}", ::getpid());
  std::string id_;
};

// Ctrl-C while the task's image builds: the build stops, and nothing of it stays
// behind, neither its folders in the temporary folder (podman's builder leaves its
// run folders) nor the working containers of the steps it reached in the engine's
// storage (one for each: every one holds the run's build mark among the build's
// arguments). Another container of the host stays.
TEST_F(GoEngine, CtrlCDuringTheImageBuildLeavesNothingOfTheBuild) {
  const OtherContainer other;
  ASSERT_EQ(other.id().size(), 64u) << other.id();
  task = "slow-build";
  fs::copy(dir / "tasks/shared-task", dir / "tasks" / task, fs::copy_options::recursive);
  std::ofstream(dir / "tasks" / task / "environment/Dockerfile", std::ios::trunc) << fmt::format(
      "FROM {}\nRUN echo {}\nCOPY . /context\nRUN exec sleep 600\nWORKDIR /app\n", base_image(), ::getpid());
  Services services({});
  Started started = start(services, {"--check-grading", "--kb", "off", "--run-dir", (dir / "run-build").string()});
  ASSERT_TRUE(started.child);
  const std::string name = container(runs);
  ASSERT_TRUE(engine_build_step_runs(dir / "tmp", [&] { return running(started); }))
      << test_support::read_text(started.out) << test_support::read_text(started.err);
  // The run's scratch folder names its builds' mark.
  std::string mark;
  for (const auto& own : fs::directory_iterator(dir / "tmp")) {
    if (fs::is_directory(own.path() / name)) {
      mark = platform::digest::Sha256::of(platform::text::path_text(own.path() / name)).hex().substr(0, 32);
    }
  }
  // A working container for each step the build reached: more than the one the last
  // step runs in, once the build is past its first step (the step seen running may
  // be the first on a loaded machine).
  std::vector<std::string> working;
  test_support::eventually([&] {
    working = engine_marked_containers(mark);
    return working.size() >= 2 || !running(started);
  });
  ASSERT_GE(working.size(), 2u) << mark;
  ASSERT_EQ(::kill(started.child->id(), SIGINT), 0);
  const Ran ran = finish(started);
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  // No container is up during a build: the line says what goes.
  EXPECT_TRUE(ran.out.ends_with("\nInterrupted; stopping the environment's start and removing what it made.\n"))
      << ran.out;
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_EQ(engine_marked_containers(mark), std::vector<std::string>());
  for (const auto& id : working)
    EXPECT_FALSE(host_run({"podman", "container", "exists", "--external", id}).first) << id;
  EXPECT_EQ(project_leftovers(name), "");
  EXPECT_TRUE(other.exists());
  // A grading check keeps no run folder.
  EXPECT_FALSE(fs::exists(dir / "run-build"));
}

// What the engine still holds of a project besides its containers: networks and
// volumes (the listings alone: podman warns on its error output about other runs'
// networks being made meanwhile).
std::string project_networks_and_volumes(std::string_view name) {
  const std::string label = "label=com.docker.compose.project=" + pellumbrix::tbench::project(name);
  return host_ended({"podman", "network", "ls", "--filter", label, "--format", "{{.Name}}"}).out.text +
         host_ended({"podman", "volume", "ls", "--filter", label, "--format", "{{.Name}}"}).out.text;
}

// Ctrl-C, SIGTERM (what `kill`, `timeout` and CI runners send) and SIGHUP (a closed
// terminal) while claude thinks on the first step: each ends the run as an
// interrupt, at once. The line is the last thing printed, the container goes (also
// under --keep) with its network, volumes and scratch folder, claude and the
// process it started are stopped, nothing is graded and no summary is written.
TEST_F(GoEngine, EveryInterruptSignalEndsTheLoopAndLeavesNothingRunning) {
  Services services({});
  struct Case {
    int signal;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {{SIGINT, {"--keep"}}, {SIGTERM, {}}, {SIGHUP, {}}};
  struct Run {
    Started started;
    fs::path claude;
    fs::path record;
    std::string name;
  };
  std::vector<Run> started;
  // The runs start side by side: each brings its own project up.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each claude notes its own id and its child's, takes the prompt, says it has
    // it, and never answers.
    const fs::path bin = dir / fmt::format("bin-{}", i);
    const fs::path claude = test_support::fake_program(bin, "claude", R"(echo $$ >> "$0.pids"
/bin/sleep 600 &
echo $! >> "$0.pids"
/bin/cat > /dev/null
echo $$ > "$0.asked"
wait
)");
    const fs::path record = dir / fmt::format("run-signal-{}", i);
    std::vector<std::string> args = {"--provider", "claude", "--kb", "off", "--run-dir", record.string()};
    args.insert(args.end(), cases[i].extra.begin(), cases[i].extra.end());
    started.push_back({start(services, args, {{"CLAUDE_BIN", claude.string()}}), claude, record, ""});
    started.back().name = container(runs);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Run& one = started[i];
    const std::string& name = one.name;
    SCOPED_TRACE(fmt::format("signal {}", cases[i].signal));
    ASSERT_TRUE(one.started.child);
    // Claude has the step's prompt: the loop is in its first step.
    const fs::path asked = one.claude.string() + ".asked";
    while (!test_support::wait_for_file(asked, std::chrono::seconds(1)) && running(one.started)) {
    }
    ASSERT_TRUE(fs::exists(asked)) << test_support::read_text(one.started.out)
                                   << test_support::read_text(one.started.err);
    std::vector<std::unique_ptr<test_support::ProcessEnd>> agents;
    for (const auto& line : test_support::wait_for_lines(one.claude.string() + ".pids", 2)) {
      agents.push_back(std::make_unique<test_support::ProcessEnd>(std::stoi(line)));
      EXPECT_TRUE(agents.back()->watching()) << line;
    }
    ASSERT_EQ(::kill(one.started.child->id(), cases[i].signal), 0);
    const Ran ran = finish(one.started);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_TRUE(ran.out.ends_with("\nInterrupted; removing the container.\n")) << ran.out;
    EXPECT_EQ(ran.out.find("claude was stopped"), std::string::npos) << ran.out;
    EXPECT_FALSE(fs::exists(one.record / "summary.json"));
    const std::string events = test_support::read_text(one.record / "events.jsonl");
    EXPECT_EQ(events.find("\"ended\""), std::string::npos) << events;
    EXPECT_EQ(events.find("\"verified\""), std::string::npos) << events;
    EXPECT_EQ(project_leftovers(name), "");
    EXPECT_EQ(project_networks_and_volumes(name), "");
    for (const auto& own : fs::directory_iterator(dir / "tmp")) EXPECT_FALSE(fs::exists(own.path() / name)) << own;
    // Claude and its child were gone before the program ended.
    for (const auto& agent : agents) EXPECT_TRUE(agent->wait(std::chrono::milliseconds(0)));
  }
}

// The local provider's chain on this computer's Claude Code login: with no Codex
// login, a fake `claude` answers the step.
TEST_F(GoEngine, TheLocalProviderRunsOnAFakeClaude) {
  {
    Services services({});
    const fs::path claude = go_test_support::answering_claude(
        dir / "bin", go_test_support::finishing_action("guess", "echo wrong > /app/answer.txt"));
    const Ran ran = run(
        services, {"--provider", "local", "--kb", "off", "--no-acceptance", "--run-dir", (dir / "run-local").string()},
        nullptr, {{"CLAUDE_BIN", claude.string()}});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_NE(ran.out.find(fmt::format("\n{} · reward 0 · 1 step · ", task)), std::string::npos) << ran.out;
    EXPECT_TRUE(fs::exists(dir / "bin/claude.args")) << "the chain asked the fake claude";
    EXPECT_EQ(project_leftovers(container(runs)), "");
  }
}

}  // namespace go_engine_tests
