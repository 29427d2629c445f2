// The control channel's envelopes, the request union, and the records of
// initialize, hook callbacks and hook output, tool permission and permission
// updates.
#include "claude_agent_sdk/protocol/control.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

#include "claude_agent_sdk/protocol/reading.h"
#include "platform/record_table.h"

namespace claude_agent_sdk::protocol::control::control_detail {

// Position is meaning here: `to_string` indexes this table with the enumerator's value, so Plan,
// the fourth enumerator, has value 3 and gives "plan". A reorder in the enum or in the table alone
// would compile and silently send the wrong mode.
constexpr std::array<std::string_view, 6> permission_mode_names = {"default", "acceptEdits", "bypassPermissions",
                                                                   "plan",    "dontAsk",     "auto"};

// Same order as `PermissionBehavior`. One table serves writing and reading, so a name that reads
// also writes back unchanged.
constexpr std::array<std::string_view, 3> permission_behavior_names = {"allow", "deny", "ask"};

// The length comes from `hook_event_count`, not from the list. A name too many fails to compile,
// but a name too few leaves an empty entry at the end, which `parse_hook_event` would then match
// for an empty name. Change the enum, the count and this list together.
constexpr std::array<std::string_view, hook_event_count> hook_event_names = {
    "PreToolUse",       "PostToolUse",         "PostToolUseFailure", "PostToolBatch",      "Notification",
    "UserPromptSubmit", "UserPromptExpansion", "SessionStart",       "SessionEnd",         "Stop",
    "StopFailure",      "SubagentStart",       "SubagentStop",       "PreCompact",         "PostCompact",
    "PreModelSwitch",   "PostModelSwitch",     "PermissionRequest",  "PermissionDenied",   "Setup",
    "TeammateIdle",     "TaskCreated",         "TaskCompleted",      "Elicitation",        "ElicitationResult",
    "ConfigChange",     "WorktreeCreate",      "WorktreeRemove",     "InstructionsLoaded", "CwdChanged",
    "FileChanged",      "DirectoryAdded",      "MessageDisplay"};

// Used twice: by `to_string` and by the member table of `ElicitationResult`, so both give the same
// text for an action.
constexpr std::array<std::string_view, 3> elicitation_action_names = {"accept", "decline", "cancel"};

// Stands in the order of the alternatives of `PermissionUpdate::Kind`, because `type()` looks a
// name up by `update.index()` and `from_json` turns a name into that same index. "setMode" is at
// 3, as `SetMode` is in the union.
constexpr std::array<std::string_view, 6> permission_update_names = {"addRules", "replaceRules",   "removeRules",
                                                                     "setMode",  "addDirectories", "removeDirectories"};

// The 42 listed subtypes; the catch-all's own name is written only.
constexpr std::array<std::string_view, 42> request_subtype_names = {"initialize",
                                                                    "interrupt",
                                                                    "can_use_tool",
                                                                    "set_permission_mode",
                                                                    "set_model",
                                                                    "set_max_thinking_tokens",
                                                                    "rename_session",
                                                                    "set_color",
                                                                    "mcp_status",
                                                                    "get_context_usage",
                                                                    "get_session_cost",
                                                                    "list_models",
                                                                    "get_usage",
                                                                    "get_binary_version",
                                                                    "mcp_call",
                                                                    "file_suggestions",
                                                                    "hook_callback",
                                                                    "mcp_message",
                                                                    "rewind_files",
                                                                    "cancel_async_message",
                                                                    "read_file",
                                                                    "seed_read_state",
                                                                    "mcp_set_servers",
                                                                    "register_repo_root",
                                                                    "reload_plugins",
                                                                    "reload_skills",
                                                                    "reload_output_styles",
                                                                    "mcp_reconnect",
                                                                    "mcp_toggle",
                                                                    "stop_task",
                                                                    "background_tasks",
                                                                    "get_task_output",
                                                                    "apply_flag_settings",
                                                                    "get_settings",
                                                                    "get_hooks_listing",
                                                                    "update_settings",
                                                                    "elicitation",
                                                                    "request_user_dialog",
                                                                    "list_permission_rules",
                                                                    "mcp_read_resource",
                                                                    "oauth_token_refresh",
                                                                    "host_auth_token_refresh"};
// Kept out of the table above, so the table's size stays the index of the catch-all: 42 is the
// first index without a listed name.
constexpr std::string_view unsupported_subtype_name = "Unsupported";

// In the order of `ControlResponseData::Answer`: Success is 0, Error is 1.
constexpr std::array<std::string_view, 2> response_subtype_names = {"success", "error"};

}  // namespace claude_agent_sdk::protocol::control::control_detail

