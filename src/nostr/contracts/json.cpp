#include "nostr/contracts/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace nostr::contracts::json {
namespace {

using Object = Value::object_t;
using Array = Value::array_t;
using Members = Object::Container;  // the vector under the ordered map

constexpr std::uint64_t max_safe_integer = 9'007'199'254'740'991ULL;  // 2^53 - 1

// Objects with more keys than this find duplicates through a hash table of member
// indices instead of comparing with every earlier key.
constexpr std::size_t linear_key_limit = 16;

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight bytes at a time: true when none of them ends a plain run of string bytes
// (a byte below 0x20, the double quote, the backslash, or a byte of 0x80 or more).
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  return (w & highs) == 0 && !platform::json::word_needs_escape(w);
}

// A key's length and its first and last bytes (up to eight of each) in one word:
// two keys with different prints differ. Loads of a fixed size only, which compile
// to plain moves (a key shorter than eight bytes is covered by two overlapping
// halves, or by its first, middle and last bytes).
std::uint64_t key_print(std::string_view key) {
  const std::size_t n = key.size();
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (n >= 8) {
    std::memcpy(&head, key.data(), 8);
    std::memcpy(&tail, key.data() + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, key.data(), 4);
    std::memcpy(&last, key.data() + n - 4, 4);
    head = first | (std::uint64_t{last} << 32);
  } else if (n > 0) {
    head = static_cast<std::uint8_t>(key[0]) | (static_cast<std::uint64_t>(static_cast<std::uint8_t>(key[n / 2])) << 8) |
           (static_cast<std::uint64_t>(static_cast<std::uint8_t>(key[n - 1])) << 16);
  }
  return (head ^ (tail * 0x9E3779B97F4A7C15ULL)) + n * 0xFF51AFD7ED558CCDULL;
}

// A member read but not yet placed in its object: its value, and its key as a view
// of the document (a key without escapes) or as a place in the reading's key text.
struct PendingMember {
  const char* key_in_document = nullptr;  // null when the key is in the key text
  std::size_t key_at = 0;                 // offset in the key text
  std::size_t key_size = 0;
  Value value;
};

// Open-addressing set of member indices, keyed by the members' key texts.
class KeyIndex {
 public:
  // Returns false when an equal key is already present; inserts otherwise.
  // `key_of(i)` is the key of member i.
  template <typename KeyOf>
  bool insert(const KeyOf& key_of, std::uint32_t index) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::string_view key = key_of(index);
    const std::size_t h = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = index + 1;
        hashes_[i] = h;
        ++count_;
        return true;
      }
      if (hashes_[i] == h && key_of(slot - 1) == key) return false;
    }
  }

 private:
  void grow() {
    std::size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    std::vector<std::uint32_t> slots(size, 0);
    std::vector<std::size_t> hashes(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t j = 0; j < slots_.size(); ++j) {
      if (slots_[j] == 0) continue;
      std::size_t i = hashes_[j] & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = slots_[j];
      hashes[i] = hashes_[j];
    }
    slots_ = std::move(slots);
    hashes_ = std::move(hashes);
  }

  std::vector<std::uint32_t> slots_;  // member index + 1, 0 for an empty slot
  std::vector<std::size_t> hashes_;
  std::size_t count_ = 0;
};

// What a reading needs besides the values it returns: the values of the arrays and
// objects still open, innermost last, the keys with escapes of those objects, and
// the text of a string with escapes. Each
// thread keeps one between readings, so that a reading allocates little more than
// the values it hands back; a reading that left more behind than a few ordinary
// documents need gives the memory back.
struct ReadingScratch {
  std::vector<Value> elements;
  std::vector<PendingMember> members;
  std::string keys;
  std::string text;

  void reset() {
    constexpr std::size_t kept_values = 1 << 14;
    constexpr std::size_t kept_text = 1 << 20;
    elements.clear();
    members.clear();
    keys.clear();
    if (elements.capacity() > kept_values) std::vector<Value>().swap(elements);
    if (members.capacity() > kept_values) std::vector<PendingMember>().swap(members);
    if (keys.capacity() > kept_text) std::string().swap(keys);
    if (text.capacity() > kept_text) std::string().swap(text);
  }
};

ReadingScratch& reading_scratch() {
  thread_local ReadingScratch scratch;
  return scratch;
}

// Where a value being read goes. It is found afresh when the value is written,
// since the stacks it may live on move while a nested value is read.
struct ValueSlot {
  Value* value = nullptr;                                          // a value of its own,
  std::vector<Value>* elements = nullptr;                          // or an element,
  std::vector<PendingMember>* members = nullptr;                 // or a member's value
  std::size_t index = 0;

