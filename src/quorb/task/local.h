#pragma once
// The session backend of a model route: which adapter runs it and which native
// session abilities that adapter has. The generation endpoint decides first
// ("local:quorb-v1" "quorb", "local:claude-agent-sdk" "claude-sdk",
// "local:codex-session" "codex-exec", "local:claude-code-session" "claude-cli");
// otherwise the provider ("quorb-loop" for codex and claude, "acp" for opencode,
// devin and grok, "unknown" for any other name). Texts compare as bytes. The hook
// map is the hook tiers of the adapter's hook backend: the Claude agent SDK's, the
// step loop's, OpenCode's over ACP or the other ACP agents'; empty for the other
// adapters. Pure; any thread may call it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "quorb/task/failure.h"
#include "quorb_delegate/host_git.h"
#include "route_contract/session.h"

namespace quorb_boundary::privacy {
struct Allowed;
}
namespace quorb_boundary::step {
class Record;
}

namespace quorb::task::local {

route_contract::session::Backend describe_backend(std::string provider, std::string model,
                                                  std::optional<std::string> effort, std::string generation_endpoint);

// ---- the shared git runners ----
//
// `git` is "/usr/bin/git", else "/run/current-system/sw/bin/git", else `git` from
// PATH (a test names another program with `use_git_program`); the command keeps the
// caller's environment and folder, reads nothing, and never asks on a terminal
// (GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=never). GitHub's tokens (`gh_tokens`)
// are taken out of its environment: they are `gh`'s, and neither git nor what git
// starts (hooks, credential helpers, ssh) ever sees them. `git_command` is the
// command of one call, `git -C folder` (under a pin, a command that talks to a
// remote names the pin's own folder instead: `GitPin::outside`), adding the remote
// URL overrides before a push, pull, fetch, remote or ls-remote (the one table of
// those commands, `quorb_boundary::git_programs::network_commands`, says which take
// them); `git_run` runs it and stops the command's
// group at its deadline. Its failures have a kind: "cannot run git" (not
// runnable); "git {command} timed out after {} seconds", with " (the limit
// VELQUARINE_NETWORK_DEADLINE_SECS sets)" for a command that talks to a remote
// (timed out); git's standard error trimmed (failed); the pin's sentence when the
// folder's git changed since it was pinned (changed, below). `git_out` is the same
// with the failure as the task's `Failure` of its words and kind (unavailable,
// timed out, refused, interrupted; a changed git is unavailable), the shape of the
// worktree hooks' git seam.
//
// The commands that talk to a remote (clone, fetch, ls-remote, pull, push, remote)
// wait on the network, so their deadline is `network_deadline()` unless the caller
// names one; every other command's is `git_deadline`.
//
// The remote URL overrides turn each relative remote URL into the absolute path it
// means from the main checkout, so git run in a worktree or elsewhere reaches the
// same remote. They are read once per repository folder per process and cached
// behind one lock; nothing refreshes them.
//
// ---- a worktree's git, pinned before the agent runs ----
//
// `GitPin::take` records, before a run's first agent starts, where an agent's
// worktree keeps its git: the git folder its `.git` names (or `.git` itself, a
// folder), the common folder that folder's `commondir` names (or the git folder),
// and the configuration git reads there (the bytes of `git config --list
// --show-origin --show-scope -z`: system, global and XDG files, the repository's
// config and config.worktree, and what they include), the worktree's `HEAD` (the
// git folder's), and what makes git read objects or history from elsewhere: the
// common folder's `objects/info/alternates`, `info/grafts` and `shallow` (each
// there or not, and its bytes). The pin is in force in this process while it lives:
// every call of the shared runner in the worktree or a folder inside it (by its path
// as given or made canonical) first reads the `.git` pointer, `commondir`, the two
// folders' identities, `HEAD`, the alternates, grafts and shallow files, the
// configuration and the pin's hooks folder again. `HEAD` holds while it is the same
// symbolic ref (the task's branch), or an object id while a rebase of it is under
// way (the landing's own rebase detaches it until it ends); a HEAD pinned detached
// stays detached. The shallow file the product's own commands that talk to a remote
// write (a fetch in a shallow clone) is taken as the start again after each of them.
// Any change breaks the pin for good: that call and every later one fails `changed`
// with the sentence that names what changed ("the worktree's git pointer
// {worktree}/.git changed since the run started: ...", "the worktree's HEAD ...") and
// runs nothing. Otherwise git runs the recorded program with GIT_DIR,
// GIT_COMMON_DIR and GIT_WORK_TREE set to the recorded folders, hooks off
// (core.hooksPath names an empty private folder of the pin's own, and "--no-verify"
// follows every commit and push), core.fsmonitor=false, replace refs not followed
// (GIT_NO_REPLACE_OBJECTS: the product sees the objects it pushes), no editor
// (GIT_EDITOR and GIT_SEQUENCE_EDITOR ":", which outweigh the person's variables and
// core.editor alike), and "--no-ext-diff
// --no-textconv" after every diff, show and log. Nor does it look into a
// submodule's worktree, where git would run a `git status` under the submodule's
// own configuration (its filters), kept in a git folder an agent may have written:
// diff.ignoreSubmodules=dirty, "--ignore-submodules=dirty" after every status, diff,
// diff-files and diff-index (a `.gitmodules` entry's `ignore`, the agent's file,
// outweighs the setting), submodule.recurse=false (a checkout, reset or rebase goes
// into no submodule, whose `.git` pointer the agent may have changed), and an `add`
// leaves out the index's submodules (its
// gitlinks, as `git ls-files -s` lists them), whose entries stay as they are.
// What the person had configured at
// the start (filters, gpg.program, core.sshCommand, url.*.insteadOf and the like)
// stays theirs and in force; whatever was added or changed since is a change, but
// for the marks git-lfs writes in the repository's own file the first time it runs
// there (`lfs.repositoryformatversion` 0, `lfs.{url}.access`, `lfs.{url}.locksverify`
// false), whoever ran it, which start no program and name no address, and for
// what git writes there of a branch other than the task's ("branch.{name}.merge"
// and the like: another task's worktree made beside it, an upstream set), which
// steers none of the task's git. But
// git starts the programs of a filter, a text conversion and a diff or merge driver
// with the worktree's top as their working folder, where ordinary tools load code
// (`python -m`, `npx`, a formatter's project configuration): in a pinned call each
// of them runs inside a wall made for the worktree (`walled_programs`), and a
// command that talks to a remote (but a pull, which merges in the worktree) runs
// from the pin's own empty folder (`outside`), its work tree that folder, so that a
// credential helper or ssh of the person's never starts among the agent's files.
// The signing programs stay outside the wall, with the person's keys; like the
// remotes' programs they are set aside where their words name a worktree file
// (`worktree_programs_aside`), which is all a reading of words can do.
//
// Where the agent's wall gave it a Git folder of its own (`quorb_boundary::wall::
// own_git`, named to the pin with `keep_agent_git`), every call first takes the
// task's branch from that copy (`take_agent_branch`), so that the product's git sees
// what the agent committed there: its objects come in as git takes a stranger's,
// and nothing else of the copy is taken (`quorb/task/take.h` says how).
// Checks and calls of one pin may come from any thread.

inline constexpr std::chrono::seconds git_deadline{600};

// The variables that carry a GitHub token: they reach `gh` only.
inline constexpr std::string_view gh_tokens[] = {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN",
                                                 "GITHUB_ENTERPRISE_TOKEN"};

// How long one call of an outside program that waits on the network (`gh`,
// `gcloud`, git's remote commands) may take: the whole seconds of
// VELQUARINE_NETWORK_DEADLINE_SECS (white space around them and a leading "+"
// allowed), or 600 when it is unset, unreadable, 0 or over ten years. Read again at
// every call.
std::chrono::seconds network_deadline();
inline constexpr std::string_view network_deadline_variable = "VELQUARINE_NETWORK_DEADLINE_SECS";
inline constexpr std::chrono::seconds network_deadline_default{600};
// "{command} timed out after {} seconds (the limit VELQUARINE_NETWORK_DEADLINE_SECS
// sets)", the whole seconds rounded up: what a call stopped at `network_deadline`
// ends with. `command` names the program and its first words, as "gh issue comment".
std::string network_timed_out(std::string_view command, std::chrono::nanoseconds deadline);
// "{command} was stopped by an interrupt (Ctrl-C, SIGTERM or SIGHUP)": what a call
// that talks to the network (and, under a `GitStops`, any git call) ends with once
// this program was interrupted.
std::string interrupted(std::string_view command);

using Overrides = std::vector<std::pair<std::string, std::string>>;

// Why a git command gave no output. A command that talks to a remote is stopped at
// once by an interrupt to this program (`platform::signals::interrupt_token`), and
// one started after it ends as soon as it starts: `interrupted`; while a `GitStops`
// lives, every command is (below). `changed`: the
// folder's pin found its git changed, and nothing ran. `refused_by_hook`: the
// person's hook refused what git was to do (`GitPin::person_hook`), which no second
// try changes.
struct GitError {
  enum class Kind { not_runnable, timed_out, failed, interrupted, changed, refused_by_hook };
  Kind kind = Kind::failed;
  std::string text;
  bool operator==(const GitError&) const = default;
};

// Whether git's first command word (after its own options: "-c name=value" pairs, "--no-optional-locks" and the like)
// is one that talks to a remote.
bool talks_to_remote(const std::vector<std::string>& arguments);

// While one lives, every git call of this process (`git_run`, and through it
// `git_out` and `delegate_git`) is stopped at once with the supervisor's stop
// sequence when `stop` is stopped, whatever git is running (a filter or merge
// driver of the person's that hangs, which goes with git's group, its sandbox with
// it), and one made after it ends as soon as it starts, each `interrupted`, as the
// commands that talk to a remote are by an interrupt to this program; but for the
// calls that put the worktree back as the flow's own step found it (`rebase
// --abort`, `reset --soft`), which run to their end. The issue flow holds one over
// its whole drive with its interrupt, so that Ctrl-C stops the flow at once
// whatever git does, and no other git runs after it: the turn's work stays in the
// worktree as the turn left it. Without one, a local command runs to its end. One
// at a time: a second stands in for the first until it ends. Any thread.
class GitStops {
 public:
  explicit GitStops(std::stop_token stop);
  ~GitStops();
  GitStops(const GitStops&) = delete;
  GitStops& operator=(const GitStops&) = delete;

