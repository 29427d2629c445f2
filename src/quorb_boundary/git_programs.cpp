/*
 * Linear searches over the header's constant tables; a returned pointer leads into those tables,
 * so it stays valid for the whole run, and null means that no row matches.
 */
#include "quorb_boundary/git_programs.h"

#include <algorithm>
#include <cstddef>

#include "platform/text.h"

namespace quorb_boundary::git_programs {

const Key* find(std::string_view key) {
  const std::size_t first = key.find('.');
  // A subsection may hold dots itself, so the outermost two count: "filter.a.b.clean" gives
  // "filter" and "clean", while "core.editor" has one dot and no subsection.
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos) return nullptr;
  const std::string_view section = key.substr(0, first);
  const std::string_view name = key.substr(last + 1);
  const bool subsection = last != first;
  for (const Key& row : keys) {
    if (row.subsection == subsection && platform::text::ascii_iequals(section, row.section) &&
        platform::text::ascii_iequals(name, row.name))
      return &row;
  }
  return nullptr;
}

bool names_a_command(std::string_view name) {
  // Compared exactly, unlike in `find`: "Clean" matches nothing. "path" gives false, since only
  // program_path rows have it.
  return std::ranges::any_of(keys, [&](const Key& row) { return row.use != Use::program_path && row.name == name; });
}

const NetworkCommand* network_command(std::string_view word) {
  for (const NetworkCommand& row : network_commands) {
    if (row.name == word) return &row;
  }
  return nullptr;
}

}  // namespace quorb_boundary::git_programs
