/*
 * Tests text for white space one decoded character at a time, and parses JSON under a fixed depth
 * limit.
 */
#include "atif/detail.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "platform/text.h"

namespace atif::detail {

// Empty text counts as blank.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = platform::text::decode(text.substr(i));
    if (!platform::text::is_white_space(c)) return false;
    i += n;
  }
  return true;
}

std::expected<Json, std::string> parse(std::string_view text, bool keep_duplicates, bool* duplicates) {
  auto value = platform::json::read_text(text, {keep_duplicates, max_depth}, duplicates);
  if (value) return std::move(*value);
  // A depth failure keeps the reader's own message; any other is reduced to its byte position.
  if (value.error().too_deep) return std::unexpected(std::move(value.error().message));
  return std::unexpected(fmt::format("not JSON at byte {}", value.error().byte));
}

}  // namespace atif::detail
