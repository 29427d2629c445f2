/*
 * Turns the state of a run into text and JSON, and can hold the action history to a given size.
 * Older actions shrink to a summary and the latest twelve are shown in full. State::render_actions
 * builds this from scratch, while cut_actions and append_actions_within read the same pieces from
 * a Summaries cache, which they first bring up to date with follow. Sizes are counted in
 * characters by cut and cut_actions but in bytes by append_actions_within. Tests and their results
 * are paired by index, so both lists must keep the same order.
 */
#include "pellumbrix_loop/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "platform/text.h"

namespace pellumbrix_loop::state {
namespace {

// A float as JSON: null when it is not finite.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// "timed out after 3 s", "exit 0, 1.5 s" or "killed".
std::string long_status(const CommandResult& result) {
  // A timeout is tested first, so an exit code recorded beside it isn't shown.
  if (result.timed_out) return fmt::format("timed out after {:.0f} s", result.seconds);
  if (result.exit) return fmt::format("exit {}, {:.1f} s", *result.exit, result.seconds);
  return "killed";
}

// "timed out", "exit 1" or "killed".
std::string short_status(const CommandResult& result) {
  if (result.timed_out) return "timed out";
  if (result.exit) return fmt::format("exit {}", *result.exit);
  return "killed";
}

// The one summary line of an action that is no longer shown in full.
void append_summary_line(std::string& out, const Action& action) {
  out += fmt::format("- Step {}: {} \u2014 ", action.step, one_line(action.rationale, 120));
  if (action.results.empty()) {
    out += "no commands";
  } else {
    // Skipped commands aren't mentioned here, though append_action_text lists them.
    for (std::size_t i = 0; i < action.results.size(); ++i) {
      if (i > 0) out += "; ";
      out += fmt::format("`{}` \u2192 {}", one_line(action.results[i].command, 80), short_status(action.results[i]));
    }
  }
  out += '\n';
}

// The actions older than the last 12 show as summary lines; the rest in full.
std::size_t first_action_in_full(const std::vector<Action>& actions) {
  constexpr std::size_t kRecent = 12;
  // With 15 actions the result is 3: actions 0 to 2 are summarised and 3 to 14 shown in full. The
  // size test keeps the unsigned subtraction from wrapping when there are fewer than 12.
  return actions.size() > kRecent ? actions.size() - kRecent : 0;
}

// `Action::render`, written into `out`.
void append_action_text(std::string& out, const Action& action) {
  const auto to = std::back_inserter(out);
  fmt::format_to(to, "Rationale: {}\n", action.rationale);
  for (const CommandResult& result : action.results) {
    fmt::format_to(to, "\n$ {}\n[{}]\n{}\n", result.command, long_status(result), result.output);
  }
  for (const std::string& command : action.skipped) {
    fmt::format_to(to, "\n$ {}\n[not run: an earlier command failed]\n", command);
  }
}

void append_step_in_full(std::string& out, const Action& action) {
  // The leading line feed parts a step from what comes before, so a broken UTF-8 sequence at the
  // end of one piece can't join with the next, and the character counts of the pieces add up.
  fmt::format_to(std::back_inserter(out), "\n## Step {}\n\n", action.step);
  append_action_text(out, action);
}

void append_actions_in_full(std::string& out, const std::vector<Action>& actions, std::size_t first_full) {
  for (std::size_t i = first_full; i < actions.size(); ++i) append_step_in_full(out, actions[i]);
}

// The line that stands for the oldest steps a history kept within a bound leaves out.
std::string steps_left_out_line(std::size_t count) {
  return fmt::format("[\xE2\x80\xA6 {} earlier steps left out \xE2\x80\xA6]\n", count);
}

// The script with each line numbered, right-aligned in three columns.
std::string numbered_script(std::string_view script) {
  std::string out;
  std::size_t number = 0;
  for (std::string_view line : lines(script)) out += fmt::format("{:>3}  {}\n", ++number, line);
  return std::string(platform::text::trim_end_white_space(out));
}

}  // namespace

// Runs of white space become one space, and those at either end vanish: "  a \n b " gives "a b".
// The limit max applies after that and counts characters.
std::string one_line(std::string_view text, std::size_t max) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t space = platform::text::white_space_length(text.substr(at)); space > 0) {
      // The space is held back until another character follows, which drops white space at the
      // end; the empty test drops it at the start.
      pending_space = !joined.empty();
      at += space;
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    const std::size_t length = platform::text::decode(text.substr(at)).second;
    joined.append(text.substr(at, length));
    at += length;
  }
  return cut(joined, max, 0);
}

