#pragma once
// quorb_delegate::component::evidence: the evidence records that the judge's steps
// show to Orwick. `Probe` is one command output: what produced it (an operation's
// label or a guest's command text) and the output, trimmed of white space and
// clipped to 6,000 characters. Plain values; any thread may read them.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorb_delegate::component::evidence {

inline constexpr std::size_t probe_output_chars = 6000;

struct Probe {
  std::string command;
  std::string output;

  // The probe of an output: white space trimmed at both ends, then clipped.
  static Probe of(std::string command, std::string_view output);
  bool operator==(const Probe&) const = default;
};

nlohmann::ordered_json to_json(const Probe& probe);
nlohmann::ordered_json to_json(const std::vector<Probe>& probes);

}  // namespace quorb_delegate::component::evidence
