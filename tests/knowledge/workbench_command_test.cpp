// `pellumbrix kb workbench ...` as a process: what each subcommand prints on which
// stream, its exit status, and what it writes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kb_process.h"
#include "knowledge/cli.h"
#include "knowledge/prospective.h"
#include "knowledge/workbench/session.h"
#include "platform/base64.h"
#include "platform/json_text.h"
#include "prospective_fixtures.h"
#include "study_fixtures.h"
#include "support/temp_dir.h"
#include "workbench_refusal.h"

namespace workbench_command_tests {

namespace fs = std::filesystem;
namespace wb = knowledge::workbench;
namespace prospective = knowledge::prospective;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// Runs the workbench subcommands as a child process and compares stdout, stderr, exit status and
// the files left behind. A Bench owns two temporary folders: `home`, which the process gets as its
// home, and `dir`, which holds the inputs and outputs. Starting sessions are built through the
// Session library and saved into `dir`, so a test of one subcommand doesn't depend on another
// having worked. Refusals go through expect_failure, which wants the exact error text; successes
// are compared with JSON built from the library's own view of the same files.
struct Bench {
  TempDir home;
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> env;
  // `words` is taken by value because "workbench" is put in front of it; the caller's list, often
  // a row of a table, stays as it was.
  kb_process::Ran run(std::vector<std::string> words) const {
    words.insert(words.begin(), "workbench");
    return kb_process::run(home.path(), words, env);
  }
  std::string path(std::string_view name) const { return (dir / name).string(); }
};

wb::Selection selection() {
  wb::Selection s;
  // The fields are task, run, group, artifact, citation and disclosed text. The citation has to
  // equal the one under `cites` in document(), or an edit of that document is refused.
  s.sources.push_back({"task-1", "run-1", "group-1", "sha256:" + std::string(64, 'a'), "run-1 log", "Seen."});
  s.forbidden = {"SECRET"};
  // A cost without a value is not the same as zero: it is written as null, while 0.0 is a stated
  // cost of nothing. Both forms are here so that they pass through the files the process reads.
  s.costs = {{"acquisition_usd", std::nullopt}, {"setup_usd", 0.0}, {"checks_usd", 1.5}};
  return s;
}

// Builds an entry that the default selection accepts: its one cite is the selected citation. The
// `x` under written_from is filler, since an edit replaces that list with the group, run and task
// of the selected sources.
std::string document(std::string_view body = "Check the exit code first.", std::string_view status = "candidate") {
  return fmt::format(
      "---\nid: tool.studied\nversion: 1\nkind: tool\ntitle: Studied\nsummary: >-\n  A summary.\ntags: [shell]\n"
      "applies_when: >-\n  Always.\nstatus: {}\nauthor: curator\nprovenance:\n  written_from:\n    - x\n"
      "  cites:\n    - run-1 log\nevidence: []\n---\n\n{}\n",
      status, body);
}

// A saved session with `candidates` edits of the document.
std::string saved(const Bench& b, std::string_view name, int candidates) {
  // Dereferenced unchecked, which holds as long as selection() stays within the limits that
  // start() enforces.
  wb::Session s = *wb::Session::start(selection());
  // The bodies read "Revision 1.", "Revision 2." and so on, so that the candidates differ in bytes
  // and therefore in digest.
  for (int i = 0; i < candidates; ++i) EXPECT_TRUE(s.edit(document(fmt::format("Revision {}.", i + 1)), {}));
  // Saving creates a new file and fails on an existing one, so a name can be used once per Bench.
  EXPECT_TRUE(s.save(b.dir / name));
  return b.path(name);
}

// The contract of a refusal: status 2, an empty stdout and the whole of stderr, final line break
// included. `err` is streamed into each check so that a failing row of a table can be told from
// the others.
void expect_failure(const kb_process::Ran& r, std::string_view err) {
  EXPECT_EQ(r.status, 2) << err;
  EXPECT_EQ(r.out, "") << err;
  EXPECT_EQ(r.err, err) << err;
}

TEST(KbWorkbench, WordsAreCountedPerSubcommand) {
  const Bench b;
  // Besides plain miscounts, the rows hold the wording (`0 words`, but `1 word`) and the order of
  // the checks: `a` followed by five more words is reported as an unknown command, not as a wrong
  // count.
  const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
      {{}, "a command is missing"},
      {{"lint"}, "lint takes SESSION, not 0 words"},
      {{"inspect", "a", "b"}, "inspect takes SESSION, not 2 words"},
      {{"edit", "a", "b"}, "edit takes SESSION DOCUMENT OUTPUT, not 2 words"},
      {{"review-records", "a", "b", "c"}, "review-records takes SESSION EVIDENCE OPERATOR EVALUATOR, not 3 words"},
      {{"harvest", "a"}, "harvest takes SELECTION STAGING OUTPUT, not 1 word"},
      {{"frobnicate", "a"}, "unknown command frobnicate"},
      {{"a", "b", "c", "d", "e", "f"}, "unknown command a"},
  };
  for (const auto& [words, why] : wrong) expect_failure(b.run(words), workbench_refusal::wrong_form(why) + "\n");
  // With the right number of words the failure comes from reading the file, so the message is one
  // line naming subcommand, part and path, without the usage text.
  expect_failure(b.run({"inspect", b.path("missing.json")}), "kb workbench inspect: can't read the session " +
                                                                 b.path("missing.json") +
                                                                 ": No such file or directory (os error 2)\n");
  // A path that exists but is a folder gets the system's own reason, distinct from that of a
  // missing file.
  expect_failure(
      b.run({"inspect", b.dir.path().string()}),
      "kb workbench inspect: can't read the session " + b.dir.path().string() + ": Is a directory (os error 21)\n");
  // -h or --help anywhere asks for the usage, which lists all seven commands.
  for (const auto& words : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"inspect", "--help"}}) {
    // In the third case `inspect` has one word after it, which would count as its SESSION; the
    // help flag is honoured before that.
    const auto help = b.run(words);
    EXPECT_EQ(help.status, 0);
    // Requested help goes to stdout with status 0, while the same text after wrong words goes to
    // stderr with status 2.
    EXPECT_EQ(help.out, std::string(knowledge::cli::workbench_usage()) + "\n");
    EXPECT_EQ(help.err, "");
  }
  for (std::string_view command :
       {"inspect SESSION", "lint SESSION", "review-draft SESSION EVIDENCE",
        "review-records SESSION EVIDENCE OPERATOR EVALUATOR", "harvest SELECTION STAGING OUTPUT",
        "edit SESSION DOCUMENT OUTPUT", "draft-study SESSION PLAN"}) {
    EXPECT_NE(knowledge::cli::workbench_usage().find(command), std::string_view::npos) << command;
  }
}

