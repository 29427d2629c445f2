// The benchmark run driver without a container engine: the generator builder and
// its labels, the probe's texts, the run's records, and every way `go` ends before
// the model runs (through the program's entry, as a user meets them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "knowledge/bundle_fixtures.h"
#include "knowledge/private_bundle.h"
#include "knowledge/snapshot.h"
#include "pellumbrix/entry.h"
#include "pellumbrix/generator.h"
#include "pellumbrix/go.h"
#include "pellumbrix/options.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "supervise/job.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/http_server.h"
#include "support/killed_child.h"
#include "support/paths.h"
#include "support/process_end.h"
#include "support/temp_dir.h"

namespace go_tests {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Counts matches that don't overlap: each search resumes behind the end of the last match, so "aa"
// is found once in "aaa". The part must not be empty, since an empty one would be found at the
// same place again and the loop would never end.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Json is the ordered variant here, so the keys come back in the order they were inserted. The
// record tests therefore pin the order of the keys as well as their names, and moving a field in a
// record fails them.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The steps depend on their order: the OpenRouter key and the door's address and key are unset at
// first and set only after the cases that need them missing.
TEST(RunGenerator, BuildErrorsAndLabels) {
  test_support::TempDir home;
  test_support::EnvGuard env;
  // With HOME at a temporary folder and CODEX_HOME unset, a Codex login of the user who runs the
  // tests is not picked up. The Codex cases at the end of the test rely on that.
  env.set("HOME", home.path().string())
      .unset("CODEX_HOME")
      .unset("OPENROUTER_API_KEY")
      .unset("VELQUARINE_API_KEY")
      .unset("VELQUARINE_DOOR_URL")
      .set("VERTEX_BASE_URL", "http://127.0.0.1:9/v1")
      .set("VERTEX_TOKEN_FILE", home.write("token", "tok\n").string())
      .set("CLAUDE_BIN", test_support::fake_program(home.path(), "claude", "exit 0").string());

  // Private knowledge is refused by the chain and the door before any login is looked at.
  struct Refusal {
    std::string provider;
    std::string error;
  };
  // In a GeneratorRequest the fourth field says whether private knowledge is in play. It is true
  // for these two rows and for the label rows after them, and false from the OpenRouter cases on.
  for (const auto& c : std::vector<Refusal>{
           {"local",
            "private knowledge delivery through the local chain is not supported: its gateway fallback has no exact "
            "endpoint binding"},
           {"door",
            "private knowledge delivery through the door provider requires an exact endpoint binding and is not "
            "supported by this profile"},
       }) {
    // The door has neither address nor key at this point, so a login check that came first would
    // give another error. Comparing the whole error, not just that there is one, is what pins the
    // order of the checks.
    const auto built = pellumbrix::build_generator("m", {"task", c.provider, "medium", true, {}});
    ASSERT_FALSE(built) << c.provider;
    EXPECT_EQ(built.error(), pellumbrix::Error::refused(c.error));
  }

  struct Label {
    std::string provider;
    std::string model;
    std::string label;
  };
  const std::string claude = (home / "claude").string();
  // A label reads provider, then where the request goes, then the model behind "#". For claude the
  // middle part is the path of the program. The GPT name becomes "opus" there, while "sonnet" is a
  // name claude knows and passes through unchanged.
  for (const auto& c : std::vector<Label>{
           {"vertex", "zai-org/glm-5-maas", "vertex:http://127.0.0.1:9/v1#zai-org/glm-5-maas"},
           {"claude", "gpt-6.1-sol", "claude:" + claude + "#opus"},
           {"claude", "sonnet", "claude:" + claude + "#sonnet"},
       }) {
    // A private bundle does not stop these providers.
    const auto built = pellumbrix::build_generator(c.model, {"task", c.provider, std::nullopt, true, {}});
    ASSERT_TRUE(built) << c.provider << ": " << built.error().message();
    EXPECT_EQ(built->recipients, std::vector<std::string>{c.label});
    // Only a generator built on the local chain has a chain to ask for; for a single provider the
    // pointer is null, so callers have to test it before use.
    EXPECT_EQ(built->generator->chain(), nullptr);
  }

  // OpenRouter without a key, then with one: a bare slug is an OpenAI model.
  EXPECT_FALSE(pellumbrix::build_generator("gpt-6.1-sol", {"task", "openrouter", {}, false, {}}));
  // The request that failed on the line before succeeds once the variable is set, so a missing key
  // must not be remembered from one build to the next.
  env.set("OPENROUTER_API_KEY", "sk-or-test");
  for (const auto& [slug, routed] : std::vector<std::pair<std::string, std::string>>{
           {"gpt-6.1-sol", "openai/gpt-6.1-sol"}, {"google/gemini-3.8-flash", "google/gemini-3.8-flash"}}) {
    const auto built = pellumbrix::build_generator(slug, {"task", "openrouter", {}, false, {}});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->recipients, std::vector<std::string>{"openrouter:https://openrouter.ai/api/v1#" + routed});
  }

  // With no private knowledge in the request the door is allowed. Its label carries fixed words
  // where the vertex label carries an address, so it can't serve to bind a private grant to this
  // endpoint.
  env.set("VELQUARINE_DOOR_URL", "http://127.0.0.1:9").set("VELQUARINE_API_KEY", "key");
  const auto door = pellumbrix::build_generator("google/gemini-3.8-flash", {"task", "door", {}, false, {}});
  ASSERT_TRUE(door) << door.error().message();
  EXPECT_EQ(door->recipients, std::vector<std::string>{"door:unused-for-public-knowledge#google/gemini-3.8-flash"});

  // Codex, and any provider name the parser let through, without a login.
  for (const std::string provider : {"codex", "other"}) {
    const auto codex = pellumbrix::build_generator("openai/gpt-6.1-sol", {"task", provider, {}, false, {}});
    ASSERT_FALSE(codex);
    // Which of the two wordings comes depends on how the login fails to load, so both are
    // accepted. The check after it holds for either: the message has to end with the command that
    // helps.
    EXPECT_TRUE(codex.error().message().starts_with("the Codex login can't be used: ") ||
                codex.error().message() == "no Codex login: can't find ~/.codex/auth.json; run `codex login`")
        << codex.error().message();
    EXPECT_TRUE(codex.error().message().ends_with("; run `codex login`")) << codex.error().message();
  }

  // The process id is part of the key, so two runs of one task in separate processes get different
  // keys, while calls within one process share theirs.
  EXPECT_EQ(pellumbrix::cache_key("t"), fmt::format("pellumbrix-t-{}", ::getpid()));
  // Everything up to the last slash is dropped, and a name without a slash comes back whole.
  EXPECT_EQ(pellumbrix::last_segment("openai/gpt-6.1-sol"), "gpt-6.1-sol");
  EXPECT_EQ(pellumbrix::last_segment("gpt-6.1-sol"), "gpt-6.1-sol");
}

// A lane that answers from a script and never reports a refusal.
class ScriptedLane final : public quorb::local_chain::ChainLane {
 public:
  // The script needs at least one step: generate() takes steps_.size() - 1 as its highest index,
  // which wraps around for an empty vector.
  ScriptedLane(std::string name, std::vector<pellumbrix_loop::models::Generated> steps)
      : name_(std::move(name)), steps_(std::move(steps)) {}
  std::string_view name() const override { return name_; }
  pellumbrix_loop::capacity::Provider book_provider() const override {
    return pellumbrix_loop::capacity::Provider::codex;
  }
  std::string recipient() const override { return "lane:" + name_; }
  pellumbrix_loop::models::Generated generate(std::string_view, std::string_view) override {
    ++calls;
    // The call is counted first, so call n returns step n - 1, and the last step repeats once the
    // script runs out. With two steps, calls 1, 2 and 3 return steps 0, 1 and 1.
    return steps_[std::min(calls - 1, steps_.size() - 1)];
  }
  // The chain still leaves the codex lane in the test below, which shows that a failed action is
  // enough to move on and no capacity refusal has to come with it.
  std::optional<pellumbrix_loop::capacity::Refusal> refusal() override { return std::nullopt; }
  // Public so that the test can read it through a plain pointer after the chain has taken the lane
  // over.
  std::size_t calls = 0;

