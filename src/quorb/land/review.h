#pragma once
// What a task's change looks like, taken safely from a live worktree.
//
// `head` snapshots the worktree's whole current content (committed, staged,
// modified and new files alike, as `git add -A` sees them) as a Git tree, through a
// temporary index of its own ("velquarine-review-{pid}-{16 hex}.index" in the
// system's temporary folder, removed with its lock file afterwards): the
// worktree's own index, HEAD and files are never changed.
//
// `bounded_diff` runs `git diff` between two revisions and keeps at most `bound`
// bytes of its text, reading at most a little over 16 MiB: a git that writes more
// is killed, not drained. A kept text that had to be cut always ends at a line
// boundary. Its standard error is collected on a thread of its own by
// `collect_errors`. `patch` is the bounded diff the issue flow attaches to its
// file-change events: 512 KiB at most, empty on any failure.
//
// Every failure is a `quorb::land::Error` whose message is the text to show:
// `Unavailable` when git cannot start or the worktree's pin found its git changed
// (`quorb::task::local::GitPin`, the pin's sentence), `Refused` in git's words, `Malformed` when
// git names no tree, `Io` when the wait for it fails; `head` reads HEAD through
// `landing::git`, whose kinds it keeps. Any thread may call these;
// each call runs its own git processes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/fd.h"
#include "quorb/land/error.h"

namespace quorb::task::review {

using Error = quorb::land::Error;

struct Head {
  std::string commit;  // the full hash of HEAD
  std::string tree;    // a tree holding the worktree's whole current content
  bool operator==(const Head&) const = default;
};

std::expected<Head, Error> head(const std::filesystem::path& worktree);

// The whole diff.
struct Whole {
  std::string text;
  bool operator==(const Whole&) const = default;
};
// The diff cut at a line boundary within the bound.
struct Cut {
  std::string text;
  std::size_t length = 0;   // of `text`, in bytes
  bool finished = false;    // git ran to its end (false: reading was abandoned and git killed)
  std::uint64_t total = 0;  // bytes git wrote, as far as they were read
  bool operator==(const Cut&) const = default;
};
using Diff = std::variant<Whole, Cut>;

// The most diff bytes read from git before it is killed.
inline constexpr std::uint64_t read_limit = 16 * 1024 * 1024;
// The bound of `patch`.
inline constexpr std::size_t patch_bound = 524'288;

std::expected<Diff, Error> bounded_diff(const std::filesystem::path& worktree, std::string_view base,
                                        std::string_view to, std::size_t bound);

// The diff from `base` to `to` (none: the snapshot tree of `head`), within
// `patch_bound`; empty when anything fails.
std::string patch(const std::filesystem::path& worktree, std::string_view base,
                  std::optional<std::string_view> to = std::nullopt);

// Reads the descriptor to its end in pieces of 4,096 bytes, keeping pieces while
// fewer than 4,096 bytes are kept (so at most 8,191) and dropping the rest; a read
// error ends it like the end of the stream. The kept bytes as lossy UTF-8, trimmed.
// Owns the descriptor and closes it.
std::string collect_errors(platform::Fd fd);

}  // namespace quorb::task::review
