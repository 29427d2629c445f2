/*
 * Cuts a text into header and body at its "---" lines and turns the header into a tree of texts,
 * lists and maps. Parsing first slices the header into lines, then descends through them
 * recursively, one map level per call. The levels share one Reader whose position moves forward
 * only, and a level returns with the position on the first line that isn't its own. The first
 * error is passed straight up through the levels. Lines and keys are views into the header while
 * parsing runs, and the finished tree holds copies.
 */
#include "xp_ledger/front.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>

#include "platform/text.h"

namespace xp_ledger::front {
namespace front_detail {

using platform::text::trim_white_space;
using platform::text::white_space_length;
using platform::text::trim_end_white_space;

// Bytes of leading white space.
std::size_t indentation(std::string_view line) {
  // Advances by whole white space characters but counts bytes, so a character encoded in three
  // bytes adds 3. A line of nothing but white space gives its full size, which `is_blank` relies
  // on.
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t n = white_space_length(line.substr(at));
    if (n == 0) break;
    at += n;
  }
  return at;
}

bool is_blank(std::string_view line) { return indentation(line) == line.size(); }

bool is_comment(std::string_view line) {
  const std::size_t at = indentation(line);
  // The bounds test keeps a blank line, where `at` equals the size, from being indexed past its
  // end.
  return at < line.size() && line[at] == '#';
}

bool is_skipped(std::string_view line) { return is_blank(line) || is_comment(line); }

// The header cut at line feeds, a carriage return before a line feed removed.
std::vector<std::string_view> header_lines(std::string_view header) {
  // The views borrow from `header`. "a\r\nb" gives "a" and "b"; a final line feed adds no empty
  // line, and an empty header gives no lines.
  std::vector<std::string_view> lines;
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(header);
      break;
    }
    std::string_view line = header.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    header.remove_prefix(end + 1);
  }
  return lines;
}

// The parse state: the lines and the position shared by every map level.
struct Reader {
  std::vector<std::string_view> lines;
  // The next line to read. A reader that meets a line of an outer level must leave `pos` on it, so
  // that the outer level can read it.
  std::size_t pos = 0;

  std::string at_line(std::size_t index, std::string_view message) const {
    return fmt::format("line {}: {}", index + 1, message);
  }
  // Looks ahead without moving `pos`, so the caller can choose a reader before any line is
  // consumed.
  std::optional<std::size_t> next_content_line() const {
    for (std::size_t i = pos; i < lines.size(); ++i) {
      if (!is_skipped(lines[i])) return i;
    }
    return std::nullopt;
  }

  std::expected<Map, std::string> read_map(std::size_t indent, std::size_t depth);
  std::expected<Value, std::string> read_nested(std::size_t indent, std::size_t depth);
  std::expected<Value, std::string> read_block_list(std::size_t indent);
  Value read_block(std::string_view indicator, std::size_t indent);
};

std::expected<Value, std::string> flow_list(std::string_view key, std::string_view value) {
  // The caller has seen the leading '[', so dropping one byte is valid.
  std::string_view rest = value.substr(1);
  if (const std::size_t hash = rest.find(" #"); hash != std::string_view::npos) rest = rest.substr(0, hash);
  rest = trim_end_white_space(rest);
  if (rest.empty() || rest.back() != ']') {
    return std::unexpected(fmt::format("`{}`: {}", key, "a list opened with [ must close with ] on the same line"));
  }
  rest.remove_suffix(1);
  List items;
  std::string buffer;
  char quote = 0;
  // Quotes are dropped and protect commas: `["a, b", c]` gives `a, b` and `c`. An empty item
  // between two commas is kept as an empty text.
  for (const char c : rest) {
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote == 0 && c == ',') {
      items.emplace_back(trim_white_space(buffer));
      buffer.clear();
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else {
      buffer.push_back(c);
    }
  }
  // Empty text after the last comma isn't an item, so `[a,]` has one item and `[]` has none.
  if (const std::string_view last = trim_white_space(buffer); !last.empty()) items.emplace_back(last);
  return Value::list(std::move(items));
}