// The views point into text, which must outlive them. A line feed at the end adds no empty line:
// "a\n" gives one line, "\n" one empty line and "" none.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      out.push_back(line);
      break;
    }
    // A last line without a line feed doesn't get here, so it keeps its carriage return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string Action::render() const {
  std::string out;
  append_action_text(out, *this);
  return out;
}

std::string State::render_actions() const {
  if (actions.empty()) return "None yet.";
  const std::size_t first_full = first_action_in_full(actions);
  std::string out;
  for (std::size_t i = 0; i < first_full; ++i) append_summary_line(out, actions[i]);
  append_actions_in_full(out, actions, first_full);
  return out;
}

// Adds just the actions that are new since the last call. The cache is taken as valid if the last
// action it covered still has the same step, rationale length and number of results; otherwise, or
// if the list got shorter, it is built anew. Changes to earlier actions aren't looked for, so the
// list must grow only at its end.
void Summaries::follow(const std::vector<Action>& actions) {
  const auto seen = [](const Action& action) {
    return Seen{action.step, action.rationale.size(), action.results.size()};
  };
  if (size() > 0) {
    const std::size_t last = size() - 1;
    const Seen was = last < actions.size() ? seen(actions[last]) : Seen{};
    if (last >= actions.size() || was.step != last_.step || was.rationale_bytes != last_.rationale_bytes ||
        was.results != last_.results) {
      text_.clear();
      ends_.clear();
      byte_ends_.clear();
      recent_.clear();
    }
  }
  const std::size_t first_full = first_action_in_full(actions);
  for (std::size_t i = size(); i < actions.size(); ++i) {
    const std::size_t start = text_.size();
    // Every action gets a summary, even one still shown in full, as it will need it once newer
    // actions push it back.
    append_summary_line(text_, actions[i]);
    ends_.push_back(chars_before(i) + platform::text::char_count(std::string_view(text_).substr(start)));
    byte_ends_.push_back(text_.size());
    last_ = seen(actions[i]);
    if (i < first_full) continue;
    Full full;
    append_step_in_full(full.text, actions[i]);
    full.chars = platform::text::char_count(full.text);
    recent_.push_back(std::move(full));
  }
  // Only the newest are kept in full.
  const std::size_t in_full = actions.size() - first_full;
  // The steps in front have grown old since they were stored. Going from 10 actions to 30 leaves
  // 10 old texts and 12 new ones here, and the first 10 are dropped.
  if (recent_.size() > in_full) {
    recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(recent_.size() - in_full));
  }
}

// The range excludes end. The view points into text_, so the next follow can make it invalid.
std::string_view Summaries::lines(std::size_t first, std::size_t end) const {
  return std::string_view(text_).substr(bytes_before(first), bytes_before(end) - bytes_before(first));
}

std::size_t Summaries::line_holding(std::size_t at) const {
  return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), at) - ends_.begin());
}

std::size_t Summaries::first_within(std::size_t end, std::size_t room) const {
  const std::size_t total = bytes_before(end);
  if (total <= room) return 0;
  // The first line that starts at or after byte `total - room`: the one after the
  // first line to end there or later.
  const auto last_left_out = std::lower_bound(byte_ends_.begin(), byte_ends_.begin() + static_cast<std::ptrdiff_t>(end),
                                              total - room);
  return static_cast<std::size_t>(last_left_out - byte_ends_.begin()) + 1;
}

