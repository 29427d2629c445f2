// Devin, OpenCode and Grok Build turns end to end on one fake ACP agent: a shell
// program that answers the opening requests, plays a scripted stream during the
// prompt (reading the client's answer where the stream says TAKE), and ends the
// prompt with a scripted reply. It records its arguments, folder, environment and
// whether it leads a session of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "pellumbrix/repository/agent_stages.h"
#include "pellumbrix/repository/devin.h"
#include "pellumbrix/repository/grok.h"
#include "pellumbrix/repository/opencode.h"
#include "pellumbrix/repository/runner.h"
#include "platform/files.h"
#include "repository_support.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace repository_acp_stages_test {

using Json = nlohmann::ordered_json;
using pellumbrix::repository::Ended;
using pellumbrix::repository::TurnResult;
using quorb::task::adapter::Access;
using repository_support::RecordingHost;

// The agent's folder (FAKE_DIR) holds "model" (the reported model; empty: none), "stream" (lines sent
// during the prompt) and "reply" (the prompt's result or error member).
constexpr std::string_view fake_agent = R"SH(#!/bin/bash
set -u
FAKE_DIR=$(cd "$(dirname "$0")" && pwd)
printf '%s\n' "$@" > "$FAKE_DIR/args"
pwd > "$FAKE_DIR/cwd"
env > "$FAKE_DIR/env"
# Whether it leads a session of its own, away from the caller's terminal.
if [ "$(cut -d' ' -f6 /proc/$$/stat)" = "$$" ]; then echo own > "$FAKE_DIR/session"; else echo shared > "$FAKE_DIR/session"; fi
if [ -n "${GROK_HOME:-}" ]; then ls "$GROK_HOME" > "$FAKE_DIR/grok_home"; fi
model=$(cat "$FAKE_DIR/model")
models='{}'
if [ -n "$model" ]; then models="{\"currentModelId\":\"$model\"}"; fi
opened="{\"sessionId\":\"s-1\",\"models\":$models,\"modes\":{\"currentModeId\":\"default\",\"availableModes\":[]}}"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$FAKE_DIR/log"
  id=$(printf '%s' "$line" | sed -n 's/^{"jsonrpc":"2.0","id":\([0-9]*\),"method".*/\1/p')
  method=$(printf '%s' "$line" | sed -n 's/^{"jsonrpc":"2.0",[^m]*"method":"\([^"]*\)".*/\1/p')
  case "$method" in
    initialize)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},"agentInfo":{"name":"fake"}}}\n' "$id" ;;
    session/new|session/load)
      printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$id" "$opened" ;;
    session/set_mode)
      printf '{"jsonrpc":"2.0","id":%s,"result":{}}\n' "$id" ;;
    session/prompt)
      while IFS= read -r out <&3; do
        if [ "$out" = TAKE ]; then
          IFS= read -r answer; printf '%s\n' "$answer" >> "$FAKE_DIR/log"
        else
          printf '%s\n' "$out"
        fi
      done 3< "$FAKE_DIR/stream"
      printf '{"jsonrpc":"2.0","id":%s,%s}\n' "$id" "$(cat "$FAKE_DIR/reply")" ;;
  esac
done
)SH";

// The body is pasted in as it stands, so it must be a complete JSON object on a single line: the
// fake sends its stream line by line. The session id has to be the "s-1" that the fake gives out
// when a session opens.
std::string update(std::string_view body) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":)" + std::string(body) +
         "}}";
}

// A script puts TAKE right after this request so that the fake waits for the answer and logs it
// before playing on. Tests then look for the chosen option, "yes" or "no", in the last line of the
// log. Kind and title go in unescaped and must not hold quotes.
std::string permission(std::string_view kind, std::string_view title) {
  return R"({"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"c1","kind":")" +
         std::string(kind) + R"(","title":")" + std::string(title) +
         R"("},"options":[{"optionId":"yes","name":"Yes","kind":"allow_once"},{"optionId":"no","name":"No","kind":"reject_once"}]}})";
}

// This is one member and not a whole object, because the fake pastes it behind the id of its
// prompt response. Its counts, 7 in and 2 out, are what a turn reports when the stream itself
// carried none.
const std::string finished =
    R"("result":{"stopReason":"end_turn","usage":{"totalTokens":9,"inputTokens":7,"outputTokens":2}})";
const std::string limited = R"("error":{"code":429,"message":"Rate limit reached, try later"})";

// The folder is declared first because the program and the host are built from its path, and it is
// removed after them. Each Agent has its own folder, so two of them in one test never share a
// script, a log or a book of limits.
struct Agent {
  test_support::TempDir dir;
  std::filesystem::path program;
  RecordingHost host;

