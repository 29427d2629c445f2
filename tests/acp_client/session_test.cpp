// Sessions with fake agents: small shell programs that speak JSON-RPC line by line,
// log every line they read, and answer with canned lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acp_client/client.h"
#include "acp_client/process.h"
#include "acp_client/session.h"
#include "platform/process.h"
#include "support/blocking_clock.h"
#include "support/fake_program.h"
#include "support/process_end.h"
#include "support/temp_dir.h"

namespace acp_client_test {
namespace session_tests {

using namespace std::chrono_literals;
namespace wire = acp_client::wire;
using acp_client::client::ClientError;
using acp_client::session::Opening;
using acp_client::session::Session;

// Shell helpers every fake agent starts with: `take` reads one line from the
// client into the log, `say` writes one line to the client.
constexpr std::string_view prelude = R"(set -u
take() { IFS= read -r line || exit 0; printf '%s\n' "$line" >> "$LOG"; }
say() { printf '%s\n' "$1"; }
)";

// There is no `take` before this reply, so an agent that starts with it runs one step ahead: the
// next `take` reads `initialize`, and a `say` with id 2 after that is in the pipe before request 2
// need have come. The client numbers its requests from 1, so the ids in a fake's canned replies
// must follow the order in which the client sends its requests.
constexpr std::string_view initialized =
    R"(say '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},"authMethods":[{"id":"key","name":"API key"}],"agentInfo":{"name":"fake"}}}')";

// One directory holds the agent's program, its log and its working directory. Declare it before
// the session or agent that uses it, so that it is destroyed after them.
struct Fake {
  test_support::TempDir dir;

  // The program has the same name at each call, so a second call on one `Fake` replaces the first
  // body. The prelude's `set -u` makes an unset variable an error, which is why LOG is part of the
  // environment. The working directory is the temp directory, so a body can name files in it
  // without a path.
  acp_client::process::Spec spec(std::string_view body) const {
    const auto program = test_support::fake_program(dir.path(), "agent", std::string(prelude) + std::string(body));
    return {program.string(), {}, dir.path(), {{"PATH", "/usr/bin:/bin"}, {"LOG", (dir / "log").string()}}};
  }
  // Takes the log as it is now. That is enough only where the agent logs a line before it sends
  // the reply the test has already waited for; otherwise use `logged_at_least`.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    std::ifstream in(dir / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The log once the agent has written at least `count` lines (it does so in its own time).
  std::vector<std::string> logged_at_least(std::size_t count) const {
    return test_support::wait_for_lines(dir / "log", count);
  }
};

// A handler that records what the agent sent.
struct Recorder final : acp_client::client::Handler {
  std::vector<wire::Update> updates;
  std::vector<std::string> notices;
  std::optional<wire::PermissionAnswer> answer;

