#pragma once
// The issue change gate: what a model's change for a GitHub issue touches, and the
// checks tests do not make.
//
// Reading a staged diff. The checks read git's zero-context diff of the index
// ("diff --cached -U0") line by line (`DiffWalk`): a line "+++ b/{path}" names the
// current file, a line "@@ ..." opens a hunk whose new side starts at line S and
// spans C lines ("+S" or "+S,C"), and any other line beginning with "+" is an added
// line. Readers never fail: a line that fits no rule is skipped.
//
// `changed_packages` names the Cargo packages owning the changed files; the
// mechanical checks (`unsourced_figures`, `broken_links`) give problem texts, each
// a sentence fragment beginning with the file it is about; `edited_lines`,
// `grown_lists`, `defined_name` and `fixed_offset` are the facts the
// stale-dependents check rests on. `command` runs one program (git) by name from
// PATH, with this process's environment and no time limit, and gives its standard
// output; git goes through the runner the engine installed (`host_git`) when there
// is one.
//
// Every function here is synchronous and keeps no state; any thread may call them.
// Those that take a worktree read its files and run git in it, one child at a time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_delegate/host_git.h"
#include "quorb_delegate/issue/confined.h"
#include "quorb_delegate/seal.h"

namespace orwick::client {
class Client;
}  // namespace orwick::client

namespace quorb_delegate::record {
class Recorder;
}  // namespace quorb_delegate::record

namespace quorb_delegate::issue {

// ---- running a program ----

// Runs `program` (found on PATH) with `arguments` in `folder`, inheriting this
// process's environment, standard input empty, without a time limit; its standard
// output as lossy UTF-8. "git" runs through the installed `host_git` runner, whose
// answer it gives as it is, when one is installed. Errors: "cannot run {program}: {system error}" when it
// cannot start; "{program} {first argument} failed: {standard error, trimmed}" when
// it exits unsuccessfully.
std::expected<std::string, std::string> command(const std::filesystem::path& folder, std::string_view program,
                                                const std::vector<std::string>& arguments);
// git as `command` runs it, with the installed runner's failure as it is: `changed`
// when the worktree's git changed since the engine pinned it (any other failure is
// `failed`, with `command`'s words).
std::expected<std::string, host_git::Failure> git(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& arguments);

// ---- reading a diff ----

// One line of a diff, as the readers classify it.
struct DiffLine {
  enum class Kind { file, hunk, added, other };
  Kind kind = Kind::other;
  std::string_view text;               // file: the path; added: the text after "+"; else the line
  std::optional<std::uint64_t> start;  // hunk: the new side's first line, when it parses
  std::optional<std::uint64_t> count;  // hunk: the new side's line count, when given and it parses
};

// Walks a diff's lines in order ("\n" separated, a "\r" before the "\n" dropped),
// keeping the current file.
class DiffWalk {
 public:
  explicit DiffWalk(std::string_view diff) : rest_(diff) {}
  // The next line, or none at the end.
  std::optional<DiffLine> next();
  // The current file: the path of the last file header, empty before the first.
  std::string_view file() const { return file_; }

 private:
  std::string_view rest_;
  std::string_view file_;
  bool done_ = false;
};

// The kind of a file by its name: Markdown (".md") or Rust source (".rs"); a name of
// fewer than three characters has none.
enum class FileKind { none, markdown, rust };
FileKind file_kind(std::string_view path);

// ---- changed packages ----

// The packages owning the files named on the lines of `diff` that begin "+++ b/":
// for each file the nearest enclosing folder (at or below `checkout`) whose
// Cargo.toml has a [package] table decides: its name, unless that manifest is also
// a workspace root excluding nothing of it, or a workspace manifest above excludes
// the folder (or one above it). A package manifest without a name names nothing,
// and the walk ends there. Each name once, in order of first appearance. A manifest
// that cannot be read or parsed counts as absent; a path leaving the checkout names
// nothing. Each manifest is read at most once per call.
std::vector<std::string> changed_packages(const std::filesystem::path& checkout, std::string_view diff);

// ---- mechanical checks ----

// Figures (decimal numbers with a point, dollar amounts) added in Markdown prose or
// Rust string literals that occur nowhere in the repository at HEAD (one git grep
// per figure).
std::vector<std::string> unsourced_figures(const std::filesystem::path& worktree, std::string_view diff);

// Relative Markdown links added by the change whose file is missing, lies outside
// the worktree, or lacks the heading named after "#".
std::vector<std::string> broken_links(const std::filesystem::path& worktree, std::string_view diff);

// The (file, line) pairs that the hunks cover on the new side, in order, repeated
// as they come. A hunk's count is bounded by the lines of its body (up to the next
// header), so a forged header cannot ask for more pairs than the diff has lines.
std::vector<std::pair<std::string, std::uint64_t>> edited_lines(std::string_view diff);

// Names of the Rust definitions whose list of string items the change extends,
// each once, in the order first found.
std::vector<std::string> grown_lists(const std::filesystem::path& worktree, std::string_view diff);

// The name a source line defines after "fn", "const" or "static"; none for a
// comment line or a line defining nothing.
std::optional<std::string> defined_name(std::string_view line);

// Whether an excerpt (lines numbered in a six-character column) indexes by a fixed
// offset: a literal number before "+", or ".skip(N)" / ".nth(N)" with N not 0.
bool fixed_offset(std::string_view excerpt);

// The prose of a Markdown line: code spans removed, words holding "://" or "]("
// dropped, words joined by single spaces.
std::string strip_code(std::string_view line);

// The string literals of one source line, escapes taken as the escaped character;
// a literal left open is dropped.
std::vector<std::string> string_literals(std::string_view line);

// The anchor of an (already lower-cased) heading: identifier characters, "-" and
// "_" kept, spaces turned into "-", everything else dropped.
std::string slug(std::string_view heading);

// Identifier characters: Unicode letters and digits, and "_".
bool is_identifier_char(char32_t code_point);

// ---- stale dependents ----

// One place that uses a changed definition, with the lines around it.
struct Excerpt {
  std::string path;  // the using file, relative to the worktree, as git prints it
  std::string name;  // the changed definition's bare name
  std::string text;  // lines `from`..`to`, each "{:>5} {}", joined by "\n"
  std::uint64_t line = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Excerpt&) const = default;
};

