#pragma once
// JsonValue: one JSON value held exactly as it was read or built (objects keep
// their members in order) inside the protocol's records, which are declared
// without the JSON library's full header. It is a plain value: copying copies the
// whole JSON value, moving moves it, and a default or moved-from JsonValue is JSON
// null. Not shared; each thread uses its own.
#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace claude_agent_sdk::protocol {

using Json = nlohmann::ordered_json;

class JsonValue {
 public:
  JsonValue() noexcept;
  JsonValue(const Json& value);  // NOLINT(google-explicit-constructor): a value converts freely
  JsonValue(Json&& value);       // NOLINT(google-explicit-constructor)
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // The value; JSON null when nothing is held.
  const Json& get() const;
  Json& get();
  const Json& operator*() const { return get(); }
  Json& operator*() { return get(); }
  const Json* operator->() const { return &get(); }
  Json* operator->() { return &get(); }

  // Gives the value away, leaving null behind.
  Json take() &&;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<Json> value_;
};

}  // namespace claude_agent_sdk::protocol