  void update(wire::Update update) override { updates.push_back(std::move(update)); }
  wire::PermissionAnswer permission(const wire::PermissionRequest& request) override {
    // A set answer is given to every request, whatever its options are. Without one, the option of
    // kind `allow_once` is picked by its kind, not its place: of `no` and `yes` in the first test,
    // `yes` comes second and is chosen.
    if (answer) return *answer;
    return wire::PermissionAnswer::select(std::string(request.allow_once().value_or("none")));
  }
  // Nothing is put off, so the answer comes from `permission` within the same turn.
  std::optional<acp_client::client::Deferred> permission_later(const wire::PermissionRequest&) override {
    return std::nullopt;
  }
  void notification(std::string_view method, const nlohmann::ordered_json& params) override {
    notices.push_back(fmt::format("{} {}", method, params.dump()));
  }
  std::variant<nlohmann::ordered_json, wire::RpcError> reverse(std::string_view method,
                                                               const nlohmann::ordered_json&) override {
    // The client sends this back under the agent's own id; a call of `fs/read_text_file` is
    // answered with code -32601 and the turn goes on.
    return wire::RpcError::method_not_found(method);
  }
};

const acp_client::session::Stop never = [] { return false; };

// Runs a whole session: requests 1 to 5 are initialize, authenticate, load, set mode and prompt.
// The agent's own requests carry ids of their own (`p1`, an object, 9), which need not fit the
// client's count. During the turn it also writes a line that is not JSON, updates with and without
// a session id, a notice of another method, and two replies that do not belong to the prompt.
TEST(SessionTest, OpensPromptsAndServesTheAgent) {
  Fake fake;
  Opening opening;
  opening.spec = fake.spec(std::string(initialized) + R"(
take
say '{"jsonrpc":"2.0","id":2,"result":null}'
take
say '{"jsonrpc":"2.0","id":3,"result":{"configOptions":[{"id":"model","currentValue":"m1"}]}}'
take
say '{"jsonrpc":"2.0","id":4,"result":{}}'
take
say 'Starting agent...'
say '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute"}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"a b"}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":[{"content":"x"}]}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"usage_update","used":5}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"current_mode_update","currentModeId":"ask"}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"session_info_update","title":"T"}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"user_message_chunk","content":{"text":"u"}}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk","content":{"text":"hm"}}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"available_commands_update"}}}'
say '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"usage_update","used":-1}}}'
say '{"jsonrpc":"2.0","method":"vendor/stats","params":{"a":1}}'
say '{"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"options":[{"optionId":"no","kind":"reject_once"},{"optionId":"yes","kind":"allow_once"}]}}'
take
say '{"jsonrpc":"2.0","id":{"k":1},"method":"session/request_permission","params":{"options":"none"}}'
take
say '{"jsonrpc":"2.0","id":9,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}}'
take
say '{"jsonrpc":"2.0","id":"5","result":{"stopReason":"refusal"}}'
say '{"jsonrpc":"2.0","id":4,"result":{"stopReason":"refusal"}}'
say '{"jsonrpc":"2.0","id":5,"result":{"stopReason":"end_turn","usage":{"totalTokens":10}}}'
take
)");
  // Each of these three fields adds a request to the opening: `auth_method` sends id 2, `resume`
  // id 3 and `mode` id 4. That leaves 5 for the prompt, which the canned replies count on.
  opening.resume = "old";
  opening.mode = "code";
  opening.auth_method = "key";
  auto session = Session::open(opening, never);
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_TRUE(session->loaded());
  EXPECT_EQ(session->id(), "old") << "a loaded session keeps the id asked for";
  EXPECT_EQ(session->opened().model(), "m1");
  EXPECT_EQ(session->initialized().agent_info->name, "fake");
  EXPECT_GT(session->pid(), 0u);

  Recorder recorder;
  auto prompted = session->prompt("fix it", recorder, 1200s, 10s, never);
  ASSERT_TRUE(prompted) << prompted.error().to_string();
  // Before this reply the agent sent two refusals, one with the id \"5\" as a string and one with
  // the used id 4. Taking either as the answer would give a refusal here: a reply has to match the
  // id's type as well as its value.
  EXPECT_EQ(prompted->stop_reason, wire::StopReason::EndTurn);
  EXPECT_EQ(prompted->usage->total_tokens, 10u);
  // The agent sends twelve updates. The last has `used` at -1 and is left out without ending the
  // turn.
  ASSERT_EQ(recorder.updates.size(), 11u) << "the unreadable usage update is dropped";
  EXPECT_EQ(std::get<wire::update::AgentMessage>(recorder.updates[0]).text, "Hel");
  EXPECT_EQ(std::get<wire::update::ToolCallUpdate>(recorder.updates[3]).text, "a b");
  // Index 10 is `available_commands_update`, a kind without a type of its own here: it is kept as
  // `Other`, not dropped.
  EXPECT_TRUE(std::holds_alternative<wire::update::Other>(recorder.updates[10]));
  // The plain text line `Starting agent...` is not among the notices either; it is skipped.
  EXPECT_EQ(recorder.notices, (std::vector<std::string>{R"(vendor/stats {"a":1})"}));

  // The agent logs what it read in its own time.
  const auto lines = fake.logged_at_least(8);
  // Five requests and three answers to the agent, one for each `take` in the body. The lines are
  // compared as text, so the order of the keys is part of what is checked.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"method":"authenticate","params":{"methodId":"key"}})");
  EXPECT_EQ(
      lines[2],
      fmt::format(
          R"({{"jsonrpc":"2.0","id":3,"method":"session/load","params":{{"sessionId":"old","cwd":"{}","mcpServers":[]}}}})",
          fake.dir.path().string()));
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","id":4,"method":"session/set_mode","params":{"sessionId":"old","modeId":"code"}})");
  EXPECT_EQ(
      lines[4],
      R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"old","prompt":[{"type":"text","text":"fix it"}]}})");
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":"p1","result":{"outcome":{"outcome":"selected","optionId":"yes"}}})");
  // The id is an object and comes back unchanged. `options` is a string where a list belongs, so
  // the answer is -32602, the JSON-RPC code for invalid params, and not a choice.
  EXPECT_EQ(lines[6],
            R"({"jsonrpc":"2.0","id":{"k":1},"error":{"code":-32602,"message":"invalid permission request"}})");
  EXPECT_EQ(lines[7],
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: fs/read_text_file"}})");
  // `close` takes the session by move, so nothing may use it afterwards.
  EXPECT_TRUE(std::move(*session).close(5s));
}

