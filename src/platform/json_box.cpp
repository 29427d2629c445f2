/*
 * Keeps a JSON value behind a pointer and makes the pointer invisible to users. The copying
 * operations and the comparison go through get(), which stands in a null value when a move has
 * emptied the box. same_value is a separate, recursive comparison that doesn't depend on member
 * order.
 */
#include "platform/json_box.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace platform::json {

Box::Box() : value_(std::make_unique<nlohmann::ordered_json>()) {}
Box::Box(const nlohmann::ordered_json& value) : value_(std::make_unique<nlohmann::ordered_json>(value)) {}
Box::Box(nlohmann::ordered_json&& value) : value_(std::make_unique<nlohmann::ordered_json>(std::move(value))) {}
Box::Box(const Box& other) : value_(std::make_unique<nlohmann::ordered_json>(other.get())) {}
Box::Box(Box&& other) noexcept = default;
Box::~Box() = default;

Box Box::object() { return Box(nlohmann::ordered_json::object()); }

Box& Box::operator=(const Box& other) {
  // The non-const get() allocates if this box was moved from, so assigning to it works.
  if (this != &other) get() = other.get();
  return *this;
}

Box& Box::operator=(Box&& other) noexcept = default;

const nlohmann::ordered_json& Box::get() const {
  // One null shared by the emptied boxes, so reading one allocates nothing.
  static const nlohmann::ordered_json null_value;
  return value_ ? *value_ : null_value;
}

nlohmann::ordered_json& Box::get() {
  if (!value_) value_ = std::make_unique<nlohmann::ordered_json>();
  return *value_;
}

bool operator==(const Box& left, const Box& right) { return left.get() == right.get(); }

bool same_value(const nlohmann::ordered_json& left, const nlohmann::ordered_json& right) {
  using Json = nlohmann::ordered_json;
  // Numbers go before the type test because signed and unsigned integers have different types yet
  // may be equal; 1 and 1.0 still differ.
  if (left.is_number() && right.is_number()) {
    if (left.is_number_float() != right.is_number_float()) return false;
    return left == right;
  }
  if (left.type() != right.type()) return false;
  if (left.is_array()) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (!same_value(left[i], right[i])) return false;
    }
    return true;
  }
  if (left.is_object()) {
    const auto& a = left.get_ref<const Json::object_t&>();
    const auto& b = right.get_ref<const Json::object_t&>();
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      // ordered_json stores members as a sequence, so each key is searched for linearly and the
      // cost grows with the square of the member count.
      const auto found = std::find_if(b.begin(), b.end(), [&key](const auto& member) { return member.first == key; });
      if (found == b.end() || !same_value(value, found->second)) return false;
    }
    return true;
  }
  return left == right;
}

}  // namespace platform::json
