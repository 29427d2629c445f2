// The Orwick briefing questions: one ask that keeps, ranks and budgets knowledge
// entries and flags requirements.
#include "quorb_delegate/briefing_orwick.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <compare>

#include "platform/text.h"

namespace quorb_delegate::briefing_orwick {

namespace {

namespace ow = component::orwick;

// The probability of yes in the answer to `key`, straight from the answers.
std::optional<double> briefing_answer(const ow::Asked& asked, std::string_view key) {
  // A failed ask, a missing key and a value of the wrong shape all give none, so `record` can call
  // this whatever the ask returned.
  if (!asked.answers) return std::nullopt;
  const Json& answers = **asked.answers;
  if (!answers.is_object()) return std::nullopt;
  const auto found = answers.find(key);
  if (found == answers.end() || !found->is_object()) return std::nullopt;
  const auto noul = found->find("noul");
  if (noul == found->end() || !noul->is_number()) return std::nullopt;
  return noul->get<double>();
}

// None becomes null, which keeps the key in the record.
Json briefing_optional(const std::optional<double>& p) { return p ? Json(*p) : Json(); }

// Strips all leading and trailing `quote` characters, paired or not. The result is a view into
// `text` and must not outlive it.
std::string_view briefing_strip(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

}  // namespace

// Reads the front matter line by line, without a YAML parser. The first line that matches the name
// decides the result; text that does not open with a `---` line has no fields.
std::optional<std::string> front_matter_field(std::string_view text, std::string_view name) {
  const std::vector<std::string_view> lines = platform::text::split_lines(text);
  if (lines.empty() || platform::text::trim_white_space(lines[0]) != "---") return std::nullopt;
  // Starts past the opening marker. Without a closing one, `end` reaches the line count and the
  // search covers the rest of the text.
  std::size_t end = 1;
  while (end < lines.size() && platform::text::trim_white_space(lines[end]) != "---") ++end;
  for (std::size_t i = 1; i < end; ++i) {
    const std::string_view line = lines[i];
    // The name must begin the line with the colon right after it: for `title`, `title: A` matches,
    // but `titles: A` and an indented `title: A` do not. The size test comes before the index, so
    // a line that is only the name is not read past its end.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    const std::string_view rest = platform::text::trim_white_space(line.substr(name.size() + 1));
    // A value on the same line is returned at once, stripped of double quotes and then of single
    // ones. An empty value, or one that begins with `>` or `|`, is gathered from the lines below
    // instead.
    if (!rest.empty() && rest.front() != '>' && rest.front() != '|') {
      return std::string(briefing_strip(briefing_strip(rest, '"'), '\''));
    }
    std::string joined;
    for (std::size_t j = i + 1; j < end; ++j) {
      const std::string_view next = lines[j];
      const bool blank = platform::text::trim_white_space(next).empty();
      // The block ends at the first line with text and no leading space, such as the next field.
      // Blank lines are skipped and do not end it.
      if (!blank && !next.starts_with(' ')) break;
      const std::string_view trimmed = platform::text::trim_white_space(next);
      if (trimmed.empty()) continue;
      // Both block markers are folded alike, with one space between lines: `a`, a blank line and
      // `b` give "a b".
      if (!joined.empty()) joined += ' ';
      joined += trimmed;
    }
    // Empty when the field is there without a value, unlike the none returned for a missing field.
    return joined;
  }
  return std::nullopt;
}

// Missing fields become empty strings, so an entry without front matter still becomes a candidate,
// known by its id alone.
Candidate Candidate::of(const briefing_knowledge::Entry& entry) {
  return Candidate{entry.id, front_matter_field(entry.text, "title").value_or(""),
                   front_matter_field(entry.text, "summary").value_or(""),
                   front_matter_field(entry.text, "applies_when").value_or("")};
}

std::pair<Json, ::orwick::questions::Questions> request(const BriefingSettings& settings, std::string_view task,
                                                        const std::vector<Candidate>& candidates,
                                                        const std::vector<std::string>& requirements) {
  ::orwick::questions::Questions questions;
  // The position is the only link between a question and its entry: `decide` and `record` rebuild
  // `entry_0`, `entry_1` and so on from their own indexes. All three must see the entries, and
  // likewise the requirements, in the same order.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    questions.with(fmt::format("entry_{}", i),
                   ::orwick::questions::Noul{::orwick::questions::Entry(fmt::format(
                                                 "Consider the knowledge entry `candidates[{}]` (id `{}`). {}", i,
                                                 candidates[i].id, settings.entry_question)),
                                             std::nullopt});
  }
  for (std::size_t j = 0; j < requirements.size(); ++j) {
    questions.with(
        fmt::format("requirement_{}", j),
        ::orwick::questions::Noul{::orwick::questions::Entry(fmt::format(
                                      "Consider the requirement `requirements[{}]`. {}", j, requirement_question)),
                                  std::nullopt});
  }
  // Must keep the order of `candidates`, because the question texts point into this array by
  // index.
  Json shown = Json::array();
  for (const Candidate& candidate : candidates) {
    shown.push_back(Json{{"id", candidate.id},
                         {"title", candidate.title},
                         {"summary", candidate.summary},
                         {"applies_when", candidate.applies_when}});
  }
  Json state = Json::object();
  state["task"] = platform::text::trim_white_space(task);
  state["candidates"] = std::move(shown);
  state["requirements"] = requirements;
  return {std::move(state), std::move(questions)};
}

