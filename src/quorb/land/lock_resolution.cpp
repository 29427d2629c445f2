// Cargo lock files and the resolution of a change's packages through them.
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 0
#endif
#ifndef TOML_SHARED_LIB
#define TOML_SHARED_LIB 1
#endif
#include "quorb/land/lock_resolution.h"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/record.h"

namespace quorb::task::landing::lock_resolution {

namespace {

using Json = nlohmann::ordered_json;

// The TOML value as the record reader's messages describe a found value.
Json lock_found(const toml::node& node) {
  if (auto text = node.as_string()) return Json(text->get());
  if (auto integer = node.as_integer()) return Json(integer->get());
  if (auto number = node.as_floating_point()) return Json(number->get());
  if (auto flag = node.as_boolean()) return Json(flag->get());
  if (node.is_array()) return Json::array();
  if (node.is_table()) return Json::object();
  return Json(std::string(node.is_date() || node.is_time() || node.is_date_time() ? "date-time" : ""));
}

std::string lock_wrong(const toml::node& node, std::string_view expected) {
  return platform::record::invalid_type(lock_found(node), expected);
}

std::expected<std::string, std::string> lock_string(const toml::table& table, std::string_view key, bool required) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    if (required) return std::unexpected(platform::record::missing_field(key));
    return std::string();
  }
  auto text = node->as_string();
  if (text == nullptr) return std::unexpected(lock_wrong(*node, "a string"));
  return text->get();
}

