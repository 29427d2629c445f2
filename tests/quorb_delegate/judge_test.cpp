// The evidence judge: its text tools, how a turn policy sets it, the turn state's
// records, the judged requests, and reading workspace files only inside the
// workdir and within bounds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "delegate_fixture.h"
#include "quorb_delegate/component/evidence.h"
#include "quorb_delegate/component/orwick.h"
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/host_git.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/say.h"
#include "quorb_delegate/state.h"
#include "support/temp_dir.h"

namespace judge_test {

namespace judge = quorb_delegate::judge;
namespace evidence = quorb_delegate::component::evidence;
namespace state = quorb_delegate::state;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using test_support::TempDir;

// The judge gets no client, so a test that needs one sets it afterwards. Its recorder is a
// temporary the caller can't reach, which is why tests that look at recorded steps build the judge
// themselves and pass in a recorder they keep.
judge::OrwickJudge judge_in(const fs::path& folder, state::Issue issue = {"Fix it", "Fix the loop."}) {
  return judge::OrwickJudge(std::nullopt, folder, issue, quorb_delegate::record::Recorder());
}

TEST(JudgeTools, ClipAndKeywords) {
  // Both functions count characters, leave a text that is exactly at the limit alone, and add the
  // ellipsis on top of the limit, so clipping to 3 can return 4 characters.
  EXPECT_EQ(judge::clip("abcdef", 3), "abc…");
  EXPECT_EQ(judge::clip_tail("abcdef", 3), "…def");
  EXPECT_EQ(judge::clip("abc", 3), "abc");
  EXPECT_EQ(judge::clip_tail("abc", 3), "abc");
  EXPECT_EQ(judge::clip("abc", 0), "…");
  EXPECT_EQ(judge::clip_tail("abc", 0), "…");
  // Five two-byte letters against a limit of 4 keep four letters, which is eight bytes. A count in
  // bytes would have kept two.
  EXPECT_EQ(judge::clip("ααααα", 4), "αααα…");

  // The backticked name comes first although it stands in the body, after the title's names.
  // Results are in lower case, and plain words such as Fix and Call yield nothing.
  EXPECT_EQ(judge::keywords({"Fix parse_config in ConfigLoader", "Call `load_file` first."}),
            Strings({"load_file", "parse_config", "configloader"}));
  // 55 + 1 + 5 makes 61 bytes. Neither the span as a whole nor the two runs inside it become
  // keywords.
  const std::string long_span = "`" + std::string(55, 'q') + " zzzzz`";  // 61 bytes between the backticks
  EXPECT_EQ(judge::keywords({"Go", long_span}), Strings());
  EXPECT_EQ(judge::keywords({"Should GITHUB Widgets widgets", ""}), Strings({"widgets"}));
  // Fourteen distinct words go in and twelve keywords come out, so the list has a cap.
  EXPECT_EQ(
      judge::keywords({"alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november", ""})
          .size(),
      12U);
}

TEST(Judge, ConstructionAndPolicySettings) {
  TempDir plain;
  TempDir repo;
  delegate_fixture::git(repo.path(), {"init", "-q"});
  const state::Issue issue{"Title", "Write out.csv.\nAdd tests for parse_config."};
  // The two folders differ only by git init, so the flag comes from asking git while the judge is
  // constructed. The dot inside out.csv doesn't split the first criterion.
  const judge::OrwickJudge in_repo = judge_in(repo.path(), issue);
  EXPECT_TRUE(in_repo.in_work_tree);
  EXPECT_FALSE(judge_in(plain.path()).in_work_tree);
  EXPECT_EQ(in_repo.criteria, Strings({"Write out.csv.", "Add tests for parse_config."}));
  ASSERT_EQ(in_repo.evidence.requirements.size(), 2U);
  // Each criterion is also entered as a requirement, with an empty score until something judges
  // it.
  EXPECT_EQ(in_repo.evidence.requirements[1],
            std::make_pair(std::string("Add tests for parse_config."), std::optional<double>()));
  EXPECT_EQ(in_repo.keywords, Strings({"parse_config", "title"}));
  EXPECT_EQ(in_repo.ask_number(), 1U);

  using Mode = judge::Settings::Mode;
  using Probes = judge::Settings::Probes;
  // The first three fields go into the settings; the rest are what the judge must hold after
  // settle.
  struct Case {
    Mode mode;
    Probes probes;
    std::uint64_t survey_files;
    bool client;
    bool deep;
    bool probes_on;
    bool v2;
    std::uint64_t files;
  };
  // survey_files is held to the range 1 to 100: 0 becomes 1, 500 becomes 100 and 42 stays. Probes
  // run only in deep mode, so the step row ends with them off although it asks for v2, and the
  // battery row has probes on without the v2 flag.
  const std::vector<Case> cases = {
      {Mode::off, Probes::v2, 0, false, false, false, false, 1},
      {Mode::step, Probes::v2, 500, true, false, false, false, 100},
      {Mode::deep, Probes::battery, 42, true, true, true, false, 42},
      {Mode::deep, Probes::v2, 100, true, true, true, true, 100},
      {Mode::deep, Probes::off, 1, true, true, false, false, 1},
  };
  for (const Case& c : cases) {
    judge::OrwickJudge j = judge_in(plain.path());
    // Every case starts with a client, so the off row shows settle taking it away rather than
    // finding none.
    j.client =
        orwick::client::Client::create(orwick::config::Config().api_key("k").base_url("http://127.0.0.1:9")).value();
    judge::Settings settings;
    settings.mode = c.mode;
    settings.probes = c.probes;
    settings.survey_files = c.survey_files;
    // All three parts are set in every case. The first two survive only where probes end up on,
    // while guests are kept even when the mode is off.
    settings.environment = quorb_delegate::environment::Params{};
    settings.data_profile = quorb_delegate::data_profile::Params{};
    settings.guests = quorb_delegate::guests::Policy{};
    j.settle(settings);
    EXPECT_EQ(j.client.has_value(), c.client);
    EXPECT_EQ(j.deep, c.deep);
    EXPECT_EQ(j.probes, c.probes_on);
    EXPECT_EQ(j.probes_v2, c.v2);
    EXPECT_EQ(j.survey_files, c.files);
    EXPECT_EQ(j.environment.has_value(), c.probes_on);
    EXPECT_EQ(j.data_profile.has_value(), c.probes_on);
    EXPECT_TRUE(j.guests.has_value());
  }
}

TEST(TurnState, RecordsOfTheTurn) {
  // The byte FF can't occur in UTF-8, so the workspace text gets the replacement character EF BF
  // BD in its place. Without that the path could not be put into JSON.
  const state::State s = state::State::of(fs::path("/work/\xFFrepo"), {"T", "B"});
#if defined(__linux__)
  EXPECT_EQ(s.environment.platform, "linux");
#endif
  EXPECT_EQ(s.environment.workspace, "/work/\xEF\xBF\xBDrepo");
  EXPECT_EQ(s.issue.title, "T");
  EXPECT_TRUE(s.surveyed.empty());
  EXPECT_TRUE(s.turns.empty());
  // The length is given because the first byte is zero; a string_view built from the bare literal
  // would stop there and be empty.
  EXPECT_EQ(quorb_delegate::delegate::hex(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_TRUE(quorb_delegate::delegate::Evidence{}.requirements.empty());
}

TEST(JudgedRequests, StatesQuestionsAndRanking) {
  const Json issue = evidence::issue_state("T", std::string(8000, 'b'));
  // A body of exactly 8000 characters passes whole, and one more character brings the cut and the
  // ellipsis.
  EXPECT_EQ(issue["body"].get<std::string>().size(), 8000U);
  EXPECT_EQ(evidence::issue_state("T", std::string(8001, 'b'))["body"].get<std::string>(),
            std::string(8000, 'b') + "…");

  const evidence::Request none = evidence::probe_request(issue, {});
  EXPECT_EQ((*none.state)["probes"], Json::array());
  EXPECT_TRUE(none.questions.to_value().empty());

  // Probe output has a tighter limit of 3000 characters, while the 5000-character survey excerpt
  // below goes in uncut.
  const evidence::Request probes = evidence::probe_request(issue, {{"ls", std::string(3500, 'o')}});
  EXPECT_EQ((*probes.state)["probes"][0]["output"].get<std::string>(), std::string(3000, 'o') + "…");

  const evidence::Request survey = evidence::survey_request(issue,
                                                            {{"a", std::string(5000, 'x')}, {"b", ""}, {"c", ""}});
  Strings names;
  const Json survey_questions = survey.questions.to_value();
  // The JSON type keeps insertion order, so this compares the order of the questions as well as
  // their names: relevance and edit for one file, then the pair for the next. The number is the
  // file's place in the list, which ties an answer back to its file.
  for (const auto& [name, q] : survey_questions.items()) names.push_back(name);
  EXPECT_EQ(names, Strings({"rel_0", "edit_0", "rel_1", "edit_1", "rel_2", "edit_2"}));
  EXPECT_EQ((*survey.state)["files"][0]["excerpt"].get<std::string>().size(), 5000U);
  EXPECT_EQ((*evidence::setup_request(issue, {"pip install x"}).state)["setup"], Json::array({"pip install x"}));

  // The fields are path, relevance and edit score. Neither score ranks alone: mid has the highest
  // relevance but comes second, and low has the highest edit score but comes last and is not
  // selected.
  const auto ranked = evidence::survey_rank({{"low", 0.4, 1.0}, {"mid", 0.65, std::nullopt}, {"top", 0.6, 0.9}});
  ASSERT_EQ(ranked.size(), 3U);
  EXPECT_EQ(ranked[0].path, "top");
  EXPECT_EQ(ranked[1].path, "mid");
  EXPECT_EQ(ranked[2].path, "low");
  EXPECT_TRUE(ranked[0].selected);
  EXPECT_FALSE(ranked[2].selected);
  // Eight candidates compete: seven tie at relevance 0.9 and one has none. Six are selected, so
  // the seventh is left out although it scores as well as the others. The one without relevance
  // goes last despite its edit score of 1.0, and its missing score is written as null.
  std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>>> seven;
  for (int i = 0; i < 7; ++i) seven.emplace_back(std::to_string(i), 0.9, std::nullopt);
  seven.emplace_back("no-relevance", std::nullopt, 1.0);
  const auto kept = evidence::survey_rank(seven);
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const evidence::Scored& s) { return s.selected; }), 6);
  EXPECT_FALSE(kept[6].selected);
  EXPECT_EQ(evidence::to_json(kept.back()),
            Json({{"path", "no-relevance"}, {"relevance", nullptr}, {"edit", 1.0}, {"selected", false}}));
  EXPECT_NE(evidence::probe_implementation().digest, evidence::select_implementation().digest);
}

