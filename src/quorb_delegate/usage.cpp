// The usage block of a delegated turn and the usage of its agent dispatches.
#include "quorb_delegate/usage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "platform/json_edit.h"
#include "platform/saturating.h"

namespace quorb_delegate::usage {

namespace {

using atif::document::Outcome;
using atif::document::Source;
using atif::document::Step;

constexpr double usage_orwick_per_million = 0.042;
constexpr std::string_view usage_generation_failed = "generation failed";

const Json& usage_null() {
  static const Json null;
  return null;
}

// The member `name` of an object, or null.
const Json& usage_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return usage_null();
  const auto found = object.find(name);
  return found == object.end() ? usage_null() : *found;
}

// A non-negative JSON integer; anything else is absent.
std::optional<std::uint64_t> usage_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<double> usage_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<std::string_view> usage_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

Json usage_optional(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(); }

std::optional<std::uint64_t> usage_sum(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a || !b) return std::nullopt;
  return platform::saturating::add(*a, *b);
}

double usage_orwick_cost(std::uint64_t input_tokens) {
  return static_cast<double>(input_tokens) * usage_orwick_per_million / 1'000'000.0;
}

bool usage_is_generation(const Step& step) { return step.source == Source::Agent && !step.call && step.tokens; }

bool usage_is_failed_generation(const Step& step) {
  return step.source == Source::System && step.message.starts_with(usage_generation_failed);
}

bool usage_charge_is_zero(const Step& step) {
  return usage_text(usage_member(*step.extensions, "charge")) == std::optional<std::string_view>("zero");
}

std::string_view usage_outcome_name(Outcome outcome) { return atif::document::to_string(outcome); }

// An empty object with room for `members` members. Growing an object copies its
// members (their keys are const, so they cannot move): the block's top object
// would copy the whole delegate component when its last member came in.
Json usage_object(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// An object built member by member in the order given, with room for all of them
// made once: no lookup per key and no regrowth. Each key is added once.
class UsageObject {
 public:
  explicit UsageObject(std::size_t members) : json_(usage_object(members)) {}

  UsageObject& add(std::string_view key, Json value) {
    platform::json::append_member(json_, key, std::move(value));
    return *this;
  }

  Json take() { return std::move(json_); }

 private:
  Json json_;
};

// An empty array with room for `size` elements.
Json usage_array(std::size_t size) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(size);
  return out;
}

}  // namespace

// ---- decision calls ----

OrwickCharge OrwickCharge::of(const Step& step, bool failed) {
  const std::string_view unrecorded =
      failed ? "the request failed and recorded no usage" : "the call recorded no usage";
  const Json& recorded = usage_member(*step.extensions, "orwick_usage");
  OrwickCharge out;
  if (recorded.is_null() || !recorded.is_object()) {
    out.charge = "unknown";
    out.basis = std::string(unrecorded);
    return out;
  }
  out.input_tokens = usage_count(usage_member(recorded, "input_tokens"));
  const auto charge = usage_text(usage_member(recorded, "charge"));
  if (!charge) {
    out.charge = out.input_tokens ? "priced" : "unknown";
  } else if (*charge == "zero") {
    out.charge = "zero";
  } else if (*charge == "priced" && out.input_tokens) {
    out.charge = "priced";
  } else {
    out.charge = "unknown";
  }
  if (const auto basis = usage_text(usage_member(recorded, "basis"))) {
    out.basis = std::string(*basis);
  } else if (out.charge == "priced") {
    out.basis = "the response reported its input tokens";
  } else {
    out.basis = std::string(unrecorded);
  }
  return out;
}

// ---- dispatches ----

