#pragma once
// The shell reader's face: how every built-in guard (the command floors, the Git
// guard and the shared-checkout fence) reads the shell command of a tool call.
// It gives what it read and decides nothing: the command text of a tool's input,
// the simple commands of a text as bash reads them (reserved words, groups,
// function bodies, substitutions, redirections and assignments apart from the
// program; see quorb_sdk/detail/shell_reader.h), the program behind wrappers
// that run their arguments as a command ("sudo", "env", "timeout", "xargs", ...),
// and the scripts a command hands to another shell (a "-c" script, "eval", a
// script piped or here-stringed into a shell, "cmd /c", PowerShell). What a guard
// makes of a reading is the guard's: the floors alone decide whether a command
// they cannot read may run (quorb_sdk/floors.h).
//
// Its forms stand in `quorb_sdk::floors`, where the guards have always called
// them; the reading the guards share is in quorb_sdk/detail/command_reading.h,
// and the programs it knows are rows of the one program table
// (quorb_sdk/detail/programs.h). Every function is a pure function of its
// arguments; any thread may call them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorb_sdk::floors {

// Where a tool call runs, for the few readings that look at files: a script file
// a shell is given (read when it lies in the call's folder, is a regular file of
// at most `script_file_limit` bytes and nothing else in the command may write
// it), and a path that is a symbolic link to a secret. The default looks at no
// file: the reading is then a pure function of the text, and a script file is
// unreadable.
struct Place {
  bool files = false;                           // files may be looked at
  std::optional<std::filesystem::path> folder;  // relative paths start here; the call's workspace

  // Files looked at, relative paths from `folder` when it is an absolute path.
  static Place at(std::optional<std::filesystem::path> folder);

  friend bool operator==(const Place&, const Place&) = default;
};

// The most bytes of a script file the reader reads.
inline constexpr std::size_t script_file_limit = 256 * 1024;

// A command expands to at most this many scripts before the expansion stops.
inline constexpr std::size_t script_limit = 9;

// The command text of a shell tool's input: its "command" member, else (only when
// that is absent) its "cmd" member; a string as it is, an array of strings as
// `argv_text` gives it, another array as its string elements quoted with
// `quote_word` and joined with single spaces.
std::optional<std::string> command_text(const nlohmann::ordered_json& input);

// The command text of an argument vector, as the agent wrote it: for a POSIX
// shell given only plain options and its "-c" script (["bash", "-lc", SCRIPT], as
// Codex sends a command) the script itself, so that it is read, judged and shown
// as the same script sent as text; otherwise the words as `quoted_words` joins
// them.
std::string argv_text(std::span<const std::string> words);

// The word quoted for a POSIX shell when it needs quoting.
std::string quote_word(std::string_view word);

// The words quoted with `quote_word`, joined with single spaces.
std::string quoted_words(std::span<const std::string> words);

// The simple commands of `text` as bash reads them, in the order it would start
// them (a command's substitutions before it), each its words with their quotes
// removed: assignments and wrappers included, redirections left out, an
// expansion kept as written. Commands inside groups, compound commands,
// function bodies and substitutions count.
std::vector<std::vector<std::string>> simple_commands(std::string_view text);

// The text without the single and double quote characters at either end.
std::string_view trim_quote_marks(std::string_view text);

// Whether the word is a variable assignment: a "=" (or the "+=" that appends)
// after a non-empty name of ASCII letters, digits and "_".
bool assignment_word(std::string_view word);

// The name a program word is compared by: its last "/" or "\" segment, ASCII
// lower-cased, without a trailing ".exe", ".cmd", ".bat" or ".com".
std::string program_name(std::string_view word);

// The program of a simple command behind wrappers that run their arguments as a
// command ("sudo", "env", "nice", "timeout", "xargs", ...), their options and
// operands, and variable assignments: its `program_name` and the words after it.
struct Program {
  std::string name;
  std::vector<std::string> arguments;
};
std::optional<Program> argv(const std::vector<std::string>& words);

// The script a simple command hands to another shell, to "cmd" or to PowerShell.
std::optional<std::string> wrapped_script(const std::vector<std::string>& words);

// What a PowerShell command line runs.
struct PowerShellReading {
  enum class Kind : std::uint8_t { Script, Unreadable, Empty };
  Kind kind = Kind::Empty;
  std::string script;  // for Script

  friend bool operator==(const PowerShellReading&, const PowerShellReading&) = default;
};
PowerShellReading powershell_script(std::string_view program, const std::vector<std::string>& arguments);

// The text and the scripts it hands on (the wrapped scripts, "eval" text, a
// script piped or here-stringed into a shell, "find -exec" and "xargs"
// commands), breadth first; expansion stops once the list holds `script_limit`
// entries (one step may pass it).
std::vector<std::string> scripts(std::string_view text);

}  // namespace quorb_sdk::floors
