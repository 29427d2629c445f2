/*
 * Turns parsed JSON into typed values and reports a mismatch as message text in the returned
 * `Result`. The scalar readers check the JSON kind, the integer ones also the range. Both record
 * readers wrap their declarations in a small list type and share `read_declared`, which matches an
 * object by key or, where the shape allows it, an array by position. For a tagged union, `tag`
 * finds the value that picks the alternative, and a record read can then step over it through
 * `Rest`: `taken` for objects, `offset` for arrays. No state is kept between calls, and nothing is
 * rolled back on failure, so a record may be left partly filled.
 */
#include "platform/record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/record_table.h"
#include "platform/text.h"

namespace platform::record {
namespace {

std::string backticked(std::string_view name) { return fmt::format("`{}`", name); }

// Reads an integer into `T` without wrapping or truncating. A number outside the range of `T` is
// an invalid value, while a float, string or other kind is an invalid type: for `u8`, 255 is read,
// 256 and -1 are invalid values, and 1.0 is an invalid type.
template <class T>
Result<T> integer(const Json& v, std::string_view expected) {
  // Unsigned has to be tested first, because `is_number_integer` is true for unsigned numbers too:
  // 2^63 taken through the signed branch would show up as a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get_ref<const Json::number_unsigned_t&>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return std::unexpected(invalid_value(v, expected));
  }
  if (v.is_number_integer()) {
    const auto s = v.get_ref<const Json::number_integer_t&>();
    if constexpr (std::is_signed_v<T>) {
      if (s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max()) return static_cast<T>(s);
    } else {
      // The sign test comes before the cast; -1 cast to unsigned would become 2^64 - 1, which fits
      // a `u64`.
      if (s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max()) return static_cast<T>(s);
    }
    return std::unexpected(invalid_value(v, expected));
  }
  return std::unexpected(invalid_type(v, expected));
}

// One mark per declared field of a record being read.
class SeenFields {
 public:
  explicit SeenFields(std::size_t count) {
    // Up to 64 fields the vector stays empty, and that emptiness is what `test` and `set` go by to
    // choose the word. With 64 fields the highest shift is 63, still within the word; a 65th would
    // shift by the full width, which is undefined.
    if (count > 64) large_.assign(count, false);
  }
  bool test(std::size_t i) const { return large_.empty() ? (small_ >> i) & 1 : large_[i]; }
  void set(std::size_t i) {
    if (large_.empty()) {
      small_ |= std::uint64_t{1} << i;
    } else {
      large_[i] = true;
    }
  }

 private:
  std::uint64_t small_ = 0;
  std::vector<bool> large_;
};

}  // namespace

// Describes the value for the "found" half of a message. Scalars are shown with their value,
// strings quoted through `debug_quoted`, while arrays, objects and binary are named by kind alone,
// so a message does not grow with their contents.
std::string found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return v.get_ref<const Json::boolean_t&>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", text::plain_float(v.get_ref<const Json::number_float_t&>()));
    case Json::value_t::string: return "string " + text::debug_quoted(v.get_ref<const Json::string_t&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
  }
  return "null";
}

// Joins the names for the "expected" half of a message: one gives `a`, two give `a` or `b`, three
// give one of `a`, `b`, `c`. An empty list would end in a bare "one of ", so the callers here
// handle that case first.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return backticked(names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found_text(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

Result<std::string> string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get_ref<const Json::string_t&>();
}

Result<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get_ref<const Json::boolean_t&>();
}

