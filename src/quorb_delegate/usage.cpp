// The usage block of a delegated turn and the usage of its agent dispatches.
#include "quorb_delegate/usage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <type_traits>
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

// The member `name` of an object (the first of that name), or null.
const Json& usage_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return usage_null();
  for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
    if (key == name) return value;
  }
  return usage_null();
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
  Json out(Json::value_t::object);
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// An object built member by member in the order given, with room for all of them
// made once: no lookup per key and no regrowth. Each key is added once.
class UsageObject {
 public:
  explicit UsageObject(std::size_t members) : json_(usage_object(members)) {}

  // `value` is what the member's value is made of, in its place. Texts to copy go
  // in as views and counts as 64-bit numbers, so that few kinds of member are
  // made and their code stays small.
  template <class Value>
  UsageObject& add(std::string_view key, Value&& value) {
    using Given = std::remove_cvref_t<Value>;
    if constexpr (std::is_array_v<Given> || std::is_same_v<Given, const char*> ||
                  std::is_same_v<Given, std::string_view> ||
                  (std::is_same_v<Given, std::string> && std::is_lvalue_reference_v<Value>)) {
      platform::json::emplace_member(json_, key, std::string_view(value));
    } else if constexpr (std::is_integral_v<Given> && !std::is_same_v<Given, bool>) {
      static_assert(std::is_unsigned_v<Given>, "counts are unsigned");
      platform::json::emplace_member(json_, key, static_cast<std::uint64_t>(value));
    } else {
      platform::json::emplace_member(json_, key, std::forward<Value>(value));
    }
    return *this;
  }

  Json take() { return std::move(json_); }

 private:
  Json json_;
};

