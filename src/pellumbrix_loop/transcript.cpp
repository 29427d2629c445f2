/*
 * Builds the prompt that is sent at each step, as one string that normally only gets longer. A
 * call renders the header first and compares it with the stored one; that comparison, the text's
 * size and the count of steps written decide between appending and rebuilding. Both paths use the
 * same routine for the state section, which reads and updates the slots that remember what was
 * last shown in full. Rebuilding has to empty those slots and counters before that routine runs,
 * because a sentence pointing back to a discarded section would lead nowhere.
 */
#include "pellumbrix_loop/transcript.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"

namespace pellumbrix_loop::transcript {
namespace {

constexpr std::string_view kLayoutText =
    "This prompt is a log, oldest first, and grows at its end. After the task, each step adds the state it starts "
    "from (# State before step N: the files in view, read after the last step's commands ran, Orwick's judgments, "
    "and notes) and then what it ran and printed (# Step N). The last state section is current; a part of it that "
    "hasn't changed since an earlier state section says so instead of repeating it.";

std::string_view trimmed_end(std::string_view text) { return platform::text::trim_end_white_space(text); }

// The step named is that of the section holding the full text, not of the section before: a text
// shown before step 3 and unchanged before steps 4 and 5 yields 3 both times.
std::string pointer_to(std::uint64_t step) { return fmt::format("Unchanged since the state before step {}.", step); }

}  // namespace

std::string unchanged_or(std::optional<Shown>& slot, std::string_view text, std::uint64_t step) {
  if (slot && slot->text == text) return pointer_to(slot->step);
  slot = Shown{std::string(text), step};
  return std::string(text);
}

void Transcript::start_over(const state::State& state, std::string header_text, const StepInputs& inputs) {
  ++starts;
  header = std::move(header_text);
  steps_written = state.actions.size();
  // Back to zero, so that the new log repeats all the steering so far; what the old text held of
  // it is dropped below.
  messages_written = 0;
  files_shown.clear();
  tests_shown.reset();
  knowledge_shown.reset();
  // The state section first: the history gets the room it leaves under the bound.
  std::string section;
  append_section(section, state, inputs);
  // Room for the log up to its bound and the step past it, so that appending rarely
  // moves what is already written.
  text.clear();
  text.reserve(most_bytes + most_bytes / 4);
  text = header;
  if (!state.actions.empty()) {
    text += "\n\n# Steps so far\n\n";
    // The heading just added counts as used. With 100,000 bytes taken the history may have
    // 500,000; at or past the bound it gets 0, since the unsigned subtraction would wrap to a huge
    // number.
    const std::size_t used = text.size() + section.size();
    state::append_actions_within(text, state, used < most_bytes ? most_bytes - used : 0, summaries_);
  }
  text += section;
}

void Transcript::append_files(std::string& out, const state::State& state, std::uint64_t step) {
  if (state.files.empty()) {
    out += "None. List paths in `view` to see files here.";
    return;
  }
  bool first = true;
  for (const state::File& file : state.files) {
    if (!first) out += "\n\n";
    first = false;
    auto found = files_shown.find(file.path);
    // Contents are compared untrimmed, and two absent contents are equal, so a file that is still
    // missing gets the pointer too. Entries of files that left the view stay, so one that returns
    // unchanged is also only pointed to.
    if (found != files_shown.end() && found->second.content == file.content) {
      out += fmt::format("### {}\n\n{}", file.path, pointer_to(found->second.step));
      continue;
    }
    files_shown.insert_or_assign(file.path, FileShown{file.content, step});
    if (file.content) {
      fmt::format_to(std::back_inserter(out), "### {}\n\n```\n{}\n```", file.path, trimmed_end(*file.content));
    } else {
      fmt::format_to(std::back_inserter(out), "### {}\n\n(no such file)", file.path);
    }
  }
}

const std::string& Transcript::next(const state::State& state, const StepInputs& inputs) {
  std::string fresh = fmt::format("# Task\n\n{}\n\n# Instruction\n\n{}\n\n# Environment\n\n{}\n\n# How this prompt is "
                                  "laid out\n\n{}",
                                  trimmed_end(state.task), inputs.instruction, trimmed_end(state.environment),
                                  kLayoutText);
  // The stored header is empty before the first call, so this test also starts the very first log.
  if (fresh != header || text.size() > most_bytes || steps_written > state.actions.size()) {
    start_over(state, std::move(fresh), inputs);
    return text;
  }
  for (std::size_t i = steps_written; i < state.actions.size(); ++i) {
    const state::Action& action = state.actions[i];
    text += fmt::format("\n\n# Step {}\n\n", action.step);
    // `render` returns a temporary that lives only to the end of this statement, so the trimmed
    // view of it must be appended here and not kept.
    text += trimmed_end(action.render());
  }
  steps_written = state.actions.size();
  append_section(text, state, inputs);
  // A log that this call took past the bound is started over at once, so that what
  // is sent stays within it (starting over sets every count and slot afresh).
  if (text.size() > most_bytes) start_over(state, std::move(fresh), inputs);
  return text;
}

void Transcript::append_section(std::string& out, const state::State& state, const StepInputs& inputs) {
  out += fmt::format("\n\n# State before step {}\n\n## Files in view\n\n", inputs.step);
  append_files(out, state, inputs.step);
  if (inputs.acceptance) {
    out += "\n\n## Acceptance tests\n\n";
    out += trimmed_end(unchanged_or(tests_shown, state.render_tests("/tmp/acceptance"), inputs.step));
  }
  out += "\n\n## Orwick's judgments of the current state\n\n";
  out += trimmed_end(inputs.judgments);
  if (inputs.knowledge) {
    out += "\n\n## Knowledge base\n\n";
    out += trimmed_end(unchanged_or(knowledge_shown, *inputs.knowledge, inputs.step));
  }
  // The counter makes each message appear once per log, whereas the notes below are written again
  // in every section.
  if (state.steering.size() > messages_written) {
    out +=
        "\n\n## Messages from the user while you worked\n\nThey come after the task; where they differ from it, they "
        "are what the user wants now.\n";
    for (std::size_t i = messages_written; i < state.steering.size(); ++i) {
      out += fmt::format("\n- Before step {}: {}", state.steering[i].step, state.steering[i].text);
    }
    messages_written = state.steering.size();
  }
  if (!state.notes.empty()) {
    out += "\n\n## Notes from the host\n";
    for (const std::string& note : state.notes) out += fmt::format("\n- {}", note);
  }
}

}  // namespace pellumbrix_loop::transcript
