#pragma once
// Edits of JSON objects in place that keep the member order other code relies on,
// and the walk down a path of member names. Objects keep their members in
// insertion order (nlohmann::ordered_json); these edits say exactly where members
// go. Pure; one value belongs to one thread.
#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <string_view>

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

// The value at a path of member names ({"a", "b"} is value.a.b); none when a step
// is not an object or lacks the member. The path {} is the value itself.
const nlohmann::ordered_json* member_at(const nlohmann::ordered_json& value,
                                        std::initializer_list<std::string_view> keys);

}  // namespace platform::json
