#pragma once
// The environment that goes with a child's PATH: what a delegated agent needs to
// find this program and, where the build-lease shims are on, the shims themselves.
//
// This build has no build-lease settings yet, so the shims and the delegate scratch
// folder are off: the only addition is this program's own folder in front of PATH,
// when that folder holds the program under one of its names. Any thread may call it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb_lease::shim {

// The (name, value) pairs to add for a child that runs with `path` as its PATH;
// possibly empty. Never fails.
std::vector<std::pair<std::string, std::string>> delegate_vars(std::string_view path);

// The folder of this program's executable (its canonical path, else the path it was
// started by) when it holds a file named "velquarine" or "pellumbrix"; none
// otherwise.
std::optional<std::filesystem::path> own_folder();

}  // namespace quorb_lease::shim
