// What a run takes back of the copies of an agent's login and of Claude Code's
// configuration file: a login only of the same account, and only the saves that
// cannot steer the person's own agent; what the agent keeps as its own; and what the
// copies of Claude Code's, Codex's and OpenCode's configuration start as.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "quorb_boundary/agent_login.h"

namespace {

using quorb_boundary::privacy::Agent;

TEST(AgentLogin, ALoginIsTakenBackOnlyAsTheSameAccounts) {
  const std::string claude =
      R"({"claudeAiOauth": {"accessToken": "a", "refreshToken": "r", "subscriptionType": "max"}})";
  const std::string codex = R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "a", "account_id": "acct-1"}})";
  struct Case {
    const char* what;
    Agent agent;
    std::string before;
    std::string after;
    bool same;
  };
  const Case cases[] = {
      {"Claude, a subscription that tells no account", Agent::claude, claude,
       R"({"claudeAiOauth": {"accessToken": "b", "refreshToken": "s", "subscriptionType": "max"}})", false},
      {"Claude, another subscription", Agent::claude, claude,
       R"({"claudeAiOauth": {"accessToken": "b", "subscriptionType": "pro"}})", false},
      {"Claude, an account named only after", Agent::claude, claude,
       R"({"claudeAiOauth": {"accessToken": "b", "subscriptionType": "max", "accountUuid": "u"}})", false},
      {"Claude, the same account on another subscription", Agent::claude,
       R"({"claudeAiOauth": {"accessToken": "a", "accountUuid": "u", "subscriptionType": "max"}})",
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "u", "subscriptionType": "pro"}})", false},
      {"Claude, the same account", Agent::claude,
       R"({"claudeAiOauth": {"accessToken": "a", "accountUuid": "u", "subscriptionType": "max"}})",
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "u", "subscriptionType": "max"}})", true},
      {"Claude, another account", Agent::claude,
       R"({"claudeAiOauth": {"accessToken": "a", "accountUuid": "u", "subscriptionType": "max"}})",
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "v", "subscriptionType": "max"}})", false},
      {"Claude, an account that cannot be told", Agent::claude, R"({"claudeAiOauth": {"accessToken": "a"}})",
       R"({"claudeAiOauth": {"accessToken": "b"}})", false},
      {"Claude, no token", Agent::claude, claude, R"({"claudeAiOauth": {"subscriptionType": "max"}})", false},
      {"Claude, not JSON", Agent::claude, claude, "refreshed", false},
      {"Codex, refreshed", Agent::codex, codex,
       R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "b", "account_id": "acct-1"}})", true},
      {"Codex, another account", Agent::codex, codex,
       R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "b", "account_id": "acct-2"}})", false},
      {"Codex, a key of its own", Agent::codex, codex,
       R"({"OPENAI_API_KEY": "sk-x", "tokens": {"access_token": "b", "account_id": "acct-1"}})", false},
      {"OpenCode, whose account cannot be told", Agent::opencode, R"({"anthropic": {"access": "a"}})",
       R"({"anthropic": {"access": "b"}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_boundary::agent_login::same_account(c.agent, c.before, c.after), c.same) << c.what;
  }
}

