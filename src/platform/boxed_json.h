#pragma once
// A JSON value held through a pointer, so that a record whose header sees only
// nlohmann/json_fwd.hpp can still keep an arbitrary JSON value as a member (tool
// call arguments, extension objects, a service's answers).
//
// `BoxedJson` behaves as a value: a copy copies the JSON, assignment replaces it,
// equality compares the JSON. A box made by default or moved from holds null:
// reading it gives null, and the first write through `*` or `->` makes the value.
// Like the JSON value itself, one box is not shared between threads while written.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>

namespace platform {

class BoxedJson {
 public:
  using Json = nlohmann::ordered_json;

  BoxedJson() noexcept;
  BoxedJson(std::nullptr_t) noexcept;
  BoxedJson(Json value);
  BoxedJson(const BoxedJson& other);
  BoxedJson(BoxedJson&& other) noexcept;
  BoxedJson& operator=(const BoxedJson& other);
  BoxedJson& operator=(BoxedJson&& other) noexcept;
  ~BoxedJson();

  // An empty JSON object.
  static BoxedJson object();

  Json& operator*();
  const Json& operator*() const;
  Json* operator->() { return &**this; }
  const Json* operator->() const { return &**this; }

  bool operator==(const BoxedJson& other) const;

 private:
  std::unique_ptr<Json> value_;
};

}  // namespace platform
