// The "--settings" argument: the settings value passed on as it is, or, with
// sandbox settings, the settings object with the sandbox merged into its "sandbox".
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "claude_agent_sdk/options.h"
#include "platform/json_edit.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace claude_agent_sdk::options {
namespace {

// Dotted paths, counted from the top of the sandbox object, at which two arrays are joined, so a
// deny entry in the settings survives a list from the options. An array at another path, such as
// "network.allowedDomains", is replaced.
constexpr std::array<std::string_view, 5> kUnionPaths = {
    "credentials.files", "credentials.envVars", "filesystem.denyRead", "filesystem.denyWrite", "network.deniedDomains"};
// Objects at these paths are taken whole from the overlay, so no key of the settings' object
// lingers beside the new ones.
constexpr std::array<std::string_view, 2> kReplacedWholePaths = {"network.tlsTerminate", "ripgrep"};
constexpr std::array<std::string_view, 3> kSkippedKeys = {"__proto__", "prototype", "constructor"};

template <std::size_t N>
bool sandbox_path_in(std::string_view path, const std::array<std::string_view, N>& paths) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Null for a non-object as well as for a missing key, so lookups can be chained without type
// checks. A member that holds JSON null still gives a pointer, which is why callers test `is_null`
// themselves.
const Json* sandbox_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json* sandbox_member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An unset option writes no key, which leaves the settings' value standing in the merge; an
// explicit false is written and overrides it.
void put_flag(Json& out, const char* key, const std::optional<bool>& value) {
  if (value) out[key] = *value;
}

void put_list(Json& out, const char* key, const std::optional<std::vector<std::string>>& value) {
  if (value) out[key] = *value;
}

// Existing array then the overlay's elements that it does not hold yet.
Json joined_without_repeats(const Json& existing, const Json& overlay) {
  Json out = existing;
  for (const Json& element : overlay) {
    // The search covers `out`, not `existing`, so repeats within the overlay are dropped too:
    // ["a","b"] with ["b","c","c"] gives ["a","b","c"].
    if (std::find(out.begin(), out.end(), element) == out.end()) out.push_back(element);
  }
  return out;
}

// The settings object the sandbox is merged into.
Json settings_base(const std::optional<JsonValue>& settings) {
  if (!settings) return Json::object();
  const Json& value = settings->get();
  if (value.is_object()) return value;
  if (!value.is_string()) return Json::object();
  const std::string& raw = value.get_ref<const std::string&>();
  const std::string_view text = platform::text::trim_white_space(raw);
  // Only text in braces is parsed; other strings, a file path among them, give an empty object.
  // The empty test must come first, since `front` and `back` need a character.
  if (text.empty() || text.front() != '{' || text.back() != '}') return Json::object();
  auto read = platform::json::read_text(raw);
  return read && read->is_object() ? std::move(*read) : Json::object();
}

// File-system rules added by the options outweigh a "disabled" inherited from the
// settings; domain rules turn proxy ports off; an enabled sandbox fails when it
// cannot be made, unless told otherwise. Each decided on what the options say.
void adjust_merged_sandbox(Json& merged, const Json& overlay) {
  const Json* filesystem = sandbox_member(overlay, "filesystem");
  // An empty "filesystem" object already counts as adding rules; null does not.
  bool adds_file_rules = filesystem != nullptr && !filesystem->is_null();
  if (!adds_file_rules) {
    const Json* credentials = sandbox_member(overlay, "credentials");
    const Json* files = credentials ? sandbox_member(*credentials, "files") : nullptr;
    if (files && files->is_array()) {
      // Without a "filesystem" section, one credential file with mode "deny" is enough to count as
      // a file rule.
      adds_file_rules = std::any_of(files->begin(), files->end(), [](const Json& file) {
        const Json* mode = sandbox_member(file, "mode");
        return mode && mode->is_string() && mode->get_ref<const std::string&>() == "deny";
      });
    }
  }
  // The presence of the key decides, whatever its value: options that mention "disabled" keep what
  // the merge gave.
  const bool overlay_says_disabled = filesystem && filesystem->is_object() && filesystem->contains("disabled");
  if (adds_file_rules && !overlay_says_disabled) {
    Json* merged_filesystem = sandbox_member(merged, "filesystem");
    const Json* disabled = merged_filesystem ? sandbox_member(*merged_filesystem, "disabled") : nullptr;
    // Only a true is removed. Settings with {"disabled":true} and options with {"denyRead":["/x"]}
    // end as {"denyRead":["/x"]}.
    if (disabled && disabled->is_boolean() && disabled->get<bool>()) {
      platform::json::swap_remove_member(*merged_filesystem, "disabled");
    }
  }

  const Json* network = sandbox_member(overlay, "network");
  if (network && network->is_object()) {
    const Json* allowed = sandbox_member(*network, "allowedDomains");
    const Json* denied = sandbox_member(*network, "deniedDomains");
    const Json* strict = sandbox_member(*network, "strictAllowlist");
    // An empty "allowedDomains" list counts as a rule, while an empty "deniedDomains" list does
    // not.
    const bool domain_rules = (allowed && !allowed->is_null()) || (denied && denied->is_array() && !denied->empty()) ||
                              (strict && strict->is_boolean() && strict->get<bool>());
    Json* merged_network = sandbox_member(merged, "network");
    if (domain_rules && merged_network && merged_network->is_object()) {
      for (const char* port : {"httpProxyPort", "socksProxyPort"}) {
        const Json* own = sandbox_member(*network, port);
        // A port the options set themselves stays; one inherited from the settings, or given as
        // null, goes.
        if (!own || own->is_null()) platform::json::swap_remove_member(*merged_network, port);
      }
    }
  }

  const Json* enabled = sandbox_member(overlay, "enabled");
  // The test is on `merged`, so a "failIfUnavailable" from either side, even false, is kept.
  if (enabled && enabled->is_boolean() && enabled->get<bool>() && !merged.contains("failIfUnavailable")) {
    merged["failIfUnavailable"] = true;
  }
}

}  // namespace

