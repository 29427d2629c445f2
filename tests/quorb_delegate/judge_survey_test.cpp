// The evidence judge's survey against a scripted loopback Orwick in real Git work
// trees: the requirement map, the setup gate with a fake git and python3, the
// probe step and the file survey, with their progress lines and invocation
// records; and nothing at all with Orwick off or in step mode.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "atif/document.h"
#include "delegate_fixture.h"
#include "orwick/client.h"
#include "orwick/config.h"
#include "plugin/engine.h"
#include "quorb_delegate/guests.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/say.h"
#include "quorb_delegate/state.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace judge_survey_test {

namespace judge = quorb_delegate::judge;
namespace state = quorb_delegate::state;
namespace say = quorb_delegate::say;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::TempDir;

// Answers every question of a request from the question's name: kinds, setup,
// probes, relevance and edit; a request with a question named `fail_prefix` fails.
struct ScriptedOrwick {
  std::string fail_prefix;  // a question-name prefix whose requests get a 500
  HttpServer server{[this](const HttpRequest& request) { return answer(request); }};

  HttpReply answer(const HttpRequest& request) const {
    const Json body = Json::parse(request.body);
    Json answers = Json::object();
    for (const auto& [name, question] : body["questions"].items()) {
      if (!fail_prefix.empty() && name.starts_with(fail_prefix)) {
        HttpReply failed;
        failed.status = 400;  // not retried: the test never waits out a back-off
        failed.body = R"({"error":"scripted failure"})";
        return failed;
      }
      if (name.starts_with("kind_")) {
        answers[name] = {
            {"type", "choice"},
            {"choice", "behavior"},
            {"confidence", 0.9},
            {"probabilities",
             {{"deliverable", 0.0}, {"behavior", 0.9}, {"constraint", 0.0}, {"check", 0.0}, {"context", 0.1}}}};
        continue;
      }
      double p = 0.3;
      if (name.starts_with("setup_")) p = 0.9;
      if (name.starts_with("probe_")) {
        const std::size_t j = std::stoul(name.substr(name.find('_') + 1));
        const std::string output = body["state"]["probes"][j]["output"];
        p = output.find("FAILED") != std::string::npos ? 0.95 : 0.8;
      }
      if (name.starts_with("rel_") || name.starts_with("edit_")) {
        const std::size_t j = std::stoul(name.substr(name.find('_') + 1));
        const std::string path = body["state"]["files"][j]["path"];
        p = path == "src/app.py" ? 0.95 : (path == "README.md" ? 0.6 : 0.1);
        if (path.starts_with("big")) p = 0.9;
        if (path == "huge.csv") p = name.starts_with("rel_") ? 0.95 : 1.0;
      }
      answers[name] = {{"type", "noul"}, {"noul", p}};
    }
    HttpReply reply;
    reply.body =
        Json(
            {{"model", "orwick-1.13.0"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}, {"answers", answers}})
            .dump();
    return reply;
  }

  orwick::client::Client client() const {
    return orwick::client::Client::create(orwick::config::Config().api_key("sk-test").base_url(server.base())).value();
  }
  Strings bodies() const {
    Strings out;
    for (const HttpRequest& r : server.requests()) out.push_back(r.body);
    return out;
  }
};

struct Survey {
  Strings lines;
  std::vector<Json> records;  // the invocation records, in order
};

Survey run_survey(judge::OrwickJudge& j, state::State& s) {
  Survey out;
  {
    auto captured = say::capture([&](std::string_view line) { out.lines.emplace_back(line); });
    j.survey(s);
  }
  for (const atif::document::Step& step : j.recorder.steps())
    if (step.extensions->is_object() && step.extensions->contains("invocation"))
      out.records.push_back(step.extensions->at("invocation"));
  return out;
}

