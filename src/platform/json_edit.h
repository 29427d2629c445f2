#pragma once
// Edits of JSON objects in place that keep the member order other code relies on,
// and the walk down a path of member names. Objects keep their members in
// insertion order (nlohmann::ordered_json); these edits say exactly where members
// go. Pure; one value belongs to one thread.
#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <utility>

namespace platform::json {

// Takes the member `key` out of an object by moving its last member into its place
// (the order of a swap-remove): {a, b, c, d} without b is {a, d, c}. Nothing happens
// when the value is not an object or has no such member. Linear in the members.
// Whether the member was there.
bool swap_remove_member(nlohmann::ordered_json& object, std::string_view key);

// Adds the member `key` with `value` at the end of an object without looking for
// an existing one, in constant time (operator[] searches every member first, so an
// object of n members built with it costs n squared). For keys the caller knows
// to be distinct: a map's keys, a record's fixed fields. A null value becomes an
// empty object first; any other non-object is left alone.
void append_member(nlohmann::ordered_json& object, std::string_view key, nlohmann::ordered_json value);

// append_member with the value made in its place from `args`, as the value's own
// constructor takes them ("text", a number, a value to copy): no value is built
// first and then moved in. The same rules as append_member. Its body needs
// <nlohmann/json.hpp>, which the sources that call it include.
template <class Json, class... Args>
  requires std::same_as<Json, nlohmann::ordered_json>
void emplace_member(Json& object, std::string_view key, Args&&... args) {
  if (object.is_null()) object = Json::object();
  if (!object.is_object()) return;
  object.template get_ref<typename Json::object_t&>().emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                                                   std::forward_as_tuple(std::forward<Args>(args)...));
}

// The value at a path of member names ({"a", "b"} is value.a.b); none when a step
// is not an object or lacks the member. The path {} is the value itself.
const nlohmann::ordered_json* member_at(const nlohmann::ordered_json& value,
                                        std::initializer_list<std::string_view> keys);

}  // namespace platform::json
