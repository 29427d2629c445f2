// The delegate recipe's prompt framing, checks, workspace fingerprint and watch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>

#include "orwick/client.h"
#include "pellumbrix/repository/recipe.h"
#include "platform/process.h"
#include "repository_support.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/git_apart.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace recipe = pellumbrix::repository::recipe;
using repository_support::RecordingHost;
using repository_support::Json;

RecordingHost recipe_host() {
  return RecordingHost(
      repository_support::configuration({repository_support::route("devin", "swe", "local:devin-acp")}));
}

TEST(RepositoryRecipe, SwitchAndPromptFraming) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only "off" switches the recipe off, with white space trimmed and case ignored, as " oFf\n"
  // shows. Unset, empty, "0" and "offline" leave it on.
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {"", true},
                                         {"0", true},
                                         {"offline", true},
                                         {"off", false},
                                         {"OFF", false},
                                         {" oFf\n", false}}) {
    EXPECT_EQ(recipe::enabled([&](std::string_view) { return c.value; }), c.on) << c.value.value_or("(unset)");
  }
  // The frame splits into the new request and the earlier turns; the blank line and the "new
  // message" lead between them are dropped. Text that merely ends with the request but has no such
  // frame stays whole as the request, with nothing earlier.
  const std::string frame = "This continues an earlier conversation in this repository. Earlier turns, oldest first:\n"
                            "turn one\n\nThe user's new message:\nFix it.";
  EXPECT_EQ(recipe::split_prompt("Fix it.", frame),
            (std::pair<std::string, std::string>{"Fix it.",
                                                 "This continues an earlier conversation in this repository. Earlier "
                                                 "turns, oldest first:\nturn one"}));
  EXPECT_EQ(recipe::split_prompt("Fix it.", "Fix it."), (std::pair<std::string, std::string>{"Fix it.", ""}));
  EXPECT_EQ(recipe::split_prompt("Fix it.", "Other\nFix it."),
            (std::pair<std::string, std::string>{"Other\nFix it.", ""}));
  auto host = recipe_host();
  // Without a recipe the flag alone picks the text: true gives the host's prompt, false its engine
  // prompt.
  EXPECT_EQ(recipe::agent_prompt(nullptr, host, true), host.prompt());
  EXPECT_EQ(recipe::agent_prompt(nullptr, host, false), host.engine_prompt());
}

