/*
 * Reads JSON text into ordered values and words its errors with a line and column. read_text sets
 * up a Builder and lets the library's parser drive it, through sax_read or directly when the
 * caller needs to know where the value ended. The Builder places each reported value into a
 * growing tree and keeps flags for depth and duplicates, which read_text turns into a value or a
 * TextError once parsing stops. read_record_text adds its own check of what follows the value.
 * nesting_within and fold_duplicates work on values already built.
 */
#include "platform/json_reader.h"
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/record.h"
#include "platform/text.h"

namespace platform::json {
namespace {

using Json = nlohmann::ordered_json;
using Members = Json::object_t::Container;

// Objects with more members than this find an earlier equal key through a hash
// table instead of comparing with every member, so that reading stays linear.
constexpr std::size_t linear_key_limit = 16;

// Builds the value in place as the parser reports it. While a nested value is
// open its parent gains no member, so the pointers on the stack stay valid.
class Builder final : public Sax {
 public:
  // Keeps views of the text and of the wanted names, not copies, so both must outlive the builder.
  Builder(std::string_view text, bool keep_duplicates, std::size_t max_depth,
          std::span<const std::string_view> only_members, bool negative_zero_float = false)
      : text_(text),
        keep_duplicates_(keep_duplicates),
        negative_zero_float_(negative_zero_float),
        max_depth_(max_depth),
        only_members_(only_members) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  // The library reports "0" as unsigned, so a signed zero can only be "-0".
  bool number_integer(Json::number_integer_t v) override {
    if (v == 0 && negative_zero_float_) return put(Json(-0.0));
    return put(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) override { return put(Json(v)); }
  bool string(Json::string_t& v) override { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) override { return false; }  // never produced by the text reader

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Chooses where the value that follows will go: `slot_` is left pointing at a new or an earlier
  // member, or `skip_next_` marks the value to be dropped. Names inside a dropped container are
  // ignored.
  bool key(Json::string_t& name) override {
    if (skipped_ > 0) return true;
    // One open frame means the outermost object, so the filter leaves nested objects whole and
    // does nothing when the text's value is an array. A dropped member returns before the search
    // below, so its repeats do not set `duplicates_`.
    if (!only_members_.empty() && frames_.size() == 1 && !wanted(name)) {
      skip_next_ = true;
      return true;
    }
    Frame& frame = frames_.back();
    auto& members = static_cast<Members&>(frame.value->get_ref<Json::object_t&>());
    std::size_t found = members.size();
    if (frame.index) {
      if (auto it = frame.index->find(name); it != frame.index->end()) found = it->second;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) {
          found = i;
          break;
        }
      }
    }
    if (found != members.size()) {
      duplicates_ = true;
      if (!keep_duplicates_) {
        // The next value overwrites the earlier one where it stands: {"a":1,"b":2,"a":3} becomes
        // {"a":3,"b":2}.
        slot_ = &members[found].second;
        return true;
      }
    }
    const bool added = found == members.size();  // not a kept duplicate, which is indexed already
    // The name has to be copied into the index before the next statement moves it away.
    if (added && frame.index) frame.index->emplace(name, found);
    members.emplace_back(std::move(name), Json());
    // With a limit of 16, the index is built when a new key brings the object to 17 members or
    // more. emplace ignores a key already present, so with kept duplicates the index still gives
    // the first position of each key.
    if (added && !frame.index && members.size() > linear_key_limit) {
      frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
    }
    // This pointer is good until the object gains another member. That is long enough, because the
    // value arrives before the next key of the same object, and a nested container is placed here
    // before its own keys move `slot_`.
    slot_ = &members.back().second;
    return true;
  }

  // Called for syntax errors and for numbers out of range. Returning false ends the parse, and the
  // position and message wait here for read_text to collect.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    position_ = position;
    message_ = syntax_message(ex, text_, position);
    return false;
  }

