// The profiles by kind: text and log files, JSON documents, JSON Lines, NumPy
// archives, lists of JSON values and records, and delimited tables.
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/data_profile/detail.h"
#include "quorb_delegate/data_profile/npy.h"
#include "quorb_delegate/say.h"

namespace quorb_delegate::data_profile {

namespace {

// The most lines of a JSON Lines file, rows of a table and items of a list looked at.
constexpr std::size_t kinds_max_rows = 200'000;
// The most values the JSON document walk visits.
constexpr std::size_t kinds_max_walk = 1'000'000;

// The first `n` non-blank lines of a text.
std::vector<std::string_view> kinds_head(std::string_view text, std::uint64_t n) {
  // The result holds views and not copies, so the text must outlive it.
  std::vector<std::string_view> out;
  platform::text::LineReader lines(text);
  std::string_view line;
  // The count is tested before the next line is read, so reading stops as soon as `n` lines are
  // found.
  while (out.size() < n && lines.next(line)) {
    if (!detail::is_blank(line)) out.push_back(line);
  }
  return out;
}

std::string_view kinds_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // nlohmann::json has separate types for signed, unsigned and floating-point numbers; all of
    // them are just numbers here.
    default: return "number";
  }
}

// ---- text ----

const RE2& kinds_level_pattern() {
  // WARNING before WARN: at one place the longer word is the one that can end on a
  // word boundary. The boundaries themselves are tested by hand, since RE2's "\b"
  // knows only ASCII word characters.
  static const RE2 pattern("(WARNING|TRACE|DEBUG|INFO|NOTICE|WARN|ERROR|CRITICAL|FATAL)");
  // The pattern is a function-local static: it is compiled once, on first use, and C++ makes that
  // initialization thread-safe.
  return pattern;
}

const RE2& kinds_date_pattern() {
  // Doubled braces are fmt's escape, so {{4}} reaches RE2 as {4}. The white-space class comes in
  // as an argument because fmt would take the braces inside it for fields. The pattern looks at
  // the shape alone: "  [2024-01-31" matches, and so would a month of 99.
  static const RE2 pattern(
      fmt::format("^{}*\\[?\\p{{Nd}}{{4}}-\\p{{Nd}}{{2}}-\\p{{Nd}}{{2}}", detail::white_space_class));
  return pattern;
}

// Whether a word character ends just before `at` (the text is well-formed UTF-8).
bool kinds_word_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  // In UTF-8 every byte after a character's first has the form 10xxxxxx. Stepping back over those
  // finds where the last character starts, so that an accented letter before the word is decoded
  // whole.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return platform::unicode::is_word_character(platform::text::decode(text.substr(start, at - start)).first);
}

bool kinds_word_at(std::string_view text, std::size_t at) {
  // The end of the line counts as a boundary.
  if (at >= text.size()) return false;
  return platform::unicode::is_word_character(platform::text::decode(text.substr(at)).first);
}

// The first level word of the line that stands as a word of its own.
std::optional<std::string_view> kinds_level_word(std::string_view line) {
  re2::StringPiece word;
  std::size_t from = 0;
  while (from < line.size()) {
    // Only the search starts at `from`. The match's place is measured from the start of the line,
    // so the boundary tests still see the character in front of it.
    const re2::StringPiece input(line.data() + from, line.size() - from);
    if (!RE2::PartialMatch(input, kinds_level_pattern(), &word)) return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(word.data() - line.data());
    const std::size_t end = at + word.size();
    if (!kinds_word_before(line, at) && !kinds_word_at(line, end)) return std::string_view(word.data(), word.size());
    // The match was part of a longer word, so the search goes on one byte later; the level words
    // are ASCII, so that is a character boundary. In "INFORMATION: ERROR" the INFO at 0 is
    // followed by R and rejected, and the next match, ERROR at 13, is returned.
    from = at + 1;
  }
  return std::nullopt;
}

}  // namespace