TEST(RepositoryRecipe, ChecksRunThroughTheHostAndAreNoted) {
  auto host = recipe_host();
  std::vector<pellumbrix_loop::state::CommandResult> results;
  const std::vector<pellumbrix_loop::state::Test> tests{{"a.sh", "./a.sh", true}, {"b.sh", "./b.sh", true}};
  // No command run is scripted yet, so the host refuses. A refusal counts as a failed check with
  // the reason as its output, and the second check still gets its result after the first one
  // fails.
  EXPECT_FALSE(recipe::check(host, tests, "after the turn", results));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].output, "The repository host refused the check: commands are held for this run");
  EXPECT_EQ(host.steps.back().message, "The host ran the frozen checks after the turn: not all pass.");
  // From here any command gives 3,000 characters of output and exit 0. The trace keeps the cut
  // form of that output: its last 2,000 characters behind a notice of what was left out.
  host.command_run = pellumbrix::repository::CommandRun{std::string(3'000, 'z'), 0, 1.0, false};
  EXPECT_TRUE(recipe::check(host, tests, "while the agent worked", results));
  const auto& noted = (*host.steps.back().extensions)["recipe_checks"];
  EXPECT_EQ(noted["when"], "while the agent worked");
  EXPECT_EQ(noted["pass"], true);
  EXPECT_EQ(noted["results"][0]["output"], pellumbrix_loop::state::cut(std::string(3'000, 'z'), 0, 2'000));
  // No checks means a pass, and results is emptied, so a caller doesn't see what an earlier round
  // left there.
  EXPECT_TRUE(recipe::check(host, {}, "after the turn", results));
  EXPECT_TRUE(results.empty());
}

// Returns nothing because gtest's ASSERT macros need a void function; a failure here is reported
// but doesn't by itself end the calling test. args must not be empty, as the message names
// args[0].
void git(const fs::path& folder, std::vector<std::string> args) {
  platform::process::Command command("/usr/bin/git");
  test_support::git_apart(command).arg("-C").arg(folder.string()).args(args);
  // Global settings are shut out so that a developer's own git configuration can't change the
  // result, which is also why the commit below passes its own name and mail.
  command.env("GIT_CONFIG_GLOBAL", "/dev/null").env("PATH", "/usr/bin:/bin");
  auto child = platform::process::spawn(command);
  ASSERT_TRUE(child.has_value());
  auto status = child->reap();
  ASSERT_TRUE(status.has_value() && status->success()) << args[0];
}

TEST(RepositoryRecipe, TheFingerprintFollowsTrackedAndUntrackedChanges) {
  test_support::TempDir dir;
  EXPECT_EQ(recipe::fingerprint(dir.path()), std::nullopt);  // not a repository
  git(dir.path(), {"init", "-q"});
  dir.write("a.txt", "one\n");
  git(dir.path(), {"add", "a.txt"});
  git(dir.path(), {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "first"});
  // A monitor that would run a program of the worktree's choosing stays off.
  git(dir.path(), {"config", "core.fsmonitor", (dir / "monitor.sh").string()});
  dir.write("monitor.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/monitor-ran\"\n");
  fs::permissions(dir / "monitor.sh", fs::perms::owner_all);
  // Taken only after monitor.sh exists, since that is itself an untracked file and would otherwise
  // shift the fingerprint between two looks. Had the monitor run, it would have left monitor-ran
  // beside itself.
  const auto clean = recipe::fingerprint(dir.path());
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(recipe::fingerprint(dir.path()), clean);
  EXPECT_FALSE(fs::exists(dir / "monitor-ran"));
  // The new text is four bytes long like the old one, so a look at sizes alone would miss it.
  dir.write("a.txt", "two\n");
  const auto tracked = recipe::fingerprint(dir.path());
  EXPECT_NE(tracked, clean);
  dir.write("new.txt", "x");
  const auto untracked = recipe::fingerprint(dir.path());
  EXPECT_NE(untracked, tracked);
  // Same name, other content: listing the names of untracked files would not be enough.
  dir.write("new.txt", "xy");
  EXPECT_NE(recipe::fingerprint(dir.path()), untracked);
  // A stop requested beforehand gives no fingerprint though the folder is a valid repository, the
  // same empty value as for a folder that is none.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(recipe::fingerprint(dir.path(), stop.get_token()), std::nullopt);
}

TEST(RepositoryRecipe, TheWatchChecksAStateOnceAfterItHeldStill) {
  auto host = recipe_host();
  platform::clock::ManualClock clock;
  // Traced: 1 is new, 2 is new, the second 2 has held still and is checked and fails, the third 2
  // was checked already, 3 is new, and the second 3 is checked and passes. Six looks with a sleep
  // for each give the six sleeps below.
  std::deque<std::uint64_t> states{1, 2, 2, 2, 3, 3};
  std::vector<std::uint64_t> checked;
  std::uint64_t current = 0;
  recipe::Watch how;
  how.clock = &clock;
  // current remembers the last state handed out, which lets check record what it was run on.
  // Running out of states returns an empty value, and that ends the watch.
  how.fingerprint = [&](std::stop_token) -> std::optional<std::uint64_t> {
    if (states.empty()) return std::nullopt;
    current = states.front();
    states.pop_front();
    return current;
  };
  how.check = [&] {
    checked.push_back(current);
    return current == 3;
  };
  // The result goes out twice, as the return value and through this flag; being atomic, the flag
  // may be read by another thread while the watch runs.
  std::atomic<bool> passed = false;
  EXPECT_TRUE(recipe::watch(host, how, passed, {}));
  EXPECT_TRUE(passed);
  EXPECT_EQ(checked, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(clock.sleeps().size(), 6u);
  EXPECT_EQ(clock.sleeps().front(), std::chrono::seconds(15));

  // A state changed and changed back before it held still is not checked again;
  // once another state was checked, returning to it is.
  states = {2, 2, 3, 2, 2, 3, 3, 2, 2};
  checked.clear();
  // Failing each time keeps the watch going. It compares with the state checked last: the first 2,
  // 2 is checked, 3 passes by too briefly, the next 2, 2 is skipped, 3, 3 is checked, and then 2,
  // 2 counts as new again.
  how.check = [&] {
    checked.push_back(current);
    return false;
  };
  passed = false;
  EXPECT_FALSE(recipe::watch(host, how, passed, {}));  // the fingerprints run out
  EXPECT_FALSE(passed);
  EXPECT_EQ(checked, (std::vector<std::uint64_t>{2, 3, 2}));

  // A cancelled run stops the watch without a check.
  states = {5, 5};
  checked.clear();
  passed = false;
  host.cancel = true;
  EXPECT_FALSE(recipe::watch(host, how, passed, {}));
  EXPECT_TRUE(checked.empty());
  EXPECT_FALSE(passed);
}

// This program's preparer with a loopback Orwick that reads the request as a
// change and keeps its check: the check fails before the change, so it is frozen
// and the agent's text lists it; without a decision service the turn is unjudged
// and still briefed.
TEST(RepositoryRecipe, TheHousePreparerFreezesTheCheckOrwickKeeps) {
  test_support::TempDir home;
  test_support::EnvGuard env;
  // HOME and the knowledge entries point into a temporary folder, calibration is off and the API
  // keys are gone, so the house preparer doesn't depend on the setup of whoever runs the test.
  env.set("HOME", home.path().string())
      .set("VELQUARINE_KNOWLEDGE", (home / "entries").string())
      .set("VELQUARINE_CALIBRATION", "off")
      .unset("OPENAI_API_KEY")
      .unset("OPENROUTER_API_KEY");
  test_support::HttpServer orwick([](const test_support::HttpRequest& request) {
    const Json body = Json::parse(request.body);
    // Low figures for asks_only and hard lead to a plain change, and 0.9 for check_0 keeps the one
    // proposed check. A question not listed gets 0.0, so the lookup can't fail on a name it
    // doesn't know.
    const std::map<std::string, double> yes{{"asks_only", 0.1}, {"hard", 0.2}, {"check_0", 0.9}};
    Json answers = Json::object();
    for (const auto& [name, question] : body["questions"].items()) {
      answers[name] = Json{{"type", "noul"}, {"noul", yes.count(name) ? yes.at(name) : 0.0}, {"selected", "no"}};
    }
    test_support::HttpReply reply;
    reply.body = Json{{"model", "orwick-1.13.0"}, {"usage", {{"input_tokens", 100}}}, {"answers", answers}}.dump();
    return reply;
  });
  auto client = orwick::client::Client::create(orwick::client::Config().api_key("sk-test").base_url(orwick.base()));
  ASSERT_TRUE(client.has_value());
  const std::string check = "python3 -m pytest -q tests/test_x.py";
  const quorb_delegate::recipe::HousePreparer preparer;

  auto host = recipe_host();
  host.task_prompt = "Make `" + check + "` pass.";
  // Keyed by the exact command, which must match the one between the backticks in the prompt. Exit
  // 1 means it fails now, and that is what lets it be frozen.
  host.command_runs[check] = pellumbrix::repository::CommandRun{"1 failed\n", 1, 0.5, false};
  auto prepared = recipe::Recipe::prepare(host, &*client, true, preparer);
  // The length is taken from the briefing itself, since the house preparer's wording decides it;
  // the rest of the line is fixed.
  EXPECT_EQ(prepared.summary(), "Delegate recipe delegate-recipe-v1: a change task; a " +
                                    std::to_string(prepared.prepared.briefing.chars()) +
                                    "-character briefing with 0 knowledge entries; 1 of 1 checks frozen.");
  EXPECT_NE(prepared.text().find("\n## Frozen checks\n"), std::string::npos);
  EXPECT_TRUE(prepared.text().ends_with("- `" + check + "`\n"));
  const Json* noted = host.note("delegate_recipe");
  ASSERT_NE(noted, nullptr);
  EXPECT_EQ((*noted)["run"]["schema"], "velquarine.quorb.delegate-recipe-run.v1");
  EXPECT_EQ((*noted)["run"]["class"]["class"], "change");

  auto unjudged = recipe_host();
  unjudged.task_prompt = host.task_prompt;
  auto plain = recipe::Recipe::prepare(unjudged, nullptr, true, preparer);
  EXPECT_EQ(plain.prepared.request_class, std::nullopt);
  EXPECT_FALSE(plain.has_checks());
  EXPECT_TRUE(plain.text().starts_with(std::string(quorb_delegate::recipe::first_lead)));
}

TEST(RepositoryRecipe, PreparationFreezesTheChecksThatFailNow) {
  auto host = recipe_host();
  // 2,500 characters whose last 2,000 are all b, so the checks further down can tell that the cut
  // keeps the tail and drops the a's.
  const std::string long_output = std::string(500, 'a') + std::string(2'000, 'b');
  host.command_runs["./passes.sh"] = pellumbrix::repository::CommandRun{"ok\n", 0, 0.5, false};
  host.command_runs["./fails.sh"] = pellumbrix::repository::CommandRun{long_output, 1, 1.5, false};
  host.command_runs["./hangs.sh"] = pellumbrix::repository::CommandRun{"", std::nullopt, 300.0, true};
  // "./refused.sh" has no scripted run: the host refuses it.
  repository_support::ScriptedPreparer preparer;
  // One proposal for each outcome: passing, failing, timing out and refused. Their order matters,
  // because the number in a frozen check's name is its place in this list.
  preparer.prepared.checks = {"./passes.sh", "./fails.sh", "./hangs.sh", "./refused.sh"};
  preparer.prepared.lines = {"classified", "probed"};
  preparer.prepared.record = Json{{"steps", 2}};
  preparer.prepared.briefing.text = "Fix the form. " + std::string(1'186, 'x');  // 1,200 characters
  preparer.prepared.knowledge.entries.resize(3);

  auto prepared = recipe::Recipe::prepare(host, nullptr, true, preparer);

  ASSERT_EQ(preparer.inputs.size(), 1u);
  const auto& input = preparer.inputs[0];
  EXPECT_EQ(input.request, "Fix the form.");
  EXPECT_EQ(input.earlier, "");
  EXPECT_EQ(input.workspace, host.checkout());
  EXPECT_EQ(input.knowledge_dirs, std::vector<fs::path>{host.checkout() / ".knowledge"});
  EXPECT_FALSE(input.ahead.has_value());
  EXPECT_TRUE(input.survey);
  EXPECT_FALSE(input.follow_up);

  // The names keep the position among the proposals.
  ASSERT_EQ(prepared.tests.size(), 2u);
  EXPECT_EQ(prepared.tests[0].name, "check-2");
  EXPECT_EQ(prepared.tests[0].script, "./fails.sh");
  EXPECT_EQ(prepared.tests[0].passed_at_freeze, std::optional<bool>(false));
  // The refused fourth proposal is frozen like a failing one, while a check that passes or runs
  // past its deadline is left out.
  EXPECT_EQ(prepared.tests[1].name, "check-4");
  ASSERT_EQ(prepared.results.size(), 2u);
  EXPECT_EQ(prepared.results[0].exit, 1);
  EXPECT_EQ(prepared.results[1].output, "The repository host refused the check: commands are held for this run");
  EXPECT_EQ(host.frozen, (std::vector<std::string>{"./fails.sh", "./refused.sh"}));

  const std::string summary =
      "Delegate recipe delegate-recipe-v1: a unjudged task; a 1200-character briefing with 3 knowledge entries; 2 of "
      "4 checks frozen.";
  EXPECT_EQ(prepared.summary(), summary);
  EXPECT_EQ(host.steps.back().message, summary);
  const Json* noted = host.note("delegate_recipe");
  ASSERT_NE(noted, nullptr);
  EXPECT_EQ((*noted)["run"], (Json{{"steps", 2}}));
  EXPECT_EQ((*noted)["frozen"], (Json{"./fails.sh", "./refused.sh"}));
  EXPECT_EQ((*noted)["lines"], (Json{"classified", "probed"}));
  const Json& freezing = (*noted)["freezing"];
  ASSERT_EQ(freezing.size(), 4u);
  struct Row {
    bool frozen;
    std::string why;
  };
  const std::vector<Row> rows{{false, "already passes, so it can't tell done from not done"},
                              {true, "fails before the change"},
                              {false, "ran past its deadline before the change"},
                              {true, "fails before the change"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(freezing[i]["frozen"], rows[i].frozen) << i;
    EXPECT_EQ(freezing[i]["why"], rows[i].why) << i;
  }
  // The order of the keys is pinned as well as their names, so a new field in the record has to be
  // added here at its place.
  std::vector<std::string> keys;
  for (const auto& [key, value] : freezing[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "exit", "timed_out", "seconds", "frozen", "why", "output"}));
  EXPECT_EQ(freezing[1]["output"], pellumbrix_loop::state::cut(long_output, 0, 2'000));
  EXPECT_TRUE(freezing[1]["output"].get<std::string>().ends_with(std::string(2'000, 'b')));
  EXPECT_NE(freezing[1]["output"], std::string(2'000, 'b'));  // the left-out notice leads
  // A refused command never ran, hence a null exit and zero seconds, though the reason given is
  // the same as for a real failure.
  EXPECT_TRUE(freezing[3]["exit"].is_null());
  EXPECT_EQ(freezing[3]["seconds"], 0.0);

  // The agent's text lists the frozen checks; the cost opens with the spend.
  EXPECT_TRUE(prepared.text().starts_with(preparer.prepared.briefing.text + "\n## Frozen checks\n\n"));
  EXPECT_TRUE(prepared.text().ends_with("\n\n- `./fails.sh`\n- `./refused.sh`\n"));
  // The preparer reported no spend, so the second field stays empty, which differs from a known
  // zero. In the next test 0.5 dollars come out as 500,000 millionths.
  EXPECT_EQ(prepared.cost(), (quorb::task::owner::Cost{0, std::nullopt}));
}

TEST(RepositoryRecipe, PreparationWithoutProposalsFreezesNothing) {
  auto host = recipe_host();
  repository_support::ScriptedPreparer preparer;
  preparer.prepared.briefing.text = "Brief.";
  preparer.prepared.request_class = quorb_delegate::recipe::RequestClass::Hard;
  preparer.prepared.orwick_usd = 0.5;
  auto prepared = recipe::Recipe::prepare(host, nullptr, false, preparer);
  EXPECT_EQ(host.frozen, std::vector<std::string>{});
  EXPECT_TRUE(host.commands.empty());
  const Json* noted = host.note("delegate_recipe");
  ASSERT_NE(noted, nullptr);
  // Both lists are noted as empty arrays, not left out, so "none frozen" can be told from "not
  // recorded".
  EXPECT_EQ((*noted)["freezing"], Json::array());
  EXPECT_EQ((*noted)["frozen"], Json::array());
  EXPECT_EQ(prepared.text(), "Brief.");
  EXPECT_FALSE(prepared.has_checks());
  EXPECT_EQ(prepared.summary(),
            "Delegate recipe delegate-recipe-v1: a hard task; a 6-character briefing with 0 knowledge entries; 0 of 0 "
            "checks frozen.");
  // A hard task lifts grok from medium to high, while devin keeps what was asked for.
  EXPECT_EQ(prepared.effort("grok", "medium"), "high");
  EXPECT_EQ(prepared.effort("devin", "medium"), "medium");
  EXPECT_EQ(prepared.cost(), (quorb::task::owner::Cost{0, 500'000}));
  // Passes with nothing to run, although this host would refuse a command.
  EXPECT_TRUE(prepared.check(host, "after the turn"));
}

// An ahead file is looked for only when a lean Claude Code session opens the run
// and a decision client is present; one that is found serves once.
TEST(RepositoryRecipe, PreparationTakesTheAheadFileOfALeanSessionRun) {
  test_support::TempDir store;
  RecordingHost host(repository_support::configuration({repository_support::route("devin", "swe", "local:devin-acp")}),
                     store.path());
  auto client =
      orwick::client::Client::create(orwick::client::Config().api_key("sk-test").base_url("http://127.0.0.1:9"));
  ASSERT_TRUE(client.has_value());
  repository_support::ScriptedPreparer preparer;
  // The preparer names the path, and store.write below uses the same place in relative form; if
  // the two drift apart, no round finds the file.
  const fs::path ahead = preparer.ahead_path(store.path(), "", "");
  fs::create_directories(ahead.parent_path());
  platform::clock::ManualClock clock;
  struct Case {
    const orwick::client::Client* client;
    bool first_stage;
    bool taken;
  };
  // The first two rounds each miss one condition, the last meets both. The round that takes the
  // file must stay last, because the check after the loop reads its input.
  for (const auto& c : std::vector<Case>{{&*client, true, false}, {nullptr, false, false}, {&*client, false, true}}) {
    // Written anew each round, since a taken file is removed: that is how it serves once.
    store.write("recipe-ahead/next.json", R"({"ahead": 1})");
    preparer.inputs.clear();
    (void)recipe::Recipe::prepare(host, c.client, c.first_stage, preparer, clock);
    ASSERT_EQ(preparer.inputs.size(), 1u);
    EXPECT_EQ(preparer.inputs[0].ahead.has_value(), c.taken);
    EXPECT_EQ(fs::exists(ahead), !c.taken);
    EXPECT_EQ(preparer.inputs[0].orwick.has_value(), c.client != nullptr);
  }
  EXPECT_EQ(preparer.inputs[0].ahead->schema, R"({"ahead": 1})");
  EXPECT_TRUE(clock.sleeps().empty());
}

// A run that must stop ends the wait for an ahead file still being prepared, and
// the preparer learns of it.
TEST(RepositoryRecipe, ACancelledRunStopsTheAheadWait) {
  test_support::TempDir store;
  RecordingHost host(repository_support::configuration({repository_support::route("devin", "swe", "local:devin-acp")}),
                     store.path());
  host.cancel = true;
  auto client =
      orwick::client::Client::create(orwick::client::Config().api_key("sk-test").base_url("http://127.0.0.1:9"));
  ASSERT_TRUE(client.has_value());
  repository_support::ScriptedPreparer preparer;
  // The .pending file tells that an ahead file is on its way, so preparation waits for it in place
  // of going on at once.
  store.write("recipe-ahead/next.pending", "");
  // The clock stands still: only the stop can end the wait.
  test_support::BlockingClock clock;
  // Stamped with the test clock's own time, so that the file looks fresh by that clock rather than
  // by the real one.
  fs::last_write_time(store / "recipe-ahead/next.pending", std::chrono::file_clock::from_sys(clock.wall()));
  (void)recipe::Recipe::prepare(host, &*client, false, preparer, clock);
  ASSERT_EQ(preparer.inputs.size(), 1u);
  EXPECT_FALSE(preparer.inputs[0].ahead.has_value());
  // The stop reaches the preparer through its input, so whatever it does next can end early as
  // well.
  EXPECT_TRUE(preparer.inputs[0].stop.stop_requested());
}

// A handler that takes every update and refuses every request.
struct QuietHandler final : acp_client::client::Handler {
  void update(acp_client::wire::Update) override {}
  acp_client::wire::PermissionAnswer permission(const acp_client::wire::PermissionRequest&) override {
    return acp_client::wire::PermissionAnswer::select("none");
  }
  std::optional<acp_client::client::Deferred> permission_later(const acp_client::wire::PermissionRequest&) override {
    return std::nullopt;
  }
  void notification(std::string_view, const Json&) override {}
  std::variant<Json, acp_client::wire::RpcError> reverse(std::string_view method, const Json&) override {
    return acp_client::wire::RpcError::method_not_found(method);
  }
};

// The prompt ends either by the agent or by the stop it is asked for once the
// watch saw the checks pass or the run must stop; the watch never outlives it.
TEST(RepositoryRecipe, AWatchedPromptEndsOnPassingChecksOrCancellation) {
  // A small agent in shell. take logs one line of input and exits when the input closes; say
  // prints one answer. The three takes read the handshake, the new session and the prompt. The
  // answers carry fixed ids, so they fit only a client that numbers its requests 1, 2, 3.
  constexpr std::string_view opening = R"(set -u
take() { IFS= read -r line || exit 0; printf '%s\n' "$line" >> "$LOG"; }
say() { printf '%s\n' "$1"; }
take
say '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{},"authMethods":[],"agentInfo":{"name":"fake"}}}'
take
say '{"jsonrpc":"2.0","id":2,"result":{"sessionId":"s1"}}'
take
)";
  // Answers only once asked to cancel; the other ends its turn at once.
  const std::string waits =
      std::string(opening) +
      "take\nsay '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"stopReason\":\"cancelled\"}}'\ntake\n";
  // Here the prompt, id 3, is answered at once, while `waits` first takes a fourth line, the
  // cancel. The last take in both keeps the agent alive until its input closes or one more line
  // comes.
  const std::string ends = std::string(opening) +
                           "say '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"stopReason\":\"end_turn\"}}'\ntake\n";
  struct Case {
    std::string name;
    std::string agent;
    bool with_recipe;
    bool checks;     // the recipe froze a check, which passes once the state held still
    bool cancelled;  // the run must stop
    acp_client::wire::StopReason reason;
    bool passed;
  };
  const std::vector<Case> cases{
      {"checks pass", waits, true, true, false, acp_client::wire::StopReason::Cancelled, true},
      {"no checks: the agent ends it", ends, true, false, false, acp_client::wire::StopReason::EndTurn, false},
      {"no recipe, the run cancelled", waits, false, false, true, acp_client::wire::StopReason::Cancelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto program = test_support::fake_program(dir.path(), "agent", c.agent);
    acp_client::session::Opening open;
    // LOG must be given, because set -u ends the script on an unset variable.
    open.spec = {program.string(), {}, dir.path(), {{"PATH", "/usr/bin:/bin"}, {"LOG", (dir / "log").string()}}};
    auto session = acp_client::session::Session::open(open, [] { return false; });
    ASSERT_TRUE(session) << session.error().to_string();
    auto host = recipe_host();
    host.cancel = c.cancelled;
    recipe::Recipe held;
    if (c.checks) held.tests.push_back({"check-1", "./t.sh", false});
    platform::clock::ManualClock clock;
    recipe::Watch how;
    how.clock = &clock;
    // A state that never changes has held still by the second look, so the check can run then. The
    // manual clock spares the test the real wait.
    how.fingerprint = [](std::stop_token) -> std::optional<std::uint64_t> { return 7; };
    int checks = 0;
    how.check = [&checks] {
      ++checks;
      return true;
    };
    QuietHandler handler;
    auto watched = recipe::prompt_watched(std::chrono::seconds(60), std::chrono::seconds(10), *session, "go", host,
                                          handler, c.with_recipe ? &held : nullptr, how);
    ASSERT_TRUE(watched.outcome) << watched.outcome.error().to_string();
    EXPECT_EQ(watched.outcome->stop_reason, c.reason);
    EXPECT_EQ(watched.passed, c.passed);
    // how.check would pass whenever it is called, so the count must stay 0 when nothing is frozen
    // or there is no recipe. Reading the plain int is sound because the watch has ended by the
    // time prompt_watched returns.
    EXPECT_EQ(checks, c.passed ? 1 : 0);
    (void)std::move(*session).close(std::chrono::seconds(5));
  }
}

}  // namespace
