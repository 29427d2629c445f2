#pragma once
// The take: what of the agent's own Git comes back into the repository after its
// turns, and how it is checked. What the agent is given of the repository is in
// `quorb_boundary/wall_git.h`: a copy of the repository's common Git folder, its
// object store the run's own over the repository's objects, read-only, and the
// repository's origin read-only where its URL names a Git repository on this
// computer (`agent_origin` finds it, `quorb_boundary::wall::origin_place` gives it).
//
// What comes back is the task's branch alone (`take_branch`), as git takes a
// stranger's objects:
//   - its tip is read by one reader of the copy's refs (`agent_tip`): the branch's
//     loose ref, else its line in the packed refs; a symbolic ref, a reftable and a
//     ref that is not one object id are refused by name, a link out of the copy too;
//   - its objects come in by a fetch with every object checked
//     (`transfer.fsckObjects`) from the take's own folder, a bare repository beside
//     the copy that borrows the repository's objects and holds copies of the copy's
//     object files: loose objects and whole packs, regular files only, no link
//     followed, their holes kept (a sparse file takes no disk), and none whose data
//     is more than the disk they are copied to has free;
//   - the fetch writes into a quarantine of its own in the repository's object store
//     (`Quarantine`), whose files come into the store only once git took them whole;
//     a quarantine no live take holds (its take was killed) is removed by the next
//     one (`sweep`);
//   - the branch moves with its old value (`update-ref`, hooks off), and the
//     worktree's index is read from the new commit, its files left as they are; an
//     index that cannot follow is said, with git's words (`Taken::index`), and the
//     branch still moved.
// Nothing else of the copy is taken; what the agent changed there of the files that
// make git read from elsewhere, or of the worktree's HEAD, is named (`findings`) and
// goes with the copy.
//
// The run's record of its sandboxes keeps each take whose index did not follow
// (`notice_line`), from which the issue flow notes them (`notices`).
//
// Plain functions over the file system and the pinned git they are given; one take
// of a copy at a time (the pin's lock). `Quarantine` belongs to one thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "quorb/task/local.h"

namespace quorb::task::take {

// The repository the branch comes into, as the worktree's pin holds it.
struct Into {
  // The repository's common Git folder.
  std::filesystem::path common;
  // The task's branch ("refs/heads/...").
  std::string branch;
  // A private folder of the pin's own, held while it lives (so that what a killed
  // run left there goes with the next run's): where the take keeps the bytes of the
  // agent's files it has git read.
  std::filesystem::path scratch;
  // The pinned git in the worktree, hooks off, with variables added: its standard
  // output, or its failure with git's words.
  std::function<std::expected<std::string, local::GitError>(
      const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& env)>
      git;
  // None while the worktree's git is as it was pinned; else the sentence that names
  // what changed.
  std::function<std::optional<std::string>()> changed;
};

// What a take did: whether the branch moved, and when it moved but the worktree's
// index could not follow, the sentence that says so with git's words.
struct Taken {
  bool moved = false;
  std::optional<std::string> index;
};

// Takes the task's branch from the agent's copy `copy` into `into`, as above. `seen`
// is the copy's branch as last taken or found the repository's already, kept by the
// caller between takes. Nothing while the copy holds no such branch or names the
// repository's commit. Fails `changed` (and takes nothing) when the pin is broken,
// `not_runnable` when git cannot run, `failed` with the sentence when the copy's
// branch cannot be read or names no commit, its objects cannot be copied or git
// refuses them, or the branch cannot be moved.
std::expected<Taken, local::GitError> take_branch(const std::filesystem::path& copy, std::string& seen,
                                                  const Into& into);

// The commit the copy names for `into.branch`: its loose ref, else its line in the
// copy's packed refs; none when the copy holds no such branch. Refused (`failed`,
// with the sentence): a copy that keeps its refs otherwise than in files (a
// `reftable` folder, `extensions.refStorage`), a symbolic ref, a ref that is not one
// object id, a ref file that is no regular file or lies outside the copy.
std::expected<std::optional<std::string>, local::GitError> agent_tip(const std::filesystem::path& copy,
                                                                     const Into& into);

// Brings the agent's commit `commit` and what it needs into the repository, as
// `take_branch` does: the take's own folder ("take.git" beside the copy) made where
// it is not yet whole (a take killed while it made it left it half made), the copy's object files it lacks copied in
// (`copy_objects`), the repository's shallow file beside them so that the walk stops where its history does, then the
// fetch into a quarantine and its objects moved into the repository's store (`migrate`). Fails `not_runnable` when git
// cannot run, `failed` with the sentence when the objects cannot be copied or git refuses them.
std::expected<void, local::GitError> import_objects(const std::filesystem::path& copy, const std::string& commit,
                                                    const Into& into);

// Copies the object files of the agent's object store `objects` that the object
// store `into` lacks: loose objects in their fan-out folders, and packs whose index
// is there, the pack before its index; every other entry is left, and so is an entry
// that is no regular file (a link, a FIFO never opened for long). Each is copied
// read-only with its holes kept (`platform::files::copy_sparse`) under a temporary
// name, and takes the object's name only once whole: a copy cut short is removed, and
// one a killed take left is removed by the next. Refused, before anything of it is copied, is a file whose data is
// more than the disk of `into` has free (after the files before it), which a copy
// would fill, with the sentence that names the file and that limit; the sentence of
// any other failure too.
std::expected<void, std::string> copy_objects(const std::filesystem::path& objects, const std::filesystem::path& into);

// Moves the object files a fetch wrote into the quarantine `from` into the object
// store `into`, as git moves a push's: loose objects into their fan-out folders, and
// each pack's other files before its index, so that no reader finds an index without
// its pack; a file `into` holds already stays as it is.
std::error_code migrate(const std::filesystem::path& from, const std::filesystem::path& into);

// A quarantine of a take in a repository's object store: a new folder
// "tmp_objdir-pellumbrix-XXXXXX" in `objects`, a run's held folder
// (`platform::files::make_held_temporary_dir`) for as long as the object lives, and
// removed with everything in it when it goes (a fetch refused, cut short or done).
// Making one first removes those no live take holds (`sweep`). Move-only.
class Quarantine {
 public:
  static std::expected<Quarantine, std::error_code> make(const std::filesystem::path& objects);
  Quarantine(Quarantine&& other) noexcept;
  Quarantine& operator=(Quarantine&& other) = delete;
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;
  ~Quarantine();

