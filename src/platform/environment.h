#pragma once
// This process's environment as a list of (name, value) pairs, in the order the
// system keeps them; an entry without "=" is a name with an empty value. Read at the
// call; the environment is process-wide, so a caller racing a `setenv` on another
// thread sees one state or the other.
#include <string>
#include <utility>
#include <vector>

namespace platform::environment {

std::vector<std::pair<std::string, std::string>> snapshot();

}  // namespace platform::environment
