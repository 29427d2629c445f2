#pragma once
// The OpenCode agent program as this system drives it: where it is, its ACP
// arguments, its data folder and global configuration files (read for the model
// the user configured), OpenCode's model names ("PROVIDER/MODEL"), the run
// configuration with its tool permissions and the environment that carries it, the
// configuration that asks for every tool call, and the data of OpenCode's errors.
// Plain functions without state; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp_client/process.h"

namespace acp_client::opencode {

// OPENCODE_BIN alone when set; otherwise "opencode" on PATH, then in ".opencode/bin"
// and ".local/bin" of the home folder.
std::optional<std::filesystem::path> binary(const process::Lookup& lookup);

// "acp".
std::vector<std::string> arguments();
// "opencode" under XDG_DATA_HOME (absolute only), else under ".local/share" in the
// home folder; none without either.
std::optional<std::filesystem::path> data_dir(const process::Lookup& lookup);
// "opencode.json" and "opencode.jsonc" in "opencode" under XDG_CONFIG_HOME (a
// relative value counts), else under ".config" in the home folder; empty without.
std::vector<std::filesystem::path> config_files(const process::Lookup& lookup);
// The first valid "model" of the configuration files, as written there.
std::optional<std::string> configured_model(const process::Lookup& lookup);

// A model as OpenCode names it.
struct Model {
  std::string provider;  // ASCII letters, digits, '-', '.', '_'
  std::string model;     // not empty, no white space

  // "`{}` is not PROVIDER/MODEL", "`{}` names no OpenCode provider" or "`{}` names
  // no model".
  static std::expected<Model, std::string> parse(std::string_view text);
  // "{provider}/{model}".
  std::string display() const;
  bool operator==(const Model&) const = default;
};

// The permission mode of a run.
enum class Permission { Full, Workspace, Guarded };
namespace permission {
// The value under "permission" in OpenCode's configuration.
nlohmann::ordered_json config(Permission mode);
}  // namespace permission

// {"model", "permission", "share": "disabled", "autoupdate": false}.
nlohmann::ordered_json config(const Model& model, Permission mode);
// OPENCODE_CONFIG_CONTENT (the compact configuration), OPENCODE_DB and
// OPENCODE_DISABLE_AUTOUPDATE "1", in this order.
std::vector<std::pair<std::string, std::string>> environment(const Model& model, Permission mode,
                                                             const std::filesystem::path& database);
// {"*": "ask", "todoread": "allow", "todowrite": "allow", "question": "deny"}.
nlohmann::ordered_json asking_permission();
// The given configuration object (anything else counts as an empty object) with
// "permission" set to `asking_permission`, as compact JSON.
std::string asking_config(const std::optional<std::string>& config);
// Whether the reported model is exactly the model's display form.
bool admits(const Model& model, std::optional<std::string_view> reported);

// The data of an OpenCode error as this system reads it.
struct RefusalData {
  std::optional<std::string> error_name;

  static std::optional<RefusalData> parse(const std::optional<nlohmann::ordered_json>& data);
};

}  // namespace acp_client::opencode
