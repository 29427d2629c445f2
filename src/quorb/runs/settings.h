#pragma once
// This computer's settings file: which coding agents Quorb may use and in which
// order, which are turned off, and a few limits. The file is
// `~/.velquarine/settings.json`, or the one VELQUARINE_SETTINGS names; the system
// only reads it. An absent file gives the defaults; any other problem fails the load
// with one of three sentences ("cannot read the settings in {}", "the settings in
// {} are not valid: {}", "the settings in {} have schema `{}`, not `{}`").
//
// An agent choice (`Choice`) is one entry of the Quorb section's `providers`:
// `PROVIDER`, `PROVIDER:MODEL`, or the route form `PROVIDER/ENGINE:MODEL`; it becomes
// an autostart route. `Quorb::routes_with` gives the routes to start on, in order.
//
// Loading reads the file afresh each time and caches nothing; everything else is
// a pure function of the values. Any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model_access/model_access.h"
#include "quorb/runs/autostart.h"
#include "quorb/runs/error.h"
#include "quorb_boundary/privacy.h"
#include "quorb_lease/placement.h"

namespace quorb::task::settings {

using Json = nlohmann::ordered_json;
using Provider = pellumbrix_loop::capacity::Provider;

inline constexpr std::string_view schema_v1 = "velquarine.settings.v1";
inline constexpr std::size_t max_providers = 5;
// The largest settings file read.
inline constexpr std::size_t max_settings_bytes = 1'048'576;

enum class Start { at_once, ask_first };

struct Choice {
  Provider provider;
  std::optional<std::string> model;
  std::optional<autostart::RouteEngine> engine;

  // Parses the plain or the route form; the failure is a sentence.
  static std::expected<Choice, std::string> parse(std::string_view text);
  // "PROVIDER", "PROVIDER:MODEL" or "PROVIDER/ENGINE:MODEL".
  std::string display() const;
  // The route, the agent's default model standing in for a missing one.
  std::expected<autostart::Route, quorb::runs::Error> route() const;

  bool operator==(const Choice&) const = default;
};

// The default model of an agent; none for opencode (and vertex).
std::optional<std::string_view> default_model(Provider provider);

struct Quorb {
  std::vector<Choice> providers;
  std::vector<Provider> disabled;
  Start start = Start::at_once;
  std::optional<std::uint8_t> usage_threshold_percent = 90;
  std::vector<std::string> projects;
  // Places every agent's sandbox is given beside its work, read-only and writable:
  // absolute paths, or "~/" and a path in the home.
  std::vector<std::string> agent_reads;
  std::vector<std::string> agent_writes;
  autostart::Access access = autostart::Access::full;
  std::optional<std::uint8_t> shadow_percent;
  std::optional<std::uint64_t> shadow_budget_cents;
  autostart::ClaudeRuns claude = autostart::ClaudeRuns::session;
  autostart::CodexRuns codex = autostart::CodexRuns::loop;
  std::optional<std::uint64_t> slot_cap_gb;
  std::optional<std::uint64_t> slot_free_gb;
  std::optional<std::uint64_t> build_leases;
  // Where each class of heavy work runs; the empty policy when absent.
  quorb_lease::placement::Policy placement;

  // `Invalid` with the rule the section breaks.
  std::expected<void, quorb::runs::Error> validate() const;
  // `agent_reads` (false) and `agent_writes` (true) as paths, "~/" standing for
  // `home`, each in its lexically normal form without the separators after it.
  std::vector<std::pair<std::filesystem::path, bool>> agent_places(const std::filesystem::path& home) const;
  std::vector<Choice> choices_with(const std::optional<std::string>& opencode_model) const;
  std::expected<std::vector<autostart::Route>, quorb::runs::Error> routes_with(
      const std::optional<std::string>& opencode_model) const;
};

struct Models {
  model_access::Mode payer = model_access::Mode::ours;
};

struct Settings {
  std::string schema = std::string(schema_v1);
  Quorb quorb;
  Models models;

  static Settings defaults();
  // `Io` when the file cannot be read, `Malformed` when it is not valid or has
  // another schema.
  static std::expected<Settings, quorb::runs::Error> load(const std::filesystem::path& path);
  // The same from the file's bytes; `path` only names the file in messages.
  static std::expected<Settings, quorb::runs::Error> parse(std::string_view bytes, const std::filesystem::path& path);
};

// VELQUARINE_SETTINGS when set and not empty, else ".velquarine/settings.json" in
// the home folder (or the current folder without one).
std::filesystem::path path();

// What the person's settings give every agent beside its work, and every check on
// its work as well, as the run's sandbox takes them: the places of `agent_reads`
// and `agent_writes` of the settings at `path()` in the user's folder; none where
// the settings cannot be read, with why (for the run's record).
struct AgentPlaces {
  std::vector<quorb_boundary::privacy::Allowed> places;
  std::optional<std::string> problem;
};
AgentPlaces agent_places();

// The model OpenCode's own configuration names, if any.
std::optional<std::string> opencode_model();

}  // namespace quorb::task::settings
