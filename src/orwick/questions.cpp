/*
 * Reads, checks and writes question sets. A typed question is built only when writing it back
 * gives the same members and values, though perhaps in another order; anything else is kept as raw
 * JSON. `Questions` works through `Question`, which works through `Entry` for its texts. Each of
 * them can build a JSON tree or append the same JSON as text, so a change to one writer must be
 * made in the other. Limits on options and levels play no part in reading or writing: only
 * `Questions::validate` applies them.
 */
#include "orwick/questions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <type_traits>

#include "orwick/transport.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "platform/variant_members.h"

namespace orwick::questions {
namespace {

using Json = nlohmann::ordered_json;

// These limits are inclusive: 255 options pass and 256 fail, 2 and 10 levels pass, 1 and 11 fail.
constexpr std::size_t most_options = 255;
constexpr std::size_t fewest_levels = 2;
constexpr std::size_t most_levels = 10;

// Values that `Entry::from_value` would turn into text. Typed reading refuses them, because a 3
// would otherwise be written back as "3". Null is not among them, as it survives the round trip.
bool is_scalar_text(const Json& v) { return v.is_boolean() || v.is_number(); }

Json optional_entry_value(const std::optional<Entry>& entry) { return entry ? entry->to_value() : Json(nullptr); }

// The text twin of `optional_entry_value`: a missing entry and a Null entry both come out as null.
bool append_optional_entry(std::string& out, const std::optional<Entry>& entry) {
  if (!entry) {
    out += "null";
    return true;
  }
  return entry->append_compact(out);
}

// Writes `"name":` after a comma unless it is the object's first member.
void append_member_name(std::string& out, std::string_view name, bool& first) {
  if (!first) out += ',';
  first = false;
  platform::json::append_string(out, name);
  out += ':';
}

// Looks through nested lists and objects, recursing once per level of nesting. Only floating-point
// numbers can be infinite or NaN, so integers need no test.
bool holds_non_finite_number(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_array() || value.is_object()) {
    for (const Json& item : value) {
      if (holds_non_finite_number(item)) return true;
    }
  }
  return false;
}

error::Error question_error(std::string_view name, std::string message) {
  return error::Error(error::Error::Question{std::string(name), std::move(message)});
}

std::expected<void, error::Error> check_levels(std::string_view name, std::size_t levels) {
  if (levels < fewest_levels) {
    return std::unexpected(question_error(
        name, fmt::format("a Score question needs at least {} levels, but this one has {}", fewest_levels, levels)));
  }
  if (levels > most_levels) {
    return std::unexpected(question_error(
        name, fmt::format("a Score question can have at most {} levels, but this one has {}", most_levels, levels)));
  }
  return {};
}

std::expected<void, error::Error> check_options(std::string_view name, std::size_t options) {
  if (options > most_options) {
    return std::unexpected(question_error(
        name,
        fmt::format("a Choice question can have at most {} options, but this one has {}", most_options, options)));
  }
  return {};
}

// Raw JSON may still be a score or choice that missed its typed form, for example because of an
// extra member, so the same limits are applied to it here. Other kinds need only a nonempty
// `type`.
std::expected<void, error::Error> check_json_question(std::string_view name, const Json& value) {
  const Json* type = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("type"); it != value.end()) type = &*it;
  }
  // The null test has to come first, since the others dereference `type`. Past this point `value`
  // is known to be an object.
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>().empty()) {
    return std::unexpected(question_error(name, "a question written as JSON needs a nonempty `type`"));
  }
  const auto& kind = type->get_ref<const std::string&>();
  if (kind != "score" && kind != "choice") return {};
  const auto criteria = value.find("criteria");
  if (criteria == value.end()) {
    return std::unexpected(question_error(name, fmt::format("a {} question needs `criteria`", kind)));
  }
  // Criteria that are not a list count as 0 levels, which `check_levels` refuses.
  if (kind == "score") return check_levels(name, criteria->is_array() ? criteria->size() : 0);
  return check_options(name, criteria->is_object() ? criteria->size() : 0);
}

