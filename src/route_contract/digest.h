#pragma once
// Contract digests and the canonical JSON text they cover.
//
// A `Digest` names a contract value by its content: "sha256:" and the 64
// lower-case hexadecimal digits of a SHA-256 hash. Every digest that exists is
// well formed: it is made only by `of_bytes`, by a successful `try_from`, or, as
// the default, is the digest of the empty value (the four bytes "null"), the
// placeholder that a later seal overwrites. It is written to JSON as its text and
// read back only from a JSON string that passes `try_from`.
//
// `write` and `canonical` give this component's canonical JSON text: members of
// every object sorted by the bytes of their keys, no white space, integers exact
// over the whole 64-bit ranges, floats as the shortest round-trip text ("1.0",
// "1e+16", "1e-6", "-0.0"), strings with only the quote, the backslash and
// control bytes escaped and every other byte copied. It is not RFC 8785 (see
// nostr::contracts::json::jcs, which orders keys by UTF-16 and writes numbers the
// ECMAScript way); the two are never mixed. A non-finite float, which no value
// read from text holds, is written as null.
//
// Everything here is a pure function of its arguments; digests are immutable
// values that any thread may share.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/digest.h"
#include "platform/json_text.h"

namespace route_contract {

using Json = nlohmann::ordered_json;
// A refusal: the record reader's message, or a digest's refusal text.
template <class T>
using Result = std::expected<T, std::string>;

}  // namespace route_contract

namespace route_contract::digest {

inline constexpr std::string_view prefix = platform::digest::prefix;
inline constexpr std::size_t text_length = platform::digest::prefixed_length;

class Digest {
 public:
  // The digest of the empty value.
  Digest();

  static Digest of_bytes(std::string_view bytes);
  // Takes `text` over when it is "sha256:" and 64 digits 0-9 or a-f; otherwise
  // "digest without sha256: prefix: TEXT" or "digest is not 64 lowercase hex
  // digits: TEXT". Nothing is trimmed and no case is folded.
  static Result<Digest> try_from(std::string text);

  const std::string& text() const { return text_; }
  // The 64 digits after the prefix.
  std::string_view hex() const { return std::string_view(text_).substr(prefix.size()); }

  Json to_json() const;
  // A JSON string through `try_from`; any other value is the reader's type error.
  static Result<Digest> from_json(const Json& value);

  friend bool operator==(const Digest&, const Digest&) = default;

 private:
  explicit Digest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The canonical text as a form of the compact writer: members sorted by the bytes
// of their keys, "1e+16", every byte of a string kept.
inline constexpr platform::json::Form canonical_form{
    .sort_keys = true, .explicit_exponent_sign = true, .keep_bytes = true};

// Appends the canonical text of `value` to `buffer`.
void write(const Json& value, std::string& buffer);
std::string canonical(const Json& value);

// The digest of a contract value over its canonical text: a JSON value as it
// stands, a record through its JSON value form, the empty value (nullptr) as null.
Digest digest_of(const Json& value);
Digest digest_of(std::nullptr_t);
template <class Record>
  requires requires(const Record& r) { r.to_json(); }
Digest digest_of(const Record& record) {
  return digest_of(record.to_json());
}

}  // namespace route_contract::digest
