#pragma once
// The Devin agent program as the rest of the system finds it: its program and
// whether the user has signed in (Devin's credentials file is present and not
// empty; its content is never read). Pure lookups; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp_client/process.h"

namespace acp_client::devin {

// DEVIN_BIN alone when set; otherwise "devin" on PATH, then ".local/bin/devin" in
// the home folder.
std::optional<std::filesystem::path> binary(const process::Lookup& lookup);
// "devin/credentials.toml" under XDG_DATA_HOME (a relative value counts too), else
// under ".local/share" in the home folder; none without either.
std::optional<std::filesystem::path> credentials_path(const process::Lookup& lookup);
bool signed_in(const process::Lookup& lookup);

// The key of the client metadata that marks the sessions this system's engine
// opens; Devin keeps it in a session's stored metadata under "client_meta".
inline constexpr std::string_view engine_marker_key = "velquarine.com/engine";

// "acp", then "--model" and the model unless it is exactly "default".
std::vector<std::string> arguments(std::string_view model);
// "devin/config.json" under XDG_CONFIG_HOME (absolute only), else under ".config"
// in the home folder; none without either.
std::optional<std::filesystem::path> config_path(const process::Lookup& lookup);
// Puts "--config" and the path (as text) in front of the arguments.
void add_config(std::vector<std::string>& arguments, const std::filesystem::path& path);
// The configuration to hand to Devin: the existing file's object (anything else
// counts as an empty object) with one more pre-tool hook group that runs
// `command` with `timeout`.
nlohmann::ordered_json hooked_config(const std::optional<std::string>& existing, std::string_view command,
                                     std::uint64_t timeout);
// One pre-tool hook group: {"hooks": [{"type": "command", "command", "timeout"}]},
// with no matcher, so it runs before every tool.
nlohmann::ordered_json hook_group(std::string_view command, std::uint64_t timeout);
// {engine_marker_key: engine}.
nlohmann::ordered_json engine_meta(std::string_view engine);

// The params of Devin's turn-statistics notice.
struct Dimension {
  std::string uid;
  std::optional<std::string> label;
  std::string kind_type;
  // The kind's value when it is a JSON number, as a float.
  std::optional<double> number;
};
struct TurnStats {
  std::optional<std::string> session_id;
  std::vector<Dimension> dimensions;

  // None when `params` is not a readable record.
  static std::optional<TurnStats> parse(const nlohmann::ordered_json& params);
  // uid to value of the dimensions whose value is a number; a later uid wins.
  std::map<std::string, double> numbers() const;
};

}  // namespace acp_client::devin
