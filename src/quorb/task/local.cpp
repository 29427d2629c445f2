#include "quorb/task/local.h"

namespace quorb::task::local {

namespace {

std::string backend_adapter_name(const std::string& provider, const std::string& endpoint) {
  if (endpoint == "local:quorb-v1") return "quorb";
  if (endpoint == "local:claude-agent-sdk") return "claude-sdk";
  if (endpoint == "local:codex-session") return "codex-exec";
  if (endpoint == "local:claude-code-session") return "claude-cli";
  if (provider == "codex" || provider == "claude") return "quorb-loop";
  if (provider == "opencode" || provider == "devin" || provider == "grok") return "acp";
  return "unknown";
}

}  // namespace

route_contract::session::Backend describe_backend(std::string provider, std::string model,
                                                  std::optional<std::string> effort, std::string generation_endpoint) {
  route_contract::session::Backend backend;
  backend.adapter = backend_adapter_name(provider, generation_endpoint);
  const bool known = backend.adapter != "unknown";
  const bool sdk = backend.adapter == "claude-sdk";
  auto& native = backend.native;
  native.start = known;
  native.observe = known;
  native.stop = known;
  native.resume = sdk;
  native.images = provider == "codex" || provider == "claude";
  native.questions = sdk;
  native.approvals = sdk;
  backend.selection = {std::move(provider), std::move(model), std::move(effort)};
  return backend;
}

}  // namespace quorb::task::local