  Value& get() const {
    if (value != nullptr) return *value;
    if (elements != nullptr) return (*elements)[index];
    return (*members)[index].value;
  }
};

// Writes a value into its slot, which holds null until then: built in place, with
// no temporary to swap in and destroy (a null needs no destruction).
template <typename T>
Value& put(const ValueSlot& slot, T&& from) {
  return *std::construct_at(&slot.get(), std::forward<T>(from));
}

class Parser {
 public:
  explicit Parser(std::string_view bytes, const StrictOptions& options = {})
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())),
        end_(p_ + bytes.size()),
        options_(options),
        scratch_(reading_scratch()),
        elements_(scratch_.elements),
        members_(scratch_.members) {
    scratch_.reset();
  }
  ~Parser() { scratch_.reset(); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool saw_duplicates() const { return duplicates_; }

  std::expected<Value, ContractError> run() {
    skip_whitespace();
    if (p_ == end_) return std::unexpected(malformed("empty body"));
    Value value;
    if (!parse_value(ValueSlot{&value})) return std::unexpected(std::move(*error_));
    skip_whitespace();
    if (p_ != end_) return std::unexpected(malformed("trailing data"));
    return value;
  }

 private:
  bool fail(std::string_view message) {
    error_.emplace(malformed(message));
    return false;
  }

  bool fail_limit(std::string_view message) {
    error_.emplace(error::RefusalCode::LimitExceeded, message);
    return false;
  }

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool parse_value(const ValueSlot& out) {
    if (p_ == end_) return fail("truncated json");
    switch (*p_) {
      case '"': {
        std::string_view text;
        if (!parse_string(text)) return false;
        if (!discarding()) put(out, text);  // else checked, read as null
        return true;
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number(out);
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      case 't':
        if (!literal("true")) return false;
        put(out, true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        put(out, false);
        return true;
      case 'n':
        return literal("null");  // the slot holds null already
      default:
        return fail("unexpected byte");
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return fail("truncated json");
      if (*p_ != static_cast<std::uint8_t>(c)) return fail("invalid literal");
      ++p_;
    }
    return true;
  }

  bool enter() {
    if (++depth_ > options_.max_depth) {
      return fail_limit(options_.max_depth == max_depth ? "json nesting exceeds 64" : "json nesting too deep");
    }
    return true;
  }

  // Below the kept depth a container is checked and read as null.
  bool discarding() const { return depth_ > options_.keep_depth; }

  bool parse_array(const ValueSlot& out) {
    ++p_;  // '['
    if (!enter()) return false;
    const std::size_t base = elements_.size();
    const bool discard = discarding();
    std::size_t count = 0;
    for (;;) {
      skip_whitespace();
      if (p_ == end_) return fail("truncated json");
      if (*p_ == ']') {
        ++p_;
        break;
      }
      if (count > 0) {
        if (*p_ != ',') return fail("array element was not comma-separated");
        ++p_;
        skip_whitespace();
      }
      // Nested arrays use elements_ above this one's and leave it as they found it.
      if (discard) {
        Value ignored;
        if (!parse_value(ValueSlot{&ignored})) return false;
      } else {
        elements_.emplace_back();
        if (!parse_value(ValueSlot{nullptr, &elements_, nullptr, elements_.size() - 1})) return false;
      }
      ++count;
    }
    --depth_;
    if (discard) return true;  // read as null
    Value& built = put(out, Value::value_t::array);
    auto& array = built.get_ref<Array&>();
    array.reserve(elements_.size() - base);
    for (std::size_t i = base; i < elements_.size(); ++i) array.push_back(std::move(elements_[i]));
    elements_.resize(base);
    return true;
  }

  bool parse_object(const ValueSlot& out) {
    ++p_;  // '{'
    if (!enter()) return false;
    const std::size_t base = members_.size();
    const std::size_t keys_base = scratch_.keys.size();
    const bool discard = discarding();
    const auto key_of = [this, base](std::size_t i) { return pending_key(members_[base + i]); };
    KeyIndex index;
    bool indexed = false;
    std::uint64_t prints[linear_key_limit];
    for (;;) {
      skip_whitespace();
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        break;
      }
      const std::size_t count = members_.size() - base;
      if (count > 0) {
        if (p_ == end_) return fail("truncated json");
        if (*p_ != ',') return fail("object entry was not comma-separated");
        ++p_;
        skip_whitespace();
      }
      if (p_ == end_ || *p_ != '"') return fail("object key is not a string");
      std::string_view key;
      if (!parse_string(key)) return false;
      PendingMember& pending = members_.emplace_back();
      pending.key_size = key.size();
      if (key.data() == scratch_.text.data()) {  // unescaped into the scratch
        pending.key_at = scratch_.keys.size();
        scratch_.keys.append(key);
      } else {
        pending.key_in_document = key.data();
      }
      if (count < linear_key_limit) {
        // Keys are told apart by their prints first; only equal prints compare texts.
        const std::uint64_t print = key_print(key);
        for (std::size_t i = 0; i < count; ++i) {
          if (prints[i] == print && key_of(i) == key && !duplicate_key()) return false;
        }
        prints[count] = print;
      } else {
        if (!indexed) {
          for (std::size_t i = 0; i < count; ++i) index.insert(key_of, static_cast<std::uint32_t>(i));
          indexed = true;
        }
        if (!index.insert(key_of, static_cast<std::uint32_t>(count)) && !duplicate_key()) return false;
      }
      skip_whitespace();
      if (p_ == end_) return fail("truncated json");
      if (*p_ != ':') return fail("object entry is missing a colon");
      ++p_;
      skip_whitespace();
      if (discard) {
        Value ignored;
        if (!parse_value(ValueSlot{&ignored})) return false;
      } else if (!parse_value(ValueSlot{nullptr, nullptr, &members_, base + count})) {
        return false;
      }
    }
    --depth_;
    if (discard) {
      members_.resize(base);
      scratch_.keys.resize(keys_base);
      return true;  // read as null
    }
    Value& built = put(out, Value::value_t::object);
    auto& members = static_cast<Members&>(built.get_ref<Object&>());
    members.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i) {
      // Each key's text is copied once, straight into its place.
      members.emplace_back(std::piecewise_construct, std::forward_as_tuple(pending_key(members_[i])),
                           std::forward_as_tuple(std::move(members_[i].value)));
    }
    members_.resize(base);
    scratch_.keys.resize(keys_base);
    return true;
  }

  std::string_view pending_key(const PendingMember& member) const {
    if (member.key_in_document != nullptr) return {member.key_in_document, member.key_size};
    return std::string_view(scratch_.keys).substr(member.key_at, member.key_size);
  }

  // A key met twice: refused, or noted and kept when the caller asked for that.
  bool duplicate_key() {
    if (!options_.keep_duplicates) return fail("duplicate object key");
    duplicates_ = true;
    return true;
  }

  // Integer text as a 64-bit integer of either sign, or false when it fits
  // neither (the caller then reads it as a float).
  static bool wide_integer(const std::uint8_t* digits, const std::uint8_t* end, bool negative, Value& out) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    for (const std::uint8_t* d = digits; d != end; ++d) {
      const std::uint64_t digit = *d - '0';
      if (magnitude > (max - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (!negative || magnitude == 0) {
      out = static_cast<Value::number_unsigned_t>(magnitude);
      return true;
    }
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    if (magnitude > min_magnitude) return false;
    out = magnitude == min_magnitude ? std::numeric_limits<Value::number_integer_t>::min()
                                     : -static_cast<Value::number_integer_t>(magnitude);
    return true;
  }

  bool parse_number(const ValueSlot& slot) {
    const std::uint8_t* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ == end_) return fail("truncated json");
    }
    const std::uint8_t* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return fail("invalid number");
    }
    const std::size_t integer_digits = static_cast<std::size_t>(p_ - digits);
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("invalid fraction");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("invalid exponent");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float && options_.wide_integers) {
      if (wide_integer(digits, p_, negative, slot.get())) return true;
    } else if (!is_float) {
      // No leading zeros, so more than 16 digits is always beyond 2^53 - 1.
      if (integer_digits > 16) return fail("integer outside the safe range");
      std::uint64_t magnitude = 0;
      for (const std::uint8_t* d = digits; d != p_; ++d) magnitude = magnitude * 10 + (*d - '0');
      if (magnitude > max_safe_integer) return fail("integer outside the safe range");
      if (negative && magnitude != 0) {
        put(slot, static_cast<Value::number_integer_t>(-static_cast<std::int64_t>(magnitude)));
      } else {
        put(slot, static_cast<Value::number_unsigned_t>(magnitude));
      }
      return true;
    }
    double d = 0;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range || ptr != last) {
      // Overflow or underflow: strtod tells the two apart (infinity against a
      // zero or subnormal result).
      std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(d)) return fail("non-finite number");
    put(slot, static_cast<Value::number_float_t>(d));
    return true;
  }

  bool parse_escape(std::string& out) {
    const std::string_view fault = append_escape(p_, end_, out);
    return fault.empty() || fail(fault);
  }

  bool parse_utf8(std::string& out) {
    const std::uint8_t lead = *p_;
    std::size_t need;
    if ((lead & 0xE0) == 0xC0) {
      need = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      need = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      need = 4;
    } else {
      return fail("invalid utf-8");
    }
    for (std::size_t i = 1; i < need; ++i) {
      if (p_ + i == end_) return fail("truncated json");
      if ((p_[i] & 0xC0) != 0x80) return fail("invalid utf-8");
    }
    const std::string_view sequence(reinterpret_cast<const char*>(p_), need);
    if (platform::text::utf8_sequence_length(sequence) != need) return fail("invalid utf-8");
    out.append(sequence);
    p_ += need;
    return true;
  }

  // A string whose opening quote is at the reading place: `text` is its bytes in
  // the document when it holds no escape, else its unescaped text in the scratch
  // (valid until the next string is read).
  bool parse_string(std::string_view& text) {
    ++p_;  // opening quote
    const std::uint8_t* run = plain_run_end(p_);
    if (run != end_ && *run == '"') {
      text = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(run - p_));
      p_ = run + 1;
      return true;
    }
    std::string& out = scratch_.text;
    out.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(run - p_));
    p_ = run;
    for (;;) {
      if (p_ == end_) return fail("truncated json");
      const std::uint8_t c = *p_;
      if (c == '"') {
        ++p_;
        text = out;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else if (c < 0x20) {
        return fail("raw control character in string");
      } else if (!parse_utf8(out)) {
        return false;
      }
      run = plain_run_end(p_);
      out.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(run - p_));
      p_ = run;
    }
  }

  // The end of the run of plain string bytes (printable ASCII but the double quote
  // and the backslash) that starts at `at`.
  const std::uint8_t* plain_run_end(const std::uint8_t* at) const {
#ifdef __SSE2__
    // Sixteen bytes at a time: a signed byte below 0x20 is a control character or
    // a byte of 0x80 or more.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - at >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
      if (mask != 0) return at + __builtin_ctz(mask);
      at += 16;
    }
