#pragma once
// Sets or removes one environment variable for the life of the object and puts the
// old value back afterwards. Tests only; the environment is process-wide, so a test
// that uses it must not run beside another that reads the same variable.
#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
 public:
  // `value` null removes the variable.
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace test_support
