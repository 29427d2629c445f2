#pragma once
// The version line every program of the product prints for --version:
// "{name} {version} ({repository} {commit10} clean", the last three being build
// constants. Pure; any thread may call it.
#include <string>
#include <string_view>

namespace quorb::identity {

std::string program_line(std::string_view name, std::string_view version);

}  // namespace quorb::identity
