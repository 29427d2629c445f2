// The trajectory records: builders, the JSON writers and the readers.
#include "atif/document.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "atif/detail.h"
#include "platform/record.h"

namespace atif::document {
namespace {

namespace record = platform::record;

// Both tables are indexed by the numeric value of a Source, so their order must follow its
// declaration: User is 1, and source_names[1] is "User". read_name goes the other way and casts an
// index found in source_names back to a Source, so a new enumerator needs an entry at its own
// position in each table.
constexpr std::string_view source_names[] = {"System", "User", "Agent"};
constexpr std::string_view source_lower[] = {"system", "user", "agent"};
// Bound to the order of Outcome in the same way; a swapped pair would write and read the wrong
// outcome without any error.
constexpr std::string_view outcome_names[] = {"Completed", "Failed", "Cancelled"};
constexpr std::string_view outcome_lower[] = {"completed", "failed", "cancelled"};

// The largest 64-bit value has 20 digits, so to_chars cannot run out of the 24 bytes and its error
// code is not looked at. No terminator is written; r.ptr marks the end of the digits.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Copies values out of a record being read, or moves them when the caller gave
// the record up (its JSON was passed as an rvalue).
struct Take {
  // Set only where the JSON was handed over as an rvalue or is a local of this code, as in
  // from_text. The const_casts below would otherwise empty a value that its owner still uses.
  bool steal;

  Json value(const Json& v) const { return steal ? std::move(const_cast<Json&>(v)) : v; }

  // The kind is checked before anything is moved, both because get_ref throws on another kind and
  // because the error is built from the value itself.
  Result<std::string> text(const Json& v) const {
    if (!v.is_string()) return std::unexpected(record::invalid_type(v, "a string"));
    if (steal) return std::move(const_cast<Json&>(v).get_ref<Json::string_t&>());
    return v.get_ref<const Json::string_t&>();
  }

