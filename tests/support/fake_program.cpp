/*
 * Writes a script under a hidden temporary name, makes it executable, and renames it over the
 * final name, replacing a program already there.
 */
#include "support/fake_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test_support {

std::filesystem::path fake_program(const std::filesystem::path& folder, std::string_view name, std::string_view body) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / name;
  const std::filesystem::path temporary = folder / ("." + std::string(name) + ".writing");
  std::string text = body.starts_with("#!") ? std::string(body) : "#!/bin/sh\n" + std::string(body);
  if (!text.ends_with('\n')) text += '\n';
  // The umask can take bits away from the mode given here, so the mode is set again on the open
  // file before the rename.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw std::runtime_error("cannot write the fake program " + path.string());
  std::string_view rest = text;
  while (!rest.empty()) {
    // One write may take only part of the text, so the loop goes on with what is left.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write the fake program " + path.string());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fchmod(fd, 0755);
  ::close(fd);
  std::filesystem::rename(temporary, path);
  return path;
}

}  // namespace test_support
