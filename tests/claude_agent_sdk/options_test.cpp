/*
 * Pins the exact text that a QueryOptions value turns into: command-line arguments, environment
 * pairs, the body of the initialize request and the settings argument, along with the refusals of
 * validate. Most tests are tables in which a row's setter changes a fresh QueryOptions and the
 * result is compared whole, so order and spelling count as much as content. Hook maps go through
 * HookRegistry first, which hands out the ids that the initialize body then carries. Json is
 * ordered_json, so key order in the expected strings is part of what is checked. No child process
 * is started here.
 */
#include "claude_agent_sdk/options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/json_text.h"

namespace {

namespace options = claude_agent_sdk::options;
using claude_agent_sdk::callbacks::HookCallback;
using claude_agent_sdk::callbacks::HookMatcher;
using claude_agent_sdk::callbacks::HookRegistry;
using claude_agent_sdk::protocol::control::HookEvent;
using Json = nlohmann::ordered_json;
using options::QueryOptions;
using Args = std::vector<std::string>;

// Expected at the front of every argument list; rest_of strips them so that a row lists just what
// its own options add.
const Args kFixed = {"--output-format", "stream-json", "--verbose", "--input-format", "stream-json"};

// The arguments after the five fixed ones.
Args rest_of(const QueryOptions& o, bool handler = false) {
  // The flag stands for a permission handler being present, which on its own adds
  // --permission-prompt-tool=stdio.
  Args all = o.build_args_for(handler);
  EXPECT_GE(all.size(), kFixed.size());
  // The length comes from kFixed, so the first five arguments are compared and whatever follows is
  // left to the caller.
  EXPECT_TRUE(std::equal(kFixed.begin(), kFixed.end(), all.begin()));
  return Args(all.begin() + static_cast<std::ptrdiff_t>(kFixed.size()), all.end());
}

// Each expected list shows what one setter adds to the default options, which by themselves add
// nothing. Two argument shapes occur: name and value joined by "=" in one element, or name and
// value as two neighbouring elements. The shape is part of the check, since the lists are compared
// element by element.
TEST(QueryOptionsArgs, EachSettingWritesItsRow) {
  struct Case {
    std::string name;
    std::function<void(QueryOptions&)> set;
    Args expected;
    // Defaults to false, so a row names it just when the handler is what it tests.
    bool handler = false;
  };
  using TK = options::ThinkingConfig::Kind;
  const std::vector<Case> cases = {
      {"defaults", [](QueryOptions&) {}, {}},
      {"no persistence", [](QueryOptions& o) { o.persist_session = false; }, {"--no-session-persistence"}},
      {"handler", [](QueryOptions&) {}, {"--permission-prompt-tool=stdio"}, true},
      {"prompt tool",
       [](QueryOptions& o) { o.permission_prompt_tool_name = "mcp__x__ask"; },
       {"--permission-prompt-tool=mcp__x__ask"}},
      {"thinking adaptive",
       [](QueryOptions& o) {
         // The fields are, in order, the kind, the token budget and the display; {} leaves one
         // unset, and an unset display writes no --thinking-display.
         o.thinking = options::ThinkingConfig{TK::Adaptive, {}, {}};
       },
       {"--thinking=adaptive"}},
      {"thinking enabled with budget",
       [](QueryOptions& o) {
         // The budget inside the thinking config wins over max_thinking_tokens: 8000 is written
         // and the 5 set next appears nowhere.
         o.thinking = options::ThinkingConfig{TK::Enabled, 8000, options::ThinkingDisplay::Omitted};
         o.max_thinking_tokens = 5;
       },
       {"--max-thinking-tokens=8000", "--thinking-display=omitted"}},
      {"thinking enabled without budget",
       [](QueryOptions& o) {
         // Enabled without a budget has no number to pass on, so it is written as adaptive, and
         // the display still follows as its own argument.
         o.thinking = options::ThinkingConfig{TK::Enabled, {}, options::ThinkingDisplay::Summarized};
       },
       {"--thinking=adaptive", "--thinking-display=summarized"}},
      {"thinking disabled",
       [](QueryOptions& o) {
         o.thinking = options::ThinkingConfig{TK::Disabled, {}, {}};
       },
       {"--thinking=disabled"}},
      {"max thinking tokens alone",
       [](QueryOptions& o) { o.max_thinking_tokens = 1024; },
       {"--max-thinking-tokens=1024"}},
      {"budget whole", [](QueryOptions& o) { o.max_budget_usd = 5.0; }, {"--max-budget-usd=5"}},
      {"budget tiny", [](QueryOptions& o) { o.max_budget_usd = 0.0000001; }, {"--max-budget-usd=0.0000001"}},
      {"budget fraction", [](QueryOptions& o) { o.max_budget_usd = 0.1; }, {"--max-budget-usd=0.1"}},
      {"empty allowed tools", [](QueryOptions& o) { o.allowed_tools = Args{}; }, {}},
      {"allowed and disallowed",
       [](QueryOptions& o) {
         // A list becomes one argument joined with commas, and the parentheses, colon and star of
         // an entry pass through unchanged.
         o.allowed_tools = Args{"Read", "Bash(git:*)"};
         o.disallowed_tools = Args{"Write"};
       },
       {"--allowedTools=Read,Bash(git:*)", "--disallowedTools=Write"}},
      {"empty tools list",
       [](QueryOptions& o) {
         // False marks an explicit list. An empty one still writes "--tools=", whereas an empty
         // allowed_tools writes nothing, so the two kinds of empty list must not share one rule.
         o.tools = options::ToolsConfig{false, {}};
       },
       {"--tools="}},
      {"preset tools",
       [](QueryOptions& o) {
         // With the preset flag set the list is ignored: "x" does not show up and the value is
         // "default".
         o.tools = options::ToolsConfig{true, {"x"}};
       },
       {"--tools=default"}},
      {"empty setting sources",
       [](QueryOptions& o) { o.setting_sources = std::vector<options::SettingSource>{}; },
       {"--setting-sources="}},
      {"setting sources",
       [](QueryOptions& o) {
         // Sources are written in lower case and in the order given, and an empty but present list
         // still writes the argument with nothing after "=".
         o.setting_sources = std::vector<options::SettingSource>{options::SettingSource::User,
                                                                 options::SettingSource::Local};
       },
       {"--setting-sources=user,local"}},
      {"managed settings with a dash", [](QueryOptions& o) { o.managed_settings = "-x"; }, {"--managed-settings=-x"}},
      {"managed settings lone dash", [](QueryOptions& o) { o.managed_settings = "-"; }, {"--managed-settings", "-"}},
      {"managed settings plain", [](QueryOptions& o) { o.managed_settings = "{}"; }, {"--managed-settings", "{}"}},
      {"debug file wins over debug",
       [](QueryOptions& o) {
         // Both are set to show that the file suppresses the plain --debug, not that both are
         // written.
         o.debug = true;
         o.debug_file = "/tmp/d.log";
       },
       {"--debug-file=/tmp/d.log"}},
      {"debug", [](QueryOptions& o) { o.debug = true; }, {"--debug"}},
      {"null schema writes nothing",
       [](QueryOptions& o) {
         // Json() is null, which counts as no schema at all. An empty object does count:
         // EveryRowInItsPlace gets --json-schema={} from it.
         o.output_format = options::OutputFormat{"json", Json()};
       },
       {}},
      {"schema",
       [](QueryOptions& o) {
         o.output_format = options::OutputFormat{"json", Json::parse(R"({"type":"object"})")};
       },
       {R"(--json-schema={"type":"object"})"}},
      {"plugins on the command line",
       [](QueryOptions& o) {
         // The optional flag picks the argument's name: true gives --plugin-dir-no-mcp, while
         // unset and false both give --plugin-dir.
         o.plugins = {{"/p/a", std::nullopt}, {"/p/b", true}, {"/p/c", false}};
       },
       {"--plugin-dir=/p/a", "--plugin-dir-no-mcp=/p/b", "--plugin-dir=/p/c"}},
      {"plugins in the initialize request",
       [](QueryOptions& o) {
         o.plugins = {{"/p/a", std::nullopt}};
         // This moves the plugins off the command line. The "await with plugins" row of
         // BodyFromOptions shows the same kind of entry in the initialize body, so a plugin must
         // not be written in both places.
         o.await_initialize = true;
       },
       {"--await-initialize"}},
      {"preset prompt alone",
       [](QueryOptions& o) {
         // True selects the preset prompt, which needs no argument as long as there is nothing to
         // append.
         o.system_prompt = options::SystemPromptConfig{true, {}, {}};
       },
       {}},
      {"preset prompt appended",
       [](QueryOptions& o) {
         // The third field is text added to the preset, so it goes out under the append name.
         o.system_prompt = options::SystemPromptConfig{true, {}, "more"};
       },
       {"--append-system-prompt=more"}},
      {"whole prompt",
       [](QueryOptions& o) {
         // False means the second field is the whole prompt, and the argument name changes
         // accordingly.
         o.system_prompt = options::SystemPromptConfig{false, "be brief", {}};
       },
       {"--system-prompt=be brief"}},
      {"extra args by name",
       [](QueryOptions& o) {
         // Given as zeta, alpha, mid but written by name. A value that starts with a dash is
         // joined with "=", as in --alpha=-v, so that it cannot be read as an option of its own; a
         // plain value is a separate element, and nullopt leaves a bare flag. The managed settings
         // rows follow the same split, with a lone "-" counted as plain.
         o.extra_args = {{"zeta", std::nullopt}, {"alpha", "-v"}, {"mid", "value"}};
       },
       {"--alpha=-v", "--mid", "value", "--zeta"}},
      {"mcp servers by name",
       [](QueryOptions& o) {
         // Inserted before "files" but written after it, because servers are listed by name.
         o.mcp_servers["web"] = {
             options::McpServerConfig::Http{"https://x.example/mcp", std::map<std::string, std::string>{{"A", "1"}}}};
         // The unset last field leaves no key in the JSON, and all servers share one --mcp-config
         // value.
         o.mcp_servers["files"] = {options::McpServerConfig::Stdio{"srv", Args{"-q"}, std::nullopt}};
       },
       {"--mcp-config",
        R"({"mcpServers":{"files":{"type":"stdio","command":"srv","args":["-q"]},"web":{"type":"http","url":"https://x.example/mcp","headers":{"A":"1"}}}})"}},
      {"agents",
       [](QueryOptions& o) {
         // The fields are given by position. The unset fourth one leaves no key, Haiku is written
         // as "haiku" and 1000 becomes autoCompactWindow.
         o.agents["rev"] = options::AgentDefinition{
             "reviews", "You review.", Args{"Read"}, std::nullopt, options::AgentModel::Haiku, 1000};
       },
       {R"(--agents={"rev":{"description":"reviews","prompt":"You review.","tools":["Read"],"model":"haiku","autoCompactWindow":1000}})"}},
      {"settings text passes through",
       [](QueryOptions& o) { o.settings = Json(" /etc/claude.json"); },
       {"--settings", " /etc/claude.json"}},
      {"settings object",
       [](QueryOptions& o) { o.settings = Json::parse(R"({"b":1,"a":2})"); },
       {"--settings", R"({"b":1,"a":2})"}},
  };
  for (const auto& c : cases) {
    // A fresh object for each row keeps one setter's values from leaking into the next row.
    QueryOptions o;
    c.set(o);
    EXPECT_EQ(rest_of(o, c.handler), c.expected) << c.name;
  }
}

// The single rows cannot show how arguments are ordered among themselves, so this test sets many
// options together and compares the full list. The assignments run in the same order as the
// expected arguments, which makes it easy to find the place for a new option: add it at the
// matching spot in both.
TEST(QueryOptionsArgs, EveryRowInItsPlace) {
  QueryOptions o;
  o.thinking = options::ThinkingConfig{
      options::ThinkingConfig::Kind::Adaptive, {}, options::ThinkingDisplay::Summarized};
  o.effort = options::Effort::XHigh;
  o.max_turns = 3;
  o.max_budget_usd = 1.5;
  o.task_budget = 9;
  o.model = "opus";
  o.agent = "rev";
  o.betas = {"b1", "b2"};
  o.output_format = options::OutputFormat{"json", Json::parse("{}")};
  o.debug = true;
  o.permission_prompts = options::PermissionPrompts::Host;
  o.continue_conversation = true;
  o.resume = "s1";
  o.allowed_tools = Args{"Read"};
  o.disallowed_tools = Args{"Write"};
  // A filled explicit list is joined with a comma into --tools=Read,Edit.
  o.tools = options::ToolsConfig{false, {"Read", "Edit"}};
  // Headers are left unset, so the JSON holds just the type and the url.
  o.mcp_servers["m"] = {options::McpServerConfig::Sse{"http://127.0.0.1:1/sse", std::nullopt}};
  o.setting_sources = std::vector<options::SettingSource>{options::SettingSource::Project};
  o.strict_mcp_config = true;
  o.permission_mode = claude_agent_sdk::protocol::control::PermissionMode::AcceptEdits;
  o.allow_dangerously_skip_permissions = true;
  o.fallback_model = "sonnet";
  o.include_hook_events = true;
  o.include_partial_messages = true;
  o.project_config_root = "/r";
  // Directories repeat the argument once per entry, unlike betas, which are joined into one value.
  o.add_dirs = {"/a", "/b"};
  o.plugins = {{"/p", std::nullopt}};
  o.fork_session = true;
  o.resume_session_at = "u1";
  o.resume_drops_turn = "u2";
  o.session_id = "s2";
  o.persist_session = false;
  o.managed_settings = "m.json";
  o.system_prompt = options::SystemPromptConfig{false, "sys", {}};
  // The empty fields leave no keys, so description and prompt are all that remains of this agent.
  o.agents["a"] = options::AgentDefinition{"d", "p", {}, {}, {}, {}};
  o.settings = Json("s.json");
  // Extra arguments come last, after all those that have an option of their own.
  o.extra_args = {{"k", std::nullopt}};
  const Args expected = {"--thinking=adaptive",
                         "--thinking-display=summarized",
                         "--effort=xhigh",
                         "--max-turns=3",
                         "--max-budget-usd=1.5",
                         "--task-budget=9",
                         "--model=opus",
                         "--agent=rev",
                         "--betas=b1,b2",
                         "--json-schema={}",
                         "--debug",
                         "--permission-prompt-tool=stdio",
                         "--permission-prompts=host",
                         "--continue",
                         "--resume=s1",
                         "--allowedTools=Read",
                         "--disallowedTools=Write",
                         "--tools=Read,Edit",
                         "--mcp-config",
                         R"({"mcpServers":{"m":{"type":"sse","url":"http://127.0.0.1:1/sse"}}})",
                         "--setting-sources=project",
                         "--strict-mcp-config",
                         "--permission-mode=acceptEdits",
                         "--allow-dangerously-skip-permissions",
                         "--fallback-model=sonnet",
                         "--include-hook-events",
                         "--include-partial-messages",
                         "--project-config-root=/r",
                         "--add-dir=/a",
                         "--add-dir=/b",
                         "--plugin-dir=/p",
                         "--fork-session",
                         "--resume-session-at=u1",
                         "--resume-drops-turn=u2",
                         "--session-id=s2",
                         "--no-session-persistence",
                         "--managed-settings",
                         "m.json",
                         "--system-prompt=sys",
                         R"(--agents={"a":{"description":"d","prompt":"p"}})",
                         "--settings",
                         "s.json",
                         "--k"};
  // Passing true accounts for --permission-prompt-tool=stdio, which sits between --debug and
  // --permission-prompts and has no assignment above.
  EXPECT_EQ(rest_of(o, true), expected);
}

// Several rows break two rules at once, which pins the rule that is reported: validate gives back
// a single error, so reordering its checks changes the message.
TEST(QueryOptionsValidate, RefusalsInOrder) {
  auto server = [](std::string name) {
    // Only the name matters to these rows; the version is a filler.
    return std::make_shared<const claude_agent_sdk::mcp::SdkMcpServer>(std::move(name), "1");
  };
  struct Case {
    std::string name;
    std::function<void(QueryOptions&)> set;
    bool handler;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"fallback equals model",
       [](QueryOptions& o) {
         // Both the equal models and the handler with a prompt tool are wrong here, and the models
         // are reported.
         o.model = "m";
         o.fallback_model = "m";
         o.permission_prompt_tool_name = "t";
       },
       true, "invalid query options: fallback model cannot be the same as the main model"},
      {"handler and prompt tool", [](QueryOptions& o) { o.permission_prompt_tool_name = "t"; }, true,
       "invalid query options: a permission handler cannot be combined with permission_prompt_tool_name"},
      {"prompt tool alone", [](QueryOptions& o) { o.permission_prompt_tool_name = "t"; }, false, ""},
      {"empty server name first",
       [&](QueryOptions& o) {
         // Servers are checked in list order. The unnamed one comes first, so its message wins
         // over the clash that "dup" would cause.
         o.sdk_mcp_servers = {server(""), server("dup")};
         o.mcp_servers["dup"] = {};
       },
       false, "invalid query options: an SDK MCP server needs a name"},
      {"clashing server name",
       [&](QueryOptions& o) {
         // The reverse of the row above: the clash is on the first server and the empty name on
         // the second, so the clash is reported. Together the rows show that both checks run on
         // one server before the next is looked at. The quote in the name also shows that the
         // message escapes it.
         o.sdk_mcp_servers = {server("a\"b"), server("")};
         o.mcp_servers["a\"b"] = {};
       },
       false, R"(invalid query options: MCP server name "a\"b" is used by both an SDK server and mcp_servers)"},
      {"settings path with sandbox",
       [](QueryOptions& o) {
         // A default record is enough: what counts is that the sandbox option is present, not what
         // it holds.
         o.sandbox = options::SandboxSettings{};
         o.settings = Json("settings.json");
       },
       false, "invalid query options: cannot use both a settings file path and the sandbox option"},
      {"blank settings with sandbox",
       [](QueryOptions& o) {
         o.sandbox = options::SandboxSettings{};
         // Blank text is no JSON object, so it is refused just as a path is.
         o.settings = Json("  ");
       },
       false, "invalid query options: cannot use both a settings file path and the sandbox option"},
      {"settings text with sandbox",
       [](QueryOptions& o) {
         o.sandbox = options::SandboxSettings{};
         // The space in front and the newline behind do not turn object text into a path.
         o.settings = Json(" {\"a\":1}\n");
       },
       false, ""},
      {"settings object with sandbox",
       [](QueryOptions& o) {
         o.sandbox = options::SandboxSettings{};
         // An array is not text, so it cannot be taken for a path and is accepted here.
         o.settings = Json::parse("[1]");
       },
       false, ""},
  };
  for (const auto& c : cases) {
    QueryOptions o;
    c.set(o);
    const auto valid = o.validate(c.handler);
    // Success is mapped to an empty string, so one comparison covers accepted and refused rows,
    // and an unexpected refusal prints its own message.
    EXPECT_EQ(valid ? std::string() : valid.error().message(), c.message) << c.name;
  }
}

TEST(QueryOptionsEnv, PairsByNameThenCheckpointing) {
  QueryOptions o;
  EXPECT_TRUE(o.env_vars().empty());
  o.env = std::map<std::string, std::string>{{"ZED", "1"}, {"ALPHA", "2"}};
  o.enable_file_checkpointing = true;
  // The pairs from env come sorted by name, and the checkpointing variable is added after them.
  // Sorting the whole list would put it between ALPHA and ZED.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ALPHA", "2"}, {"ZED", "1"}, {"CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "true"}};
  EXPECT_EQ(o.env_vars(), expected);
}

// ---- hook ids and the initialize body ----

class NoopHook final : public HookCallback {
 public:
  // These tests register and look up hooks without running them, so the result is a bare default;
  // the pointers are what tells the hooks apart.
  std::expected<claude_agent_sdk::protocol::control::HookJSONOutput, claude_agent_sdk::error::Error> call(
      claude_agent_sdk::protocol::JsonValue, std::optional<std::string>, std::stop_token) override {
    return claude_agent_sdk::protocol::control::HookJSONOutput{};
  }
};

Json body_of(const claude_agent_sdk::protocol::control::InitializeRequest& body) {
  // Starts as an object rather than null, so that a request which writes no keys prints as "{}".
  Json out = Json::object();
  body.write_keys(out);
  return out;
}

// Ids are numbered by event name, then by position in the list: PostToolUse sorts before
// PreToolUse, so c gets hook_0 although it was added later, and a and b get hook_1 and hook_2. The
// body lists PreToolUse first, so the order of the events there must not be used to work out ids.
TEST(HookRegistry, IdsFollowEventNamesThenListOrder) {
  auto a = std::make_shared<NoopHook>();
  auto b = std::make_shared<NoopHook>();
  auto c = std::make_shared<NoopHook>();
  claude_agent_sdk::callbacks::HookMap hooks;
  hooks[HookEvent::PreToolUse] = {HookMatcher{"Bash", {a, b}, 30.0}};
  hooks[HookEvent::PostToolUse] = {HookMatcher{std::nullopt, {c}, std::nullopt}};
  // An event with no matchers uses up no id and leaves no key in the body.
  hooks[HookEvent::Stop] = {};
  auto registered = HookRegistry::register_hooks(hooks);
  EXPECT_EQ(registered.registry.size(), 3U);
  EXPECT_EQ(registered.registry.find("hook_0"), c);
  EXPECT_EQ(registered.registry.find("hook_1"), a);
  EXPECT_EQ(registered.registry.find("hook_2"), b);
  QueryOptions o;
  // The hooks part is moved into the request while the registry part stays behind, which works
  // because the two are separate members. The timeout is a double and prints as 30.0.
  EXPECT_EQ(platform::json::compact(body_of(o.initialize_request(std::move(registered.hooks)))),
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hookCallbackIds":["hook_1","hook_2"],"timeout":30.0}],)"
            R"("PostToolUse":[{"hookCallbackIds":["hook_0"]}]}})");

  // No events at all gives no hooks value, while an event with an empty list gives a present but
  // empty one. Callers have to tell these two apart.
  EXPECT_FALSE(HookRegistry::register_hooks({}).hooks.has_value());
  claude_agent_sdk::callbacks::HookMap empty_lists;
  empty_lists[HookEvent::Stop] = {};
  auto none = HookRegistry::register_hooks(empty_lists);
  ASSERT_TRUE(none.hooks.has_value());
  EXPECT_TRUE(none.hooks->empty());
}

TEST(InitializeRequest, BodyFromOptions) {
  auto tools = claude_agent_sdk::mcp::SdkMcpServer("tools", "1.0").with_timeout(30);
  struct Case {
    std::string name;
    std::function<void(QueryOptions&)> set;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"nothing", [](QueryOptions& o) { o.send_sdk_mcp_server_manifests = true; }, "{}"},
      {"servers and configs",
       [&](QueryOptions& o) {
         // Server names keep the order in which they were added, zeta before tools. Just the
         // server with a timeout gets an entry among the configs.
         o.sdk_mcp_server(claude_agent_sdk::mcp::SdkMcpServer("zeta", "1"));
         o.sdk_mcp_server(tools);
       },
       R"({"sdkMcpServers":["zeta","tools"],"sdkMcpServerConfigs":{"tools":{"timeout":30}}})"},
      {"manifests",
       [](QueryOptions& o) {
         o.sdk_mcp_server(claude_agent_sdk::mcp::SdkMcpServer("s", "2"));
         // Adds a manifest holding the server's answers to initialize and to a tools listing. With
         // no servers the flag writes nothing, as the first row shows.
         o.send_sdk_mcp_server_manifests = true;
       },
       R"({"sdkMcpServers":["s"],"sdkMcpServerManifests":{"s":{"initializeResult":{"protocolVersion":"2025-11-25",)"
       R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"s","version":"2"}},)"
       R"("toolsListResult":{"tools":[]}}}})"},
      {"session choices",
       [](QueryOptions& o) {
         // The body's keys come in a fixed order, since plain fields do not record when they were
         // set. The next row shows that false is left out, just like unset.
         o.plan_mode_instructions = "plan";
         o.tool_aliases = std::map<std::string, std::string>{{"R", "Read"}};
         o.title = "t";
         o.skills = Args{"s"};
         o.prompt_suggestions = true;
         o.agent_progress_summaries = true;
         o.forward_subagent_text = true;
         o.supported_dialog_kinds = Args{"k"};
         o.per_task_stop_affordance = true;
       },
       R"({"planModeInstructions":"plan","toolAliases":{"R":"Read"},"title":"t","skills":["s"],)"
       R"("promptSuggestions":true,"agentProgressSummaries":true,"forwardSubagentText":true,)"
       R"("supportedDialogKinds":["k"],"perTaskStopAffordance":true})"},
      {"false is left out", [](QueryOptions& o) { o.prompt_suggestions = false; }, "{}"},
      {"await without plugins", [](QueryOptions& o) { o.await_initialize = true; }, R"({"plugins":[]})"},
      {"await with plugins",
       [](QueryOptions& o) {
         // With this flag the plugins key is written even when the list is empty, giving
         // "plugins":[]. Without it the plugins belong to the command line and the body omits
         // them.
         o.await_initialize = true;
         o.plugins = {{"/p", true}};
       },
       R"({"plugins":[{"type":"local","path":"/p","skipMcpDiscovery":true}]})"},
      {"plugins without await",
       [](QueryOptions& o) {
         o.plugins = {{"/p", true}};
       },
       "{}"},
  };
  for (const auto& c : cases) {
    QueryOptions o;
    c.set(o);
    EXPECT_EQ(platform::json::compact(body_of(o.initialize_request(std::nullopt))), c.body) << c.name;
  }
}