// Steps 3 to 7 of reading a question; none means the question falls back.
std::optional<Question> typed_question(const Json& value) {
  // Reads by const reference and copies what it needs, because `Question::from_value` still wants
  // the whole value when this gives none.
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    // The typed forms have no place for another member, so accepting one here would lose it on
    // writing.
    if (key != "type" && key != "instructions" && key != "criteria") return std::nullopt;
  }
  std::optional<Entry> instructions;
  if (const auto it = value.find("instructions"); it != value.end()) {
    if (is_scalar_text(*it)) return std::nullopt;
    // An explicit null becomes a present Null entry, so it is written back as null, while a
    // missing member stays missing.
    instructions = Entry::from_value(*it);
  }
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  const auto criteria = value.find("criteria");
  const bool has_criteria = criteria != value.end();
  if (kind == "noul") {
    Noul noul{std::move(instructions), std::nullopt};
    if (!has_criteria) return Question(std::move(noul));
    if (!criteria->is_object()) return std::nullopt;
    // Has to run before `NoulCriteria::from_object`, which accepts true, false and numbers and
    // turns them into text.
    for (const auto& [key, member] : criteria->items()) {
      if (is_scalar_text(member)) return std::nullopt;
    }
    noul.criteria = NoulCriteria::from_object(*criteria);
    if (!noul.criteria) return std::nullopt;
    return Question(std::move(noul));
  }
  if (kind == "score") {
    if (!has_criteria || !criteria->is_array()) return std::nullopt;
    Score score{std::move(instructions), {}};
    score.criteria.reserve(criteria->size());
    for (const Json& level : *criteria) {
      if (is_scalar_text(level)) return std::nullopt;
      // A null level is stored as no entry but keeps its position, since the index in the list is
      // the level number. The count is not checked here: a list of 1 or 11 levels still reads as a
      // Score.
      score.criteria.push_back(level.is_null() ? std::nullopt : std::optional<Entry>(Entry::from_value(level)));
    }
    return Question(std::move(score));
  }
  if (kind == "choice") {
    if (!has_criteria || !criteria->is_object()) return std::nullopt;
    Choice choice{std::move(instructions), {}};
    for (const auto& [option, description] : criteria->items()) {
      if (is_scalar_text(description)) return std::nullopt;
      choice.criteria.insert(
          option, description.is_null() ? std::nullopt : std::optional<Entry>(Entry::from_value(description)));
    }
    return Question(std::move(choice));
  }
  return std::nullopt;
}

}  // namespace

// Takes the value by copy or move, so strings, lists and objects can be moved out of it instead of
// being copied again.
Entry Entry::from_value(Json value) {
  switch (value.type()) {
    case Json::value_t::string: return Entry(std::move(value.get_ref<std::string&>()));
    case Json::value_t::array: {
      Entry e;
      e.form = List{platform::json::Box(std::move(value))};
      return e;
    }
    case Json::value_t::object: {
      Entry e;
      e.form = Object{platform::json::Box(std::move(value))};
      return e;
    }
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return Entry(platform::json::compact(value));
    default: return Entry();
  }
}

// The pointer leads into this entry, so it is good only while the entry lives and its form is
// unchanged. Null for the other three kinds, even where `from_value` was given a list of strings.
const std::string* Entry::text() const {
  const auto* t = std::get_if<Text>(&form);
  return t == nullptr ? nullptr : &t->text;
}

Json Entry::to_value() const {
  // `kind()` casts the variant's index, so the order of `Kind` must stay the same as the order of
  // the alternatives in `form`.
  switch (kind()) {
    case Kind::Text: return Json(std::get<Text>(form).text);
    case Kind::Object: return *std::get<Object>(form).value;
    case Kind::List: return *std::get<List>(form).value;
    case Kind::Null: break;
  }
  return Json(nullptr);
}

bool Entry::append_compact(std::string& out) const {
  switch (kind()) {
    case Kind::Text: platform::json::append_string(out, std::get<Text>(form).text); return true;
    case Kind::Object: return append_json_value(out, *std::get<Object>(form).value);
    case Kind::List: return append_json_value(out, *std::get<List>(form).value);
    case Kind::Null: break;
  }
  out += "null";
  return true;
}

bool append_json_value(std::string& out, const Json& value) {
  // Checked before anything is appended, so `out` is unchanged when this returns false.
  if (holds_non_finite_number(value)) return false;
  platform::json::append_compact(out, value);
  return true;
}

