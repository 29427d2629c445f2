/*
 * Splits paths held as UTF-8 text into components and answers comparisons and questions about
 * names from them. `components` does the splitting anew on each call and the other path questions
 * build on it, so a change to its rules changes equality, order and prefixes together.
 */
#include "quorb/task/path_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/record.h"
#include "platform/text.h"

namespace quorb::task {

Result<PathText> PathText::from(std::string text) {
  if (!platform::text::is_utf8(text)) return std::unexpected(Error::corrupt("path contains invalid UTF-8 characters"));
  return PathText(std::move(text));
}

Result<PathText> PathText::from(const std::filesystem::path& path) { return from(path.native()); }

Read<PathText> PathText::read(const nlohmann::ordered_json& value) {
  auto text = platform::record::string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!platform::text::is_utf8(*text)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return PathText(std::move(*text));
}

// The pieces are views into `text_` and must not outlive this path.
std::vector<std::string_view> PathText::components() const {
  std::vector<std::string_view> out;
  const std::string_view all = text_;
  std::size_t at = 0;
  if (absolute()) {
    out.emplace_back("/");
    at = 1;
  }
  bool first = true;
  while (at <= all.size()) {
    // With no further "/" the end is the text's size, and `at` then passes it and ends the loop.
    // "/a//b/" gives "/", "a", "b": the empty pieces are skipped.
    const std::size_t end = std::min(all.find('/', at), all.size());
    const std::string_view piece = all.substr(at, end - at);
    if (!piece.empty()) {
      // "." is a component only where it begins a relative path.
      if (piece != "." || (first && !absolute())) out.push_back(piece);
      first = false;
    }
    at = end + 1;
  }
  return out;
}

bool PathText::starts_with(const PathText& base) const {
  const auto mine = components();
  const auto theirs = base.components();
  // The size test must come first, as `std::equal` reads as many of `mine` as `theirs` has. Whole
  // components count: "/ab" does not start with "/a".
  return theirs.size() <= mine.size() && std::equal(theirs.begin(), theirs.end(), mine.begin());
}

bool PathText::plain_relative() const {
  const auto parts = components();
  if (parts.empty()) return false;
  return std::none_of(parts.begin(), parts.end(),
                      [](std::string_view part) { return part == "/" || part == "." || part == ".."; });
}

std::string_view PathText::file_name() const {
  const auto parts = components();
  if (parts.empty()) return {};
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return {};
  return last;
}

bool operator==(const PathText& left, const PathText& right) {
  if (left.text_ == right.text_) return true;
  return left.components() == right.components();
}

// Differs from comparing the texts: "/a/b" comes before "/a-b", because "a" is a prefix of "a-b",
// although "-" sorts before "/" as a byte.
std::strong_ordering operator<=>(const PathText& left, const PathText& right) {
  const auto a = left.components();
  const auto b = right.components();
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

nlohmann::ordered_json to_json(const PathText& path) { return nlohmann::ordered_json(path.text()); }

}  // namespace quorb::task
