/*
 * Walks the null-terminated `environ` array and copies each entry, split at its first "=", so
 * "A=b=c" gives ("A", "b=c") and the list outlives later changes to the environment.
 */
#include "platform/environment.h"

#include <string_view>

extern char** environ;

namespace platform::environment {

std::vector<std::pair<std::string, std::string>> snapshot() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
      out.emplace_back(std::string(text), std::string());
    } else {
      out.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  return out;
}

}  // namespace platform::environment
