#pragma once
// The data profiler: before an outside agent's turn it finds the task's input data
// files in the workspace, reads a bounded prefix of each, and writes a compact
// profile of every file (kind, size, shape, header, column types and statistics,
// notable values, a few head lines), so that the agent need not open them.
//
// `profile` is one run: it walks the workspace (quorb_delegate::files), classifies
// each candidate by its first 4096 bytes (`classify`), reads at most `read_bytes`
// of it within the run's `total_bytes`, profiles the bytes by kind
// (`profile_bytes`) and looks for columns whose values overlap across tables
// (data_profile/shared.h). It never fails: a file it cannot read is left out or
// named among the skipped ones, and content it cannot make sense of gets a profile
// that says so. It only lists folders and reads regular files (never a FIFO, socket
// or device, never a file that a link leads to outside the workspace) and runs
// nothing.
//
// Everything else here is pure computation on bytes and values already in memory:
// no input makes it crash, recurse without bound or index outside its data. A run
// owns every record it builds; nothing is shared between calls, and any thread may
// make them (the judge runs `profile` on a worker thread).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorb_delegate/record.h"

namespace platform::clock {
class Clock;
}  // namespace platform::clock

namespace quorb_delegate::data_profile {

using Json = nlohmann::ordered_json;

// The bounds of one run, read from the `data_profile` key of the turn policy's
// evidence section.
struct Params {
  std::uint64_t max_files = 24;             // most files profiled in one run
  std::uint64_t read_bytes = 33'554'432;    // most bytes read from one file
  std::uint64_t total_bytes = 268'435'456;  // most bytes read from all files together
  std::uint64_t chars = 1600;               // characters of one profile text kept in its evidence item
  std::uint64_t head_rows = 3;              // head lines, items or rows shown per file
  std::uint64_t columns = 8;                // most columns described per table
  double relevance = 0.8;                   // the relevance the judge gives every item
  std::uint64_t wall_ms = 10'000;           // wall-clock bound of one run

  // The eight keys, in this order.
  Json to_json() const;
  // An object with any subset of the keys (a missing one takes its default), or an
  // array of up to eight values in field order. A key that is not one of the eight,
  // or a repeated key (as a reader that keeps duplicates gives them), is refused
  // with the record reader's message naming it.
  static std::expected<Params, std::string> from_json(const Json& value);
  // The policy's optional form: null stands for an absent section.
  static std::expected<std::optional<Params>, std::string> from_optional_json(const Json& value);

  bool operator==(const Params&) const = default;
};

enum class Kind { Npy, Npz, Csv, Tsv, Json, Jsonl, Parquet, Text };

// The kind's JSON name ("npy", "csv", ...), as the summary writes it.
std::string_view to_string(Kind kind);
// The kind's label ("NumPy array", "CSV table", ...), as the profile text writes it.
std::string_view label(Kind kind);

// A profile of one file's bytes: the summary that ends the file's head line, the
// detail lines and the notable findings.
struct Outline {
  std::string summary;
  std::vector<std::string> lines;
  std::vector<std::string> notables;
};

// Detail lines and notables without a summary, as the shared profiles (columns,
// matrices, JSON arrays) give them to the profile that writes the summary.
struct Findings {
  std::vector<std::string> lines;
  std::vector<std::string> notables;
};

// The profile of one file.
struct FileProfile {
  std::string path;  // relative to the workspace root, "/" between components
  Kind kind = Kind::Text;
  std::uint64_t bytes = 0;  // the size from the file's metadata
  bool whole = false;       // the bytes read reach that size
  std::vector<std::string> findings;
  std::uint64_t ms = 0;
  std::string text;  // the full profile text
};

// One labelled text for the briefing.
struct Item {
  std::string label;
  std::string text;
};

// The result of one run.
struct Profile {
  std::vector<FileProfile> files;                            // in path order
  std::vector<std::pair<std::string, std::string>> skipped;  // (path, reason), in path order
  std::optional<std::string> shared;                         // values shared across files
  std::uint64_t ms = 0;