 private:
  std::string name_;
  std::vector<pellumbrix_loop::models::Generated> steps_;
};

// A failed step costs money and tokens just like a good one. The fixed 10 prompt tokens make the
// total show how many lanes were asked: 20 tokens mean two lanes.
pellumbrix_loop::models::Generated lane_step(bool ok, double usd) {
  pellumbrix_loop::models::Generated g;
  if (ok) {
    g.action = pellumbrix_loop::models::NextAction{};
  } else {
    g.action = std::unexpected(std::string("refused"));
  }
  g.usd = usd;
  g.known_usd = usd;
  g.prompt_tokens = 10;
  return g;
}

TEST(RunGenerator, TheLocalChainMovesOnAndStays) {
  std::vector<std::unique_ptr<quorb::local_chain::ChainLane>> lanes;
  lanes.push_back(std::make_unique<ScriptedLane>("codex", std::vector{lane_step(false, 0.25)}));
  lanes.push_back(std::make_unique<ScriptedLane>("claude", std::vector{lane_step(true, 0.5), lane_step(false, 1.0)}));
  // The vector is moved into the generator next, but the lane itself stays at its address, so this
  // pointer remains good for as long as the generator lives.
  auto* second = static_cast<ScriptedLane*>(lanes.back().get());
  pellumbrix::Generator generator(std::make_unique<quorb::local_chain::LocalGenerator>(
      std::move(lanes), std::nullopt, std::vector<pellumbrix_loop::capacity::Refusal>{}));
  const auto first = generator.generate("s", "p");
  ASSERT_TRUE(first.action.has_value());
  // The failed codex call is charged too: 0.25 + 0.5 = 0.75, and 10 + 10 prompt tokens. The
  // amounts are exact as binary fractions, so comparing doubles for equality works.
  EXPECT_EQ(first.usd, 0.75);
  EXPECT_EQ(first.prompt_tokens, 20u);
  ASSERT_NE(generator.chain(), nullptr);
  EXPECT_EQ(generator.chain()->provider(), "claude");
  // The next step starts on the second lane; its failure stays there.
  const auto next = generator.generate("s", "p");
  EXPECT_FALSE(next.action.has_value());
  // Exactly 1.0 means that codex was not asked again: starting over from the first lane would have
  // added its 0.25.
  EXPECT_EQ(next.usd, 1.0);
  EXPECT_EQ(second->calls, 2u);
  EXPECT_EQ(generator.chain()->current(), 1u);

  // A chain without lanes is a valid state: it answers with an error text and no cost, and must
  // not index into its empty list.
  pellumbrix::Generator empty(std::make_unique<quorb::local_chain::LocalGenerator>(
      std::vector<std::unique_ptr<quorb::local_chain::ChainLane>>{}, std::nullopt,
      std::vector<pellumbrix_loop::capacity::Refusal>{}));
  const auto none = empty.generate("s", "p");
  EXPECT_EQ(none.action.error(), "No admitted model provider has capacity.");
  EXPECT_EQ(none.usd, 0.0);
}

// The probe run by a real shell: the tools it finds under "Tools:", and a container
// with none of them said so, never an empty heading.
TEST(RunProbe, EnvironmentTextAndCommand) {
  test_support::TempDir bin;
  // These three are linked because the probe's command needs them. They are no tools of its
  // "Tools:" list, so the first probe has none to report even on a machine that has git or python3
  // installed.
  for (const char* program : {"id", "ls", "head"}) {
    fs::create_symlink(fs::path("/usr/bin") / program, bin / program);
  }
  const auto probe = [&] {
    platform::process::Command command("/bin/sh");
    // The environment is emptied and PATH names just the test's folder, so the machine's own tools
    // stay out of sight. The shell is given by its full path for the same reason.
    command.args(std::vector<std::string>{"-c", std::string(pellumbrix::probe_command)})
        .env_clear()
        .env("PATH", bin.path().string());
    auto job = supervise::job::Job::from_command(std::move(command));
    job.limits = supervise::Limits::within(std::chrono::seconds(60));
    return job.run().out.text;
  };
  EXPECT_TRUE(probe().ends_with("\nTools: none of python3, pip, node, npm, cargo, go, gcc, make, git\n")) << probe();
  // The lambda starts a new shell at each call, so the second probe finds the program added here.
  // Its output follows the tool's name on one line, and the sentence about none goes.
  test_support::fake_program(bin.path(), "git", "echo 'git version 2.39.5'");
  EXPECT_TRUE(probe().ends_with("\nTools:\ngit: git version 2.39.5\n")) << probe();
  // The probe's output is trimmed at both ends: "  out\n" becomes "out".
  EXPECT_EQ(pellumbrix::environment_text("none", "/app", "  out\n"),
            "The task runs in a Linux container with no network access. Commands run in /app.\n\nout");
  // With empty output the text still ends in the blank line that would have set it apart.
  EXPECT_EQ(pellumbrix::environment_text("bridge", "/w", ""),
            "The task runs in a Linux container with network access. Commands run in /w.\n\n");
  // The network name is compared with its case: "None" is not "none" and is described as having
  // access.
  EXPECT_EQ(pellumbrix::environment_text("None", "/w", "x"),
            "The task runs in a Linux container with network access. Commands run in /w.\n\nx");
}

