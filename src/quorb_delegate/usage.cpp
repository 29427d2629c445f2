// The usage block of a delegated turn and the usage of its agent dispatches.
#include "quorb_delegate/usage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json_edit.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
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

// An empty array with room for `size` elements.
Json usage_array(std::size_t size) {
  Json out(Json::value_t::array);
  out.get_ref<Json::array_t&>().reserve(size);
  return out;
}

// The block and its parts are written through one of two writers with the same
// face, so that one piece of code says what every object holds:
//   UsageObject builds the JSON value, for the records callers take as values (a
//   dispatch's ledger entry, the delegate component);
//   UsageText writes the compact text of that value straight away, for the block,
//   whose ledger holds an entry per step: no value is built per step.
// `add(key, value)` adds a member: texts go in as views (or strings to take), counts
// as unsigned numbers, money as doubles, anything else as a JSON value; `take()`
// gives the finished object as the writer's `Value`, which a parent takes as a
// member or a `List` takes as an element.

class UsageObject {
 public:
  using Value = Json;
  class List;

  // Room for `members` members, made once: no lookup per key and no regrowth.
  explicit UsageObject(std::size_t members) : json_(usage_object(members)) {}

  template <class Given>
  UsageObject& add(std::string_view key, Given&& value) {
    using Plain = std::remove_cvref_t<Given>;
    if constexpr (std::is_array_v<Plain> || std::is_same_v<Plain, const char*> ||
                  std::is_same_v<Plain, std::string_view> ||
                  (std::is_same_v<Plain, std::string> && std::is_lvalue_reference_v<Given>)) {
      platform::json::emplace_member(json_, key, std::string_view(value));
    } else if constexpr (std::is_same_v<Plain, std::optional<std::string>>) {
      if (value) {
        platform::json::emplace_member(json_, key, std::string_view(*value));
      } else {
        platform::json::emplace_member(json_, key, nullptr);
      }
    } else if constexpr (std::is_integral_v<Plain> && !std::is_same_v<Plain, bool>) {
      static_assert(std::is_unsigned_v<Plain>, "counts are unsigned");
      platform::json::emplace_member(json_, key, static_cast<std::uint64_t>(value));
    } else {
      platform::json::emplace_member(json_, key, std::forward<Given>(value));
    }
    return *this;
  }

  // A member that is an object of `members` members, filled by `fill(UsageObject&)`.
  template <class Fill>
  UsageObject& object(std::string_view key, std::size_t members, Fill fill) {
    UsageObject child(members);
    fill(child);
    return add(key, child.take());
  }

  void reserve(std::size_t /*bytes*/) {}
  Json take() { return std::move(json_); }

 private:
  Json json_;
};

class UsageObject::List {
 public:
  using Entry = const Json&;  // what `entry` hands back: the element just added

  explicit List(std::size_t size) : json_(usage_array(size)) {}

  void reserve(std::size_t /*bytes*/) {}
  std::size_t bytes() const { return 0; }

  void push(const Json& value) { json_.push_back(value); }
  void push(Json&& value) { json_.push_back(std::move(value)); }
  // An object element of `members` members, filled by `fill(UsageObject&)`.
  template <class Fill>
  const Json& entry(std::size_t members, Fill fill) {
    UsageObject element(members);
    fill(element);
    json_.push_back(element.take());
    return json_.back();
  }
  Json take() { return std::move(json_); }

 private:
  Json json_;
};

// Compact JSON text: the bytes platform::json::compact writes for the value that
// UsageObject builds from the same calls.
struct UsageRaw {
  std::string text;
};

void usage_text_value(std::string& out, const Json& value) { platform::json::append_compact(out, value); }
void usage_text_value(std::string& out, std::string_view text) { platform::json::append_string(out, text); }
void usage_text_value(std::string& out, std::uint64_t count) {
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), count);
  out.append(digits, written.ptr);
}
void usage_text_value(std::string& out, const std::vector<std::uint64_t>& counts) {
  out.push_back('[');
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out.push_back(',');
    usage_text_value(out, counts[i]);
  }
  out.push_back(']');
}

