/*
 * Lists a workspace's files, judges by name whether a file can hold input data, and finds where a
 * relative path really ends up. The listing keeps its own stack of folders instead of recursing
 * and ends with a sort, while the name check runs a lower-cased name through the tables below.
 * Path resolution resolves the root first and then hands over to the variant that expects a
 * resolved base. Nothing is kept between calls.
 */
#include "quorb_delegate/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace quorb_delegate::files {

namespace {

// Compared with the entry's name byte for byte, so "Build" is entered, and only for folders, so a
// plain file named "build" is still listed.
constexpr std::array<std::string_view, 11> walk_skipped_folders = {
    ".git",        "venv",        "dist",        ".venv",        "build",        "target",
    "__pycache__", ".mypy_cache", ".ruff_cache", "node_modules", ".pytest_cache"};

// Entries stay lower case here and in the next two tables, because `is_input_name` lower-cases the
// name before it looks.
constexpr std::array<std::string_view, 10> non_input_names = {
    "robots.txt",     "package.json",    "composer.json",    "tsconfig.json",     "jsconfig.json",
    "cmakelists.txt", "constraints.txt", "requirements.txt", "package-lock.json", "makefile"};

constexpr std::array<std::string_view, 5> non_input_prefixes = {"requirements", "readme", "license", "changelog",
                                                                "tsconfig"};

constexpr std::array<std::string_view, 28> code_extensions = {
    "py",   "pyc", "sh", "bash", "js", "mjs", "ts",  "rs",   "go",  "c",   "h",    "cc",  "cpp", "hpp",
    "java", "rb",  "pl", "pm",   "v",  "md",  "rst", "toml", "cfg", "ini", "lock", "bas", "frm", "cls"};

template <std::size_t N>
bool listed_in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether the entry is a folder by its own type (a link to a folder is not).
// Nothing when its type cannot be read.
std::optional<bool> walk_entry_is_folder(int dir_fd, const struct dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  // Relative to the open folder and without following links, so that a link answers as itself,
  // just as it does through `d_type`.
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> workspace_files(const std::filesystem::path& root) {
  std::vector<std::string> found;
  // Folders still to list, as their paths relative to the root ("" is the root).
  std::vector<std::string> pending = {""};
  while (!pending.empty() && found.size() < max_paths) {
    // An own string, not a reference: the pushes below may move the stack's storage.
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const std::filesystem::path where = folder.empty() ? root : root / folder;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(where.c_str()));
    if (!dir) continue;
    const int dir_fd = ::dirfd(dir.get());
    while (found.size() < max_paths) {
      errno = 0;
      const struct dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;  // the end, or a read error: the rest is passed over
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::optional<bool> is_folder = walk_entry_is_folder(dir_fd, *entry);
      if (!is_folder) continue;
      std::string relative = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
      if (*is_folder) {
        // The raw bytes go on the stack, since a name with replaced characters could no longer be
        // opened.
        if (!listed_in(walk_skipped_folders, name)) pending.push_back(std::move(relative));
        continue;
      }
      found.push_back(platform::text::utf8_lossy(relative));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::string> extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // "a.b/c" gives none because the folder part is cut off first, while "x." gives an empty
  // extension, not none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return platform::unicode::to_lower(name.substr(dot + 1));
}

bool is_input_name(std::string_view name) {
  const std::string lower = platform::unicode::to_lower(name);
  const std::string_view text = lower;
  if (text.starts_with('.')) return false;
  if (listed_in(non_input_names, text)) return false;
  for (const std::string_view prefix : non_input_prefixes) {
    if (text.starts_with(prefix)) return false;
  }
  if (text.ends_with(".lock")) return false;
  const std::optional<std::string> ext = extension(text);
  return !ext || !listed_in(code_extensions, *ext);
}

std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view relative) {
  const auto base = platform::files::real_path(root);
  if (!base) return std::nullopt;
  return resolve_under(*base, relative);
}

std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& base, std::string_view relative) {
  // An absolute `relative` replaces `base` in this join and ".." can climb out of it, so
  // containment is tested on the resolved result and not on the text.
  const auto resolved = platform::files::real_path(base / std::filesystem::path(relative));
  if (!resolved) return std::nullopt;
  if (!platform::files::lies_under(*resolved, base)) return std::nullopt;
  return *resolved;
}

}  // namespace quorb_delegate::files
