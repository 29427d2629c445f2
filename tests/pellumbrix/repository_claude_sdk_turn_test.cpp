// Claude Code stage turns end to end: the fake `claude`, the real agent client,
// a recording host and a scripted person.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellumbrix/repository/claude_sdk/turn.h"
#include "pellumbrix/repository/recipe.h"
#include "repository_support.h"
#include "route_contract/session/control.h"
#include "support/fake_claude.h"
#include "support/temp_dir.h"

namespace {

namespace sdk = pellumbrix::repository::claude_sdk;
namespace pending = route_contract::pending;
namespace control = route_contract::session::control;
using repository_support::Json;
using repository_support::RecordingHost;
using repository_support::ScriptedBook;

// The shared start of a scripted conversation: initialize is answered, the prompt and a usage
// query arrive, and session "s1" is announced. "as" names a received message so that a later "to"
// can answer it. The steps come without outer brackets or a trailing comma, because run adds the
// brackets and callers join further steps with commas. The session ID matters to the resume tests,
// which compare it with the one they asked for.
std::string opening() {
  return R"({"expect": {"type": "control_request", "subtype": "initialize"}, "as": "init"},
            {"answer": {"to": "init", "response": {"commands": []}}},
            {"expect": {"type": "user"}, "as": "prompt"},
            {"expect": {"type": "control_request", "subtype": "get_usage"}, "as": "usage"},
            {"answer": {"to": "usage", "response": {}}},
            {"print": {"type": "system", "subtype": "init", "session_id": "s1", "uuid": "u0", "cwd": "/w",
                       "tools": [], "mcp_servers": [], "model": "opus", "permissionMode": "default",
                       "slash_commands": [], "apiKeySource": "none", "claude_code_version": "2",
                       "output_style": "default", "agents": [], "skills": [], "plugins": []}})";
}

// One ID serves as both the control request's and the tool use's, and the await step holds the
// script until that request is answered. The command is fixed, so two of these with different IDs
// are identical calls to the gate. The ID is pasted into the JSON unescaped, so keep it to plain
// characters.
std::string bash_request(const std::string& id) {
  return R"({"request": {"id": ")" + id + R"(", "body": {"subtype": "can_use_tool", "tool_name": "Bash",
             "input": {"command": "make deploy"}, "tool_use_id": ")" +
         id + R"("}}}, {"await": ")" + id + R"("})";
}

// The fields are pasted in after a trailing comma, so they must hold at least one complete JSON
// member.
std::string result(const std::string& fields) {
  return R"({"print": {"type": "result", "subtype": "success", "is_error": false, "duration_ms": 1,
             "duration_api_ms": 1, "num_turns": 1, "session_id": "s1", "total_cost_usd": 0.1,
             "usage": {"input_tokens": 3, "output_tokens": 4}, "modelUsage": {}, "permission_denials": [],
             "uuid": "u9", )" +
         fields + "}}";
}

// A saved Claude Code session "s1" of the same route under the account.
control::Native saved_session(std::string session = "s1", std::optional<std::string> account = "acct-1") {
  // The route, adapter, checkout and target repeat those in session_start, so a start that resumes
  // this record agrees with it. Tests vary only the session and the account.
  return control::Native{std::string(control::native_schema),
                         "local",
                         "t1",
                         2,
                         std::move(session),
                         "claude",
                         "opus",
                         "claude-sdk",
                         "/w",
                         "2049:77",
                         std::move(account)};
}

// A session start chosen for `model` in `mode`, under the account.
control::Start session_start(control::Mode mode, std::string model = "opus") {
  control::Start start;
  start.selection = {"claude", std::move(model), std::nullopt};
  start.account = "acct-1";
  control::Request request;
  request.schema = std::string(control::request_schema);
  request.offer = route_contract::digest::digest_of(Json("offer"));
  request.adapter = "claude-sdk";
  request.checkout = "/w";
  request.target = "2049:77";
  request.selection = start.selection;
  request.mode = mode;
  // Only a native resume carries a saved record, and the request names that record by its ID. A
  // test that swaps the record must set request->resume again as well.
  if (mode == control::Mode::NativeResume) {
    start.native = saved_session();
    request.resume = start.native->id();
  }
  start.request = std::move(request);
  return start;
}