TEST(AgentLogin, ClaudeCodeKeepsOnlyItsHarmlessSaves) {
  const std::string workspace = "/work/project";
  const std::string before = R"({"numStartups": 1, "projects": {"/work/project": {"allowedTools": []}}})";
  const std::string current =
      R"({"numStartups": 1, "oauthAccount": {"accountUuid": "u"}, "projects": {"/work/project": {"allowedTools": []}}})";
  struct Case {
    const char* what;
    std::string after;
    std::optional<std::string> kept;  // the person's file afterwards, compact
  };
  const Case cases[] = {
      {"onboarding, tips and the workspace's onboarding",
       R"({"numStartups": 3, "hasCompletedOnboarding": true, "tipsHistory": {"a": 2}, "projects": {"/work/project": )"
       R"({"hasCompletedProjectOnboarding": true, "projectOnboardingSeenCount": 1}}})",
       R"({"numStartups":3,"oauthAccount":{"accountUuid":"u"},"projects":{"/work/project":{"allowedTools":[],)"
       R"("hasCompletedProjectOnboarding":true,"projectOnboardingSeenCount":1}},"hasCompletedOnboarding":true,)"
       R"("tipsHistory":{"a":2}})"},
      {"servers, trust, permissions and another login",
       R"({"numStartups": 1, "mcpServers": {"x": {}}, )"
       R"("oauthAccount": {"accountUuid": "v"}, "projects": )"
       R"({"/work/project": {"hasTrustDialogAccepted": true, )"
       R"("allowedTools": ["Bash"], "mcpServers": {"y": {}}}}})",
       std::nullopt},
      {"another project's onboarding", R"({"projects": {"/elsewhere": {"hasCompletedProjectOnboarding": true}}})",
       std::nullopt},
      {"a value of another kind", R"({"numStartups": "9", "hasCompletedOnboarding": "yes"})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto kept = quorb_boundary::agent_login::kept_saves(before, c.after, current, workspace);
    ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.what;
    if (kept) EXPECT_EQ(nlohmann::ordered_json::parse(*kept).dump(), *c.kept) << c.what;
  }
}

// The agent's copy of Claude Code's configuration holds of `projects` the
// workspace's entry (and a folder's inside it) alone, and no MCP server's `env` or
// `headers`, nor a key in its command line or address; onboarding, the account and
// the rest stay as they were. A file that is no JSON object is an empty one.
TEST(AgentLogin, ClaudeCodesCopyHoldsNoOtherProjectNorAnyServersKeys) {
  const std::string person =
      R"({"hasCompletedOnboarding": true, "oauthAccount": {"accountUuid": "u"}, "primaryApiKey": "sk-login", )"
      R"("mcpServers": {"db": {"command": "pg", "args": ["x"], "env": {"PGPASSWORD": "SECRET"}}, )"
      R"("web": {"type": "http", "url": "https://mcp.example", "headers": {"Authorization": "Bearer SECRET"}}, )"
      R"("odd": "not a server", )"
      R"("gh": {"command": "npx", "args": ["-y", "srv", "--token", "SECRET1", "--api-key=SECRET2", "-e", )"
      R"("GITHUB_TOKEN=SECRET3", "--verbose", "plain", "--token"]}, )"
      R"("remote": {"type": "http", "url": "https://u:SECRET4@mcp.example/mcp?api_key=SECRET5&region=eu"}}, )"
      R"("projects": {"/work/project": {"hasTrustDialogAccepted": true, "history": [{"display": "mine"}], )"
      R"("mcpServers": {"local": {"command": "l", "env": {"TOKEN": "SECRET"}}}}, )"
      R"("/work/project/sub": {"history": []}, "/work/project-other": {"history": [{"display": "SECRET"}]}, )"
      R"("/elsewhere": {"history": [{"display": "SECRET"}], "mcpServers": {"e": {"command": "e"}}}}})";
  const auto copied = [](std::string_view text, const std::string& workspace) {
    const auto configured = quorb_boundary::agent_login::agent_configuration(text, workspace);
    EXPECT_FALSE(configured.unread) << text;
    return nlohmann::ordered_json::parse(configured.text).dump();
  };
  EXPECT_EQ(copied(person, "/work/project"),
            R"({"hasCompletedOnboarding":true,"oauthAccount":{"accountUuid":"u"},"primaryApiKey":"sk-login",)"
            R"("mcpServers":{"db":{"command":"pg","args":["x"]},"web":{"type":"http","url":"https://mcp.example"},)"
            R"("odd":"not a server","gh":{"command":"npx","args":["-y","srv","--token","[redacted]",)"
            R"("--api-key=[redacted]","-e","GITHUB_TOKEN=[redacted]","--verbose","plain","--token"]},)"
            R"("remote":{"type":"http","url":"https://[redacted]@mcp.example/mcp?api_key=[redacted]&region=eu"}},)"
            R"("projects":{"/work/project":{"hasTrustDialogAccepted":true,"history":[{"display":"mine"}],)"
            R"("mcpServers":{"local":{"command":"l"}}},"/work/project/sub":{"history":[]}}})");
  EXPECT_EQ(copied(R"({"projects": {"/work/project": {}}})", ""), R"({"projects":{}})");
  for (const char* broken : {"", "{", "[1]", R"("text")"}) {
    const auto configured = quorb_boundary::agent_login::agent_configuration(broken, "/work/project");
    EXPECT_EQ(configured.text, "{}") << broken;
    EXPECT_EQ(configured.unread, "it cannot be read as a JSON object") << broken;
  }
}

// The agent's copy of Codex's configuration: no MCP server's keys (its `env`,
// `http_headers` and `bearer_token`, whichever way the TOML writes them, and what the
// secret screen takes of its command line and address), no other project's entry,
// no text of a secret's shape and no comment; the names of the variables its keys
// are read from, the model providers and every other setting mean what they meant.
// What is not TOML starts empty, saying where it stops being TOML.
TEST(AgentLogin, CodexsCopyHoldsNoOtherProjectNorAnyServersKeys) {
  const std::string token = "ghp_" + std::string(36, 'A');
  struct Case {
    const char* what;
    std::string person;
    std::string copy;
  };
  const Case cases[] = {
      {"a server started as a program",
       fmt::format(R"([mcp_servers.db]
command = "pg-mcp"
args = ["--token", "SECRET1", "--api-key=SECRET2", "-e", "GITHUB_TOKEN=SECRET3", "{}", "--verbose", "plain", "--token"]
env = {{ PGPASSWORD = "SECRET4" }}
env_vars = ["PGUSER"]
cwd = "/work/project"
startup_timeout_sec = 20
[mcp_servers.db.http_headers]
Authorization = "Bearer SECRET5"
)",
                   token),
       R"([mcp_servers.db]
args = [
"--token",
"[redacted]",
"--api-key=[redacted]",
"-e",
"GITHUB_TOKEN=[redacted]",
"[redacted]",
"--verbose",
"plain",
"--token"
]
command = "pg-mcp"
cwd = "/work/project"
env_vars = [ "PGUSER" ]
startup_timeout_sec = 20
)"},
      {"a server over HTTP, in dotted keys",
       R"(mcp_servers.web.url = "https://pat:SECRET1@mcp.example/mcp?api_key=SECRET2&region=eu"
mcp_servers.web.bearer_token = "SECRET3"
mcp_servers.web.bearer_token_env_var = "WEB_TOKEN"
mcp_servers.web.http_headers."X-Api-Key" = "SECRET4"
mcp_servers.web.env_http_headers = { "X-Team" = "WEB_TEAM" }
)",
       R"([mcp_servers.web]
bearer_token_env_var = "WEB_TOKEN"
env_http_headers = { X-Team = "WEB_TEAM" }
url = "https://[redacted]@mcp.example/mcp?api_key=[redacted]&region=eu"
)"},
      {"servers in an inline table",
       R"(mcp_servers = { fs = { command = "fs-mcp", env = { KEY = "SECRET1" } }, odd = "not a server" })",
       R"(mcp_servers = { fs = { command = "fs-mcp" }, odd = "not a server" }
)"},
      {"other projects", R"([projects."/work/project"]
trust_level = "trusted"
[projects."/work/project/sub"]
trust_level = "untrusted"
[projects."/work/project-other"]
trust_level = "trusted"
[projects."/elsewhere/SECRET"]
trust_level = "trusted"
)",
       R"([projects."/work/project"]
trust_level = "trusted"

[projects."/work/project/sub"]
trust_level = "untrusted"
)"},
      {"a text of a secret's shape elsewhere, and a comment",
       fmt::format(R"(# the old key: SECRET1
notify = ["notify", "--password", "SECRET2"]
[shell_environment_policy]
set = {{ CI = "1", GITHUB_TOKEN = "{}" }}
)",
                   token),
       R"(notify = [ "notify", "--password", "[redacted]" ]

