/*
 * Builds a turn's starting state, with the workspace path as text and the platform name chosen by
 * the preprocessor, so just one return is compiled in.
 */
#include "quorb_delegate/state.h"

#include <utility>

#include "platform/text.h"

namespace quorb_delegate::state {

std::string_view running_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

State State::of(const std::filesystem::path& workspace, Issue issue) {
  State state;
  state.environment.workspace = platform::text::path_text(workspace);
  state.environment.platform = std::string(running_platform());
  // Spares a second copy of title and body.
  state.issue = std::move(issue);
  return state;
}

}  // namespace quorb_delegate::state