namespace claude_agent_sdk::protocol::control {

namespace ccd = control_detail;

// ---- enumerations ----

std::string_view to_string(PermissionMode mode) { return ccd::permission_mode_names[static_cast<std::size_t>(mode)]; }
// Goes through the table that `to_string` writes from; a name outside it is an error and never
// falls back to Default.
Result<PermissionMode> read_permission_mode(const Json& value) {
  return reading::enumeration<PermissionMode>(value, ccd::permission_mode_names, reading::body_enum_rules);
}

std::string_view to_string(PermissionBehavior behavior) {
  return ccd::permission_behavior_names[static_cast<std::size_t>(behavior)];
}
// Also the reader named by the member list of the three rule updates, for their "behavior" key.
Result<PermissionBehavior> read_permission_behavior(const Json& value) {
  return reading::enumeration<PermissionBehavior>(value, ccd::permission_behavior_names, reading::body_enum_rules);
}

// The index is not checked, so the value must be a declared enumerator; a number cast from
// elsewhere could read past the table.
std::string_view to_string(HookEvent event) { return ccd::hook_event_names[static_cast<std::size_t>(event)]; }
// The inverse of `to_string`, by a linear search with exact, case-sensitive comparison: "Stop" is
// found at 9 and gives HookEvent::Stop, while "stop" gives none.
std::optional<HookEvent> parse_hook_event(std::string_view name) {
  for (std::size_t i = 0; i < ccd::hook_event_names.size(); ++i) {
    // The cast is valid only because the table follows the enum's order with no gaps in its
    // values.
    if (ccd::hook_event_names[i] == name) return static_cast<HookEvent>(i);
  }
  return std::nullopt;
}

std::string_view to_string(ElicitationAction action) {
  return ccd::elicitation_action_names[static_cast<std::size_t>(action)];
}

namespace {

// The order of a member list is part of the format: it sets the order of the written keys, the
// positions of the array form and which missing required key is named first. As an array, ["Bash",
// "ls"] gives the tool name "Bash" and the rule content "ls".
constexpr rec::Member permission_rule_members[] = {
    rec::required<&PermissionRule::tool_name>("toolName"),
    rec::optional<&PermissionRule::rule_content>("ruleContent"),
};
constexpr rec::Table<PermissionRule> permission_rule_table{{"PermissionRule"}, permission_rule_members};

// The three rule kinds share one list of members; only their names differ. Each
// kind of update is read as "struct variant PermissionUpdate::KIND".
template <class Kind>
constexpr rec::Member rules_update_members[] = {
    rec::required<&Kind::rules, rec::Nested<permission_rule_table>{}>("rules"),
    rec::required<&Kind::behavior, &read_permission_behavior>("behavior"),
    rec::required<&Kind::destination>("destination"),
};
// Shared by the add and remove kinds, which have the same two fields under the same names.
template <class Kind>
constexpr rec::Member directories_update_members[] = {
    rec::required<&Kind::directories>("directories"),
    rec::required<&Kind::destination>("destination"),
};
// Both fields are plain texts. The mode does not go through `read_permission_mode`, so a setMode
// update with a mode outside `PermissionMode` still reads and is written back as it came.
constexpr rec::Member set_mode_members[] = {
    rec::required<&PermissionUpdate::SetMode::mode>("mode"),
    rec::required<&PermissionUpdate::SetMode::destination>("destination"),
};
using Update = PermissionUpdate;
// The third list that must keep the order of `Kind`, next to `permission_update_names`.
// `from_json` finds an index by name and uses it to choose a table here: "addDirectories" is 4 and
// must meet the fifth table. A swap between kinds with the same fields would go unnoticed until
// the wrong change was applied.
constexpr auto update_alternatives = rec::alternatives<PermissionUpdate::Kind>(
    rec::Table<Update::AddRules>{reading::variant_shape("PermissionUpdate::AddRules"),
                                 rules_update_members<Update::AddRules>},
    rec::Table<Update::ReplaceRules>{reading::variant_shape("PermissionUpdate::ReplaceRules"),
                                     rules_update_members<Update::ReplaceRules>},
    rec::Table<Update::RemoveRules>{reading::variant_shape("PermissionUpdate::RemoveRules"),
                                    rules_update_members<Update::RemoveRules>},
    rec::Table<Update::SetMode>{reading::variant_shape("PermissionUpdate::SetMode"), set_mode_members},
    rec::Table<Update::AddDirectories>{reading::variant_shape("PermissionUpdate::AddDirectories"),
                                       directories_update_members<Update::AddDirectories>},
    rec::Table<Update::RemoveDirectories>{reading::variant_shape("PermissionUpdate::RemoveDirectories"),
                                          directories_update_members<Update::RemoveDirectories>});

// With no required member, a default-constructed output is written as {}. The field is `continue_`
// because `continue` is a C++ keyword; the key on the wire has no underscore.
constexpr rec::Member sync_hook_output_members[] = {
    rec::optional<&SyncHookJSONOutput::continue_>("continue"),
    rec::optional<&SyncHookJSONOutput::suppress_output>("suppressOutput"),
    rec::optional<&SyncHookJSONOutput::stop_reason>("stopReason"),
    rec::optional<&SyncHookJSONOutput::decision>("decision"),
    rec::optional<&SyncHookJSONOutput::system_message>("systemMessage"),
    rec::optional<&SyncHookJSONOutput::terminal_sequence>("terminalSequence"),
    rec::optional<&SyncHookJSONOutput::reason>("reason"),
    rec::optional<&SyncHookJSONOutput::hook_specific_output>("hookSpecificOutput"),
};
// Both `to_json` and `append_compact` use this table, so a key added to the members above appears
// in both forms.
constexpr rec::Table<SyncHookJSONOutput> sync_hook_output_table{{"SyncHookJSONOutput"}, sync_hook_output_members};

// "async" is required, so it is written even when false. As the answer carries no tag, this key is
// what sets the asynchronous form apart from the synchronous one, which has no such key.
constexpr rec::Member async_hook_output_members[] = {
    rec::required<&AsyncHookJSONOutput::async>("async"),
    rec::optional<&AsyncHookJSONOutput::async_timeout>("asyncTimeout"),
};
constexpr rec::Table<AsyncHookJSONOutput> async_hook_output_table{{"AsyncHookJSONOutput"}, async_hook_output_members};

// The answers to a tool permission request, after their "behavior"; only written.
constexpr rec::Member allow_members[] = {
    rec::required<&PermissionResult::Allow::updated_input>("updatedInput"),
    rec::optional<&PermissionResult::Allow::updated_permissions>("updatedPermissions"),
    rec::optional<&PermissionResult::Allow::tool_use_id>("toolUseID"),
    rec::optional<&PermissionResult::Allow::decision_classification>("decisionClassification"),
};
// Only the message is sure to be present; a deny that sets nothing else is written with "behavior"
// and "message" alone.
constexpr rec::Member deny_members[] = {
    rec::required<&PermissionResult::Deny::message>("message"),
    rec::optional<&PermissionResult::Deny::interrupt>("interrupt"),
    rec::optional<&PermissionResult::Deny::tool_use_id>("toolUseID"),
    rec::optional<&PermissionResult::Deny::decision_classification>("decisionClassification"),
};
// Allow before Deny, as in `Decision`; the behavior names below follow the same order.
constexpr auto permission_result_alternatives = rec::alternatives<PermissionResult::Decision>(
    rec::Table<PermissionResult::Allow>{{"Allow"}, allow_members},
    rec::Table<PermissionResult::Deny>{{"Deny"}, deny_members});
// Looked up by `decision.index()`. This is a table of its own because `permission_behavior_names`
// also holds "ask", which has no alternative in `Decision`.
constexpr std::array<std::string_view, 2> permission_result_behaviors = {"allow", "deny"};

// The action is written by name, not as a number: a default-constructed result gives
// {"action":"decline"}.
constexpr rec::Member elicitation_result_members[] = {
    rec::required<&ElicitationResult::action, &rec::named<ElicitationAction, ccd::elicitation_action_names>>("action"),
    rec::optional<&ElicitationResult::content>("content"),
};
constexpr rec::Table<ElicitationResult> elicitation_result_table{{"ElicitationResult"}, elicitation_result_members};

// Gives the member tables below a single function to name as a template argument. Entries go
// through `from_buffered`, not `from_json`, since they lie inside another message and follow the
// looser rules for buffered content.
Result<std::vector<SdkControlRequest>> read_pending_requests(const Json& v) {
  return rec::list<SdkControlRequest>(v, &SdkControlRequest::from_buffered);
}

// `defaulted` differs from `optional` in the array form: these last three positions may be left
// off the end, whereas an `optional` one must still be there, as null if need be. New members
// therefore belong after the required ones.
constexpr rec::Member response_success_members[] = {
    rec::required<&ControlResponseData::Success::request_id>("request_id"),
    rec::defaulted<&ControlResponseData::Success::response>("response"),
    rec::defaulted<&ControlResponseData::Success::pending_permission_requests, &read_pending_requests>(
        "pending_permission_requests"),
    rec::defaulted<&ControlResponseData::Success::pending_user_dialog_requests, &read_pending_requests>(
        "pending_user_dialog_requests"),
};
// Differs from the success list only in "error", which is required, so an error answer without a
// text does not read.
constexpr rec::Member response_error_members[] = {
    rec::required<&ControlResponseData::Error::request_id>("request_id"),
    rec::required<&ControlResponseData::Error::error>("error"),
    rec::defaulted<&ControlResponseData::Error::pending_permission_requests, &read_pending_requests>(
        "pending_permission_requests"),
    rec::defaulted<&ControlResponseData::Error::pending_user_dialog_requests, &read_pending_requests>(
        "pending_user_dialog_requests"),
};
// Success first, then Error, matching both `Answer` and `response_subtype_names`; the index found
// from the name chooses the table.
constexpr auto response_alternatives = rec::alternatives<ControlResponseData::Answer>(
    rec::Table<ControlResponseData::Success>{reading::variant_shape("ControlResponseData::Success"),
                                             response_success_members},
    rec::Table<ControlResponseData::Error>{reading::variant_shape("ControlResponseData::Error"),
                                           response_error_members});

// The one-value type tag of an envelope: at the top of a line the unit map form
// takes null only, in buffered content (a pending-list entry) also {}.
template <bool Buffered>
constexpr rec::VariantRules envelope_rules{.unit_as_empty_map = Buffered};
// The three envelope tags are named constants because the member tables take them as template
// arguments. The envelope structs hold no type field: the tag is checked on reading and supplied
// from here on writing.
constexpr std::string_view control_request_type = "control_request";
constexpr std::string_view control_response_type = "control_response";
constexpr std::string_view control_cancel_request_type = "control_cancel_request";

// `Buffered` switches two things that must change together: the rules for the "type" tag and the
// reader of the body. With "subtype" given as 1, an entry of a pending list reads as an interrupt,
// the second name in the table, while a request line is refused because its subtype must be a
// string.
template <bool Buffered>
constexpr rec::Member control_request_members[] = {
    rec::constant<control_request_type, envelope_rules<Buffered>>("type"),
    rec::required<&SdkControlRequest::request_id>("request_id"),
    rec::required<&SdkControlRequest::request,
                  Buffered ? &ControlRequestData::from_buffered : &ControlRequestData::from_json>("request"),
};
// Both versions carry the same record name, so an error message does not tell which of the two was
// reading.
template <bool Buffered>
constexpr rec::Table<SdkControlRequest> control_request_table{{"SdkControlRequest"}, control_request_members<Buffered>};

// The "type" entry is a constant and not a member pointer, so it takes the first place in the
// written object without a field behind it.
constexpr rec::Member control_response_members[] = {
    rec::constant<control_response_type, envelope_rules<false>>("type"),
    rec::required<&SdkControlResponse::response>("response"),
};
constexpr rec::Table<SdkControlResponse> control_response_table{{"SdkControlResponse"}, control_response_members};

// Takes the strict tag rules, as a cancel arrives as a line of its own and not inside a pending
// list.
constexpr rec::Member control_cancel_request_members[] = {
    rec::constant<control_cancel_request_type, envelope_rules<false>>("type"),
    rec::required<&SdkControlCancelRequest::request_id>("request_id"),
};
constexpr rec::Table<SdkControlCancelRequest> control_cancel_request_table{{"SdkControlCancelRequest"},
                                                                           control_cancel_request_members};

// The tag keys that the two `from_json` functions read before the fields; they go to
// `rec::read_alternative` so that it knows what has already been used.
constexpr std::array<std::string_view, 1> update_taken_keys = {"type"};
constexpr std::array<std::string_view, 1> response_taken_keys = {"subtype"};

}  // namespace

// ---- permission rules and updates ----

Result<PermissionRule> PermissionRule::from_json(const Json& value) { return rec::read(value, permission_rule_table); }

Json PermissionRule::to_json() const { return rec::to_json(permission_rule_table, *this); }

// Works for each alternative without a visit, relying on the name table having the union's order.
std::string_view PermissionUpdate::type() const { return ccd::permission_update_names[update.index()]; }

// The 1 stands for the update itself, so an update with an empty list still counts. An addRules
// with three rules counts 4, a setMode counts 1.
std::size_t PermissionUpdate::entries() const {
  return std::visit(
      [](const auto& kind) -> std::size_t {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, SetMode>) {
          return 1;
        } else if constexpr (requires { kind.rules; }) {
          // Chosen by the presence of a `rules` field, which covers the three rule kinds without
          // naming them.
          return 1 + kind.rules.size();
        } else {
          // What is left must have `directories`. A new kind with neither list fails to compile
          // here, which forces a decision on how it counts.
          return 1 + kind.directories.size();
        }
      },
      update);
}

