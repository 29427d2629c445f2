/*
 * Finds columns that look like identifiers in CSV and TSV tables and counts the values that
 * columns of different tables share. `pairs` drives the work: it rereads each profiled table, has
 * `columns` gather distinct normalised values in hash sets, turns those into sorted lists and
 * merges the lists two at a time. `text` then words the ranked result. Row, value and pair caps
 * bound the work, and nothing is kept between calls.
 */
#include "quorb_delegate/data_profile/shared.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"
#include "quorb_delegate/data_profile/detail.h"
#include "quorb_delegate/say.h"

namespace quorb_delegate::data_profile::shared {

namespace {

constexpr std::size_t shared_max_rows = 200'000;
// A full column takes no new values while its count still rises. With at most 200,000 rows the
// count stays below five times this cap, so a full column cannot fail the repeat test in
// `columns`.
constexpr std::size_t shared_max_values = 100'000;
constexpr std::size_t shared_min_length = 4;
constexpr std::uint64_t shared_min_common = 20;
constexpr std::size_t shared_max_pairs = 12;

struct SharedColumn {
  std::unordered_set<std::string> values;
  // Counts repeats too, whereas `values` holds each value once; the two together give the average
  // repetition.
  std::uint64_t count = 0;
};

std::vector<std::string> shared_fields(std::string_view line, char delimiter) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return split_row(line, delimiter);
}

// The values the two sorted, distinct lists share.
std::uint64_t shared_common(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::uint64_t common = 0;
  auto x = a.begin();
  auto y = b.begin();
  // Both lists must be sorted, since the smaller side is stepped past for good. For {aa01, bb02}
  // and {bb02, cc03}, aa01 is passed, bb02 matches, and the loop ends because the first list has
  // run out.
  while (x != a.end() && y != b.end()) {
    if (*x < *y) {
      ++x;
    } else if (*y < *x) {
      ++y;
    } else {
      ++common;
      ++x;
      ++y;
    }
  }
  return common;
}

// A table's key columns, each as its name and its values sorted, so that two
// columns are compared by one merge and hold no hash table once read.
struct SharedTable {
  // Points into the `files` argument of `pairs`, which must stay in place while the tables are
  // used.
  const FileProfile* file;
  // `names[i]` belongs to `values[i]`; the two lists are filled together.
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> values;
};

}  // namespace

// Works byte by byte, so every byte of a non-ASCII character is dropped. A value with no ASCII
// letter or digit, such as "--", gives an empty string.
std::string normalize(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<KeyColumn> columns(std::string_view text, char delimiter) {
  platform::text::LineReader lines(text);
  std::string_view line;
  bool found = false;
  while (lines.next(line)) {
    if (!detail::is_blank(line)) {
      found = true;
      break;
    }
  }
  if (!found) return {};
  const std::vector<std::string> header = shared_fields(line, delimiter);
  for (const std::string& name : header) {
    // One blank or numeric name rejects the whole table: the first row is then taken for data, and
    // there are no names to report.
    if (platform::text::trim_white_space(name).empty() || number(name)) return {};
  }
  std::vector<SharedColumn> tally(header.size());
  std::size_t rows = 0;
  while (rows < shared_max_rows && lines.next(line)) {
    if (detail::is_blank(line)) continue;
    ++rows;
    const std::vector<std::string> fields = shared_fields(line, delimiter);
    // Rows may be shorter or longer than the header; fields beyond it are ignored.
    for (std::size_t j = 0; j < fields.size() && j < header.size(); ++j) {
      std::string value = normalize(fields[j]);
      // The length is measured after normalising: "A-1" becomes "a1" and is left out of both the
      // count and the set.
      if (value.size() < shared_min_length) continue;
      SharedColumn& column = tally[j];
      ++column.count;
      if (column.values.size() < shared_max_values) column.values.insert(std::move(value));
    }
  }
  std::vector<KeyColumn> out;
  for (std::size_t j = 0; j < header.size(); ++j) {
    SharedColumn& column = tally[j];
    // With 60 distinct values, a count of 300 still passes and 301 does not. This keeps out
    // category columns, whose few values would overlap by chance.
    if (column.values.size() < min_distinct || column.count > 5 * column.values.size()) continue;
    out.push_back({std::string(platform::text::trim_white_space(header[j])), std::move(column.values)});
  }
  return out;
}

std::vector<Pair> pairs(const std::filesystem::path& root, const std::vector<FileProfile>& files,
                        const Params& params) {
  std::vector<SharedTable> tables;
  for (const FileProfile& file : files) {
    if (file.kind != Kind::Csv && file.kind != Kind::Tsv) continue;
    auto read = detail::read_inside(root, file.path, params.read_bytes);
    if (!read) continue;
    std::string text = platform::text::utf8_lossy(read->bytes);
    read->bytes.clear();
    // `clear` alone keeps the buffer; shrinking asks for it back, so the raw bytes need not sit
    // beside the decoded text during parsing.
    read->bytes.shrink_to_fit();
    // The last row of a partly read table may stop inside a value, and that fragment would count
    // as a value of its own.
    if (!file.whole) {
      if (const std::size_t newline = text.rfind('\n'); newline != std::string::npos) text.resize(newline);
    }
    std::vector<KeyColumn> keys = columns(text, file.kind == Kind::Csv ? ',' : '\t');
    if (keys.empty()) continue;
    SharedTable table{&file, {}, {}};
    for (KeyColumn& key : keys) {
      std::vector<std::string> sorted(std::make_move_iterator(key.values.begin()),
                                      std::make_move_iterator(key.values.end()));
      key.values.clear();
      std::sort(sorted.begin(), sorted.end());
      table.names.push_back(std::move(key.name));
      table.values.push_back(std::move(sorted));
    }
    tables.push_back(std::move(table));
  }
  std::vector<Pair> out;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // Starting after `i` visits each pair of tables once, never a table with itself, and puts the
    // earlier file on the left.
    for (std::size_t k = i + 1; k < tables.size(); ++k) {
      const SharedTable& left = tables[i];
      const SharedTable& right = tables[k];
      for (std::size_t a = 0; a < left.names.size(); ++a) {
        for (std::size_t b = 0; b < right.names.size(); ++b) {
          const std::uint64_t common = shared_common(left.values[a], right.values[b]);
          if (common < shared_min_common) continue;
          out.push_back({left.file->path, left.names[a], right.file->path, right.names[b], left.values[a].size(),
                         right.values[b].size(), common});
        }
      }
    }
  }
  // Pairs with the same count and left file keep the order in which they were found, so equal
  // input gives equal text. Sorting comes before the cap so that the cap drops the smallest
  // overlaps.
  std::stable_sort(out.begin(), out.end(), [](const Pair& x, const Pair& y) {
    if (x.common != y.common) return x.common > y.common;
    return x.left_file < y.left_file;
  });
  if (out.size() > shared_max_pairs) out.resize(shared_max_pairs);
  return out;
}

std::optional<std::string> text(const std::vector<Pair>& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::string out = fmt::format(
      "Columns in different files whose values overlap, counted after keeping only letters and digits in "
      "lowercase, and comparing columns with at least {} distinct values:",
      say::count(min_distinct));
  for (const Pair& pair : pairs) {
    out += fmt::format("\n- {} `{}` and {} `{}`: {} values in common ({} and {} distinct)", pair.left_file,
                       pair.left_column, pair.right_file, pair.right_column, say::count(pair.common),
                       say::count(pair.left_distinct), say::count(pair.right_distinct));
  }
  return out;
}

}  // namespace quorb_delegate::data_profile::shared
