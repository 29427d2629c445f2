/*
 * Edits ordered JSON objects through the vector that holds their members, and follows a path of
 * keys down a value without copying anything. Appending is handed to emplace_member in the header.
 */
#include "platform/json_edit.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

bool swap_remove_member(nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return false;
  using Members = nlohmann::ordered_json::object_t;
  using Storage = std::vector<Members::value_type, Members::allocator_type>;
  auto& members = object.get_ref<Members&>();
  Storage& in = members;
  std::size_t at = 0;
  while (at < in.size() && std::string_view(in[at].first) != key) ++at;
  if (at == in.size()) return false;
  const std::size_t last = in.size() - 1;
  // Keys are const inside the object, so the members are laid out afresh: every
  // value moves once, no key is looked up again.
  Members rebuilt;
  Storage& out = rebuilt;
  out.reserve(last);
  for (std::size_t i = 0; i < last; ++i) {
    // Position `at` receives the last member and the others keep their places. When `at` is itself
    // the last position, the loop ends before reaching it and the member is simply left out.
    auto& member = in[i == at ? last : i];
    out.emplace_back(member.first, std::move(member.second));
  }
  members = std::move(rebuilt);
  return true;
}

void append_member(nlohmann::ordered_json& object, std::string_view key, nlohmann::ordered_json value) {
  emplace_member(object, key, std::move(value));
}

// The pointer returned aims into `value`, so it holds only while that value lives and its members
// stay put. Of two equal keys, the first is followed.
const nlohmann::ordered_json* member_at(const nlohmann::ordered_json& value,
                                        std::initializer_list<std::string_view> keys) {
  const nlohmann::ordered_json* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

}  // namespace platform::json
