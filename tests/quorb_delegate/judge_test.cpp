// The evidence judge: its text tools, how a turn policy sets it, the turn state's
// records, the judged requests, and reading workspace files only inside the
// workdir and within bounds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "delegate_fixture.h"
#include "quorb_delegate/component/evidence.h"
#include "quorb_delegate/delegate.h"
#include "quorb_delegate/judge.h"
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

judge::OrwickJudge judge_in(const fs::path& folder, state::Issue issue = {"Fix it", "Fix the loop."}) {
  return judge::OrwickJudge(std::nullopt, folder, issue, quorb_delegate::record::Recorder());
}

TEST(JudgeTools, ClipAndKeywords) {
  EXPECT_EQ(judge::clip("abcdef", 3), "abc…");
  EXPECT_EQ(judge::clip_tail("abcdef", 3), "…def");
  EXPECT_EQ(judge::clip("abc", 3), "abc");
  EXPECT_EQ(judge::clip_tail("abc", 3), "abc");
  EXPECT_EQ(judge::clip("abc", 0), "…");
  EXPECT_EQ(judge::clip_tail("abc", 0), "…");
  EXPECT_EQ(judge::clip("ααααα", 4), "αααα…");

  EXPECT_EQ(judge::keywords({"Fix parse_config in ConfigLoader", "Call `load_file` first."}),
            Strings({"load_file", "parse_config", "configloader"}));
  const std::string long_span = "`" + std::string(55, 'q') + " zzzzz`";  // 61 bytes between the backticks
  EXPECT_EQ(judge::keywords({"Go", long_span}), Strings());
  EXPECT_EQ(judge::keywords({"Should GITHUB Widgets widgets", ""}), Strings({"widgets"}));
  EXPECT_EQ(judge::keywords({"alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november", ""})
                .size(),
            12U);
}

TEST(Judge, ConstructionAndPolicySettings) {
  TempDir plain;
  TempDir repo;
  delegate_fixture::git(repo.path(), {"init", "-q"});
  const state::Issue issue{"Title", "Write out.csv.\nAdd tests for parse_config."};
  const judge::OrwickJudge in_repo = judge_in(repo.path(), issue);
  EXPECT_TRUE(in_repo.in_work_tree);
  EXPECT_FALSE(judge_in(plain.path()).in_work_tree);
  EXPECT_EQ(in_repo.criteria, Strings({"Write out.csv.", "Add tests for parse_config."}));
  ASSERT_EQ(in_repo.evidence.requirements.size(), 2U);
  EXPECT_EQ(in_repo.evidence.requirements[1], std::make_pair(std::string("Add tests for parse_config."), std::optional<double>()));
  EXPECT_EQ(in_repo.keywords, Strings({"parse_config", "title"}));
  EXPECT_EQ(in_repo.ask_number(), 1U);

  using Mode = judge::Settings::Mode;
  using Probes = judge::Settings::Probes;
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
  const std::vector<Case> cases = {
      {Mode::off, Probes::v2, 0, false, false, false, false, 1},
      {Mode::step, Probes::v2, 500, true, false, false, false, 100},
      {Mode::deep, Probes::battery, 42, true, true, true, false, 42},
      {Mode::deep, Probes::v2, 100, true, true, true, true, 100},
      {Mode::deep, Probes::off, 1, true, true, false, false, 1},
  };
  for (const Case& c : cases) {
    judge::OrwickJudge j = judge_in(plain.path());
    j.client = orwick::client::Client::create(orwick::config::Config().api_key("k").base_url("http://127.0.0.1:9")).value();
    judge::Settings settings;
    settings.mode = c.mode;
    settings.probes = c.probes;
    settings.survey_files = c.survey_files;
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
  const state::State s = state::State::of(fs::path("/work/\xFFrepo"), {"T", "B"});
#if defined(__linux__)
  EXPECT_EQ(s.environment.platform, "linux");
#endif
  EXPECT_EQ(s.environment.workspace, "/work/\xEF\xBF\xBDrepo");
  EXPECT_EQ(s.issue.title, "T");
  EXPECT_TRUE(s.surveyed.empty());
  EXPECT_TRUE(s.turns.empty());
  EXPECT_EQ(quorb_delegate::delegate::hex(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_TRUE(quorb_delegate::delegate::Evidence{}.requirements.empty());
}

TEST(JudgedRequests, StatesQuestionsAndRanking) {
  const Json issue = evidence::issue_state("T", std::string(8000, 'b'));
  EXPECT_EQ(issue["body"].get<std::string>().size(), 8000U);
  EXPECT_EQ(evidence::issue_state("T", std::string(8001, 'b'))["body"].get<std::string>(), std::string(8000, 'b') + "…");

  const evidence::Request none = evidence::probe_request(issue, {});
  EXPECT_EQ((*none.state)["probes"], Json::array());
  EXPECT_TRUE(none.questions.to_value().empty());

  const evidence::Request probes = evidence::probe_request(issue, {{"ls", std::string(3500, 'o')}});
  EXPECT_EQ((*probes.state)["probes"][0]["output"].get<std::string>(), std::string(3000, 'o') + "…");

  const evidence::Request survey =
      evidence::survey_request(issue, {{"a", std::string(5000, 'x')}, {"b", ""}, {"c", ""}});
  Strings names;
  const Json survey_questions = survey.questions.to_value();
  for (const auto& [name, q] : survey_questions.items()) names.push_back(name);
  EXPECT_EQ(names, Strings({"rel_0", "edit_0", "rel_1", "edit_1", "rel_2", "edit_2"}));
  EXPECT_EQ((*survey.state)["files"][0]["excerpt"].get<std::string>().size(), 5000U);
  EXPECT_EQ((*evidence::setup_request(issue, {"pip install x"}).state)["setup"], Json::array({"pip install x"}));

  const auto ranked = evidence::survey_rank({{"low", 0.4, 1.0}, {"mid", 0.65, std::nullopt}, {"top", 0.6, 0.9}});
  ASSERT_EQ(ranked.size(), 3U);
  EXPECT_EQ(ranked[0].path, "top");
  EXPECT_EQ(ranked[1].path, "mid");
  EXPECT_EQ(ranked[2].path, "low");
  EXPECT_TRUE(ranked[0].selected);
  EXPECT_FALSE(ranked[2].selected);
  std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>>> seven;
  for (int i = 0; i < 7; ++i) seven.emplace_back(std::to_string(i), 0.9, std::nullopt);
  seven.emplace_back("no-relevance", std::nullopt, 1.0);
  const auto kept = evidence::survey_rank(seven);
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const evidence::Scored& s) { return s.selected; }), 6);
  EXPECT_FALSE(kept[6].selected);
  EXPECT_EQ(evidence::to_json(kept.back()), Json({{"path", "no-relevance"}, {"relevance", nullptr}, {"edit", 1.0}, {"selected", false}}));
  EXPECT_NE(evidence::probe_implementation().digest, evidence::select_implementation().digest);
}

