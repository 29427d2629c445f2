#pragma once
// The Git guard: refuses the Git commands that move or throw away uncommitted work
// in a checkout that other agents and the person may share (stashing, hard
// resets, cleaning, restoring or checking out files over local changes), and
// commands whose content cannot be read at all. It judges the script's text by
// the form of the command alone; it never looks at the repository.
//
// A pure function; any thread may call it.
#include <optional>
#include <string>
#include <string_view>

namespace quorb_sdk::git_guard {

// The refusal for one shell script, or none.
std::optional<std::string> refusal(std::string_view script);

}  // namespace quorb_sdk::git_guard
