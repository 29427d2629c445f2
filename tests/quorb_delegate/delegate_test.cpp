#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "platform/process.h"
#include "platform/program_search.h"
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/delegate/credential.h"
#include "supervise/job.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

using quorb_delegate::delegate::Agent;
using quorb_delegate::delegate::Cli;
using quorb_delegate::delegate::HookBridge;

// The agents' programs on PATH and in the home folder, each held to the search's
// rule: none a wall of the run lets anyone write is taken.
TEST(AgentProgram, HomePlacesAreHeldToTheSearchRule) {
  test_support::TempDir dir;
  const auto home = std::filesystem::canonical(dir.path()) / "home";
  const auto local = test_support::fake_program(home / ".local/bin", "opencode", "exit 0");
  const auto own = test_support::fake_program(home / ".opencode/bin", "opencode", "exit 0");
  const auto lookup = [&home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    if (name == "PATH") return "/nowhere:relative";
    return std::nullopt;
  };
  EXPECT_EQ(quorb_delegate::delegate::binary(Agent::OpenCode, lookup), local);
  const std::filesystem::path marked[] = {home / ".local"};
  platform::program_search::mark_written(marked);
  EXPECT_EQ(quorb_delegate::delegate::binary(Agent::OpenCode, lookup), own);
  EXPECT_EQ(quorb_delegate::delegate::binary(Agent::Codex, lookup), std::nullopt);
}

TEST(HookBridge, CommandQuotesEachWord) {
  const HookBridge bridge{"/opt/my tools/pellumbrix", {"quorb-hook"}, "/tmp/s/hook.sock"};
  EXPECT_EQ(bridge.command("claude"), "'/opt/my tools/pellumbrix' quorb-hook --format claude");
  EXPECT_EQ((HookBridge{"/a/it's", {}, ""}).command("acp"), R"('/a/it'\''s' --format acp)");
  // Only letters, digits and "_./-" stay bare.
  EXPECT_EQ((HookBridge{"/opt/Tools_1.2-x/pbx", {"quorb-hook"}, ""}).command("codex"),
            "/opt/Tools_1.2-x/pbx quorb-hook --format codex");
  for (const char* path : {"/opt/a=b/pbx", "/opt/a+b/pbx", "/opt/a:b/pbx", "/opt/a@b,c/pbx"}) {
    EXPECT_EQ((HookBridge{path, {}, ""}).command("claude"), "'" + std::string(path) + "' --format claude");
  }
  EXPECT_EQ((HookBridge{"/opt/a/pbx", {"a=b"}, ""}).command("x+y"), "/opt/a/pbx 'a=b' --format 'x+y'");
}

// A program path that is not valid UTF-8 cannot be written into JSON or TOML
// without naming a program that does not exist, and a hook that cannot start lets
// the call go on: Codex gets an override it refuses, Claude Code a hook that
// refuses every call.
TEST(HookBridge, AProgramPathThatIsNotUtf8NamesNoHook) {
  Cli cli;
  cli.hook_bridge = HookBridge{"/opt/\xff/pbx", {"quorb-hook"}, "/tmp/q/hook.sock"};
  EXPECT_EQ(cli.hook_bridge->command("codex"), "'/opt/\xff/pbx' quorb-hook --format codex");
  EXPECT_EQ(cli.hook_bridge->configured_command("codex"), std::nullopt);
  cli.agent = Agent::Codex;
  EXPECT_EQ(cli.hook_arguments(),
            (std::vector<std::string>{"-c", R"(hooks.PreToolUse=[{hooks=[{type="command",command=}]}])",
                                      "--dangerously-bypass-hook-trust"}));
  cli.agent = Agent::Claude;
  const auto claude = cli.hook_arguments();
  ASSERT_EQ(claude.size(), 2u);
  const auto settings = nlohmann::ordered_json::parse(claude[1]);
  const std::string command = settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"].get<std::string>();
  EXPECT_EQ(command, quorb_delegate::delegate::unconfigured_hook_command);
  EXPECT_EQ(command.find("\xEF\xBF\xBD"), std::string::npos);
  // As Claude Code runs it: a refusal, its reason on standard error.
  supervise::job::Job job(platform::process::Command("/bin/sh").arg("-c").arg(command));
  job.command.standard_input(platform::process::Stdio::Null);
  const supervise::Ended ended = job.run();
  EXPECT_EQ(ended.ending.code(), 2);
  EXPECT_EQ(ended.out.text, "");
  EXPECT_TRUE(ended.err.text.starts_with("Quorb cannot check this tool call: ")) << ended.err.text;
}

TEST(HookBridge, AgentsGetTheirHookSettings) {
  Cli cli;
  EXPECT_TRUE(cli.hook_arguments().empty());
  EXPECT_TRUE(cli.hook_environment().empty());
  cli.hook_bridge = HookBridge{"/bin/pbx", {"quorb-hook"}, "/tmp/q/hook.sock"};
  EXPECT_EQ(cli.hook_environment(),
            (std::vector<std::pair<std::string, std::string>>{{"QUORB_HOOK_SOCKET", "/tmp/q/hook.sock"}}));
  const auto claude = cli.hook_arguments();
  ASSERT_EQ(claude.size(), 2u);
  EXPECT_EQ(claude[0], "--settings");
  EXPECT_EQ(nlohmann::ordered_json::parse(claude[1]),
            nlohmann::ordered_json::parse(
                R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
                R"({"type":"command","command":"/bin/pbx quorb-hook --format claude","timeout":600}]}]}})"));
  cli.agent = Agent::Codex;
  EXPECT_EQ(cli.hook_arguments(),
            (std::vector<std::string>{
                "-c", R"(hooks.PreToolUse=[{hooks=[{type="command",command="/bin/pbx quorb-hook --format codex"}]}])",
                "--dangerously-bypass-hook-trust"}));
  cli.agent = Agent::OpenCode;
  EXPECT_TRUE(cli.hook_arguments().empty());
}

}  // namespace
