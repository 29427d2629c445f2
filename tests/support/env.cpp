/*
 * Changes environment variables and restores them on destruction from the values saved in
 * `saved_`.
 */
#include "support/env.h"

#include <stdlib.h>

namespace test_support {

EnvGuard& EnvGuard::set(const char* name, const char* value) {
  // Only the first change of a name saves its value: `a` set to `b`, then `c`, returns to `a`.
  if (!saved_.contains(name)) {
    const char* old = ::getenv(name);
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
  return *this;
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace test_support