TEST(RunRecords, StartedSummaryAndVerified) {
  pellumbrix::Options options;
  options.task = "hello";
  options.kb = "off";
  // Without an effort the record must still hold the key, with null as its value.
  options.effort.reset();
  pellumbrix::KnowledgeState knowledge;
  knowledge.decision = Json{{"base_url", "http://127.0.0.1:9"}, {"model", "orwick-latest"}};
  // The facts, and the Finish further down, hold pointers to objects of this test and own nothing,
  // so those objects have to outlive the calls that build the records.
  const pellumbrix::RunFacts facts{"none", &knowledge};

  const Json started = pellumbrix::started_event(options, facts);
  // Any reader of events.jsonl sees this list of keys, whatever the options: a value that is
  // unknown or turned off is written as null and its key is not left out.
  EXPECT_EQ(keys_of(started), (std::vector<std::string>{"event",
                                                        "task",
                                                        "model",
                                                        "provider",
                                                        "effort",
                                                        "limits",
                                                        "network",
                                                        "prompt",
                                                        "questions",
                                                        "questions_file",
                                                        "route",
                                                        "route_file",
                                                        "dispute_file",
                                                        "conform_file",
                                                        "coverage_file",
                                                        "requirements_file",
                                                        "credible_file",
                                                        "target_file",
                                                        "strong_model",
                                                        "route_when",
                                                        "kb",
                                                        "kb_trust",
                                                        "knowledge_source",
                                                        "retrieval_mode",
                                                        "decision",
                                                        "knowledge_file",
                                                        "knowledge_entries"}));
  EXPECT_EQ(started["effort"], nullptr);
  EXPECT_EQ(started["network"], "none");
  // Null and not 0: with the knowledge base off there is nothing to count, which is a different
  // thing from an empty base.
  EXPECT_EQ(started["knowledge_entries"], nullptr);
  EXPECT_EQ(started["retrieval_mode"], "off");
  EXPECT_EQ(started["route_when"], "never");
  EXPECT_EQ(started["kb_trust"], "own");
  // Only that these fields are filled is checked, so their contents can change without touching
  // this test.
  for (const char* key : {"questions_file", "route_file", "knowledge_file", "target_file"}) {
    EXPECT_FALSE(started[key].get<std::string>().empty()) << key;
  }

  pellumbrix::tbench::Task task;
  task.separate_verifier = true;
  pellumbrix_loop::state::State state;
  // An oracle entry holds a file name and its script, among other things. The summary lists just
  // the name, which is why "exit 0" does not show up in the expected array below.
  state.oracle.push_back({"check_a.sh", "exit 0", std::nullopt});
  pellumbrix_loop::run::Outcome outcome;
  // An unknown verdict has a reason in place of a reward. Both records must carry the reward as
  // null together with that reason, so that a run that was not graded can't be read as one that
  // scored 0.
  const auto verdict = pellumbrix::tbench::Verdict::unknown("no reward file", "output");
  const pellumbrix::Finish finish{&task, "box", "img", &state, &outcome, &verdict, std::nullopt};
  const Json summary = pellumbrix::summary(options, facts, finish);
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"task",
                                                        "model",
                                                        "effort",
                                                        "outcome",
                                                        "reward",
                                                        "verifier_output",
                                                        "rewards",
                                                        "reward_unknown_because",
                                                        "container",
                                                        "image",
                                                        "compose",
                                                        "verifier",
                                                        "acceptance_tests",
                                                        "frozen_at",
                                                        "gates",
                                                        "oracle_checks",
                                                        "test_results",
                                                        "dropped_tests",
                                                        "kb",
                                                        "kb_trust",
                                                        "knowledge_source",
                                                        "retrieval_mode",
                                                        "decision",
                                                        "knowledge_assisted",
                                                        "provider",
                                                        "local_provider",
                                                        "cost_basis",
                                                        "cost_bases",
                                                        "retrieval"}));
  EXPECT_EQ(summary["reward"], nullptr);
  EXPECT_EQ(summary["reward_unknown_because"], "no reward file");
  EXPECT_EQ(summary["verifier"], "separate");
  EXPECT_EQ(summary["oracle_checks"], Json::array({"check_a.sh"}));
  // The basis is kept for each kind of spending on its own. Embeddings have null here, as the
  // knowledge base is off and no such calls are priced.
  EXPECT_EQ(summary["cost_bases"], (Json{{"model", "list_price"}, {"orwick", "list_price"}, {"embeddings", nullptr}}));
  EXPECT_EQ(summary["retrieval"]["mode"], "off");

  // The dumped text is compared, which fixes the order of the keys and the spelling of null in the
  // line as it stands in the file.
  EXPECT_EQ(pellumbrix::verified_event(verdict).dump(),
            R"({"event":"verified","reward":null,"reward_unknown_because":"no reward file"})");

  // Codex, vertex and claude costs are worked out from list prices, while the other three report
  // what was billed. A new provider needs a row here, as the basis is told apart by name.
  for (const auto& [provider, basis] : std::vector<std::pair<std::string, std::string>>{{"codex", "list_price"},
                                                                                        {"vertex", "list_price"},
                                                                                        {"claude", "list_price"},
                                                                                        {"openrouter", "billed"},
                                                                                        {"door", "billed"},
                                                                                        {"velquarine", "billed"}}) {
    EXPECT_EQ(pellumbrix::cost_basis(provider), basis) << provider;
  }
}

TEST(RunKnowledge, RecipientsFollowTheRoute) {
  using Route = pellumbrix_loop::run::Route;
  // With the route Never the strong model is not called, so "s" sees nothing and is left out. The
  // decision service sees the entries in either case and comes last.
  EXPECT_EQ(pellumbrix::recipients({"m"}, {"s"}, Route::Never, "http://o", "orwick-latest"),
            (std::vector<std::string>{"m", "vantelby:http://o#orwick-latest"}));
  // A label that is already there is not added twice: "m" keeps its first place, "s" follows, and
  // the second "m" is dropped. Private grants are checked against this list, so a missing label
  // would hide a recipient.
  EXPECT_EQ(pellumbrix::recipients({"m"}, {"s", "m"}, Route::Auto, "http://o", "x"),
            (std::vector<std::string>{"m", "s", "vantelby:http://o#x"}));
}