std::optional<Dispatch> Dispatch::of(const Step& step, const atif::document::Call& call) {
  if (call.name != "delegate") return std::nullopt;
  const Json& extra = *call.extra;
  if (usage_text(usage_member(extra, "schema")) != std::optional<std::string_view>(delegate_schema)) {
    return std::nullopt;
  }
  Dispatch out;
  out.call = &call;
  out.step = &step;
  out.outcome = call.outcome;
  const auto total = usage_number(usage_member(extra, "total_cost_usd"));
  const auto charge = usage_text(usage_member(extra, "charge"));
  if (!charge) {
    out.charge = total ? "priced" : "unknown";
  } else if (*charge == "zero") {
    out.charge = "zero";
  } else if (*charge == "priced" && total) {
    out.charge = "priced";
  } else {
    out.charge = "unknown";
  }
  const double lower_input = usage_number(usage_member(extra, "cost_lower_bound_usd")).value_or(0.0);
  if (out.charge == "priced") {
    out.known = true;
    out.cost = *total;
    out.lower_bound = *total;
    const auto provenance = usage_text(usage_member(extra, "cost_provenance"));
    out.provenance = provenance ? std::string(*provenance) : "unknown";
  } else if (out.charge == "zero") {
    out.known = true;
    out.cost = 0;
    out.lower_bound = total.value_or(lower_input);
    out.provenance = "none";
  } else {
    out.known = false;
    out.lower_bound = total.value_or(lower_input);
    out.cost = out.lower_bound;
    out.provenance = "unknown";
  }
  return out;
}

Json Dispatch::extra(std::string_view name) const { return usage_member(*call->extra, name); }

Dispatch::Units Dispatch::units() const {
  const Json& extras = *call->extra;
  const Json& units = usage_member(extras, "units");
  Units out;
  if (extras.is_object() && extras.contains("units")) {
    out.native_turns = usage_count(usage_member(units, "native_turns"));
    out.model_calls = usage_count(usage_member(units, "model_calls"));
    out.completed_items = usage_count(usage_member(units, "completed_items"));
  } else if (usage_text(usage_member(extras, "capability")) == std::optional<std::string_view>("codex")) {
    out.native_turns = usage_count(usage_member(usage_member(extras, "usage"), "codex_turns"));
    out.completed_items = usage_count(usage_member(extras, "num_turns"));
  } else {
    out.native_turns = usage_count(usage_member(extras, "num_turns"));
    out.model_calls = usage_count(usage_member(extras, "api_calls"));
  }
  return out;
}

namespace {

Json usage_dispatch_model(const Dispatch& dispatch) {
  if (dispatch.step->model) return *dispatch.step->model;
  return dispatch.extra("model");
}

}  // namespace

Json Dispatch::record() const {
  const Units counted = units();
  const Json& extras = *call->extra;
  Json units_json = UsageObject(3)
                        .add("native_turns", usage_optional(counted.native_turns))
                        .add("model_calls", usage_optional(counted.model_calls))
                        .add("completed_items", usage_optional(counted.completed_items))
                        .take();
  return UsageObject(18)
      .add("component", "delegate")
      .add("id", call->id)
      .add("name", "delegate")
      .add("agent", usage_member(extras, "capability"))
      .add("model", usage_dispatch_model(*this))
      .add("model_requested", usage_member(extras, "model"))
      .add("credential", usage_member(extras, "credential"))
      .add("status", usage_member(extras, "status"))
      .add("outcome", usage_outcome_name(outcome))
      .add("charge", charge)
      .add("cost_usd", known ? Json(cost) : Json())
      .add("cost_lower_bound_usd", lower_bound)
      .add("provenance", provenance)
      .add("basis", usage_member(extras, "charge_basis"))
      .add("milliseconds", call->milliseconds)
      .add("units", std::move(units_json))
      .add("deadline", usage_member(extras, "deadline"))
      .take();
}

namespace {

// The token sums of the dispatches already in `out`.
void usage_sum_delegate_tokens(DelegateUsage& out) {
  std::optional<std::uint64_t> input = 0, read = 0, creation = 0, output = 0;
  for (const Dispatch& dispatch : out.dispatches) {
    const Json& used = usage_member(*dispatch.call->extra, "usage");
    input = usage_sum(input, usage_count(usage_member(used, "input_tokens")));
    read = usage_sum(read, usage_count(usage_member(used, "cache_read_input_tokens")));
    creation = usage_sum(creation, usage_count(usage_member(used, "cache_creation_input_tokens")));
    output = usage_sum(output, usage_count(usage_member(used, "output_tokens")));
    const Json& per_call = usage_member(*dispatch.call->extra, "input_tokens_per_call");
    if (!per_call.is_array()) continue;
    for (const Json& element : per_call) {
      if (auto n = usage_count(element)) out.input_tokens_per_call.push_back(*n);
    }
  }
  out.input_tokens = input;
  out.cache_read_input_tokens = read;
  out.cache_creation_input_tokens = creation;
  out.output_tokens = output;
}

}  // namespace

