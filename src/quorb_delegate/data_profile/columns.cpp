// How every profile writes numbers, columns and matrices: the number text, clipping,
// row lists, the head listing, running statistics, the column report and the
// matrix profile.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "quorb_delegate/data_profile.h"
#include "quorb_delegate/data_profile/detail.h"
#include "quorb_delegate/say.h"

namespace quorb_delegate::data_profile {

// ---- texts of numbers and lists ----

std::optional<double> number(std::string_view text) {
  // The white space goes first, so a padded field such as " 7 " is judged by the digits alone.
  return platform::text::parse_float_strict(platform::text::trim_white_space(text));
}

// Gives about four significant digits. NaN, the infinities and zero leave early because the log10
// below needs a finite, non-zero magnitude; -0 also prints as "0".
std::string num(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return "0";
  const double magnitude = std::fabs(x);
  // Both limits matter: 0.001 itself still takes the fixed form below, while 1000000 already takes
  // this branch and becomes "1.000e6".
  if (magnitude < 0.001 || magnitude >= 1e6) {
    // "1.235e+06" from fmt becomes "1.235e6".
    std::string text = fmt::format("{:.3e}", x);
    const std::size_t e = text.find('e');
    // The exponent is read back as an integer to drop its padding: 0.0000123 is formatted as
    // "1.230e-05" and leaves as "1.230e-5". std::from_chars accepts a minus sign but not a plus,
    // so a '+' has to be stepped over first.
    int exponent = 0;
    const char* first = text.data() + e + 1;
    if (*first == '+') ++first;
    std::from_chars(first, text.data() + text.size(), exponent);
    text.resize(e + 1);
    text += std::to_string(exponent);
    return text;
  }
  // Whole numbers keep all their digits, so 123456 is not rounded to four of them. The cast cannot
  // overflow, since the magnitude is below 1e6 here.
  if (x == std::trunc(x)) return std::to_string(static_cast<std::int64_t>(x));
  // The decimals shrink as the number grows: 12.3456 has floor(log10) = 1, so 2 decimals and
  // "12.35"; 0.0123456 has -2, so 5 decimals and "0.01235"; 12345.6 would get -1, which is clamped
  // to 0 and gives "12346".
  const int decimals = std::clamp(3 - static_cast<int>(std::floor(std::log10(magnitude))), 0, 6);
  std::string text = fmt::format("{:.{}f}", x, decimals);
  // Zeros may be stripped only behind a decimal point. 12340.2 is printed with no decimals as
  // "12340", and without this test it would shrink to "1234".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    // Reached when all decimals were zeros: 2.00001 becomes "2.000", then "2.", then "2".
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string clip(std::string_view text, std::size_t max) { return platform::text::excerpt(text, max); }

// `list` may hold just the first few hits while `total` counts them all, so the ellipsis depends
// on `total`. With the rows 2, 7, 9, 11, 15 and a total of 12 the text is "2, 7, 9, 11, 15, …".
std::string indices(const std::vector<std::uint64_t>& list, std::uint64_t total) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(list.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(list[i]);
  }
  if (total > shown) out += ", …";
  return out;
}

// Lines are joined without a final newline, and an empty list gives an empty string. Each line is
// clipped, so one huge line can't flood the listing.
std::string head_lines(const std::vector<std::string_view>& lines, std::uint64_t n) {
  std::string out;
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(lines.size(), n));
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += '\n';
    out += "  ";
    out += clip(lines[i], 200);
  }
  return out;
}

// ---- statistics ----

void Stats::add(double v) {
  // NaN and infinite values are counted apart and leave before `n` changes, since a single one
  // would spoil the mean and the sum of squares for good.
  if (std::isnan(v)) {
    ++nan;
    return;
  }
  if (std::isinf(v)) {
    ++inf;
    return;
  }
  if (v == 0) ++zeros;
  ++n;
  min = std::min(min, v);
  max = std::max(max, v);
  // Welford's update, in one pass without storing the values. The order matters: `delta` uses the
  // old mean, the last factor the new one. For 2 then 4: the mean goes 2, 3 and m2 goes 0, then (4
  // - 3) * 2 = 2, so std() gives sqrt(2 / 2) = 1.
  const double delta = v - mean;
  mean += delta / static_cast<double>(n);
  m2 += (v - mean) * delta;
}

