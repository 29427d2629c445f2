#pragma once
// The record reader: reads a record out of a JSON value with the program's standard
// record rules and messages. Every reader of a record uses it; nobody formats these
// messages by hand.
//
//   missing field `{}`                 a required member is absent (the first in
//                                      declaration order is named)
//   duplicate field `{}`               a member is given twice in one object
//   unknown field `{}`, expected {}    a member the record does not declare, where
//                                      unknown members are refused
//   invalid type: {}, expected {}      a value of the wrong JSON kind
//   invalid value: {}, expected {}     an integer outside its width or sign
//   invalid length {}, expected {}     a positional array of the wrong length
//   unknown variant `{}`, expected {}  an enumeration name that is not declared
//
// In these messages a found value is named as `null`, "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"text\"", "sequence" or "map";
// an expected list as "`a`", "`a` or `b`" or "one of `a`, `b`, `c`".
//
// A record is read from an object by member name (members in any order), or, where
// the record allows it, from a JSON array of its members' values in declaration
// order. The object form processes members in document order, so the first fault
// met decides the message; absent members are settled afterwards in declaration
// order. A too-short array fails with "invalid length N, expected struct NAME with
// M elements" unless the missing trailing members have defaults; a too-long one with
// "invalid length N, expected fewer elements in array".
//
// Protocols whose records form tagged unions read a kind's record from what the
// union leaves (`Rest`: the tag member passed over, the array form shifted past the
// tag), find the tag with `tag`, and name kinds with `variant_identifier` (a name
// or, where allowed, an index) or `variant` with `VariantRules` (a catch-all kind,
// an empty map as the unit value). A field may carry an alias.
//
// Reading is pure and reentrant; the `Field` callbacks write into the caller's
// record and run on the calling thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::record {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

// ---- message forms ----
std::string found_text(const Json& found);
std::string one_of(std::span<const std::string_view> names);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// ---- scalar readers (expected texts as the messages name them) ----
Result<std::string> string(const Json& v);  // "a string"
Result<bool> boolean(const Json& v);        // "a boolean"
Result<std::uint64_t> u64(const Json& v);   // integers only; out of range is an invalid value
Result<std::uint32_t> u32(const Json& v);
Result<std::uint16_t> u16(const Json& v);
Result<std::uint8_t> u8(const Json& v);
Result<std::int64_t> i64(const Json& v);
Result<std::int32_t> i32(const Json& v);
Result<double> f64(const Json& v);  // any JSON number
Result<float> f32(const Json& v);
// A JSON array or object, checked for kind only ("a sequence", "a map").
Result<const Json*> sequence(const Json& v);
Result<const Json*> map(const Json& v);

// An enumeration written as its variant name: a string, or an object with that
// name as its single key and null as its value. Returns the index into `names`.
Result<std::size_t> variant(const Json& v, std::span<const std::string_view> names);

// ---- typed reading of members ----
// `read_value` knows the scalar types, std::optional (null reads as nothing) and
// std::vector of any readable type. Other types pass a reader function.
template <class T>
struct Reader;

template <class T>
Result<void> read_value(const Json& v, T& out) {
  auto r = Reader<T>::read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

#define PLATFORM_RECORD_SCALAR(TYPE, FN)                      \
  template <>                                                 \
  struct Reader<TYPE> {                                       \
    static Result<TYPE> read(const Json& v) { return FN(v); } \
  };
PLATFORM_RECORD_SCALAR(std::string, string)
PLATFORM_RECORD_SCALAR(bool, boolean)
PLATFORM_RECORD_SCALAR(std::uint64_t, u64)
PLATFORM_RECORD_SCALAR(std::uint32_t, u32)
PLATFORM_RECORD_SCALAR(std::uint16_t, u16)
PLATFORM_RECORD_SCALAR(std::uint8_t, u8)
PLATFORM_RECORD_SCALAR(std::int64_t, i64)
PLATFORM_RECORD_SCALAR(std::int32_t, i32)
PLATFORM_RECORD_SCALAR(double, f64)
PLATFORM_RECORD_SCALAR(float, f32)
#undef PLATFORM_RECORD_SCALAR

bool is_null(const Json& v);
std::size_t array_size(const Json& v);
const Json& array_at(const Json& v, std::size_t i);

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (is_null(v)) return std::optional<T>{};
    auto r = Reader<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

// Reads a list whose elements are read by `read` (for records and enumerations).
template <class T, class F>
Result<std::vector<T>> list(const Json& v, F&& read) {
  auto seq = sequence(v);
  if (!seq) return std::unexpected(std::move(seq.error()));
  std::vector<T> out;
  const std::size_t n = array_size(v);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Result<T> r = read(array_at(v, i));
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) { return list<T>(v, &Reader<T>::read); }
};

