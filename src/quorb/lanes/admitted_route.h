#pragma once
// The repository adapter's route as the failover generator holds it: the route's
// provider text names a capacity provider exactly (case-sensitive) or none, and
// its model and JSON form (the journal notes carry it) are the route's own. It
// lives here, above both the task records and the step loop, so that the step
// loop's failover knows routes only by its `Admitted` trait.
//
// Plain data, never changed after it is made; any thread may read it.
#include <optional>
#include <string>
#include <utility>

#include "pellumbrix_loop/capacity.h"
#include "pellumbrix_loop/failover.h"
#include "quorb/task/adapter.h"

namespace quorb::task::adapter {

class AdmittedRoute final : public pellumbrix_loop::failover::Admitted {
 public:
  explicit AdmittedRoute(Route route) : route_(std::move(route)) {}

  std::optional<pellumbrix_loop::capacity::Provider> provider() const override;
  std::string model() const override { return route_.model; }
  Json to_json() const override;
  const Route& route() const { return route_; }

 private:
  Route route_;
};

}  // namespace quorb::task::adapter
