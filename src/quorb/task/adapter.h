#pragma once
// The repository adapter configuration: how one repository run of a Quorb task
// works. Which provider and model the engine drives first (the primary `Route`),
// which routes it may switch to after a usage or rate-limit refusal (the
// fallbacks, at most 4), which decision service it asks, how much of this computer
// host commands reach (`Access`), whether commands run in per-command containers
// (a container profile), and how a continued agent session starts.
//
// `Configuration::validate` applies the configuration's rules in order and reports
// the first that fails as `InvalidCommand` with its sentence (a container
// profile's own error passes unchanged). `routes` is the failover order, primary
// first; `admits_model` says whether a model name is one the configuration may
// run; `capabilities` is the statement that admission records.
//
// Reading is closed (unknown, repeated and missing required members refused;
// defaults as documented per member); writing gives the members in declaration
// order, with `effort`, `dollar_limit_micros` and `expected_controller_digest`
// written as null when absent and `max_steps`, `container`, `fallbacks` (empty),
// `access` ("boundary"), `zembrel_seat` and `session` left out when absent.
//
// Plain data, cloned where held and never changed after validation; every function
// is pure and any thread may call it. The failover generator's view of a route
// (its capacity provider) is `AdmittedRoute` (quorb/lanes/admitted_route.h).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/task/adapter/container.h"
#include "quorb/task/error.h"
#include "route_contract/session/control.h"

namespace quorb::task::adapter {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view configuration_schema = "velquarine.pellumbrix.repository-config.v1";

struct Route {
  std::string provider;
  std::string model;
  std::optional<std::string> effort;
  std::string generation_endpoint;

  bool operator==(const Route&) const = default;
};

// {"provider", "model", "effort" (null when absent), "generation_endpoint"}.
Json to_json(const Route& route);
Read<Route> route_from_json(const Json& value);

// How much of this computer host commands may reach.
enum class Access { boundary, toolchains, full };
std::string_view to_string(Access access);  // "boundary", "toolchains", "full"
Read<Access> access_from_json(const Json& value);

struct Configuration {
  std::string schema;
  std::string provider;
  std::string model;
  std::optional<std::string> effort;
  std::string generation_endpoint;
  std::string decision_endpoint;
  std::string decision_model;
  std::optional<std::uint64_t> max_steps;
  bool acceptance = false;
  std::string route;
  std::string knowledge;
  std::optional<std::uint64_t> dollar_limit_micros;
  std::optional<std::string> expected_controller_digest;
  std::optional<container::Profile> container;
  std::vector<Route> fallbacks;
  Access access = Access::boundary;
  std::optional<std::string> zembrel_seat;
  std::optional<route_contract::session::control::Start> session;

  Result<void> validate() const;
  Route primary() const;
  std::vector<Route> routes() const;
  bool admits_model(std::string_view model) const;
  Json capabilities() const;

  bool operator==(const Configuration&) const = default;
  Json to_json() const;
  std::string compact() const;
  std::string pretty() const;
  static Read<Configuration> from_json(const Json& value);
};

}  // namespace quorb::task::adapter
