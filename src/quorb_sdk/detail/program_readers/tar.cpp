// The command reading's tar: the commands tar's own options run ("--to-command",
// "-I", "-F", the volume scripts and "--checkpoint-action=exec"), each read as
// the script "sh -c" is given.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/command_reading_parts.h"
#include "quorb_sdk/detail/program_readers.h"
#include "quorb_sdk/detail/programs.h"

namespace quorb_sdk::floors::detail {
namespace {

// Whether a tar long option (up to its "=") is `name` or a beginning of it at
// least `shortest` long, as tar takes them.
bool tar_long_is(std::string_view word, std::string_view name, std::size_t shortest) {
  word = word.substr(0, word.find('='));
  return word.size() >= shortest && name.starts_with(word);
}

}  // namespace

// The commands tar's own options run, each through "sh -c": "--to-command=CMD"
// for each member it extracts, "-I PROG" and "--use-compress-program=PROG",
// "-F SCRIPT", "--info-script" and "--new-volume-script" at a volume's end, and
// "--checkpoint-action=exec=CMD". A message shows the tar command; a value the
// reader cannot know is left unread.
void tar_option_scripts(const ScriptCommand& command, Handed& handed) {
  const ProgramRow* row = command.program->row;
  if (row == nullptr || row->archive != Archive::Tar) return;
  const std::size_t first = command.program->index + 1;
  const WordSpan args = WordSpan(command.views).subspan(first);
  auto run = [&](std::size_t at, std::string_view value) {
    if (!certain(command.words[first + at])) {
      Unread unread = Unread::word(std::string(command.views[first + at]));
      unread.text = std::string(platform::text::trim_white_space(command.views[first + at]));
      handed.unread.push_back(std::move(unread));
      return;
    }
    if (value.empty()) return;
    handed.inside.push_back(handed.scripts.size());
    handed.scripts.emplace_back(value);
  };
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      const bool runs = tar_long_is(arg, "--to-command", 6) || tar_long_is(arg, "--use-compress-program", 5) ||
                        tar_long_is(arg, "--info-script", 6) || tar_long_is(arg, "--new-volume-script", 7);
      const bool checkpoint = tar_long_is(arg, "--checkpoint-action", 14);
      if (!runs && !checkpoint) continue;
      const std::size_t equals = arg.find('=');
      std::size_t at = k;
      std::string_view value = equals != std::string_view::npos ? arg.substr(equals + 1) : std::string_view();
      if (equals == std::string_view::npos && k + 1 < args.size()) value = args[at = ++k];
      if (checkpoint) {
        if (!value.starts_with("exec=")) continue;
        value.remove_prefix(5);
      }
      run(at, value);
      continue;
    }
    // A cluster of letters ("-xI zstd", "-xIzstd"): the rest of the word, or the
    // next word, is the value of the letter that takes one.
    if (!arg.starts_with('-') || arg.size() < 2) continue;
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const char letter = arg[i];
      if (std::string_view("fCTXbgHKLNVIF").find(letter) == std::string_view::npos) continue;
      std::size_t at = k;
      std::string_view value = arg.substr(i + 1);
      if (value.empty() && k + 1 < args.size()) value = args[at = ++k];
      if (letter == 'I' || letter == 'F') run(at, value);
      break;
    }
  }
}

}  // namespace quorb_sdk::floors::detail
