#pragma once
// A fake `docker` for the harness's unit tests. It is put first on PATH (beside
// /usr/bin and /bin, never the real client) and TMPDIR points into the test's
// folder, so scratch folders land there too. Each run of the fake appends its
// argument list to a log and keeps the environment it saw; then it runs the bash
// snippet that the test wrote (`answer`), with the arguments in "$@" and the
// test's folder in $FAKE. Without a snippet it prints nothing and exits 0.
//
// One per test; it changes PATH and TMPDIR for the test's life.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.h"
#include "support/temp_dir.h"

namespace tbench_test {

class FakeDocker {
 public:
  explicit FakeDocker(std::string_view answers = {});

  // Replaces the snippet that answers the next calls.
  void answer(std::string_view bash) const;
  // Writes a file into $FAKE, for snippets that read their answers from files.
  void put(std::string_view name, std::string_view content) const { temp_.write(name, content); }
  // Every argument list so far, in order.
  std::vector<std::vector<std::string>> calls() const;
  // The environment of call `index` (from 0).
  std::map<std::string, std::string> environment(std::size_t index) const;
  // The test's folder ($FAKE in the snippet).
  const std::filesystem::path& dir() const { return temp_.path(); }

 private:
  test_support::TempDir temp_;
  test_support::EnvGuard env_;
};

// The argument lists with their arguments joined by single spaces, for tables.
std::vector<std::string> joined(const std::vector<std::vector<std::string>>& calls);

}  // namespace tbench_test
