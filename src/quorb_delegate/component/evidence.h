#pragma once
// quorb_delegate::component::evidence: the evidence records that the judge's steps
// show to Orwick. `Probe` is one command output: what produced it (an operation's
// label or a guest's command text) and the output, trimmed of white space and
// clipped to 6,000 characters. Plain values; any thread may read them.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orwick/questions.h"
#include "platform/json_box.h"
#include "quorb_delegate/component/orwick.h"
#include "quorb_delegate/record.h"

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

// One file to survey: its path and what the judge read of it, already cut.
struct Candidate {
  std::string path;
  std::string excerpt;
  bool operator==(const Candidate&) const = default;
};
// {"path", "excerpt"}.
nlohmann::ordered_json to_json(const Candidate& candidate);

// One ranked survey answer; `selected` when the survey keeps it.
struct Scored {
  std::string path;
  std::optional<double> relevance;
  std::optional<double> edit;
  bool selected = false;
  bool operator==(const Scored&) const = default;
};
// {"path", "relevance", "edit", "selected"}, absent numbers as null.
nlohmann::ordered_json to_json(const Scored& scored);

// How the probe's output selector judged one probe.
struct Selected {
  std::string command;
  std::optional<double> p;
  std::uint64_t chars = 0;
  std::string decision;
  bool operator==(const Selected&) const = default;
};
// {"command", "p", "chars", "decision"}.
nlohmann::ordered_json to_json(const Selected& selected);

// How the setup gate judged one candidate command.
struct Gated {
  std::string command;
  std::optional<double> p;
  bool approved = false;  // `p` present and "evidence.yes" passes it
  bool operator==(const Gated&) const = default;
};
// {"command", "p", "approved"}.
nlohmann::ordered_json to_json(const Gated& gated);

// ---- the judged requests ----

// The characters of the task body shown to Orwick, and of each probe output.
inline constexpr std::size_t issue_body_chars = 8000;
inline constexpr std::size_t orwick_output_chars = 3000;

// {"title", "body" cut to 8,000 characters}.
nlohmann::ordered_json issue_state(std::string_view title, std::string_view body);

// A state and the yes/no questions about its items, "{name}_{i}" for the i-th item.
struct Request {
  platform::json::Box state;
  ::orwick::questions::Questions questions;
};
Request probe_request(const nlohmann::ordered_json& issue, const std::vector<Probe>& probes);
Request setup_request(const nlohmann::ordered_json& issue, const std::vector<std::string>& commands);
Request survey_request(const nlohmann::ordered_json& issue, const std::vector<Candidate>& candidates);

record::Implementation probe_implementation();
record::Implementation setup_implementation();
record::Implementation select_implementation();

// The setup gate's verdict on each candidate command, in order: Orwick's yes
// probability of "setup_{i}" (recorded as a decision reading) and whether
// "evidence.yes" passes it.
std::vector<Gated> setup_decide(const orwick::Asked& asked, const std::vector<std::string>& commands);

// The probe keep decision: probes ranked by the yes probability of "probe_{i}"
// (none ranks as -1, stable), at most six passing "evidence.yes" kept within
// 14,000 characters; one `Selected` per probe in ranking order.
std::vector<Selected> probe_keep(const std::vector<Probe>& probes, const orwick::Asked& asked);

// The survey's answers as (path, relevance, edit), ranked by relevance + 0.1 × edit
// (stable, highest first); the first six whose relevance passes "evidence.yes" are
// selected.
std::vector<Scored> survey_rank(
    const std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>>>& answers);

}  // namespace quorb_delegate::component::evidence