// An agent that cannot load the old session, or refuses to, does not make the opening fail: a new
// session is opened and the note keeps the reason.
TEST(SessionTest, ResumeFallsBackToANewSession) {
  struct Case {
    std::string init;  // the initialize result
    std::string load;  // what session/load gets, or empty when it is not sent
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {R"({"protocolVersion":1})", "", "the agent cannot load a session"},
      {R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true}})",
       R"("error":{"code":-32000,"message":"Session not found","data":{"details":"gone"}})", "Session not found"},
  };
  for (const auto& c : cases) {
    Fake fake;
    // Here `take` comes before each `say`, so a request is in the log before its reply goes out.
    // The doubled braces are fmt's escape for single ones.
    std::string body = fmt::format("take\nsay '{{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}}'\n", c.init);
    // Without a load request, `session/new` has id 2. With one, the load takes 2 and `session/new`
    // gets 3.
    int next = 2;
    if (!c.load.empty()) body += fmt::format("take\nsay '{{\"jsonrpc\":\"2.0\",\"id\":{},{}}}'\n", next++, c.load);
    body += fmt::format("take\nsay '{{\"jsonrpc\":\"2.0\",\"id\":{},\"result\":{{\"sessionId\":\"new\"}}}}'\ntake\n",
                        next);
    Opening opening;
    opening.spec = fake.spec(body);
    opening.resume = "old";
    // Neither agent offers this method in its initialize result, so no `authenticate` may be sent.
    // One that was sent would take id 2 and upset the canned ids; the log is searched for it
    // below.
    opening.auth_method = "absent";
    opening.meta = wire::Box(nlohmann::ordered_json::parse(R"({"k":"v"})"));
    auto session = Session::open(opening, never);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_FALSE(session->loaded());
    EXPECT_EQ(session->id(), "new");
    // For a refused load the note is the error's message alone, without its code or data.
    EXPECT_EQ(session->note(), c.note);
    // The plain read is enough: the last request was logged before the reply that let `open`
    // return.
    const auto lines = fake.logged();
    EXPECT_NE(lines.back().find(R"("mcpServers":[],"_meta":{"k":"v"})"), std::string::npos) << lines.back();
    for (const auto& line : lines) EXPECT_EQ(line.find("authenticate"), std::string::npos);
  }
}

