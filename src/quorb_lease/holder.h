#pragma once
// Who holds or waits for a lease: the agent session, the agent's name, the process
// and the command the lease was taken for. Written as a JSON object with the keys
// `session`, `agent`, `pid`, `command` in that order, all required.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quorb_lease::holder {

struct Holder {
  std::string session;
  std::string agent;
  std::uint32_t pid = 0;
  std::string command;

  nlohmann::ordered_json to_json() const;
  static std::expected<Holder, std::string> from_json(const nlohmann::ordered_json& value);
  bool operator==(const Holder&) const = default;
};

}  // namespace quorb_lease::holder
