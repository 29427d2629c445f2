// The briefing document: its size, digest and record, and how it is assembled.
#include "quorb_delegate/delegate/briefing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <compare>

#include "platform/digest.h"
#include "platform/text.h"
#include "quorb_delegate/briefing_knowledge.h"
#include "quorb_delegate/decision.h"
#include "quorb_delegate/judge.h"
#include "quorb_lease/scratch.h"
#include "quorb_lease/shim.h"

namespace quorb_delegate::delegate {

std::size_t Briefing::chars() const { return platform::text::char_count(text); }

std::string Briefing::sha256() const { return platform::digest::Sha256::of(text).hex(); }

nlohmann::ordered_json Briefing::record() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sha256"] = sha256();
  out["chars"] = chars();
  out["bytes"] = text.size();
  out["cap"] = cap;
  out["included"] = included;
  out["omitted"] = omitted;
  return out;
}

}  // namespace quorb_delegate::delegate

// ---- assembling ----

namespace quorb_delegate::delegate {

namespace {

// Each heading is both the text shown and the key by which `offer` tells whether its section has
// begun, so no heading may be contained in another.
constexpr std::string_view briefing_flagged_heading =
    "## Requirements Orwick flags as easy to miss\n\nOrwick, a decision model, judged each requirement below as one "
    "a grader is likely to check and a solver is likely to get wrong or skip. Verify each one before you finish.";
constexpr std::string_view briefing_requirements_heading = "## Requirements and whether Orwick judged them met";
constexpr std::string_view briefing_conclusion_heading = "## What the explorer concluded";
constexpr std::string_view briefing_files_heading = "## Files by relevance";
constexpr std::string_view briefing_spans_heading = "## Key output the explorer saw";
constexpr std::string_view briefing_commands_heading = "## Commands already run";
constexpr std::string_view briefing_last_heading = "## The last command's output";
constexpr std::string_view briefing_capture_note =
    "\nCapture offscreen, such as with `quelk --capture FILE.png`; don't run `screencapture` or open a visible "
    "window, which needs a `screen` lease and the owner's grant.\n";
constexpr std::string_view briefing_scratch_note =
    "\nKeep scratch files (captures, scripts, notes) in `$VELQUARINE_SCRATCH`, which survives a reboot, rather than "
    "in `/tmp`; evidence a check needs belongs in the repository.\n";
// The characters of "\n## Files by relevance\n\n".
constexpr std::uint64_t briefing_files_heading_chars = 24;

// Stops at 0, where unsigned subtraction would wrap to a huge number and let everything fit: 100
// less 130 is 0.
std::uint64_t briefing_less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Measures the presence file for the reserve and later writes it, so the room kept and the room
// used come from the same text.
std::string briefing_file_text(const std::tuple<std::string, std::optional<double>, std::string>& file) {
  const auto& [path, relevance, excerpt] = file;
  const std::string judged = relevance ? "Orwick p=" + briefing_knowledge::two_decimals(*relevance)
                                       : std::string("not judged");
  return fmt::format("### {} ({})\n\n```\n{}\n```\n", path, judged, excerpt);
}

// The body under assembly, with its size kept as it grows.
class BriefingBody {
 public:
  BriefingBody(Briefing& briefing, std::uint64_t budget, std::uint64_t reserve)
      : briefing_(briefing), budget_(budget), reserve_(reserve) {}

  // Adds without checking the budget, so the caller must have made the text fit; it still counts,
  // since `offer` measures from this total.
  void append(std::string_view text) {
    text_ += text;
    chars_ += platform::text::char_count(text);
  }

