#pragma once
// The shared-checkout fence: refuses, before they run, the tool calls of a task
// session that would write into the repository's main checkout ("the shared
// checkout"), where other sessions and the person may be editing, instead of the
// session's own worktree. It covers file-editing tools, patch tools and shell
// tools; every shell script also passes the Git guard, for sessions without a
// worktree of their own as well.
//
// A session's `Boundary` is found from its folder alone: a task worktree lies at
// `<checkout>/.quorb/worktrees/<name>`. Paths are judged by their text (never the
// file system): joined onto a base folder, "." and ".." resolved, and compared by
// whole components. Shell scripts are read by the guards' shell reader, never
// run: simple variable assignments are followed, a few well-known folder
// variables expanded, `cd` tracked, the program found behind assignments,
// redirections and wrappers, and every write whose place cannot be known before
// the script runs is refused.
//
// The environment is read through a lookup (the process environment by default):
// HOME, TEMP, TMPDIR, USERPROFILE and TMP expand in scripts, and HOME (else the
// account's home folder) expands a leading "~/". Everything else is a pure
// function of its arguments; a `Boundary` is read-only, and any thread may use
// one at once.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorb_sdk/registry.h"

namespace quorb_sdk::checkout_guard {

// A variable lookup: the value of a variable, or none when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_lookup(std::string_view name);

// The fence hook's answer when it cannot answer.
inline constexpr std::string_view failure_text =
    "Refused: Quorb could not check whether this writes to the shared checkout. Work in your own worktree.";

// A session's shared checkout and own worktree.
class Boundary {
 public:
  std::filesystem::path worktree;  // <checkout>/.quorb/worktrees/<name>
  std::filesystem::path checkout;  // the folder that holds ".quorb"
  Lookup env = process_lookup;

  // The boundary of a session folder inside a task worktree (or below it); none
  // for any other folder.
  static std::optional<Boundary> around(const std::filesystem::path& folder, Lookup env = process_lookup);

  // Whether `path` (quotes around it trimmed, a leading "~/" expanded, taken from
  // `base` when relative) lies in the shared checkout and not in the worktree.
  bool protects(const std::filesystem::path& base, std::string_view path) const;

  // The refusal of a file-editing tool ("Edit", "Write", "MultiEdit",
  // "NotebookEdit") writing `path`, relative to `folder`.
  std::optional<std::string> file_refusal(std::string_view tool, std::string_view path,
                                          const std::filesystem::path& folder) const;

  // The refusal of one shell script run from `folder`, or none.
  std::optional<std::string> run_refusal(std::string_view script, const std::filesystem::path& folder) const;

  // The path one simple command writes (as written in a word), or a whole folder
  // it writes into ("{folder} ({program})"), for the programs the fence knows.
  std::optional<std::string> written_path(const std::vector<std::string>& words,
                                          const std::filesystem::path& folder) const;
};

// `path` with "." and ".." resolved by the text alone.
std::filesystem::path normalize(const std::filesystem::path& path);

// One segment: the words of a simple command, quotes removed.
using Segment = std::vector<std::string>;
// The segments of a script as the fence reads them: its simple commands as bash
// reads them (see `floors::simple_commands`), and the words of the headers of
// "for", "select", "case", "[[" and "((" commands, their keyword first.
std::vector<Segment> segments(std::string_view text);

// The value of HOME, TEMP, TMPDIR, USERPROFILE or TMP (exact names) when set to
// valid UTF-8; none for any other name.
std::optional<std::string> process_folder(std::string_view name, const Lookup& env = process_lookup);

// The program a segment runs, behind assignments and the wrappers that run
// their arguments as a command, by `floors::program_name`.
std::optional<std::string> program(const std::vector<std::string>& words);

// Whether the program name is a script interpreter (python*, sh, node, ...).
bool interpreter(std::string_view program);

// The path-looking tokens of a text: absolute, home-, dot- and drive-relative.
std::vector<std::string_view> named_paths(std::string_view text);

// The folder of the "--manifest-path" word's value.
std::optional<std::filesystem::path> cargo_dir(const std::vector<std::string>& words);

// The refusal of one tool call by the fence; `folder` is the session's folder.
std::optional<std::string> tool_refusal(const std::optional<Boundary>& boundary, std::string_view tool,
                                        const nlohmann::ordered_json& input, const std::filesystem::path& folder);

// The fence hook "worktree-fence" on PreToolUse for a session folder: denies
// with the refusal, allows otherwise, and denies with `failure_text` when it
// cannot answer.
registry::Hook hook(const std::filesystem::path& folder, Lookup env = process_lookup);

}  // namespace quorb_sdk::checkout_guard