TEST(JudgeExcerpt, ReadsOnlyBoundedRegularFilesInsideTheWorkdir) {
  TempDir work;
  TempDir outside;
  const fs::path secret = outside.write("id_ed25519", "PRIVATE KEY\n");
  fs::create_symlink(secret, work / "notes.md");
  fs::create_symlink("/etc/hostname", work / "host.txt");
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // an excerpt that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((work / "pipe.txt").c_str(), 0600), 0);
  work.write("src/app.py", "import os\n\ndef parse_config():\n    pass\n");
  // This link stays inside the workdir and is followed, unlike the two above that lead out of it.
  // What counts is where a path ends up, not whether it is a link.
  fs::create_symlink("src/app.py", work / "inside.py");
  judge::OrwickJudge j = judge_in(work.path(), {"Fix parse_config", ""});
  EXPECT_EQ(j.excerpt("notes.md"), "");
  EXPECT_EQ(j.excerpt("host.txt"), "");
  EXPECT_EQ(j.excerpt("pipe.txt"), "");
  EXPECT_EQ(j.excerpt("src"), "");
  // The same file is tried by climbing through the parent folder and then by its absolute path.
  // Each refusal is an empty excerpt, the same result as for a folder or an empty file.
  EXPECT_EQ(j.excerpt("../" + outside.path().filename().string() + "/id_ed25519"), "");
  EXPECT_EQ(j.excerpt(secret.string()), "");
  EXPECT_EQ(j.excerpt("src/app.py"), "3: def parse_config():");
  EXPECT_EQ(j.excerpt("inside.py"), "3: def parse_config():");
  // With keywords, the excerpt shows the matching line with its number counted from 1. Without
  // them it falls back to the first three lines, blank ones included, and the fourth is left out.
  j.keywords.clear();
  EXPECT_EQ(j.excerpt("src/app.py"), "1: import os\n2: \n3: def parse_config():");
  work.write("empty.txt", "");
  EXPECT_EQ(j.excerpt("empty.txt"), "");

  // A large file is read only up to the bound, cut at a character boundary.
  {
    std::ofstream big(work / "big.txt", std::ios::binary);
    // The two-byte é starts on the last byte inside the bound and ends just past it. Keeping half
    // of it would give invalid UTF-8, so the result is one byte shorter than the bound. The inner
    // scope closes the stream, so everything is on disk before the read.
    big << std::string(judge::workspace_read_bytes - 1, 'a') << "é" << std::string(1 << 20, 'z');
  }
  const auto read = judge::read_workspace_text(work.path(), "big.txt");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes.size(), judge::workspace_read_bytes - 1);
  EXPECT_TRUE(read->cut);
  // size tells the length of the whole file, not of the part read: bound - 1, plus 2 for the é,
  // plus the z run, which is bound + 1 + 2^20.
  EXPECT_EQ(read->size, judge::workspace_read_bytes + 1 + (1U << 20));
  const auto small = judge::read_workspace_text(work.path(), "src/app.py");
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->cut);
}

}  // namespace judge_test