  // Offers one item; whether it went in.
  bool offer(std::string_view name, std::string_view heading, std::string_view item, bool presence = false) {
    std::string piece;
    // The heading travels with the first item that fits, so a section whose items are all refused
    // leaves no bare heading. The size tested, and the size named in `omitted`, then include the
    // heading and its three newlines.
    if (text_.find(heading) == std::string::npos) {
      piece.reserve(heading.size() + item.size() + 3);
      piece.append("\n").append(heading).append("\n\n");
    }
    piece += item;
    const std::uint64_t piece_chars = platform::text::char_count(piece);
    // An ordinary item must leave the reserve free: with a budget of 1,000, a reserve of 200 and
    // 700 characters in, a piece of 100 goes in and one of 101 is refused. A presence item skips
    // the test because its room was kept from the start. A refusal changes neither text nor count,
    // so a later, smaller item can still go in.
    if (!presence && chars_ + piece_chars > briefing_less(budget_, reserve_)) {
      briefing_.omitted.push_back(fmt::format("{} ({} characters)", name, piece_chars));
      return false;
    }
    text_ += piece;
    chars_ += piece_chars;
    briefing_.included.emplace_back(name);
    // With the presence item in, later items may fill the whole budget.
    if (presence) reserve_ = 0;
    return true;
  }

  // Moves the text out but leaves the count as it was, so this must be the last call on the body.
  std::string take() { return std::move(text_); }

 private:
  Briefing& briefing_;
  std::uint64_t budget_;
  std::uint64_t reserve_;
  std::string text_;
  std::uint64_t chars_ = 0;
};

}  // namespace

Briefing Briefing::build_under_knowing(std::string_view lead, const BriefingInputs& inputs,
                                       const briefing_knowledge::Knowledge& knowledge, std::uint64_t cap) {
  Briefing out;
  out.cap = cap;

  // The tail is built before the body because its length varies with the notes, and the body gets
  // only what is left of the cap.
  std::string tail = "\n## What to do\n\n";
  tail.append(inputs.directions).append("\n");
  if (quorb_lease::shim::enabled()) tail += briefing_capture_note;
  if (quorb_lease::scratch::delegate_dir()) tail += briefing_scratch_note;

  // With a cap of 10,000, a lead of 500 and a tail of 1,468, the body may take 8,000. A cap too
  // small for lead, tail and margin gives 0.
  const std::uint64_t budget = briefing_less(cap,
                                             platform::text::char_count(lead) + platform::text::char_count(tail) + 32);
  std::uint64_t reserve = 0;
  for (const auto& file : inputs.files) {
    if (std::get<0>(file) != presence_file) continue;
    // The heading is counted once, with the first presence file, as `offer` writes it once;
    // without such a file nothing is held back.
    if (reserve == 0) reserve = briefing_files_heading_chars;
    reserve += platform::text::char_count(briefing_file_text(file));
  }

  std::string task(platform::text::trim_white_space(inputs.task));
  const std::uint64_t room = briefing_less(budget, reserve);
  const std::uint64_t task_chars = platform::text::char_count(task);
  // The 20 covers the 14 characters written around the task: its heading, two newlines and the
  // newline after it. With room for 1,000 and a task of 990, a tail of 10 characters is recorded
  // and the task is clipped to 980.
  if (task_chars + 20 > room) {
    out.omitted.push_back(fmt::format("instruction tail ({} characters)", task_chars + 20 - room));
    task = judge::clip(task, briefing_less(room, 20));
  }

  BriefingBody body(out, budget, reserve);
  body.append("## The task\n\n");
  body.append(task);
  body.append("\n");
  out.included.emplace_back("instruction");

  // From here on the order of the offers is also their priority: each item that goes in takes room
  // from those after it, so moving a section changes what is left out as well as the layout.
  for (std::size_t i = 0; i < knowledge.flagged.size(); ++i) {
    const auto& flagged = knowledge.flagged[i];
    body.offer(fmt::format("flagged requirement {}", i + 1), briefing_flagged_heading,
               fmt::format("- {} (Orwick p={})\n", flagged.text, briefing_knowledge::two_decimals(flagged.p)));
  }
  if (!knowledge.entries.empty()) {
    const std::string heading = "## What Quorb's knowledge base says\n\n" + knowledge.lead_in();
    std::vector<std::string> left_out;
    for (const auto& entry : knowledge.entries) {
      if (!body.offer(fmt::format("knowledge {} v{} sha256={}", entry.id, entry.version, entry.sha256), heading,
                      entry.section())) {
        left_out.push_back(fmt::format("{} v{}", entry.id, entry.version));
      }
    }
    // The note is held to the budget like the entries, so it can be refused too. If no entry
    // fitted, it brings the heading itself.
    if (!left_out.empty()) {
      body.offer("knowledge omission note", heading,
                 fmt::format("Left out for length: {}.\n", fmt::join(left_out, ", ")));
    }
  }
  for (std::size_t i = 0; i < inputs.requirements.size(); ++i) {
    const auto& [text, p] = inputs.requirements[i];
    const std::string judged = p ? "p=" + briefing_knowledge::two_decimals(*p) : std::string("not judged");
    body.offer(fmt::format("requirement {}", i + 1), briefing_requirements_heading,
               fmt::format("- {} ({})\n", text, judged));
  }
  // Offered even when empty. Trimming also drops the space that `gather_conclusion` puts first
  // when it has notes but no status.
  body.offer("explorer conclusion", briefing_conclusion_heading,
             std::string(platform::text::trim_white_space(inputs.conclusion)) + "\n");
  for (const auto& file : inputs.files) {
    // This must stay the same test as the one that sized the reserve, or an item could go in
    // without room kept for it.
    const bool presence = std::get<0>(file) == presence_file;
    body.offer(fmt::format("file {}", std::get<0>(file)), briefing_files_heading, briefing_file_text(file), presence);
  }
  for (const Span& span : inputs.spans) {
    body.offer(fmt::format("output span from step {}", span.step), briefing_spans_heading,
               fmt::format("### Step {}: `{}` (Orwick p={})\n\n```\n{}\n```\n", span.step, span.command,
                           briefing_knowledge::two_decimals(span.p), span.output));
  }
  for (std::size_t i = 0; i < inputs.commands.size(); ++i) {
    const auto& [command, exit] = inputs.commands[i];
    const std::string ended = exit ? fmt::format("exit {}", *exit) : std::string("no exit code");
    body.offer(fmt::format("command {}", i + 1), briefing_commands_heading,
               fmt::format("{}. `{}` \xE2\x86\x92 {}\n", i + 1, judge::clip(command, 200), ended));
  }
  if (inputs.last_output) {
    body.offer("last command output", briefing_last_heading, fmt::format("```\n{}\n```\n", *inputs.last_output));
  }

  out.text.reserve(lead.size() + tail.size() + 16);
  out.text.append(lead);
  out.text += body.take();
  out.text += tail;
  return out;
}

}  // namespace quorb_delegate::delegate

