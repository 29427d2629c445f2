#pragma once
// Record tables: each member of a record named once, in one constant table that
// both reads and writes the record, so that reader and writer cannot drift apart.
//
// A table is an array of `Member`s in declaration order, made from pointers to the
// record's members (`required<&Scope::host>("host")`), and a `Table<T>` that adds
// the record's `Shape`. One table gives:
//   read      the record from a JSON object or positional array, by exactly the
//             rules and messages of `platform::record::read` over `Field`s
//             (platform/record.h): presence, aliases, unknown members, `Rest`
//   to_json   a JSON object with the members in declaration order
//   write_text the same object as text (compact; or in a `platform::json::Form`,
//             sorted keys and kept bytes for canonical texts), written straight
//             from the record without building the value; the same bytes as
//             `platform::json::append_compact(out, to_json(...), form)`
//   tuples    the members' values as a JSON array in declaration order
//             (`tuple_json`, `write_tuple_text`), every member written
//
// Writing a member: one that holds a std::optional is left out when it holds
// none, any other member is always written; `always()` writes a none as null,
// `unless_empty()` also leaves out false, 0 and empty texts, lists and maps. A
// tagged record writes its `Tag` first (or in key order, when keys are sorted).
// A tagged union lists its alternatives' tables (`alternatives`), reads the
// alternative its own tag names (`read_alternative`) and writes the active one.
//
// Values known without help: texts, booleans, integers (of their width), floats,
// std::optional (null reads as none), std::vector, std::map with text keys
// (written in key order; a key given twice keeps the later value), and records
// with `static Result<T> from_json(const Json&)` and `Json to_json() const`.
// Anything else passes a reader, `Result<V> (*)(const Json&)`, and is written by
// `to_string(value)` (an enumeration) or its `to_json()`; or passes a codec object
// whose type has `value_type` and static `read`, `write` and `text` (see
// `Nested`). A reader or codec of V also serves members of type
// std::optional<V>, std::vector<V>, std::optional<std::vector<V>> and
// std::map<std::string, V>.
//
// Tables are constant data; reading and writing are pure and reentrant, and any
// thread may use a table. Sources that define tables include <nlohmann/json.hpp>;
// this header needs only its declarations.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_text.h"
#include "platform/record.h"

namespace platform::record {

using Form = platform::json::Form;

// How a member is written.
enum class Write {
  Always,       // every value; a none as null
  UnlessEmpty,  // left out when it holds none, false, 0 or an empty text, list or map
};

// One member of a table. Made by `required`, `defaulted`, `optional`, `constant`
// or `within`; the functions reach the member from a pointer to the whole record.
struct Member {
  std::string_view name;
  Presence presence = Presence::Required;
  Write write = Write::Always;
  std::string_view alias = {};
  Result<void> (*read)(const Json& value, void* record) = nullptr;
  void (*put)(const void* record, Json& slot) = nullptr;
  void (*text)(const void* record, std::string& out, const Form& form) = nullptr;
  bool (*empty)(const void* record) = nullptr;
  // The part of the record that holds the member, for the members of a part
  // written flat into the record (see `within`); none for the record's own.
  void* (*part)(void* record) = nullptr;
  // `,"name":` as it is written, when it fits (none for a longer name).
  std::array<char, 48> key = {};
  std::size_t key_size = 0;

  // The member under a second name as well (read only; it is written by `name`).
  constexpr Member also(std::string_view second) const {
    Member m = *this;
    m.alias = second;
    return m;
  }
  constexpr Member always() const {
    Member m = *this;
    m.write = Write::Always;
    return m;
  }
  constexpr Member unless_empty() const {
    Member m = *this;
    m.write = Write::UnlessEmpty;
    return m;
  }
};

// The members in the byte order of their names, for texts whose keys are sorted:
// worked out once, when a table is made. Left empty for tables of more than 32
// members, which are then sorted as they are written.
struct KeyOrder {
  std::array<std::uint8_t, 32> index{};
  std::size_t count = 0;

  constexpr KeyOrder() = default;
  constexpr explicit KeyOrder(std::span<const Member> members) {
    if (members.size() > index.size()) return;
    count = members.size();
    for (std::size_t i = 0; i < count; ++i) index[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 1; i < count; ++i) {
      const std::uint8_t moving = index[i];
      std::size_t j = i;
      while (j > 0 && members[moving].name < members[index[j - 1]].name) {
        index[j] = index[j - 1];
        --j;
      }
      index[j] = moving;
    }
  }
};

template <class T>
struct Table {
  using record_type = T;
  Shape shape;
  std::span<const Member> members;
  KeyOrder order;

