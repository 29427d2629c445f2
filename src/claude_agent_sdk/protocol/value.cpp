#include "claude_agent_sdk/protocol/value.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "claude_agent_sdk/protocol/reading.h"

namespace claude_agent_sdk::protocol {

namespace {
const Json& shared_json_null() {
  static const Json null_value;
  return null_value;
}
}  // namespace

JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonValue::JsonValue(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

const Json& JsonValue::get() const { return value_ ? *value_ : shared_json_null(); }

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

TakeJsonValues::TakeJsonValues(bool take) : previous_(json_values_taken) { json_values_taken = take; }
TakeJsonValues::~TakeJsonValues() { json_values_taken = previous_; }
bool TakeJsonValues::active() { return json_values_taken; }

}  // namespace claude_agent_sdk::protocol::reading

namespace platform::record {
Result<claude_agent_sdk::protocol::JsonValue> Reader<claude_agent_sdk::protocol::JsonValue>::read(const Json& v) {
  if (claude_agent_sdk::protocol::reading::TakeJsonValues::active()) {
    // The value being read belongs to the caller that asked for this (see
    // TakeJsonValues); it was never const.
    return claude_agent_sdk::protocol::JsonValue(std::move(const_cast<Json&>(v)));
  }
  return claude_agent_sdk::protocol::JsonValue(v);
}
}  // namespace platform::record

namespace claude_agent_sdk::protocol::reading {

void put_text(Json& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}
void put_flag(Json& object, std::string_view key, const std::optional<bool>& value) {
  if (value) object[std::string(key)] = *value;
}
void put_value(Json& object, std::string_view key, const std::optional<JsonValue>& value) {
  if (value) object[std::string(key)] = value->get();
}
void put_texts(Json& object, std::string_view key, const std::optional<std::vector<std::string>>& value) {
  if (value) object[std::string(key)] = texts_array(*value);
}
void put_number(Json& object, std::string_view key, const std::optional<double>& value) {
  if (value) object[std::string(key)] = *value;
}
void put_count(Json& object, std::string_view key, const std::optional<std::uint64_t>& value) {
  if (value) object[std::string(key)] = *value;
}
Json texts_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace claude_agent_sdk::protocol::reading