// Works in three steps, each returning its own error: find the tag, turn it into an index, read
// the other keys with that kind's table. For
// {"mode":"plan","type":"setMode","destination":"session"} the tag gives index 3, and the
// remaining keys fill a `SetMode`.
Result<PermissionUpdate> PermissionUpdate::from_json(const Json& value) {
  auto tag = rec::tag(value, "type", "PermissionUpdate");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // With `indices` set, a number is accepted as well as a name, so "type" 3 means the same as
  // "setMode". The first star unwraps the result, the second follows the pointer to the tag's
  // value.
  auto index = rec::variant_identifier(**tag, ccd::permission_update_names, {.indices = true});
  if (!index) return std::unexpected(std::move(index.error()));
  auto kind = rec::read_alternative<Kind>(value, update_alternatives, *index, rec::Rest{update_taken_keys, 1});
  if (!kind) return std::unexpected(std::move(kind.error()));
  return PermissionUpdate{std::move(*kind)};
}

// The tag is put in before the fields so that it comes out as the first key.
Json PermissionUpdate::to_json() const {
  Json out = Json::object();
  out["type"] = type();
  rec::put_alternative(update_alternatives, update, out);
  return out;
}

// The reader is the one for single updates, so list elements may use names or indices as their
// "type" too.
Result<std::vector<PermissionUpdate>> read_permission_updates(const Json& value) {
  return rec::list<PermissionUpdate>(value, &PermissionUpdate::from_json);
}

