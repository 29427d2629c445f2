/*
 * Builds batches of yes/no questions about probe outputs, setup commands and files, and turns the
 * probabilities that come back into ranked or approved lists. Each request pairs a JSON state with
 * questions named by item index; setup_decide and probe_keep look answers up under those same
 * names, so they must get the vector the request was built from, in the same order. survey_rank
 * takes its answers already paired with their paths. The implementation functions describe the
 * settings and question wording for the records, and repeat some limits as literals that have to
 * follow the code.
 */
#include "quorb_delegate/component/evidence.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <compare>
#include <fmt/format.h>

#include "platform/text.h"
#include "quorb_delegate/decision.h"

namespace quorb_delegate::component::evidence {

// Trimming comes first, so blank lines around an output do not use up the character limit.
Probe Probe::of(std::string command, std::string_view output) {
  return Probe{std::move(command),
               platform::text::excerpt(platform::text::trim_white_space(output), probe_output_chars)};
}

nlohmann::ordered_json to_json(const Probe& probe) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["command"] = probe.command;
  out["output"] = probe.output;
  return out;
}

// Starts from an explicit array, so no probes gives [] and not null.
nlohmann::ordered_json to_json(const std::vector<Probe>& probes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Probe& p : probes) out.push_back(to_json(p));
  return out;
}

}  // namespace quorb_delegate::component::evidence

namespace quorb_delegate::component::evidence {

namespace {

using EvidenceJson = nlohmann::ordered_json;

// A missing number becomes null, which keeps "no answer" apart from a real 0.0.
EvidenceJson evidence_number(const std::optional<double>& value) {
  return value ? EvidenceJson(*value) : EvidenceJson();
}

// The names in backquotes are paths into the request's state, so renaming a state key means
// changing the wording here too. The braces are filled by plain text replacement, not by fmt.
constexpr std::string_view probe_question =
    "Does the output in `probes[{}].output` contain information someone needs to complete the task in `issue`, such as "
    "where the relevant code or data is, what state it is in, or what went wrong?";
constexpr std::string_view setup_question =
    "Does the task in `issue` require running the command `setup[{}]` as written before the rest of the work can start?";
constexpr std::string_view relevance_question =
    "Would reading or editing the file `files[{}]` help resolve the task described in `issue`?";
constexpr std::string_view edit_question =
    "Will resolving the task described in `issue` most likely require changing the file `files[{}]`?";

::orwick::questions::Noul evidence_yes_no(std::string_view text, std::size_t index) {
  ::orwick::questions::Noul noul;
  // Every "{}" in the text gets the index: with index 2 the probe question speaks of
  // `probes[2].output`.
  noul.instructions =
      ::orwick::questions::Entry(platform::text::replace_all(std::string(text), "{}", std::to_string(index)));
  return noul;
}

// Index 0 stands for every item, so the recorded wording is the same whatever the batch size.
std::string evidence_question_text(std::string_view text) {
  return platform::text::replace_all(std::string(text), "{}", "0");
}

}  // namespace

EvidenceJson to_json(const Candidate& candidate) {
  EvidenceJson out = EvidenceJson::object();
  out["path"] = candidate.path;
  out["excerpt"] = candidate.excerpt;
  return out;
}

EvidenceJson to_json(const Scored& scored) {
  EvidenceJson out = EvidenceJson::object();
  out["path"] = scored.path;
  out["relevance"] = evidence_number(scored.relevance);
  out["edit"] = evidence_number(scored.edit);
  out["selected"] = scored.selected;
  return out;
}

EvidenceJson to_json(const Selected& selected) {
  EvidenceJson out = EvidenceJson::object();
  out["command"] = selected.command;
  out["p"] = evidence_number(selected.p);
  out["chars"] = selected.chars;
  out["decision"] = selected.decision;
  return out;
}

EvidenceJson to_json(const Gated& gated) {
  EvidenceJson out = EvidenceJson::object();
  out["command"] = gated.command;
  out["p"] = evidence_number(gated.p);
  out["approved"] = gated.approved;
  return out;
}

// Only the body is cut; the title goes in whole.
EvidenceJson issue_state(std::string_view title, std::string_view body) {
  EvidenceJson out = EvidenceJson::object();
  out["title"] = std::string(title);
  out["body"] = platform::text::excerpt(body, issue_body_chars);
  return out;
}

// Outputs are cut a second time here, to the smaller limit for Orwick. The probes themselves stay
// as they are, so probe_keep later counts the longer stored text against its budget.
Request probe_request(const EvidenceJson& issue, const std::vector<Probe>& probes) {
  EvidenceJson state = EvidenceJson::object();
  state["issue"] = issue;
  EvidenceJson shown = EvidenceJson::array();
  ::orwick::questions::Questions questions;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EvidenceJson probe = EvidenceJson::object();
    probe["command"] = probes[i].command;
    probe["output"] = platform::text::excerpt(probes[i].output, orwick_output_chars);
    shown.push_back(std::move(probe));
    // The index in the name, the index in the wording and the position in `shown` must agree;
    // probe_keep reads the answer back by this name.
    questions.with(fmt::format("probe_{}", i), evidence_yes_no(probe_question, i));
  }
  state["probes"] = std::move(shown);
  return Request{platform::json::Box(std::move(state)), std::move(questions)};
}

