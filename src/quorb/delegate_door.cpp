/*
 * Makes the decision client in a fixed order, user folder, base settings, then route, and the
 * first step that fails ends it with an error.
 */
#include "quorb/delegate_door.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/text.h"
#include "quorb_delegate/credentials.h"

namespace quorb::delegate_door {

std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !platform::text::is_utf8(value)) return std::nullopt;
  const auto trimmed = platform::text::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  // The copy owns its text, so a later change of the environment cannot alter it.
  return std::string(trimmed);
}

std::expected<Door, orwick_hosted::Error> orwick_from(const orwick_hosted::Lookup& lookup) {
  auto folder = quorb_delegate::credentials::velquarine_dir();
  if (!folder) return std::unexpected(orwick_hosted::Error::unavailable("no home directory to read orwick.json from"));
  const auto base = orwick_hosted::delegate_base();
  auto route = orwick_hosted::resolve(lookup, *folder, base, quorb_delegate::credentials::settings_step());
  if (!route) return std::unexpected(route.error());
  // Only `client` is moved out of the route, so `via` is still whole when the description reads
  // it.
  return Door{std::move(route->client), fmt::format("{} through {}", base.model, route->via.display())};
}

}  // namespace quorb::delegate_door
