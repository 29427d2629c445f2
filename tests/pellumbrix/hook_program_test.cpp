// The hook program as outside agents run it: the program's front, once per call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "quorb_delegate/delegate.h"
#include "quorb_sdk/bridge.h"
#include "quorb_sdk/floors.h"
#include "supervise/job.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

struct Ran {
  std::string out;
  std::string err;
  std::optional<int> code;
};

Ran run_command(platform::process::Command command) {
  supervise::job::Job job(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(120));
  const supervise::Ended ended = job.run();
  return {ended.out.text, ended.err.text, ended.ending.code()};
}

// Runs `pellumbrix quorb-hook ARGS` with the payload on its standard input.
Ran hook(const test_support::TempDir& dir, std::vector<std::string> args, std::string_view payload,
         std::optional<std::string> socket = std::nullopt) {
  const fs::path input = dir.write("payload.json", payload);
  platform::process::Command command("/bin/sh");
  command.args(std::vector<std::string>{"-c", R"(exec "$0" quorb-hook "$@" < "$PAYLOAD")", PELLUMBRIX_BIN});
  command.args(args);
  command.env("PAYLOAD", input.string());
  if (socket) command.env("QUORB_HOOK_SOCKET", *socket);
  return run_command(std::move(command));
}

const std::string merge_call =
    R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"gh pr merge 3"}})";
const std::string held_merge = "Held for the person: this would merge a pull request (gh pr merge 3).";

TEST(HookProgram, TheFloorsDecideWithoutABridge) {
  test_support::TempDir dir;
  const Ran plain = hook(dir, {}, merge_call);
  EXPECT_EQ(plain.code, 0);
  const ordered_json answer = ordered_json::parse(plain.out);
  EXPECT_EQ(answer["hookSpecificOutput"]["permissionDecision"], "deny");
  EXPECT_NE(answer["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>().find(held_merge),
            std::string::npos);
  EXPECT_TRUE(plain.out.ends_with("}\n"));
  EXPECT_EQ(hook(dir, {}, merge_call, "").out, plain.out);
  EXPECT_EQ(hook(dir, {}, merge_call, (dir.path() / "nobody.sock").string()).out, plain.out);
  EXPECT_EQ(hook(dir, {"--format", "codex", "--format"}, merge_call).out, plain.out);
  EXPECT_EQ(hook(dir, {}, R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})").out, "");
  EXPECT_EQ(hook(dir, {}, "not json").out, "");
  const Ran acp = hook(dir, {"--format", "acp"},
                       R"({"hook_event_name":"PreToolUse","tool_name":"run_shell_command","tool_input":{"command":["bash","-lc","gh pr merge 3"]}})");
  EXPECT_NE(acp.out.find("Held for the person"), std::string::npos) << acp.out;
}

// The program reads a command's shell grammar as bash does: what bash would start
// is held, what it would only print is not.
TEST(HookProgram, TheFloorsReadShellGrammar) {
  test_support::TempDir dir;
  struct Case {
    std::string command;
    std::optional<std::string> held;  // the reason's opening
  };
  const Case cases[] = {
      {"{ gh pr merge 3; }", "Held for the person: this would merge a pull request ({ gh pr merge 3; })."},
      {"2>&1 gh pr merge 3", "Held for the person: this would merge a pull request (2>&1 gh pr merge 3)."},
      {"</dev/null stripe transfers create",
       "Held for the person: this would send a payment (</dev/null stripe transfers create)."},
      {"echo 'gh pr merge 3' | bash", "Held for the person: this would merge a pull request (gh pr merge 3)."},
      {"echo 'gh pr merge 3'", std::nullopt},
  };
  for (const Case& c : cases) {
    const ordered_json call = {{"hook_event_name", "PreToolUse"},
                               {"tool_name", "Bash"},
                               {"tool_input", {{"command", c.command}}}};
    const Ran ran = hook(dir, {}, call.dump());
    EXPECT_EQ(ran.code, 0) << c.command;
    if (!c.held) {
      EXPECT_EQ(ran.out, "") << c.command;
      continue;
    }
    const ordered_json answer = ordered_json::parse(ran.out);
    EXPECT_EQ(answer["hookSpecificOutput"]["permissionDecision"], "deny") << c.command;
    EXPECT_TRUE(answer["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>().starts_with(*c.held))
        << ran.out;
  }
}

TEST(HookProgram, OpenCodeEventsAndUnknownFormats) {
  test_support::TempDir dir;
  const Ran held = hook(dir, {"--format", "acp", "--format", "opencode"},
                        R"({"tool":"bash","args":{"command":"gh pr merge 3"}})");
  const ordered_json reply = ordered_json::parse(held.out);
  ASSERT_TRUE(reply.contains("deny")) << held.out;
  EXPECT_NE(reply["deny"].get<std::string>().find(held_merge), std::string::npos);
  EXPECT_EQ(hook(dir, {"--format", "opencode"}, R"({"tool":"read","args":{"filePath":"a"}})").out, "");
  const Ran unknown = hook(dir, {"--format", "xml"}, merge_call);
  EXPECT_EQ(unknown.code, 0);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Unknown hook format xml. Use claude, codex, acp or opencode.\n");
}

TEST(HookProgram, TheBridgeAnswersWhenItListens) {
  test_support::TempDir dir;
  quorb_sdk::registry::Registry registry;
  quorb_sdk::registry::Hook reader;
  reader.name = "reader";
  reader.event = quorb_sdk::events::Event::PreToolUse;
  reader.matcher = "Read";
  reader.decide = quorb_sdk::decide::make([](const quorb_sdk::events::Call&) {
    return quorb_sdk::decide::Decision(quorb_sdk::outcome::HookOutcome::deny("Refused: not that file."));
  });
  ASSERT_TRUE(registry.add(std::move(reader)));
  auto host = quorb_sdk::bridge::Host::start(quorb_sdk::hooks::Hooks::unchecked(std::move(registry), 4000, 32000).runner());
  ASSERT_TRUE(host.has_value()) << host.error();
  const std::string socket = host->path().string();
  const Ran read = hook(dir, {"--format", "codex"},
                        R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"x"}})", socket);
  EXPECT_EQ(ordered_json::parse(read.out)["hookSpecificOutput"]["permissionDecisionReason"], "Refused: not that file.");
  // This bridge has no floors: its null answer is printed as nothing.
  EXPECT_EQ(hook(dir, {}, merge_call, socket).out, "");
}

// A fake agent: finds the hook command in its hook arguments, runs it through
// /bin/sh with one Bash call, and records what the hook printed.
constexpr std::string_view fake_agent = R"script(
settings=""
while [ $# -gt 0 ]; do
  case "$1" in
    --settings) settings="$2"; shift ;;
    -c) settings="$2"; shift ;;
  esac
  shift