TEST(RunKnowledge, OffAndLexical) {
  test_support::TempDir home;
  test_support::EnvGuard env("HOME", home.path().string());
  env.set("VELQUARINE_KNOWLEDGE", (home / "entries").string());
  fs::create_directories(home / "entries");
  pellumbrix::Options options;
  options.kb = "off";
  const auto off = pellumbrix::set_up_knowledge(options, {"a"}, "http://o", "m");
  ASSERT_TRUE(off) << off.error().message();
  // Turned off, there is no retriever to ask, yet the decision target is still filled in, because
  // the run's records name it either way.
  EXPECT_FALSE(off->retriever);
  EXPECT_EQ(pellumbrix::knowledge_lines(options, *off), "knowledge base: off\n");
  EXPECT_EQ(off->decision->dump(), R"({"base_url":"http://o","model":"m"})");

  options.kb = "on";
  options.kb_lexical = true;
  // An empty folder is no error: the retriever exists and reports 0 entries. The recipients and
  // the decision target play no part in what is printed.
  const auto lexical = pellumbrix::set_up_knowledge(options, {"a"}, "http://o", "m");
  ASSERT_TRUE(lexical) << lexical.error().message();
  EXPECT_EQ(lexical->retrieval_mode, "lexical");
  EXPECT_EQ(pellumbrix::knowledge_lines(options, *lexical),
            fmt::format("knowledge base: 0 entries (admitted) from {}\n"
                        "knowledge base: ranked by words alone: lexical retrieval was explicitly requested\n",
                        (home / "entries").string()));

  // Synced entries of other authors and the ones that did not verify.
  pellumbrix::KnowledgeState synced;
  // This state is put together by hand, with no sync behind it, to reach the lines that only
  // synced entries produce. The total of 3 includes the 2 synced ones; the numbers are not added
  // up.
  knowledge::Base base;
  base.entries.resize(3);
  synced.retriever = knowledge::search::Retriever::lexical(std::move(base), "no embedding key");
  synced.synced = 2;
  synced.authors = 1;
  synced.skipped = {"entry x: bad signature"};
  options.kb = "candidates";
  // With the option off, the reason in the last line has to come from the retriever, which was
  // given "no embedding key" above. Left on, the test could not tell the two sources apart.
  options.kb_lexical = false;
  options.kb_trust.mode = knowledge::remote::Trust::Listed;
  EXPECT_EQ(pellumbrix::knowledge_lines(options, synced),
            fmt::format("knowledge base: 3 entries (admitted and candidate) from {}, 2 of them synced from 1 other "
                        "authors (trust listed)\n"
                        "knowledge base: skipped a synced entry that didn't verify: entry x: bad signature\n"
                        "knowledge base: ranked by words alone: no embedding key\n",
                        (home / "entries").string()));

  options.kb = "candidates";
  // The snapshot goes with "candidates" because a pinned snapshot under plain admission is refused
  // with other words, as a case of ErrorsBeforeTheRunDirectory shows.
  options.kb_snapshot = (home / "snap.json").string();
  EXPECT_EQ(pellumbrix::set_up_knowledge(options, {}, "u", "m").error().message(),
            "No such file or directory (os error 2)");
}

// ---- `go` through the entry, up to the containers ----

struct Outcome {
  // What one call of the program's entry left behind: its exit code and the text of both streams.
  int status;
  std::string out;
  std::string err;
};

class GoTest : public testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::EnvGuard env;

  void SetUp() override {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tasks");
    const fs::path fixture = fs::path(test_support::source_dir) / "tests/pellumbrix/tbench/tasks/shared-task";
    // The fixture is copied and renamed to "hello", so a test may rewrite its task files, as the
    // one with the network "none" does, without touching the source tree.
    fs::copy(fixture, dir / "tasks" / "hello", fs::copy_options::recursive);
    // A docker whose images exist and whose projects never come up.
    test_support::fake_program(dir / "bin", "docker",
                               "case \" $* \" in *\" up \"*) echo 'engine down' >&2; exit 1;; esac\nexit 0");
    // PATH holds just the fake's folder, so the scripted docker is the one that is found. Its
    // scripts must then call programs by full path, such as /bin/sleep, and otherwise keep to what
    // the shell has built in. TMPDIR gets a folder of its own so that a test can check what a run
    // left there. Tests that need an answering model or decision service replace the two
    // addresses.
    env.set("HOME", (dir / "home").string())
        .set("PATH", (dir / "bin").string())
        .set("PELLUMBRIX_TASKS", (dir / "tasks").string())
        .set("VERTEX_BASE_URL", "http://127.0.0.1:9/v1")
        .set("VERTEX_TOKEN_FILE", dir.write("token", "tok\n").string())
        .set("VELQUARINE_DECISIONS_URL", "http://127.0.0.1:9")
        .unset("VANTELBY_API_KEY")
        .unset("OPENROUTER_API_KEY")
        .set("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
  }

  // A docker that logs each call to `log`, lists the container "box" while `held`
  // exists and gives "box-main" as any service's container; `more` adds cases.
  void box_docker(const fs::path& log, const fs::path& held, std::string_view more = {}) const {
    // The shell takes the first case that matches, so "ps --all " has to stand before "ps ", and
    // the cases in `more` come too late to change either. The braces in `more` are not read again
    // by fmt, as it is an argument and not part of the format. The final exit 0 keeps a failed
    // file test from becoming docker's exit code.
    const std::string script = fmt::format(R"SH(printf '%s\n' "$*" >> '{}'
case "$*" in
  "ps --all "*) [ -f '{}' ] && echo box ;;
  "ps "*) echo box-main ;;
{}esac
exit 0
)SH",
                                           log.string(), held.string(), more);
    test_support::fake_program(dir / "bin", "docker", script);
  }
  // A grading check of "hello" under the container name "box", with `more`, its run
  // folder `run_dir` in the test's folder.
  std::vector<std::string> box_check(std::string_view run_dir, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"hello", "--provider",      "vertex",           "--kb",
                                     "off",   "--check-grading", "--container-name", "box"};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--run-dir", (dir / run_dir).string()});
    return args;
  }

  // Runs the entry inside the test's own process, so a signal would hit the test as well. The
  // tests that interrupt or kill a run start the program as a separate process instead.
  Outcome run(std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = pellumbrix::run(args);
    std::fflush(stdout);
    std::fflush(stderr);
    return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  }
};

TEST_F(GoTest, ErrorsBeforeTheRunDirectory) {
  // Any folder that exists will do: it is given as --run-dir at the end of the test, where a run
  // has to refuse it.
  const std::string existing = (dir / "home").string();
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {{"nope", "--provider", "vertex"}, "pellumbrix: no Terminal-Bench task named nope"},
           {{"hello", "--provider", "openrouter"}, "pellumbrix: "},
           {{"hello", "--provider", "local", "--kb", "candidates", "--kb-private", "p.bundle"},
            "pellumbrix: private knowledge delivery through the local chain is not supported"},
           {{"hello", "--provider", "vertex", "--kb", "candidates", "--kb-snapshot", "/nonexistent/s.json"},
            "pellumbrix: No such file or directory (os error 2)\n"},
           {{"hello", "--provider", "vertex", "--kb-snapshot", "/nonexistent/s.json"},
            "pellumbrix: pinned knowledge is not local admission; explicitly use --kb candidates\n"},
           // A task reached by a path, even the same one, is no task name.
           {{"../tasks/hello", "--provider", "vertex"}, "pellumbrix: \"../tasks/hello\" is not a task name"},
           {{(dir / "tasks/hello").string(), "--provider", "vertex", "--check-grading"},
            fmt::format("pellumbrix: \"{}\" is not a task name", (dir / "tasks/hello").string())},
       }) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    // Empty output shows that these errors come before the header line. The run with an existing
    // folder at the end fails later, so its header is already out.
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
  }
  // None of the cases names a run folder, so a run that got too far would have made one here,
  // under the test's HOME.
  EXPECT_FALSE(fs::exists(dir / "home/.velquarine/pellumbrix/runs"));

  // The decision service's route is chosen before anything is printed.
  env.set("VELQUARINE_DECISIONS_URL", "ftp://127.0.0.1:9");
  const auto no_orwick = run({"hello", "--provider", "vertex"});
  EXPECT_EQ(no_orwick.status, 2);
  EXPECT_EQ(no_orwick.err, "pellumbrix: no Orwick: decisions: `base_url` uses the ftp scheme; use http or https\n");
  EXPECT_EQ(no_orwick.out, "");
  // Put back so that the next run gets past the choice of the route and fails at its folder
  // instead.
  env.set("VELQUARINE_DECISIONS_URL", "http://127.0.0.1:9");

  // The run folder has to be new: one that exists is refused, so two runs can't mix their records
  // in it.
  const auto r = run({"hello", "--provider", "vertex", "--kb", "off", "--run-dir", existing});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, fmt::format("pellumbrix: can't create new run {}: File exists\n", existing));
  EXPECT_TRUE(r.out.starts_with("pellumbrix · hello · gpt-6.1-sol (effort medium) · no step limit, 60 min, $1.00 · "
                                "network bridge\nknowledge base: off\n"))
      << r.out;
}

// A run whose environment did not come up never ran: its run folder goes.
TEST_F(GoTest, AFailedBringUpLeavesNoRunFolder) {
  // A task that allows no internet runs on the network "none".
  dir.write("tasks/hello/task.toml",
            "artifacts = [\"/app/answer.txt\"]\n\n[environment]\nworkdir = \"/app\"\nallow_internet = false\n\n"
            "[verifier]\ntimeout_sec = 120\n");
  const fs::path run_dir = dir / "runs/one";
  // The docker from SetUp succeeds at every call except those with " up " among their arguments,
  // so starting the project is the step that fails, after the header has been printed and the run
  // folder made.
  const auto r = run({"hello", "--provider", "vertex", "--model", "zai-org/glm-5-maas", "--kb", "off", "--effort",
                      "default", "--run-dir", run_dir.string()});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(r.err.starts_with("pellumbrix: ")) << r.err;
  EXPECT_TRUE(r.out.starts_with("pellumbrix · hello · zai-org/glm-5-maas (effort default) · no step limit, 60 min, "
                                "$1.00 · network none\n"))
      << r.out;
  EXPECT_FALSE(fs::exists(run_dir));
  // The parent folder was made along with the run folder and stays; the clean-up takes only what
  // belongs to this run.
  EXPECT_TRUE(fs::is_empty(dir / "runs"));
}