// ---- hook callback and hook output ----

Json SyncHookJSONOutput::to_json() const { return rec::to_json(sync_hook_output_table, *this); }

// Uses the table of `to_json`, which keeps the keys and their order the same in both.
void SyncHookJSONOutput::append_compact(std::string& out) const { rec::write_text(out, sync_hook_output_table, *this); }

Json AsyncHookJSONOutput::to_json() const { return rec::to_json(async_hook_output_table, *this); }

// Adds nothing around the chosen form, so a form added to `Output` needs a `to_json` of its own
// and keys that tell it apart.
Json HookJSONOutput::to_json() const {
  return std::visit([](const auto& form) { return form.to_json(); }, output);
}

// ---- tool permission ----

PermissionResult PermissionResult::allow(JsonValue updated_input) {
  // The three empty optionals keep their keys out of the text: only "behavior" and "updatedInput"
  // are written.
  return PermissionResult{Allow{std::move(updated_input), std::nullopt, std::nullopt, std::nullopt}};
}

PermissionResult PermissionResult::deny(std::string message) {
  // Leaves `interrupt` unset, which is not the same as false: unset writes no key, false writes
  // one.
  return PermissionResult{Deny{std::move(message), std::nullopt, std::nullopt, std::nullopt}};
}

// Callable only on an rvalue, as it moves the answer out: use the returned value, not the object
// it was called on. The limit is inclusive. One update with 4095 rules counts 4096 and passes;
// with 4096 rules it counts 4097 and becomes a deny.
PermissionResult PermissionResult::within_limits() && {
  const Allow* allow = std::get_if<Allow>(&decision);
  // The common way out: a deny, or an allow without permission updates, has nothing to count.
  if (allow == nullptr || !allow->updated_permissions) return std::move(*this);
  std::size_t count = 0;
  // Sums `entries()` over the updates, not the number of updates, so neither one huge list nor a
  // great many empty ones gets under the limit.
  for (const auto& update : *allow->updated_permissions) count += update.entries();
  if (count <= update_entry_limit) return std::move(*this);
  // Starts from an empty deny, so the updated input, the permission updates and the classification
  // of the allow are all dropped.
  Deny deny;
  deny.message = fmt::format("Permission answer denied: updatedPermissions holds {} entries, over the limit of {}",
                             count, update_entry_limit);
  // Keeps the refusal tied to the same tool use. It is a copy because `allow` points to const.
  deny.tool_use_id = allow->tool_use_id;
  return PermissionResult{std::move(deny)};
}