  Agent(std::string provider, std::string model, Access access)
      : Agent({repository_support::route(provider, model, "")}, access) {}
  Agent(const std::vector<quorb::task::adapter::Route>& routes, Access access)
      : program(test_support::fake_program(dir.path(), "agent", fake_agent)),
        host(configured(routes, access), dir.path()) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "checkout");
    host.set_checkout(dir / "checkout");
    host.wrap = false;
    host.id = std::string(64, 'c');
    // PATH is needed for the tools the fake's shell script calls, and HOME points into the
    // temporary folder so that an agent's database is looked for there. The GitHub variable is a
    // probe: the first test checks that it does not reach the agent.
    host.login = {{{"PATH", "/usr/bin:/bin"},
                   {"HOME", (dir / "home").string()},
                   {"FAKE_DIR", dir.path().string()},
                   {"GITHUB_TOKEN", "secret"}}};
    // Without a script of its own, a test gets an agent that reports no model, streams nothing and
    // ends the turn normally.
    script("", {}, finished);
  }

  // It is static because the constructor calls it while the host member is still being built.
  static quorb::task::adapter::Configuration configured(const std::vector<quorb::task::adapter::Route>& routes,
                                                        Access access) {
    auto configuration = repository_support::configuration(routes);
    configuration.access = access;
    return configuration;
  }

  // Each stream line gets its own line feed, since the shell's read loop would drop a last line
  // without one. Call this before the turn: the fake reads the model once at its start, and the
  // stream and the reply during the prompt.
  void script(std::string_view model, const std::vector<std::string>& stream, std::string_view reply) const {
    write("model", model);
    std::string lines;
    for (const auto& line : stream) lines += line + "\n";
    write("stream", lines);
    write("reply", reply);
  }
  void write(std::string_view name, std::string_view bytes) const {
    // Truncating matters because the constructor has already written all three files, and a
    // shorter script must not leave the tail of the old one behind.
    std::ofstream(dir / std::string(name), std::ios::trunc) << bytes;
  }
  // A missing file and an empty one both give an empty string, so tests that need to know whether
  // the agent ran at all ask the file system instead.
  std::string read(std::string_view name) const {
    auto bytes = platform::files::read_file(dir / std::string(name));
    return bytes ? *bytes : std::string();
  }
  std::vector<std::string> lines(std::string_view name) const {
    std::vector<std::string> out;
    std::ifstream in(dir / std::string(name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Gives the first effect of that kind, or null when none was recorded, which is how tests prove
  // that no prompt was sent. The pointer leads into the host's own list and is only good while
  // that list stays unchanged.
  const RecordingHost::Effect* effect(std::string_view kind) const {
    for (const auto& effect : host.effects) {
      if (effect.kind == kind) return &effect;
    }
    return nullptr;
  }
};

Ended ended_of(const TurnResult& result) {
  EXPECT_TRUE(std::holds_alternative<Ended>(result));
  // The check above does not stop the test, so when the turn gave a refusal instead, this line
  // throws and ends it. The record is returned by value, which lets callers hold it by reference
  // although the turn's result was a temporary.
  return std::get<Ended>(result);
}

TEST(AcpStages, DevinUnderTheBoundaryRunsSandboxedAndRefusesAskedTools) {
  Agent agent("devin", "swe-1", Access::boundary);
  // An earlier session in the host's record makes the turn resume it. That shows in the intent as
  // "s-0", in the log as session/load instead of session/new, and in the resumed flags.
  agent.host.earlier["devin_session"] = Json{{"session", "s-0"}};
  agent.script("swe-1",
               {update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done."}})"),
                permission("execute", "rm -rf build"), "TAKE"},
               finished);
  const auto result = pellumbrix::repository::devin::turn(agent.program, agent.host,
                                                          agent.host.configuration().routes()[0], nullptr);
  const Ended& ended = ended_of(result);
  EXPECT_EQ(ended.error, std::nullopt);
  EXPECT_EQ(ended.stop_reason, acp_client::wire::StopReason::EndTurn);
  EXPECT_EQ(ended.message, "Done.");
  EXPECT_EQ(agent.read("session"), "own\n");
  EXPECT_EQ(ended.refused, "rm -rf build: " + std::string(pellumbrix::repository::devin::access_refusal));
  EXPECT_TRUE(ended.resumed);
  EXPECT_EQ(ended.input_tokens, 7u);  // from the answer: no usage update came

  const auto* session = agent.effect("devin_session");
  ASSERT_NE(session, nullptr);
  // The second argument is a path that differs from run to run, so the fixed ones are compared
  // from index 2 on. The path is then checked by comparing the recorded arguments with those the
  // fake really got.
  const Json& arguments = session->intent["arguments"];
  ASSERT_EQ(arguments.size(), 6u);
  EXPECT_EQ(arguments[0], "--config");
  EXPECT_EQ(Json(std::vector<std::string>(arguments.begin() + 2, arguments.end())),
            Json({"--sandbox", "acp", "--model", "swe-1"}));
  EXPECT_EQ(session->intent["mode"], "accept-edits");
  EXPECT_EQ(session->intent["resume"], "s-0");
  EXPECT_EQ((*session->result)["resumed"], true);
  EXPECT_EQ(agent.lines("args"),
            (std::vector<std::string>{arguments[0], arguments[1], "--sandbox", "acp", "--model", "swe-1"}));
  EXPECT_EQ(agent.read("cwd"), (agent.dir / "checkout").string() + "\n");
  const std::string env = agent.read("env");
  // The login environment held this variable, so its absence shows that the agent gets a filtered
  // copy. The hook socket on the next line is an addition of the turn.
  EXPECT_EQ(env.find("GITHUB_TOKEN"), std::string::npos);
  EXPECT_NE(env.find("QUORB_HOOK_SOCKET="), std::string::npos);

  // The fake logs each line it receives: index 0 is initialize, 1 opens the session, 2 sets the
  // mode, and the last one is the answer to the permission request.
  const auto log = agent.lines("log");
  EXPECT_NE(log.at(1).find(R"("method":"session/load")"), std::string::npos);
  EXPECT_NE(log.at(2).find(R"("modeId":"accept-edits")"), std::string::npos);
  EXPECT_NE(log.back().find(R"("optionId":"no")"), std::string::npos);

  const auto* prompt = agent.effect("devin_prompt");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ((*prompt->result)["group_clear"], true);
  EXPECT_TRUE((*prompt->result)["stderr_tail"].is_null());
  EXPECT_EQ((*prompt->result)["billing"], "unknown");
  EXPECT_NE(agent.host.note("devin_session"), nullptr);
  EXPECT_NE(agent.host.note("delegate_transcript"), nullptr);
  EXPECT_TRUE(agent.host.faults.empty());
}

TEST(AcpStages, DevinLimitsBeforeWorkAreRefusalsAndAfterWorkAreBooked) {
  Agent early("devin", "default", Access::full);
  // With an empty stream the limit arrives before any work, so the turn returns a refusal and not
  // an ended record. The prompt's result then fills its refusal member and leaves error null.
  early.script("swe-1", {}, limited);
  const auto refused = pellumbrix::repository::devin::turn(early.program, early.host,
                                                           early.host.configuration().routes()[0], nullptr);
  ASSERT_TRUE(std::holds_alternative<pellumbrix_loop::capacity::Refusal>(refused));
  const Json& result = *early.effect("devin_prompt")->result;
  EXPECT_TRUE(result["error"].is_null());
  EXPECT_FALSE(result["refusal"].is_null());
  EXPECT_EQ(early.effect("devin_session")->intent["mode"], "bypass");

  Agent late("devin", "default", Access::full);
  // One finished tool call before the same limit changes the outcome. Work has been done, so the
  // turn ends with the limit as its error, and the limit is still booked for later runs.
  late.script(
      "swe-1",
      {update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute","status":"completed"})")},
      limited);
  const Ended& ended = ended_of(
      pellumbrix::repository::devin::turn(late.program, late.host, late.host.configuration().routes()[0], nullptr));
  ASSERT_TRUE(ended.error.has_value());
  EXPECT_NE(ended.error->find("Rate limit reached"), std::string::npos);
  EXPECT_TRUE((*late.effect("devin_prompt")->result)["stderr_tail"].is_array());
  const auto book = pellumbrix_loop::capacity::Book::load_with(
      late.dir.path(), [](pellumbrix_loop::capacity::Provider) { return std::nullopt; });
  EXPECT_EQ(book.refusals.size(), 1u);
}