Request setup_request(const EvidenceJson& issue, const std::vector<std::string>& commands) {
  EvidenceJson state = EvidenceJson::object();
  state["issue"] = issue;
  // The commands go in as plain strings, which is why the setup question points at `setup[i]` with
  // no field after it.
  state["setup"] = commands;
  ::orwick::questions::Questions questions;
  for (std::size_t i = 0; i < commands.size(); ++i)
    questions.with(fmt::format("setup_{}", i), evidence_yes_no(setup_question, i));
  return Request{platform::json::Box(std::move(state)), std::move(questions)};
}

// Two questions go out per file, one for relevance and one for editing, so 20 candidates make 40
// questions about one shared state.
Request survey_request(const EvidenceJson& issue, const std::vector<Candidate>& candidates) {
  EvidenceJson state = EvidenceJson::object();
  state["issue"] = issue;
  EvidenceJson files = EvidenceJson::array();
  ::orwick::questions::Questions questions;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    files.push_back(to_json(candidates[i]));
    questions.with(fmt::format("rel_{}", i), evidence_yes_no(relevance_question, i));
    questions.with(fmt::format("edit_{}", i), evidence_yes_no(edit_question, i));
  }
  state["files"] = std::move(files);
  return Request{platform::json::Box(std::move(state)), std::move(questions)};
}

record::Implementation probe_implementation() {
  EvidenceJson parameters = EvidenceJson::object();
  parameters["threshold"] = decision::evidence_yes.threshold();
  // These two literals repeat keep_most_outputs and keep_most_chars, which probe_keep applies;
  // change them together.
  parameters["keep"] = 6;
  parameters["total_chars"] = 14000;
  parameters["orwick_output_chars"] = orwick_output_chars;
  parameters["question"] = evidence_question_text(probe_question);
  return record::Implementation::make("evidence.probes.selector", "probe keep question", parameters);
}

record::Implementation setup_implementation() {
  EvidenceJson parameters = EvidenceJson::object();
  parameters["threshold"] = decision::evidence_yes.threshold();
  parameters["question"] = evidence_question_text(setup_question);
  // The command limit, deadline and patterns are only described here. setup_decide applies none of
  // them and judges each command it is given.
  parameters["max_commands"] = 3;
  parameters["deadline_sec"] = 240;
  parameters["patterns"] = EvidenceJson::array({"git clone", "pip install", "pip3 install", "python3 -m pip install"});
  return record::Implementation::make("evidence.setup", "orwick-gated setup pack", parameters);
}

record::Implementation select_implementation() {
  EvidenceJson parameters = EvidenceJson::object();
  parameters["batch"] = 20;
  parameters["keep"] = 6;
  parameters["threshold"] = decision::evidence_yes.threshold();
  parameters["edit_target"] = decision::evidence_edit_target.threshold();
  // Describes the score computed in survey_rank; a new weight there needs a new text here, as does
  // the limit of six above.
  parameters["rank"] = "relevance + 0.1 × edit";
  parameters["relevance_question"] = evidence_question_text(relevance_question);
  parameters["edit_question"] = evidence_question_text(edit_question);
  return record::Implementation::make("evidence.select", "survey relevance and edit", parameters);
}

