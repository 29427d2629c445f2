#pragma once
// A capability manifest: one JSON file joining a capability definition (the own
// contract format) and a host binding that says how this machine finds, checks and
// runs the capability's program. `Manifest::parse` reads the file's bytes into a
// validated record or gives one message; it does no I/O and keeps no state.
// `executor_document` writes the file of a built-in executor. Pure; any thread.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nostr::cap {
struct Definition;
}

namespace capability {

// 1 to 64 bytes of [a-z0-9_-], starting with a letter or digit.
bool is_slug(std::string_view text);

}  // namespace capability

namespace capability::manifest {

using Message = std::string;

struct Detect {
  std::string binary;
  std::vector<std::string> version;
  std::optional<std::vector<std::string>> probe;
  bool operator==(const Detect&) const = default;
};

struct WorkspaceProbe {
  std::vector<std::string> argv;
  std::vector<std::string> accepts;
  std::string note;
  bool operator==(const WorkspaceProbe&) const = default;
};

struct Refusal {
  std::string name;
  std::string match;
  std::string explanation;
  bool operator==(const Refusal&) const = default;
};

struct Manifest {
  std::string slug;
  std::string id;
  std::string profile;
  std::string name;
  std::string summary;
  std::string transport;
  Detect detect;
  std::vector<std::string> claims_enforced;
  std::vector<std::string> claims_not_enforced;
  std::string cost;
  std::vector<std::string> isolation;
  std::vector<std::string> invoke;
  std::vector<std::string> invoke_writing;
  std::vector<Refusal> refuses;
  std::optional<WorkspaceProbe> workspace_probe;
  std::optional<std::uint32_t> concurrent_max;
  std::uint32_t format_version = 1;
  bool sees_repository = false;

  static std::expected<Manifest, Message> parse(std::string_view bytes);
  std::expected<void, Message> validate() const;
  std::expected<void, Message> check_argv(const std::vector<std::string>& argv, std::string_view label) const;
  std::expected<void, Message> check_claims() const;
  // The transport is the relay one, or the profile native or plugin: no program here.
  bool remote_like() const;
};

std::expected<Manifest, Message> manifest_from(const nostr::cap::Definition& definition,
                                               const nlohmann::ordered_json& binding);
// "expected an array of strings" for anything else.
std::expected<std::vector<std::string>, Message> strings(const nlohmann::ordered_json& value);

// The capability file of a built-in executor.
nlohmann::ordered_json executor_document(std::string_view slug, std::string_view binary,
                                         const std::vector<std::string>& version,
                                         const nlohmann::ordered_json& binding);

}  // namespace capability::manifest
