// The Claude Code stage's gate, carried records, texts and fixed choices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "pellumbrix/repository/claude_sdk.h"
#include "repository_support.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace sdk = pellumbrix::repository::claude_sdk;
using repository_support::Json;

// The gate decides from the tool name and its input together, so the same path can pass under one
// tool name and fail under another. Each row changes one part of a passing call to show which part
// the answer depends on.
TEST(ClaudeSdkGate, InsideOnlyForFileToolsInTheWorktreeAndTheAskTool) {
  test_support::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so a.txt is on disk before the gate is built.
  std::ofstream(dir.path() / "a.txt") << "a";
  sdk::Gate gate(dir.path(), std::nullopt, std::nullopt);
  struct Case {
    std::string tool;
    Json input;
    bool inside;
  };
  // Tool names match by exact case: "Read" on a.txt is inside, "read" on the same path is not.
  // Being under the worktree is not enough either, since .env there is refused. The ask tool
  // passes whatever its input holds.
  const std::vector<Case> cases{
      {"Read", Json{{"file_path", (dir.path() / "a.txt").string()}}, true},
      {"Read", Json{{"file_path", "/etc/passwd"}}, false},
      {"read", Json{{"file_path", (dir.path() / "a.txt").string()}}, false},
      {"Read", Json{{"file_path", (dir.path() / ".env").string()}}, false},
      {"Bash", Json{{"command", "ls"}}, false},
      {"mcp__velquarine__ask_user", Json{{"anything", 1}}, true},
      {"WebFetch", Json{{"url", "http://x"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gate.inside(c.tool, c.input), c.inside) << c.tool << " " << c.input.dump();
}

TEST(ClaudeSdkGate, RequestsDigestCanonicalInputAndRecordsReadStrictly) {
  // The two inputs differ only in key order and must give equal requests, while changing "x" to
  // "y" must not. A digest over the raw text would fail the first check.
  const auto a = sdk::Request::of("Bash", Json::parse(R"({"a":1,"b":"x"})"));
  const auto b = sdk::Request::of("Bash", Json::parse(R"({"b":"x","a":1})"));
  const auto c = sdk::Request::of("Bash", Json::parse(R"({"b":"y","a":1})"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_TRUE(a.digest.starts_with("sha256:"));
  // 71 is the 7 characters of "sha256:" plus 64 hex digits for the 32-byte hash.
  EXPECT_EQ(a.digest.size(), 71U);

  sdk::Pending pending{a, sdk::step("Bash", Json{{"command", "ls"}}, "/w")};
  Json value = pending.to_json();
  ASSERT_EQ(sdk::Pending::from_json(value), pending);
  // The record also reads from a bare array, where position stands in for the field names: request
  // first, then step.
  ASSERT_EQ(sdk::Pending::from_json(Json::array({a.to_json(), pending.step.to_json()})), pending);
  // Reading is strict in both directions: an unknown field fails the whole record, and so does a
  // missing one, with an error naming the field.
  Json extra = value;
  extra["extra"] = 1;
  EXPECT_FALSE(sdk::Pending::from_json(extra));
  Json missing = value;
  missing.erase("step");
  EXPECT_EQ(sdk::Pending::from_json(missing).error(), "missing field `step`");
  EXPECT_FALSE(sdk::Pending::from_json(Json("x")));
}

TEST(ClaudeSdkGate, BriefCutsLongStringsEverywhere) {
  const std::string exact(1'024, 'a');
  EXPECT_EQ(sdk::brief(Json(exact)), exact);
  // The limit counts the text that is kept, not the result: 1,025 bytes become the first 1,024
  // with the ellipsis added after them.
  EXPECT_EQ(sdk::brief(Json(exact + "b")), exact + "…");
  // The last character takes two bytes, so the string is 1,025 bytes long and a cut at 1,024 would
  // split it. The cut moves back to 1,023 and the text stays valid UTF-8.
  const std::string straddle = std::string(1'023, 'a') + "\xc3\xa9";
  EXPECT_EQ(sdk::brief(Json(straddle)), std::string(1'023, 'a') + "…");
  // Cutting reaches strings inside objects and arrays, and numbers come through unchanged.
  const Json nested{{"k", Json::array({exact + "b", 3, nullptr})}};
  EXPECT_EQ(sdk::brief(nested)["k"][0], exact + "…");
  EXPECT_EQ(sdk::brief(nested)["k"][1], 3);
}

TEST(ClaudeSdkGate, StepsRepliesAndNotes) {
  auto bash = sdk::step("Bash", Json{{"command", "make"}, {"description", "Build it"}}, "/w");
  EXPECT_EQ(bash.command, "make");
  EXPECT_EQ(bash.reason, "Build it");
  // A command that is not a string falls back to the whole input as JSON text, so the person still
  // sees what was asked.
  EXPECT_EQ(sdk::step("Bash", Json{{"command", 5}}, "/w").command, R"({"command":5})");
  // When both keys are present, file_path wins over path.
  EXPECT_EQ(sdk::step("Write", Json{{"path", "p"}, {"file_path", "f"}}, "/w").command, "f");
  EXPECT_EQ(sdk::step("Bash", Json{{"command", std::string(2'048, 'c')}}, "/w").command, std::string(2'048, 'c'));
  EXPECT_EQ(sdk::step("Bash", Json{{"command", std::string(2'049, 'c')}}, "/w").command, std::string(2'048, 'c') + "…");
  // An overlong description is dropped whole, leaving an empty reason, whereas an overlong command
  // is cut and marked with an ellipsis.
  EXPECT_EQ(sdk::step("Bash", Json{{"command", "x"}, {"description", std::string(513, 'd')}}, "/w").reason, "");

  const std::string reply = sdk::approval_reply(bash);
  EXPECT_TRUE(reply.starts_with("Claude Code asks to run a command. May it go ahead?\n\n```json\n{\n  \"schema\""));
  auto invalid = bash;
  // A relative working directory rules out the JSON block, so the reply falls back to a plain text
  // block holding just the command. The question above it stays the same.
  invalid.cwd = "relative";
  EXPECT_EQ(sdk::approval_reply(invalid),
            "Claude Code asks to run a command. May it go ahead?\n\n```text\nmake\n```\n");
  auto read = sdk::step("Read", Json{{"file_path", "/etc/x"}}, "/w");
  EXPECT_TRUE(sdk::approval_reply(read).starts_with(
      "Claude Code asks to use Read outside this task's worktree. May it go ahead?"));

  EXPECT_EQ(sdk::answer_note(sdk::Answer::allowed_once, bash),
            "The person allowed this step once: Bash `make`. Run it now, exactly as you asked for it, then go on with "
            "the task.");
  EXPECT_TRUE(sdk::answer_note(sdk::Answer::denied, bash).starts_with("The person denied this step: Bash `make`. "));
  // The person's words follow the note verbatim, after a statement that they approve nothing, so a
  // free-form answer is not taken as consent.
  EXPECT_EQ(sdk::answer_note(sdk::Answer::own_words, bash, "why?"),
            "The person answered your request to run Bash `make` in their own words, which approves nothing:\n\nwhy?");
}

TEST(ClaudeSdkGate, OnlyThePersonsOwnStandingRuleApproves) {
  int asked = 0;
  // The counter shows whether the verdict came from the seam or was settled before it was called.
  const sdk::VerdictOf of = [&asked](std::string_view) {
    ++asked;
    return sdk::Verdict::reply;
  };
  // The standing rule text is recognised after leading spaces and approves without calling the
  // seam, which would have returned reply. The lower-case wording below is not recognised and goes
  // to the seam.
  EXPECT_EQ(sdk::verdict("  Approved by a standing rule: tests", of), sdk::Verdict::approve);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(sdk::verdict("approved by a standing rule", of), sdk::Verdict::reply);
  EXPECT_EQ(asked, 1);
  // Without a seam the approvals' own reading decides.
  EXPECT_EQ(sdk::verdict("  Allow once! "), sdk::Verdict::approve);
  EXPECT_EQ(sdk::verdict("Denied."), sdk::Verdict::deny);
  // A yes with a condition attached is a reply, not an approval.
  EXPECT_EQ(sdk::verdict("yes, but run the tests first"), sdk::Verdict::reply);
}

TEST(ClaudeSdkGate, TheChildEnvironmentLeavesOutOtherServicesKeys) {
  // The second argument overrides the first, so GUARDED ends as "1" and its \xff byte is gone.
  // Overrides are filtered too: ANTHROPIC_AUTH_TOKEN is dropped although it comes only from there.
  const auto env = sdk::environment(std::vector<std::pair<std::string, std::string>>{{"PATH", "/bin"},
                                                                                     {"OPENAI_API_KEY", "sk-1"},
                                                                                     {"GITHUB_TOKEN", "gh"},
                                                                                     {"CLAUDE_CODE_OAUTH_TOKEN", "tok"},
                                                                                     {"ANTHROPIC_API_KEY", "a"},
                                                                                     {"GUARDED", "\xff"}},
                                    {{"GUARDED", "1"}, {"ANTHROPIC_AUTH_TOKEN", "b"}});
  EXPECT_EQ(env, (std::map<std::string, std::string>{
                     {"CLAUDE_CODE_OAUTH_TOKEN", "tok"}, {"GUARDED", "1"}, {"PATH", "/bin"}}));
}

TEST(ClaudeSdkGate, QueryOptionsRunTheSandboxedProgram) {
  repository_support::RecordingHost host(
      repository_support::configuration({repository_support::route("claude", "opus", "local:claude-agent-sdk")}));
  struct Case {
    std::string effort;
    claude_agent_sdk::options::Effort expected;
  };
  // Effort names match by exact case, and a name that is not recognised gives Medium: "High" and
  // "max" both end there.
  for (const auto& c :
       {Case{"low", claude_agent_sdk::options::Effort::Low}, Case{"xhigh", claude_agent_sdk::options::Effort::XHigh},
        Case{"High", claude_agent_sdk::options::Effort::Medium},
        Case{"max", claude_agent_sdk::options::Effort::Medium}}) {
    EXPECT_EQ(sdk::options(host, "/opt/claude", "opus", c.effort, std::nullopt, {}).effort, c.expected);
  }
  auto options = sdk::options(host, "/opt/claude", "opus", "high", "s-1", {{"A", "1"}});
  // The program to launch is the sandbox, and the real one is the last of its arguments, after the
  // profile.
  EXPECT_EQ(options.executable.program_path, std::filesystem::path("/usr/bin/sandbox"));
  EXPECT_EQ(options.executable.runtime_args, (std::vector<std::string>{"--profile", "private", "/opt/claude"}));
  EXPECT_EQ(options.resume, "s-1");
  EXPECT_EQ(options.tools->names, sdk::tools());
  // The list must be set and empty; leaving the optional unset would fail here.
  EXPECT_TRUE(options.setting_sources && options.setting_sources->empty());
}

// The program runs with this process's environment beneath the options' own: the
// wall reads the same, so that the toolchain homes, caches and login folder it names
// are given (and the services it names hidden) as they are for the sessions.
TEST(ClaudeSdkGate, TheSandboxReadsTheEnvironmentTheProgramRunsWith) {
  repository_support::RecordingHost host(
      repository_support::configuration({repository_support::route("claude", "opus", "local:claude-agent-sdk")}));
  test_support::EnvGuard env;
  // PIP_CACHE_DIR is set here and again in the options with another value, to show which one wins.
  // GOROOT and CLAUDE_CONFIG_DIR are set only here, so they can reach the sandbox only from the
  // process environment.
  env.set("GOROOT", "/opt/go").set("CLAUDE_CONFIG_DIR", "/srv/claude").set("PIP_CACHE_DIR", "/var/cache/pip");
  // With this socket set, the empty sealed and connect lists at the end show that it was left out,
  // not merely absent.
  env.set("QUORB_HOOK_SOCKET", "/run/hooks/hook.sock");
  (void)sdk::options(host, "/opt/claude", "opus", "high", std::nullopt,
                     {{"PIP_CACHE_DIR", "/srv/pip"}, {"PATH", "/opt/bin:/usr/bin"}});
  // This has to stop the test on failure, because front() on an empty list is undefined.
  ASSERT_EQ(host.reaches.size(), 1u);
  const auto& seen = host.reaches.front().environment;
  // Returns the first entry with the name, and nullopt when there is none, so a missing variable
  // differs from an empty one.
  const auto value = [&seen](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, held] : seen) {
      if (key == name) return held;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value("PATH"), "/opt/bin:/usr/bin");
  EXPECT_EQ(value("PIP_CACHE_DIR"), "/srv/pip");
  EXPECT_EQ(value("GOROOT"), "/opt/go");
  EXPECT_EQ(value("CLAUDE_CONFIG_DIR"), "/srv/claude");
  // Its hooks come back over the SDK's own channel: no bridge socket is sealed.
  EXPECT_TRUE(host.reaches.front().sealed.empty());
  EXPECT_TRUE(host.reaches.front().connect.empty());
}

}  // namespace