// A recipe for a question, for which Claude Code's effort is "low".
pellumbrix::repository::recipe::Recipe question_recipe() {
  pellumbrix::repository::recipe::Recipe recipe;
  recipe.prepared.briefing.text = "Follow the recipe.";
  recipe.prepared.request_class = quorb_delegate::recipe::RequestClass::Question;
  return recipe;
}

// Each run launches the fake program with a script and takes one whole turn through sdk::turn. The
// host, book and services outlive the run, so a second run in the same test acts as the next turn:
// it reads what the test puts in host.earlier and adds to the same steps and effects. A test that
// wants a clean record has to clear them itself.
class ClaudeSdkTurn : public ::testing::Test {
 protected:
  ClaudeSdkTurn() : host(repository_support::configuration({route}), dir.path()) {
    host.wrap = false;
    host.set_checkout(dir.path());
    // Set here rather than in the initialiser list because book is declared after host.
    host.book = book;
    services.person_grace = std::chrono::milliseconds(0);  // stop as soon as the person request waits
    // Any carried answer reads as an approval whatever its words, so no test depends on how the
    // person phrased it.
    services.verdict_of = [](std::string_view) { return sdk::Verdict::approve; };
  }

  pellumbrix::repository::TurnResult run(const std::string& steps,
                                         const pellumbrix::repository::recipe::Recipe* recipe = nullptr) {
    // The fake is a local, so it lives until sdk::turn has returned and its script stays available
    // for the whole turn, including a second launch within it.
    test_support::FakeClaude fake(dir.path() / "fake", "[" + steps + "]");
    std::vector<std::pair<std::string, std::string>> login;
    for (const auto& [name, value] : fake.env()) login.emplace_back(name, value);
    // The fake's environment reaches the program by way of the host's login, the same way real
    // login settings would.
    host.login = login;
    const auto program = fake.install_as(dir.path() / "fake");
    return sdk::turn(program, host, route, recipe, services);
  }
  // Throws if the turn was refused instead of ended, so tests check the alternative first where a
  // refusal is possible. The reference points into the result, which must outlive it.
  static const pellumbrix::repository::Ended& ended(const pellumbrix::repository::TurnResult& result) {
    return std::get<pellumbrix::repository::Ended>(result);
  }

  test_support::TempDir dir;
  // The host's configuration is built from this, so it has to stay declared above host.
  quorb::task::adapter::Route route = repository_support::route("claude", "opus", "local:claude-agent-sdk");
  RecordingHost host;
  std::shared_ptr<ScriptedBook> book = std::make_shared<ScriptedBook>();
  sdk::TurnServices services;
};

