// The terminal printer: one table of events and the lines they give, colour on and
// off, outside text escaped, and the retrieval summary.
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pellumbrix/show.h"
#include "support/env.h"

namespace show_terminal_tests {

namespace run = pellumbrix_loop::run;
namespace models = pellumbrix_loop::models;
using pellumbrix::show::Terminal;

// Builds a judgment that always took 1250 ms and by default cost $0.00012. The time is 1.25 s
// exactly, a tie at one decimal, and the expected step line reads it as "1.2 s", so a printer that
// rounds ties upward would fail here.
models::Judgment judgment(models::Answers answers, std::optional<double> usd = 0.00012) {
  models::Judgment j;
  j.answers = std::move(answers);
  j.usd = usd;
  j.milliseconds = 1250;
  return j;
}

// The run time is fixed at 2.0 s, so each command line in the table ends with "2.0 s". An empty
// `exit` is told apart by `timed_out`: with the flag set the line reads "timed out", without it
// "killed".
pellumbrix_loop::state::CommandResult result(std::string command, std::optional<int> exit, std::string output = {},
                                             bool timed_out = false) {
  return {std::move(command), exit, timed_out, 2.0, std::move(output)};
}

TEST(Terminal, EventLines) {
  Terminal plain;
  models::Generated parsed;
  parsed.model = "m1";
  parsed.prompt_tokens = 100;
  parsed.completion_tokens = 20;
  parsed.usd = 0.5;
  parsed.milliseconds = 3400;
  models::NextAction action;
  // The rationale carries a raw escape and a bell, the bytes of a sequence that sets a terminal's
  // title. The expected line has them as the visible text \x1b and \x07, so the model's words
  // cannot act on the terminal.
  action.rationale = "fix it\x1b]0;title\x07";
  action.view = {"a.py", "b.py"};
  action.finished = true;
  parsed.action = action;
  // Copied after the action is set, so it differs from `parsed` in just two ways: the action is
  // now an error, and the price is gone. Its line therefore keeps the tokens and the time, but
  // reads "cost unknown" and gives the reason in place of the why, view and finished lines.
  models::Generated unusable = parsed;
  unusable.action = std::unexpected(std::string("no JSON"));
  unusable.usd.reset();

  // No embedding cost is set, so the closing line says "embeddings cost unknown". The model's and
  // the known sum are printed with four decimals, 0.12345 as $0.1235, while the Orwick sum has
  // five, 0.001 as $0.00100.
  run::Outcome outcome;
  outcome.ending = run::Ending::bad_replies("three in a row");
  outcome.steps = 7;
  outcome.model_usd = 0.12345;
  outcome.orwick_usd = 0.001;
  outcome.known_usd = 0.2;
  outcome.cost_unknown = {run::UnknownCost{"step 1", "why", 0, std::nullopt}};
  outcome.knowledge_assisted = true;
  run::Outcome zero_embeddings;
  // A cost of exactly 0 is not the same as none: with 0 the embeddings part is left out of the
  // closing line. The model and Orwick costs stay unset and still read "cost unknown".
  zero_embeddings.embedding_usd = 0;
  zero_embeddings.ending = run::Ending::no_capacity(std::nullopt);
  // Counts of one take the singular.
  run::Outcome one_step = zero_embeddings;
  one_step.ending = run::Ending::of(run::Ending::Kind::SpendLimit);
  one_step.steps = 1;

  pellumbrix_loop::gate::Checked checked;
  checked.check = "requirements";
  checked.refused = true;
  // The expected line names "a 0.70" and not "b 0.20": a gate's line is shorter than a judgment's
  // own line, which lists all its answers.
  checked.judgments = {judgment({{"a", 0.7}, {"b", 0.2}})};
  checked.detail = {"needs a test for x"};

  struct Case {
    run::Event::Value event;
    std::string text;
  };
  // The first `ls` case has nine lines with text, a to i, and two blank ones. The blank ones are
  // dropped, four are shown and the rest counted, so 9 - 4 gives "5 more lines". The next case has
  // five lines and keeps the plural in "1 more lines". Steps, by contrast, take the singular for
  // one.
  const std::vector<Case> cases = {
      {run::Event::Judged{3, judgment({{"done", 0.87}, {"stuck", 0.1}})},
       "[01:05] step 3 · orwick done 0.87 · stuck 0.10 · 1.2 s · $0.00012\n"},
      {run::Event::Generated{2, 5000, parsed},
       "[01:05] step 2 · m1 prompt 5000 chars · 100 in, 20 out · 3.4 s · $0.50000\n"
       "        why: fix it\\x1b]0;title\\x07\n        view: a.py, b.py\n        finished\n"},
      {run::Event::Generated{2, 10, unusable},
       "[01:05] step 2 · m1 prompt 10 chars · 100 in, 20 out · 3.4 s · cost unknown · unusable reply: no JSON\n"},
      {run::Event::Ran{1, result("ls", 0, "a\n\n  \nb\nc\nd\ne\nf\ng\nh\ni\n")},
       "[01:05] $ ls · exit 0 · 2.0 s\n        a\n        b\n        c\n        d\n        … 5 more lines\n"},
      {run::Event::Ran{1, result("ls", 0, "a\nb\nc\nd\ne\n")},
       "[01:05] $ ls · exit 0 · 2.0 s\n        a\n        b\n        c\n        d\n        … 1 more lines\n"},
      {run::Event::Ran{1, result("false", 1)}, "[01:05] $ false · exit 1 · 2.0 s\n"},
      {run::Event::Ran{1, result("sleep 9", std::nullopt, "", true)}, "[01:05] $ sleep 9 · timed out · 2.0 s\n"},
      {run::Event::Ran{1, result("kill", std::nullopt)}, "[01:05] $ kill · killed · 2.0 s\n"},
      {run::Event::Ran{1, result("printf", 0, "\x1b[2Jgone\r\n")},
       "[01:05] $ printf · exit 0 · 2.0 s\n        \\x1b[2Jgone\n"},
      {run::Event::Assessed{judgment({{"hard", 0.2}}), false},
       "[01:05] orwick task check hard 0.20 · $0.00012 · the default model does every step\n"},
      {run::Event::Disputed{4, judgment({}), {"t1.sh", "t2.sh"}},
       "[01:05] step 4 · orwick checks the failing tests  · $0.00012 · dropped as wrong: t1.sh, t2.sh\n"},
      {run::Event::Covered{4, judgment({{"c", 0.5}}), true},
       "[01:05] step 4 · orwick checks test coverage c 0.50 · $0.00012 · some requirement has no test: add tests\n"},
      {run::Event::Conformed{4, judgment({{"x", 0.1}}), {}},
       "[01:05] step 4 · orwick checks the code against the knowledge base x 0.10 · $0.00012 · no contradiction\n"},
      {run::Event::Tested{5, true, {result("t1.sh", 0), result("t2.sh", std::nullopt)}},
       "[01:05] step 5 · froze 2 acceptance tests 1 of 2 pass · failing: t2.sh\n"},
      {run::Event::Gated{6, checked},
       "[01:05] step 6 · requirements check before ending sent back · a 0.70\n        needs a test for x\n"},
      {run::Event::Oracle{pellumbrix_loop::gate::OracleReport{3, {}, {}, {"k.sh"}, std::string("the time")}},
       "[01:05] oracle 3 steps · kept k.sh · dropped as already passing none · stopped by the time\n"},
      {run::Event::Ended{outcome},
       "[01:05] loop ended: unusable replies (three in a row) · 7 steps · model $0.1235 · orwick $0.00100 · "
       "embeddings cost unknown · 1 call of unknown cost, at least $0.2000 known · knowledge-assisted\n"},
      {run::Event::Oracle{pellumbrix_loop::gate::OracleReport{1, {}, {}, {}, std::nullopt}},
       "[01:05] oracle 1 step · kept none · dropped as already passing none\n"},
      {run::Event::Ended{one_step},
       "[01:05] loop ended: the spend limit · 1 step · model cost unknown · orwick cost unknown\n"},
      {run::Event::Ended{zero_embeddings},
       "[01:05] loop ended: no admitted provider had capacity · 0 steps · model cost unknown · orwick cost unknown\n"},
  };
  // One printer serves all cases at 65.2 s, which the clock shows as 01:05, so a case must not
  // depend on the one before it.
  for (const auto& c : cases) {
    EXPECT_EQ(plain.render(run::Event{c.event}, 65.2), c.text);
  }
}

TEST(Terminal, PaintsOnlyWithColour) {
  Terminal colour;
  colour.color = true;
  // Colour is set by hand here, so this part does not depend on where the test's output goes. Each
  // painted piece closes with its own reset, which keeps a style from running into the next piece.
  EXPECT_EQ(colour.render(run::Event{run::Event::Ran{1, result("ls", 0)}}, 0),
            "\x1b[2m[00:00]\x1b[0m \x1b[1;32m$\x1b[0m ls · \x1b[32mexit 0\x1b[0m · 2.0 s\n");
  EXPECT_EQ(Terminal().paint("1;31", "x"), "x");

  // NO_COLOR, even empty, and a redirected output turn colour off; a terminal turns it on.
  int primary = -1;
  // `Terminal::standard` judges the real standard output, so a pseudo-terminal takes the place of
  // descriptor 1 for the two readings. Without it, a test run with redirected output would find
  // colour off in both.
  int secondary = -1;
  ASSERT_EQ(::openpty(&primary, &secondary, nullptr, nullptr, nullptr), 0);
  // Keeps the real output so it can be put back before the checks. A failure message would
  // otherwise go to the pseudo-terminal, which nobody reads.
  const int saved = ::dup(1);
  ::dup2(secondary, 1);
  // Both start at the opposite of what is expected, so a reading that did not happen fails the
  // test.
  bool on_terminal = false;
  bool with_no_color = true;
  {
    // The first reading needs NO_COLOR absent, whatever the person running the tests has set. The
    // guard's scope closes before descriptor 1 is restored.
    test_support::EnvGuard env("NO_COLOR", nullptr);
    on_terminal = Terminal::standard().color;
    // Set but empty, which must count as set. Descriptor 1 is still the terminal, so NO_COLOR
    // alone can be what turns colour off.
    env.set("NO_COLOR", "");
    with_no_color = Terminal::standard().color;
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(primary);
  ::close(secondary);
  EXPECT_TRUE(on_terminal);
  EXPECT_FALSE(with_no_color);
}

TEST(Terminal, RetrievalLine) {
  run::Retrieval r;
  r.candidates.resize(3);
  // The line shows one sum for both costs: 0.001 + 0.0002 is $0.00120.
  r.orwick_usd = 0.001;
  r.embedding_usd = 0.0002;
  EXPECT_EQ(pellumbrix::show::retrieval_line(r), "3 candidates by words and embeddings · none kept · $0.00120");
  pellumbrix_loop::state::Kept kept;
  kept.id = "tool.x";
  kept.relevance = 0.91;
  r.kept = {kept};
  // An expanded entry pairs an id with a digest, and the line shows the id alone. A reason in
  // `lexical_only` changes "by words and embeddings" to "by words alone", but the reason itself is
  // not printed.
  r.expanded = {{"tool.x", "sha256:1"}};
  r.lexical_only = "no key";
  EXPECT_EQ(pellumbrix::show::retrieval_line(r),
            "3 candidates by words alone · kept tool.x 0.91 · in full: tool.x · $0.00120");
  // These settings pile up on the earlier ones, so the line also shows which wins: "reused"
  // replaces the way of searching, and the error replaces the kept entries although `kept` still
  // holds one. One missing cost makes the whole sum unknown, even with `orwick_usd` still at
  // 0.001.
  r.cached = true;
  r.error = "down";
  r.embedding_usd.reset();
  EXPECT_EQ(pellumbrix::show::retrieval_line(r),
            "3 candidates (unchanged query, reused) · no Orwick answers: down · in full: tool.x · cost unknown");
}

}  // namespace show_terminal_tests
