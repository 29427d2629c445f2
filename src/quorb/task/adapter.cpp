/*
 * Turns a route into a JSON object whose members keep insertion order, with an absent effort
 * written as null rather than left out.
 */
#include "quorb/task/adapter.h"

#include <nlohmann/json.hpp>

namespace quorb::task::adapter {

nlohmann::ordered_json to_json(const Route& route) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["provider"] = route.provider;
  out["model"] = route.model;
  out["effort"] = route.effort ? nlohmann::ordered_json(*route.effort) : nlohmann::ordered_json(nullptr);
  out["generation_endpoint"] = route.generation_endpoint;
  return out;
}

}  // namespace quorb::task::adapter
