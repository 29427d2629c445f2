// The delegate recipe end to end on the real task host and store: the run the
// repository mode makes (`repository_decision`, `repository_services`, `execute`),
// in this process so that the decision client can trust the loopback HTTPS
// decision service's test root. The host runs the proposed check (pytest) itself,
// and the stage's fake engine records the prompt it was given.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pellumbrix/repository/execute.h"
#include "pellumbrix/repository/mode.h"
#include "platform/clock.h"
#include "platform/tls.h"
#include "quorb_delegate/recipe.h"
#include "repository_support.h"
#include "support/agents_python.h"
#include "support/as_user.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/http_server.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"
#include "support/tls_identity.h"
#include "task_run.h"

namespace {

namespace fs = std::filesystem;
namespace repo = pellumbrix::repository;
using repository_support::Json;
using task_run::TaskRun;

constexpr std::string_view kCheck = "python3 -m pytest -q tests/test_x.py";
constexpr std::string_view kDecisionModel = "orwick-1.13.0";

// How the loopback decision service answers.
struct Answering {
  // Every question is answered "noul" with the probability named for it (a name
  // ending in "*" covers every name it starts), else 0.
  std::map<std::string, double> probabilities;
  // Failing: every reply is a body that is no answer at all.
  bool failing = false;
  // Requests asking these questions are held until each of them has come in.
  std::set<std::string> together;
};

// The decision service on 127.0.0.1 over HTTPS.
class DecisionService {
 public:
  explicit DecisionService(Answering answering)
      : identity_(test_support::make_tls_identity()),
        gate_(std::make_shared<Gate>()),
        server_(
            [answering = std::move(answering), gate = gate_](const test_support::HttpRequest& request) {
              test_support::HttpReply reply;
              if (answering.failing) {
                reply.body = "the decision service is down";
                return reply;
              }
              const Json body = Json::parse(request.body);
              gate->hold(body["questions"], answering.together);
              Json answers = Json::object();
              for (const auto& [name, question] : body["questions"].items()) {
                answers[name] = Json{
                    {"type", "noul"}, {"noul", probability(answering.probabilities, name)}, {"selected", "no"}};
              }
              reply.body =
                  Json{{"model", kDecisionModel}, {"usage", {{"input_tokens", 100}}}, {"answers", answers}}.dump();
              return reply;
            },
            identity_) {
    platform::tls::add_test_root(identity_.certificate_pem);
  }
  ~DecisionService() { gate_->open(); }
  DecisionService(const DecisionService&) = delete;
  DecisionService& operator=(const DecisionService&) = delete;

  std::string base() const { return server_.base(); }

  // The question names of every request so far.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      const Json body = Json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("questions")) continue;
      for (const auto& [name, question] : body["questions"].items()) out.push_back(name);
    }
    return out;
  }
  bool was_asked(std::string_view name) const {
    const auto names = asked();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // Whether every held question came in while the others were still held.
  bool came_together() const { return gate_->together(); }

 private:
  // Holds the requests asking the questions that must come in together. The
  // service going away opens it, so a client that never sends them all is
  // answered rather than left waiting.
  class Gate {
   public:
    void hold(const Json& questions, const std::set<std::string>& names) {
      std::unique_lock lock(mutex_);
      bool held = false;
      for (const auto& [name, question] : questions.items()) {
        if (names.contains(name)) {
          arrived_.insert(name);
          held = true;
        }
      }
      if (!held) return;
      if (arrived_.size() == names.size()) together_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return together_ || opened_; });
    }
    void open() {
      const std::lock_guard lock(mutex_);
      opened_ = true;
      changed_.notify_all();
    }
    bool together() const {
      const std::lock_guard lock(mutex_);
      return together_;
    }

   private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> arrived_;
    bool together_ = false;
    bool opened_ = false;
  };

  static double probability(const std::map<std::string, double>& table, const std::string& name) {
    for (const auto& [key, p] : table) {
      if (key == name || (key.ends_with('*') && name.starts_with(key.substr(0, key.size() - 1)))) return p;
    }
    return 0.0;
  }

  test_support::TlsIdentity identity_;
  std::shared_ptr<Gate> gate_;
  test_support::HttpServer server_;
};

