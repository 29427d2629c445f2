/*
 * Checks what the program prints for a command line, on which stream, and with which exit status.
 * The fixture's tests call pellumbrix::run in this process through one helper that captures both
 * streams, with HOME set to a temporary folder; one test starts the built program as a process of
 * its own and looks at what it leaves on disk. Tables of argument lists drive the loops, and
 * failures print the list or outcome at fault. Help must end 0 with standard error empty, a
 * refusal must end 2 with standard output empty, and a finished issue flow maps its outcome to 0,
 * 3 or 4.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kb_process.h"
#include "knowledge/cli.h"
#include "pellumbrix/entry.h"
#include "pellumbrix/kbstudy.h"
#include "pellumbrix/options.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

// What one call left behind: its exit status and the whole text of each stream, kept apart so that
// a message on the wrong stream shows up as a failure.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the entry point in this process with both streams captured. gtest allows one capture for a
// stream at a time, so both are ended here before the next call begins. The braced return
// evaluates left to right: the status is already known, then standard output is collected, then
// standard error.
Outcome run(std::vector<std::string> args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = pellumbrix::run(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// Gives each test a new user folder. The order of the members matters: env is built from home's
// path, so home must come first, and as members are destroyed in reverse, the guard goes before
// the folder it points at.
class EntryTest : public testing::Test {
 protected:
  test_support::TempDir home;
  test_support::EnvGuard env{"HOME", home.path().c_str()};
};

// The word version alone answers as --version does.
TEST_F(EntryTest, VersionPrintsTheProgramLine) {
  // regex_match must cover the whole output, so an extra line or a missing line break fails.
  // Inside the parentheses two words may vary: a name of letters, digits, dots, underscores and
  // hyphens, then either exactly ten lowercase hex digits or "unknown". The third must be "clean".
  for (std::string word : {"--version", "version"}) {
    const auto r = run({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex(R"(pellumbrix 1\.0\.0 \([A-Za-z0-9._-]+ ([0-9a-f]{10}|unknown) clean\)\n)")))
        << r.out;
    EXPECT_EQ(r.err, "") << word;
  }
}

// Only the openings and endings of the two long texts are spelled out, so the option lists between
// them can change without touching this test, while a change to the synopsis or to the exit
// statuses must be made here too.
TEST_F(EntryTest, HelpTextsGoToTheirStreams) {
  const auto repository = run({"repository", "--help"});
  EXPECT_EQ(repository.status, 0);
  EXPECT_EQ(repository.err, "");
  EXPECT_TRUE(repository.out.starts_with(
      "pellumbrix repository --grant FILE [--store DIRECTORY] [--detach]\n\n"
      "Runs an explicitly admitted repository task through the common owner.\n"
      "The profile requires acceptance=false, route=never, and off or explicitly frozen knowledge context, "
      "with no hard dollar limit.\n"
      "--detach starts a separate model host and returns a pending launch receipt.\n"))
      << repository.out;
  // It names no command this program does not have.
  EXPECT_EQ(repository.out.find("quorb task"), std::string::npos) << repository.out;
  // Its statuses are README's: a record cut short by a full disk is a 2, as a run
  // that could not start.
  EXPECT_TRUE(repository.out.ends_with(
      "Exit status: 0 the task's execution finished; 1 it failed (its engine did not complete, or the\n"
      "run's pin tripped), was stopped or its end is unknown, or the run was interrupted; 2 the run\n"
      "could not start, or its record could not be written whole.\n"))
      << repository.out;

  // The usage text itself ends without a line break and the entry point adds one, which is why the
  // comparisons below append it.
  const std::string usage(pellumbrix::usage());
  EXPECT_TRUE(usage.starts_with("usage: pellumbrix <terminal-bench-task> [options]\n"));
  EXPECT_TRUE(usage.ends_with(
      "Exit codes: 0 the tests passed; 1 they didn't, the run's record could not be\nwritten whole, or the run was "
      "interrupted (Ctrl-C, SIGTERM, SIGHUP); 2 the run\ncouldn't start, or no model call was answered (the tests are "
      "then not run)."));
  // Asked for, the usage is an answer; without a task it is a usage error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"hello-world", "--help"}, {"--model", "m", "-h"}}) {
    // Help wins wherever it stands in these lists: after a task name, as in hello-world --help,
    // and after an option with its value, as in --model m -h. Neither may start a run.
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(r.out, usage + "\n") << testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
  }
  // Both lists name no task: one is empty, the other holds only an option and its value. The text
  // is the same usage as above, but it goes to standard error with status 2.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--kb", "off"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_EQ(r.err, usage + "\n") << testing::PrintToString(args);
  }
}

// A help or usage text is all such a command does: nothing is written into a new
// user folder (the lease shims among them) or the temporary folder.
TEST(EntryProgram, HelpTextsWriteNothing) {
  // The list mixes help with usage errors such as kb frob, because a refused command must leave
  // the disk alone as well. The last three would lint entries or make a key if help were not
  // recognised as a request.
  const std::vector<std::vector<std::string>> commands = {{"--help"},
                                                          {"help"},
                                                          {"version"},
                                                          {"xp", "--help"},
                                                          {"xp", "help"},
                                                          {"kb", "--help"},
                                                          {"kb", "help"},
                                                          {"kb", "frob"},
                                                          {"kb", "study", "--help"},
                                                          {"kb", "publish", "--help"},
                                                          {"kb"},
                                                          {"xp"},
                                                          {"repository", "--help"},
                                                          {"repository", "help"},
                                                          {"issue-flow", "--help"},
                                                          {"issue-flow", "help"},
                                                          {"kb", "lint", "help"},
                                                          {"xp", "playtest-keygen", "help"},
                                                          {"xp", "defaults-keygen", "help"}};
  // Both folders are new for each command, so anything found in them was left by that command
  // alone. The first word is handed over as the mode and the rest as its arguments: kb study
  // --help becomes the mode kb with study and --help.
  for (const auto& words : commands) {
    const test_support::TempDir home;
    const test_support::TempDir tmp;
    const auto ran = kb_process::run_mode(PELLUMBRIX_BIN, words.front(), home.path(),
                                          std::vector<std::string>(words.begin() + 1, words.end()),
                                          {{"TMPDIR", tmp.path().string()}});
    // The exact status is left open here, as the list holds commands that succeed and commands
    // that are refused. What counts is that the two folders are still empty afterwards.
    EXPECT_NE(ran.status, -1) << testing::PrintToString(words) << ran.err;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << testing::PrintToString(words);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << testing::PrintToString(words);
  }
}

// Every mode and subcommand answers -h and --help (and the modes with commands,
// help as the command) with its usage on standard output and status 0; an unknown
// option ends standard error with its one-line error, status 2.
TEST_F(EntryTest, EveryModeAnswersHelpAndUnknownOptions) {
  // The expected texts come from the usage functions, so rewording a usage needs no change here.
  // What these strings check is that each command answers with the usage of its own group and not
  // with another group's.
  const std::string kb_usage = std::string(knowledge::cli::usage()) + "\n";
  const std::string xp_usage = std::string(pellumbrix::xpnet::usage()) + "\n";
  const std::string study_usage = std::string(pellumbrix::kbstudy::usage()) + "\n";
  const std::string workbench_usage = std::string(knowledge::cli::workbench_usage()) + "\n";
  // One command without its help word, paired with the text it must answer with.
  struct Help {
    std::vector<std::string> args;
    std::string usage;  // empty: only its stream and status are checked
  };
  // The empty list stands for the program called without a mode; with --help added it must give
  // the main usage. Where the text is empty, the loop below still asks for status 0, something on
  // standard output and nothing on standard error.
  std::vector<Help> helps = {
      {{}, std::string(pellumbrix::usage()) + "\n"},
      {{"repository"}, ""},
      {{"issue-flow"}, ""},
      {{"kb"}, kb_usage},
      {{"kb", "study"}, study_usage},
      {{"kb", "workbench"}, workbench_usage},
      {{"xp"}, xp_usage},
      {{"quorb-hook"}, ""},
      {{"version"}, ""},
  };
  // Subcommands have no help of their own: kb search --help gives the usage of kb as a whole. A
  // new subcommand has to be added to this list and to the matching one for unknown options
  // further down, or neither check covers it.
  for (std::string command : {"search", "show", "lint", "add", "harvest", "harvest-trace", "harvest-contrast",
                              "evidence", "admit", "withdraw", "review", "publish", "sync", "publish-evidence",
                              "snapshot-create", "snapshot-check", "private-seal", "private-show", "private-grant"}) {
    helps.push_back({{"kb", command}, kb_usage});
  }
  for (std::string command : {"draft", "freeze", "run", "report"}) {
    helps.push_back({{"kb", "study", command}, study_usage});
  }
  // lint and harvest are commands of kb as well as of kb workbench. The word workbench in front
  // decides which usage is expected.
  for (std::string command : {"inspect", "lint", "review-draft", "review-records", "harvest", "edit", "draft-study"}) {
    helps.push_back({{"kb", "workbench", command}, workbench_usage});
  }
  for (std::string command : {"quest", "award", "revoke", "playtest-keygen", "playtest-session", "claim", "reproduce",
                              "link", "referee", "adopt", "defaults-keygen", "ledger"}) {
    helps.push_back({{"xp", command}, xp_usage});
  }
  // The command lines that are really run. Each entry above goes in twice, once with --help and
  // once with -h; the word help is added by hand, because only some commands take it.
  std::vector<std::vector<std::string>> asked;
  for (const auto& help : helps) {
    for (std::string word : {"--help", "-h"}) {
      asked.push_back(help.args);
      asked.back().push_back(word);
    }
  }
  // The word help as the command answers as --help: the benchmark run's, repository's,
  // issue-flow's, kb's, its study's and workbench's, and xp's.
  asked.push_back({"help"});
  // These carry no expected text of their own. The loop below finds it by comparing the words
  // before the last one with the entries above, so kb study help is held to the same text as kb
  // study --help.
  asked.push_back({"repository", "help"});
  asked.push_back({"issue-flow", "help"});
  asked.push_back({"kb", "help"});
  asked.push_back({"kb", "study", "help"});
  // And as the one word after a study command.
  for (std::string command : {"draft", "freeze", "run", "report"}) asked.push_back({"kb", "study", command, "help"});
  asked.push_back({"kb", "workbench", "help"});
  asked.push_back({"xp", "help"});
  asked.push_back({"quorb-hook", "help"});
  // `version` answers its help too: it never names a task.
  asked.push_back({"version", "help"});
  // So does help as the one word after a command that takes none: it never runs the
  // command (a key made, every entry linted).
  asked.push_back({"kb", "lint", "help"});
  asked.push_back({"xp", "playtest-keygen", "help"});
  asked.push_back({"xp", "defaults-keygen", "help"});
  for (const auto& args : asked) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    EXPECT_FALSE(r.out.empty()) << testing::PrintToString(args);
    // Looks for the entry whose words are those of args without the last. The sizes are compared
    // first because std::equal reads as many words from args as the entry has, and would run past
    // the end of a shorter list. For kb study -h the sizes are 3 and 2 + 1, so kb study matches;
    // kb alone does not, as 1 + 1 is 2.
    for (const auto& help : helps) {
      const bool same = args.size() == help.args.size() + 1 &&
                        std::equal(help.args.begin(), help.args.end(), args.begin());
      if (same && !help.usage.empty()) EXPECT_EQ(r.out, help.usage) << testing::PrintToString(args);
    }
  }

  // The workbench puts the reason first and its list of commands after it, all on one line, so the
  // whole line has to be built around the reason.
  const auto workbench_refusal = [](std::string_view why) {
    return fmt::format(
        "pellumbrix kb workbench: {}. Use kb workbench inspect SESSION; lint SESSION; review-draft SESSION EVIDENCE; "
        "review-records SESSION EVIDENCE OPERATOR EVALUATOR; harvest SELECTION STAGING OUTPUT; edit SESSION DOCUMENT "
        "OUTPUT; or draft-study SESSION PLAN\n",
        why);
  };
  // A refused command line and the line that must end standard error. A usage text may come before
  // that line, so only the ending is compared.
  struct Unknown {
    std::vector<std::string> args;
    std::string last_line;
  };
  // A word is judged by its place. After kb workbench inspect, --bogus is taken as the session's
  // path, so the refusal is a failed read and not an unknown option. In xp defaults-keygen help
  // me, help is no longer the one word after the command, so it is refused as a stray word. In kb
  // frob --dir d the command is named, not the option after it.
  std::vector<Unknown> unknowns = {
      {{"--bogus"}, "pellumbrix: unknown option --bogus\n"},
      {{"repository", "--bogus", "x"},
       "{\"error\":\"unknown or repeated repository option: --bogus (the options are --grant FILE, --store "
       "DIRECTORY and --detach)\"}\n"},
      // Also as the last word, where it has no value to take.
      {{"repository", "--bogus"},
       "{\"error\":\"unknown or repeated repository option: --bogus (the options are --grant FILE, --store "
       "DIRECTORY and --detach)\"}\n"},
      {{"issue-flow", "--bogus", "x"}, "pellumbrix issue-flow: unknown option --bogus\n"},
      {{"version", "--bogus"}, "pellumbrix version: it takes no other words; --bogus is extra\n"},
      {{"kb", "--bogus"}, "pellumbrix kb: unknown command --bogus\n"},
      {{"kb", "frob", "--dir", "d"}, "pellumbrix kb: unknown command frob\n"},
      {{"kb", "study", "--bogus"}, "knowledge study: unknown option --bogus\n"},
      {{"kb", "study", "bogus"}, "knowledge study: unknown command bogus\n"},
      {{"kb", "workbench", "--bogus"}, workbench_refusal("unknown command --bogus")},
      {{"kb", "workbench", "bogus"}, workbench_refusal("unknown command bogus")},
      {{"kb", "workbench", "inspect", "--bogus"},
       "kb workbench inspect: can't read the session --bogus: No such file or directory (os error 2)\n"},
      {{"xp", "--bogus"}, "pellumbrix xp: unknown command --bogus\n"},
      // A stray word after a command that takes none is refused, not run.
      {{"kb", "lint", "nonsense"}, "pellumbrix kb: lint takes no words: nonsense\n"},
      {{"xp", "playtest-keygen", "nonsense"}, "pellumbrix xp: playtest-keygen takes no words: nonsense\n"},
      {{"xp", "defaults-keygen", "help", "me"}, "pellumbrix xp: defaults-keygen takes no words: help\n"},
  };
  // The unknown option must be reported before anything else that is missing. kb publish alone
  // asks for a relay and kb snapshot-create alone for --package, as the exact messages further
  // down show, yet with --bogus both must name the option.
  for (std::string command : {"search", "show", "lint", "add", "harvest", "harvest-trace", "harvest-contrast",
                              "evidence", "admit", "withdraw", "review", "publish", "sync", "publish-evidence",
                              "snapshot-create", "snapshot-check", "private-seal", "private-show", "private-grant"}) {
    unknowns.push_back({{"kb", command, "--bogus"}, "pellumbrix kb: unknown option --bogus\n"});
  }
  for (std::string command : {"draft", "freeze", "run", "report"}) {
    unknowns.push_back({{"kb", "study", command, "--bogus"}, "knowledge study: unknown option --bogus\n"});
  }
  // These commands take their words by position and refuse by count, so --bogus is simply one word
  // too few: edit wants three and answers "edit takes SESSION DOCUMENT OUTPUT, not 1 word".
  // inspect takes a single word, which --bogus fills, so it has its own row above.
  for (const auto& [command, words] :
       std::vector<std::pair<std::string, std::string>>{{"review-draft", "SESSION EVIDENCE"},
                                                        {"review-records", "SESSION EVIDENCE OPERATOR EVALUATOR"},
                                                        {"harvest", "SELECTION STAGING OUTPUT"},
                                                        {"edit", "SESSION DOCUMENT OUTPUT"},
                                                        {"draft-study", "SESSION PLAN"}}) {
    unknowns.push_back({{"kb", "workbench", command, "--bogus"},
                        workbench_refusal(fmt::format("{} takes {}, not 1 word", command, words))});
  }
  // Here the expected line has no "pellumbrix xp:" in front, unlike the one for an unknown xp
  // command. The line break check in the loop below makes that difference count.
  for (std::string command : {"quest", "award", "revoke", "playtest-keygen", "playtest-session", "claim", "reproduce",
                              "link", "referee", "adopt", "defaults-keygen", "ledger"}) {
    unknowns.push_back({{"xp", command, "--bogus"}, "unknown option --bogus\n"});
  }
  for (const auto& unknown : unknowns) {
    const auto r = run(unknown.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(unknown.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(unknown.args);
    // The full text is added to the failure message because a wrong ending alone would not show
    // what was printed instead.
    EXPECT_TRUE(r.err.ends_with(unknown.last_line)) << testing::PrintToString(unknown.args) << r.err;
    // The error is a line of its own: what comes before it ends with a line break.
    const std::string before = r.err.substr(0, r.err.size() - unknown.last_line.size());
    // Without this, ends_with would accept a longer line. Were standard error "pellumbrix xp:
    // unknown option --bogus", the expected "unknown option --bogus" would match its end, but the
    // part before it would be "pellumbrix xp: " with no line break, and fail here. If standard
    // error is shorter than the expected line, the subtraction wraps to a huge count and substr
    // just takes the whole text.
    EXPECT_TRUE(before.empty() || before.ends_with('\n')) << testing::PrintToString(unknown.args) << r.err;
  }
}

// Unlike the test above, this one compares standard error as a whole, so an added usage text, a
// lost line break or a changed word fails. All its cases are refusals with status 2.
TEST_F(EntryTest, MessagesAndExitCodes) {
  // Three grants that fail at different stages. This one is valid JSON without any member, so it
  // gets as far as the check of its shape, which names the missing schema.
  const std::string grant = home.write("grant.json", "{}").string();
  // A lone opening brace fails earlier, while the text is still being read as JSON.
  const std::string cut_grant = home.write("cut-grant.json", "{").string();
  // This grant has the members the reader asks for, so it gets past both earlier stages and fails
  // on a value: intent_digest has 2 hex digits after sha256: where 64 are needed. Its other values
  // must stay acceptable, or the refusal would name a different member.
  const std::string short_digest_grant =
      home.write("short-digest-grant.json",
                 R"({"schema":"velquarine.quorb.task-execution-grant.v1","task_id":"t1","intent_digest":"sha256:00",
                     "expected_revision":1,"expected_source_snapshot":null,"program":"/usr/bin/bash","arguments":[],
                     "write_workspace":true,"stream_bytes":65536,"memory_bytes":2147483648,"requirements":null,
                     "adapter_configuration":{"schema":"velquarine.pellumbrix.repository-config.v1",
                       "provider":"codex","model":"gpt-6.1-sol","effort":"medium",
                       "generation_endpoint":"local:codex-session","decision_endpoint":"https://api.vantelby.com",
                       "decision_model":"orwick-latest","acceptance":false,"route":"never","knowledge":"off",
                       "dollar_limit_micros":null,"expected_controller_digest":null}})")
          .string();
  // Written out in full here, while the help test takes its text from the usage function. A
  // reworded study usage therefore has to be changed in this string too.
  const std::string study_usage =
      "knowledge study: pellumbrix kb study draft SNAPSHOT.json TASKS_DIR PLAN.json TASK [TASK ...]\n"
      "pellumbrix kb study freeze PLAN.json SNAPSHOT.json STUDY_DIR\n"
      "pellumbrix kb study run STUDY_DIR\n"
      "pellumbrix kb study report STUDY_DIR\n"
      "Drafting/freezing/reporting run no model. Running executes the frozen assignments and their declared model "
      "budgets.\n";
  // Ends in the middle of a line on purpose: each case adds its own reason and the line break.
  const std::string issue_usage = "usage: pellumbrix issue-flow --store DIRECTORY --task ID\npellumbrix issue-flow: ";
  constexpr std::string_view kRelayMissing =
      "name the relay with --relay, such as --relay ws://127.0.0.1:7447; publishing sends entries to other people, "
      "so there's no default relay";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Several rows fix which fault is told first. --store given twice is reported although --grant
  // is missing too, and --help beside other repository words is an unknown option, not a request
  // for help. The same empty grant is refused with a "cause" member when run directly and without
  // one under --detach. For issue-flow, a store folder that does not exist is named in the answer,
  // while one that exists but holds no such flow gets the shorter sentence.
  const std::vector<Case> cases = {
      {{"--version", "x"},
       "unknown option --version\n\n" + std::string(pellumbrix::usage()) +
           "\n\npellumbrix: unknown option --version\n"},
      {{"a", "b"}, "one task at a time: a names the task, and b is an extra word\n"},
      {{"xp", "status"},
       "unknown command status\n\n" + std::string(pellumbrix::xpnet::usage()) +
           "\n\npellumbrix xp: unknown command status\n"},
      // repository
      {{"repository"}, "{\"error\":\"repository requires --grant\"}\n"},
      // Each refusal names the argument it is about.
      {{"repository", "--grant"}, "{\"error\":\"an option needs a value: --grant is the last argument\"}\n"},
      {{"repository", "--grant", "g", "stray"},
       "{\"error\":\"unknown or repeated repository option: stray (the options are --grant FILE, --store "
       "DIRECTORY and --detach)\"}\n"},
      {{"repository", "--help", "--grant", "g"},
       "{\"error\":\"unknown or repeated repository option: --help (the options are --grant FILE, --store "
       "DIRECTORY and --detach)\"}\n"},
      {{"repository", "--detach", "--detach", "--grant", "g"}, "{\"error\":\"give --detach only once\"}\n"},
      {{"repository", "--grant", "a", "--grant", "b"},
       "{\"error\":\"unknown or repeated repository option: --grant is given twice\"}\n"},
      {{"repository", "--store", "s", "--store", "s"},
       "{\"error\":\"unknown or repeated repository option: --store is given twice\"}\n"},
      {{"repository", "--grant", (home / "missing").string()},
       "{\"error\":\"can't read the grant file " + (home / "missing").string() + ": No such file or directory\"}\n"},
      {{"repository", "--grant", home.path().string()},
       "{\"error\":\"can't read the grant file " + home.path().string() + ": Is a directory\"}\n"},
      // A refusal is one JSON line: a launch refusal has no cause, and a last member
      // says what in the grant is wrong, "error" keeping the refusal's own sentence.
      {{"repository", "--grant", grant, "--detach"},
       "{\"error\":\"the execution grant has an invalid shape\",\"problem\":\"the grant file " + grant +
           ": missing field `schema`\"}\n"},
      {{"repository", "--grant", grant},
       "{\"error\":\"the execution grant has an invalid shape\",\"cause\":\"configuration\",\"problem\":\"the "
       "grant file " +
           grant + ": missing field `schema`\"}\n"},
      // A grant whose text ends inside an object was cut off, and is told so.
      {{"repository", "--grant", cut_grant},
       "{\"error\":\"the execution grant must be bounded strict JSON\",\"cause\":\"configuration\",\"problem\":"
       "\"the grant file " +
           cut_grant + ": malformed: truncated json\"}\n"},
      // A grant that reads but breaks a bound is told which member does.
      {{"repository", "--grant", short_digest_grant},
       "{\"error\":\"the execution grant has invalid identities or bounds\",\"cause\":\"configuration\","
       "\"problem\":\"the grant file " +
           short_digest_grant + ": `intent_digest` must be a SHA-256 digest (sha256: and 64 hex digits)\"}\n"},
      // issue flow
      // The usage line, then what is wrong.
      {{"issue-flow"}, issue_usage + "--store is missing\n"},
      {{"issue-flow", "--store", "s"}, issue_usage + "--task is missing\n"},
      {{"issue-flow", "--store", "s", "--task", "t", "--task", "u"}, issue_usage + "--task is given twice\n"},
      {{"issue-flow", "--store", "s", "--task"}, issue_usage + "--task needs a value\n"},
      {{"issue-flow", "--store", "s", "--other", "t"}, issue_usage + "unknown option --other\n"},
      {{"issue-flow", "--task", "t", "--store", (home / "store").string()},
       "{\"error\":\"This task has no issue flow. The task store " + (home / "store").string() +
           " does not exist.\"}\n"},
      {{"issue-flow", "--task", "t", "--store", home.path().string()},
       "{\"error\":\"This task has no issue flow.\"}\n"},
      // kb study and sharing
      // The usage, then what is wrong.
      {{"kb", "study"}, study_usage + "knowledge study: a command is missing: draft, freeze, run or report\n"},
      {{"kb", "study", "run"}, study_usage + "knowledge study: run takes STUDY_DIR, not 0 words\n"},
      {{"kb", "study", "freeze", "p", "s"},
       study_usage + "knowledge study: freeze takes PLAN.json SNAPSHOT.json STUDY_DIR, not 2 words\n"},
      {{"kb", "study", "draft", "s", "t", "p"},
       study_usage + "knowledge study: draft takes SNAPSHOT.json TASKS_DIR PLAN.json TASK [TASK ...], not 3 words\n"},
      {{"kb", "study", "bogus"}, study_usage + "knowledge study: unknown command bogus\n"},
      {{"kb", "snapshot-create"}, "--package is required\n"},
      {{"kb", "snapshot-check"}, "this command needs exactly one entry or bundle\n"},
      {{"kb", "sync", "--key-file", "k", "--remote", "r"},
       "name the relay with --relay, such as --relay ws://127.0.0.1:7447; sync takes other people's entries from the "
       "relay you name, so there's no default relay\n"},
      {{"kb", "publish"}, std::string(kRelayMissing) + "\n"},
  };
  // Rows run in order against the same user folder, so a row must not depend on files that an
  // earlier command might have made, only on the grants written above.
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
}

// A finished flow is printed as it stands, and its outcome gives the exit status:
// 0 only when the change landed or the flow ended as asked.
TEST_F(EntryTest, AFinishedIssueFlowIsPrintedAsItStands) {
  // An outcome as the flow's record spells it, and the exit status it must give.
  struct Case {
    std::string outcome;
    int status;
  };
  // stopped counts as an ending that was asked for and gives 0. failed and unchanged get 3 and 4,
  // apart from the 2 that refusals use, so a caller can tell a flow that ended badly from a
  // command line that was wrong.
  const std::vector<Case> cases = {{"landed", 0},  {"pull_request", 0}, {"queued", 0},
                                   {"stopped", 0}, {"failed", 3},       {"unchanged", 4}};
  for (const Case& c : cases) {
    // Each round writes the record of the same task again with the next outcome. The path ties the
    // pieces together: the store passed below is home/store, and the record lies in its local
    // folder under the task's name, t1.
    home.write("store/local/t1.issue.json",
               R"({"schema":"velquarine.quorb.issue-run.v1","task":"t1","link":{"repository":"o/r","number":7,)"
               R"("url":"u","title":"T","outcome":")" +
                   c.outcome +
                   R"(","commits":["abc"],"closed":true},"notes":[],)"
                   R"("finished":true,"closing":"It ended."})");
    const auto r = run({"issue-flow", "--store", (home / "store").string(), "--task", "t1"});
    EXPECT_EQ(r.status, c.status) << c.outcome;
    EXPECT_EQ(r.err, "") << c.outcome;
    // Four members are printed, in this order: task, outcome, closing and commits. The outcome and
    // commits come from inside the record's link object, while its repository, number, url, title
    // and closed flag are left out, as are the notes.
    EXPECT_EQ(r.out,
              "{\"task\":\"t1\",\"outcome\":\"" + c.outcome + "\",\"closing\":\"It ended.\",\"commits\":[\"abc\"]}\n");
  }
}

TEST_F(EntryTest, AnOversizedGrantIsReadPastTheCeiling) {
  // With HOME at the test folder the default store is found; an oversized grant is
  // read to one byte past the ceiling, never refused as unreadable.
  const std::string big = home.write("big.json", std::string(70'000, ' ')).string();
  // 70,000 spaces hold no JSON value at all, so the answer shows which check speaks first: it must
  // be the size limit, not a complaint about malformed or truncated text. No --store is given,
  // which leaves the command to find its default store.
  const auto r = run({"repository", "--grant", big});
  EXPECT_EQ(r.status, 2);
  // The text after "limit_exceeded: " is left open, so the wording of the limit can change without
  // breaking this test.
  EXPECT_TRUE(r.err.starts_with(
      "{\"error\":\"the execution grant must be bounded strict JSON\",\"cause\":\"configuration\",\"problem\":\"the "
      "grant file " +
      big + ": limit_exceeded: "))
      << r.err;
  // Together with the count below, this shows that the refusal is one closed JSON object on one
  // line: it ends with the closing quote, brace and line break, and that line break is the only
  // one.
  EXPECT_TRUE(r.err.ends_with("\"}\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
