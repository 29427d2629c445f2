// The briefing document: its size, digest and record, and how it is assembled.
#include "quorb_delegate/briefing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "quorb_delegate/briefing_knowledge.h"
#include "quorb_delegate/judge.h"
#include "quorb_lease/scratch.h"
#include "quorb_lease/shim.h"

namespace quorb_delegate::delegate {

// Assembles a prompt from a lead, a budgeted body and closing directions, counting characters
// rather than bytes. The lead and directions are measured first, and what remains of the cap is
// the body's budget. The task goes in next, clipped if necessary; the other sections are then
// offered item by item, so earlier ones have first claim on the space. Each item offered is listed
// as included or omitted, and the record reports those lists beside the size and digest of the
// finished text.
std::size_t Briefing::chars() const { return platform::text::char_count(text); }

std::string Briefing::sha256() const { return platform::hex::encode_lower(platform::sha256(text)); }

nlohmann::ordered_json Briefing::record() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sha256"] = sha256();
  out["chars"] = chars();
  // Differs from "chars" when the text has multi-byte characters; the cap is compared with
  // characters.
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

// Stops at zero, so 5 less 8 is 0; a wrapped unsigned result would look like a nearly endless
// budget.
std::uint64_t briefing_less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Used both to measure the reserve and to produce the item, so the space set aside matches the
// text that later goes in.
std::string briefing_file_text(const std::tuple<std::string, std::optional<double>, std::string>& file) {
  const auto& [path, relevance, excerpt] = file;
  const std::string judged =
      relevance ? "Orwick p=" + briefing_knowledge::two_decimals(*relevance) : std::string("not judged");
  return fmt::format("### {} ({})\n\n```\n{}\n```\n", path, judged, excerpt);
}

// The body under assembly, with its size kept as it grows.
class BriefingBody {
 public:
  // Keeps a reference to the briefing and appends to its lists, so the briefing must outlive the
  // body.
  BriefingBody(Briefing& briefing, std::uint64_t budget, std::uint64_t reserve)
      : briefing_(briefing), budget_(budget), reserve_(reserve) {}

  void append(std::string_view text) {
    text_ += text;
    chars_ += platform::text::char_count(text);
  }

  // Offers one item; whether it went in.
  bool offer(std::string_view name, std::string_view heading, std::string_view item, bool presence = false) {
    std::string piece;
    // A heading comes with the first item accepted under it. When that item is refused the heading
    // stays out too, and the next item tries again with it.
    if (text_.find(heading) == std::string::npos) {
      piece.reserve(heading.size() + item.size() + 3);
      piece.append("\n").append(heading).append("\n\n");
    }
    piece += item;
    const std::uint64_t piece_chars = platform::text::char_count(piece);
    // Ordinary items may not use the reserved space. With a budget of 1000, a reserve of 200 and
    // 700 used, a piece of 120 is refused, but a later one of 90 still fits. Presence items skip
    // the test.
    if (!presence && chars_ + piece_chars > briefing_less(budget_, reserve_)) {
      briefing_.omitted.push_back(fmt::format("{} ({} characters)", name, piece_chars));
      return false;
    }
    text_ += piece;
    chars_ += piece_chars;
    briefing_.included.emplace_back(name);
    // The presence item's size is now in `chars_`; keeping the reserve as well would charge for it
    // twice.
    if (presence) reserve_ = 0;
    return true;
  }

  // Moves the text out, so it is meant to be called once, after the last offer.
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

  // The closing part is built first because its length, optional notes included, has to come off
  // the budget.
  std::string tail = "\n## What to do\n\n";
  tail.append(inputs.directions).append("\n");
  if (quorb_lease::shim::enabled()) tail += briefing_capture_note;
  if (quorb_lease::scratch::delegate_dir()) tail += briefing_scratch_note;

