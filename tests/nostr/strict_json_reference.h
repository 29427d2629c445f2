/*
 * Turns one JSON text into an ordered_json value or a single refusal by recursive descent.
 * `Reader::read` checks the size, the byte order mark and the blanks, then hands over to
 * `value_at`, which picks a reader by the first byte; containers call `value_at` again for what
 * they hold. The inner methods share one forward-moving position and answer with a bool, leaving
 * the refusal in `error_` for `read` to return. The free function `read` makes a fresh `Reader`
 * per text, and `equal_exactly` then compares results by kind, bits and order.
 */
#pragma once
// A second strict JSON reader, written for plainness rather than speed, that the
// tests and the fuzz target hold the real one against: one byte at a time, each
// rule where the grammar meets it, integers by exact arithmetic, floats through
// strtod, keys compared with every earlier key of their object. It takes the same
// StrictOptions and refuses with the same ContractError, so that both readers
// must give the same value (kinds of numbers, float bits and member order
// included) or the same refusal for every text.
//
// `equal_exactly` compares two values that way. No test framework here: the fuzz
// target uses it too.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"
#include "platform/text.h"

namespace strict_json_reference {

using nostr::contracts::error::ContractError;
using nostr::contracts::error::RefusalCode;
using nostr::contracts::json::StrictOptions;
using Value = nlohmann::ordered_json;

// Good for one reading: neither the position, the depth nor the stored refusal is ever reset. The
// text is only viewed, so it must outlive the reader, while the options are copied.
class Reader {
 public:
  Reader(std::string_view bytes, const StrictOptions& options) : bytes_(bytes), options_(options) {}

  std::expected<Value, ContractError> read() {
    // A text of exactly `ceiling` bytes passes. This comes before any byte is looked at, so an
    // overlong text is refused for its size whatever it holds.
    if (bytes_.size() > options_.ceiling) {
      return std::unexpected(ContractError(RefusalCode::LimitExceeded, "body exceeds the configured byte ceiling"));
    }
    // Only the full three-byte mark at the very start counts. Two of its bytes, or a mark after a
    // blank, reach `value_at` and are refused there as an unexpected byte.
    if (bytes_.size() >= 3 && bytes_.substr(0, 3) == "\xEF\xBB\xBF") return refuse("leading byte order mark");
    blanks();
    if (at_end()) return refuse("empty body");
    Value value;
    // `error_` may be dereferenced because every false in this class starts in `fail`, which fills
    // it.
    if (!value_at(value)) return std::unexpected(*error_);
    blanks();
    // Also catches what a value leaves behind: in "01" the number ends after the 0, and the 1 is
    // trailing data.
    if (!at_end()) return refuse("trailing data");
    return value;
  }

 private:
  bool at_end() const { return position_ == bytes_.size(); }
  // Must not be called at the end. The cast keeps bytes from 0x80 up positive, which the range and
  // mask tests rely on where char is signed.
  std::uint8_t peek() const { return static_cast<std::uint8_t>(bytes_[position_]); }

  std::unexpected<ContractError> refuse(std::string_view message) {
    return std::unexpected(ContractError(RefusalCode::Malformed, message));
  }

  // Returns false so that a caller can record the refusal and leave in one statement.
  bool fail(std::string_view message, RefusalCode code = RefusalCode::Malformed) {
    error_.emplace(code, message);
    return false;
  }

  void blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++position_;
  }

  // Takes one byte, or refuses with "truncated json".
  bool bump(std::uint8_t& c) {
    if (at_end()) return fail("truncated json");
    c = peek();
    ++position_;
    return true;
  }