  constexpr Table(const Shape& record_shape, std::span<const Member> record_members)
      : shape(record_shape), members(record_members), order(record_members) {}
};

// A member written first by a tagged record: "kind": "text". The key, as member
// names, is written without escapes.
struct Tag {
  std::string_view key;
  std::string_view value;
};

// ---- JSON pieces the codecs below are built from (record_table.cpp) ----
void put_null(Json& slot);
void put_json(Json& slot, Json&& value);
void put_text(Json& slot, std::string_view text);
// `slot` made an empty array or object.
void put_array(Json& slot);
void put_object(Json& slot);
// A new null element at the end of an array, or the member `key` of an object.
Json& element(Json& array);
Json& member(Json& object, std::string_view key);
std::size_t object_size(const Json& v);
std::pair<std::string_view, const Json*> object_at(const Json& v, std::size_t i);

void write_json_text(std::string& out, const Json& value, const Form& form);
void write_string_text(std::string& out, std::string_view text, const Form& form);

// Scalars, by overload.
Result<void> read_scalar(const Json& v, std::string& out);
Result<void> read_scalar(const Json& v, bool& out);
Result<void> read_scalar(const Json& v, std::uint64_t& out);
Result<void> read_scalar(const Json& v, std::uint32_t& out);
Result<void> read_scalar(const Json& v, std::uint16_t& out);
Result<void> read_scalar(const Json& v, std::uint8_t& out);
Result<void> read_scalar(const Json& v, std::int64_t& out);
Result<void> read_scalar(const Json& v, std::int32_t& out);
Result<void> read_scalar(const Json& v, double& out);
Result<void> read_scalar(const Json& v, float& out);
void put_scalar(const std::string& v, Json& slot);
void put_scalar(bool v, Json& slot);
void put_scalar(std::uint64_t v, Json& slot);
void put_scalar(std::int64_t v, Json& slot);
void put_scalar(double v, Json& slot);
void write_scalar_text(const std::string& v, std::string& out, const Form& form);
void write_scalar_text(bool v, std::string& out, const Form& form);
void write_scalar_text(std::uint64_t v, std::string& out, const Form& form);
void write_scalar_text(std::int64_t v, std::string& out, const Form& form);
void write_scalar_text(double v, std::string& out, const Form& form);

// ---- the table's reader and writers (record.cpp, record_table.cpp) ----
Result<void> read_members(const Json& value, const Shape& shape, std::span<const Member> members, void* record,
                          const Rest& rest);
// Adds the members to `object` (made an object when null), after what it holds.
void put_members(std::span<const Member> members, const void* record, Json& object);
// Appends "{" the tag and members "}".
void write_members_text(std::string& out, std::span<const Member> members, const KeyOrder& order, const void* record,
                        const Form& form, const Tag* tag);
// The members' values as a JSON array, or its text.
void put_tuple(std::span<const Member> members, const void* record, Json& array);
void write_tuple_text(std::string& out, std::span<const Member> members, const void* record, const Form& form);

template <class T>
Result<void> read(const Json& value, const Table<T>& table, std::type_identity_t<T>& out, const Rest& rest = {}) {
  return read_members(value, table.shape, table.members, &out, rest);
}
template <class T>
Result<T> read(const Json& value, const Table<T>& table, const Rest& rest = {}) {
  T out{};
  if (auto r = read_members(value, table.shape, table.members, &out, rest); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}
// The object; with a tag, the tag's member first.
template <class T, class J = Json>
J to_json(const Table<T>& table, const std::type_identity_t<T>& record) {
  J out = J::object();
  put_members(table.members, &record, out);
  return out;
}
template <class T, class J = Json>
J to_json(const Table<T>& table, const std::type_identity_t<T>& record, const Tag& tag) {
  J out = J::object();
  put_text(member(out, tag.key), tag.value);
  put_members(table.members, &record, out);
  return out;
}
// The members added to an object that already holds others (a union's tag).
template <class T>
void put_members(const Table<T>& table, const std::type_identity_t<T>& record, Json& object) {
  put_members(table.members, &record, object);
}
template <class T>
void write_text(std::string& out, const Table<T>& table, const std::type_identity_t<T>& record, const Form& form = {}) {
  write_members_text(out, table.members, table.order, &record, form, nullptr);
}
template <class T>
void write_text(std::string& out, const Table<T>& table, const std::type_identity_t<T>& record, const Tag& tag,
                const Form& form = {}) {
  write_members_text(out, table.members, table.order, &record, form, &tag);
}
template <class T, class J = Json>
J tuple_json(const Table<T>& table, const std::type_identity_t<T>& record) {
  J out = J::array();
  put_tuple(table.members, &record, out);
  return out;
}
template <class T>
void write_tuple_text(std::string& out, const Table<T>& table, const std::type_identity_t<T>& record,
                      const Form& form = {}) {
  write_tuple_text(out, table.members, &record, form);
}

// ---- tagged unions ----
// The members of each alternative of a union, in the order of the variant's
// alternatives (an alternative without members has none), with the shape each is
// read by. The tag itself is the union's own: it is found, named and written by
// the union, and `Rest` passes it over.
struct Alternative {
  Shape shape;
  std::span<const Member> members;
  KeyOrder order;
};

namespace table_detail {

template <class V>
const void* active(const V& v) {
  return std::visit([](const auto& alternative) -> const void* { return &alternative; }, v);
}

template <class V, std::size_t I>
Result<V> read_alternative_at(const Json& value, const Alternative& alternative, const Rest& rest) {
  std::variant_alternative_t<I, V> out{};
  if (auto r = read_members(value, alternative.shape, alternative.members, &out, rest); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return V(std::in_place_index<I>, std::move(out));
}

template <class V, std::size_t... I>
constexpr auto alternative_readers(std::index_sequence<I...>) {
  using Reader = Result<V> (*)(const Json&, const Alternative&, const Rest&);
  return std::array<Reader, sizeof...(I)>{&read_alternative_at<V, I>...};
}

template <class V, class... Ts, std::size_t... I>
constexpr bool tables_match(std::index_sequence<I...>) {
  return sizeof...(Ts) == std::variant_size_v<V> && (std::is_same_v<Ts, std::variant_alternative_t<I, V>> && ...);
}

}  // namespace table_detail

// The alternatives of the variant V from the tables of its alternatives, one a
// type and in the variant's order (checked when compiled).
template <class V, class... Ts>
constexpr std::array<Alternative, sizeof...(Ts)> alternatives(const Table<Ts>&... tables) {
  static_assert(table_detail::tables_match<V, Ts...>(std::index_sequence_for<Ts...>{}),
                "one table for each alternative of the variant, in its order");
  return {Alternative{tables.shape, tables.members, tables.order}...};
}

// The alternative at `index` of the variant V, read from `value`.
template <class V>
Result<V> read_alternative(const Json& value, std::span<const Alternative> alternatives, std::size_t index,
                           const Rest& rest = {}) {
  static constexpr auto readers =
      table_detail::alternative_readers<V>(std::make_index_sequence<std::variant_size_v<V>>{});
  return readers[index](value, alternatives[index], rest);
}
// The members of the active alternative, added to `object` (after its tag).
template <class V>
void put_alternative(std::span<const Alternative> alternatives, const V& v, Json& object) {
  put_members(alternatives[v.index()].members, table_detail::active(v), object);
}
// "{" the tag, the members of the active alternative "}".
template <class V>
void write_alternative_text(std::string& out, std::span<const Alternative> alternatives, const V& v, const Tag& tag,
                            const Form& form = {}) {
  const Alternative& alternative = alternatives[v.index()];
  write_members_text(out, alternative.members, alternative.order, table_detail::active(v), form, &tag);
}

// ---- codecs ----
namespace table_detail {

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
template <class V>
struct is_vector : std::false_type {};
template <class V>
struct is_vector<std::vector<V>> : std::true_type {};
template <class V>
struct is_text_map : std::false_type {};
template <class V>
struct is_text_map<std::map<std::string, V>> : std::true_type {};

template <class V>
concept Scalar = std::is_same_v<V, std::string> || std::is_same_v<V, bool> || std::is_arithmetic_v<V>;

template <class V>
concept JsonRecord = requires(const V& v, const Json& j) {
  V::from_json(j);
  typename std::type_identity<decltype(v.to_json())>::type;
};

template <class V>
bool holds_default(const V& v) {
  if constexpr (is_optional<V>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::equality_comparable<V>) {
    return v == V{};
  } else {
    return false;
  }
}

// The widest type of an integer, for writing.
template <class V>
auto widened(V v) {
  if constexpr (std::is_same_v<V, bool>) {
    return v;
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_unsigned_v<V>) {
    return static_cast<std::uint64_t>(v);
  } else {
    return static_cast<std::int64_t>(v);
  }
}

}  // namespace table_detail

template <class V>
struct Value;

template <class V>
struct ScalarCodec {
  using value_type = V;
  static Result<void> read(const Json& v, V& out) { return read_scalar(v, out); }
  static void write(const V& v, Json& slot) {
    if constexpr (std::is_same_v<V, std::string>) {
      put_scalar(v, slot);
    } else {
      put_scalar(table_detail::widened(v), slot);
    }
  }
  static void text(const V& v, std::string& out, const Form& form) {
    if constexpr (std::is_same_v<V, std::string>) {
      write_scalar_text(v, out, form);
    } else {
      write_scalar_text(table_detail::widened(v), out, form);
    }
  }
};

template <class C>
struct Optional {
  using value_type = std::optional<typename C::value_type>;
  static Result<void> read(const Json& v, value_type& out) {
    if (is_null(v)) {
      out.reset();
      return {};
    }
    if constexpr (std::is_default_constructible_v<typename C::value_type>) {
      return C::read(v, out.emplace());
    } else {
      auto r = C::value(v);
      if (!r) return std::unexpected(std::move(r.error()));
      out = std::move(*r);
      return {};
    }
  }
  static Result<value_type> value(const Json& v) {
    value_type out;
    if (auto r = read(v, out); !r) return std::unexpected(std::move(r.error()));
    return out;
  }
  static void write(const value_type& v, Json& slot) {
    if (v) {
      C::write(*v, slot);
    } else {
      put_null(slot);
    }
  }
  static void text(const value_type& v, std::string& out, const Form& form) {
    if (v) {
      C::text(*v, out, form);
    } else {
      out += "null";
    }
  }
};

template <class C>
struct List {
  using value_type = std::vector<typename C::value_type>;
  static Result<void> read(const Json& v, value_type& out) {
    if (auto seq = sequence(v); !seq) return std::unexpected(std::move(seq.error()));
    const std::size_t n = array_size(v);
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if constexpr (std::is_default_constructible_v<typename C::value_type>) {
        if (auto r = C::read(array_at(v, i), out.emplace_back()); !r) return r;
      } else {
        // Elements without a default are read whole (a union of records, say).
        auto r = C::value(array_at(v, i));
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
      }
    }
    return {};
  }
  static Result<value_type> value(const Json& v) {
    value_type out;
    if (auto r = read(v, out); !r) return std::unexpected(std::move(r.error()));
    return out;
  }
  static void write(const value_type& v, Json& slot) {
    put_array(slot);
    for (const auto& e : v) C::write(e, element(slot));
  }
  static void text(const value_type& v, std::string& out, const Form& form) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      C::text(v[i], out, form);
    }
    out += ']';
  }
};