done
command=$(printf '%s' "$settings" | sed -n 's/.*command[=":]*"\([^"]*\)".*/\1/p')
printf '%s' '{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"gh pr merge 3"}}' \
  | /bin/sh -c "$command" > "$ANSWER"
)script";

TEST(HookProgram, AFakeAgentsBashCallIsDeniedThroughTheBridge) {
  test_support::TempDir dir;
  const fs::path agent = test_support::fake_program(dir.path(), "agent", fake_agent);
  for (const auto kind : {quorb_delegate::delegate::Agent::Claude, quorb_delegate::delegate::Agent::Codex}) {
    quorb_delegate::delegate::Cli cli;
    cli.agent = kind;
    auto host = quorb_sdk::bridge::install(cli, quorb_sdk::floors::held_registry(std::nullopt), PELLUMBRIX_BIN);
    ASSERT_TRUE(host.has_value()) << host.error();
    const fs::path answer = dir.path() / "answer.json";
    platform::process::Command command(agent.string());
    command.args(cli.hook_arguments()).env("ANSWER", answer.string()).env("PATH", "/usr/bin:/bin");
    for (const auto& [name, value] : cli.hook_environment()) command.env(name, value);
    const Ran ran = run_command(std::move(command));
    ASSERT_EQ(ran.code, 0) << ran.err;
    const ordered_json printed = ordered_json::parse(test_support::read_text(answer));
    EXPECT_EQ(printed["hookSpecificOutput"]["permissionDecision"], "deny");
    EXPECT_NE(printed["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>().find(held_merge),
              std::string::npos);
  }
}

TEST(HookProgram, TheFrontHandsOtherModesToTheEngine) {
  test_support::TempDir dir;
  const fs::path alone = dir.path() / "pellumbrix";
  fs::copy_file(PELLUMBRIX_BIN, alone);
  fs::permissions(alone, fs::perms::owner_all);
  const Ran orphan = run_command(platform::process::Command(alone.string()).arg("xp"));
  EXPECT_EQ(orphan.code, 2);
  EXPECT_EQ(orphan.err, "pellumbrix: cannot start the engine " + (dir.path() / "pellumbrix-engine").string() +
                            ": No such file or directory (os error 2)\n");
  const Ran engine = run_command(platform::process::Command(PELLUMBRIX_BIN).arg("xp"));
  EXPECT_EQ(engine.code, 2);
  EXPECT_TRUE(engine.err.starts_with("usage: pellumbrix xp <command>")) << engine.err;
  const Ran version = run_command(platform::process::Command(alone.string()).arg("--version"));
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("pellumbrix 1.0.0 (")) << version.out;
}

TEST(HookProgram, TheFrontLoadsNoneOfTheEnginesLibraries) {
  if (!fs::exists("/usr/bin/readelf")) GTEST_SKIP() << "no readelf here";
  const Ran dynamic = run_command(platform::process::Command("/usr/bin/readelf").arg("-d").arg(PELLUMBRIX_BIN));
  ASSERT_EQ(dynamic.code, 0) << dynamic.err;
  EXPECT_NE(dynamic.out.find("libc.so"), std::string::npos) << dynamic.out;
  // The C++ runtime and fmt are linked in: resolving their symbols was most of a start.
  for (const char* heavy : {"libcurl", "libssl", "libcrypto", "libsqlite3", "libicu", "libsecp256k1", "libtomlplusplus",
                            "libstdc++", "libfmt"}) {
    EXPECT_EQ(dynamic.out.find(heavy), std::string::npos) << heavy << " in\n" << dynamic.out;
  }
}

}  // namespace