  // With a cap of 10,000, a lead of 500 and a tail of 468, 9,000 remain after the further 32. If
  // lead and tail alone exceed the cap the budget is 0, yet both still go in whole.
  const std::uint64_t budget =
      briefing_less(cap, platform::text::char_count(lead) + platform::text::char_count(tail) + 32);
  std::uint64_t reserve = 0;
  for (const auto& file : inputs.files) {
    if (std::get<0>(file) != presence_file) continue;
    // The heading is counted once, with the first presence file: one file text of 300 characters
    // reserves 324.
    if (reserve == 0) reserve = briefing_files_heading_chars;
    reserve += platform::text::char_count(briefing_file_text(file));
  }

  std::string task(platform::text::trim_white_space(inputs.task));
  const std::uint64_t room = briefing_less(budget, reserve);
  const std::uint64_t task_chars = platform::text::char_count(task);
  // The 20 covers the 14 characters that the task's heading and newlines add. With room for 1000
  // and a task of 1100, 120 characters are noted as omitted and the task is clipped with a limit
  // of 980.
  if (task_chars + 20 > room) {
    out.omitted.push_back(fmt::format("instruction tail ({} characters)", task_chars + 20 - room));
    task = judge::clip(task, briefing_less(room, 20));
  }

  BriefingBody body(out, budget, reserve);
  body.append("## The task\n\n");
  // Added without a budget test, since the task was fitted to the room above. It is listed as
  // included even when clipped, with the omitted entry telling how much went.
  body.append(task);
  body.append("\n");
  out.included.emplace_back("instruction");

  for (std::size_t i = 0; i < knowledge.flagged.size(); ++i) {
    const auto& flagged = knowledge.flagged[i];
    body.offer(fmt::format("flagged requirement {}", i + 1), briefing_flagged_heading,
               fmt::format("- {} (Orwick p={})\n", flagged.text, briefing_knowledge::two_decimals(flagged.p)));
  }
  if (!knowledge.entries.empty()) {
    // Built once for the whole loop: `offer` finds an earlier heading by its exact text, so the
    // same string must be passed each time.
    const std::string heading = "## What Quorb's knowledge base says\n\n" + knowledge.lead_in();
    std::vector<std::string> left_out;
    for (const auto& entry : knowledge.entries) {
      if (!body.offer(fmt::format("knowledge {} v{} sha256={}", entry.id, entry.version, entry.sha256), heading,
                      entry.section())) {
        left_out.push_back(fmt::format("{} v{}", entry.id, entry.version));
      }
    }
    if (!left_out.empty()) {
      // The note is an offer like the others and can itself be refused for length. If no entry
      // fitted, it brings the heading with it.
      body.offer("knowledge omission note", heading, fmt::format("Left out for length: {}.\n", fmt::join(left_out, ", ")));
    }
  }
  for (std::size_t i = 0; i < inputs.requirements.size(); ++i) {
    const auto& [text, p] = inputs.requirements[i];
    const std::string judged = p ? "p=" + briefing_knowledge::two_decimals(*p) : std::string("not judged");
    body.offer(fmt::format("requirement {}", i + 1), briefing_requirements_heading,
               fmt::format("- {} ({})\n", text, judged));
  }
  body.offer("explorer conclusion", briefing_conclusion_heading,
             std::string(platform::text::trim_white_space(inputs.conclusion)) + "\n");
  // Files keep the order of the input. The flag lets the presence file in whatever the remaining
  // budget.
  for (const auto& file : inputs.files) {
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
    // The command is clipped with a limit of 200, so one long command line can't use up the space
    // of those after it. The number is its position in the input, so refused commands leave
    // visible gaps.
    body.offer(fmt::format("command {}", i + 1), briefing_commands_heading,
               fmt::format("{}. `{}` \xE2\x86\x92 {}\n", i + 1, judge::clip(command, 200), ended));
  }
  if (inputs.last_output) {
    body.offer("last command output", briefing_last_heading, fmt::format("```\n{}\n```\n", *inputs.last_output));
  }

  out.text.reserve(lead.size() + tail.size() + 16);
  out.text.append(lead);
  out.text += body.take();
  // The closing directions are added outside the budget test, so they stay last and whole however
  // many items were refused.
  out.text += tail;
  return out;
}

}  // namespace quorb_delegate::delegate