// A Git work tree with a tracked link that leads out of it.
struct Workspace {
  TempDir dir;
  TempDir outside;
  Workspace() {
    delegate_fixture::git(dir.path(), {"init", "-q"});
    dir.write("src/app.py", "import os\n\ndef parse_config(path):\n    return open(path).read()\n");
    dir.write("lib/util.py", "def helper():\n    pass\n");
    dir.write("README.md", "# Demo\nRun the app.\n");
    const fs::path secret = outside.write("id_ed25519", "-----BEGIN PRIVATE KEY-----\nparse_config secret\n");
    fs::create_symlink(secret, dir / "notes.md");
    delegate_fixture::git(dir.path(), {"add", "-A"});
    delegate_fixture::git(dir.path(), {"commit", "-qm", "init"});
    dir.write("untracked.md", "parse_config notes\n");
  }
};

state::Issue task() {
  return {"Fix parse_config", "Fix `parse_config` in src/app.py so that it closes the file.\n\nSee notes.md first."};
}

TEST(JudgeSurvey, NothingHappensWithOrwickOffOrInStepMode) {
  Workspace ws;
  ScriptedOrwick orwick;
  for (const judge::Settings::Mode mode : {judge::Settings::Mode::off, judge::Settings::Mode::step}) {
    judge::OrwickJudge j(orwick.client(), ws.dir.path(), task(), quorb_delegate::record::Recorder());
    judge::Settings settings;
    settings.mode = mode;
    settings.probes = judge::Settings::Probes::v2;
    j.settle(settings);
    state::State s = state::State::of(ws.dir.path(), task());
    const Survey survey = run_survey(j, s);
    EXPECT_TRUE(survey.lines.empty());
    EXPECT_TRUE(survey.records.empty());
    EXPECT_TRUE(s.surveyed.empty());
    EXPECT_EQ(j.requirements.method, "rule");
  }
  EXPECT_TRUE(orwick.bodies().empty());
}

TEST(JudgeSurvey, DeepSurveyMapsRequirementsAndReadsTheBestFilesInsideTheWorkdir) {
  Workspace ws;
  ScriptedOrwick orwick;
  judge::OrwickJudge j(orwick.client(), ws.dir.path(), task(), quorb_delegate::record::Recorder());
  judge::Settings settings;
  settings.mode = judge::Settings::Mode::deep;
  settings.probes = judge::Settings::Probes::off;
  settings.survey_files = 10;
  j.settle(settings);
  ASSERT_TRUE(j.in_work_tree);
  state::State s = state::State::of(ws.dir.path(), task());
  const Survey survey = run_survey(j, s);

  ASSERT_GE(survey.lines.size(), 3U);
  EXPECT_EQ(survey.lines[0],
            "  requirements ▸ found 2 requirements (0 unclear) in 2 parts of the request, covering 100% of it");
  EXPECT_EQ(survey.lines[1], "  survey ▸ searching up to 4 tracked files under 512 KB for the request's keywords");
  EXPECT_TRUE(survey.lines[2].starts_with("  survey ▸ Orwick rated 5 files in ")) << survey.lines[2];
  EXPECT_TRUE(survey.lines[2].ends_with(" and put 2 in the briefing (84 characters)")) << survey.lines[2];
  EXPECT_EQ(survey.lines[3], "  survey ▸ src/app.py: relevant 0.95, needs an edit 0.95");
  EXPECT_EQ(survey.lines[4], "  survey ▸ README.md: relevant 0.60, needs an edit 0.60");

  ASSERT_EQ(s.surveyed.size(), 2U);
  EXPECT_EQ(s.surveyed[0].path, "src/app.py");
  EXPECT_EQ(s.surveyed[0].text, "import os\n\ndef parse_config(path):\n    return open(path).read()\n");
  EXPECT_EQ(j.requirements.method, "orwick");
  EXPECT_EQ(j.criteria.size(), 2U);
  EXPECT_EQ(j.answered, 2U);
  EXPECT_EQ(j.input_tokens, 20U);

  // The tracked link to a key outside the workdir never reaches Orwick.
  const Strings bodies = orwick.bodies();
  ASSERT_EQ(bodies.size(), 2U);
  for (const std::string& body : bodies) EXPECT_EQ(body.find("PRIVATE KEY"), std::string::npos);
  const Json survey_body = Json::parse(bodies[1]);
  Strings paths;
  for (const Json& file : survey_body["state"]["files"]) paths.push_back(file["path"]);
  EXPECT_EQ(paths, Strings({"src/app.py", "notes.md", "untracked.md", "README.md", "lib/util.py"}));

  Strings components;
  std::set<std::string> names;
  for (const Json& record : survey.records) {
    if (record.contains("component")) components.push_back(record["component"]);
    if (record.contains("name") && record["name"].is_string()) names.insert(record["name"].get<std::string>());
    const std::string name = record.value("name", Json()).is_string() ? record["name"].get<std::string>() : "";
    if (name == "survey" || name == "requirement map") EXPECT_EQ(record["effect_class"], "observe") << record.dump();
  }
  EXPECT_TRUE(std::count(components.begin(), components.end(), "task.requirements") >= 1);
  EXPECT_TRUE(std::count(components.begin(), components.end(), "evidence.select") >= 1);
  const std::string all = Json(survey.records).dump();
  EXPECT_NE(all.find("requirement map"), std::string::npos);
}

