/*
 * Finds slot folders by testing each entry's name and then its type, and sizes a tree with an
 * explicit stack of paths instead of recursion. Entries are examined with lstat, so a symlink met
 * on the way is neither listed nor entered. A listing error keeps the slots gathered so far, while
 * a sizing error drops the total and returns the code.
 */
#include "background/view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "platform/fd.h"
#include "platform/saturating.h"
#include "platform/text.h"

namespace background::view {

namespace {

struct SlotInode {
  dev_t device;
  ino_t inode;
  bool operator==(const SlotInode&) const = default;
};
struct SlotInodeHash {
  std::size_t operator()(const SlotInode& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) * 1000003u ^
                                      static_cast<std::uint64_t>(id.device));
  }
};

std::error_code slot_errno() { return {errno, std::system_category()}; }

}  // namespace

bool slot_name(std::string_view name) {
  const std::size_t at = name.rfind("-slot-");
  if (at == std::string_view::npos) return false;
  // The last "-slot-" counts, and 6 is its length: "a-slot-b-slot-3" tests "3", while "a-slot-"
  // tests an empty text.
  return platform::text::unsigned_decimal(name.substr(at + 6)).has_value();
}

std::vector<Slot> slots(const std::filesystem::path& targets) {
  std::vector<Slot> found;
  std::error_code error;
  std::filesystem::directory_iterator items(targets, error);
  if (error) return found;
  for (auto it = items; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (!platform::text::is_utf8(name) || !slot_name(name)) continue;
    struct ::stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    found.push_back({name, it->path()});
  }
  std::stable_sort(found.begin(), found.end(), [](const Slot& a, const Slot& b) { return a.name < b.name; });
  return found;
}

std::expected<std::uint64_t, std::error_code> slot_bytes(const std::filesystem::path& path) {
  std::uint64_t total = 0;
  std::unordered_set<SlotInode, SlotInodeHash> counted;
  std::vector<std::string> stack{path.string()};
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    struct ::stat info {};
    if (::lstat(current.c_str(), &info) != 0) return std::unexpected(slot_errno());
    if (S_ISREG(info.st_mode)) {
      // A file with a single link can't turn up twice, so only files with more links enter the
      // set: two names for one 10-byte file add 10, not 20.
      if (info.st_nlink <= 1 || counted.insert({info.st_dev, info.st_ino}).second) {
        total = platform::saturating::add(total, static_cast<std::uint64_t>(info.st_size));
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    DIR* folder = ::opendir(current.c_str());
    if (folder == nullptr) return std::unexpected(slot_errno());
    // readdir returns null both at the end and on failure; clearing errno first lets the check
    // after the loop tell them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      std::string child = current;
      if (!child.ends_with('/')) child.push_back('/');
      child.append(name);
      stack.push_back(std::move(child));
    }
    // Saved before closedir, which may overwrite errno.
    const int failure = errno;
    ::closedir(folder);
    if (failure != 0) return std::unexpected(std::error_code(failure, std::system_category()));
  }
  return total;
}

}  // namespace background::view
