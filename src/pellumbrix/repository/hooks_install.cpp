// The hook sets the repository mode's engines install, on one registry recipe.
#include <utility>

#include "pellumbrix/repository/hooks.h"
#include "pellumbrix_loop/env.h"
#include "platform/process.h"
#include "quorb_delegate/delegate.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/worktree.h"

namespace pellumbrix::repository::hooks {

namespace {

// Turns the platform error into text, the error form the ACP gate below is given.
std::expected<std::filesystem::path, std::string> hook_program_path() {
  auto program = platform::process::own_program();
  if (!program) return std::unexpected(program.error().message());
  return *program;
}

}  // namespace

quorb_sdk::registry::Registry registry(const std::filesystem::path& workspace,
                                       std::span<const std::filesystem::path> writable) {
  auto guard = quorb_sdk::worktree::Guard::writes(workspace);
  // `writing` is called on an rvalue and gives back the widened guard, so the result has to be
  // assigned for the next path to add to it. With no extra paths the guard stays at the workspace
  // alone.
  for (const auto& path : writable) guard = std::move(guard).writing(path);
  auto out = quorb_sdk::floors::held_registry(std::move(guard));
  // A checkout guard already set for its event stays as it is.
  (void)out.add(quorb_sdk::checkout_guard::hook(workspace));
  return out;
}

// Makes no call to `registry` itself, so check held_hooks when changing the recipe above.
quorb_sdk::hooks::Hooks loop_hooks(const std::filesystem::path& workspace) {
  return pellumbrix_loop::env::held_hooks(workspace, true);
}

// Both failures come back as an empty result and their reasons are dropped, so a caller cannot
// tell which step failed.
std::optional<quorb_sdk::bridge::Host> install(quorb_delegate::delegate::Cli& options,
                                               const std::filesystem::path& workspace) {
  auto program = hook_program_path();
  if (!program) return std::nullopt;
  auto host = quorb_sdk::bridge::install(options, registry(workspace), *program);
  if (!host) return std::nullopt;
  return std::move(*host);
}

quorb_sdk::hooks::Hooks acp(const std::filesystem::path& workspace, std::span<const std::filesystem::path> writable,
                            std::string_view agent, std::string_view label) {
  // The call gives a pair, of which just the hook set is kept. The writable paths reach the guard
  // through `registry`; the Grok Build turn passes none under full access and the boundary's
  // folders otherwise.
  return quorb_sdk::acp::hooks(registry(workspace, writable), event_budget, session_budget, agent, label).first;
}

std::expected<std::optional<quorb_sdk::acp::Gate>, std::string> gate(std::string_view agent, std::string_view label,
                                                                     const quorb_sdk::hooks::Hooks& hooks,
                                                                     std::vector<std::string>& arguments,
                                                                     quorb_sdk::acp::Environment& environment) {
  // The program path is passed on as an expected, so a failed lookup is left for the SDK's gate to
  // judge. Arguments and environment are changed in place, so this has to run before the launch is
  // built from them.
  auto gated = quorb_sdk::acp::gate(agent, label, hooks.runner(), hook_program_path(), arguments, environment);
  if (!gated) return std::unexpected(gated.error().message());
  // Success can still hold an empty optional, so callers must check for a gate before using it.
  return std::move(*gated);
}

}  // namespace pellumbrix::repository::hooks