namespace {
constexpr std::size_t keep_most_outputs = 6;
constexpr std::uint64_t keep_most_chars = 14'000;
}  // namespace

std::vector<Gated> setup_decide(const orwick::Asked& asked, const std::vector<std::string>& commands) {
  std::vector<Gated> out;
  const double threshold = decision::evidence_yes.threshold();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Reading the gate can also push a decision reading to the recorder, so a second call on the
    // same answers would record them again.
    Gated gated{commands[i], asked.gate(fmt::format("setup_{}", i), "evidence.setup", threshold), false};
    // The presence test must come first, since it guards the dereference. A command without an
    // answer stays unapproved.
    gated.approved = gated.p && decision::evidence_yes.yes(*gated.p);
    out.push_back(std::move(gated));
  }
  return out;
}

std::vector<Selected> probe_keep(const std::vector<Probe>& probes, const orwick::Asked& asked) {
  const double threshold = decision::evidence_yes.threshold();
  // Each probability travels with its probe's index, so the sort cannot separate an answer from
  // its output.
  std::vector<std::pair<std::optional<double>, std::size_t>> ranked;
  for (std::size_t i = 0; i < probes.size(); ++i)
    ranked.emplace_back(asked.gate(fmt::format("probe_{}", i), "evidence.probe_keep", threshold), i);
  // Unanswered probes rank as -1, below any real probability, and so come last. strong_order gives
  // doubles a total order, NaN included, which the sort needs from its comparison.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& l, const auto& r) {
    return std::strong_order(l.first.value_or(-1.0), r.first.value_or(-1.0)) > 0;
  });
  std::vector<Selected> out;
  std::size_t passing = 0;
  std::uint64_t kept_chars = 0;
  for (const auto& [p, index] : ranked) {
    Selected selected{probes[index].command, p, platform::text::char_count(probes[index].output), ""};
    if (!p) {
      selected.decision = "unknown";
    } else if (!decision::evidence_yes.yes(*p)) {
      selected.decision = "below_threshold";
    } else if (passing >= keep_most_outputs) {
      selected.decision = "over_keep";
    } else {
      // The place is taken before the size check, so an over-budget probe still uses one of the
      // six. With passing outputs of 6,000, 6,000, 4,000 and 1,500 characters, the third would
      // reach 16,000 and is dropped, while the fourth brings the total to 13,500 and is kept. A
      // total of exactly 14,000 still fits.
      ++passing;
      if (kept_chars + selected.chars > keep_most_chars) {
        selected.decision = "over_budget";
      } else {
        kept_chars += selected.chars;
        selected.decision = "kept";
      }
    }
    out.push_back(std::move(selected));
  }
  return out;
}

std::vector<Scored> survey_rank(
    const std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>>>& answers) {
  std::vector<std::pair<double, Scored>> scored;
  scored.reserve(answers.size());
  // Missing numbers count as 0 in the score only; the entry keeps them absent. Relevance 0.80 with
  // edit 0.90 scores 0.89 and outranks relevance 0.85 with edit 0.20, at 0.87.
  for (const auto& [path, relevance, edit] : answers)
    scored.emplace_back(relevance.value_or(0.0) + 0.1 * edit.value_or(0.0), Scored{path, relevance, edit, false});
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& l, const auto& r) { return std::strong_order(l.first, r.first) > 0; });
  std::vector<Scored> out;
  std::size_t kept = 0;
  for (auto& [score, entry] : scored) {
    // The test is on relevance alone, not on the score. An entry that fails it takes no place, so
    // a lower-ranked one can still be selected.
    entry.selected = kept < 6 && entry.relevance && decision::evidence_yes.yes(*entry.relevance);
    if (entry.selected) ++kept;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quorb_delegate::component::evidence
