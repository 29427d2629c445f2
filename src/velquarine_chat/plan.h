#pragma once
// The plan a coding model keeps while it works, as the chat shows it: a short list
// of steps, each pending, in progress or completed.
//
// Models publish plans in many shapes: as a call of a plan or to-do tool
// ("update_plan", "todo_write", "TodoWrite", "todowrite"), or as a member of a
// trajectory step's extension map whose name ends in "_plan"; agents that report
// route-contract observations send their plan items. `called`, `noted` and
// `from_observation` turn each into a bounded list of `Item`: at most 64 items,
// each text at most 300 characters (a longer model text gets "…"). Unusable
// elements are skipped, never an error.
//
// `Item` is a plain value with its JSON writer and reader (both fields required,
// unknown members skipped, the status one of its three texts or the case numbers
// 0, 1, 2). Every function is pure; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "route_contract/observation.h"

namespace velquarine_chat::plan {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t max_items = 64;
inline constexpr std::size_t max_text_chars = 300;

enum class Status { Pending, InProgress, Completed };
// "pending", "in_progress", "completed".
std::string_view to_string(Status status);

struct Item {
  std::string text;
  Status status = Status::Pending;

  friend bool operator==(const Item&, const Item&) = default;
  Json to_json() const;
  static Result<Item> from_json(const Json& value);
};

Json to_json(const std::vector<Item>& items);
Result<std::vector<Item>> list_from_json(const Json& value);

// The items of the first member of an extension map whose key ends in "_plan" and
// whose value is an array; none when there is no such member or the map is not an
// object.
std::optional<std::vector<Item>> noted(const Json& extension_map);

// The items of a plan tool call (`function_name` one of the four plan tools, its
// `arguments` an object or JSON text with a "todos", "plan", "entries" or "items"
// array); none for any other call.
std::optional<std::vector<Item>> called(const Json& tool_call);

// The items that the elements of a JSON array give, in order, at most 64; an empty
// list for anything that is not an array.
std::vector<Item> items(const Json& array);

// The plan of an observation: each entry's text cut to its first 300 characters
// (no mark), the status kept, at most 64 entries.
std::vector<Item> from_observation(const std::vector<route_contract::observation::PlanItem>& entries);

}  // namespace velquarine_chat::plan
