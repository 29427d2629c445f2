#pragma once
// The index by which the program table's face (programs.cpp) finds its rows:
// every name of every row, sorted, and the lists of the rows that have a
// column, in the table's order. It is made from the rows as the program is
// built, where the rows stand (program_rows.cpp, `program_index_of`), so that
// looking a program up runs no code at the program's start; a name is kept as
// its row's place in the table and its place among the row's names (0: `name`,
// k: `also[k - 1]`), so that the index holds no address the loader must fix
// up. Internal to the table; read-only, any thread may read it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "quorb_sdk/detail/programs.h"

namespace quorb_sdk::floors::detail {

// One name of a row.
struct ProgramName {
  std::uint16_t row = 0;
  std::uint16_t other = 0;
};

constexpr std::string_view program_name_of(std::span<const ProgramRow> rows, ProgramName entry) {
  return entry.other == 0 ? rows[entry.row].name : rows[entry.row].also[entry.other - 1];
}

struct ProgramIndex {
  std::span<const ProgramRow> rows;
  std::span<const ProgramName> names;  // sorted by name
  // Where the names that begin with each byte stand in `names`: from
  // `name_starts[c]` up to `name_starts[c + 1]`.
  std::span<const std::uint16_t, 257> name_starts;
  // The names of the rows that have the column, in the table's order.
  std::span<const std::string_view> stand_in;
  std::span<const std::string_view> acting;
  std::span<const std::string_view> candidate;
  std::span<const std::string_view> writing;
  std::span<const std::string_view> git;
  // The rows that have the column, in the table's order.
  std::span<const ProgramRow* const> code_prefix;
  std::span<const ProgramRow* const> powershell_named;
  std::span<const ProgramRow* const> versioned;

  constexpr std::string_view name(ProgramName entry) const { return program_name_of(rows, entry); }
};

// The table's index, defined beside its rows.
extern const ProgramIndex program_index;

// ---- Making the index from the rows ----

namespace program_index_making {

template <const auto& Rows>
constexpr std::size_t name_count() {
  std::size_t count = 0;
  for (const ProgramRow& row : Rows) count += 1 + row.also.size();
  return count;
}

template <const auto& Rows>
constexpr auto sorted_names() {
  std::array<ProgramName, name_count<Rows>()> names{};
  std::size_t k = 0;
  for (std::size_t r = 0; r < std::size(Rows); ++r) {
    for (std::size_t other = 0; other <= Rows[r].also.size(); ++other) {
      names[k++] = {static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(other)};
    }
  }
  std::sort(names.begin(), names.end(), [](const ProgramName& a, const ProgramName& b) {
    return program_name_of(Rows, a) < program_name_of(Rows, b);
  });
  return names;
}
template <const auto& Rows>
inline constexpr auto names = sorted_names<Rows>();

template <const auto& Rows>
constexpr auto first_letters() {
  std::array<std::uint16_t, 257> starts{};
  std::size_t k = 0;
  for (std::size_t c = 0; c < 256; ++c) {
    starts[c] = static_cast<std::uint16_t>(k);
    while (k < names<Rows>.size() && static_cast<unsigned char>(program_name_of(Rows, names<Rows>[k])[0]) == c) ++k;
  }
  starts[256] = static_cast<std::uint16_t>(k);
  return starts;
}
template <const auto& Rows>
inline constexpr auto starts = first_letters<Rows>();

template <const auto& Rows, bool (*Keep)(const ProgramRow&)>
constexpr std::size_t name_count_of() {
  std::size_t count = 0;
  for (const ProgramRow& row : Rows) count += Keep(row) ? 1 + row.also.size() : 0;
  return count;
}

// The names of the rows that `Keep` keeps, in the table's order.
template <const auto& Rows, bool (*Keep)(const ProgramRow&)>
constexpr auto kept_names() {
  std::array<std::string_view, name_count_of<Rows, Keep>()> kept{};
  std::size_t k = 0;
  for (const ProgramRow& row : Rows) {
    if (!Keep(row)) continue;
    kept[k++] = row.name;
    for (std::string_view other : row.also) kept[k++] = other;
  }
  return kept;
}
template <const auto& Rows, bool (*Keep)(const ProgramRow&)>
inline constexpr auto names_of = kept_names<Rows, Keep>();

template <const auto& Rows, bool (*Keep)(const ProgramRow&)>
constexpr std::size_t row_count_of() {
  std::size_t count = 0;
  for (const ProgramRow& row : Rows) count += Keep(row) ? 1 : 0;
  return count;
}

// The rows that `Keep` keeps, in the table's order.
template <const auto& Rows, bool (*Keep)(const ProgramRow&)>
constexpr auto kept_rows() {
  std::array<const ProgramRow*, row_count_of<Rows, Keep>()> kept{};
  std::size_t k = 0;
  for (const ProgramRow& row : Rows) {
    if (Keep(row)) kept[k++] = &row;
  }
  return kept;
}
template <const auto& Rows, bool (*Keep)(const ProgramRow&)>
inline constexpr auto rows_of = kept_rows<Rows, Keep>();

constexpr bool stands_in_row(const ProgramRow& row) { return row.stands_in; }
constexpr bool acting_row(const ProgramRow& row) { return row.acts; }
constexpr bool candidate_row(const ProgramRow& row) {
  return row.acts || row.files != Files::None || row.sends || row.renames != Renames::None;
}
constexpr bool writing_row(const ProgramRow& row) {
  return row.writes != Writes::None || row.renames == Renames::Moves || row.written != nullptr;
}
constexpr bool git_named_row(const ProgramRow& row) { return row.files == Files::Git; }
constexpr bool code_prefix_row(const ProgramRow& row) { return row.code_prefix; }
constexpr bool powershell_named_row(const ProgramRow& row) { return !row.powershell_names.empty(); }
constexpr bool versioned_row(const ProgramRow& row) { return row.versions != Versions::None; }

}  // namespace program_index_making

// The index of the rows `Rows`, made as the program is built.
template <const auto& Rows>
constexpr ProgramIndex program_index_of() {
  namespace making = program_index_making;
  return {Rows,
          making::names<Rows>,
          making::starts<Rows>,
          making::names_of<Rows, making::stands_in_row>,
          making::names_of<Rows, making::acting_row>,
          making::names_of<Rows, making::candidate_row>,
          making::names_of<Rows, making::writing_row>,
          making::names_of<Rows, making::git_named_row>,
          making::rows_of<Rows, making::code_prefix_row>,
          making::rows_of<Rows, making::powershell_named_row>,
          making::rows_of<Rows, making::versioned_row>};
}

}  // namespace quorb_sdk::floors::detail
