#include "support/temp_dir.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

// Gives the owner back the rights to read, enter and change every folder below
// `folder` (a test may have left one unreadable, or read-only with read-only files
// in it), so that all of it can be removed. Links are never followed.
void temp_dir_open_up(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code error;
  for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end;
       entries.increment(error)) {
    temp_dir_open_up(entries->path());
  }
}

// The folder that holds the folders of the death tests' children of process `pid`.
std::filesystem::path temp_dir_children_of(pid_t pid) {
  return std::filesystem::temp_directory_path() / ("pellumbrix-test-children-" + std::to_string(pid));
}

// Removes, as the test process ends, what its death tests' children made.
void temp_dir_remove_children() {
  const std::filesystem::path children = temp_dir_children_of(::getpid());
  temp_dir_open_up(children);
  std::error_code ignored;
  std::filesystem::remove_all(children, ignored);
}

// Every test process, a death test's parent or not, removes them as it ends; a
// child ends without running this.
[[maybe_unused]] const bool temp_dir_children_removed_at_exit = std::atexit(temp_dir_remove_children) == 0;

// Where a new folder goes. A death test's child ends without running destructors
// (it is made to end at once), so its folders go into a folder named after the
// test process that waits for it, and that process removes them as it ends.
std::filesystem::path temp_dir_parent() {
  // A child started afresh knows it is one from its flag, before its test sets the style.
  const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty() || testing::internal::InDeathTestChild();
  if (!child) return std::filesystem::temp_directory_path();
  const std::filesystem::path children = temp_dir_children_of(::getppid());
  std::error_code ignored;
  std::filesystem::create_directory(children, ignored);
  return children;
}

}  // namespace

TempDir::TempDir() : TempDir(temp_dir_parent()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "pellumbrix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  temp_dir_open_up(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

std::vector<std::string> complete_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  const std::string text = read_text(path);
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Looks at `holds` each time the folder of `path` changes, until it holds or
// `bound` has passed; the last answer.
bool holds_after_changes(const std::filesystem::path& path, std::chrono::milliseconds bound,
                         const std::function<bool()>& holds) {
  const int notices = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notices < 0) throw std::runtime_error("inotify_init1 failed");
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  ::inotify_add_watch(notices, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool held = holds();
  while (!held) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{notices, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (::read(notices, events, sizeof events) > 0) {
      }
    }
    held = holds();
  }
  ::close(notices);
  return held;
}

}  // namespace

std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count,
                                        std::chrono::milliseconds bound) {
  std::vector<std::string> lines;
  holds_after_changes(path, bound, [&] {
    lines = complete_lines(path);
    return lines.size() >= count;
  });
  return lines;
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds bound) {
  return holds_after_changes(path, bound, [&] { return std::filesystem::exists(path); });
}

bool wait_for_change(const std::filesystem::path& path, const std::function<bool()>& holds,
                     std::chrono::milliseconds bound) {
  return holds_after_changes(path, bound, holds);
}

}  // namespace test_support