namespace judge_test {

namespace ow = quorb_delegate::component::orwick;
namespace rec = quorb_delegate::record;

std::vector<std::string> invocation_outcomes(const rec::Recorder& recorder) {
  std::vector<std::string> out;
  // Steps without an invocation, or with one that has no outcome yet, are passed over, so the
  // result can be shorter than the list of steps. The checks come first because at() throws on a
  // missing key.
  for (const auto& step : recorder.steps())
    if (step.extensions->is_object() && step.extensions->contains("invocation") &&
        step.extensions->at("invocation").contains("outcome"))
      out.push_back(step.extensions->at("invocation")["outcome"]);
  return out;
}

TEST(JudgeAsks, TallyNumbersAsksAndOperationsEndByTheirCapture) {
  TempDir work;
  judge::OrwickJudge j = judge_in(work.path());
  const auto asked = [](std::string how, bool answers, std::optional<std::uint64_t> tokens) {
    ow::Asked a;
    a.how = std::move(how);
    if (answers) a.answers = platform::json::Box(Json::object());
    a.input_tokens = tokens;
    return a;
  };
  EXPECT_EQ(j.ask_number(), 1U);
  // The live, failed and skipped asks each use up a number, taking it from 1 to 4. The off and
  // miss asks use none, and an ask without a token count adds nothing to the total.
  j.tally(asked("live", true, std::nullopt));
  j.tally(asked("failed", false, std::nullopt));
  j.tally(asked("skipped", false, std::nullopt));
  EXPECT_EQ(j.ask_number(), 4U);
  j.tally(asked("off", false, std::nullopt));
  j.tally(asked("miss", false, std::nullopt));
  EXPECT_EQ(j.ask_number(), 4U);
  j.tally(asked("recorded", true, 7));
  EXPECT_EQ(j.input_tokens, 7U);

  const auto op = quorb_delegate::ops::Operation::read("a.txt", 3, 100);
  struct Case {
    bool refused;
    std::optional<std::int32_t> exit;
    std::string outcome;
  };
  // A refusal outranks the exit code: the first row exits 0 and still counts as skipped. A capture
  // with no exit code at all counts as failed.
  const std::vector<Case> cases = {
      {true, 0, "skipped"}, {false, std::nullopt, "failed"}, {false, 1, "failed"}, {false, 0, "completed"}};
  for (const Case& c : cases) {
    auto capture = quorb_delegate::ops::Capture::of("id", op);
    if (c.refused) capture.refused = quorb_delegate::ops::Refusal::make("a.txt", "outside");
    capture.exit = c.exit;
    rec::Recorder recorder;
    // The operation is begun through the local recorder and finished through the judge's, so the
    // two must share one record. A new recorder per case makes the last outcome this case's own.
    judge::OrwickJudge k(std::nullopt, work.path(), {}, recorder);
    const std::string id = recorder.begin(rec::Start::make("host.operation", quorb_delegate::ops::implementation()));
    k.finish_operation(id, capture);
    EXPECT_EQ(invocation_outcomes(recorder).back(), c.outcome);
  }
}

TEST(JudgeCandidates, WalkSearchCandidatesAndPool) {
  TempDir work;
  work.write("b.txt", "x");
  work.write("a.txt", "keyword_here\nkeyword_here again\n");
  work.write(".hidden/x.txt", "keyword_here");
  work.write("node_modules/m.js", "keyword_here");
  work.write("zeta/z.py", "nothing");
  work.write("alpha/deep/d.py", "keyword_here");
  work.write("big.bin", std::string(300'000, 'k'));
  fs::create_symlink(work / "a.txt", work / "link.txt");
  // Shallower files come first, which puts zeta/z.py before alpha/deep/d.py. The hidden folder,
  // node_modules, the link and the 300,000-byte file are left out.
  EXPECT_EQ(judge::walk(work.path()), Strings({"a.txt", "b.txt", "zeta/z.py", "alpha/deep/d.py"}));

  judge::OrwickJudge plain = judge_in(work.path(), {"Use keyword_here", ""});
  const judge::SearchResult found = plain.search();
  // Search lists the files by path instead of by depth. Files without a match stay in the list but
  // get no entry in hits.
  EXPECT_EQ(found.files, Strings({"a.txt", "alpha/deep/d.py", "b.txt", "zeta/z.py"}));
  EXPECT_EQ(found.hits, (std::map<std::string, std::uint64_t>{{"a.txt", 2}, {"alpha/deep/d.py", 1}}));

  TempDir repo;
  delegate_fixture::git(repo.path(), {"init", "-q"});
  repo.write("src/app.py", "x = 1\n");
  repo.write("lib/util.py", "y = 2\n");
  repo.write("src/x.rs", "fn main() {}\n");
  repo.write("README.md", "readme\n");
  delegate_fixture::git(repo.path(), {"add", "-A"});
  delegate_fixture::git(repo.path(), {"commit", "-qm", "init"});
  repo.write("new.txt", "untracked\n");
  // The paths are written as people write them: in backticks with a colon, in brackets with a
  // leading ./, as an absolute path, and with a full stop. Each is reduced to a path relative to
  // the repository, and the one that doesn't exist is dropped.
  const state::Issue issue{
      "Fix", "See `src/app.py:` and (./lib/util.py), also " + repo.path().string() + "/src/x.rs and missing/file.py."};
  judge::OrwickJudge j = judge_in(repo.path(), issue);
  const judge::SearchResult tracked = j.search();
  // Named files come in the order of the text, followed by new.txt, which was written after the
  // commit and is therefore untracked.
  EXPECT_EQ(j.candidates(issue, tracked), Strings({"src/app.py", "lib/util.py", "src/x.rs", "new.txt"}));
  j.survey_files = 1;
  const auto one = j.survey_pool(issue);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].path, "src/app.py");
  EXPECT_EQ(one[0].excerpt, "1: x = 1");
  j.survey_files = 100;
  Strings pool;
  // This issue names no file, yet the pool is filled from the repository, with the untracked file
  // in front.
  for (const judge::Candidate& c : j.survey_pool({"Nothing", "at all"})) pool.push_back(c.path);
  EXPECT_EQ(pool, Strings({"new.txt", "README.md", "src/x.rs", "src/app.py", "lib/util.py"}));
}

// A worktree whose git changed since the engine pinned it is read no further: not
// by git, not by the walk, not file by file, whichever of the judge's git calls
// found the change.
TEST(JudgeCandidates, AWorktreeWhoseGitChangedIsReadNoFurther) {
  TempDir repo;
  delegate_fixture::git(repo.path(), {"init", "-q"});
  repo.write("src/app.py", "keyword_here = 1\n");
  delegate_fixture::git(repo.path(), {"add", "-A"});
  delegate_fixture::git(repo.path(), {"commit", "-qm", "init"});
  const std::string sentence = "the worktree's git HEAD changed since it was pinned";
  for (const std::string changed_at : {"rev-parse", "ls-files"}) {
    SCOPED_TRACE(changed_at);
    std::vector<std::string> asked;
    // The runner has to be in place before the judge is built, since the constructor already asks
    // git about the work tree. It fails the chosen call and hands the others to the real git.
    const quorb_delegate::host_git::Use runner(
        [&](const fs::path& folder, const std::vector<std::string>& args,
            std::optional<std::chrono::milliseconds>) -> std::expected<std::string, quorb_delegate::host_git::Failure> {
          asked.push_back(args.back());
          if (std::find(args.begin(), args.end(), changed_at) != args.end()) {
            return std::unexpected(
                quorb_delegate::host_git::Failure{quorb_delegate::host_git::Failure::Kind::changed, sentence});
          }
          return delegate_fixture::git(folder, args);
        });
    const state::Issue issue{"Fix keyword_here", "See src/app.py."};
    judge::OrwickJudge j = judge_in(repo.path(), issue);
    EXPECT_EQ(j.search().files, Strings());
    EXPECT_EQ(j.changed, sentence);
    EXPECT_EQ(j.excerpt("src/app.py"), "");
    // The issue names src/app.py and the file exists, so only the recorded change keeps the pool
    // empty.
    EXPECT_EQ(j.survey_pool(issue), std::vector<judge::Candidate>());
    // Once the change is found, git runs there no more.
    EXPECT_EQ(asked.back(), changed_at == "rev-parse" ? "--is-inside-work-tree" : "ls-files");
  }
}

TEST(JudgeCandidates, PresenceLineReplacesTheEarlierOne) {
  TempDir work;
  rec::Recorder recorder;
  judge::OrwickJudge j(std::nullopt, work.path(), {}, recorder);
  state::State s = state::State::of(work.path(), {});
  s.surveyed.push_back({"other", "t", 0.5, 0.0});
  const quorb_delegate::environment::Params params;
  // With nothing found the step is recorded as skipped, and the surveyed list stays as it was.
  j.environment_line(params, {}, s);
  EXPECT_EQ(invocation_outcomes(recorder), Strings({"skipped"}));
  EXPECT_EQ(s.surveyed.size(), 1U);
  std::vector<std::string> lines;
  {
    auto captured = quorb_delegate::say::capture([&](std::string_view line) { lines.emplace_back(line); });
    j.environment_line(params, {{"git", true, "2.39.2"}}, s);
    j.environment_line(params, {{"git", true, "2.40.0"}}, s);
  }
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[1].starts_with("  environment ▸ ")) << lines[1];
  // Two calls leave one presence line, in front of the unrelated item and with the newer version.
  // Appending instead would show two versions side by side.
  ASSERT_EQ(s.surveyed.size(), 2U);
  EXPECT_EQ(s.surveyed[0].path, state::presence_path);
  EXPECT_NE(s.surveyed[0].text.find("2.40.0"), std::string::npos);
  EXPECT_EQ(s.surveyed[1].path, "other");
}

