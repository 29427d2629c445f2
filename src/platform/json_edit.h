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

// The value at a path of member names ({"a", "b"} is value.a.b); none when a step
// is not an object or lacks the member. The path {} is the value itself.
const nlohmann::ordered_json* member_at(const nlohmann::ordered_json& value,
                                        std::initializer_list<std::string_view> keys);

}  // namespace platform::json