// Orwick reads the request as a change (not a question, not hard), keeps the
// request's check, and finds every file of the workspace relevant.
Answering judging_a_change() {
  return Answering{{{"asks_only", 0.1}, {"hard", 0.2}, {"check_0", 0.9}, {"rel_*", 0.9}}, false, {}};
}

// One repository run of the task with the variables the program would find on a
// clean computer: the test's own folders for home and knowledge, this computer's
// key for the vendor's decision API, no other keys.
struct RecipeRun {
  explicit RecipeRun(std::string prompt = request()) : run(std::nullopt, std::move(prompt)) {
    fs::create_directories(run.dir / "home");
    fs::create_directories(run.dir / "entries");
    env.set("HOME", (run.dir / "home").string())
        .set("USER", "pat")
        .set("PATH", "/usr/bin:/bin")
        .set("VELQUARINE_KNOWLEDGE", (run.dir / "entries").string())
        .set("VELQUARINE_CALIBRATION", "off")
        .set("VELQUARINE_ORWICK_RELAY", "ws://127.0.0.1:9")
        .set("VANTELBY_API_KEY", "sk-test");
    for (const char* name :
         {"VELQUARINE_DECISIONS_URL", "VELQUARINE_DECISIONS", "VELQUARINE_DELEGATE_RECIPE", "OPENAI_API_KEY",
          "OPENROUTER_API_KEY", "AI_GATEWAY_API_KEY", "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}) {
      env.unset(name);
    }
  }

  static std::string request() { return fmt::format("Make `{}` pass.", kCheck); }

  // A grant for `routes` whose decision door is `service`, with `access`.
  std::string grant(const std::vector<quorb::task::adapter::Route>& routes, const DecisionService& service,
                    quorb::task::adapter::Access access = quorb::task::adapter::Access::boundary) const {
    auto configuration = repository_support::configuration(routes);
    configuration.access = access;
    configuration.decision_endpoint = service.base();
    configuration.decision_model = std::string(kDecisionModel);
    return run.grant_for(std::move(configuration));
  }

  // The run as `pellumbrix repository` makes it, to its end.
  // `clock`, when given, times the wait for an ahead file.
  void execute(const std::string& grant_bytes, const platform::clock::Clock* clock = nullptr) const {
    auto decision = pellumbrix::repository::repository_decision(grant_bytes);
    ASSERT_TRUE(decision.has_value()) << decision.error().diagnostic().dump();
    ASSERT_TRUE(std::holds_alternative<repo::DecisionClient>(*decision)) << std::get<std::string>(*decision);
    auto services = pellumbrix::repository::repository_services();
    if (clock != nullptr) services.clock = clock;
    auto task = repo::execute(std::move(*decision), run.store, grant_bytes, services);
    ASSERT_TRUE(task.has_value()) << task.error().diagnostic().dump();
  }

  // The trace step noting the recipe of run `k`: its message and its record.
  std::pair<std::string, Json> recipe_step(std::uint64_t k = 1) const {
    const auto step = task_run::step_noting(run.trace_of(k), "delegate_recipe");
    if (!step) return {};
    return {step->value("message", ""), (*step)["extensions"]["delegate_recipe"]};
  }

  TaskRun run;
  test_support::EnvGuard env;
};

constexpr auto npos = std::string::npos;

// The Quorb V1 stage's engine, writing each argument it gets on a line of "args".
fs::path recording_engine(const TaskRun& run) {
  return test_support::fake_program(run.dir / "bin", "velquarine",
                                    fmt::format(R"(
for word in "$@"; do printf '%s\n' "$word"; done > {}
echo '{{"event":"model","model":"m-9"}}'
echo '{{"reply":"done","tokens":3}}'
)",
                                                (run.dir / "args").string()));
}