class UsageText {
 public:
  using Value = UsageRaw;
  class List;

  // An object written into a text of its own.
  explicit UsageText(std::size_t /*members*/) : out_(&own_) { out_->push_back('{'); }
  // An object written at the end of `out`, closed by `close`.
  explicit UsageText(std::string& out) : out_(&out) { out_->push_back('{'); }
  UsageText(const UsageText&) = delete;
  UsageText& operator=(const UsageText&) = delete;

  template <class Given>
  UsageText& add(std::string_view key, Given&& value) {
    using Plain = std::remove_cvref_t<Given>;
    member(key);
    if constexpr (std::is_array_v<Plain> || std::is_same_v<Plain, const char*> ||
                  std::is_same_v<Plain, std::string_view> || std::is_same_v<Plain, std::string>) {
      usage_text_value(*out_, std::string_view(value));
    } else if constexpr (std::is_same_v<Plain, std::optional<std::string>>) {
      if (value) {
        usage_text_value(*out_, std::string_view(*value));
      } else {
        out_->append("null");
      }
    } else if constexpr (std::is_same_v<Plain, bool>) {
      out_->append(value ? "true" : "false");
    } else if constexpr (std::is_integral_v<Plain>) {
      static_assert(std::is_unsigned_v<Plain>, "counts are unsigned");
      usage_text_value(*out_, static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<Plain>) {
      usage_text_value(*out_, Json(static_cast<double>(value)));
    } else if constexpr (std::is_same_v<Plain, UsageRaw>) {
      out_->append(value.text);
    } else {
      usage_text_value(*out_, value);
    }
    return *this;
  }

  // A member that is an object, written in its place by `fill(UsageText&)`.
  template <class Fill>
  UsageText& object(std::string_view key, std::size_t /*members*/, Fill fill) {
    member(key);
    UsageText child(*out_);
    fill(child);
    child.close();
    return *this;
  }

  // Room for `bytes` more bytes, so that adding the large parts copies them once.
  void reserve(std::size_t bytes) { out_->reserve(out_->size() + bytes); }
  void close() { out_->push_back('}'); }
  UsageRaw take() {
    close();
    return UsageRaw{std::move(own_)};
  }

 private:
  // The keys are this file's own names, plain ASCII that needs no escape: they
  // are written as they are.
  void member(std::string_view key) {
    if (!first_) out_->push_back(',');
    first_ = false;
    out_->push_back('"');
    out_->append(key);
    out_->append("\":", 2);
  }

  std::string own_;
  std::string* out_;
  bool first_ = true;
};

class UsageText::List {
 public:
  using Entry = std::string_view;  // what `entry` hands back: the text of the element just added

  explicit List(std::size_t /*size*/) : out_("[") {}

  // Room for `bytes` bytes of text, made once; the bytes written so far.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::size_t bytes() const { return out_.size(); }

  void push(const Json& value) {
    comma();
    usage_text_value(out_, value);
  }
  // An element already written as compact text.
  void push(std::string_view raw) {
    comma();
    out_.append(raw);
  }
  template <class Fill>
  std::string_view entry(std::size_t /*members*/, Fill fill) {
    comma();
    const std::size_t start = out_.size();
    UsageText element(out_);
    fill(element);
    element.close();
    return std::string_view(out_).substr(start);
  }
  UsageRaw take() {
    out_.push_back(']');
    return UsageRaw{std::move(out_)};
  }

 private:
  void comma() {
    if (out_.size() > 1) out_.push_back(',');
  }
  std::string out_;
};

}  // namespace

// ---- decision calls ----

