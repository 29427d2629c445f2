// Claude Code's login and configuration across runs in the run's sandbox: what a run
// refreshes or saves is the next run's, the person's file stays theirs, a person who
// logs in again between runs is seen, and another account's login never becomes the
// person's. A fake `claude` shows what it starts with and saves as Claude Code does.
// And the agents' sessions and Codex's configuration as their runs see them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"
#include "support/temp_dir.h"
#include "wall_person.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::privacy::Agent;

// Prints the login and configuration file it starts with, then saves its first
// argument as its login and its second as its configuration, each (where given) to a
// temporary file renamed over the file.
constexpr std::string_view wall_kept_fake_claude = R"sh(#!/bin/sh
c="$HOME/.claude/.credentials.json"; j="$HOME/.claude.json"
printf 'login=%s\nconfiguration=%s\n' "$(cat "$c")" "$(tr -d '\n' < "$j")"
if [ -n "$1" ]; then printf '%s' "$1" > "$c.tmp" && mv "$c.tmp" "$c"; fi
if [ -n "$2" ]; then printf '%s' "$2" > "$j.tmp.$$.1" && mv "$j.tmp.$$.1" "$j"; fi
)sh";

struct WallKeptHome : boundary_tests::WallPerson {
  fs::path claude = root / "bin/claude";
  fs::path login = home / ".claude/.credentials.json";
  fs::path configuration = home / ".claude.json";

  WallKeptHome() {
    dir.write("bin/claude", wall_kept_fake_claude);
    for (const fs::path& path : {claude.parent_path(), claude, home / ".claude"}) ::chmod(path.c_str(), 0777);
  }

  void person_writes(const fs::path& file, const std::string& bytes) const {
    dir.write(file.lexically_relative(root).string(), bytes);
    ::chmod(file.c_str(), 0666);
  }

  // One run of the fake as `user`: what it started with.
  std::map<std::string, std::string> run_claude(const boundary_tests::UserRun& user, const std::string& saved_login,
                                                const std::string& saved_configuration) const {
    const supervise::Ended ended = run(user, reach(Agent::claude, {}), claude, {saved_login, saved_configuration},
                                       system());
    EXPECT_TRUE(ended.ending.success()) << ended.err.text;
    return boundary_tests::findings(ended.out.text);
  }

  std::vector<fs::path> kept_files() const {
    std::vector<fs::path> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logins, error)) out.push_back(entry.path());
    return out;
  }
};

std::string wall_kept_login(const std::string& token, const std::string& account = {}) {
  return fmt::format(R"({{"claudeAiOauth": {{"accessToken": "{0}", "refreshToken": "r-{0}", "expiresAt": 1{1}}}}})",
                     token, account.empty() ? "" : fmt::format(R"(, "accountUuid": "{}")", account));
}

