#pragma once
// Names that stand for one entry of a folder given by someone else (a task of the
// tasks folder, a trial's task in a study plan): joined to the folder, such a name
// stays inside it, and handed to a program as an argument it stays an operand.
// Pure; any thread.
#include <optional>
#include <string_view>

namespace platform::entry_name {

// Why `name` is no such name, for a message: "it is empty", "it is \".\"" or
// "it is \"..\"", "it holds a \"/\"" (also an absolute path), "it holds a \"\\\"",
// "it holds a NUL byte", "it starts with \"-\"". Nothing for a name that is one
// entry of a folder and nothing else.
std::optional<std::string_view> problem(std::string_view name);

}  // namespace platform::entry_name