#endif
    while (end_ - at >= 8) {
      std::uint64_t w;
      std::memcpy(&w, at, 8);
      if (!plain_word(w)) break;
      at += 8;
    }
    while (at != end_ && *at >= 0x20 && *at < 0x80 && *at != '"' && *at != '\\') ++at;
    return at;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  StrictOptions options_;
  bool duplicates_ = false;
  std::size_t depth_ = 0;
  std::optional<ContractError> error_;
  // Values of the arrays and objects still open, innermost last; each open one
  // remembers where its own start.
  ReadingScratch& scratch_;
  std::vector<Value>& elements_;
  std::vector<PendingMember>& members_;
};

// ---- canonical writer ----

// The first UTF-16 code unit of a code point, and the code point itself as the
// tie-breaker (equal first units of two supplementary points order by the point).
std::uint32_t first_utf16_unit(std::uint32_t cp) { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; }

// Decodes the code point that starts at `s[i]`; ill-formed bytes read as themselves.
std::uint32_t decode_at(std::string_view s, std::size_t i) {
  if (platform::text::utf8_sequence_length(s.substr(i)) <= 1) return static_cast<std::uint8_t>(s[i]);
  return platform::text::decode(s.substr(i)).first;
}

bool write_value(std::string& out, const Value& value, std::optional<ContractError>& error) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += value.get_ref<const Value::boolean_t&>() ? "true" : "false";
      return true;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: {
      double d;
      if (value.is_number_unsigned()) {
        d = static_cast<double>(value.get_ref<const Value::number_unsigned_t&>());
      } else if (value.is_number_integer()) {
        d = static_cast<double>(value.get_ref<const Value::number_integer_t&>());
      } else {
        d = value.get_ref<const Value::number_float_t&>();
      }
      auto text = platform::text::ecmascript_number(d);
      if (!text) {
        error.emplace(malformed("non-finite number"));
        return false;
      }
      out += *text;
      return true;
    }
    case Value::value_t::string:
      push_string(out, value.get_ref<const Value::string_t&>());
      return true;
    case Value::value_t::binary: {
      // Not produced by the reader; canonicalised as the array of its bytes.
      out.push_back('[');
      bool first = true;
      for (auto b : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out.push_back(']');
      return true;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Array&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_value(out, element, error)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::value_t::object: {
      const auto& members = value.get_ref<const Object&>();
      std::vector<const Object::value_type*> sorted;
      sorted.reserve(members.size());
      for (const auto& member : members) sorted.push_back(&member);
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return utf16_cmp(a->first, b->first) < 0;
      });
      out.push_back('{');
      bool first = true;
      for (const auto* member : sorted) {
        if (!first) out.push_back(',');
        first = false;
        push_string(out, member->first);
        out.push_back(':');
        if (!write_value(out, member->second, error)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return true;
}

}  // namespace

ContractError malformed(std::string_view message) { return ContractError(error::RefusalCode::Malformed, message); }

namespace {

// Four hex digits at `at` as one UTF-16 unit; the fault's message, or empty.
std::string_view read_hex4(const std::uint8_t*& at, const std::uint8_t* end, std::uint32_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (at == end) return "truncated json";
    const int v = hex_value(*at);
    if (v < 0) return "invalid unicode escape";
    unit = unit * 16 + static_cast<std::uint32_t>(v);
    ++at;
  }
  return {};
}

}  // namespace

