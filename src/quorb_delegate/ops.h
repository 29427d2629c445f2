#pragma once
// Typed host operations: the delegate's only way to look at a workspace, and to
// prepare one, before a delegated turn. Seven kinds of request with bounded
// arguments, each turned by the host into one fixed action: list a directory tree,
// read the head of a file, ask Git one fixed question, ask Python for its version
// or its packages, see whether a program is installed, clone a repository over
// HTTPS, install Python packages. No operation carries shell text, and text from
// a task is never run through a shell.
//
// The road of an operation:
//   records     `Operation` (its label, its declared `Effects`, its JSON form);
//   scope       `Scope` confines every path to the workspace (read roots, write
//               roots, denied places) and every argument to plain text;
//   check       `Scope::check` refuses an operation (`Refusal`) or turns it into a
//               `Plan`: resolved paths, clamped bounds, the exact argument list of
//               any program and its time bound;
//   run         `run_within` / `run_all` perform plans and report each run as a
//               `Capture`; refusals, failures and time-outs are captures too,
//               never errors;
//   setup       `parse_setup` reads a task's setup line (a git clone or a pip
//               install) into a typed operation, or says why not.
//
// Children: programs run through the supervisor (supervise::job::Job) in a
// process group of their own, with 16,384 bytes kept of each output stream, the
// plan's time bound (cut to the batch's cap) and `quiet_environment`: this
// process's environment without credential-named variables, Git and pagers kept
// quiet and read-only, Python's working folder off its module path (3.11 and
// later), standard input from the null device. Each is a step inside the run's
// sandbox (`host_step`): found by the product's search, which takes no program from
// a place a wall of the run lets anyone write (`platform::program_search`), and
// started by the installed runner as one of the run's programs there; where no
// runner is installed, or it cannot start the program, the operation is left out,
// its capture refused with why. Git's questions go to the installed git runner
// (`host_git`) where there is one.
//
// Threads: records, scopes, checks and parsers are plain values and pure
// functions (checks read the file system); any thread may use them, and a built
// scope is shared read-only by a whole batch. `run_all` blocks its caller: program
// and presence runs go to threads of their own, so their children run side by
// side; reads and listings run inline on the caller's thread.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "quorb_delegate/record.h"

namespace platform::process {
class Command;
}  // namespace platform::process

namespace quorb_delegate::ops {

using Json = nlohmann::ordered_json;
using Duration = std::chrono::nanoseconds;

// ---- the operation records ----

enum class ListFilter { all, tests };
enum class EffectClass { observe, write, install };
// The pip switches an install may carry, in declared order.
enum class PipFlag { no_build_isolation, no_deps, upgrade, quiet };

std::string_view to_string(ListFilter filter);   // "all", "tests"
std::string_view to_string(EffectClass effect);  // "observe", "write", "install"
std::string_view to_string(PipFlag flag);        // "no-build-isolation", "no-deps", "upgrade", "quiet"

// The fixed Git questions.
struct GitQuery {
  enum class Kind { status, branches, log, reflog, stashes };
  Kind kind = Kind::status;
  std::uint32_t count = 0;  // log and reflog

  static GitQuery status() { return {Kind::status, 0}; }
  static GitQuery branches() { return {Kind::branches, 0}; }
  static GitQuery log(std::uint32_t count) { return {Kind::log, count}; }
  static GitQuery reflog(std::uint32_t count) { return {Kind::reflog, count}; }
  static GitQuery stashes() { return {Kind::stashes, 0}; }

  // "status", "branch -a -vv", "log --oneline --graph --all -n {}", "reflog -n {}",
  // "stash list".
  std::string text() const;
  Json to_json() const;
  bool operator==(const GitQuery&) const = default;
};

// The fixed Python questions.
struct ToolQuery {
  enum class Kind { python, pip_list };
  Kind kind = Kind::python;
  std::uint64_t max_lines = 0;  // pip_list