// A grading check under --keep says that its environment still runs, as a model run
// does; a later run under the same name, which would clear that environment and
// remove it at its end, starts nothing and says how to remove it.
TEST_F(GoTest, AKeptEnvironmentKeepsItsNameFromTheNextRun) {
  const fs::path log = dir / "docker.log";
  // This file stands for the engine's memory of the container. While it is missing the name "box"
  // is free, so the first run can start; the test creates it before the second.
  const fs::path kept = dir / "kept";
  box_docker(log, kept);
  const auto args = [&](std::string_view run_dir) { return box_check(run_dir, {"--keep"}); };
  const auto first = run(args("run-1"));
  EXPECT_TRUE(first.out.ends_with(fmt::format("\nThe environment box is still running (--keep).\nRemove it with "
                                              "`docker compose -p box down --volumes --remove-orphans`, then its "
                                              "folders with `rm -rf {}`.\n",
                                              (dir / "run-1").string())))
      << first.out;
  // The kept environment's folders are with the run's record: once it is taken
  // down, nothing of the run is left in the temporary folder.
  EXPECT_TRUE(fs::is_directory(dir / "run-1/environment/box"));
  // Without --keep the scratch folders would be made here. An empty folder shows that they were
  // placed with the run's record from the start or moved there, with no second copy.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  // Taking an environment down is two calls, the Compose one and the removal of the container by
  // name. With --keep neither of them may be in the log.
  const std::string calls = test_support::read_text(log);
  EXPECT_EQ(calls.find("down --volumes"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("rm -f box"), std::string::npos) << calls;

  // The engine now holds the kept environment.
  dir.write("kept", "");
  // The log is appended to, so the first run's calls have to go before the second run's can be
  // compared as a whole.
  fs::remove(log);
  const auto second = run(args("run-2"));
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err,
            "pellumbrix: the container name box is taken: the container box exists already (an environment kept "
            "with --keep, or another run's); remove it with `docker compose -p box down --volumes "
            "--remove-orphans`, or give this run another --container-name\n");
  EXPECT_EQ(second.out, "");
  EXPECT_FALSE(fs::exists(dir / "run-2"));
  // Two questions and nothing else: is there a container of this name, and does a Compose project
  // of this name have any. A further line would mean that the run touched an environment that
  // isn't its own.
  EXPECT_EQ(test_support::read_text(log),
            "ps --all --format {{.Names}}\nps --all --filter label=com.docker.compose.project=box --format "
            "{{.Names}}\n");
}

// A run killed with SIGKILL once its containers are up leaves its folder of scratch
// folders in the temporary folder, and its containers: the next run takes them down
// and removes the folder before it starts anything, saying so, so that the name the
// killed run held is free again.
TEST_F(GoTest, WhatARunKilledOnceItsContainersWereUpLeftGoesWithTheNextRun) {
  const fs::path log = dir / "docker.log";
  // The fake keeps the container's state in this file: bringing the project up creates it, and
  // either of the two removal calls deletes it. It therefore survives the kill, as a real
  // container would.
  const fs::path up = dir / "box-up";
  // Written under another name and then moved, so once the file is there it holds the whole
  // process id. The shell replaces itself with sleep, so that id is the sleeping process. The file
  // must stay for the second run, whose solution finds it and returns at once instead of sleeping.
  const fs::path solving = dir / "solving";
  // The container is up from `up` to `down`; the first reference solution tells its
  // process id and runs on.
  box_docker(log, up,
             fmt::format("  *\" up --detach --wait\") : > '{0}' ;;\n"
                         "  \"compose -p box down --volumes --remove-orphans\"|\"rm -f box\") /bin/rm -f '{0}' ;;\n"
                         "  *\"(/solution/solve.sh)\"*) [ -f '{1}' ] || {{ echo $$ > '{1}.tmp'; /bin/mv '{1}.tmp' "
                         "'{1}'; exec /bin/sleep 600; }} ;;\n",
                         up.string(), solving.string()));
  const auto args = [&](std::string_view run_dir) { return box_check(run_dir); };
  platform::process::Command command(PELLUMBRIX_BIN);
  command.args(args("run-1"))
      .inherit_env()
      .standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Null)
      .standard_error(platform::process::Stdio::Null);
  auto killed = platform::process::spawn(command);
  ASSERT_TRUE(killed) << killed.error().message();
  // The result is checked only after the run has been killed and reaped, so a failed wait doesn't
  // leave the program running behind the test.
  const bool solving_started = test_support::wait_for_file(solving);
  ::kill(killed->id(), SIGKILL);
  (void)killed->reap();
  // Beyond this point the file can be read for its process id. The test ends the sleeping fake
  // itself, as SIGKILL gave the run no chance to do it.
  ASSERT_TRUE(solving_started);
  ::kill(std::stoi(test_support::read_text(solving)), SIGKILL);
  // These two are conditions and not results: without a folder and a container left behind, the
  // next run would have nothing to clear and the checks below would prove nothing.
  ASSERT_EQ(test_support::entries_named(dir / "tmp", "pellumbrix-compose-").size(), 1u);
  ASSERT_TRUE(fs::exists(up));

  fs::remove(log);
  const auto next = run(args("run-2"));
  EXPECT_NE(next.out.find("removed the environment box, which a killed run left\n"), std::string::npos) << next.out;
  // The clean-up has to come before the check of the name; the other way round, the container left
  // by the killed run would count as taken.
  EXPECT_EQ(next.err.find("is taken"), std::string::npos) << next.err;
  const std::string calls = test_support::read_text(log);
  // The order matters: the main container is looked up and the log folders are given to the
  // current user while it still runs, since files written by root could otherwise not be deleted
  // from outside. Then the project goes, and last comes the question whether the name is free. In
  // the format string four braces stand for two.
  EXPECT_TRUE(calls.starts_with(fmt::format(
      "ps --filter label=com.docker.compose.project=box --filter label=com.docker.compose.service=main --format "
      "{{{{.Names}}}}\nexec -u root box-main sh -c chown -R {}:{} /logs/verifier /logs/agent /logs/artifacts "
      "2>/dev/null; true\ncompose -p box down --volumes --remove-orphans\nrm -f box\nps --all --format "
      "{{{{.Names}}}}\n",
      ::geteuid(), ::getegid())))
      << calls;
  // Neither the killed run's scratch folder nor the second run's own is left.
  EXPECT_EQ(test_support::entries_named(dir / "tmp", "pellumbrix-compose-"), std::vector<fs::path>{});
}

