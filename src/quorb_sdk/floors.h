#pragma once
// Command floors: the few actions an agent may never take on its own, whatever
// its permissions (sending a payment, reading or changing a secret, deploying to
// production, changing DNS, merging a pull request), recognised in a tool call and
// held for the person.
//
// The module also holds the shell command reading that every built-in guard
// shares (the floors, `git_guard` and `checkout_guard`): the command text of a
// tool's input, the simple commands of a text as bash reads them (reserved words,
// groups, function bodies, substitutions, redirections and assignments apart
// from the program; see quorb_sdk/detail/shell_reader.h), the program behind
// wrappers that run their arguments as a command ("sudo", "env", "timeout",
// "xargs", ...), the scripts a command hands to another shell (a "-c" script,
// "eval", a script piped or here-stringed into a shell, "cmd /c", PowerShell),
// and the PowerShell forms that cannot be read at all, which every guard refuses
// with the one `unreadable_refusal_text`. Where a program cannot be read (a
// variable or substitution the script does not give, a script from a file), a
// floor's program word standing anywhere in the command still holds it.
//
// Everything here is a pure function of its arguments, except the hooks, whose
// decision functions keep no state and may run on several threads at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_box.h"
#include "quorb_sdk/registry.h"
#include "quorb_sdk/worktree.h"

namespace quorb_sdk::floors {

// ---- Shell command reading ----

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
};

// The most bytes of a script file the reader reads.
inline constexpr std::size_t script_file_limit = 256 * 1024;

// The refusal every guard gives a command whose PowerShell content cannot be
// read (an encoded command, a script file, a command from standard input). Other
// commands that cannot be read get a refusal that names what it could not read
// (`unreadable_refusal`).
inline constexpr std::string_view unreadable_refusal_text =
    "Refused: Quorb can't check what an encoded PowerShell command or a script file writes, so it didn't run. "
    "Run the commands directly.";

// A command expands to at most this many scripts before the expansion stops.
inline constexpr std::size_t script_limit = 9;

// The tool name without the prefix "mcp__quorb__" of the product's own tools.
std::string_view own_tool_name(std::string_view tool);

// True for the tools the floors read as shell commands ("Run", "Bash", "shell",
// "local_shell", "exec_command", with or without the product's prefix).
bool shell_tool(std::string_view tool);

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

// Whether the text cannot be read well enough to judge it: some script runs
// PowerShell whose content cannot be read, a shell is given a script the reader
// cannot read (a file it may not or cannot read, a program's output), nesting or
// scripts pass the reader's bounds, or a program word the reader cannot resolve
// may start a floor's program with arguments it cannot read either.
bool unreadable(std::string_view text, const Place& place = {});

// The unreadable-command refusal when it applies to a shell tool's call. The
// call's folder is its input's "cwd" or "workdir" when `place` names none. It
// names what could not be read and how to write it readably; where PowerShell's
// content is what cannot be read, it is `unreadable_refusal_text`.
std::optional<std::string> unreadable_refusal(std::string_view tool, const nlohmann::ordered_json& input,
                                              const Place& place = {});

// ---- Secret paths ----

// Whether the path text names a secret file or a folder of them (".env", SSH
// private keys and the ".ssh" folder, ".netrc", credential stores, the agents'
// logins, the product's own keys under ".velquarine", "*.pem", anything in a
// ".secrets" folder). Reads the text only.
bool secret_path(std::string_view path);

// Whether writing the file whole (making it, replacing or removing it) changes a
// secret: a secret path, or a file of an SSH folder that says who may log in or
// what runs when one does ("authorized_keys", "authorized_keys2", "config", "rc",
// "environment"), which are public to read. A dotenv file (".env",
// ".env.local") is the project's own settings, made from a template as often as
// not: written whole it reads nothing, and it counts only in a folder whose
// every file is secret. A change that keeps some of the file (an edit, a
// patch's update, an append) reads it, and is judged by `secret_path` as well.
// Reads the text only. Where a place lets files be looked at, the floors also
// follow links and judge a key file by what it holds (`detail::secret_kind`
// and `detail::written_secret_kind`, quorb_sdk/detail/secret_rules.h).
bool written_secret_path(std::string_view path);

// A file a patch in the apply_patch form names, and whether the patch keeps
// some of its text: "*** Update File: " changes it where its lines are (the
// patch applies only where they are there), "*** Add File: ", "*** Delete
// File: " and "*** Move to: " write or remove it whole.
struct PatchPath {
  std::string_view path;
  bool updates = false;
};

