#include "acp_client/devin.h"

#include <string_view>

#include "user_home/user_home.h"

namespace acp_client::devin {

std::optional<std::filesystem::path> binary(const process::Lookup& lookup) {
  static constexpr std::string_view home_candidates[] = {".local/bin/devin"};
  return process::find_program(lookup, "DEVIN_BIN", "devin", home_candidates);
}

std::optional<std::filesystem::path> credentials_path(const process::Lookup& lookup) {
  std::filesystem::path base;
  if (auto data = user_home::explicit_value(lookup("XDG_DATA_HOME"))) {
    base = *data;
  } else if (auto home = process::home_folder(lookup)) {
    base = *home / ".local/share";
  } else {
    return std::nullopt;
  }
  return base / "devin/credentials.toml";
}

bool signed_in(const process::Lookup& lookup) {
  auto path = credentials_path(lookup);
  return path && process::non_empty_file(*path);
}

}  // namespace acp_client::devin
