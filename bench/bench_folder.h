#pragma once
// A private folder (0700) for one benchmark, named after it and made fresh with
// mkdtemp, on tmpfs when asked and there is one; removed with all it holds at the
// end. An empty path when it could not be made.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace bench_support {

class Folder {
 public:
  explicit Folder(std::string_view name, bool on_tmpfs = false) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::path base = on_tmpfs && fs::is_directory("/dev/shm", ignored) ? fs::path("/dev/shm")
                                                                            : fs::temp_directory_path();
    std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bench_support
