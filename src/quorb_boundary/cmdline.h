#pragma once
// Paths on command lines: the path bytes given back unchanged as a path, for the
// folder after `git -C`, a child's working folder and the like. Pure.
#include <filesystem>
#include <string_view>

namespace quorb_boundary::cmdline {

std::filesystem::path plain_path(std::string_view bytes);

}  // namespace quorb_boundary::cmdline