// The behavior goes in first, then the fields of the held alternative follow in table order.
Json PermissionResult::to_json() const {
  Json out = Json::object();
  out["behavior"] = permission_result_behaviors[decision.index()];
  rec::put_alternative(permission_result_alternatives, decision, out);
  return out;
}

Json ElicitationResult::to_json() const { return rec::to_json(elicitation_result_table, *this); }

// ---- the request union ----

Result<ControlRequestData> read_control_request_body(const Json& value, bool buffered);

// Accepts any index: 0 gives "initialize", 41 gives "host_auth_token_refresh", and 42 or more
// gives the catch-all's name instead of reading past the table.
std::string_view control_request_subtype_name(std::size_t index) {
  if (index >= ccd::request_subtype_names.size()) return ccd::unsupported_subtype_name;
  return ccd::request_subtype_names[index];
}

// The catch-all gives none because `Unsupported` is an empty struct: the name that arrived is not
// kept in the body. `UnsupportedControlRequest` in protocol.h is what carries that text.
std::optional<std::string> ControlRequestData::subtype() const {
  // Must come before the lookup, which would otherwise return "Unsupported" as if it were a
  // subtype from the wire.
  if (is_unsupported()) return std::nullopt;
  return std::string(control_request_subtype_name(body.index()));
}