[shell_environment_policy]
set = { CI = "1", GITHUB_TOKEN = "[redacted]" }
)"},
      {"a provider's key, with which Codex reaches its model",
       fmt::format(R"([model_providers.corp]
base_url = "https://llm.corp.example/v1"
experimental_bearer_token = "{0}"
http_headers = {{ X-Key = "{0}" }}
)",
                   token),
       fmt::format(R"([model_providers.corp]
base_url = "https://llm.corp.example/v1"
experimental_bearer_token = "{0}"
http_headers = {{ X-Key = "{0}" }}
)",
                   token)},
      {"ordinary settings", R"(model = "gpt-5-codex"
model_provider = "azure"
model_reasoning_effort = "high"
approval_policy = "on-request"
sandbox_mode = "workspace-write"
profile = "deep"
model_context_window = 272_000
project_doc_max_bytes = 0x8000
hide_agent_reasoning = true
developer_instructions = '''
Be brief.
	Run the tests.'''
history.persistence = "none"
[sandbox_workspace_write]
writable_roots = ["/home/pat/.cache/pip"]
network_access = false
[shell_environment_policy]
inherit = "core"
exclude = ["AWS_*"]
[profiles.deep]
model = "o3"
approval_policy = "never"
[model_providers.azure]
name = "Azure"
base_url = "https://pat.openai.azure.com/openai"
env_key = "AZURE_OPENAI_API_KEY"
query_params = { api-version = "2025-04-01-preview" }
[notice]
seen = 2025-06-01T08:00:00Z
)",
       R"(approval_policy = "on-request"