TEST(AcpStages, ModelMismatchesAreRefusedWithTheirHostFaults) {
  Agent devin("devin", "swe-1", Access::full);
  // The model is checked after the session opens and before the prompt goes out. A mismatch
  // therefore leaves a session effect but no prompt effect, and a host fault beside the error the
  // person reads.
  devin.script("swe-2", {}, finished);
  const Ended& d = ended_of(
      pellumbrix::repository::devin::turn(devin.program, devin.host, devin.host.configuration().routes()[0], nullptr));
  EXPECT_EQ(d.error, "Requested swe-1, Devin reported swe-2; refusing the turn.");
  EXPECT_EQ(devin.host.faults, (std::vector<std::string>{"Devin reported a model different from the admitted model"}));
  EXPECT_EQ(devin.effect("devin_prompt"), nullptr);
  EXPECT_EQ(d.ending(true).first, "cancelled_or_host_refusal");

  Agent opencode("opencode", "p/m", Access::full);
  // An empty model file makes the fake leave out the current model. A route that names one may not
  // run on a guess, so silence is refused just like a wrong name.
  opencode.script("", {}, finished);
  const Ended& o = ended_of(pellumbrix::repository::opencode::turn(opencode.program, opencode.host,
                                                                   opencode.host.configuration().routes()[0], nullptr));
  EXPECT_EQ(o.error, "Requested p/m, OpenCode reported no model; refusing the turn.");
  EXPECT_NE(opencode.effect("opencode_session"), nullptr);
  EXPECT_NE(opencode.host.note("opencode_session"), nullptr);
  EXPECT_EQ(opencode.effect("opencode_prompt"), nullptr);

  Agent grok("grok", "grok-4.7", Access::full);
  grok.script("", {}, finished);
  const Ended& g = ended_of(
      pellumbrix::repository::grok::turn(grok.program, grok.host, grok.host.configuration().routes()[0], nullptr));
  EXPECT_EQ(g.error,
            "Requested grok-4.7, Grok Build reported no model; refusing the turn. This Grok Build login may not offer "
            "grok-4.7 (`grok models` lists the ones it does).");

  // The default route asks for no particular model, so there is no mismatch to find. This one is
  // refused for its name alone, again before any prompt.
  Agent refused("grok", "default", Access::full);
  refused.script("grok-4.20-0309-non-reasoning", {}, finished);
  const Ended& r = ended_of(pellumbrix::repository::grok::turn(refused.program, refused.host,
                                                               refused.host.configuration().routes()[0], nullptr));
  EXPECT_TRUE(r.error.has_value());
  EXPECT_EQ(refused.host.faults,
            (std::vector<std::string>{"the Grok Build model is known to report edits it never made"}));
  EXPECT_EQ(refused.effect("grok_prompt"), nullptr);
}