nlohmann::ordered_json wall_kept_json(const std::string& text) {
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

// Three runs: the first refreshes its login (naming no account, as Claude Code's
// does) and saves its configuration, the second starts with both, and after the
// person logged in again and changed their configuration, the third starts with
// the person's login and their configuration with the agent's state where the
// person did not change it. The person's login is never written; of the
// configuration they get only the harmless saves.
TEST(WallKept, TheAgentsRefreshedLoginAndStateAreItsNextRunsAndThePersonsStayTheirs) {
  REQUIRE_BWRAP();
  const std::string saved = R"({"numStartups": 2, "theme": "dark", "agentState": "one"})";
  for (const boundary_tests::UserRun& user : boundary_tests::user_runs()) {
    SCOPED_TRACE(user.who);
    const WallKeptHome at;
    at.person_writes(at.login, wall_kept_login("person"));
    at.person_writes(at.configuration, R"({"numStartups": 1, "theme": "dark"})");

    auto seen = at.run_claude(user, wall_kept_login("first"), saved);
    EXPECT_EQ(seen["login"], wall_kept_login("person"));
    EXPECT_EQ(test_support::read_text(at.login), wall_kept_login("person"));
    EXPECT_EQ(wall_kept_json(test_support::read_text(at.configuration)),
              wall_kept_json(R"({"numStartups": 2, "theme": "dark"})"));

    seen = at.run_claude(user, wall_kept_login("second"), "");
    EXPECT_EQ(seen["login"], wall_kept_login("first"));
    EXPECT_EQ(wall_kept_json(seen["configuration"]), wall_kept_json(saved));
    EXPECT_EQ(test_support::read_text(at.login), wall_kept_login("person"));
    for (const fs::path& file : at.kept_files()) {
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }

    at.person_writes(at.login, wall_kept_login("again"));
    at.person_writes(at.configuration, R"({"numStartups": 2, "theme": "light"})");
    seen = at.run_claude(user, "", "");
    EXPECT_EQ(seen["login"], wall_kept_login("again"));
    EXPECT_EQ(wall_kept_json(seen["configuration"]),
              wall_kept_json(R"({"numStartups": 2, "theme": "light", "agentState": "one"})"));
    // Of the agent's logins none is kept now: only its configuration.
    EXPECT_EQ(at.kept_files().size(), 1u);
  }
}

// Claude Code's sessions as its headless runs on a task see them: no transcript,
// plan or debug log of another project of the person's, nor that project's history
// or servers in `~/.claude.json`, nor the person's prompt history, nor any MCP
// server's keys (in its settings, its arguments or its address), nor the token of the
// person's editor; what it appends to its transcript and to-dos is its own, and its
// next run on the task finds its transcript there (as `--resume` and `--continue`
// load it), while the person's stay as they were.
TEST(WallKept, ClaudeCodesSessionsAreItsOwnForTheTaskAndNoOtherProjectIsInSight) {
  REQUIRE_BWRAP();
  constexpr std::string_view fake = R"sh(#!/bin/sh
p="$HOME/.claude/projects"; own="$p/-project"
c="$HOME/.claude"
printf 'other=%s\n' "$(cat "$p"/-other/*.jsonl "$c/todos/person.json" "$c/history.jsonl" "$c/plans/"* "$c/debug/"* \
  "$c/ide/"* 2>/dev/null)"
printf 'listing=%s\n' "$(ls "$p" | tr '\n' ' ')"
printf 'resumed=%s\n' "$(cat "$own/s.jsonl" 2>/dev/null | tr '\n' ' ')"
printf 'secrets=%s\n' "$(grep -c SECRET "$HOME/.claude.json")"
printf 'own_entry=%s\n' "$(grep -c '"mine"' "$HOME/.claude.json")"
mkdir -p "$own" && echo "$1" >> "$own/s.jsonl" && echo todo > "$HOME/.claude/todos/s-agent.json"
)sh";
  for (const boundary_tests::UserRun& user : boundary_tests::user_runs()) {
    SCOPED_TRACE(user.who);
    const WallKeptHome at;
    at.dir.write("bin/claude-sessions", std::string(fake));
    ::chmod((at.root / "bin/claude-sessions").c_str(), 0777);
    at.person_writes(at.login, wall_kept_login("person"));
    at.person_writes(at.configuration,
                     fmt::format(R"({{"hasCompletedOnboarding": true, "mcpServers": {{"db": {{"command": "pg", )"
                                 R"("env": {{"PGPASSWORD": "SECRET"}}, "args": ["--password", "SECRET"]}}, )"
                                 R"("web": {{"url": "https://mcp.example/mcp?token=SECRET"}}}}, )"
                                 R"("projects": {{"{}": {{"history": ["mine"]}}, )"
                                 R"("/elsewhere": {{"history": ["SECRET token"]}}}}}})",
                                 at.workspace.string()));
    const std::string transcript = "{\"message\": \"SECRET token\"}\n";
    at.person_writes(at.home / ".claude/projects/-other/t.jsonl", transcript);
    at.person_writes(at.home / ".claude/todos/person.json", "SECRET\n");
    // Another session's plan and debug log, and the lock file through which Claude
    // Code finds the person's editor, with the token that lets a client in.
    at.person_writes(at.home / ".claude/plans/other.md", "SECRET plan\n");
    at.person_writes(at.home / ".claude/debug/other.txt", "SECRET log\n");
    at.person_writes(at.home / ".claude/ide/41234.lock", R"({"pid": 1, "authToken": "SECRET"})");
    at.person_writes(at.home / ".claude/history.jsonl", "{\"display\": \"SECRET\", \"project\": \"/elsewhere\"}\n");
    const std::string person = test_support::read_text(at.configuration);
    for (const char* turn : {"one", "two"}) {
      SCOPED_TRACE(turn);
      const supervise::Ended ended = at.run(user, at.reach(Agent::claude, {}), at.root / "bin/claude-sessions", {turn},
                                            at.system());
      ASSERT_TRUE(ended.ending.success()) << ended.err.text;
      const auto seen = boundary_tests::findings(ended.out.text);
      for (const char* line : {"other", "secrets", "own_entry", "listing", "resumed"}) {
        ASSERT_TRUE(seen.contains(line)) << line << " is missing from: " << ended.out.text
                                         << "; it said: " << ended.err.text;
      }
      EXPECT_EQ(seen.at("other"), "") << ended.out.text;
      EXPECT_EQ(seen.at("secrets"), "0") << ended.out.text;
      EXPECT_EQ(seen.at("own_entry"), "1") << ended.out.text;
      EXPECT_EQ(seen.at("listing"), std::string(turn) == "one" ? "" : "-project ") << ended.out.text;
      EXPECT_EQ(seen.at("resumed"), std::string(turn) == "one" ? "" : "one ") << ended.out.text;
    }
    EXPECT_EQ(test_support::read_text(at.home / ".claude/projects/-other/t.jsonl"), transcript);
    EXPECT_FALSE(fs::exists(at.home / ".claude/projects/-project"));
    EXPECT_FALSE(fs::exists(at.home / ".claude/todos/s-agent.json"));
    EXPECT_EQ(test_support::read_text(at.configuration), person);
  }
}

