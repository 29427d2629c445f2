/*
 * Reads back what a test needs to assert on, with keys kept in the object's insertion order.
 */
#include "support/inspect.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace test_support {

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed first, so a path lstat can't read gives mode 0.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace test_support