TEST(AcpStages, RouteModelsThatCannotRunEndBeforeAnyProcess) {
  Agent opencode("opencode", "nomodel", Access::full);
  const Ended& o = ended_of(pellumbrix::repository::opencode::turn(opencode.program, opencode.host,
                                                                   opencode.host.configuration().routes()[0], nullptr));
  EXPECT_EQ(o.error, "`nomodel` is not PROVIDER/MODEL");
  Agent grok("grok", "grok 4", Access::full);
  const Ended& g = ended_of(
      pellumbrix::repository::grok::turn(grok.program, grok.host, grok.host.configuration().routes()[0], nullptr));
  EXPECT_EQ(g.error, "`grok 4` is not a Grok Build model id (letters, digits, `.`, `_`, and `-`)");
  Agent boundary("grok", "grok-4.7", Access::boundary);
  const Ended& b = ended_of(pellumbrix::repository::grok::turn(boundary.program, boundary.host,
                                                               boundary.host.configuration().routes()[0], nullptr));
  EXPECT_NE(b.error->find("this run's access (boundary) allows no network"), std::string::npos);
  // All three turns fail on checks of the route and the access. The fake writes its args file as
  // soon as it starts, so a missing file together with an empty effect list shows that nothing was
  // launched or recorded.
  for (const Agent* agent : {&opencode, &grok, &boundary}) {
    EXPECT_TRUE(agent->host.effects.empty());
    EXPECT_FALSE(std::filesystem::exists(agent->dir / "args"));
  }
}

