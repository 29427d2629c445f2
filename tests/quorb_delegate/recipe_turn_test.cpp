// The turn recipe against a loopback Orwick: the request class, the check
// commands, the knowledge selection with its briefing questions, and whole
// preparations on the concurrent and sequential paths.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orwick/client.h"
#include "orwick/config.h"
#include "platform/clock.h"
#include "quorb_delegate/briefing_orwick.h"
#include "quorb_delegate/recipe.h"
#include "support/atif_rules.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace recipe_turn_test {

namespace fs = std::filesystem;
namespace recipe = quorb_delegate::recipe;
namespace ow = quorb_delegate::component::orwick;
namespace bo = quorb_delegate::briefing_orwick;
namespace bk = quorb_delegate::briefing_knowledge;
using Json = nlohmann::ordered_json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;

// A loopback Orwick answering each question it knows with its probability of
// yes; a question it does not know is left out of the answer, and then the
// client refuses the whole response.
struct StubOrwick {
  // The handler takes the answers over by move and uses no member of the stub, so it doesn't
  // depend on the rest of the object having been built.
  explicit StubOrwick(std::map<std::string, double> answers)
      : server([answers = std::move(answers)](const HttpRequest& request) {
          const Json body = Json::parse(request.body);
          Json out = Json::object();
          for (const auto& [name, question] : body["questions"].items()) {
            const auto found = answers.find(name);
            if (found == answers.end()) continue;
            out[name] = Json{{"type", "noul"}, {"noul", found->second}, {"selected", "yes"}};
          }
          HttpReply reply;
          // Each reply claims 1,000 input and 3 output tokens. The cost and token totals checked
          // further down are multiples of these two numbers.
          reply.body = Json{
              {"model", "orwick-1.13.0"},
              {"usage", {{"input_tokens", 1000}, {"output_tokens", 3}}},
              {"answers",
               out}}.dump();
          return reply;
        }) {
    // The client can be made only now, because base() is the address of a server that is already
    // listening.
    auto made = orwick::client::Client::create(
        orwick::config::Config().api_key("sk-test-key").base_url(server.base()).clock(clock));
    EXPECT_TRUE(made.has_value());
    client = *made;
  }
  // The question names of each request, in arrival order.
  std::vector<std::vector<std::string>> asked() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& request : server.requests()) {
      std::vector<std::string> names;
      // body needs a name of its own: items() refers into it, and a temporary would be gone before
      // the loop had run.
      const Json body = Json::parse(request.body);
      for (const auto& [name, question] : body["questions"].items()) names.push_back(name);
      out.push_back(std::move(names));
    }
    return out;
  }
  // Members are destroyed in reverse order, so the client goes first, then the server it talks to,
  // and last the clock it was given.
  platform::clock::ManualClock clock;
  HttpServer server;
  std::optional<orwick::client::Client> client;
};

// An output stream doesn't create folders, so the parents are made first. Binary mode writes line
// ends exactly as given.
void turn_write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A knowledge folder with one admitted entry about pytest.
void write_entry(const fs::path& dir, std::string_view id, std::string_view title) {
  fs::create_directories(dir);
  // The file is named after its id. Only the id and the title vary: version 3 and the words about
  // pytest are fixed, and the tests below rely on the version and on a task text that shares those
  // words.
  turn_write(dir / (std::string(id) + ".md"),
             fmt::format("---\nid: {}\nversion: 3\nkind: method\ntitle: {}\nsummary: Run pytest quietly "
                         "on one file.\ntags: [pytest]\napplies_when: A test file fails.\nstatus: "
                         "admitted\nauthor: velquarine\nprovenance:\n  written_from:\n    - reference\n"
                         "  cites: []\nevidence: []\n---\n\nRun pytest with -q on the failing file.\n",
                         id, title));
}

