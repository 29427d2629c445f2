#pragma once
// The seat of a shared Zembrel workspace that a repository run may be bound to.
// Pure; any thread may call it.
#include <string_view>

namespace quorb::task::zembrel {

// 1 to 32 bytes, each a lower-case ASCII letter, a digit or "-", the first a letter
// or digit.
bool valid_name(std::string_view name);

}  // namespace quorb::task::zembrel