// Each way an opening can fail has its exact text. Lines from standard error are added at the end,
// joined by ` | `, and when there are none that part is left out altogether.
TEST(SessionTest, OpeningFailuresCarryTheErrorTail) {
  struct Case {
    std::string body;
    std::string failure;
  };
  // In the last case 30000 lines of `x` come before the warning and the tail holds eight lines, so
  // seven `x` and the warning remain. The failing reply is written after the warning, so the text
  // must wait for standard error to be read up to there.
  const Case cases[] = {
      {"take\nsay 'error: not signed in' >&2\nsay 'second' >&2\nexit 3",
       "the agent exited before it answered; the agent's last standard error lines: error: not signed in | second"},
      {std::string(initialized) + "\ntake\nsay '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"\"}}'\ntake",
       "the agent's reply to `session/new` has the wrong shape"},
      {std::string(initialized) +
           "\ntake\nsay '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s\"}}'\ntake\n"
           "say '{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32602,\"message\":\"no such mode\"}}'\ntake",
       "the agent refused `session/set_mode`: no such mode (-32602)"},
      {std::string(initialized) + "\ntake\nsay '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[]}'\ntake",
       "the agent's reply to `session/new` has the wrong shape"},
      // Lines written just before a reply that fails are in the text, however far
      // behind the reader of standard error is.
      {std::string(initialized) +
           "\ntake\nyes x | head -n 30000 >&2\n"
           "say 'warning: no model' >&2\nsay '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}'\ntake",
       "the agent's reply to `session/new` has the wrong shape; the agent's last standard error lines: "
       "x | x | x | x | x | x | x | warning: no model"},
  };
  for (const auto& c : cases) {
    Fake fake;
    Opening opening;
    opening.spec = fake.spec(c.body);
    // Set for every case, but it matters to the third alone: the others fail before a mode could
    // be asked for.
    opening.mode = "plan";
    auto session = Session::open(opening, never);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), c.failure);
  }
  Fake fake;
  Opening opening;
  // The program is there and it is the working directory that is missing. The system's error is
  // the same as for a missing file, and the text names the program.
  opening.spec = fake.spec("exit 0");
  opening.spec.cwd = fake.dir / "missing";
  auto session = Session::open(opening, never);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().to_string(),
            fmt::format("cannot start {}: No such file or directory (os error 2)", opening.spec.program));
}

// The clock moves only when the test moves it, so 60 s of silence take no real time. A waiting
// request wakes every 100 ms to ask its stop probe, and that deadline is what the test looks for.
TEST(SessionTest, SilenceAndStopReadTheClock) {
  test_support::BlockingClock clock;
  const auto start = clock.now();
  {
    Fake fake;
    std::optional<std::expected<Session, acp_client::session::Failure>> opened;
    std::jthread opener([&] {
      opened.emplace(Session::open(Opening{fake.spec("take\ntake"), {}, {}, {}, {}}, never, clock));
    });
    // Moving the clock before the request waits would be wrong: it would then count its silence
    // from the later time, and nothing would move the clock again to end it.
    ASSERT_TRUE(clock.await_deadline(start + 100ms));
    clock.advance(60s);
    opener.join();
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error().to_string(), "the agent wrote nothing on `initialize` for 60 s");
  }
  {
    Fake fake;
    bool stop = false;
    std::optional<std::expected<Session, acp_client::session::Failure>> opened;
    // The first block left the clock 60 s on, so the deadlines of this one are counted from a new
    // reading.
    const auto now = clock.now();
    std::jthread opener([&] {
      opened.emplace(Session::open(
          Opening{fake.spec("take\ntake"), {}, {}, {}, {}}, [&] { return stop; }, clock));
    });
    ASSERT_TRUE(clock.await_deadline(now + 100ms));
    stop = true;
    // One step of 100 ms brings the request to its next look at the probe, far short of the 60 s
    // of silence.
    clock.advance(100ms);
    opener.join();
    EXPECT_EQ(opened->error().to_string(), "stopped before the agent answered");
  }
}

// The agent reads the prompt and then the cancel. In the first round it answers the cancel, and
// the turn ends as an ordinary reply with the reason cancelled. In the second it says nothing, and
// the turn fails once the grace of 10 s is over.
TEST(SessionTest, StoppedTurnsAreCancelledOnce) {
  for (const bool answers : {true, false}) {
    test_support::BlockingClock clock;
    Fake fake;
    const std::string answer =
        answers ? "say '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"stopReason\":\"cancelled\"}}'" : "";
    auto session = Session::open(
        Opening{
            fake.spec(
                std::string(initialized) +
                "\ntake\nsay '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s1\"}}'\ntake\ntake\ntake\n" +
                answer + "\ntake"),
            {},
            {},
            {},
            {}},
        never, clock);
    ASSERT_TRUE(session) << session.error().to_string();
    // Atomic because the prompting thread reads it in the probe while this thread sets it.
    std::atomic<bool> stop = false;
    std::optional<std::expected<wire::Prompted, ClientError>> turn;
    const auto now = clock.now();
    std::jthread prompter([&] {
      Recorder recorder;
      turn.emplace(session->prompt("go", recorder, 1200s, 10s, [&] { return stop.load(); }));
    });
    ASSERT_TRUE(clock.await_deadline(now + 100ms));
    stop = true;
    clock.advance(100ms);
    // The cancel goes out with the clock at `now` + 100 ms, so the grace ends at `now` + 10.1 s.
    // Waiting for the deadline at `now` + 200 ms shows that the cancel is out and the request
    // waits again; the 10 s then reach the end exactly. An agent that answers needs no further
    // step, as its reply comes through the pipe.
    if (!answers) {
      ASSERT_TRUE(clock.await_deadline(now + 200ms));
      clock.advance(10s);
    }
    prompter.join();
    if (answers) {
      ASSERT_TRUE(*turn) << turn->error().to_string();
      EXPECT_EQ((*turn)->stop_reason, wire::StopReason::Cancelled);
    } else {
      ASSERT_FALSE(*turn);
      EXPECT_EQ(turn->error().to_string(), "stopped before the agent answered");
    }
    // The agent logs the cancel notice in its own time.
    const auto lines = fake.logged_at_least(4);
    ASSERT_GE(lines.size(), 4u);
    // The fourth line, after initialize, `session/new` and the prompt. It has no id: a cancel is a
    // notice and gets no reply of its own.
    EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
  }
}