std::string_view append_escape(const std::uint8_t*& at, const std::uint8_t* end, std::string& out) {
  ++at;  // backslash
  if (at == end) return "truncated json";
  switch (*at++) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return "invalid string escape";
  }
  std::uint32_t unit;
  if (auto fault = read_hex4(at, end, unit); !fault.empty()) return fault;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (at == end) return "truncated json";
    if (*at != '\\') return "unpaired surrogate";
    ++at;
    if (at == end) return "truncated json";
    if (*at != 'u') return "unpaired surrogate";
    ++at;
    std::uint32_t low;
    if (auto fault = read_hex4(at, end, low); !fault.empty()) return fault;
    if (low < 0xDC00 || low > 0xDFFF) return "unpaired surrogate";
    platform::text::append_utf8(out, 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00));
    return {};
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return "unpaired surrogate";
  platform::text::append_utf8(out, unit);
  return {};
}

std::expected<Value, ContractError> parse_strict_bounded(std::string_view bytes, std::size_t ceiling) {
  StrictOptions options;
  options.ceiling = ceiling;
  return parse_strict_with(bytes, options);
}

std::expected<Value, ContractError> parse_strict(std::string_view bytes) {
  return parse_strict_bounded(bytes, default_ceiling);
}

std::expected<Value, ContractError> parse_strict_with(std::string_view bytes, const StrictOptions& options,
                                                      bool* duplicates) {
  if (duplicates != nullptr) *duplicates = false;
  if (bytes.size() > options.ceiling) {
    return std::unexpected(ContractError(error::RefusalCode::LimitExceeded, "body exceeds the configured byte ceiling"));
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::unexpected(malformed("leading byte order mark"));
  }
  Parser parser(bytes, options);
  auto value = parser.run();
  if (value && duplicates != nullptr) *duplicates = parser.saw_duplicates();
  return value;
}

