#pragma once
// Internal to the protocol's sources: the shared pieces of every record's table.
// Each record names its members once, in a table next to its reader
// (platform/record_table.h), which reads it with the program's record reader
// (keys matched exactly, unknown keys skipped, the array form in declaration
// order, absent optional keys and nulls as none) and writes it (keys in
// declaration order, optional keys left out when none). Pure functions.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "claude_agent_sdk/protocol/value.h"
#include "platform/record.h"
#include "platform/record_table.h"

namespace platform::record {
// Any JSON value, null included, held unchanged.
template <>
struct Value<claude_agent_sdk::protocol::JsonValue> {
  using value_type = claude_agent_sdk::protocol::JsonValue;
  static Result<void> read(const Json& v, value_type& out);
  static void write(const value_type& v, Json& slot);
  static void text(const value_type& v, std::string& out, const Form& form);
};
}  // namespace platform::record

namespace claude_agent_sdk::protocol {
// The record reader, under one short name for every source of the protocol.
namespace rec = platform::record;
}  // namespace claude_agent_sdk::protocol

namespace claude_agent_sdk::protocol::reading {

// While one of these is alive on a thread with `take` set, the JSON values that
// records hold are moved out of the value being read instead of copied, which
// saves copying most of a line's bytes. A read that fails has then spent parts of
// that value: whoever sets this must not use the value after a failed read (the
// line reader reads the line's text again). Scoped to the calling thread.
class TakeJsonValues {
 public:
  explicit TakeJsonValues(bool take);
  ~TakeJsonValues();
  TakeJsonValues(const TakeJsonValues&) = delete;
  TakeJsonValues& operator=(const TakeJsonValues&) = delete;

  static bool active();

 private:
  bool previous_;
};

template <class T>
using Result = std::expected<T, std::string>;

// An enumeration read by its wire names (`names` in declaration order).
template <class E, std::size_t N>
Result<E> enumeration(const Json& v, const std::array<std::string_view, N>& names,
                      const rec::VariantRules& rules = {}) {
  auto index = rec::variant(v, std::span<const std::string_view>(names.data(), N), rules);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// Enumerations inside message and request bodies take the unit value of the map
// form as null or as an empty object.
inline constexpr rec::VariantRules body_enum_rules{.unit_as_empty_map = true};

// The shape of a kind of a tagged union, named "struct variant UNION::KIND".
constexpr rec::Shape variant_shape(std::string_view name) { return {.name = name, .kind = "struct variant"}; }

}  // namespace claude_agent_sdk::protocol::reading
