// The control channel's unions (the request union, permission updates, hook output,
// permission results and responses): their copies, moves, destruction and comparison,
// compiled here once. The request union has over forty alternatives, and its copy
// and comparison code alone took half of the control sources' compile time, so it
// stands in a source of its own.
#include "claude_agent_sdk/protocol/control.h"
#include "platform/variant_members.h"

// Emits the members of five platform::Variant specializations as explicit instantiation
// definitions, with no functions of its own. The language allows one such definition per
// specialization in a program, so these lines must not be repeated in another source. The argument
// list, order included, is the identity of the type: swapping two alternatives here names a
// different specialization and leaves the one the header's users hold without this code. Members
// are emitted only if their bodies are visible at this point, and every alternative has to be a
// complete type by then.
template class platform::Variant<claude_agent_sdk::protocol::control::PermissionUpdate::AddRules,
                                 claude_agent_sdk::protocol::control::PermissionUpdate::ReplaceRules,
                                 claude_agent_sdk::protocol::control::PermissionUpdate::RemoveRules,
                                 claude_agent_sdk::protocol::control::PermissionUpdate::SetMode,
                                 claude_agent_sdk::protocol::control::PermissionUpdate::AddDirectories,
                                 claude_agent_sdk::protocol::control::PermissionUpdate::RemoveDirectories>;
// Two alternatives, the synchronous output at position 0 and the asynchronous one at position 1.
template class platform::Variant<claude_agent_sdk::protocol::control::SyncHookJSONOutput,
                                 claude_agent_sdk::protocol::control::AsyncHookJSONOutput>;
// Allow and Deny are nested in PermissionResult, so they are named through it. Adding a third
// outcome means changing this list together with the union's declaration.
template class platform::Variant<claude_agent_sdk::protocol::control::PermissionResult::Allow,
                                 claude_agent_sdk::protocol::control::PermissionResult::Deny>;
// The same pattern for a response body: Success first, Error second, both nested in
// ControlResponseData.
template class platform::Variant<claude_agent_sdk::protocol::control::ControlResponseData::Success,
                                 claude_agent_sdk::protocol::control::ControlResponseData::Error>;
// Lists 43 alternatives, from InitializeRequest at position 0 to Unsupported at position 42. A new
// request kind must stand at the same place here as in the union's declaration; one put before
// Unsupported moves that to 43, which matters to any code that works with positions rather than
// types.
template class platform::Variant<
    claude_agent_sdk::protocol::control::InitializeRequest, claude_agent_sdk::protocol::control::InterruptRequest,
    claude_agent_sdk::protocol::control::CanUseToolRequest,
    claude_agent_sdk::protocol::control::SetPermissionModeRequest, claude_agent_sdk::protocol::control::SetModelRequest,
    claude_agent_sdk::protocol::control::SetMaxThinkingTokensRequest,
    claude_agent_sdk::protocol::control::RenameSessionRequest, claude_agent_sdk::protocol::control::SetColorRequest,
    claude_agent_sdk::protocol::control::McpStatus, claude_agent_sdk::protocol::control::GetContextUsage,
    claude_agent_sdk::protocol::control::GetSessionCost, claude_agent_sdk::protocol::control::ListModels,
    claude_agent_sdk::protocol::control::GetUsage, claude_agent_sdk::protocol::control::GetBinaryVersion,
    claude_agent_sdk::protocol::control::McpCallRequest, claude_agent_sdk::protocol::control::FileSuggestionsRequest,
    claude_agent_sdk::protocol::control::HookCallbackRequest, claude_agent_sdk::protocol::control::McpMessageRequest,
    claude_agent_sdk::protocol::control::RewindFilesRequest,
    claude_agent_sdk::protocol::control::CancelAsyncMessageRequest,
    claude_agent_sdk::protocol::control::ReadFileRequest, claude_agent_sdk::protocol::control::SeedReadStateRequest,
    claude_agent_sdk::protocol::control::McpSetServersRequest,
    claude_agent_sdk::protocol::control::RegisterRepoRootRequest, claude_agent_sdk::protocol::control::ReloadPlugins,
    claude_agent_sdk::protocol::control::ReloadSkills, claude_agent_sdk::protocol::control::ReloadOutputStyles,
    claude_agent_sdk::protocol::control::McpReconnectRequest, claude_agent_sdk::protocol::control::McpToggleRequest,
    claude_agent_sdk::protocol::control::StopTaskRequest, claude_agent_sdk::protocol::control::BackgroundTasksRequest,
    claude_agent_sdk::protocol::control::GetTaskOutputRequest,
    claude_agent_sdk::protocol::control::ApplyFlagSettingsRequest, claude_agent_sdk::protocol::control::GetSettings,
    claude_agent_sdk::protocol::control::GetHooksListing, claude_agent_sdk::protocol::control::UpdateSettingsRequest,
    claude_agent_sdk::protocol::control::ElicitationRequest,
    claude_agent_sdk::protocol::control::RequestUserDialogRequest,
    claude_agent_sdk::protocol::control::ListPermissionRules,
    claude_agent_sdk::protocol::control::McpReadResourceRequest, claude_agent_sdk::protocol::control::OauthTokenRefresh,
    claude_agent_sdk::protocol::control::HostAuthTokenRefresh, claude_agent_sdk::protocol::control::Unsupported>;
