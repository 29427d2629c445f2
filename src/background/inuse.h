#pragma once
// Holding several lock files at once: all their exclusive locks or none, never
// waiting, so holding one slot's Cargo locks cannot deadlock with a running Cargo.
// Dropping a `Held` closes the files and so releases every lock.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace background::inuse {

class Held {
 public:
  // Missing files are skipped; "{} is not a lock file", "{} is held" (the file's
  // name) or "{}: {}" (path, error) otherwise, with every lock taken so far released.
  static std::expected<Held, std::string> take(const std::vector<std::filesystem::path>& paths);
  std::size_t size() const { return files_.size(); }

 private:
  std::vector<platform::Fd> files_;
};

}  // namespace background::inuse
