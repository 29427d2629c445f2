/*
 * Turns a raw response body into typed answers. The envelope is read first with each answer kept
 * as unread JSON; then the answer's `type` picks a reader, and a fault function checks the values
 * of the record it returns. Readers explain a failure in words, but decoding drops those words and
 * walks the JSON a second time to find the dotted path that goes into the error. Comparing the
 * answers with the questions asked is a separate step on a decoded response, and it uses the raw
 * response kept there to build its errors.
 */
#include "orwick/answers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "orwick/transport.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/record.h"
#include "platform/text.h"

namespace orwick::answers {
namespace {

using Json = nlohmann::ordered_json;
namespace record = platform::record;
template <class T>
using WireRead = record::Result<T>;

// ---- wire readers ----

WireRead<double> wire_number(const Json& v) {
  // Integers count as numbers too, so a probability sent as 1 reads as 1.0. Ranges are not checked
  // here; the fault functions below do that.
  if (!v.is_number()) return std::unexpected(record::invalid_type(v, "f64"));
  return v.get<double>();
}

// Token counts: JSON integers from 0 up that fit in 64 bits ("-0" included in the
// refusals: a minus sign is not a count).
WireRead<std::uint64_t> wire_count(const Json& v) {
  // The test looks at how the number is stored, not at its value, so a count stored as a float is
  // refused even when it is whole.
  if (!v.is_number_unsigned()) return std::unexpected(record::invalid_type(v, "u64"));
  return v.get<std::uint64_t>();
}

// JSON object keys are strings, so a level arrives as text. Legend and probabilities both come
// through here and so accept the same keys.
WireRead<std::uint32_t> wire_level(const std::string& key) {
  if (auto level = questions::level_key(key)) return *level;
  return std::unexpected(fmt::format("invalid level key {}, expected a u32", platform::text::debug_quoted(key)));
}

WireRead<Usage> wire_usage(const Json& v) {
  Usage usage;
  auto r = record::read(v, record::Shape{"Usage", false, false},
                        {record::optional("input_tokens", usage.input_tokens, wire_count),
                         record::optional("output_tokens", usage.output_tokens, wire_count),
                         record::optional("cost", usage.cost, wire_number)});
  if (!r) return std::unexpected(std::move(r.error()));
  return usage;
}

// An object of answers: a name given twice keeps its first place and its last value.
WireRead<OrderedMap<platform::json::Box>> wire_answers(const Json& v) {
  if (!v.is_object()) return std::unexpected(record::invalid_type(v, "a map"));
  OrderedMap<platform::json::Box> answers;
  answers.reserve(v.size());
  for (const auto& [name, answer] : v.items()) answers.insert(name, platform::json::Box(answer));
  return answers;
}

// One member that is not a number fails the whole map. The order of the options is kept, and
// `choice_fault` relies on it to blame the first bad option.
WireRead<OrderedMap<double>> wire_option_probabilities(const Json& v) {
  if (!v.is_object()) return std::unexpected(record::invalid_type(v, "a map"));
  OrderedMap<double> out;
  out.reserve(v.size());
  for (const auto& [name, member] : v.items()) {
    auto p = wire_number(member);
    if (!p) return std::unexpected(std::move(p.error()));
    out.insert(name, *p);
  }
  return out;
}

// The result is sorted by level, which lets `score_fault` and `check_against` take the lowest and
// highest level from its ends. A level given twice keeps its last value.
WireRead<std::map<std::uint32_t, double>> wire_level_probabilities(const Json& v) {
  if (!v.is_object()) return std::unexpected(record::invalid_type(v, "a map"));
  std::map<std::uint32_t, double> out;
  for (const auto& [key, member] : v.items()) {
    auto level = wire_level(key);
    if (!level) return std::unexpected(std::move(level.error()));
    auto p = wire_number(member);
    if (!p) return std::unexpected(std::move(p.error()));
    out.insert_or_assign(*level, *p);
  }
  return out;
}

WireRead<questions::Legend> wire_legend(const Json& v) {
  if (!v.is_object()) return std::unexpected(record::invalid_type(v, "a map"));
  questions::Legend out;
  for (const auto& [key, member] : v.items()) {
    auto level = wire_level(key);
    if (!level) return std::unexpected(std::move(level.error()));
    // The tree was read with duplicate members kept, so an entry that is itself an object may
    // still hold some. They are folded on a copy because `member` is const.
    Json entry = member;
    platform::json::fold_duplicates(entry);
    out.insert_or_assign(*level, questions::Entry::from_value(std::move(entry)));
  }
  return out;
}

// Shared front of the `read_*` functions: parse, then hand the tree to the reader. Duplicates are
// kept in the parse so that the reader can refuse a field given twice. `T` has to be named by the
// caller, as no argument gives it away.
template <class T, class F>
std::expected<T, std::string> from_text(std::string_view text, F from_value) {
  auto value = transport::read_json(text, true);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_value(*value);
}

// ---- decoding ----

constexpr std::string_view decode_module = "orwick::answers";

// Both ends belong to the range, so 0.0 and 1.0 pass. NaN and the infinities do not.
bool in_unit_range(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }

// The allowance grows with the number of entries and has a floor of 0.01: one or two entries get
// 0.01, three get 0.015, ten get 0.05.
double tolerance_for(std::size_t entries) { return std::max(0.005 * static_cast<double>(entries), 0.01); }

template <class Map>
bool sums_to_one(const Map& probabilities) {
  double sum = 0;
  for (const auto& [key, p] : probabilities) sum += p;
  return std::fabs(sum - 1.0) <= tolerance_for(probabilities.size());
}

// The field that breaks a value rule, or none.
std::optional<std::string> noul_fault(const NoulAnswer& a) {
  if (!in_unit_range(a.noul)) return "noul";
  // `selected` may be absent, but when it is there it must match one of these two words exactly,
  // case included.
  if (a.selected && *a.selected != "yes" && *a.selected != "no") return "selected";
  return std::nullopt;
}

// The first broken rule gives the name, so the order of the checks decides which field is blamed.
std::optional<std::string> choice_fault(const ChoiceAnswer& a) {
  if (!in_unit_range(a.confidence)) return "confidence";
  if (a.probabilities.empty()) return "probabilities";
  for (const auto& [option, p] : a.probabilities) {
    if (!in_unit_range(p)) return "probabilities." + option;
  }
  if (!sums_to_one(a.probabilities)) return "probabilities";
  // The choice has to be one of the listed options. It need not be the one with the highest
  // probability.
  if (!a.probabilities.contains(a.choice)) return "choice";
  return std::nullopt;
}

// The score has no fixed range of its own. Its bounds come from the legend, or from the
// probabilities when the legend is empty: with levels 0 to 4, a score of 3.6 passes and 4.2 is
// blamed as "score".
std::optional<std::string> score_fault(const ScoreAnswer& a) {
  std::uint32_t lowest = 0, highest = 0;
  if (!a.legend.empty()) {
    lowest = a.legend.begin()->first;
    highest = a.legend.rbegin()->first;
    // This goes one way: a probability needs a legend level, while a legend level without a
    // probability passes here. `check_against` compares both with the question's levels.
    for (const auto& [level, p] : a.probabilities) {
      if (!a.legend.contains(level)) return fmt::format("probabilities.{}", level);
    }
  } else if (!a.probabilities.empty()) {
    lowest = a.probabilities.begin()->first;
    highest = a.probabilities.rbegin()->first;
  } else {
    // With both maps empty there is nothing to measure the score against.
    return "legend";
  }
  if (!in_unit_range(a.confidence)) return "confidence";
  // The finite test is needed for NaN, which compares false with both bounds and would otherwise
  // slip through.
  if (!std::isfinite(a.score) || a.score < static_cast<double>(lowest) || a.score > static_cast<double>(highest)) {
    return "score";
  }
  // A score may come without probabilities. The sum rule must then be skipped, since an empty map
  // sums to 0.
  if (!a.probabilities.empty()) {
    for (const auto& [level, p] : a.probabilities) {
      if (!in_unit_range(p)) return fmt::format("probabilities.{}", level);
    }
    if (!sums_to_one(a.probabilities)) return "probabilities";
  }
  if (a.selected) {
    // The number is parsed just to get a level for `selected_level`, which compares the text again
    // and so refuses "03". The bound comes before the cast, so 4294967296 is refused instead of
    // wrapping to 0. A selected level also needs a probability of its own; with no probabilities,
    // any `selected` is a fault.
    const auto level = platform::text::unsigned_decimal(*a.selected);
    if (!level || *level > 0xFFFF'FFFFULL ||
        !selected_level(*a.selected, a.probabilities, static_cast<std::uint32_t>(*level))) {
      return "selected";
    }
  }
  return std::nullopt;
}

// The culprit of a body that did not read as a `Wire`.
std::string wire_culprit(std::string_view body) {
  const auto value = transport::read_json(body);
  if (!value || !value->is_object()) return "body";
  const auto member = [&](const char* name) -> const Json* {
    const auto it = value->find(name);
    return it == value->end() ? nullptr : &*it;
  };
  if (const Json* model = member("model"); model != nullptr && !model->is_string()) return "model";
  if (const Json* answers = member("answers"); answers != nullptr && !answers->is_object()) return "answers";
  if (const Json* usage = member("usage"); usage != nullptr && !usage->is_null() && !usage->is_object()) {
    return "usage";
  }
  return "body";
}

void warn_skipped(std::string_view name, std::string_view type) {
  // Tested first so that the strings below are not built when the event would be dropped.
  if (!platform::log::enabled("orwick", platform::log::Level::Warn)) return;
  platform::log::emit(platform::log::Event{"orwick",
                                           std::string(decode_module),
                                           platform::log::Level::Warn,
                                           "skipping an answer of a type this client does not read",
                                           {{"answer", std::string(name)}, {"answer_type", std::string(type)}}});
}

template <class Record>
using AnswerReader = std::expected<Record, std::string> (*)(const Json&);

// Reads one typed answer and applies its value rules; the error is the path's tail.
template <class Record>
std::expected<Answer, std::string> typed_answer(const Json& value, AnswerReader<Record> read,
                                                std::span<const FieldSpec> fields,
                                                std::optional<std::string> (*fault)(const Record&)) {
  auto record = read(value);
  if (!record) {
    // The reader's own words are dropped in favour of a field name. Blame can come back empty: a
    // field given twice fails the read, but blame folds duplicates and finds nothing wrong. The
    // tail is then empty and the path stops at the answer, as in "answers.mood".
    auto blamed = blame_field_value(value, fields);
    return std::unexpected(blamed ? "." + *blamed : std::string());
  }
  // The tail brings its own dot because `decode` joins it straight onto the answer's name.
  if (auto field = fault(*record)) return std::unexpected("." + *field);
  return Answer{std::move(*record)};
}

}  // namespace

// ---- wire readers ----

std::expected<Wire, std::string> wire_from_value(const Json& body) {
  Wire wire;
  auto r = record::read(body, record::Shape{"Wire", false, false},
                        {record::optional("model", wire.model), record::optional("usage", wire.usage, wire_usage),
                         record::defaulted("answers", wire.answers, wire_answers)});
  if (!r) return std::unexpected(std::move(r.error()));
  return wire;
}

// Reads just enough to choose a reader. An answer without a `type` succeeds here with an empty
// tag, so callers must test the field as well as the result.
std::expected<Tag, std::string> tag_from_value(const Json& answer) {
  Tag tag;
  auto r = record::read(answer, record::Shape{"Tag", false, false}, {record::optional("type", tag.type)});
  if (!r) return std::unexpected(std::move(r.error()));
  return tag;
}

// Checks shape, not values: a `noul` of 1.7 reads without error here and in `read_noul`. The range
// rule is applied by `noul_fault` during decoding, and the choice and score readers are split the
// same way.
std::expected<NoulAnswer, std::string> noul_from_value(const Json& answer) {
  NoulAnswer a;
  auto r = record::read(answer, record::Shape{"NoulAnswer", false, false},
                        {record::required("noul", a.noul, wire_number), record::optional("selected", a.selected)});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

std::expected<ChoiceAnswer, std::string> choice_from_value(const Json& answer) {
  ChoiceAnswer a;
  auto r = record::read(
      answer, record::Shape{"ChoiceAnswer", false, false},
      {record::required("choice", a.choice), record::required("confidence", a.confidence, wire_number),
       record::required("probabilities", a.probabilities, wire_option_probabilities)});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

// The legend must be present though it may be empty, while the probabilities may be left out and
// then stay empty.
std::expected<ScoreAnswer, std::string> score_from_value(const Json& answer) {
  ScoreAnswer a;
  auto r = record::read(
      answer, record::Shape{"ScoreAnswer", false, false},
      {record::required("score", a.score, wire_number), record::required("confidence", a.confidence, wire_number),
       record::optional("selected", a.selected), record::required("legend", a.legend, wire_legend),
       record::defaulted("probabilities", a.probabilities, wire_level_probabilities)});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

// These text versions stand beside the decoding path, which parses the body into one tree and
// calls the `_from_value` readers on its parts.
std::expected<Wire, std::string> read_wire(std::string_view body) { return from_text<Wire>(body, wire_from_value); }
std::expected<Tag, std::string> read_tag(std::string_view text) { return from_text<Tag>(text, tag_from_value); }
std::expected<NoulAnswer, std::string> read_noul(std::string_view text) {
  return from_text<NoulAnswer>(text, noul_from_value);
}
std::expected<ChoiceAnswer, std::string> read_choice(std::string_view text) {
  return from_text<ChoiceAnswer>(text, choice_from_value);
}
std::expected<ScoreAnswer, std::string> read_score(std::string_view text) {
  return from_text<ScoreAnswer>(text, score_from_value);
}

// ---- blame ----

std::optional<std::string> blame_field(std::string_view answer_text, std::span<const FieldSpec> fields) {
  auto value = transport::read_json(answer_text);
  if (!value) return std::nullopt;
  return blame_field_value(*value, fields);
}

// Fields are tried in the order of the table and the first fault wins, so reordering a table
// changes which field gets blamed. A value that is not an object has no members, so its first
// required field is named.
std::optional<std::string> blame_field_value(const Json& answer, std::span<const FieldSpec> fields) {
  // Read as one generic value: a member given twice counts by its last value.
  Json value = answer;
  platform::json::fold_duplicates(value);
  for (const FieldSpec& field : fields) {
    const Json* member = nullptr;
    if (value.is_object()) {
      if (const auto it = value.find(field.name); it != value.end()) member = &*it;
    }
    if (member == nullptr) {
      if (field.required) return std::string(field.name);
      continue;
    }
    const bool kind_ok = (field.kind == FieldKind::Number && member->is_number()) ||
                         (field.kind == FieldKind::String && member->is_string()) ||
                         (field.kind == FieldKind::Object && member->is_object());
    if (!kind_ok) return std::string(field.name);
    if (!field.level_keys) continue;
    for (const auto& [key, item] : member->items()) {
      const auto level = platform::text::unsigned_decimal(key);
      const bool name_ok = level && *level <= 0xFFFF'FFFFULL;
      // A legend entry may be any value, so just its key is checked, while a probability must be a
      // number too. The key "x" in a legend gives "legend.x"; the member "2": "high" in the
      // probabilities gives "probabilities.2".
      const bool value_ok = field.name != "probabilities" || item.is_number();
      if (!name_ok || !value_ok) return fmt::format("{}.{}", field.name, key);
    }
  }
  return std::nullopt;
}

// ---- faults ----

error::Error validation(const RawResponse& raw, std::string path) {
  error::Error::Decode decode;
  decode.path = std::move(path);
  if (auto id = raw.request_id()) decode.request_id = std::string(*id);
  decode.body = transport::parse_body(raw.body);
  decode.status = raw.status;
  return error::Error(std::move(decode));
}

bool selected_level(std::string_view selected, const std::map<std::uint32_t, double>& probabilities,
                    std::uint32_t level) {
  return selected == std::to_string(level) && probabilities.contains(level);
}

// ---- raw responses and usage ----

std::optional<std::string_view> RawResponse::request_id() const {
  return transport::header_text(headers, "x-vantelby-request-id");
}

std::string RawResponse::text() const { return platform::text::utf8_lossy(body); }

// A reported cost wins, even when it is 0. The estimate leaves output tokens out: 500,000 input
// tokens give 0.021 dollars.
std::optional<double> Usage::cost_usd() const {
  if (cost) return *cost;
  if (input_tokens) return static_cast<double>(*input_tokens) * 0.042 / 1'000'000.0;
  return std::nullopt;
}

Json Usage::to_value() const {
  Json out = Json::object();
  out["input_tokens"] = input_tokens ? Json(*input_tokens) : Json(nullptr);
  out["output_tokens"] = output_tokens ? Json(*output_tokens) : Json(nullptr);
  if (cost) out["cost"] = *cost;
  return out;
}

// ---- answers ----

std::string_view Answer::type_name() const {
  // The indexes follow the order of the types in `Answer::form`; changing that order without this
  // switch would give answers the wrong names.
  switch (form.index()) {
    case 0: return "noul";
    case 1: return "choice";
    default: return "score";
  }
}

Json Answer::to_value() const {
  Json out = Json::object();
  if (const auto* noul = std::get_if<NoulAnswer>(&form)) {
    out["noul"] = noul->noul;
    if (noul->selected) out["selected"] = *noul->selected;
  } else if (const auto* choice = std::get_if<ChoiceAnswer>(&form)) {
    out["choice"] = choice->choice;
    out["confidence"] = choice->confidence;
    Json probabilities = Json::object();
    for (const auto& [option, p] : choice->probabilities) probabilities[option] = p;
    out["probabilities"] = std::move(probabilities);
  } else {
    const auto& score = std::get<ScoreAnswer>(form);
    out["score"] = score.score;
    out["confidence"] = score.confidence;
    if (score.selected) out["selected"] = *score.selected;
    out["legend"] = questions::legend_to_value(score.legend);
    Json probabilities = Json::object();
    // The map is sorted by number, so level 10 is written after 9 and not after 1.
    for (const auto& [level, p] : score.probabilities) probabilities[std::to_string(level)] = p;
    out["probabilities"] = std::move(probabilities);
  }
  out["type"] = std::string(type_name());
  return out;
}

// ---- the decoded response ----

std::expected<KelthorneResponse, error::Error> KelthorneResponse::decode(RawResponse raw) {
  // Holds `raw` by reference, as `body` below views into it. That is why `raw` is moved out as the
  // very last step.
  const auto fail = [&raw](std::string path) { return std::unexpected(validation(raw, std::move(path))); };

  const std::string_view body = raw.body;
  const auto first = body.find_first_not_of(" \t\n\f\r");
  // An empty or blank body, an array or an HTML page is turned away before any parsing.
  if (first == std::string_view::npos || body[first] != '{') return fail("body");

  std::optional<Wire> wire;
  // Duplicates are kept here so that the readers can refuse a known member given twice.
  if (auto tree = transport::read_json(body, true)) {
    if (auto read = wire_from_value(*tree)) wire = std::move(*read);
  }
  if (!wire) return fail(wire_culprit(body));
  if (!wire->model) return fail("model");

  KelthorneResponse response;
  response.answers.reserve(wire->answers.size());
  for (const auto& [name, boxed] : wire->answers) {
    const Json& value = *boxed;
    auto tag = tag_from_value(value);
    // An answer that is not an object, a `type` of the wrong kind and a missing `type` all end
    // with the same path.
    if (!tag || !tag->type) return fail(fmt::format("answers.{}.type", name));
    const std::string& type = *tag->type;
    std::expected<Answer, std::string> answer;
    if (type == "noul") {
      answer = typed_answer<NoulAnswer>(value, noul_from_value, noul_fields, noul_fault);
    } else if (type == "choice") {
      answer = typed_answer<ChoiceAnswer>(value, choice_from_value, choice_fields, choice_fault);
    } else if (type == "score") {
      answer = typed_answer<ScoreAnswer>(value, score_from_value, score_fields, score_fault);
    } else {
      // An unknown type does not fail the response. If a question was asked under this name,
      // `check_against` later reports its answer as missing.
      warn_skipped(name, type);
      continue;
    }
    // One bad answer fails the whole response, with a path such as "answers.mood.probabilities.3".
    if (!answer) return fail(fmt::format("answers.{}{}", name, answer.error()));
    response.answers.insert(name, std::move(*answer));
  }
  response.model = std::move(*wire->model);
  if (wire->usage) response.usage = *wire->usage;
  response.raw = std::move(raw);
  return response;
}

// Goes through the questions and stops at the first mismatch. An answer to which no question
// belongs is not looked at and so is no error.
std::expected<void, error::Error> KelthorneResponse::check_against(const questions::Questions& questions) const {
  using questions::Question;
  for (const auto& [name, question] : questions) {
    const Answer* answer = answers.find(name);
    if (answer == nullptr) return std::unexpected(error::Error(error::Error::MissingAnswer{name}));
    const auto wrong_kind = [&](std::string_view wanted) {
      return std::unexpected(error::Error(error::Error::WrongKind{name, answer->type_name(), wanted}));
    };
    switch (question.kind()) {
      case Question::Kind::Noul:
        if (!std::holds_alternative<NoulAnswer>(answer->form)) return wrong_kind("noul");
        break;
      case Question::Kind::Choice: {
        const auto* choice = std::get_if<ChoiceAnswer>(&answer->form);
        if (choice == nullptr) return wrong_kind("choice");
        const auto& options = question.get_if<questions::Choice>()->criteria;
        // Names are unique on both sides, so equal sizes plus every option found means that the
        // two sets are the same.
        bool covers = choice->probabilities.size() == options.size();
        for (const auto& [option, description] : options) covers = covers && choice->probabilities.contains(option);
        if (covers) break;
        // An option that was not asked for is named in the path. If there is none, an expected
        // option is missing and the path stays at "probabilities".
        std::string detail = "probabilities";
        for (const auto& [key, p] : choice->probabilities) {
          if (!options.contains(key)) {
            detail = "probabilities." + key;
            break;
          }
        }
        return std::unexpected(validation(raw, fmt::format("answers.{}.{}", name, detail)));
      }
      case Question::Kind::Score: {
        const auto* score = std::get_if<ScoreAnswer>(&answer->form);
        if (score == nullptr) return wrong_kind("score");
        const std::size_t levels = question.get_if<questions::Score>()->criteria.size();
        // Keys are unique, so as many keys as levels with the highest below that count must be
        // exactly 0 up to the last level. With five levels, 0 to 4 pass, while 0, 1, 2, 3, 5 have
        // the right size and fail on the 5. An empty map passes.
        const auto covers = [levels](const auto& map) {
          return map.empty() || (map.size() == levels && map.rbegin()->first < levels);
        };
        if (!covers(score->legend)) return std::unexpected(validation(raw, fmt::format("answers.{}.legend", name)));
        if (!covers(score->probabilities)) {
          return std::unexpected(validation(raw, fmt::format("answers.{}.probabilities", name)));
        }
        break;
      }
      // For this kind the answer merely has to exist; its type is not compared.
      case Question::Kind::Json: break;
    }
  }
  return {};
}

// The pointer leads into this response's `answers`, so it must not outlive the response or a
// change to that map. A missing name and an answer of another kind give different errors.
std::expected<const NoulAnswer*, error::Error> KelthorneResponse::noul(std::string_view name) const {
  const Answer* answer = answers.find(name);
  if (answer == nullptr) return std::unexpected(error::Error(error::Error::MissingAnswer{std::string(name)}));
  const auto* noul = std::get_if<NoulAnswer>(&answer->form);
  if (noul == nullptr) {
    return std::unexpected(error::Error(error::Error::WrongKind{std::string(name), answer->type_name(), "noul"}));
  }
  return noul;
}

std::expected<const ScoreAnswer*, error::Error> KelthorneResponse::score(std::string_view name) const {
  const Answer* answer = answers.find(name);
  if (answer == nullptr) return std::unexpected(error::Error(error::Error::MissingAnswer{std::string(name)}));
  const auto* score = std::get_if<ScoreAnswer>(&answer->form);
  if (score == nullptr) {
    return std::unexpected(error::Error(error::Error::WrongKind{std::string(name), answer->type_name(), "score"}));
  }
  return score;
}

Json KelthorneResponse::answers_value() const {
  Json out = Json::object();
  // `ordered_json` keeps members in a vector, so reserving avoids moving the finished answers as
  // it grows.
  out.get_ref<Json::object_t&>().reserve(answers.size());
  for (const auto& [name, answer] : answers) out[name] = answer.to_value();
  return out;
}

std::optional<platform::json::Box> KelthorneResponse::service() const {
  auto value = transport::read_json(raw.body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("service");
  if (it == value->end() || !it->is_object()) return std::nullopt;
  // The member is moved out of the tree parsed for this call, so the result does not depend on the
  // response.
  return platform::json::Box(std::move(*it));
}

}  // namespace orwick::answers
