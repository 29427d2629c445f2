// The loop's state and its prompt texts: shortening, one step, the history, the
// files in view, the acceptance tests and the records' JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "pellumbrix_loop/state.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace pellumbrix_loop_test {
namespace loop_state_tests {

namespace state = pellumbrix_loop::state;
using state::cut;
using state::one_line;

// Holds the rendered texts and the JSON of a state::State to exact strings; the structs are filled
// by hand and no command is run. cut is the base: its own cases are checked first, and it then
// serves as the reference for cut_actions, which must give what cut makes of render_actions. The
// bounded history is compared with pieces sliced out of render_actions in the same way. A
// Summaries object is handed back in from call to call, so the order of those calls is part of
// what is tested.
std::string marker(std::size_t n) { return "\n[\u2026 " + std::to_string(n) + " characters left out \u2026]\n"; }

// The marker counts the characters taken out, not those kept: 7 characters with head 3 and tail 3
// leave out 1. It is added only when something goes, so a text of exactly head + tail characters
// comes back unchanged.
TEST(LoopStateTest, CutAndOneLine) {
  const std::string ten_two_byte = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  struct Case {
    std::string text;
    std::size_t head, tail;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcdef", 3, 3, "abcdef"},                    // exactly head + tail: whole
      {"abcdefg", 3, 3, "abc" + marker(1) + "efg"},  // one more: "1 characters"
      {ten_two_byte, 10, 0, ten_two_byte},           // counted in characters, not bytes
      {"abcdef", 2, 0, "ab" + marker(4)},            // tail 0 ends with the marker's line break
      {"abcdef", 0, 2, marker(4) + "ef"},            // head 0 starts with the marker's line break
      {"", 0, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.text, c.head, c.tail), c.want) << c.text;

  // Every run of white space becomes one space and the ends are trimmed, including the wide space
  // U+3000. The limit is applied after that with a tail of 0: "aaa bbb" has 7 characters, 3 stay
  // and the marker says 4. A shortened result therefore does hold line breaks, those of the
  // marker.
  EXPECT_EQ(one_line("  two\n\twords  ", 80), "two words");
  EXPECT_EQ(one_line(" \n\t\u3000 ", 80), "");
  EXPECT_EQ(one_line("aaa bbb", 3), "aaa" + marker(4));
  // Both \n and \r\n end a line. A blank line in the middle is kept, but a break at the very end
  // opens no further line, so "x\n" is one line and an empty text has none.
  EXPECT_EQ(state::lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_TRUE(state::lines("").empty());
  EXPECT_EQ(state::lines("x\n"), (std::vector<std::string_view>{"x"}));
}

state::Action step_with(std::uint64_t step, std::vector<state::CommandResult> results,
                        std::vector<std::string> skipped = {}) {
  return state::Action{step, "why " + std::to_string(step), std::move(results), std::move(skipped)};
}

TEST(LoopStateTest, OneStepRendering) {
  // The fields run command, exit code, timed out, seconds, output. An exit code of nullopt means
  // the command ended without one and is shown as killed.
  const state::Action action = step_with(
      3,
      {state::CommandResult{"make", 0, false, 1.25, "built"}, state::CommandResult{"sleep 9", 124, true, 7.6, ""},
       state::CommandResult{"kill -9 $$", std::nullopt, false, 0.1, "gone"}},
      {"make test"});
  // A timeout takes the place of the exit code, so 124 is not shown, and its time is rounded to
  // whole seconds: 7.6 gives 8. Other times keep one decimal, and 1.25, an exact tie in binary,
  // goes to the even digit, 1.2. An empty output still gets its line break, which leaves the blank
  // line after the timeout.
  EXPECT_EQ(action.render(), "Rationale: why 3\n"
                             "\n$ make\n[exit 0, 1.2 s]\nbuilt\n"
                             "\n$ sleep 9\n[timed out after 8 s]\n\n"
                             "\n$ kill -9 $$\n[killed]\ngone\n"
                             "\n$ make test\n[not run: an earlier command failed]\n");
}

TEST(LoopStateTest, HistoryKeepsTwelveStepsInFull) {
  state::State s;
  EXPECT_EQ(s.render_actions(), "None yet.");
  for (std::uint64_t i = 1; i <= 12; ++i)
    s.actions.push_back(step_with(i, {state::CommandResult{"ls", 0, false, 0, ""}}));
  // With exactly 12 actions there must be no summary line yet; the next action added is the first
  // to push one out of the full part.
  std::string twelve = s.render_actions();
  EXPECT_TRUE(twelve.starts_with("\n## Step 1\n\nRationale: why 1\n")) << twelve;
  EXPECT_EQ(twelve.find("- Step"), std::string::npos);

  // Two actions go in at the front, so the vector starts with steps 7, 0, 1 and these first two
  // fall out of the newest 12. The odd numbers show that position in the vector decides what is
  // summarised, not the step number. A summary puts a timeout before exit code 0 and leaves
  // skipped commands out.
  s.actions.insert(s.actions.begin(), step_with(0,
                                                {state::CommandResult{"sleep 99", 0, true, 30, ""},
                                                 state::CommandResult{"echo a\necho b", 2, false, 0, ""}},
                                                {"never listed"}));
  s.actions.insert(s.actions.begin(), state::Action{7, "  first\nline  ", {}, {}});
  const std::string fourteen = s.render_actions();
  EXPECT_TRUE(fourteen.starts_with("- Step 7: first line \u2014 no commands\n"
                                   "- Step 0: why 0 \u2014 `sleep 99` \u2192 timed out; `echo a echo b` \u2192 exit 2\n"
                                   "\n## Step 1\n"))
      << fourteen;
  EXPECT_EQ(fourteen.find("never listed"), std::string::npos);
}

// The history cut from its kept parts against the whole history cut: the same bytes
// for every history (multi-byte, broken UTF-8, blank and long texts) at every length,
// for cuts that fall in the summary lines, in the steps shown in full, or nowhere.
TEST(LoopStateTest, CutHistoryEqualsTheWholeHistoryCut) {
  // The seed is fixed and the numbers are taken with % instead of a library distribution, so the
  // same histories come up on every run and platform, and a failure can be repeated from the
  // history and step it prints. Adding or moving a draw changes all that follow.
  std::mt19937 random(20240611);
  const std::vector<std::string> pieces = {"a",      "make test",  " ",        "\n",      "\t\t", "\u00e9",
                                           "\u2026", "\U0001F600", "\xE2\x82", "\xFF",    "\r\n", "\u3000",
                                           "x\xC3",  "wörd",       "\u2028",   "\xF0\x9F"};
  const auto text = [&](std::size_t most) {
    std::string out;
    const std::size_t n = random() % (most + 1);
    for (std::size_t i = 0; i < n; ++i) out += pieces[random() % pieces.size()];
    return out;
  };
  // The pairs reach each kind of cut: {0, 0} leaves only the marker, {1, 0} and {0, 1} test the
  // edges, and {100000, 100000} is more than these histories can fill, so nothing is cut.
  const std::vector<std::pair<std::size_t, std::size_t>> bounds = {
      {4000, 12000}, {0, 3000}, {0, 0}, {1, 0}, {0, 1}, {37, 211}, {500, 90}, {3, 5000}, {100000, 100000}};
  for (int history = 0; history < 24; ++history) {
    state::State s;
    // Each bound has its own follower, kept through the whole history, so every call has just one
    // new action to take in. Sharing one between bounds would no longer test that.
    std::vector<state::Summaries> followers(bounds.size());
    state::Summaries sparse;
    const std::size_t steps = 1 + random() % 40;
    // Every fourth history has no output at all, which makes the full steps short and moves more
    // of the cuts into the summary lines.
    const std::size_t output_most = history % 4 == 0 ? 0 : 120;
    for (std::size_t step = 0; step < steps; ++step) {
      state::Action action{step + 1, text(history % 5 == 0 ? 200 : 12), {}, {}};
      const std::size_t results = random() % 3;
      for (std::size_t r = 0; r < results; ++r) {
        action.results.push_back(
            state::CommandResult{text(30), random() % 4 == 0 ? std::nullopt : std::optional<std::int32_t>(random() % 3),
                                 random() % 5 == 0, static_cast<double>(random() % 100) / 7, text(output_most)});
      }
      if (random() % 4 == 0) action.skipped.push_back(text(5));
      s.actions.push_back(std::move(action));
      // The reference is rendered from nothing at each step, so it can't share a mistake with what
      // the followers have kept.
      const std::string whole = s.render_actions();
      for (std::size_t b = 0; b < bounds.size(); ++b) {
        const auto [head, tail] = bounds[b];
        ASSERT_EQ(state::cut_actions(s, head, tail, followers[b]), cut(whole, head, tail))
            << "history " << history << ", step " << step << ", cut " << head << "+" << tail;
      }
      // One brought up only now and then, many steps at a time.
      if (step % 17 == 16) {
        // With at most 40 steps this runs at indexes 16 and 33. The first call meets 17 actions at
        // once, 5 of them already old enough for a summary line, and the second meets 17 more.
        ASSERT_EQ(state::cut_actions(s, 30, 3000, sparse), cut(whole, 30, 3000)) << "history " << history;
      }
    }
    // A history that is not the one followed (shorter, or its last action another)
    // is followed afresh.
    s.actions.resize(s.actions.size() / 2);
    // A history of one step halves to none, and back() on an empty vector is undefined, hence the
    // check. The added word makes the last action differ from the one the follower saw at that
    // place, so length alone can't tell it what to keep.
    if (!s.actions.empty()) s.actions.back().rationale += "changed";
    for (std::size_t b = 0; b < bounds.size(); ++b) {
      const auto [head, tail] = bounds[b];
      ASSERT_EQ(state::cut_actions(s, head, tail, followers[b]), cut(s.render_actions(), head, tail))
          << "history " << history << " shortened, cut " << head << "+" << tail;
    }
  }
}

// The history a log started over keeps within a bound: the whole history to the
// byte while it fits; past it the newest summary lines after the line for the
// steps left out, then fewer steps in full, then that line alone.
TEST(LoopStateTest, HistoryWithinABound) {
  state::State s;
  state::Summaries summaries;
  const auto within = [&](std::size_t most) {
    std::string out;
    state::append_actions_within(out, s, most, summaries);
    return out;
  };
  // The text for an empty history is given whole even with a bound of 0.
  EXPECT_EQ(within(0), "None yet.");
  for (std::uint64_t i = 1; i <= 20; ++i) {
    // Commands and outputs grow with the step, so every step has its own size and a slice taken at
    // the wrong step can't match by chance. The white space at the end of each output is there for
    // the trimming.
    s.actions.push_back(step_with(i, {state::CommandResult{"make " + std::string(i * 10, 'x'), 0, false, 0,
                                                           std::string(100 * i, 'o') + "\n \n"}}));
  }
  // The expected text is trimmed at its end because the bounded history is. Of the 20 steps, 1 to
  // 8 are summary lines and 9 to 20 are in full. Sizes from here on are bytes, not characters.
  const std::string whole(platform::text::trim_end_white_space(s.render_actions()));
  const std::size_t full = whole.size() - whole.find("\n## Step 9\n");  // the 12 steps in full
  // Works only for steps 1 to 8: a later step has no summary line, find returns npos and substr
  // throws.
  const auto from_line = [&](std::uint64_t step) {
    return whole.substr(whole.find("- Step " + std::to_string(step) + ": "));
  };
  const auto note = [](std::size_t n) { return "[\u2026 " + std::to_string(n) + " earlier steps left out \u2026]"; };
  // The size of step 8's summary line with its line break: the text from that line to the end,
  // less the 12 full steps.
  const std::size_t line_eight = from_line(8).size() - full;
  const std::size_t eleven = whole.size() - whole.find("\n## Step 10\n");

  struct Case {
    std::size_t most;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::size_t{1} << 20, whole},
      {whole.size(), whole},
      {whole.size() - 1, note(1) + "\n" + from_line(2)},
      {full + line_eight + 40, note(7) + "\n" + from_line(8)},
      {eleven + 40, note(9) + "\n" + whole.substr(whole.size() - eleven)},  // eleven in full, no line fits
      {40, note(20)},
      {0, note(20)},  // the line alone passes a bound too small for it
  };
  for (const Case& c : cases) {
    const std::string kept = within(c.most);
    EXPECT_EQ(kept, c.want) << c.most;
    // Below 40 the bound isn't checked, because the note is written even when it is longer than
    // the bound.
    if (c.most >= 40) EXPECT_LE(kept.size(), c.most);
  }

  // Twelve steps in full do not fit: the oldest of them is summarised instead, and
  // here every summary line fits in its room, so none is left out.
  const std::string fewer = within(full - 1);
  EXPECT_LE(fewer.size(), full - 1);
  EXPECT_TRUE(fewer.starts_with("- Step 1: why 1 \u2014 `make ")) << fewer;
  EXPECT_NE(fewer.find("\n- Step 9: why 9 \u2014 `make "), std::string::npos) << fewer;
  EXPECT_EQ(fewer.find("\n## Step 9\n"), std::string::npos);
  EXPECT_TRUE(fewer.ends_with(whole.substr(whole.size() - eleven)));
}

TEST(LoopStateTest, FilesInView) {
  state::State s;
  EXPECT_EQ(s.render_files(), "None. List paths in `view` to see files here.");
  // An empty file and a missing one must look different: the first gives a fence around a blank
  // line, nullopt gives a sentence and no fence. Line breaks at the end of a file are dropped
  // before the closing fence.
  s.files = {{"a.txt", "one\n\n"}, {"empty", ""}, {"gone", std::nullopt}};
  EXPECT_EQ(s.render_files(), "## a.txt\n\n```\none\n```\n\n## empty\n\n```\n\n```\n\n## gone\n\n(no such file)");
}

TEST(LoopStateTest, AcceptanceTestsText) {
  state::State s;
  const std::string unfrozen = s.render_tests("/tmp/acceptance");
  EXPECT_TRUE(unfrozen.starts_with("None frozen yet. Before you change the task's files, define the end conditions: "
                                   "write one bash test per requirement as /tmp/acceptance/<name>.sh."));
  EXPECT_TRUE(unfrozen.ends_with("accepts `finished` only when all of them pass.")) << unfrozen;
  // Only the names of these checks reach the text; their scripts are not shown.
  s.oracle = {state::Test{"oracle-a.sh", "", std::nullopt}, state::Test{"oracle-b.sh", "", std::nullopt}};
  EXPECT_TRUE(s.render_tests("/tmp/acceptance")
                  .ends_with("all of them pass. A separate session has already written independent checks from the "
                             "task's statement alone, before any solution existed; they are frozen with your tests "
                             "and must pass too: oracle-a.sh, oracle-b.sh."));

  s.frozen_at = 4;
  s.tests = {state::Test{"ok.sh", "exit 0", true}, state::Test{"slow.sh", "sleep 100\r\nexit 0\n", true},
             state::Test{"bad.sh", "echo no\nexit 1", false}, state::Test{"new.sh", "x", std::nullopt}};
  // new.sh has no result yet, so it gets no section and isn't named as failing, though it counts
  // in the total. slow.sh ended with exit code 0 but timed out, and that makes it a failure. The
  // summary is thus 1 of 4 with two names; the two oracle checks are not in the 4.
  s.test_results = {state::CommandResult{"ok.sh", 0, false, 0.1, ""},
                    state::CommandResult{"slow.sh", 0, true, 20.4, "waited   \n"},
                    state::CommandResult{"bad.sh", 1, false, 0.1, "no"}};
  s.dropped = {state::Dropped{state::Test{"wrong.sh", "", true}, 3, 0.875, "r"}};
  const std::string text = s.render_tests("/tmp/acceptance");
  EXPECT_TRUE(text.starts_with("Frozen at step 4. The host runs its own copies after every step, so editing "
                               "/tmp/acceptance changes nothing"));
  // Failing tests bring their script, with numbered lines and \r removed, and their trimmed
  // output; a passing one is a heading only. The dropped test comes first, with 0.875 shown as
  // 0.88.
  const std::string body = text.substr(text.find("\n\n## wrong.sh"));
  EXPECT_EQ(body, "\n\n## wrong.sh: dropped at step 3 (Orwick: 0.88 that it's wrong)\n"
                  "\n## ok.sh: pass (it already passed when frozen)\n"
                  "\n## slow.sh: FAIL: timed out after 20 s (it already passed when frozen)\n"
                  "\nThe frozen script:\n\n```\n  1  sleep 100\n  2  exit 0\n```\n\nIts output:\n\n```\nwaited\n```\n"
                  "\n## bad.sh: FAIL\n"
                  "\nThe frozen script:\n\n```\n  1  echo no\n  2  exit 1\n```\n\nIts output:\n\n```\nno\n```\n");
  // Six tests, four results: the total names the tests, the passes count the results.
  EXPECT_EQ(s.tests_summary(), "1 of 4 acceptance tests pass; failing: slow.sh, bad.sh");
  // Tests without a result raise the total to 5 but name no failure. A state with no tests gives
  // nullopt, not "0 of 0".
  s.tests.push_back(state::Test{"x.sh", "", std::nullopt});
  s.test_results = {state::CommandResult{"ok.sh", 0, false, 0, ""}};
  EXPECT_EQ(s.tests_summary(), "1 of 5 acceptance tests pass");
  EXPECT_EQ(state::State{}.tests_summary(), std::nullopt);
}

TEST(LoopStateTest, RecordsAsJson) {
  state::State s;
  s.environment = "env";
  s.task = "task";
  // JSON has no NaN, so these seconds are written as null, the same as the absent exit code.
  s.actions = {step_with(1, {state::CommandResult{"ls", std::nullopt, false, NAN, "x"}}, {"pwd"})};
  s.steering = {{2, "hurry"}};
  s.files = {{"a", "b"}, {"c", std::nullopt}};
  s.tests = {state::Test{"t.sh", "exit 0", std::nullopt}};
  s.knowledge = {state::Kept{"k", "method", "T", "S", "me", "admitted", "sha256:0", 0.5}};
  s.dropped = {state::Dropped{state::Test{"d.sh", "s", false}, 2, 0.75, "r"}};
  // Comparing the compact text also fixes the order of the keys. Steering and files are pairs
  // written as two-element arrays, and empty lists are written as [], not left out.
  EXPECT_EQ(platform::json::compact(state::to_json(s)),
            R"({"environment":"env","task":"task","actions":[{"step":1,"rationale":"why 1","results":[{"command":"ls",)"
            R"("exit":null,"timed_out":false,"seconds":null,"output":"x"}],"skipped":["pwd"]}],"notes":[],)"
            R"("steering":[[2,"hurry"]],"files":[["a","b"],["c",null]],"tests":[{"name":"t.sh","script":"exit 0",)"
            R"("passed_at_freeze":null}],"frozen_at":null,"test_results":[],"knowledge":[{"id":"k","kind":"method",)"
            R"("title":"T","summary":"S","author":"me","status":"admitted","digest":"sha256:0","relevance":0.5}],)"
            R"("expanded":[],"dropped":[{"test":{"name":"d.sh","script":"s","passed_at_freeze":false},"step":2,)"
            R"("wrong":0.75,"rationale":"r"}],"oracle":[]})");
}

}  // namespace loop_state_tests
}  // namespace pellumbrix_loop_test
