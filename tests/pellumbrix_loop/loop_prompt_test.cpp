// What the model and the decision service read: the transcript and its pointers
// back, the one-shot prompt, the system prompt, the decision state, and the small
// text rules (placeholders, bodies shown, file heads, statements, test excerpts).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pellumbrix_loop/gate.h"
#include "pellumbrix_loop/run.h"
#include "pellumbrix_loop/transcript.h"
#include "platform/hex.h"
#include "platform/json_text.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace pellumbrix_loop_test {
namespace loop_prompt_tests {

namespace state = pellumbrix_loop::state;
namespace run = pellumbrix_loop::run;
namespace gate = pellumbrix_loop::gate;
using pellumbrix_loop::transcript::StepInputs;
using pellumbrix_loop::transcript::Transcript;

// The expected marker for a cut text, with the number of characters removed. Each ellipsis takes
// three bytes in UTF-8, which matters where a test charges the marker's size to a budget.
std::string marker(std::size_t n) { return "\n[\u2026 " + std::to_string(n) + " characters left out \u2026]\n"; }

// The opening of a log for base_state() with the instruction "Do it.". Task and environment appear
// here without their trailing newline and spaces, since the transcript trims them. Its length is
// also used below to work out how long a state section is.
const std::string kHeader =
    "# Task\n\nFix it.\n\n# Instruction\n\nDo it.\n\n# Environment\n\nDebian\n\n# How this prompt is laid out\n\n"
    "This prompt is a log, oldest first, and grows at its end. After the task, each step adds the state it starts "
    "from (# State before step N: the files in view, read after the last step's commands ran, Orwick's judgments, "
    "and notes) and then what it ran and printed (# Step N). The last state section is current; a part of it that "
    "hasn't changed since an earlier state section says so instead of repeating it.";

// The white space at the end of both fields tells the two renderers apart: the transcript drops
// it, the one-shot prompt keeps it.
state::State base_state() {
  state::State s;
  s.task = "Fix it.\n";
  s.environment = "Debian  ";
  return s;
}

TEST(LoopPromptTest, TranscriptGrowsAndPointsBack) {
  state::State s = base_state();
  // A file without content is one that doesn't exist. It is still listed, as "(no such file)", and
  // not mistaken for an empty file.
  s.files = {{"a.txt", "A\n"}, {"b.txt", std::nullopt}};
  Transcript log;
  const std::string first = log.next(s, StepInputs{"Do it.", "- j1", std::nullopt, 1, false});
  EXPECT_EQ(first, kHeader +
                       "\n\n# State before step 1\n\n## Files in view\n\n### a.txt\n\n```\nA\n```\n\n### b.txt\n\n(no "
                       "such file)\n\n## Orwick's judgments of the current state\n\n- j1");
  EXPECT_EQ(log.starts, 1u);

  s.actions.push_back(state::Action{1, "look", {state::CommandResult{"ls", 0, false, 0.2, "a.txt\n"}}, {}});
  s.steering = {{2, "first"}, {2, "second"}};
  s.notes = {"a note"};
  const std::string second = log.next(s, StepInputs{"Do it.", "- j2\n", std::nullopt, 2, false});
  // Only the text past the first prompt's length is compared, so this is what one call appends:
  // first what step 1 ran and printed, then the state before step 2. Unchanged files become
  // pointers, while the judgments, messages and notes are written out.
  EXPECT_EQ(second.substr(first.size()),
            "\n\n# Step 1\n\nRationale: look\n\n$ ls\n[exit 0, 0.2 s]\na.txt"
            "\n\n# State before step 2\n\n## Files in view\n\n### a.txt\n\nUnchanged since the state before step 1."
            "\n\n### b.txt\n\nUnchanged since the state before step 1."
            "\n\n## Orwick's judgments of the current state\n\n- j2"
            "\n\n## Messages from the user while you worked\n\nThey come after the task; where they differ from it, "
            "they are what the user wants now.\n\n- Before step 2: first\n- Before step 2: second"
            "\n\n## Notes from the host\n\n- a note");

  // A file that leaves and returns unchanged still points back; one that changes
  // and changes back is shown both times; only new messages are listed.
  s.files = {{"b.txt", std::nullopt}};
  // Files leave the view here and come back at step 4, so the third state section has no a.txt.
  // The pointer at step 4 therefore has to reach back to step 1, the last section that showed it.
  s.notes.clear();
  const std::string third = log.next(s, StepInputs{"Do it.", "j", std::nullopt, 3, false});
  s.files = {{"a.txt", "A\n"}, {"b.txt", "now\n"}};
  s.steering.push_back({4, "third"});
  const std::string fourth = log.next(s, StepInputs{"Do it.", "j", std::nullopt, 4, false});
  const std::string tail = fourth.substr(third.size());
  EXPECT_NE(tail.find("### a.txt\n\nUnchanged since the state before step 1."), std::string::npos) << tail;
  EXPECT_NE(tail.find("### b.txt\n\n```\nnow\n```"), std::string::npos);
  EXPECT_NE(tail.find("\n- Before step 4: third"), std::string::npos);
  // Messages already in the log aren't listed again. With no new message, as at step 3, the whole
  // section is left out, heading included.
  EXPECT_EQ(tail.find("first"), std::string::npos);
  EXPECT_EQ(third.substr(second.size()).find("Messages from the user"), std::string::npos);
  // The comparison is with the version shown last, not with every version shown. b.txt was absent
  // at step 1 and had text at step 4, so its absence now is news and is written out.
  s.files = {{"b.txt", std::nullopt}};
  EXPECT_NE(log.next(s, StepInputs{"Do it.", "j", std::nullopt, 5, false}).substr(fourth.size()).find("(no such file)"),
            std::string::npos);
  EXPECT_EQ(log.starts, 1u);

  // A new instruction starts over: history compacted, files and messages again.
  s.files = {{"a.txt", "A\n"}};
  // After a restart the earlier state sections are gone, so a pointer to them would lead nowhere.
  // That is why a.txt appears in full although it hasn't changed, and why the old messages are
  // listed again.
  const std::string restarted = log.next(s, StepInputs{"Other.", "j", std::nullopt, 6, false});
  EXPECT_EQ(log.starts, 2u);
  EXPECT_TRUE(restarted.starts_with("# Task\n\nFix it.\n\n# Instruction\n\nOther.\n\n"));
  // The extra blank line after the heading comes from the rendered history, which begins with a
  // newline of its own.
  EXPECT_NE(restarted.find("\n\n# Steps so far\n\n\n## Step 1\n\nRationale: look"), std::string::npos) << restarted;
  EXPECT_NE(restarted.find("### a.txt\n\n```\nA\n```"), std::string::npos);
  EXPECT_NE(restarted.find("- Before step 2: first"), std::string::npos);
}

// A log is started over when it is past the bound before a call, or when the call's
// state section would take it past: what is sent stays within the bound.
TEST(LoopPromptTest, TranscriptStartsOverPastItsBound) {
  using pellumbrix_loop::transcript::most_bytes;
  // The second call appends a state section as long as the first one's.
  const std::size_t section =
      Transcript().next(base_state(), StepInputs{"Do it.", "j", std::nullopt, 1, false}).size() - kHeader.size();
  // The four sizes surround the two limits. At most_bytes - section the new section fills the log
  // exactly and it goes on; one byte more starts it over. The last two cover a log that is full
  // already and one that is past the bound before the call.
  for (const std::size_t size : {most_bytes - section, most_bytes - section + 1, most_bytes, most_bytes + 1}) {
    state::State s = base_state();
    Transcript log;
    (void)log.next(s, StepInputs{"Do it.", "j", std::nullopt, 1, false});
    // Writing to the log's text directly gives it an exact length without having to build up a
    // history.
    log.text.resize(size, 'x');
    const std::string& sent = log.next(s, StepInputs{"Do it.", "j", std::nullopt, 2, false});
    EXPECT_EQ(log.starts, size + section > most_bytes ? 2u : 1u) << size;
    EXPECT_LE(sent.size(), most_bytes) << size;
  }
}

// A text of up to `most` pieces, some of them white space, multi-byte or broken UTF-8.
std::string varied_text(std::mt19937& random, std::size_t most) {
  static const std::vector<std::string> pieces = {"make",          " test",  "  ",         "\n",       "\t",
                                                  "\u00e9t\u00e9", "\u2026", "\U0001F600", "\xE2\x82", "src/a.py",
                                                  "\r\n",          "\u3000", "--all"};
  std::string out;
  // The engine's raw output is reduced by hand because the standard fixes the sequence of
  // std::mt19937 but not that of its distributions. The same seed then gives the same text with
  // any standard library.
  const std::size_t n = random() % (most + 1);
  for (std::size_t i = 0; i < n; ++i) out += pieces[random() % pieces.size()];
  return out;
}

// The log of a 400-step run that changes every part of it: files that change, leave
// and come back, frozen tests whose results change, knowledge that comes and goes,
// steering and notes, long rationales and commands (summarised with their markers),
// statuses of every kind, and two starts with a history to compact (a new
// instruction, a history that shrinks). The digest of every prompt in order, each
// after its length; `starts` and the longest prompt besides.
std::string varied_run_digest(std::uint64_t& starts, std::size_t& longest) {
  // With a fixed seed, everything below depends on the order and number of draws. One more call to
  // random() anywhere in the loop changes what follows it, and so the digest.
  std::mt19937 random(77);
  state::State s = base_state();
  s.files = {{"a.py", "print(1)\n"}, {"b.txt", std::nullopt}, {"c.md", "# C\n\n"}};
  Transcript log;
  platform::Sha256 digest;
  std::string instruction = "Do it.";
  for (std::uint64_t step = 1; step <= 400; ++step) {
    if (step == 150) instruction = "Do it again, differently.";
    // A shorter history can't be reached by appending, so it forces a restart. One action is added
    // per step, so 299 are there at this point and 297 remain.
    if (step == 300) s.actions.resize(s.actions.size() - 2);
    // Integer division makes some of these writes change nothing: step 14 and step 21 both give
    // print(1), while step 28 gives print(2). The first file is a.py throughout, because the swap
    // and the resize below leave it in place.
    if (step % 7 == 0) s.files[0].content = "print(" + std::to_string(step / 14) + ")\n";
    // Changing the order alone, without the content, must not count as a change of a file.
    if (step % 9 == 0 && s.files.size() == 3) std::swap(s.files[1], s.files[2]);
    // Every 13 steps the view goes from three files to one or back: two leave at step 13 and
    // return at step 26, in a different order from the one they started in.
    if (step % 13 == 0 && s.files.size() == 3) {
      s.files.resize(1);
    } else if (step % 13 == 0) {
      s.files.push_back(state::File{"c.md", "# C\n\n"});
      s.files.push_back(state::File{"b.txt", std::nullopt});
    }
    if (step % 11 == 0) s.steering.push_back({step, "message " + varied_text(random, 6)});
    s.notes.clear();
    if (step % 5 == 0) s.notes.push_back("note " + std::to_string(step));
    // The tests part is switched on after step 20, so steps 21 to 59 have it with no test frozen
    // and the scripts only arrive here.
    if (step == 60) {
      s.frozen_at = 60;
      s.tests = {state::Test{"t1.sh", "#!/bin/bash\ntest -f out\n", true}, state::Test{"t2.sh", "exit 1\n", {}}};
    }
    // Exit codes and output change with different periods, so some steps repeat the previous
    // results and others don't.
    if (s.frozen_at) {
      s.test_results = {
          state::CommandResult{"t1.sh", step % 3 == 0 ? 1 : 0, false, 0.5, "out " + std::to_string(step % 4)},
          state::CommandResult{"t2.sh", 1, step % 17 == 0, 0.25, varied_text(random, 30)}};
    }
    // The prompt gets only a view of this string, so it has to stay alive until next() returns.
    // The text changes every 20 steps but is passed only at every fourth, so it comes back
    // sometimes the same and sometimes new.
    std::string knowledge = "K" + std::to_string(step / 20);
    const std::string judgments = "- progress: 0." + std::to_string(step % 10) + "\n";
    const std::string& prompt = log.next(
        s, StepInputs{instruction, judgments, step % 4 == 0 ? std::optional<std::string_view>(knowledge) : std::nullopt,
                      step, step > 20});
    longest = std::max(longest, prompt.size());
    // The length in front fixes where each prompt ends. Without it, text that moved from the end
    // of one prompt to the start of the next would give the same digest.
    digest.update(std::to_string(prompt.size()) + ":");
    digest.update(prompt);

    // Every tenth rationale may have up to 120 pieces, long enough to be cut once the step is
    // summarised.
    state::Action action{step, varied_text(random, step % 10 == 0 ? 120 : 12), {}, {}};
    const std::size_t results = random() % 4;
    for (std::size_t r = 0; r < results; ++r) {
      // Kind 0 has no exit code. The others use kind % 3, so 3 exits with 0, 1 and 4 with 1, and 2
      // and 5 with 2; kind 5 also sets the flag after the exit code.
      const std::uint32_t kind = random() % 6;
      const std::size_t output_bytes = random() % 2000;
      // The draws in this braced list happen from left to right, as the language guarantees for
      // braces. In the arguments of an ordinary function call their order would be open and the
      // digest could differ between compilers.
      action.results.push_back(state::CommandResult{varied_text(random, r == 0 ? 40 : 8),
                                                    kind == 0 ? std::nullopt : std::optional<std::int32_t>(kind % 3),
                                                    kind == 5, static_cast<double>(random() % 1000) / 7,
                                                    std::string(output_bytes, 'o') + varied_text(random, 4)});
    }
    // The second draw happens only when the step has results, so the condition's order is part of
    // the sequence.
    if (results > 0 && random() % 3 == 0) action.skipped.push_back(varied_text(random, 5));
    s.actions.push_back(std::move(action));
  }
  starts = log.starts;
  const platform::Digest32 sum = digest.finish();
  return platform::hex::encode_lower(sum);
}

// A run within the bound is sent byte for byte as before: the digest was taken of
// the log the transcript wrote when it rendered the whole history at every start.
TEST(LoopPromptTest, TranscriptKeepsItsBytesWithinTheBound) {
  std::uint64_t starts = 0;
  std::size_t longest = 0;
  // The digest covers every byte of all 400 prompts, so a change to any wording the transcript
  // writes in this run calls for a new value.
  EXPECT_EQ(varied_run_digest(starts, longest), "3e330d898d97adb4f7aeeab1a82662d70a56837b8b9c70cca4646b23d2bd1f57");
  EXPECT_EQ(starts, 3u);  // the first, a new instruction and a shorter history
  // The bound must not come into play here, or restarts it causes would be mixed with the two that
  // the run provokes. The lower limit below keeps the run long enough to be a real check.
  EXPECT_LE(longest, pellumbrix_loop::transcript::most_bytes);
  EXPECT_GT(longest, pellumbrix_loop::transcript::most_bytes / 3);
}

// A history whose summary lines alone pass the bound: every log sent is within the
// bound, and one just started keeps the last 12 steps in full and the newest
// summary lines (oldest first, after the line for the steps left out), filled to
// within one line of the bound.
TEST(LoopPromptTest, TranscriptPastItsBoundKeepsTheNewestSteps) {
  using pellumbrix_loop::transcript::most_bytes;
  state::State s = base_state();
  // The file is written out again at each start, so it takes 60,000 bytes of the bound before any
  // history.
  s.files = {{"big.txt", std::string(60'000, 'f')}};
  Transcript log;
  std::uint64_t starts = 0;
  std::size_t past_the_lines = 0;  // starts at which the summary lines alone passed the bound
  constexpr std::uint64_t kSteps = 400;
  for (std::uint64_t step = 1; step <= kSteps; ++step) {
    const std::string& prompt = log.next(s, StepInputs{"Do it.", "j", std::nullopt, step, false});
    // The counter is compared with its value after the previous step, so this is true only for a
    // call that began the log anew.
    const bool started = log.starts > starts;
    starts = log.starts;
    ASSERT_LE(prompt.size(), most_bytes) << step;

    // At a start past the bound: the line for the steps left out, then the newest
    // summary lines of the whole history, then the last 12 steps in full.
    if (started && step > 13 && (log.starts % 25 == 0 || step > kSteps - 3)) {
      const std::string whole(platform::text::trim_end_white_space(s.render_actions()));
      // 18 is the length of the heading searched for, with its two newlines on each side.
      const std::size_t from = prompt.find("\n\n# Steps so far\n\n") + 18;
      const std::size_t to = prompt.find("\n\n# State before step " + std::to_string(step));
      const std::string kept = prompt.substr(from, to - from);
      // When both are equal the history still fits and nothing was left out, so there is no line
      // to check.
      if (kept != whole) {
        ++past_the_lines;
        const std::string note_start = "[\u2026 ";
        ASSERT_TRUE(kept.starts_with(note_start)) << step;
        const std::size_t note_end = kept.find(" earlier steps left out \u2026]\n");
        const std::uint64_t left_out = std::stoull(kept.substr(note_start.size(), note_end - note_start.size()));
        const std::string lines = kept.substr(kept.find('\n') + 1);
        ASSERT_TRUE(whole.ends_with(lines)) << step;
        // Steps are numbered from 1, so with 40 left out the first summary line has to be for step
        // 41.
        ASSERT_TRUE(lines.starts_with("- Step " + std::to_string(left_out + 1) + ": ")) << step;
        // The state before step N has N - 1 steps behind it, so the 12 in full are N - 12 to N -
        // 1: before step 400, steps 388 to 399. The check after this one makes sure the oldest of
        // them doesn't also have a summary line.
        ASSERT_NE(lines.find("\n## Step " + std::to_string(step - 12) + "\n"), std::string::npos) << step;
        ASSERT_EQ(lines.find("- Step " + std::to_string(step - 12) + ": "), std::string::npos) << step;
        // The newest line left out did not fit.
        const std::size_t at = whole.size() - lines.size();
        // What was kept is the tail of the whole history, so the text just before it is the newest
        // line left out. Searching backwards finds where that line starts, and the difference is
        // its length with its newline. Adding it to the prompt has to pass the bound, give or take
        // 8 bytes.
        const std::size_t line_before = at - whole.rfind("- Step ", at - 1);
        ASSERT_GT(prompt.size() + line_before + 8, most_bytes) << step;
      }
    }

    // A long step: a long rationale and 20 long commands, each summarised cut.
    state::Action action{step, "Rationale " + std::to_string(step) + " " + std::string(200, 'r'), {}, {}};
    // The commands alone come to over 2,000 characters a step, so 400 steps are far more than the
    // log can hold in full. The last command fails, the others succeed.
    for (int c = 0; c < 20; ++c) {
      action.results.push_back(state::CommandResult{"cmd " + std::to_string(c) + " " + std::string(100, 'c'),
                                                    c == 19 ? 1 : 0, false, 0.1, std::string(200, 'o')});
    }
    s.actions.push_back(std::move(action));
  }
  // The checks on the kept lines run only inside a condition. This count makes the test fail if
  // that condition is hardly ever met.
  EXPECT_GT(past_the_lines, 5u);
}

TEST(LoopPromptTest, TestsAndKnowledgeParts) {
  state::State s = base_state();
  Transcript log;
  const std::string one = log.next(s, StepInputs{"Do it.", "j", std::nullopt, 1, true});
  EXPECT_NE(one.find("\n\n## Acceptance tests\n\nNone frozen yet."), std::string::npos);
  // The line saying that no test is frozen counts as content like any other, so the second section
  // points back to it.
  const std::string two = log.next(s, StepInputs{"Do it.", "j", std::string_view("K"), 2, true});
  EXPECT_NE(two.find("## Acceptance tests\n\nUnchanged since the state before step 1.\n\n## Orwick's"),
            std::string::npos);
  EXPECT_NE(two.find("## Knowledge base\n\nK"), std::string::npos);
  (void)log.next(s, StepInputs{"Do it.", "j", std::nullopt, 3, true});
  // Step 3 had no knowledge part, yet the same text at step 4 points back to step 2: a part may be
  // absent for a while, just like a file.
  const std::string four = log.next(s, StepInputs{"Do it.", "j", std::string_view("K"), 4, true});
  EXPECT_TRUE(four.ends_with("## Knowledge base\n\nUnchanged since the state before step 2.")) << four;
  // The search starts where the previous prompt ended, because the older sections still hold the
  // heading.
  EXPECT_EQ(log.next(s, StepInputs{"Do it.", "j", std::nullopt, 5, false}).find("Acceptance tests", four.size()),
            std::string::npos);
}

TEST(LoopPromptTest, OneShotPrompt) {
  state::State s = base_state();
  s.files = {{"f", "x"}};
  s.steering = {{1, "m"}};
  s.notes = {"n1", "n2"};
  // This prompt repeats the whole state and has no pointers. It doesn't trim: the newline after
  // "Fix it." and the two spaces after Debian remain. The expected tests part comes from
  // render_tests() itself, so only its place is checked here, not its wording.
  EXPECT_EQ(run::prompt(s, "I", "J", std::string_view("K"), true),
            "# Task\n\nFix it.\n\n\n# Instruction\n\nI\n\n# Environment\n\nDebian  \n\n# Files in view (current: read "
            "after the last step's commands ran)\n\n## f\n\n```\nx\n```\n\n# Acceptance tests\n\n" +
                s.render_tests("/tmp/acceptance") +
                "\n\n# Orwick's judgments of the current state\n\nJ\n\n# Knowledge base\n\nK\n\n# Steps so far\n\nNone "
                "yet.\n\n# Messages from the user while you worked\n\nThey come after the task; where they differ "
                "from it, they are what the user wants now.\n\n- Before step 1: m\n\n\n# Notes from the host\n\n- "
                "n1\n- n2\n");
  EXPECT_EQ(run::prompt(base_state(), "I", "J", std::nullopt, false).find("Acceptance"), std::string::npos);
}

TEST(LoopPromptTest, SystemPromptAdditions) {
  run::Limits limits;
  const std::string base(run::system_base());
  EXPECT_TRUE(base.starts_with("You work on a task by running shell commands in its working directory."));
  EXPECT_TRUE(base.ends_with("never say you are ChatGPT, Codex, Claude, Gemini, or any other product, assistant, or "
                             "model."));
  EXPECT_EQ(run::system_prompt(false, limits), base);
  limits.gates.credible = true;
  EXPECT_EQ(run::system_prompt(false, limits), base);  // credible counts only with acceptance tests
  limits.acceptance = true;
  limits.ask = true;
  const std::string all = run::system_prompt(true, limits);
  const std::size_t knowledge = all.find(" The Knowledge base section lists reference entries");
  const std::size_t credible =
      all.find(" When you set `finished`, say in the rationale whether the solution is credible");
  const std::size_t asking = all.find(" Every step is already approved: committing, pushing (to main too)");
  // The additions follow the base text directly, each starting with its own space, in a fixed
  // order: knowledge, credible, asking.
  EXPECT_EQ(knowledge, base.size());
  EXPECT_LT(knowledge, credible);
  EXPECT_LT(credible, asking);
  EXPECT_TRUE(all.ends_with("Don't ask what you can find out or decide yourself."));
  // This sentence also starts with a space, ready to be appended to the prompt.
  EXPECT_EQ(run::runs_on("m-1"), " You run on m-1. Asked which model runs you, say exactly that; never guess.");
}

TEST(LoopPromptTest, SmallRules) {
  struct Case {
    std::string command;
    bool placeholder;
  };
  // A placeholder is an empty command, or true or a colon followed by nothing but semicolons.
  // White space is trimmed around the command and again before the semicolons, so " true ; "
  // counts. In "true; ;" the space splits the semicolons, a single one is left after trimming, and
  // the command no longer counts.
  for (const auto& c : std::vector<Case>{{"true;", true},
                                         {":;;", true},
                                         {" true ; ", true},
                                         {"", true},
                                         {" \n ", true},
                                         {"true; ;", false},
                                         {"true && true", false},
                                         {"ls", false}}) {
    EXPECT_EQ(run::placeholder(c.command), c.placeholder) << c.command;
  }

  state::State s;
  // Seven are asked for and six come back, so the limit drops the last one.
  s.expanded = {"e1", "e2", "e3", "e4", "e5", "e6", "e7"};
  EXPECT_EQ(run::shown_bodies(s), (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6"}));
  s.expanded = {"e1"};
  // Requested entries come first, then kept ones with a relevance of at least 0.8. e1 is in both
  // lists and appears once, k3 falls just short, and k4 is left out because no comparison with NaN
  // holds.
  s.knowledge = {state::Kept{"e1", "", "", "", "", "", "", 0.9}, state::Kept{"k2", "", "", "", "", "", "", 0.8},
                 state::Kept{"k3", "", "", "", "", "", "", 0.79}, state::Kept{"k4", "", "", "", "", "", "", NAN}};
  EXPECT_EQ(run::shown_bodies(s), (std::vector<std::string>{"e1", "k2"}));

  const std::string long_line(250, 'y');
  // A head is the first five lines that aren't blank, so the two blank ones don't use up the five
  // and the 6 is left out. The carriage return after 2 is dropped, and a line of 250 characters
  // keeps 200, with a marker for the other 50.
  EXPECT_EQ(
      run::file_heads({{"gone", std::nullopt}, {"f", "\n  \n1\n2\r\n" + long_line + "\n4\n5\n6\n"}}),
      (std::vector<std::string>{"gone\n(no such file)", "f\n1\n2\n" + std::string(200, 'y') + marker(50) + "\n4\n5"}));
}

TEST(LoopPromptTest, DecisionState) {
  state::State s;
  // One character past the limit of 6,000 is enough for a cut and a marker; further down, a task
  // of exactly 6,000 goes through whole.
  s.task = std::string(6001, 't');
  s.environment = "e";
  s.files = {{"p", "content"}};
  const nlohmann::ordered_json asked = run::orwick_state(s);
  EXPECT_EQ(platform::json::compact(asked).substr(0, 9), R"({"task":")");
  EXPECT_EQ(asked.at("task"), std::string(6000, 't') + marker(1));
  EXPECT_EQ(asked.at("actions"), "None yet.");
  // The decision state names the files in view but leaves out their content.
  EXPECT_EQ(asked.at("files_in_view"), nlohmann::ordered_json::array({"p"}));
  EXPECT_EQ(asked.at("acceptance_tests"), "none frozen yet");
  // Without kept entries the key is missing altogether, not present with an empty list.
  EXPECT_FALSE(asked.contains("knowledge_entries"));
  std::vector<std::string> keys;
  for (const auto& item : asked.items()) keys.push_back(item.key());
  // The ordered JSON type keeps keys as inserted, so this order is also the order in the text
  // sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "environment", "actions", "files_in_view", "acceptance_tests"}));
  s.task = std::string(6000, 't');
  s.knowledge = {state::Kept{"id1", "", "", "sum", "", "", "", 0.7}};
  EXPECT_EQ(run::orwick_state(s).at("task"), s.task);
  EXPECT_EQ(run::orwick_state(s).at("knowledge_entries"), nlohmann::ordered_json::array({"id1: sum"}));
}

TEST(LoopPromptTest, Statements) {
  struct Case {
    std::string task;
    std::vector<std::string> want;
  };
  // List markers and leading asterisks are removed, but a checkbox stays. The number rule also
  // catches a decimal: 3.14 loses its "3.". Pieces as short as "Then stop." are dropped, while a
  // fenced block is one statement however short, and an unclosed one runs to the end. A repeat is
  // dropped only right after its twin, so the third case of the same words, after another line, is
  // kept.
  const std::vector<Case> cases = {
      {"1. Write the file out.txt today please.", {"Write the file out.txt today please."}},
      {"- [ ] keep the square brackets here", {"[ ] keep the square brackets here"}},
      {"**Bold** start of this line here", {"Bold** start of this line here"}},
      {"Read the input file carefully. Then stop. Write all the output.",
       {"Read the input file carefully.", "Write all the output."}},
      {"3.14 is the value of pi", {"14 is the value of pi"}},
      {"------", {}},
      {"```\na\nb c\n```", {"a\nb c"}},
      {"text before the block\n```\n  open\n", {"text before the block", "open"}},
      {"Same words in this one.\nSame words in this one.\nOther words in this one.\nSame words in this one.",
       {"Same words in this one.", "Other words in this one.", "Same words in this one."}},
      {"Ends here. \u00c9tienne writes the rest now.", {"\u00c9tienne writes the rest now."}},
      {"2) numbered with a paren item", {"numbered with a paren item"}},
      {"42", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gate::statements(c.task), c.want) << c.task;
  std::string many;
  // Of 70 statements the first 60 are kept, numbers 0 to 59; the rest are cut from the end.
  for (int i = 0; i < 70; ++i) many += "Statement number " + std::to_string(i) + " is here.\n";
  const auto sixty = gate::statements(many);
  ASSERT_EQ(sixty.size(), 60u);
  EXPECT_EQ(sixty.back(), "Statement number 59 is here.");
}

TEST(LoopPromptTest, TestExcerptsShareABudget) {
  state::State s;
  for (int i = 0; i < 5; ++i) s.tests.push_back(state::Test{"t" + std::to_string(i), std::string(4000, 's'), {}});
  s.tests.push_back(state::Test{"empty", "", {}});
  // Each script shows at most 2,500 characters, and its marker is charged to the budget too. The
  // marker for 1,500 takes 36 bytes, so three scripts use 3 * 2,536 = 7,608 of the 9,000.
  const auto excerpts = gate::tests_for_orwick(s, 9000);
  const std::size_t mark = marker(1500).size();
  EXPECT_EQ(excerpts[0].at("script"), std::string(2500, 's') + marker(1500));
  EXPECT_EQ(excerpts[2].at("script"), std::string(2500, 's') + marker(1500));
  // This leaves 1,392 for the fourth script, whose marker then reports 2,608 characters left out.
  const std::size_t left = 1500 - 3 * mark;
  EXPECT_EQ(excerpts[3].at("script"), std::string(left, 's') + marker(4000 - left));
  // With the budget spent the script is all marker, so the reader still learns that the test
  // exists and how long it is.
  EXPECT_EQ(excerpts[4].at("script"), marker(4000));
  // An empty script has nothing to cut, so it gets no marker even after the budget has run out.
  EXPECT_EQ(excerpts[5].at("script"), "");
  EXPECT_EQ(platform::json::compact(excerpts[5]), R"({"name":"empty","script":""})");
}

}  // namespace loop_prompt_tests
}  // namespace pellumbrix_loop_test
