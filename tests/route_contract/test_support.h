#pragma once
// Helpers of the route contract tests: JSON from text as the records' own text
// reader gives it (members given twice kept for the record reader), and the
// outcome of a read as one comparable text.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json_text.h"
#include "route_contract/detail/reading.h"

namespace route_contract_test {

using Json = nlohmann::ordered_json;

inline Json json(std::string_view text) {
  auto value = route_contract::detail::read_text(text);
  if (!value) throw std::runtime_error("test JSON does not read: " + value.error());
  return std::move(*value);
}

// "ok: " and the record written back compactly, or the reader's message.
template <class Record>
std::string outcome(std::string_view text) {
  auto value = route_contract::detail::read_text(text);
  if (!value) return value.error();
  auto record = Record::from_json(*value);
  if (!record) return record.error();
  return "ok: " + platform::json::compact(record->to_json());
}

}  // namespace route_contract_test
