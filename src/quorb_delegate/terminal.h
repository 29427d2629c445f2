#pragma once
// The built-in terminal turn policy, the one manifest the program holds, and the
// instruction text a delegated turn presents as its task. Pure; any thread.
#include <string>
#include <string_view>

#include "quorb_delegate/policy.h"

namespace quorb_delegate::terminal {

// The built-in manifest's text, two-space indented, one line feed at its end.
extern const std::string_view manifest;

// The built-in policy, parsed anew on each call. The text always parses; if it
// ever does not, the build is defective and the program stops with "the terminal
// policy parses" and the error.
policy::TurnPolicy policy();

// The trimmed request; when the trimmed earlier conversation is not empty, then a
// blank line, "The conversation before this request:", a blank line and that
// conversation.
std::string instruction(std::string_view request, std::string_view earlier);

}  // namespace quorb_delegate::terminal
