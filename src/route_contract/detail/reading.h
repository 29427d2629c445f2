#pragma once
// What the route contract's readers and checks share: the strict text reader they
// all go through, the bound-and-not-blank rule of their texts, and the JSON form
// of enumerations. Internal to this component.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nostr/contracts/json.h"
#include "platform/record.h"
#include "route_contract/digest.h"

namespace route_contract::detail {

// The byte ceiling of one record read from text: the strict reader's default.
inline constexpr std::size_t record_ceiling = nostr::contracts::json::default_ceiling;

// Reads JSON text strictly (byte ceiling, nesting bound, well-formed UTF-8, no
// trailing data) with counts over the whole unsigned 64-bit range, and hands
// members given twice to the record reader, which names them.
Result<Json> read_text(std::string_view text, std::size_t ceiling = record_ceiling);

// Reads the text as `read_text` does and hands the value to `take`; the reading
// error, or none when `take` was called.
std::optional<std::string> read_and_take(std::string_view text, std::size_t ceiling,
                                         const std::function<void(const Json&)>& take);

template <class Record>
Result<Record> parse_as(std::string_view text, std::size_t ceiling = record_ceiling) {
  std::optional<Result<Record>> record;
  if (auto error = read_and_take(text, ceiling, [&](const Json& value) { record.emplace(Record::from_json(value)); })) {
    return std::unexpected(std::move(*error));
  }
  return std::move(*record);
}

// A text of at most `max_bytes` UTF-8 bytes as stored, with something left once
// Unicode white space is trimmed from both ends.
bool fits(std::string_view text, std::size_t max_bytes);

// An enumeration written as its wire text (or a one-member object naming it, with
// null as the value); `names` lists the wire texts in declaration order.
template <class Enum, std::size_t N>
Result<Enum> enumeration(const Json& value, const std::string_view (&names)[N]) {
  auto index = platform::record::variant(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Enum>(*index);
}

// The wire text of a tag, which must be a JSON string.
Result<std::string_view> tag_text(const Json& value);

}  // namespace route_contract::detail
