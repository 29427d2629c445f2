/*
 * Reads loosely shaped JSON through pointers in which nullptr means absent, so a lookup can be
 * handed straight to a typed view without a check in between. `at_path` repeats `member` for each
 * step, and `recorded_arguments` builds on both. The pointers, references and string views point
 * into the caller's document or text, which must outlive them and stay unchanged meanwhile. The
 * text helpers at the end work on plain strings, apart from the JSON.
 */
#include "velquarine_chat/detail/lenient.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "platform/text.h"

namespace velquarine_chat::detail {

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  // The ordered object keeps its members in a vector, so this walk costs no more than its own
  // search would, and adding a member can leave an earlier result dangling.
  for (const auto& [name, v] : value.get_ref<const Json::object_t&>()) {
    if (name == key) return &v;
  }
  return nullptr;
}

const Json* member(const Json* value, std::string_view key) { return value ? member(*value, key) : nullptr; }

const Json* at_path(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (std::string_view key : path) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string_view> text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const Json::string_t&>());
}

std::optional<std::uint64_t> count(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned is asked first because `is_number_integer` is true for unsigned values too, and
  // reading a very large one as signed would turn it negative.
  if (value->is_number_unsigned()) return value->get_ref<const Json::number_unsigned_t&>();
  if (value->is_number_integer()) {
    const auto n = value->get_ref<const Json::number_integer_t&>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::int32_t> small_int(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get_ref<const Json::number_unsigned_t&>();
    // The range is checked before the cast, so 2147483648 gives none instead of wrapping to a
    // negative number.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(n);
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    const auto n = value->get_ref<const Json::number_integer_t&>();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(n);
    }
  }
  return std::nullopt;
}

std::optional<double> number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_float()) return value->get_ref<const Json::number_float_t&>();
  // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
  if (value->is_number_unsigned()) return static_cast<double>(value->get_ref<const Json::number_unsigned_t&>());
  if (value->is_number_integer()) return static_cast<double>(value->get_ref<const Json::number_integer_t&>());
  return std::nullopt;
}

bool is_object(const Json* value) { return value != nullptr && value->is_object(); }
bool is_array(const Json* value) { return value != nullptr && value->is_array(); }

const Json& null_value() {
  static const Json null_json = nullptr;
  return null_json;
}

const Json& recorded_arguments(const Json& tool_call) {
  const Json* arguments = member(tool_call, "arguments");
  if (arguments == nullptr) return null_value();
  // Only an empty object gives way to the kept value: `{}` with "ls" under `extra` yields "ls",
  // while without a kept value the empty object itself is returned, not null.
  if (arguments->is_object() && arguments->empty()) {
    if (const Json* kept = at_path(tool_call, {"extra", "arguments"})) return *kept;
  }
  return *arguments;
}

bool blank(std::string_view text) { return platform::text::trim_white_space(text).empty(); }

std::string_view first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string clipped(std::string_view text, std::size_t max_chars) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = platform::text::decode(text.substr(i));
    if (!(c < 0x20 || (c >= 0x7f && c <= 0x9f))) {
      kept.append(text.substr(i, n));
      ++chars;
    }
    i += n;
  }
  // The limit counts the characters kept, not bytes, and the "…" comes on top of it: "ab\tcd" with
  // a limit of 3 keeps four characters and becomes "abc…".
  if (chars > max_chars) {
    kept.resize(platform::text::first_chars(kept, max_chars).size());
    kept += "\u2026";
  }
  return kept;
}

}  // namespace velquarine_chat::detail