TEST(RecipeClass, TheClassFollowsTheTwoAnswers) {
  struct Case {
    std::optional<double> asks_only, hard;
    std::optional<recipe::Class> expected;
  };
  // The question is tried first, so 0.61 wins although hard stands at 0.95. The limits are
  // inclusive: 0.6 is enough for a question and 0.8 for hard. One answer suffices to fall through
  // to change, but with neither there is no class at all, so silence isn't taken for a change.
  const std::vector<Case> cases{
      {0.61, 0.95, recipe::Class::Question},      {0.2, 0.8, recipe::Class::Hard},
      {0.2, std::nullopt, recipe::Class::Change}, {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 0.1, recipe::Class::Change}, {0.6, std::nullopt, recipe::Class::Question},
  };
  for (const auto& c : cases) EXPECT_EQ(recipe::class_of(c.asks_only, c.hard), c.expected);

  StubOrwick orwick({{"asks_only", 0.2}, {"hard", 0.9}});
  const quorb_delegate::record::Recorder recorder;
  // The first result is the class to act on and the second the record of how it was reached,
  // including the limit for hard and both probabilities.
  auto [request_class, record] = recipe::ask_class(ow::OrwickMode::live(*orwick.client), recorder, "Fix it", "");
  EXPECT_EQ(request_class, recipe::Class::Hard);
  EXPECT_EQ(
      record.dump(),
      R"({"set":"velquarine.delegate.recipe.class.v2","hard_at":0.8,"asks_only":0.2,"hard":0.9,"class":"hard","error":null})");
  // With Orwick off there is no class, and the record holds just the reason instead of empty
  // answers.
  auto [none, skipped] = recipe::ask_class(ow::OrwickMode::off(), recorder, "Fix it", "");
  EXPECT_FALSE(none);
  EXPECT_EQ(skipped.dump(), R"({"skipped":"no Orwick for this run"})");
}