// ---- gathering ----

namespace quorb_delegate::delegate {

// The result points into `evidence`, which spares copying the excerpts, so the evidence must
// outlive it and keep its files in place.
std::vector<std::pair<const std::string*, const FileEvidence*>> ranked(const Evidence& evidence) {
  std::vector<std::pair<const std::string*, const FileEvidence*>> out;
  out.reserve(evidence.files.size());
  for (const auto& [path, file] : evidence.files) out.emplace_back(&path, &file);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // A file not judged falls below one judged 0.0. Relevances of 0.8 (weight 1), 0.8 (weight 5)
    // and none (weight 9) come out as second, first, third.
    const double ra = a.second->relevance.value_or(-1.0);
    const double rb = b.second->relevance.value_or(-1.0);
    // `strong_order` gives even NaN a fixed place; a plain `<` would then break the ordering that
    // sorting requires.
    if (const auto order = std::strong_order(ra, rb); order != std::strong_ordering::equal) {
      return order == std::strong_ordering::greater;
    }
    if (a.second->weight != b.second->weight) return a.second->weight > b.second->weight;
    return *a.first < *b.first;
  });
  return out;
}

namespace {

constexpr std::size_t gather_last_output_chars = 1'500;
constexpr std::size_t gather_note_chars = 300;
constexpr std::size_t gather_notes_most = 3;
constexpr std::size_t gather_files_most = 8;
constexpr std::size_t gather_spans_most = 6;
constexpr std::size_t gather_edit_chars = 16'000;
constexpr std::size_t gather_plain_chars = 4'000;

std::string gather_conclusion(const std::optional<ExplorerOutcome>& outcome, const std::vector<std::string>& notes) {
  std::string status;
  if (outcome) {
    if (const auto* concluded = std::get_if<ExplorerOutcome::Concluded>(&outcome->form)) {
      return concluded->summary + "\n\n" + concluded->detail;
    }
    if (const auto* exhausted = std::get_if<ExplorerOutcome::Exhausted>(&outcome->form)) {
      // Returns before the notes are considered, since a bound of zero steps means there was no
      // explorer to write any.
      if (exhausted->steps == 0) {
        return "No explorer ran: the policy gives it no steps. The evidence below is what the host gathered before "
               "you started.";
      }
      status = fmt::format("The explorer reached its {}-step bound without a conclusion.", exhausted->steps);
    } else if (const auto* failed = std::get_if<ExplorerOutcome::GenerationFailed>(&outcome->form)) {
      status = fmt::format("The explorer's generation failed after {} steps: {}", failed->steps, failed->error);
    } else if (const auto* stopped = std::get_if<ExplorerOutcome::Stopped>(&outcome->form)) {
      status = fmt::format("The host stopped the explorer after {} steps: {}.", stopped->steps, stopped->reason);
    }
  }
  if (notes.empty()) return status;
  std::string joined;
  // Takes the last three notes, oldest first: of five, those at indexes 2, 3 and 4. The test keeps
  // the subtraction from wrapping when there are fewer.
  const std::size_t first = notes.size() > gather_notes_most ? notes.size() - gather_notes_most : 0;
  for (std::size_t i = first; i < notes.size(); ++i) {
    if (!joined.empty()) joined += '\n';
    joined += "- " + judge::clip(notes[i], gather_note_chars);
  }
  return fmt::format("{} Its last notes:\n{}", status, joined);
}

}  // namespace