// Gives the same text as cut applied to render_actions(), but copies just the parts that survive
// the cut.
std::string cut_actions(const State& state, std::size_t head, std::size_t tail, Summaries& summaries) {
  if (state.actions.empty()) return cut("None yet.", head, tail);
  summaries.follow(state.actions);
  const std::size_t count = state.actions.size();
  const std::size_t first_full = first_action_in_full(state.actions);
  const std::string_view summary = summaries.lines(0, first_full);
  // Every summary line and every step in full ends or starts with a line feed, so
  // the characters of the whole text are those of its parts added up.
  const std::size_t summary_chars = summaries.chars_before(first_full);
  std::size_t full_chars = 0;
  for (std::size_t i = first_full; i < count; ++i) full_chars += summaries.in_full_chars(i);
  const std::size_t total = summary_chars + full_chars;
  // The steps in full from their character `from` to the end.
  const auto append_full_from = [&](std::string& out, std::size_t from) {
    // from counts characters across all the full steps. Steps that end before it are skipped and
    // shorten it, one may be entered part way, and the rest are taken whole.
    for (std::size_t i = first_full; i < count; ++i) {
      const std::string& piece = summaries.in_full(i);
      const std::size_t chars = summaries.in_full_chars(i);
      if (from >= chars) {
        from -= chars;
        continue;
      }
      out.append(piece, platform::text::first_chars(piece, from).size());
      from = 0;
    }
  };
  // Written as a subtraction so that head + tail can't overflow; the first test makes sure that
  // total is above head. With total 100, head 60 and tail 40, nothing is cut.
  if (total <= head || total - head <= tail) {
    std::string whole(summary);
    append_full_from(whole, 0);
    return whole;
  }
  // The first `head` characters.
  std::string front(platform::text::first_chars(summary, head));
  // The full steps supply what the summaries leave of head: with head 100 and 30 summary
  // characters, 70 are wanted. std::min keeps the subtraction from going below zero.
  for (std::size_t i = first_full, wanted = head - std::min(head, summary_chars); i < count && wanted > 0; ++i) {
    const std::string& piece = summaries.in_full(i);
    const std::size_t chars = summaries.in_full_chars(i);
    front += chars <= wanted ? std::string_view(piece) : platform::text::first_chars(piece, wanted);
    wanted -= std::min(chars, wanted);
  }
  // From the character at `total - tail` to the end.
  const std::size_t back_from = total - tail;
  std::string back;
  if (back_from < summary_chars) {
    const std::size_t first = summaries.line_holding(back_from);
    const std::string_view line = summaries.line(first);
    back.assign(line.substr(platform::text::first_chars(line, back_from - summaries.chars_before(first)).size()));
    back += summaries.lines(first + 1, first_full);
  }
  append_full_from(back, back_from - std::min(back_from, summary_chars));
  return cut_joined(front, total - head - tail, back);
}

// Leaves out whole steps, oldest first, where cut_actions can cut in the middle of one. The limit
// most is in bytes.
void append_actions_within(std::string& out, const State& state, std::size_t most, Summaries& summaries) {
  if (state.actions.empty()) {
    out += "None yet.";
    return;
  }
  summaries.follow(state.actions);
  const std::size_t count = state.actions.size();
  const std::size_t first_full = first_action_in_full(state.actions);
  // The newest step in full ends the history, so only its end loses white space.
  const std::string& newest = summaries.in_full(count - 1);
  const std::size_t trailing = newest.size() - platform::text::trim_end_white_space(newest).size();
  // The bytes of the newest `in_full` steps in full.
  const auto full_bytes = [&](std::size_t in_full) {
    // Without this return, a count of zero would subtract trailing from zero and wrap.
    if (in_full == 0) return std::size_t{0};
    std::size_t bytes = 0;
    for (std::size_t i = count - in_full; i < count; ++i) bytes += summaries.in_full(i).size();
    return bytes - trailing;
  };

  std::size_t in_full = count - first_full;
  std::size_t first_line = 0;  // the oldest summary line kept
  if (summaries.bytes_before(first_full) + full_bytes(in_full) > most) {
    // Too long: the newest steps in full that fit beside the line for the steps left
    // out, then as many of the newest summary lines as fit before them.
    const std::size_t note_bytes = steps_left_out_line(count).size();
    while (in_full > 0 && full_bytes(in_full) + note_bytes > most) --in_full;
    const std::size_t used = full_bytes(in_full) + note_bytes;
    // Steps taken out of the full form now compete as summaries for the room that is left. A
    // result of 0 means that all summaries fit, and then no note is written.
    first_line = summaries.first_within(count - in_full, most > used ? most - used : 0);
  }
  // The last piece loses its trailing white space: the newest step in full, or with
  // none in full the last summary line or the note.
  const std::size_t summarised = count - in_full;
  const auto append_piece = [&out](std::string_view piece, bool last) {
    out += last ? platform::text::trim_end_white_space(piece) : piece;
  };
  if (first_line > 0) append_piece(steps_left_out_line(first_line), in_full == 0 && first_line == summarised);
  append_piece(summaries.lines(first_line, summarised), in_full == 0);
  for (std::size_t i = summarised; i < count; ++i) append_piece(summaries.in_full(i), i + 1 == count);
}