// Reads the members at exactly `indent`. With indent 0 no line can be shallower, so the top level
// runs to the end of the lines or to an error.
std::expected<Map, std::string> Reader::read_map(std::size_t indent, std::size_t depth) {
  Map map;
  std::unordered_set<std::string_view> seen;
  while (pos < lines.size()) {
    if (is_skipped(lines[pos])) {
      ++pos;
      continue;
    }
    const std::string_view line = lines[pos];
    const std::size_t d = indentation(line);
    // `pos` stays on the shallower line, which belongs to an enclosing map.
    if (d < indent) return map;
    if (d > indent) return std::unexpected(at_line(pos, "unexpected indentation"));
    const std::string_view trimmed = trim_white_space(line);
    // The first colon divides the line, so `a: b:c` has the key `a` and the value `b:c`.
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return std::unexpected(at_line(pos, "expected `key: value`"));
    const std::string_view key = trim_white_space(trimmed.substr(0, colon));
    const std::string_view value = trim_white_space(trimmed.substr(colon + 1));
    // `seen` is local to this call, so the same key may appear in different maps.
    if (!seen.insert(key).second) return std::unexpected(at_line(pos, fmt::format("`{}` appears twice", key)));
    // Moves past the key line before the value is read, because the nested and block readers start
    // from the line below it.
    ++pos;
    std::expected<Value, std::string> read;
    // A comment after the colon counts as no value, so the value is looked for on the lines below.
    if (value.empty() || value.front() == '#') {
      read = read_nested(indent, depth);
    } else if (value.front() == '>' || value.front() == '|') {
      read = read_block(value, indent);
    } else if (value.front() == '[') {
      read = flow_list(key, value);
    } else {
      read = Value::scalar(scalar(value));
    }
    if (!read) return std::unexpected(std::move(read.error()));
    map.push_back(Member{std::string(key), std::move(*read)});
  }
  return map;
}

std::expected<Value, std::string> Reader::read_nested(std::size_t indent, std::size_t depth) {
  const std::optional<std::size_t> next = next_content_line();
  if (!next) return Value::scalar({});
  const std::string_view line = lines[*next];
  const std::size_t j = indentation(line);
  // Nothing deeper follows, so the value is an empty text. This also means that a list has to be
  // indented deeper than its key.
  if (j <= indent) return Value::scalar({});
  const std::string_view content = line.substr(j);
  if (content.starts_with("- ") || trim_white_space(line) == "-") return read_block_list(j);
  // The top map has depth 0, so with a limit of 200 the deepest map allowed has depth 199. Lists
  // are handled above and don't count as a level.
  if (depth + 1 >= max_depth) {
    return std::unexpected(at_line(*next, fmt::format("the front matter nests deeper than {} levels", max_depth)));
  }
  auto nested = read_map(j, depth + 1);
  if (!nested) return std::unexpected(std::move(nested.error()));
  return Value::map(std::move(*nested));
}

std::expected<Value, std::string> Reader::read_block_list(std::size_t indent) {
  List items;
  while (pos < lines.size()) {
    const std::string_view line = lines[pos];
    if (is_skipped(line)) {
      ++pos;
      continue;
    }
    // Only a shallower line ends the list; a deeper `- item` still joins it as one more item.
    if (indentation(line) < indent) break;
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.starts_with('-')) return std::unexpected(at_line(pos, "expected a `- item`"));
    // A bare "-" gives an empty item.
    items.push_back(scalar(trimmed.substr(1)));
    ++pos;
  }
  return Value::list(std::move(items));
}

