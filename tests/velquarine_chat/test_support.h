#pragma once
// Helpers of the chat event tests: JSON from text as a record reader receives it
// (strict, members given twice kept for the record reader), and the outcome of a
// read as one comparable text.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "nostr/contracts/json.h"
#include "platform/json_text.h"

namespace velquarine_chat_test {

using Json = nlohmann::ordered_json;

inline Json json(std::string_view text) {
  nostr::contracts::json::StrictOptions options;
  options.wide_integers = true;
  options.keep_duplicates = true;
  auto value = nostr::contracts::json::parse_strict_with(text, options);
  if (!value) throw std::runtime_error("test JSON does not read: " + value.error().display());
  return std::move(*value);
}

// "ok: " and the record written back compactly, or the reader's message.
template <class Record>
std::string outcome(std::string_view text) {
  auto record = Record::from_json(json(text));
  if (!record) return record.error();
  return "ok: " + platform::json::compact(record->to_json());
}

}  // namespace velquarine_chat_test