Json SandboxNetworkConfig::to_json() const {
  Json out = Json::object();
  put_flag(out, "allowLocalBinding", allow_local_binding);
  put_list(out, "allowUnixSockets", allow_unix_sockets);
  put_list(out, "allowedDomains", allowed_domains);
  put_list(out, "deniedDomains", denied_domains);
  put_flag(out, "strictAllowlist", strict_allowlist);
  // Written last, so an extra key with the name of a field above replaces that field's value.
  for (const auto& [key, value] : extra) out[key] = value.get();
  return out;
}

Json SandboxSettings::to_json() const {
  Json out = Json::object();
  put_flag(out, "enabled", enabled);
  put_flag(out, "failIfUnavailable", fail_if_unavailable);
  put_flag(out, "autoAllowBashIfSandboxed", auto_allow_bash_if_sandboxed);
  if (network) out["network"] = network->to_json();
  if (filesystem) out["filesystem"] = filesystem->get();
  if (credentials) out["credentials"] = credentials->get();
  for (const auto& [key, value] : extra) out[key] = value.get();
  return out;
}

namespace {

// The merge into `result` (an object), in place, so that nested objects are never
// copied on the way down.
void merge_sandbox_into(Json& result, const Json& overlay, std::string_view path) {
  // The members sit in a vector; for large objects an index by key keeps the merge
  // linear. Room is made first, so the keys the index points at stay put.
  using Members = Json::object_t;
  using Storage = std::vector<Members::value_type, Members::allocator_type>;
  // Working on the underlying vector lets a new member be appended without the map's own search
  // for the key; `find` below has to rule out a repeat first.
  Storage& members = result.get_ref<Members&>();
  constexpr std::size_t kIndexedFrom = 32;
  // Both sides count: 20 members and 12 overlay keys reach 32 and are indexed, 20 and 11 are
  // scanned.
  const bool indexed = members.size() + overlay.size() >= kIndexedFrom;
  std::unordered_map<std::string_view, std::size_t> index;
  if (indexed) {
    // At most every overlay key is new, so this is room enough. A reallocation would leave the
    // index's views dangling, as short strings keep their characters inside the string object.
    members.reserve(members.size() + overlay.size());
    index.reserve(members.size() + overlay.size());
    for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
  }
  const auto find = [&](const std::string& key) -> Json* {
    if (indexed) {
      const auto found = index.find(key);
      return found == index.end() ? nullptr : &members[found->second].second;
    }
    for (auto& member : members) {
      if (member.first == key) return &member.second;
    }
    return nullptr;
  };

  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    const std::string& key = it.key();
    if (sandbox_path_in(key, kSkippedKeys)) continue;
    Json* existing = find(key);
    if (existing == nullptr) {
      members.emplace_back(key, *it);
      if (indexed) index.emplace(members.back().first, members.size() - 1);
      continue;
    }
    const bool arrays = existing->is_array() && it->is_array();
    const bool objects = existing->is_object() && it->is_object();
    // Scalars, null and values of differing kinds are not combined; the overlay's value wins.
    if (!arrays && !objects) {
      *existing = *it;
      continue;
    }
    // At the top "network" stays "network"; one level down "deniedDomains" becomes
    // "network.deniedDomains", the form the path tables use.
    const std::string key_path = path.empty() ? key : fmt::format("{}.{}", path, key);
    if (arrays && sandbox_path_in(key_path, kUnionPaths)) {
      *existing = joined_without_repeats(*existing, *it);
    } else if (objects && !sandbox_path_in(key_path, kReplacedWholePaths)) {
      // The nested call changes only the members inside `*existing`, so this level's vector and
      // index stay valid.
      merge_sandbox_into(*existing, *it, key_path);
    } else {
      *existing = *it;
    }
  }
}

}  // namespace

// Works on a copy, so `base` is left unchanged. A base that is not an object counts as none, and
// an overlay that is not one adds nothing.
Json merge_sandbox_at(const Json* base, const Json& overlay, std::string_view path) {
  Json result = base && base->is_object() ? *base : Json::object();
  if (overlay.is_object()) merge_sandbox_into(result, overlay, path);
  return result;
}

std::optional<std::string> QueryOptions::settings_argument() const {
  if (!sandbox) {
    if (!settings) return std::nullopt;
    // A string goes out without JSON quotes, so a path or JSON text arrives as the caller wrote
    // it.
    if (settings->get().is_string()) return settings->get().get<std::string>();
    return platform::json::compact(settings->get());
  }
  Json base = settings_base(settings);
  const Json overlay = sandbox->to_json();
  Json merged = merge_sandbox_at(sandbox_member(std::as_const(base), "sandbox"), overlay, "");
  // Has to follow the merge, because it removes values inherited from the settings; `overlay` is
  // still needed to tell those from what the options say.
  adjust_merged_sandbox(merged, overlay);
  base["sandbox"] = std::move(merged);
  return platform::json::compact(base);
}

}  // namespace claude_agent_sdk::options