Result<std::uint64_t> u64(const Json& v) { return integer<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> u32(const Json& v) { return integer<std::uint32_t>(v, "u32"); }
Result<std::uint16_t> u16(const Json& v) { return integer<std::uint16_t>(v, "u16"); }
Result<std::uint8_t> u8(const Json& v) { return integer<std::uint8_t>(v, "u8"); }
Result<std::int64_t> i64(const Json& v) { return integer<std::int64_t>(v, "i64"); }
Result<std::int32_t> i32(const Json& v) { return integer<std::int32_t>(v, "i32"); }

// Accepts integers as well as floats, so 3 reads as 3.0. Integers beyond 2^53 are rounded to a
// nearby double without an error.
Result<double> f64(const Json& v) {
  if (v.is_number_float()) return v.get_ref<const Json::number_float_t&>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
  if (v.is_number_integer()) return static_cast<double>(v.get_ref<const Json::number_integer_t&>());
  return std::unexpected(invalid_type(v, "f64"));
}

Result<float> f32(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  // Dereferencing without a check relies on the `is_number` test above: its three kinds are the
  // ones `f64` accepts. The narrowing to float may lose digits.
  return static_cast<float>(*f64(v));
}

// Checks the kind and hands back a pointer to `v` itself, not a copy, so the result is good only
// as long as the caller's value lives. `map` does the same for objects.
Result<const Json*> sequence(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  return &v;
}

Result<const Json*> map(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  return &v;
}

Result<std::size_t> variant(const Json& v, std::span<const std::string_view> names) {
  return variant(v, names, VariantRules{});
}

bool is_null(const Json& v) { return v.is_null(); }
std::size_t array_size(const Json& v) { return v.size(); }
// The index is not checked against the size, so the caller must keep it below `array_size`.
const Json& array_at(const Json& v, std::size_t i) { return v.get_ref<const Json::array_t&>()[i]; }

Result<void> read(const Json& value, const Shape& shape, std::span<const Field> fields) {
  return read(value, shape, fields, Rest{});
}

namespace {

// The declared fields of a record being read: `Field`s with their callbacks, or a
// table's `Member`s bound to the record they fill.
struct FieldList {
  std::span<const Field> fields;

  std::size_t size() const { return fields.size(); }
  std::string_view name(std::size_t i) const { return fields[i].name; }
  std::string_view alias(std::size_t i) const { return fields[i].alias; }
  Presence presence(std::size_t i) const { return fields[i].presence; }
  Result<void> read(std::size_t i, const Json& v) const { return fields[i].read(v); }
  void absent(std::size_t i) const {
    // The callback is optional; without one an absent field is left as it was.
    if (fields[i].absent) fields[i].absent();
  }
};

struct MemberList {
  std::span<const Member> members;
  void* record;

  std::size_t size() const { return members.size(); }
  std::string_view name(std::size_t i) const { return members[i].name; }
  std::string_view alias(std::size_t i) const { return members[i].alias; }
  Presence presence(std::size_t i) const { return members[i].presence; }
  Result<void> read(std::size_t i, const Json& v) const {
    const Member& m = members[i];
    // `part`, where set, turns the record's address into that of the object the member's reader
    // expects, such as a part nested in the record. The pointers are untyped, so the compiler
    // cannot catch a table used with the wrong record.
    return m.read(v, m.part != nullptr ? m.part(record) : record);
  }
  // Nothing is written for an absent member: it keeps the value the record held before the read,
  // so defaults must be in place beforehand.
  void absent(std::size_t) const {}
};

// Reads a record through either list type. In an object, present fields are read in the order the
// object gives them, then absent ones are handled in declaration order. In an array, fields are
// read in declaration order. The first error ends the read.
template <class List>
Result<void> read_declared(const Json& value, const Shape& shape, const List& fields, const Rest& rest) {
  // The record's name is only formatted on the way to a message.
  auto struct_name = [&] { return fmt::format("{} {}", shape.kind, shape.name); };
  const std::size_t count = fields.size();
  if (value.is_object()) {
    // Which declared fields were seen; records are small, so a linear search over
    // the declaration is cheaper than building an index, and a word of bits on the
    // stack holds the marks of all but very large ones.
    SeenFields seen(count);
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      // Keys already consumed by an enclosing reader, such as a union's tag, are skipped before
      // the lookup; otherwise `deny_unknown` would reject them.
      if (std::find(rest.taken.begin(), rest.taken.end(), key) != rest.taken.end()) continue;
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (fields.name(i) == key || (!fields.alias(i).empty() && fields.alias(i) == key)) {
          index = i;
          break;
        }
      }
      if (index == count) {
        if (shape.deny_unknown) {
          std::vector<std::string_view> names;
          names.reserve(count);
          for (std::size_t i = 0; i < count; ++i) names.push_back(fields.name(i));
          return std::unexpected(unknown_field(key, names));
        }
        continue;
      }
      // Marks go by field, not by spelling, so a field given once by name and once by alias is a
      // duplicate too. The message names the second spelling met.
      if (seen.test(index)) return std::unexpected(duplicate_field(key));
      seen.set(index);
      if (auto r = fields.read(index, member); !r) return r;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (seen.test(i)) continue;
      // A key present with null was seen and went to its reader, so it does not count as missing.
      if (fields.presence(i) == Presence::Required) return std::unexpected(missing_field(fields.name(i)));
      fields.absent(i);
    }
    return {};
  }
  if (value.is_array() && shape.positional) {
    // Elements before `rest.offset` belong to enclosing unions and do not count in
    // messages; the record's own `leading` elements do.
    const auto& all = value.get_ref<const Json::array_t&>();
    // Clamping keeps the pointer and the length below valid when the array is shorter than the
    // offset; the record then sees no elements.
    const std::size_t offset = std::min(rest.offset, all.size());
    const std::span<const Json> items(all.data() + offset, all.size() - offset);
    const std::size_t lead = shape.leading;
    for (std::size_t i = 0; i < count; ++i) {
      // With offset 1, `leading` 1 and three fields, an array of 5 gives 4 items and the fields
      // take items 1 to 3. An array of 4 gives 3 items, so the last field is short and the message
      // says length 3, expected 4 elements.
      if (lead + i >= items.size()) {
        // Stricter than the object form: there only `Required` fields must be present, here
        // whatever is not `Default` must be.
        if (fields.presence(i) != Presence::Default) {
          const std::size_t expected = lead + count;
          const char* plural = expected == 1 ? "element" : "elements";
          return std::unexpected(
              invalid_length(items.size(), fmt::format("{} with {} {}", struct_name(), expected, plural)));
        }
        fields.absent(i);
        continue;
      }
      if (auto r = fields.read(i, items[lead + i]); !r) return r;
    }
    // Surplus elements fail even without `deny_unknown`, which governs object keys alone.
    if (items.size() > lead + count) {
      return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    }
    return {};
  }
  return std::unexpected(invalid_type(value, struct_name()));
}

}  // namespace

