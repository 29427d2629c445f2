#pragma once
// What the step loop keeps of a run between steps, the texts the model reads of it,
// and the program's one text-shortening rule.
//
// `State` is everything the model must see again at the next step: the task, the
// steps taken (`Action` with its `CommandResult`s), the host's notes, the user's
// steering, the files in view, the frozen acceptance tests and their latest
// results, the knowledge kept for the prompt and the tests dropped after a
// dispute. The loop owns one per run and changes it between steps; the renderers
// here turn its parts into prompt text and never change it.
//
// `cut` is the one shortening rule of the whole program: every place that keeps a
// long text to a head and a tail of it (error bodies, command output, the task)
// calls it, so its marker and counting are the same everywhere. Characters are
// Unicode scalar values, never bytes.
//
// Records are plain values that copy deeply; every function here is pure and any
// thread may call it.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellumbrix_loop::state {

using Json = nlohmann::ordered_json;

// The text whole when it has at most `head` + `tail` characters (Unicode scalar
// values); otherwise its first `head` characters, "\n[… N characters left out …]\n"
// and its last `tail` characters. `unseen` counts characters that followed the text
// but were not kept (a body read in part): they count as left out, and a text with
// any is always cut (`tail` is then ignored, as the text's end is not its end).
std::string cut(std::string_view text, std::size_t head, std::size_t tail, std::uint64_t unseen = 0);

// What `cut` gives when it keeps `front` and `back` of a text and leaves out
// `left_out` characters between them: for readers that stream a text too long to
// hold and keep only its two ends.
std::string cut_joined(std::string_view front, std::size_t left_out, std::string_view back);

// The text on one line: its runs of Unicode white space (line breaks and tabs
// included) become one space, none at either end; then `cut` to `max` characters
// with no tail (a shortened result ends with the marker on a line of its own).
std::string one_line(std::string_view text, std::size_t max);

// The lines of a text: split at line feeds, a carriage return right before a line
// feed dropped; a last line without a line feed counts; an empty text has none.
std::vector<std::string_view> lines(std::string_view text);

// One command and what it did. A command passes when it exited 0 and did not time out.
struct CommandResult {
  std::string command;  // as run; for a test result, the test's name
  std::optional<std::int32_t> exit;
  bool timed_out = false;
  double seconds = 0;
  std::string output;  // already capped by the environment

  bool passed() const { return exit == 0 && !timed_out; }
  bool operator==(const CommandResult&) const = default;
};

// One step the model took.
struct Action {
  std::uint64_t step = 0;
  std::string rationale;
  std::vector<CommandResult> results;
  std::vector<std::string> skipped;  // not run: an earlier command of the step failed

  // The step's full prompt text: the rationale, then each command with its status
  // and output, then each skipped command.
  std::string render() const;
  bool operator==(const Action&) const = default;
};

// One acceptance test as frozen.
struct Test {
  std::string name;    // the script's file name, with ".sh"
  std::string script;  // its whole content at the freeze
  std::optional<bool> passed_at_freeze;
  bool operator==(const Test&) const = default;
};

// A knowledge entry kept for the prompt.
struct Kept {
  std::string id;
  std::string kind;
  std::string title;
  std::string summary;
  std::string author;
  std::string status;
  std::string digest;
  double relevance = 0;
  bool operator==(const Kept&) const = default;
};

// A test dropped after a dispute.
struct Dropped {
  Test test;
  std::uint64_t step = 0;
  double wrong = 0;  // the decision service's probability that the test is wrong
  std::string rationale;
  bool operator==(const Dropped&) const = default;
};

// A message from the user and the step before which it arrived.
struct Steering {
  std::uint64_t step = 0;
  std::string text;
  bool operator==(const Steering&) const = default;
};

// A file in view; no content when there is no such file.
struct File {
  std::string path;
  std::optional<std::string> content;
  bool operator==(const File&) const = default;
};

struct State {
  std::string environment;
  std::string task;
  std::vector<Action> actions;
  std::vector<std::string> notes;  // the host's remarks for the coming step
  std::vector<Steering> steering;
  std::vector<File> files;
  std::vector<Test> tests;  // frozen acceptance tests
  std::optional<std::uint64_t> frozen_at;
  std::vector<CommandResult> test_results;  // the n-th belongs to the n-th test
  std::vector<Kept> knowledge;
  std::vector<std::string> expanded;
  std::vector<Dropped> dropped;
  std::vector<Test> oracle;  // checks written before any solution existed