TEST(JudgedRequests, ProbeKeepDecisions) {
  std::vector<evidence::Probe> probes;
  Json answers = Json::object();
  for (int i = 0; i < 9; ++i) {
    // Scores fall from 0.90 by 0.01 per command, except cmd7 at 0.2, and cmd8 has no answer. The
    // 1,000 characters of cmd2 no longer fit after cmd0 and the large cmd1, but the 100 of cmd3
    // still do, so one misfit doesn't end the selection. Five are kept, and cmd6 would be the
    // sixth.
    probes.push_back({fmt::format("cmd{}", i), std::string(i == 1 ? 13'000 : (i == 2 ? 1'000 : 100), 'o')});
    if (i != 8) answers[fmt::format("probe_{}", i)] = {{"noul", i == 7 ? 0.2 : 0.9 - 0.01 * i}};
  }
  ow::Asked asked;
  asked.how = "live";
  asked.answers = platform::json::Box(answers);
  const std::vector<evidence::Selected> selected = evidence::probe_keep(probes, asked);
  Strings decisions;
  for (const auto& s : selected) decisions.push_back(s.command + ":" + s.decision);
  EXPECT_EQ(decisions, Strings({"cmd0:kept", "cmd1:kept", "cmd2:over_budget", "cmd3:kept", "cmd4:kept", "cmd5:kept",
                                "cmd6:over_keep", "cmd7:below_threshold", "cmd8:unknown"}));
}