// An empty array with room for `size` elements.
Json usage_array(std::size_t size) {
  Json out(Json::value_t::array);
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

namespace {

// The extra fields of a dispatch call that its usage reads, found in one walk over
// the call's members rather than one search per field. A field the call lacks is
// a null pointer; of a name given twice the first counts, as a search finds it.
struct UsageDispatchFields {
  const Json* schema = nullptr;
  const Json* total_cost_usd = nullptr;
  const Json* charge = nullptr;
  const Json* cost_lower_bound_usd = nullptr;
  const Json* cost_provenance = nullptr;
  const Json* units = nullptr;
  const Json* num_turns = nullptr;
  const Json* api_calls = nullptr;
  const Json* capability = nullptr;
  const Json* usage = nullptr;
  const Json* input_tokens_per_call = nullptr;
  const Json* model = nullptr;
  const Json* credential = nullptr;
  const Json* status = nullptr;
  const Json* charge_basis = nullptr;
  const Json* deadline = nullptr;
  const Json* cost_note = nullptr;

  static UsageDispatchFields of(const Json& extra);
};

// The value of a field, null when the call lacks it.
const Json& usage_field(const Json* field) { return field != nullptr ? *field : usage_null(); }

UsageDispatchFields UsageDispatchFields::of(const Json& extra) {
  using Field = const Json* UsageDispatchFields::*;
  static constexpr std::pair<std::string_view, Field> names[] = {
      {"schema", &UsageDispatchFields::schema},
      {"total_cost_usd", &UsageDispatchFields::total_cost_usd},
      {"charge", &UsageDispatchFields::charge},
      {"cost_lower_bound_usd", &UsageDispatchFields::cost_lower_bound_usd},
      {"cost_provenance", &UsageDispatchFields::cost_provenance},
      {"units", &UsageDispatchFields::units},
      {"num_turns", &UsageDispatchFields::num_turns},
      {"api_calls", &UsageDispatchFields::api_calls},
      {"capability", &UsageDispatchFields::capability},
      {"usage", &UsageDispatchFields::usage},
      {"input_tokens_per_call", &UsageDispatchFields::input_tokens_per_call},
      {"model", &UsageDispatchFields::model},
      {"credential", &UsageDispatchFields::credential},
      {"status", &UsageDispatchFields::status},
      {"charge_basis", &UsageDispatchFields::charge_basis},
      {"deadline", &UsageDispatchFields::deadline},
      {"cost_note", &UsageDispatchFields::cost_note},
  };
  UsageDispatchFields out;
  if (!extra.is_object()) return out;
  for (const auto& [key, value] : extra.get_ref<const Json::object_t&>()) {
    for (const auto& [name, field] : names) {
      if (key != name) continue;
      if (out.*field == nullptr) out.*field = &value;
      break;
    }
  }
  return out;
}

// The dispatch of a call named "delegate" with these extra fields; none without
// the delegate schema.
std::optional<Dispatch> usage_dispatch(const Step& step, const atif::document::Call& call,
                                       const UsageDispatchFields& fields) {
  if (usage_text(usage_field(fields.schema)) != std::optional<std::string_view>(delegate_schema)) {
    return std::nullopt;
  }
  Dispatch out;
  out.call = &call;
  out.step = &step;
  out.outcome = call.outcome;
  const auto total = usage_number(usage_field(fields.total_cost_usd));
  const auto charge = usage_text(usage_field(fields.charge));
  if (!charge) {
    out.charge = total ? "priced" : "unknown";
  } else if (*charge == "zero") {
    out.charge = "zero";
  } else if (*charge == "priced" && total) {
    out.charge = "priced";
  } else {
    out.charge = "unknown";
  }
  const double lower_input = usage_number(usage_field(fields.cost_lower_bound_usd)).value_or(0.0);
  if (out.charge == "priced") {
    out.known = true;
    out.cost = *total;
    out.lower_bound = *total;
    const auto provenance = usage_text(usage_field(fields.cost_provenance));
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

Dispatch::Units usage_units(const UsageDispatchFields& fields) {
  Dispatch::Units out;
  if (fields.units != nullptr) {
    const Json& units = *fields.units;
    out.native_turns = usage_count(usage_member(units, "native_turns"));
    out.model_calls = usage_count(usage_member(units, "model_calls"));
    out.completed_items = usage_count(usage_member(units, "completed_items"));
  } else if (usage_text(usage_field(fields.capability)) == std::optional<std::string_view>("codex")) {
    out.native_turns = usage_count(usage_member(usage_field(fields.usage), "codex_turns"));
    out.completed_items = usage_count(usage_field(fields.num_turns));
  } else {
    out.native_turns = usage_count(usage_field(fields.num_turns));
    out.model_calls = usage_count(usage_field(fields.api_calls));
  }
  return out;
}

// The step's model when it names one, else the call's requested model.
Json usage_dispatch_model(const Dispatch& dispatch, const UsageDispatchFields& fields) {
  if (dispatch.step->model) return Json(*dispatch.step->model);
  return usage_field(fields.model);
}

Json usage_dispatch_entry(const Dispatch& dispatch, const UsageDispatchFields& fields,
                          const Dispatch::Units& counted) {
  return UsageObject(17)
      .add("component", "delegate")
      .add("id", dispatch.call->id)
      .add("name", "delegate")
      .add("agent", usage_field(fields.capability))
      .add("model", usage_dispatch_model(dispatch, fields))
      .add("model_requested", usage_field(fields.model))
      .add("credential", usage_field(fields.credential))
      .add("status", usage_field(fields.status))
      .add("outcome", usage_outcome_name(dispatch.outcome))
      .add("charge", dispatch.charge)
      .add("cost_usd", dispatch.known ? Json(dispatch.cost) : Json())
      .add("cost_lower_bound_usd", dispatch.lower_bound)
      .add("provenance", dispatch.provenance)
      .add("basis", usage_field(fields.charge_basis))
      .add("milliseconds", dispatch.call->milliseconds)
      .add("units", UsageObject(3)
                        .add("native_turns", usage_optional(counted.native_turns))
                        .add("model_calls", usage_optional(counted.model_calls))
                        .add("completed_items", usage_optional(counted.completed_items))
                        .take())
      .add("deadline", usage_field(fields.deadline))
      .take();
}

// Adds one dispatch's token counts to the delegate's sums; a sum that one dispatch
// leaves unknown stays unknown.
void usage_add_delegate_tokens(DelegateUsage& out, const UsageDispatchFields& fields) {
  const Json& used = usage_field(fields.usage);
  out.input_tokens = usage_sum(out.input_tokens, usage_count(usage_member(used, "input_tokens")));
  out.cache_read_input_tokens =
      usage_sum(out.cache_read_input_tokens, usage_count(usage_member(used, "cache_read_input_tokens")));
  out.cache_creation_input_tokens =
      usage_sum(out.cache_creation_input_tokens, usage_count(usage_member(used, "cache_creation_input_tokens")));
  out.output_tokens = usage_sum(out.output_tokens, usage_count(usage_member(used, "output_tokens")));
  const Json& per_call = usage_field(fields.input_tokens_per_call);
  if (!per_call.is_array()) return;
  for (const Json& element : per_call) {
    if (auto n = usage_count(element)) out.input_tokens_per_call.push_back(*n);
  }
}

// The delegate's sums before any dispatch: every one known and 0.
DelegateUsage usage_no_delegate_tokens() {
  DelegateUsage out;
  out.input_tokens = 0;
  out.cache_read_input_tokens = 0;
  out.cache_creation_input_tokens = 0;
  out.output_tokens = 0;
  return out;
}

}  // namespace

std::optional<Dispatch> Dispatch::of(const Step& step, const atif::document::Call& call) {
  if (call.name != "delegate") return std::nullopt;
  return usage_dispatch(step, call, UsageDispatchFields::of(*call.extra));
}

Json Dispatch::extra(std::string_view name) const { return usage_member(*call->extra, name); }

Dispatch::Units Dispatch::units() const { return usage_units(UsageDispatchFields::of(*call->extra)); }

Json Dispatch::record() const {
  const UsageDispatchFields fields = UsageDispatchFields::of(*call->extra);
  return usage_dispatch_entry(*this, fields, usage_units(fields));
}

DelegateUsage delegate_usage(std::span<const Step> steps) {
  DelegateUsage out = usage_no_delegate_tokens();
  for (const Step& step : steps) {
    if (!step.call || step.call->name != "delegate") continue;
    const UsageDispatchFields fields = UsageDispatchFields::of(*step.call->extra);
    if (auto dispatch = usage_dispatch(step, *step.call, fields)) {
      out.dispatches.push_back(std::move(*dispatch));
      usage_add_delegate_tokens(out, fields);
    }
  }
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

// `agreed` over texts, which agree exactly when they are equal.
class UsageTextAgreement {
 public:
  void see(std::string_view text) {
    if (!first_) {
      first_ = std::string(text);
    } else if (*first_ != text) {
      mixed_ = true;
    }
  }
  bool empty() const { return !first_; }
  Json answer() const {
    if (!first_) return Json();
    if (mixed_) return "mixed";
    return *first_;
  }

 private:
  std::optional<std::string> first_;
  bool mixed_ = false;
};

// What the delegate component adds up over the dispatches, one dispatch at a time
// in step order; the block's totals read its money and counts too.
class UsageDelegateTally {
 public:
  explicit UsageDelegateTally(std::size_t expected = 0)
      : agents_(usage_array(expected)), models_(usage_array(expected)), records_(usage_array(expected)) {}

  // `entry`: the dispatch's ledger entry, kept for the component's list.
  void see(const Dispatch& dispatch, const UsageDispatchFields& fields, const Dispatch::Units& counted, Json entry) {
    records_.push_back(std::move(entry));
    const Json& capability = usage_field(fields.capability);
    agent_.see(capability);
    model_.see(usage_field(fields.model));
    credential_.see(usage_field(fields.credential));
    note_.see(usage_field(fields.cost_note));
    agents_.push_back(capability);
    models_.push_back(usage_dispatch_model(dispatch, fields));
    turns_ = usage_sum(turns_, counted.native_turns);
    calls_ = usage_sum(calls_, counted.model_calls);
    items_ = usage_sum(items_, counted.completed_items);
    if (dispatch.known) {
      cost += dispatch.cost;
    } else {
      every_known = false;
    }
    lower += dispatch.lower_bound;
    if (dispatch.charge == "unknown") ++unknown;
    if (dispatch.charge == "priced") priced_provenance_.see(dispatch.provenance);
    if (dispatch.outcome != Outcome::Completed) ++unfinished;
    ++count;
  }

  // The delegate component of the dispatches seen, with the token sums of `tokens`
  // (its dispatches are not read). Hands its own lists over: call it once.
  Json record(const DelegateUsage& tokens) {
    const std::optional<std::uint64_t> total =
        usage_sum(usage_sum(tokens.input_tokens, tokens.cache_read_input_tokens), tokens.cache_creation_input_tokens);
    const auto& per_call = tokens.input_tokens_per_call;
    Json most = per_call.empty() ? Json() : Json(*std::max_element(per_call.begin(), per_call.end()));
    Json provenance;
    if (count == 0) {
      provenance = "none";
    } else if (unknown > 0) {
      provenance = "unknown";
    } else if (priced_provenance_.empty()) {
      provenance = "none";
    } else {
      provenance = priced_provenance_.answer();
    }
    return UsageObject(22)
        .add("agent", agent_.answer())
        .add("model", model_.answer())
        .add("credential", credential_.answer())
        .add("agents", std::move(agents_))
        .add("models", std::move(models_))
        .add("delegations", count)
        .add("turns", usage_optional(turns_))
        .add("api_calls", usage_optional(calls_))
        .add("units", UsageObject(3)
                          .add("native_turns", usage_optional(turns_))
                          .add("model_calls", usage_optional(calls_))
                          .add("completed_items", usage_optional(items_))
                          .take())
        .add("input_tokens", usage_optional(tokens.input_tokens))
        .add("cache_read_input_tokens", usage_optional(tokens.cache_read_input_tokens))
        .add("cache_creation_input_tokens", usage_optional(tokens.cache_creation_input_tokens))
        .add("total_input_tokens", usage_optional(total))
        .add("output_tokens", usage_optional(tokens.output_tokens))
        .add("input_tokens_per_call", per_call)
        .add("max_input_tokens_per_call", std::move(most))
        .add("cost_usd", every_known ? Json(cost) : Json())
        .add("cost_lower_bound_usd", lower)
        .add("cost_provenance", std::move(provenance))
        .add("unknown_dispatches", unknown)
        .add("cost_note", note_.answer())
        .add("dispatches", std::move(records_))
        .take();
  }

  std::uint64_t count = 0;
  bool every_known = true;
  double cost = 0;  // of the dispatches whose cost is known
  double lower = 0;
  std::uint64_t unknown = 0;     // dispatches charged "unknown"
  std::uint64_t unfinished = 0;  // dispatches that failed or were cancelled

 private:
  UsageAgreement agent_, model_, credential_, note_;
  UsageTextAgreement priced_provenance_;
  Json agents_;
  Json models_;
  Json records_;  // the ledger entries
  std::optional<std::uint64_t> turns_ = 0, calls_ = 0, items_ = 0;
};

}  // namespace

Json agreed(const std::vector<Json>& values) {
  UsageAgreement agreement;
  for (const Json& value : values) agreement.see(value);
  return agreement.answer();
}

Json DelegateUsage::record() const {
  UsageDelegateTally tally(dispatches.size());
  for (const Dispatch& dispatch : dispatches) {
    const UsageDispatchFields fields = UsageDispatchFields::of(*dispatch.call->extra);
    const Dispatch::Units counted = usage_units(fields);
    tally.see(dispatch, fields, counted, usage_dispatch_entry(dispatch, fields, counted));
  }
  return tally.record(*this);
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

constexpr std::string_view usage_generation_prefix = "generation-";

// "generation-" and n, written into one text.
std::string usage_generation_id(std::uint32_t n) {
  char digits[std::numeric_limits<std::uint32_t>::digits10 + 1];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), n);
  std::string id;
  id.reserve(usage_generation_prefix.size() + static_cast<std::size_t>(written.ptr - digits));
  id.append(usage_generation_prefix).append(digits, written.ptr);
  return id;
}

// `microusd`: the step's reported cost, when it reports one.
Json usage_generation_entry(const Step& step, std::uint32_t n, std::optional<std::uint64_t> microusd) {
  return UsageObject(11)
      .add("component", "generation")
      .add("id", usage_generation_id(n))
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

// `zero`: the failed attempt billed nothing.
Json usage_failed_generation_entry(const Step& step, std::uint32_t n, bool zero) {
  return UsageObject(9)
      .add("component", "generation")
      .add("id", usage_generation_id(n))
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

void usage_count_generation(UsageTally& t, const Step& step, std::optional<std::uint64_t> microusd) {
  namespace sat = platform::saturating;
  const Json& extensions = *step.extensions;
  ++t.generations;
  t.input = sat::add(t.input, step.tokens->prompt);
  t.output = sat::add(t.output, step.tokens->completion);
  if (auto attempts = usage_count(usage_member(extensions, "attempts")); attempts && *attempts > 0) {
    t.retries = sat::add(t.retries, *attempts - 1);
  }
  if (microusd) {
    t.reported_microusd = sat::add(t.reported_microusd, *microusd);
  } else {
    ++t.unpriced;
  }
  t.cached = usage_sum(t.cached, usage_count(usage_member(extensions, "cached_tokens")));
}

void usage_count_decision(UsageTally& t, const OrwickCharge& charge, bool failed) {
  namespace sat = platform::saturating;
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
}

}  // namespace

Json usage(std::span<const Step> steps, bool with_delegate) {
  namespace sat = platform::saturating;
  UsageTally t;
  UsageDelegateTally dispatched;
  DelegateUsage delegated = usage_no_delegate_tokens();  // its sums only: the tally keeps the rest
  Json ledger = usage_array(steps.size());
  std::uint32_t generation_number = 0;
  for (const Step& step : steps) {
    if (usage_is_generation(step)) {
      const auto microusd = usage_count(usage_member(*step.extensions, "cost_microusd"));
      usage_count_generation(t, step, microusd);
      ledger.push_back(usage_generation_entry(step, ++generation_number, microusd));
    } else if (usage_is_failed_generation(step)) {
      const bool zero = usage_charge_is_zero(step);
      ++t.failed_generations;
      if (!zero) ++t.failed_unknown;
      ledger.push_back(usage_failed_generation_entry(step, ++generation_number, zero));
    } else if (step.call && step.call->is_decision()) {
      const bool failed = step.call->outcome == Outcome::Failed;
      OrwickCharge charge = OrwickCharge::of(step, failed);
      usage_count_decision(t, charge, failed);
      ledger.push_back(usage_decision_entry(*step.call, std::move(charge)));
    } else if (step.call && step.call->name == "delegate") {
      const UsageDispatchFields fields = UsageDispatchFields::of(*step.call->extra);
      if (const auto dispatch = usage_dispatch(step, *step.call, fields)) {
        const Dispatch::Units counted = usage_units(fields);
        Json entry = usage_dispatch_entry(*dispatch, fields, counted);
        // The component lists the entry too: a copy made while it is at hand costs
        // less than building it anew.
        dispatched.see(*dispatch, fields, counted, entry);
        usage_add_delegate_tokens(delegated, fields);
        ledger.push_back(std::move(entry));
      }
    }
  }
  if (t.generations == 0) t.cached = std::nullopt;

  const bool any_dispatch = dispatched.count > 0;
  const bool generation_known = t.unpriced == 0 && t.failed_unknown == 0;
  const double reported = static_cast<double>(t.reported_microusd) / 1'000'000.0;
  const auto delegate_input = usage_sum(usage_sum(delegated.input_tokens, delegated.cache_creation_input_tokens),
                                        delegated.cache_read_input_tokens);
  const bool amount_known = generation_known && t.unknown == 0 && dispatched.every_known;

  UsageObject components(3);
  components.add("generation",
                 UsageObject(8)
                     .add("input_tokens", t.input)
                     .add("cached_input_tokens", usage_optional(t.cached))
                     .add("output_tokens", t.output)
                     .add("cost_usd", generation_known ? Json(reported) : Json())
                     .add("cost_lower_bound_usd", reported)
                     .add("cost_provenance", generation_known ? "provider_reported" : "unknown")
                     .add("unpriced_calls", t.unpriced)
                     .add("failed_calls_unknown_charge", t.failed_unknown)
                     .take());
  components.add("orwick", UsageObject(13)
                               .add("model", orwick_model)
                               .add("requests", t.requests)
                               .add("priced", t.priced)
                               .add("known_zero", t.known_zero)
                               .add("unknown", t.unknown)
                               .add("skipped", t.skipped)
                               .add("input_tokens", t.unknown == 0 ? Json(t.priced_input) : Json())
                               .add("input_tokens_priced", t.priced_input)
                               .add("output_tokens_billed", false)
                               .add("cost_usd", t.unknown == 0 ? Json(t.orwick_cost) : Json())
                               .add("cost_lower_bound_usd", t.orwick_cost)
                               .add("cost_provenance", t.unknown == 0 ? "price_estimate" : "unknown")
                               .add("rate", orwick_rate)
                               .take());
  if (any_dispatch || with_delegate) components.add("delegate", dispatched.record(delegated));

  return UsageObject(5)
      .add("tokens",
           UsageObject(4)
               .add("input", usage_optional(usage_sum(sat::add(t.priced_input, t.input), delegate_input)))
               .add("cache", any_dispatch ? usage_optional(delegated.cache_read_input_tokens) : usage_optional(t.cached))
               .add("output", any_dispatch ? usage_optional(usage_sum(delegated.output_tokens, t.output)) : Json(t.output))
               .add("note",
                    "input sums generation, Orwick, and delegate input tokens, the delegate's cache reads and writes "
                    "included; cache is the delegate's cache reads when a delegation ran, and generation's reported "
                    "cached input otherwise")
               .take())
      .add("cost",
           UsageObject(5)
               .add("amount_usd", amount_known ? Json((reported + t.orwick_cost) + dispatched.cost) : Json())
               .add("lower_bound_usd", reported + t.orwick_cost + dispatched.lower)
               .add("unknown_calls",
                    sat::add(sat::add(t.unknown, t.failed_unknown), sat::add(t.unpriced, dispatched.unknown)))
               .add("provenance", amount_known ? "mixed" : "unknown")
               .add("covers",
                    "generation (provider_reported), orwick (price_estimate), and delegate (cli_list_price or "
                    "cli_reported for Claude Code, price_estimate for Codex); each is under components, and ledger "
                    "lists every call")
               .take())
      .add("calls", UsageObject(6)
                        .add("generation", t.generations)
                        .add("decisions", t.requests)
                        .add("decisions_skipped", t.skipped)
                        .add("delegates", dispatched.count)
                        .add("failed", sat::add(sat::add(t.decision_failures, t.failed_generations), dispatched.unfinished))
                        .add("retries", t.retries)
                        .take())
      .add("components", components.take())
      .add("ledger", std::move(ledger))
      .take();
}

}  // namespace quorb_delegate::usage
