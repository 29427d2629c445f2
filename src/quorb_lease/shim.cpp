#include "quorb_lease/shim.h"

#include <system_error>

namespace quorb_lease::shim {

std::optional<std::filesystem::path> own_folder() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error) executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::nullopt;
  const std::filesystem::path folder = executable.parent_path();
  for (const char* name : {"velquarine", "pellumbrix"}) {
    if (std::filesystem::is_regular_file(folder / name, error)) return folder;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> delegate_vars(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (auto folder = own_folder()) {
    std::string value = folder->string();
    if (!path.empty()) {
      value.push_back(':');
      value.append(path);
    }
    vars.emplace_back("PATH", std::move(value));
  }
  return vars;
}

}  // namespace quorb_lease::shim