std::expected<std::optional<std::string>, std::string> lock_optional_string(const toml::table& table,
                                                                            std::string_view key) {
  if (table.get(key) == nullptr) return std::optional<std::string>();
  auto text = lock_string(table, key, true);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<Package, std::string> lock_package(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(lock_wrong(node, "struct Package"));
  Package out;
  auto name = lock_string(*table, "name", true);
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto version = lock_string(*table, "version", true);
  if (!version) return std::unexpected(std::move(version.error()));
  out.version = std::move(*version);
  auto source = lock_optional_string(*table, "source");
  if (!source) return std::unexpected(std::move(source.error()));
  out.source = std::move(*source);
  auto checksum = lock_optional_string(*table, "checksum");
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  out.checksum = std::move(*checksum);
  if (const toml::node* dependencies = table->get("dependencies")) {
    const toml::array* list = dependencies->as_array();
    if (list == nullptr) return std::unexpected(lock_wrong(*dependencies, "a sequence"));
    out.dependencies.reserve(list->size());
    for (const toml::node& entry : *list) {
      auto text = entry.as_string();
      if (text == nullptr) return std::unexpected(lock_wrong(entry, "a string"));
      out.dependencies.push_back(text->get());
    }
  }
  return out;
}

// Appends a field so that no two different field lists render alike: its length,
// ":" and its bytes, or "-" when it is absent.
void lock_render_field(std::string& out, const std::string* field) {
  if (field == nullptr) {
    out += '-';
    return;
  }
  out += std::to_string(field->size());
  out += ':';
  out += *field;
}

std::string lock_identity(const Package& package) {
  std::string out;
  lock_render_field(out, &package.name);
  lock_render_field(out, &package.version);
  lock_render_field(out, package.source ? &*package.source : nullptr);
  return out;
}

// The positions among `candidates` that match the reference.
std::vector<std::size_t> lock_filter(const Lock& lock, std::span<const std::size_t> candidates,
                                     const Reference& reference) {
  std::vector<std::size_t> out;
  for (std::size_t at : candidates) {
    const Package& package = (*lock.package)[at];
    if (package.name != reference.name) continue;
    if (reference.version && package.version != *reference.version) continue;
    if (reference.source && package.source != reference.source) continue;
    out.push_back(at);
  }
  return out;
}

std::vector<std::size_t> lock_positions(const Lock& lock) {
  std::vector<std::size_t> all(lock.package ? lock.package->size() : 0);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

}  // namespace

std::expected<Lock, std::string> read(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(std::string(error.description()));
  }
  Lock out;
  const toml::node* version = table.get("version");
  if (version == nullptr) return std::unexpected(platform::record::missing_field("version"));
  auto integer = version->as_integer();
  if (integer == nullptr) return std::unexpected(lock_wrong(*version, "u32"));
  if (integer->get() < 0 || integer->get() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(platform::record::invalid_value(Json(integer->get()), "u32"));
  out.version = static_cast<std::uint32_t>(integer->get());
  if (const toml::node* packages = table.get("package")) {
    const toml::array* list = packages->as_array();
    if (list == nullptr) return std::unexpected(lock_wrong(*packages, "a sequence"));
    std::vector<Package> read_packages;
    read_packages.reserve(list->size());
    for (const toml::node& node : *list) {
      auto package = lock_package(node);
      if (!package) return std::unexpected(std::move(package.error()));
      read_packages.push_back(std::move(*package));
    }
    out.package = std::move(read_packages);
  }
  return out;
}

std::optional<Reference> reference(std::string_view entry) {
  Reference out;
  const std::size_t first = entry.find(' ');
  out.name = std::string(entry.substr(0, first));
  if (first == std::string_view::npos) return out;
  const std::string_view after = entry.substr(first + 1);
  const std::size_t second = after.find(' ');
  out.version = std::string(after.substr(0, second));
  if (second == std::string_view::npos) return out;
  const std::string_view rest = after.substr(second + 1);
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
  out.source = std::string(rest.substr(1, rest.size() - 2));
  return out;
}

std::vector<std::size_t> members(const Lock& lock, std::string_view name) {
  std::vector<std::size_t> out;
  if (!lock.package) return out;
  for (std::size_t i = 0; i < lock.package->size(); ++i) {
    const Package& package = (*lock.package)[i];
    if (package.name == name && !package.source) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> matching(const Lock& lock, const Reference& reference) {
  if (!lock.package) return {};
  return lock_filter(lock, lock_positions(lock), reference);
}

std::optional<std::set<std::string>> resolve(std::string_view lock_text, std::span<const std::string> packages) {
  auto lock = read(lock_text);
  if (!lock || (lock->version != 3 && lock->version != 4) || !lock->package) return std::nullopt;
  const std::vector<Package>& all = *lock->package;

  std::vector<std::string> identities;
  identities.reserve(all.size());
  std::unordered_set<std::string_view> seen;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < all.size(); ++i) {
    identities.push_back(lock_identity(all[i]));
    by_name[all[i].name].push_back(i);
  }
  for (const std::string& identity : identities)
    if (!seen.insert(identity).second) return std::nullopt;

  std::vector<std::size_t> stack;
  for (const std::string& name : packages) {
    auto found = members(*lock, name);
    if (found.size() != 1) return std::nullopt;
    stack.push_back(found.front());
  }

  static const std::vector<std::size_t> none;
  std::vector<bool> visited(all.size(), false);
  std::set<std::string> out;
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    if (visited[at]) continue;
    visited[at] = true;
    std::set<std::string_view> resolved;
    for (const std::string& entry : all[at].dependencies) {
      auto wanted = reference(entry);
      if (!wanted) return std::nullopt;
      auto named = by_name.find(wanted->name);
      const auto matched = lock_filter(*lock, named == by_name.end() ? none : named->second, *wanted);
      if (matched.size() != 1) return std::nullopt;
      resolved.insert(identities[matched.front()]);
      stack.push_back(matched.front());
    }
    std::string rendered = identities[at];
    lock_render_field(rendered, all[at].checksum ? &*all[at].checksum : nullptr);
    rendered += std::to_string(resolved.size());
    for (std::string_view identity : resolved) {
      rendered += '|';
      rendered += identity;
    }
    out.insert(std::move(rendered));
  }
  return out;
}

}  // namespace quorb::task::landing::lock_resolution