OrwickCharge OrwickCharge::of(const Step& step, bool failed) {
  const std::string_view unrecorded = failed ? "the request failed and recorded no usage"
                                             : "the call recorded no usage";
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
  out.skipped = out.charge == "zero" && out.basis.starts_with(not_sent_basis);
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

template <class Writer>
void usage_dispatch_members(Writer& entry, const Dispatch& dispatch, const UsageDispatchFields& fields,
                            const Dispatch::Units& counted) {
  entry.add("component", "delegate")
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
      .object("units", 3,
              [&](Writer& units) {
                units.add("native_turns", usage_optional(counted.native_turns))
                    .add("model_calls", usage_optional(counted.model_calls))
                    .add("completed_items", usage_optional(counted.completed_items));
              })
      .add("deadline", usage_field(fields.deadline));
}
constexpr std::size_t usage_dispatch_member_count = 17;

Json usage_dispatch_entry(const Dispatch& dispatch, const UsageDispatchFields& fields, const Dispatch::Units& counted) {
  UsageObject entry(usage_dispatch_member_count);
  usage_dispatch_members(entry, dispatch, fields, counted);
  return entry.take();
}

// Adds one dispatch's token counts to the delegate's sums; a sum that one dispatch
// leaves unknown stays unknown.
void usage_add_delegate_tokens(DelegateUsage& out, const UsageDispatchFields& fields) {
  const Json& used = usage_field(fields.usage);
  out.input_tokens = usage_sum(out.input_tokens, usage_count(usage_member(used, "input_tokens")));
  out.cache_read_input_tokens = usage_sum(out.cache_read_input_tokens,
                                          usage_count(usage_member(used, "cache_read_input_tokens")));
  out.cache_creation_input_tokens = usage_sum(out.cache_creation_input_tokens,
                                              usage_count(usage_member(used, "cache_creation_input_tokens")));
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
// in step order; the block's totals read its money and counts too. The component
// is written through `Writer`.
template <class Writer>
class UsageDelegateTally {
 public:
  explicit UsageDelegateTally(std::size_t expected = 0) : agents_(expected), models_(expected), records_(expected) {}

  // `entry`: the dispatch's ledger entry (a value, or the writer's text of it),
  // kept for the component's list.
  template <class Entry>
  void see(const Dispatch& dispatch, const UsageDispatchFields& fields, const Dispatch::Units& counted, Entry&& entry) {
    records_.push(std::forward<Entry>(entry));
    const Json& capability = usage_field(fields.capability);
    agent_.see(capability);
    model_.see(usage_field(fields.model));
    credential_.see(usage_field(fields.credential));
    note_.see(usage_field(fields.cost_note));
    agents_.push(capability);
    models_.push(usage_dispatch_model(dispatch, fields));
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

  // The members of the delegate component of the dispatches seen, with the token
  // sums of `tokens` (its dispatches are not read). Hands its own lists over: call
  // it once.
  void write(Writer& component, const DelegateUsage& tokens) {
    const std::optional<std::uint64_t> total = usage_sum(usage_sum(tokens.input_tokens, tokens.cache_read_input_tokens),
                                                         tokens.cache_creation_input_tokens);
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
    component.add("agent", agent_.answer())
        .add("model", model_.answer())
        .add("credential", credential_.answer())
        .add("agents", agents_.take())
        .add("models", models_.take())
        .add("delegations", count)
        .add("turns", usage_optional(turns_))
        .add("api_calls", usage_optional(calls_))
        .object("units", 3,
                [&](Writer& units) {
                  units.add("native_turns", usage_optional(turns_))
                      .add("model_calls", usage_optional(calls_))
                      .add("completed_items", usage_optional(items_));
                })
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
        .add("dispatches", records_.take());
  }
  static constexpr std::size_t member_count = 22;
  // The bytes of text the component's lists hold so far (0 for values).
  std::size_t bytes() const { return agents_.bytes() + models_.bytes() + records_.bytes(); }

  std::uint64_t count = 0;
  bool every_known = true;
  double cost = 0;  // of the dispatches whose cost is known
  double lower = 0;
  std::uint64_t unknown = 0;     // dispatches charged "unknown"
  std::uint64_t unfinished = 0;  // dispatches that failed or were cancelled

 private:
  UsageAgreement agent_, model_, credential_, note_;
  UsageTextAgreement priced_provenance_;
  typename Writer::List agents_;
  typename Writer::List models_;
  typename Writer::List records_;  // the ledger entries
  std::optional<std::uint64_t> turns_ = 0, calls_ = 0, items_ = 0;
};

}  // namespace

Json agreed(const std::vector<Json>& values) {
  UsageAgreement agreement;
  for (const Json& value : values) agreement.see(value);
  return agreement.answer();
}

Json DelegateUsage::record() const {
  UsageDelegateTally<UsageObject> tally(dispatches.size());
  for (const Dispatch& dispatch : dispatches) {
    const UsageDispatchFields fields = UsageDispatchFields::of(*dispatch.call->extra);
    const Dispatch::Units counted = usage_units(fields);
    tally.see(dispatch, fields, counted, usage_dispatch_entry(dispatch, fields, counted));
  }
  UsageObject component(tally.member_count);
  tally.write(component, *this);
  return component.take();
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

// "generation-" and n, written into one text.
class UsageGenerationId {
 public:
  explicit UsageGenerationId(std::uint32_t n) {
    constexpr std::string_view prefix = "generation-";
    std::copy(prefix.begin(), prefix.end(), text_);
    size_ = static_cast<std::size_t>(std::to_chars(text_ + prefix.size(), std::end(text_), n).ptr - text_);
  }
  std::string_view view() const { return std::string_view(text_, size_); }

 private:
  char text_[11 + std::numeric_limits<std::uint32_t>::digits10 + 1];
  std::size_t size_ = 0;
};

// `microusd`: the step's reported cost, when it reports one.
template <class Writer>
void usage_generation_members(Writer& entry, const Step& step, std::uint32_t n, std::optional<std::uint64_t> microusd) {
  entry.add("component", "generation")
      .add("id", UsageGenerationId(n).view())
      .add("name", "generate")
      .add("model", step.model)
      .add("charge", microusd ? "priced" : "unknown")
      .add("cost_usd", microusd ? Json(static_cast<double>(*microusd) / 1'000'000.0) : Json())
      .add("provenance", microusd ? "provider_reported" : "unknown")
      .add("basis", microusd ? "the door reported cost_microusd" : "the door reported no cost")
      .add("milliseconds", usage_optional(step.milliseconds))
      .add("input_tokens", step.tokens->prompt)
      .add("output_tokens", step.tokens->completion);
}
constexpr std::size_t usage_generation_member_count = 11;

// `zero`: the failed attempt billed nothing.
template <class Writer>
void usage_failed_generation_members(Writer& entry, const Step& step, std::uint32_t n, bool zero) {
  entry.add("component", "generation")
      .add("id", UsageGenerationId(n).view())
      .add("name", "generate")
      .add("model", Json())
      .add("charge", zero ? "zero" : "unknown")
      .add("cost_usd", zero ? Json(0.0) : Json())
      .add("provenance", zero ? "none" : "unknown")
      .add("basis", zero ? "refused or never sent: no billed work" : "the request failed; the door may have billed it")
      .add("milliseconds", usage_optional(step.milliseconds));
}
constexpr std::size_t usage_failed_generation_member_count = 9;

// Takes the charge's basis text over rather than copying it.
template <class Writer>
void usage_decision_members(Writer& entry, const atif::document::Call& call, OrwickCharge&& charge) {
  Json cost;
  std::string_view provenance = "unknown";
  if (charge.charge == "zero") {
    cost = 0.0;
    provenance = "none";
  } else if (charge.charge == "priced") {
    cost = usage_orwick_cost(*charge.input_tokens);
    provenance = "price_estimate";
  }
  entry.add("component", "orwick")
      .add("id", call.id)
      .add("name", call.name)
      .add("model", orwick_model)
      .add("outcome", usage_outcome_name(call.outcome))
      .add("charge", charge.charge)
      .add("cost_usd", std::move(cost))
      .add("provenance", provenance)
      .add("basis", std::move(charge.basis))
      .add("milliseconds", call.milliseconds)
      .add("input_tokens", usage_optional(charge.input_tokens));
}
constexpr std::size_t usage_decision_member_count = 11;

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
    skipped = charge.skipped;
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

// About the bytes of one ledger entry's text, to size the ledger's text once.
constexpr std::size_t usage_entry_bytes = 320;

// Counts every step into the tallies and writes its ledger entry.
template <class Writer>
void usage_tally_steps(std::span<const Step> steps, UsageTally& t, UsageDelegateTally<Writer>& dispatched,
                       DelegateUsage& delegated, typename Writer::List& ledger) {
  ledger.reserve(steps.size() * usage_entry_bytes);
  std::uint32_t generation_number = 0;
  for (const Step& step : steps) {
    if (usage_is_generation(step)) {
      const auto microusd = usage_count(usage_member(*step.extensions, "cost_microusd"));
      usage_count_generation(t, step, microusd);
      const std::uint32_t n = ++generation_number;
      ledger.entry(usage_generation_member_count,
                   [&](Writer& entry) { usage_generation_members(entry, step, n, microusd); });
    } else if (usage_is_failed_generation(step)) {
      const bool zero = usage_charge_is_zero(step);
      ++t.failed_generations;
      if (!zero) ++t.failed_unknown;
      const std::uint32_t n = ++generation_number;
      ledger.entry(usage_failed_generation_member_count,
                   [&](Writer& entry) { usage_failed_generation_members(entry, step, n, zero); });
    } else if (step.call && step.call->is_decision()) {
      const bool failed = step.call->outcome == Outcome::Failed;
      OrwickCharge charge = OrwickCharge::of(step, failed);
      usage_count_decision(t, charge, failed);
      ledger.entry(usage_decision_member_count,
                   [&](Writer& entry) { usage_decision_members(entry, *step.call, std::move(charge)); });
    } else if (step.call && step.call->name == "delegate") {
      const UsageDispatchFields fields = UsageDispatchFields::of(*step.call->extra);
      if (const auto dispatch = usage_dispatch(step, *step.call, fields)) {
        const Dispatch::Units counted = usage_units(fields);
        typename Writer::List::Entry entry = ledger.entry(
            usage_dispatch_member_count, [&](Writer& e) { usage_dispatch_members(e, *dispatch, fields, counted); });
        // The component lists the entry too: a copy made while it is at hand costs
        // less than building it anew.
        dispatched.see(*dispatch, fields, counted, entry);
        usage_add_delegate_tokens(delegated, fields);
      }
    }
  }
  if (t.generations == 0) t.cached = std::nullopt;
}

// The Orwick component of the block.
Json usage_orwick_component(const UsageTally& t) {
  return UsageObject(13)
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
      .take();
}

// The block through `Writer`, and its Orwick component as a value in `orwick`.
template <class Writer>
typename Writer::Value usage_block(std::span<const Step> steps, bool with_delegate, Json& orwick) {
  namespace sat = platform::saturating;
  UsageTally t;
  UsageDelegateTally<Writer> dispatched;
  DelegateUsage delegated = usage_no_delegate_tokens();  // its sums only: the tally keeps the rest
  typename Writer::List ledger(steps.size());
  usage_tally_steps<Writer>(steps, t, dispatched, delegated, ledger);

  const bool any_dispatch = dispatched.count > 0;
  const bool generation_known = t.unpriced == 0 && t.failed_unknown == 0;
  const double reported = static_cast<double>(t.reported_microusd) / 1'000'000.0;
  const auto delegate_input = usage_sum(usage_sum(delegated.input_tokens, delegated.cache_creation_input_tokens),
                                        delegated.cache_read_input_tokens);
  const bool amount_known = generation_known && t.unknown == 0 && dispatched.every_known;

  orwick = usage_orwick_component(t);

  Writer block(5);
  // The ledger and the component's lists are copied in whole; the rest is small.
  block.reserve(ledger.bytes() + dispatched.bytes() + 4096);
  return block
      .object("tokens", 4,
              [&](Writer& tokens) {
                tokens.add("input", usage_optional(usage_sum(sat::add(t.priced_input, t.input), delegate_input)))
                    .add("cache",
                         any_dispatch ? usage_optional(delegated.cache_read_input_tokens) : usage_optional(t.cached))
                    .add("output",
                         any_dispatch ? usage_optional(usage_sum(delegated.output_tokens, t.output)) : Json(t.output))
                    .add("note",
                         "input sums generation, Orwick, and delegate input tokens, the delegate's cache reads and "
                         "writes included; cache is the delegate's cache reads when a delegation ran, and "
                         "generation's reported cached input otherwise");
              })
      .object("cost", 5,
              [&](Writer& cost) {
                cost.add("amount_usd", amount_known ? Json((reported + t.orwick_cost) + dispatched.cost) : Json())
                    .add("lower_bound_usd", reported + t.orwick_cost + dispatched.lower)
                    .add("unknown_calls",
                         sat::add(sat::add(t.unknown, t.failed_unknown), sat::add(t.unpriced, dispatched.unknown)))
                    .add("provenance", amount_known ? "mixed" : "unknown")
                    .add("covers",
                         "generation (provider_reported), orwick (price_estimate), and delegate (cli_list_price or "
                         "cli_reported for Claude Code, price_estimate for Codex); each is under components, and "
                         "ledger lists every call");
              })
      .object("calls", 6,
              [&](Writer& calls) {
                calls.add("generation", t.generations)
                    .add("decisions", t.requests)
                    .add("decisions_skipped", t.skipped)
                    .add("delegates", dispatched.count)
                    .add("failed", sat::add(sat::add(t.decision_failures, t.failed_generations), dispatched.unfinished))
                    .add("retries", t.retries);
              })
      .object("components", 3,
              [&](Writer& components) {
                components.object("generation", 8, [&](Writer& generation) {
                  generation.add("input_tokens", t.input)
                      .add("cached_input_tokens", usage_optional(t.cached))
                      .add("output_tokens", t.output)
                      .add("cost_usd", generation_known ? Json(reported) : Json())
                      .add("cost_lower_bound_usd", reported)
                      .add("cost_provenance", generation_known ? "provider_reported" : "unknown")
                      .add("unpriced_calls", t.unpriced)
                      .add("failed_calls_unknown_charge", t.failed_unknown);
                });
                components.add("orwick", std::as_const(orwick));
                if (any_dispatch || with_delegate) {
                  components.object("delegate", dispatched.member_count,
                                    [&](Writer& delegate) { dispatched.write(delegate, delegated); });
                }
              })
      .add("ledger", ledger.take())
      .take();
}

}  // namespace

Block::Block(std::string text, Json orwick) : text_(std::move(text)), orwick_(std::move(orwick)) {}

Block::operator Json() const {
  platform::json::TextOptions options;
  options.keep_duplicates = true;  // a copied value keeps every member it was given
  options.max_depth = std::numeric_limits<std::size_t>::max();
  auto value = platform::json::read_text(text_, options);
  return value ? std::move(*value) : Json();
}

Block usage(std::span<const Step> steps, bool with_delegate) {
  Json orwick;
  UsageRaw text = usage_block<UsageText>(steps, with_delegate, orwick);
  return Block(std::move(text.text), std::move(orwick));
}

Json usage_value(std::span<const Step> steps, bool with_delegate) {
  Json orwick;
  return usage_block<UsageObject>(steps, with_delegate, orwick);
}

}  // namespace quorb_delegate::usage