TEST(RecipeChecks, CandidatesComeFromBackticksAndTestFiles) {
  test_support::TempDir workspace;
  fs::create_directories(workspace / "crates/x/tests");
  // crates/x gets a manifest and crates/y doesn't, which decides the two cargo rows below. The
  // test files named there aren't created, so the commands come from the names and from the
  // manifest's presence.
  turn_write(workspace / "crates/x/Cargo.toml", "[package]\n");
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> surveyed;
    std::vector<std::string> commands;
  };
  // A span counts as a command if it contains a space, so `ls` is dropped while ` make` passes and
  // is then trimmed. At most eight are taken from nine, and repeats are merged. A fenced block
  // counts when it has one line and no language. In the quoting row, the single quote is closed,
  // an escaped quote is added and the quoting starts again.
  const std::vector<Case> cases{
      {"one span of several words", "Run `cargo test -p core` and `ls`.", {}, {"cargo test -p core"}},
      {"nine spans",
       "`a 1` `a 2` `a 3` `a 4` `a 5` `a 6` `a 7` `a 8` `a 9`",
       {},
       {"a 1", "a 2", "a 3", "a 4", "a 5", "a 6", "a 7", "a 8"}},
      {"the same span twice", "`make test` or `make test`", {}, {"make test"}},
      {"a fenced one-liner", "Try:\n```\npytest -q\n```\n", {}, {"pytest -q"}},
      {"a fenced block with a language", "```sh\npytest -q\n```", {}, {}},
      {"a span starting with a space", "` make`", {}, {"make"}},
      {"a pytest file", "", {"tests/test_api.py"}, {"python3 -m pytest -q tests/test_api.py"}},
      {"a path with a space", "", {"pkg/my file_test.py"}, {"python3 -m pytest -q 'pkg/my file_test.py'"}},
      {"a quote in a name", "", {"it's_test.py"}, {"python3 -m pytest -q 'it'\\''s_test.py'"}},
      {"a cargo test with its manifest",
       "",
       {"crates/x/tests/flow.rs"},
       {"cargo test --manifest-path crates/x/Cargo.toml --test flow"}},
      {"a cargo test without one", "", {"crates/y/tests/flow.rs"}, {}},
      {"no tests folder", "", {"src/test_util.rs"}, {}},
      {"request first",
       "`make check`",
       {"tests/test_api.py"},
       {"make check", "python3 -m pytest -q tests/test_api.py"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> commands;
    // Candidates from the request come before those from surveyed files, and this order is part of
    // what is compared.
    for (const auto& candidate : recipe::check_candidates(c.request, c.surveyed, workspace.path())) {
      commands.push_back(candidate.command);
    }
    EXPECT_EQ(commands, c.commands) << c.name;
  }
  // An empty path stays empty and isn't turned into a pair of quotes. A byte outside ASCII is
  // enough to get a path quoted, even without a space.
  EXPECT_EQ(recipe::quote_path(""), "");
  EXPECT_EQ(recipe::quote_path("caf\xC3\xA9"), "'caf\xC3\xA9'");
}

TEST(RecipeChecks, TheBestTwoPassingChecksAreKept) {
  // Builds candidates c0, c1 and so on from a list of probabilities, so a result can be traced
  // back to its position.
  auto with = [](std::vector<std::optional<double>> ps) {
    std::vector<recipe::Candidate> out;
    for (std::size_t i = 0; i < ps.size(); ++i) out.push_back({fmt::format("c{}", i), "request", ps[i]});
    return out;
  };
  // c1 leads with 0.95. c0 and c2 tie at 0.9, and the earlier one takes the second place. Below,
  // 0.7 is just enough, while 0.69, a probability that was never given and NaN all fail.
  EXPECT_EQ(recipe::keep_checks(with({0.9, 0.95, 0.9, 0.5})), (std::vector<std::string>{"c1", "c0"}));
  EXPECT_EQ(recipe::keep_checks(with({0.7})), (std::vector<std::string>{"c0"}));
  EXPECT_EQ(recipe::keep_checks(with({0.69, std::nullopt, std::nan("")})), std::vector<std::string>{});

  // The stub knows check_0 only, but two candidates are asked about, so the reply lacks the second
  // name.
  StubOrwick orwick({{"check_0", 0.9}});
  const quorb_delegate::record::Recorder recorder;
  auto [judged, error] = recipe::ask_checks(with({std::nullopt, std::nullopt}), ow::OrwickMode::live(*orwick.client),
                                            recorder, "Fix it");
  EXPECT_FALSE(judged[0].p);  // one name left out: the whole answer is refused
  ASSERT_TRUE(error);
  // With no candidates there is nothing to ask, so this isn't an error even though Orwick is off.
  auto [none, no_error] = recipe::ask_checks({}, ow::OrwickMode::off(), recorder, "Fix it");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(no_error);
  EXPECT_TRUE(orwick.asked().size() == 1u);
}

TEST(BriefingOrwick, FrontMatterFieldsAreRead) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> value;
  };
  // The block has to open on the first line, though a space after the dashes is allowed, and it
  // needn't be closed. An indented key isn't a field, and titles isn't taken for title. A folded
  // value joins its lines with single spaces and skips the blank one. Either kind of quotes is
  // removed, and so are carriage returns.
  const std::vector<Case> cases{
      {"--- \ntitle: \"Quoted\"\n---\nbody", "title", "Quoted"},
      {"\n---\ntitle: x\n---\n", "title", std::nullopt},
      {"---\n  title: x\n---\n", "title", std::nullopt},
      {"---\nsummary: >\n  one\n\n  two\nnext: x\n---\n", "summary", "one two"},
      {"---\r\ntitle: 'single'\r\n---\r\n", "title", "single"},
      {"---\ntitles: x\ntitle: y\n", "title", "y"},
      {"", "title", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bo::front_matter_field(c.text, c.name), c.value) << c.text;
}

