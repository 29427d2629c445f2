/*
 * Files hooks under their event and picks out those that look at a given tool call. The pointers
 * `matching` returns point into the registry's own lists, so a later `add` for the same event may
 * leave them dangling.
 */
#include "quorb_sdk/registry.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace quorb_sdk::registry {

bool Hook::matches(const std::optional<std::string>& tool) const {
  if (!matcher || matcher->empty() || *matcher == "*") return true;
  if (!tool) return false;
  std::string_view rest = *matcher;
  while (true) {
    // The last piece has no bar after it: `substr(0, npos)` then takes all that is left, and it is
    // compared before the loop gives up. For "Edit| Write" and the tool "Write", "Edit" fails
    // first, then " Write" matches once trimmed.
    const std::size_t bar = rest.find('|');
    if (platform::text::trim_white_space(rest.substr(0, bar)) == *tool) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

std::expected<void, Refusal> Registry::add(Hook hook) {
  if (hook.failure_answer && hook.failure_answer->kind == outcome::Permission::Kind::Allow) {
    return std::unexpected(
        Refusal(Refusal::Kind::AllowsOnFailure,
                fmt::format("The safety rule {} must ask or refuse when it can't answer.", hook.name)));
  }
  auto found = hooks_.find(hook.event);
  if (found != hooks_.end()) {
    for (const Hook& held : found->second) {
      if (held.name == hook.name) {
        return std::unexpected(Refusal(Refusal::Kind::NameTaken, fmt::format("A hook named {} is already set for {}.",
                                                                             hook.name, events::name(hook.event))));
      }
    }
  }
  // The event's list is made only here, after both refusals, so a refused hook leaves no empty
  // list behind.
  hooks_[hook.event].push_back(std::move(hook));
  return {};
}

std::vector<const Hook*> Registry::matching(events::Event event, const std::optional<std::string>& tool) const {
  std::vector<const Hook*> found;
  auto list = hooks_.find(event);
  if (list == hooks_.end()) return found;
  for (const Hook& hook : list->second) {
    if (hook.matches(tool)) found.push_back(&hook);
  }
  return found;
}

}  // namespace quorb_sdk::registry
