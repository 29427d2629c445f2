#pragma once
// Whether the command boundary's bubblewrap can make its namespaces here, for tests
// that need the real sandbox: empty when it can, otherwise why not. Header-only, so
// that only the test programs that link the boundary include it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "quorb_boundary/boundary.h"

namespace test_support {

inline std::string sandbox_unusable() {
  const std::filesystem::path program = quorb_boundary::boundary::default_program();
  std::error_code error;
  if (!std::filesystem::is_regular_file(program, error)) return program.string() + " is not installed";
  auto probed = quorb_boundary::boundary::probe(program);
  return probed ? std::string() : probed.error();
}

}  // namespace test_support

// Skips a test that needs the run's sandbox where bubblewrap cannot make it, with the
// reason; under CI the test fails instead. (Uses GoogleTest's macros: for test files.)
#define REQUIRE_SANDBOX()                                                  \
  do {                                                                     \
    const std::string why = test_support::sandbox_unusable();              \
    if (!why.empty()) {                                                    \
      if (std::getenv("CI") != nullptr) FAIL() << "bubblewrap: " << why;   \
      GTEST_SKIP() << "bubblewrap cannot confine a command here: " << why; \
    }                                                                      \
  } while (false)
