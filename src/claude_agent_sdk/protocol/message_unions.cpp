// The stream messages' unions (results, the known messages, the system messages and
// a message known or raw): their copies, moves, destruction and comparison, compiled
// here once, in a source of their own beside the readers.
#include "claude_agent_sdk/protocol/messages.h"
#include "platform/variant_members.h"

// Emits the members of the four platform::Variant specializations behind the stream messages. They
// nest: a message is either known or raw, a known message holds one of twelve records, and the
// result and system records among those hold unions in turn. Each argument list must repeat the
// union's declaration exactly, order included, because another order is another type. The
// definitions may appear only once in the program.
template class platform::Variant<claude_agent_sdk::protocol::messages::ResultSuccess,
                                 claude_agent_sdk::protocol::messages::ResultError>;
// The order carries meaning beyond type identity. KnownSdkMessage::type() uses the record's
// position as an index into message_type_names, so SdkAssistantMessage at 0 must pair with
// "assistant" and SdkConversationResetMessage at 11 with "conversation_reset". A kind inserted in
// the middle has to go to the same place in that name list and in known_kind_readers.
template class platform::Variant<
    claude_agent_sdk::protocol::messages::SdkAssistantMessage, claude_agent_sdk::protocol::messages::SdkUserMessage,
    claude_agent_sdk::protocol::messages::SdkResultMessage, claude_agent_sdk::protocol::messages::SdkSystemMessage,
    claude_agent_sdk::protocol::messages::SdkStreamEvent, claude_agent_sdk::protocol::messages::SdkToolProgressMessage,
    claude_agent_sdk::protocol::messages::SdkAuthStatusMessage,
    claude_agent_sdk::protocol::messages::SdkPromptSuggestionMessage,
    claude_agent_sdk::protocol::messages::SdkRateLimitEvent,
    claude_agent_sdk::protocol::messages::SdkToolUseSummaryMessage,
    claude_agent_sdk::protocol::messages::SdkActiveGoalMessage,
    claude_agent_sdk::protocol::messages::SdkConversationResetMessage>;
// A line that fails to read as KnownSdkMessage is kept as RawSdkMessage, so these two alternatives
// cover every outcome of SdkMessage::from_wire_value.
template class platform::Variant<claude_agent_sdk::protocol::messages::KnownSdkMessage,
                                 claude_agent_sdk::protocol::messages::RawSdkMessage>;
// The 28 system records, from SystemInit at 0 to SdkInformationalMessage at 27. Together they take
// a single place, SdkSystemMessage, in the union of known messages above.
template class platform::Variant<
    claude_agent_sdk::protocol::messages::SystemInit, claude_agent_sdk::protocol::messages::CompactBoundary,
    claude_agent_sdk::protocol::messages::StatusUpdate, claude_agent_sdk::protocol::messages::SdkApiRetryMessage,
    claude_agent_sdk::protocol::messages::SdkModelRefusalFallbackMessage,
    claude_agent_sdk::protocol::messages::SdkLocalCommandOutputMessage,
    claude_agent_sdk::protocol::messages::SdkHookStartedMessage,
    claude_agent_sdk::protocol::messages::SdkHookProgressMessage, claude_agent_sdk::protocol::messages::HookResponse,
    claude_agent_sdk::protocol::messages::SdkPluginInstallMessage,
    claude_agent_sdk::protocol::messages::SdkTaskNotificationMessage,
    claude_agent_sdk::protocol::messages::SdkTaskStartedMessage,
    claude_agent_sdk::protocol::messages::SdkTaskUpdatedMessage,
    claude_agent_sdk::protocol::messages::SdkTaskProgressMessage,
    claude_agent_sdk::protocol::messages::SdkThinkingTokensMessage,
    claude_agent_sdk::protocol::messages::SdkSessionStateChangedMessage,
    claude_agent_sdk::protocol::messages::SdkCommandsChangedMessage,
    claude_agent_sdk::protocol::messages::SdkNotificationMessage,
    claude_agent_sdk::protocol::messages::SdkFilesPersistedEvent,
    claude_agent_sdk::protocol::messages::SdkMemoryRecallMessage,
    claude_agent_sdk::protocol::messages::SdkElicitationCompleteMessage,
    claude_agent_sdk::protocol::messages::SdkPermissionDeniedMessage,
    claude_agent_sdk::protocol::messages::SdkMirrorErrorMessage,
    claude_agent_sdk::protocol::messages::SdkControlRequestProgressMessage,
    claude_agent_sdk::protocol::messages::SdkModelRefusalNoFallbackMessage,
    claude_agent_sdk::protocol::messages::SdkBackgroundTasksChangedMessage,
    claude_agent_sdk::protocol::messages::SdkWorkerShuttingDownMessage,
    claude_agent_sdk::protocol::messages::SdkInformationalMessage>;
