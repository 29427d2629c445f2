#include "nostr/contracts/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/digest.h"
#include "platform/json_box.h"
#include "platform/json_text.h"
#include "platform/random.h"
#include "platform/text.h"

namespace nostr::contracts::json {
namespace {

using Object = Value::object_t;
using Array = Value::array_t;
using Members = Object::Container;  // the vector under the ordered map

constexpr std::uint64_t max_safe_integer = 9'007'199'254'740'991ULL;  // 2^53 - 1

// Objects with more keys than this find duplicates through a hash table of their
// keys, made when the object closes, instead of comparing with every earlier key.
constexpr std::size_t linear_key_limit = 16;

bool is_digit(std::uint8_t c) { return static_cast<unsigned>(c - '0') < 10; }

// The four blanks of JSON: space, tab, line feed and carriage return.
bool is_blank(std::uint8_t c) {
  constexpr std::uint64_t blanks = (1ULL << ' ') | (1ULL << '\t') | (1ULL << '\n') | (1ULL << '\r');
  return c <= ' ' && ((blanks >> c) & 1) != 0;
}

// The value of a hex digit by its byte; -1 for any other byte.
constexpr std::array<std::int8_t, 256> hex_values = [] {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') {
      table[c] = static_cast<std::int8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      table[c] = static_cast<std::int8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      table[c] = static_cast<std::int8_t>(c - 'A' + 10);
    } else {
      table[c] = -1;
    }
  }
  return table;
}();

int hex_value(std::uint8_t c) { return hex_values[c]; }

// The character a one-letter escape stands for, by the letter after the
// backslash; 0 for any other byte (\u and the faults).
constexpr std::array<char, 256> simple_escapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// Four hex digits at `at` as one UTF-16 unit; the fault's message, or empty.
std::string_view read_hex4(const std::uint8_t*& at, const std::uint8_t* end, std::uint32_t& unit) {
  if (end - at >= 4) {
    const int a = hex_value(at[0]), b = hex_value(at[1]), c = hex_value(at[2]), d = hex_value(at[3]);
    if ((a | b | c | d) < 0) return "invalid unicode escape";
    unit = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    at += 4;
    return {};
  }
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

// Decodes the escape sequence that starts at `at` (its backslash) into `out`,
// which has room for four bytes, setting `length` to the bytes written and moving
// `at` past it; returns the fault's message (see `append_escape`), or empty.
std::string_view decode_escape(const std::uint8_t*& at, const std::uint8_t* end, char* out, std::size_t& length) {
  ++at;  // backslash
  if (at == end) return "truncated json";
  const std::uint8_t letter = *at++;
  if (const char simple = simple_escapes[letter]; simple != 0) {
    out[0] = simple;
    length = 1;
    return {};
  }
  if (letter != 'u') return "invalid string escape";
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
    length = platform::text::encode_utf8(0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00), out);
    return {};
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return "unpaired surrogate";
  length = platform::text::encode_utf8(unit, out);
  return {};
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
    head = static_cast<std::uint8_t>(key[0]) |
           (static_cast<std::uint64_t>(static_cast<std::uint8_t>(key[n / 2])) << 8) |
           (static_cast<std::uint64_t>(static_cast<std::uint8_t>(key[n - 1])) << 16);
  }
  return (head ^ (tail * 0x9E3779B97F4A7C15ULL)) + n * 0xFF51AFD7ED558CCDULL;
}

// Copies `n` bytes; a short text with moves of a fixed size rather than a call.
void copy_bytes(char* out, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(out, from, n);
  } else if (n >= 8) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = from[i];
  }
}

// One of 64 buckets for a print, so that a small object's keys are compared only
// when a new key falls in a bucket an earlier key took.
std::uint64_t print_bucket(std::uint64_t print) { return std::uint64_t{1} << ((print * 0x9E3779B97F4A7C15ULL) >> 58); }

// 10^0 .. 10^8 as integers.
constexpr std::uint64_t powers_of_ten[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000};

// Exact powers of ten: a decimal of at most 2^53 with a power of ten up to 10^22
// is one correctly rounded product or quotient of two exact doubles.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The key of a member read but not yet placed in its object: a view of the
// document (a key without escapes), or a place in the reading's key text.
// Trivial, so that an array of them costs nothing until written.
struct PendingKey {
  const char* in_document;  // null when the key is in the key text
  std::size_t at;           // offset in the key text
  std::size_t size;
};