TEST_F(ClaudeSdkTurn, AnUnansweredCallAsksAndTheAllowanceRunsOnceNextTurn) {
  std::filesystem::create_directories(dir.path() / "fake");
  book->answers = {std::nullopt};
  // No result is printed in this script: the turn ends because the call goes unanswered, and the
  // fake waits for its input to close.
  auto first = run(opening() + "," + bash_request("tu1") + R"(, {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(first));
  EXPECT_EQ(ended(first).ending(false).first, "asked_approval") << ended(first).error.value_or("");
  EXPECT_TRUE((*ended(first).details)["text"].get<std::string>().starts_with(
      "Claude Code asks to run a command. May it go ahead?"));
  // The loop keeps the last matching note. The pointer leads into host.steps, so the note is
  // copied into host.earlier before the second run adds steps and can move them.
  const Json* note = nullptr;
  for (const auto& step : host.steps) {
    if (step.extensions->contains("claude_sdk_session")) note = &(*step.extensions)["claude_sdk_session"];
  }
  ASSERT_NE(note, nullptr);
  EXPECT_EQ((*note)["session"], "s1");
  // The waiting call is saved with the session, which is what lets the next turn match the
  // person's answer to it.
  ASSERT_FALSE((*note)["pending"].is_null());
  ASSERT_EQ(host.effects.size(), 1U);
  EXPECT_EQ(host.effects[0].kind, "claude_sdk");
  EXPECT_FALSE((*host.effects[0].result)["asked"].is_null());
  const Json* approval = host.note("claude_sdk_approval");
  ASSERT_NE(approval, nullptr);
  EXPECT_TRUE((*approval)["risk"].is_string());

  // The person allowed it once: the next turn resumes, the same call runs once and
  // a second identical call asks again.
  host.earlier["claude_sdk_session"] = *note;
  // The carried allowance covers tu2 without the book, so this denial is left for tu3.
  book->answers = {pending::Answer{pending::Answer::Deny{}}};
  auto second = run(opening() + "," + bash_request("tu2") + "," + bash_request("tu3") + "," +
                    result(R"("result": "Deployed.")") + R"(, {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(second));
  EXPECT_EQ(ended(second).ending(false).first, "model_finished") << ended(second).error.value_or("");
  EXPECT_EQ((*ended(second).details)["text"], "Deployed.");
  EXPECT_EQ((*ended(second).details)["resumed"], true);
  ASSERT_EQ(host.effects.size(), 2U);
  EXPECT_EQ(host.effects[1].intent["resume"], "s1");
  // The verdict comes from the fixture's verdict_of and is recorded with the launch, next to the
  // session being resumed.
  EXPECT_EQ(host.effects[1].intent["answered"]["verdict"], "approve");
  EXPECT_EQ(book->opened.size(), 2U);  // the first call of each turn asked; the allowed one did not
  std::vector<std::string> decisions;
  for (const auto& step : host.steps) {
    if (step.extensions->contains("claude_sdk_permission")) {
      decisions.push_back((*step.extensions)["claude_sdk_permission"]["decision"]);
    }
  }
  // The steps of both turns are still in the host: asked from the first, then allowed_once for tu2
  // and denied for tu3.
  EXPECT_EQ(decisions, (std::vector<std::string>{"asked", "allowed_once", "denied"}));
}

TEST_F(ClaudeSdkTurn, AClaudeThatDiesAtOnceIsToldAtOnceAndItsEndIsRecorded) {
  std::filesystem::create_directories(dir.path() / "fake");
  // No control time-out passes: the child's end settles the initialize request.
  auto died = run(R"({"stderr": "Error: invalid API key\nrun claude /login\n"}, {"exit": 1})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(died));
  // The message joins the exit code with the last lines of standard error, separated by " | ", so
  // the cause is readable without opening the record.
  EXPECT_EQ(ended(died).error,
            "Claude Code didn't start: process exited unexpectedly with code: Some(1); its last standard error "
            "lines: Error: invalid API key | run claude /login");
  ASSERT_EQ(host.effects.size(), 1U);
  const Json& recorded = *host.effects[0].result;
  EXPECT_EQ(recorded["error"], *ended(died).error);
  EXPECT_EQ(recorded["exit_status"], (Json{{"code", 1}, {"signal", nullptr}}));
  // Two strings in braces make a JSON array here, not a key with its value.
  EXPECT_EQ(recorded["stderr_tail"], (Json{"Error: invalid API key", "run claude /login"}));
  EXPECT_TRUE(host.faults.empty()) << "the agent's end, not the host's fault";
}

TEST_F(ClaudeSdkTurn, AUsageLimitBeforeAnyToolCallRefuses) {
  std::filesystem::create_directories(dir.path() / "fake");
  // The error text contains "usage limit", and no tool has run yet, so the turn comes back as a
  // capacity refusal instead of an ended turn with an error.
  auto refused = run(opening() + R"(, {"print": {"type": "result", "subtype": "error_during_execution",
      "is_error": true, "duration_ms": 1, "duration_api_ms": 1, "num_turns": 1, "session_id": "s1",
      "total_cost_usd": 0, "usage": {"input_tokens": 0, "output_tokens": 0}, "modelUsage": {},
      "permission_denials": [], "errors": ["Claude AI usage limit reached"], "uuid": "u9"}},
      {"wait_stdin_end": true})");
  // The streamed text is evaluated only when the check fails, so ended isn't called on a refusal.
  ASSERT_TRUE(std::holds_alternative<pellumbrix_loop::capacity::Refusal>(refused))
      << ended(refused).error.value_or("") << " " << ended(refused).summary().dump();
  EXPECT_EQ(std::get<pellumbrix_loop::capacity::Refusal>(refused).kind, pellumbrix_loop::capacity::Kind::usage_limit);
}

TEST_F(ClaudeSdkTurn, UnansweredQuestionsEndTheTurnAsking) {
  std::filesystem::create_directories(dir.path() / "fake");
  // Nobody answers, so the questions stay in the gate and become the turn's closing text.
  book->answers = {std::nullopt};
  // The question call arrives as a JSON-RPC message inside a control request, so this covers the
  // whole path from the agent client through the tool server to the book.
  auto asked = run(opening() + R"(, {"request": {"id": "m1", "body": {"subtype": "mcp_message",
      "server_name": "velquarine", "message": {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
      "params": {"name": "ask_user", "arguments": {"request_id": "r1", "questions": [{"id": "q1",
      "text": "Which branch?", "choices": [{"id": "a", "label": "main"}, {"id": "b", "label": "dev"}]}]}}}}}},
      {"await": "m1"}, {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(asked));
  EXPECT_EQ(ended(asked).ending(false).first, "asked_question") << ended(asked).error.value_or("");
  // The person sees the labels numbered from 1; the choice IDs a and b are not shown.
  EXPECT_EQ((*ended(asked).details)["text"], "Which branch?\n\n1. main\n2. dev");
  ASSERT_EQ(book->opened.size(), 1U);
  EXPECT_EQ(std::get<0>(book->opened[0]), "ask:r1");
}

