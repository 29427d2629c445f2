#pragma once
// Internal to the protocol's sources: the shared pieces of every record reader and
// writer. Each record declares its fields once, as a `Layout` specialisation next
// to its reader, and `record<T>` reads it with the program's record reader
// (platform/record.h): keys matched exactly, unknown keys skipped, the array form
// in declaration order, absent optional keys and nulls as none. Pure functions.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude_agent_sdk/protocol/value.h"
#include "platform/record.h"

namespace platform::record {
// Any JSON value, null included, held unchanged.
template <>
struct Reader<claude_agent_sdk::protocol::JsonValue> {
  static Result<claude_agent_sdk::protocol::JsonValue> read(const Json& v);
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

// Specialised for each record: `name` (the record's name in messages) and
// `fields(T&)`, an array of record fields bound to the record's members; optionally
// `kind` ("struct variant") and `positional` (false where only objects are read).
template <class T>
struct Layout;

template <class T>
Result<T> record(const Json& v, const rec::Rest& rest = {}) {
  T out{};
  auto fields = Layout<T>::fields(out);
  rec::Shape shape{Layout<T>::name};
  if constexpr (requires { Layout<T>::kind; }) shape.kind = Layout<T>::kind;
  if constexpr (requires { Layout<T>::positional; }) shape.positional = Layout<T>::positional;
  auto r = rec::read(v, shape, std::span<const rec::Field>(fields.data(), fields.size()), rest);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The reader of one record and of a list of records, as field readers.
template <class T>
Result<T> read_record(const Json& v) {
  return record<T>(v);
}
template <class T>
Result<std::vector<T>> read_records(const Json& v) {
  return rec::list<T>(v, &read_record<T>);
}

// A field that may be absent, null or left off the end of the array form, all
// three giving none.
template <class T>
rec::Field default_none(std::string_view name, std::optional<T>& out) {
  return rec::defaulted(name, out);
}
template <class T, class F>
rec::Field default_none(std::string_view name, std::optional<T>& out, F read) {
  rec::Field f = rec::optional(name, out, std::move(read));
  f.presence = rec::Presence::Default;
  return f;
}

// The field under a second name as well.
inline rec::Field also_named(rec::Field field, std::string_view alias) {
  field.alias = alias;
  return field;
}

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

// ---- writing ----
// The member, added last, only when it holds a value.
void put_text(Json& object, std::string_view key, const std::optional<std::string>& value);
void put_flag(Json& object, std::string_view key, const std::optional<bool>& value);
void put_value(Json& object, std::string_view key, const std::optional<JsonValue>& value);
void put_texts(Json& object, std::string_view key, const std::optional<std::vector<std::string>>& value);
void put_number(Json& object, std::string_view key, const std::optional<double>& value);
void put_count(Json& object, std::string_view key, const std::optional<std::uint64_t>& value);
// The member always, a JSON array of texts.
Json texts_array(const std::vector<std::string>& texts);

}  // namespace claude_agent_sdk::protocol::reading