// Eight (or four) bytes at `p` as one integer.
std::uint64_t load_key_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
std::uint64_t load_key_half(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The two halves of the 128-bit product of `a` and `b`, folded into one.
std::uint64_t fold_product(std::uint64_t a, std::uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// A secret of this process mixed into every key hash, so that no text can be made
// ahead of time whose keys all fall on one slot of the table that finds repeats.
std::uint64_t key_hash_secret() {
  static const std::uint64_t secret = [] {
    std::uint64_t value = 0x9E3779B97F4A7C15ULL;
    std::array<std::uint8_t, 8> bytes{};
    if (platform::random::secure_bytes(bytes)) std::memcpy(&value, bytes.data(), bytes.size());
    return value;
  }();
  return secret;
}

// A hash of every byte of a key under `secret`, sixteen at a time (a shorter key,
// or the last part of a longer one, is covered by two overlapping loads of a
// fixed size).
std::uint64_t key_hash(std::string_view key, std::uint64_t secret) {
  constexpr std::uint64_t k0 = 0xA0761D6478BD642FULL;
  constexpr std::uint64_t k1 = 0xE7037ED1A0B428DBULL;
  constexpr std::uint64_t k2 = 0x8EBC6AF09C88C6E3ULL;
  const std::uint64_t s1 = secret ^ k1;
  const char* p = key.data();
  std::size_t n = key.size();
  std::uint64_t h = secret ^ (n * k2);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n > 16) {
    do {
      h = fold_product(load_key_word(p) ^ s1, load_key_word(p + 8) ^ h);
      p += 16;
      n -= 16;
    } while (n > 16);
    a = load_key_word(p + n - 16);
    b = load_key_word(p + n - 8);
  } else if (n >= 8) {
    a = load_key_word(p);
    b = load_key_word(p + n - 8);
  } else if (n >= 4) {
    a = load_key_half(p);
    b = load_key_half(p + n - 4);
  } else if (n > 0) {
    a = (std::uint64_t{static_cast<std::uint8_t>(p[0])} << 16) |
        (std::uint64_t{static_cast<std::uint8_t>(p[n / 2])} << 8) | static_cast<std::uint8_t>(p[n - 1]);
  }
  return fold_product(fold_product(a ^ s1, b ^ h) ^ k2, key.size() ^ k0);
}

// The values read but not yet placed in their array or object, innermost
// container's last. A value moved into its container leaves a null behind that
// owns nothing, so such a tail is dropped without running destructors; `clear`
// destroys what is still held (after a refusal).
class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() {
    clear();
    release();
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  Value* at(std::size_t index) { return data_ + index; }

  template <typename... Args>
  [[gnu::always_inline]] Value& push(Args&&... args) {
    if (size_ == capacity_) grow();
    Value* slot = std::construct_at(data_ + size_, std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }

  // Forgets the values from `base` on, each of which has been moved from.
  void drop_moved(std::size_t base) { size_ = base; }

  void clear() {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

  void release() {
    if (data_ != nullptr) std::allocator<Value>().deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

  void swap(ValueStack& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  [[gnu::noinline]] void grow() {
    const std::size_t capacity = capacity_ == 0 ? 256 : capacity_ * 2;
    Value* data = std::allocator<Value>().allocate(capacity);
    std::uninitialized_move(data_, data_ + size_, data);  // moves never throw
    if (data_ != nullptr) std::allocator<Value>().deallocate(data_, capacity_);
    data_ = data;
    capacity_ = capacity;
  }

  Value* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What a reading needs besides the values it returns: the values and keys of the
// arrays and objects still open, the keys with escapes of those objects, and the
// text of a string with escapes. Each thread keeps one between readings, which a
// reading takes for its own while it runs, so that it allocates little more than
// the values it hands back; a reading that left more behind than a few ordinary
// documents need gives the memory back.
struct ReadingScratch {
  ValueStack values;
  std::vector<PendingKey> keys;
  std::string key_text;
  std::string text;
  std::vector<std::uint64_t> key_slots;

  void reset() {
    constexpr std::size_t kept_values = 1 << 14;
    constexpr std::size_t kept_text = 1 << 20;
    values.clear();
    keys.clear();
    key_text.clear();
    if (values.capacity() > kept_values) values.release();
    if (keys.capacity() > kept_values) std::vector<PendingKey>().swap(keys);
    if (key_text.capacity() > kept_text) std::string().swap(key_text);
    if (text.capacity() > kept_text) std::string().swap(text);
    if (key_slots.capacity() > kept_values) std::vector<std::uint64_t>().swap(key_slots);
  }
};

ReadingScratch& reading_scratch() {
  thread_local ReadingScratch scratch;
  return scratch;
}

// Reads one document. Each value read is pushed on the value stack; an array or
// object, once closed, takes its elements off the stack, moved once into storage
// of their exact count, and is pushed in their place.
//
// Layout for speed: the reading place is handed from step to step as a pointer
// (null once a fault is met, whose message is then kept), so that it stays in a
// register; scalars are read inline in the loops of arrays and objects, which
// alone recurse; and the common case of each step (a string without escapes, an
// integer, a separator with no blank before it) is tried first, the rest left to
// functions of their own.
class Parser {
 public:
  using Cursor = const std::uint8_t*;

  explicit Parser(std::string_view bytes, const StrictOptions& options = {})
      : begin_(reinterpret_cast<Cursor>(bytes.data())), end_(begin_ + bytes.size()), options_(options) {
    swap_scratch(reading_scratch());
  }
  ~Parser() {
    ReadingScratch& kept = reading_scratch();
    swap_scratch(kept);
    kept.reset();
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool saw_duplicates() const { return duplicates_; }

  std::expected<Value, StrictError> run() {
    Cursor p = skip_whitespace(begin_);
    if (p == end_) return std::unexpected(StrictError(malformed("empty body"), Refusal::syntax));
    p = parse_value(p);
    if (p == nullptr) return std::unexpected(std::move(*error_));
    if (skip_whitespace(p) != end_) {
      return std::unexpected(StrictError(malformed("trailing data"), Refusal::trailing_data));
    }
    Value value(std::move(*values_.at(0)));
    values_.drop_moved(0);
    return value;
  }

 private:
  void swap_scratch(ReadingScratch& scratch) noexcept {
    values_.swap(scratch.values);
    keys_.swap(scratch.keys);
    key_text_.swap(scratch.key_text);
    text_.swap(scratch.text);
    key_slots_.swap(scratch.key_slots);
  }

  [[gnu::cold, gnu::noinline]] Cursor fail(std::string_view message, Refusal refusal = Refusal::syntax) {
    error_.emplace(malformed(message), refusal);
    return nullptr;
  }

  [[gnu::cold, gnu::noinline]] Cursor fail_nesting(std::string_view message) {
    error_.emplace(ContractError(error::RefusalCode::LimitExceeded, message), Refusal::nesting);
    return nullptr;
  }

  Cursor skip_whitespace(Cursor p) const {
    while (p != end_ && is_blank(*p)) ++p;
    return p;
  }

  // The value that starts at `p`, pushed; the place after it.
  [[gnu::always_inline]] Cursor parse_value(Cursor p) {
    if (p == end_) return fail("truncated json");
    switch (*p) {
      case '"': {
        std::string_view text;
        bool escaped;
        p = parse_string(p, text, escaped);
        if (p == nullptr) return nullptr;
        if (discarding()) {
          push_null();  // checked, read as null
        } else {
          push_string(text);
        }
        return p;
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
      case '9': return parse_number(p);
      case '[': return parse_array(p);
      case '{': return parse_object(p);
      case 't':
        p = literal(p, "true");
        if (p != nullptr) push_boolean(true);
        return p;
      case 'f':
        p = literal(p, "false");
        if (p != nullptr) push_boolean(false);
        return p;
      case 'n':
        p = literal(p, "null");
        if (p != nullptr) push_null();
        return p;
      default: return fail("unexpected byte");
    }
  }

  template <std::size_t N>
  [[gnu::always_inline]] Cursor literal(Cursor p, const char (&word)[N]) {
    constexpr std::size_t length = N - 1;
    if (static_cast<std::size_t>(end_ - p) >= length && std::memcmp(p, word, length) == 0) return p + length;
    return literal_fault(p, word);
  }

  // A literal cut short or misspelt: the first byte that differs decides.
  [[gnu::cold, gnu::noinline]] Cursor literal_fault(Cursor p, std::string_view word) {
    for (const char c : word) {
      if (p == end_) return fail("truncated json");
      if (*p != static_cast<std::uint8_t>(c)) return fail("invalid literal");
      ++p;
    }
    return p;
  }

  bool enter() {
    if (++depth_ > options_.max_depth) {
      fail_nesting(options_.max_depth == max_depth ? "json nesting exceeds 64" : "json nesting too deep");
      return false;
    }
    return true;
  }

  // Below the kept depth a container is checked and read as null.
  bool discarding() const { return depth_ > options_.keep_depth; }

  // Reads the elements of an array or the members of an object with `read_one`,
  // from the first one (at `p`) to the closing byte `close`; the place after that
  // byte, or null at a fault.
  template <typename ReadOne>
  [[gnu::always_inline]] Cursor read_items(Cursor p, std::uint8_t close, std::string_view not_separated,
                                           const ReadOne& read_one) {
    for (;;) {
      p = read_one(p);
      if (p == nullptr) return nullptr;
      if (p == end_ || *p != ',') {
        p = skip_whitespace(p);
        if (p == end_) return fail("truncated json");
        if (*p == close) return p + 1;
        if (*p != ',') return fail(not_separated);
      }
      p = skip_whitespace(p + 1);
    }
  }

  [[gnu::noinline]] Cursor parse_array(Cursor p) {
    if (!enter()) return nullptr;
    const std::size_t base = values_.size();
    p = skip_whitespace(p + 1);
    if (p == end_) return fail("truncated json");
    if (*p == ']') {
      ++p;
    } else {
      p = read_items(p, ']', "array element was not comma-separated", [this](Cursor at) { return parse_value(at); });
      if (p == nullptr) return nullptr;
    }
    if (discarding()) {
      close_discarded(base);
    } else {
      close_array(base);
    }
    --depth_;
    return p;
  }

  [[gnu::noinline]] Cursor parse_object(Cursor p) {
    if (!enter()) return nullptr;
    const std::size_t base = values_.size();
    const std::size_t key_base = keys_.size();
    const std::size_t key_text_base = key_text_.size();
    std::size_t count = 0;  // members read
    KeyCheck check;
    p = skip_whitespace(p + 1);
    if (p != end_ && *p == '}') {
      ++p;
    } else {
      p = read_items(p, '}', "object entry was not comma-separated",
                     [&](Cursor at) { return parse_member(at, count++, check); });
      if (p == nullptr) return fault_in_object(key_base);
    }
    if (count > linear_key_limit && keys_repeat(keys_.data() + key_base, count) && !duplicate_key()) {
      keys_.resize(key_base);
      return nullptr;
    }
    if (discarding()) {
      close_discarded(base);
    } else {
      close_object(base, count <= linear_key_limit ? check.keys : keys_.data() + key_base);
    }
    keys_.resize(key_base);
    key_text_.resize(key_text_base);
    --depth_;
    return p;
  }

  // The members read, in order, as an object's storage is built from them: each
  // one's key text and its value, moved.
  class MemberSource {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<std::string_view, Value&&>;
    using reference = value_type;
    using pointer = void;
    using difference_type = std::ptrdiff_t;

    MemberSource(const Parser* parser, const PendingKey* key, Value* value)
        : parser_(parser), key_(key), value_(value) {}
    reference operator*() const { return {parser_->key_of(*key_), std::move(*value_)}; }
    MemberSource& operator++() {
      ++key_;
      ++value_;
      return *this;
    }
    MemberSource operator++(int) {
      MemberSource before = *this;
      ++*this;
      return before;
    }
    bool operator==(const MemberSource& other) const { return value_ == other.value_; }

   private:
    const Parser* parser_;
    const PendingKey* key_;
    Value* value_;
  };

  // Moves the members read from the stacks into their object, pushed in their
  // place: their values from `base` on, their keys at `keys`. Each key's text is
  // copied once, straight into its place.
  [[gnu::noinline, gnu::flatten]] void close_object(std::size_t base, const PendingKey* keys) {
    const std::size_t count = values_.size() - base;
    Members members(MemberSource(this, keys, values_.at(base)),
                    MemberSource(this, keys + count, values_.at(base + count)));
    values_.drop_moved(base);
    static_cast<Members&>(*values_.push(Value::value_t::object).get_ptr<Object*>()) = std::move(members);
  }

  // Moves the elements read from the stack into their array, pushed in their place.
  [[gnu::noinline, gnu::flatten]] void close_array(std::size_t base) {
    Array elements(std::make_move_iterator(values_.at(base)), std::make_move_iterator(values_.at(values_.size())));
    values_.drop_moved(base);
    *values_.push(Value::value_t::array).get_ptr<Array*>() = std::move(elements);
  }

  // A container below the kept depth: what was read inside it goes, a null stays.
  void close_discarded(std::size_t base) {
    while (values_.size() > base) {
      std::destroy_at(values_.at(values_.size() - 1));
      values_.drop_moved(values_.size() - 1);
    }
    values_.push();
  }

  // What an object remembers of its keys: its first keys themselves, their prints
  // and the buckets these fall in; from the first key beyond them on, all its keys
  // are on the key stack, checked for repeats when the object closes.
  struct KeyCheck {
    PendingKey keys[linear_key_limit];
    std::uint64_t prints[linear_key_limit];
    std::uint64_t buckets = 0;
  };

  // Member `count` of an object, from its key at `p` to the end of its value.
  [[gnu::always_inline]] Cursor parse_member(Cursor p, std::size_t count, KeyCheck& check) {
    // Text that ends where a key is due (after `{` or a comma) was cut off.
    if (p == end_) return fail("truncated json");
    if (*p != '"') return fail("object key is not a string");
    p = parse_key(p, count, check);
    if (p == nullptr) return nullptr;
    if (p == end_ || *p != ':') {
      p = skip_whitespace(p);
      if (p == end_) return fail("truncated json");
      if (*p != ':') return fail("object entry is missing a colon");
    }
    return parse_value(skip_whitespace(p + 1));
  }

  // Reads the key at `p` of member `count` of an object and notes it: one of its
  // first keys is checked against the keys before it at once, a later one is put
  // on the key stack.
  [[gnu::always_inline]] Cursor parse_key(Cursor p, std::size_t count, KeyCheck& check) {
    std::string_view key;
    bool escaped;
    p = parse_string(p, key, escaped);
    if (p == nullptr) return nullptr;
    PendingKey pending{key.data(), 0, key.size()};
    if (escaped) {
      pending.in_document = nullptr;
      pending.at = key_text_.size();
      key_text_.append(key);
    }
    if (count < linear_key_limit) {
      check.keys[count] = pending;
      // Keys are told apart by their prints first; only equal prints compare texts.
      const std::uint64_t print = key_print(key);
      const std::uint64_t bucket = print_bucket(print);
      if ((check.buckets & bucket) != 0 && repeats_print(check, count, print, key) && !duplicate_key()) return nullptr;
      check.buckets |= bucket;
      check.prints[count] = print;
      return p;
    }
    if (count == linear_key_limit) keys_.insert(keys_.end(), check.keys, check.keys + linear_key_limit);
    keys_.push_back(pending);
    return p;
  }

  // Whether one of the first `count` keys has the print and text of `key`.
  [[gnu::noinline]] bool repeats_print(const KeyCheck& check, std::size_t count, std::uint64_t print,
                                       std::string_view key) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (check.prints[i] == print && key_of(check.keys[i]) == key) return true;
    }
    return false;
  }

  // Whether two of the `n` keys at `keys` are equal, found through a table of
  // slots at least twice their count: each slot one word, the low half of its
  // key's hash over the key's index plus one (0 is an empty slot), the first slot
  // of a key given by the top bits of its hash. The keys are hashed and their
  // first slots fetched a few keys ahead of being placed, so that the keys of a
  // large object do not each wait on memory.
  [[gnu::noinline]] bool keys_repeat(const PendingKey* keys, std::size_t n) {
    unsigned bits = 6;
    while ((std::size_t{1} << bits) < 2 * n) ++bits;
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    const unsigned shift = 64 - bits;
    key_slots_.assign(mask + 1, 0);
    std::uint64_t* const slots = key_slots_.data();
    constexpr std::size_t ahead = 8;  // a power of two
    std::uint64_t hashes[ahead];
    const std::uint64_t secret = key_hash_secret();
    const auto fetch = [&](std::size_t i) {
      hashes[i % ahead] = key_hash(key_of(keys[i]), secret);
      __builtin_prefetch(slots + (hashes[i % ahead] >> shift), 1);
    };
    for (std::size_t i = 0; i < std::min(ahead, n); ++i) fetch(i);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t hash = hashes[i % ahead];
      if (i + ahead < n) fetch(i + ahead);
      const std::uint64_t tag = hash & 0xFFFFFFFFULL;
      for (std::size_t at = hash >> shift;; at = (at + 1) & mask) {
        const std::uint64_t slot = slots[at];
        if (slot == 0) {
          slots[at] = (tag << 32) | (i + 1);
          break;
        }
        if ((slot >> 32) == tag && key_of(keys[(slot & 0xFFFFFFFFULL) - 1]) == key_of(keys[i])) return true;
      }
    }
    return false;
  }

  // A fault met inside an object: a repeat among the keys read before it, which
  // the object has not checked yet, comes first in reading order and so decides
  // the message. The object's keys leave the key stack, so that an outer object
  // finds its own on top.
  [[gnu::cold, gnu::noinline]] Cursor fault_in_object(std::size_t key_base) {
    const std::size_t n = keys_.size() - key_base;
    if (n > 0 && !options_.keep_duplicates && keys_repeat(keys_.data() + key_base, n)) {
      fail("duplicate object key", Refusal::duplicate_key);
    }
    keys_.resize(key_base);
    return nullptr;
  }

  std::string_view key_of(const PendingKey& key) const {
    if (key.in_document != nullptr) return {key.in_document, key.size};
    return std::string_view(key_text_).substr(key.at, key.size);
  }

  // A key met twice: refused, or noted and kept when the caller asked for that.
  bool duplicate_key() {
    if (!options_.keep_duplicates) {
      fail("duplicate object key", Refusal::duplicate_key);
      return false;
    }
    duplicates_ = true;
    return true;
  }

  // The values pushed, each built in one piece where it stays: the helpers are
  // flattened so that the value's constructor is folded for its one kind rather
  // than called.
  [[gnu::noinline, gnu::flatten]] void push_string(std::string_view text) {
    // The operation ignores the size it is handed: libstdc++ 12 hands over the
    // grown capacity instead when the text does not fit the string's own buffer.
    values_.push(Value::value_t::string)
        .get_ptr<Value::string_t*>()
        ->resize_and_overwrite(text.size(), [text](char* out, std::size_t) {
          copy_bytes(out, text.data(), text.size());
          return text.size();
        });
  }
  [[gnu::flatten]] void push_null() { values_.push(); }
  [[gnu::flatten]] void push_boolean(bool value) { values_.push(value); }
  [[gnu::flatten]] void push_unsigned(std::uint64_t value) { values_.push(value); }
  [[gnu::flatten]] void push_signed(std::int64_t value) { values_.push(value); }
  [[gnu::flatten]] void push_float(double value) { values_.push(value); }

  // Adds the run of digits at `p` to `value` (ten times per digit) and returns its
  // end; up to eight digits at a time while the text has eight bytes left.
  // `value` wraps beyond 19 digits, which callers count.
  [[gnu::always_inline]] Cursor read_digits(Cursor p, std::uint64_t& value) const {
    std::uint64_t v = value;
    while (end_ - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A digit byte is 0x30..0x39: its high half is 3, and adding 6 carries none
      // out of it. (A carry out of a byte that is no digit reaches only the bytes
      // after it, which are not read.)
      const std::uint64_t misfits =
          ((word & 0xF0F0F0F0F0F0F0F0ULL) | (((word + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ^
          0x3333333333333333ULL;
      const unsigned digits = misfits == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(misfits)) / 8;
      if (digits == 0) break;
      // The digits moved to the top (the first digit is the lowest byte, the bytes
      // shifted in are leading zeros), then combined in pairs, fours and eights.
      std::uint64_t d = (word - 0x3030303030303030ULL) << (64 - 8 * digits);
      d = d * 10 + (d >> 8);
      d = (((d & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
           (((d >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
          32;
      v = v * powers_of_ten[digits] + (d & 0xFFFFFFFFULL);
      p += digits;
      if (digits < 8) {
        value = v;
        return p;
      }
    }
    while (p != end_ && is_digit(*p)) {
      v = v * 10 + (*p - '0');
      ++p;
    }
    value = v;
    return p;
  }

  // A number: an integer in the safe range is read here at once; the rest of the
  // grammar and the floats go on in `parse_number_rest`.
  [[gnu::always_inline]] Cursor parse_number(Cursor start) {
    Cursor p = start;
    const bool negative = *p == '-';
    if (negative) {
      ++p;
      if (p == end_) return fail("truncated json");
    }
    // The digits, integer part and fraction alike, as one integer (exact while
    // there are at most 19 of them).
    const Cursor digits = p;
    std::uint64_t mantissa = 0;
    if (*p == '0') {
      ++p;
    } else if (is_digit(*p)) {
      p = read_digits(p, mantissa);
    } else {
      return fail("invalid number");
    }
    // (No leading zeros, so more than 16 digits is always beyond 2^53 - 1.)
    if ((p == end_ || (*p != '.' && *p != 'e' && *p != 'E')) && !options_.wide_integers &&
        mantissa <= max_safe_integer && p - digits <= 16) {
      if (negative && mantissa != 0) {
        push_signed(-static_cast<std::int64_t>(mantissa));
      } else {
        push_unsigned(mantissa);
      }
      return p;
    }
    return parse_number_rest(start, digits, p, negative, mantissa);
  }

  // A number whose integer part ends at `p`, which the fast case above did not
  // take: `mantissa` holds the integer part's digits.
  [[gnu::noinline]] Cursor parse_number_rest(Cursor start, Cursor digits, Cursor p, bool negative,
                                             std::uint64_t mantissa) {
    const std::size_t integer_digits = static_cast<std::size_t>(p - digits);
    if (p == end_ || (*p != '.' && *p != 'e' && *p != 'E')) {
      if (!options_.wide_integers) return fail("integer outside the safe range");
      return wide_integer(digits, p, negative) ? p : read_float(start, p);
    }
    std::size_t fraction_digits = 0;
    if (*p == '.') {
      ++p;
      if (p == end_ || !is_digit(*p)) return fail("invalid fraction");
      const Cursor first = p;
      p = read_digits(p, mantissa);
      fraction_digits = static_cast<std::size_t>(p - first);
    }
    std::int64_t exponent = 0;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      bool exponent_negative = false;
      if (p != end_ && (*p == '+' || *p == '-')) {
        exponent_negative = *p == '-';
        ++p;
      }
      if (p == end_ || !is_digit(*p)) return fail("invalid exponent");
      do {
        if (exponent < 1'000'000) exponent = exponent * 10 + (*p - '0');  // far beyond any finite double
        ++p;
      } while (p != end_ && is_digit(*p));
      if (exponent_negative) exponent = -exponent;
    }
    const std::int64_t scale = exponent - static_cast<std::int64_t>(fraction_digits);
    if (integer_digits + fraction_digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      double value = static_cast<double>(mantissa);
      value = scale < 0 ? value / exact_powers_of_ten[-scale] : value * exact_powers_of_ten[scale];
      push_float(negative ? -value : value);
      return p;
    }
    return read_float(start, p);
  }

  // Integer text as a 64-bit integer of either sign, or false when it fits
  // neither (the caller then reads it as a float).
  bool wide_integer(Cursor digits, Cursor end, bool negative) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    for (Cursor d = digits; d != end; ++d) {
      const std::uint64_t digit = *d - '0';
      if (magnitude > (max - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (!negative || magnitude == 0) {
      push_unsigned(magnitude);
      return true;
    }
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    if (magnitude > min_magnitude) return false;
    push_signed(magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude));
    return true;
  }

  // The number text from `start` to `end` as the nearest double.
  Cursor read_float(Cursor start, Cursor end) {
    double d = 0;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(end);
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range || ptr != last) {
      // Overflow or underflow: strtod tells the two apart (infinity against a
      // zero or subnormal result).
      std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(d)) return fail("non-finite number");
    push_float(d);
    return end;
  }

  // Reads the string whose opening quote is at `p` and returns the place after
  // it: `text` is its bytes in the document when it holds no escape, else
  // (`escaped`) its unescaped text in the scratch, valid until the next string is
  // read.
  [[gnu::always_inline]] Cursor parse_string(Cursor p, std::string_view& text, bool& escaped) {
    const Cursor start = p + 1;
    escaped = false;
#ifdef __SSE2__
    // Most strings are plain: their closing quote is the first stop.
    for (Cursor at = start; end_ - at >= 16; at += 16) {
      const unsigned mask = stops_in(at);
      if (mask == 0) continue;
      const Cursor stop = at + __builtin_ctz(mask);
      if (*stop != '"') break;
      text = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start));
      return stop + 1;
    }
#endif
    p = parse_string_rest(start);
    text = string_text_;
    escaped = string_escaped_;
    return p;
  }

  // The string whose text starts at `start`, read byte by byte where it needs;
  // its text and whether it had escapes are left in `string_text_` and
  // `string_escaped_`.
  [[gnu::noinline]] Cursor parse_string_rest(Cursor start) {
    Cursor p = start;
    for (;;) {
      p = plain_run_end(p);
      if (p == end_) return fail("truncated json");
      const std::uint8_t c = *p;
      if (c == '"') {
        string_text_ = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        string_escaped_ = false;
        return p + 1;
      }
      if (c == '\\') {
        string_escaped_ = true;
        return parse_escaped_string(start, p);
      }
      if (c < 0x20) return fail("raw control character in string");
      p = skip_utf8(p);
      if (p == nullptr) return nullptr;
    }
  }

  // The rest of a string from its first escape (at `p`) on, its bytes from
  // `start` unescaped into the scratch text (and `string_text_`). The text's size is its room, grown
  // ahead of each write and never cut, so that bytes go in through a plain
  // pointer; plain runs are copied sixteen bytes at a time as they are scanned.
  Cursor parse_escaped_string(Cursor start, Cursor p) {
    std::size_t used = static_cast<std::size_t>(p - start);
    std::memcpy(room(0, used), start, used);
    for (;;) {
      const std::uint8_t c = *p;
      if (c == '"') {
        string_text_ = std::string_view(text_.data(), used);
        return p + 1;
      }
      if (c == '\\') {
        const char simple = end_ - p >= 2 ? simple_escapes[p[1]] : 0;
        if (simple != 0) {
          *room(used, 1) = simple;
          ++used;
          p += 2;
        } else {
          std::size_t length = 0;
          const std::string_view fault = decode_escape(p, end_, room(used, 4), length);
          if (!fault.empty()) return fail(fault);
          used += length;
        }
      } else if (c < 0x20) {
        return fail("raw control character in string");
      } else {
        const Cursor sequence = p;
        p = skip_utf8(p);
        if (p == nullptr) return nullptr;
        std::memcpy(room(used, 4), sequence, static_cast<std::size_t>(p - sequence));
        used += static_cast<std::size_t>(p - sequence);
      }
      p = copy_plain_run(p, used);
      if (p == end_) return fail("truncated json");
    }
  }

  // Copies the run of plain string bytes at `p` to the scratch text after its
  // first `used` bytes (counted in) and returns the run's end.
  Cursor copy_plain_run(Cursor p, std::size_t& used) {
#ifdef __SSE2__
    while (end_ - p >= 16) {
      char* to = room(used, 16);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
      const unsigned mask = stops_of(bytes);
      if (mask != 0) {
        const unsigned run = static_cast<unsigned>(__builtin_ctz(mask));
        used += run;
        return p + run;
      }
      used += 16;
      p += 16;
    }
#endif
    const Cursor run = plain_run_end(p);
    const std::size_t n = static_cast<std::size_t>(run - p);
    std::memcpy(room(used, n), p, n);
    used += n;
    return run;
  }

  // The place for `n` more bytes after the first `used` of the scratch text.
  char* room(std::size_t used, std::size_t n) {
    if (text_.size() - used < n) text_.resize(std::max(2 * text_.size(), used + n + 64));
    return text_.data() + used;
  }

  // Checks the UTF-8 sequence whose lead byte (0x80 or more) is at `p` and returns
  // the place after it: the lead byte's form gives the sequence's length, each
  // following byte must be a continuation byte, and the whole must be well-formed
  // (no overlong form, no surrogate, nothing above U+10FFFF).
  Cursor skip_utf8(Cursor p) {
    const std::uint8_t lead = *p;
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
      if (p + i == end_) return fail("truncated json");
      if ((p[i] & 0xC0) != 0x80) return fail("invalid utf-8");
    }
    const std::string_view sequence(reinterpret_cast<const char*>(p), need);
    if (platform::text::utf8_sequence_length(sequence) != need) return fail("invalid utf-8");
    return p + need;
  }

#ifdef __SSE2__
  // The bytes among the sixteen at `at` that end a plain run, as a bit mask.
  static unsigned stops_in(Cursor at) { return stops_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))); }

  // The same for sixteen bytes loaded: a signed byte below 0x20 is a control
  // character or a byte of 0x80 or more.
  static unsigned stops_of(__m128i bytes) {
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    const __m128i stops = _mm_or_si128(_mm_or_si128(quote, backslash), _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
  }
#endif

  // The end of the run of plain string bytes (printable ASCII but the double quote
  // and the backslash) that starts at `at`.
  Cursor plain_run_end(Cursor at) const {
#ifdef __SSE2__
    while (end_ - at >= 16) {
      const unsigned mask = stops_in(at);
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

  const Cursor begin_;
  const Cursor end_;
  const StrictOptions options_;
  bool duplicates_ = false;
  std::size_t depth_ = 0;
  std::optional<StrictError> error_;
  // The thread's scratch, held while the reading runs.
  ValueStack values_;
  std::vector<PendingKey> keys_;
  std::string key_text_;
  std::string text_;
  std::vector<std::uint64_t> key_slots_;
  // What the slow path of `parse_string` read.
  std::string_view string_text_;
  bool string_escaped_ = false;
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
    case Value::value_t::discarded: out += "null"; return true;
    case Value::value_t::boolean: out += value.get_ref<const Value::boolean_t&>() ? "true" : "false"; return true;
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
    case Value::value_t::string: push_string(out, value.get_ref<const Value::string_t&>()); return true;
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
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto* a, const auto* b) { return utf16_cmp(a->first, b->first) < 0; });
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

std::string_view append_escape(const std::uint8_t*& at, const std::uint8_t* end, std::string& out) {
  char bytes[4];
  std::size_t length = 0;
  const std::string_view fault = decode_escape(at, end, bytes, length);
  if (fault.empty()) out.append(bytes, length);
  return fault;
}

std::expected<Value, ContractError> parse_strict_bounded(std::string_view bytes, std::size_t ceiling) {
  StrictOptions options;
  options.ceiling = ceiling;
  return parse_strict_with(bytes, options);
}

std::expected<Value, ContractError> parse_strict(std::string_view bytes) {
  return parse_strict_bounded(bytes, default_ceiling);
}

std::expected<Value, StrictError> parse_strict_with(std::string_view bytes, const StrictOptions& options,
                                                    bool* duplicates) {
  if (duplicates != nullptr) *duplicates = false;
  if (bytes.size() > options.ceiling) {
    return std::unexpected(
        StrictError(ContractError(error::RefusalCode::LimitExceeded, "body exceeds the configured byte ceiling"),
                    Refusal::ceiling));
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::unexpected(StrictError(malformed("leading byte order mark"), Refusal::syntax));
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

std::string digest_bytes(std::span<const std::uint8_t> bytes) { return platform::digest::Sha256::of(bytes).prefixed(); }

std::string digest_bytes(std::string_view bytes) { return platform::digest::Sha256::of(bytes).prefixed(); }

std::expected<std::string, ContractError> digest_value(const Value& value) {
  auto bytes = jcs(value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return digest_bytes(*bytes);
}

// The program's one JSON value equality, named here for the readers that compare
// documents they read with the strict reader.
bool equal(const Value& left, const Value& right) { return platform::json::same_value(left, right); }

}  // namespace nostr::contracts::json