TEST(JudgeSurvey, FailedAsksFallBackToRulesAndReadNothing) {
  Workspace ws;
  ScriptedOrwick orwick;
  orwick.fail_prefix = "kind_";
  judge::OrwickJudge j(orwick.client(), ws.dir.path(), task(), quorb_delegate::record::Recorder());
  judge::Settings settings;
  settings.mode = judge::Settings::Mode::deep;
  j.settle(settings);
  state::State s = state::State::of(ws.dir.path(), task());
  Survey survey = run_survey(j, s);
  ASSERT_FALSE(survey.lines.empty());
  EXPECT_TRUE(survey.lines[0].ends_with("; Orwick didn't answer, so a fixed rule split the request"))
      << survey.lines[0];
  EXPECT_EQ(j.failed, 1U);

  // A failing survey batch rates every candidate 0 and reads nothing.
  ScriptedOrwick failing;
  failing.fail_prefix = "rel_";
  judge::OrwickJudge k(failing.client(), ws.dir.path(), task(), quorb_delegate::record::Recorder());
  k.settle(settings);
  state::State t = state::State::of(ws.dir.path(), task());
  survey = run_survey(k, t);
  EXPECT_TRUE(t.surveyed.empty());
  EXPECT_EQ(k.failed, 1U);
  EXPECT_EQ(k.answered, 1U);
}