Outline profile_text(std::string_view bytes, std::uint64_t head_rows) {
  // `seen` and `head` hold views of this string, so it has to live until the outline is built.
  const std::string text = platform::text::utf8_lossy(bytes);
  std::uint64_t lines_count = 0, blank = 0, duplicates = 0, longest = 0, dated = 0;
  std::map<std::string, std::uint64_t> levels;
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> head;
  platform::text::LineReader lines(text);
  std::string_view line;
  while (lines.next(line)) {
    ++lines_count;
    longest = std::max<std::uint64_t>(longest, platform::text::char_count(line));
    if (detail::is_blank(line)) {
      ++blank;
    } else {
      // Counts repeats and not groups: a line that occurs three times adds 2. Blank lines stay
      // out, as they have their own count.
      if (!seen.insert(line).second) ++duplicates;
      if (head.size() < head_rows) head.push_back(line);
    }
    // At most one level per line, the first that stands alone: "WARN after ERROR" counts for WARN.
    if (const auto word = kinds_level_word(line)) ++levels[std::string(*word)];
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), kinds_date_pattern())) ++dated;
  }
  Outline out;
  out.summary = say::count(lines_count) + " lines";
  out.lines.push_back(fmt::format("Empty lines: {}; duplicate lines: {}; longest line: {} characters",
                                  say::count(blank), say::count(duplicates), say::count(longest)));
  if (!levels.empty()) {
    // The map is sorted by word, so the levels come out alphabetically and not by severity or
    // count.
    std::vector<std::string> words;
    for (const auto& [word, n] : levels) words.push_back(fmt::format("{} {}", word, n));
    out.lines.push_back(fmt::format("Level words: {}", fmt::join(words, ", ")));
  }
  if (dated > 0) out.lines.push_back("Lines that start with a date: " + say::count(dated));
  out.lines.push_back("Head:\n" + head_lines(head, head_rows));
  return out;
}

// ---- lists of JSON values ----

Findings profile_records(const std::vector<Json>& values, std::uint64_t total, std::uint64_t limit) {
  // The smallest of the three bounds the rows, so neither a large `total` nor a long list leads
  // past the vector or the row limit.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({total, values.size(), kinds_max_rows}));
  std::vector<Column> columns;
  // Two passes are needed: a key that first appears in the last record is missing from all earlier
  // ones, which can be counted only when every column is known.
  std::unordered_map<std::string, std::size_t, Column::TextHash, std::equal_to<>> index;
  for (std::size_t i = 0; i < n; ++i) {
    if (!values[i].is_object()) continue;
    for (const auto& [key, value] : values[i].items()) {
      (void)value;
      // The size before the push is the index the new column will get. Columns therefore stand in
      // the order in which their keys first appear.
      if (index.emplace(key, columns.size()).second) columns.push_back(Column::named(key));
    }
  }

  std::unordered_set<std::string> records;
  std::uint64_t duplicates = 0;
  std::vector<bool> present(columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Json& record = values[i];
    if (!record.is_object()) continue;
    std::fill(present.begin(), present.end(), false);
    for (const auto& [key, value] : record.items()) {
      const auto found = index.find(key);
      // `present` makes a key count once per record, even if the items were to give it twice.
      if (found == index.end() || present[found->second]) continue;
      present[found->second] = true;
      Column& column = columns[found->second];
      ++column.present;
      switch (value.type()) {
        case Json::value_t::null: ++column.null; break;
        case Json::value_t::boolean:
          // Booleans count as texts, so a flag column is described by how often "true" and "false"
          // occur.
          ++column.texts;
          column.count(value.get<bool>() ? "true" : "false");
          break;
        case Json::value_t::string: {
          const auto& text = value.get_ref<const std::string&>();
          // A string of white space alone counts as empty. Any other string is a text, even "12",
          // since JSON has its own type for numbers; table cells, by contrast, are parsed.
          if (platform::text::trim_white_space(text).empty()) {
            ++column.empty;
          } else {
            ++column.texts;
            column.count(text);
          }
          break;
        }
        case Json::value_t::array:
        case Json::value_t::object:
          ++column.others;
          // Nested values are counted by their clipped text, which keeps the table of distinct
          // values small; those that differ only after the cut count as one value.
          column.count(clip(platform::json::compact(value), 40));
          break;
        default:
          ++column.numbers;
          column.stats.add(value.get<double>());
          break;
      }
    }
    for (std::size_t j = 0; j < columns.size(); ++j) {
      if (!present[j]) ++columns[j].missing;
    }
    // Two records are duplicates when their compact texts are equal, so spacing in the source
    // makes no difference. Like repeated lines, each copy after the first adds one.
    if (!records.insert(platform::json::compact(record)).second) ++duplicates;
  }
  Findings report = columns_report(columns, limit);
  Findings out;
  out.lines.push_back("Keys: " + say::count(columns.size()));
  for (std::string& line : report.lines) out.lines.push_back(std::move(line));
  out.notables = std::move(report.notables);
  if (duplicates > 0) out.notables.push_back(say::count(duplicates) + " duplicate records");
  return out;
}