// A use found by git grep: (path, line).
using Use = std::pair<std::string, std::uint64_t>;

// Uses of the definition `name` of `file` in the worktree's Rust sources: the
// qualified ones ("{file stem}::{name}"), then the bare ones unless there are 16 or
// more; uses in `file` first. Lines that define `name` are no uses.
std::vector<Use> uses(const std::filesystem::path& worktree, std::string_view file, std::string_view name);

// Up to 16 excerpts around the uses of up to 8 definitions the staged change
// touches.
std::vector<Excerpt> excerpts(const std::filesystem::path& worktree);

// Code elsewhere that depends on how many items, or which positions, a changed
// definition produces and that the change left alone: one yes/no question per
// remaining excerpt to Orwick (none when `orwick` is null), recorded in `recorder`,
// plus the mechanical verdict for grown lists read with a fixed offset.
std::vector<std::string> stale_dependents(const std::filesystem::path& worktree,
                                          const std::shared_ptr<const ::orwick::client::Client>& orwick,
                                          const record::Recorder& recorder);

// ---- the gate ----

// What a gate run found: problems (test problems, then figures, links and stale
// dependents, in that order) and how the tests were confined (absent only when the
// test setup could not be made).
struct Gate {
  std::vector<std::string> problems;
  std::optional<confined::Confinement> confinement;
  // The sentence naming what changed when the worktree's git changed since the
  // engine pinned it: the gate then ran nothing, and it is the one problem.
  std::optional<std::string> changed;
};

// The gate on the change in `worktree` (staged whole first), failing tests compared
// with `base`, or with origin/main when no base is given and the repository has
// one. `extra` names packages tested besides those the diff touches; `orwick` null
// asks nothing; `seal` and `target` go to `Setup::for_run_in`, and each check is
// given `given` (what the settings give every agent; where the plans are recorded).
// Never fails: every
// failure inside ends as a problem, a note or an empty input to a later check; a
// worktree whose git changed since it was pinned (`Gate::changed`) is checked no
// further.
Gate gate_in_against(const std::filesystem::path& worktree, const record::Recorder& recorder,
                     const std::vector<std::string>& extra,
                     const std::shared_ptr<const ::orwick::client::Client>& orwick,
                     const std::optional<seal::Seal>& seal, const std::optional<std::filesystem::path>& target,
                     const std::optional<std::string>& base, const confined::Given& given = {});

// The same with the base already resolved. With `checked` (a checkout of the exact
// tree the change commits, made for the checks), the tests run there, writable,
// rather than in the worktree; the diff checks read the worktree's staged change.
Gate gate_with_base(const std::filesystem::path& worktree, const record::Recorder& recorder,
                    const std::vector<std::string>& extra,
                    const std::shared_ptr<const ::orwick::client::Client>& orwick,
                    const std::optional<seal::Seal>& seal, const std::optional<std::filesystem::path>& target,
                    const std::optional<std::string>& base, const confined::Given& given = {},
                    const std::optional<std::filesystem::path>& checked = std::nullopt);

// ---- the fix turn's request ----

// The request of a fix turn: the problems, then the diff cut to 14,000 characters.
std::string review_request(std::uint64_t issue, const std::vector<std::string>& problems, std::string_view diff);

// `review_request` with the staged change read with three lines of context.
std::string fix_request(const std::filesystem::path& worktree, std::uint64_t issue,
                        const std::vector<std::string>& problems);

}  // namespace quorb_delegate::issue