// The flag is the only difference from `from_buffered`: false insists on a text for "subtype",
// true also takes an index.
Result<ControlRequestData> ControlRequestData::from_json(const Json& value) {
  return read_control_request_body(value, false);
}

Result<ControlRequestData> ControlRequestData::from_buffered(const Json& value) {
  return read_control_request_body(value, true);
}

// ---- envelopes ----

Result<SdkControlRequest> SdkControlRequest::from_json(const Json& value) {
  // The strict table, for a request that is a line of its own.
  return rec::read(value, control_request_table<false>);
}

// Called for each entry by `read_pending_requests`; the looser rules then apply to both the
// envelope's tag and the body.
Result<SdkControlRequest> SdkControlRequest::from_buffered(const Json& value) {
  return rec::read(value, control_request_table<true>);
}

// Writing needs only one of the two tables, since they list the same keys in the same order. A
// request read from a pending list is therefore written like any other, for example
// {"type":"control_request","request_id":"r1","request":{"subtype":"interrupt"}}.
Json SdkControlRequest::to_json() const { return rec::to_json(control_request_table<false>, *this); }

void SdkControlRequest::append_compact(std::string& out) const {
  rec::write_text(out, control_request_table<false>, *this);
}

// Follows the steps of `PermissionUpdate::from_json` with "subtype" as the tag. There is no
// catch-all, so a subtype other than the two listed is an error for the whole answer.
Result<ControlResponseData> ControlResponseData::from_json(const Json& value) {
  auto tag = rec::tag(value, "subtype", "ControlResponseData");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Unlike the permission updates, this call does not ask for indices.
  auto index = rec::variant_identifier(**tag, ccd::response_subtype_names);
  if (!index) return std::unexpected(std::move(index.error()));
  auto answer = rec::read_alternative<Answer>(value, response_alternatives, *index, rec::Rest{response_taken_keys, 1});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return ControlResponseData{std::move(*answer)};
}