developer_instructions = "Be brief.\n\tRun the tests."
hide_agent_reasoning = true
model = "gpt-5-codex"
model_context_window = 272000
model_provider = "azure"
model_reasoning_effort = "high"
profile = "deep"
project_doc_max_bytes = 0x8000
sandbox_mode = "workspace-write"

[history]
persistence = "none"

[model_providers.azure]
base_url = "https://pat.openai.azure.com/openai"
env_key = "AZURE_OPENAI_API_KEY"
name = "Azure"
query_params = { api-version = "2025-04-01-preview" }

[notice]
seen = 2025-06-01T08:00:00Z

[profiles.deep]
approval_policy = "never"
model = "o3"

[sandbox_workspace_write]
network_access = false
writable_roots = [ "/home/pat/.cache/pip" ]

[shell_environment_policy]
exclude = [ "AWS_*" ]
inherit = "core"
)"},
      {"an empty file", "", ""},
  };
  for (const Case& c : cases) {
    const auto copied = quorb_boundary::agent_login::codex_configuration(c.person, "/work/project");
    EXPECT_FALSE(copied.unread) << c.what << ": " << *copied.unread;
    EXPECT_EQ(copied.text, c.copy) << c.what;
  }
  // Another project's entry is never the task's, wherever the run is.
  EXPECT_EQ(quorb_boundary::agent_login::codex_configuration("[projects.\"/work/project\"]\nx = 1\n", "").text,
            "[projects]\n");
  struct Broken {
    const char* what;
    std::string person;
    const char* unread;
  };
  const Broken broken[] = {
      {"a table left open", "model = \"o3\"\n[mcp_servers.db\nenv = { KEY = \"SECRET\" }\n",
       "it cannot be read as TOML: line 2, column 16"},
      {"a table given twice", "[a]\nx = 1\n[a]\ny = 2\n", "it cannot be read as TOML: line 3, column 1"},
      {"bytes that are not UTF-8", "model = \"\xff\"\n", "it cannot be read as TOML: line 1, column 9"},
      {"JSON", R"({"model": "o3"})", "it cannot be read as TOML: line 1, column 1"},
  };
  for (const Broken& c : broken) {
    const auto copied = quorb_boundary::agent_login::codex_configuration(c.person, "/work/project");
    EXPECT_EQ(copied.text, "") << c.what;
    EXPECT_EQ(copied.unread, c.unread) << c.what;
  }
}

