/*
 * Checks the layer that puts agents speaking ACP under the same hooks and floors as Claude.
 * Foreign tool names, inputs and permission requests are first turned into Claude-style calls; the
 * hooks judge such a call, and the verdict is turned back into one of the options the agent
 * offered. The gate function does the setup for an agent before it starts: it edits the arguments
 * and environment passed to it and may return an object that owns a hook socket and a
 * configuration folder. That object must outlive the agent's run, because destroying it removes
 * both.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorb_sdk/acp.h"
#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/floors.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::ordered_json;
using quorb_sdk::events::Event;
using quorb_sdk::outcome::Permission;

// Objects of ordered_json are equal only when their keys come in the same order, so the expected
// texts list added keys last, where the mapping puts them.
ordered_json acp_json(std::string_view text) { return ordered_json::parse(text); }

TEST(AcpToolMapping, ToolsMapToClaudeNames) {
  struct Case {
    const char* name;
    const char* input;
    const char* tool;
    const char* mapped;
  };
  // Names match without regard to case, and unknown ones pass through unchanged. A path is copied
  // to file_path while its original key stays. An empty file_path counts as given and is not
  // replaced by path, but a filePath of 7 is no string, so target_file is used. An input that is
  // not an object becomes {}, and a command array without any strings is left as it is.
  const Case cases[] = {
      {"Run_Shell_Command", R"({"command":["git","status"]})", "Bash", R"({"command":"git status"})"},
      {"exec", R"({"command":[1,2],"cwd":"/w"})", "Bash", R"({"command":[1,2],"cwd":"/w"})"},
      {"bash", "7", "Bash", "{}"},
      {"view_file", R"({"path":"a.txt"})", "Read", R"({"path":"a.txt","file_path":"a.txt"})"},
      {"str_replace_editor", R"({"file_path":"","path":"b"})", "Edit", R"({"file_path":"","path":"b"})"},
      {"write_to_file", R"({"filePath":7,"target_file":"t"})", "Write",
       R"({"filePath":7,"target_file":"t","file_path":"t"})"},
      {"Custom_Tool", R"({"x":1})", "Custom_Tool", R"({"x":1})"},
  };
  for (const Case& c : cases) {
    const auto mapped = quorb_sdk::acp::claude_tool(c.name, acp_json(c.input));
    EXPECT_EQ(mapped.tool, c.tool) << c.name;
    EXPECT_EQ(*mapped.input, acp_json(c.mapped)) << c.name;
  }
}

TEST(AcpToolMapping, CommandTextQuotesArrayWords) {
  EXPECT_EQ(quorb_sdk::acp::command_text(acp_json(R"("ls -la")")), "ls -la");
  // No usable text gives nullopt rather than an empty command: an empty string, an array with no
  // strings, or an object.
  EXPECT_EQ(quorb_sdk::acp::command_text(acp_json(R"("")")), std::nullopt);
  EXPECT_EQ(quorb_sdk::acp::command_text(acp_json("[1,2]")), std::nullopt);
  EXPECT_EQ(quorb_sdk::acp::command_text(acp_json("{}")), std::nullopt);
  // Items that are not strings are dropped from the array and the remaining words are joined.
  EXPECT_EQ(quorb_sdk::acp::command_text(acp_json(R"(["git", 3, "status"])")), "git status");
  // A shell's "-c" script is the command as written; a vector with other options
  // is joined, each word quoted (unquoted, the script would read as the words of
  // `bash -O extglob -c cat`, and the floor would not see the secret).
  EXPECT_EQ(quorb_sdk::acp::command_text(acp_json(R"(["bash","-lc","gh pr merge 3"])")), "gh pr merge 3");
  const auto joined = quorb_sdk::acp::command_text(acp_json(R"j(["bash","-O","extglob","-c","cat @(.env)"])j"));
  EXPECT_EQ(joined, "bash -O extglob -c 'cat @(.env)'");
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(quorb_sdk::floors::command(*joined).has_value());
}

// Uses EXPECT because ASSERT needs a function returning void. After a failed read the caller gets
// an empty request, and the test goes on with it.
acp_client::wire::PermissionRequest permission_request(std::string_view text) {
  auto read = acp_client::wire::read_permission_request(acp_json(text));
  EXPECT_TRUE(read.has_value()) << text;
  return read.value_or(acp_client::wire::PermissionRequest{});
}

TEST(AcpGate, PermissionRequestsBecomeClaudeCalls) {
  struct Case {
    const char* request;
    const char* fallback;  // nullptr: none
    const char* tool;
    const char* input;
  };
  // For an execute request without input, the title is the command, stripped of blanks and
  // backticks, and the working directory is filled in from the argument; a command with its own
  // cwd keeps it. An edit collects the announced location and the input's path in written_paths,
  // so /w/a.rs and /w/b.rs both appear when they differ. An empty input gives way to the fallback.
  // Without a kind, the title serves as the tool name, and a shell variant turns kind "other" into
  // Bash.
  const Case cases[] = {
      {R"({"toolCall":{"toolCallId":"1","kind":"execute","title":"  `npm test`  "},"options":[]})", nullptr, "Bash",
       R"({"command":"npm test","cwd":"/work"})"},
      {R"({"toolCall":{"toolCallId":"1","kind":"execute","rawInput":{"command":"ls","cwd":"/x"}},"options":[]})",
       nullptr, "Bash", R"({"command":"ls","cwd":"/x"})"},
      {R"({"toolCall":{"toolCallId":"1","kind":"edit","locations":[{"path":"/w/a.rs"}]},"options":[]})", nullptr,
       "Edit", R"({"file_path":"/w/a.rs","written_paths":["/w/a.rs"]})"},
      {R"({"toolCall":{"toolCallId":"1","kind":"edit","locations":[{"path":"/w/a.rs"}],"rawInput":{"file_path":"/w/b.rs"}},"options":[]})",
       nullptr, "Edit", R"({"file_path":"/w/b.rs","written_paths":["/w/a.rs","/w/b.rs"]})"},
      {R"({"toolCall":{"toolCallId":"1","kind":"read","rawInput":{}},"options":[]})", R"({"path":"/w/c"})", "Read",
       R"({"path":"/w/c","file_path":"/w/c"})"},
      {R"({"toolCall":{"toolCallId":"1","kind":"fetch","rawInput":{"url":"u"}},"options":[]})", nullptr, "WebFetch",
       R"({"url":"u"})"},
      {R"({"toolCall":{"toolCallId":"1","kind":"search"},"options":[]})", nullptr, "Grep", "{}"},
      {R"({"toolCall":{"toolCallId":"1","title":"view_file","rawInput":{"path":"p"}},"options":[]})", nullptr, "Read",
       R"({"path":"p","file_path":"p"})"},
      {R"({"toolCall":{"toolCallId":"1","kind":"other","title":"t","rawInput":{"variant":"shell","command":"x"}},"options":[]})",
       nullptr, "Bash", R"({"variant":"shell","command":"x"})"},
  };
  for (const Case& c : cases) {
    std::optional<ordered_json> fallback;
    if (c.fallback != nullptr) fallback = acp_json(c.fallback);
    const auto call = quorb_sdk::acp::call(permission_request(c.request), fallback, "/work");
    EXPECT_EQ(call.event, Event::PreToolUse);
    EXPECT_EQ(call.tool, c.tool) << c.request;
    EXPECT_EQ(*call.input, acp_json(c.input)) << c.request;
  }
}

TEST(AcpGate, AnswersPickTheMatchingOption) {
  // The lasting options come first in the list, so picking the first match would give "always" or
  // "never"; the answers below show that the one-time options win.
  const auto offered = permission_request(
      R"({"toolCall":{"toolCallId":"1"},"options":[{"optionId":"always","kind":"allow_always"},)"
      R"({"optionId":"never","kind":"reject_always"},{"optionId":"no","kind":"reject_once"},{"optionId":"yes","kind":"allow_once"}]})");
  quorb_sdk::compose::Applied applied;
  applied.permission = Permission::deny("no");
  EXPECT_EQ(quorb_sdk::acp::answer(applied, offered), "no");
  // An undecided verdict is answered like a denial, not passed on as permission.
  applied.permission = Permission::ask("?");
  EXPECT_EQ(quorb_sdk::acp::answer(applied, offered), "no");
  // No verdict at all means that no hook objected, so the step is allowed once.
  applied.permission = std::nullopt;
  EXPECT_EQ(quorb_sdk::acp::answer(applied, offered), "yes");
  const auto only_allow =
      permission_request(R"({"toolCall":{"toolCallId":"1"},"options":[{"optionId":"a","kind":"allow_always"}]})");
  // With no one-time option on offer, the lasting one is taken for an allowed step.
  EXPECT_EQ(quorb_sdk::acp::answer(applied, only_allow), "a");
  applied.permission = Permission::deny("no");
  // A denial never falls back to an allowing option: with nothing to reject with, there is no
  // answer.
  EXPECT_EQ(quorb_sdk::acp::answer(applied, only_allow), std::nullopt);
}

TEST(AcpGate, HooksListTheFloorsAnAgentCannotKeep) {
  quorb_sdk::registry::Registry registry = quorb_sdk::floors::held_registry(std::nullopt);
  // Returns the runner together with the hooks this agent cannot enforce. An agent the code does
  // not know gets the floors check listed there, while devin-cli below has an empty list.
  auto [generic, refused] = quorb_sdk::acp::hooks(registry, 4000, 32000, "some-agent", "Some Agent");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message,
            "Some Agent can't stop a step before it runs, so the floors check can't be kept there.");
  const auto held = generic.fire(
      quorb_sdk::events::Call::of_tool(Event::PreToolUse, "Bash", acp_json(R"({"command":"gh pr merge 1"})")));
  ASSERT_TRUE(held.permission.has_value());  // the runner keeps every hook all the same
  EXPECT_EQ(held.permission->kind, Permission::Kind::Deny);
  EXPECT_TRUE(quorb_sdk::acp::hooks(registry, 4000, 32000, "devin-cli", "Devin").second.empty());
  EXPECT_EQ(quorb_sdk::acp::backend("opencode"), quorb_sdk::agent_hooks::HookBackend::AcpNative);
}

// Gives each gate its own runner holding just the floors.
quorb_sdk::hooks::RunnerHandle gate_runner() {
  return quorb_sdk::hooks::Hooks::unchecked(quorb_sdk::floors::held_registry(std::nullopt), 4000, 32000).runner();
}

TEST(AcpGate, OpenCodeIsSetToAsk) {
  std::vector<std::string> args;
  // The variable appears twice, to show that the gate leaves a single entry for it. Both old ones
  // are removed and the merged value is appended, which is why KEEP moves to the front.
  quorb_sdk::acp::Environment env = {
      {"OPENCODE_CONFIG_CONTENT", R"({"model":"m"})"}, {"OPENCODE_CONFIG_CONTENT", "{}"}, {"KEEP", "1"}};
  auto gate = quorb_sdk::acp::gate("opencode", "OpenCode", gate_runner(), std::filesystem::path("/p"), args, env);
  ASSERT_TRUE(gate.has_value());
  // Two layers are checked: the outer one says that the setup worked, the inner one that there is
  // no object to hold, since OpenCode is set up through its environment alone.
  EXPECT_FALSE(gate->has_value());
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].first, "KEEP");
  EXPECT_EQ(env[1].first, "OPENCODE_CONFIG_CONTENT");
  const auto config = acp_json(env[1].second);
  EXPECT_EQ(config["model"], "m");
  // The wildcard makes the agent ask about its tools, which gives the permission answers something
  // to act on; the user's model is kept beside it.
  EXPECT_EQ(config["permission"]["*"], "ask");
}

TEST(AcpGate, GrokAndDevinGetAHostAndAHookConfiguration) {
  test_support::TempDir dir;
  std::filesystem::path folder;
  std::filesystem::path socket;
  {
    // The agent's own argument is there first, to show that the plugin option goes in front of it.
    std::vector<std::string> args = {"stdio"};
    // A stale socket path must be replaced, not joined by a second entry: an agent using the old
    // one would not reach this gate's host.
    quorb_sdk::acp::Environment env = {{"QUORB_HOOK_SOCKET", "old"}};
    auto gate = quorb_sdk::acp::gate("grok-build", "Grok Build", gate_runner(), std::filesystem::path("/opt/p x"), args,
                                     env);
    ASSERT_TRUE(gate.has_value()) << gate.error().message();
    ASSERT_TRUE(gate->has_value());
    // Both paths are copied out because the gate ends with this block and the checks after it need
    // them.
    folder = (*gate)->dir();
    socket = (*gate)->host().path();
    EXPECT_TRUE(folder.filename().string().starts_with("quorb-acp-"));
    EXPECT_EQ(args, (std::vector<std::string>{"--plugin-dir", folder.string(), "stdio"}));
    EXPECT_EQ(env, (quorb_sdk::acp::Environment{{"QUORB_HOOK_SOCKET", socket.string()}}));
    const std::string plugin = test_support::read_text(folder / "hooks" / "hooks.json");
    // The hook command is a shell line, so a program path with a space has to be quoted.
    EXPECT_NE(plugin.find(R"('/opt/p x' quorb-hook --format acp)"), std::string::npos) << plugin;
    EXPECT_TRUE(std::filesystem::is_socket(socket));
  }
  // Leaving the block destroyed the gate, which took the folder and the socket with it.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(socket));

  const auto config_home = dir.path() / "config";
  dir.write("config/devin/config.json", R"({"theme":"dark"})");
  std::vector<std::string> args;
  // The configuration home is read from the environment meant for the agent, so the test need not
  // change that of its own process.
  quorb_sdk::acp::Environment env = {{"XDG_CONFIG_HOME", config_home.string()}};
  auto gate = quorb_sdk::acp::gate("devin-cli", "Devin", gate_runner(), std::filesystem::path("/p"), args, env);
  ASSERT_TRUE(gate.has_value() && gate->has_value());
  const auto written = (*gate)->dir() / "config.json";
  EXPECT_EQ(args, (std::vector<std::string>{"--config", written.string()}));
  const auto config = acp_json(test_support::read_text(written));
  // The user's settings are carried into the written copy, since --config points the agent at that
  // file instead of their own.
  EXPECT_EQ(config["theme"], "dark");
  // The user's own file stays as it was, byte for byte.
  EXPECT_EQ(test_support::read_text(config_home / "devin/config.json"), R"({"theme":"dark"})");
}

// The folder of the agent's hook configuration that a run killed with SIGKILL left
// goes with the next gate made beside it; a live gate's stays.
TEST(AcpGate, AKilledRunsHookConfigurationGoesWithTheNextGate) {
  test_support::TempDir dir;
  // The last argument places the folders inside this test's directory, so the counts below see no
  // gates made elsewhere. The arguments and environment are local and dropped, as no agent is
  // started.
  const auto gate_in = [&dir] {
    std::vector<std::string> args;
    quorb_sdk::acp::Environment env;
    return quorb_sdk::acp::gate("devin-cli", "Devin", gate_runner(), std::filesystem::path("/p"), args, env,
                                dir.path());
  };
  ASSERT_TRUE(test_support::killed_after([&] {
    // Static, so that the gate is not destroyed when the lambda returns: its folder must still
    // exist when the process is killed.
    static std::optional<decltype(gate_in())> kept;
    kept.emplace(gate_in());
    return *kept && kept->value().has_value();
  }));
  // The kill ran no destructor, so the folder is still there for the next gate to find.
  ASSERT_EQ(test_support::entries_named(dir.path(), "quorb-acp-").size(), 1u);
  auto live = gate_in();
  ASSERT_TRUE(live && *live);
  // Making this gate removed the leftover; the one entry is its own folder.
  EXPECT_EQ(test_support::entries_named(dir.path(), "quorb-acp-"), std::vector<std::filesystem::path>{(*live)->dir()});
  // The second gate in the same place must tell a folder in use from an abandoned one, so two
  // entries remain.
  auto next = gate_in();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(test_support::entries_named(dir.path(), "quorb-acp-").size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory((*live)->dir()));
}

TEST(AcpGate, FailuresNameTheAgentAndLeaveNothingRunning) {
  test_support::TempDir dir;
  // A regular file given as the parent folder makes creating the configuration fail.
  const auto not_a_folder = dir.write("file", "x");
  std::vector<std::string> args;
  quorb_sdk::acp::Environment env;
  auto failed = quorb_sdk::acp::gate("devin-cli", "Devin", gate_runner(), std::filesystem::path("/p"), args, env,
                                     not_a_folder);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), quorb_sdk::acp::GateError::Kind::Files);
  EXPECT_TRUE(failed.error().message().starts_with("Quorb couldn't set up its checks for Devin: "))
      << failed.error().message();
  // A failed gate leaves the caller's arguments and environment untouched, so no half-made setup
  // reaches an agent.
  EXPECT_TRUE(args.empty());
  EXPECT_TRUE(env.empty());
  // The names carry this process's id, so hosts of other processes in the shared temporary folder
  // do not disturb the check.
  const std::string mine = "quorb-hook-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(mine)) << entry.path();
  }
  // The program path arrives as an expected value, and the reason it could not be found becomes
  // the end of the message.
  auto unfound = quorb_sdk::acp::gate("grok-build", "Grok Build", gate_runner(),
                                      std::unexpected(std::string("no program")), args, env);
  ASSERT_FALSE(unfound.has_value());
  EXPECT_EQ(unfound.error().kind(), quorb_sdk::acp::GateError::Kind::NoProgram);
  EXPECT_EQ(unfound.error().message(), "Quorb couldn't set up its checks for Grok Build: no program");
  // A program path that JSON cannot carry would name a program that does not exist.
  for (const char* agent : {"grok-build", "devin-cli"}) {
    // The byte 0xff never occurs in valid UTF-8. Both agents are tried because each gets its hook
    // command through a JSON file.
    auto unnamed = quorb_sdk::acp::gate(agent, "Agent", gate_runner(), std::filesystem::path("/opt/\xff/p"), args, env);
    ASSERT_FALSE(unnamed.has_value()) << agent;
    EXPECT_EQ(unnamed.error().kind(), quorb_sdk::acp::GateError::Kind::ProgramPath);
    EXPECT_EQ(unnamed.error().message(),
              "Quorb couldn't set up its checks for Agent: the path of its hook program is not valid UTF-8");
    EXPECT_TRUE(args.empty());
    EXPECT_TRUE(env.empty());
  }
  // An agent with no hook setup of its own is no failure: the gate succeeds and holds nothing.
  auto other = quorb_sdk::acp::gate("gemini", "Gemini", gate_runner(), std::filesystem::path("/p"), args, env);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

}  // namespace