// Every file a subcommand cannot read is named with its part in the command, as the
// session is.
TEST(KbWorkbench, AFileThatCannotBeReadIsNamed) {
  const Bench b;
  // The session is valid and has a candidate, so the other file in the command is what makes each
  // of its rows fail.
  const std::string session = saved(b, "s.json", 1);
  const std::string missing = b.path("missing.json");
  const std::string not_there = ": No such file or directory (os error 2)\n";
  // Byte 0xE9 is é in Latin-1. In UTF-8 it opens a three-byte sequence, and here the text ends
  // right after it, so the document can't be decoded.
  const std::string not_utf8 = b.dir.write("latin1.md", "caf\xe9").string();
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // In the review-records row `op` and `ev` are mere filler for the two keys: the expected error
  // is about the evidence, so that file has to be reported before the keys are.
  const std::vector<Case> cases = {
      {{"draft-study", session, missing}, "kb workbench draft-study: can't read the plan " + missing + not_there},
      {{"review-draft", session, missing}, "kb workbench review-draft: can't read the evidence " + missing + not_there},
      {{"review-records", session, missing, "op", "ev"},
       "kb workbench review-records: can't read the evidence " + missing + not_there},
      {{"edit", session, not_utf8, b.path("out.json")},
       "kb workbench edit: can't read the document " + not_utf8 + ": stream did not contain valid UTF-8\n"},
      {{"harvest", missing, b.path("staging"), b.path("out.json")},
       "kb workbench harvest: can't read the selection " + missing + not_there},
  };
  for (const Case& c : cases) expect_failure(b.run(c.words), c.err);
  // Both edit and harvest were given this OUTPUT, and both stopped on an input before creating it.
  EXPECT_FALSE(fs::exists(b.path("out.json")));
}