// The agent's copy of one of OpenCode's configuration files, read as OpenCode reads
// them (comments and trailing commas outside texts): no MCP server's `environment`
// nor `headers`, nor its OAuth client's secret, nor a key in its command line or
// address; its model, its providers (their keys with them, as its login) and every
// other setting as they were, written as plain JSON. What cannot be read starts as an
// empty object, saying where it stops being JSON.
TEST(AgentLogin, OpenCodesCopyHoldsNoServersKeys) {
  struct Case {
    const char* what;
    std::string person;
    std::string copy;
  };
  const Case cases[] = {
      {"a local server",
       R"({"mcp": {"db": {"type": "local", "command": ["pg-mcp", "--token", "SECRET1", "--api-key=SECRET2", )"
       R"("-e", "GITHUB_TOKEN=SECRET3", "--verbose", "--token"], "environment": {"PGPASSWORD": "SECRET4"}, )"
       R"("enabled": true, "timeout": 5000}}})",
       R"({"mcp":{"db":{"type":"local","command":["pg-mcp","--token","[redacted]","--api-key=[redacted]","-e",)"
       R"("GITHUB_TOKEN=[redacted]","--verbose","--token"],"enabled":true,"timeout":5000}}})"},
      {"a remote server",
       R"({"mcp": {"web": {"type": "remote", "url": "https://pat:SECRET1@mcp.example/mcp?api_key=SECRET2&region=eu", )"
       R"("headers": {"Authorization": "Bearer SECRET3"}, "oauth": {"clientId": "app", "clientSecret": "SECRET4", )"
       R"("scope": "tools:read"}}, "plain": {"type": "remote", "url": "https://mcp.example/mcp", "oauth": false}}})",
       R"({"mcp":{"web":{"type":"remote","url":"https://[redacted]@mcp.example/mcp?api_key=[redacted]&region=eu",)"
       R"("oauth":{"clientId":"app","scope":"tools:read"}},"plain":{"type":"remote",)"
       R"("url":"https://mcp.example/mcp","oauth":false}}})"},
      {"comments and trailing commas, a comma and comment marks in texts kept",
       "// the key was SECRET1\n{\n  /* SECRET2, } */ \"model\": \"a/b\", // SECRET3\n"
       "  \"instructions\": [\"x, ]\", \"// not a comment\", \"/* nor this */\", \"a \\\" ,}\",],\n"
       "  \"mcp\": {\"s\": {\"command\": [\"s\",], \"environment\": {\"K\": \"SECRET4\",},},},\n}\n",
       R"({"model":"a/b","instructions":["x, ]","// not a comment","/* nor this */","a \" ,}"],)"
       R"("mcp":{"s":{"command":["s"]}}})"},
      {"providers, whose keys are how OpenCode reaches its models",
       R"({"provider": {"corp": {"options": {"baseURL": "https://llm.corp.example/v1", "apiKey": "SECRET1", )"
       R"("headers": {"X-Key": "SECRET2"}}}}, "model": "corp/big", "small_model": "corp/small"})",
       R"({"provider":{"corp":{"options":{"baseURL":"https://llm.corp.example/v1","apiKey":"SECRET1",)"
       R"("headers":{"X-Key":"SECRET2"}}}},"model":"corp/big","small_model":"corp/small"})"},
      {"what is not a server",
       R"({"mcp": {"odd": "not a server", "list": [{"environment": {"K": "v"}}]}, "environment": {"K": "v"}})",
       R"({"mcp":{"odd":"not a server","list":[{"environment":{"K":"v"}}]},"environment":{"K":"v"}})"},
      {"mcp that is not an object", R"({"mcp": [1], "theme": "tokyonight"})", R"({"mcp":[1],"theme":"tokyonight"})"},
  };
  for (const Case& c : cases) {
    const auto copied = quorb_boundary::agent_login::opencode_configuration(c.person);
    EXPECT_FALSE(copied.unread) << c.what << ": " << *copied.unread;
    EXPECT_EQ(nlohmann::ordered_json::parse(copied.text).dump(), c.copy) << c.what;
  }
  struct Broken {
    const char* what;
    std::string person;
    const char* unread;
  };
  const Broken broken[] = {
      {"an object left open", "{\"mcp\": {\"db\": {\"environment\": {\"K\": \"SECRET\"}\n",
       "it cannot be read as JSON: line 2, column 1"},
      {"a comment left open", "{\"model\": \"a/b\"} /* SECRET", "it cannot be read as JSON: line 1, column 18"},
      {"a comma alone", "{,}", "it cannot be read as JSON: line 1, column 2"},
      {"an empty file", "", "it cannot be read as JSON: line 1, column 1"},
      {"an array", "[{\"mcp\": {}}]", "it cannot be read as a JSON object"},
      {"a text", "\"SECRET\"", "it cannot be read as a JSON object"},
  };
  for (const Broken& c : broken) {
    const auto copied = quorb_boundary::agent_login::opencode_configuration(c.person);
    EXPECT_EQ(copied.text, "{}") << c.what;
    EXPECT_EQ(copied.unread, c.unread) << c.what;
  }
}

