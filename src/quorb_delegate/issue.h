#pragma once
// What a change touches in a Rust checkout: `changed_packages` names the Cargo
// packages owning the files a unified diff adds or changes. Reads the checkout's
// Cargo manifests; never fails and runs nothing. Any thread may call it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_delegate::issue {

// The packages owning the files named on the lines of `diff` that begin "+++ b/":
// for each file the nearest enclosing folder (below `checkout`) whose Cargo.toml
// has a [package] name, unless a workspace manifest at or above that folder
// excludes it. Each name once, in order of first appearance. A manifest that cannot
// be read or parsed counts as absent; a path leaving the checkout names nothing.
std::vector<std::string> changed_packages(const std::filesystem::path& checkout, std::string_view diff);

}  // namespace quorb_delegate::issue