TEST(JudgeExcerpt, ReadsOnlyBoundedRegularFilesInsideTheWorkdir) {
  TempDir work;
  TempDir outside;
  const fs::path secret = outside.write("id_ed25519", "PRIVATE KEY\n");
  fs::create_symlink(secret, work / "notes.md");
  fs::create_symlink("/etc/hostname", work / "host.txt");
  ASSERT_EQ(::mkfifo((work / "pipe.txt").c_str(), 0600), 0);
  work.write("src/app.py", "import os\n\ndef parse_config():\n    pass\n");
  fs::create_symlink("src/app.py", work / "inside.py");
  judge::OrwickJudge j = judge_in(work.path(), {"Fix parse_config", ""});
  EXPECT_EQ(j.excerpt("notes.md"), "");
  EXPECT_EQ(j.excerpt("host.txt"), "");
  EXPECT_EQ(j.excerpt("pipe.txt"), "");
  EXPECT_EQ(j.excerpt("src"), "");
  EXPECT_EQ(j.excerpt("../" + outside.path().filename().string() + "/id_ed25519"), "");
  EXPECT_EQ(j.excerpt(secret.string()), "");
  EXPECT_EQ(j.excerpt("src/app.py"), "3: def parse_config():");
  EXPECT_EQ(j.excerpt("inside.py"), "3: def parse_config():");
  j.keywords.clear();
  EXPECT_EQ(j.excerpt("src/app.py"), "1: import os\n2: \n3: def parse_config():");
  work.write("empty.txt", "");
  EXPECT_EQ(j.excerpt("empty.txt"), "");

  // A large file is read only up to the bound, cut at a character boundary.
  {
    std::ofstream big(work / "big.txt", std::ios::binary);
    big << std::string(judge::workspace_read_bytes - 1, 'a') << "é" << std::string(1 << 20, 'z');
  }
  const auto read = judge::read_workspace_text(work.path(), "big.txt");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes.size(), judge::workspace_read_bytes - 1);
  EXPECT_TRUE(read->cut);
  EXPECT_EQ(read->size, judge::workspace_read_bytes + 1 + (1U << 20));
  const auto small = judge::read_workspace_text(work.path(), "src/app.py");
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->cut);
}

}  // namespace judge_test