TEST(BriefingOrwick, EntriesAreKeptRankedAndBudgeted) {
  bk::Knowledge knowledge;
  auto entry = [](std::string id, std::size_t chars) {
    return bk::Entry{std::move(id), 1, std::string(chars, 'x'), "abc", 1.0, std::nullopt};
  };
  // Taken in order of probability, a uses 10,000 characters. b would bring that to 17,000 and is
  // set aside, but the walk goes on: c makes 15,000 and d 15,010, and both fit. e never gets that
  // far, since 0.4999 is below the 0.5 that lets d in.
  knowledge.entries = {entry("a", 10'000), entry("b", 7'000), entry("c", 5'000), entry("d", 10), entry("e", 10)};
  StubOrwick orwick({{"entry_0", 0.9},
                     {"entry_1", 0.8},
                     {"entry_2", 0.6},
                     {"entry_3", 0.5},
                     {"entry_4", 0.4999},
                     {"requirement_0", 0.7},
                     {"requirement_1", 0.69}});
  const quorb_delegate::record::Recorder recorder;
  auto [outcome, record] = bo::select(bo::BriefingSettings{}, " task ", knowledge, {"r1", "r2"},
                                      ow::OrwickMode::live(*orwick.client), recorder);
  // The outcome is either a Selection or an error text. The get in the message is evaluated only
  // when the assertion fails, which is when the text is there to be read.
  ASSERT_TRUE(std::holds_alternative<bo::Selection>(outcome)) << std::get<std::string>(outcome);
  const auto& selection = std::get<bo::Selection>(outcome);
  std::vector<std::string> kept;
  for (const auto& e : selection.kept) kept.push_back(e.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(selection.past_budget, std::vector<std::string>{"b"});
  // A requirement is flagged from 0.7 upwards, so r1 is in and r2, at 0.69, is out.
  ASSERT_EQ(selection.flagged.size(), 1u);
  EXPECT_EQ(selection.flagged[0].text, "r1");
  EXPECT_EQ(record["outcome"], "selected");
  EXPECT_EQ(record["candidates"][1]["fate"], "kept, past the budget");
  // b passed the threshold, so the record calls it kept although selection.kept leaves it out.
  // Whoever reads the record has to look at fate to learn that it was dropped for its size.
  EXPECT_EQ(record["candidates"][1]["kept"], true);
  EXPECT_EQ(record["candidates"][4]["fate"], "below the threshold");
  EXPECT_EQ(record["requirements"][1]["flagged"], false);
  // This is what was sent: the task is trimmed, and a candidate goes out with its id and three
  // front matter fields, not its text. These entries have no front matter, so the three fields are
  // empty.
  const Json state = Json::parse(orwick.server.requests()[0].body)["state"];
  EXPECT_EQ(state["task"], "task");
  EXPECT_EQ(state["candidates"][0].dump(), R"({"id":"a","title":"","summary":"","applies_when":""})");

  // Off: every row unanswered, the failure named.
  auto [failed, failed_record] = bo::select(bo::BriefingSettings{}, "task", knowledge, {"r1"}, ow::OrwickMode::off(),
                                            recorder);
  EXPECT_EQ(std::get<std::string>(failed), "Orwick didn't answer the briefing request: Orwick is off");
  // kept reads as null after a failure, so a request without an answer can't be mistaken for one
  // that kept nothing.
  EXPECT_EQ(failed_record["kept"], Json());
  EXPECT_EQ(failed_record["candidates"][0]["fate"], "unanswered");
}

TEST(RecipeKnowledge, TheSelectionRecordsEachShape) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  env.set("HOME", dir.path().string()).unset("OPENAI_API_KEY").unset("OPENROUTER_API_KEY");
  const quorb_delegate::record::Recorder recorder;
  // With no folders the reason given is the lack of entries, not that Orwick is off: there is
  // nothing to ask about in the first place.
  auto [none, none_record] = recipe::select_knowledge("task", {}, {}, ow::OrwickMode::off(), recorder);
  EXPECT_EQ(none_record.dump(), R"({"skipped":"no knowledge base entries here","dirs":[]})");

  fs::create_directories(dir / "broken");
  // A file that isn't an entry costs its folder the search: the folder is recorded under
  // skipped_dirs, and the search goes on with kb.
  turn_write(dir / "broken/x.md", "not an entry");
  write_entry(dir / "kb", "pytest.quiet-run", "Run pytest quietly");
  StubOrwick orwick({{"entry_0", 0.9}});
  auto [knowledge, record] = recipe::select_knowledge("pytest quietly fails", {}, {dir / "broken", dir / "kb"},
                                                      ow::OrwickMode::live(*orwick.client), recorder);
  ASSERT_EQ(knowledge.entries.size(), 1u) << record.dump();
  EXPECT_EQ(knowledge.entries[0].version, 3u);
  // A SHA-256 digest written in hex has 64 characters.
  EXPECT_EQ(knowledge.entries[0].sha256.size(), 64u);
  EXPECT_EQ(knowledge.note, std::string(recipe::knowledge_note_depends));
  EXPECT_EQ(record["search"]["skipped_dirs"][0]["dir"], (dir / "broken").string());
  // With both API keys unset above, the search records a text under lexical_only.
  EXPECT_TRUE(record["search"]["lexical_only"].is_string());
  EXPECT_EQ(record["selection"]["outcome"], "selected");

  // The folder does hold a matching entry, but with nobody to judge it the entry is left out
  // rather than passed on unjudged, and the reason goes into the record.
  auto [empty, off_record] = recipe::select_knowledge("pytest quietly fails", {}, {dir / "kb"}, ow::OrwickMode::off(),
                                                      recorder);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(off_record["error"], "Orwick didn't answer the briefing request: Orwick is off");
}

// ---- whole preparations ----

struct Turn {
  // env is declared after dir and is therefore destroyed first, before the folder its variables
  // point into is gone.
  test_support::TempDir dir;
  test_support::EnvGuard env;
  Turn() {
    // The home and the knowledge folder point into the temporary folder and both API keys are
    // removed, so a preparation doesn't pick these up from the machine.
    env.set("HOME", dir.path().string())
        .set("VELQUARINE_KNOWLEDGE", (dir / "entries").string())
        .unset("OPENAI_API_KEY")
        .unset("OPENROUTER_API_KEY")
        .set("VELQUARINE_CALIBRATION", "off");
    write_entry(dir / "entries", "pytest.quiet-run", "Run pytest quietly");
    fs::create_directories(dir / "work/tests");
  }
  recipe::Input input(std::string request) const {
    recipe::Input in;
    in.workspace = dir / "work";
    // knowledge_dirs reads the variable set in the constructor, so an input has to be made while
    // this Turn is alive. The work folder has no knowledge folder of its own, which leaves just
    // the entries folder.
    in.knowledge_dirs = recipe::knowledge_dirs(in.workspace);
    in.request = std::move(request);
    return in;
  }
};

TEST(RecipePrepare, WithoutOrwickTheTurnIsUnjudgedAndStillBriefed) {
  Turn turn;
  platform::clock::ManualClock clock;
  const recipe::Prepared prepared = recipe::prepare(turn.input("Fix `python3 -m pytest -q tests/test_x.py`"), clock);
  EXPECT_FALSE(prepared.request_class);
  // The cost is a known zero, because nothing was asked; an empty value would say that the cost
  // isn't known.
  EXPECT_EQ(prepared.orwick_usd, std::optional<double>(0.0));
  // The command in backticks is a candidate, but without a probability it can't pass, so the turn
  // has no checks.
  EXPECT_TRUE(prepared.checks.empty());
  const Json& record = *prepared.record;
  EXPECT_EQ(record["schema"], "velquarine.quorb.delegate-recipe-run.v1");
  EXPECT_EQ(record["class"].dump(), R"({"skipped":"no Orwick for this run"})");
  EXPECT_EQ(record["knowledge"].dump(), R"({"skipped":"no Orwick for this run"})");
  EXPECT_EQ(record["ahead"], Json());
  // The value has to be stored as a floating-point number even if no time has passed: 0.0, not 0.
  EXPECT_TRUE(record["seconds"].is_number_float());
  EXPECT_TRUE(prepared.briefing.text.starts_with(std::string(recipe::first_lead) + "\n\n## The task\n\n"));
  EXPECT_NE(prepared.briefing.text.find("The host gathered no evidence for this request"), std::string::npos);
  ASSERT_EQ(prepared.lines.size(), 1u);
  // The length and the number of items come from the briefing itself, so this pins the wording of
  // the line and not the size of the text.
  EXPECT_EQ(prepared.lines[0], fmt::format("recipe \xE2\x96\xB8 unjudged briefing, {} characters: {} items in, 0 left "
                                           "out to fit; 0 knowledge entries; 0 checks kept",
                                           prepared.briefing.chars(), prepared.briefing.included.size()));
  EXPECT_EQ(prepared.briefing.included.front(), "instruction");
}

TEST(RecipePrepare, TheConcurrentPathJudgesClassKnowledgeAndChecksTogether) {
  Turn turn;
  // These four answers serve three requests: asks_only and hard go out together, and the check and
  // the knowledge entry have a request each.
  StubOrwick orwick({{"asks_only", 0.1}, {"hard", 0.2}, {"check_0", 0.9}, {"entry_0", 0.8}});
  recipe::Input input = turn.input("Make `python3 -m pytest -q tests/test_x.py` pass");
  input.orwick = *orwick.client;
  const recipe::Prepared prepared = recipe::prepare(std::move(input));
  EXPECT_EQ(prepared.request_class, recipe::Class::Change);
  EXPECT_EQ(prepared.checks, std::vector<std::string>{"python3 -m pytest -q tests/test_x.py"});
  EXPECT_EQ(prepared.knowledge.entries.size(), 1u);
  // Only the number is checked, since requests made side by side may arrive in any order.
  EXPECT_EQ(orwick.asked().size(), 3u);
  ASSERT_TRUE(prepared.orwick_usd);
  // Three requests of 1,000 input tokens at 0.042 dollars per million come to 0.000126 dollars.
  // The three output tokens of each reply add nothing to the cost.
  EXPECT_DOUBLE_EQ(*prepared.orwick_usd, 3 * 1000 * 0.042 / 1e6);
  const Json& record = *prepared.record;
  EXPECT_EQ(record["checks"]["kept"], Json::array({"python3 -m pytest -q tests/test_x.py"}));
  EXPECT_EQ(record["orwick"]["requests"], 3);
  EXPECT_NE(prepared.briefing.text.find("### pytest.quiet-run (version 3"), std::string::npos);
  EXPECT_NE(prepared.briefing.text.find("\n## What to do\n\nWork in few, large steps.\n"), std::string::npos);
  // The kept checks aren't part of the briefing itself; text() appends them when they are passed
  // in, as the last section.
  EXPECT_TRUE(prepared.text(false, prepared.checks).ends_with("- `python3 -m pytest -q tests/test_x.py`\n"));
}

// The delegate's trajectory of a preparation (invocation records, decision calls,
// their readings) makes an ATIF document that keeps the format's rules, with each
// decision call's tokens as the exchange reported them.
TEST(RecipePrepare, ItsStepsMakeAnAtifDocument) {
  Turn turn;
  StubOrwick orwick({{"asks_only", 0.1}, {"hard", 0.2}, {"check_0", 0.9}, {"entry_0", 0.8}});
  recipe::Input input = turn.input("Make `python3 -m pytest -q tests/test_x.py` pass");
  input.orwick = *orwick.client;
  const recipe::Prepared prepared = recipe::prepare(std::move(input));
  test_support::TempDir dir;
  const Json doc = test_support::atif_rules::logged_document(dir.path(), test_support::atif_rules::test_session(),
                                                             prepared.steps);
  // problems() lists the broken rules, so an empty list is a pass. The whole document is printed
  // if it isn't.
  EXPECT_EQ(test_support::atif_rules::problems(doc), std::vector<std::string>{}) << doc.dump(2);
  EXPECT_EQ(doc["final_metrics"]["extra"]["decision_calls"]["total"], 3);
  // Three replies of 1,000 and 3 tokens add up to 3,000 and 9.
  EXPECT_EQ(doc["final_metrics"]["total_prompt_tokens"], 3000);
  EXPECT_EQ(doc["final_metrics"]["total_completion_tokens"], 9);
  std::size_t measured = 0;
  for (const auto& step : doc["steps"]) {
    // The steps with tool calls are the decision calls, and each must carry the tokens of its own
    // exchange, not the total. The counter makes sure that the loop has met all three, since it
    // would also pass if it met none.
    if (step.contains("tool_calls")) {
      EXPECT_EQ(step["metrics"].dump(), R"({"prompt_tokens":1000,"completion_tokens":3})");
      ++measured;
    }
  }
  EXPECT_EQ(measured, 3u);
}

TEST(RecipePrepare, AQuestionDropsWhatWasAskedBesideIt) {
  Turn turn;
  // The check and the entry are asked about before the class is known, so the stub has to answer
  // them too, although the result is a question. Both would pass on their own, at 0.9 and 0.8.
  StubOrwick orwick({{"asks_only", 0.9}, {"hard", 0.2}, {"check_0", 0.9}, {"entry_0", 0.8}});
  // The span has several words, so it becomes a candidate and there is a check to drop.
  recipe::Input input = turn.input("What does `make lint all` check?");
  input.orwick = *orwick.client;
  const recipe::Prepared prepared = recipe::prepare(std::move(input));
  EXPECT_EQ(prepared.request_class, recipe::Class::Question);
  EXPECT_TRUE(prepared.checks.empty());
  EXPECT_TRUE(prepared.knowledge.entries.empty());
  const Json& knowledge = (*prepared.record)["knowledge"];
  EXPECT_EQ(knowledge["skipped"], "a question");
  // The answers aren't lost: the record keeps them under asked_concurrently, though the turn
  // doesn't use them.
  EXPECT_EQ(knowledge["asked_concurrently"]["checks"][0]["p"], 0.9);
  EXPECT_NE(prepared.briefing.text.find("Orwick read this request as a question"), std::string::npos);
  EXPECT_TRUE(prepared.lines.back().find("question briefing") != std::string::npos);
}

TEST(RecipePrepare, AFittingAheadRecordAsksNothing) {
  Turn turn;
  // The stub knows no question, so a request sent by mistake would get no usable answer and would
  // also show up in asked().
  StubOrwick orwick({});
  recipe::Input input = turn.input("Fix it");
  input.orwick = *orwick.client;
  recipe::Ahead ahead;
  ahead.schema = std::string(recipe::ahead_schema);
  ahead.request = "Fix it";
  // The folders are copied from the input because a record fits only if they match in order and
  // number; the schema and the request have to match as well.
  ahead.knowledge_dirs = input.knowledge_dirs;
  ahead.request_class = "question";
  ahead.class_record = Json{{"stored", true}};
  ahead.knowledge_record = Json{{"kept", Json::array()}};
  ahead.candidates = {{"make check", "request", 0.95}};
  ahead.steps = {atif::document::Step::said(atif::document::Source::System, "prepared ahead")};
  ahead.seconds = 2.5;
  // This is a copy, so the same record can be offered again below to a request it doesn't fit.
  input.ahead = ahead;
  const recipe::Prepared prepared = recipe::prepare(std::move(input));
  EXPECT_TRUE(orwick.asked().empty());
  EXPECT_EQ((*prepared.record)["ahead"].dump(), R"({"used":true,"seconds":2.5})");
  EXPECT_EQ(prepared.checks, std::vector<std::string>{"make check"});  // a stored question keeps its checks
  ASSERT_FALSE(prepared.steps.empty());
  // The steps stored with the record open the trajectory, ahead of whatever this preparation adds.
  EXPECT_EQ(prepared.steps[0].message, "prepared ahead");

  // One full stop more makes it a different request. The record is then set aside with the reason
  // noted, and the preparation goes on live instead of failing.
  recipe::Input unfit = turn.input("Fix it.");
  unfit.orwick = *orwick.client;
  unfit.ahead = ahead;
  const recipe::Prepared live = recipe::prepare(std::move(unfit));
  EXPECT_EQ((*live.record)["ahead"]["used"], false);
  EXPECT_EQ((*live.record)["ahead"]["why"], "it was prepared for another request or knowledge base");
}

}  // namespace recipe_turn_test
