// The closing event of a turn and its fixed texts, and the per-file parts of a
// unified diff attached to the changed files.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "velquarine_chat/detail/lenient.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat::quorb_events {
namespace {

constexpr std::size_t closing_detail_bytes = 300;
constexpr std::size_t closing_command_bytes = 120;
// Shared by all files of one `attach_patches` call, so five files at the per-file limit of 400
// lines use it up.
constexpr std::size_t patch_budget_lines = 2'000;
constexpr std::size_t patch_file_lines = 400;

// Lets a message put its own full stop after a quoted text: "disk full." goes in as "disk full". A
// text of dots alone becomes empty.
std::string_view without_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

std::string host_fault_message(const std::optional<std::string>& fault) {
  if (!fault) return "Quorb stopped before finishing: something on its host failed. Nobody stopped the task.";
  return fmt::format("Quorb stopped before finishing: {}. Nobody stopped the task.",
                     bounded(without_trailing_dots(*fault), closing_detail_bytes).text);
}

// A run the host refused to start: nothing ran, so nothing stopped it.
std::string refusal_message(const std::string& refusal) {
  return fmt::format("Quorb could not start: {}.", bounded(without_trailing_dots(refusal), closing_detail_bytes).text);
}

std::string cleanup_message(const std::optional<TimedOut>& timed_out) {
  if (!timed_out) {
    return "Quorb stopped before finishing: a command's processes could not be confirmed gone, so Quorb ended the "
           "turn rather than run beside them. Nobody stopped the task.";
  }
  // Only the command's first line is quoted, so a script of many lines does not break up the
  // sentence. The deadline is rounded to whole seconds: 90.4 reads "90s".
  return fmt::format(
      "Quorb stopped before finishing: `{}` ran past its deadline ({:.0f}s) and its processes could not be "
      "confirmed gone, so Quorb ended the turn rather than run beside them. Nobody stopped the task.",
      bounded(detail::first_line(timed_out->command), closing_command_bytes).text, timed_out->seconds);
}

// Keeps the order of `installs`. An empty result means that no install had this reach, and
// `closing_summary` then leaves out the whole sentence.
std::string install_list(const std::vector<InstallNote>& installs, InstallReach reach) {
  std::string out;
  for (const auto& note : installs) {
    if (note.reach != reach) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", note.line);
  }
  return out;
}

std::string closing_summary(const std::string& last_reply, const std::optional<std::string>& checks_passed,
                            const std::vector<InstallNote>& installs) {
  std::string base;
  // The last reply wins over the checks' text. With neither of them the base stays empty, and the
  // summary is the install notes alone or nothing.
  if (!detail::blank(last_reply)) {
    base = last_reply;
  } else if (checks_passed) {
    base = checks_passed->empty() ? std::string("The task's checks pass.")
                                  : fmt::format("The task's checks pass: {}", *checks_passed);
  }
  if (installs.empty()) return base;

  std::vector<std::string> notes;
  if (auto lines = install_list(installs, InstallReach::Computer); !lines.empty()) {
    notes.push_back(fmt::format("Outside its worktree, this turn installed software on this computer: {}.", lines));
  }
  if (auto lines = install_list(installs, InstallReach::Run); !lines.empty()) {
    notes.push_back(fmt::format("This turn installed software just for this run, gone when it ends: {}.", lines));
  }
  std::string joined;
  for (const auto& note : notes) {
    if (!joined.empty()) joined += ' ';
    joined += note;
  }
  if (detail::blank(base)) return joined;
  // The reply's trailing white space goes first, so that exactly one blank line stands between it
  // and the notes.
  return fmt::format("{}\n\n{}", platform::text::trim_end_white_space(base), joined);
}

// One file's part of a diff: its path and the lines from its first "@@" on.
struct DiffSection {
  std::string path;
  // Views into the diff given to `diff_sections`, whose text must outlive the sections.
  std::vector<std::string_view> lines;
  bool in_hunks = false;
};

std::string section_path(std::string_view header) {
  std::string_view rest = header.substr(std::string_view("diff --git ").size());
  const std::size_t b = rest.rfind(" b/");
  if (b != std::string_view::npos) rest = rest.substr(b + 3);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return std::string(rest);
}

std::vector<DiffSection> diff_sections(std::string_view diff) {
  std::vector<DiffSection> sections;
  detail::for_each_line(diff, [&](std::string_view line) {
    // Lines inside a hunk begin with a space, "+", "-" or "\", so a changed line that quotes such
    // a header is not taken for a new section.
    if (line.size() >= 11 && line.starts_with("diff --git ")) {
      sections.push_back(DiffSection{section_path(line), {}, false});
      return;
    }
    // Text before the first header belongs to no file and is dropped.
    if (sections.empty()) return;
    DiffSection& section = sections.back();
    // Skips the "index", "---" and "+++" lines. Once set, the flag holds until the next header, so
    // later "@@" lines are kept with the rest. A file without hunks, such as a pure rename, ends
    // with no lines.
    if (!section.in_hunks && line.starts_with("@@")) section.in_hunks = true;
    if (section.in_hunks) section.lines.push_back(line);
  });
  return sections;
}

}  // namespace

