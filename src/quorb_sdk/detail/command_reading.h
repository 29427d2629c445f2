#pragma once
// The shell reader's working form, shared by the floors and the guards of this
// component: the simple commands of one text read once into one byte buffer, with
// each word a view into it, so that judging a long command allocates little.
// Internal to quorb_sdk; the public forms are in quorb_sdk/floors.h.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_sdk/floors.h"

namespace quorb_sdk::floors::detail {

using WordSpan = std::span<const std::string_view>;

// The simple commands of one text. Its words view its own buffer: a reading is
// moved, never copied.
class CommandReading {
 public:
  explicit CommandReading(std::string_view text);
  CommandReading(CommandReading&&) noexcept = default;
  CommandReading& operator=(CommandReading&&) noexcept = default;
  CommandReading(const CommandReading&) = delete;
  CommandReading& operator=(const CommandReading&) = delete;

  std::size_t size() const { return commands_.size(); }
  WordSpan command(std::size_t i) const {
    return WordSpan(words_).subspan(commands_[i].first, commands_[i].second - commands_[i].first);
  }

 private:
  // Every word's bytes, back to back: reserved for the whole text up front, so it
  // never moves (a vector keeps its buffer when the reading is moved).
  std::vector<char> bytes_;
  std::vector<std::string_view> words_;
  std::vector<std::pair<std::size_t, std::size_t>> commands_;  // word ranges
};

// The program of a simple command: its `program_name` and where its word stands.
struct ProgramAt {
  std::string name;
  std::size_t index = 0;
};
std::optional<ProgramAt> find_program(WordSpan words);

std::optional<std::string> wrapped_script_of(WordSpan words);
// The same, for a command whose program is already found.
std::optional<std::string> wrapped_script_of(WordSpan words, const std::optional<ProgramAt>& program);
PowerShellReading powershell_reading(std::string_view program, WordSpan arguments);

// One script of a command with its simple commands and the program of each.
struct ReadScript {
  std::string text;
  CommandReading commands;
  std::vector<std::optional<ProgramAt>> programs;
};
// `scripts` of the text, each read once.
std::vector<ReadScript> read_scripts(std::string_view text);
// Whether some read script runs PowerShell whose content cannot be read.
bool any_unreadable(const std::vector<ReadScript>& scripts);

// The same words as views.
std::vector<std::string_view> word_views(const std::vector<std::string>& words);

}  // namespace quorb_sdk::floors::detail
