/*
 * Turns a model and a permission mode into the environment of an OpenCode run, and finds the
 * program, its folders and the model the user configured. Model names pass through `Model::parse`,
 * whether they come from a caller or from a configuration file, and `display` joins the parts
 * again for the configuration and for `admits`. `environment` calls `config`, which calls
 * `permission::config`; `asking_config` is a separate way that starts from an existing
 * configuration text and replaces its permissions. The functions share no state.
 */
#include "acp_client/opencode.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "acp_client/wire.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace acp_client::opencode {

using Json = nlohmann::ordered_json;

std::optional<std::filesystem::path> binary(const process::Lookup& lookup) {
  static constexpr std::string_view home_candidates[] = {".opencode/bin/opencode", ".local/bin/opencode"};
  return process::find_program(lookup, "OPENCODE_BIN", "opencode", home_candidates);
}

std::vector<std::string> arguments() { return {"acp"}; }

std::optional<std::filesystem::path> data_dir(const process::Lookup& lookup) {
  std::filesystem::path base;
  auto data = user_home::explicit_value(lookup("XDG_DATA_HOME"));
  // A relative XDG_DATA_HOME is ignored and the home folder is tried instead, whereas
  // `config_files` accepts a relative XDG_CONFIG_HOME.
  if (data && std::filesystem::path(*data).is_absolute()) {
    base = *data;
  } else if (auto home = process::home_folder(lookup)) {
    base = *home / ".local/share";
  } else {
    return std::nullopt;
  }
  return base / "opencode";
}

std::vector<std::filesystem::path> config_files(const process::Lookup& lookup) {
  std::filesystem::path folder;
  if (auto config = user_home::explicit_value(lookup("XDG_CONFIG_HOME"))) {
    folder = std::filesystem::path(*config) / "opencode";
  } else if (auto home = process::home_folder(lookup)) {
    folder = *home / ".config" / "opencode";
  } else {
    return {};
  }
  // The order is a precedence: `configured_model` stops at the first file with a valid model, so
  // "opencode.json" wins over "opencode.jsonc".
  return {folder / "opencode.json", folder / "opencode.jsonc"};
}

namespace opencode_reading {

// A record of one optional text member, read by position as well.
std::optional<std::optional<std::string>> one_text(const Json& value, std::string_view record_name,
                                                   std::string_view key) {
  // The two levels of optional keep two cases apart: the outer one is none when the value is not a
  // readable record, the inner one is none when the record reads well but gives no text for the
  // key.
  std::optional<std::string> out;
  auto r = platform::record::read(value, {record_name, true, false, 0},
                                  {{key, platform::record::Presence::Default,
                                    [&out](const Json& v) { return platform::record::read_value(v, out); }}});
  if (!r) return std::nullopt;
  return out;
}

// The bound on a configuration file read whole.
constexpr std::size_t config_file_limit = 16 * 1024 * 1024;

}  // namespace opencode_reading

std::optional<std::string> configured_model(const process::Lookup& lookup) {
  // A file that cannot be read, does not parse, or has no valid model is skipped without a report,
  // so a broken first file does not hide a good second one.
  for (const auto& path : config_files(lookup)) {
    auto bytes = platform::files::read_file(path, opencode_reading::config_file_limit, platform::files::Links::follow,
                                            platform::files::Wipe::never);
    if (!bytes) continue;
    auto parsed = wire::read_json(*bytes);
    if (!parsed) continue;
    auto configured = opencode_reading::one_text(*parsed, "Configured", "model");
    if (!configured || !*configured) continue;
    // The parse serves only as a check; its result is dropped and the text itself is returned.
    if (!Model::parse(**configured)) continue;
    return std::move(**configured);
  }
  return std::nullopt;
}

