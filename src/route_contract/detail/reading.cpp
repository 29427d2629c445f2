#include "route_contract/detail/reading.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "nostr/contracts/json.h"
#include "platform/text.h"

namespace route_contract::detail {

Result<Json> read_text(std::string_view text, std::size_t ceiling) {
  nostr::contracts::json::StrictOptions options;
  options.ceiling = ceiling;
  options.wide_integers = true;
  options.keep_duplicates = true;
  auto value = nostr::contracts::json::parse_strict_with(text, options);
  if (!value) return std::unexpected(value.error().display());
  return std::move(*value);
}

bool fits(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && !platform::text::trim_white_space(text).empty();
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json count_or_null(const std::optional<std::uint64_t>& count) { return count ? Json(*count) : Json(nullptr); }

void append_count(std::string& out, std::uint64_t count) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, count).ptr);
}

void append_flag(std::string& out, bool flag) { out += flag ? "true" : "false"; }

Result<std::string_view> tag_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(platform::record::invalid_type(value, "a string"));
  return std::string_view(value.get_ref<const Json::string_t&>());
}

}  // namespace route_contract::detail