// The population deviation: it divides by n and not by n - 1, so a single value gives 0 and not a
// division by zero.
double Stats::std() const { return n == 0 ? 0.0 : std::sqrt(m2 / static_cast<double>(n)); }

std::string Stats::describe() const {
  // With no finite value added, min, max and mean describe nothing, so they are not printed.
  if (n == 0) return "no finite value";
  return fmt::format("min {}, max {}, mean {}, standard deviation {}", num(min), num(max), num(mean), num(this->std()));
}

// ---- columns ----

std::size_t Column::TextHash::operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }

Column Column::named(std::string name) {
  Column out;
  out.name = std::move(name);
  return out;
}

void Column::count(std::string_view text) {
  // The lookup takes the view itself; a string is built only for a value not met before.
  if (auto it = values.find(text); it != values.end()) {
    ++it->second;
    return;
  }
  // The table stops growing at `max_distinct`, which bounds its memory. Values already in it go on
  // being counted, while a new one just sets `overflow`, and describe() then says "over" that
  // many.
  if (values.size() >= max_distinct) {
    overflow = true;
    return;
  }
  values.emplace(std::string(text), 1);
}

// Numeric means at least nine in ten of the filled values are numbers: 9 of 10 passes (90 >= 90),
// 8 of 9 does not (80 < 81). Empty, null and missing fields have no vote, and a column with
// nothing else is not numeric.
bool Column::numeric() const {
  const std::uint64_t total = numbers + texts + others;
  return total > 0 && 10 * numbers >= 9 * total;
}

namespace {

// The three most frequent values, most frequent first, ties by their text.
std::string column_most_common(const Column::Counts& values) {
  // The entries are views of the map's own keys, so `values` must stay unchanged while they are in
  // use.
  std::vector<std::pair<std::string_view, std::uint64_t>> top;
  auto before = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  for (const auto& [text, n] : values) {
    std::pair<std::string_view, std::uint64_t> entry{text, n};
    // Once three are held, an entry that doesn't beat the last of them can't get in. The tie rule
    // by text makes the result independent of the map's iteration order.
    if (top.size() == 3 && !before(entry, top.back())) continue;
    top.insert(std::upper_bound(top.begin(), top.end(), entry, before), entry);
    if (top.size() > 3) top.pop_back();
  }
  std::string out;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\" ×{}", clip(top[i].first, 40), top[i].second);
  }
  return out;
}

}  // namespace

std::string Column::describe() const {
  const bool is_numeric = numeric();
  std::string kind;
  if (is_numeric) {
    if (stats.nan + stats.inf > 0) {
      kind = fmt::format("numeric, {}; NaN {}; infinite {}", stats.describe(), stats.nan, stats.inf);
    } else {
      kind = fmt::format("numeric, {}", stats.describe());
    }
  } else {
    // profile_records and TableTally send numbers to `stats` and not to count(), so the distinct
    // count and the most common values here speak of the other values.
    const std::string first = numbers == 0 ? std::string("text, ")
                                           : fmt::format("mixed, {} numbers and ", say::count(numbers));
    const std::string distinct = overflow ? "over " + say::count(max_distinct) : say::count(values.size());
    kind = fmt::format("{}{} distinct (most common {})", first, distinct, column_most_common(values));
  }
  std::vector<std::string> parts;
  if (missing > 0) parts.push_back("missing in " + say::count(missing));
  if (null > 0) parts.push_back(say::count(null) + " null");
  if (empty > 0) parts.push_back(say::count(empty) + " empty");
  // A numeric column may still hold up to a tenth of other values; they are reported here, since
  // the numeric text above doesn't mention them.
  if (is_numeric && texts + others > 0) parts.push_back(say::count(texts + others) + " not numbers");
  std::string out = fmt::format("\"{}\": {}", clip(name, 40), kind);
  if (!parts.empty()) out += fmt::format(" ({})", fmt::join(parts, ", "));
  return out;
}