// The paths a patch in the apply_patch form names, in order, trimmed.
std::vector<PatchPath> patch_paths(std::string_view patch);

// ---- Floors ----

// A call that crosses a floor: what the agent asked for, the category and the
// action sentence that completes "this would".
struct HeldStep {
  std::string command;
  std::string_view category;
  std::string_view action;

  friend bool operator==(const HeldStep&, const HeldStep&) = default;
};

// What a floor policy says about a category.
enum class FloorVerdict : std::uint8_t { Pass = 0, Hold = 1, Forbid = 2 };
// A thread-safe function from a category to a verdict, shared by the hook.
using FloorPolicy = std::shared_ptr<const std::function<FloorVerdict(std::string_view category)>>;
// The built-in policy: hold every category.
FloorPolicy hold_everything();

// "Held for the person: this would {action} ({command}). ..."
std::string held_text(const HeldStep& step);
// "Not allowed here: this would {action} ({command}), ..."
std::string forbidden_text(const HeldStep& step);
// The floor hook's answer when it cannot check a call.
inline constexpr std::string_view floor_failure_text =
    "Held for the person: Quorb could not check this step. Ask the person to do it or approve it.";
// How every held verdict begins: the floors', the hook program's and the bridge's
// own. A verdict reaches the bridge client inside a hook answer, as the text of its
// reason alone, so `held_verdict` reads the verdict back from that opening.
inline constexpr std::string_view held_opening = "Held for the person";
// Whether a hook answer's reason is already a held verdict, which hands the step
// back to the person in words of its own.
constexpr bool held_verdict(std::string_view reason) { return reason.starts_with(held_opening); }
static_assert(held_verdict(floor_failure_text));

// The positional arguments: those that do not begin with "-".
std::vector<std::string> positional(const std::vector<std::string>& arguments);
// Whether some argument equals `flag` or begins with `flag` followed by "=".
bool has(const std::vector<std::string>& arguments, std::string_view flag);

// The floor a tool call would cross, if any.
std::optional<HeldStep> classify(std::string_view tool, const nlohmann::ordered_json& input, const Place& place = {});
// The floor a file tool's call crosses: a read of a secret ("Read", "View",
// "read_file", "NotebookRead", "Grep" of a secret path or with a file pattern or
// type that may name one, "WebFetch" of a secret's "file://" URL, an MCP server's
// "read_file", "read_text_file", "read_media_file", "read_multiple_files"), an
// edit of a secret or of an SSH folder's login files ("Edit", "MultiEdit",
// "NotebookEdit", a patch's update, an MCP server's "edit_file", the source of
// its "move_file": each reads what it changes), or a whole write that
// `detail::written_secret_kind` names ("Write", a patch's added, removed or moved file,
// an MCP server's "write_file", the destination of its "move_file"). The tool
// name is compared as `classify` leaves it.
std::optional<HeldStep> file_tool_floor(std::string_view tool, const nlohmann::ordered_json& input,
                                        const Place& place = {});
// The floor of a shell command text.
std::optional<HeldStep> command(std::string_view text, const Place& place = {});
// The floor of one simple command; `text` becomes the step's command.
std::optional<HeldStep> command_floor(const std::vector<std::string>& words, std::string_view text);

// The hook program's own answer to a Claude Code pre-tool-use hook input: the
// output that denies the call, or none when the call may go on. The call runs in
// the input's "cwd"; files are looked at there.
std::optional<platform::json::Box> held_decision(const nlohmann::ordered_json& input);

// What the floors answer one tool call: the unreadable-command refusal, a held
// step, or nothing.
struct FloorAnswer {
  std::optional<std::string> refusal;
  std::optional<HeldStep> held;
};
FloorAnswer answer(std::string_view tool, const nlohmann::ordered_json& input, const Place& place);

// The pre-tool-use hook output that denies the call with `reason`, in Claude
// Code's shape: {"hookSpecificOutput": {"hookEventName": "PreToolUse",
// "permissionDecision": "deny", "permissionDecisionReason": reason}}.
platform::json::Box denial(std::string reason);

// The floor hook "floors" on PreToolUse: holds what the policy holds, as a deny
// when `deny` is set and as an ask otherwise; refuses unreadable commands.
registry::Hook hook(FloorPolicy policy, bool deny);

// The standard registry of built-in guards: the floor hook (holding everything,
// as denies), and with a worktree guard also the shared-checkout fence of its
// root and the guard's own hook, in that order.
registry::Registry held_registry(std::optional<worktree::Guard> guard);

}  // namespace quorb_sdk::floors
