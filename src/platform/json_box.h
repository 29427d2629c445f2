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

}  // namespace platform::json
