#pragma once
// A JSON value kept behind a pointer, so that a record declared in a header that
// sees only nlohmann/json_fwd.hpp can still hold one as a member. It behaves as the
// value it holds: copies are deep and independent, and a new or moved-from box holds
// null. The value is reached with `*`, `->` or `get`; building, copying and
// destroying one needs nlohmann/json.hpp only in this library's source.
// One thread at a time per object, like the value itself.
#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace platform::json {

class Box {
 public:
  Box();
  Box(nlohmann::ordered_json value);  // NOLINT: a box stands in for its value
  Box(const Box& other);
  Box& operator=(const Box& other);
  Box(Box&& other) noexcept;
  Box& operator=(Box&& other) noexcept;
  ~Box();

  const nlohmann::ordered_json& get() const;
  nlohmann::ordered_json& get();
  const nlohmann::ordered_json& operator*() const { return get(); }
  nlohmann::ordered_json& operator*() { return get(); }
  const nlohmann::ordered_json* operator->() const { return &get(); }
  nlohmann::ordered_json* operator->() { return &get(); }

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;  // none stands for null
};

}  // namespace platform::json
