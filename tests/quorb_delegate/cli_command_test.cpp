// An agent's command line and environment for one launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "quorb_delegate/delegate.h"
#include "support/env.h"

namespace {

namespace delegate = quorb_delegate::delegate;
using delegate::Agent;
using delegate::SessionArg;
using Words = std::vector<std::string>;

delegate::Cli cli_of(Agent agent, std::string model = "m") {
  delegate::Cli cli;
  cli.agent = agent;
  cli.model = std::move(model);
  cli.workdir = "/work/dir";
  return cli;
}

TEST(QuorbDelegateCliCommand, ArgumentsPerAgent) {
  // Codex takes the effort as a "-c" setting placed before the caller's own codex_config pairs,
  // and the prompt comes on standard input, which the closing "-" stands for. The id of a fresh
  // session does not appear among the words.
  auto codex = cli_of(Agent::Codex, "gpt");
  codex.effort = "high";
  codex.codex_config = {"k=v"};
  EXPECT_EQ(codex.live_args(SessionArg::fresh("ignored"), true),
            (Words{"exec", "--json", "--skip-git-repo-check", "-m", "gpt", "-c", "model_reasoning_effort=high", "-c",
                   "k=v", "--dangerously-bypass-approvals-and-sandbox", "-"}));
  // Resuming only inserts "resume" and the thread's id right after "exec"; the words that follow
  // keep their order.
  EXPECT_EQ(codex.live_args(SessionArg::resume("th"), false),
            (Words{"exec", "resume", "th", "--json", "--skip-git-repo-check", "-m", "gpt", "-c",
                   "model_reasoning_effort=high", "-c", "k=v", "--dangerously-bypass-approvals-and-sandbox", "-"}));
  auto dravenhal = cli_of(Agent::Dravenhal, "");
  // A hook bridge adds three words here: "-c" with its setting, and the flag at index 7. That
  // makes ten in all, with the sandbox flag and "-" still at the end.
  dravenhal.hook_bridge = delegate::HookBridge{"/bin/p", {"quorb-hook"}, "/s"};
  const auto words = dravenhal.live_args(SessionArg::fresh(), false);
  // The checks below index into the words, so a shorter list has to end the test here.
  ASSERT_EQ(words.size(), 10u);
  EXPECT_EQ(words[4], "");
  EXPECT_EQ(words[5], "-c");
  EXPECT_EQ(words[7], "--dangerously-bypass-hook-trust");

  auto opencode = cli_of(Agent::OpenCode, "");
  // OpenCode receives the effort as "--variant" and a resumed session as "--session".
  opencode.effort = "max";
  EXPECT_EQ(opencode.live_args(SessionArg::resume("s"), true),
            (Words{"run", "--format", "json", "--session", "s", "--variant", "max", "--auto"}));
  // The fresh id "x" is dropped: OpenCode is given a session id only when it resumes one.
  EXPECT_EQ(cli_of(Agent::OpenCode).live_args(SessionArg::fresh("x"), false),
            (Words{"run", "--format", "json", "-m", "m", "--auto"}));

  // Claude is given the id of a fresh session, unlike Codex and OpenCode above.
  auto claude = cli_of(Agent::Claude, "");
  claude.tools = "Bash";
  EXPECT_EQ(claude.live_args(SessionArg::fresh("id"), true),
            (Words{"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json", "--session-id",
                   "id", "--model", "", "--permission-mode", "bypassPermissions", "--tools", "Bash"}));
  // With the second argument false the "--input-format" pair is absent, so the session flag moves
  // up to index 4.
  EXPECT_EQ(claude.live_args(SessionArg::resume("r"), false)[4], "--resume");
  // The run number goes into the names of the files, which keeps the files of different runs
  // apart.
  claude.run = 3;
  EXPECT_EQ(claude.names().briefing, "delegate-3.briefing.md");
  EXPECT_EQ(claude.names().stream, "delegate-3.stream.jsonl");
}

// A variable's last change: removed, or set to a value.
const std::optional<std::optional<std::string>> kRemoved{std::in_place};

// The result has two levels: an empty outer value means the command leaves the variable alone, an
// empty inner one means it removes it. The test needs this difference, since an untouched variable
// is inherited.
std::optional<std::optional<std::string>> change_of(const platform::process::Command& command, std::string_view name) {
  std::optional<std::optional<std::string>> last;
  for (const auto& [key, value] : command.env_changes()) {
    // A later change overrides an earlier one, so the loop goes on to the end and does not stop at
    // the first match.
    if (key == name) last = value;
  }
  return last;
}

// Other services' keys never reach an agent; its own do, unless the OAuth token
// stands in for the Anthropic pair.
TEST(QuorbDelegateCliCommand, EnvironmentScreensOtherServicesKeys) {
  test_support::EnvGuard env;
  env.set("GITHUB_TOKEN", "gh")
      .set("OPENAI_API_KEY", "sk")
      .set("ANTHROPIC_API_KEY", "ak")
      .set("CLAUDE_CODE_OAUTH_TOKEN", "tok")
      .set("CODEX_API_KEY", "cx")
      .set("CLAUDECODE", "1")
      .set("CLAUDE_CODE_PROMPT_CACHE_TTL", "1h");
  struct Case {
    Agent agent;
    std::string credential;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
  };
  // The credential decides as well as the agent: for Claude with claude_oauth_token both Anthropic
  // variables go. ANTHROPIC_AUTH_TOKEN is not set by this test, yet its removal is still expected.
  const std::vector<Case> cases = {
      {Agent::Claude,
       "anthropic_key",
       {"GITHUB_TOKEN", "OPENAI_API_KEY", "CODEX_API_KEY"},
       {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}},
      {Agent::Claude,
       "claude_oauth_token",
       {"GITHUB_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"},
       {"CLAUDE_CODE_OAUTH_TOKEN"}},
      {Agent::Codex,
       "codex_login_file",
       {"GITHUB_TOKEN", "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY"},
       {"CODEX_API_KEY"}},
      {Agent::Dravenhal, "openai_key", {"GITHUB_TOKEN", "ANTHROPIC_API_KEY"}, {"OPENAI_API_KEY"}},
      {Agent::OpenCode, "none", {}, {"GITHUB_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}},
  };
  for (const auto& c : cases) {
    auto cli = cli_of(c.agent);
    cli.credential = c.credential;
    // The caller's pairs (a login environment) pass the same screen; PATH wins
    // over the lease shim's.
    cli.environment = {{"PATH", "/mine"}, {"GITHUB_TOKEN", "from-login"}};
    const auto command = cli.live_command("/bin/agent", SessionArg::fresh(), false);
    for (const auto& name : c.removed) {
      EXPECT_EQ(change_of(command, name), kRemoved) << name;
    }
    for (const auto& name : c.kept) {
      // The caller's pair sets this variable anew, so it does count as changed; its value is
      // checked after the loop.
      if (name == "GITHUB_TOKEN") continue;
      EXPECT_FALSE(change_of(command, name).has_value()) << name;
    }
    if (c.agent == Agent::OpenCode)
      EXPECT_EQ(change_of(command, "GITHUB_TOKEN"), std::optional<std::string>("from-login"));
    EXPECT_EQ(change_of(command, "PATH"), std::optional<std::string>("/mine"));
    EXPECT_EQ(change_of(command, "CLAUDECODE"), kRemoved);
    EXPECT_EQ(change_of(command, "CLAUDE_CODE_PROMPT_CACHE_TTL"), kRemoved);
    EXPECT_EQ(command.directory(), std::filesystem::path("/work/dir"));
    // The command inherits this process's environment, so a key that must not reach the agent
    // needs an explicit removal.
    EXPECT_TRUE(command.inherits_env());
  }
  auto keeps_key = cli_of(Agent::Codex);
  // The Codex case above loses OPENAI_API_KEY. With this flag the value from the login environment
  // gets through.
  keeps_key.keep_provider_keys = true;
  keeps_key.environment = {{"OPENAI_API_KEY", "login-key"}};
  EXPECT_EQ(change_of(keeps_key.live_command("/bin/agent", SessionArg::fresh(), false), "OPENAI_API_KEY"),
            std::optional<std::string>("login-key"));

  auto with_ttl = cli_of(Agent::OpenCode);
  // The inherited "1h" is removed when no lifetime is configured, as the cases above show; a
  // configured one is set in its place.
  with_ttl.prompt_cache_ttl = "5m";
  with_ttl.hook_bridge = delegate::HookBridge{"/bin/p", {"quorb-hook"}, "/run/s.sock"};
  const auto command = with_ttl.live_command("/bin/agent", SessionArg::fresh(), false);
  EXPECT_EQ(change_of(command, "CLAUDE_CODE_PROMPT_CACHE_TTL"), std::optional<std::string>("5m"));
  EXPECT_EQ(change_of(command, "OPENCODE_DB"), std::optional<std::string>("velquarine-quorb-engine.db"));
  EXPECT_EQ(change_of(command, "QUORB_HOOK_SOCKET"), std::optional<std::string>("/run/s.sock"));
  // The hook bridge reaches OpenCode through QUORB_HOOK_SOCKET, and "--auto" remains the last
  // word.
  EXPECT_EQ(command.arguments().back(), "--auto");
}

}  // namespace