TEST_F(ClaudeSdkTurn, AResumeThatGivesNothingStartsOneNewSession) {
  std::filesystem::create_directories(dir.path() / "fake");
  // An earlier session without a waiting call, so the turn tries to resume s0 and has no answer to
  // carry.
  host.earlier["claude_sdk_session"] = Json{{"session", "s0"}, {"pending", nullptr}};
  // Both launches replay this script and fail alike, which shows that the retry happens once: the
  // second failure is the turn's error.
  auto turn = run(opening() + R"(, {"print": {"type": "result", "subtype": "error_during_execution",
      "is_error": true, "duration_ms": 1, "duration_api_ms": 1, "num_turns": 1, "session_id": "s1",
      "total_cost_usd": 0, "usage": {"input_tokens": 0, "output_tokens": 0}, "modelUsage": {},
      "permission_denials": [], "errors": ["No conversation found"], "uuid": "u9"}}, {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(turn));
  EXPECT_EQ(ended(turn).error, "No conversation found");
  // This tells of the last attempt, which started fresh, not of the resume that was tried first.
  EXPECT_EQ((*ended(turn).details)["resumed"], false);
  // One effect for each launch: the first names s0, the second names no session.
  ASSERT_EQ(host.effects.size(), 2U);
  EXPECT_EQ(host.effects[0].intent["resume"], "s0");
  EXPECT_EQ(host.effects[1].intent["resume"], nullptr);
  int restarts = 0;
  for (const auto& step : host.steps) {
    restarts += step.message == "Claude Code couldn't resume the earlier session, so a new one starts." ? 1 : 0;
  }
  EXPECT_EQ(restarts, 1);
}

