#pragma once
// The lenient reader of JSON text: standard JSON (RFC 8259), white space around the
// value allowed and nothing else after it, a NUL byte included (or, when asked, the
// first value of the text with whatever follows it left unread); a leading
// byte-order mark is read past; integers that fit are held as unsigned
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
#include <span>
#include <string>
#include <string_view>

NLOHMANN_JSON_NAMESPACE_BEGIN
template <typename BasicJsonType>
struct json_sax;
namespace detail {
class exception;
}
NLOHMANN_JSON_NAMESPACE_END

namespace platform::json {

// The event interface through which the JSON library reports what it reads.
using Sax = nlohmann::json_sax<nlohmann::ordered_json>;

// Feeds one JSON text to `sax`, as every reader built on the JSON library must read
// it: white space around the value and nothing else. The library takes a NUL byte
// for the end of the text; here a NUL after the value is trailing data like any
// other byte and goes to `sax.parse_error` ("unexpected NUL byte; expected end of
// input at line L column C" in the reader's words). With `refuse_bom`, a leading
// byte-order mark, which the library would skip, goes there too ("leading byte
// order mark"). Without `whole`, the first value is read and whatever follows it is
// left unread. True when the value was read and `sax` took every event.
bool sax_read(std::string_view text, Sax& sax, bool refuse_bom = false, bool whole = true);

// What may follow the value.
enum class Rest {
  WhiteSpace,  // only white space: the text must be one value
  Unread,      // anything: the first value is read and the rest is left unread
};

struct TextOptions {
  bool keep_duplicates = false;
  std::size_t max_depth = 512;
  Rest rest = Rest::WhiteSpace;
  // A leading byte-order mark is a syntax error ("leading byte order mark")
  // instead of being read past: for texts that allow only space, tab, line feed
  // and carriage return around the value.
  bool refuse_bom = false;
  // "-0" (and "-0" with any fraction or exponent) is read as the float -0.0
  // instead of the integer 0, so that a signed integer is always below zero.
  bool negative_zero_float = false;
  // When not empty and the value is an object, only its members of these names are
  // kept; the values of the others are checked for syntax and dropped unbuilt. Lets
  // a hot reader take a few members of a large record without building the rest.
  std::span<const std::string_view> only_members = {};
};

// The settings of the general reader of JSON found inside other data (the contents
// of standard Nostr events, for one): the value alone with space, tab, line feed
// or carriage return around it, a byte-order mark refused, nesting at most 127
// deep, a key given twice folded to its later value, "-0" a float.
TextOptions general_options();

struct TextError {
  bool too_deep = false;  // nesting beyond `max_depth`
  bool no_value = false;  // the text holds nothing but white space
  std::size_t byte = 0;   // where reading stopped
  std::string message;    // the reader's own words: "... at line L column C"
};

// The value, and whether any object held a key twice. With `end`, also where the
// value ended, for messages that name it: with `Rest::Unread`, the offset just past
// the last byte that reading took (one byte further after a number); otherwise the
// end of the text.
std::expected<nlohmann::ordered_json, TextError> read_text(std::string_view text, TextOptions options = {},
                                                           bool* duplicates = nullptr, std::size_t* end = nullptr);

// One value of a record text, as record files are read: `read_text` with the
// first value taken, then only space, tab, line feed or carriage return may follow
// ("trailing characters at line L column C" otherwise); nesting beyond
// `max_depth` is "recursion limit exceeded" at the line and column it was met. A
// record error found in the value afterwards takes `at_end_of(message, text,
// text.size())`.
std::expected<nlohmann::ordered_json, std::string> read_record_text(std::string_view text, TextOptions options);

// True when `value` nests at most `max_depth` arrays and objects (a scalar is 0
// deep, `[]` 1 and `[[]]` 2), so that `read_text` with that bound reads its text
// back. Looks no deeper than `max_depth` + 1 levels, however deep the value is.
bool nesting_within(const nlohmann::ordered_json& value, std::size_t max_depth);

// Folds members given twice (as `read_text` keeps them) to the last value in the
// first position, through the whole value.
void fold_duplicates(nlohmann::ordered_json& value);

// `message` with " at line L column C" for the byte just before offset `end` of
// `text` (lines and columns from 1), as the reader names where a value ended: for
// record errors found after the text itself was read.
std::string at_end_of(std::string message, std::string_view text, std::size_t end);

// A JSON library syntax error ("[json.exception.parse_error.101] parse error at line
// 1, column 5: syntax error while parsing value - what") in the reader's words:
// "what at line 1 column 5".
std::string syntax_message(std::string_view what);
// Any error the JSON library reports while reading `text`, in the reader's words:
// a syntax error (the library's parse errors) as above; another (a number out of
// range) without the library's tag, at the line and column of the last of the
// `position` bytes read. The library's error number says which it is.
std::string syntax_message(const nlohmann::detail::exception& error, std::string_view text, std::size_t position);

}  // namespace platform::json