Findings profile_array(const std::vector<Json>& values, std::uint64_t total, std::uint64_t head_rows,
                       std::uint64_t limit) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({total, values.size(), kinds_max_rows}));
  const auto first = values.begin();
  const auto last = values.begin() + static_cast<std::ptrdiff_t>(n);
  // This return has to come first: std::all_of is true for an empty range, so an empty list would
  // pass as records, and `first` could not be dereferenced below.
  if (n == 0) return {{"Items by type: "}, {}};
  // From here the most specific shape wins: all objects are records, all numbers a matrix of one
  // column, arrays of numbers with equal length a matrix, and anything else a tally by type.
  if (std::all_of(first, last, [](const Json& v) { return v.is_object(); })) return profile_records(values, n, limit);
  if (std::all_of(first, last, [](const Json& v) { return v.is_number(); })) {
    std::vector<double> numbers;
    numbers.reserve(n);
    for (auto it = first; it != last; ++it) numbers.push_back(it->get<double>());
    return matrix(numbers, n, 1, head_rows, limit);
  }
  // The first item sets the width that all others must have. [[1, 2], [3, 4]] becomes a 2 × 2
  // matrix, while [[1, 2], [3]] falls through to the tally. A width of 0 is ruled out, as it would
  // leave no columns.
  const std::size_t m = first->is_array() ? first->size() : 0;
  const bool rows_of_numbers = m > 0 && std::all_of(first, last, [m](const Json& v) {
                                 return v.is_array() && v.size() == m &&
                                        std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_number(); });
                               });
  if (rows_of_numbers) {
    std::vector<double> numbers;
    numbers.reserve(n * m);
    for (auto it = first; it != last; ++it) {
      for (const Json& x : *it) numbers.push_back(x.get<double>());
    }
    return matrix(numbers, n, m, head_rows, limit);
  }
  std::map<std::string_view, std::uint64_t> types;
  for (auto it = first; it != last; ++it) ++types[kinds_type_name(*it)];
  std::vector<std::string> parts;
  for (const auto& [type, k] : types) parts.push_back(fmt::format("{} {}", type, k));
  return {{fmt::format("Items by type: {}", fmt::join(parts, ", "))}, {}};
}

// ---- JSON documents and JSON Lines ----

namespace {

struct JsonTally {
  std::uint64_t nulls = 0;
  std::uint64_t empty_strings = 0;
};

// Depth first from the root, without recursion, at most `kinds_max_walk` values.
JsonTally kinds_walk(const Json& root) {
  JsonTally out;
  // The pointers lead into `root`, which must not change during the walk.
  std::vector<const Json*> stack = {&root};
  std::size_t visited = 0;
  // In a larger document the tally covers the values visited up to the limit, so it is then a
  // lower bound.
  while (!stack.empty() && visited < kinds_max_walk) {
    const Json* value = stack.back();
    stack.pop_back();
    ++visited;
    if (value->is_null()) {
      ++out.nulls;
    } else if (value->is_string()) {
      if (platform::text::trim_white_space(value->get_ref<const std::string&>()).empty()) ++out.empty_strings;
    } else if (value->is_array() || value->is_object()) {
      // Children pushed last to first, so that they come off in document order.
      const std::size_t before = stack.size();
      // Iterating an object yields its values and not its keys, so an empty key is not counted as
      // an empty string.
      for (const Json& child : *value) stack.push_back(&child);
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(before), stack.end());
    }
  }
  return out;
}

std::string kinds_key_description(const std::string& key, const Json& value) {
  const std::string name = clip(key, 40);
  if (value.is_object()) return fmt::format("{} (object of {} keys)", name, value.size());
  if (value.is_array()) return fmt::format("{} (array of {})", name, value.size());
  return fmt::format("{} ({})", name, kinds_type_name(value));
}

bool kinds_any_contains(const std::vector<std::string>& texts, std::string_view word) {
  return std::any_of(texts.begin(), texts.end(),
                     [word](const std::string& t) { return t.find(word) != std::string::npos; });
}