  Json take() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }
  bool duplicates() const { return duplicates_; }
  std::size_t position() const { return position_; }
  std::string take_message() { return std::move(message_); }

 private:
  // One open container. `value` points into the tree under `root_` and owns nothing; `index` stays
  // null for arrays and for objects small enough to scan.
  struct Frame {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  // Stores a value as the root, as the next array item, or in the slot that key() chose, and
  // returns its final address so that open() can push a frame for it.
  Json* place(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *frames_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool wanted(std::string_view name) const {
    for (std::string_view w : only_members_) {
      if (w == name) return true;
    }
    return false;
  }

  // A scalar that belongs to a dropped member uses up `skip_next_`; without the reset, the
  // following member would be lost as well.
  bool put(Json&& v) {
    if (skipped_ > 0 || skip_next_) {
      skip_next_ = false;
      return true;
    }
    place(std::move(v));
    return true;
  }

  bool open(Json::value_t kind) {
    // Dropped containers count towards the depth too, so the limit does not depend on which
    // members are wanted. With a limit of 2, "[[" is accepted and a third bracket finds 2 >= 2 and
    // stops the parse.
    if (frames_.size() + skipped_ >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    if (skipped_ > 0 || skip_next_) {
      skip_next_ = false;
      // From here the whole container is only counted: open() and close() move `skipped_` up and
      // down until it returns to zero, and no frame is pushed.
      ++skipped_;
      return true;
    }
    Json* value = place(Json(kind));
    frames_.push_back({value, nullptr});
    return true;
  }

  bool close() {
    // Dropped containers lie inside every open frame, so they close first.
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  std::string_view text_;
  bool keep_duplicates_;
  bool negative_zero_float_;
  std::size_t max_depth_;
  std::span<const std::string_view> only_members_;
  // Containers open inside a member that is being dropped, and whether the next
  // value belongs to such a member.
  std::size_t skipped_ = 0;
  bool skip_next_ = false;
  std::string message_;
  Json root_;
  std::vector<Frame> frames_;
  // Read by place() only when the innermost frame is an object; array items are appended without
  // it.
  Json* slot_ = nullptr;
  bool too_deep_ = false;
  bool duplicates_ = false;
  std::size_t position_ = 0;
};

// An input iterator over the text that records how far the reader has taken it.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  // Points to a variable outside the iterator, because the parser works on copies: they all
  // advance the same mark, and the caller can read it afterwards.
  const char** furthest;

  reference operator*() const { return *at; }
  TrackingIterator& operator++() {
    ++at;
    if (at > *furthest) *furthest = at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

// Reports a fault the library does not see as its own syntax error would be
// reported, at byte `index` of `text`.
bool report_text_fault(Sax& sax, std::string_view text, std::size_t index, std::string_view what) {
  const std::string_view before = text.substr(0, index);
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  nlohmann::detail::position_t position;
  position.chars_read_total = index + 1;
  position.chars_read_current_line = index - line_start + 1;
  position.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto error = nlohmann::detail::parse_error::create(
      101, position, fmt::format("syntax error while parsing value - {}", what), nullptr);
  sax.parse_error(index + 1, std::string(text.substr(index, 1)), error);
  return false;
}

// The offset of the bracket that opens level `max_depth` + 1 of `text`, or the
// text's size when none does: where a reader bounded at `max_depth` stops.
std::size_t first_too_deep(std::string_view text, std::size_t max_depth) {
  // Counts brackets outside strings without checking syntax, which is enough because the parser
  // has already accepted the text up to the bracket sought. With a limit of 1, the text ["[",[
  // yields offset 5: the bracket inside the string is passed over.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

bool sax_read(std::string_view text, Sax& sax, bool refuse_bom, bool whole) {
  if (refuse_bom && text.starts_with("\xEF\xBB\xBF")) return report_text_fault(sax, text, 0, "leading byte order mark");
  // `whole` is the library's strict flag, which makes anything but white space after the value an
  // error; the last argument keeps comments from being accepted.
  if (!Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, whole, false)) return false;
  if (!whole) return true;
  // A NUL inside the value fails the parse above (in a string it is a raw control
  // character, elsewhere the library's end of input), so a NUL found now follows it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return report_text_fault(sax, text, nul, "unexpected NUL byte; expected end of input");
  }
  return true;
}

std::string at_end_of(std::string message, std::string_view text, std::size_t end) {
  const std::string_view before = text.substr(0, std::min(end, text.size()));
  const auto feed = before.rfind('\n');
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t column = feed == std::string_view::npos ? before.size() : before.size() - feed - 1;
  return record::at_position(std::move(message), line, column);
}

std::string syntax_message(const nlohmann::detail::exception& error, std::string_view text, std::size_t position) {
  // The library numbers its errors by kind: 101 to 199 are parse errors, which say
  // where they were; 406 is a number too large for a double.
  constexpr int first_parse_error = 101, last_parse_error = 199, number_overflow = 406;
  std::string_view what = error.what();
  if (error.id >= first_parse_error && error.id <= last_parse_error) return syntax_message(what);
  // Another error names its kind in brackets first, and says nothing of where it was.
  if (const auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos) {
    // Leaves "number overflow parsing '1e999'" from "[json.exception.out_of_range.406] number
    // overflow parsing '1e999'"; the lines below turn it into "number out of range: '1e999'".
    what.remove_prefix(close + 2);
  }
  constexpr std::string_view overflow = "number overflow parsing ";
  std::string message = error.id == number_overflow && what.starts_with(overflow)
                            ? fmt::format("number out of range: {}", what.substr(overflow.size()))
                            : std::string(what);
  return at_end_of(text::utf8_lossy(message), text, position);
}

std::string syntax_message(std::string_view what) {
  const auto at = what.find("at line ");
  // The search starts at the position phrase, so the colon found is the one that closes it. A text
  // without both parts is returned with no position added.
  const auto colon = what.find(": ", at == std::string_view::npos ? 0 : at);
  if (at == std::string_view::npos || colon == std::string_view::npos) return text::utf8_lossy(what);
  std::size_t line = 0, column = 0;
  // Skips the eight characters of "at line "; the 7 below does the same for "column ". A number
  // that cannot be read stays 0.
  const char* p = what.data() + at + 8;
  auto r = std::from_chars(p, what.data() + what.size(), line);
  const auto col = what.find("column ", at);
  if (r.ec == std::errc{} && col != std::string_view::npos) {
    std::from_chars(what.data() + col + 7, what.data() + what.size(), column);
  }
  std::string_view rest = what.substr(colon + 2);
  constexpr std::string_view generic = "syntax error while parsing value - ";
  // Only this general phrase is removed. Errors met while parsing an object key, for example, keep
  // theirs. report_text_fault words its errors with the same phrase, so it must change together
  // with this one.
  if (rest.starts_with(generic)) rest.remove_prefix(generic.size());
  return record::at_position(text::utf8_lossy(rest), line, column);
}

std::expected<Json, TextError> read_text(std::string_view text, TextOptions options, bool* duplicates,
                                         std::size_t* end) {
  Builder builder(text, options.keep_duplicates, options.max_depth, options.only_members, options.negative_zero_float);
  bool ok = false;
  // A refused mark is reported by sax_read, whichever way the rest is read.
  const bool refused_mark = options.refuse_bom && text.starts_with("\xEF\xBB\xBF");
  try {
    if (options.rest == Rest::Unread && end != nullptr && !refused_mark) {
      // Starts at the beginning of the text and is moved on by both iterators through its address,
      // so it must outlive the parse.
      const char* last = text.data();
      ok = Json::sax_parse(TrackingIterator{text.data(), &last}, TrackingIterator{text.data() + text.size(), &last},
                           &builder, Json::input_format_t::json, false, false);
      *end = static_cast<std::size_t>(last - text.data());
    } else {
      ok = sax_read(text, builder, options.refuse_bom, options.rest == Rest::WhiteSpace);
      if (end != nullptr) *end = text.size();
    }
  } catch (const std::exception&) {
    // An exception thrown during the parse becomes a failed result instead of leaving the
    // function.
    ok = false;
  }
  // Tested before `ok`, because stopping at the depth limit also makes the parse fail, but without
  // a call to parse_error that would leave a position or a message. The bracket is therefore found
  // by scanning the text again.
  if (builder.too_deep()) {
    const std::size_t bracket = first_too_deep(text, options.max_depth);
    return std::unexpected(
        TextError{true, false, bracket,
                  at_end_of(fmt::format("nesting deeper than {} levels", options.max_depth), text, bracket + 1)});
  }
  if (!ok) {
    // An empty text counts as blank too.
    const bool blank = text.find_first_not_of(" \t\n\r") == std::string_view::npos;
    return std::unexpected(TextError{false, blank, builder.position(), builder.take_message()});
  }
  // Written only on success, so after an error the caller's flag keeps its earlier value.
  if (duplicates != nullptr) *duplicates = builder.duplicates();
  return builder.take();
}

TextOptions general_options() { return TextOptions{.max_depth = 127, .refuse_bom = true, .negative_zero_float = true}; }

bool nesting_within(const Json& value, std::size_t max_depth) {
  if (value.is_array()) {
    // Testing for zero first keeps the unsigned `max_depth - 1` from wrapping. For [[]] and a
    // bound of 1, the outer array passes and the inner one is asked with 0, which refuses even an
    // empty container.
    if (max_depth == 0) return false;
    for (const auto& item : value.get_ref<const Json::array_t&>()) {
      if (!nesting_within(item, max_depth - 1)) return false;
    }
    return true;
  }
  if (value.is_object()) {
    if (max_depth == 0) return false;
    for (const auto& member : value.get_ref<const Json::object_t&>()) {
      if (!nesting_within(member.second, max_depth - 1)) return false;
    }
    return true;
  }
  return true;
}

// Recurses into each member before moving it, then rebuilds the object's member list.
void fold_duplicates(Json& value) {
  if (value.is_array()) {
    for (auto& item : value.get_ref<Json::array_t&>()) fold_duplicates(item);
    return;
  }
  if (!value.is_object()) return;
  auto& members = static_cast<Members&>(value.get_ref<Json::object_t&>());
  Members folded;
  folded.reserve(members.size());
  // Maps each key to its position in `folded`. For {"a":1,"b":2,"a":3}, "a" is 0 and "b" is 1, and
  // the third member overwrites position 0. The views stay valid during the loop because keys are
  // copied into `folded`, not moved out of `members`.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (auto& [key, member] : members) {
    fold_duplicates(member);
    auto [it, added] = seen.emplace(key, folded.size());
    if (added) {
      folded.emplace_back(key, std::move(member));
    } else {
      folded[it->second].second = std::move(member);
    }
  }
  // The view keys point into `members`; they are no longer needed.
  seen.clear();
  members.clear();
  for (auto& [key, member] : folded) members.emplace_back(key, std::move(member));
}

std::expected<Json, std::string> read_record_text(std::string_view text, TextOptions options) {
  // Replaces whatever the caller set, since the text after the value is examined here rather than
  // by the parser.
  options.rest = Rest::Unread;
  std::size_t end = 0;
  auto value = read_text(text, options, nullptr, &end);
  if (!value) {
    // `byte` is the offset of the bracket that went too deep, so the position named is that of the
    // byte just before it.
    if (value.error().too_deep) return std::unexpected(at_end_of("recursion limit exceeded", text, value.error().byte));
    return std::unexpected(std::move(value.error().message));
  }
  const std::size_t rest = text.find_first_not_of(" \t\n\r", std::min(end, text.size()));
  if (rest != std::string_view::npos) return std::unexpected(at_end_of("trailing characters", text, rest + 1));
  return std::move(*value);
}

}  // namespace platform::json