void push_string(std::string& buffer, std::string_view text) { platform::json::append_string(buffer, text); }

std::strong_ordering utf16_cmp(std::string_view left, std::string_view right) {
  const auto [l, r] = std::mismatch(left.begin(), left.end(), right.begin(), right.end());
  if (l == left.end() || r == right.end()) return left.size() <=> right.size();
  // Back up to the start of the code point that holds the first differing byte;
  // the prefix before it is shared, so both strings start a code point there.
  std::size_t i = static_cast<std::size_t>(l - left.begin());
  while (i > 0 && ((static_cast<std::uint8_t>(left[i]) & 0xC0) == 0x80 ||
                   (static_cast<std::uint8_t>(right[i]) & 0xC0) == 0x80)) {
    --i;
  }
  const std::uint32_t a = decode_at(left, i);
  const std::uint32_t b = decode_at(right, i);
  const std::uint32_t ua = first_utf16_unit(a), ub = first_utf16_unit(b);
  if (ua != ub) return ua <=> ub;
  return a <=> b;
}

std::expected<void, ContractError> write_jcs(std::string& buffer, const Value& value) {
  std::optional<ContractError> error;
  if (!write_value(buffer, value, error)) return std::unexpected(std::move(*error));
  return {};
}

std::expected<std::string, ContractError> jcs(const Value& value) {
  std::string out;
  if (auto r = write_jcs(out, value); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string digest_bytes(std::span<const std::uint8_t> bytes) {
  const auto digest = platform::sha256(bytes);
  std::string out = "sha256:";
  platform::hex::append_lower(out, digest);
  return out;
}

std::string digest_bytes(std::string_view bytes) {
  return digest_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, ContractError> digest_value(const Value& value) {
  auto bytes = jcs(value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return digest_bytes(*bytes);
}

}  // namespace nostr::contracts::json