 private:
  std::optional<std::stop_token> before_;
};

// How one call runs: its deadline (none: as above), variables added to git's
// environment, `isolated`: an environment of its own (PATH
// "/usr/bin:/bin:/run/current-system/sw/bin" and nothing else of this process's)
// in which git reads no global or system configuration, runs no fsmonitor and
// looks into no submodule's worktree (as in a pinned call), and
// `screened`: the credential-named variables of this process's environment left
// out (`secret_screen::screen_inherited`).
struct GitOptions {
  std::optional<std::chrono::milliseconds> deadline;
  std::vector<std::pair<std::string, std::string>> env;
  bool isolated = false;
  bool screened = false;
};

platform::process::Command git();
std::expected<platform::process::Command, GitError> git_command(const std::filesystem::path& folder,
                                                                const std::vector<std::string>& arguments,
                                                                const GitOptions& options = {});
std::expected<std::string, GitError> git_run(const std::filesystem::path& folder,
                                             const std::vector<std::string>& arguments,
                                             std::optional<std::chrono::milliseconds> deadline = std::nullopt);
std::expected<std::string, GitError> git_run(const std::filesystem::path& folder,
                                             const std::vector<std::string>& arguments, const GitOptions& options);
std::expected<std::string, Failure> git_out(const std::filesystem::path& folder,
                                            const std::vector<std::string>& arguments,
                                            std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// The delegate's git (`quorb_delegate::host_git`) on the shared runner, screened:
// git's standard output, or its failure: `changed` with the pin's sentence when the
// folder's git changed since it was pinned, else `failed` with its words ("git
// {command} failed" when git said nothing).
// A deadline bounds the call; none: `git_deadline`.
std::expected<std::string, quorb_delegate::host_git::Failure> delegate_git(
    const std::filesystem::path& folder, const std::vector<std::string>& arguments,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// The git program for this process from now on; none: the usual search.
void use_git_program(std::optional<std::filesystem::path> program);
// The program `git` runs now, as an absolute path when it was found on PATH.
std::filesystem::path git_program();

// What a `git push`'s words ("push -q -f origin HEAD:refs/heads/x") push: the remote
// and each refspec's source and target (a refspec without ":" is both; a leading "+"
// dropped; an empty source deletes); none where they name no remote or no refspec.
struct Pushed {
  std::string remote;
  std::vector<std::pair<std::string, std::string>> refs;
};
std::optional<Pushed> pushed(const std::vector<std::string>& arguments);

// The walls of a pin's configured programs (`GitPin::walled_programs`).
class GitWall;
// One setting of a pinned configuration, and where the person set it, in words
// ("~/.gitconfig", "the system's /etc/gitconfig", "the repository's .git/config").
struct ConfiguredSetting {
  std::string key;
  std::string value;
  std::string where;
};
// Where those walls and the person's hooks record their plans and what they are
// given of the person's settings (`GitPin::record_walls`,
// `src/quorb/task/local_walls_given.h`).
struct GitWallsGiven;
// The person's hooks of a folder in the repository as a commit holds them
// (`GitPin::hooks_from`, `src/quorb/task/local_hooks.cpp`).
struct CommittedHooks;

class GitPin : public std::enable_shared_from_this<GitPin> {
 public:
  // Pins the worktree's git for the program `program` (absolute). Fails
  // `not_runnable` when git cannot run and `failed` with the sentence when the
  // worktree's `.git` names no git folder or the configuration cannot be read.
  static std::expected<std::shared_ptr<GitPin>, GitError> take(const std::filesystem::path& worktree,
                                                               const std::filesystem::path& program);
  ~GitPin();
  GitPin(const GitPin&) = delete;
  GitPin& operator=(const GitPin&) = delete;

  // The pin of a task's worktree, held as well to the state the task's first pin
  // found: that pin's record is kept in the task store ("local/{task}.git-pin.json",
  // 0600, where no agent writes), so that what an agent changed before a later
  // process of the task (the issue flow, a fix turn's admission) pinned the
  // worktree is named, not taken for the start. The record holds what does not
  // hang on a process's environment: the `.git` pointer, `commondir`, the two
  // folders' identities, `HEAD`, the alternates and grafts files (a record written
  // before it held them holds a later pin to the rest) and the repository's own
  // configuration (the person's
  // global and system files each process reads as its environment names them, and
  // pins as `take` does). The first process to pin the task's worktree writes the
  // record (created new: of two at once, the second reads the first's); a later
  // one whose worktree differs from it gets a pin broken from the start. Fails as
  // `take` does, and `failed` when the record cannot be written or read.
  static std::expected<std::shared_ptr<GitPin>, GitError> kept(const std::filesystem::path& store,
                                                               std::string_view task,
                                                               const std::filesystem::path& worktree,
                                                               const std::filesystem::path& program);

  // None while the worktree's git is as it was pinned; else the sentence naming
  // what changed, the same at every later call.
  std::optional<std::string> changed();

  // The branch the worktree's HEAD named when it was pinned ("refs/heads/..."); none
  // for a detached HEAD.
  std::optional<std::string> branch() const;
  // The run's own copy of the repository's common Git folder that the agent's wall
  // binds in its place (`quorb_boundary::wall::own_git`); from now on every call
  // first takes the task's branch from it. The take's own folder is made beside it.
  void keep_agent_git(std::filesystem::path copy);
  // Takes the task's branch (`branch`) from the agent's copy into the repository
  // (`take::take_branch`): where the copy holds the branch and it names another
  // commit than the repository's, the commit and what it needs come in with every
  // object checked, the repository's branch moves there and the worktree's index
  // follows. True when it moved. Nothing without a copy, without a branch, or while
  // they agree. Fails `changed` when the pin is broken (and takes nothing), `failed`
  // with the sentence when the copy's branch cannot be read or names no commit, its
  // objects cannot be taken or git refuses them or cannot move the branch.
  std::expected<bool, GitError> take_agent_branch();
  // The sentences of the takes since the last call whose branch moved but whose
  // worktree's index could not follow, with git's words; each is given once.
  std::vector<std::string> take_notices();
  // What the agent changed in its own copy of the files that make git read from
  // elsewhere or name the worktree's branch (`take::findings`), one sentence each.
  std::vector<std::string> agent_findings() const;
  // The shallow file as it is now becomes the pinned one: after the product's own
  // command that talks to a remote.
  void shallow_written();

  const std::filesystem::path& worktree() const { return worktree_; }
  const std::filesystem::path& git_dir() const { return git_dir_; }
  const std::filesystem::path& common_dir() const { return common_dir_; }
  // Points `command`'s git at the pinned git folder, common folder and worktree.
  void point(platform::process::Command& command) const;
  const std::filesystem::path& program() const { return program_; }
  // The `-c` words that set aside every command of the configuration that git starts
  // outside the run's sandbox (the ssh, credential or signing program, an editor or
  // pager: `quorb_boundary::git_programs::Product::outside` and `sieved`) and whose
  // words name a file of the worktree, which is the agent's: a first sieve, since
  // the product's git calls there run none of them. Fails `failed` when one cannot
  // be set aside.
  std::expected<std::vector<std::string>, GitError> worktree_programs_aside() const;
  // The `-c` words that hand every program of the configuration that git starts on
  // the files of `folder` (a filter, a text conversion, a diff or merge driver:
  // `quorb_boundary::git_programs::Product::walled`), whatever its words, to the
  // small front, which runs it inside a wall made for `folder` (`quorb_boundary::
  // git_wall`): `folder` is the pinned worktree, or a linked worktree of the
  // repository that a pinned call of this process made (`made_worktree`). Each
  // filter is also `required`, and a filter's missing half passes its input through
  // unchanged, as git does without one, so that a filter that fails inside fails the
  // git call. The wall and its private sheet file are made once per folder, at the
  // first call with such a program; where the wall cannot be made, each program
  // fails, naming why, and none runs. Nothing without such a program. With
  // `repository_only`, for a call that reads no global or system configuration
  // (`GitOptions::isolated`), only the repository's own programs. Fails `failed`
  // when a setting's name cannot be given through "-c" (it holds "=").
  std::expected<std::vector<std::string>, GitError> walled_programs(const std::filesystem::path& folder,
                                                                    bool repository_only = false);
  // Where the walls of `walled_programs` add their plans (the run's record of its
  // sandboxes), and the places the person's settings give every agent, which they are
  // given as a check is: as the pin's owner (the run's host, the issue flow) names
  // them, for every wall made from now on. Without it, and for a pin no owner names
  // them to, the walls are given none and keep no record.
  void record_walls(const quorb_boundary::step::Record& record,
                    const std::vector<quorb_boundary::privacy::Allowed>& settings);
  // Before the product's own push with the words `arguments` (`git push ... REMOTE
  // SOURCE:TARGET`), once every other check of the push has passed: where the
  // configuration has git-lfs's filter, the `.lfsconfig` git-lfs reads is settled
  // (`lfsconfig_of_push`: a pushed one that would steer the person's own pushes
  // refuses the push before anything else), and where the pushed commits can hold
  // an LFS file (`lfs_attributed`), the LFS objects the walls' git-lfs stored (and
  // the agent's copy's) come into the repository's store, each checked by its
  // SHA-256, and `git lfs push REMOTE SOURCE` sends the objects of what is pushed to
  // the remote's LFS store. git-lfs runs from the pin's own folder (`outside`),
  // whose `.lfsconfig` stands for the worktree's, which is the agent's: so it sends
  // only where the person's git configuration says, or the `.lfsconfig` the remote
  // already holds. A take or an LFS push that fails is `failed`, with git-lfs's
  // words. The objects it sent (their ids); none without git-lfs's filter, and none
  // where no commit can hold an LFS file (git-lfs does not run, and writes nothing in
  // the repository).
  std::expected<std::vector<std::string>, GitError> push_lfs(const std::vector<std::string>& arguments);
  // How many LFS objects the pushes sent (`push_lfs`) whose own push then did not go
  // through, since the last push that went through.
  std::size_t lfs_unpushed();
  // After a push of the product's that went through, or did not, with the LFS
  // objects `sent` for it.
  void lfs_push_ended(bool through, const std::vector<std::string>& sent);
  // After the product's own fetch with the words `arguments` (`git fetch ... REMOTE
  // REF`): where the configuration has git-lfs's filter and a checkout of what it
  // fetched or of the worktree's commits can meet an LFS file (`lfs_attributed`),
  // `git lfs fetch REMOTE` of each ref it updated brings the LFS objects their files
  // name into the repository's store (git-lfs checks each by its hash), from the same
  // folder as `push_lfs`, so that a checkout inside the run's sandbox, which has no
  // network, finds them (a rebase onto a target that gained an LFS file). An object
  // the remote lacks is left for that checkout to name; only an interrupt is an
  // error. A repository that never used git-lfs is not touched.
  std::expected<void, GitError> fetch_lfs(const std::vector<std::string>& arguments);
  // The commit whose tree the person's hooks come from where the folder of them lies
  // in the worktree (a `core.hooksPath` relative to it, as husky sets it): the base
  // the pin's owner resolved from the person's repository, never the worktree, whose
  // files are the agent's. With `required`, a hook of the person's that cannot run
  // there (that commit holds none, though the worktree does; it leads into the
  // worktree) stops what it guards as a refusal does, for a change that lands
  // without the person's review (a landing on their branch, the landing queue);
  // without, it is said and the change goes on (a pull request the person reviews).
  // Before a call, such hooks cannot run.
  void hooks_from(std::string commit, bool required);
  // The person's git hook `name` ("pre-commit", "commit-msg", "pre-push") from the
  // folder the person's `core.hooksPath` names, else the repository's own hooks
  // folder (a folder in the worktree as the commit of `hooks_from` holds it), run as
  // git runs it (`arguments`, `input` on its standard input) but as a step inside the
  // run's sandbox on the worktree: read-only, the repository's Git folders read-only,
  // the places `writable` names writable (a commit message's folder), what the
  // settings give every agent, the network as the agent has it, an environment of
  // its own (nothing of this process's but what a hook needs);
  // an interrupt stops it at once, and it has `git_deadline` to end. Nothing where
  // there is no such hook. Its value: what to say of it ("The person's pre-commit
  // hook passed."; empty where there is none), and that it did not run where it is
  // not executable (as git skips one) or where it is the agent's (only the worktree
  // holds it, or it leads into the worktree), since it is no check of the person's;
  // the last as `failed` where `hooks_from` says a hook is required.
  // `refused_by_hook` with "The person's {name} hook refused ...: {its words}" where
  // it ends with a failure (its words through the secret screen); `interrupted` or
  // `timed_out` where it was stopped; `failed` with why where the sandbox cannot run
  // it: it never runs outside.
  std::expected<std::string, GitError> person_hook(std::string_view name, const std::vector<std::string>& arguments,
                                                   const std::string& input = {},
                                                   const std::vector<std::filesystem::path>& writable = {});
  // The person's pre-push hook for the product's own push with the words
  // `arguments` (`git push ... REMOTE SOURCE:TARGET`), with the lines git gives it;
  // what it said is kept for `hook_notices`.
  std::expected<void, GitError> pre_push(const std::vector<std::string>& arguments);
  // What the pushes' hooks said since the last call, each once.
  std::vector<std::string> hook_notices();
  // A folder that a pinned `worktree add` makes for the product (the change gate's
  // checkout): every later call of the shared runner there walls the programs too.
  void made_worktree(const std::filesystem::path& folder);
  const std::filesystem::path& hooks() const { return hooks_; }
  // An empty private folder of the pin's own: the commands that talk to a remote run
  // there, so that no program they start (a credential helper, ssh) starts in the
  // agent's files.
  const std::filesystem::path& outside() const { return outside_; }
  // The folder beside it from which git-lfs's transfers run (`git lfs push`, `git
  // lfs fetch`), which holds only an empty `.lfsconfig` of the pin's own (`push_lfs`).
  std::filesystem::path lfs_outside() const { return outside_.parent_path() / "lfs"; }

  // What the worktree's `.git` is: a folder, or a file and its bytes.
  struct Link {
    bool folder = false;
    std::string text;
    bool operator==(const Link&) const = default;
  };

 private:
  GitPin() = default;
  // A new pin of this process (its own empty hooks folder), in force from now on.
  static std::expected<std::shared_ptr<GitPin>, GitError> registered(std::shared_ptr<GitPin> pin);
  // What `kept` writes, and what changed since the record it reads was written.
  std::string record() const;
  std::optional<std::string> since(std::string_view record) const;
  std::optional<std::string> differs() const;
  std::expected<std::string, GitError> listing() const;
  // The configuration's settings as pinned, each key with its value, in git's order;
  // with `repository_only`, those of the repository's own files alone.
  std::vector<ConfiguredSetting> configured(bool repository_only) const;
  // The LFS object stores the product takes objects back from: those of the walls of
  // the configured programs (`walled_programs`), and the agent's copy's.
  std::vector<std::filesystem::path> lfs_stores();
  // The `.lfsconfig` that `revision` holds (empty where none) where no commit of it
  // that the remote's tracking refs do not reach changed that file: the remote's own,
  // not the agent's; none where one did.
  std::optional<std::string> remote_lfsconfig(const std::string& remote, const std::string& revision);
  // Reads HEAD and the files that make git read from elsewhere into the pin.
  std::optional<GitError> steering();
  // git of the pinned program on the pinned folders, hooks off: its standard output,
  // or its failure with git's words.
  std::expected<std::string, GitError> own_git(const std::vector<std::string>& arguments,
                                               const std::vector<std::pair<std::string, std::string>>& env = {}) const;
  // The same for a search that may find nothing (`git grep`): an empty output where
  // git ended 1 without a word.
  std::expected<std::string, GitError> own_search(
      const std::vector<std::string>& arguments,
      const std::vector<std::pair<std::string, std::string>>& env = {}) const;
  // Whether git-lfs has anything to do for `revisions`: an attributes file that
  // names "lfs" in one of their trees, or (with `remote`) in what one of their
  // commits that the remote's tracking refs lack changed, or the repository's, the
  // person's or the system's attributes file that does. True where git cannot tell.
  bool lfs_attributed(const std::vector<std::string>& revisions, const std::optional<std::string>& remote);
  // The `.lfsconfig` git-lfs reads in the push of `sources` to `remote`: the one the
  // remote already holds where no pushed commit changed it, else none (empty). A
  // pushed commit that changed it to a file that would steer the person's own pushes
  // (one git cannot read as a file, one that includes another, one with a setting
  // git-lfs does not take from `.lfsconfig` or with an LFS address the person's git
  // configuration does not outweigh) refuses the push (`failed`, naming it and what
  // to do).
  std::expected<std::string, GitError> lfsconfig_of_push(const std::string& remote,
                                                         const std::vector<std::string>& sources,
                                                         const std::vector<ConfiguredSetting>& settings);

  std::filesystem::path worktree_;
  std::filesystem::path canonical_;
  std::filesystem::path git_dir_;
  std::filesystem::path common_dir_;
  std::filesystem::path program_;
  std::filesystem::path hooks_;
  std::filesystem::path outside_;
  // The locks of the two folders that hold them (`platform::files::make_held_temporary_dir`).
  platform::Fd hooks_held_;
  platform::Fd outside_held_;
  Link pointer_;
  std::optional<std::string> commondir_;
  // The two folders' identities ("{device}:{inode}").
  std::string git_dir_identity_;
  std::string common_dir_identity_;
  std::string configuration_;
  // The git folder's HEAD as pinned (its bytes), and the digests of the common
  // folder's files that make git read from elsewhere, in the order of
  // `quorb_boundary::wall::steering_files` ("" where there is none).
  std::string head_;
  std::vector<std::string> steering_;
  std::mutex mutex_;
  std::optional<std::string> broken_;
  // The agent's copy of the repository's Git folder, and what takes the branch from
  // it, one at a time.
  mutable std::mutex agent_mutex_;
  std::optional<std::filesystem::path> agent_git_;
  // The copy's branch as last taken or found the repository's already.
  std::string agent_seen_;
  // The takes' sentences not yet given (`take_notices`).
  std::vector<std::string> take_notices_;
  friend std::shared_ptr<GitPin> pinned(const std::filesystem::path& folder);

  // The walls of the configured programs (`walled_programs`), made when first needed:
  // of the whole configuration, and of the repository's own.
  std::mutex wall_mutex_;
  std::shared_ptr<GitWall> wall_;
  std::shared_ptr<GitWall> repository_wall_;
  std::shared_ptr<const GitWallsGiven> walls_given_;
  // What the pushes' hooks said, not yet given (`hook_notices`).
  std::vector<std::string> hook_notices_;

  // The hook `name` of the person's folder `folder` in the worktree as the commit of
  // `hooks_from` holds it (that folder's tree laid out in a private folder of the
  // pin's, `CommittedHooks`): its path there, how a person names it, and the folder
  // the hook's step reads. None where neither the commit nor the worktree holds such
  // a hook; why it cannot run where only the worktree does, or the commit's tree
  // cannot be laid out. Under `wall_mutex_`.
  struct CommittedHook {
    std::filesystem::path path;
    std::string shown;
    std::filesystem::path top;
  };
  std::expected<std::optional<CommittedHook>, std::string> committed_hook(std::string_view name,
                                                                          const std::filesystem::path& folder);
  std::string hooks_base_;
  bool hooks_required_ = false;
  std::shared_ptr<CommittedHooks> committed_hooks_;
  // The LFS objects sent for pushes that did not go through (`lfs_unpushed`).
  std::vector<std::string> lfs_unpushed_;
};

// The pin in force for a folder (the worktree or a folder inside it), the latest
// taken when there are several; null when there is none.
std::shared_ptr<GitPin> pinned(const std::filesystem::path& folder);
// The pin one of whose made worktrees (`GitPin::made_worktree`) holds `folder`, and
// that worktree; none when no pin made one there.
std::optional<std::pair<std::shared_ptr<GitPin>, std::filesystem::path>> made_by(const std::filesystem::path& folder);
// For a program that runs git in `folder` itself (gh): the walled programs of the pin
// in force there, or of the pin that made that worktree (`GitPin::walled_programs`),
// as git reads settings from the environment (GIT_CONFIG_COUNT and the numbered
// GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n). Empty where no pin holds the folder or
// its configuration starts no such program; the pin's failure where it does and
// they cannot be given (`changed` for a broken pin).
std::expected<std::vector<std::pair<std::string, std::string>>, GitError> walled_environment(
    const std::filesystem::path& folder);

// ---- the run's programs ----

// The outside programs a run calls after or between its agent's turns, found once
// before its first agent starts and kept by absolute path, since a later search
// of PATH could find a program an agent put there: `git` as `git_program` finds it
// now, `gh`, `gcloud` and `hostname` the first executable file of the name on
// PATH (made absolute), none when there is none (a call then fails as one that
// cannot start).
struct Programs {
  std::filesystem::path git;
  std::optional<std::filesystem::path> gh;
  std::optional<std::filesystem::path> gcloud;
  std::optional<std::filesystem::path> hostname;

  static Programs find();
  // One of them by its name ("gh", "gcloud", "hostname"): its absolute path on PATH
  // now, or none.
  static std::optional<std::filesystem::path> find_one(std::string_view name);
};

Overrides remote_overrides(const std::filesystem::path& repository);
Overrides read_remote_overrides(const std::filesystem::path& repository);
// ("GIT_CONFIG_COUNT", first + n) and the key and value pairs numbered from `first`
// on; empty without overrides.
std::vector<std::pair<std::string, std::string>> remote_override_environment(const std::filesystem::path& repository,
                                                                             std::uint64_t first = 0);

}  // namespace quorb::task::local
