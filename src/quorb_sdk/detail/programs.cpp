// The program table's face (quorb_sdk/detail/programs.h): a program's row by
// its name, and the lists of the rows that have a column, through the index
// made from the rows as the program is built (quorb_sdk/detail/program_index.h;
// the rows are program_rows.cpp's), and the rows a test adds before them.
#include "quorb_sdk/detail/programs.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "quorb_sdk/detail/program_index.h"

namespace quorb_sdk::floors::detail {
namespace {
// The rows a test adds (`AddedRows`), looked up before the table's own.
std::atomic<const std::span<const ProgramRow>*> added_rows{nullptr};
}  // namespace

AddedRows::AddedRows(std::span<const ProgramRow> rows) : rows_(rows) {
  // Lookups follow a pointer to this object's own member, so the object must outlive any of them.
  // The release store pairs with the acquire load in program_row: a thread that sees the pointer
  // also sees the filled span.
  added_rows.store(&rows_, std::memory_order_release);
}

// This stores null, not what was there before, so ending one object also hides the rows of any
// other still alive.
AddedRows::~AddedRows() { added_rows.store(nullptr, std::memory_order_release); }

std::span<const ProgramRow> program_rows() { return program_index.rows; }

const ProgramRow* program_row(std::string_view name) {
  if (name.empty()) return nullptr;
  if (const auto* added = added_rows.load(std::memory_order_acquire); added != nullptr) [[unlikely]] {
    for (const ProgramRow& row : *added) {
      if (row.name == name || named_in(row.also, name)) return &row;
    }
  }
  // A plain char may be negative for bytes above 127 and would index before the array; the empty
  // name has already returned, so name[0] exists.
  const auto c = static_cast<unsigned char>(name[0]);
  const ProgramIndex& index = program_index;
  // The names that begin with byte c fill the half-open range from name_starts[c] to name_starts[c
  // + 1], so "tar" is compared only with names under 't'. As c may be 255, name_starts needs an
  // entry at 256.
  for (std::size_t k = index.name_starts[c]; k < index.name_starts[c + 1]; ++k) {
    if (index.name(index.names[k]) == name) return &index.rows[index.names[k].row];
  }
  return nullptr;
}

const ProgramRow* powershell_row(std::string_view name) {
  // PowerShell's names are tried before program_row, so here they also win over a row a test
  // added.
  for (const ProgramRow* row : program_index.powershell_named) {
    if (named_in(row->powershell_names, name)) return row;
  }
  return program_row(name);
}

const Code* program_code(std::string_view name) {
  const ProgramRow* row = code_row(name);
  return row != nullptr ? &row->code : nullptr;
}

const ProgramRow* code_row(std::string_view name) {
  if (const ProgramRow* row = program_row(name); row != nullptr && row->code.inline_code != InlineCode::None) {
    return row;
  }
  // Reached also when the name has a row without inline code. The first prefix that fits wins, so
  // the order of code_prefix matters.
  for (const ProgramRow* row : program_index.code_prefix) {
    if (name.starts_with(row->name)) return row;
  }
  return nullptr;
}

std::string versioned_name(std::string name) {
  if (name.empty() || name.back() < '0' || name.back() > '9') return name;
  for (const ProgramRow* row : program_index.versioned) {
    // A name equal to the row's is skipped, which leaves at least one character for version[0]
    // below.
    if (!name.starts_with(row->name) || name.size() == row->name.size()) continue;
    const std::string_view version = std::string_view(name).substr(row->name.size());
    // "python3.11" leaves "3.11" after "python" and passes; "perl-5.36" leaves "-5.36" and the
    // next row is tried.
    if (version.find_first_not_of("0123456789.") != std::string_view::npos ||
        !(version[0] >= '0' && version[0] <= '9')) {
      continue;
    }
    // Python's and PyPy's names keep their major version when it is 3.
    if (row->versions == Versions::KeepsThree && version.starts_with('3')) return std::string(row->name) + "3";
    return std::string(row->name);
  }
  return name;
}

std::span<const std::string_view> stand_in_programs() { return program_index.stand_in; }

std::span<const std::string_view> acting_programs() { return program_index.acting; }

std::span<const std::string_view> candidate_programs() { return program_index.candidate; }

std::span<const std::string_view> writing_programs() { return program_index.writing; }

std::span<const std::string_view> git_programs() { return program_index.git; }

bool posix_shell(std::string_view name) { return posix_shell(program_row(name)); }

bool posix_shell(const ProgramRow* row) {
  return row != nullptr && (row->shell == Shell::Posix || row->shell == Shell::Fish);
}

bool powershell_program(const ProgramRow* row) {
  return row != nullptr && (row->shell == Shell::PowerShell || row->shell == Shell::Pwsh);
}

bool powershell_command(const ProgramRow* row) {
  if (row == nullptr) return false;
  const std::string_view name = row->name;
  const std::size_t dash = name.find('-');
  auto letters = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  // The name's shape alone decides: one dash between two runs of lowercase letters. A digit, a
  // capital or a second dash makes it false.
  return dash != std::string_view::npos && letters(name.substr(0, dash)) && letters(name.substr(dash + 1));
}

}  // namespace quorb_sdk::floors::detail
