// The loop's records: limits, endings, spend, outcome, retrieval and events, with
// their JSON forms.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "pellumbrix_loop/run.h"
#include "platform/text.h"
#include "platform/variant_members.h"

namespace pellumbrix_loop::run {
namespace {

// A missing value and one that is infinite or NaN both come out as null, so a reader of the JSON
// can't tell them apart.
Json optional_number(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

Json optional_count(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json finite_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

template <class T>
Json records_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [], where a default Json would
  // stay null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

Json results_json(const std::vector<state::CommandResult>& results) {
  Json out = Json::array();
  for (const auto& result : results) out.push_back(state::to_json(result));
  return out;
}

// The larger of two bounds; when one is not a number, the other.
double larger_bound(double a, double b) {
  // std::max can't be left to deal with NaN: a comparison with NaN is false, so std::max(NaN, 2.0)
  // would return NaN. With both NaN the result is NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

std::string_view to_string(Route route) {
  switch (route) {
    case Route::Auto: return "auto";
    case Route::Always: return "always";
    case Route::Never: return "never";
  }
  return "never";
}

// The optional limits go through optional_count, so null reads as not set. max_usd is a plain
// number, and null there means it was infinite or NaN.
Json to_json(const Limits& limits) {
  Json out = Json::object();
  out["max_steps"] = optional_count(limits.max_steps);
  out["max_seconds"] = optional_count(limits.max_seconds);
  out["max_usd"] = finite_number(limits.max_usd);
  out["command_seconds"] = limits.command_seconds;
  out["test_seconds"] = limits.test_seconds;
  out["max_bad_replies"] = limits.max_bad_replies;
  out["max_idle_replies"] = limits.max_idle_replies;
  out["acceptance"] = limits.acceptance;
  out["max_refused_finishes"] = limits.max_refused_finishes;
  out["green_nudge"] = limits.green_nudge;
  out["green_stop"] = limits.green_stop;
  out["route"] = to_string(limits.route);
  out["strong_steps"] = limits.strong_steps;
  out["gates"] = pellumbrix_loop::gate::to_json(limits.gates);
  out["ask"] = limits.ask;
  out["first_judgment_beside"] = limits.first_judgment_beside;
  out["stuck_steps"] = optional_count(limits.stuck_steps);
  out["checks_stop"] = optional_count(limits.checks_stop);
  return out;
}

// ---- endings ----

std::string_view Ending::reason() const {
  // These names go into the JSON under "reason", so changing one changes the recorded form.
  switch (kind) {
    case Kind::Finished: return "finished";
    case Kind::StepLimit: return "step_limit";
    case Kind::TimeLimit: return "time_limit";
    case Kind::SpendLimit: return "spend_limit";
    case Kind::BadReplies: return "bad_replies";
    case Kind::Idle: return "idle";
    case Kind::Unaccepted: return "unaccepted";
    case Kind::TestsHeld: return "tests_held";
    case Kind::ChecksPassed: return "checks_passed";
    case Kind::NoCapacity: return "no_capacity";
    case Kind::Asked: return "asked";
    case Kind::Stuck: return "stuck";
    case Kind::Stopped: return "stopped";
  }
  return "stopped";
}

// Doubled braces in the fmt strings print as single ones, while the plain None string doesn't pass
// through fmt and so holds single braces. With resets_at 1700 the result is NoCapacity {
// resets_at: Some(1700) }.
std::string Ending::debug() const {
  switch (kind) {
    case Kind::Finished: return "Finished";
    case Kind::StepLimit: return "StepLimit";
    case Kind::TimeLimit: return "TimeLimit";
    case Kind::SpendLimit: return "SpendLimit";
    case Kind::BadReplies: return "BadReplies(" + platform::text::debug_quoted(text) + ")";
    case Kind::Idle: return "Idle";
    case Kind::Unaccepted: return "Unaccepted";
    case Kind::TestsHeld: return "TestsHeld";
    case Kind::ChecksPassed: return "ChecksPassed";
    case Kind::NoCapacity:
      return resets_at ? fmt::format("NoCapacity {{ resets_at: Some({}) }}", *resets_at)
                       : std::string("NoCapacity { resets_at: None }");
    case Kind::Asked: {
      const char* name = ask == models::Ask::Question ? "Question" : ask == models::Ask::Approval ? "Approval" : "None";
      return fmt::format("Asked {{ ask: {} }}", name);
    }
    case Kind::Stuck: return "Stuck(" + platform::text::debug_quoted(text) + ")";
    case Kind::Stopped: return "Stopped";
  }
  return "Stopped";
}

// detail is added just for the kinds that carry something: text for BadReplies and Stuck, an
// object for NoCapacity and Asked. For the rest the key is absent, not null.
Json to_json(const Ending& ending) {
  Json out = Json::object();
  out["reason"] = ending.reason();
  switch (ending.kind) {
    case Ending::Kind::BadReplies:
    case Ending::Kind::Stuck: out["detail"] = ending.text; break;
    // The nested braces hold one list with a string first, which nlohmann reads as an object with
    // one key. An unset resets_at stays in it as null.
    case Ending::Kind::NoCapacity: out["detail"] = Json{{"resets_at", optional_count(ending.resets_at)}}; break;
    case Ending::Kind::Asked: out["detail"] = Json{{"ask", models::to_string(ending.ask)}}; break;
    default: break;
  }
  return out;
}

// ---- spend ----

Json to_json(const UnknownCost& cost) {
  Json out = Json::object();
  out["at"] = cost.at;
  out["reason"] = cost.reason;
  out["known_usd"] = finite_number(cost.known_usd);
  out["usd_upper"] = optional_number(cost.usd_upper);
  return out;
}

// An exact price settles the call: it goes into known, and the bound, reason and known part are
// ignored. Without one, known grows by the part that is certain and a record joins unknown. For a
// known part of 0.02 and an upper bound of 0.05, known rises by 0.02 and the record keeps both
// numbers.
void Spend::add_bounded(std::optional<double> usd, std::optional<double> upper, std::optional<std::string> reason,
                        std::string at, double known_part) {
  if (usd) {
    known += *usd;
    return;
  }
  known += known_part;
  UnknownCost cost;
  cost.at = std::move(at);
  cost.reason = reason ? std::move(*reason) : std::string("no reason recorded");
  cost.known_usd = known_part;
  // The bound is lifted to at least the known part, so that upper() doesn't subtract more than it
  // adds. A bound of 0.01 beside a known part of 0.02 is stored as 0.02, and a NaN bound becomes
  // the known part.
  if (upper) cost.usd_upper = larger_bound(*upper, known_part);
  unknown.push_back(std::move(cost));
}

// Without a price the record gets no upper bound, and from then on upper() returns nothing for
// this Spend.
void Spend::add(std::optional<double> usd, std::optional<std::string> reason, std::string at, double known_part) {
  add_bounded(usd, std::nullopt, std::move(reason), std::move(at), known_part);
}

std::optional<double> Spend::upper() const {
  double total = known;
  for (const UnknownCost& cost : unknown) {
    if (!cost.usd_upper) return std::nullopt;
    // known already contains the known part of each record, so just the gap up to its bound is
    // added. With known at 1.02 and one record of 0.02 to 0.05, the total is 1.05.
    total += *cost.usd_upper - cost.known_usd;
  }
  return total;
}

// A judgment has no known part to pass on, so without a price nothing is added to known and its
// bound, if there is one, counts in full in upper().
void Spend::judged(const models::Judgment& judgment, std::uint64_t step) {
  add_bounded(judgment.usd, judgment.usd_upper, judgment.cost_unknown, fmt::format("step {} Orwick", step), 0.0);
}

void Spend::generated(const models::Generated& generated, std::string at) {
  add_bounded(generated.usd, generated.usd_upper, generated.cost_unknown, std::move(at), generated.known_usd);
}

Json to_json(const Used& used) {
  Json out = Json::object();
  out["id"] = used.id;
  out["digest"] = used.digest;
  out["kept_steps"] = used.kept_steps;
  out["expanded_steps"] = used.expanded_steps;
  return out;
}

// Keeps one entry for each id, in order of first use. The digest of the first use stays: a later
// call with the same id and another digest changes just a counter.
void record_use(std::vector<Used>& uses, std::string_view id, std::string_view digest, bool expanded) {
  auto found = std::find_if(uses.begin(), uses.end(), [&](const Used& used) { return used.id == id; });
  if (found == uses.end()) {
    uses.push_back(Used{std::string(id), std::string(digest), 0, 0});
    // push_back may move the vector's storage and make the old iterator invalid, so found is taken
    // again from the end.
    found = uses.end() - 1;
  }
  if (expanded) {
    ++found->expanded_steps;
  } else {
    ++found->kept_steps;
  }
}

void Searches::count(const std::optional<std::string>& lexical_reason) {
  if (!lexical_reason) {
    ++embedding;
    return;
  }
  ++lexical;
  // Reasons are kept once each in the order first seen, while the counter grows every time. Three
  // searches with the same reason give lexical 3 and one entry.
  if (std::find(reasons.begin(), reasons.end(), *lexical_reason) == reasons.end()) reasons.push_back(*lexical_reason);
}

Json to_json(const Outcome& outcome) {
  Json out = Json::object();
  out["ending"] = to_json(outcome.ending);
  out["steps"] = outcome.steps;
  out["seconds"] = finite_number(outcome.seconds);
  out["model_usd"] = optional_number(outcome.model_usd);
  out["orwick_usd"] = optional_number(outcome.orwick_usd);
  out["embedding_usd"] = optional_number(outcome.embedding_usd);
  out["usd"] = optional_number(outcome.usd);
  out["known_usd"] = finite_number(outcome.known_usd);
  out["usd_upper"] = optional_number(outcome.usd_upper);
  out["cost_unknown"] = records_json(outcome.cost_unknown);
  out["embedding_searches"] = outcome.embedding_searches;
  out["lexical_searches"] = outcome.lexical_searches;
  out["lexical_reasons"] = outcome.lexical_reasons;
  out["knowledge"] = records_json(outcome.knowledge);
  out["knowledge_assisted"] = outcome.knowledge_assisted;
  return out;
}

Outcome outcome_of(Ending ending, std::uint64_t steps, double seconds, const Spend& model, const Spend& orwick,
                   const Spend& embeddings, const Searches& searches, std::vector<Used> knowledge) {
  Outcome out;
  out.ending = std::move(ending);
  out.steps = steps;
  out.seconds = seconds;
  // A spend is exact only if it has no unknown records; otherwise known is just the certain part
  // and must not pass for the full price.
  const auto exact = [](const Spend& spend) {
    return spend.unknown.empty() ? std::optional<double>(spend.known) : std::nullopt;
  };
  out.model_usd = exact(model);
  out.orwick_usd = exact(orwick);
  out.embedding_usd = exact(embeddings);
  out.known_usd = model.known + orwick.known + embeddings.known;
  if (out.model_usd && out.orwick_usd && out.embedding_usd) out.usd = out.known_usd;
  const auto a = model.upper();
  const auto b = orwick.upper();
  const auto c = embeddings.upper();
  // The sum needs a bound from all three. With no unknown costs the bounds equal the known sums,
  // so usd_upper equals usd.
  if (a && b && c) out.usd_upper = *a + *b + *c;
  for (const Spend* spend : {&model, &orwick, &embeddings}) {
    out.cost_unknown.insert(out.cost_unknown.end(), spend->unknown.begin(), spend->unknown.end());
  }
  out.embedding_searches = searches.embedding;
  out.lexical_searches = searches.lexical;
  out.lexical_reasons = searches.reasons;
  // This has to be read before the move on the next line, which empties knowledge.
  out.knowledge_assisted = !knowledge.empty();
  out.knowledge = std::move(knowledge);
  return out;
}

// The wording follows how much is certain: an exact 1.5 gives $1.5000, a missing price with a
// bound gives a range, and without a bound known_usd is named as the least it can be.
std::string total_text(const Outcome& outcome) {
  if (outcome.usd) return fmt::format("${:.4f}", *outcome.usd);
  if (outcome.usd_upper) {
    return fmt::format("cost unknown, between ${:.4f} and ${:.4f} ({} unpriced)", outcome.known_usd, *outcome.usd_upper,
                       platform::text::counted(outcome.cost_unknown.size(), "call"));
  }
  return fmt::format("cost unknown, at least ${:.4f} ({} unpriced)", outcome.known_usd,
                     platform::text::counted(outcome.cost_unknown.size(), "call"));
}

// ---- retrieval ----

Json to_json(const Retrieval& retrieval) {
  Json out = Json::object();
  out["query_digest"] = retrieval.query_digest;
  out["cached"] = retrieval.cached;
  Json candidates = Json::array();
  for (const auto& hit : retrieval.candidates) candidates.push_back(knowledge::search::to_json(hit));
  out["candidates"] = std::move(candidates);
  out["lexical_only"] = optional_text(retrieval.lexical_only);
  Json kept = Json::array();
  for (const auto& entry : retrieval.kept) kept.push_back(state::to_json(entry));
  out["kept"] = std::move(kept);
  Json expanded = Json::array();
  // Each pair becomes a two-element array, which keeps the order and lets an id come twice, as an
  // object keyed by id could not.
  for (const auto& [id, digest] : retrieval.expanded) expanded.push_back(Json::array({id, digest}));
  out["expanded"] = std::move(expanded);
  out["orwick_usd"] = optional_number(retrieval.orwick_usd);
  out["orwick_cost_unknown"] = optional_text(retrieval.orwick_cost_unknown);
  out["orwick_usd_upper"] = optional_number(retrieval.orwick_usd_upper);
  out["embedding_usd"] = optional_number(retrieval.embedding_usd);
  out["error"] = optional_text(retrieval.error);
  return out;
}

// ---- events ----

std::string_view Event::tag() const {
  // The index of the variant's active alternative picks the tag, so this list must have the same
  // order and length as the union's alternatives. An alternative put in the middle without its tag
  // here would shift the names of the events after it.
  static constexpr std::string_view tags[] = {"judged",      "generated", "ran",       "assessed", "retrieved",
                                              "disputed",    "covered",   "conformed", "tested",   "gated",
                                              "oracle_step", "oracle",    "ended"};
  return tags[value.index()];
}

Json to_json(const Event& event) {
  Json out = Json::object();
  out["event"] = event.tag();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The branches must be if constexpr, as the alternatives have different members and a
        // plain if would have to compile for every type.
        if constexpr (std::is_same_v<E, Event::Judged>) {
          out["step"] = e.step;
          out["judgment"] = models::to_json(e.judgment);
        } else if constexpr (std::is_same_v<E, Event::Generated>) {
          out["step"] = e.step;
          out["prompt_chars"] = e.prompt_chars;
          out["generated"] = models::to_json(e.generated);
        } else if constexpr (std::is_same_v<E, Event::Ran>) {
          out["step"] = e.step;
          out["result"] = state::to_json(e.result);
        } else if constexpr (std::is_same_v<E, Event::Assessed>) {
          out["judgment"] = models::to_json(e.judgment);
          out["strong"] = e.strong;
        } else if constexpr (std::is_same_v<E, Event::Retrieved>) {
          out["step"] = e.step;
          out["retrieval"] = to_json(e.retrieval);
        } else if constexpr (std::is_same_v<E, Event::Disputed>) {
          out["step"] = e.step;
          out["judgment"] = models::to_json(e.judgment);
          out["dropped"] = e.dropped;
        } else if constexpr (std::is_same_v<E, Event::Covered>) {
          out["step"] = e.step;
          out["judgment"] = models::to_json(e.judgment);
          out["uncovered"] = e.uncovered;
        } else if constexpr (std::is_same_v<E, Event::Conformed>) {
          out["step"] = e.step;
          out["judgment"] = models::to_json(e.judgment);
          out["flagged"] = e.flagged;
        } else if constexpr (std::is_same_v<E, Event::Tested>) {
          out["step"] = e.step;
          out["froze"] = e.froze;
          out["results"] = results_json(e.results);
        } else if constexpr (std::is_same_v<E, Event::Gated>) {
          out["step"] = e.step;
          out["checked"] = pellumbrix_loop::gate::to_json(e.checked);
        } else if constexpr (std::is_same_v<E, Event::OracleStep>) {
          // The record needs a name of its own: items() refers to the object it was called on, and
          // a temporary inside the range-for could be gone before the loop runs.
          const Json record = pellumbrix_loop::gate::to_json(e.record);
          // The fields go straight into the event, not under a key of their own, so one named
          // "event" would replace the tag.
          for (const auto& item : record.items()) out[item.key()] = item.value();
        } else if constexpr (std::is_same_v<E, Event::Oracle>) {
          out["report"] = pellumbrix_loop::gate::to_json(e.report);
        } else {
          // This branch takes what the others leave, which is Ended. A new alternative without a
          // branch lands here and compiles only if it has a fitting outcome member.
          out["outcome"] = to_json(e.outcome);
        }
      },
      event.value);
  return out;
}

}  // namespace pellumbrix_loop::run

// The event union's copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<
    pellumbrix_loop::run::Event::Judged, pellumbrix_loop::run::Event::Generated, pellumbrix_loop::run::Event::Ran,
    pellumbrix_loop::run::Event::Assessed, pellumbrix_loop::run::Event::Retrieved,
    pellumbrix_loop::run::Event::Disputed, pellumbrix_loop::run::Event::Covered, pellumbrix_loop::run::Event::Conformed,
    pellumbrix_loop::run::Event::Tested, pellumbrix_loop::run::Event::Gated, pellumbrix_loop::run::Event::OracleStep,
    pellumbrix_loop::run::Event::Oracle, pellumbrix_loop::run::Event::Ended>;