  // "None yet." without actions; else one summary line per action older than the
  // last 12, then each of the last 12 in full under "## Step N".
  std::string render_actions() const;
  // The files in view for the one-shot prompt.
  std::string render_files() const;
  // The acceptance tests' text, naming `dir` as their folder.
  std::string render_tests(std::string_view dir) const;
  // "P of N acceptance tests pass[; failing: a, b]"; none without tests.
  std::optional<std::string> tests_summary() const;

  bool operator==(const State&) const = default;
};

// The summary lines of a run's actions, each made once as its action comes, and
// the text in full of the newest 12, so that the history cut or kept for a prompt
// costs the same late in a run as early. It follows a history that only grows at
// its end, as the step loop's does; a history shorter than what it has seen, or
// whose last seen action is another, is followed afresh. One per history; not
// shared between threads.
class Summaries {
 public:
  // Makes the lines (and texts in full) of the actions not seen yet.
  void follow(const std::vector<Action>& actions);
  std::size_t size() const { return byte_ends_.size(); }
  // Lines `first` up to `end` (not included), one after another; valid until the
  // next `follow`.
  std::string_view lines(std::size_t first, std::size_t end) const;
  std::string_view line(std::size_t i) const { return lines(i, i + 1); }
  // The characters of the first `n` lines together.
  std::size_t chars_before(std::size_t n) const { return n == 0 ? 0 : ends_[n - 1]; }
  // The line that holds the character at `at` (counted from the first line's start).
  std::size_t line_holding(std::size_t at) const;
  // The bytes of the first `n` lines together.
  std::size_t bytes_before(std::size_t n) const { return n == 0 ? 0 : byte_ends_[n - 1]; }
  // The first line from which the lines up to line `end` (not included) take at
  // most `room` bytes; `end` when not even the line before it fits.
  std::size_t first_within(std::size_t end, std::size_t room) const;
  // Action `i`, one of the newest 12, as the history shows it in full ("\n## Step
  // N\n\n" and `Action::render`), and its characters.
  const std::string& in_full(std::size_t i) const { return recent_[i + recent_.size() - size()].text; }
  std::size_t in_full_chars(std::size_t i) const { return recent_[i + recent_.size() - size()].chars; }

 private:
  struct Seen {
    std::uint64_t step = 0;
    std::size_t rationale_bytes = 0;
    std::size_t results = 0;
  };
  struct Full {
    std::string text;
    std::size_t chars = 0;
  };
  std::string text_;                    // every line, one after another
  std::vector<std::size_t> ends_;       // characters of the lines up to and including each
  std::vector<std::size_t> byte_ends_;  // and their bytes
  std::vector<Full> recent_;            // the newest actions in full, oldest first
  Seen last_;
};

// `cut(state.render_actions(), head, tail)`, byte for byte, built from the parts
// the cut keeps, which `summaries` (brought up to the state's actions) holds.
std::string cut_actions(const State& state, std::size_t head, std::size_t tail, Summaries& summaries);

// The history as a log started over keeps it within `most` bytes, appended to
// `out`. When `state.render_actions()` with its trailing white space removed has at
// most `most` bytes, it is that text, byte for byte. Otherwise the newest steps are
// kept: of the last 12 steps as many of the newest in full as fit (each older one
// summarised instead), then as many of the newest summary lines as fit before them,
// oldest first, after one line "[… N earlier steps left out …]" standing for the
// rest. Only when not even that line fits does the text pass `most`. The parts come
// from `summaries` (brought up to the state's actions).
void append_actions_within(std::string& out, const State& state, std::size_t most, Summaries& summaries);

// Each record as a JSON object with its fields in declaration order; a pair of
// `steering` or `files` as a two-element array, absent values as null, a float
// that is not finite as null.
Json to_json(const CommandResult& result);
Json to_json(const Action& action);
Json to_json(const Test& test);
Json to_json(const Kept& kept);
Json to_json(const Dropped& dropped);
Json to_json(const State& state);

}  // namespace pellumbrix_loop::state
