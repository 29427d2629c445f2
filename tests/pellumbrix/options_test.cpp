// The benchmark run's command line: defaults, every refusal message, and the number
// and value rules, with HOME at a temporary folder holding the trust file.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orwick_hosted/addresses.h"
#include "pellumbrix/options.h"
#include "platform/text.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

using pellumbrix::Options;
using pellumbrix_loop::run::Route;

// Points HOME at an empty temporary folder, because parsing starts by reading the trust file below
// it. Without this the results would depend on the trust settings of whoever runs the tests.
class OptionsTest : public testing::Test {
 protected:
  test_support::TempDir home;
  // Declared after home because it takes that folder's path. Members are destroyed in reverse
  // order, so the guard ends while the folder object still exists.
  test_support::EnvGuard env{"HOME", home.path().c_str()};

  // Lets a test write its arguments as a braced list. The list holds only the arguments, without a
  // program name in front.
  static std::expected<Options, std::string> parse(std::vector<std::string> args) { return pellumbrix::parse(args); }
};

// Gives nothing but a task, so every other value checked here is a default. Changing a default
// means changing this test and the usage text with it.
TEST_F(OptionsTest, DefaultsMatchTheUsageText) {
  const auto o = parse({"hello-world"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->task, "hello-world");
  EXPECT_EQ(o->model, "gpt-6.1-sol");
  EXPECT_EQ(o->provider, "codex");
  EXPECT_EQ(o->strong_model, "gpt-6-sol");
  EXPECT_EQ(o->prompt, "Solve this task.");
  EXPECT_EQ(o->kb, "on");
  EXPECT_EQ(o->effort, "medium");
  // No trust file exists in the temporary home, so the trust settings are those of an empty
  // TrustConfig.
  EXPECT_EQ(o->kb_trust, knowledge::remote::TrustConfig{});
  EXPECT_FALSE(o->keep || o->check_grading || o->kb_lexical);
  const auto& l = o->limits;
  // Empty means that no step limit was given, which is stored differently from the largest number
  // that "inf" produces.
  EXPECT_EQ(l.max_steps, std::nullopt);
  // The option is given in minutes but the limit is kept in seconds: 3600 is one hour.
  EXPECT_EQ(l.max_seconds, 3600u);
  EXPECT_EQ(l.max_usd, 1.0);
  EXPECT_EQ(l.command_seconds, 300u);
  EXPECT_EQ(l.test_seconds, 60u);
  EXPECT_TRUE(l.acceptance);
  EXPECT_EQ(l.route, Route::Never);
  EXPECT_EQ(l.max_bad_replies, 3u);
  EXPECT_EQ(l.max_idle_replies, 3u);
  EXPECT_EQ(l.max_refused_finishes, 3u);
  EXPECT_EQ(l.green_nudge, 3u);
  EXPECT_EQ(l.green_stop, 6u);
  EXPECT_EQ(l.strong_steps, 8u);
  EXPECT_EQ(l.gates, pellumbrix_loop::gate::Gates{});
  EXPECT_EQ(l.stuck_steps, std::nullopt);
  EXPECT_EQ(l.checks_stop, std::nullopt);
}

// The usage sends a user the right way: decisions go to the maker's service without
// a key, and a task is a folder's name in the folder PELLUMBRIX_TASKS names.
TEST(OptionsUsage, SaysWhereDecisionsGoAndWhereTasksComeFrom) {
  const std::string usage(pellumbrix::usage());
  // The line breaks inside these pieces belong to the match, so wrapping the usage differently
  // fails here even when the words stay the same. The service address comes from its constant,
  // which keeps the usage in step with the address in the code.
  for (const std::string_view part :
       {std::string_view("Orwick's decisions go to the maker's decision\nservice ("),
        orwick_hosted::maker_decisions_api, std::string_view("VELQUARINE_DECISIONS_URL) with or\nwithout a key"),
        std::string_view("PELLUMBRIX_TASKS\nnames that folder"), std::string_view("scripts/podman-docker")}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  // Guards against the usage saying again that Orwick needs something, which would contradict the
  // statement that decisions work without a key.
  EXPECT_EQ(usage.find("Orwick needs"), std::string::npos);
}

// Compares whole messages, since users see them as they are. An empty command line is refused with
// the bare usage; an unknown option puts its message both before and after the usage, where it is
// still visible at the end of a long text.
TEST_F(OptionsTest, RefusalsGiveTheirExactTexts) {
  const std::string usage(pellumbrix::usage());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The rows " 1" and "0x10" matter because C's strtod would accept both, skipping the blank and
  // reading hexadecimal; here a number must be plain decimal text. The name of 201 characters is
  // one longer than the 200 that ValuesFlagsAndOrder accepts.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"--version", "x"}, "unknown option --version\n\n" + usage + "\n\npellumbrix: unknown option --version"},
      {{"--"}, "unknown option --\n\n" + usage + "\n\npellumbrix: unknown option --"},
      {{"a", "b"}, "one task at a time: a names the task, and b is an extra word"},
      {{"t", "--model"}, "--model needs a value"},
      {{"t", "--max-steps", "ten"}, "--max-steps wants a number, not ten"},
      {{"t", "--max-usd", " 1"}, "--max-usd wants a number, not  1"},
      {{"t", "--max-usd", "0x10"}, "--max-usd wants a number, not 0x10"},
      {{"t", "--provider", "gemini"}, "--provider wants codex, openrouter, door, vertex, claude, or local, not gemini"},
      {{"t", "--route", "sometimes"}, "--route wants auto, always, or never, not sometimes"},
      {{"t", "--kb", "maybe"}, "--kb wants on, off, or candidates, not maybe"},
      {{"t", "--kb-trust", "some"}, "--kb-trust wants own, listed, or all, not some"},
      {{"t", "--kb-embeddings", "openai"}, "--kb-embeddings wants vertex or gateway, not openai"},
      // An outside network (podman's own is "podman") would join another project's.
      {{"t", "--network", "podman"}, "--network wants bridge, none, or host, not podman"},
      {{"t", "--network", "default"}, "--network wants bridge, none, or host, not default"},
      {{"t", "--container-name", ""}, "--container-name requires a bounded alphanumeric name"},
      {{"t", "--container-name", "."}, "--container-name requires a bounded alphanumeric name"},
      {{"t", "--container-name", std::string(201, 'a')}, "--container-name requires a bounded alphanumeric name"},
      // The first failing argument ends the parse.
      {{"t", "--kb", "x", "--route", "y"}, "--kb wants on, off, or candidates, not x"},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args);
    // Fatal on purpose: reading error() from a result that holds options is undefined behaviour,
    // so the test must stop before the next line.
    ASSERT_FALSE(o) << testing::PrintToString(c.args);
    EXPECT_EQ(o.error(), c.error) << testing::PrintToString(c.args);
  }
  // A help word asks for the usage wherever it stands as a word of its own; help
  // alone is that word too, and only a value otherwise.
  for (const auto& args : std::vector<std::vector<std::string>>{{"t", "-h"}, {"--help", "t"}, {"help"}}) {
    // Of these three, "help" works without dashes only because it is the sole argument; -h and
    // --help work before or after a task.
    const auto o = parse(args);
    ASSERT_TRUE(o) << testing::PrintToString(args);
    EXPECT_TRUE(o->help) << testing::PrintToString(args);
  }
  // An option that takes a value takes the next word whatever it looks like, so --help becomes the
  // prompt here and is not seen as a request.
  const auto prompt = parse({"t", "--prompt", "--help"});
  ASSERT_TRUE(prompt);
  EXPECT_FALSE(prompt->help);
  EXPECT_EQ(prompt->prompt, "--help");
  // With other arguments beside it, the bare word is an ordinary task name, so a task folder
  // called help can still be run.
  const auto task = parse({"help", "--kb", "off"});
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->help);
  EXPECT_EQ(task->task, "help");
}

