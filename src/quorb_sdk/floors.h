#pragma once
// Command floors: the few actions an agent may never take on its own, whatever
// its permissions (sending a payment, reading or changing a secret, deploying to
// production, changing DNS, merging a pull request), recognised in a tool call and
// held for the person.
//
// A shell command is read by the shell reader (quorb_sdk/reader.h), whose forms
// this header gives as well; the floors judge what it read. The programs they
// know are rows of one table (quorb_sdk/detail/programs.h): what each reads as
// files, which of its options take a value, what it runs, and its floor. A
// command the reader cannot read well enough to judge (PowerShell it cannot
// read, a script from a file it may not or cannot read, a program word it
// cannot resolve that may start a floor's program) gets the unreadable-command
// refusal, which every guard gives; where a program cannot be read, a floor's
// program word standing anywhere in the command still holds it.
//
// Everything here is a pure function of its arguments, except the hooks, whose
// decision functions keep no state of their own and may run on several threads
// at once.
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
#include "quorb_sdk/reader.h"
#include "quorb_sdk/registry.h"
#include "quorb_sdk/secret_paths.h"
#include "quorb_sdk/worktree.h"

namespace quorb_sdk::floors {

// ---- Commands that cannot be read ----

// The refusal every guard gives a command whose PowerShell content cannot be
// read (an encoded command, a script file, a command from standard input). Other
// commands that cannot be read get a refusal that names what it could not read
// (`unreadable_refusal`).
inline constexpr std::string_view unreadable_refusal_text =
    "Refused: Quorb can't check what an encoded PowerShell command or a script file writes, so it didn't run. "
    "Run the commands directly.";

// The tool name without the prefix "mcp__quorb__" of the product's own tools.
std::string_view own_tool_name(std::string_view tool);

// True for the tools the floors read as shell commands ("Run", "Bash", "shell",
// "local_shell", "exec_command", with or without the product's prefix).
bool shell_tool(std::string_view tool);

// Whether the unreadable-command refusal is given to the tool's calls: the shell
// tools and "Monitor".
bool unreadable_checked_tool(std::string_view tool);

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

// ---- Where a call runs ----

// The folder a tool call runs in, as every guard takes it: the one its input
// names for itself ("workdir" of a Codex shell call, "cwd" of an ACP "execute"),
// taken from `folder` when it is relative; none when the input names none (or
// only a relative one and `folder` is none).
std::optional<std::filesystem::path> call_folder(const nlohmann::ordered_json& input,
                                                 const std::optional<std::filesystem::path>& folder);

// The place of a tool call run from `folder` (the folder the agent runs in, else
// the session's): its `call_folder`, else `folder`; files are looked at there.
// The guards of one registry take a call's place from here, so that they judge
// one reading of its command.
Place call_place(const nlohmann::ordered_json& input, const std::optional<std::filesystem::path>& folder);

// ---- Patches ----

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
  // Where the step is what a file the command feeds its program asks of it (the
  // objects "git cat-file --batch < q.txt" prints, curl's "-K" options), what
  // the file asks ("q.txt asks for HEAD:.env"): the held text says it after the
  // command, which stays as the agent wrote it. Empty for any other step.
  std::string asked = {};

  friend bool operator==(const HeldStep&, const HeldStep&) = default;
};

// What a floor policy says about a category.
enum class FloorVerdict : std::uint8_t { Pass = 0, Hold = 1, Forbid = 2 };
// A thread-safe function from a category to a verdict, shared by the hook.
using FloorPolicy = std::shared_ptr<const std::function<FloorVerdict(std::string_view category)>>;
// The built-in policy: hold every category.
FloorPolicy hold_everything();

// "Held for the person: this would {action} ({command}). ...", with "; {asked}"
// after the command where the step says what a file asks.
std::string held_text(const HeldStep& step);
// "Not allowed here: this would {action} ({command}), ...", the same way.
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
// type that may name one, or of a folder of the home that holds a private place
// by the files it would read there, "WebFetch" of a secret's "file://" URL, an MCP server's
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
