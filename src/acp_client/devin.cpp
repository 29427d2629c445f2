/*
 * Locates the `devin` program and its per-user files, prepares its arguments and configuration,
 * and reads the turn statistics it reports. Paths are worked out from the `lookup` the caller
 * passes in, and an empty result means that no base folder was found. The configuration is built
 * purely as JSON: `hooked_config` merges the group made by `hook_group` into existing text and
 * returns the result for the caller to store. Statistics go from `TurnStats::parse` through the
 * nested field readers into a struct, which `numbers` then flattens into a map.
 */
#include "acp_client/devin.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "acp_client/wire.h"
#include "platform/record.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace acp_client::devin {

std::optional<std::filesystem::path> binary(const process::Lookup& lookup) {
  static constexpr std::string_view home_candidates[] = {".local/bin/devin"};
  return process::find_program(lookup, "DEVIN_BIN", "devin", home_candidates);
}

// With XDG_DATA_HOME set to `/data` the result is `/data/devin/credentials.toml`. Without it, a
// home of `/home/u` gives `/home/u/.local/share/devin/credentials.toml`.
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

// Goes by the credentials file alone; its content is not read here.
bool signed_in(const process::Lookup& lookup) {
  auto path = credentials_path(lookup);
  return path && process::non_empty_file(*path);
}

std::vector<std::string> arguments(std::string_view model) {
  std::vector<std::string> out{"acp"};
  // For "default" the option is left out, so the program chooses its own model. A model `m` gives
  // `acp --model m`.
  if (model != "default") {
    out.emplace_back("--model");
    out.emplace_back(model);
  }
  return out;
}

std::optional<std::filesystem::path> config_path(const process::Lookup& lookup) {
  std::filesystem::path base;
  auto config = user_home::explicit_value(lookup("XDG_CONFIG_HOME"));
  // A relative value is passed over in favour of the home folder, as the XDG base directory rules
  // ask.
  if (config && std::filesystem::path(*config).is_absolute()) {
    base = *config;
  } else if (auto home = process::home_folder(lookup)) {
    base = *home / ".config";
  } else {
    return std::nullopt;
  }
  return base / "devin" / "config.json";
}

// Goes in front of what is already there, so the option precedes the subcommand: `acp` becomes
// `--config <path> acp`.
void add_config(std::vector<std::string>& arguments, const std::filesystem::path& path) {
  arguments.insert(arguments.begin(), {"--config", platform::text::path_text(path)});
}

nlohmann::ordered_json hooked_config(const std::optional<std::string>& existing, std::string_view command,
                                     std::uint64_t timeout) {
  using Json = nlohmann::ordered_json;
  Json config = Json::object();
  if (existing) {
    // Missing text, text that does not parse and JSON that is not an object all start from an
    // empty object. Otherwise the existing settings are carried over.
    if (auto parsed = wire::read_json(*existing); parsed && parsed->is_object()) config = wire::folded(*parsed);
  }
  Json group = hook_group(command, timeout);
  auto hooks = config.find("hooks");
  if (hooks == config.end() || !hooks->is_object()) {
    config["hooks"] = Json::object();
    // Looked up again because inserting into an ordered object may move its storage and invalidate
    // the earlier iterator.
    hooks = config.find("hooks");
  }
  auto pre = hooks->find("PreToolUse");
  if (pre != hooks->end() && pre->is_array()) {
    // Appended behind the groups already present, which stay in force. Nothing checks for an equal
    // group, so feeding the result back in adds a second one.
    pre->push_back(std::move(group));
  } else {
    (*hooks)["PreToolUse"] = Json::array({std::move(group)});
  }
  return config;
}

// For command `c` and timeout 5 the group is
// `{"hooks":[{"type":"command","command":"c","timeout":5}]}`.
nlohmann::ordered_json hook_group(std::string_view command, std::uint64_t timeout) {
  using Json = nlohmann::ordered_json;
  Json entry = Json::object();
  entry["type"] = "command";
  entry["command"] = std::string(command);
  entry["timeout"] = timeout;
  Json group = Json::object();
  group["hooks"] = Json::array({std::move(entry)});
  return group;
}

nlohmann::ordered_json engine_meta(std::string_view engine) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta[std::string(engine_marker_key)] = std::string(engine);
  return meta;
}

namespace turn_stats_reading {

using Json = nlohmann::ordered_json;
namespace record = platform::record;

// The field holds a reference to `out`, so it must be used while that variable is alive.
record::Field maybe_text(std::string_view name, std::optional<std::string>& out) {
  return {name, record::Presence::Default, [&out](const Json& v) { return record::read_value(v, out); }};
}

record::Result<Dimension> read_dimension(const Json& v) {
  Dimension out;
  auto read_kind = [&out](const Json& kind) -> record::Result<void> {
    // Points into `kind` and is used only before this reader returns. It is set because the field
    // is required, so a successful read has visited it.
    const Json* value = nullptr;
    auto r = record::read(kind, {"DimensionKind", true, false, 0},
                          {record::required("type", out.kind_type),
                           {"value", record::Presence::Required, [&value](const Json& x) -> record::Result<void> {
                              value = &x;
                              return {};
                            }}});
    if (!r) return r;
    // A value of another type leaves `number` empty and does not fail the dimension.
    if (value->is_number()) out.number = value->get<double>();
    return {};
  };
  auto r = record::read(v, {"Dimension", true, false, 0},
                        {record::required("uid", out.uid),
                         maybe_text("label", out.label),
                         {"kind", record::Presence::Required, read_kind}});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace turn_stats_reading

std::optional<TurnStats> TurnStats::parse(const nlohmann::ordered_json& params) {
  namespace t = turn_stats_reading;
  TurnStats out;
  auto r = platform::record::read(
      params, {"TurnStats", true, false, 0},
      {t::maybe_text("sessionId", out.session_id),
       platform::record::defaulted("responseDimensions", out.dimensions, [](const nlohmann::ordered_json& x) {
         return platform::record::list<Dimension>(x, t::read_dimension);
       })});
  // A failed read discards the partly filled struct.
  if (!r) return std::nullopt;
  return out;
}

std::map<std::string, double> TurnStats::numbers() const {
  std::map<std::string, double> out;
  for (const auto& dimension : dimensions) {
    // Dimensions without a number are skipped, and for a repeated `uid` the last number wins:
    // `a`=1, `a` without a number, `a`=3 gives `a`=3.
    if (dimension.number) out[dimension.uid] = *dimension.number;
  }
  return out;
}

}  // namespace acp_client::devin
