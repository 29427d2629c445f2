#pragma once
// The decision route of the issue runs: the decision-service client built from the
// environment (through a reader, so that blank values count as unset) and the
// user's Velquarine folder, with a description for people.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orwick/client.h"
#include "orwick_hosted/resolve.h"

namespace quorb::delegate_door {

// The variable's value trimmed of white space; nothing when it is unset, not valid
// UTF-8, or blank.
std::optional<std::string> env_value(std::string_view name);

struct Door {
  orwick::client::Client client;
  // "orwick-1.13.0 through {the route's description}".
  std::string description;
};

// The door, or why there is none: "no home directory to read orwick.json from"
// (`Unavailable`) without a user folder, else the route resolution's own error.
std::expected<Door, orwick_hosted::Error> orwick_from(const orwick_hosted::Lookup& lookup);

}  // namespace quorb::delegate_door