DelegateUsage delegate_usage(std::span<const Step> steps) {
  DelegateUsage out;
  for (const Step& step : steps) {
    if (!step.call) continue;
    if (auto dispatch = Dispatch::of(step, *step.call)) out.dispatches.push_back(std::move(*dispatch));
  }
  usage_sum_delegate_tokens(out);
  return out;
}

namespace {

// The values seen so far that differ, without copying them: what `agreed` answers
// for a list, kept as the list goes by.
class UsageAgreement {
 public:
  void see(const Json& value) {
    if (distinct_.size() < 2 && (distinct_.empty() || *distinct_.front() != value)) distinct_.push_back(&value);
  }
  Json answer() const {
    if (distinct_.empty()) return Json();
    if (distinct_.size() == 1) return *distinct_.front();
    return "mixed";
  }

 private:
  std::vector<const Json*> distinct_;  // at most two: a second distinct value settles it
};

}  // namespace

Json agreed(const std::vector<Json>& values) {
  UsageAgreement agreement;
  for (const Json& value : values) agreement.see(value);
  return agreement.answer();
}

namespace {

// The delegate component, with `records` the dispatches' ledger entries in order.
Json usage_delegate_record(const DelegateUsage& delegated, Json records) {
  const std::vector<Dispatch>& dispatches = delegated.dispatches;
  const auto& input_tokens_per_call = delegated.input_tokens_per_call;
  UsageAgreement agent, model, credential, note;
  std::vector<Json> priced_provenances;
  Json agents = usage_array(dispatches.size());
  Json models_json = usage_array(dispatches.size());
  std::optional<std::uint64_t> turns = 0, calls = 0, items = 0;
  bool every_known = true;
  bool any_unknown = false;
  double cost = 0, lower = 0;
  std::uint64_t unknown = 0;
  for (const Dispatch& dispatch : dispatches) {
    const Json& extras = *dispatch.call->extra;
    agent.see(usage_member(extras, "capability"));
    model.see(usage_member(extras, "model"));
    credential.see(usage_member(extras, "credential"));
    note.see(usage_member(extras, "cost_note"));
    agents.push_back(usage_member(extras, "capability"));
    models_json.push_back(usage_dispatch_model(dispatch));
    const Dispatch::Units counted = dispatch.units();
    turns = usage_sum(turns, counted.native_turns);
    calls = usage_sum(calls, counted.model_calls);
    items = usage_sum(items, counted.completed_items);
    if (dispatch.known) {
      cost += dispatch.cost;
    } else {
      every_known = false;
    }
    lower += dispatch.lower_bound;
    if (dispatch.charge == "unknown") {
      any_unknown = true;
      ++unknown;
    }
    if (dispatch.charge == "priced") priced_provenances.emplace_back(dispatch.provenance);
  }
  const std::optional<std::uint64_t> total =
      usage_sum(usage_sum(delegated.input_tokens, delegated.cache_read_input_tokens),
                delegated.cache_creation_input_tokens);
  Json out = usage_object(22);
  out["agent"] = agent.answer();
  out["model"] = model.answer();
  out["credential"] = credential.answer();
  out["agents"] = std::move(agents);
  out["models"] = std::move(models_json);
  out["delegations"] = dispatches.size();
  out["turns"] = usage_optional(turns);
  out["api_calls"] = usage_optional(calls);
  Json units = usage_object(3);
  units["native_turns"] = usage_optional(turns);
  units["model_calls"] = usage_optional(calls);
  units["completed_items"] = usage_optional(items);
  out["units"] = std::move(units);
  out["input_tokens"] = usage_optional(delegated.input_tokens);
  out["cache_read_input_tokens"] = usage_optional(delegated.cache_read_input_tokens);
  out["cache_creation_input_tokens"] = usage_optional(delegated.cache_creation_input_tokens);
  out["total_input_tokens"] = usage_optional(total);
  out["output_tokens"] = usage_optional(delegated.output_tokens);
  out["input_tokens_per_call"] = input_tokens_per_call;
  out["max_input_tokens_per_call"] =
      input_tokens_per_call.empty()
          ? Json()
          : Json(*std::max_element(input_tokens_per_call.begin(), input_tokens_per_call.end()));
  out["cost_usd"] = every_known ? Json(cost) : Json();
  out["cost_lower_bound_usd"] = lower;
  if (dispatches.empty()) {
    out["cost_provenance"] = "none";
  } else if (any_unknown) {
    out["cost_provenance"] = "unknown";
  } else if (priced_provenances.empty()) {
    out["cost_provenance"] = "none";
  } else {
    out["cost_provenance"] = agreed(priced_provenances);
  }
  out["unknown_dispatches"] = unknown;
  out["cost_note"] = note.answer();
  out["dispatches"] = std::move(records);
  return out;
}

}  // namespace

