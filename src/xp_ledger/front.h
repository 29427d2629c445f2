#pragma once
// The front-matter reader of knowledge entry files: a Markdown file that opens with
// a header of keys and values between two "---" lines.
//
// `split` separates the header from the body; `parse` reads the header's small
// YAML subset into an ordered tree of texts, lists of texts and nested maps. Every
// value is text: no numbers, booleans, anchors, flow maps, escapes or multi-line
// plain values. The layout rules are strict and the first fault ends the parse
// with one message ("line 3: unexpected indentation"); there are no partial
// results. Line numbers count the header's lines from 1 (the line after the
// opening "---").
//
// Indentation is the number of bytes of a line's leading Unicode white space; a
// tab counts as one byte, like a blank.
//
// Pure functions over text held in memory; any thread may call them. Time is
// linear in the header, and nesting depth is bounded (a header that nests maps
// deeper than `max_depth` levels is refused), so no input can exhaust the stack.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace xp_ledger::front {

struct Member;
// A map: its members in file order; keys are unique within one map.
using Map = std::vector<Member>;
using List = std::vector<std::string>;

// A parsed value: a text, a list of texts, or a nested map (in this order).
class Value {
 public:
  enum class Kind { Scalar, List, Map };

  // The special members are defined below, once `Member` is complete.
  Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value scalar(std::string text);
  static Value list(List items);
  static Value map(Map members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  // The held text, list or map; none when the value is of another kind.
  const std::string* as_scalar() const { return std::get_if<std::string>(&data_); }
  const List* as_list() const { return std::get_if<List>(&data_); }
  const Map* as_map() const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::string, List, Map> data_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(const Value& other) = default;
inline Value::Value(Value&& other) noexcept = default;
inline Value& Value::operator=(const Value& other) = default;
inline Value& Value::operator=(Value&& other) noexcept = default;
inline Value::~Value() = default;
inline Value Value::scalar(std::string text) {
  Value value;
  value.data_ = std::move(text);
  return value;
}
inline Value Value::list(List items) {
  Value value;
  value.data_ = std::move(items);
  return value;
}
inline Value Value::map(Map members) {
  Value value;
  value.data_ = std::move(members);
  return value;
}
inline const Map* Value::as_map() const { return std::get_if<Map>(&data_); }

// The member of `map` named `key` (exact comparison), or none.
const Value* find(const Map& map, std::string_view key);

// The deepest nesting of maps a header may have.
inline constexpr std::size_t max_depth = 200;

struct Split {
  std::string_view header;  // from after the opening line to the closing line, its line feed included
  std::string_view body;    // everything after the closing line
};

// Separates the header from the body. Both are slices of `text`, untrimmed.
// "the file doesn't start with a --- line" / "the front matter has no closing --- line".
std::expected<Split, std::string> split(std::string_view text);

// Reads the header into its top-level map.
std::expected<Map, std::string> parse(std::string_view header);

// One inline text value: the text between a leading pair of double quotes or of
// apostrophes, else the text cut at the first " #" with trailing white space
// removed. Nothing is interpreted.
std::string scalar(std::string_view text);

}  // namespace xp_ledger::front