void kinds_profile_object(const Json& root, std::uint64_t head_rows, std::uint64_t limit, Outline& out) {
  std::vector<std::string> keys;
  std::size_t described = 0;
  const std::string* largest_key = nullptr;
  const Json* largest = nullptr;
  for (const auto& [key, value] : root.items()) {
    // Just the first 20 keys are described, but the loop runs over all of them, because the
    // largest array may come later.
    if (described < 20) {
      keys.push_back(kinds_key_description(key, value));
      ++described;
    }
    // An array needs two items to be profiled. With `>=` the last one wins among equals: if "a"
    // and "b" both hold 3 items, "b" is chosen.
    if (value.is_array() && value.size() > 1 && (largest == nullptr || value.size() >= largest->size())) {
      largest = &value;
      largest_key = &key;
    }
  }
  out.lines.push_back(fmt::format("Top-level keys: {}", fmt::join(keys, ", ")));
  if (root.size() > 20) out.lines.push_back(fmt::format("({} more keys)", say::count(root.size() - 20)));
  if (largest != nullptr) {
    const auto& items = largest->get_ref<const Json::array_t&>();
    Findings found = profile_array(items, items.size(), head_rows, limit);
    const std::string name = clip(*largest_key, 40);
    out.lines.push_back(fmt::format("Under \"{}\" ({} items):", name, say::count(items.size())));
    for (std::string& line : found.lines) out.lines.push_back(std::move(line));
    // The key is added to each notable, since in the outline's list they stand apart from the
    // "Under" line.
    for (const std::string& notable : found.notables)
      out.notables.push_back(fmt::format("{} under \"{}\"", notable, name));
  }
  out.summary = fmt::format("an object with {} keys", say::count(root.size()));
}

}  // namespace

Outline profile_json(std::string_view bytes, std::uint64_t head_rows, std::uint64_t limit) {
  Outline out;
  auto parsed = detail::parse_json(platform::text::utf8_lossy(bytes));
  if (!parsed) {
    // A failed parse is a result and not an error: the caller still gets an outline, with the
    // reader's message as a notable.
    out.summary = "doesn't parse as JSON";
    out.notables.push_back("invalid JSON: " + parsed.error());
    return out;
  }
  const Json& root = *parsed;
  // The walk sees the whole tree, also nulls nested deep inside records, which the column counts
  // don't reach.
  const JsonTally tally = kinds_walk(root);
  if (root.is_array()) {
    const auto& items = root.get_ref<const Json::array_t&>();
    Findings found = profile_array(items, items.size(), head_rows, limit);
    out.lines = std::move(found.lines);
    out.notables = std::move(found.notables);
    std::vector<std::string> head;
    for (std::size_t i = 0; i < items.size() && i < head_rows; ++i) {
      head.push_back("  " + clip(platform::json::compact(items[i]), 200));
    }
    if (!head.empty()) out.lines.push_back(fmt::format("Head:\n{}", fmt::join(head, "\n")));
    out.summary = fmt::format("an array of {} items", say::count(items.size()));
  } else if (root.is_object()) {
    kinds_profile_object(root, head_rows, limit, out);
  } else {
    out.summary = fmt::format("a single {}", kinds_type_name(root));
  }
  // The total for the document is added only if no notable has the word "null" yet, so that nulls
  // already reported by column don't appear twice. The empty strings below follow the same rule.
  if (tally.nulls > 0 && !kinds_any_contains(out.notables, "null")) {
    out.notables.push_back(say::count(tally.nulls) + " null values");
  }
  if (tally.empty_strings > 0 && !kinds_any_contains(out.notables, "empty")) {
    out.notables.push_back(say::count(tally.empty_strings) + " empty strings");
  }
  std::erase_if(out.lines, [](const std::string& line) { return line.empty(); });
  return out;
}

