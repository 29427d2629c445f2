/*
 * Keeps a JSON value on the heap and allocates it only when there is one to hold. An empty pointer
 * stands for null: const reads fall back to one shared null, while non-const access fills the box
 * first.
 */
#include "platform/boxed_json.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace platform {
namespace {

const BoxedJson::Json& shared_null() {
  static const BoxedJson::Json null;
  return null;
}

}  // namespace

BoxedJson::BoxedJson() noexcept = default;
BoxedJson::BoxedJson(std::nullptr_t) noexcept {}
BoxedJson::BoxedJson(Json value) : value_(std::make_unique<Json>(std::move(value))) {}
BoxedJson::BoxedJson(const BoxedJson& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
BoxedJson::BoxedJson(BoxedJson&& other) noexcept = default;
BoxedJson& BoxedJson::operator=(BoxedJson&& other) noexcept = default;
// Defined here, where the JSON type is complete, as destroying it through the pointer requires.
BoxedJson::~BoxedJson() = default;

BoxedJson& BoxedJson::operator=(const BoxedJson& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}

BoxedJson BoxedJson::object() { return BoxedJson(Json::object()); }

BoxedJson::Json& BoxedJson::operator*() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

const BoxedJson::Json& BoxedJson::operator*() const { return value_ ? *value_ : shared_null(); }

// Both sides use the const access, so comparing never allocates, and an empty box equals one
// holding an explicit null.
bool BoxedJson::operator==(const BoxedJson& other) const { return **this == *other; }

}  // namespace platform
