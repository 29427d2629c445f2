#pragma once
// Helpers private to the trajectory component: Unicode scalar values of UTF-8 text,
// and the reader of trajectory JSON text. Pure; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json_reader.h"
#include "platform/text.h"

namespace atif::detail {

using Json = nlohmann::ordered_json;

// The number of Unicode scalar values in a text, and its first characters; each
// byte that starts no well-formed sequence counts as one (it would be shown as U+FFFD).
using platform::text::char_count;
using platform::text::first_chars;

// `a + b`, or the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// True when the well-formed UTF-8 `text` is empty or only white space.
bool is_blank(std::string_view text);

// Splits well-formed UTF-8 at runs of white space; calls `word` for each non-empty word.
template <class F>
void for_each_word(std::string_view text, F&& word);

// Trajectory JSON text to a value through the shared lenient reader
// (platform/json_reader.h), nested at most `max_depth` deep. Duplicates as that
// reader keeps them; a failure reads "not JSON at byte N" or names the nesting bound.
inline constexpr std::size_t max_depth = 512;
std::expected<Json, std::string> parse(std::string_view text, bool keep_duplicates = false, bool* duplicates = nullptr);

using platform::json::fold_duplicates;

template <class F>
void for_each_word(std::string_view text, F&& word) {
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    auto [c, n] = platform::text::decode(text.substr(i));
    if (platform::text::is_white_space(c)) {
      if (i > start) word(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (text.size() > start) word(text.substr(start));
}

}  // namespace atif::detail