TEST(JudgeProbe, DataProfileItemsGoRightAfterThePresenceLineAndReplaceEarlierOnes) {
  TempDir work;
  work.write("data.csv", "id,name\n1,alice\n2,bob\n");
  rec::Recorder recorder;
  judge::OrwickJudge j(std::nullopt, work.path(), {}, recorder);
  state::State s = state::State::of(work.path(), {});
  // The old profile sits between two items that must survive. Its file isn't in the workdir, so
  // replacing has to go by the kind of item and not by the file's name.
  s.surveyed = {{std::string(state::presence_path), "Available: git.", 1.0, 0.0},
                {"Data profile of old.csv", "old", 0.8, 0.0},
                {"$ ls", "x", 0.9, 0.0}};
  std::vector<std::string> lines;
  {
    auto captured = quorb_delegate::say::capture([&](std::string_view line) { lines.emplace_back(line); });
    j.data_profile_items(quorb_delegate::data_profile::Params{}, s);
  }
  ASSERT_EQ(s.surveyed.size(), 3U);
  EXPECT_EQ(s.surveyed[0].path, state::presence_path);
  EXPECT_EQ(s.surveyed[1].path, "Data profile of data.csv");
  EXPECT_DOUBLE_EQ(s.surveyed[1].relevance, 0.8);
  EXPECT_EQ(s.surveyed[2].path, "$ ls");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("  data profile ▸ profiled 1 data files in ")) << lines[0];
  EXPECT_EQ(invocation_outcomes(recorder), Strings({"completed"}));
}

}  // namespace judge_test
