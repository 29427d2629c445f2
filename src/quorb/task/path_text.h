#pragma once
// A file-system path held as text proven UTF-8, the way records write paths as
// JSON strings. A path that is not UTF-8 never becomes one (`from` refuses it with
// `Corrupt` "path contains invalid UTF-8 characters"), so nothing is ever written
// with U+FFFD in its place.
//
// The text is kept exactly as given and written back unchanged; comparison is by
// components: repeated and trailing separators make no difference, a "." is
// dropped unless it begins a relative path, ".." stays. So "/a//b/" equals "/a/b"
// and "a/./b" equals "a/b", while "./a" differs from "a". Ordering compares
// components as byte strings, a proper prefix first.
//
// A plain value; any thread may read it.
#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/task/error.h"

namespace quorb::task {

class PathText {
 public:
  PathText() = default;

  static Result<PathText> from(std::string text);
  static Result<PathText> from(const std::filesystem::path& path);
  // A JSON string as a path (the record readers' form).
  static Read<PathText> read(const nlohmann::ordered_json& value);

  const std::string& text() const { return text_; }
  std::filesystem::path path() const { return std::filesystem::path(text_); }
  bool empty() const { return text_.empty(); }
  // Begins with "/".
  bool absolute() const { return !text_.empty() && text_.front() == '/'; }
  // "/" stands for the root, "." for a leading current folder.
  std::vector<std::string_view> components() const;
  // `base`'s components begin this path's components.
  bool starts_with(const PathText& base) const;
  // Not empty, and every component an ordinary name: no root, no leading ".",
  // no "..".
  bool plain_relative() const;
  // The last component when it is an ordinary name, else empty.
  std::string_view file_name() const;

  friend bool operator==(const PathText& left, const PathText& right);
  friend std::strong_ordering operator<=>(const PathText& left, const PathText& right);

 private:
  explicit PathText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

nlohmann::ordered_json to_json(const PathText& path);

}  // namespace quorb::task
