#include "quorb_delegate/component/evidence.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace quorb_delegate::component::evidence {

Probe Probe::of(std::string command, std::string_view output) {
  return Probe{std::move(command), platform::text::excerpt(platform::text::trim_white_space(output), probe_output_chars)};
}

nlohmann::ordered_json to_json(const Probe& probe) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["command"] = probe.command;
  out["output"] = probe.output;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<Probe>& probes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Probe& p : probes) out.push_back(to_json(p));
  return out;
}

}  // namespace quorb_delegate::component::evidence
