#pragma once
// The strict JSON reader, the RFC 8785 canonical writer and `sha256:` digests.
//
// `parse_strict_bounded` accepts exactly the JSON grammar and refuses, with a fixed
// ContractError, everything a lenient reader lets through: a body over the byte
// ceiling (checked before any byte is read), a leading byte-order mark, trailing
// data, nesting deeper than 64, duplicate object keys, integers outside
// ±(2^53-1), numbers that overflow to infinity, raw control characters, invalid
// UTF-8 and unpaired surrogates. The first fault in reading order decides the
// message. Numbers keep their kind: integer text of 0 or more (and "-0") is
// unsigned, a negative integer is signed, anything with a fraction or exponent is a
// float. Object members keep document order. One forward pass; time and memory
// are linear in the input, also for objects with very many keys.
//
// `jcs` writes the canonical form of RFC 8785 (keys sorted by UTF-16 code units,
// ECMAScript number text, no blanks); it fails only on a non-finite float, which
// the reader never produces. `digest_bytes` is "sha256:" and 64 lower-case hex
// digits.
//
// `parse_strict_with` reads the same grammar with two rules loosened for readers
// that apply their own (see StrictOptions); everything else is refused alike, and
// each refusal also says its kind (`Refusal`), which its callers test.
//
// All functions are pure; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nostr/contracts/error.h"

namespace nostr::contracts::json {

using Value = nlohmann::ordered_json;
using error::ContractError;

inline constexpr std::size_t default_ceiling = 1'048'576;
inline constexpr std::size_t max_depth = 64;

// A ContractError with code Malformed.
ContractError malformed(std::string_view message);

std::expected<Value, ContractError> parse_strict_bounded(std::string_view bytes, std::size_t ceiling);
std::expected<Value, ContractError> parse_strict(std::string_view bytes);

struct StrictOptions {
  std::size_t ceiling = default_ceiling;
  // Integers keep the whole unsigned and signed 64-bit ranges, and integer text
  // beyond both is read as a float, instead of being refused outside ±(2^53-1).
  bool wide_integers = false;
  // A key given twice stays in its object twice, in document order, instead of
  // refusing the text, so that a record reader can name the member ("duplicate
  // field `x`") or let the later one win where its record says so. Such an object
  // must be read by iterating its members, never by key lookup.
  bool keep_duplicates = false;
  // The deepest nesting of arrays and objects accepted (the outermost counts 1).
  std::size_t max_depth = json::max_depth;
  // Arrays and objects nested deeper than this are read exactly as strictly but
  // not kept: each reads as null. For readers that need only the outer members
  // of a large document (no copy of the rest is built).
  std::size_t keep_depth = SIZE_MAX;
};
// Which of its refusals the strict reader gave, for a caller that words or handles
// one of them its own way. The message stays the reader's.
enum class Refusal : std::uint8_t {
  ceiling,        // the body is over the byte ceiling
  nesting,        // arrays and objects nested deeper than the bound
  trailing_data,  // something other than white space after the value
  duplicate_key,  // an object holds a key twice
  syntax,         // any other fault of the text: grammar, numbers, strings, UTF-8
};

// A refusal of `parse_strict_with`: the contract error every reader gives, and its
// kind.
struct StrictError : ContractError {
  Refusal refusal;

  StrictError(ContractError error, Refusal refusal) : ContractError(std::move(error)), refusal(refusal) {}
};

// `duplicates`, when given, is set to whether any object held a key twice.
std::expected<Value, StrictError> parse_strict_with(std::string_view bytes, const StrictOptions& options,
                                                    bool* duplicates = nullptr);

// Decodes the escape sequence of a JSON string that starts at `at` (its backslash)
// and appends its text to `out`, moving `at` past it: a surrogate pair's two escapes
// are one character; an unpaired surrogate is refused. Returns the fault's message
// as the strict reader words it ("truncated json", "invalid string escape", "invalid
// unicode escape", "unpaired surrogate"), or an empty view.
std::string_view append_escape(const std::uint8_t*& at, const std::uint8_t* end, std::string& out);

std::expected<std::string, ContractError> jcs(const Value& value);
// Appends to `buffer`; on an error the buffer may hold part of the output.
std::expected<void, ContractError> write_jcs(std::string& buffer, const Value& value);
void push_string(std::string& buffer, std::string_view text);
std::strong_ordering utf16_cmp(std::string_view left, std::string_view right);

// Whether two values are the same JSON value: object members compared whatever
// their order, array elements in order, texts byte for byte, numbers by value with
// an integer never equal to a fraction (2 is not 2.0) and 0.0 equal to -0.0.
// `Value`'s own `==` differs on both counts (member order matters, 2 equals 2.0).
bool equal(const Value& left, const Value& right);

std::string digest_bytes(std::string_view bytes);
std::string digest_bytes(std::span<const std::uint8_t> bytes);
std::expected<std::string, ContractError> digest_value(const Value& value);

}  // namespace nostr::contracts::json
