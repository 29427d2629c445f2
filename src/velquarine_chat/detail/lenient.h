#pragma once
// Lenient lookups into JSON values written by many producers (trajectory steps,
// tool-call arguments, extension maps): a missing key, a null or a value of another
// JSON type counts as absent, and nothing fails or throws. Also the few text rules
// that the chat texts share (lines, blank, control characters). Internal to this
// component; pure, any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velquarine_chat::detail {

using Json = nlohmann::ordered_json;

// The first member named `key` of `value` when it is an object; nullptr otherwise.
const Json* member(const Json& value, std::string_view key);
const Json* member(const Json* value, std::string_view key);
// The value at a path of member names ("/a/b" as {"a", "b"}); nullptr when a step is missing.
const Json* at_path(const Json& value, std::initializer_list<std::string_view> path);

// Typed views of a possibly missing value.
std::optional<std::string_view> text(const Json* value);
// A non-negative integer (held signed or unsigned).
std::optional<std::uint64_t> count(const Json* value);
// An integer that fits a signed 32-bit integer.
std::optional<std::int32_t> small_int(const Json* value);
// Any number as a 64-bit float.
std::optional<double> number(const Json* value);
bool is_object(const Json* value);
bool is_array(const Json* value);

// The static null value, for "absent" where a reference is wanted.
const Json& null_value();

// The arguments of an ATIF tool call as they were recorded. An exported document
// gives `arguments` as an object and keeps a recorded value that was not one (a
// command text, a JSON text) under "arguments" in the call's `extra`; other
// producers give such a value in place. Null when there are none.
const Json& recorded_arguments(const Json& tool_call);

// True when `text` is empty or only Unicode white space.
bool blank(std::string_view text);
// The text up to its first "\n", a "\r" right before it dropped; the whole text
// when it has none.
std::string_view first_line(std::string_view text);
// `text` without control characters (U+0000 to U+001F and U+007F to U+009F, line
// breaks and tabs among them); when more than `max_chars` characters remain, the
// first `max_chars` of them followed by "…".
std::string clipped(std::string_view text, std::size_t max_chars);

// Calls `line` for each line of `text` split at "\n", a trailing "\r" of a line
// dropped; a last empty piece (after a final "\n", or of an empty text) is no line.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    line(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace velquarine_chat::detail
