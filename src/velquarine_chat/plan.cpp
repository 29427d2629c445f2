/*
 * Turns the plans found in tool calls, extension maps and observations into one bounded list, and
 * writes and reads that list in its stored JSON form. `called` and `noted` only locate the array;
 * `items` then converts it element by element, with `element_text` deciding whether an element
 * counts and `status_of_element` giving its status. That path is lenient: unknown words become
 * defaults and unusable elements are dropped. The stored form goes through `item_table` and
 * `read_plan_status` instead, which report an error for a bad value. No state is kept between
 * calls.
 */
#include "velquarine_chat/plan.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "platform/json_reader.h"
#include "platform/record_table.h"
#include "platform/text.h"
#include "velquarine_chat/detail/lenient.h"

namespace velquarine_chat::plan {
namespace {

namespace record = platform::record;
using detail::member;
using detail::text;

// The position of a text is the number of its `Status` case: `to_string` indexes this list and
// `read_plan_status` casts an index back. Reordering it would change the meaning of statuses
// stored as numbers.
constexpr std::string_view plan_status_names[] = {"pending", "in_progress", "completed"};
constexpr std::string_view plan_tool_names[] = {"update_plan", "todo_write", "TodoWrite", "todowrite"};
// The order is the precedence in `called`: the first key that holds an array gives the plan.
constexpr std::string_view plan_list_keys[] = {"todos", "plan", "entries", "items"};

// A status as its text or its case number; any other value is refused with a
// message that names the three texts.
Result<Status> read_plan_status(const Json& v) {
  if (v.is_string()) {
    auto index = record::variant(v, plan_status_names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<Status>(*index);
  }
  const std::string expected = record::one_of(plan_status_names);
  // A case number is accepted as well as a text: 2 gives Completed, while 3 fails the size check
  // and is reported as an invalid value. Without that check the cast could give a status that
  // `to_string` has no text for.
  if (v.is_number_unsigned() || v.is_number_integer()) {
    auto n = record::u8(v);
    if (n && *n < std::size(plan_status_names)) return static_cast<Status>(*n);
    return std::unexpected(record::invalid_value(v, expected));
  }
  return std::unexpected(record::invalid_type(v, expected));
}

constexpr record::Member item_members[] = {
    record::required<&Item::text>("text"),
    record::required<&Item::status, &read_plan_status>("status"),
};
constexpr record::Table<Item> item_table{{"Item"}, item_members};

// A status text decides alone: an unknown word such as "blocked" gives Pending even beside
// "completed": true. The boolean members count only when there is no status text.
Status status_of_element(const Json& element) {
  if (auto s = text(member(element, "status"))) {
    if (*s == "done" || *s == "complete" || *s == "completed") return Status::Completed;
    if (*s == "active" || *s == "inProgress" || *s == "in_progress" || *s == "in-progress") return Status::InProgress;
    return Status::Pending;
  }
  const auto flag = [&](std::string_view key) {
    const Json* v = member(element, key);
    // Only a real JSON true counts; the number 1 or the text "true" does not.
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  if (flag("completed") || flag("done")) return Status::Completed;
  return Status::Pending;
}

// The element's text trimmed, without control characters, cut to 300 characters
// with "…"; none when the element has no text or only white space.
std::optional<std::string> element_text(const Json& element) {
  std::optional<std::string_view> found;
  // The keys are in order of preference, and trimming comes after the choice. A chosen text of
  // white space alone therefore drops the element; the later keys are not tried.
  for (std::string_view key : {"content", "step", "text", "title"}) {
    if ((found = text(member(element, key)))) break;
  }
  // A plain string in the array is a step of its own.
  if (!found && element.is_string()) found = element.get_ref<const Json::string_t&>();
  if (!found) return std::nullopt;
  const std::string_view trimmed = platform::text::trim_white_space(*found);
  if (trimmed.empty()) return std::nullopt;
  return detail::clipped(trimmed, max_text_chars);
}

}  // namespace

std::string_view to_string(Status status) { return plan_status_names[static_cast<std::size_t>(status)]; }

Json Item::to_json() const { return record::to_json(item_table, *this); }

Result<Item> Item::from_json(const Json& value) { return record::read(value, item_table); }

Json to_json(const std::vector<Item>& items) {
  Json out = Json::array();
  record::List<record::Nested<item_table>>::write(items, out);
  return out;
}

Result<std::vector<Item>> list_from_json(const Json& value) {
  std::vector<Item> out;
  // A failed read returns only the error, never the items read before it.
  if (auto r = record::List<record::Nested<item_table>>::read(value, out); !r) return std::unexpected(r.error());
  return out;
}

std::vector<Item> items(const Json& array) {
  std::vector<Item> out;
  if (!array.is_array()) return out;
  for (const auto& element : array.get_ref<const Json::array_t&>()) {
    // The limit counts accepted items, not elements: if the first 10 of 100 elements are unusable
    // and the rest are good, the list holds elements 11 to 74.
    if (out.size() == max_items) break;
    auto t = element_text(element);
    if (!t) continue;
    out.push_back(Item{std::move(*t), status_of_element(element)});
  }
  return out;
}

std::optional<std::vector<Item>> noted(const Json& extension_map) {
  if (!extension_map.is_object()) return std::nullopt;
  for (const auto& [key, value] : extension_map.get_ref<const Json::object_t&>()) {
    // The first match in the map's order ends the search, even when its array is empty; the caller
    // then gets an empty list, not none.
    if (key.size() >= 5 && key.ends_with("_plan") && value.is_array()) return items(value);
  }
  return std::nullopt;
}

std::optional<std::vector<Item>> called(const Json& tool_call) {
  const auto name = text(member(tool_call, "function_name"));
  if (!name) return std::nullopt;
  bool plan_tool = false;
  for (std::string_view tool : plan_tool_names) plan_tool = plan_tool || *name == tool;
  if (!plan_tool) return std::nullopt;

  const Json* arguments = &detail::recorded_arguments(tool_call);
  // Declared outside the branch because `arguments` may point to it for the rest of the function.
  // Text that is not valid JSON becomes null here and so yields no plan instead of an error.
  Json parsed;
  if (auto raw = text(arguments)) {
    auto value = platform::json::read_text(*raw);
    parsed = value ? std::move(*value) : Json(nullptr);
    arguments = &parsed;
  }
  if (arguments == nullptr) return std::nullopt;
  for (std::string_view key : plan_list_keys) {
    const Json* list = member(*arguments, key);
    if (list != nullptr && list->is_array()) return items(*list);
  }
  return std::nullopt;
}

std::vector<Item> from_observation(const std::vector<route_contract::observation::PlanItem>& entries) {
  std::vector<Item> out;
  // No entry is skipped here, unlike in `items`, so the count is known in advance and blank texts
  // stay in the list.
  const std::size_t n = std::min(entries.size(), max_items);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& entry = entries[i];
    Status status = Status::Pending;
    // Cases are mapped by name, not cast, so the two enumerations need not share their numbering.
    switch (entry.status) {
      case route_contract::observation::PlanStatus::Pending: status = Status::Pending; break;
      case route_contract::observation::PlanStatus::InProgress: status = Status::InProgress; break;
      case route_contract::observation::PlanStatus::Completed: status = Status::Completed; break;
    }
    out.push_back(Item{std::string(platform::text::first_chars(entry.text, max_text_chars)), status});
  }
  return out;
}

}  // namespace velquarine_chat::plan
