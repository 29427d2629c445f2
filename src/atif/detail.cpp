#include "atif/detail.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "platform/text.h"

namespace atif::detail {

std::uint64_t char_count(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
    } else {
      const std::size_t n = platform::text::utf8_sequence_length(text.substr(i));
      i += n == 0 ? 1 : n;
    }
    ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::uint64_t count) {
  std::size_t i = 0;
  for (std::uint64_t seen = 0; seen < count && i < text.size(); ++seen) {
    const std::size_t n = platform::text::utf8_sequence_length(text.substr(i));
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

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
  if (value.error().too_deep) return std::unexpected(std::move(value.error().message));
  return std::unexpected(fmt::format("not JSON at byte {}", value.error().byte));
}

}  // namespace atif::detail
