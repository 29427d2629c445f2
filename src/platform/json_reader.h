#pragma once
// The lenient reader of JSON text: standard JSON (RFC 8259), white space around the
// value allowed and nothing else after it; integers that fit are held as unsigned
// or signed 64-bit integers, every other number as a float; nesting is bounded.
// A key given twice keeps its last value in its first position, unless the caller
// asks to keep duplicates: then both members stay in the object in document order,
// so that the record reader (platform/record.h) can refuse them as "duplicate field".
//
// This is not the strict reader of contract records (nostr::contracts::json), which
// refuses duplicates, unsafe integers and trailing data with fixed messages.
// Pure; any thread may call these.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace platform::json {

struct TextOptions {
  bool keep_duplicates = false;
  std::size_t max_depth = 512;
  // Reads the first value only: white space before it is skipped, and whatever
  // follows its end is never looked at (for replies that may trail prose).
  bool first_value = false;
};

struct TextError {
  bool too_deep = false;     // nesting beyond `max_depth`
  std::size_t byte = 0;      // where reading stopped
  std::string message;       // the reader's own words: "... at line L column C"
};

// The value, and whether any object held a key twice. With `end`, also the offset
// just past the last byte that reading took (one byte further after a number that
// ends the text's first value), for messages that name where a value ended.
std::expected<nlohmann::ordered_json, TextError> read_text(std::string_view text, TextOptions options = {},
                                                           bool* duplicates = nullptr, std::size_t* end = nullptr);

// Folds members given twice (as `read_text` keeps them) to the last value in the
// first position, through the whole value.
void fold_duplicates(nlohmann::ordered_json& value);

// A JSON library syntax error ("[json.exception.parse_error.101] parse error at line
// 1, column 5: syntax error while parsing value - what") in the reader's words:
// "what at line 1 column 5".
std::string syntax_message(std::string_view what);

}  // namespace platform::json