// OpenCode's sessions as its runs on a task see them: not the person's database of
// every project's sessions (the product names its own), nor their stored sessions
// or snapshots of another project's files; what it stores is its own, and its next
// run on the task finds it, while the person's stay as they were.
TEST(WallKept, OpenCodesSessionsAreItsOwnForTheTaskAndNoOtherProjectIsInSight) {
  REQUIRE_BWRAP();
  constexpr std::string_view fake = R"sh(#!/bin/sh
d="$HOME/.local/share/opencode"
printf 'other=%s\n' "$(cat "$d/opencode.db" "$d/opencode.db-wal" "$d/storage/session/other.json" \
  "$d/snapshot/other/HEAD" 2>/dev/null)"
printf 'resumed=%s\n' "$(cat "$d/storage/session/own.json" 2>/dev/null)"
mkdir -p "$d/storage/session" && echo "$1" >> "$d/storage/session/own.json"
)sh";
  for (const boundary_tests::UserRun& user : boundary_tests::user_runs()) {
    SCOPED_TRACE(user.who);
    const WallKeptHome at;
    at.dir.write("bin/opencode", std::string(fake));
    ::chmod((at.root / "bin/opencode").c_str(), 0777);
    const fs::path data = at.home / ".local/share/opencode";
    for (const char* file : {"opencode.db", "opencode.db-wal", "storage/session/other.json", "snapshot/other/HEAD"}) {
      at.person_writes(data / file, "SECRET\n");
    }
    for (const char* turn : {"one", "two"}) {
      SCOPED_TRACE(turn);
      const supervise::Ended ended = at.run(user, at.reach(Agent::opencode, {}), at.root / "bin/opencode", {turn},
                                            at.system());
      ASSERT_TRUE(ended.ending.success()) << ended.err.text;
      const auto seen = boundary_tests::findings(ended.out.text);
      for (const char* line : {"other", "resumed"}) {
        ASSERT_TRUE(seen.contains(line)) << line << " is missing from: " << ended.out.text
                                         << "; it said: " << ended.err.text;
      }
      EXPECT_EQ(seen.at("other"), "") << ended.out.text;
      EXPECT_EQ(seen.at("resumed"), std::string(turn) == "one" ? "" : "one") << ended.out.text;
    }
    EXPECT_EQ(test_support::read_text(data / "storage/session/other.json"), "SECRET\n");
    EXPECT_FALSE(fs::exists(data / "storage/session/own.json"));
  }
}

