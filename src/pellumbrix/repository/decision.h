#pragma once
// The decision input of a repository run: the decision client with the door and
// model it was resolved for, or the reason why the run has none. The client is a
// shared handle; copies share one client.
#include <string>
#include <variant>

#include "orwick/client.h"

namespace pellumbrix::repository {

struct DecisionClient {
  orwick::client::Client client;
  std::string door;
  std::string model;
};
using Decision = std::variant<DecisionClient, std::string>;

}  // namespace pellumbrix::repository