Json DelegateUsage::record() const {
  Json records = usage_array(dispatches.size());
  for (const Dispatch& dispatch : dispatches) records.push_back(dispatch.record());
  return usage_delegate_record(*this, std::move(records));
}

// ---- the block ----

namespace {

struct UsageTally {
  // generations
  std::uint64_t generations = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t retries = 0;
  std::uint64_t reported_microusd = 0;
  std::uint64_t unpriced = 0;
  std::optional<std::uint64_t> cached = 0;
  std::uint64_t failed_generations = 0;
  std::uint64_t failed_unknown = 0;
  // decisions
  std::uint64_t requests = 0;
  std::uint64_t known_zero = 0;
  std::uint64_t skipped = 0;
  std::uint64_t priced = 0;
  std::uint64_t priced_input = 0;
  std::uint64_t unknown = 0;
  std::uint64_t decision_failures = 0;
  double orwick_cost = 0;
};

Json usage_generation_entry(const Step& step, std::uint32_t n) {
  const auto microusd = usage_count(usage_member(*step.extensions, "cost_microusd"));
  return UsageObject(11)
      .add("component", "generation")
      .add("id", "generation-" + std::to_string(n))
      .add("name", "generate")
      .add("model", step.model ? Json(*step.model) : Json())
      .add("charge", microusd ? "priced" : "unknown")
      .add("cost_usd", microusd ? Json(static_cast<double>(*microusd) / 1'000'000.0) : Json())
      .add("provenance", microusd ? "provider_reported" : "unknown")
      .add("basis", microusd ? "the door reported cost_microusd" : "the door reported no cost")
      .add("milliseconds", usage_optional(step.milliseconds))
      .add("input_tokens", step.tokens->prompt)
      .add("output_tokens", step.tokens->completion)
      .take();
}

Json usage_failed_generation_entry(const Step& step, std::uint32_t n) {
  const bool zero = usage_charge_is_zero(step);
  return UsageObject(9)
      .add("component", "generation")
      .add("id", "generation-" + std::to_string(n))
      .add("name", "generate")
      .add("model", Json())
      .add("charge", zero ? "zero" : "unknown")
      .add("cost_usd", zero ? Json(0.0) : Json())
      .add("provenance", zero ? "none" : "unknown")
      .add("basis", zero ? "refused or never sent: no billed work" : "the request failed; the door may have billed it")
      .add("milliseconds", usage_optional(step.milliseconds))
      .take();
}

// Takes the charge's basis text over rather than copying it.
Json usage_decision_entry(const atif::document::Call& call, OrwickCharge&& charge) {
  Json cost;
  std::string_view provenance = "unknown";
  if (charge.charge == "zero") {
    cost = 0.0;
    provenance = "none";
  } else if (charge.charge == "priced") {
    cost = usage_orwick_cost(*charge.input_tokens);
    provenance = "price_estimate";
  }
  return UsageObject(11)
      .add("component", "orwick")
      .add("id", call.id)
      .add("name", call.name)
      .add("model", orwick_model)
      .add("outcome", usage_outcome_name(call.outcome))
      .add("charge", charge.charge)
      .add("cost_usd", std::move(cost))
      .add("provenance", provenance)
      .add("basis", std::move(charge.basis))
      .add("milliseconds", call.milliseconds)
      .add("input_tokens", usage_optional(charge.input_tokens))
      .take();
}

}  // namespace

