#include "platform/json_box.h"

#include <nlohmann/json.hpp>

namespace platform::json {

namespace {
const nlohmann::ordered_json& box_null_value() {
  static const nlohmann::ordered_json null_value;
  return null_value;
}
}  // namespace

Box::Box() = default;
Box::Box(nlohmann::ordered_json value) : value_(std::make_unique<nlohmann::ordered_json>(std::move(value))) {}
Box::Box(const Box& other)
    : value_(other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr) {}
Box& Box::operator=(const Box& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr;
  return *this;
}
Box::Box(Box&& other) noexcept = default;
Box& Box::operator=(Box&& other) noexcept = default;
Box::~Box() = default;

const nlohmann::ordered_json& Box::get() const { return value_ ? *value_ : box_null_value(); }

nlohmann::ordered_json& Box::get() {
  if (!value_) value_ = std::make_unique<nlohmann::ordered_json>();
  return *value_;
}

}  // namespace platform::json