TEST(AcpStages, OpenCodeUnderFullAccessAsksAndTheHooksDecide) {
  Agent agent("opencode", "p/m", Access::full);
  // A database path in the person's own login must not win. Further down, the environment the
  // agent saw holds the private file name and no trace of this path.
  agent.host.login->push_back({"OPENCODE_DB", "/elsewhere.db"});
  agent.script("p/m",
               {update(R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":0.25,"currency":"USD"}})"),
                permission("execute", "make test"), "TAKE",
                update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"All green."}})")},
               finished);
  const Ended& ended = ended_of(pellumbrix::repository::opencode::turn(
      agent.program, agent.host, agent.host.configuration().routes()[0], nullptr));
  EXPECT_EQ(ended.error, std::nullopt);
  EXPECT_EQ(ended.refused, std::nullopt);
  EXPECT_EQ(ended.message, "All green.");
  EXPECT_EQ(ended.usd, 0.25);
  // The streamed usage update brings a cost but no token counts, so the 2 output tokens come from
  // the prompt's answer while the 0.25 dollars come from the stream.
  EXPECT_EQ(ended.output_tokens, 2u);
  EXPECT_NE(agent.lines("log").back().find(R"("optionId":"yes")"), std::string::npos);

  const Json& intent = agent.effect("opencode_session")->intent;
  EXPECT_EQ(intent["permission"], "allow");
  EXPECT_EQ(intent["database"], "velquarine-quorb-engine.db");
  EXPECT_EQ(intent["arguments"], Json({"acp"}));
  const std::string env = agent.read("env");
  EXPECT_NE(env.find("OPENCODE_DB=velquarine-quorb-engine.db\n"), std::string::npos);
  EXPECT_EQ(env.find("/elsewhere.db"), std::string::npos);
  // The intent records "allow", yet the agent's settings tell it to ask. Its requests then arrive
  // over ACP and are answered there one by one, and this one got "yes". If the settings allowed
  // everything outright, no request would come and the hooks would have no say through this path.
  EXPECT_NE(env.find(R"("*":"ask")"), std::string::npos);
  const Json& result = *agent.effect("opencode_prompt")->result;
  EXPECT_EQ(result["cost_usd"], 0.25);
  EXPECT_EQ(result["group_clear"], true);
}

TEST(AcpStages, GrokUnderFullAccessSignsInWithTheKeyAndGoesThroughThePlugin) {
  Agent agent("grok", "default", Access::full);
  agent.host.login->push_back({"XAI_API_KEY", "xai-key"});
  agent.script("grok-4.7", {permission("edit", "write main.c"), "TAKE"}, finished);
  // Through the stage table, as a route naming Grok Build runs it.
  pellumbrix::repository::Engines engines;
  pellumbrix::repository::add_agent_stages(engines, {});
  ASSERT_TRUE(engines.turns.contains(pellumbrix::repository::Kind::devin));
  ASSERT_TRUE(engines.turns.contains(pellumbrix::repository::Kind::opencode));
  // The braces hold the program, the host, the route, an empty recipe and default services, the
  // same input for each kind of agent. Going through the table also proves that the stage was
  // registered.
  const auto result = engines.turns.at(pellumbrix::repository::Kind::grok)(
      {agent.program, agent.host, agent.host.configuration().routes()[0], nullptr, {}});
  const Ended& ended = ended_of(result);
  EXPECT_EQ(ended.error, std::nullopt);
  const Json& intent = agent.effect("grok_session")->intent;
  // The default route is recorded as written, and beside it stands the model that was really used,
  // so the record stays clear if the default changes.
  EXPECT_EQ(intent["model"], "grok-4.7");
  EXPECT_EQ(intent["route_model"], "default");
  EXPECT_EQ(intent["approve"], true);
  EXPECT_TRUE(intent["boundary"].is_null());
  // The plugin folder's path varies, so positions are counted from both ends: "--plugin-dir" is
  // third from last, its path second from last and "stdio" last. The size check comes first so
  // that the indexing stays in range.
  const auto args = agent.lines("args");
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "agent");
  EXPECT_EQ(args[1], "--always-approve");
  EXPECT_EQ(args.back(), "stdio");
  EXPECT_EQ(args[args.size() - 3], "--plugin-dir");
  EXPECT_NE(std::find(args.begin(), args.end(), "grok-4.7"), args.end());
  EXPECT_NE(agent.read("env").find("XAI_API_KEY=xai-key\n"), std::string::npos);
  EXPECT_EQ((*agent.effect("grok_prompt")->result)["group_clear"], true);
  EXPECT_EQ(agent.host.note("delegate_transcript"), nullptr);
}

