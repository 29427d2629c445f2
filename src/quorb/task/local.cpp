/*
 * Maps a model route to its session backend in two steps: a private lookup picks an adapter name
 * and optional hook backend, then that name and the provider set the native ability flags handed
 * to the SDK's builder.
 */
#include "quorb/task/local.h"

#include "quorb_delegate/session.h"
#include "quorb_sdk/session.h"

namespace quorb::task::local {

namespace {

using quorb_delegate::session::HookBackend;

struct BackendAdapter {
  // Views a string literal, so it outlives the adapter; a name built at run time would dangle.
  std::string_view name;
  std::optional<HookBackend> hooks;
};

BackendAdapter backend_adapter(const std::string& provider, const std::string& endpoint) {
  // Endpoints outrank providers: "claude" with "local:claude-code-session" gives "claude-cli"
  // without hooks, not "quorb-loop".
  if (endpoint == "local:quorb-v1") return {"quorb", std::nullopt};
  if (endpoint == "local:claude-agent-sdk") return {"claude-sdk", HookBackend::ClaudeCode};
  if (endpoint == "local:codex-session") return {"codex-exec", std::nullopt};
  if (endpoint == "local:claude-code-session") return {"claude-cli", std::nullopt};
  if (provider == "codex" || provider == "claude") return {"quorb-loop", HookBackend::QuorbLoop};
  if (provider == "opencode") return {"acp", HookBackend::AcpNative};
  if (provider == "devin" || provider == "grok") return {"acp", HookBackend::AcpCommand};
  return {"unknown", std::nullopt};
}

}  // namespace

route_contract::session::Backend describe_backend(std::string provider, std::string model,
                                                  std::optional<std::string> effort, std::string generation_endpoint) {
  const BackendAdapter adapter = backend_adapter(provider, generation_endpoint);
  // Compares with the lookup's fallback text, so both spellings must change together.
  const bool known = adapter.name != "unknown";
  const bool sdk = adapter.name == "claude-sdk";
  route_contract::session::NativeSupport native;
  native.start = known;
  native.observe = known;
  native.stop = known;
  native.resume = sdk;
  // Follows the provider, not the adapter, and must be read before `provider` is moved from below.
  native.images = provider == "codex" || provider == "claude";
  native.questions = sdk;
  native.approvals = sdk;
  return quorb_sdk::session::backend({std::move(provider), std::move(model), std::move(effort)}, adapter.name,
                                     adapter.hooks, native);
}

}  // namespace quorb::task::local