// ---- records ----
enum class Presence {
  Required,  // absent: "missing field"; missing from an array: invalid length
  Default,   // absent or missing from an array: `absent` runs (leave the default)
  Optional,  // absent from an object: `absent` runs; missing from an array: invalid length
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
  std::function<Result<void>(const Json&)> read;
  std::function<void()> absent = {};
  // A second name of the same member: either name fills the field, and an object
  // that gives both has the field twice ("duplicate field" naming the later one).
  std::string_view alias = {};
};

struct Shape {
  std::string_view name;      // the record's name in messages: "struct NAME"
  bool positional = true;     // the array form is accepted
  bool deny_unknown = false;  // unknown members are refused rather than skipped
  // In the array form, this many leading elements belong to the caller (the tag of
  // a tagged record) and the fields start after them; lengths in messages count
  // the whole array.
  std::size_t leading = 0;
  // The word before the name in messages: "struct", or "struct variant" for a kind
  // of a tagged union named as "Union::Kind".
  std::string_view kind = "struct";
};

// What a tagged union has already taken out of the value before one of its kinds
// is read from the rest: members under these names are passed over as if absent
// (also by a record that declares a field of that name, which then takes its
// default), and the array form begins after `offset` leading elements, lengths in
// messages counting only the elements after them.
struct Rest {
  std::span<const std::string_view> taken = {};
  std::size_t offset = 0;
};

Result<void> read(const Json& value, const Shape& shape, std::span<const Field> fields);
inline Result<void> read(const Json& value, const Shape& shape, std::initializer_list<Field> fields) {
  return read(value, shape, std::span<const Field>(fields.begin(), fields.size()));
}
Result<void> read(const Json& value, const Shape& shape, std::span<const Field> fields, const Rest& rest);

// Field makers. `out` must outlive the call to `read`.
template <class T>
Field required(std::string_view name, T& out) {
  return {name, Presence::Required, [&out](const Json& v) { return read_value(v, out); }};
}
template <class T, class F>
Field required(std::string_view name, T& out, F read) {
  return {name, Presence::Required, [&out, read](const Json& v) -> Result<void> {
            auto r = read(v);
            if (!r) return std::unexpected(std::move(r.error()));
            out = std::move(*r);
            return {};
          }};
}
// Absent (object or array) keeps `out` as it is, so initialise it with the default.
template <class T>
Field defaulted(std::string_view name, T& out) {
  Field f = required(name, out);
  f.presence = Presence::Default;
  return f;
}
template <class T, class F>
Field defaulted(std::string_view name, T& out, F read) {
  Field f = required(name, out, std::move(read));
  f.presence = Presence::Default;
  return f;
}
// A std::optional member: absent or null reads as nothing.
template <class T>
Field optional(std::string_view name, std::optional<T>& out) {
  Field f = required(name, out);
  f.presence = Presence::Optional;
  return f;
}
template <class T, class F>
Field optional(std::string_view name, std::optional<T>& out, F read) {
  return {name, Presence::Optional, [&out, read](const Json& v) -> Result<void> {
            if (is_null(v)) {
              out.reset();
              return {};
            }
            auto r = read(v);
            if (!r) return std::unexpected(std::move(r.error()));
            out = std::move(*r);
            return {};
          }};
}

// ---- tagged unions ----
// The tag of an internally tagged value: the member `key` of an object, wherever it
// stands, or the element at `offset` of an array (after the tags of enclosing
// unions). An object without it, or an array too short to hold it, is "missing
// field `key`"; an object that names it twice (read with kept duplicates) is
// "duplicate field `key`"; any other JSON kind is "invalid type: ..., expected internally
// tagged enum UNION".
Result<const Json*> tag(const Json& value, std::string_view key, std::string_view union_name, std::size_t offset = 0);

// How a tag or an enumeration value names its kind.
struct VariantRules {
  // A non-negative integer below the number of names is the kind at that index;
  // one past them is "invalid value: integer `N`, expected variant index 0 <= i < M".
  bool indices = false;
  // The one-key map form also takes an empty object as the unit value.
  bool unit_as_empty_map = false;
  // The kind that a name (or an index, with `indices`) outside the list selects,
  // where the union or enumeration has a catch-all.
  std::optional<std::size_t> other = {};
};

// A tag naming a kind: a string (or an index, as `rules` allow). Any other JSON
// kind is "invalid type: ..., expected variant identifier".
Result<std::size_t> variant_identifier(const Json& v, std::span<const std::string_view> names,
                                       const VariantRules& rules = {});

// `variant` with the catch-all and unit rules above.
Result<std::size_t> variant(const Json& v, std::span<const std::string_view> names, const VariantRules& rules);

// Refuses a free JSON value in which some object holds a key twice ("duplicate
// field `key`"), as a text read with kept duplicates can give; records whose
// members are free values check them with this.
Result<void> distinct_keys(const Json& value);

// Appends " at line {} column {}" as text readers report where reading stopped.
// Defined here, so that the JSON reader does not take the record reader's object
// (whose value descriptions quote with ICU) into a program that reads only JSON.
inline std::string at_position(std::string message, std::size_t line, std::size_t column) {
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(column);
  return message;
}

}  // namespace platform::record