TEST(JudgeSurvey, SetupGateRunsAdmittedCommandsAsTypedOperations) {
  Workspace ws;
  TempDir bin;
  test_support::fake_program(bin.path(), "python3", "#!/bin/sh\necho \"python3 $*\"\n");
  test_support::EnvGuard env("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  const delegate_fixture::DirectSteps steps;
  ScriptedOrwick orwick;
  const state::Issue issue{"Set up", "First run `pip install requests` and then `pip install -r reqs.txt; rm -rf /`."};
  EXPECT_EQ(judge::setup_commands(issue.body), Strings({"pip install requests", "pip install -r reqs.txt; rm -rf /"}));
  judge::OrwickJudge j(orwick.client(), ws.dir.path(), issue, quorb_delegate::record::Recorder());
  judge::Settings settings;
  settings.mode = judge::Settings::Mode::deep;
  settings.probes = judge::Settings::Probes::v2;
  j.settle(settings);
  state::State s = state::State::of(ws.dir.path(), issue);
  Strings lines;
  {
    auto captured = say::capture([&](std::string_view line) { lines.emplace_back(line); });
    j.setup_gate(s);
  }
  ASSERT_EQ(lines.size(), 2U) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(lines[0].starts_with("  setup ▸ ran ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("  setup ▸ won't run `pip install -r reqs.txt; rm -rf /`: ")) << lines[1];
  ASSERT_EQ(s.surveyed.size(), 1U);
  EXPECT_TRUE(s.surveyed[0].path.starts_with("$ ")) << s.surveyed[0].path;
  EXPECT_NE(s.surveyed[0].path.find("(setup the host already ran: exit 0)"), std::string::npos);
  EXPECT_DOUBLE_EQ(s.surveyed[0].relevance, 0.9);
  EXPECT_EQ(s.surveyed[0].text, "python3 -m pip install --disable-pip-version-check requests");
  EXPECT_EQ(j.answered, 1U);

  // Without answers nothing runs.
  ScriptedOrwick failing;
  failing.fail_prefix = "setup_";
  judge::OrwickJudge k(failing.client(), ws.dir.path(), issue, quorb_delegate::record::Recorder());
  k.settle(settings);
  lines.clear();
  {
    auto captured = say::capture([&](std::string_view line) { lines.emplace_back(line); });
    k.setup_gate(s);
  }
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("  orwick_setup ▸ Orwick didn't answer, so no setup commands run: ")) << lines[0];
}

// Without a runner of the run's sandbox (`host_step`) nothing of the agent's tree
// runs: the gate refuses an admitted line saying why, the probes that would start a
// program are left out, and their records say why.
TEST(JudgeSurvey, WithoutTheRunsSandboxTheGateAndTheProbesStartNothing) {
  Workspace ws;
  TempDir bin;
  const fs::path ran = bin / "ran";
  test_support::fake_program(bin.path(), "python3", "#!/bin/sh\necho ran > '" + ran.string() + "'\n");
  test_support::EnvGuard env("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  ScriptedOrwick orwick;
  const state::Issue issue{"Set up", "First run `pip install requests`."};
  judge::OrwickJudge j(orwick.client(), ws.dir.path(), issue, quorb_delegate::record::Recorder());
  judge::Settings settings;
  settings.mode = judge::Settings::Mode::deep;
  settings.probes = judge::Settings::Probes::v2;
  j.settle(settings);
  state::State s = state::State::of(ws.dir.path(), issue);
  Strings lines;
  {
    auto captured = say::capture([&](std::string_view line) { lines.emplace_back(line); });
    j.setup_gate(s);
    j.probe_step(s);
  }
  const std::string why = "python3: runs only inside the run's sandbox, and this process has none";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "  setup ▸ won't run `pip install requests`: " + why);
  EXPECT_FALSE(fs::exists(ran));
  Json gate;
  std::vector<Json> left_out;
  for (const atif::document::Step& step : j.recorder.steps()) {
    if (!step.extensions->is_object() || !step.extensions->contains("invocation")) continue;
    const Json& record = step.extensions->at("invocation");
    if (!record.contains("output") || !record["output"]["summary"].is_object()) continue;
    const Json& summary = record["output"]["summary"];
    if (summary.contains("gated")) gate = summary;
    if (summary.contains("refused") && summary["refused"].is_object()) left_out.push_back(record);
  }
  EXPECT_EQ(gate["refused"], Json::parse(R"([{"command":"pip install requests","reason":")" + why + R"("}])"))
      << gate.dump();
  Strings labels;
  for (const Json& record : left_out) {
    const Json& summary = record["output"]["summary"];
    labels.push_back(summary["label"]);
    EXPECT_EQ(record["outcome"], "skipped") << record.dump();
    EXPECT_EQ(summary["argv"], Json()) << record.dump();
  }
  EXPECT_NE(std::find(labels.begin(), labels.end(), "python3 --version"), labels.end())
      << fmt::format("{}", fmt::join(labels, ", "));
  EXPECT_NE(std::find(labels.begin(), labels.end(), "pip list"), labels.end());
  // So do the step's lines, which a run that keeps no invocation records keeps.
  for (const char* label : {"python3 --version", "pip list"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), fmt::format("  probe ▸ left out {}: {}", label, why)), lines.end())
        << fmt::format("{}", fmt::join(lines, "\n"));
  }
}

TEST(JudgeSurvey, SetupCommandsPickQuotedCloneAndInstallLines) {
  EXPECT_EQ(judge::setup_commands("Run `git clone ../mirror/repo.git` into `/app/repo` now."),
            Strings({"git clone ../mirror/repo.git /app/repo"}));
  EXPECT_EQ(judge::setup_commands("Run `git clone ../mirror/repo.git`. Then into `/app/repo`."),
            Strings({"git clone ../mirror/repo.git"}));
  EXPECT_EQ(judge::setup_commands("`git clone x /abs` to `/other`"), Strings({"git clone x /abs"}));
  EXPECT_EQ(judge::setup_commands("`pip install a` `pip3 install b` `python -m pip install c` `pip install d`"),
            Strings({"pip install a", "pip3 install b", "python -m pip install c"}));
  EXPECT_EQ(judge::setup_commands("`Pip install a` `pip install\nb` `npm install`"), Strings());
}

