#include "quorb_sdk/git_guard.h"

#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb_sdk/floors.h"

namespace quorb_sdk::git_guard {
namespace {

bool git_segment_end(char c) {
  return c == '\n' || c == '&' || c == '(' || c == ')' || c == ';' || c == '{' || c == '|' || c == '}';
}

// The words of a segment: the runs between white space, each without its leading
// and trailing quote characters.
std::vector<std::string_view> git_segment_words(std::string_view segment) {
  std::vector<std::string_view> words;
  while (true) {
    while (!segment.empty() && platform::text::white_space_length(segment) > 0) {
      segment.remove_prefix(platform::text::white_space_length(segment));
    }
    if (segment.empty()) return words;
    std::size_t end = 0;
    while (end < segment.size() && platform::text::white_space_length(segment.substr(end)) == 0) ++end;
    words.push_back(floors::trim_quote_marks(segment.substr(0, end)));
    segment.remove_prefix(end);
  }
}

bool refused_git_call(std::string_view subcommand, const std::vector<std::string_view>& later) {
  auto any = [&](auto test) {
    for (std::string_view word : later) {
      if (test(word)) return true;
    }
    return false;
  };
  if (subcommand == "stash") return later.empty() || (later[0] != "list" && later[0] != "show");
  if (subcommand == "reset") {
    return any([](std::string_view w) { return w == "--hard" || w == "--merge" || w == "--keep"; });
  }
  if (subcommand == "clean") {
    return any([](std::string_view w) {
      return w == "--force" || (w.starts_with('-') && !w.starts_with("--") && w.find('f') != std::string_view::npos);
    });
  }
  if (subcommand == "restore") {
    return later.empty() || !any([](std::string_view w) { return w == "-S" || w == "--staged"; }) ||
           any([](std::string_view w) { return w == "-W" || w == "--worktree"; });
  }
  if (subcommand == "checkout") {
    return any([](std::string_view w) { return w == "." || w == "--force" || w == "--" || w == "-f"; });
  }
  return false;
}

// The refused subcommand of one segment, or none.
std::optional<std::string_view> refused_subcommand(const std::vector<std::string_view>& words) {
  std::size_t i = 0;
  while (i < words.size() && floors::program_name(words[i]) != "git") ++i;
  if (i == words.size()) return std::nullopt;
  for (++i; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.empty()) return std::nullopt;
    if (word == "-C" || word == "-c" || word == "--git-dir" || word == "--work-tree" || word == "--namespace") {
      ++i;
      continue;
    }
    if (word.starts_with('-')) continue;
    const std::vector<std::string_view> later(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    if (refused_git_call(word, later)) return word;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refusal(std::string_view script) {
  if (floors::unreadable(script)) return std::string(floors::unreadable_refusal_text);
  const std::string joined = floors::join_continued_lines(script);
  std::string_view rest = joined;
  while (true) {
    std::size_t end = 0;
    while (end < rest.size() && !git_segment_end(rest[end])) ++end;
    if (auto subcommand = refused_subcommand(git_segment_words(rest.substr(0, end)))) {
      return fmt::format(
          "Refused: `git {}` would move or discard uncommitted work in this checkout, which may belong to another "
          "agent or the user. Make your change in a fresh worktree instead (git worktree add --detach <dir> "
          "origin/main), test and push from there, and leave this checkout's changes alone.",
          *subcommand);
    }
    if (end == rest.size()) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace quorb_sdk::git_guard