// Every value that would switch a limit off, or that no run can meet, is refused
// where it is read, naming the option and what it takes.
TEST_F(OptionsTest, LimitsThatSwitchThemselvesOffAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // This piece and the one for seconds start with a space because the option's name goes in front
  // of them; the others already contain their option. The refused value is added at the end
  // exactly as it was typed, so "NaN" and "nan" stay different.
  const std::string steps = " wants a number of steps, 1 or more, not ";
  const std::string minutes = "--max-minutes wants a finite number of minutes, one second (1/60) or more, not ";
  const std::string usd = "--max-usd wants a finite number of dollars above 0, not ";
  const std::string seconds = " wants a finite number of seconds, 1 or more, not ";
  const std::string doubt = "--doubt-threshold wants a probability from 0 to 1, not ";
  const std::string rounds = "--adversarial wants a finite number of rounds, 0 or more, not ";
  const std::string share = "--budget-fraction wants a share of the limits above 0 and at most 1, not ";
  const std::string oracle = "--oracle-steps wants a finite number of steps, 1 or more, not ";
  // Some refusals follow from rounding down: 0.9 steps would become 0, and 0.01 minutes is 0.6
  // seconds, less than the one second required. NaN needs a row for each kind of limit because it
  // compares false with everything, so a test written only as "too small" or "too large" would let
  // it through. The effort rows show that it is judged after all arguments are read: "max" is
  // refused for a local provider that is named after it.
  const std::vector<Case> cases = {
      {{"t", "--max-steps", "-3"}, "--max-steps" + steps + "-3"},
      {{"t", "--max-steps", "nan"}, "--max-steps" + steps + "nan"},
      {{"t", "--max-steps", "0"}, "--max-steps" + steps + "0"},
      {{"t", "--max-steps", "0.9"}, "--max-steps" + steps + "0.9"},
      {{"t", "--max-steps", "-Infinity"}, "--max-steps" + steps + "-Infinity"},
      {{"t", "--max-minutes", "0"}, minutes + "0"},
      {{"t", "--max-minutes", "0.01"}, minutes + "0.01"},
      {{"t", "--max-minutes", "-1"}, minutes + "-1"},
      {{"t", "--max-minutes", "NaN"}, minutes + "NaN"},
      {{"t", "--max-minutes", "inf"}, minutes + "inf"},
      {{"t", "--max-usd", "nan"}, usd + "nan"},
      {{"t", "--max-usd", "-1"}, usd + "-1"},
      {{"t", "--max-usd", "0"}, usd + "0"},
      {{"t", "--max-usd", "-0"}, usd + "-0"},
      {{"t", "--max-usd", "Infinity"}, usd + "Infinity"},
      {{"t", "--command-seconds", "0"}, "--command-seconds" + seconds + "0"},
      {{"t", "--command-seconds", "-5"}, "--command-seconds" + seconds + "-5"},
      {{"t", "--command-seconds", "inf"}, "--command-seconds" + seconds + "inf"},
      {{"t", "--test-seconds", "0"}, "--test-seconds" + seconds + "0"},
      {{"t", "--test-seconds", "nan"}, "--test-seconds" + seconds + "nan"},
      {{"t", "--doubt-threshold", "7"}, doubt + "7"},
      {{"t", "--doubt-threshold", "-0.1"}, doubt + "-0.1"},
      {{"t", "--doubt-threshold", "nan"}, doubt + "nan"},
      {{"t", "--doubt-threshold", "inf"}, doubt + "inf"},
      {{"t", "--adversarial", "-1"}, rounds + "-1"},
      {{"t", "--adversarial", "nan"}, rounds + "nan"},
      {{"t", "--adversarial", "inf"}, rounds + "inf"},
      {{"t", "--budget-fraction", "-2"}, share + "-2"},
      {{"t", "--budget-fraction", "0"}, share + "0"},
      {{"t", "--budget-fraction", "1.5"}, share + "1.5"},
      {{"t", "--budget-fraction", "nan"}, share + "nan"},
      {{"t", "--oracle-steps", "0"}, oracle + "0"},
      {{"t", "--oracle-steps", "-8"}, oracle + "-8"},
      {{"t", "--oracle-steps", "inf"}, oracle + "inf"},
      // A word is still not a number.
      {{"t", "--max-usd", "lots"}, "--max-usd wants a number, not lots"},
      // The effort is checked against the provider, wherever either stands.
      {{"t", "--effort", "ultra"}, "--effort wants low, medium, high, or default with --provider codex, not ultra"},
      {{"t", "--effort", "xhigh"}, "--effort wants low, medium, high, or default with --provider codex, not xhigh"},
      {{"t", "--effort", "max", "--provider", "local"},
       "--effort wants low, medium, high, or default with --provider local, not max"},
      {{"t", "--provider", "claude", "--effort", "huge"},
       "--effort wants low, medium, high, xhigh, max, or default with --provider claude, not huge"},
      {{"t", "--effort", "High"}, "--effort wants low, medium, high, or default with --provider codex, not High"},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args);
    ASSERT_FALSE(o) << testing::PrintToString(c.args);
    EXPECT_EQ(o.error(), c.error) << testing::PrintToString(c.args);
  }
}