// OpenCode's private database holding a failed message with the given error.
void opencode_database(const std::filesystem::path& home, std::string_view error) {
  // This must be the folder that engine_database works out for a login with this HOME and no
  // XDG_DATA_HOME. Anywhere else the turn would not find the error.
  const auto folder = home / ".local" / "share" / "opencode";
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "velquarine-quorb-engine.db").c_str(), &db), SQLITE_OK);
  // The row's session id is the "s-1" the fake reports, since errors are looked up by session. The
  // error text is placed inside a quoted SQL string and so must not contain a single quote.
  const std::string sql =
      "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL, data TEXT "
      "NOT NULL); INSERT INTO message VALUES ('m1', 's-1', 1, '{\"error\":" +
      std::string(error) + "}');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(AcpStages, OpenCodesApiErrorBeforeWorkIsARefusalAndAfterWorkTheTurnsError) {
  // The reply over ACP says only that some API call failed. The status 429 and the 30-second wait
  // stand in the database alone, so the turn has to read them there to know this was a limit.
  const std::string api_error = R"("error":{"code":-32603,"message":"Internal error","data":{"errorName":"APIError"}})";
  const std::string limit = R"({"name":"APIError","data":{"statusCode":429,"responseHeaders":{"retry-after":"30"}}})";
  Agent early("opencode", "p/m", Access::boundary);
  opencode_database(early.dir / "home", limit);
  early.script("p/m", {}, api_error);
  const auto refused = pellumbrix::repository::opencode::turn(early.program, early.host,
                                                              early.host.configuration().routes()[0], nullptr);
  ASSERT_TRUE(std::holds_alternative<pellumbrix_loop::capacity::Refusal>(refused));
  const Json& result = *early.effect("opencode_prompt")->result;
  EXPECT_TRUE(result["error"].is_null());
  EXPECT_EQ(result["refusal"]["provider"], "opencode");
  // Under the boundary OpenCode gets the guarded permissions, without asking.
  const Json& permission = early.effect("opencode_session")->intent["permission"];
  EXPECT_EQ(permission.size(), 11u);
  const auto env = early.lines("env");
  // The settings reach the agent as JSON in one environment variable. The search is asserted
  // before the iterator is used, and the text behind the name is parsed and must carry the same
  // permissions the intent recorded.
  const auto config = std::find_if(
      env.begin(), env.end(), [](const std::string& line) { return line.starts_with("OPENCODE_CONFIG_CONTENT="); });
  ASSERT_NE(config, env.end());
  EXPECT_EQ(Json::parse(config->substr(std::string_view("OPENCODE_CONFIG_CONTENT=").size()))["permission"], permission);

  Agent late("opencode", "p/m", Access::boundary);
  opencode_database(late.dir / "home", limit);
  late.script(
      "p/m",
      {update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"read","status":"completed"})")},
      api_error);
  const Ended& ended = ended_of(
      pellumbrix::repository::opencode::turn(late.program, late.host, late.host.configuration().routes()[0], nullptr));
  EXPECT_NE(ended.error->find("Internal error"), std::string::npos);
  EXPECT_EQ(ended.tool_calls, 1u);
  const auto book = pellumbrix_loop::capacity::Book::load_with(
      late.dir.path(), [](pellumbrix_loop::capacity::Provider) { return std::nullopt; });
  // Unlike the Devin turn that hits a limit after work, this one books nothing and reports just
  // the agent's own message. The database holds the same 429 row as before, so the finished tool
  // call makes the difference.
  EXPECT_TRUE(book.refusals.empty());
}

TEST(AcpStages, AHostThatRefusesTheTraceEndsTheTurnWithItsError) {
  using Turn = TurnResult (*)(const std::filesystem::path&, pellumbrix::repository::Host&,
                              const quorb::task::adapter::Route&, const pellumbrix::repository::recipe::Recipe*,
                              const pellumbrix::repository::devin::Services&);
  struct Case {
    std::string provider;
    std::string model;
    Turn turn;
  };
  // The three functions are called through one pointer type. Default arguments do not travel with
  // a pointer, so the loop passes the services explicitly as empty braces.
  const std::vector<Case> cases = {{"devin", "swe-1", &pellumbrix::repository::devin::turn},
                                   {"opencode", "p/m", &pellumbrix::repository::opencode::turn},
                                   {"grok", "grok-4.7", &pellumbrix::repository::grok::turn}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    Agent intent(c.provider, c.model, Access::full);
    intent.script(c.model, {}, finished);
    // The intent is recorded before the program starts, so a host that refuses it stops the turn
    // with no process to clean up. The error is the host's own message, unchanged.
    intent.host.refuse_effects = true;
    const Ended refused =
        ended_of(c.turn(intent.program, intent.host, intent.host.configuration().routes()[0], nullptr, {}));
    EXPECT_EQ(refused.error, quorb::task::Error::invalid_command("the run may not go on").message());
    EXPECT_FALSE(std::filesystem::exists(intent.dir / "args"));  // no process started

    Agent note(c.provider, c.model, Access::full);
    note.script(c.model, {}, finished);
    // Here the effect goes through and the note about the opened session is what fails. The turn
    // keeps the session id, so the session can still be traced, but it sends no prompt.
    note.host.refuse_appends = true;
    const Ended noted = ended_of(c.turn(note.program, note.host, note.host.configuration().routes()[0], nullptr, {}));
    EXPECT_EQ(noted.error, quorb::task::Error::limit_exceeded().message());
    EXPECT_EQ(noted.session, "s-1");
    EXPECT_EQ(note.host.effects.size(), 1u);  // the session's intent and result, no prompt
    EXPECT_TRUE(note.host.effects[0].result.has_value());
  }
}