  // {"files", "skipped", "shared", "ms"}; each file as {"path", "kind", "bytes",
  // "whole", "findings", "ms"} without its text.
  Json summary() const;
  // "Data profile of {path}" with each file's text cut at `chars` characters, then
  // "Values shared across data files" with the shared text when there is one.
  std::vector<Item> items(const Params& params) const;
};

// The implementation parameters that enter the profiler's implementation digest:
// {"params", "extensions", "sniffed", "max_rows", "npz", "parquet"}.
Json implementation_parameters(const Params& params);
// The profiler's implementation record: component "evidence.data_profile", its
// fixed one-line description as the name, and the digest over those and the
// implementation parameters.
record::Implementation implementation(const Params& params);

// ---- reading and classifying ----

// At most the first `n` bytes of a regular file (a FIFO, socket or device is
// refused without blocking), or the error of the open or the read.
std::expected<std::string, std::error_code> read_head(const std::filesystem::path& path, std::uint64_t n);

// The kind of a file by its relative path and its first (at most 4096) bytes: the
// NumPy and Parquet signatures first, then the extension, then for ".dat", ".out",
// ".tbl", ".data" and names without one the content. None for a file that is not
// a data file, or whose name `files::is_input_name` refuses.
std::optional<Kind> classify(std::string_view path, std::string_view head);

// Whether the text's first lines (the first six non-blank ones, the last of them
// left out when there are three or more) split at `separator` into the same number
// of fields, at least two.
bool delimited(std::string_view text, char separator);

// The fields of one line at `separator`: a double quote that opens a field quotes
// it ("" inside is one quote, the separator is kept), fields are not trimmed, an
// unterminated quote runs to the end of the line.
std::vector<std::string> split_row(std::string_view line, char separator);

// ---- profiles by kind ----

// The profile of one file's bytes by its kind; `head_rows` and `columns` are the
// `Params` limits.
Outline profile_bytes(Kind kind, std::string_view bytes, std::uint64_t head_rows, std::uint64_t columns);

// Text and log files: lines, blank and duplicate lines, the longest line, level
// words, lines that start with a date, and the head.
Outline profile_text(std::string_view bytes, std::uint64_t head_rows);
// A JSON document: its root described (an array profiled, an object's keys and its
// largest array), nulls and empty strings counted.
Outline profile_json(std::string_view bytes, std::uint64_t head_rows, std::uint64_t columns);
// A JSON Lines file: its first 200,000 lines parsed and profiled as one array.
Outline profile_json_lines(std::string_view bytes, std::uint64_t head_rows, std::uint64_t columns);
// A NumPy archive: each stored member profiled as an array, the others named.
Outline profile_archive(std::string_view bytes, std::uint64_t head_rows, std::uint64_t columns);
// A CSV (`delimiter` ',') or TSV ('\t') table.
Outline profile_table(std::string_view text, char delimiter, std::uint64_t head_rows, std::uint64_t columns);
// One .npy file or archive member.
Outline profile_npy(std::string_view bytes, std::uint64_t head_rows, std::uint64_t columns);

// A list of JSON values (the first `count`, at most 200,000, are looked at):
// records as a table, numbers or equal-length number lists as a matrix, anything
// else counted by type.
Findings profile_array(const std::vector<Json>& values, std::uint64_t count, std::uint64_t head_rows,
                       std::uint64_t columns);
// The record branch: one column per key, in the order keys are first met.
Findings profile_records(const std::vector<Json>& values, std::uint64_t count, std::uint64_t columns);

// ---- numbers, columns and matrices ----

// Running statistics of the finite numbers of one sequence (Welford's method).
struct Stats {
  std::uint64_t n = 0;
  std::uint64_t nan = 0;
  std::uint64_t inf = 0;
  std::uint64_t zeros = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double mean = 0;
  double m2 = 0;

  void add(double v);
  // "no finite value", or "min {}, max {}, mean {}, standard deviation {}".
  std::string describe() const;
  // The population standard deviation.
  double std() const;
};

// The most distinct value texts a column counts.
inline constexpr std::uint64_t max_distinct = 10'000;

// What is known about one column of a table, or one key of JSON records.
struct Column {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
  };
  using Counts = std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>;

  std::string name;
  Counts values;  // at most `max_distinct` distinct texts
  std::uint64_t present = 0;
  std::uint64_t empty = 0;
  std::uint64_t null = 0;
  std::uint64_t missing = 0;
  Stats stats;
  std::uint64_t numbers = 0;
  std::uint64_t texts = 0;
  std::uint64_t others = 0;
  bool overflow = false;

  static Column named(std::string name);
  // Counts one value text: a new text once `max_distinct` are held only sets `overflow`.
  void count(std::string_view text);
  // At least 90% of the non-empty values are numbers.
  bool numeric() const;
  // The report text of the column: name, kind, statistics or common values, gaps.
  std::string describe() const;
};

// The notables over all columns, then a line per column up to `limit` and one for
// the rest.
Findings columns_report(const std::vector<Column>& columns, std::uint64_t limit);

// The number a trimmed text holds: a decimal number with optional sign, point and
// exponent, or inf, infinity or nan in any case; nothing else.
std::optional<double> number(std::string_view text);

// A float for a reader, about four significant digits: "1.235e6", "0.8765", "42".
std::string num(double x);
// The text's first `max` characters and "…" when it is longer.
std::string clip(std::string_view text, std::size_t max);
// The first five of the numbers in plain decimal, ", " between them, and ", …" when
// `count` is larger than the numbers written.
std::string indices(const std::vector<std::uint64_t>& list, std::uint64_t count);
// The first `n` lines, each clipped to 200 characters after two spaces, one per line.
std::string head_lines(const std::vector<std::string_view>& lines, std::uint64_t n);

// The matrix profile of `numbers` (exactly rows × cols of them, in row order):
// overall statistics, row findings (all zero, NaN, infinite, duplicates, norms),
// column statistics, and the head rows. `names`, when given, names the columns.
Findings matrix(const std::vector<double>& numbers, std::uint64_t rows, std::uint64_t cols, std::uint64_t head_rows,
                std::uint64_t limit, const std::vector<std::string>* names = nullptr);

// ---- the run ----

// One run over the workspace at `root`. `clock` times the run and its files and
// decides the `wall_ms` bound.
Profile profile(const std::filesystem::path& root, const Params& params);
Profile profile(const std::filesystem::path& root, const Params& params, const platform::clock::Clock& clock);

}  // namespace quorb_delegate::data_profile