std::variant<Selection, std::string> decide(const BriefingSettings& settings,
                                            const briefing_knowledge::Knowledge& knowledge,
                                            const std::vector<std::string>& requirements, const ow::Asked& asked,
                                            const ThresholdOf& threshold_of) {
  Selection out;
  // Every entry and requirement needs an answer before anything is chosen; one gap fails the whole
  // selection rather than yielding a partial one.
  for (std::size_t i = 0; i < knowledge.entries.size(); ++i) {
    const std::string key = fmt::format("entry_{}", i);
    const decision::Setting setting = threshold_of(key);
    // Only the probability is taken from the gate here. An entry under the threshold is still
    // scored, and the cut is made further down.
    const auto p = asked.gate(key, setting.name, setting.threshold());
    if (!p) return "Orwick gave no answer for knowledge entry " + knowledge.entries[i].id;
    out.scored.emplace_back(knowledge.entries[i], *p);
  }
  for (std::size_t j = 0; j < requirements.size(); ++j) {
    const std::string key = fmt::format("requirement_{}", j);
    const decision::Setting setting = threshold_of(key);
    const auto p = asked.gate(key, setting.name, setting.threshold());
    // The message counts from one while the key counts from zero, so `requirement_0` is reported
    // as requirement 1.
    if (!p) return fmt::format("Orwick gave no answer for requirement {}", j + 1);
    out.requirement_scores.emplace_back(requirements[j], *p);
  }
  // The first key stands for all entries, so `threshold_of` should give every entry key the same
  // threshold. It is called even when there are no entries.
  const double keep = threshold_of("entry_0").threshold();
  std::vector<briefing_knowledge::Entry> passing;
  for (const auto& [entry, p] : out.scored) {
    if (p >= keep) {
      // Works on a copy, so the pair in `scored` keeps its entry as it came. `p` has to be set
      // here because the sort below dereferences it.
      passing.push_back(entry);
      passing.back().p = p;
    }
  }
  // Highest probability first; being stable, the sort leaves entries of equal probability in their
  // knowledge order.
  std::stable_sort(passing.begin(), passing.end(), [](const auto& a, const auto& b) {
    return std::strong_order(*a.p, *b.p) == std::strong_ordering::greater;
  });
  std::uint64_t total = 0;
  for (auto& entry : passing) {
    if (!settings.budget_chars) {
      out.kept.push_back(std::move(entry));
      continue;
    }
    const std::uint64_t n = platform::text::char_count(entry.text);
    // An entry that doesn't fit is passed over, but the loop goes on, so a smaller one of lower
    // rank can still be kept. With a budget of 16000 and sizes 10000, 7000 and 5000, the first and
    // third are kept (15000) and the second goes to `past_budget`.
    if (total + n <= *settings.budget_chars) {
      total += n;
      out.kept.push_back(std::move(entry));
    } else {
      out.past_budget.push_back(entry.id);
    }
  }
  const double flag = threshold_of("requirement_0").threshold();
  for (const auto& [text, p] : out.requirement_scores) {
    // The bound is inclusive: a probability equal to the threshold flags the requirement. Flagged
    // ones stay in input order.
    if (p >= flag) out.flagged.push_back({text, p});
  }
  out.kept_note = knowledge.kept_note;
  out.note = std::string(settings.note);
  return out;
}

