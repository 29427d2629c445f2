#include "quorb_sdk/git_guard.h"

#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorb_sdk/checkout_fence.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/git_words.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/floors_judge.h"

namespace quorb_sdk::git_guard {
namespace {

using Segment = std::vector<std::string_view>;

bool git_segment_end(char c) {
  return c == '\n' || c == '&' || c == '(' || c == ')' || c == ';' || c == '{' || c == '|' || c == '}';
}

// The guard refuses by the form of a command, so a phrase is read as the words
// it holds: the text of one word of a command (a quoted phrase, a message, a
// here-document) is cut at white space into words, each without the quote
// characters at its ends, and a separator character inside it ("&", ";", "|",
// parentheses, braces, a line break) starts another segment. An empty word stays
// one empty word.
void add_phrase(std::string_view text, std::vector<Segment>& segments) {
  if (platform::text::trim_white_space(text).empty()) {
    segments.back().emplace_back();
    return;
  }
  while (!text.empty()) {
    const std::size_t space = platform::text::white_space_length(text);
    if (space > 0) {
      text.remove_prefix(space);
      continue;
    }
    if (git_segment_end(text[0])) {
      segments.emplace_back();
      text.remove_prefix(1);
      continue;
    }
    std::size_t end = 0;
    while (end < text.size() && !git_segment_end(text[end]) &&
           platform::text::white_space_length(text.substr(end)) == 0) {
      ++end;
    }
    segments.back().push_back(floors::trim_quote_marks(text.substr(0, end)));
    text.remove_prefix(end);
  }
}

// The refused subcommand of one segment, or none: the first "git" word at any
// position, and the first word after its options. An alias the line itself
// defines ("git -c alias.x=reset x --hard") is read as Git runs it: its value
// with the rest of the words, a "!" value as a shell line.
std::optional<std::string_view> refused_subcommand(std::span<const std::string_view> words) {
  std::size_t i = 0;
  while (i < words.size() && !floors::detail::git_word(words[i])) ++i;
  if (i == words.size()) return std::nullopt;
  const floors::detail::GitCommand git = floors::detail::git_command(
      words, i + 1, floors::detail::program_row(floors::program_name(words[i])));
  // A query runs no subcommand; an empty word (it held only quotes) names none.
  if (git.query || git.subcommand >= words.size() || words[git.subcommand].empty()) return std::nullopt;
  const std::size_t at = git.subcommand;
  const std::string_view word = words[at];
  for (std::size_t a : git.settings) {
    if (!words[a].starts_with("alias.")) continue;
    const std::string_view definition = words[a].substr(6);
    const std::size_t equals = definition.find('=');
    if (equals == std::string_view::npos || !platform::text::ascii_iequals(definition.substr(0, equals), word)) {
      continue;
    }
    // The value's words: the phrase cut "alias.x=reset --hard" into the words
    // that follow, up to the alias's name.
    std::string_view value = definition.substr(equals + 1);
    std::vector<std::string_view> run;
    if (value.starts_with('!')) {
      value.remove_prefix(1);
    } else {
      run.emplace_back("git");
    }
    run.push_back(value);
    run.insert(run.end(), words.begin() + static_cast<std::ptrdiff_t>(a + 1),
               words.begin() + static_cast<std::ptrdiff_t>(at));
    run.insert(run.end(), words.begin() + static_cast<std::ptrdiff_t>(at + 1), words.end());
    return refused_subcommand(run);
  }
  if (floors::detail::git_discards_work(floors::detail::git_subcommand_name(word), words.subspan(at + 1))) {
    return word;
  }
  return std::nullopt;
}

std::string git_refusal_text(std::string_view subcommand) {
  return fmt::format(
      "Refused: `git {}` would move or discard uncommitted work in this checkout, which may belong to another "
      "agent or the user. Make your change in a fresh worktree instead (git worktree add --detach <dir> "
      "origin/main), test and push from there, and leave this checkout's changes alone.",
      subcommand);
}

std::optional<std::string> segments_refusal(const std::vector<Segment>& segments) {
  for (const Segment& segment : segments) {
    if (auto subcommand = refused_subcommand(segment)) return git_refusal_text(*subcommand);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<std::string> refusal(const floors::detail::ReadScript& script) {
  const auto& commands = script.reading.commands();
  std::size_t next_simple = 0;
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const floors::detail::Command& command = commands[c];
    if (command.kind == floors::detail::Command::Kind::Compound) continue;
    std::vector<Segment> segments(1);
    const floors::detail::ScriptCommand* simple = nullptr;
    if (command.kind == floors::detail::Command::Kind::Simple) {
      simple = &script.commands[next_simple++];
      for (std::string_view word : simple->views) add_phrase(word, segments);
    } else {
      for (const floors::detail::Word& word : command.words) add_phrase(word.text, segments);
    }
    for (const floors::detail::Redirection& redirection : command.redirections) {
      segments.emplace_back();
      add_phrase(redirection.target.text, segments);
      if (!redirection.body.empty()) {
        segments.emplace_back();
        add_phrase(redirection.body, segments);
      }
    }
    if (auto refused = segments_refusal(segments)) return refused;
    // A program word the reader cannot read, with a name of Git's standing in it.
    if (simple != nullptr && simple->program) {
      const floors::detail::Expanded& program = simple->words[simple->program->index];
      if (program.literal && !program.pattern) continue;
      for (const floors::detail::StandIn& stand_in :
           floors::detail::stand_ins(simple->words, simple->program->index, floors::detail::git_programs())) {
        std::vector<std::string_view> words{stand_in.name};
        words.insert(words.end(), stand_in.arguments.begin(), stand_in.arguments.end());
        if (auto subcommand = refused_subcommand(words)) return git_refusal_text(*subcommand);
      }
    }
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> refusal(std::string_view script) {
  const floors::detail::ReadScripts read = floors::detail::read_scripts(script);
  if (auto refusal = floors::detail::reading_refusal(read)) return refusal;
  return detail::refusal(read.scripts.front());
}

}  // namespace quorb_sdk::git_guard
