#pragma once
// A fresh private folder under the system's temporary folder, removed with
// everything in it when the object goes away, whatever the test did to the modes of
// what is inside (links inside are removed, never followed). A death test's child,
// which ends without removing anything, makes its folders inside one named after
// the test process, which removes it as it ends. One per test; not shared.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class TempDir {
 public:
  TempDir();
  // One inside `parent` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file below the folder (parents created) and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file, or an empty text when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The lines of a file that another process is still writing, once it holds at
// least `count` complete lines. Wakes on the folder's change notices instead of
// polling; after `bound` without enough lines, gives the lines there are.
std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count,
                                        std::chrono::milliseconds bound = std::chrono::seconds(60));

// Whether a file that another process makes exists, waiting for it on the folder's
// change notices; false after `bound` without it.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds bound = std::chrono::seconds(60));

// Whether `holds()` came true, looked at now and each time the folder of `path`
// changes (another process rewriting the file, say); false after `bound` without it.
bool wait_for_change(const std::filesystem::path& path, const std::function<bool()>& holds,
                     std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace test_support