TEST(AcpStages, ASessionThatDoesNotOpenIsRecordedWithItsReason) {
  Agent agent("devin", "swe-1", Access::full);
  const auto broken = test_support::fake_program(agent.dir / "checkout", "devin",
                                                 "echo 'no credentials' >&2\nexit 3\n");
  const Ended ended = ended_of(
      pellumbrix::repository::devin::turn(broken, agent.host, agent.host.configuration().routes()[0], nullptr));
  ASSERT_TRUE(ended.error.has_value());
  EXPECT_NE(ended.error->find("no credentials"), std::string::npos) << *ended.error;
  const auto* session = agent.effect("devin_session");
  ASSERT_NE(session, nullptr);
  // The effect gets a result even though the opening failed, so the record does not show a session
  // left hanging. The error is its only member.
  EXPECT_EQ(*session->result, (Json{{"error", *ended.error}}));
  EXPECT_EQ(agent.effect("devin_prompt"), nullptr);
  EXPECT_EQ(ended.session, std::nullopt);
  // An agent that never started did no work: the run failed to run it.
  EXPECT_EQ(agent.host.faults, (std::vector<std::string>{"Devin could not start: " + *ended.error}));
}

TEST(AcpStages, OpenCodesPrivateDatabaseLivesInItsDataFolder) {
  using pellumbrix::repository::opencode::engine_database;
  EXPECT_EQ(engine_database({{"PATH", "/bin"}}), std::nullopt);
  EXPECT_EQ(engine_database({{"HOME", "/h"}}),
            std::filesystem::path("/h/.local/share/opencode/velquarine-quorb-engine.db"));
  // XDG_DATA_HOME wins over HOME and replaces its .local/share part. With neither variable there
  // is no path, and with no path the error lookup at the end finds nothing.
  EXPECT_EQ(engine_database({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}),
            std::filesystem::path("/x/opencode/velquarine-quorb-engine.db"));
  EXPECT_EQ(pellumbrix::repository::opencode::last_error(std::nullopt, "ses_1"), std::nullopt);
}

TEST(AcpStages, AContainedGrokTurnRunsInsideTheBoundaryWithAPrivateHome) {
  Agent agent("grok", "grok-4.7", Access::toolchains);
  std::filesystem::create_directories(agent.dir / "user" / ".grok");
  std::ofstream(agent.dir / "user" / ".grok" / "auth.json") << R"({"xai":{"token":"t"}})";
  test_support::EnvGuard env;
  // HOME leads to the login file written above, and the two unset variables could otherwise supply
  // another login from the machine that runs the test.
  env.set("HOME", (agent.dir / "user").string()).unset("GROK_HOME").unset("XAI_API_KEY");
  // The sandbox runner stands in for the boundary's program: it runs what follows "--".
  const auto runner = test_support::fake_program(agent.dir.path(), "runner",
                                                 "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
  // The lambda runs only when the turn asks for its boundary, so the scratch folder is made at
  // that moment. It is handed over as the private temporary folder, and the test expects it to be
  // gone once the turn has ended.
  agent.host.boundary = [&]() -> quorb::task::Result<quorb_boundary::boundary::Boundary> {
    quorb_boundary::boundary::Boundary boundary;
    boundary.program = runner;
    boundary.workspace = agent.dir / "checkout";
    boundary.writable = {agent.dir / "checkout"};
    std::filesystem::create_directories(agent.dir / "scratch");
    boundary.private_temporary.emplace(agent.dir / "scratch");
    return boundary;
  };
  // The contained agent gets this short environment and not the login one. It names no home
  // folder, so GROK_HOME in the agent's environment must have been set by the turn.
  agent.host.bounded = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"},
                                                                        {"FAKE_DIR", agent.dir.path().string()}};
  agent.script("grok-4.7",
               {permission("execute", "make test"), "TAKE",
                update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Built."}})")},
               finished);
  // The route is copied because the next line changes its effort, and the host's configuration
  // must stay as it was.
  auto route = agent.host.configuration().routes()[0];
  route.effort = "high";  // without a recipe no effort is asked
  const Ended& ended = ended_of(pellumbrix::repository::grok::turn(agent.program, agent.host, route, nullptr));
  EXPECT_EQ(ended.error, std::nullopt);
  EXPECT_EQ(ended.message, "Built.");
  const Json& intent = agent.effect("grok_session")->intent;
  // The record names the agent itself and not the runner wrapped around it. Its arguments differ
  // from the uncontained run above: no blanket approval and no plugin folder, so requests are
  // answered over ACP.
  EXPECT_EQ(intent["program"], agent.program.string());
  EXPECT_EQ(intent["approve"], false);
  EXPECT_EQ(intent["arguments"], Json({"agent", "--model", "grok-4.7", "--no-leader", "stdio"}));
  EXPECT_EQ(intent["boundary"]["login"], "copy");
  EXPECT_EQ(agent.lines("args"), (std::vector<std::string>{"agent", "--model", "grok-4.7", "--no-leader", "stdio"}));
  EXPECT_EQ(agent.read("session"), "own\n");  // it cannot type into the caller's terminal
  const std::string home = (agent.dir / "scratch" / ".grok").string();
  EXPECT_NE(agent.read("env").find("GROK_HOME=" + home + "\n"), std::string::npos);
  // The fake listed this folder while it ran, which is the only time it can be seen. A single
  // auth.json shows that the login was copied in without the rest of the person's settings.
  EXPECT_EQ(agent.read("grok_home"), "auth.json\n");  // the copy, while the agent ran
  EXPECT_NE(agent.lines("log").back().find(R"("optionId":"yes")"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(agent.dir / "scratch"));  // the boundary's scratch went with it
  EXPECT_FALSE(std::filesystem::exists(agent.dir / (agent.host.id + ".grok-home")));
  EXPECT_EQ((*agent.effect("grok_prompt")->result)["group_clear"], true);
  const auto* permission = agent.host.note("grok_permission");
  ASSERT_NE(permission, nullptr);
  EXPECT_EQ((*permission)["access"], "toolchains");
}