std::expected<Entry, std::string> read_entry(std::string_view json_text) {
  auto value = transport::read_json(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return Entry::from_value(std::move(*value));
}

// An empty object is accepted and gives criteria with neither side set, which is different from
// none.
std::optional<NoulCriteria> NoulCriteria::from_object(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  NoulCriteria criteria;
  for (const auto& [key, member] : value.items()) {
    if (key == "true") {
      criteria.when_true = Entry::from_value(member);
    } else if (key == "false") {
      criteria.when_false = Entry::from_value(member);
    } else {
      return std::nullopt;
    }
  }
  return criteria;
}

// A side that is not set is left out, while one set to a Null entry is written as null. "true"
// comes first whatever the order was on reading.
Json NoulCriteria::to_value() const {
  Json out = Json::object();
  if (when_true) out["true"] = when_true->to_value();
  if (when_false) out["false"] = when_false->to_value();
  return out;
}

// Two layers of result: the outer one fails on bad text or a misfit, the inner one is empty for
// null. Unlike typed question reading, this takes scalars, so {"true": 3} gives the text "3".
std::expected<std::optional<NoulCriteria>, std::string> read_noul_criteria(std::string_view json_text) {
  auto value = transport::read_json(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  // Tested before `from_object`, which gives none for null and would turn it into the error below.
  if (value->is_null()) return std::optional<NoulCriteria>();
  auto criteria = NoulCriteria::from_object(*value);
  if (!criteria) return std::unexpected("noul criteria are {\"true\": \u2026, \"false\": \u2026}");
  return criteria;
}

Choice& Choice::option(std::string name, std::string description) & {
  criteria.insert(std::move(name), Entry(std::move(description)));
  return *this;
}

// Lets a chain on a temporary end in a move instead of a copy. The result refers to that
// temporary, so store it as a value and not as a reference.
Choice&& Choice::option(std::string name, std::string description) && {
  criteria.insert(std::move(name), Entry(std::move(description)));
  return std::move(*this);
}

Question Question::from_value(nlohmann::ordered_json value) {
  // The value must still be whole after this call, as the next line moves it into the raw form.
  if (auto typed = typed_question(value)) return std::move(*typed);
  return Question(Question::Json{platform::json::Box(std::move(value))});
}

// Raw JSON comes back as it was stored; typed questions are written as type, instructions,
// criteria, with instructions left out when not set.
nlohmann::ordered_json Question::to_value() const {
  if (const auto* raw = std::get_if<Question::Json>(&form)) return *raw->value;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* noul = std::get_if<Noul>(&form)) {
    out["type"] = "noul";
    if (noul->instructions) out["instructions"] = noul->instructions->to_value();
    if (noul->criteria) out["criteria"] = noul->criteria->to_value();
    return out;
  }
  if (const auto* choice = std::get_if<Choice>(&form)) {
    out["type"] = "choice";
    if (choice->instructions) out["instructions"] = choice->instructions->to_value();
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    for (const auto& [name, description] : choice->criteria) options[name] = optional_entry_value(description);
    // Written even when there are no options, since `typed_question` needs a criteria object to
    // read a Choice back.
    out["criteria"] = std::move(options);
    return out;
  }
  const auto& score = std::get<Score>(form);
  out["type"] = "score";
  if (score.instructions) out["instructions"] = score.instructions->to_value();
  nlohmann::ordered_json levels = nlohmann::ordered_json::array();
  for (const auto& level : score.criteria) levels.push_back(optional_entry_value(level));
  out["criteria"] = std::move(levels);
  return out;
}

// Must follow `to_value` member for member. On false the text is incomplete, because a refused
// value leaves nothing after its name, and the caller has to drop it.
bool Question::append_compact(std::string& out) const {
  if (const auto* raw = std::get_if<Question::Json>(&form)) return append_json_value(out, *raw->value);
  bool ok = true;
  bool first = true;
  const auto instructions = [&](const std::optional<Entry>& entry) {
    if (!entry) return;
    append_member_name(out, "instructions", first);
    // The append stands left of `&&` so that it runs even after an earlier failure; swapped, it
    // would be skipped once `ok` is false.
    ok = entry->append_compact(out) && ok;
  };
  out += '{';
  if (const auto* noul = std::get_if<Noul>(&form)) {
    append_member_name(out, "type", first);
    out += "\"noul\"";
    instructions(noul->instructions);
    if (noul->criteria) {
      append_member_name(out, "criteria", first);
      out += '{';
      // The nested object needs its own flag: `first` is already false here and would put a comma
      // right after the brace.
      bool inner_first = true;
      if (noul->criteria->when_true) {
        append_member_name(out, "true", inner_first);
        ok = noul->criteria->when_true->append_compact(out) && ok;
      }
      if (noul->criteria->when_false) {
        append_member_name(out, "false", inner_first);
        ok = noul->criteria->when_false->append_compact(out) && ok;
      }
      out += '}';
    }
  } else if (const auto* choice = std::get_if<Choice>(&form)) {
    append_member_name(out, "type", first);
    out += "\"choice\"";
    instructions(choice->instructions);
    append_member_name(out, "criteria", first);
    out += '{';
    bool inner_first = true;
    for (const auto& [name, description] : choice->criteria) {
      append_member_name(out, name, inner_first);
      ok = append_optional_entry(out, description) && ok;
    }
    out += '}';
  } else {
    const auto& score = std::get<Score>(form);
    append_member_name(out, "type", first);
    out += "\"score\"";
    instructions(score.instructions);
    append_member_name(out, "criteria", first);
    out += '[';
    for (std::size_t i = 0; i < score.criteria.size(); ++i) {
      if (i > 0) out += ',';
      ok = append_optional_entry(out, score.criteria[i]) && ok;
    }
    out += ']';
  }
  out += '}';
  return ok;
}

Questions& Questions::with(std::string name, Question question) & {
  questions_.insert(std::move(name), std::move(question));
  return *this;
}

Questions&& Questions::with(std::string name, Question question) && {
  questions_.insert(std::move(name), std::move(question));
  return std::move(*this);
}

// Goes through the questions in insertion order and stops at the first fault, so a set with
// several faults reports one.
std::expected<void, error::Error> Questions::validate() const {
  if (questions_.empty()) return std::unexpected(question_error("", "a request must ask at least one question"));
  for (const auto& [name, question] : questions_) {
    // Starts out as success, which is what a Noul keeps, having no limits to check.
    std::expected<void, error::Error> checked;
    switch (question.kind()) {
      case Question::Kind::Noul: break;
      case Question::Kind::Choice: checked = check_options(name, question.get_if<Choice>()->criteria.size()); break;
      case Question::Kind::Score: checked = check_levels(name, question.get_if<Score>()->criteria.size()); break;
      case Question::Kind::Json: checked = check_json_question(name, *question.get_if<Question::Json>()->value); break;
    }
    if (!checked) return checked;
  }
  return {};
}

Json Questions::to_value() const {
  Json out = Json::object();
  // Names are unique in the map, so no assignment here overwrites an earlier question.
  for (const auto& [name, question] : questions_) out[name] = question.to_value();
  return out;
}

bool Questions::append_compact(std::string& out) const {
  bool ok = true;
  bool first = true;
  out += '{';
  for (const auto& [name, question] : questions_) {
    append_member_name(out, name, first);
    // Carries on after a failure, as in `Question::append_compact`, so false again means that
    // `out` is unusable.
    ok = question.append_compact(out) && ok;
  }
  out += '}';
  return ok;
}

// A value that is not an object is no error here, but the empty set it gives is refused by
// `validate`.
Questions Questions::from_map(Json object) {
  Questions set;
  if (!object.is_object()) return set;
  for (auto& [name, value] : object.items()) set.with(name, Question::from_value(std::move(value)));
  return set;
}

// "0" and "4294967295" are accepted; "07" fails on its leading zero and "4294967296" on the range
// test, which must come before the cast or the number would wrap to 0.
std::optional<std::uint32_t> level_key(std::string_view key) {
  if (key.size() > 1 && key.front() == '0') return std::nullopt;
  const auto value = platform::text::ascii_digits(key);
  if (!value || *value > 0xFFFF'FFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The map is sorted by number, so level 2 is written before level 10, where sorting the keys as
// text would swap them.
Json legend_to_value(const Legend& legend) {
  Json out = Json::object();
  for (const auto& [level, entry] : legend) out[std::to_string(level)] = entry.to_value();
  return out;
}

std::expected<Legend, std::string> legend_from_value(const Json& value) {
  if (!value.is_object()) return std::unexpected(platform::record::invalid_type(value, "a map"));
  Legend legend;
  for (const auto& [key, member] : value.items()) {
    const auto level = level_key(key);
    if (!level) return std::unexpected(fmt::format("invalid level {}, expected a u32 written as a JSON integer", key));
    // With leading zeros refused, two different keys cannot mean the same level, so "1" and "01"
    // never compete for one entry.
    legend.insert_or_assign(*level, Entry::from_value(member));
  }
  return legend;
}

std::expected<Legend, std::string> read_legend(std::string_view json_text) {
  auto value = transport::read_json(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return legend_from_value(*value);
}

}  // namespace orwick::questions

// Moving an entry or a question never throws, so vectors and maps move them.
static_assert(std::is_nothrow_move_constructible_v<decltype(orwick::questions::Entry::form)> &&
              std::is_nothrow_move_assignable_v<decltype(orwick::questions::Entry::form)>);
// A vector that grows copies its elements when their move might throw, and copying a question
// copies all the JSON inside it.
static_assert(std::is_nothrow_move_constructible_v<decltype(orwick::questions::Question::form)> &&
              std::is_nothrow_move_assignable_v<decltype(orwick::questions::Question::form)>);

// The entries' and questions' copies, moves, destruction and comparison, compiled here once.
template class platform::Variant<orwick::questions::Entry::Text, orwick::questions::Entry::Object,
                                 orwick::questions::Entry::List, orwick::questions::Entry::Null>;
// This list must match the alternatives of `Question::form` in type and order, as another list
// would instantiate a different type. A new kind of question has to be added here, there and in
// `Question::Kind`.
template class platform::Variant<orwick::questions::Noul, orwick::questions::Choice, orwick::questions::Score,
                                 orwick::questions::Question::Json>;