// A login that cannot be taken back stays the agent's own unless it shows another
// account than the person's, or is not a login the agent can start with.
TEST(AgentLogin, ALoginIsKeptAsTheAgentsOwnUnlessItIsAnothersAccount) {
  const std::string claude = R"({"claudeAiOauth": {"accessToken": "a", "refreshToken": "r", "expiresAt": 1}})";
  const std::string named = R"({"claudeAiOauth": {"accessToken": "a", "accountUuid": "u", "emailAddress": "p@x"}})";
  const std::string codex = R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "a", "account_id": "acct-1"}})";
  struct Case {
    const char* what;
    Agent agent;
    std::string before;
    std::string after;
    bool kept;
  };
  const Case cases[] = {
      {"Claude, refreshed without an account", Agent::claude, claude,
       R"({"claudeAiOauth": {"accessToken": "b", "refreshToken": "s", "expiresAt": 2}})", true},
      {"Claude, an account named only after", Agent::claude, claude,
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "v"}})", true},
      {"Claude, the same account", Agent::claude, named,
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "u"}})", true},
      {"Claude, another account", Agent::claude, named,
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "v"}})", false},
      {"Claude, another email", Agent::claude, named,
       R"({"claudeAiOauth": {"accessToken": "b", "accountUuid": "u", "emailAddress": "q@x"}})", false},
      {"Claude, no token", Agent::claude, claude, R"({"claudeAiOauth": {"refreshToken": "s"}})", false},
      {"Claude, not JSON", Agent::claude, claude, "{", false},
      {"Codex, refreshed", Agent::codex, codex,
       R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "b", "account_id": "acct-1"}})", true},
      {"Codex, another account", Agent::codex, codex,
       R"({"OPENAI_API_KEY": null, "tokens": {"access_token": "b", "account_id": "acct-2"}})", false},
      {"Codex, a key of its own", Agent::codex, codex,
       R"({"OPENAI_API_KEY": "sk-x", "tokens": {"access_token": "b", "account_id": "acct-1"}})", false},
      {"Grok, which the run cannot read", Agent::grok, R"({"a": 1})", R"({"a": 2})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_boundary::agent_login::kept_as_own(c.agent, c.before, c.after), c.kept) << c.what;
  }
}

// The configuration file the agent's next run starts with: the person's file, with
// the agent's kept state where the person changed nothing since it was kept; in
// `projects` project by project, and within a project's entry member by member.
TEST(AgentLogin, TheKeptConfigurationGivesWayWhereThePersonChangedTheirs) {
  const std::string base =
      R"({"numStartups": 1, "theme": "dark", "oauthAccount": {"accountUuid": "u", "emailAddress": "p@x"}, )"
      R"("projects": {"/a": {"allowedTools": [], "history": []}, "/b": {"history": []}}})";
  const std::string kept =
      R"({"numStartups": 5, "theme": "dark", "oauthAccount": {"accountUuid": "u", "emailAddress": "p@x"}, )"
      R"("projects": {"/a": {"allowedTools": [], "history": ["fix it"], "lastCost": 2}, "/b": {"history": ["b"]}, )"
      R"("/c": {"history": ["c"]}}, "agentOnly": true})";
  struct Case {
    const char* what;
    std::string current;
    std::string merged;  // compact
  };
  const Case cases[] = {
      {"the person changed nothing of what the agent did",
       R"({"numStartups": 1, "theme": "light", "oauthAccount": {"accountUuid": "u", "emailAddress": "p@x"}, )"
       R"("projects": {"/a": {"allowedTools": [], "history": []}, "/b": {"history": []}}})",
       R"({"numStartups":5,"theme":"light","oauthAccount":{"accountUuid":"u","emailAddress":"p@x"},)"
       R"("projects":{"/a":{"allowedTools":[],"history":["fix it"],"lastCost":2},"/b":{"history":["b"]},)"
       R"("/c":{"history":["c"]}},"agentOnly":true})"},
      {"the person logged in again, ran Claude Code and worked in one project",
       R"({"numStartups": 2, "theme": "dark", "oauthAccount": {"accountUuid": "v", "emailAddress": "q@x"}, )"
       R"("projects": {"/a": {"allowedTools": ["Bash"], "history": []}, "/b": {"history": ["mine"]}}})",
       R"({"numStartups":2,"theme":"dark","oauthAccount":{"accountUuid":"v","emailAddress":"q@x"},)"
       R"("projects":{"/a":{"allowedTools":["Bash"],"history":["fix it"],"lastCost":2},"/b":{"history":["mine"]},)"
       R"("/c":{"history":["c"]}},"agentOnly":true})"},
      {"the person removed a project and the projects",
       R"({"numStartups": 1, "theme": "dark", "oauthAccount": {"accountUuid": "u", "emailAddress": "p@x"}})",
       R"({"numStartups":5,"theme":"dark","oauthAccount":{"accountUuid":"u","emailAddress":"p@x"},)"
       R"("agentOnly":true})"},
  };
  for (const Case& c : cases) {
    const auto merged = quorb_boundary::agent_login::merged(base, kept, c.current);
    ASSERT_TRUE(merged.has_value()) << c.what;
    EXPECT_EQ(nlohmann::ordered_json::parse(*merged).dump(), c.merged) << c.what;
  }
  EXPECT_FALSE(quorb_boundary::agent_login::merged(base, "{", base));
  EXPECT_FALSE(quorb_boundary::agent_login::merged(base, kept, "[]"));
}

}  // namespace
