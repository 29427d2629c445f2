#pragma once
// The quoted debug form of a text as the program's debug renderings write it:
// in double quotes, with `"` and `\` escaped by a backslash, \0 \t \r \n spelled
// so, and other control characters as \u{hex}. Records store these renderings
// (a job's ending, its memory outcome), so the form never changes. Pure; any
// thread may call it.
#include <string>
#include <string_view>

namespace supervise::quote {

std::string debug_string(std::string_view text);

}  // namespace supervise::quote
