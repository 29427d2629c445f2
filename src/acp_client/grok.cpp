#include "acp_client/grok.h"

#include <string_view>

#include "user_home/user_home.h"

namespace acp_client::grok {

std::optional<std::filesystem::path> binary(const process::Lookup& lookup) {
  static constexpr std::string_view home_candidates[] = {".local/bin/grok", ".grok/bin/grok"};
  return process::find_program(lookup, "GROK_BIN", "grok", home_candidates);
}

std::optional<std::filesystem::path> auth_path(const process::Lookup& lookup) {
  if (auto folder = user_home::explicit_value(lookup("GROK_HOME"))) return std::filesystem::path(*folder) / "auth.json";
  if (auto home = process::home_folder(lookup)) return *home / ".grok/auth.json";
  return std::nullopt;
}

bool signed_in(const process::Lookup& lookup) {
  if (auto path = auth_path(lookup); path && process::non_empty_file(*path)) return true;
  return user_home::explicit_value(lookup("XAI_API_KEY")).has_value();
}

}  // namespace acp_client::grok