TEST(AcpStages, TheRunnerSwitchesFromALimitedDevinToOpenCodeAndEndsWithItsRecord) {
  namespace repo = pellumbrix::repository;
  const auto devin = repository_support::route("devin", "default", "");
  const auto opencode = repository_support::route("opencode", "p/m", "");
  Agent agent({devin, opencode}, Access::full);
  agent.script("swe-1", {}, limited);
  // The fake reads its script from the folder it lies in, so the second agent needs a folder of
  // its own. In a shared one it would replay the first agent's limit.
  const auto second = agent.dir / "second";
  std::filesystem::create_directories(second);
  const auto opencode_program = test_support::fake_program(second, "agent", fake_agent);
  std::ofstream(second / "model") << "p/m";
  std::ofstream(second / "stream")
      << update(R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":0.25,"currency":"USD"}})")
      << "\n";
  std::ofstream(second / "reply") << finished;

  repo::Engines engines;
  repo::add_agent_stages(engines, {});
  // The order of the stages is the order of the attempts. The first agent reports its limit before
  // any work, which gives a refusal, and that lets the runner move on to the second.
  std::vector<repo::Stage> stages{repo::AgentStage{devin, agent.program, repo::Kind::devin},
                                  repo::AgentStage{opencode, opencode_program, repo::Kind::opencode}};
  auto finished_run = repo::run_stages_with(repo::RunInput{agent.host, nullptr, agent.dir.path(), std::move(stages),
                                                           engines, [] { return std::uint64_t{1'000}; }});
  ASSERT_TRUE(finished_run.has_value()) << finished_run.error();
  // Two stages ran but the task is finished once, by the stage that completed. The summary is
  // filed under that stage's name, and the switch is kept as a note of its own.
  ASSERT_EQ(agent.host.finishes.size(), 1u);
  const auto& finish = agent.host.finishes[0];
  EXPECT_EQ(finish.ending, "model_finished");
  EXPECT_TRUE(finish.completed);
  EXPECT_EQ(finish.summary["opencode"]["engine"], "opencode-acp");
  EXPECT_EQ(finish.summary["opencode"]["cost_usd"], 0.25);
  EXPECT_NE(agent.host.note("route_switch"), nullptr);
  const auto book = pellumbrix_loop::capacity::Book::load_with(
      agent.dir.path(), [](pellumbrix_loop::capacity::Provider) { return std::nullopt; });
  // The refusal is booked under the agent that hit the limit, not the one that took over. The size
  // is asserted first because the next line indexes into the list.
  ASSERT_EQ(book.refusals.size(), 1u);
  EXPECT_EQ(book.refusals[0].provider.name(), "devin");
}

}  // namespace repository_acp_stages_test