  static ToolQuery python() { return {Kind::python, 0}; }
  static ToolQuery pip_list(std::uint64_t max_lines) { return {Kind::pip_list, max_lines}; }
  Json to_json() const;
  bool operator==(const ToolQuery&) const = default;
};

namespace op {
struct List {
  std::string path;
  std::uint64_t depth = 1;
  std::uint64_t max_entries = 0;
  ListFilter filter = ListFilter::all;
  bool operator==(const List&) const = default;
};
struct Read {
  std::string path;
  std::uint64_t max_lines = 0;
  std::uint64_t max_bytes = 0;
  bool operator==(const Read&) const = default;
};
struct Git {
  std::string repo;
  GitQuery query;
  bool operator==(const Git&) const = default;
};
struct Tool {
  ToolQuery query;
  bool operator==(const Tool&) const = default;
};
struct Presence {
  std::string program;
  bool operator==(const Presence&) const = default;
};
struct Clone {
  std::string url;
  std::string dest;
  std::optional<std::string> branch;
  std::optional<std::uint32_t> depth;
  bool operator==(const Clone&) const = default;
};
struct Install {
  std::vector<std::string> packages;
  std::vector<PipFlag> flags;
  std::optional<std::string> editable;
  std::optional<std::string> requirements;
  bool operator==(const Install&) const = default;
};
}  // namespace op

// What an operation declares it does.
struct Effects {
  EffectClass effect = EffectClass::observe;
  bool network = false;
  std::vector<std::string> writes;

  // {"class", "network", "writes"}; "writes" left out when empty.
  Json to_json() const;
  bool operator==(const Effects&) const = default;
};

struct Operation {
  enum class Kind { list, read, git, tool, presence, clone, install };
  std::variant<op::List, op::Read, op::Git, op::Tool, op::Presence, op::Clone, op::Install> form;

  static Operation list(std::string path, std::uint64_t depth, std::uint64_t max_entries,
                        ListFilter filter = ListFilter::all);
  static Operation read(std::string path, std::uint64_t max_lines, std::uint64_t max_bytes);
  static Operation git(std::string repo, GitQuery query);
  static Operation tool(ToolQuery query);
  static Operation presence(std::string program);

  Kind kind() const { return static_cast<Kind>(form.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&form);
  }
  // The short command-like line the operation is shown by ("list src (depth 3)",
  // "git -C lib log --oneline --graph --all -n 40", "pip install -e .").
  std::string label() const;
  Effects effects() const;
  // {"op": kind, then the kind's fields}.
  Json to_json() const;
  bool operator==(const Operation&) const = default;
};

// Why an operation was not run: the offending value (its first 200 characters) and
// a short lower-case reason.
struct Refusal {
  std::string argument;
  std::string reason;

  static Refusal make(std::string_view argument, std::string_view reason);
  // "{argument}: {reason}".
  std::string text() const;
  Json to_json() const;
  bool operator==(const Refusal&) const = default;
};

// The record of one operation's run.
struct Capture {
  std::string id;
  std::string label;
  Operation operation;
  Effects effects;
  std::string output;
  std::string sha256;  // of the output, 64 lower-case hex digits
  std::optional<std::vector<std::string>> argv;
  std::optional<Refusal> refused;
  std::optional<std::int32_t> exit;
  std::uint64_t bytes = 0;
  std::uint64_t milliseconds = 0;
  bool truncated = false;

