#pragma once
// A fake `gcloud` for tests: a script named "gcloud" in `bin()` that keeps storage
// objects as files under "objects" in its folder (gs://bucket/a/b is
// objects/bucket/a/b). It answers `storage cp - <address>` (with
// --if-generation-match=0, "412 Precondition Failed" for an existing object),
// `storage cat` ("matched no objects" for a missing one), `storage ls` (the objects
// and sub-folders directly below a prefix) and `storage sign-url` (a fixed https
// link, or the text set by `sign_output`). `fail` makes one storage command fail
// with the given standard error, `deaf` succeed without reading its input. Every call's arguments are logged (`calls`).
//
// Put `bin()` first on PATH, before any folder holding a real gcloud. One object
// per test; not shared between threads.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class FakeGcloud {
 public:
  explicit FakeGcloud(const std::filesystem::path& folder);

  const std::filesystem::path& bin() const { return bin_; }
  std::filesystem::path object(std::string_view address) const;
  // `command` is the storage command ("cp", "cat", "ls", "sign-url").
  void fail(std::string_view command, std::string_view error) const;
  // Makes one storage command succeed at once without reading its standard input.
  void deaf(std::string_view command) const;
  void sign_output(std::string_view text) const;
  std::vector<std::vector<std::string>> calls() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path bin_;
};

}  // namespace test_support