Result<void> read(const Json& value, const Shape& shape, std::span<const Field> fields, const Rest& rest) {
  return read_declared(value, shape, FieldList{fields}, rest);
}

Result<void> read_members(const Json& value, const Shape& shape, std::span<const Member> members, void* record,
                          const Rest& rest) {
  return read_declared(value, shape, MemberList{members, record}, rest);
}

// Finds the value that names a union's alternative: the member called `key` in an object, the
// element at `offset` in an array. Its own kind is not checked here, and the result points into
// `value`, which must outlive it.
Result<const Json*> tag(const Json& value, std::string_view key, std::string_view union_name, std::size_t offset) {
  if (value.is_object()) {
    // An object read with its duplicates kept may name the tag twice.
    const Json* found = nullptr;
    for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
      if (name != key) continue;
      // The loop goes on after the first match so that a second one is noticed.
      if (found != nullptr) return std::unexpected(duplicate_field(key));
      found = &member;
    }
    if (found == nullptr) return std::unexpected(missing_field(key));
    return found;
  }
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    if (items.size() <= offset) return std::unexpected(missing_field(key));
    return &items[offset];
  }
  return std::unexpected(invalid_type(value, fmt::format("internally tagged enum {}", union_name)));
}

namespace {

Result<std::size_t> variant_name_index(std::string_view name, std::span<const std::string_view> names,
                                       const VariantRules& rules) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // A fallback index, where the rules give one, takes the place of the unknown-variant error. It
  // is returned as given, without a check against `names`.
  if (rules.other) return *rules.other;
  return std::unexpected(unknown_variant(name, names));
}

}  // namespace

Result<std::size_t> variant_identifier(const Json& v, std::span<const std::string_view> names,
                                       const VariantRules& rules) {
  if (v.is_string()) return variant_name_index(v.get_ref<const Json::string_t&>(), names, rules);
  // Parsed non-negative integers are unsigned; built ones may be signed.
  const bool non_negative = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  // With three names, 2 picks the last, while 3 gives the fallback or an invalid value. A negative
  // number, or a number where `indices` is off, falls through to the invalid type below.
  if (rules.indices && non_negative) {
    const auto index = v.get<std::uint64_t>();
    if (index < names.size()) return static_cast<std::size_t>(index);
    if (rules.other) return *rules.other;
    return std::unexpected(invalid_value(v, fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return std::unexpected(invalid_type(v, "variant identifier"));
}

// Reads a variant that carries no data, written as its name or as an object with that name as its
// single key and null as the value. An empty object passes for null only under
// `unit_as_empty_map`. The rule on the payload holds for a name that went to the fallback as well.
Result<std::size_t> variant(const Json& v, std::span<const std::string_view> names, const VariantRules& rules) {
  if (v.is_string()) return variant_name_index(v.get_ref<const Json::string_t&>(), names, rules);
  if (v.is_object()) {
    const auto& o = v.get_ref<const Json::object_t&>();
    if (o.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    auto index = variant_name_index(o.begin()->first, names, rules);
    if (!index) return index;
    const Json& unit = o.begin()->second;
    const bool empty_map = rules.unit_as_empty_map && unit.is_object() && unit.empty();
    if (!unit.is_null() && !empty_map) return std::unexpected(invalid_type(unit, "unit variant"));
    return index;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Looks for repeated keys at all depths, recursing once per level of nesting. Members are checked
// before the object that holds them, so a duplicate inside a member is reported ahead of one in
// the object itself.
Result<void> distinct_keys(const Json& value) {
  if (value.is_array()) {
    for (const auto& element : value.get_ref<const Json::array_t&>()) {
      if (auto r = distinct_keys(element); !r) return r;
    }
    return {};
  }
  if (!value.is_object()) return {};
  const auto& members = value.get_ref<const Json::object_t&>();
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& [key, member] : members) {
    keys.push_back(key);
    if (auto r = distinct_keys(member); !r) return r;
  }
  // Sorting brings equal keys together, so b, a, b becomes a, b, b and one pass over neighbours
  // finds the pair. The views point at the object's own keys; sorting them leaves the object's
  // order alone.
  std::sort(keys.begin(), keys.end());
  if (auto same = std::adjacent_find(keys.begin(), keys.end()); same != keys.end()) {
    return std::unexpected(duplicate_field(*same));
  }
  return {};
}

}  // namespace platform::record