  // A capture not yet run: the id, the operation's label, a copy of it and its
  // effects; everything else empty.
  static Capture of(std::string id, const Operation& operation);
  // {"id", "label", "operation", "effects", "argv", "exit", "bytes", "chars",
  // "truncated", "sha256", "milliseconds", "refused"}; the output itself is left out.
  Json record() const;
};

// Each byte as two lower-case hex digits.
std::string hex(std::string_view bytes);

// ---- arguments ----

// The plain-argument rule: not empty, at most 1,024 bytes, not starting with "-",
// no control character (U+0000 to U+001F, U+007F to U+009F).
std::expected<void, Refusal> plain(std::string_view argument);
// A Git branch or tag: plain, and only ASCII letters, digits, "-", ".", "_", "/",
// without "..".
std::expected<void, Refusal> reference(std::string_view text);
// The absolute paths a text names, in text order, each once, at most `max`.
std::vector<std::string> named_paths(std::string_view text, std::size_t max);

// ---- run plans ----

namespace plan {
struct Read {
  std::filesystem::path file;
  std::uint64_t max_lines = 1;
  std::uint64_t max_bytes = 1;
};
struct List {
  std::filesystem::path dir;
  std::string display;  // the path as the operation wrote it
  std::uint64_t depth = 1;
  std::uint64_t max_entries = 1;
  ListFilter filter = ListFilter::all;
};
struct Program {
  std::optional<std::uint64_t> max_lines;
  std::vector<std::string> argv;  // the program first
  // The scope's root; the file system's root for the questions of this computer's
  // Python, which would take a module of the workspace for its own there.
  std::filesystem::path cwd;
  std::chrono::seconds bound{0};
  // For a question to git: the repository, and the words after "git -C {repository}",
  // which the installed git runner (`host_git`) runs where there is one, so that an
  // agent's worktree is read as the product reads it (the person's filters and
  // drivers inside the wall, no submodule looked into).
  std::optional<std::filesystem::path> git_repository;
  std::vector<std::string> git_words;
};
struct Presence {
  std::string program;
  std::vector<std::string> version_args;
  // The file system's root: a tool that reads its settings where it starts (rustup's
  // toolchain file, Maven's and npm's configuration) takes none of the workspace's.
  std::filesystem::path cwd;
  std::chrono::seconds bound{0};
};
}  // namespace plan
using Plan = std::variant<plan::Read, plan::List, plan::Program, plan::Presence>;

// The fixed leading options that keep Git from writing.
inline constexpr std::string_view read_only_git[] = {"--no-optional-locks", "-c", "diff.autoRefreshIndex=false", "-c",
                                                     "gc.auto=0"};
inline constexpr std::uint64_t max_git_count = 200;
inline constexpr std::uint64_t max_read_bytes = 262'144;
inline constexpr std::uint64_t max_list_entries = 2'000;
inline constexpr std::uint64_t max_list_depth = 8;
inline constexpr std::uint64_t max_clone_depth = 1'000;
inline constexpr std::size_t stream_bytes = 16'384;
inline constexpr std::chrono::seconds observe_bound{10};
inline constexpr std::chrono::seconds setup_bound{240};
inline constexpr std::chrono::seconds presence_bound{5};

// ---- the scope ----

class Scope {
 public:
  // The workspace folder (canonical, or as given when that fails) as the root and
  // the one read and write root; denied: /proc, /sys, /dev and, in the user's
  // folder, .ssh, .gnupg, .aws, .codex, .claude, .velquarine, .config/gh, .netrc,
  // .git-credentials, .docker, .kube, .npmrc, .pypirc, .pgpass, .config/gcloud.
  static Scope make(const std::filesystem::path& workspace);
  // The same with the user's folder given (none: the system places alone).
  static Scope make(const std::filesystem::path& workspace, const std::optional<std::filesystem::path>& home);

  // Adds a read root (canonical, or as given), unless an equal one is there.
  void allow_read(const std::filesystem::path& path);

  // The resolved path when the argument may be read (written), else the refusal.
  std::expected<std::filesystem::path, Refusal> readable(std::string_view argument) const;
  std::expected<std::filesystem::path, Refusal> writable(std::string_view argument) const;
  // The argument as an absolute path: plain, joined onto `root` when relative,
  // normalised ("climbs above the root" when ".." passes "/"), its existing part
  // canonical and its missing part literal.
  static std::expected<std::filesystem::path, Refusal> resolve(const std::filesystem::path& root,
                                                               std::string_view argument);
  // "a denied location", success under a root, else "outside the {} scope ({})".
  static std::expected<void, Refusal> inside(const std::vector<std::filesystem::path>& denied,
                                             std::string_view argument, const std::filesystem::path& resolved,
                                             const std::vector<std::filesystem::path>& roots,
                                             std::string_view scope_name);
  // The roots as text (invalid UTF-8 as U+FFFD).
  static std::vector<std::string> roots(const std::vector<std::filesystem::path>& list);

