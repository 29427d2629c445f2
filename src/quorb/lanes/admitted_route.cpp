/*
 * Matches the route's provider text to a capacity provider and hands JSON building to the
 * adapter's `to_json`.
 */
#include "quorb/lanes/admitted_route.h"

#include <nlohmann/json.hpp>

namespace quorb::task::adapter {

std::optional<pellumbrix_loop::capacity::Provider> AdmittedRoute::provider() const {
  return pellumbrix_loop::capacity::Provider::from_config(route_.provider);
}

Json AdmittedRoute::to_json() const { return adapter::to_json(route_); }

}  // namespace quorb::task::adapter