TEST_F(GoTest, APrivateInputKeepsTheRunDirectoryToItsOwner) {
  // The environment comes up; the model refuses every call, so the run's record is
  // all there is to look at.
  test_support::fake_program(dir / "bin", "docker",
                             "case \"$*\" in \"ps --all \"*) ;; \"ps \"*) echo box-main ;; esac");
  test_support::HttpServer services([](const test_support::HttpRequest& request) {
    test_support::HttpReply reply;
    if (request.path.ends_with("/kelthorne")) {
      reply.body = R"({"model":"orwick-1.13","answers":{},"usage":{"input_tokens":5,"output_tokens":1}})";
    } else {
      reply.status = 401;
    }
    return reply;
  });
  // Set before any label is worked out: the vertex label contains this address, and the grant made
  // below must name the same labels that the run derives for itself.
  env.set("VERTEX_BASE_URL", services.base() + "/v1").set("VELQUARINE_DECISIONS_URL", services.base());
  // A private entry sealed by author 1 to author 2, whose key the run reads, and a
  // grant for exactly the labels that would see it.
  const std::string reader = bundle_fixtures::signer(2).pubkey();
  std::array<std::uint8_t, 32> recipient{};
  // The key comes as 64 hex digits, two for each of the 32 bytes: byte 0 is read from digits 0 and
  // 1, byte 1 from digits 2 and 3.
  for (std::size_t i = 0; i < 32; ++i)
    recipient[i] = static_cast<std::uint8_t>(std::stoi(reader.substr(2 * i, 2), nullptr, 16));
  auto bundle = knowledge::private_bundle::seal(bundle_fixtures::entry_text("private.entry"),
                                                bundle_fixtures::secret(1), recipient, 10, 20);
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_TRUE(knowledge::snapshot::write_new(dir / "bundle.json", *bundle));
  const fs::path key = dir.write("reader.key", bundle_fixtures::secret_hex(2));
  std::vector<std::string> args = {
      "hello",         "--provider", "vertex", "--kb", "candidates", "--kb-private", (dir / "bundle.json").string(),
      "--kb-key-file", key.string()};
  // Parsing the same arguments gives the models, the effort and the route that the run will use,
  // defaults included, so the labels follow if a default changes. The grant is not among the
  // arguments yet, since it can only be made from these labels.
  auto options = pellumbrix::parse(args);
  ASSERT_TRUE(options) << options.error();
  const pellumbrix::GeneratorRequest request{"hello", "vertex", options->effort, true, {}};
  auto model = pellumbrix::build_generator(options->model, request);
  auto strong = pellumbrix::build_generator(options->strong_model, request);
  auto client = pellumbrix::orwick_client();
  ASSERT_TRUE(model && strong && client);
  // The same function that a run's recipients come from joins the model's labels, those of the
  // strong model if the route may use it, and the decision service's.
  const auto labels = pellumbrix::recipients(model->recipients, strong->recipients, options->limits.route,
                                             client->inner().base_url, client->inner().model);
  auto opened = knowledge::private_bundle::open(*bundle, bundle_fixtures::secret(2));
  ASSERT_TRUE(opened);
  auto grant = knowledge::private_bundle::Disclosure::create(*opened, {labels.begin(), labels.end()});
  ASSERT_TRUE(grant) << grant.error().message();
  ASSERT_TRUE(knowledge::snapshot::write_new(dir / "grant.json", *grant));

  const fs::path run_dir = dir / "runs/private";
  // The order counts: further down the grant's path is replaced as the third argument from the end
  // and the run folder as the last. New arguments belong in front of these.
  args.insert(args.end(), {"--container-name", "box", "--kb-private-grant", (dir / "grant.json").string(), "--run-dir",
                           run_dir.string()});
  const auto r = run(args);
  // The grant was accepted and the environment came up; the 2 comes from the model's refusals. The
  // record is written all the same, which the checks below need.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("pellumbrix: the model could not be reached")) << r.err;
  // Ranking by embeddings would send text to one more service, which the grant does not name, so
  // private input is ranked by words.
  EXPECT_NE(r.out.find("knowledge base: ranked by words alone: private input: embedding disclosure is disabled\n"),
            std::string::npos)
      << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(run_dir.c_str(), &st), 0);
  // The mask drops the file type bits. Owner-only on the folder keeps other users from its files,
  // and the files are checked on their own as well.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The record keeps both the sealed bundle and the grant it was used under, so one can later tell
  // from the run folder what was disclosed and to whom.
  const Json input = Json::parse(test_support::read_text(run_dir / "knowledge-input.json"));
  EXPECT_EQ(input["bundle"], knowledge::private_bundle::to_json(*bundle));
  EXPECT_EQ(input["model_disclosure"], knowledge::private_bundle::to_json(*grant));
  // Every file of the record is its owner's alone.
  for (const char* file : {"knowledge-input.json", "events.jsonl", "summary.json"}) {
    ASSERT_EQ(::stat((run_dir / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // Each event is one line of JSON, and the started event is the first. Only the text before the
  // first newline is parsed, as the whole file is not one JSON value.
  const std::string events = test_support::read_text(run_dir / "events.jsonl");
  const Json started = Json::parse(events.substr(0, events.find('\n')));
  EXPECT_EQ(started["knowledge_source"]["kind"], "private-3188");

  // A grant that leaves out one label refuses the run before anything is made.
  auto partial = knowledge::private_bundle::Disclosure::create(*opened, {labels.front()});
  // This grant names just the first label, the model's, and so lacks at least the decision
  // service's, which is in the list for any route.
  ASSERT_TRUE(partial);
  ASSERT_TRUE(knowledge::snapshot::write_new(dir / "partial.json", *partial));
  args[args.size() - 3] = (dir / "partial.json").string();
  args.back() = (dir / "runs/refused").string();
  const auto refused = run(args);
  EXPECT_EQ(refused.status, 2);
  // The message lists every label the run needs and not only the missing ones, so a new grant can
  // be written from it in one go.
  EXPECT_EQ(refused.err, fmt::format("pellumbrix: private knowledge lacks an exact model disclosure permission; this "
                                     "run shows the entry to {}, so the bundle's grant (kb private-grant FILE "
                                     "--model-recipient LABEL...) must name each of them\n",
                                     fmt::join(labels, ", ")));
  EXPECT_FALSE(fs::exists(dir / "runs/refused"));
}

TEST_F(GoTest, AnInterruptBeforeTheLoopRemovesWhatStarted) {
  // The first docker command tells the test it runs, then waits; Ctrl-C then stops
  // it, the project is taken down and the run ends as interrupted.
  const fs::path fifo = dir / "running";
  // A named pipe lets the test wait without polling: opening either end blocks until the other
  // side opens too.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path log = dir / "docker.log";
  // The call is logged before the wait, and only the "images" command hangs. The commands that
  // take the project down after the interrupt return at once, so the run can finish its clean-up.
  test_support::fake_program(
      dir / "bin", "docker",
      fmt::format("echo \"$*\" >> '{}'\ncase \"$1\" in images) echo up > '{}'; exec /bin/sleep 600;; "
                  "esac\nexit 0\n",
                  log.string(), fifo.string()));
  platform::process::Command command(PELLUMBRIX_BIN);
  command.args(std::vector<std::string>{"hello", "--provider", "vertex", "--kb", "off", "--container-name", "box",
                                        "--run-dir", (dir / "run").string()});
  command.inherit_env()
      .standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Null)
      .standard_error(platform::process::Stdio::Null);
  auto child = platform::process::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    // The byte can only come from the fake docker, so from here on a docker command is known to be
    // running when the signal is sent.
    EXPECT_EQ(::read(fd, &byte, 1), 1);
    ::close(fd);
  }
  ::kill(child->id(), SIGINT);
  const auto status = child->reap();
  ASSERT_TRUE(status);
  // An exit code, and not an end by SIGINT, means that the program handled the signal and left by
  // itself after cleaning up.
  EXPECT_EQ(status->code, std::optional<int>(1));
  const std::string calls = test_support::read_text(log);
  // Both removal calls are made although the project never came up: an interrupted start can't
  // know how much of it exists.
  EXPECT_NE(calls.find("compose -p box down --volumes --remove-orphans\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("rm -f box\n"), std::string::npos) << calls;
  // The run never ran: its folder went with it.
  EXPECT_FALSE(fs::exists(dir / "run"));
}

// An interrupt at any phase of the run, with any of the three signals that mean
// one, ends it the same way: the interrupt's line last, the project taken down, no
// summary, exit code 1, and nothing the run started left running. The fake docker
// hangs at the case's phase and says so in a marker file: a build whose step runs
// in a session of its own (as podman's build steps do), the reference solution, the
// tests of a grading check, and the tests that grade a finished model run.
// Working containers in the fake engine's storage: two of the run's build, one of another's.
constexpr const char* kMine = "a000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kMine2 = "a000000000000000000000000000000000000000000000000000000000000002";
// Its record carries another build's mark. The clean-up lists all the working containers in the
// storage and has to pick its own by that mark, not by their being there.
constexpr const char* kTheirs = "b000000000000000000000000000000000000000000000000000000000000003";

TEST_F(GoTest, AnInterruptAtEveryPhaseEndsTheRunAndStopsWhatItStarted) {
  // The model's reply carries its action as a string inside JSON, so this text is dumped once more
  // below, which adds the quotes and escapes. Its "finished" ends the loop at the first answer and
  // leads straight to grading.
  const std::string finished_action =
      R"({"rationale":"done","commands":[],"view":[],"freeze_tests":false,"expand":[],"finished":true,)"
      R"("reply":"","ask":"none"})";
  test_support::HttpServer services([&](const test_support::HttpRequest& request) {
    test_support::HttpReply reply;
    if (request.path.ends_with("/kelthorne")) {
      reply.body = R"({"model":"orwick-1.13","answers":{},"usage":{"input_tokens":5,"output_tokens":1}})";
    } else {
      reply.body = fmt::format(
          R"({{"id":"g","model":"zai-org/glm-5-maas","choices":[{{"message":{{"content":{}}},"finish_reason":"stop"}}],)"
          R"("usage":{{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}}})",
          Json(finished_action).dump());
    }
    return reply;
  });
  env.set("VERTEX_BASE_URL", services.base()).set("VELQUARINE_DECISIONS_URL", services.base());
  struct Case {
    // Also names the case's folder, output file and run folder, and is put into the fake's script
    // to choose where it hangs, so it must be a plain word.
    std::string phase;
    int signal;
    std::vector<std::string> args;
    std::vector<std::string> markers;  // what the fake writes once it hangs: the ids of the hanging processes
  };
  // The build has two processes to watch, the docker command and the step it started in another
  // session, which a signal to the command's own group would not reach. The last row is the one
  // real model run; the other three only check the grading.
  const std::vector<Case> cases = {
      {"build", SIGTERM, {"--check-grading"}, {"build", "step"}},
      {"solve", SIGHUP, {"--check-grading"}, {"solve"}},
      {"tests", SIGINT, {"--check-grading"}, {"tests"}},
      {"grading", SIGTERM, {"--model", "zai-org/glm-5-maas", "--no-acceptance"}, {"tests"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const fs::path fake = dir / c.phase;
    // A folder for each phase keeps the logs and markers apart, so a marker from an earlier case
    // can't pass for this one's. In the script the most exact "ps" case comes first, as the first
    // match wins. Each working container is written as id and mark with a colon between, which the
    // shell splits again. The final wait keeps the fake docker alive while its step sleeps.
    fs::create_directories(fake);
    // Without the image the project is built; every other call succeeds at once.
    test_support::fake_program(dir / "bin", "docker",
                               fmt::format(R"SH(F='{}'
printf '%s\n' "$*" >> "$F/docker.log"
hang() {{ echo $$ > "$F/$1"; exec /bin/sleep 600; }}
case "$*" in
  "image inspect "*) [ '{}' = build ] && exit 1 ;;
  "ps --all --external --no-trunc --format {{{{.ID}}}}") /bin/ls "$F/storage/overlay-containers" ;;
  "ps --all "*) ;;
  "ps "*) echo box-main ;;
  "info --format json") printf '{{"store":{{"graphDriverName":"overlay","graphRoot":"%s"}}}}' "$F/storage" ;;
  "rm -f "*) /bin/rm -rf "$F/storage/overlay-containers/$3" ;;
  *"--progress plain build")
    # As podman's builder does: a run folder in the temporary folder, and a working
    # container for each step it reached, whose record keeps the build's arguments
    # (this build's mark, from the base document) and which a stopped build leaves
    # behind. Another build's container stays.
    /bin/mkdir -p "$TMPDIR/buildah42"
    for a in "$@"; do case "$a" in */base.json) base=$a ;; esac; done
    mark=$(/bin/grep -o '"PELLUMBRIX_BUILD": "[0-9a-f]*"' "$base" | /bin/grep -o '[0-9a-f]\{{32\}}')
    for c in "{mine}:$mark" "{mine2}:$mark" "{theirs}:0123456789abcdef0123456789abcdef"; do
      d="$F/storage/overlay-containers/${{c%%:*}}/userdata"; /bin/mkdir -p "$d"
      printf '{{"Args":{{"PELLUMBRIX_BUILD":"%s"}}}}' "${{c#*:}}" > "$d/buildah.json"
    done
    /usr/bin/setsid /bin/sh -c 'echo $$ > "$0/step"; exec /bin/sleep 600' "$F" &
    echo $$ > "$F/build"
    wait
    exit 1 ;;
  *"(/solution/solve.sh)"*) [ '{}' = solve ] && hang solve ;;
  *"(/tests/test.sh)"*) hang tests ;;