  // Whether `op` may run here, and how.
  std::expected<Plan, Refusal> check(const Operation& op) const;

  const std::filesystem::path& root() const { return root_; }
  const std::vector<std::filesystem::path>& read_roots() const { return read_roots_; }
  const std::vector<std::filesystem::path>& write_roots() const { return write_roots_; }
  const std::vector<std::filesystem::path>& denied() const { return denied_; }

 private:
  std::filesystem::path root_;
  std::vector<std::filesystem::path> read_roots_;
  std::vector<std::filesystem::path> write_roots_;
  std::vector<std::filesystem::path> denied_;
};

// ---- running ----
//
// Time bounds and the captures' milliseconds are read off `clock`: the machine's
// clock, or one a test moves by hand.

using ClockHandle = std::shared_ptr<platform::clock::Clock>;

// One operation checked and performed; `cap` shortens the time bound of program
// and presence runs.
Capture run_within(std::optional<Duration> cap, std::string id, const Operation& op, const Scope& scope,
                   const ClockHandle& clock = platform::clock::system());
// Every item at once; one capture per item, in item order.
std::vector<Capture> run_all(const std::vector<std::pair<std::string, Operation>>& items, const Scope& scope,
                             std::optional<Duration> cap, const ClockHandle& clock = platform::clock::system());
// Runs `argv` (program first, never empty: a name the product's search finds, or an
// absolute path) in `cwd` under `bound` as a step inside the run's sandbox
// (`host_step`), and fills the capture's output, argv, exit, bytes and truncated; a
// program the search does not find gives "[could not run: {name}: not on PATH]";
// one no runner can start is left out: the capture's refused holds why.
void run_program(std::optional<std::uint64_t> max_lines, const std::vector<std::string>& argv, Duration bound,
                 Capture& capture, const std::filesystem::path& cwd,
                 const ClockHandle& clock = platform::clock::system());

struct Head {
  std::string text;
  std::uint64_t size = 0;
  bool truncated = false;
};
// The first lines of a file within both bounds, or the system's error text.
std::expected<Head, std::string> head(const std::filesystem::path& file, std::uint64_t max_lines,
                                      std::uint64_t max_bytes);

struct Listing {
  std::string text;
  std::uint64_t count = 0;  // entries that passed the filter
  bool truncated = false;
};
Listing list(const std::filesystem::path& dir, std::string_view display, std::uint64_t depth, std::uint64_t max_entries,
             ListFilter filter);

// Prepares a child: this process's environment without credential-named
// variables and without inherited Git configuration entries (GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_*, GIT_CONFIG_VALUE_*, GIT_CONFIG_PARAMETERS); then
// GIT_OPTIONAL_LOCKS=0, GIT_TERMINAL_PROMPT=0, GIT_PAGER=cat, PAGER=cat,
// PYTHONDONTWRITEBYTECODE=1, PYTHONSAFEPATH=1, and core.fsmonitor=false through GIT_CONFIG_COUNT=1,
// GIT_CONFIG_KEY_0, GIT_CONFIG_VALUE_0, so that a read-only Git question never
// starts a program the repository configures; standard input from the null device.
void quiet_environment(platform::process::Command& command);

// The implementation record of "host.operation", "typed operations v1".
record::Implementation implementation();

// ---- setup lines ----

struct SetupLine {
  std::string line;
  std::variant<Operation, std::string> result;  // the operation, or why the line was refused

  const Operation* operation() const { return std::get_if<Operation>(&result); }
  const std::string* reason() const { return std::get_if<std::string>(&result); }
};

// A git clone or a pip install line as a typed operation, or the reason it is
// refused. Touches nothing.
SetupLine parse_setup(std::string_view line, const std::filesystem::path& workspace);
// The words after "git clone".
std::variant<Operation, std::string> parse_clone(const std::vector<std::string>& words,
                                                 const std::filesystem::path& workspace);
// The words after the install command.
std::variant<Operation, std::string> parse_pip(const std::vector<std::string>& words);

}  // namespace quorb_delegate::ops
