// The request bodies of the MCP, elicitation, session, file, settings, task and
// dialog requests, and the reading of a request body by its `subtype`.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

#include "claude_agent_sdk/protocol/control.h"
#include "claude_agent_sdk/protocol/reading.h"
#include "platform/record_table.h"

namespace claude_agent_sdk::protocol::control {
namespace {

// The 33 event names in declaration order, for the refusal of an unknown one.
std::array<std::string_view, hook_event_count> hook_event_wire_names() {
  // Index i is cast straight to HookEvent, so the enumerators must run from 0 to hook_event_count
  // - 1 without gaps. The array stores views, and HooksCodec::read keeps it in a static, so the
  // text behind to_string has to live as long as the program.
  std::array<std::string_view, hook_event_count> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = to_string(static_cast<HookEvent>(i));
  return names;
}

// Each entry ties a JSON key to a field. SdkHookCallbackMatcher::from_json and to_json both go
// through this list, so a changed key changes what is accepted and what is written at once. The
// key is hookCallbackIds although the field is hook_callback_ids.
constexpr rec::Member hook_callback_matcher_members[] = {
    rec::optional<&SdkHookCallbackMatcher::matcher>("matcher"),
    rec::required<&SdkHookCallbackMatcher::hook_callback_ids>("hookCallbackIds"),
    rec::defaulted<&SdkHookCallbackMatcher::timeout>("timeout"),
};
// This table is also a template argument of rec::Nested below, so it must stay a constexpr object
// at namespace scope and be defined before MatcherList.
constexpr rec::Table<SdkHookCallbackMatcher> hook_callback_matcher_table{{"SdkHookCallbackMatcher"},
                                                                         hook_callback_matcher_members};

using MatcherList = rec::List<rec::Nested<hook_callback_matcher_table>>;

// The hooks of the initialize request: an object from event names (each one of the
// 33) to lists of matchers, written in event order.
struct HooksCodec {
  using value_type = std::map<HookEvent, std::vector<SdkHookCallbackMatcher>>;
  // Fills out one event at a time and does not clear it first. When a later entry is refused, the
  // events read before it are still in out, so a caller should use out only on success.
  static Result<void> read(const Json& v, value_type& out) {
    // Only the error of this check is used; the entries are then taken from v itself. The check
    // has to come first because get_ref throws when the value is not an object, whereas this
    // function reports failures through its Result.
    if (auto object = rec::map(v); !object) return std::unexpected(std::move(object.error()));
    for (const auto& [name, matchers] : v.get_ref<const Json::object_t&>()) {
      // One unknown event name refuses the whole hooks object; it is not skipped.
      auto event = parse_hook_event(name);
      if (!event) {
        // The list of names is built at the first refusal and reused by later ones, so input with
        // only known events never pays for it. Initialisation of a function-local static is
        // thread-safe.
        static const auto names = hook_event_wire_names();
        return std::unexpected(rec::unknown_variant(name, names));
      }
      // A fresh list for each event keeps the matchers of one event from leaking into the next.
      std::vector<SdkHookCallbackMatcher> list;
      if (auto r = MatcherList::read(matchers, list); !r) return r;
      // If out already has a list for this event, the new one replaces it; the two are not joined.
      out.insert_or_assign(*event, std::move(list));
    }
    // An empty object also ends here: it is valid and adds nothing to out.
    return {};
  }
  // Iterating the std::map visits the events by enum value, whatever order they were inserted in.
  // Each event name becomes a key whose slot is created by the subscript and then filled by
  // MatcherList::write.
  static void write(const value_type& hooks, Json& slot) {
    // Setting the object before the loop matters for an empty map: it is written as {} and does
    // not leave the slot with its earlier value.
    slot = Json::object();
    for (const auto& [event, matchers] : hooks) MatcherList::write(matchers, slot[std::string(to_string(event))]);
  }
  // Builds the JSON value with write and then prints that, so the text form cannot drift from the
  // tree form. The price is a temporary tree for the hooks.
  static void text(const value_type& hooks, std::string& out, const rec::Form& form) {
    Json value;
    write(hooks, value);
    rec::write_json_text(out, value, form);
  }
};

// The hooks member names its own codec because its keys are enum values that must be turned into
// event names; the other members are handled by their field types. HooksCodec{} is passed as a
// template argument, so the struct has to remain a literal type without private state. The keys of
// this body are camelCase.
constexpr rec::Member initialize_request_members[] = {
    rec::optional<&InitializeRequest::hooks, HooksCodec{}>("hooks"),
    rec::optional<&InitializeRequest::sdk_mcp_servers>("sdkMcpServers"),
    rec::optional<&InitializeRequest::sdk_mcp_server_configs>("sdkMcpServerConfigs"),
    rec::optional<&InitializeRequest::sdk_mcp_server_manifests>("sdkMcpServerManifests"),
    rec::optional<&InitializeRequest::json_schema>("jsonSchema"),
    rec::optional<&InitializeRequest::system_prompt>("systemPrompt"),
    rec::optional<&InitializeRequest::append_system_prompt>("appendSystemPrompt"),
    rec::optional<&InitializeRequest::system_prompt_snapshot>("systemPromptSnapshot"),
    rec::optional<&InitializeRequest::plan_mode_instructions>("planModeInstructions"),
    rec::optional<&InitializeRequest::tool_aliases>("toolAliases"),
    rec::optional<&InitializeRequest::exclude_dynamic_sections>("excludeDynamicSections"),
    rec::optional<&InitializeRequest::agents>("agents"),
    rec::optional<&InitializeRequest::title>("title"),
    rec::optional<&InitializeRequest::skills>("skills"),
    rec::optional<&InitializeRequest::prompt_suggestions>("promptSuggestions"),
    rec::optional<&InitializeRequest::agent_progress_summaries>("agentProgressSummaries"),
    rec::optional<&InitializeRequest::forward_subagent_text>("forwardSubagentText"),
    rec::optional<&InitializeRequest::supported_dialog_kinds>("supportedDialogKinds"),
    rec::optional<&InitializeRequest::per_task_stop_affordance>("perTaskStopAffordance"),
    rec::optional<&InitializeRequest::plugins>("plugins"),
};
// This table serves three paths: InitializeRequest::from_json, write_keys, and the reading and
// writing of a whole ControlRequestData through request_alternatives.
constexpr rec::Table<InitializeRequest> initialize_request_table{{"InitializeRequest"}, initialize_request_members};

// The keys here are snake_case, unlike those of the initialize request and its matchers. Key style
// is set body by body, so take the spelling from the table and not from a neighbouring one.
constexpr rec::Member hook_callback_request_members[] = {
    rec::required<&HookCallbackRequest::callback_id>("callback_id"),
    rec::required<&HookCallbackRequest::input>("input"),
    rec::defaulted<&HookCallbackRequest::tool_use_id>("tool_use_id"),
};
constexpr rec::Table<HookCallbackRequest> hook_callback_request_table{{"HookCallbackRequest"},
                                                                      hook_callback_request_members};

// permission_suggestions is read by the dedicated function read_permission_updates. The required
// members are not all at the front: tool_use_id follows the optional ones, so look through the
// whole list before deciding what a sender must supply.
constexpr rec::Member can_use_tool_request_members[] = {
    rec::required<&CanUseToolRequest::tool_name>("tool_name"),
    rec::required<&CanUseToolRequest::input>("input"),
    rec::optional<&CanUseToolRequest::mcp_server>("mcp_server"),
    rec::optional<&CanUseToolRequest::permission_suggestions, &read_permission_updates>("permission_suggestions"),
    rec::optional<&CanUseToolRequest::blocked_path>("blocked_path"),
    rec::optional<&CanUseToolRequest::decision_reason>("decision_reason"),
    rec::optional<&CanUseToolRequest::decision_reason_type>("decision_reason_type"),
    rec::optional<&CanUseToolRequest::classifier_approvable>("classifier_approvable"),
    rec::optional<&CanUseToolRequest::suppress_always_allow_rule>("suppress_always_allow_rule"),
    rec::optional<&CanUseToolRequest::default_to_no>("default_to_no"),
    rec::optional<&CanUseToolRequest::matched_ask_rule>("matched_ask_rule"),
    rec::optional<&CanUseToolRequest::title>("title"),
    rec::optional<&CanUseToolRequest::display_name>("display_name"),
    rec::required<&CanUseToolRequest::tool_use_id>("tool_use_id"),
    rec::defaulted<&CanUseToolRequest::agent_id>("agent_id"),
    rec::defaulted<&CanUseToolRequest::description>("description"),
    rec::defaulted<&CanUseToolRequest::requires_user_interaction>("requires_user_interaction"),
};
constexpr rec::Table<CanUseToolRequest> can_use_tool_request_table{{"CanUseToolRequest"}, can_use_tool_request_members};

// The mode goes through read_permission_mode and not through the default reader for its type, so a
// change in which modes are accepted belongs in that function.
constexpr rec::Member set_permission_mode_request_members[] = {
    rec::required<&SetPermissionModeRequest::mode, &read_permission_mode>("mode"),
};
constexpr rec::Table<SetPermissionModeRequest> set_permission_mode_request_table{{"SetPermissionModeRequest"},
                                                                                 set_permission_mode_request_members};


// The server is named by server_name here, while the reconnect, toggle and read-resource requests
// below use serverName for a field of the same C++ name. The keys are not interchangeable.
constexpr rec::Member mcp_message_request_members[] = {
    rec::required<&McpMessageRequest::server_name>("server_name"),
    rec::required<&McpMessageRequest::message>("message"),
};
constexpr rec::Table<McpMessageRequest> mcp_message_request_table{{"McpMessageRequest"}, mcp_message_request_members};

// Only tool is required; the other five members are defaulted, so an object such as {"tool": "x"}
// names everything this body insists on.
constexpr rec::Member mcp_call_request_members[] = {
    rec::required<&McpCallRequest::tool>("tool"),
    rec::defaulted<&McpCallRequest::arguments>("arguments"),
    rec::defaulted<&McpCallRequest::expires_at>("expires_at"),
    rec::defaulted<&McpCallRequest::timeout_ms>("timeout_ms"),
    rec::defaulted<&McpCallRequest::input_files>("input_files"),
    rec::defaulted<&McpCallRequest::output_files>("output_files"),
};
constexpr rec::Table<McpCallRequest> mcp_call_request_table{{"McpCallRequest"}, mcp_call_request_members};

constexpr rec::Member mcp_set_servers_request_members[] = {
    rec::required<&McpSetServersRequest::servers>("servers"),
};
constexpr rec::Table<McpSetServersRequest> mcp_set_servers_request_table{{"McpSetServersRequest"},
                                                                         mcp_set_servers_request_members};

// The key is serverName although the field is server_name; the toggle and read-resource tables
// follow the same pattern.
constexpr rec::Member mcp_reconnect_request_members[] = {
    rec::required<&McpReconnectRequest::server_name>("serverName"),
};
constexpr rec::Table<McpReconnectRequest> mcp_reconnect_request_table{{"McpReconnectRequest"},
                                                                      mcp_reconnect_request_members};

constexpr rec::Member mcp_toggle_request_members[] = {
    rec::required<&McpToggleRequest::server_name>("serverName"),
    rec::required<&McpToggleRequest::enabled>("enabled"),
};
constexpr rec::Table<McpToggleRequest> mcp_toggle_request_table{{"McpToggleRequest"}, mcp_toggle_request_members};

constexpr rec::Member mcp_read_resource_request_members[] = {
    rec::required<&McpReadResourceRequest::server_name>("serverName"),
    rec::required<&McpReadResourceRequest::uri>("uri"),
};
constexpr rec::Table<McpReadResourceRequest> mcp_read_resource_request_table{{"McpReadResourceRequest"},
                                                                             mcp_read_resource_request_members};

// The server key has a third spelling here, mcp_server_name, and the field is named likewise. Only
// it and message are required.
constexpr rec::Member elicitation_request_members[] = {
    rec::required<&ElicitationRequest::mcp_server_name>("mcp_server_name"),
    rec::required<&ElicitationRequest::message>("message"),
    rec::defaulted<&ElicitationRequest::mode>("mode"),
    rec::defaulted<&ElicitationRequest::url>("url"),
    rec::defaulted<&ElicitationRequest::elicitation_id>("elicitation_id"),
    rec::defaulted<&ElicitationRequest::requested_schema>("requested_schema"),
    rec::defaulted<&ElicitationRequest::title>("title"),
    rec::defaulted<&ElicitationRequest::display_name>("display_name"),
    rec::defaulted<&ElicitationRequest::description>("description"),
};
constexpr rec::Table<ElicitationRequest> elicitation_request_table{{"ElicitationRequest"}, elicitation_request_members};

constexpr rec::Member interrupt_request_members[] = {
    rec::defaulted<&InterruptRequest::cancel_queued>("cancel_queued"),
};
constexpr rec::Table<InterruptRequest> interrupt_request_table{{"InterruptRequest"}, interrupt_request_members};

// The member is optional and also marked always(), a mark that among these tables only
// max_thinking_tokens shares. Keep it when editing: dropping it would make this member behave like
// the ordinary optional ones.
constexpr rec::Member set_model_request_members[] = {
    rec::optional<&SetModelRequest::model>("model").always(),
};
constexpr rec::Table<SetModelRequest> set_model_request_table{{"SetModelRequest"}, set_model_request_members};

// Carries the same always() mark as the model member above.
constexpr rec::Member set_max_thinking_tokens_request_members[] = {
    rec::optional<&SetMaxThinkingTokensRequest::max_thinking_tokens>("max_thinking_tokens").always(),
};
constexpr rec::Table<SetMaxThinkingTokensRequest> set_max_thinking_tokens_request_table{
    {"SetMaxThinkingTokensRequest"}, set_max_thinking_tokens_request_members};

constexpr rec::Member rename_session_request_members[] = {
    rec::required<&RenameSessionRequest::title>("title"),
};
constexpr rec::Table<RenameSessionRequest> rename_session_request_table{{"RenameSessionRequest"},
                                                                        rename_session_request_members};

constexpr rec::Member set_color_request_members[] = {
    rec::required<&SetColorRequest::color>("color"),
};
constexpr rec::Table<SetColorRequest> set_color_request_table{{"SetColorRequest"}, set_color_request_members};

constexpr rec::Member file_suggestions_request_members[] = {
    rec::required<&FileSuggestionsRequest::query>("query"),
};
constexpr rec::Table<FileSuggestionsRequest> file_suggestions_request_table{{"FileSuggestionsRequest"},
                                                                            file_suggestions_request_members};

// user_message_id must be given, while dry_run is defaulted, so a request that leaves dry_run out
// is still accepted.
constexpr rec::Member rewind_files_request_members[] = {
    rec::required<&RewindFilesRequest::user_message_id>("user_message_id"),
    rec::defaulted<&RewindFilesRequest::dry_run>("dry_run"),
};
constexpr rec::Table<RewindFilesRequest> rewind_files_request_table{{"RewindFilesRequest"},
                                                                    rewind_files_request_members};

constexpr rec::Member cancel_async_message_request_members[] = {
    rec::required<&CancelAsyncMessageRequest::message_uuid>("message_uuid"),
};
constexpr rec::Table<CancelAsyncMessageRequest> cancel_async_message_request_table{
    {"CancelAsyncMessageRequest"}, cancel_async_message_request_members};

// path alone is enough; max_bytes and encoding are defaulted.
constexpr rec::Member read_file_request_members[] = {
    rec::required<&ReadFileRequest::path>("path"),
    rec::defaulted<&ReadFileRequest::max_bytes>("max_bytes"),
    rec::defaulted<&ReadFileRequest::encoding>("encoding"),
};
constexpr rec::Table<ReadFileRequest> read_file_request_table{{"ReadFileRequest"}, read_file_request_members};

constexpr rec::Member seed_read_state_request_members[] = {
    rec::required<&SeedReadStateRequest::path>("path"),
    rec::required<&SeedReadStateRequest::mtime>("mtime"),
};
constexpr rec::Table<SeedReadStateRequest> seed_read_state_request_table{{"SeedReadStateRequest"},
                                                                         seed_read_state_request_members};

// Only directory is required. The three reload members are separate, so a sender can give any
// subset of them.
constexpr rec::Member register_repo_root_request_members[] = {
    rec::required<&RegisterRepoRootRequest::directory>("directory"),
    rec::defaulted<&RegisterRepoRootRequest::reload_claude_md>("reload_claude_md"),
    rec::defaulted<&RegisterRepoRootRequest::reload_plugins>("reload_plugins"),
    rec::defaulted<&RegisterRepoRootRequest::reload_skills>("reload_skills"),
};
constexpr rec::Table<RegisterRepoRootRequest> register_repo_root_request_table{{"RegisterRepoRootRequest"},
                                                                               register_repo_root_request_members};

constexpr rec::Member stop_task_request_members[] = {
    rec::required<&StopTaskRequest::task_id>("task_id"),
};
constexpr rec::Table<StopTaskRequest> stop_task_request_table{{"StopTaskRequest"}, stop_task_request_members};

// The single member is defaulted, so a request with nothing but its subtype is accepted, unlike
// the stop-task and task-output requests, which require a task_id.
constexpr rec::Member background_tasks_request_members[] = {
    rec::defaulted<&BackgroundTasksRequest::tool_use_id>("tool_use_id"),
};
constexpr rec::Table<BackgroundTasksRequest> background_tasks_request_table{{"BackgroundTasksRequest"},
                                                                            background_tasks_request_members};

constexpr rec::Member get_task_output_request_members[] = {
    rec::required<&GetTaskOutputRequest::task_id>("task_id"),
};
constexpr rec::Table<GetTaskOutputRequest> get_task_output_request_table{{"GetTaskOutputRequest"},
                                                                         get_task_output_request_members};

constexpr rec::Member apply_flag_settings_request_members[] = {
    rec::required<&ApplyFlagSettingsRequest::settings>("settings"),
};
constexpr rec::Table<ApplyFlagSettingsRequest> apply_flag_settings_request_table{{"ApplyFlagSettingsRequest"},
                                                                                 apply_flag_settings_request_members};

// Needs a source besides the settings; the flag-settings request above takes settings alone.
constexpr rec::Member update_settings_request_members[] = {
    rec::required<&UpdateSettingsRequest::source>("source"),
    rec::required<&UpdateSettingsRequest::settings>("settings"),
};
constexpr rec::Table<UpdateSettingsRequest> update_settings_request_table{{"UpdateSettingsRequest"},
                                                                          update_settings_request_members};

// Both dialog_kind and payload are required, so a dialog without data still has to send a payload
// key.
constexpr rec::Member request_user_dialog_request_members[] = {
    rec::required<&RequestUserDialogRequest::dialog_kind>("dialog_kind"),
    rec::required<&RequestUserDialogRequest::payload>("payload"),
    rec::defaulted<&RequestUserDialogRequest::tool_use_id>("tool_use_id"),
};
constexpr rec::Table<RequestUserDialogRequest> request_user_dialog_request_table{{"RequestUserDialogRequest"},
                                                                                 request_user_dialog_request_members};

// The bodies in the order of the subtypes; the kinds without a body, and the
// catch-all, have no members: they ignore the object's other keys, and in the array
// form no element may follow the subtype.
constexpr rec::Table<McpStatus> mcp_status_table{{"McpStatus"}, {}};
// The memberless kinds have no from_json defined through the macro below; here they are reached
// only through request_alternatives.
constexpr rec::Table<GetContextUsage> get_context_usage_table{{"GetContextUsage"}, {}};
constexpr rec::Table<GetSessionCost> get_session_cost_table{{"GetSessionCost"}, {}};
constexpr rec::Table<ListModels> list_models_table{{"ListModels"}, {}};
constexpr rec::Table<GetUsage> get_usage_table{{"GetUsage"}, {}};
constexpr rec::Table<GetBinaryVersion> get_binary_version_table{{"GetBinaryVersion"}, {}};
constexpr rec::Table<ReloadPlugins> reload_plugins_table{{"ReloadPlugins"}, {}};
constexpr rec::Table<ReloadSkills> reload_skills_table{{"ReloadSkills"}, {}};
constexpr rec::Table<ReloadOutputStyles> reload_output_styles_table{{"ReloadOutputStyles"}, {}};
constexpr rec::Table<GetSettings> get_settings_table{{"GetSettings"}, {}};
constexpr rec::Table<GetHooksListing> get_hooks_listing_table{{"GetHooksListing"}, {}};
constexpr rec::Table<ListPermissionRules> list_permission_rules_table{{"ListPermissionRules"}, {}};
constexpr rec::Table<OauthTokenRefresh> oauth_token_refresh_table{{"OauthTokenRefresh"}, {}};
constexpr rec::Table<HostAuthTokenRefresh> host_auth_token_refresh_table{{"HostAuthTokenRefresh"}, {}};
// This is the catch-all, and it has to remain the last alternative because unsupported_index is
// computed as the last position.
constexpr rec::Table<Unsupported> unsupported_table{{"Unsupported"}, {}};

// Position is what links a subtype to its table: the index found from the name list selects the
// table on reading, and body.index() selects the name on writing. The order must therefore match
// both ControlRequestData::Body and control_request_subtype_name. Counting from 0, initialize is
// 0, mcp_status is 8, read_file is 20 and unsupported is 42. The order in which the tables are
// defined above does not matter. A new kind needs the same position in all three places, before
// unsupported.
constexpr auto request_alternatives = rec::alternatives<ControlRequestData::Body>(
    initialize_request_table, interrupt_request_table, can_use_tool_request_table, set_permission_mode_request_table,
    set_model_request_table, set_max_thinking_tokens_request_table, rename_session_request_table,
    set_color_request_table, mcp_status_table, get_context_usage_table, get_session_cost_table, list_models_table,
    get_usage_table, get_binary_version_table, mcp_call_request_table, file_suggestions_request_table,
    hook_callback_request_table, mcp_message_request_table, rewind_files_request_table,
    cancel_async_message_request_table, read_file_request_table, seed_read_state_request_table,
    mcp_set_servers_request_table, register_repo_root_request_table, reload_plugins_table, reload_skills_table,
    reload_output_styles_table, mcp_reconnect_request_table, mcp_toggle_request_table, stop_task_request_table,
    background_tasks_request_table, get_task_output_request_table, apply_flag_settings_request_table,
    get_settings_table, get_hooks_listing_table, update_settings_request_table, elicitation_request_table,
    request_user_dialog_request_table, list_permission_rules_table, mcp_read_resource_request_table,
    oauth_token_refresh_table, host_auth_token_refresh_table, unsupported_table);

}  // namespace

// ---- readers and writers of the bodies ----

Result<SdkHookCallbackMatcher> SdkHookCallbackMatcher::from_json(const Json& value) {
  // Uses the same table as MatcherList, so a matcher read alone follows the same rules as one
  // nested in the hooks of an initialize request.
  return rec::read(value, hook_callback_matcher_table);
}
Json SdkHookCallbackMatcher::to_json() const { return rec::to_json(hook_callback_matcher_table, *this); }

// Adds the members to an object the caller owns. The table has no subtype member, so a caller that
// needs the subtype writes it itself.
void InitializeRequest::write_keys(Json& out) const { rec::put_members(initialize_request_table, *this, out); }

// Defines T::from_json over one table. The subtype is not a member of any of these tables, so
// from_json does not check that the value is of kind T; choosing the kind is the work of
// read_control_request_body. The expansion is a complete function definition, so the uses take no
// semicolon, and they must stand outside the unnamed namespace because they define members of
// classes declared in the enclosing one.
#define CLAUDE_CONTROL_BODY(T, TABLE) \
  Result<T> T::from_json(const Json& value) { return rec::read(value, TABLE); }
// Each line must pair a type with its own table. A body with members needs a line here to be
// readable by itself, besides its place in request_alternatives.
CLAUDE_CONTROL_BODY(InitializeRequest, initialize_request_table)
CLAUDE_CONTROL_BODY(HookCallbackRequest, hook_callback_request_table)
CLAUDE_CONTROL_BODY(CanUseToolRequest, can_use_tool_request_table)
CLAUDE_CONTROL_BODY(SetPermissionModeRequest, set_permission_mode_request_table)
CLAUDE_CONTROL_BODY(McpMessageRequest, mcp_message_request_table)
CLAUDE_CONTROL_BODY(McpCallRequest, mcp_call_request_table)
CLAUDE_CONTROL_BODY(McpSetServersRequest, mcp_set_servers_request_table)
CLAUDE_CONTROL_BODY(McpReconnectRequest, mcp_reconnect_request_table)
CLAUDE_CONTROL_BODY(McpToggleRequest, mcp_toggle_request_table)
CLAUDE_CONTROL_BODY(McpReadResourceRequest, mcp_read_resource_request_table)
CLAUDE_CONTROL_BODY(ElicitationRequest, elicitation_request_table)
CLAUDE_CONTROL_BODY(InterruptRequest, interrupt_request_table)
CLAUDE_CONTROL_BODY(SetModelRequest, set_model_request_table)
CLAUDE_CONTROL_BODY(SetMaxThinkingTokensRequest, set_max_thinking_tokens_request_table)
CLAUDE_CONTROL_BODY(RenameSessionRequest, rename_session_request_table)
CLAUDE_CONTROL_BODY(SetColorRequest, set_color_request_table)
CLAUDE_CONTROL_BODY(FileSuggestionsRequest, file_suggestions_request_table)
CLAUDE_CONTROL_BODY(RewindFilesRequest, rewind_files_request_table)
CLAUDE_CONTROL_BODY(CancelAsyncMessageRequest, cancel_async_message_request_table)
CLAUDE_CONTROL_BODY(ReadFileRequest, read_file_request_table)
CLAUDE_CONTROL_BODY(SeedReadStateRequest, seed_read_state_request_table)
CLAUDE_CONTROL_BODY(RegisterRepoRootRequest, register_repo_root_request_table)
CLAUDE_CONTROL_BODY(StopTaskRequest, stop_task_request_table)
CLAUDE_CONTROL_BODY(BackgroundTasksRequest, background_tasks_request_table)
CLAUDE_CONTROL_BODY(GetTaskOutputRequest, get_task_output_request_table)
CLAUDE_CONTROL_BODY(ApplyFlagSettingsRequest, apply_flag_settings_request_table)
CLAUDE_CONTROL_BODY(UpdateSettingsRequest, update_settings_request_table)
CLAUDE_CONTROL_BODY(RequestUserDialogRequest, request_user_dialog_request_table)
#undef CLAUDE_CONTROL_BODY

// ---- reading a body by its subtype ----

namespace {

using RequestBody = ControlRequestData::Body;

// With one alternative for each of the 43 tables above, this is 42. It doubles as the number of
// listed names, since the alternatives 0 to 41 come before the catch-all. It follows the variant
// when a kind is added, provided the catch-all stays last.
constexpr std::size_t unsupported_index = std::variant_size_v<RequestBody> - 1;

// The key already used to choose the body. It is handed to the body reader so that the subtype
// counts as taken and not as part of the body.
constexpr std::array<std::string_view, 1> request_taken_keys = {"subtype"};

// The listed names, in kind order.
std::array<std::string_view, unsupported_index> listed_request_subtypes() {
  // The loop stops before unsupported_index, so the catch-all's own name is not among the names
  // matched on reading. The views are kept in a static by the caller and need text that lasts as
  // long.
  std::array<std::string_view, unsupported_index> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = control_request_subtype_name(i);
  return names;
}

}  // namespace

// Works in three steps: find the subtype, turn it into an index, then read the same value again
// with the table at that index. The first step that fails returns its error unchanged, so no
// partly read request comes out.
Result<ControlRequestData> read_control_request_body(const Json& value, bool buffered) {
  // Built at the first call and shared by later ones; it is const, so concurrent calls can read
  // it.
  static const auto names = listed_request_subtypes();
  auto tag = rec::tag(value, "subtype", "ControlRequestData");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // A subtype that matches no listed name maps to unsupported_index and so becomes an Unsupported
  // body, which lets requests of newer kinds through without an error. The buffered argument has
  // no effect beyond the indices rule set here.
  const rec::VariantRules rules{.indices = buffered, .other = unsupported_index};
  // The first star unwraps the Result checked above, and the second reaches the tag it refers to.
  auto index = rec::variant_identifier(**tag, names, rules);
  if (!index) return std::unexpected(std::move(index.error()));
  // The index must be the one for this name list, because it is used unchanged as a position in
  // request_alternatives: 20, for example, reads the value with read_file_request_table. The whole
  // value is passed, subtype included, which is why the taken keys go along.
  auto body = rec::read_alternative<RequestBody>(value, request_alternatives, *index, rec::Rest{request_taken_keys, 1});
  if (!body) return std::unexpected(std::move(body.error()));
  return ControlRequestData{std::move(*body)};
}

// The subtype is derived from the alternative that body holds, so there is no stored tag that
// could disagree with it. An Unsupported body has no members, so its result carries the subtype
// key alone.
Json ControlRequestData::to_json() const {
  Json out = Json::object();
  out["subtype"] = control_request_subtype_name(body.index());
  // Adds the members beside the subtype in the same object, giving one flat object with no nested
  // body, the shape read_control_request_body expects.
  rec::put_alternative(request_alternatives, body, out);
  return out;
}

// Writes text from the same tables and the same index as to_json, without first building a Json
// for the whole request. The subtype is passed as a separate key and value because no table has a
// member for it. A change to how the subtype is chosen has to be made in both functions.
void ControlRequestData::append_compact(std::string& out) const {
  rec::write_alternative_text(out, request_alternatives, body, {"subtype", control_request_subtype_name(body.index())});
}

}  // namespace claude_agent_sdk::protocol::control