std::string State::render_files() const {
  if (files.empty()) return "None. List paths in `view` to see files here.";
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += "\n\n";
    const File& file = files[i];
    // A file with empty content still gets a block; no content at all means that there is no such
    // file.
    if (file.content) {
      out += fmt::format("## {}\n\n```\n{}\n```", file.path, platform::text::trim_end_white_space(*file.content));
    } else {
      out += fmt::format("## {}\n\n(no such file)", file.path);
    }
  }
  return out;
}

std::string State::render_tests(std::string_view dir) const {
  if (!frozen_at) {
    std::string addition;
    if (!oracle.empty()) {
      std::string names;
      for (std::size_t i = 0; i < oracle.size(); ++i) {
        if (i > 0) names += ", ";
        names += oracle[i].name;
      }
      addition = fmt::format(
          " A separate session has already written independent checks from the task's statement alone, before any "
          "solution existed; they are frozen with your tests and must pass too: {}.",
          names);
    }
    return fmt::format(
        "None frozen yet. Before you change the task's files, define the end conditions: write one bash test per "
        "requirement as {}/<name>.sh. A test exits 0 only when its requirement is met, so most should fail now, and "
        "finishes within a minute. Cover every requirement and symptom the task states. Then set `freeze_tests` to "
        "true. The host freezes the tests, runs its own copies after every step, and accepts `finished` only when "
        "all of them pass.{}",
        dir, addition);
  }
  std::string out = fmt::format(
      "Frozen at step {}. The host runs its own copies after every step, so editing {} changes nothing, but a new "
      ".sh file there is added when you set `freeze_tests` again. `finished` is accepted only when every test "
      "passes. If you're sure a failing test is itself wrong, so that no correct solution could pass it, say why in "
      "the rationale and set `finished` to true: Orwick checks each failing test and drops one it agrees is wrong.\n",
      *frozen_at, dir);
  for (const Dropped& gone : dropped) {
    out += fmt::format("\n## {}: dropped at step {} (Orwick: {:.2f} that it's wrong)\n", gone.test.name, gone.step,
                       gone.wrong);
  }
  // A test that has no result yet is left out of the list below.
  const std::size_t paired = std::min(tests.size(), test_results.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const Test& test = tests[i];
    const CommandResult& result = test_results[i];
    const std::string status = result.passed()    ? std::string("pass")
                               : result.timed_out ? fmt::format("FAIL: timed out after {:.0f} s", result.seconds)
                                                  : std::string("FAIL");
    const char* note = test.passed_at_freeze == true ? " (it already passed when frozen)" : "";
    out += fmt::format("\n## {}: {}{}\n", test.name, status, note);
    if (result.passed()) continue;
    // Line numbers are added before the cut, so they count towards the 4000 characters. The output
    // keeps more of its end than of its start.
    out += fmt::format("\nThe frozen script:\n\n```\n{}\n```\n\nIts output:\n\n```\n{}\n```\n",
                       cut(numbered_script(test.script), 4000, 0),
                       cut(platform::text::trim_end_white_space(result.output), 600, 1200));
  }
  return out;
}