// The sums cover all columns, also those past `limit`; the limit only cuts the per-column lines.
Findings columns_report(const std::vector<Column>& columns, std::uint64_t limit) {
  Findings out;
  std::uint64_t empty = 0, empty_columns = 0, null = 0, missing = 0, nan = 0, inf = 0;
  for (const Column& column : columns) {
    empty += column.empty;
    if (column.empty > 0) ++empty_columns;
    null += column.null;
    missing += column.missing;
    nan += column.stats.nan;
    inf += column.stats.inf;
  }
  if (empty > 0)
    out.notables.push_back(fmt::format("{} empty fields in {} columns", say::count(empty), say::count(empty_columns)));
  if (null > 0) out.notables.push_back(say::count(null) + " null values");
  if (missing > 0) out.notables.push_back(say::count(missing) + " missing keys");
  if (nan > 0) out.notables.push_back(say::count(nan) + " NaN values");
  if (inf > 0) out.notables.push_back(say::count(inf) + " infinite values");
  for (const Column& column : columns) {
    const std::uint64_t total = column.numbers + column.texts + column.others;
    // Flags columns with at least a tenth but under nine tenths numbers: of 100 values, 10 to 89
    // numbers. Below that the column counts as text with a few stray numbers, above it as numeric.
    if (column.numbers > 0 && total <= 10 * column.numbers && 10 * column.numbers < 9 * total) {
      out.notables.push_back(fmt::format("column \"{}\" mixes {} numbers with {} other values", clip(column.name, 40),
                                         say::count(column.numbers), say::count(column.texts + column.others)));
    }
  }
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(columns.size(), limit));
  for (std::size_t i = 0; i < shown; ++i) out.lines.push_back("Column " + columns[i].describe());
  if (columns.size() > shown) {
    std::uint64_t numeric = 0;
    for (std::size_t i = shown; i < columns.size(); ++i) numeric += columns[i].numeric() ? 1 : 0;
    out.lines.push_back(
        fmt::format("({} more columns: {} numeric)", say::count(columns.size() - shown), say::count(numeric)));
  }
  return out;
}

// ---- matrices ----

namespace {

// Copies the bytes, because reading a double through an integer pointer would be undefined
// behavior.
std::uint64_t matrix_bits(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The rows met so far, compared bit for bit (so 0 and -0 differ and NaNs with the
// same bits are equal): an open-addressing table of row indices into the numbers.
class MatrixRowSet {
 public:
  // The set keeps the pointer and not a copy, so the numbers must outlive it and must not be
  // moved.
  MatrixRowSet(const double* numbers, std::size_t cols, std::size_t rows) : numbers_(numbers), cols_(cols) {
    // A power of two, so that `& mask` can replace a modulo, and at least twice the rows, so that
    // the table is at most half full: 100 rows get 256 slots. Without a free slot the probe in
    // insert() would not end for a new row.
    std::size_t capacity = 16;
    while (capacity < rows * 2) capacity *= 2;
    slots_.assign(capacity, 0);
  }
  // False when an equal row was added before.
  bool insert(std::size_t row) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(row) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        slots_[at] = row + 1;
        return true;
      }
      // Landing on the same slot doesn't prove equality, as different rows can collide, so the
      // whole rows are compared. The hash works on the same bits as this comparison, so equal rows
      // start at the same slot.
      if (std::memcmp(numbers_ + (slots_[at] - 1) * cols_, numbers_ + row * cols_, cols_ * sizeof(double)) == 0) {
        return false;
      }
    }
  }