// Turns the name of an ending into the turn's closing event, with the details taken from what the
// mapper holds. The first matching name returns, and a name that matches none is reported as a
// failure at the bottom, so a new ending still closes the turn but reads as a failure until it
// gets its own case here.
QuorbEvent Mapper::end(std::string_view ending, std::vector<FileChange> files, std::string worktree,
                       std::string trajectory, std::optional<std::uint64_t> capacity_time) const {
  const auto stopped = [&](std::string message) { return QuorbEvent::stopped(Stopped{turn_, std::move(message)}); };
  const auto failed = [&](std::string message, std::optional<std::uint64_t> resets_at) {
    // The failure carries the ending's unchanged name beside the readable message.
    return QuorbEvent::failure(Failure{turn_, std::move(message), std::string(ending), resets_at, std::nullopt});
  };
  // The engine's own words are preferred, and `otherwise` is used only when it gave none.
  const auto engine_stop_or = [&](std::string_view otherwise) {
    return fmt::format("Quorb stopped: {}", engine_stop_ ? std::string_view(*engine_stop_) : otherwise);
  };

  if (ending == "cancelled" || ending == "cancelled_or_host_refusal") {
    return stopped("Quorb stopped: the task was stopped, or its host refused to go on.");
  }
  if (ending == "engine_cancelled") {
    return stopped(engine_stop_or("the coding agent ended the turn as cancelled on its own; nobody stopped the task."));
  }
  if (ending == "engine_stopped_after_refusal") {
    return stopped(engine_stop_or("the coding agent stopped after the host refused a tool it asked to run."));
  }
  if (ending == "host_fault") {
    // A recorded refusal comes before a host fault, as the two messages differ on whether the run
    // ever started.
    return failed(refusal_ ? refusal_message(*refusal_) : host_fault_message(host_fault_), std::nullopt);
  }
  if (ending == "no_capacity") return failed(unavailable(capacity_time), capacity_time);
  if (ending == "owner_process_ended") return failed("Quorb's process ended unexpectedly.", std::nullopt);
  if (ending == "process_cleanup_unknown") return failed(cleanup_message(timed_out_), std::nullopt);
  if (ending == "checks_passed" || ending == "model_finished") {
    Finished finished;
    finished.turn = turn_;
    finished.summary = closing_summary(last_reply_, checks_passed_, installs_);
    // The totals must be summed before `files` is moved into the event below. A file without a
    // count adds zero.
    for (const auto& file : files) {
      finished.insertions += file.added.value_or(0);
      finished.deletions += file.removed.value_or(0);
    }
    finished.files_changed = std::move(files);
    finished.worktree = std::move(worktree);
    finished.trajectory = std::move(trajectory);
    return QuorbEvent::result(std::move(finished));
  }
  if (ending == "asked_question") return QuorbEvent::question(Asked{turn_, last_reply_, answer_});
  if (ending == "asked_approval") return QuorbEvent::approval(Asked{turn_, last_reply_, answer_});

  // The most specific source comes first: the recorded ending with its detail, then the engine's
  // own stop text, then the ending's name. Underscores become spaces in the reason and the name,
  // so "a_b" reads "a b", but the detail and the engine's text keep theirs.
  std::string reason;
  if (ending_) {
    reason = platform::text::replace_all(ending_->reason, "_", " ");
    if (ending_->detail) reason = fmt::format("{} ({})", reason, bounded(*ending_->detail, closing_detail_bytes).text);
  } else if (engine_stop_) {
    reason = std::string(without_trailing_dots(*engine_stop_));
  } else {
    reason = platform::text::replace_all(std::string(ending), "_", " ");
  }
  return failed(fmt::format("Quorb stopped before finishing: {}.", reason), std::nullopt);
}

// Files are served in the order of `files`, so the earlier ones get their patches first when the
// shared budget runs short.
void attach_patches(std::vector<FileChange>& files, std::string_view diff) {
  const std::vector<DiffSection> sections = diff_sections(diff);
  std::size_t budget = patch_budget_lines;
  for (auto& file : files) {
    const auto match = std::find_if(sections.begin(), sections.end(),
                                    [&](const DiffSection& s) { return s.path == file.path; });
    // A file that the diff does not name, or names without hunks, keeps its `patch` and
    // `patch_cut` as they were.
    if (match == sections.end() || match->lines.empty()) continue;
    const std::size_t n = match->lines.size();
    const std::size_t take = std::min({n, budget, patch_file_lines});
    // With the budget used up the patch is absent, not an empty text, and `patch_cut` below then
    // counts all of the file's lines.
    if (budget == 0) {
      file.patch.reset();
    } else {
      std::string patch;
      for (std::size_t i = 0; i < take; ++i) {
        if (i > 0) patch += '\n';
        patch += match->lines[i];
      }
      file.patch = std::move(patch);
    }
    // A file of 450 lines met with the full budget takes 400, records 50 as cut and leaves 1600
    // for the files after it.
    file.patch_cut = n - take;
    // `take` is never more than `budget`, so this unsigned subtraction cannot wrap.
    budget -= take;
  }
}

}  // namespace velquarine_chat::quorb_events