// A map from text keys, read from an object (a key given twice keeps the later
// value) and written in key order, which is also the order of sorted keys.
template <class C>
struct TextMap {
  using value_type = std::map<std::string, typename C::value_type>;
  static Result<void> read(const Json& v, value_type& out) {
    if (auto m = map(v); !m) return std::unexpected(std::move(m.error()));
    const std::size_t n = object_size(v);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [key, member_value] = object_at(v, i);
      typename C::value_type item{};
      if (auto r = C::read(*member_value, item); !r) return r;
      out.insert_or_assign(std::string(key), std::move(item));
    }
    return {};
  }
  static void write(const value_type& v, Json& slot) {
    put_object(slot);
    for (const auto& [key, item] : v) C::write(item, member(slot, key));
  }
  static void text(const value_type& v, std::string& out, const Form& form) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      write_string_text(out, key, form);
      out += ':';
      C::text(item, out, form);
    }
    out += '}';
  }
};

// A record read by its `from_json` and written by its `to_json`.
template <class V>
struct RecordCodec {
  using value_type = V;
  static Result<void> read(const Json& v, V& out) {
    auto r = V::from_json(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  static Result<V> value(const Json& v) { return V::from_json(v); }
  static void write(const V& v, Json& slot) { put_json(slot, v.to_json()); }
  static void text(const V& v, std::string& out, const Form& form) { write_json_text(out, v.to_json(), form); }
};

// A record read and written through its table `T` (a constexpr `Table`), with
// no value built on the way to text: for records of the same source.
template <const auto& T>
struct Nested {
  using value_type = typename std::remove_cvref_t<decltype(T)>::record_type;
  static Result<void> read(const Json& v, value_type& out) { return read_members(v, T.shape, T.members, &out, Rest{}); }
  static void write(const value_type& v, Json& slot) {
    put_object(slot);
    put_members(T.members, &v, slot);
  }
  static void text(const value_type& v, std::string& out, const Form& form) {
    write_members_text(out, T.members, T.order, &v, form, nullptr);
  }
};

// Values written the default way: an enumeration by `to_string`, a record by
// `to_json`, the rest as above.
template <class V>
void put_value(const V& v, Json& slot) {
  if constexpr (std::is_enum_v<V>) {
    put_text(slot, to_string(v));
  } else {
    Value<V>::write(v, slot);
  }
}
template <class V>
void write_value_text(const V& v, std::string& out, const Form& form) {
  if constexpr (std::is_enum_v<V>) {
    write_string_text(out, to_string(v), form);
  } else {
    Value<V>::text(v, out, form);
  }
}

// A value read by the function `R` and written the default way.
template <auto R>
struct ReadWith {
  using result_type = decltype(R(std::declval<const Json&>()));
  using value_type = typename result_type::value_type;
  static Result<void> read(const Json& v, value_type& out) {
    auto r = R(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  static Result<value_type> value(const Json& v) { return R(v); }
  static void write(const value_type& v, Json& slot) { put_value(v, slot); }
  static void text(const value_type& v, std::string& out, const Form& form) { write_value_text(v, out, form); }
};

template <class V>
struct Value {
  static auto codec() {
    if constexpr (table_detail::Scalar<V>) {
      return ScalarCodec<V>{};
    } else if constexpr (table_detail::is_optional<V>::value) {
      return Optional<Value<typename V::value_type>>{};
    } else if constexpr (table_detail::is_vector<V>::value) {
      return List<Value<typename V::value_type>>{};
    } else if constexpr (table_detail::is_text_map<V>::value) {
      return TextMap<Value<typename V::mapped_type>>{};
    } else {
      static_assert(table_detail::JsonRecord<V>, "a member of this type needs a reader or a codec");
      return RecordCodec<V>{};
    }
  }
  using Codec = decltype(codec());
  using value_type = V;
  static Result<void> read(const Json& v, V& out) { return Codec::read(v, out); }
  static Result<V> value(const Json& v) { return Codec::value(v); }
  static void write(const V& v, Json& slot) { Codec::write(v, slot); }
  static void text(const V& v, std::string& out, const Form& form) { Codec::text(v, out, form); }
};

// An enumeration read by its wire names (`Names`: an array of texts in declaration
// order, with `Rules`); written by its `to_string`.
inline constexpr VariantRules plain_variant_rules{};
template <class E, const auto& Names, const VariantRules& Rules = plain_variant_rules>
Result<E> named(const Json& v) {
  auto index = variant(v, std::span<const std::string_view>(Names), Rules);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

namespace table_detail {

template <class P>
struct member_of;
template <class R, class V>
struct member_of<V R::*> {
  using record = R;
  using value = V;
};

// The codec `C` (of some value type) fitted to a member of type V.
template <class V, class C>
auto fitted() {
  using E = typename C::value_type;
  if constexpr (std::is_same_v<V, E>) {
    return C{};
  } else if constexpr (is_optional<V>::value) {
    return Optional<decltype(fitted<typename V::value_type, C>())>{};
  } else if constexpr (is_vector<V>::value) {
    return List<decltype(fitted<typename V::value_type, C>())>{};
  } else {
    static_assert(is_text_map<V>::value, "the reader or codec does not fit the member's type");
    return TextMap<decltype(fitted<typename V::mapped_type, C>())>{};
  }
}

template <class V, auto How>
auto chosen() {
  using H = decltype(How);
  if constexpr (std::is_same_v<H, std::nullptr_t>) {
    return Value<V>{};
  } else if constexpr (std::is_pointer_v<H> && std::is_function_v<std::remove_pointer_t<H>>) {
    return fitted<V, ReadWith<How>>();
  } else {
    return fitted<V, std::remove_cvref_t<H>>();
  }
}

template <auto M, class C>
Result<void> read_member(const Json& v, void* record) {
  using R = typename member_of<decltype(M)>::record;
  return C::read(v, static_cast<R*>(record)->*M);
}
template <auto M, class C>
void put_member(const void* record, Json& slot) {
  using R = typename member_of<decltype(M)>::record;
  C::write(static_cast<const R*>(record)->*M, slot);
}
template <auto M, class C>
void write_member_text(const void* record, std::string& out, const Form& form) {
  using R = typename member_of<decltype(M)>::record;
  C::text(static_cast<const R*>(record)->*M, out, form);
}
template <auto M>
bool member_empty(const void* record) {
  using R = typename member_of<decltype(M)>::record;
  return holds_default(static_cast<const R*>(record)->*M);
}

// Member names are written without escapes: printable ASCII without quote or
// backslash. A table that names a member otherwise does not compile.
void member_name_needs_escapes();
constexpr void name_member(Member& m, std::string_view name) {
  for (char c : name) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') member_name_needs_escapes();
  }
  m.name = name;
  if (name.size() + 4 > m.key.size()) return;
  std::size_t n = 0;
  m.key[n++] = ',';
  m.key[n++] = '"';
  for (char c : name) m.key[n++] = c;
  m.key[n++] = '"';
  m.key[n++] = ':';
  m.key_size = n;
}

template <auto M, auto How>
constexpr Member make(std::string_view name, Presence presence) {
  using V = typename member_of<decltype(M)>::value;
  using C = decltype(chosen<V, How>());
  Member m;
  name_member(m, name);
  m.presence = presence;
  m.write = is_optional<V>::value ? Write::UnlessEmpty : Write::Always;
  m.read = &read_member<M, C>;
  m.put = &put_member<M, C>;
  m.text = &write_member_text<M, C>;
  m.empty = &member_empty<M>;
  return m;
}

template <auto P>
void* part_of(void* record) {
  using R = typename member_of<decltype(P)>::record;
  return &(static_cast<R*>(record)->*P);
}

}  // namespace table_detail

// Member makers; `How` is nothing, a reader function or a codec object.
// Absent: "missing field"; left off the end of the array form: invalid length.
template <auto M, auto How = nullptr>
constexpr Member required(std::string_view name) {
  return table_detail::make<M, How>(name, Presence::Required);
}
// Absent, or left off the end of the array form: the member keeps its default.
template <auto M, auto How = nullptr>
constexpr Member defaulted(std::string_view name) {
  return table_detail::make<M, How>(name, Presence::Default);
}
// Absent from an object: the default (none); left off the array form: invalid length.
template <auto M, auto How = nullptr>
constexpr Member optional(std::string_view name) {
  return table_detail::make<M, How>(name, Presence::Optional);
}

namespace table_detail {

template <const std::string_view& Text, const VariantRules& Rules>
Result<void> read_constant(const Json& v, void*) {
  const std::string_view names[] = {Text};
  if (auto r = variant(v, names, Rules); !r) return std::unexpected(std::move(r.error()));
  return {};
}
template <const std::string_view& Text>
void put_constant(const void*, Json& slot) {
  put_text(slot, Text);
}
template <const std::string_view& Text>
void write_constant_text(const void*, std::string& out, const Form& form) {
  write_string_text(out, Text, form);
}
inline bool never_empty(const void*) { return false; }

}  // namespace table_detail

// A member that holds no value of the record: the one text `Text` (an
// enumeration of one name, read with `Rules`), always written.
template <const std::string_view& Text, const VariantRules& Rules = plain_variant_rules>
constexpr Member constant(std::string_view name, Presence presence = Presence::Required) {
  Member m;
  table_detail::name_member(m, name);
  m.presence = presence;
  m.read = &table_detail::read_constant<Text, Rules>;
  m.put = &table_detail::put_constant<Text>;
  m.text = &table_detail::write_constant_text<Text>;
  m.empty = &table_detail::never_empty;
  return m;
}

// The members of the part `P` (a member holding a record of its own) read and
// written flat among the record's other members.
template <auto P, std::size_t N>
constexpr std::array<Member, N> within(const std::array<Member, N>& members) {
  std::array<Member, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = members[i];
    out[i].part = &table_detail::part_of<P>;
  }
  return out;
}

// Two lists of members as one, in order.
template <std::size_t A, std::size_t B>
constexpr std::array<Member, A + B> join(const std::array<Member, A>& first, const std::array<Member, B>& second) {
  std::array<Member, A + B> out{};
  for (std::size_t i = 0; i < A; ++i) out[i] = first[i];
  for (std::size_t i = 0; i < B; ++i) out[A + i] = second[i];
  return out;
}

}  // namespace platform::record
