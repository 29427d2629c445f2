#include "acp_client/opencode.h"

#include <string_view>

namespace acp_client::opencode {

std::optional<std::filesystem::path> binary(const process::Lookup& lookup) {
  static constexpr std::string_view home_candidates[] = {".opencode/bin/opencode", ".local/bin/opencode"};
  return process::find_program(lookup, "OPENCODE_BIN", "opencode", home_candidates);
}

}  // namespace acp_client::opencode
