#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorb_delegate/delegate.h"

namespace {

using quorb_delegate::delegate::Agent;
using quorb_delegate::delegate::Cli;
using quorb_delegate::delegate::HookBridge;

TEST(HookBridge, CommandQuotesEachWord) {
  const HookBridge bridge{"/opt/my tools/pellumbrix", {"quorb-hook"}, "/tmp/s/hook.sock"};
  EXPECT_EQ(bridge.command("claude"), "'/opt/my tools/pellumbrix' quorb-hook --format claude");
  EXPECT_EQ((HookBridge{"/a/it's", {}, ""}).command("acp"), R"('/a/it'\''s' --format acp)");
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
            nlohmann::ordered_json::parse(R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
                                          R"({"type":"command","command":"/bin/pbx quorb-hook --format claude","timeout":600}]}]}})"));
  cli.agent = Agent::Codex;
  EXPECT_EQ(cli.hook_arguments(),
            (std::vector<std::string>{"-c",
                                      R"(hooks.PreToolUse=[{hooks=[{type="command",command="/bin/pbx quorb-hook --format codex"}]}])",
                                      "--dangerously-bypass-hook-trust"}));
  cli.agent = Agent::OpenCode;
  EXPECT_TRUE(cli.hook_arguments().empty());
}

}  // namespace
