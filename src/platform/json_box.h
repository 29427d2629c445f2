#pragma once
// A JSON value owned through a pointer, so that a record declared with only
// <nlohmann/json_fwd.hpp> can hold one by value (a request's free input, say).
// It behaves as the value it holds: copies are deep, comparison compares values,
// and a moved-from box holds null. One box belongs to one thread at a time.
#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace platform::json {

class Box {
 public:
  Box();  // null
  Box(const nlohmann::ordered_json& value);
  Box(nlohmann::ordered_json&& value);
  Box(const Box& other);
  Box(Box&& other) noexcept;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept;
  ~Box();

  // An empty JSON object.
  static Box object();

  const nlohmann::ordered_json& get() const;
  nlohmann::ordered_json& get();
  const nlohmann::ordered_json& operator*() const { return get(); }
  nlohmann::ordered_json& operator*() { return get(); }
  const nlohmann::ordered_json* operator->() const { return &get(); }
  nlohmann::ordered_json* operator->() { return &get(); }

  friend bool operator==(const Box& left, const Box& right);

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;  // null after a move
};

// Equality of two JSON values with object members compared regardless of their
// order (a key given twice in one object makes the objects differ unless both
// agree member for member); numbers compare by value, but an integer never equals
// a float. Box equality, by contrast, compares members in stored order.
bool same_value(const nlohmann::ordered_json& left, const nlohmann::ordered_json& right);

}  // namespace platform::json