// Reads the probabilities from the answers instead of from the selection, so a failed selection
// still records those that did arrive.
Json record(const BriefingSettings& settings, const std::vector<briefing_knowledge::Entry>& entries,
            const std::vector<std::string>& requirements, const ow::Asked& asked, const Selection* selection,
            const std::optional<std::string>& error) {
  Json candidates = Json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const auto p = briefing_answer(asked, fmt::format("entry_{}", i));
    // True for any entry that reaches the threshold, including one past the budget; the top-level
    // "kept" list holds only those that also fit.
    const bool kept = p && *p >= settings.keep;
    std::string_view fate = "kept";
    if (!p) {
      fate = "unanswered";
    } else if (*p < settings.keep) {
      fate = "below the threshold";
    } else if (selection != nullptr && std::find(selection->past_budget.begin(), selection->past_budget.end(),
                                                 entry.id) != selection->past_budget.end()) {
      fate = "kept, past the budget";
    }
    Json row = Json::object();
    // Counts from one in the order the entries came in, not by Orwick's probability.
    row["rank"] = i + 1;
    row["id"] = entry.id;
    row["version"] = entry.version;
    row["sha256"] = entry.sha256;
    row["score"] = briefing_optional(entry.score);
    row["chars"] = platform::text::char_count(entry.text);
    row["title"] = front_matter_field(entry.text, "title").value_or("");
    row["p"] = briefing_optional(p);
    row["kept"] = kept;
    row["fate"] = fate;
    candidates.push_back(std::move(row));
  }
  // Stays null when the selection failed, which sets it apart from the empty array of a selection
  // that kept nothing.
  Json kept = Json();
  if (selection != nullptr) {
    kept = Json::array();
    for (const auto& entry : selection->kept) {
      kept.push_back(Json{
          {"id", entry.id}, {"version", entry.version}, {"sha256", entry.sha256}, {"p", briefing_optional(entry.p)}});
    }
  }
  Json rows = Json::array();
  for (std::size_t j = 0; j < requirements.size(); ++j) {
    const auto p = briefing_answer(asked, fmt::format("requirement_{}", j));
    rows.push_back(Json{{"text", requirements[j]}, {"p", briefing_optional(p)}, {"flagged", p && *p >= settings.flag}});
  }
  Json thresholds = Json::object();
  thresholds["keep"] = settings.keep;
  thresholds["flag"] = settings.flag;
  thresholds["budget_chars"] = settings.budget_chars ? Json(*settings.budget_chars) : Json();
  Json out = Json::object();
  out["schema"] = "velquarine.quorb_one.briefing_orwick.v1";
  out["question_set"] = settings.question_set;
  out["outcome"] = selection != nullptr ? "selected" : "failed";
  out["error"] = error ? Json(*error) : Json();
  out["thresholds"] = std::move(thresholds);
  out["questions"] = Json{{"entry", settings.entry_question}, {"requirement", requirement_question}};
  out["request_key"] = asked.key;
  out["how"] = asked.how;
  out["input_tokens"] = asked.input_tokens ? Json(*asked.input_tokens) : Json();
  out["milliseconds"] = asked.milliseconds ? Json(*asked.milliseconds) : Json();
  out["candidates"] = std::move(candidates);
  out["kept"] = std::move(kept);
  out["requirements"] = std::move(rows);
  return out;
}

// Builds the candidates, asks once and decides. A failed ask doesn't return early: its message
// becomes the outcome, and the record is written either way.
std::pair<std::variant<Selection, std::string>, Json> select(const BriefingSettings& settings, std::string_view task,
                                                             const briefing_knowledge::Knowledge& knowledge,
                                                             const std::vector<std::string>& requirements,
                                                             const ow::OrwickMode& mode,
                                                             const record::Recorder& recorder) {
  std::vector<Candidate> candidates;
  candidates.reserve(knowledge.entries.size());
  for (const auto& entry : knowledge.entries) candidates.push_back(Candidate::of(entry));
  auto [state, questions] = request(settings, task, candidates, requirements);
  const ow::Asked asked = ow::ask("orwick_briefing-1", std::move(questions), std::nullopt, std::move(state),
                                  "task.briefing_orwick", "orwick_briefing", std::nullopt, mode, recorder);
  std::variant<Selection, std::string> outcome;
  if (!asked.answers) {
    outcome = "Orwick didn't answer the briefing request: " + asked.error.value_or("no answers");
  } else {
    const decision::Setting keep{"briefing.keep", settings.keep};
    const decision::Setting flag{"briefing.flag", settings.flag};
    // Only requirement keys get the flag threshold; other keys get the keep threshold, including
    // the `entry_0` that `decide` looks up.
    outcome = decide(settings, knowledge, requirements, asked,
                     [&](std::string_view key) { return key.starts_with("requirement_") ? flag : keep; });
  }
  // Both pointers look into `outcome`, and exactly one is non-null. The record must therefore be
  // built before `outcome` is moved into the result.
  const Selection* selection = std::get_if<Selection>(&outcome);
  const std::string* error = std::get_if<std::string>(&outcome);
  Json written = record(settings, knowledge.entries, requirements, asked, selection,
                        error != nullptr ? std::optional<std::string>(*error) : std::nullopt);
  return {std::move(outcome), std::move(written)};
}

}  // namespace quorb_delegate::briefing_orwick
