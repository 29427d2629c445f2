// The writers of record tables and the JSON pieces their codecs use; the reader
// of tables is the record reader's own (record.cpp).
#include "platform/record_table.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "platform/text.h"

namespace platform::record {
namespace {

// A member made by `within` has its functions typed for the part, not the whole record, so every
// call to `put`, `text` or `empty` has to go through here. The const is cast away only because
// `part` takes a mutable pointer; the result is const again.
const void* part_of_record(const Member& m, const void* record) {
  return m.part != nullptr ? m.part(const_cast<void*>(record)) : record;
}

// `empty` runs only for UnlessEmpty, so a none under `always()` is still written, as null. The
// object writers ask this before they emit a key.
bool left_out(const Member& m, const void* record) {
  return m.write == Write::UnlessEmpty && m.empty(part_of_record(m, record));
}

// Member names and tag keys are plain (see `table_detail::name_member`) and go out as
// they are.
void write_key_text(std::string& out, std::string_view key) {
  out += '"';
  out.append(key);
  out.append("\":", 2);
}

// The order of a table too large for its `KeyOrder`, sorted as it is written.
std::vector<std::size_t> sorted_order(std::span<const Member> members) {
  // Equal names keep declaration order, as the insertion sort in `KeyOrder` also leaves them. The
  // list is built anew on every sorted write of such a table.
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].name < members[b].name; });
  return order;
}

}  // namespace

// ---- the table's writers ----

void put_members(std::span<const Member> members, const void* record, Json& object) {
  if (object.is_null()) object = Json::object();
  for (const Member& m : members) {
    // This must come before `object[...]`, which would create the key with a null value even for a
    // member that is to be left out.
    if (left_out(m, record)) continue;
    m.put(part_of_record(m, record), object[std::string(m.name)]);
  }
}

void write_members_text(std::string& out, std::span<const Member> members, const KeyOrder& order, const void* record,
                        const Form& form, const Tag* tag) {
  out += '{';
  bool first = true;
  auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  auto write_tag = [&] {
    separate();
    write_key_text(out, tag->key);
    write_string_text(out, tag->value, form);
  };
  auto write_member = [&](const Member& m) {
    if (left_out(m, record)) return;
    // A prepared key needs four characters besides the name and has 48 to fit in: a name of 44
    // characters just fits, one of 45 has `key_size` 0 and is put together here.
    if (m.key_size == 0) {
      separate();
      write_key_text(out, m.name);
    } else {
      // `,"name":` in one piece, without its comma before the first member.
      const std::size_t skip = first ? 1 : 0;
      out.append(m.key.data() + skip, m.key_size - skip);
      first = false;
    }
    m.text(part_of_record(m, record), out, form);
  };
  if (!form.sort_keys) {
    if (tag != nullptr) write_tag();
    for (const Member& m : members) write_member(m);
  } else {
    // The tag stands among the names in their byte order.
    bool tag_pending = tag != nullptr;
    // With tag key `kind` and members `id` and `name`, `id` goes out first, then the tag just
    // before `name`. The comparison comes before the left-out check, so the tag finds its place
    // even when `name` itself is not written.
    auto write_sorted = [&](const Member& m) {
      if (tag_pending && tag->key < m.name) {
        write_tag();
        tag_pending = false;
      }
      write_member(m);
    };
    // A table of more than 32 members has count 0 and so fails this test; an empty table passes it
    // and writes no members.
    if (order.count == members.size()) {
      for (std::size_t i = 0; i < order.count; ++i) write_sorted(members[order.index[i]]);
    } else {
      for (std::size_t i : sorted_order(members)) write_sorted(members[i]);
    }
    // Reached when no member name sorts after the tag key, or when the table has no members.
    if (tag_pending) write_tag();
  }
  out += '}';
}

// `left_out` is not asked here: position identifies a value, so dropping a none would shift those
// after it. A none takes its place as null.
void put_tuple(std::span<const Member> members, const void* record, Json& array) {
  if (array.is_null()) array = Json::array();
  for (const Member& m : members) {
    array.push_back(nullptr);
    m.put(part_of_record(m, record), array.back());
  }
}

void write_tuple_text(std::string& out, std::span<const Member> members, const void* record, const Form& form) {
  out += '[';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    members[i].text(part_of_record(members[i], record), out, form);
  }
  out += ']';
}

// ---- JSON pieces ----

