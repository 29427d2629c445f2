#pragma once
// Sets or clears environment variables for one test and puts the old values back
// when the guard goes away. The environment is process-wide: a test that uses a
// guard must not run beside another that reads the same variables.
#include <map>
#include <optional>
#include <string>

namespace test_support {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Sets one variable (or clears it, for a null value) for the guard's life.
  EnvGuard(const char* name, const char* value) { set(name, value); }
  EnvGuard(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();

  // Each returns the guard, so that settings chain: `env.set("HOME", home).unset("X")`.
  EnvGuard& set(const char* name, const char* value);
  EnvGuard& set(const char* name, const std::string& value) { return set(name, value.c_str()); }
  EnvGuard& set(const std::string& name, const std::optional<std::string>& value) {
    return set(name.c_str(), value ? value->c_str() : nullptr);
  }
  EnvGuard& unset(const std::string& name) { return set(name.c_str(), nullptr); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace test_support
