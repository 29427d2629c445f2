// The command reading's view of what a search runs on the files it reads: rg's
// "--pre COMMAND" ("--pre=COMMAND"), which rg starts with the path of each file
// it searches, searching what the command prints instead, and the pager "git
// grep -O" hands the files it matches in. A command that runs
// code (a shell, an interpreter, a script file by its path) runs each of those
// files or a script over it, which the reader cannot read whole; any other
// program is the search's to answer for, as a file it reads is.
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/reader.h"

namespace quorb_sdk::floors::detail {

void search_scripts(const Handing& at, Handed& handed) {
  std::optional<std::size_t> pre;  // its word, among the arguments
  for (std::size_t k = 0; k < at.args.size(); ++k) {
    const std::string_view arg = at.args[k];
    if (arg == "--") break;
    if (arg == "--pre" && k + 1 < at.args.size()) {
      pre = ++k;
    } else if (arg.starts_with("--pre=")) {
      pre = k;
    } else if (arg == "--no-pre") {
      pre.reset();
    }
  }
  if (!pre) return;
  const Expanded& word = at.command.words[at.program + 1 + *pre];
  std::string_view command = at.args[*pre];
  if (command.starts_with("--pre=")) command.remove_prefix(6);
  if (command.empty()) return;
  const std::string shown(platform::text::trim_white_space(at.script.command_of(at.command).text));
  if (runs_code_on_files(command, word)) {
    handed.unread.push_back(Unread{shown, Unread::Why::EachFile, std::string(command), at.command.program->name});
  }
}

bool runs_code_on_files(std::string_view command, const Expanded& word) {
  const std::string name = program_name(command);
  const ProgramRow* row = program_row(versioned_name(name));
  return !certain(word) || command.find('/') != std::string_view::npos || program_code(name) != nullptr ||
         (row != nullptr && (row->shell != Shell::None || row->runs_file || row->wrapper != nullptr));
}

}  // namespace quorb_sdk::floors::detail