 private:
  std::size_t hash(std::size_t row) const {
    std::uint64_t h = 1469598103934665603ULL;
    const double* at = numbers_ + row * cols_;
    for (std::size_t j = 0; j < cols_; ++j) {
      h = (h ^ matrix_bits(at[j])) * 1099511628211ULL;
      // Multiplication carries differences upward only, yet the mask keeps the low bits. Doubles
      // such as 1.0 and 2.0 differ in their high bits alone, so these are folded down here and
      // once more at the end.
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
  const double* numbers_;
  std::size_t cols_;
  std::vector<std::size_t> slots_;  // a row index + 1, or 0 for a free slot
};

// Each row falls into one of `zero`, `nan`, `inf` or `norms`; `duplicates` is counted
// independently of that.
struct MatrixRows {
  std::uint64_t zero = 0, nan = 0, inf = 0, duplicates = 0;
  std::vector<std::uint64_t> zero_rows, duplicate_rows;  // the first five of each
  std::vector<double> norms;
};

MatrixRows matrix_rows(const std::vector<double>& numbers, std::size_t rows, std::size_t cols) {
  MatrixRows out;
  // Duplicates are not looked for in a single column, so the set is then built at its smallest
  // size and left unused.
  MatrixRowSet seen(numbers.data(), cols, cols >= 2 ? rows : 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = numbers.data() + r * cols;
    bool all_zero = true, has_nan = false, has_inf = false;
    double squares = 0;
    for (std::size_t j = 0; j < cols; ++j) {
      const double v = row[j];
      if (v != 0) all_zero = false;  // NaN is not zero
      if (std::isnan(v)) {
        has_nan = true;
      } else if (std::isinf(v)) {
        has_inf = true;
      } else {
        squares += v * v;
      }
    }
    // The order of the tests decides the class: a row with both NaN and an infinite value counts
    // as NaN. Rows of zeros give no norm, so the smallest norm reported belongs to a row with
    // content.
    if (all_zero) {
      ++out.zero;
      if (out.zero_rows.size() < 5) out.zero_rows.push_back(r);
    } else if (has_nan) {
      ++out.nan;
    } else if (has_inf) {
      ++out.inf;
    } else {
      out.norms.push_back(std::sqrt(squares));
    }
    if (cols >= 2 && !seen.insert(r)) {
      ++out.duplicates;
      if (out.duplicate_rows.size() < 5) out.duplicate_rows.push_back(r);
    }
  }
  return out;
}

// The column findings: per-column statistics, gathered a block of columns at a
// time so that a very wide matrix never holds a `Stats` for every column at once.
struct MatrixColumns {
  // False until a column with a finite value has set the four bounds, whose starting zeros would
  // otherwise enter the ranges.
  bool any_finite = false;
  double mean_low = 0, mean_high = 0, std_low = 0, std_high = 0;
  std::uint64_t constant = 0;
  std::vector<Stats> shown;  // the first `limit` columns
};

MatrixColumns matrix_columns(const std::vector<double>& numbers, std::size_t rows, std::size_t cols,
                             std::size_t limit) {
  MatrixColumns out;
  // Every block makes its own pass over all rows: 600 columns take three passes, of 256, 256 and
  // 88 columns.
  constexpr std::size_t block = 256;
  std::vector<Stats> stats;
  for (std::size_t first = 0; first < cols; first += block) {
    const std::size_t width = std::min(block, cols - first);
    stats.assign(width, Stats{});
    for (std::size_t r = 0; r < rows; ++r) {
      const double* row = numbers.data() + r * cols + first;
      for (std::size_t j = 0; j < width; ++j) stats[j].add(row[j]);
    }
    for (std::size_t j = 0; j < width; ++j) {
      const Stats& s = stats[j];
      // Stored before the test for an empty column, so that the position in `shown` stays the
      // column's index, which matrix() relies on for the names.
      if (first + j < limit) out.shown.push_back(s);
      // One finite value alone doesn't make a column constant, hence n > 1.
      if (s.n > 1 && s.min == s.max) ++out.constant;
      if (s.n == 0) continue;
      const double sd = s.std();
      if (!out.any_finite) {
        out.any_finite = true;
        out.mean_low = out.mean_high = s.mean;
        out.std_low = out.std_high = sd;
      } else {
        out.mean_low = std::min(out.mean_low, s.mean);
        out.mean_high = std::max(out.mean_high, s.mean);
        out.std_low = std::min(out.std_low, sd);
        out.std_high = std::max(out.std_high, sd);
      }
    }
  }
  return out;
}

}  // namespace

// `numbers` is row-major: the value in row r and column j stands at r * cols + j.
Findings matrix(const std::vector<double>& numbers, std::uint64_t rows_count, std::uint64_t cols_count,
                std::uint64_t head_rows, std::uint64_t limit, const std::vector<std::string>* names) {
  Findings out;
  Stats all;
  for (const double v : numbers) all.add(v);
  out.lines.push_back(fmt::format("Values: {} ({} rows × {} columns); NaN {}; infinite {}; {}",
                                  say::count(numbers.size()), say::count(rows_count), say::count(cols_count),
                                  say::count(all.nan), say::count(all.inf), all.describe()));
  if (all.nan > 0) out.notables.push_back(say::count(all.nan) + " NaN values");
  if (all.inf > 0) out.notables.push_back(say::count(all.inf) + " infinite values");
  // This must come before the next test, which divides by `cols_count`. Dividing there also avoids
  // the product rows × columns, which could overflow.
  if (rows_count == 0 || cols_count == 0) return out;
  // The callers pass exactly rows × columns numbers; never read beyond them all the same.
  if (numbers.size() / cols_count < rows_count) return out;
  const auto rows = static_cast<std::size_t>(rows_count);
  const auto cols = static_cast<std::size_t>(cols_count);

  const MatrixRows found = matrix_rows(numbers, rows, cols);
  if (cols == 1) {
    if (all.zeros > 0) out.lines.push_back("Zeros: " + say::count(all.zeros));
  } else {
    out.lines.push_back(
        fmt::format("Rows: {} all zero{}; {} with NaN; {} with an infinite value; {} duplicate an earlier row{}",
                    say::count(found.zero),
                    found.zero > 0 ? fmt::format(" (rows {})", indices(found.zero_rows, found.zero)) : std::string(),
                    say::count(found.nan), say::count(found.inf), say::count(found.duplicates),
                    found.duplicates > 0 ? fmt::format(" (rows {})", indices(found.duplicate_rows, found.duplicates))
                                         : std::string()));
    if (found.zero > 0) {
      out.notables.push_back(
          fmt::format("{} all-zero rows (rows {})", say::count(found.zero), indices(found.zero_rows, found.zero)));
    }
    if (found.duplicates > 0) out.notables.push_back(say::count(found.duplicates) + " duplicate rows");
    if (!found.norms.empty()) {
      std::vector<double> norms = found.norms;
      std::sort(norms.begin(), norms.end());
      double sum = 0;
      for (const double v : norms) sum += v;
      // After the sort the ends are the minimum and maximum. With an even count the median is the
      // upper of the two middle norms: of four, the third.
      out.lines.push_back(fmt::format("Row L2 norms: min {}, median {}, mean {}, max {}", num(norms.front()),
                                      num(norms[norms.size() / 2]), num(sum / static_cast<double>(norms.size())),
                                      num(norms.back())));
    }
  }

  if (cols >= 2) {
    const std::size_t shown_limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, cols));
    const MatrixColumns columns = matrix_columns(numbers, rows, cols, shown_limit);
    if (columns.any_finite) {
      out.lines.push_back(fmt::format("Columns: means from {} to {}; standard deviations from {} to {}; {} constant",
                                      num(columns.mean_low), num(columns.mean_high), num(columns.std_low),
                                      num(columns.std_high), say::count(columns.constant)));
    }
    if (rows > 1 && columns.constant > 0) out.notables.push_back(say::count(columns.constant) + " constant columns");
    for (std::size_t j = 0; j < columns.shown.size(); ++j) {
      // Without a name for the column its zero-based index stands in.
      const std::string name = names != nullptr && j < names->size() ? fmt::format("Column \"{}\"", (*names)[j])
                                                                     : fmt::format("Column {}", j);
      out.lines.push_back(fmt::format("{}: {}", name, columns.shown[j].describe()));
    }
    if (cols > shown_limit)
      out.lines.push_back(fmt::format("({} more columns, summarized above)", say::count(cols - shown_limit)));
  }

  // `head_rows` may be 0, which leaves the head out.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(head_rows, rows));
  if (k >= 1) {
    const std::size_t w = std::min<std::size_t>(8, cols);
    std::vector<std::string> texts;
    texts.reserve(k);
    for (std::size_t r = 0; r < k; ++r) {
      std::string row = "  [";
      for (std::size_t j = 0; j < w; ++j) {
        if (j > 0) row += ", ";
        row += num(numbers[r * cols + j]);
      }
      if (cols > w) row += ", …";
      row += ']';
      texts.push_back(std::move(row));
    }
    out.lines.push_back(fmt::format("Head (first {} rows{}):\n{}", k,
                                    cols > 8 ? fmt::format(", first 8 of {} values", cols) : std::string(),
                                    fmt::join(texts, "\n")));
  }
  return out;
}

}  // namespace quorb_delegate::data_profile