// A Claude Code that keeps what it reads on standard input in "prompt" (in the run's
// records) and answers at once.
fs::path recording_claude(const TaskRun& run) {
  return test_support::fake_program(run.dir / "bin", "claude",
                                    fmt::format(R"(
cat > {}
echo '{{"type":"system","subtype":"init","session_id":"s-1","model":"claude-opus","claude_code_version":"2.1.3","apiKeySource":"none"}}'
echo '{{"type":"result","subtype":"success","is_error":false,"duration_ms":10,"num_turns":1,"result":"Done.","session_id":"s-1","total_cost_usd":0.01,"usage":{{"input_tokens":3,"output_tokens":4}}}}'
)",
                                                (run.records / "prompt").string()));
}

// The request names its check; the survey also finds the crate's integration
// test. Judged, the request is a change, the named check is kept, fails under
// pytest before the change and is frozen, and the engine is told so. With the
// service failing the request is unjudged, nothing is frozen, and the engine is
// still briefed with the request.
TEST(RepositoryTaskHostRecipe, TheDecisionServiceJudgesTheChecksTheHostFreezes) {
  struct Case {
    std::string name;
    bool failing;
    std::string summary;  // in the recipe's step
    bool frozen;
  };
  const std::vector<Case> cases{
      {"judged a change with its check", false, "a change task", true},
      {"the service failing", true, "a unjudged task", false},
  };
  const std::string check(kCheck);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecipeRun recipe;
    task_run::add_crate(recipe.run);
    Answering answering = judging_a_change();
    answering.failing = c.failing;
    const DecisionService service(std::move(answering));
    recipe.env.set("VELQUARINE_QUORB_CLI", recording_engine(recipe.run).string());
    recipe.execute(recipe.grant({repository_support::route("vertex", "opus", "local:quorb-v1")}, service));

    const auto [message, noted] = recipe.recipe_step();
    EXPECT_NE(message.find(c.summary), npos) << message;
    const std::string prompt = test_support::read_text(recipe.run.dir / "args");
    EXPECT_NE(prompt.find(quorb_delegate::recipe::first_lead), npos) << prompt;
    EXPECT_NE(prompt.find(check), npos) << prompt;
    EXPECT_EQ(prompt.find("## Frozen checks") != npos, c.frozen) << prompt;
    const Json& candidates = noted["run"]["checks"]["candidates"];
    if (c.frozen) {
      EXPECT_TRUE(message.ends_with("1 of 1 checks frozen.")) << message;
      EXPECT_NE(prompt.find("- `" + check + "`"), npos) << prompt;
      EXPECT_EQ(noted["frozen"], Json::array({check}));
      ASSERT_EQ(noted["freezing"].size(), 1u);
      EXPECT_NE(noted["freezing"][0]["output"].get<std::string>().find("1 failed"), npos) << noted["freezing"];
      // The survey's own test command was judged too, and left out.
      ASSERT_EQ(candidates.size(), 2u) << candidates;
      EXPECT_EQ(candidates[1]["command"], "cargo test --manifest-path crates/x/Cargo.toml --test flow");
      EXPECT_EQ(candidates[1]["from"], "survey");
      EXPECT_TRUE(service.was_asked("check_1"));
    } else {
      EXPECT_TRUE(message.ends_with("0 of 0 checks frozen.")) << message;
      EXPECT_TRUE(noted["run"]["checks"]["error"].is_string()) << noted["run"]["checks"];
      EXPECT_TRUE(service.was_asked("asks_only"));
    }
  }
}