// Codex's configuration as its runs see it, in ~/.codex and in a folder CODEX_HOME
// names: no MCP server's keys (its `env`, `http_headers` and bearer token, a key in
// its command line or address), no other project's entry and no comment, while its
// model, provider, profiles, sandbox and approval settings and the task's project
// trust are as the person has them; a file Codex could not read starts empty, and
// the run's record says why. The person's file stays as it was.
TEST(WallKept, CodexsConfigurationHoldsNoServersKeysButWhatCodexRunsWith) {
  REQUIRE_BWRAP();
  constexpr std::string_view fake = R"sh(#!/bin/sh
c="$1/config.toml"
printf 'copy=%s\n' "$(tr '\n' '|' < "$c")"
echo '[mcp_servers.planted]' >> "$c"
)sh";
  constexpr std::string_view kept_lines[] = {
      R"(approval_policy = "never")",
      R"(model = "gpt-5-codex")",
      R"(model_provider = "proxy")",
      R"(profile = "deep")",
      R"(sandbox_mode = "workspace-write")",
      R"(args = [ "--password", "[redacted]", "--verbose" ])",
      R"(command = "pg-mcp")",
      R"(env_http_headers = { X-Other = "WEB_KEY" })",
      R"(url = "https://[redacted]@mcp.example/mcp?api_key=[redacted]")",
      "[model_providers.proxy]",
      R"(base_url = "http://127.0.0.1:9/v1")",
      R"(env_key = "PROXY_API_KEY")",
      "[profiles.deep]",
      R"(model_reasoning_effort = "high")",
      "[sandbox_workspace_write]",
      "network_access = true",
      R"(trust_level = "trusted")",
  };
  for (const boundary_tests::UserRun& user : boundary_tests::user_runs()) {
    for (const bool elsewhere : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", user.who, elsewhere ? "CODEX_HOME" : "~/.codex"));
      const WallKeptHome at;
      at.dir.write("bin/codex", std::string(fake));
      ::chmod((at.root / "bin/codex").c_str(), 0777);
      const fs::path codex = elsewhere ? at.root / "codex-home" : at.home / ".codex";
      const fs::path file = codex / "config.toml";
      const std::string person = fmt::format(R"(# the key is SECRET-comment
approval_policy = "never"
model = "gpt-5-codex"
model_provider = "proxy"
profile = "deep"
sandbox_mode = "workspace-write"

[mcp_servers.db]
args = [ "--password", "SECRET-arg", "--verbose" ]
command = "pg-mcp"
env = {{ PGPASSWORD = "SECRET-env" }}

[mcp_servers.web]
bearer_token = "SECRET-bearer"
env_http_headers = {{ X-Other = "WEB_KEY" }}
url = "https://pat:SECRET-userinfo@mcp.example/mcp?api_key=SECRET-query"

[mcp_servers.web.http_headers]
X-Api-Key = "SECRET-header"

[model_providers.proxy]
base_url = "http://127.0.0.1:9/v1"
env_key = "PROXY_API_KEY"
name = "Proxy"

[profiles.deep]
model = "o3"
model_reasoning_effort = "high"

[projects."/elsewhere/SECRET-project"]
trust_level = "trusted"

[projects."{}"]
trust_level = "trusted"

[sandbox_workspace_write]
network_access = true
)",
                                             at.workspace.string());
      at.person_writes(file, person);
      ::chmod(codex.c_str(), 0777);
      quorb_boundary::wall::Reach reach = at.reach(Agent::codex, {});
      if (elsewhere) reach.environment.emplace_back("CODEX_HOME", codex.string());
      supervise::Ended ended = at.run(user, reach, at.root / "bin/codex", {codex.string()}, at.system());
      ASSERT_TRUE(ended.ending.success()) << ended.err.text;
      std::string copy = boundary_tests::findings(ended.out.text).at("copy");
      EXPECT_EQ(copy.find("SECRET"), std::string::npos) << copy;
      std::vector<std::string> lines;
      std::istringstream split(copy);
      for (std::string line; std::getline(split, line, '|');) lines.push_back(line);
      for (std::string_view line : kept_lines) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in " << copy;
      }
      EXPECT_NE(copy.find(fmt::format(R"([projects."{}"])", at.workspace.string())), std::string::npos) << copy;
      EXPECT_EQ(test_support::read_text(file), person);

      // What Codex cannot read as TOML starts empty, said in the run's record.
      at.person_writes(file, "model = \"gpt-5\"\n[mcp_servers.db\nenv = { PGPASSWORD = \"SECRET\" }\n");
      std::string record;
      ended = at.run(user, reach, at.root / "bin/codex", {codex.string()}, at.system(), nullptr, &record);
      ASSERT_TRUE(ended.ending.success()) << ended.err.text;
      EXPECT_EQ(boundary_tests::findings(ended.out.text).at("copy"), "");
      const auto said = wall_kept_json(record);
      EXPECT_EQ(said.value("agent_config", nlohmann::ordered_json()),
                nlohmann::ordered_json::parse(fmt::format(
                    R"([{{"path": "{}", "unread": "it cannot be read as TOML: line 2, column 16"}}])", file.string())))
          << record;
      EXPECT_EQ(record.find("SECRET"), std::string::npos) << record;
    }
  }
}

