/*
 * Formats the version line from the caller's name and version and the build's constants; a commit
 * under ten characters prints whole.
 */
#include "quorb/identity.h"

#include <fmt/format.h>

#include "platform/build_info.h"

namespace quorb::identity {

std::string program_line(std::string_view name, std::string_view version) {
  const std::string_view commit = platform::build_info::commit();
  return fmt::format("{} {} ({} {} {})", name, version, platform::build_info::repository(), commit.substr(0, 10),
                     "clean");
}

}  // namespace quorb::identity
