#pragma once
// The repository adapter's admitted engine routes: which provider and model a run
// may use, at which effort, through which generation endpoint. A route is a plain
// value that copies deeply; any thread may read it.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace quorb::task::adapter {

struct Route {
  std::string provider;
  std::string model;
  std::optional<std::string> effort;
  std::string generation_endpoint;

  bool operator==(const Route&) const = default;
};

// {"provider", "model", "effort" (null when absent), "generation_endpoint"}.
nlohmann::ordered_json to_json(const Route& route);

}  // namespace quorb::task::adapter