// Only the indicator's first character matters: '>' folds lines, and otherwise line breaks are
// kept.
Value Reader::read_block(std::string_view indicator, std::size_t indent) {
  const bool folded = indicator.front() == '>';
  std::vector<std::string_view> taken;
  // Comments aren't skipped here: a '#' line indented deeper than the key is part of the text.
  while (pos < lines.size() && (is_blank(lines[pos]) || indentation(lines[pos]) > indent)) {
    taken.push_back(lines[pos]);
    ++pos;
  }
  std::optional<std::size_t> least;
  for (const std::string_view line : taken) {
    // Blank lines don't count towards the common indentation; a short one would otherwise lower it
    // for the whole block.
    if (is_blank(line)) continue;
    const std::size_t d = indentation(line);
    if (!least || d < *least) least = d;
  }
  const std::size_t m = least.value_or(0);
  std::string text;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    // A blank line may be shorter than the margin, and substr would throw for a start past the
    // end.
    const std::string_view line = taken[i].size() < m ? std::string_view() : taken[i].substr(m);
    // Folding joins lines with one blank and turns a blank line into a line feed: "a", "b", "",
    // "c" becomes "a b", a line feed, then "c".
    if (folded) {
      if (is_blank(line)) {
        text.push_back('\n');
        continue;
      }
      if (!text.empty() && text.back() != '\n') text.push_back(' ');
      text.append(trim_end_white_space(line));
    } else {
      if (i > 0) text.push_back('\n');
      text.append(line);
    }
  }
  // Drops the trailing blank lines that the loop above took along with the block.
  text.resize(trim_end_white_space(text).size());
  return Value::scalar(std::move(text));
}

}  // namespace front_detail

// Values of different kinds are unequal. Maps compare as sequences, so the same members in another
// order are unequal too.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

// A linear search; the pointer refers into `map` and is valid only while the map is unchanged.
const Value* find(const Map& map, std::string_view key) {
  for (const Member& member : map) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::expected<Split, std::string> split(std::string_view text) {
  std::size_t open_end;
  if (text.starts_with("---\n")) {
    open_end = 4;
  } else if (text.starts_with("---\r\n")) {
    open_end = 5;
  } else {
    return std::unexpected(std::string("the file doesn't start with a --- line"));
  }
  std::size_t at = open_end;
  while (at < text.size()) {
    const std::size_t newline = text.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    // The closing line may have trailing white space, which also covers a carriage return, but no
    // leading white space.
    if (platform::text::trim_end_white_space(text.substr(at, end - at)) == "---") {
      const std::size_t body = newline == std::string_view::npos ? text.size() : newline + 1;
      // For "---\na: 1\n---\nBody" the header starts at 4 and the closing line at 9, so the header
      // is "a: 1\n" and the body starts at 13.
      return Split{text.substr(open_end, at - open_end), text.substr(body)};
    }
    if (newline == std::string_view::npos) break;
    at = newline + 1;
  }
  return std::unexpected(std::string("the front matter has no closing --- line"));
}

std::expected<Map, std::string> parse(std::string_view header) {
  front_detail::Reader reader{front_detail::header_lines(header), 0};
  return reader.read_map(0, 0);
}

std::string scalar(std::string_view text) {
  const std::string_view t = platform::text::trim_white_space(text);
  if (t.empty()) return {};
  for (const char quote : {'"', '\''}) {
    if (t.front() == quote) {
      // Searching from index 1 keeps the opening quote from matching itself. Text after the
      // closing quote is ignored; without a closing quote the text is read as plain and keeps its
      // quote.
      const std::size_t close = t.find(quote, 1);
      if (close != std::string_view::npos) return std::string(t.substr(1, close - 1));
    }
  }
  std::string_view plain = t;
  // The blank before '#' is required: `x # note` gives `x`, while `x#y` stays whole.
  if (const std::size_t hash = plain.find(" #"); hash != std::string_view::npos) plain = plain.substr(0, hash);
  return std::string(platform::text::trim_end_white_space(plain));
}

}  // namespace xp_ledger::front