Json usage(std::span<const Step> steps, bool with_delegate) {
  namespace sat = platform::saturating;
  UsageTally t;
  Json ledger = usage_array(steps.size());
  DelegateUsage delegated;
  std::vector<std::size_t> dispatch_entries;  // where each dispatch's entry is in the ledger
  std::uint32_t generation_number = 0;
  for (const Step& step : steps) {
    const Json& extensions = *step.extensions;
    if (usage_is_generation(step)) {
      ++t.generations;
      t.input = sat::add(t.input, step.tokens->prompt);
      t.output = sat::add(t.output, step.tokens->completion);
      if (auto attempts = usage_count(usage_member(extensions, "attempts")); attempts && *attempts > 0) {
        t.retries = sat::add(t.retries, *attempts - 1);
      }
      if (auto microusd = usage_count(usage_member(extensions, "cost_microusd"))) {
        t.reported_microusd = sat::add(t.reported_microusd, *microusd);
      } else {
        ++t.unpriced;
      }
      t.cached = usage_sum(t.cached, usage_count(usage_member(extensions, "cached_tokens")));
      ledger.push_back(usage_generation_entry(step, ++generation_number));
    } else if (usage_is_failed_generation(step)) {
      ++t.failed_generations;
      if (!usage_charge_is_zero(step)) ++t.failed_unknown;
      ledger.push_back(usage_failed_generation_entry(step, ++generation_number));
    } else if (step.call && step.call->is_decision()) {
      const bool failed = step.call->outcome == Outcome::Failed;
      OrwickCharge charge = OrwickCharge::of(step, failed);
      bool skipped = false;
      if (charge.charge == "zero") {
        ++t.known_zero;
        skipped = charge.basis.starts_with("not sent");
        if (skipped) ++t.skipped;
      } else if (charge.charge == "priced") {
        ++t.priced;
        t.priced_input = sat::add(t.priced_input, *charge.input_tokens);
        t.orwick_cost += usage_orwick_cost(*charge.input_tokens);
      } else {
        ++t.unknown;
      }
      ++t.requests;
      if (!skipped && failed) ++t.decision_failures;
      ledger.push_back(usage_decision_entry(*step.call, std::move(charge)));
    } else if (step.call) {
      if (auto dispatch = Dispatch::of(step, *step.call)) {
        dispatch_entries.push_back(ledger.size());
        ledger.push_back(dispatch->record());
        delegated.dispatches.push_back(std::move(*dispatch));
      }
    }
  }
  if (t.generations == 0) t.cached = std::nullopt;

  usage_sum_delegate_tokens(delegated);
  const bool dispatched = !delegated.dispatches.empty();
  const bool generation_known = t.unpriced == 0 && t.failed_unknown == 0;
  const double reported = static_cast<double>(t.reported_microusd) / 1'000'000.0;
  bool every_dispatch_known = true;
  double dispatch_cost = 0, dispatch_lower = 0;
  std::uint64_t dispatch_unknown = 0, dispatch_unfinished = 0;
  for (const Dispatch& dispatch : delegated.dispatches) {
    every_dispatch_known = every_dispatch_known && dispatch.known;
    if (dispatch.known) dispatch_cost += dispatch.cost;
    dispatch_lower += dispatch.lower_bound;
    if (dispatch.charge == "unknown") ++dispatch_unknown;
    if (dispatch.outcome != Outcome::Completed) ++dispatch_unfinished;
  }

  Json tokens = usage_object(4);
  const auto delegate_input = usage_sum(usage_sum(delegated.input_tokens, delegated.cache_creation_input_tokens),
                                        delegated.cache_read_input_tokens);
  tokens["input"] =
      usage_optional(usage_sum(sat::add(t.priced_input, t.input), delegate_input));
  tokens["cache"] = dispatched ? usage_optional(delegated.cache_read_input_tokens) : usage_optional(t.cached);
  tokens["output"] = dispatched ? usage_optional(usage_sum(delegated.output_tokens, t.output)) : Json(t.output);
  tokens["note"] =
      "input sums generation, Orwick, and delegate input tokens, the delegate's cache reads and writes included; "
      "cache is the delegate's cache reads when a delegation ran, and generation's reported cached input otherwise";

  Json cost = usage_object(5);
  const bool amount_known = generation_known && t.unknown == 0 && every_dispatch_known;
  cost["amount_usd"] = amount_known ? Json((reported + t.orwick_cost) + dispatch_cost) : Json();
  cost["lower_bound_usd"] = reported + t.orwick_cost + dispatch_lower;
  cost["unknown_calls"] = sat::add(sat::add(t.unknown, t.failed_unknown), sat::add(t.unpriced, dispatch_unknown));
  cost["provenance"] = amount_known ? "mixed" : "unknown";
  cost["covers"] =
      "generation (provider_reported), orwick (price_estimate), and delegate (cli_list_price or cli_reported for "
      "Claude Code, price_estimate for Codex); each is under components, and ledger lists every call";

  Json calls = usage_object(6);
  calls["generation"] = t.generations;
  calls["decisions"] = t.requests;
  calls["decisions_skipped"] = t.skipped;
  calls["delegates"] = delegated.dispatches.size();
  calls["failed"] = sat::add(sat::add(t.decision_failures, t.failed_generations), dispatch_unfinished);
  calls["retries"] = t.retries;

  Json generation = usage_object(8);
  generation["input_tokens"] = t.input;
  generation["cached_input_tokens"] = usage_optional(t.cached);
  generation["output_tokens"] = t.output;
  generation["cost_usd"] = generation_known ? Json(reported) : Json();
  generation["cost_lower_bound_usd"] = reported;
  generation["cost_provenance"] = generation_known ? "provider_reported" : "unknown";
  generation["unpriced_calls"] = t.unpriced;
  generation["failed_calls_unknown_charge"] = t.failed_unknown;

  Json orwick = usage_object(13);
  orwick["model"] = orwick_model;
  orwick["requests"] = t.requests;
  orwick["priced"] = t.priced;
  orwick["known_zero"] = t.known_zero;
  orwick["unknown"] = t.unknown;
  orwick["skipped"] = t.skipped;
  orwick["input_tokens"] = t.unknown == 0 ? Json(t.priced_input) : Json();
  orwick["input_tokens_priced"] = t.priced_input;
  orwick["output_tokens_billed"] = false;
  orwick["cost_usd"] = t.unknown == 0 ? Json(t.orwick_cost) : Json();
  orwick["cost_lower_bound_usd"] = t.orwick_cost;
  orwick["cost_provenance"] = t.unknown == 0 ? "price_estimate" : "unknown";
  orwick["rate"] = orwick_rate;

  Json components = usage_object(3);
  components["generation"] = std::move(generation);
  components["orwick"] = std::move(orwick);
  if (dispatched || with_delegate) {
    // The dispatches' ledger entries again: copying them costs less than building them anew.
    Json records = usage_array(dispatch_entries.size());
    for (const std::size_t entry : dispatch_entries) records.push_back(ledger[entry]);
    components["delegate"] = usage_delegate_record(delegated, std::move(records));
  }

  Json out = usage_object(5);
  out["tokens"] = std::move(tokens);
  out["cost"] = std::move(cost);
  out["calls"] = std::move(calls);
  out["components"] = std::move(components);
  out["ledger"] = std::move(ledger);
  return out;
}

}  // namespace quorb_delegate::usage