// Session control that ends the turn before anything runs: nothing is recorded.
TEST_F(ClaudeSdkTurn, SessionControlRefusalsRecordNothing) {
  struct Case {
    const char* name;
    std::optional<control::Start> start;
    std::optional<control::Native> saved;
    std::string error;
  };
  // Asks for the earlier summary to be carried over while the host holds none.
  control::Start transfer = session_start(control::Mode::ContextTransfer);  // no earlier summary
  control::Start plain = session_start(control::Mode::Continue);
  // Without its request the start only states a model and an account, which leaves the login check
  // as the one thing that can stop these cases.
  plain.request.reset();
  control::Start other_account = plain;
  other_account.account = "acct-2";
  const std::string login_changed = "Your Claude Code login changed. Start a new session to continue.";
  const std::vector<Case> cases{
      {"another model", session_start(control::Mode::Continue, "sonnet"), std::nullopt,
       "The coding engine changed. Choose the model again."},
      {"saved account, no start", std::nullopt, saved_session(), login_changed},
      {"saved account, start without one",
       [&] {
         // Works on a copy, because plain is used again after the table.
         auto start = plain;
         start.account.reset();
         return start;
       }(),
       saved_session(), login_changed},
      {"saved account, another one", other_account, saved_session(), login_changed},
      {"transfer without a summary", transfer, std::nullopt,
       "The earlier task summary is unavailable. Start a new session instead."},
  };
  std::filesystem::create_directories(dir.path() / "fake");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.mutable_configuration().session = c.start;
    host.earlier.clear();
    // The record is written only for cases that have one; the clear above removes the one from the
    // case before.
    if (c.saved) host.earlier["quorb_native_session"] = c.saved->to_json();
    host.effects.clear();
    host.steps.clear();
    // The script would finish with "Done." if the program were launched, so an error here can only
    // come from the checks made before it.
    auto turn = run(opening() + "," + result(R"("result": "Done.")") + R"(, {"wait_stdin_end": true})");
    ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(turn));
    EXPECT_EQ(ended(turn).error, c.error);
    EXPECT_TRUE(host.effects.empty());
  }
  // A start for another model without a control request is only not matching:
  // the turn runs, and a saved session without an account asks nothing of it.
  control::Start unrequested = plain;
  unrequested.selection.model = "sonnet";
  host.mutable_configuration().session = unrequested;
  host.earlier["quorb_native_session"] = saved_session("s1", std::nullopt).to_json();
  auto turn = run(opening() + "," + result(R"("result": "Done.")") + R"(, {"wait_stdin_end": true})");
  EXPECT_EQ(ended(turn).ending(false).first, "model_finished") << ended(turn).error.value_or("");
}

TEST_F(ClaudeSdkTurn, AFreshStartIgnoresTheEarlierSessionAndItsWaitingApproval) {
  std::filesystem::create_directories(dir.path() / "fake");
  host.mutable_configuration().session = session_start(control::Mode::New);
  host.earlier["quorb_native_session"] = saved_session("s0", "acct-9").to_json();  // another login, not read
  // A well-formed waiting approval for a real call. If the fresh start read it, the launch would
  // carry an answer and the steps would mention it.
  sdk::Pending waiting{sdk::Request::of("Bash", Json{{"command", "make deploy"}}),
                       sdk::step("Bash", Json{{"command", "make deploy"}}, dir.path())};
  host.earlier["claude_sdk_session"] = Json{{"session", "s0"}, {"pending", waiting.to_json()}};
  auto turn = run(opening() + "," + result(R"("result": "Done.")") + R"(, {"wait_stdin_end": true})");
  EXPECT_EQ(ended(turn).ending(false).first, "model_finished") << ended(turn).error.value_or("");
  ASSERT_EQ(host.effects.size(), 1U);
  // Neither the session nor the answer may reach the launch: either would bring the old session's
  // state into the new one.
  EXPECT_EQ(host.effects[0].intent["resume"], nullptr);
  EXPECT_EQ(host.effects[0].intent["answered"], nullptr);
  for (const auto& step : host.steps) EXPECT_FALSE(step.message.starts_with("The person's answer"));
}