esac
exit 0
)SH",
                                           fake.string(), c.phase, c.phase, fmt::arg("mine", kMine),
                                           fmt::arg("mine2", kMine2), fmt::arg("theirs", kTheirs)));
    const fs::path out = dir / (c.phase + ".out");
    // The output goes to a file and not a pipe, so nobody has to drain it while the test waits for
    // markers, and it can be shown when a marker never comes.
    const auto out_file =
        std::make_shared<const platform::Fd>(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(out_file->get(), 0);
    const fs::path run_dir = dir / ("run-" + c.phase);
    std::vector<std::string> args = {"hello", "--provider", "vertex",        "--kb", "off", "--container-name",
                                     "box",   "--run-dir",  run_dir.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    platform::process::Command command(PELLUMBRIX_BIN);
    command.args(args).inherit_env().standard_input(platform::process::Stdio::Null).output_to(out_file);
    auto child = platform::process::spawn(command);
    ASSERT_TRUE(child) << child.error().message();
    std::vector<std::unique_ptr<test_support::ProcessEnd>> hanging;
    for (const std::string& marker : c.markers) {
      ASSERT_TRUE(test_support::wait_for_file(fake / marker)) << marker << "\n" << test_support::read_text(out);
      // The shell creates the marker before echo has written to it, so the file's existence alone
      // does not mean that the process id is in it. Hence the second wait, for a whole line.
      const auto lines = test_support::wait_for_lines(fake / marker, 1);
      ASSERT_EQ(lines.size(), 1u) << marker;
      // The watch is set up before the signal is sent, while the process surely runs, so that its
      // end can be checked afterwards.
      hanging.push_back(std::make_unique<test_support::ProcessEnd>(std::stoi(lines.front())));
      EXPECT_TRUE(hanging.back()->watching()) << marker;
    }
    ASSERT_EQ(::kill(child->id(), c.signal), 0);
    const auto status = child->reap();
    ASSERT_TRUE(status);
    // The code is 1 for all three signals and does not depend on which one came. If the program
    // was ended by a signal instead, its number is in the message.
    EXPECT_EQ(status->code, std::optional<int>(1)) << "signal " << status->signal.value_or(0);
    const std::string printed = test_support::read_text(out);
    // During the build no container is up yet, and the line says what goes instead.
    EXPECT_TRUE(printed.ends_with(c.phase == "build"
                                      ? "\nInterrupted; stopping the environment's start and removing what it made.\n"
                                      : "\nInterrupted; removing the container.\n"))
        << printed;
    // A build that fails may be tried again. The one stopped here also ends with a failure, and
    // the run must not mistake its own interrupt for that.
    EXPECT_EQ(printed.find("trying once more"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("grading check: reference solution"), std::string::npos) << printed;
    // A run stopped in the middle of its tests has no reward, so no result line may appear.
    EXPECT_EQ(printed.find(" · reward "), std::string::npos) << printed;
    // Whatever hung was stopped before the program ended, the build's step too.
    for (const auto& process : hanging) EXPECT_TRUE(process->wait(std::chrono::milliseconds(0)));
    const std::string calls = test_support::read_text(fake / "docker.log");
    EXPECT_NE(calls.find("compose -p box down --volumes --remove-orphans\n"), std::string::npos) << calls;
    // A stopped build is never tried again, and what it left goes: its working
    // containers, and its folders with the run's scratch folder.
    EXPECT_LE(occurrences(calls, "--progress plain build\n"), 1u) << calls;
    if (c.phase == "build") {
      // The fake's "rm -f" takes the container's id as its third argument, so each working
      // container has to be removed by a call of its own.
      for (const char* mine : {kMine, kMine2})
        EXPECT_NE(calls.find(fmt::format("rm -f {}\n", mine)), std::string::npos) << calls;
    }
    // Another build's container stays.
    EXPECT_EQ(calls.find(kTheirs), std::string::npos) << calls;
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    // A grading check never ran a model: its run folder goes with it. A model run
    // keeps its record, without a summary.
    EXPECT_EQ(fs::exists(run_dir), c.phase == "grading");
    // These two checks matter most for the grading phase, whose folder is still there: the tests
    // were stopped, so there is no verdict to record and nothing may look like a finished run.
    EXPECT_FALSE(fs::exists(run_dir / "summary.json"));
    EXPECT_EQ(test_support::read_text(run_dir / "events.jsonl").find("\"verified\""), std::string::npos);
  }
}

// A run whose standard output is closed (`| head`, or a `| tee` that Ctrl-C ended)
// ends at its next line as an interrupt ends it, rather than by SIGPIPE with its
// environment left up: the project taken down, exit code 1, and the interrupt's
// line on standard error, since standard output no longer takes it. The fake docker
// holds the reference solution until the test has closed the output, then fails it,
// so that the run has a line to say.
TEST_F(GoTest, AClosedOutputEndsTheRunAsAnInterruptDoes) {
  // The fake's solution blocks on reading this pipe, which gives the test the time to close the
  // run's output at a known point.
  const fs::path release = dir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  test_support::fake_program(dir / "bin", "docker",
                             fmt::format(R"SH(F='{}'
printf '%s\n' "$*" >> "$F/docker.log"
case "$*" in
  "ps --all "*) ;;
  "ps "*) echo box-main ;;
  *"(/solution/solve.sh)"*) echo $$ > "$F/solving"; read -r line < "$F/release"; exit 1 ;;
esac
exit 0
)SH",
                                         dir.path().string()));
  const fs::path run_dir = dir / "run";
  platform::process::Command command(PELLUMBRIX_BIN);
  command
      .args(std::vector<std::string>{"hello", "--provider", "vertex", "--kb", "off", "--container-name", "box",
                                     "--run-dir", run_dir.string(), "--check-grading"})
      .inherit_env()
      .standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  // The fake writes this file from within the solution step, so the environment is up and the run
  // is waiting on docker when the output is closed.
  ASSERT_TRUE(test_support::wait_for_file(dir / "solving"));
  // This has to happen before the solution is released. Otherwise the run's next line could still
  // land in the pipe's buffer and be accepted, and the run would go on.
  child->stdout_pipe.reset();
  {
    const platform::Fd fifo(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fifo.get(), 0);
    // The newline completes the fake's read, and its exit 1 then makes the run print something,
    // which is when it notices that the output is closed.
    ASSERT_EQ(::write(fifo.get(), "\n", 1), 1);
  }
  const auto ended = test_support::error_and_end(*child);
  ASSERT_TRUE(ended);
  const auto& [status, err] = *ended;
  // Death by SIGPIPE would show here as a signal and no exit code, and the two removal calls below
  // would be missing from the log.
  EXPECT_EQ(status.code, std::optional<int>(1)) << "signal " << status.signal.value_or(0) << "\n" << err;
  EXPECT_TRUE(err.ends_with("\nInterrupted; removing the container.\n")) << err;
  const std::string calls = test_support::read_text(dir / "docker.log");
  EXPECT_NE(calls.find("compose -p box down --volumes --remove-orphans\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("rm -f box\n"), std::string::npos) << calls;
}

// `… | head -3` that goes once the container is up, before the loop's first event:
// the run ends as an interrupted one, and its folder, holding only its started line,
// goes with it, so that nothing counts it as a run. The fake docker holds the
// environment's probe until the test has closed the output; the decision service
// never answers, so the loop has no event before the run ends.
TEST_F(GoTest, AClosedOutputBeforeTheLoopLeavesNoRunFolder) {
  // Every request is accepted and then left without an answer, so the model and the decision
  // service can't add an event to the record whichever of them the loop asks first.
  test_support::HttpServer silent([](const test_support::HttpRequest&) {
    test_support::HttpReply reply;
    reply.stall = true;
    return reply;
  });
  env.set("VERTEX_BASE_URL", silent.base() + "/v1").set("VELQUARINE_DECISIONS_URL", silent.base());
  const fs::path release = dir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Commands for the container arrive on standard input, so the fake reads them to the end and
  // looks for the probe's own heading. Other commands pass at once; only the probe is held.
  test_support::fake_program(dir / "bin", "docker",
                             fmt::format(R"SH(F='{}'
printf '%s\n' "$*" >> "$F/docker.log"
case "$*" in
  "ps --all "*) ;;
  "ps "*) echo box-main ;;
  "exec -i "*)
    # A command comes on standard input: the environment's probe is held.
    input=$(/bin/cat)
    case "$input" in *"Working directory"*)
      echo $$ > "$F/probing"; read -r line < "$F/release"; echo "Working directory: /app" ;;
    esac ;;