BriefingInputs BriefingInputs::gather(const state::State& state, const Evidence& evidence,
                                      const std::optional<ExplorerOutcome>& outcome, std::string_view task,
                                      std::string_view directions) {
  BriefingInputs out;
  std::vector<std::string> notes;
  for (const auto& turn : state.turns) {
    // A turn without a command adds nothing, not even its note.
    if (!turn.command) continue;
    out.commands.emplace_back(*turn.command, turn.exit);
    if (turn.note) notes.push_back(*turn.note);
  }
  // Searching from the end finds the latest turn that ran a command, even when turns without one
  // follow it; with no command at all the output stays none.
  for (auto turn = state.turns.rbegin(); turn != state.turns.rend(); ++turn) {
    if (!turn->command) continue;
    out.last_output = judge::clip_tail(turn->output, gather_last_output_chars);
    break;
  }
  out.conclusion = gather_conclusion(outcome, notes);
  out.task = std::string(task);
  out.requirements = evidence.requirements;
  // Surveyed files all go in, ahead of the ranked ones and whatever their number; the edit
  // judgement decides only how long an excerpt each may have.
  for (const auto& surveyed : state.surveyed) {
    const std::size_t limit = decision::evidence_edit_target.yes(surveyed.edit) ? gather_edit_chars
                                                                                : gather_plain_chars;
    out.files.emplace_back(surveyed.path, surveyed.relevance, judge::clip(surveyed.text, limit));
  }
  // Ranked files fill the list up to eight: after three surveyed files at most five more, after
  // eight none. A path already listed is skipped, so the surveyed text and relevance win.
  for (const auto& [path, file] : ranked(evidence)) {
    if (out.files.size() >= gather_files_most) break;
    if (std::any_of(out.files.begin(), out.files.end(), [&](const auto& f) { return std::get<0>(f) == *path; })) {
      continue;
    }
    out.files.emplace_back(*path, file->relevance, file->excerpt);
  }
  // Keeps the latest six spans, still oldest first: of eight, the first two are dropped.
  const std::size_t first_span = evidence.spans.size() > gather_spans_most ? evidence.spans.size() - gather_spans_most
                                                                           : 0;
  out.spans.assign(evidence.spans.begin() + static_cast<std::ptrdiff_t>(first_span), evidence.spans.end());
  out.directions = std::string(directions);
  return out;
}

}  // namespace quorb_delegate::delegate