  // Expects blanks to be skipped already and leaves the first byte in place; the string, number,
  // literal and container readers each step over it themselves.
  bool value_at(Value& out) {
    if (at_end()) return fail("truncated json");
    const std::uint8_t c = peek();
    if (c == '"') {
      std::string text;
      if (!string_at(text)) return false;
      out = text;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number_at(out);
    if (c == '[' || c == '{') return container_at(out, c == '[');
    if (c == 't') return literal("true", out, true);
    if (c == 'f') return literal("false", out, false);
    if (c == 'n') return literal("null", out, nullptr);
    return fail("unexpected byte");
  }

  template <typename T>
  bool literal(std::string_view word, Value& out, T value) {
    // Compares byte by byte so that the earlier fault wins: "tru" is truncated, "trUe" is invalid
    // at its third byte. A byte after the word is left for the caller, so "truex" reads as true
    // followed by an unexpected x.
    for (const char expected : word) {
      std::uint8_t c;
      if (!bump(c)) return false;
      if (c != static_cast<std::uint8_t>(expected)) return fail("invalid literal");
    }
    out = value;
    return true;
  }

  // Reads an array or an object in one loop. It recurses through `value_at`, and the depth test
  // below is what bounds that recursion.
  bool container_at(Value& out, bool array) {
    ++position_;
    ++depth_;
    // The outermost container has depth 1, so with a limit of 64 the 65th opening bracket is
    // refused at once, before its contents are read.
    if (depth_ > options_.max_depth) {
      return fail(options_.max_depth == 64 ? "json nesting exceeds 64" : "json nesting too deep",
                  RefusalCode::LimitExceeded);
    }
    // A container below the kept depth is still read in full, so its faults and repeated keys
    // count as they do elsewhere; only its result is dropped at the end.
    const bool kept = depth_ <= options_.keep_depth;
    Value built = array ? Value::array() : Value::object();
    std::vector<std::string> keys;
    for (std::size_t count = 0;; ++count) {
      blanks();
      if (array && at_end()) return fail("truncated json");
      // A closing bracket is accepted only here, ahead of the comma. After a comma an element or
      // key is due, so "[1,]" fails in `value_at` and "{\"a\":1,}" fails for want of a string key.
      if (!at_end() && peek() == (array ? ']' : '}')) {
        ++position_;
        break;
      }
      if (count > 0) {
        if (at_end()) return fail("truncated json");
        if (peek() != ',') {
          return fail(array ? "array element was not comma-separated" : "object entry was not comma-separated");
        }
        ++position_;
        blanks();
      }
      Value element;
      if (array) {
        if (!value_at(element)) return false;
        built.push_back(std::move(element));
        continue;
      }
      if (at_end()) return fail("truncated json");
      if (peek() != '"') return fail("object key is not a string");
      std::string key;
      if (!string_at(key)) return false;
      for (const std::string& earlier : keys) {
        if (earlier != key) continue;
        if (!options_.keep_duplicates) return fail("duplicate object key");
        duplicates_ = true;
      }
      keys.push_back(key);
      blanks();
      if (at_end()) return fail("truncated json");
      if (peek() != ':') return fail("object entry is missing a colon");
      ++position_;
      blanks();
      if (!value_at(element)) return false;
      // Members go in one after another, a repeated key included.
      static_cast<Value::object_t::Container&>(built.get_ref<Value::object_t&>()).emplace_back(key, std::move(element));
    }
    // Only a finished container gives its level back. A failed one need not, since the first
    // refusal ends the whole reading.
    --depth_;
    out = kept ? std::move(built) : Value();
    return true;
  }

  // First finds where the number ends by the grammar, then converts it: plain digits as an
  // integer, anything with a fraction or an exponent as a float.
  bool number_at(Value& out) {
    const std::size_t start = position_;
    const bool negative = peek() == '-';
    if (negative) {
      ++position_;
      if (at_end()) return fail("truncated json");
    }
    const std::size_t digits = position_;
    // A leading zero stands alone, so no integer has padding digits and the digit count alone
    // bounds its size.
    if (peek() == '0') {
      ++position_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++position_;
    } else {
      return fail("invalid number");
    }
    const std::size_t integer_end = position_;
    bool fraction_or_exponent = false;
    if (!at_end() && peek() == '.') {
      fraction_or_exponent = true;
      ++position_;
      if (at_end() || peek() < '0' || peek() > '9') return fail("invalid fraction");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++position_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      fraction_or_exponent = true;
      ++position_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++position_;
      if (at_end() || peek() < '0' || peek() > '9') return fail("invalid exponent");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++position_;
    }
    const std::string text(bytes_.substr(start, position_ - start));
    if (!fraction_or_exponent) {
      // Exact: the digits as a 128-bit magnitude, 38 of them at most.
      const std::string_view integer = bytes_.substr(digits, integer_end - digits);
      unsigned __int128 magnitude = 0;
      // The largest 38-digit number is below 2^128, so the sum cannot wrap. Longer integers are
      // beyond every range tested below and skip the sum.
      const bool in_range = integer.size() <= 38;
      if (in_range) {
        for (const char d : integer) magnitude = magnitude * 10 + static_cast<unsigned>(d - '0');
      }
      if (options_.wide_integers) {
        // "-0" lands here as unsigned zero, so the integer form loses its sign; only "-0.0" or
        // "-0e0" keeps it, as a float.
        if (in_range && magnitude <= UINT64_MAX && (!negative || magnitude == 0)) {
          out = static_cast<std::uint64_t>(magnitude);
          return true;
        }
        // Admits -9223372036854775808, whose magnitude is 2^63. It is negated in 128 bits because
        // a signed 64-bit integer cannot hold +2^63.
        if (in_range && negative && magnitude <= (static_cast<unsigned __int128>(1) << 63)) {
          out = static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
          return true;
        }
        return float_from(text, out);
      }
      // The bound is 2^53 - 1 for both signs: 9007199254740991 passes and 9007199254740992 is
      // refused.
      if (!in_range || magnitude > 9'007'199'254'740'991ULL) return fail("integer outside the safe range");
      if (negative && magnitude != 0) {
        out = -static_cast<std::int64_t>(magnitude);
      } else {
        out = static_cast<std::uint64_t>(magnitude);
      }
      return true;
    }
    return float_from(text, out);
  }

  bool float_from(const std::string& text, Value& out) {
    // strtod needs a terminated string, which the viewed bytes do not promise; hence the copy in
    // `text`.
    const double d = std::strtod(text.c_str(), nullptr);
    // Overflow such as 1e400 gives infinity and is refused, while underflow such as 1e-400 becomes
    // zero and is accepted.
    if (!std::isfinite(d)) return fail("non-finite number");
    out = d;
    return true;
  }

  // Takes exactly four digits of either case, the highest first: "00e9" gives 14 * 16 + 9 = 233.
  bool hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint8_t c;
      if (!bump(c)) return false;
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return fail("invalid unicode escape");
      }
      unit = unit * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Starts on the opening quote, appends the unescaped text to `out` and stops after the closing
  // quote. On failure `out` may hold a part of the string, which the callers drop.
  bool string_at(std::string& out) {
    ++position_;  // opening quote
    for (;;) {
      std::uint8_t c;
      if (!bump(c)) return false;
      if (c == '"') return true;
      if (c < 0x20) return fail("raw control character in string");
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      // The lead byte only gives the length. Sequences of the right shape but a forbidden value,
      // such as overlong ones, are left to `is_utf8` once all their bytes are gathered.
      std::size_t need;
      if ((c & 0xE0) == 0xC0) {
        need = 2;
      } else if ((c & 0xF0) == 0xE0) {
        need = 3;
      } else if ((c & 0xF8) == 0xF0) {
        need = 4;
      } else {
        return fail("invalid utf-8");
      }
      std::string sequence(1, static_cast<char>(c));
      for (std::size_t i = 1; i < need; ++i) {
        std::uint8_t next;
        // Running out of text is tested before the byte's shape, so a cut sequence is told as
        // truncated and not as invalid UTF-8.
        if (!bump(next)) return false;
        if ((next & 0xC0) != 0x80) return fail("invalid utf-8");
        sequence.push_back(static_cast<char>(next));
      }
      if (!platform::text::is_utf8(sequence)) return fail("invalid utf-8");
      out += sequence;
    }
  }

  // Called with the backslash already taken.
  bool escape(std::string& out) {
    std::uint8_t c;
    if (!bump(c)) return false;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail("invalid string escape");
    }
    std::uint32_t unit;
    if (!hex4(unit)) return false;
    // A low surrogate may only follow a high one, so meeting it first is a fault.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("unpaired surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint8_t backslash;
      if (!bump(backslash)) return false;
      if (backslash != '\\') return fail("unpaired surrogate");
      std::uint8_t u;
      if (!bump(u)) return false;
      if (u != 'u') return fail("unpaired surrogate");
      std::uint32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
      unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
    }
    platform::text::append_utf8(out, unit);
    return true;
  }

  std::string_view bytes_;
  StrictOptions options_;
  std::size_t position_ = 0;
  // Containers open at the moment.
  std::size_t depth_ = 0;
  bool duplicates_ = false;
  std::optional<ContractError> error_;

 public:
  // Whether an object held a key twice (meaningful after a reading that kept them).
  bool saw_duplicates() const { return duplicates_; }
};

inline std::expected<Value, ContractError> read(std::string_view bytes, const StrictOptions& options,
                                                bool* duplicates = nullptr) {
  Reader reader(bytes, options);
  auto value = reader.read();
  // The flag is written on every call and is false for a refused text, even if a repeat was met
  // before the fault.
  if (duplicates != nullptr) *duplicates = value && reader.saw_duplicates();
  return value;
}

// The same value: the same kinds (an unsigned integer is not a signed one), the
// same float bits, the same texts, the same members in the same order.
inline bool equal_exactly(const Value& a, const Value& b) {
  // Needed because nlohmann's == compares numbers across kinds: 1 and 1.0 would be equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal_exactly(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      // Viewed as the plain vector beneath, members are compared by place. A lookup by key could
      // not tell repeated members apart.
      const auto& x = static_cast<const Value::object_t::Container&>(a.get_ref<const Value::object_t&>());
      const auto& y = static_cast<const Value::object_t::Container&>(b.get_ref<const Value::object_t&>());
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !equal_exactly(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    case Value::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      // Comparing bits sets 0.0 apart from -0.0, which == would not.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // The kinds already match here, so == only compares contents: texts, booleans, integers or two
    // nulls.
    default: return a == b;
  }
}

}  // namespace strict_json_reference
