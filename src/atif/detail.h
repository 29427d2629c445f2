#pragma once
// Helpers private to the trajectory component: Unicode scalar values of UTF-8 text,
// and the reader of trajectory JSON text. Pure; any thread may call them.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace atif::detail {

using Json = nlohmann::ordered_json;

// The number of Unicode scalar values in `text`; each byte that starts no
// well-formed sequence counts as one (it would be shown as U+FFFD).
std::uint64_t char_count(std::string_view text);

// The first `count` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::uint64_t count);

// True when the well-formed UTF-8 `text` is empty or only white space.
bool is_blank(std::string_view text);

// Splits well-formed UTF-8 at runs of white space; calls `word` for each non-empty word.
template <class F>
void for_each_word(std::string_view text, F&& word);

// Standard JSON text (RFC 8259) to a value: white space around the value allowed,
// nothing else after it; integers that fit are held as unsigned or signed 64-bit
// integers, every other number as a float; nesting is bounded by `max_depth`.
// A key given twice keeps its last value in its first position, unless
// `keep_duplicates` is set: then both members stay in the object, in document
// order, so that a record reader can refuse them, and `*duplicates` is set.
inline constexpr std::size_t max_depth = 512;
std::expected<Json, std::string> parse(std::string_view text, bool keep_duplicates = false,
                                       bool* duplicates = nullptr);

// Folds members given twice (as `parse` keeps them) to the last value in the
// first position, through the whole value.
void fold_duplicates(Json& value);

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