void put_null(Json& slot) { slot = nullptr; }
void put_json(Json& slot, Json&& value) { slot = std::move(value); }
void put_text(Json& slot, std::string_view text) { slot = std::string(text); }
void put_array(Json& slot) { slot = Json::array(); }
void put_object(Json& slot) { slot = Json::object(); }

// The reference holds only until the next element is added, since the array may then move its
// storage; `List::write` fills each element before asking for another.
Json& element(Json& array) {
  if (array.is_null()) array = Json::array();
  array.push_back(nullptr);
  return array.back();
}

// A key already present gives its existing slot, to be overwritten in place. As ordered objects
// keep their entries in a vector, adding another key may invalidate the reference.
Json& member(Json& object, std::string_view key) {
  if (object.is_null()) object = Json::object();
  return object[std::string(key)];
}

std::size_t object_size(const Json& v) { return v.size(); }

// Going by position also reaches both entries of a key held twice. `get_ref` throws on anything
// but an object and the index is not checked, so `TextMap::read` calls `map` and `object_size`
// first. The returned view and pointer refer into `v`.
std::pair<std::string_view, const Json*> object_at(const Json& v, std::size_t i) {
  const auto& entry = v.get_ref<const Json::object_t&>().begin()[static_cast<std::ptrdiff_t>(i)];
  return {entry.first, &entry.second};
}

void write_json_text(std::string& out, const Json& value, const Form& form) {
  platform::json::append_compact(out, value, form);
}

void write_string_text(std::string& out, std::string_view text, const Form& form) {
  if (form.keep_bytes) {
    platform::json::append_string_bytes(out, text);
  } else {
    platform::json::append_string(out, text);
  }
}

// ---- scalars ----

Result<void> read_scalar(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.get_ref<const Json::string_t&>();
  return {};
}

namespace {

// Fits the readers that return a value to the out-parameter form the codecs call; on failure `out`
// keeps what it held.
template <class T, class F>
Result<void> read_into(const Json& v, T& out, F read) {
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = *r;
  return {};
}

}  // namespace

Result<void> read_scalar(const Json& v, bool& out) { return read_into(v, out, boolean); }
Result<void> read_scalar(const Json& v, std::uint64_t& out) { return read_into(v, out, u64); }
Result<void> read_scalar(const Json& v, std::uint32_t& out) { return read_into(v, out, u32); }
Result<void> read_scalar(const Json& v, std::uint16_t& out) { return read_into(v, out, u16); }
Result<void> read_scalar(const Json& v, std::uint8_t& out) { return read_into(v, out, u8); }
Result<void> read_scalar(const Json& v, std::int64_t& out) { return read_into(v, out, i64); }
Result<void> read_scalar(const Json& v, std::int32_t& out) { return read_into(v, out, i32); }
Result<void> read_scalar(const Json& v, double& out) { return read_into(v, out, f64); }
Result<void> read_scalar(const Json& v, float& out) { return read_into(v, out, f32); }

void put_scalar(const std::string& v, Json& slot) { slot = v; }
void put_scalar(bool v, Json& slot) { slot = v; }
// Narrower integers have no overload and would be ambiguous between these, so `ScalarCodec` widens
// them first: a `std::uint8_t` arrives here as `std::uint64_t`.
void put_scalar(std::uint64_t v, Json& slot) { slot = v; }
void put_scalar(std::int64_t v, Json& slot) { slot = v; }
void put_scalar(double v, Json& slot) { slot = v; }

void write_scalar_text(const std::string& v, std::string& out, const Form& form) { write_string_text(out, v, form); }
void write_scalar_text(bool v, std::string& out, const Form&) { out += v ? "true" : "false"; }

void write_scalar_text(std::uint64_t v, std::string& out, const Form&) {
  // The longest value, 18446744073709551615, has 20 digits, so `to_chars` cannot run out of room
  // and its error code needs no check. The lowest signed value also takes 20 characters with its
  // minus.
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

void write_scalar_text(std::int64_t v, std::string& out, const Form&) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

void write_scalar_text(double v, std::string& out, const Form& form) {
  // JSON has no notation for NaN or the infinities. A null written here does not read back into a
  // plain double member, since `f64` takes numbers only.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  text::append_plain_float(out, v,
                           form.explicit_exponent_sign ? text::ExponentSign::Explicit : text::ExponentSign::Bare);
}

}  // namespace platform::record