Outline profile_json_lines(std::string_view bytes, std::uint64_t head_rows, std::uint64_t limit) {
  const std::string text = platform::text::utf8_lossy(bytes);
  std::vector<Json> values;
  std::vector<std::uint64_t> failed;
  std::uint64_t failures = 0, blank = 0, number = 0;
  platform::text::LineReader lines(text);
  std::string_view line;
  // The limit counts every line, blank and broken ones included. It is tested before reading, so
  // no line is taken and then dropped.
  while (number < kinds_max_rows && lines.next(line)) {
    // Raised before any test, so the numbers stored in `failed` are one-based positions in the
    // file that a reader can look up.
    ++number;
    if (detail::is_blank(line)) {
      ++blank;
      continue;
    }
    auto value = detail::parse_json(line);
    if (!value) {
      ++failures;
      if (failed.size() < 5) failed.push_back(number);
      continue;
    }
    values.push_back(std::move(*value));
  }
  // The parsed lines are treated as one list: a file of objects gives columns, a file with [1, 2]
  // on each line a matrix.
  Findings found = profile_array(values, values.size(), head_rows, limit);
  Outline out;
  if (failures > 0) {
    out.notables.push_back(
        fmt::format("{} lines that don't parse as JSON (lines {})", say::count(failures), indices(failed, failures)));
  }
  for (std::string& notable : found.notables) out.notables.push_back(std::move(notable));
  out.lines = std::move(found.lines);
  if (blank > 0) out.lines.push_back("Blank lines: " + say::count(blank));
  // The head comes from the raw text, so it may show lines that didn't parse.
  out.lines.push_back("Head:\n" + head_lines(kinds_head(text, head_rows), head_rows));
  out.summary = say::count(values.size()) + " records";
  return out;
}

// ---- NumPy archives ----

Outline profile_archive(std::string_view bytes, std::uint64_t head_rows, std::uint64_t limit) {
  Outline out;
  auto listed = npy::members(bytes);
  if (!listed) {
    out.summary = "not read: " + listed.error();
    return out;
  }
  for (const npy::Member& member : *listed) {
    // The loop goes on after an unreadable member, so the other members are still profiled.
    if (!member.readable) {
      out.lines.push_back(fmt::format("Member {}: {} bytes, compressed, not read (no decompressor in this build)",
                                      member.name, say::count(member.size)));
      continue;
    }
    // `start` and `end` are offsets into the archive's bytes; the view lets profile_npy read the
    // member in place, without a copy.
    const std::string_view data = bytes.substr(member.start, member.end - member.start);
    Outline array = profile_npy(data, head_rows, limit);
    out.lines.push_back(fmt::format("Member {}: {}", member.name, array.summary));
    for (std::string& line : array.lines) out.lines.push_back(std::move(line));
    // The member's name is added so that equal notables from different arrays can be told apart.
    for (const std::string& notable : array.notables)
      out.notables.push_back(fmt::format("{} in {}", notable, member.name));
  }
  out.summary = fmt::format("{} members", listed->size());
  return out;
}

// ---- tables ----

namespace {

// One table's rows as they arrive: the columns, wrong widths, duplicates and, while
// the table may still be a matrix, its numbers.
class TableTally {
 public:
  // The number of names fixes the width that every row is measured against. A table of one column
  // is not considered as a matrix.
  TableTally(std::vector<std::string> names, bool header)
      : header_(header), width_(names.size()), matrix_open_(names.size() > 1) {
    columns_.reserve(names.size());
    for (std::string& name : names) columns_.push_back(Column::named(std::move(name)));
    names_ = std::move(names);
  }

  // One data row at `position` among the non-blank lines (1-based, header counted).
  void add(const std::vector<std::string>& fields, std::uint64_t position) {
    ++rows_;
    // One row of the wrong width ends the matrix for good, and its numbers are released at once,
    // as they can take much memory. The row still counts in the columns below.
    if (fields.size() != width_) {
      ++wrong_;
      if (wrong_lines_.size() < 5) wrong_lines_.push_back(position);
      matrix_open_ = false;
      numbers_.clear();
      numbers_.shrink_to_fit();
    }
    key_.clear();
    for (const std::string& field : fields) {
      // The length in front of each field keeps the borders apart: without it "a", "bc" and "ab",
      // "c" would both give the key "abc" and pass as duplicates.
      const std::uint32_t length = static_cast<std::uint32_t>(field.size());
      key_.append(reinterpret_cast<const char*>(&length), sizeof length);
      key_ += field;
    }
    // The key uses the fields untrimmed, so rows that differ only in padding are not duplicates,
    // though their cells count alike below.
    if (!seen_.insert(key_).second) ++duplicates_;
    // Runs over the table's width and not the row's: a short row adds to `missing` for each column
    // it lacks, and surplus fields touch no column.
    for (std::size_t j = 0; j < width_; ++j) {
      Column& column = columns_[j];
      if (j >= fields.size()) {
        ++column.missing;
        continue;
      }
      ++column.present;
      const std::string_view cell = platform::text::trim_white_space(fields[j]);
      std::optional<double> value;
      if (cell.empty()) {
        ++column.empty;
      } else if ((value = platform::text::parse_float_strict(cell))) {
        ++column.numbers;
        column.stats.add(*value);
      } else {
        ++column.texts;
        column.count(cell);
      }
      // Empty cells and texts go in as NaN, so that each row adds exactly `width_` numbers and the
      // grid stays aligned. For the row 1,,3 that is 1, NaN, 3.
      if (matrix_open_) numbers_.push_back(value ? *value : std::numeric_limits<double>::quiet_NaN());
    }
  }

