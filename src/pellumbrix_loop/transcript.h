#pragma once
// The prompt the coding model reads at each step of the loop: a log that starts
// with the task, grows only at its end, and is sent whole at every step.
//
// Each call of `Transcript::next` appends the steps not yet written ("# Step N")
// and a new state section ("# State before step N": the files in view, the
// acceptance tests, the decision service's judgments, knowledge, new steering
// messages and the host's notes). A file, the tests' text or the knowledge text
// that did not change since it was last shown in full is replaced by one sentence
// pointing back to that section, so the log stays small and its front never
// changes. The log starts over (with the history compacted) when the task, the
// environment or the instruction change, when the state holds fewer actions than it
// has written, or when it is beyond 600,000 bytes: before the call appends, or once
// the call's steps and state section took it there (that call starts it over
// instead of sending it).
//
// Starting over writes the header, the history compacted (the last 12 steps in
// full, one summary line for each older one) and a state section that shows
// everything in full. The history gets only the room the bound leaves beside the
// header and that section: past it, the oldest summary lines give way to one line
// saying how many earlier steps were left out (`state::append_actions_within`).
// So the log sent stays within the bound however long the run, unless the header
// and one state section alone pass it. Each step's summary line is made once, when
// the step is first seen, so starting over late in a run costs what it costs early.
//
// One transcript per loop run, owned by the loop's thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pellumbrix_loop/state.h"

namespace pellumbrix_loop::transcript {

// A part of a state section last shown in full, and the step of that section.
struct Shown {
  std::string text;
  std::uint64_t step = 0;
};

// What the loop passes besides the state.
struct StepInputs {
  std::string_view instruction;
  std::string_view judgments;  // the decision service's judgments, as rendered
  std::optional<std::string_view> knowledge;
  std::uint64_t step = 0;  // the step about to be taken
  bool acceptance = false;
};

// The judgment text of a first step whose judgment runs beside its generation.
inline constexpr std::string_view first_judgment =
    "None yet: this is the first step, and nothing has run for Orwick to judge.";

// The bound past which the log starts over.
inline constexpr std::size_t most_bytes = 600'000;

class Transcript {
 public:
  struct FileShown {
    std::optional<std::string> content;
    std::uint64_t step = 0;
  };

  std::string text;    // the log as sent at the last step
  std::string header;  // the header it was last started with
  std::optional<Shown> tests_shown;
  std::optional<Shown> knowledge_shown;
  std::unordered_map<std::string, FileShown> files_shown;
  std::uint64_t steps_written = 0;
  std::uint64_t messages_written = 0;
  std::uint64_t starts = 0;  // the first start included

  // Continues (or starts over) the log for the coming step and returns all of it:
  // `text`, valid until the next call.
  const std::string& next(const state::State& state, const StepInputs& inputs);

 private:
  void start_over(const state::State& state, std::string header_text, const StepInputs& inputs);
  // The state section for the coming step, appended to `out`.
  void append_section(std::string& out, const state::State& state, const StepInputs& inputs);
  void append_files(std::string& out, const state::State& state, std::uint64_t step);

  state::Summaries summaries_;  // of the history's steps, each made once, for starting over
};

// The text, or "Unchanged since the state before step N." when `slot` holds the
// same text; otherwise the slot takes the text and the step.
std::string unchanged_or(std::optional<Shown>& slot, std::string_view text, std::uint64_t step);

}  // namespace pellumbrix_loop::transcript
