// A work tree's index read as git 2.39 writes it: a header ("DIRC", the version,
// the count of entries), the entries in order of their paths (each its file's
// status, its object name, its flags and its path: padded to eight bytes in
// versions 2 and 3, the path written after what it shares with the one before in
// version 4), then the extensions and the index's own checksum.
#include "quorb_sdk/detail/git_index.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"

namespace quorb_sdk::floors::detail {
namespace {

// How many folders up from a folder its work tree's top is looked for.
constexpr int work_tree_depth_limit = 16;
// The largest index read, and the longest path in it.
constexpr std::size_t index_file_limit = 64 * 1024 * 1024;
constexpr std::size_t index_path_limit = 4096;
// The lengths of an object's name: SHA-1's, then SHA-256's.
constexpr std::array<std::size_t, 2> object_name_sizes = {20, 32};

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

// The Git folder of the work tree at `top`: its ".git" folder, or the folder a
// ".git" file names ("gitdir: PATH", a linked work tree's or a submodule's).
std::optional<std::filesystem::path> git_folder(const std::filesystem::path& top) {
  const std::filesystem::path dot_git = top / ".git";
  std::error_code error;
  if (std::filesystem::is_directory(dot_git, error)) return dot_git;
  auto text = platform::files::read_file(dot_git, 4096, platform::files::Links::follow);
  if (!text) return std::nullopt;
  std::string_view line = platform::text::trim_white_space(*text);
  if (!line.starts_with("gitdir:")) return std::nullopt;
  const std::filesystem::path named(std::string(platform::text::trim_white_space(line.substr(7))));
  return named.is_absolute() ? named : top / named;
}

// Git's number of bytes a path of version 4 takes from the end of the one before
// it: seven bits a byte, a set high bit adding one more byte (plus one).
std::optional<std::size_t> offset_number(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  auto c = static_cast<unsigned char>(bytes[at++]);
  std::size_t value = c & 0x7fU;
  while ((c & 0x80U) != 0) {
    if (at >= bytes.size() || value > (SIZE_MAX >> 8)) return std::nullopt;
    c = static_cast<unsigned char>(bytes[at++]);
    value = ((value + 1) << 7) | (c & 0x7fU);
  }
  return value;
}

// The tracked paths of an index whose object names are `name_size` bytes long;
// none where the bytes are no such index or one the reader does not take whole.
std::optional<std::vector<std::string>> index_paths(std::string_view bytes, std::size_t name_size) {
  constexpr std::size_t status_size = 40;  // the times, device, inode, mode, owner and size
  if (bytes.size() < 12 + name_size || !bytes.starts_with("DIRC")) return std::nullopt;
  const std::uint32_t version = big_endian(bytes, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = big_endian(bytes, 8);
  const std::size_t end = bytes.size() - name_size;  // the checksum closes it
  std::vector<std::string> paths;
  std::string path;
  std::size_t at = 12;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (at + status_size + name_size + 2 > end) return std::nullopt;
    const std::uint32_t mode = big_endian(bytes, at + 24);
    const std::size_t flags_at = at + status_size + name_size;
    const std::uint32_t flags = (std::uint32_t{static_cast<unsigned char>(bytes[flags_at])} << 8) |
                                static_cast<unsigned char>(bytes[flags_at + 1]);
    std::size_t name_at = flags_at + 2;
    bool skip_worktree = false;
    if ((flags & 0x4000U) != 0) {
      if (version < 3 || name_at + 2 > end) return std::nullopt;
      skip_worktree = (static_cast<unsigned char>(bytes[name_at]) & 0x40U) != 0;
      name_at += 2;
    }
    if (version == 4) {
      std::size_t cursor = name_at;
      const std::optional<std::size_t> strip = offset_number(bytes, cursor);
      if (!strip || *strip > path.size()) return std::nullopt;
      const std::size_t close = bytes.find('\0', cursor);
      if (close == std::string_view::npos || close >= end) return std::nullopt;
      path.resize(path.size() - *strip);
      path.append(bytes.substr(cursor, close - cursor));
      at = close + 1;
    } else {
      const std::size_t close = bytes.find('\0', name_at);
      if (close == std::string_view::npos || close >= end) return std::nullopt;
      const std::size_t length = close - name_at;
      if ((flags & 0x0fffU) != 0x0fffU && length != (flags & 0x0fffU)) return std::nullopt;
      path.assign(bytes.substr(name_at, length));
      at += (name_at - at + length + 8) & ~std::size_t{7};
    }
    if (path.empty() || path.size() > index_path_limit) return std::nullopt;
    // A folder of a sparse index stands for files the reader does not see.
    if ((mode & 0170000U) == 0040000U) return std::nullopt;
    if ((mode & 0170000U) == 0160000U || skip_worktree) continue;      // a submodule, or out of the work tree
    if (paths.empty() || paths.back() != path) paths.push_back(path);  // one path for each stage of a conflict
  }
  // The extensions: a split index keeps its entries in another file.
  while (at + 8 <= end) {
    const std::string_view signature = bytes.substr(at, 4);
    if (signature == "link" || signature == "sdir") return std::nullopt;
    const std::uint32_t size = big_endian(bytes, at + 4);
    if (size > end - at - 8) return std::nullopt;
    at += 8 + size;
  }
  if (at != end) return std::nullopt;
  return paths;
}

}  // namespace

std::optional<std::filesystem::path> work_tree_top(const std::filesystem::path& folder) {
  const auto real = platform::files::real_path(folder);
  if (!real) return std::nullopt;
  std::filesystem::path at = *real;
  for (int level = 0; level < work_tree_depth_limit; ++level) {
    std::error_code error;
    if (std::filesystem::exists(at / ".git", error)) return at;
    if (at == at.parent_path()) return std::nullopt;
    at = at.parent_path();
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> tracked_paths(const std::filesystem::path& top) {
  const std::optional<std::filesystem::path> folder = git_folder(top);
  if (!folder) return std::nullopt;
  auto bytes = platform::files::read_file(*folder / "index", index_file_limit, platform::files::Links::follow);
  if (!bytes) {
    // A repository with nothing added yet has no index: it tracks nothing.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<std::string>();
    return std::nullopt;
  }
  for (std::size_t name_size : object_name_sizes) {
    if (auto paths = index_paths(*bytes, name_size)) return paths;
  }
  return std::nullopt;
}

}  // namespace quorb_sdk::floors::detail