  const std::filesystem::path& path() const { return path_; }

 private:
  Quarantine(std::filesystem::path path, platform::Fd held) : path_(std::move(path)), held_(std::move(held)) {}

  std::filesystem::path path_;
  platform::Fd held_;
};

inline constexpr std::string_view quarantine_prefix = "tmp_objdir-pellumbrix-";

// Removes each quarantine in `objects` that no live take holds: one whose take was
// killed (`platform::files::sweep_held_folders`). One being made or used stays.
void sweep(const std::filesystem::path& objects);

// What the worktree's pin found of the repository before the agent ran.
struct Pinned {
  // The repository's common Git folder and the worktree's own Git folder.
  std::filesystem::path common;
  std::filesystem::path git_dir;
  // The worktree's HEAD (its bytes).
  std::string head;
  // The digests of `quorb_boundary::wall::steering_files`, in its order.
  std::span<const std::string> digests;
};

// What the agent changed in its own copy of the files that make git read from
// elsewhere (the copy's alternates, grafts and shallow file) or name the worktree's
// branch (the worktree's HEAD there), one sentence each: none of it was ever the
// repository's, and it goes with the copy.
std::vector<std::string> findings(const std::filesystem::path& copy, const Pinned& pinned);

// The path on this computer the repository's origin names, as the agent's git in
// the worktree reaches it: its URL as git rewrites it (`git ls-remote --get-url`,
// with the person's `url.*.insteadOf` and the product's remote URL overrides), a
// `file://` URL's path (its host left out and its escapes decoded, as git reads
// one), a relative path from the main checkout of `common` as the overrides resolve
// it. None without an origin, for one of another computer (a scheme, "host:path"),
// or when git cannot say.
std::optional<std::filesystem::path> agent_origin(const std::filesystem::path& worktree,
                                                  const std::filesystem::path& common);

// One line of the run's record of its sandboxes for a take whose index did not
// follow: {"take": sentence}, and a line end.
std::string notice_line(std::string_view sentence);
// Those sentences in the records of the sandboxes of the task's runs
// ("{task}.{k}.wall.jsonl" in the task store `store`), the runs in order and each in
// the order written; none where there are none, or for a record that cannot be read.
std::vector<std::string> notices(const std::filesystem::path& store, std::string_view task);

}  // namespace quorb::task::take
