#pragma once
// Columns of different tables whose values overlap: after the data profiler has
// profiled a workspace's files, `pairs` reads its CSV and TSV tables again (each
// within the read bound, never through a link that leads outside the workspace),
// finds each table's identifier-like columns and pairs them across files, so that
// the briefing can say which files join on which columns.
//
// Values are compared normalised: only their ASCII letters and digits, lower-cased.
// Nothing fails: a file that cannot be read, or has no key column, takes no part.
// Any thread may call these; a call shares nothing with another.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quorb_delegate/data_profile.h"

namespace quorb_delegate::data_profile::shared {

// The fewest distinct values a key column holds.
inline constexpr std::uint64_t min_distinct = 50;

// Two overlapping columns, the earlier file's first.
struct Pair {
  std::string left_file;
  std::string left_column;
  std::string right_file;
  std::string right_column;
  std::uint64_t left_distinct = 0;
  std::uint64_t right_distinct = 0;
  std::uint64_t common = 0;

  bool operator==(const Pair&) const = default;
};

// A table's key column: its trimmed header name and its distinct normalised values.
struct KeyColumn {
  std::string name;
  std::unordered_set<std::string> values;
};

// Only the ASCII letters and digits of the value, the letters lower-cased:
// "AB-12 x" and "ab12X" both give "ab12x".
std::string normalize(std::string_view value);

// The key columns of one table, in header order: columns whose header name is
// text, with at least 50 distinct normalised values of 4 characters or more that
// repeat on average at most five times.
std::vector<KeyColumn> columns(std::string_view text, char delimiter);

// The best 12 pairs of key columns of different CSV and TSV files among `files`,
// by common values (at least 20), largest first.
std::vector<Pair> pairs(const std::filesystem::path& root, const std::vector<FileProfile>& files, const Params& params);

// The shared-values text for the briefing, or none for no pairs.
std::optional<std::string> text(const std::vector<Pair>& pairs);

}  // namespace quorb_delegate::data_profile::shared