TEST(InitializeRequest, ALaterServerOfTheSameNameReplacesAndMovesToTheEnd) {
  // Adding a, b and a again leaves b and then the second a: the earlier entry is removed, not
  // overwritten in place. Version "2" shows which of the two survived.
  QueryOptions o = QueryOptions()
                       .sdk_mcp_server(claude_agent_sdk::mcp::SdkMcpServer("a", "1"))
                       .sdk_mcp_server(claude_agent_sdk::mcp::SdkMcpServer("b", "1"))
                       .sdk_mcp_server(claude_agent_sdk::mcp::SdkMcpServer("a", "2"));
  ASSERT_EQ(o.sdk_mcp_servers.size(), 2U);
  EXPECT_EQ(o.sdk_mcp_servers[0]->name(), "b");
  EXPECT_EQ(o.sdk_mcp_servers[1]->version(), "2");
}

// ---- the settings argument ----

TEST(SettingsArgument, SandboxMergeRows) {
  // The sandbox inside the settings is the base and the sandbox option is laid over it. Base keys
  // keep their place and new ones follow. What happens to a shared key depends on where it sits:
  // some lists are united, others are replaced, and a few keys are dropped or filled in.
  struct Case {
    std::string name;
    // A JSON string here stands for settings given as text. Text that parses is merged like an
    // object, and text that does not parse is dropped, leaving the sandbox alone.
    std::optional<std::string> settings;  // JSON of the settings value
    std::string sandbox;                  // JSON of the options' sandbox, as its record writes it
    std::string expected;
  };
  // Worked through: denyRead ["A"] under ["B"] gives ["A","B"], and the inherited disabled goes
  // unless the overlay sets its own. New allowedDomains ["b"] replace ["a"] and take the inherited
  // proxy ports with them, so ports 1 and 2 vanish and the overlay's 9 stays. An enabled sandbox
  // gets failIfUnavailable true unless the flag was given, while enabled false gets nothing.
  // Overlay keys named __proto__ or constructor are skipped, though one already in the base
  // remains.
  const std::vector<Case> cases = {
      {"enabled alone", std::nullopt, R"({"enabled":true})",
       R"({"sandbox":{"enabled":true,"failIfUnavailable":true}})"},
      {"fail flag kept", std::nullopt, R"({"enabled":true,"failIfUnavailable":false})",
       R"({"sandbox":{"enabled":true,"failIfUnavailable":false}})"},
      {"filesystem rules lift an inherited disabled",
       R"({"sandbox":{"filesystem":{"disabled":true,"denyRead":["A"]}}})", R"({"filesystem":{"denyRead":["B"]}})",
       R"({"sandbox":{"filesystem":{"denyRead":["A","B"]}}})"},
      {"an explicit disabled stays", R"({"sandbox":{"filesystem":{"disabled":true,"denyRead":["A"]}}})",
       R"({"filesystem":{"denyRead":["B"],"disabled":false}})",
       R"({"sandbox":{"filesystem":{"disabled":false,"denyRead":["A","B"]}}})"},
      {"credential deny files lift disabled too", R"({"sandbox":{"filesystem":{"disabled":true,"x":1}}})",
       R"({"credentials":{"files":[{"path":"/k","mode":"deny"}]}})",
       R"({"sandbox":{"filesystem":{"x":1},"credentials":{"files":[{"path":"/k","mode":"deny"}]}}})"},
      {"union drops repeats", R"({"sandbox":{"network":{"deniedDomains":["A"]}}})",
       R"({"network":{"deniedDomains":["A","B","B"]}})", R"({"sandbox":{"network":{"deniedDomains":["A","B"]}}})"},
      {"allowed domains replace, proxy ports go",
       R"({"sandbox":{"network":{"allowedDomains":["a"],"httpProxyPort":1,"socksProxyPort":2,"z":0}}})",
       R"({"network":{"allowedDomains":["b"],"socksProxyPort":9}})",
       R"({"sandbox":{"network":{"allowedDomains":["b"],"z":0,"socksProxyPort":9}}})"},
      {"proxy ports stay without domain rules", R"({"sandbox":{"network":{"httpProxyPort":1}}})",
       R"({"network":{"allowLocalBinding":true}})",
       R"({"sandbox":{"network":{"httpProxyPort":1,"allowLocalBinding":true}}})"},
      {"replaced whole", R"({"sandbox":{"ripgrep":{"a":1,"b":2},"network":{"tlsTerminate":{"x":1}}}})",
       R"({"network":{"tlsTerminate":{"y":2}},"ripgrep":{"c":3}})",
       R"({"sandbox":{"ripgrep":{"c":3},"network":{"tlsTerminate":{"y":2}}}})"},
      {"prototype keys", R"({"sandbox":{"__proto__":1}})", R"({"__proto__":2,"constructor":3,"k":4})",
       R"({"sandbox":{"__proto__":1,"k":4}})"},
      {"settings text", R"(" {\"model\":\"m\"} ")", R"({"enabled":false})",
       R"({"model":"m","sandbox":{"enabled":false}})"},
      {"settings text that is not JSON", R"("{nope}")", R"({"enabled":false})", R"({"sandbox":{"enabled":false}})"},
      {"sandbox key keeps its place", R"({"a":1,"sandbox":{"enabled":false},"b":2})", R"({"enabled":true})",
       R"({"a":1,"sandbox":{"enabled":true,"failIfUnavailable":true},"b":2})"},
  };
  for (const auto& c : cases) {
    QueryOptions o;
    if (c.settings) o.settings = Json::parse(*c.settings);
    const Json sandbox = Json::parse(c.sandbox);
    // The row's JSON is spread over the typed record because settings_argument reads the record.
    // Keys a row does not name stay unset and so do not appear in the output.
    options::SandboxSettings record;
    for (auto it = sandbox.begin(); it != sandbox.end(); ++it) {
      if (it.key() == "enabled") {
        record.enabled = it->get<bool>();
      } else if (it.key() == "failIfUnavailable") {
        record.fail_if_unavailable = it->get<bool>();
      } else if (it.key() == "filesystem") {
        // Filesystem and credentials are stored as raw JSON, so their inner keys need no mapping
        // here.
        record.filesystem = *it;
      } else if (it.key() == "credentials") {
        record.credentials = *it;
      } else if (it.key() == "network") {
        options::SandboxNetworkConfig network;
        for (auto n = it->begin(); n != it->end(); ++n) {
          if (n.key() == "allowedDomains") {
            network.allowed_domains = n->get<Args>();
          } else if (n.key() == "deniedDomains") {
            network.denied_domains = n->get<Args>();
          } else if (n.key() == "allowLocalBinding") {
            network.allow_local_binding = n->get<bool>();
          } else {
            // Keys without a field of their own in this mapping, such as socksProxyPort or
            // tlsTerminate, travel in extra and are still merged by name.
            network.extra[n.key()] = *n;
          }
        }
        record.network = network;
      } else {
        // Takes ripgrep and the prototype keys, which have to reach the merge for it to be able to
        // skip them.
        record.extra[it.key()] = *it;
      }
    }
    o.sandbox = record;
    // The result is optional, so an unset one counts as a mismatch.
    EXPECT_EQ(o.settings_argument(), c.expected) << c.name;
  }
}