std::expected<Model, std::string> Model::parse(std::string_view text) {
  // The name goes into JSON and the agent's environment as text: bytes that are not
  // UTF-8 name no model, and the messages show them replaced.
  const std::string shown = platform::text::utf8_lossy(text);
  // The first slash divides the name and later ones stay in the model: "a/b/c" has provider "a"
  // and model "b/c".
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(fmt::format("`{}` is not PROVIDER/MODEL", shown));
  const std::string_view provider = text.substr(0, slash);
  const std::string_view model = text.substr(slash + 1);
  auto provider_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  };
  // The test for empty is needed because `all_of` is true for an empty range, which would let
  // "/model" through.
  if (provider.empty() || !std::all_of(provider.begin(), provider.end(), provider_char)) {
    return std::unexpected(fmt::format("`{}` names no OpenCode provider", shown));
  }
  // Text that is not UTF-8 sets `blank` at once, so the loop below never decodes malformed bytes.
  // It looks at whole code points, not bytes, and one white-space character anywhere rejects the
  // name.
  bool blank = model.empty() || !platform::text::is_utf8(model);
  for (std::string_view rest = model; !rest.empty() && !blank;) {
    const auto [code_point, length] = platform::text::decode(rest);
    if (platform::text::is_white_space(code_point)) blank = true;
    rest.remove_prefix(length);
  }
  if (blank) return std::unexpected(fmt::format("`{}` names no model", shown));
  return Model{std::string(provider), std::string(model)};
}

std::string Model::display() const { return fmt::format("{}/{}", provider, model); }

Json permission::config(Permission mode) {
  // Full access is the bare string "allow"; the other modes give an object with a rule per tool.
  if (mode == Permission::Full) return "allow";
  Json out = Json::object();
  if (mode == Permission::Workspace) {
    out["*"] = "allow";
    out["external_directory"] = "deny";
    return out;
  }
  // The fallback "*" is written first, and ordered JSON keeps that order in the output. A tool not
  // named below, such as a shell, falls under "ask".
  out["*"] = "ask";
  for (const char* tool : {"read", "edit", "glob", "grep", "list", "lsp", "todoread", "todowrite"}) out[tool] = "allow";
  out["external_directory"] = "deny";
  out["question"] = "deny";
  return out;
}

Json config(const Model& model, Permission mode) {
  Json out = Json::object();
  out["model"] = model.display();
  out["permission"] = permission::config(mode);
  out["share"] = "disabled";
  out["autoupdate"] = false;
  return out;
}

std::vector<std::pair<std::string, std::string>> environment(const Model& model, Permission mode,
                                                             const std::filesystem::path& database) {
  // The configuration travels as text inside a variable, so a run needs no configuration file of
  // its own. Updates are turned off both in that text and by the separate variable.
  return {{"OPENCODE_CONFIG_CONTENT", platform::json::compact(config(model, mode))},
          {"OPENCODE_DB", platform::text::path_text(database)},
          {"OPENCODE_DISABLE_AUTOUPDATE", "1"}};
}

Json asking_permission() {
  Json out = Json::object();
  // Stricter than the Guarded mode: reading, editing and searching are asked about here as well,
  // and outside directories have no rule of their own, so they fall under "*".
  out["*"] = "ask";
  out["todoread"] = "allow";
  out["todowrite"] = "allow";
  out["question"] = "deny";
  return out;
}

std::string asking_config(const std::optional<std::string>& config_text) {
  Json config = Json::object();
  if (config_text) {
    // Text that does not parse, or parses to something other than an object, leaves the empty
    // object in place and is not reported as an error.
    if (auto parsed = wire::read_json(*config_text); parsed && parsed->is_object()) config = wire::folded(*parsed);
  }
  // The assignment replaces the whole "permission" value, so no rule from the given text survives
  // beside the asking ones; other keys stay.
  config["permission"] = asking_permission();
  return platform::json::compact(config);
}

bool admits(const Model& model, std::optional<std::string_view> reported) {
  // No model name is exempt from the comparison, and an agent that reports nothing is not
  // admitted.
  return reported && *reported == model.display();
}

std::optional<RefusalData> RefusalData::parse(const std::optional<Json>& data) {
  if (!data) return std::nullopt;
  auto name = opencode_reading::one_text(*data, "RefusalData", "errorName");
  // None means there is no data or it is not a readable record. A readable record without
  // "errorName" still gives a `RefusalData`, with `error_name` empty.
  if (!name) return std::nullopt;
  return RefusalData{std::move(*name)};
}

}  // namespace acp_client::opencode