TEST_F(ClaudeSdkTurn, AStrictResumeRunsTheSavedSessionAndNotesItWithItsAccount) {
  std::filesystem::create_directories(dir.path() / "fake");
  // The saved record says turn 2; the new note must carry this number instead.
  host.observed_turn = 3;
  host.mutable_configuration().session = session_start(control::Mode::NativeResume);
  host.earlier["claude_sdk_session"] = Json{{"session", "s0"}, {"pending", nullptr}};  // not read under strict
  auto turn = run(opening() + "," + result(R"("result": "Done.")") + R"(, {"wait_stdin_end": true})");
  EXPECT_EQ(ended(turn).ending(false).first, "model_finished") << ended(turn).error.value_or("");
  EXPECT_EQ((*ended(turn).details)["resumed"], true);
  ASSERT_EQ(host.effects.size(), 1U);
  EXPECT_EQ(host.effects[0].intent["resume"], "s1");  // the start's session, not the noted one
  const Json* native = host.note("quorb_native_session");
  ASSERT_NE(native, nullptr);
  // Reading the note back through from_json and valid shows that a later turn can resume from what
  // was written.
  auto record = control::Native::from_json(*native);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->valid());
  EXPECT_EQ(record->session, "s1");
  EXPECT_EQ(record->turn, 3U);
  EXPECT_EQ(record->account, "acct-1");
  EXPECT_EQ(record->target, "2049:77");

  // Without a workspace identity the native note is left out.
  host.identity.reset();
  // Clears the first run's steps, or its native note would still be found below.
  host.steps.clear();
  (void)run(opening() + "," + result(R"("result": "Done.")") + R"(, {"wait_stdin_end": true})");
  EXPECT_EQ(host.note("quorb_native_session"), nullptr);
}

TEST_F(ClaudeSdkTurn, AStrictResumeThatOpensAnotherSessionEndsWithoutARetry) {
  std::filesystem::create_directories(dir.path() / "fake");
  auto start = session_start(control::Mode::NativeResume);
  // The start asks for s0 while the script announces s1. The request's resume ID is set again on
  // the next line because it is derived from the record.
  start.native = saved_session("s0");
  start.request->resume = start.native->id();
  host.mutable_configuration().session = start;
  auto turn = run(opening() + "," + result(R"("result": "Done.")") + R"(, {"wait_stdin_end": true})");
  ASSERT_TRUE(std::holds_alternative<pellumbrix::repository::Ended>(turn));
  EXPECT_EQ(ended(turn).error, "Claude Code opened a different session instead of resuming the saved one.");
  // A single launch: a strict resume has no fallback to a new session, unlike a resume from the
  // earlier note.
  EXPECT_EQ(host.effects.size(), 1U);
  // Nothing is noted, so the session opened by mistake can't become the one that the next turn
  // resumes.
  EXPECT_EQ(host.note("quorb_native_session"), nullptr);
}

// A matching start in mode continue is neither strict nor fresh: the noted
// session resumes, and the effort is the route's (or "medium"), not the recipe's.
TEST_F(ClaudeSdkTurn, AContinuingStartReadsTheNotesAndLeavesTheRecipesEffort) {
  std::filesystem::create_directories(dir.path() / "fake");
  const auto recipe = question_recipe();
  // Both runs use the same script and recipe, so the start and the earlier note are the only
  // differences between them.
  const std::string steps = opening() + "," + result(R"("result": "Done.")") + R"(, {"wait_stdin_end": true})";
  (void)run(steps, &recipe);
  host.mutable_configuration().session = session_start(control::Mode::Continue);
  host.earlier["claude_sdk_session"] = Json{{"session", "s1"}, {"pending", nullptr}};
  auto turn = run(steps, &recipe);
  EXPECT_EQ(ended(turn).ending(false).first, "model_finished") << ended(turn).error.value_or("");
  ASSERT_EQ(host.effects.size(), 2U);
  // The first run has no start, so the recipe's question class sets the effort. The second has a
  // matching start, and the route names no effort, which leaves the default.
  EXPECT_EQ(host.effects[0].intent["effort"], "low");
  EXPECT_EQ(host.effects[1].intent["effort"], "medium");
  EXPECT_EQ(host.effects[1].intent["resume"], "s1");
}

}  // namespace