  Outline finish(std::uint64_t blank, bool cut, const std::vector<std::string_view>& head, std::uint64_t head_rows,
                 std::uint64_t limit) {
    Outline out;
    out.summary = fmt::format("{} rows × {} columns{}", say::count(rows_), say::count(width_),
                              header_ ? ", with a header row" : ", no header row");
    Findings selected;
    // "All numeric" follows Column::numeric(), so a few texts per column are allowed; they are NaN
    // in the matrix.
    const bool all_numeric = std::all_of(columns_.begin(), columns_.end(),
                                         [](const Column& column) { return column.numeric(); });
    if (matrix_open_ && all_numeric) {
      Findings found = matrix(numbers_, rows_, width_, head_rows, limit, &names_);
      for (std::string& line : found.lines) {
        // Lines are picked by how matrix() words them, so changing "Rows:", "Row L2", "all-zero"
        // or "constant" there would silently drop them here. The rest is left out because the
        // column report and the head below cover it.
        if (line.starts_with("Rows:") || line.starts_with("Row L2")) selected.lines.push_back(std::move(line));
      }
      for (std::string& notable : found.notables) {
        if (notable.find("all-zero") != std::string::npos || notable.find("constant") != std::string::npos) {
          selected.notables.push_back(std::move(notable));
        }
      }
    }
    if (cut) out.lines.push_back(fmt::format("Read the first {} rows (the row bound).", say::count(kinds_max_rows)));
    if (blank > 0) out.lines.push_back("Blank lines: " + say::count(blank));
    for (std::string& line : selected.lines) out.lines.push_back(std::move(line));
    Findings report = columns_report(columns_, limit);
    for (std::string& line : report.lines) out.lines.push_back(std::move(line));
    out.lines.push_back("Head:\n" + head_lines(head, head_rows));
    if (wrong_ > 0) {
      out.notables.push_back(fmt::format("{} rows with a field count other than {} (lines {})", say::count(wrong_),
                                         width_, indices(wrong_lines_, wrong_)));
    }
    // These duplicates compare texts, while the "Rows:" line from matrix() compares numbers. "1.0"
    // and "1" differ here but are equal there, so the two counts may disagree.
    if (duplicates_ > 0) out.notables.push_back(say::count(duplicates_) + " duplicate rows");
    for (std::string& notable : report.notables) out.notables.push_back(std::move(notable));
    for (std::string& notable : selected.notables) out.notables.push_back(std::move(notable));
    return out;
  }

 private:
  bool header_;
  std::size_t width_;
  // True while every row so far had the full width; it is never set back to true.
  bool matrix_open_;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  std::uint64_t rows_ = 0;
  std::uint64_t wrong_ = 0;
  std::vector<std::uint64_t> wrong_lines_;
  std::uint64_t duplicates_ = 0;
  std::unordered_set<std::string> seen_;
  // A member and not a local, so that its buffer is reused from row to row.
  std::string key_;
  // Row by row, `rows_` × `width_` values for as long as `matrix_open_` holds, and empty
  // afterwards.
  std::vector<double> numbers_;
};

// A row's fields: every trailing carriage return removed, then split.
std::vector<std::string> table_fields(std::string_view line, char delimiter) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return split_row(line, delimiter);
}

