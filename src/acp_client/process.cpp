#include "acp_client/process.h"

#include <sys/stat.h>

#include "program_launch/program_launch.h"
#include "user_home/user_home.h"

namespace acp_client::process {

Lookup environment() {
  return [](std::string_view name) { return user_home::env_lookup(name); };
}

platform::process::Command command(std::string_view program) { return program_launch::launch(program).command(); }

platform::process::Command command_async(std::string_view program) { return command(program); }

std::vector<std::filesystem::path> on_path(const std::optional<std::string>& path, std::string_view name) {
  std::vector<std::filesystem::path> candidates;
  if (!path) return candidates;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    candidates.push_back(entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return candidates;
}

std::optional<std::filesystem::path> first_executable(std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> home_folder(const Lookup& lookup) {
  auto home = user_home::home_in(lookup);
  if (!home) return std::nullopt;
  return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> find_program(const Lookup& lookup, std::string_view variable,
                                                  std::string_view name,
                                                  std::span<const std::string_view> home_relative) {
  if (auto set = user_home::explicit_value(lookup(variable))) {
    const std::filesystem::path only[] = {std::filesystem::path(*set)};
    return first_executable(only);
  }
  auto candidates = on_path(lookup("PATH"), name);
  if (auto home = home_folder(lookup)) {
    for (const auto relative : home_relative) candidates.push_back(*home / relative);
  }
  return first_executable(candidates);
}

bool non_empty_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace acp_client::process