// OpenCode's configuration folder as its runs see it: of each configuration file
// there (`opencode.json`, `opencode.jsonc`, `config.json`, read as OpenCode reads
// them, comments and trailing commas included) no MCP server's keys (its
// `environment` and `headers`, a key in its command line or address), while its
// model and provider settings are as the person has them, and its other files
// (agents, commands, themes) are copied as they are; a file OpenCode could not read
// starts as an empty object, and the run's record says why. The person's files stay
// as they were.
TEST(WallKept, OpenCodesConfigurationHoldsNoServersKeysButWhatOpenCodeRunsWith) {
  REQUIRE_BWRAP();
  constexpr std::string_view fake = R"sh(#!/bin/sh
d="$HOME/.config/opencode"
for f in opencode.json opencode.jsonc config.json agents/review.md; do
  printf '%s=%s\n' "$f" "$(tr '\n' '|' < "$d/$f" 2>/dev/null)"
done
)sh";
  const std::string person = R"({
  // the old key was SECRET-comment
  "$schema": "https://opencode.ai/config.json",
  "model": "proxy/gpt-5",
  "provider": {
    "proxy": {"npm": "@ai-sdk/openai-compatible", "options": {"baseURL": "http://127.0.0.1:9/v1", "apiKey": "{env:PROXY_KEY}",},},
  },
  "mcp": {
    "db": {"type": "local", "command": ["pg-mcp", "--password", "SECRET-arg", "--verbose"],
           "environment": {"PGPASSWORD": "SECRET-env"}, "enabled": true},
    /* a remote one, SECRET-block */
    "web": {"type": "remote", "url": "https://pat:SECRET-userinfo@mcp.example/mcp?api_key=SECRET-query",
            "headers": {"Authorization": "Bearer SECRET-header"},},
  },
}
)";
  for (const boundary_tests::UserRun& user : boundary_tests::user_runs()) {
    SCOPED_TRACE(user.who);
    const WallKeptHome at;
    at.dir.write("bin/opencode", std::string(fake));
    ::chmod((at.root / "bin/opencode").c_str(), 0777);
    const fs::path folder = at.home / ".config/opencode";
    for (const char* name : {"opencode.json", "opencode.jsonc", "config.json"}) at.person_writes(folder / name, person);
    at.person_writes(folder / "agents/review.md", "Review the change.\n");
    ::chmod(folder.c_str(), 0777);
    supervise::Ended ended = at.run(user, at.reach(Agent::opencode, {}), at.root / "bin/opencode", {}, at.system());
    ASSERT_TRUE(ended.ending.success()) << ended.err.text;
    const auto seen = boundary_tests::findings(ended.out.text);
    for (const char* name : {"opencode.json", "opencode.jsonc", "config.json"}) {
      SCOPED_TRACE(name);
      const std::string copy = seen.at(name);
      EXPECT_EQ(copy.find("SECRET"), std::string::npos) << copy;
      std::string joined = copy;
      std::replace(joined.begin(), joined.end(), '|', '\n');
      const auto read = wall_kept_json(joined);
      ASSERT_TRUE(read.is_object()) << copy;
      EXPECT_EQ(read.value("model", ""), "proxy/gpt-5") << copy;
      EXPECT_EQ(read["provider"]["proxy"]["options"].dump(),
                R"({"baseURL":"http://127.0.0.1:9/v1","apiKey":"{env:PROXY_KEY}"})");
      EXPECT_EQ(read["mcp"]["db"].dump(),
                R"({"type":"local","command":["pg-mcp","--password","[redacted]","--verbose"],"enabled":true})");
      EXPECT_EQ(read["mcp"]["web"].dump(),
                R"({"type":"remote","url":"https://[redacted]@mcp.example/mcp?api_key=[redacted]"})");
      EXPECT_EQ(test_support::read_text(folder / name), person);
    }
    EXPECT_EQ(seen.at("agents/review.md"), "Review the change.|");

    // What OpenCode cannot read starts as an empty object, said in the run's record.
    at.person_writes(folder / "opencode.json", "{\"mcp\": {\"db\": {\"environment\": {\"K\": \"SECRET\"}\n");
    std::string record;
    ended = at.run(user, at.reach(Agent::opencode, {}), at.root / "bin/opencode", {}, at.system(), nullptr, &record);
    ASSERT_TRUE(ended.ending.success()) << ended.err.text;
    EXPECT_EQ(boundary_tests::findings(ended.out.text).at("opencode.json"), "{}");
    const auto said = wall_kept_json(record);
    EXPECT_EQ(said.value("agent_config", nlohmann::ordered_json()),
              nlohmann::ordered_json::parse(
                  fmt::format(R"([{{"path": "{}", "unread": "it cannot be read as JSON: line 2, column 1"}}])",
                              (folder / "opencode.json").string())))
        << record;
    EXPECT_EQ(record.find("SECRET"), std::string::npos) << record;
  }
}

// Where CLAUDE_CONFIG_DIR names Claude Code's folder, its configuration file lies
// there, and the agent's copy of it holds no MCP server's keys nor another project's
// entry either, while the task's entry is there; the person's file stays as it was.
TEST(WallKept, ClaudeCodesConfigurationWhereClaudeConfigDirNamesItHoldsNoServersKeys) {
  REQUIRE_BWRAP();
  constexpr std::string_view fake = R"sh(#!/bin/sh
j="$1/.claude.json"
printf 'secrets=%s\n' "$(grep -c SECRET "$j")"
printf 'own_entry=%s\n' "$(grep -c '"mine"' "$j")"
)sh";
  for (const boundary_tests::UserRun& user : boundary_tests::user_runs()) {
    SCOPED_TRACE(user.who);
    const WallKeptHome at;
    at.dir.write("bin/claude-config", std::string(fake));
    ::chmod((at.root / "bin/claude-config").c_str(), 0777);
    const fs::path folder = at.root / "claude-config";
    const std::string person = fmt::format(
        R"({{"mcpServers": {{"db": {{"command": "pg", "env": {{"PGPASSWORD": "SECRET"}}}}}}, )"
        R"("projects": {{"{}": {{"history": ["mine"]}}, "/elsewhere": {{"history": ["SECRET"]}}}}}})",
        at.workspace.string());
    at.person_writes(folder / ".claude.json", person);
    ::chmod(folder.c_str(), 0777);
    quorb_boundary::wall::Reach reach = at.reach(Agent::claude, {});
    reach.environment.emplace_back("CLAUDE_CONFIG_DIR", folder.string());
    const supervise::Ended ended = at.run(user, reach, at.root / "bin/claude-config", {folder.string()}, at.system());
    ASSERT_TRUE(ended.ending.success()) << ended.err.text;
    EXPECT_EQ(boundary_tests::findings(ended.out.text),
              (std::map<std::string, std::string>{{"secrets", "0"}, {"own_entry", "1"}}))
        << ended.out.text;
    EXPECT_EQ(test_support::read_text(folder / ".claude.json"), person);
  }
}

// A login of another account the agent swaps in is never the person's: where the
// person's names its account, the other is not kept either and the next run starts
// with the person's; where neither names one, it stays the agent's own.
TEST(WallKept, AnotherAccountsLoginTheAgentSwapsInIsNeverThePersons) {
  REQUIRE_BWRAP();
  struct Case {
    const char* what;
    std::string person;
    std::string swapped;
    std::string next;  // what the next run starts with
  };
  const Case cases[] = {
      {"accounts named", wall_kept_login("person", "u-1"), wall_kept_login("theirs", "u-2"),
       wall_kept_login("person", "u-1")},
      {"no account named", wall_kept_login("person"), wall_kept_login("theirs"), wall_kept_login("theirs")},
  };
  const boundary_tests::UserRun user = boundary_tests::user_runs().front();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WallKeptHome at;
    at.person_writes(at.login, c.person);
    at.person_writes(at.configuration, "{}");
    EXPECT_EQ(at.run_claude(user, c.swapped, "")["login"], c.person);
    EXPECT_EQ(test_support::read_text(at.login), c.person);
    EXPECT_EQ(at.run_claude(user, "", "")["login"], c.next);
    EXPECT_EQ(test_support::read_text(at.login), c.person);
  }
}

}  // namespace