esac
exit 0
)SH",
                                         dir.path().string()));
  const fs::path run_dir = dir / "run";
  platform::process::Command command(PELLUMBRIX_BIN);
  command
      .args(std::vector<std::string>{"hello", "--provider", "vertex", "--model", "zai-org/glm-5-maas", "--kb", "off",
                                     "--no-acceptance", "--container-name", "box", "--run-dir", run_dir.string()})
      .inherit_env()
      .standard_input(platform::process::Stdio::Null)
      .standard_output(platform::process::Stdio::Pipe)
      .standard_error(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(test_support::wait_for_file(dir / "probing"));
  // The record exists by now. Without this check, the missing folder at the end could also mean
  // that it had never been made.
  ASSERT_TRUE(fs::exists(run_dir / "events.jsonl"));
  // Closed while the probe is held, so the run meets the closed output at its first line after the
  // probe.
  child->stdout_pipe.reset();
  {
    const platform::Fd fifo(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fifo.get(), 0);
    ASSERT_EQ(::write(fifo.get(), "\n", 1), 1);
  }
  const auto ended = test_support::error_and_end(*child);
  ASSERT_TRUE(ended);
  const auto& [status, err] = *ended;
  EXPECT_EQ(status.code, std::optional<int>(1)) << "signal " << status.signal.value_or(0) << "\n" << err;
  EXPECT_TRUE(err.ends_with("\nInterrupted; removing the container.\n")) << err;
  // The folder goes even though events.jsonl was in it: what counts is whether the loop had an
  // event, not whether the folder is empty. In the grading phase of the interrupt test, where the
  // loop had run, it stays.
  EXPECT_FALSE(fs::exists(run_dir));
  EXPECT_NE(test_support::read_text(dir / "docker.log").find("compose -p box down --volumes --remove-orphans\n"),
            std::string::npos);
}

}  // namespace go_tests
