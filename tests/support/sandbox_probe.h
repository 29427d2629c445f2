#pragma once
// Whether the command boundary's bubblewrap can make its namespaces here, for tests
// that need the real sandbox: empty when it can, otherwise why not. Header-only, so
// that only the test programs that link the boundary include it.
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