// The accepted side of the limits refused above: values at or near the end of a range, and what is
// stored after fractions are dropped.
TEST_F(OptionsTest, EdgeValuesThatKeepTheirLimitsAreRead) {
  // The largest count that fits, used for any number of steps that is too big to store.
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The text as typed and the step count it must give. Fractions are cut off, so "7.9" gives 7,
  // and "1e30" is far above the 64-bit maximum of about 1.8e19, so it stops at that maximum
  // instead of wrapping round.
  struct Count {
    std::string value;
    std::uint64_t steps;
  };
  // "inf" lifts the step limit, as leaving it out does.
  for (const auto& c :
       std::vector<Count>{{"1", 1}, {"1e3", 1000}, {"7.9", 7}, {"+2", 2}, {"inf", max}, {"1e30", max}}) {
    const auto o = parse({"t", "--max-steps", c.value});
    ASSERT_TRUE(o) << c.value << ": " << o.error();
    EXPECT_EQ(o->limits.max_steps, c.steps) << c.value;
  }
  const auto o =
      parse({"t", "--max-minutes", "1.5", "--max-usd", "1e-9", "--doubt-threshold", "1e-1", "--budget-fraction", "1",
             "--adversarial", "2.9", "--oracle-steps", "1", "--command-seconds", "1", "--test-seconds", "1.9"});
  ASSERT_TRUE(o) << o.error();
  // 1.5 minutes times 60 is 90 seconds.
  EXPECT_EQ(o->limits.max_seconds, 90u);
  // Compared exactly, not within a tolerance: the text must be read to the same double as the
  // literal.
  EXPECT_EQ(o->limits.max_usd, 1e-9);
  EXPECT_EQ(o->limits.gates.doubt, 0.1);
  EXPECT_EQ(o->limits.gates.budget_fraction, 1.0);
  // 2.9 rounds are cut to 2, just as 1.9 test seconds are cut to 1 below.
  EXPECT_EQ(o->limits.gates.adversarial, 2u);
  EXPECT_EQ(o->limits.gates.oracle_steps, 1u);
  EXPECT_EQ(o->limits.command_seconds, 1u);
  EXPECT_EQ(o->limits.test_seconds, 1u);

  // The ends of each range: one second of time, no adversarial round, certain doubt.
  const auto ends = parse({"t", "--max-minutes", "0.02", "--doubt-threshold", "0", "--adversarial", "-0",
                           "--budget-fraction", "1e-3", "--max-usd", "1e300"});
  ASSERT_TRUE(ends) << ends.error();
  // 0.02 minutes is 1.2 seconds, which is cut to 1. Anything shorter than 1/60 of a minute is
  // refused instead of being raised to one second.
  EXPECT_EQ(ends->limits.max_seconds, 1u);
  EXPECT_EQ(ends->limits.gates.doubt, 0.0);
  // Negative zero is accepted here because 0 rounds is in range. The same text is refused for
  // --max-usd, which must be above 0.
  EXPECT_EQ(ends->limits.gates.adversarial, 0u);
  EXPECT_EQ(ends->limits.gates.budget_fraction, 1e-3);
  // Very large but finite, so it is kept; only an infinite amount is refused.
  EXPECT_EQ(ends->limits.max_usd, 1e300);
  // value() throws if the parse was refused, and GoogleTest reports that as a failure of this
  // test.
  EXPECT_EQ(parse({"t", "--doubt-threshold", "1"}).value().limits.gates.doubt, 1.0);

  // Options after the task and the effort they must leave. The word "default" gives an empty
  // effort, while leaving the option out gives "medium", so the two are not the same. "xhigh" and
  // "max" pass only with claude in these rows.
  struct Effort {
    std::vector<std::string> args;
    std::optional<std::string> effort;
  };
  for (const auto& c : std::vector<Effort>{{{"--effort", "low"}, "low"},
                                           {{"--effort", "high", "--provider", "openrouter"}, "high"},
                                           {{"--effort", "default", "--provider", "vertex"}, std::nullopt},
                                           {{"--effort", "xhigh", "--provider", "claude"}, "xhigh"},
                                           {{"--provider", "claude", "--effort", "max"}, "max"},
                                           {{"--provider", "door"}, "medium"}}) {
    std::vector<std::string> args{"t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto e = parse(args);
    ASSERT_TRUE(e) << testing::PrintToString(c.args) << ": " << e.error();
    EXPECT_EQ(e->effort, c.effort) << testing::PrintToString(c.args);
  }
}

// A number of minutes written in its shortest decimal form names its seconds exactly:
// a study hands each trial its limit this way, for any whole second up to a day.
TEST_F(OptionsTest, DecimalMinutesNameTheirSecondsExactly) {
  // Tries every whole second of a day, since most of them have no exact value in minutes: 1 second
  // is 0.01666... of a minute. A few samples could miss the ones that land on the wrong side of a
  // whole second.
  for (std::uint64_t seconds = 1; seconds <= 86'400; ++seconds) {
    const std::string minutes = platform::text::positional_float(static_cast<double>(seconds) / 60.0);
    const auto o = parse({"t", "--max-minutes", minutes});
    ASSERT_TRUE(o) << minutes << ": " << o.error();
    // Fatal, so a broken conversion stops at its first wrong second and does not print up to
    // 86,400 failures.
    ASSERT_EQ(o->limits.max_seconds, seconds) << minutes;
  }
  // In doubles 2.05 * 60 comes out slightly below 123, so cutting the product off directly would
  // give 122. The conversion has to allow for that error.
  EXPECT_EQ(parse({"t", "--max-minutes", "2.05"}).value().limits.max_seconds, 123u);
  // 0.99 minutes is 59.4 seconds and gives 59, so allowing for the error above must not turn into
  // rounding up.
  EXPECT_EQ(parse({"t", "--max-minutes", "0.99"}).value().limits.max_seconds, 59u);
}

// Puts many options on one line to show how words are divided between options, their values and
// the task, and that later options do not disturb earlier ones.
TEST_F(OptionsTest, ValuesFlagsAndOrder) {
  // Exactly the longest container name that is accepted; one character more is refused.
  const std::string longest(200, 'x');
  // The first words carry the main point: --prompt takes --keep as its text, which leaves -x as
  // the first free word and so the task. In the same way --run-dir takes "--r". --model is given
  // twice to show which one counts.
  const auto o = parse({"--prompt",
                        "--keep",
                        "-x",
                        "--model",
                        "a",
                        "--model",
                        "b",
                        "--effort",
                        "default",
                        "--route",
                        "auto",
                        "--provider",
                        "vertex",
                        "--no-acceptance",
                        "--gate-requirements",
                        "--gate-target",
                        "--gate-credible",
                        "--oracle",
                        "--kb-lexical",
                        "--check-grading",
                        "--kb-embeddings",
                        "gateway",
                        "--container-name",
                        longest,
                        "--run-dir",
                        "--r",
                        "--network",
                        "none",
                        "--kb",
                        "candidates",
                        "--kb-cache",
                        "c",
                        "--kb-key-file",
                        "k"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->prompt, "--keep");
  // The word --keep was used up as the prompt, so it must not set the flag as well.
  EXPECT_FALSE(o->keep);
  // A single dash does not make an unknown option: -x is taken as a task name, whereas unknown
  // words with two dashes are refused.
  EXPECT_EQ(o->task, "-x");
  // The last of two values for the same option wins, without an error.
  EXPECT_EQ(o->model, "b");
  // "default" clears the effort instead of storing the word.
  EXPECT_EQ(o->effort, std::nullopt);
  EXPECT_EQ(o->limits.route, Route::Auto);
  EXPECT_EQ(o->provider, "vertex");
  EXPECT_FALSE(o->limits.acceptance);
  // Each of these four gates has a flag of its own, and giving one does not replace another.
  EXPECT_TRUE(o->limits.gates.requirements && o->limits.gates.target && o->limits.gates.credible &&
              o->limits.gates.oracle);
  EXPECT_TRUE(o->kb_lexical && o->check_grading);
  EXPECT_EQ(o->kb_embeddings, "gateway");
  EXPECT_EQ(o->container_name, longest);
  EXPECT_EQ(o->run_dir, "--r");
  EXPECT_EQ(o->network, "none");
  EXPECT_EQ(o->kb, "candidates");
  EXPECT_EQ(o->kb_cache, "c");
  EXPECT_EQ(o->kb_key_file, "k");
  // A dash alone is a plain word too, so it names a task.
  const auto single_dash = parse({"-"});
  ASSERT_TRUE(single_dash);
  EXPECT_EQ(single_dash->task, "-");
}

// Rewrites the trust file between parses, which works because each parse reads it afresh from
// HOME.
TEST_F(OptionsTest, TrustFileGivesTheDefaultAndOnlyTheModeIsOverridden) {
  const std::string author(64, 'a');
  home.write(".velquarine/knowledge/trust.json", R"({"mode": "all", "authors": [")" + author + R"("]})");
  const auto from_file = parse({"t"});
  ASSERT_TRUE(from_file) << from_file.error();
  // No --kb-trust is given, so the mode comes from the file and not from the built-in default.
  EXPECT_EQ(from_file->kb_trust.mode, knowledge::remote::Trust::All);
  const auto listed = parse({"t", "--kb-trust", "listed"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->kb_trust.mode, knowledge::remote::Trust::Listed);
  // The option replaces only the mode. The author list from the file has to survive, or "listed"
  // would have nobody to accept.
  EXPECT_EQ(listed->kb_trust.authors, std::vector<std::string>{author});

  // A refused trust file ends the parse before any argument is read.
  home.write(".velquarine/knowledge/trust.json", R"({"mode": "some"})");
  // Even a request for help is refused while the trust file is bad, because the file is read
  // before the arguments. The unknown mode "some" is what makes it bad here.
  const auto refused = parse({"--help"});
  ASSERT_FALSE(refused);
  // Looks for a part of the message only, so text around it, such as the name of the file, may
  // vary.
  EXPECT_NE(refused.error().find("mode must be own, listed, or all, not some"), std::string::npos) << refused.error();
}

}  // namespace
