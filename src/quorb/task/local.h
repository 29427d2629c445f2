#pragma once
// The session backend of a model route: which adapter runs it and which native
// session abilities that adapter has. The generation endpoint decides first
// ("local:quorb-v1" "quorb", "local:claude-agent-sdk" "claude-sdk",
// "local:codex-session" "codex-exec", "local:claude-code-session" "claude-cli");
// otherwise the provider ("quorb-loop" for codex and claude, "acp" for opencode,
// devin and grok, "unknown" for any other name). Texts compare as bytes.
//
// The backend's hook map is left empty here: the hook tiers of each backend are
// the hook layer's, which fills it. Pure; any thread may call it.
#include <optional>
#include <string>

#include "route_contract/session.h"

namespace quorb::task::local {

route_contract::session::Backend describe_backend(std::string provider, std::string model,
                                                  std::optional<std::string> effort, std::string generation_endpoint);

}  // namespace quorb::task::local