TEST(SettingsArgument, WithoutSandboxTheValuePassesThrough) {
  QueryOptions o;
  EXPECT_EQ(o.settings_argument(), std::nullopt);
  // Without a sandbox there is nothing to merge, so the text is not parsed and even broken JSON
  // comes back with its leading spaces.
  o.settings = Json("  {not json");
  EXPECT_EQ(o.settings_argument(), "  {not json");
  o.settings = Json::parse(R"({"z":[1,{"a":null}]})");
  // A value that is not text is written compactly, keeping nested nulls.
  EXPECT_EQ(o.settings_argument(), R"({"z":[1,{"a":null}]})");
}

TEST(MergeSandbox, BaseKeysStayAndNonObjectsGiveEmpty) {
  const Json base = Json::parse(R"({"x":1,"credentials":{"envVars":["A"]}})");
  const Json overlay = Json::parse(R"({"credentials":{"envVars":["B","A"]},"y":2})");
  // The empty path means the top of the sandbox, where envVars are united: ["A"] with ["B","A"]
  // gives ["A","B"], base entries first and the repeated A dropped.
  EXPECT_EQ(platform::json::compact(options::merge_sandbox_at(&base, overlay, "")),
            R"({"x":1,"credentials":{"envVars":["A","B"]},"y":2})");
  // Under another path the same arrays are replaced.
  EXPECT_EQ(platform::json::compact(options::merge_sandbox_at(&base, overlay, "outer")),
            R"({"x":1,"credentials":{"envVars":["B","A"]},"y":2})");
  // With neither side an object the result is an empty object, not one of the two numbers.
  const Json number = 5;
  EXPECT_EQ(platform::json::compact(options::merge_sandbox_at(&number, Json(7), "")), "{}");
  // A null base means there is nothing to merge into, so the overlay comes out as it is, with its
  // list order kept.
  EXPECT_EQ(platform::json::compact(options::merge_sandbox_at(nullptr, overlay, "")),
            R"({"credentials":{"envVars":["B","A"]},"y":2})");
}

}  // namespace