TEST(JudgeSurvey, ProbeStepKeepsRatedOutputsAndWritesThePresenceLine) {
  Workspace ws;
  const delegate_fixture::DirectSteps steps;
  ScriptedOrwick orwick;
  judge::OrwickJudge j(orwick.client(), ws.dir.path(), task(), quorb_delegate::record::Recorder());
  judge::Settings settings;
  settings.mode = judge::Settings::Mode::deep;
  settings.probes = judge::Settings::Probes::battery;
  settings.environment = quorb_delegate::environment::Params{};
  j.settle(settings);
  state::State s = state::State::of(ws.dir.path(), task());
  Strings lines;
  {
    auto captured = say::capture([&](std::string_view line) { lines.emplace_back(line); });
    j.probe_step(s);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("  environment ▸ ")) << lines[0];
  EXPECT_TRUE(lines.back().starts_with("  probe ▸ ran ")) << lines.back();
  ASSERT_FALSE(s.surveyed.empty());
  EXPECT_EQ(s.surveyed[0].path, state::presence_path);
  const auto kept = std::count_if(s.surveyed.begin(), s.surveyed.end(),
                                  [](const state::Surveyed& e) { return e.path.starts_with("$ "); });
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 6);
  for (const std::string& body : orwick.bodies()) EXPECT_EQ(body.find("PRIVATE KEY"), std::string::npos);
}

// With a guest budget the probe step runs the guests through the judge's loop: a
// failing test report becomes a probe the keep question rates (the scripted Orwick
// rates a failure above the battery's outputs), a guest that fails
// is refused on its own line, and both are kept in the "evidence.guests" record.
TEST(JudgeSurvey, ProbeStepRunsTheGuestsThroughItsLoop) {
  Workspace ws;
  ws.dir.write("r-results.xml", "<testsuite/>");
  ScriptedOrwick orwick;
  judge::OrwickJudge j(orwick.client(), ws.dir.path(), task(), quorb_delegate::record::Recorder());
  judge::Settings settings;
  settings.mode = judge::Settings::Mode::deep;
  settings.probes = judge::Settings::Probes::battery;
  settings.guests = quorb_delegate::guests::Policy{{"repo_map", "test_report"}, 10};
  j.settle(settings);
  Strings invoked;
  j.guest_loop.call = [&](const plugin::engine::GuestRequest& r)
      -> std::expected<plugin::engine::GuestValue, plugin::engine::HostError> {
    invoked.push_back(r.invocation);
    if (r.invocation == "evidence-guests/repo_map") return std::unexpected(plugin::engine::HostError::runtime("trap"));
    plugin::engine::GuestValue v;
    v.value = Json::parse(R"({"failures_total":1,"reports":[{"path":"r-results.xml","format":"junit","tests":2,)"
                          R"("passed":1,"failed":1,"failures":[{"test":"test_parse","file":"src/app.py","line":3,)"
                          R"("message":"boom"}]}]})");
    return v;
  };
  state::State s = state::State::of(ws.dir.path(), task());
  Strings lines;
  {
    auto captured = say::capture([&](std::string_view line) { lines.emplace_back(line); });
    j.probe_step(s);
  }
  EXPECT_EQ(invoked, (Strings{"evidence-guests/repo_map", "evidence-guests/test_report"}));
  const auto line = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  ASSERT_NE(line("  guests ▸ repo_map refused in "), lines.end()) << fmt::format("{}", fmt::join(lines, "\n"));
  ASSERT_NE(line("  guests ▸ test_report ok in "), lines.end());
  const auto report = std::find_if(s.surveyed.begin(), s.surveyed.end(), [](const state::Surveyed& e) {
    return e.text.find("FAILED test_parse at src/app.py:3: boom") != std::string::npos;
  });
  ASSERT_NE(report, s.surveyed.end()) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(report->path.starts_with("$ ")) << report->path;

  Json guests_record;
  for (const atif::document::Step& step : j.recorder.steps()) {
    if (!step.extensions->is_object() || !step.extensions->contains("invocation")) continue;
    const Json& invocation = step.extensions->at("invocation");
    if (invocation.dump().find("evidence.guests") != std::string::npos) guests_record = invocation;
  }
  ASSERT_FALSE(guests_record.is_null());
  const std::string text = guests_record.dump();
  EXPECT_NE(text.find(R"("step":"repo_map","status":"refused")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("step":"test_report","status":"ok")"), std::string::npos) << text;
}