// The agent's output is one stream, and each prompt reads on from where the last one stopped. A
// turn ended by a bad line therefore leaves the rest for the next turn, and the file below is laid
// out in that order.
TEST(SessionTest, BadOutputEndsTheTurnButNotTheSession) {
  Fake fake;
  std::string exact = R"({"jsonrpc":"2.0","method":"x","params":")";
  // The 3 is made of the two closing bytes and one byte left free, so the text is `max_line` - 1
  // bytes long.
  exact += std::string(wire::max_line - exact.size() - 3, 'a') + "\"}";
  ASSERT_EQ(exact.size() + 1, wire::max_line);
  {
    std::ofstream out(fake.dir / "exact");
    // The space brings the line to exactly `max_line`. The carriage return must not count: with it
    // this line is as long as the next one, which is refused.
    out << exact << " \r\n";
    out << std::string(wire::max_line + 1, 'b') << "\n";
    // The answer to the first prompt, whose id is 3 after initialize and `session/new`. It lies
    // behind the oversized line, so the first turn has failed by the time it is read, and the
    // second, with id 4, has to skip it.
    out << R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})"
        << "\n";
    // Neither byte can occur in UTF-8, so the second turn fails here.
    out << "\xff\xfe\n";
  }
  // The file has to be complete before this, as the agent prints it as soon as it has read
  // `session/new`. After that it reads all three prompts, writes one update and exits, which puts
  // its end in the third turn.
  auto session = Session::open(
      Opening{
          fake.spec(std::string(initialized) +
                    "\ntake\nsay '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s1\"}}'\ntake\n"
                    "cat exact\ntake\ntake\ntake\nsay '{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":"
                    "{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"text\":\"part\"}}}}'\n"
                    "exit 1"),
          {},
          {},
          {},
          {}},
      never);
  ASSERT_TRUE(session) << session.error().to_string();
  Recorder recorder;
  auto first = session->prompt("one", recorder, 1200s, 10s, never);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "the agent's streams failed: the agent wrote an oversized line");
  EXPECT_EQ(recorder.notices.size(), 1u) << "a line of exactly the limit is read";
  auto second = session->prompt("two", recorder, 1200s, 10s, never);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "the agent's streams failed: the agent's output could not be read: stream did not contain valid UTF-8")
      << "the late reply to the first turn is passed over";
  auto third = session->prompt("three", recorder, 1200s, 10s, never);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), "the agent exited before it answered") << "a crash mid-turn";
  // The update written just before the exit still reaches the handler, although the turn itself
  // fails.
  EXPECT_EQ(recorder.updates.size(), 1u);
  // A prompt to an agent already gone fails with the same text as the crash did.
  auto fourth = session->prompt("four", recorder, 1200s, 10s, never);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().to_string(), "the agent exited before it answered");
  // Closing still succeeds after four failed turns and with the agent already ended.
  EXPECT_TRUE(std::move(*session).close(5s));
}