// A first row is a header if all its fields are filled and none is a number, and then either some
// number stands below it or its names all differ. So "name,age" over "bob,3" is one, and "a,a"
// over "b,c" is not. A lone row is data.
bool table_has_header(const std::vector<std::vector<std::string>>& first_rows) {
  if (first_rows.size() < 2) return false;
  const std::vector<std::string>& top = first_rows.front();
  for (const std::string& field : top) {
    if (platform::text::trim_white_space(field).empty() || number(field)) return false;
  }
  for (std::size_t i = 1; i < first_rows.size(); ++i) {
    for (const std::string& field : first_rows[i]) {
      // A number under a row of pure text settles it, even when names repeat; the test for
      // distinct names below is for tables without numbers.
      if (number(field)) return true;
    }
  }
  for (std::size_t i = 0; i < top.size(); ++i) {
    for (std::size_t j = i + 1; j < top.size(); ++j) {
      if (top[i] == top[j]) return false;
    }
  }
  return true;
}

}  // namespace

Outline profile_table(std::string_view text, char delimiter, std::uint64_t head_rows, std::uint64_t limit) {
  // One more than the row limit, to leave room for a header row.
  constexpr std::size_t rows_read = kinds_max_rows + 1;
  platform::text::LineReader lines(text);
  std::string_view line;
  std::uint64_t all = 0, non_blank = 0;
  std::vector<std::string_view> head;
  // The first 21 rows decide the header before any row is counted.
  std::vector<std::vector<std::string>> first_rows;
  // Both counters and the head are kept here, so that all three loops below share them. The views
  // it hands out point into `text`.
  auto next_row = [&](std::string_view& out) {
    while (lines.next(out)) {
      ++all;
      if (detail::is_blank(out)) continue;
      ++non_blank;
      if (head.size() < head_rows) head.push_back(out);
      return true;
    }
    return false;
  };
  while (first_rows.size() < 21 && non_blank < rows_read && next_row(line)) {
    first_rows.push_back(table_fields(line, delimiter));
  }
  if (first_rows.empty()) {
    // Only blank lines: nothing to count but them.
    return Outline{"empty", {}, {}};
  }
  const bool header = table_has_header(first_rows);
  std::vector<std::string> names;
  // The first non-blank row sets the width of the table, whether it is a header or data.
  for (std::size_t j = 0; j < first_rows.front().size(); ++j) {
    names.push_back(header ? std::string(platform::text::trim_white_space(first_rows.front()[j]))
                           : fmt::format("column {}", j + 1));
  }
  TableTally tally(std::move(names), header);
  std::uint64_t position = 0;
  for (const std::vector<std::string>& fields : first_rows) {
    // Raised before the header is skipped, so the first data row under a header has position 2, as
    // add() expects.
    ++position;
    if (header && position == 1) continue;
    tally.add(fields, position);
  }
  first_rows.clear();
  while (non_blank < rows_read && next_row(line)) tally.add(table_fields(line, delimiter), ++position);
  // The rest is only counted.
  while (next_row(line)) {
  }
  // This works only after the last loop has read to the end: blank lines are then known for the
  // whole text, and more non-blank rows than were read means the table was cut.
  return tally.finish(all - non_blank, non_blank > rows_read, head, head_rows, limit);
}

// ---- dispatch ----

Outline profile_bytes(Kind kind, std::string_view bytes, std::uint64_t head_rows, std::uint64_t columns) {
  switch (kind) {
    case Kind::Npy: return profile_npy(bytes, head_rows, columns);
    case Kind::Npz: return profile_archive(bytes, head_rows, columns);
    // The converted text is a temporary that lives until the call has returned. That is enough,
    // because the outline holds strings of its own and no views into it.
    case Kind::Csv: return profile_table(platform::text::utf8_lossy(bytes), ',', head_rows, columns);
    case Kind::Tsv: return profile_table(platform::text::utf8_lossy(bytes), '\t', head_rows, columns);
    case Kind::Json: return profile_json(bytes, head_rows, columns);
    case Kind::Jsonl: return profile_json_lines(bytes, head_rows, columns);
    case Kind::Parquet: return Outline{"not read: this build has no Parquet reader", {}, {}};
    case Kind::Text: return profile_text(bytes, head_rows);
  }
  // Reached only by a value outside the listed kinds. Without a default in the switch, compilers
  // can warn when a new kind is not handled.
  return {};
}

}  // namespace quorb_delegate::data_profile
