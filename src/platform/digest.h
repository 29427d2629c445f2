#pragma once
// `sha256:` digests: the one type that makes, parses and prints them.
//
// A `Sha256` holds the 32 bytes of a SHA-256 value. It is made by hashing bytes
// (`of`), from a hash finished elsewhere (the constructor, for a streamed
// `platform::Sha256`), or by reading a text (`parse`). It prints as the prefixed
// text, "sha256:" and 64 lower-case hex digits (71 characters, `prefixed`), or as
// the bare 64 digits (`hex`); printing never fails and never writes a capital.
//
// Places differ in the spellings they accept, so `parse` takes both rules
// explicitly: which letters the 64 digits may use (`Case`) and how "sha256:" must
// stand before them (`Prefix`). Nothing else may stand before or after the
// digits: nothing is trimmed, the prefix is matched in lower case only, and the
// text is never read beyond its end. `strip` only takes a prefix off, for places
// that name things by a digest text as it was given.
//
// Pure values and functions; any thread may use them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace platform::digest {

inline constexpr std::string_view prefix = "sha256:";
inline constexpr std::size_t hex_length = 64;
inline constexpr std::size_t prefixed_length = 71;

// The letters that the 64 digits may use.
enum class Case {
  lower,   // 0-9 and a-f
  either,  // 0-9, a-f and A-F
};

// How "sha256:" stands before the digits.
enum class Prefix {
  required,  // exactly one
  optional,  // one or none
  repeated,  // any number, none included
  absent,    // none: the bare digits
};

// Why `parse` refused a text.
enum class Refusal {
  prefix,  // the prefix does not stand as the rule asks (`required`: missing; `absent`: present)
  digits,  // the rest is not exactly 64 hex digits of the allowed letters
};

class Sha256 {
 public:
  explicit Sha256(const Digest32& bytes) : bytes_(bytes) {}

  static Sha256 of(std::span<const std::uint8_t> bytes);
  static Sha256 of(std::string_view bytes);
  // The digest that `text` spells under both rules. A text under `required` is
  // first refused for its prefix, then for its digits.
  static std::expected<Sha256, Refusal> parse(std::string_view text, Case letters, Prefix rule);

  // "sha256:" and 64 lower-case hex digits.
  std::string prefixed() const;
  // The 64 lower-case hex digits alone.
  std::string hex() const;
  const Digest32& bytes() const { return bytes_; }

  friend bool operator==(const Sha256&, const Sha256&) = default;

 private:
  Digest32 bytes_;
};

// `text` without the prefixes that `rule` takes off: the leading "sha256:", when
// there is one, under `required` and `optional`; every leading one under
// `repeated`; none under `absent`. The rest is not examined.
std::string_view strip(std::string_view text, Prefix rule);

}  // namespace platform::digest
