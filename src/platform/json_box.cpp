#include "platform/json_box.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace platform::json {

Box::Box() : value_(std::make_unique<nlohmann::ordered_json>()) {}
Box::Box(const nlohmann::ordered_json& value) : value_(std::make_unique<nlohmann::ordered_json>(value)) {}
Box::Box(nlohmann::ordered_json&& value) : value_(std::make_unique<nlohmann::ordered_json>(std::move(value))) {}
Box::Box(const Box& other) : value_(std::make_unique<nlohmann::ordered_json>(other.get())) {}
Box::Box(Box&& other) noexcept = default;
Box::~Box() = default;

Box& Box::operator=(const Box& other) {
  if (this != &other) get() = other.get();
  return *this;
}

Box& Box::operator=(Box&& other) noexcept = default;

const nlohmann::ordered_json& Box::get() const {
  static const nlohmann::ordered_json null_value;
  return value_ ? *value_ : null_value;
}

nlohmann::ordered_json& Box::get() {
  if (!value_) value_ = std::make_unique<nlohmann::ordered_json>();
  return *value_;
}

bool operator==(const Box& left, const Box& right) { return left.get() == right.get(); }

}  // namespace platform::json
