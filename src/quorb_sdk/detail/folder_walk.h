#pragma once
// How a search walks the folder it searches: the one walk behind the Grep tool
// and the shell's search tools (rg, grep -r and -R, find), each walking as the
// program does. A walk visits the files the program would look at: it enters a
// link to a folder only where the program follows links (rg -L, grep -R, find
// -L) and passes over one elsewhere (never stopping there); it enters hidden
// files and folders where the program does (rg only with --hidden), and leaves
// out what a work tree's .gitignore files ignore where the program honours them
// (rg, but for the files its own globs choose). It is bounded by a count of
// entries and a depth, past which it stops and says so: a verdict there is the
// cautious one.
//
// A .gitignore the walk cannot read exactly ("!" lines, escapes, "**" inside a
// pattern) ignores less, never more: a negation, or a .ignore or .rgignore
// file beside it (which may take back what .gitignore ignores), leaves the
// whole folder below unignored. Pure functions of the files they look at;
// internal to quorb_sdk.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quorb_sdk::floors::detail {

// A file's path from the folder searched ("src/app/.env") and its name.
using FileTest = std::function<bool(std::string_view relative, std::string_view name)>;

struct WalkRules {
  bool follow = false;        // enters links to folders
  bool hidden = true;         // enters hidden files and folders (a name that begins with ".")
  bool ignore_files = false;  // leaves out what the work tree's .gitignore files ignore
  bool file_links = true;     // visits links to files
  bool folders = false;       // visits the folders it takes too (the root apart), as find prints them
  // The files it looks at (rg's globs, grep's --include); none: every file.
  FileTest files = nullptr;
  // The files its own globs choose whatever its other rules say (rg -g); none: no such file.
  FileTest chosen = nullptr;
  // The folders it leaves out by name (grep --exclude-dir); none: no folder.
  std::function<bool(std::string_view name)> skipped_folder = nullptr;
  std::size_t entry_limit = 20000;
  std::size_t depth_limit = 40;
};

// How a walk ended: it visited every file, its visitor stopped it, or the
// folder was past its bounds.
enum class WalkEnd : std::uint8_t { Done, Stopped, TooLarge };

// Visits each file the rules take below `root` (the root itself where it is a
// file; a root that does not exist holds none), the path as the root is
// written joined with the file's path from it, and where the rules say so each
// folder below it that `files` takes. `visit` returns false to stop.
WalkEnd walk_folder(const std::filesystem::path& root, const WalkRules& rules,
                    const std::function<bool(const std::filesystem::path& file)>& visit);

// A file a walk visits, with its real path where the walk knows it without
// asking the system again: a file that is no link, in a folder whose real path
// the walk took to enter it. None for a link, or below a root with no real path.
struct WalkedFile {
  const std::filesystem::path& path;
  const std::filesystem::path* real = nullptr;
};
WalkEnd walk_folder(const std::filesystem::path& root, const WalkRules& rules,
                    const std::function<bool(const WalkedFile& file)>& visit);

}  // namespace quorb_sdk::floors::detail
