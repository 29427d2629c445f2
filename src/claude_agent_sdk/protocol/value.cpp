/*
 * Keeps a JSON value behind an owning pointer, where an empty pointer stands for null, and
 * connects that holder to the record reader and writer. Reading normally copies the source value.
 * While a scope guard has set this thread's flag, it moves the value out instead.
 */
#include "claude_agent_sdk/protocol/value.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "claude_agent_sdk/protocol/reading.h"

namespace claude_agent_sdk::protocol {

namespace {
// Lets the const `get` return a reference for an empty holder without allocating.
const Json& shared_json_null() {
  static const Json null_value;
  return null_value;
}
}  // namespace

JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonValue::JsonValue(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other) : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The copy is built before the old value is released, so a copy that throws leaves this holder
  // unchanged.
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

const Json& JsonValue::get() const { return value_ ? *value_ : shared_json_null(); }

// Allocates on an empty holder, since the caller may write through the reference. Comparison goes
// through `get`, so a held null still equals an empty holder.
Json& JsonValue::get() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

Json JsonValue::take() && {
  if (!value_) return Json();
  Json out = std::move(*value_);
  value_.reset();
  return out;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

}  // namespace claude_agent_sdk::protocol

// ---- shared reading and writing pieces of the protocol's records ----

namespace claude_agent_sdk::protocol::reading {

namespace {
thread_local bool json_values_taken = false;
}  // namespace

// `previous_` saves the flag before the body overwrites it, so guards nest: with true outside and
// false inside, reads copy until the inner guard ends, then move again.
TakeJsonValues::TakeJsonValues(bool take) : previous_(json_values_taken) { json_values_taken = take; }
TakeJsonValues::~TakeJsonValues() { json_values_taken = previous_; }
bool TakeJsonValues::active() { return json_values_taken; }

}  // namespace claude_agent_sdk::protocol::reading

namespace platform::record {
Result<void> Value<claude_agent_sdk::protocol::JsonValue>::read(const Json& v, value_type& out) {
  if (claude_agent_sdk::protocol::reading::TakeJsonValues::active()) {
    // The value being read belongs to the caller that asked for this (see
    // TakeJsonValues); it was never const.
    out = value_type(std::move(const_cast<Json&>(v)));
  } else {
    out = value_type(v);
  }
  return {};
}
// Copies, so the record keeps its value after being written.
void Value<claude_agent_sdk::protocol::JsonValue>::write(const value_type& v, Json& slot) { slot = v.get(); }
void Value<claude_agent_sdk::protocol::JsonValue>::text(const value_type& v, std::string& out, const Form& form) {
  write_json_text(out, v.get(), form);
}
}  // namespace platform::record