std::optional<std::string> State::tests_summary() const {
  if (tests.empty()) return std::nullopt;
  std::size_t passing = 0;
  std::string failing;
  // Passes come from the results and the total from tests: three tests with no results yet read as
  // 0 of 3, and none is named as failing.
  for (const CommandResult& result : test_results) {
    if (result.passed()) {
      ++passing;
      continue;
    }
    if (!failing.empty()) failing += ", ";
    failing += result.command;
  }
  std::string out = fmt::format("{} of {} acceptance tests pass", passing, tests.size());
  if (!failing.empty()) out += "; failing: " + failing;
  return out;
}

Json to_json(const CommandResult& result) {
  Json out = Json::object();
  out["command"] = result.command;
  out["exit"] = optional_json(result.exit);
  out["timed_out"] = result.timed_out;
  out["seconds"] = finite_or_null(result.seconds);
  out["output"] = result.output;
  return out;
}

Json to_json(const Action& action) {
  Json out = Json::object();
  out["step"] = action.step;
  out["rationale"] = action.rationale;
  out["results"] = array_of(action.results);
  out["skipped"] = action.skipped;
  return out;
}

Json to_json(const Test& test) {
  Json out = Json::object();
  out["name"] = test.name;
  out["script"] = test.script;
  out["passed_at_freeze"] = optional_json(test.passed_at_freeze);
  return out;
}

Json to_json(const Kept& kept) {
  Json out = Json::object();
  out["id"] = kept.id;
  out["kind"] = kept.kind;
  out["title"] = kept.title;
  out["summary"] = kept.summary;
  out["author"] = kept.author;
  out["status"] = kept.status;
  out["digest"] = kept.digest;
  out["relevance"] = finite_or_null(kept.relevance);
  return out;
}

Json to_json(const Dropped& dropped) {
  Json out = Json::object();
  out["test"] = to_json(dropped.test);
  out["step"] = dropped.step;
  out["wrong"] = finite_or_null(dropped.wrong);
  out["rationale"] = dropped.rationale;
  return out;
}

Json to_json(const State& state) {
  Json out = Json::object();
  out["environment"] = state.environment;
  out["task"] = state.task;
  out["actions"] = array_of(state.actions);
  out["notes"] = state.notes;
  Json steering = Json::array();
  for (const Steering& message : state.steering) steering.push_back(Json::array({message.step, message.text}));
  out["steering"] = std::move(steering);
  Json files = Json::array();
  // Null content marks a missing file, which keeps it apart from an empty one.
  for (const File& file : state.files) files.push_back(Json::array({Json(file.path), optional_json(file.content)}));
  out["files"] = std::move(files);
  out["tests"] = array_of(state.tests);
  out["frozen_at"] = optional_json(state.frozen_at);
  out["test_results"] = array_of(state.test_results);
  out["knowledge"] = array_of(state.knowledge);
  out["expanded"] = state.expanded;
  out["dropped"] = array_of(state.dropped);
  out["oracle"] = array_of(state.oracle);
  return out;
}

// The note put in place of the missing text isn't counted in head or tail. When unseen isn't zero,
// it is added to the count of characters left out, and tail has no effect.
std::string cut(std::string_view text, std::size_t head, std::size_t tail, std::uint64_t unseen) {
  // Characters are scalar values; a byte that starts no well-formed one counts as one.
  const std::size_t count = platform::text::char_count(text);
  if (unseen > 0) {
    // With 500 characters, head 200 and unseen 1000, the note says 1300. std::min gives 0 instead
    // of wrapping when text is shorter than head.
    return cut_joined(platform::text::first_chars(text, head), (count - std::min(count, head)) + unseen, "");
  }
  if (count <= head || count - head <= tail) return std::string(text);
  const std::string_view front = platform::text::first_chars(text, head);
  const std::size_t left_out = count - head - tail;
  // Walking left_out characters on from the front finds the byte where the last tail characters
  // begin, without splitting one.
  const std::size_t back_start = front.size() + platform::text::first_chars(text.substr(front.size()), left_out).size();
  return cut_joined(front, left_out, text.substr(back_start));
}

std::string cut_joined(std::string_view front, std::size_t left_out, std::string_view back) {
  return fmt::format("{}\n[\xE2\x80\xA6 {} characters left out \xE2\x80\xA6]\n{}", front, left_out, back);
}

}  // namespace pellumbrix_loop::state
