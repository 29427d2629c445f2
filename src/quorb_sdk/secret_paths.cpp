// Secret paths of `quorb_sdk::floors`: judged from the path text alone.
#include <array>
#include <vector>

#include "quorb_sdk/floors.h"

namespace quorb_sdk::floors {
namespace {

constexpr std::array<std::string_view, 4> public_env_files = {".env.dist", ".env.sample", ".env.example",
                                                              ".env.template"};
constexpr std::array<std::string_view, 8> secret_file_names = {
    ".env", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", ".netrc", "credentials", "credentials.json"};

// The components of a path as the platform splits it: empty and "." components
// dropped (a leading "." kept), ".." kept.
std::vector<std::string_view> secret_path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && (part != "." || (start == 0 && parts.empty()))) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool secret_path(std::string_view path) {
  const std::vector<std::string_view> parts = secret_path_components(path);
  for (std::string_view part : parts) {
    if (part == ".secrets") return true;
  }
  if (parts.empty()) return false;
  const std::string_view file = parts.back();
  if (file == "." || file == "..") return false;
  for (std::string_view name : secret_file_names) {
    if (file == name) return true;
  }
  if (file == ".credentials.json") return true;
  if (file.starts_with(".env.")) {
    for (std::string_view name : public_env_files) {
      if (file == name) return false;
    }
    return true;
  }
  if (file == "auth.json" && parts.size() >= 2 && parts[parts.size() - 2] == ".codex") return true;
  return file.ends_with(".pem") || file.ends_with(".p12") || file.ends_with(".key");
}

}  // namespace quorb_sdk::floors