TEST(KbWorkbench, InspectLintEditAndDraftAStudy) {
  const Bench b;
  const std::string empty = saved(b, "empty.json", 0);
  const auto inspected = b.run({"inspect", empty});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  // The expected text comes from reading the same file through the library, so this holds the
  // printed form: one compact line with a line break.
  EXPECT_EQ(inspected.out, platform::json::compact(wb::Session::read(empty)->to_json()) + "\n");
  EXPECT_EQ(inspected.err, "");
  expect_failure(b.run({"lint", empty}),
                 "The session has no candidate entry yet: kb workbench edit SESSION DOCUMENT OUTPUT adds one\n");

  // An edit saves a new file; the session file it read stays as it was.
  const std::string doc = b.dir.write("doc.md", document()).string();
  // Taken before the edit, to be compared with the session file afterwards.
  const std::string before = test_support::read_text(empty);
  const auto edited = b.run({"edit", empty, doc, b.path("one.json")});
  ASSERT_EQ(edited.status, 0) << edited.err;
  const auto one = wb::Session::read(b.path("one.json"));
  ASSERT_TRUE(one) << one.error();
  // The path is printed as it was given on the command line, followed by the full candidate that
  // the edit added.
  EXPECT_EQ(edited.out, platform::json::compact(
                            Json{{"session", b.path("one.json")}, {"candidate", one->candidates.at(0).to_json()}}) +
                            "\n");
  EXPECT_EQ(test_support::read_text(empty), before);
  // The mask drops the file type bits; what remains has to be 0600, readable and writable by the
  // owner alone.
  EXPECT_EQ(fs::status(b.path("one.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto linted = b.run({"lint", b.path("one.json")});
  EXPECT_EQ(linted.status, 0);
  // No problems is an empty array with status 0. The default body mentions none of the selected
  // task, run or group names.
  EXPECT_EQ(linted.out, "[]\n");

  // OUTPUT that exists, the session itself included, is never replaced.
  const std::string one_text = test_support::read_text(b.path("one.json"));
  expect_failure(
      b.run({"edit", b.path("one.json"), doc, b.path("one.json")}),
      "kb workbench edit: can't write the session OUTPUT " + b.path("one.json") + ": File exists (os error 17)\n");
  // The failed command read and tried to write the same path, so the text is compared to show that
  // the file was neither truncated nor rewritten.
  EXPECT_EQ(test_support::read_text(b.path("one.json")), one_text);
  // A refused edit writes nothing.
  const std::string admitted = b.dir.write("admitted.md", document("x", "admitted")).string();
  // Errors that come from the session's own rules are printed without the `kb workbench edit:`
  // prefix that file errors carry.
  expect_failure(b.run({"edit", empty, admitted, b.path("two.json")}),
                 "Workbench edits require a candidate without admission evidence\n");
  EXPECT_FALSE(fs::exists(b.path("two.json")));
  expect_failure(b.run({"edit", empty, b.path("nothing.md"), b.path("two.json")}),
                 "kb workbench edit: can't read the document " + b.path("nothing.md") +
                     ": No such file or directory (os error 2)\n");

  // draft-study prints the plan pinned to the candidate, and writes nothing.
  auto plan = study_fixtures::valid_plan(2, one->candidates.at(0).digest);
  const std::string plan_path = b.dir.write("plan.json", *plan.pretty()).string();
  const auto drafted = b.run({"draft-study", b.path("one.json"), plan_path});
  ASSERT_EQ(drafted.status, 0) << drafted.err;
  // The command adds the group, run and task of the selected source after the tasks the plan
  // already lists, so the expected plan is extended in that order before it is rendered.
  plan.source_tasks.insert(plan.source_tasks.end(), {"group-1", "run-1", "task-1"});
  EXPECT_EQ(drafted.out, platform::json::compact(*plan.to_json()) + "\n");
  // The object takes columns 1 to 13 and the space column 14, so the stray `x` is at column 15.
  // The leftover text is reported, not the fields the object lacks.
  const std::string broken = b.dir.write("broken.json", "{\"schema\": 1} x").string();
  expect_failure(
      b.run({"draft-study", b.path("one.json"), broken}),
      "kb workbench draft-study: can't read the plan " + broken + ": trailing characters at line 1 column 15\n");
}

TEST(KbWorkbench, ReviewsReadTheStudyBundleOfTheLastCandidate) {
  const Bench b;
  const std::string session = saved(b, "s.json", 1);
  // The study is built on the stored bytes, not on document(): the edit has rewritten the
  // written_from list, and the digest covers the result.
  const std::string text = wb::Session::read(session)->candidates.back().bytes;
  using prospective_fixtures::evaluator_key;
  using prospective_fixtures::operator_key;
  prospective_fixtures::Study study(text);
  auto frozen = prospective_fixtures::frozen_for(text);
  // The process runs against the real clock, so the expiry is moved far ahead. This and
  // source_tasks are set before signing, because a signature covers the values it was made over.
  frozen.expires_at = 4'000'000'000;
  frozen.source_tasks = {"group-1", "run-1", "task-1"};  // what the candidate was written from
  study.frozen = prospective_fixtures::sign(frozen, operator_key);
  // The report is derived from the signed plan, so it has to be made after study.frozen is
  // replaced; one made earlier would belong to another plan.
  study.report = prospective_fixtures::sign(prospective_fixtures::Study::report_for(study.frozen), evaluator_key);
  // The third member, the operator's review, is left out on purpose; the review-records check
  // below expects exactly that gap to be named.
  const prospective::Bundle bundle{study.frozen, study.report, std::nullopt, {}};
  const std::string evidence = b.dir.write("bundle.json", bundle.to_json().dump()).string();

  const auto review = b.run({"review-draft", session, evidence});
  ASSERT_EQ(review.status, 0) << review.err;
  const Json drafted = Json::parse(review.out);
  EXPECT_EQ(drafted["plan_digest"], *study.frozen.digest());
  // The evidence is good here, so the empty session alone causes the refusal, with the same
  // sentence that lint gives.
  expect_failure(b.run({"review-draft", saved(b, "none.json", 0), evidence}),
                 "The session has no candidate entry yet: kb workbench edit SESSION DOCUMENT OUTPUT adds one\n");

  const std::string op = bundle_fixtures::signer(operator_key).pubkey();
  const std::string ev = bundle_fixtures::signer(evaluator_key).pubkey();
  const auto unreviewed = b.run({"review-records", session, evidence, op, ev});
  // An inconclusive review is an answer and not a failure: status 0, a null state, the reason, and
  // the evidence repeated in full.
  EXPECT_EQ(unreviewed.status, 0) << unreviewed.err;
  EXPECT_EQ(unreviewed.out,
            platform::json::compact(Json{{"state", nullptr},
                                         {"inconclusive", "Operator review is missing; candidate remains inconclusive"},
                                         {"evidence", bundle.to_json()}}) +
                "\n");
  // Records that do not verify are reported, not raised.
  prospective::Bundle forged = bundle;
  // Only the signature changes and the other fields stay as signed, so the reason reported is the
  // signature and not the missing review.
  forged.report.signature = std::string(128, '0');
  const std::string forged_path = b.dir.write("forged.json", forged.to_json().dump()).string();
  const auto refused = b.run({"review-records", session, forged_path, op, ev});
  EXPECT_EQ(refused.status, 0) << refused.err;
  const Json reported = Json::parse(refused.out);
  EXPECT_TRUE(reported["state"].is_null());
  EXPECT_EQ(reported["inconclusive"], "Prospective record signature does not verify");
}

TEST(KbWorkbench, HarvestReadsABoundedSelection) {
  const Bench b;
  // Exactly 4 MiB is read (and judged); one byte more is not.
  wb::Selection many = selection();
  // One source above the limit of 16. The complaint about the count then proves that the file was
  // read and decoded.
  many.sources.assign(17, many.sources[0]);
  std::string text = platform::json::compact(many.to_json());
  // 4,194,304 is 4 × 1024 × 1024. Spaces after a JSON value are allowed, so padding reaches the
  // exact size without changing what the text means.
  text.resize(4'194'304, ' ');
  const std::string exact = b.dir.write("exact.json", text).string();
  expect_failure(b.run({"harvest", exact, b.path("staging"), b.path("out.json")}), "Select 1 to 16 retained sources\n");
  const std::string over = b.dir.write("over.json", text + " ").string();
  expect_failure(b.run({"harvest", over, b.path("staging"), b.path("out.json")}),
                 "kb workbench harvest: can't read the selection " + over + ": Knowledge input exceeds 4 MiB\n");
  Json unknown = selection().to_json();
  // The key is appended last and dump() writes a single line, so the column in the message equals
  // the length of the text.
  unknown["extra"] = true;
  const std::string extra = b.dir.write("extra.json", unknown.dump()).string();
  expect_failure(b.run({"harvest", extra, b.path("staging"), b.path("out.json")}),
                 fmt::format("kb workbench harvest: can't read the selection {}: unknown field `extra`, expected one "
                             "of `sources`, `forbidden`, `costs` at line 1 column {}\n",
                             extra, unknown.dump().size()));
  EXPECT_FALSE(fs::exists(b.path("out.json")));
}

TEST(KbWorkbench, HarvestSavesTheSessionAlsoWhenTheHarvestStops) {
  Bench b;
  const std::string sel = b.dir.write("selection.json", selection().to_json().dump()).string();
  fs::create_directory(b.dir / "staging");
  // Placed before the first run, so that run has two reasons to stop. The login error is the one
  // reported, which shows that the login is looked at before the staging folder.
  b.dir.write("staging/left-over.md", "");
  const auto no_login = b.run({"harvest", sel, b.path("staging"), b.path("out.json")});
  EXPECT_EQ(no_login.status, 2);
  EXPECT_EQ(no_login.out, "");
  EXPECT_TRUE(no_login.err.starts_with("the Codex login can't be used: ")) << no_login.err;
  // Without a usable login no session is saved, unlike the stop below.
  EXPECT_FALSE(fs::exists(b.path("out.json")));

  // With a login, a staging folder that is not empty stops the harvest before any
  // model call; the new session is saved all the same.
  const std::string jwt = fmt::format("h.{}.sig", platform::base64::encode_url(R"({"exp":4000000000})"));
  // The middle part of the token carries its expiry in seconds, far in the future; the outer parts
  // are filler. This is enough for the command to get past the login and reach the staging check.
  b.home.write(".codex/auth.json",
               fmt::format(R"({{"auth_mode":"chatgpt","tokens":{{"access_token":"{}","account_id":"acct-9"}}}})", jwt));
  const auto stopped = b.run({"harvest", sel, b.path("staging"), b.path("out.json")});
  // A stopped harvest still ends with status 0: the reason is in harvest_error on stdout, and
  // stderr stays empty. Scripts have to look at that field and not at the exit status alone.
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, platform::json::compact(Json{{"session", b.path("out.json")},
                                                      {"harvest_error", "Harvest staging directory must be empty"},
                                                      {"candidates", 0}}) +
                             "\n");
  EXPECT_EQ(stopped.err, "");
  const auto written = wb::Session::read(b.path("out.json"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->selection, selection());
  // The stop came before a model call, so no attempt is recorded, although the selection is kept
  // for a later try.
  EXPECT_TRUE(written->attempts.empty());
  // The same OUTPUT again: the harvest may run, but saving fails.
  expect_failure(
      b.run({"harvest", sel, b.path("staging"), b.path("out.json")}),
      "kb workbench harvest: can't write the session OUTPUT " + b.path("out.json") + ": File exists (os error 17)\n");
}

}  // namespace workbench_command_tests