  Result<Json> object(const Json& v) const {
    if (!v.is_object()) return std::unexpected(record::invalid_type(v, "a map"));
    return value(v);
  }
};

// The position of the name in the table becomes the enumerator: "Failed" stands at index 1 of
// outcome_names and gives Outcome::Failed. The table passed must therefore be the one that belongs
// to E.
template <class E, std::size_t N>
Result<E> read_name(const Json& v, const std::string_view (&names)[N]) {
  if (!v.is_string()) return std::unexpected(record::invalid_type(v, "a string"));
  auto index = record::variant(v, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// Tokens are stored as a pair without names, prompt first: [120, 45] reads as prompt 120 and
// completion 45. Step::to_json and Step::append_compact write the same order.
Result<Tokens> read_tokens(const Json& v) {
  if (auto seq = record::sequence(v); !seq) return std::unexpected(std::move(seq.error()));
  // The length must be settled before v[0] and v[1], since indexing a const array past its end is
  // undefined.
  if (v.size() != 2) return std::unexpected(record::invalid_length(v.size(), "a tuple of size 2"));
  auto prompt = record::u64(v[0]);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  auto completion = record::u64(v[1]);
  if (!completion) return std::unexpected(std::move(completion.error()));
  return Tokens{*prompt, *completion};
}

// The fields are read straight into a local Call, which is handed out only when the whole record
// was accepted. "arguments" takes any kind of value, null included, while "extra" must be an
// object.
Result<Call> read_call(const Json& v, Take take) {
  Call call;
  auto text = [take](const Json& j) { return take.text(j); };
  auto r = record::read(
      v, {"Call", false, false},
      {
          record::required("id", call.id, text),
          record::required("name", call.name, text),
          record::required("arguments", *call.arguments,
                           [take](const Json& j) -> Result<Json> { return take.value(j); }),
          record::required("output", call.output, text),
          record::required("outcome", call.outcome, [](const Json& j) { return read_name<Outcome>(j, outcome_names); }),
          record::required("milliseconds", call.milliseconds),
          record::optional("purpose", call.purpose, text),
          record::defaulted("extra", *call.extra, [take](const Json& j) { return take.object(j); }),
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return call;
}

// The same `take` is passed down to read_call, so the nested call is copied or moved together with
// the step around it.
Result<Step> read_step(const Json& v, Take take) {
  Step step;
  auto text = [take](const Json& j) { return take.text(j); };
  auto r = record::read(
      v, {"Step", false, false},
      {
          record::required("at", step.at),
          record::required("source", step.source, [](const Json& j) { return read_name<Source>(j, source_names); }),
          record::required("message", step.message, text),
          record::optional("reasoning", step.reasoning, text),
          record::optional("model", step.model, text),
          record::optional("call", step.call, [take](const Json& j) { return read_call(j, take); }),
          record::optional("tokens", step.tokens, read_tokens),
          record::optional("milliseconds", step.milliseconds),
          record::defaulted("extensions", *step.extensions, [take](const Json& j) { return take.object(j); }),
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return step;
}

// Starts with the comma, so it may only be used once the object has its first member; "id" and
// "at" are written by hand for that reason.
void append_member(std::string& out, std::string_view key) {
  out.push_back(',');
  append_string(out, key);
  out.push_back(':');
}

// Writes the text without building a Json first. Order, keys and the conditions for leaving a
// member out must stay those of Call::to_json, because the compact text of a step is promised to
// equal that of its to_json.
void append_call(std::string& out, const Call& call) {
  out += "{\"id\":";
  append_string(out, call.id);
  append_member(out, "name");
  append_string(out, call.name);
  append_member(out, "arguments");
  document::append_compact(out, *call.arguments);
  append_member(out, "output");
  append_string(out, call.output);
  append_member(out, "outcome");
  append_string(out, to_string(call.outcome));
  append_member(out, "milliseconds");
  append_u64(out, call.milliseconds);
  // Only an absent purpose is left out; an empty one is written as "", so the two stay distinct
  // when read back.
  if (call.purpose) {
    append_member(out, "purpose");
    append_string(out, *call.purpose);
  }
  // The kind is tested as well because empty() is false for a number or a string, which would then
  // be written where the reader demands an object.
  if (call.extra->is_object() && !call.extra->empty()) {
    append_member(out, "extra");
    document::append_compact(out, *call.extra);
  }
  out.push_back('}');
}

}  // namespace

std::string_view to_string(Source source) { return source_names[static_cast<std::size_t>(source)]; }
std::string_view to_string(Outcome outcome) { return outcome_names[static_cast<std::size_t>(outcome)]; }
std::string_view lower_name(Source source) { return source_lower[static_cast<std::size_t>(source)]; }
std::string_view lower_name(Outcome outcome) { return outcome_lower[static_cast<std::size_t>(outcome)]; }

// ---- Session ----

Session Session::opening(std::string_view id, std::string_view model, std::string_view door,
                         std::string_view repository, std::string_view version) {
  Session s;
  s.id = id;
  s.model = model;
  s.door = door;
  s.repository = repository;
  s.version = version;
  return s;
}

// The order of these assignments is the order in the text, as ordered_json keeps insertion order.
// Empty texts and 0 seconds are written too.
Json Session::to_json() const {
  Json v = Json::object();
  v["id"] = id;
  v["model"] = model;
  v["door"] = door;
  v["repository"] = repository;
  v["directive"] = directive;
  v["state"] = state;
  v["seconds"] = seconds;
  v["version"] = version;
  return v;
}

Result<Session> Session::from_json(const Json& value) {
  Session s;
  auto r = record::read(value, {"Session", false, false},
                        {
                            record::required("id", s.id),
                            record::required("model", s.model),
                            record::required("door", s.door),
                            record::required("repository", s.repository),
                            record::defaulted("directive", s.directive),
                            record::defaulted("state", s.state),
                            record::defaulted("seconds", s.seconds),
                            record::required("version", s.version),
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

// ---- Call ----

bool Call::is_decision() const {
  if (!extra->is_object()) return false;
  auto it = extra->find("schema");
  // The kind must be checked before get_ref, which throws when the value is not a string.
  return it != extra->end() && it->is_string() && it->get_ref<const Json::string_t&>() == decision_schema;
}

Json Call::to_json() const {
  Json v = Json::object();
  v["id"] = id;
  v["name"] = name;
  v["arguments"] = *arguments;
  v["output"] = output;
  v["outcome"] = to_string(outcome);
  v["milliseconds"] = milliseconds;
  if (purpose) v["purpose"] = *purpose;
  if (extra->is_object() && !extra->empty()) v["extra"] = *extra;
  return v;
}

Result<Call> Call::from_json(const Json& value) { return read_call(value, Take{false}); }
// A value given up here may be partly emptied even when reading fails, so the caller must not use
// its content afterwards.
Result<Call> Call::from_json(Json&& value) { return read_call(value, Take{true}); }

// ---- Step ----

Step Step::said(Source source, std::string_view message) {
  Step s;
  s.at = now_ms();
  s.source = source;
  s.message = message;
  return s;
}

// `at` is the moment this builder runs, not the start of the call; the call carries its own
// duration.
Step Step::called(Call call) {
  Step s = said(Source::Agent, "");
  s.call = std::move(call);
  return s;
}

Step Step::thought(std::string_view reasoning) {
  Step s = said(Source::Agent, "");
  s.reasoning = std::string(reasoning);
  return s;
}

// Callable on an rvalue only, for chains such as Step::said(source, text).by(name).noting(key,
// value); a named step has to be moved in.
Step Step::by(std::string_view name) && {
  model = std::string(name);
  return std::move(*this);
}

Step Step::noting(std::string_view key, Json value) && {
  // A text key on an array or a number makes operator[] throw, so any other kind is replaced by an
  // empty object first.
  if (!extensions->is_object()) *extensions = Json::object();
  // operator[] keeps an existing key where it is and appends a new one.
  (*extensions)[std::string(key)] = std::move(value);
  return std::move(*this);
}

Json Step::to_json() const {
  Json v = Json::object();
  v["at"] = at;
  v["source"] = to_string(source);
  v["message"] = message;
  if (reasoning) v["reasoning"] = *reasoning;
  if (model) v["model"] = *model;
  if (call) v["call"] = call->to_json();
  if (tokens) v["tokens"] = Json::array({tokens->prompt, tokens->completion});
  if (milliseconds) v["milliseconds"] = *milliseconds;
  if (extensions->is_object() && !extensions->empty()) v["extensions"] = *extensions;
  return v;
}

// Appends and never clears `out`, which lets a caller put its own text around the step. Members
// and conditions must match Step::to_json.
void Step::append_compact(std::string& out) const {
  out += "{\"at\":";
  append_u64(out, at);
  append_member(out, "source");
  append_string(out, to_string(source));
  append_member(out, "message");
  append_string(out, message);
  if (reasoning) {
    append_member(out, "reasoning");
    append_string(out, *reasoning);
  }
  if (model) {
    append_member(out, "model");
    append_string(out, *model);
  }
  if (call) {
    append_member(out, "call");
    append_call(out, *call);
  }
  if (tokens) {
    append_member(out, "tokens");
    out.push_back('[');
    append_u64(out, tokens->prompt);
    out.push_back(',');
    append_u64(out, tokens->completion);
    out.push_back(']');
  }
  if (milliseconds) {
    append_member(out, "milliseconds");
    append_u64(out, *milliseconds);
  }
  if (extensions->is_object() && !extensions->empty()) {
    append_member(out, "extensions");
    // The qualifier is needed: inside Step the plain name finds the member function, which hides
    // the one of the namespace.
    document::append_compact(out, *extensions);
  }
  out.push_back('}');
}

std::string Step::compact() const {
  std::string out;
  append_compact(out);
  return out;
}

Result<Step> Step::from_json(const Json& value) { return read_step(value, Take{false}); }
Result<Step> Step::from_json(Json&& value) { return read_step(value, Take{true}); }

Result<Step> Step::from_text(std::string_view text) {
  bool duplicates = false;
  // Repeated members are kept so that read_step still sees both: in {"at":1,"at":2} a folded value
  // would hide the repeat.
  auto value = detail::parse(text, true, &duplicates);
  if (!value) return std::unexpected(std::move(value.error()));
  auto step = read_step(*value, Take{true});
  // The record reader refused members given twice in the step and its call;
  // inside the JSON values they carry, the last one wins as in any JSON text.
  if (step && duplicates) {
    // Folding is done only when the parser saw a repeat, which spares other steps the walk through
    // their values.
    if (step->call) {
      detail::fold_duplicates(*step->call->arguments);
      detail::fold_duplicates(*step->call->extra);
    }
    detail::fold_duplicates(*step->extensions);
  }
  return step;
}

}  // namespace atif::document
