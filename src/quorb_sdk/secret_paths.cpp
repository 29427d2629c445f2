// Secret paths of `quorb_sdk::floors`: judged from the path text alone.
#include <array>

#include "quorb_sdk/floors.h"

namespace quorb_sdk::floors {
namespace {

constexpr std::array<std::string_view, 4> public_env_files = {".env.dist", ".env.sample", ".env.example",
                                                              ".env.template"};
constexpr std::array<std::string_view, 8> secret_file_names = {
    ".env", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", ".netrc", "credentials", "credentials.json"};

// Walks the components of a path as the platform splits it: empty and "."
// components dropped (a leading "." kept), ".." kept.
template <class Visit>
void for_each_path_component(std::string_view path, Visit visit) {
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && (part != "." || (start == 0 && first))) {
      visit(part);
      first = false;
    }
    start = end + 1;
  }
}

}  // namespace

bool secret_path(std::string_view path) {
  bool in_secrets = false;
  std::string_view file;
  std::string_view folder;
  for_each_path_component(path, [&](std::string_view part) {
    in_secrets = in_secrets || part == ".secrets";
    folder = file;
    file = part;
  });
  if (in_secrets) return true;
  if (file.empty()) return false;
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
  if (file == "auth.json" && folder == ".codex") return true;
  return file.ends_with(".pem") || file.ends_with(".p12") || file.ends_with(".key");
}

}  // namespace quorb_sdk::floors