TEST(JudgeSurvey, ReadingBudgetAndAHugeUntrackedFile) {
  TempDir repo;
  delegate_fixture::git(repo.path(), {"init", "-q"});
  for (const char* name : {"big1.txt", "big2.txt", "big3.txt"}) repo.write(name, std::string(10'000, 'a'));
  delegate_fixture::git(repo.path(), {"add", "-A"});
  delegate_fixture::git(repo.path(), {"commit", "-qm", "init"});
  // A 3 GB untracked dataset (sparse): only its first 512 KiB are ever read.
  repo.write("huge.csv", "");
  fs::resize_file(repo / "huge.csv", 3ULL << 30);
  ScriptedOrwick orwick;
  const state::Issue issue{"Look", "Read the files."};
  judge::OrwickJudge j(orwick.client(), repo.path(), issue, quorb_delegate::record::Recorder());
  judge::Settings settings;
  settings.mode = judge::Settings::Mode::deep;
  j.settle(settings);
  state::State s = state::State::of(repo.path(), issue);
  const Survey survey = run_survey(j, s);
  ASSERT_EQ(s.surveyed.size(), 3U);
  EXPECT_EQ(s.surveyed[0].path, "huge.csv");
  EXPECT_TRUE(s.surveyed[0].text.ends_with("…\n…[cut at 8000 of 524288 characters; read the rest if needed]"));
  // The markers count against the budget: the huge file's is one digit longer.
  EXPECT_TRUE(s.surveyed[1].text ==
              std::string(8000, 'a') + "…\n…[cut at 8000 of 10000 characters; read the rest if needed]");
  EXPECT_TRUE(s.surveyed[2].text ==
              std::string(7877, 'a') + "…\n…[cut at 7877 of 10000 characters; read the rest if needed]");
  bool budget_line = false;
  for (const std::string& line : survey.lines) budget_line = budget_line || line.ends_with("(24,061 characters)");
  EXPECT_TRUE(budget_line);
}

TEST(JudgeSurvey, FortyOneCandidatesAreRatedInThreeConcurrentBatches) {
  TempDir plain;
  for (int i = 0; i < 41; ++i) plain.write(fmt::format("f{:02}.txt", i), "text\n");
  ScriptedOrwick orwick;
  const state::Issue issue{"Look", "Read the files."};
  judge::OrwickJudge j(orwick.client(), plain.path(), issue, quorb_delegate::record::Recorder());
  judge::Settings settings;
  settings.mode = judge::Settings::Mode::deep;
  settings.survey_files = 41;
  j.settle(settings);
  state::State s = state::State::of(plain.path(), issue);
  run_survey(j, s);
  std::string calls;
  for (const atif::document::Step& step : j.recorder.steps())
    if (step.call) calls += step.call->to_json().dump() + "\n";
  for (const char* id : {"orwick_requirements-1", "orwick-survey-2", "orwick-survey-3", "orwick-survey-4"})
    EXPECT_NE(calls.find(fmt::format("\"{}\"", id)), std::string::npos) << id;
  EXPECT_EQ(calls.find("orwick-survey-5"), std::string::npos);
  EXPECT_EQ(j.answered, 4U);
  std::size_t last_batch = 0;
  for (const std::string& body : orwick.bodies())
    if (Json::parse(body)["state"].contains("files") && Json::parse(body)["state"]["files"].size() == 1) ++last_batch;
  EXPECT_EQ(last_batch, 1U);
}

}  // namespace judge_survey_test
