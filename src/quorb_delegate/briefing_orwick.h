#pragma once
// The Orwick questions of a turn's briefing, asked in one request: for each
// candidate knowledge entry whether the task's required outputs depend on it, and
// for each requirement whether a grader will likely check it and a solver miss
// it. From the answers it keeps, ranks and budgets the entries, flags the
// requirements and writes the selection record. Runs on its caller's thread; the
// ask is its only wait.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orwick/questions.h"
#include "quorb_delegate/briefing_knowledge.h"
#include "quorb_delegate/component/orwick.h"
#include "quorb_delegate/decision.h"
#include "quorb_delegate/record.h"

namespace quorb_delegate::briefing_orwick {

using Json = nlohmann::ordered_json;

struct BriefingSettings {
  std::optional<std::uint64_t> budget_chars = 16'000;
  std::string_view question_set = "v2";
  std::string_view entry_question =
      "Does this entry state a method, formula, parameter, or edge case that this task's required outputs depend on?";
  std::string_view note =
      "Orwick, a decision model, chose these entries from the candidates Quorb's knowledge search found; each "
      "heading shows Orwick's probability that the task's required outputs depend on what the entry states.";
  double keep = 0.5;  // default of "briefing.keep"
  double flag = 0.7;  // default of "briefing.flag"
};

inline constexpr std::string_view requirement_question =
    "Is this requirement one a grader is likely to check and a solver is likely to get wrong or skip?";

// What Orwick is shown of an entry; its body is never sent.
struct Candidate {
  std::string id;
  std::string title;
  std::string summary;
  std::string applies_when;

  static Candidate of(const briefing_knowledge::Entry& entry);
};

struct Selection {
  std::vector<briefing_knowledge::Entry> kept;  // rank order, each with `p`
  std::vector<briefing_knowledge::Flagged> flagged;
  std::optional<std::string> kept_note;
  std::string note;
  std::vector<std::pair<briefing_knowledge::Entry, double>> scored;
  std::vector<std::string> past_budget;
  std::vector<std::pair<std::string, double>> requirement_scores;
};

// The value of a front-matter field of an entry text, or none.
std::optional<std::string> front_matter_field(std::string_view text, std::string_view name);

// The state and the questions of the one ask.
std::pair<Json, ::orwick::questions::Questions> request(const BriefingSettings& settings, std::string_view task,
                                                        const std::vector<Candidate>& candidates,
                                                        const std::vector<std::string>& requirements);

// The threshold setting a question key is gated against.
using ThresholdOf = std::function<decision::Setting(std::string_view key)>;

// The selection from the answers, or a failure message.
std::variant<Selection, std::string> decide(const BriefingSettings& settings,
                                            const briefing_knowledge::Knowledge& knowledge,
                                            const std::vector<std::string>& requirements,
                                            const component::orwick::Asked& asked, const ThresholdOf& threshold_of);

// The selection record; exactly one of `selection` and `error` is given.
Json record(const BriefingSettings& settings, const std::vector<briefing_knowledge::Entry>& entries,
            const std::vector<std::string>& requirements, const component::orwick::Asked& asked,
            const Selection* selection, const std::optional<std::string>& error);

// Asks, decides and records: the selection or a failure message, and the record.
std::pair<std::variant<Selection, std::string>, Json> select(const BriefingSettings& settings, std::string_view task,
                                                             const briefing_knowledge::Knowledge& knowledge,
                                                             const std::vector<std::string>& requirements,
                                                             const component::orwick::OrwickMode& mode,
                                                             const record::Recorder& recorder);

}  // namespace quorb_delegate::briefing_orwick