TEST(AgentTest, EnvironmentIsTheSpecsAlone) {
  Fake fake;
  ::setenv("PELLUMBRIX_TEST_API_KEY", "leak", 1);
  // `env` overwrites the log with the agent's environment. The loop then reads until its input
  // ends, so the agent stays up for the notice and the stop.
  auto spec = fake.spec("env > \"$LOG\"\nwhile IFS= read -r line; do :; done");
  // This value does not reach the agent: the start sets BROWSER to `true` and adds
  // NO_OPEN_BROWSER, whatever the spec says.
  spec.environment.emplace_back("BROWSER", "firefox");
  spec.environment.emplace_back("LOG", (fake.dir / "log").string());
  spec.environment.emplace_back("A", "1");
  // A name given twice reaches the agent once, with the later value: `A=2`.
  spec.environment.emplace_back("A", "2");
  auto agent = acp_client::process::Agent::start(spec);
  ::unsetenv("PELLUMBRIX_TEST_API_KEY");
  ASSERT_TRUE(agent) << agent.error();
  acp_client::client::Ignore ignore;
  (void)agent->client().notify("ping", nullptr);
  // The agent has written its environment once its output ends.
  auto lines = fake.logged_at_least(5);
  // The order in which `env` prints is not fixed, so the lines are sorted. PWD, SHLVL and `_` are
  // set by the shell itself and say nothing about what was passed on.
  std::sort(lines.begin(), lines.end());
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("PWD=") || l.starts_with("SHLVL=") || l.starts_with("_=");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"A=2", "BROWSER=true", fmt::format("LOG={}", (fake.dir / "log").string()),
                                             "NO_OPEN_BROWSER=1", "PATH=/usr/bin:/bin"}));
  EXPECT_TRUE(std::move(*agent).stop(5s));
}

TEST(AgentTest, ErrorTailKeepsTheLastLinesCut) {
  Fake fake;
  std::string body = "take\n";
  // The format prints 990 zeros, far over the 400 bytes a tail line keeps.
  body += "printf 'line1\\nline2\\n%0990d\\n' 0 >&2\n";
  // A two-byte character across byte 400.
  body += "printf '%0399d\\303\\251 tail\\n' 0 >&2\n";
  // These five make nine lines in all. The tail keeps eight, so `line1` falls out and `line2`
  // comes first.
  for (int i = 5; i <= 9; ++i) body += fmt::format("say 'line{}' >&2\n", i);
  body += "exit 1";
  Opening opening;
  opening.spec = fake.spec(body);
  auto failed = Session::open(opening, never);
  ASSERT_FALSE(failed);
  const auto& tail = failed.error().tail();
  ASSERT_EQ(tail.size(), 8u);
  EXPECT_EQ(tail[0], "line2");
  EXPECT_EQ(tail[1], std::string(400, '0'));
  // The two-byte character takes bytes 400 and 401. A cut at 400 would split it, so the whole
  // character goes and 399 zeros stay.
  EXPECT_EQ(tail[2], std::string(399, '0'));
  EXPECT_EQ(tail[7], "line9");

  Fake broken;
  // The octal 377 is a byte that UTF-8 does not allow. Reading stops at that line, so neither it
  // nor the valid one after it is in the tail.
  opening.spec = broken.spec("take\nsay 'kept' >&2\nprintf 'bad \\377\\n' >&2\nsay 'lost' >&2\nexit 1");
  failed = Session::open(opening, never);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().tail(), std::vector<std::string>{"kept"}) << "invalid text ends the tail";
}