// "subtype" first, then the fields of the held answer; pending lists that are none leave no key.
Json ControlResponseData::to_json() const {
  Json out = Json::object();
  out["subtype"] = ccd::response_subtype_names[answer.index()];
  rec::put_alternative(response_alternatives, answer, out);
  return out;
}

// The two {} make empty optionals, not empty lists, so the pending keys are absent from the answer
// instead of being written as [].
SdkControlResponse SdkControlResponse::success(std::string request_id, std::optional<JsonValue> payload) {
  return SdkControlResponse{
      ControlResponseData{ControlResponseData::Success{std::move(request_id), std::move(payload), {}, {}}}};
}

// The message becomes the required "error" text; the pending lists are none here as well.
SdkControlResponse SdkControlResponse::error(std::string request_id, std::string message) {
  return SdkControlResponse{
      ControlResponseData{ControlResponseData::Error{std::move(request_id), std::move(message), {}, {}}}};
}

// The outer table checks "type" and hands "response" to `ControlResponseData`, whose error comes
// back through this result.
Result<SdkControlResponse> SdkControlResponse::from_json(const Json& value) {
  return rec::read(value, control_response_table);
}

Json SdkControlResponse::to_json() const { return rec::to_json(control_response_table, *this); }

void SdkControlResponse::append_compact(std::string& out) const { rec::write_text(out, control_response_table, *this); }

// Reads the id alone; there is no writing counterpart, as this line only ever arrives.
Result<SdkControlCancelRequest> SdkControlCancelRequest::from_json(const Json& value) {
  return rec::read(value, control_cancel_request_table);
}

}  // namespace claude_agent_sdk::protocol::control