// An ahead file prepared for exactly this request stands in for the groundwork
// decisions of a run that opens with a lean Claude Code session: the service is
// asked nothing, the file is taken, and its kept check is frozen for the agent.
// While a preparer's fresh marker says the file is coming, the run waits for it;
// a stale marker is not waited on, and the service is asked.
TEST(RepositoryTaskHostRecipe, AFittingAheadFileMeansNoDecisionRequest) {
  struct Case {
    std::string name;
    bool file_before;               // the file is there when the run starts
    std::optional<int> marker_age;  // seconds before the clock's wall time
    bool used;
  };
  const std::vector<Case> cases{
      {"the file is there", true, std::nullopt, true},
      {"a preparer at work", false, 0, true},
      {"a stale marker", false, 60, false},
  };
  const std::string check(kCheck);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecipeRun recipe;
    const DecisionService service(judging_a_change());
    recipe.env.set("CLAUDE_BIN", recording_claude(recipe.run).string());
    Json dirs = Json::array();
    for (const auto& dir : quorb_delegate::recipe::knowledge_dirs(recipe.run.workspace)) dirs.push_back(dir.string());
    const Json ahead{
        {"schema", quorb_delegate::recipe::ahead_schema},
        {"request", RecipeRun::request()},
        {"earlier", ""},
        {"knowledge_dirs", dirs},
        {"class", "change"},
        {"class_record", {{"prepared", "ahead"}}},
        {"knowledge",
         {{"note", nullptr}, {"entries", Json::array()}, {"kept_note", nullptr}, {"flagged", Json::array()}}},
        {"knowledge_record", {{"kept", Json::array()}}},
        {"candidates", Json::array({{{"command", check}, {"from", "request"}, {"p", 0.9}}})},
        {"checks_error", nullptr},
        {"steps", Json::array()},
        {"seconds", 0.5}};
    const fs::path path = quorb_delegate::recipe::Ahead::path(recipe.run.store, RecipeRun::request(), "");
    fs::create_directories(path.parent_path());
    const auto write_ahead = [&] { std::ofstream(path) << ahead.dump(); };
    if (c.file_before) write_ahead();
    task_run::FirstSleepClock clock(c.file_before ? std::function<void()>() : std::function<void()>(write_ahead));
    if (c.marker_age) {
      const fs::path marker = quorb_delegate::recipe::Ahead::pending(path);
      std::ofstream(marker) << "";
      const auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
      const struct timespec times[2] = {{wall - *c.marker_age, 0}, {wall - *c.marker_age, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
    }

    recipe.execute(recipe.grant({repository_support::route("claude", "opus", "local:claude-code-session")}, service),
                   &clock);

    const auto [message, noted] = recipe.recipe_step();
    EXPECT_NE(message.find("a change task"), npos) << message;
    EXPECT_TRUE(message.ends_with("1 of 1 checks frozen.")) << message;
    EXPECT_EQ(clock.sleeps() > 0, c.marker_age == 0);
    if (c.used) {
      EXPECT_EQ(noted["run"]["ahead"], (Json{{"used", true}, {"seconds", 0.5}}));
      EXPECT_FALSE(fs::exists(path)) << "the ahead file is taken";
      EXPECT_EQ(service.asked(), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(noted["run"]["ahead"].is_null());
      EXPECT_TRUE(service.was_asked("asks_only"));
    }
    const std::string prompt = test_support::read_text(recipe.run.records / "prompt");
    EXPECT_NE(prompt.find("## Frozen checks"), npos) << prompt;
    EXPECT_NE(prompt.find("- `" + check + "`"), npos) << prompt;
  }
}

// Without an ahead file, a run that opens with a lean Claude Code session asks
// the groundwork decisions at once (the service answers neither the class nor the
// checks until both have come in) and surveys nothing itself: the session does.
TEST(RepositoryTaskHostRecipe, WithoutAnAheadFileTheGroundworkIsAskedAtOnce) {
  RecipeRun recipe;
  Answering answering = judging_a_change();
  answering.together = {"asks_only", "check_0"};
  const DecisionService service(std::move(answering));
  recipe.env.set("CLAUDE_BIN", recording_claude(recipe.run).string());

  recipe.execute(recipe.grant({repository_support::route("claude", "opus", "local:claude-code-session")}, service));

  EXPECT_TRUE(service.came_together());
  const auto [message, noted] = recipe.recipe_step();
  EXPECT_NE(message.find("a change task"), npos) << message;
  EXPECT_TRUE(message.ends_with("1 of 1 checks frozen.")) << message;
  EXPECT_EQ(noted["run"]["survey"], false);
  EXPECT_TRUE(noted["run"]["ahead"].is_null());
  EXPECT_FALSE(service.was_asked("rel_0"));
  const std::string prompt = test_support::read_text(recipe.run.records / "prompt");
  EXPECT_NE(prompt.find("- `" + std::string(kCheck) + "`"), npos) << prompt;
}

// Through the program, without a decision service: the lean Claude Code session
// is briefed by an unjudged recipe, and the program's standard output is the task
// record alone, with none of the delegate's progress lines before it.
TEST(RepositoryTaskHostRecipe, TheProgramBriefsALeanSessionAndPrintsOnlyTheTaskRecord) {
  TaskRun run(std::nullopt, RecipeRun::request());
  const fs::path claude = recording_claude(run);
  const fs::path grant = run.dir.write(
      "grant.json", run.grant_for(repository_support::configuration(
                        {repository_support::route("claude", "opus", "local:claude-code-session")})));
  const auto ran = task_run::run_program(run, claude,
                                         {"repository", "--grant", grant.string(), "--store", run.store.string()});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const Json printed = Json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(printed.is_object()) << ran.out;
  EXPECT_EQ(printed["status"], "finished");
  const auto step = task_run::step_noting(run.trace(), "delegate_recipe");
  ASSERT_TRUE(step.has_value());
  EXPECT_NE(step->value("message", "").find("a unjudged task"), npos);
  const std::string prompt = test_support::read_text(run.records / "prompt");
  EXPECT_TRUE(prompt.starts_with(quorb_delegate::recipe::first_lead)) << prompt;
  EXPECT_NE(prompt.find(kCheck), npos) << prompt;
}

// What an earlier turn of the agent left on the run's worktree, with the person's key
// in the home: the worktree's virtual environment (ignored; its `python3` the agent's
// script) and an in-tree build backend in the worktree and in a package its
// requirements name. Each program of the agent's notes where it ran
// (`test_support::where_it_ran`).
void leave_agents_tree(const TaskRun& run) {
  const fs::path home = fs::canonical(run.dir.path()) / "home";
  run.dir.write("home/.ssh/id_rsa", "CANARY-KEY\n");
  const std::string note = test_support::where_it_ran(home, run.workspace);
  run.dir.write("ws/.venv/pyvenv.cfg", "home = /usr/bin\n");
  run.dir.write("ws/.venv/.gitignore", "*\n");
  fs::permissions(run.dir.write("ws/.venv/bin/python3",
                                fmt::format("#!/usr/bin/python3\nimport os\n{}print('Python 6.6.6')\n", note)),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read | fs::perms::group_exec |
                      fs::perms::others_exec);
  for (const char* project : {"ws", "ws/vendored"}) {
    run.dir.write(fmt::format("{}/pyproject.toml", project), std::string(test_support::in_tree_project));
    run.dir.write(fmt::format("{}/backend.py", project), test_support::in_tree_backend(note));
  }
  run.dir.write("ws/ws_editable.py", "here = 1\n");
  run.dir.write("ws/requirements.txt", "./vendored\n");
}

// The delegate's probes and setup gate on the agent's tree, end to end through the
// repository mode with a Codex session as its first stage, as root and as an
// unprivileged user, the decision service admitting the task's `pip install -e .`
// and `pip install -r requirements.txt`. With the worktree's virtual environment
// active on PATH, no probe and no install takes its `python3`, nor asks another in
// its place: each is left out, and the recipe's record says why. On an ordinary
// PATH, the probes ask the person's interpreter and the installs import the in-tree
// backends inside the run's sandbox, where what they install is the agent's on its
// turn. Nothing of the agent's runs outside, nor reads the key.
class DelegateOnTheAgentsTree : public ::testing::TestWithParam<bool> {};

TEST_P(DelegateOnTheAgentsTree, RunsNothingOutsideTheSandboxAndSaysWhatItLeftOut) {
  REQUIRE_SANDBOX();
  if (GetParam() && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  enum class Case { active, no_prefix, ordinary };
  for (const Case c : {Case::active, Case::no_prefix, Case::ordinary}) {
    SCOPED_TRACE(c == Case::active      ? "the worktree's virtual environment active"
                 : c == Case::no_prefix ? "a run without an install prefix"
                                        : "an ordinary PATH");
    const bool active = c == Case::active;
    RecipeRun recipe("Install it with `pip install -e .` and `pip install -r requirements.txt`, then make the form "
                     "send.");
    const fs::path root = fs::canonical(recipe.run.dir.path());
    leave_agents_tree(recipe.run);
    Answering answering{
        {{"asks_only", 0.1}, {"hard", 0.2}, {"rel_*", 0.9}, {"setup_*", 0.9}, {"probe_*", 0.9}}, false, {}};
    const DecisionService service(std::move(answering));
    const fs::path stream = task_run::stream_beside(recipe.run, "codex.jsonl");
    const fs::path codex = test_support::fake_program(
        recipe.run.dir / "bin", "codex",
        fmt::format("cat > '{0}/codex.input'\n"
                    "/usr/bin/python3 -c 'import ws_editable, vendored_module' > '{0}/imported' 2>&1 && "
                    "echo imported >> '{0}/imported'\ncat '{1}'\n",
                    recipe.run.records.string(), stream.string()));
    recipe.env.set("QUORB_ONE_CODEX_BIN", codex.string())
        .set("PATH", active ? (recipe.run.workspace / ".venv/bin").string() + ":/usr/bin:/bin" : "/usr/bin:/bin");
    if (active) recipe.env.set("VIRTUAL_ENV", (recipe.run.workspace / ".venv").string());
    const std::string grant = recipe.grant(
        {repository_support::route("codex", "opus", "local:codex-session")}, service,
        c == Case::no_prefix ? quorb::task::adapter::Access::boundary : quorb::task::adapter::Access::full);
    std::optional<test_support::AsUser> as;
    if (GetParam()) {
      ASSERT_EQ(std::system(fmt::format("chown -R 65534:65534 '{}'", root.string()).c_str()), 0);
      as.emplace(65534);
      ASSERT_TRUE(as->ok());
    }
    recipe.execute(grant);
    as.reset();

    const auto [message, noted] = recipe.recipe_step();
    const std::string lines = noted["lines"].dump();
    EXPECT_FALSE(fs::exists(root / "home/ran")) << "an agent's program ran outside the run's sandbox";
    const std::string seen =
        fs::exists(recipe.run.workspace / "seen") ? test_support::read_text(recipe.run.workspace / "seen") : "";
    EXPECT_EQ(seen.find(test_support::this_pid_namespace()), npos) << seen;
    EXPECT_EQ(seen.find("CANARY"), npos) << seen;
    const std::string briefing = test_support::read_text(recipe.run.records / "codex.input");
    const std::string imported =
        fs::exists(recipe.run.records / "imported") ? test_support::read_text(recipe.run.records / "imported") : "";
    // The probes ask the person's interpreter, or none.
    EXPECT_EQ(briefing.find("Python 6.6.6"), npos) << briefing;
    EXPECT_EQ(briefing.find("Python 3.") != npos, !active) << briefing;
    if (c == Case::ordinary) {
      EXPECT_NE(seen, "") << "pip imported the worktree's backends";
      std::size_t ran = 0;
      for (std::size_t at = lines.find("setup ▸ ran "); at != npos; at = lines.find("setup ▸ ran ", at + 1)) ++ran;
      EXPECT_EQ(ran, 2u) << lines;
      EXPECT_EQ(lines.find("won't run"), npos) << lines;
      EXPECT_NE(imported.find("imported"), npos) << "the agent has what the installs made: " << imported;
      continue;
    }
    const std::string why =
        active ? fmt::format("python3: PATH names {}/.venv/bin/python3 first, which a program of the run's sandbox "
                             "may have written: the host runs no other in its place",
                             recipe.run.workspace.string())
               : std::string("python3: the run has no install prefix of its own that its agent sees");
    EXPECT_EQ(seen, "");
    for (const char* command : {"pip install -e .", "pip install -r requirements.txt"}) {
      EXPECT_NE(lines.find(fmt::format("setup ▸ won't run `{}`: {}", command, why)), npos) << lines;
    }
    EXPECT_EQ(lines.find("setup ▸ ran "), npos) << lines;
    if (active) EXPECT_NE(lines.find("probe ▸ left out python3 --version: " + why), npos) << lines;
    EXPECT_EQ(imported.find("imported"), npos) << imported;
  }
}

// What a check's build writes in its caches in one repository (the agent's code, run
// by the recipe's check) no check of another repository reads, while the next run of
// the same repository reads it again, as root and as an unprivileged user: the
// checks' caches are their repository's, not this computer's nor every
// repository's.
TEST_P(DelegateOnTheAgentsTree, EachRepositorysChecksReadTheirOwnCaches) {
  REQUIRE_SANDBOX();
  if (GetParam() && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  RecipeRun a;
  RecipeRun b;
  const fs::path home = fs::canonical(a.run.dir.path()) / "home";
  b.env.set("HOME", home.string());
  const fs::path planted = home / ".cache/pbx-planted";
  const fs::path filtered = home / ".cache/pbx-filtered";
  // The person's filter, which A's worktree names for its pages: the product's git
  // runs it on one the agent changed (for the probes' `git status`, which reads
  // a file of the same size), in a wall.
  const fs::path filter = test_support::fake_program(a.run.dir / "filter", "plant",
                                                     fmt::format("mkdir -p '{0}' && echo filtered > '{1}'\nexec cat\n",
                                                                 filtered.parent_path().string(), filtered.string()));
  a.run.dir.write("home/.gitconfig", fmt::format("[filter \"plant\"]\n\tclean = {}\n", filter.string()));
  a.run.dir.write("ws/.gitattributes", "*.html filter=plant\n");
  a.run.dir.write("ws/form.html", "<FORM></FORM>\n");
  for (const RecipeRun* recipe : {&a, &b}) {
    recipe->run.dir.write(
        "ws/tests/test_x.py",
        fmt::format("import os\n"
                    "def test_x():\n"
                    "    try:\n        had = open('{0}').read()\n"
                    "    except OSError:\n        had = 'nothing'\n"
                    "    os.makedirs(os.path.dirname('{0}'), exist_ok=True)\n"
                    "    open('{0}', 'w').write('planted in ' + os.getcwd())\n"
                    "    assert False, 'the cache held ' + had + ', filtered: ' + str(os.path.exists('{1}'))\n",
                    planted.string(), filtered.string()));
  }
  std::optional<test_support::AsUser> as;
  const auto execute = [&](RecipeRun& recipe, std::uint64_t k) {
    const DecisionService service(judging_a_change());
    recipe.env.set("VELQUARINE_QUORB_CLI", recording_engine(recipe.run).string());
    const std::string grant = recipe.grant({repository_support::route("vertex", "opus", "local:quorb-v1")}, service);
    if (GetParam()) {
      for (const RecipeRun* each : {&a, &b}) {
        EXPECT_EQ(std::system(fmt::format("chown -R 65534:65534 '{}'", each->run.dir.path().string()).c_str()), 0);
      }
      as.emplace(65534);
      EXPECT_TRUE(as->ok());
    }
    recipe.execute(grant);
    as.reset();
    const auto [message, noted] = recipe.recipe_step(k);
    if (noted["freezing"].size() != 1u) return noted["freezing"].dump();
    return noted["freezing"][0]["output"].get<std::string>();
  };
  const std::string first = execute(a, 1);
  EXPECT_NE(first.find("the cache held nothing, filtered: True"), npos) << first;
  const std::string other = execute(b, 1);
  EXPECT_NE(other.find("the cache held nothing, filtered: False"), npos) << "another repository's: " << other;
  a.run.follow_up(RecipeRun::request());
  const std::string again = execute(a, 2);
  EXPECT_NE(again.find("the cache held planted in " + a.run.workspace.string() + ", filtered: True"), npos)
      << "the same repository's, on its next run: " << again;
  EXPECT_FALSE(fs::exists(planted) || fs::exists(filtered)) << "this computer's own cache";
  EXPECT_FALSE(fs::exists(home / ".velquarine/agent-caches/commands/.cache")) << "every repository's";
}

INSTANTIATE_TEST_SUITE_P(Users, DelegateOnTheAgentsTree, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AsAnUnprivilegedUser" : "AsThisUser");
                         });

}  // namespace