// The shell starts a child that ignores SIGTERM, logs the child's pid and becomes a `sleep` itself
// under its own pid. Stopping the leader alone would leave the child running, so the signals have
// to go to the group.
TEST(AgentTest, StopEndsTheWholeGroup) {
  Fake fake;
  test_support::BlockingClock clock;
  // The agent ends at SIGTERM; its child ignores it and needs the SIGKILL.
  auto spec = fake.spec("(trap '' TERM; exec /bin/sleep 1000) &\nsay $! > \"$LOG\"\nexec /bin/sleep 1000");
  auto agent = acp_client::process::Agent::start(spec, clock);
  ASSERT_TRUE(agent) << agent.error();
  const auto noted = fake.logged_at_least(1);
  ASSERT_FALSE(noted.empty());
  const auto group = agent->group();
  // Both watches are set up before the stop, while the pids surely still belong to these
  // processes.
  const test_support::ProcessEnd child(std::stoi(noted[0]));
  const test_support::ProcessEnd leader(group);
  ASSERT_TRUE(child.watching() && leader.watching());
  // Signal 0 sends nothing and only tells whether the group exists. The same call after the stop
  // must say that it does not.
  EXPECT_TRUE(acp_client::process::signal_group(group, 0));
  std::atomic<bool> done = false;
  bool gone = false;
  std::jthread stopper([&] {
    gone = std::move(*agent).stop(0s);
    // Set last, so that the loop below keeps the clock moving until `stop` has returned.
    done = true;
  });
  // Both end at the signals; the checks on the clock then find the group gone.
  EXPECT_TRUE(child.wait()) << "the child that ignores SIGTERM is killed";
  EXPECT_TRUE(leader.wait());
  // `stop` waits on the test's clock, which stands still by itself. How many waits it makes is not
  // fixed, so the clock is moved in small steps until it is done.
  while (!done) {
    clock.advance(50ms);
    std::this_thread::yield();
  }
  stopper.join();
  EXPECT_TRUE(gone);
  EXPECT_FALSE(acp_client::process::signal_group(group, 0));
  // For `kill`, a target of 0 is the caller's own group, here the test's. Ids of zero and below
  // are therefore refused and nothing is sent.
  EXPECT_FALSE(acp_client::process::signal_group(0, SIGTERM));
  EXPECT_FALSE(acp_client::process::signal_group(-5, SIGKILL));
}

// An agent asked to start in a session of its own leads it (away from this
// process's terminal), and a stop still ends it.
TEST(AgentTest, ANewSessionKeepsTheStop) {
  Fake fake;
  // Field 6 of the stat file is the session id and `$$` the shell's pid, so the log gets both with
  // a space between. Counting fields by spaces works because the program's name, the second field,
  // has none. The `exec` keeps the pid for the `sleep` that follows.
  auto spec = fake.spec("say \"$(cut -d ' ' -f 6 /proc/$$/stat) $$\" > \"$LOG\"\nexec /bin/sleep 1000");
  spec.new_session = true;
  auto agent = acp_client::process::Agent::start(spec);
  ASSERT_TRUE(agent) << agent.error();
  const auto noted = fake.logged_at_least(1);
  ASSERT_FALSE(noted.empty());
  const auto space = noted[0].find(' ');
  ASSERT_NE(space, std::string::npos);
  // A session has the pid of its leader as its id, so the two numbers are equal only if the agent
  // leads the session.
  EXPECT_EQ(noted[0].substr(0, space), noted[0].substr(space + 1)) << "the agent leads its own session";
  EXPECT_TRUE(std::move(*agent).stop(5s));
}

// Whether the write fails first or the end of the output is seen first depends on timing. Both
// have to give the same text, which is why a broken pipe is turned into the exit message below.
TEST(AgentTest, WritesToAnAgentThatIsGone) {
  Fake fake;
  auto agent = acp_client::process::Agent::start(fake.spec("exit 0"));
  ASSERT_TRUE(agent) << agent.error();
  acp_client::client::Ignore ignore;
  auto first = agent->client().request("a", nullptr, ignore, {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "the agent exited before it answered");
  auto second = agent->client().request("b", nullptr, ignore, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "the agent exited before it answered");
  EXPECT_EQ(agent->client().last_id(), 2u) << "a failed request uses up its id";
  EXPECT_EQ(acp_client::client::write_failed(std::make_error_code(std::errc::broken_pipe)).to_string(),
            "the agent exited before it answered");
  // Any other write error is kept as a failure of the streams with the system's own text, since it
  // does not show that the agent has exited.
  EXPECT_EQ(acp_client::client::write_failed(std::make_error_code(std::errc::io_error)).to_string(),
            "the agent's streams failed: the agent stopped reading: Input/output error (os error 5)");
  // The two-byte character takes bytes 300 and 301. The reason is cut to 300 bytes without
  // splitting a character, so 299 remain and the `y` part is gone.
  wire::RpcError long_reason(7, std::string(299, 'x') + "\xc3\xa9" + std::string(100, 'y'));
  EXPECT_EQ(ClientError::refused("m", long_reason).to_string(),
            fmt::format("the agent refused `m`: {} (7)", std::string(299, 'x')));
}

}  // namespace session_tests
}  // namespace acp_client_test
